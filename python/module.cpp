// The corvalinth extension module: its definition, start-up and state.
//
// Multi-phase initialisation: each interpreter that imports the module gets a
// module object of its own, with its own state, types, exception classes and
// ordinal counter; nothing is shared between them and no static data is
// written after load. The module declares that it needs no GIL and supports
// interpreters with a GIL of their own.
//
// Every type refers back to its module (PyType_FromModuleAndSpec) and the
// state holds the types, so module and types form a cycle that the collector
// reclaims through module_clear; module_free clears the same way when the
// module is freed without it. Every type is immutable once made. Start-up and
// the collector hooks run attached, on one thread; nothing here detaches.
#include "module_state.hpp"
#include "transactions.hpp"

#include <cstring>

namespace pellinquorah::corvalinth::py {
namespace {

constexpr char const* module_doc_k = "Safer associative stores with DBMS-like transactions in Python.";
constexpr char const* version_k = "0.3.2";

constexpr char const doc_transaction[] =
    "transaction(*stores)\n\nOpen one transaction spanning every given store.\n\nUsed as a context manager, the "
    "block either makes every change visible or none\nof them. Stores may mix maps and sets, ordered and "
    "unordered, and may use\ndifferent key types and isolation levels.\n\nArgs:\n  *stores: One or more "
    "SortedMap, SortedSet, HashMap or HashSet, each at\n    most once. A store's own transaction() is this with "
    "one argument.\n\nReturns:\n  Transaction: Whose participants arrive in the order the stores were "
    "given.\n\nRaises:\n  TypeError: If no store was given, or one is not a store.\n  ValueError: If the same "
    "store is given twice.\n";

PyMethodDef module_methods[] = {
    {"transaction", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_transaction)), METH_FASTCALL,
     doc_transaction},
    {nullptr, nullptr, 0, nullptr},
};

// The ten types in order of creation; those with an attribute name are public.
struct type_entry_t {
    PyType_Spec* spec;
    PyTypeObject* module_state_t::* field;
    char const* attribute;
};
type_entry_t const types_k[] = {
    {&sorted_map_spec, &module_state_t::sorted_map_type, "SortedMap"},
    {&sorted_set_spec, &module_state_t::sorted_set_type, "SortedSet"},
    {&hash_map_spec, &module_state_t::hash_map_type, "HashMap"},
    {&hash_set_spec, &module_state_t::hash_set_type, "HashSet"},
    {&transaction_spec, &module_state_t::transaction_type, "Transaction"},
    {&participant_spec, &module_state_t::participant_type, "Participant"},
    {&cursor_spec, &module_state_t::cursor_type, nullptr},
    {&keys_view_spec, &module_state_t::keys_view_type, nullptr},
    {&values_view_spec, &module_state_t::values_view_type, nullptr},
    {&items_view_spec, &module_state_t::items_view_type, nullptr},
};

// The seven exception classes in order of creation, each with its own bases:
// up to one of the module's classes made before it, then up to one built-in.
struct exception_entry_t {
    char const* name;
    PyObject* module_state_t::* field;
    PyObject* module_state_t::* own_base;
    PyObject* const* builtin_base;
};
exception_entry_t const exceptions_k[] = {
    {"corvalinth.CorvalinthError", &module_state_t::error, nullptr, nullptr},
    {"corvalinth.ConflictError", &module_state_t::conflict_error, &module_state_t::error, &PyExc_RuntimeError},
    {"corvalinth.WriteConflictError", &module_state_t::write_conflict_error, &module_state_t::conflict_error,
     nullptr},
    {"corvalinth.ReadConflictError", &module_state_t::read_conflict_error, &module_state_t::conflict_error,
     nullptr},
    {"corvalinth.PhantomConflictError", &module_state_t::phantom_conflict_error, &module_state_t::conflict_error,
     nullptr},
    {"corvalinth.DuplicateKeyError", &module_state_t::duplicate_key_error, &module_state_t::error, &PyExc_KeyError},
    {"corvalinth.StateError", &module_state_t::state_error, &module_state_t::error, &PyExc_RuntimeError},
};

// The attribute name of a class: its name without the module's prefix.
char const* attribute_of(char const* name) noexcept { return std::strchr(name, '.') + 1; }

// The bases of an exception class: null for the default, else a new tuple.
PyObject* bases_of(module_state_t const& state, exception_entry_t const& entry) noexcept {
    if (entry.own_base == nullptr) return nullptr;
    if (entry.builtin_base == nullptr) return PyTuple_Pack(1, state.*entry.own_base);
    return PyTuple_Pack(2, state.*entry.own_base, *entry.builtin_base);
}

// Each failure returns at once; whatever was already made stays in the state,
// which module_clear releases.
int module_exec(PyObject* module) {
    module_state_t& state = *state_of(module);
    atomic_store<std::uint64_t>(state.next_ordinal, 0);

    for (exception_entry_t const& entry : exceptions_k) {
        PyObject* const bases = bases_of(state, entry);
        if (entry.own_base != nullptr && bases == nullptr) return -1;
        state.*entry.field = PyErr_NewException(entry.name, bases, nullptr);
        Py_XDECREF(bases);
        if (state.*entry.field == nullptr) return -1;
    }

    for (type_entry_t const& entry : types_k) {
        state.*entry.field = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, entry.spec, nullptr));
        if (state.*entry.field == nullptr) return -1;
    }

    for (exception_entry_t const& entry : exceptions_k)
        if (PyModule_AddObjectRef(module, attribute_of(entry.name), state.*entry.field) < 0) return -1;
    for (type_entry_t const& entry : types_k)
        if (entry.attribute != nullptr)
            if (PyModule_AddObjectRef(module, entry.attribute, reinterpret_cast<PyObject*>(state.*entry.field)) < 0)
                return -1;

    return PyModule_AddStringConstant(module, "__version__", version_k);
}

// Types first, then exception classes: the order of the state's fields.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    module_state_t* const state = state_of(module);
    for (type_entry_t const& entry : types_k) Py_VISIT(state->*entry.field);
    for (exception_entry_t const& entry : exceptions_k) Py_VISIT(state->*entry.field);
    return 0;
}

int module_clear(PyObject* module) {
    module_state_t* const state = state_of(module);
    for (type_entry_t const& entry : types_k) Py_CLEAR(state->*entry.field);
    for (exception_entry_t const& entry : exceptions_k) Py_CLEAR(state->*entry.field);
    return 0;
}

void module_free(void* module) { (void)module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef corvalinth_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "corvalinth",
    .m_doc = module_doc_k,
    .m_size = sizeof(module_state_t),
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = module_traverse,
    .m_clear = module_clear,
    .m_free = module_free,
};

} // namespace

PyModuleDef* corvalinth_module_def() noexcept { return &corvalinth_module; }

module_state_t* state_of(PyObject* module) noexcept { return static_cast<module_state_t*>(PyModule_GetState(module)); }

module_state_t* state_of_heap_type(PyTypeObject* type) noexcept {
    PyObject* const module = PyType_GetModuleByDef(type, &corvalinth_module);
    return module == nullptr ? nullptr : state_of(module);
}

module_state_t* state_of_type(PyObject* object) noexcept { return state_of_heap_type(Py_TYPE(object)); }

} // namespace pellinquorah::corvalinth::py

PyMODINIT_FUNC PyInit_corvalinth(void) { return PyModuleDef_Init(&pellinquorah::corvalinth::py::corvalinth_module); }
