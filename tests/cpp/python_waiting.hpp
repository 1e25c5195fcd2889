// A call from Python that must wait for a lock a test holds: does it let the
// other Python threads run meanwhile, and answer once the lock is free?
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "python_objects.hpp"

namespace pellinquorah::corvalinth::py {

// Makes `call`, a Python expression over `globals`, on a Python thread of its
// own while the caller (attached, holding a lock the call needs) watches a
// second Python thread count: the count must grow while the call waits, so
// the call let go of the interpreter. Had it kept it, taking the interpreter
// back here would wait for ever, so the caller keeps a watchdog running.
// `release` frees the lock; the call must then give `answer` (its repr).
inline void expect_others_run_while_it_waits(PyObject* globals, std::string const& call,
                                             std::function<void()> const& release, char const* answer) {
    using namespace std::chrono_literals;
    auto const run = [&](std::string const& code) {
        ref_t const done(PyRun_String(code.c_str(), Py_file_input, globals, globals));
        if (!done) PyErr_Print();
        return bool(done);
    };
    auto const eval = [&](char const* expression) {
        ref_t result(PyRun_String(expression, Py_eval_input, globals, globals));
        if (!result) PyErr_Print();
        return result;
    };
    bool const started = run("import threading\n"
                             "counted, stop, outcome = [0], [False], []\n"
                             "started, finished = threading.Event(), threading.Event()\n"
                             "def count():\n"
                             "    while not stop[0]:\n"
                             "        counted[0] += 1\n"
                             "def call():\n"
                             "    started.set()\n"
                             "    outcome.append(" +
                             call +
                             ")\n"
                             "    finished.set()\n"
                             "counter, caller = threading.Thread(target=count), threading.Thread(target=call)\n"
                             "counter.start()\n"
                             "caller.start()\n");
    if (!started) {
        release();
        FAIL() << "the threads did not start";
    }
    PyThreadState* detached = PyEval_SaveThread();
    auto const attached = [&](char const* expression) {
        PyEval_RestoreThread(detached);
        ref_t value = eval(expression);
        detached = PyEval_SaveThread();
        return value;
    };
    while (!PyObject_IsTrue(attached("started.is_set()").get())) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    ref_t const early = attached("counted[0]");
    std::this_thread::sleep_for(60ms);
    ref_t const late = attached("counted[0]");
    ref_t const finished_while_held = attached("finished.is_set()");
    release();
    PyEval_RestoreThread(detached);
    ASSERT_TRUE(early && late && finished_while_held);
    EXPECT_EQ(finished_while_held.get(), Py_False) << "the call did not wait for the lock";
    EXPECT_LT(PyLong_AsLong(early.get()), PyLong_AsLong(late.get())) << "no other thread ran while the call waited";
    ASSERT_TRUE(run("caller.join()\nstop[0] = True\ncounter.join()"));
    ref_t const given = eval("repr(outcome[0])");
    ASSERT_TRUE(given);
    EXPECT_EQ(text_of(given.get()), answer);
}

} // namespace pellinquorah::corvalinth::py
