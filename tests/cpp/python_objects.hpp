// Helpers for tests of the binding: an owning object reference, objects made
// from Python expressions, and the exception a call raised.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <module_state.hpp>

#include <string>
#include <utility>

namespace pellinquorah::corvalinth::py {

// Owns one reference (or none).
class ref_t {
  public:
    ref_t() noexcept = default;
    explicit ref_t(PyObject* owned) noexcept : object_(owned) {}
    ref_t(ref_t&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ref_t& operator=(ref_t&& other) noexcept {
        if (this != &other) {
            ref_t old(std::move(*this));
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~ref_t() { Py_XDECREF(object_); }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

  private:
    PyObject* object_ = nullptr;
};

// Evaluates expressions in one namespace, which holds a few subclasses of the
// built-in types that conversions must accept or refuse.
class python_namespace_t {
  public:
    python_namespace_t() : globals_(PyDict_New()) {
        ref_t const done(PyRun_String("import enum\n"
                                      "class Colour(enum.IntEnum):\n"
                                      "    RED = 1\n"
                                      "class Whole(int): pass\n"
                                      "class Real(float): pass\n"
                                      "class Text(str): pass\n"
                                      "class Data(bytes): pass\n",
                                      Py_file_input, globals_.get(), globals_.get()));
        if (!done) PyErr_Print();
    }

    // A new reference, or null with the error printed.
    [[nodiscard]] ref_t eval(char const* expression) const {
        ref_t result(PyRun_String(expression, Py_eval_input, globals_.get(), globals_.get()));
        if (!result) PyErr_Print();
        return result;
    }

  private:
    ref_t globals_;
};

// The exception set by the call just made, taken out of the thread state.
[[nodiscard]] inline ref_t take_raised() { return ref_t(PyErr_GetRaisedException()); }

// str() of an object, as UTF-8.
[[nodiscard]] inline std::string text_of(PyObject* object) {
    ref_t const text(PyObject_Str(object));
    if (!text) {
        PyErr_Clear();
        return "<str() failed>";
    }
    char const* const utf8 = PyUnicode_AsUTF8(text.get());
    return utf8 != nullptr ? utf8 : "<not UTF-8>";
}

// Checks that `raised` is exactly of class `expected` and, when `message` is
// not null, that its text is `message`.
inline void expect_raised(ref_t const& raised, PyObject* expected, char const* message, std::string const& where) {
    ASSERT_TRUE(raised) << where << ": nothing was raised";
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), expected)
        << where << ": raised " << Py_TYPE(raised.get())->tp_name << " " << text_of(raised.get());
    if (message != nullptr) {
        EXPECT_EQ(text_of(raised.get()), message) << where;
    }
}

// A module object started as an import would start it, or null with the
// error set.
[[nodiscard]] inline ref_t start_module() {
    ref_t const machinery(PyImport_ImportModule("importlib.machinery"));
    if (!machinery) return ref_t();
    ref_t const spec(PyObject_CallMethod(machinery.get(), "ModuleSpec", "sO", "corvalinth", Py_None));
    if (!spec) return ref_t();
    ref_t module(PyModule_FromDefAndSpec(corvalinth_module_def(), spec.get()));
    if (!module || PyModule_ExecDef(module.get(), corvalinth_module_def()) < 0) return ref_t();
    return module;
}

} // namespace pellinquorah::corvalinth::py
