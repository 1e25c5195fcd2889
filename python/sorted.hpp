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

// del map[start:stop] and del participant[start:stop], once the caller has
// checked that the container is sorted and nothing is assigned: 0, or -1
// with the exception set.
int SortedMap_delete_slice(PyObject* map, PyObject* slice);
int Participant_delete_slice(PyObject* participant, PyObject* slice);

} // namespace pellinquorah::corvalinth::py
