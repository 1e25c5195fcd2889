// The sorted-only side of the binding (sorted.cpp): the methods that only
// SortedMap, SortedSet and the participants of sorted containers have, and
// the objects of the cursor and view types that walk them. The type tables
// that list these methods stay where their types are made (container.cpp,
// transactions.cpp); what they call is declared here.
#pragma once

#include "module_state.hpp"
#include "values.hpp"

#include <cstdint>

namespace pellinquorah::corvalinth::py {

// _Cursor: a lazy walk in key order over a sorted container.
struct cursor_object_t {
    PyObject ob_base;
    PyObject* owner;          // the container walked; null once cleared by the collector
    spin_shared_mutex_t lock; // serialises the steps; taken exclusively (detach.hpp: lock_own)
    void* walk;               // the store cursor, owned; released through the owner's cursor_destroy
    Py_ssize_t remaining;     // entries still to hand out; -1: no limit, 0: done
    cursor_yields_t yields;
};

// KeysView, ValuesView and ItemsView of a SortedMap.
struct mapping_view_object_t {
    PyObject ob_base;
    PyObject* owner; // the map; null once cleared by the collector
    cursor_yields_t yields;
};

// Iteration of both sorted types: a _Cursor over the keys (members).
PyObject* container_iter(PyObject* self);

// keys(), values() and items() of a SortedMap: a new view, reading nothing yet.
PyObject* Map_keys(PyObject* self, PyObject* unused);
PyObject* Map_values(PyObject* self, PyObject* unused);
PyObject* Map_items(PyObject* self, PyObject* unused);

// The repr of SortedMap and SortedSet: the first 64 entries and a count of the rest.
PyObject* Map_repr(PyObject* self);
PyObject* Set_repr(PyObject* self);

// == and != of a SortedMap against a SortedMap or a dict; NotImplemented otherwise.
PyObject* Map_richcompare(PyObject* self, PyObject* other, int op);

// SortedSet's rich comparison (subset, superset and equality tests against a
// SortedSet, a set or a frozenset; NotImplemented for anything else) and
// isdisjoint(other) (METH_O).
PyObject* Set_richcompare(PyObject* self, PyObject* other, int op);
PyObject* Set_isdisjoint(PyObject* self, PyObject* other);

// SortedSet's union, intersection, difference and symmetric_difference
// (METH_O): a new SortedSet of the receiver's layout, or TypeError for an
// operand with no __contains__.
PyObject* Set_union(PyObject* self, PyObject* other);
PyObject* Set_intersection(PyObject* self, PyObject* other);
PyObject* Set_difference(PyObject* self, PyObject* other);
PyObject* Set_symmetric_difference(PyObject* self, PyObject* other);

// del container[start:stop] (a SortedMap's, or a SortedSet's through
// Set_assign_subscript) and del participant[start:stop], once the caller has
// checked that the container is sorted and nothing is assigned: 0, or -1
// with the exception set.
int SortedMap_delete_slice(PyObject* map, PyObject* slice);
int Participant_delete_slice(PyObject* participant, PyObject* slice);

// scan(start=None, stop=None, *, limit=None) of SortedMap, SortedSet and
// Participant (fast call with keywords), and their docstrings.
PyObject* SortedMap_scan(PyObject* map, PyObject* const* args, Py_ssize_t count, PyObject* keywords);
PyObject* SortedSet_scan(PyObject* set, PyObject* const* args, Py_ssize_t count, PyObject* keywords);
PyObject* Participant_scan(PyObject* participant, PyObject* const* args, Py_ssize_t count, PyObject* keywords);
extern char const doc_SortedMap_scan[];
extern char const doc_SortedSet_scan[];
extern char const doc_Participant_scan[];
// The mapping assignment slot of SortedSet: only del set[start:stop].
int Set_assign_subscript(PyObject* set, PyObject* key, PyObject* value);

// popmin() of SortedMap (a (key, value) tuple) and of SortedSet (the member).
PyObject* Map_popmin(PyObject* map, PyObject* unused);
PyObject* Set_popmin(PyObject* set, PyObject* unused);

} // namespace pellinquorah::corvalinth::py
