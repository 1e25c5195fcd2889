// A fixture for tests of the binding through its module, where Python cannot
// see: a module object started as an import starts it, its state, and a
// namespace holding it (as `corvalinth`) to run Python code in, from a
// thread that may let go of the interpreter meanwhile.
#pragma once

#include <container.hpp>
#include <module_state.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "python_objects.hpp"

namespace pellinquorah::corvalinth::py::fixture {

class module_test : public testing::Test {
  protected:
    void SetUp() override {
        module_ = start_module();
        if (!module_) PyErr_Print();
        ASSERT_TRUE(module_);
        state_ = state_of(module_.get());
        ASSERT_NE(state_, nullptr);
        globals_ = ref_t(PyDict_New());
        ASSERT_EQ(PyDict_SetItemString(globals_.get(), "corvalinth", module_.get()), 0);
        ASSERT_EQ(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
    }
    void TearDown() override { EXPECT_FALSE(PyErr_Occurred()) << "a test left an exception set"; }

    // Runs statements in the test's namespace; the exception they raised, or null.
    // Allocates nothing of its own, so that it can run under a failing scope.
    ref_t run(char const* code) const {
        ref_t const done(PyRun_String(code, Py_file_input, globals_.get(), globals_.get()));
        return done ? ref_t() : take_raised();
    }

    // The value of an expression, or null with the error printed.
    ref_t eval(std::string const& expression) const {
        ref_t result(PyRun_String(expression.c_str(), Py_eval_input, globals_.get(), globals_.get()));
        if (!result) PyErr_Print();
        return result;
    }

    // Lets go of the interpreter, so that the test's Python threads run, until
    // reattach(); meanwhile eval_attached() takes it back for one expression.
    void detach() { detached_ = PyEval_SaveThread(); }
    void reattach() { PyEval_RestoreThread(std::exchange(detached_, nullptr)); }
    ref_t eval_attached(char const* expression) {
        reattach();
        ref_t value = eval(expression);
        detach();
        return value;
    }

    // The container a name of the namespace holds (a borrowed pointer).
    [[nodiscard]] container_object_t* container(char const* name) const {
        return reinterpret_cast<container_object_t*>(PyDict_GetItemString(globals_.get(), name));
    }

    ref_t module_;
    module_state_t* state_ = nullptr;
    ref_t globals_;
    PyThreadState* detached_ = nullptr;
};

} // namespace pellinquorah::corvalinth::py::fixture
