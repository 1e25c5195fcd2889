// What the whole module shares: the state of one module object, how any
// piece of the module finds it, and the specs that start-up makes types of
// (each defined beside the type's implementation). Everything declared here
// runs with the thread attached to the interpreter.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstdint>

namespace pellinquorah::corvalinth::py {

// What a cursor, a view or a list of entries hands out for each entry.
enum class cursor_yields_t : std::uint8_t { keys_k = 0, values_k = 1, items_k = 2 };

// The state of one module object, one per interpreter that imports the module.
// It owns one reference to each object field; a field is null before start-up
// made its object and after the module was cleared.
struct module_state_t {
    std::uint64_t next_ordinal; // the next container's ordinal; atomic helpers only
    PyTypeObject* sorted_map_type;
    PyTypeObject* sorted_set_type;
    PyTypeObject* hash_map_type;
    PyTypeObject* hash_set_type;
    PyTypeObject* transaction_type;
    PyTypeObject* participant_type;
    PyTypeObject* cursor_type;
    PyTypeObject* keys_view_type;
    PyTypeObject* values_view_type;
    PyTypeObject* items_view_type;
    PyObject* error; // CorvalinthError, the base of the others
    PyObject* conflict_error;
    PyObject* write_conflict_error;
    PyObject* read_conflict_error;
    PyObject* phantom_conflict_error;
    PyObject* duplicate_key_error;
    PyObject* state_error;
};

// The module definition, and the state reached from a module, a type or an
// object. The last two return null with TypeError set for a type that no
// module of this definition made.
[[nodiscard]] PyModuleDef* corvalinth_module_def() noexcept;
[[nodiscard]] module_state_t* state_of(PyObject* module) noexcept;
[[nodiscard]] module_state_t* state_of_heap_type(PyTypeObject* type) noexcept;
[[nodiscard]] module_state_t* state_of_type(PyObject* object) noexcept;

// The collector hooks of an object whose only reference is `owner` (a
// participant, a view, a cursor), and a deallocation that untracks the
// object first and then gives back what it holds through its type's clear.
template <typename object_at>
int owner_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<object_at*>(self)->owner);
    return 0;
}

template <typename object_at>
int owner_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<object_at*>(self)->owner);
    return 0;
}

template <int (*clear_ak)(PyObject*)>
void dealloc_through_clear(PyObject* self) {
    PyTypeObject* const type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    (void)clear_ak(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The specs of the module's ten types, made into types at start-up:
// container.cpp, transactions.cpp and sorted.cpp define them.
extern PyType_Spec sorted_map_spec;
extern PyType_Spec sorted_set_spec;
extern PyType_Spec hash_map_spec;
extern PyType_Spec hash_set_spec;
extern PyType_Spec transaction_spec;
extern PyType_Spec participant_spec;
extern PyType_Spec cursor_spec;
extern PyType_Spec keys_view_spec;
extern PyType_Spec values_view_spec;
extern PyType_Spec items_view_spec;

} // namespace pellinquorah::corvalinth::py
