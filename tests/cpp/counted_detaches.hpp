// Counts this thread's detaches from the interpreter: the binding's calls to
// PyEval_SaveThread resolve to the definition below, which counts and forwards
// to the interpreter's own. Include it in one file of a test program only.
#pragma once

#include <Python.h>
#include <dlfcn.h>

namespace {

thread_local long detaches = 0;

} // namespace

extern "C" PyThreadState* PyEval_SaveThread(void) {
    using save_t = PyThreadState* (*)();
    static save_t const interpreters = reinterpret_cast<save_t>(dlsym(RTLD_NEXT, "PyEval_SaveThread"));
    ++detaches;
    return interpreters();
}
