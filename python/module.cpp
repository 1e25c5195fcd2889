// The corvalinth extension module: multi-phase initialisation, no use of the
// GIL, and support for interpreters that each have their own GIL.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr char const* module_doc_k = "Safer associative stores with DBMS-like transactions in Python.";
constexpr char const* version_k = "0.3.2";

int module_exec(PyObject* module) { return PyModule_AddStringConstant(module, "__version__", version_k); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "corvalinth",
    .m_doc = module_doc_k,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit_corvalinth(void) { return PyModuleDef_Init(&module_def); }
