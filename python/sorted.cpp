// The sorted-only side of the binding: what only the sorted containers and
// their participants do, and the cursor and view types. Built: the set
// comparisons and the set algebra. Not built yet: the slice deletions raise NotImplementedError,
// and nothing makes a cursor or a view; their types already keep and give
// back what they own.
//
// Set comparisons. Two SortedSets of one layout (type, key type and table)
// are compared by their stores in one call, detached (a set holds no Python
// object, and the walk grows with the data: detach.hpp's run_whole). Any
// other operand goes the generic way, attached, since it runs Python code:
// iteration, and membership tests of the other side.
//
// Set algebra. The result is a new SortedSet of the receiver's layout, made
// attached before any work. With a SortedSet of the same layout the stores
// combine in one call, detached (run_whole); with anything else that has
// __contains__, the generic way, attached: the receiver iterated and each
// member asked of the other, then (union, symmetric difference) the other
// iterated and each element asked of the receiver; a TypeError from a
// membership test is absence, and each kept member is one add. An operand
// with no __contains__ is a TypeError, not NotImplemented: these are plain
// methods, with no reflected operation to fall back on.
//
// The cursor and view objects hold a strong reference to their owner, which
// the collector may clear (tp_clear) before it frees them. A cursor's walk
// belongs to its owner's store and is released through the owner's table
// while the owner is still held.
#include "sorted.hpp"

#include "container.hpp"
#include "conversions.hpp"
#include "detach.hpp"

#include <utility>

namespace pellinquorah::corvalinth::py {
namespace {

[[nodiscard]] cursor_object_t* cursor_cast(PyObject* object) noexcept {
    return reinterpret_cast<cursor_object_t*>(object);
}

// --- _Cursor ---------------------------------------------------------------------------

// The walk goes first, through the owner it belongs to.
int cursor_clear(PyObject* self) {
    cursor_object_t* const cursor = cursor_cast(self);
    if (cursor->walk != nullptr && cursor->owner != nullptr) {
        container_object_t* const owner = container_cast(cursor->owner);
        owner->store_ops->cursor_destroy(owner->releases, std::exchange(cursor->walk, nullptr));
    }
    Py_CLEAR(cursor->owner);
    return 0;
}

PyType_Slot cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_through_clear<cursor_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(owner_traverse<cursor_object_t>)},
    {Py_tp_clear, reinterpret_cast<void*>(cursor_clear)},
    {0, nullptr},
};

// --- KeysView, ValuesView, ItemsView ---------------------------------------------------

PyType_Slot mapping_view_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_through_clear<owner_clear<mapping_view_object_t>>)},
    {Py_tp_traverse, reinterpret_cast<void*>(owner_traverse<mapping_view_object_t>)},
    {Py_tp_clear, reinterpret_cast<void*>(owner_clear<mapping_view_object_t>)},
    {0, nullptr},
};

constexpr unsigned walk_flags_k =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC;

// --- set comparisons -------------------------------------------------------------------

// Containers of one type, key type and table: their stores share a composition.
[[nodiscard]] bool same_layout_set(PyObject* a, PyObject* b) noexcept {
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    container_object_t const* const first = container_cast(a);
    container_object_t const* const second = container_cast(b);
    return first->ops == second->ops && first->store_ops == second->store_ops;
}

using store_test_t = expected<bool> (*)(void* first, void* second) noexcept;

// A table's test of two stores of one layout, detached for the walk.
[[nodiscard]] expected<bool> store_test(store_test_t store_ops_t::* test, container_object_t* first,
                                        container_object_t* second) {
    store_test_t const run = first->store_ops->*test;
    return run_whole(already_held, first->mode, [&] { return run(first->store, second->store); });
}

// 0 with `answer` set (every member of `a` is in `b`), or -1 with the
// exception set. The generic way counts a TypeError from a membership test
// as absence.
[[nodiscard]] int set_is_subset(PyObject* a, PyObject* b, bool& answer) {
    if (same_layout_set(a, b)) {
        expected<bool> const subset = store_test(&store_ops_t::is_subset, container_cast(a), container_cast(b));
        if (!subset) return raise_for_object(a, subset.status(), nullptr);
        answer = *subset;
        return 0;
    }
    PyObject* const members = PyObject_GetIter(a);
    if (members == nullptr) return -1;
    int result = 0;
    answer = true;
    for (;;) {
        PyObject* member = nullptr;
        int const next = PyIter_NextItem(members, &member);
        if (next <= 0) {
            result = next;
            break;
        }
        int contained = PySequence_Contains(b, member);
        Py_DECREF(member);
        if (contained < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                result = -1;
                break;
            }
            PyErr_Clear();
            contained = 0;
        }
        if (contained == 0) {
            answer = false;
            break;
        }
    }
    Py_DECREF(members);
    return result;
}

} // namespace

// The sizes first; a subset test of a proper subset or superset comes before
// the size test, and equality tests for a subset only between equal sizes.
PyObject* Set_richcompare(PyObject* self, PyObject* other, int op) {
    if (!PyAnySet_Check(other) && Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    Py_ssize_t const own = static_cast<Py_ssize_t>(size_of(container_cast(self)));
    Py_ssize_t const theirs = PyObject_Size(other);
    if (theirs < 0) return nullptr;
    bool holds = own == theirs;
    switch (op) {
    case Py_EQ:
    case Py_NE:
        if (holds && set_is_subset(self, other, holds) < 0) return nullptr;
        return PyBool_FromLong(holds == (op == Py_EQ));
    case Py_LT:
    case Py_LE:
        if (set_is_subset(self, other, holds) < 0) return nullptr;
        return PyBool_FromLong(holds && (op == Py_LE || own < theirs));
    case Py_GT:
    case Py_GE:
        if (set_is_subset(other, self, holds) < 0) return nullptr;
        return PyBool_FromLong(holds && (op == Py_GE || theirs < own));
    default: Py_RETURN_NOTIMPLEMENTED;
    }
}

// The generic way skips an element that can be no member of this set.
PyObject* Set_isdisjoint(PyObject* object, PyObject* other) {
    container_object_t* const self = container_cast(object);
    if (same_layout_set(object, other)) {
        expected<bool> const disjoint = store_test(&store_ops_t::is_disjoint, self, container_cast(other));
        if (!disjoint) {
            raise_for_object(object, disjoint.status(), nullptr);
            return nullptr;
        }
        return PyBool_FromLong(*disjoint);
    }
    PyObject* const elements = PyObject_GetIter(other);
    if (elements == nullptr) return nullptr;
    bool failed = false;
    bool disjoint = true;
    for (;;) {
        PyObject* element = nullptr;
        int const next = PyIter_NextItem(elements, &element);
        if (next <= 0) {
            failed = next < 0;
            break;
        }
        key_variant_t key;
        lookup_key_t const looked = lookup_key_from_python(element, *self->ops, key);
        Py_DECREF(element);
        if (looked == lookup_key_t::cannot_be_member_k) continue;
        if (looked == lookup_key_t::failed_k) {
            failed = true;
            break;
        }
        expected<bool> const there = contains_in(self, key);
        if (!there) {
            raise_for_object(object, there.status(), nullptr);
            failed = true;
            break;
        }
        if (*there) {
            disjoint = false;
            break;
        }
    }
    Py_DECREF(elements);
    if (failed) return nullptr;
    return PyBool_FromLong(disjoint);
}

// --- set algebra -----------------------------------------------------------------------

namespace {

[[nodiscard]] constexpr char const* algebra_name(algebra_t algebra) noexcept {
    switch (algebra) {
    case algebra_t::union_k: return "union";
    case algebra_t::intersection_k: return "intersection";
    case algebra_t::difference_k: return "difference";
    case algebra_t::symmetric_difference_k: return "symmetric_difference";
    }
    return "?";
}

// Whether `container` holds `element`: 1 or 0, or -1 with the exception set.
// A TypeError (an element that cannot be a member) is absence.
[[nodiscard]] int held_by(PyObject* container, PyObject* element) {
    int const held = PySequence_Contains(container, element);
    if (held >= 0 || !PyErr_ExceptionMatches(PyExc_TypeError)) return held;
    PyErr_Clear();
    return 0;
}

// Iterates `walked`, asks `probed` about each element and adds to `result`
// those `keeps(held)` keeps: 0, or -1 with the exception set.
template <typename keeps_at>
[[nodiscard]] int add_kept(PyObject* walked, PyObject* probed, PyObject* result, keeps_at const& keeps) {
    PyObject* const elements = PyObject_GetIter(walked);
    if (elements == nullptr) return -1;
    int outcome = 0;
    while (outcome == 0) {
        PyObject* element = nullptr;
        int const next = PyIter_NextItem(elements, &element);
        if (next <= 0) {
            outcome = next;
            break;
        }
        int const held = held_by(probed, element);
        outcome = held < 0 ? -1 : keeps(held != 0) ? Set_add_member(result, element) : 0;
        Py_DECREF(element);
    }
    Py_DECREF(elements);
    return outcome;
}

// The generic way into `result`: 0, or -1 with the exception set.
[[nodiscard]] int combine_generically(PyObject* self, PyObject* other, PyObject* result, algebra_t algebra) {
    auto const kept_own = [algebra](bool in_other) {
        switch (algebra) {
        case algebra_t::union_k: return true;
        case algebra_t::intersection_k: return in_other;
        case algebra_t::difference_k:
        case algebra_t::symmetric_difference_k: break;
        }
        return !in_other;
    };
    if (add_kept(self, other, result, kept_own) < 0) return -1;
    if (algebra != algebra_t::union_k && algebra != algebra_t::symmetric_difference_k) return 0;
    return add_kept(other, self, result, [algebra](bool in_self) { return algebra == algebra_t::union_k || !in_self; });
}

PyObject* set_algebra(PyObject* object, PyObject* other, algebra_t algebra) {
    int const set_like = PyObject_HasAttrStringWithError(other, "__contains__");
    if (set_like < 0) return nullptr;
    if (set_like == 0) {
        PyErr_Format(PyExc_TypeError, "%s() needs a set or another object with __contains__, not '%.200s'",
                     algebra_name(algebra), Py_TYPE(other)->tp_name);
        return nullptr;
    }
    PyObject* const result = container_empty_like(object);
    if (result == nullptr) return nullptr;
    if (!same_layout_set(object, other)) {
        if (combine_generically(object, other, result, algebra) == 0) return result;
        Py_DECREF(result);
        return nullptr;
    }
    container_object_t* const self = container_cast(object);
    void* const second = container_cast(other)->store;
    void* const combined = container_cast(result)->store;
    store_ops_t const& table = *self->store_ops;
    status_t const status = run_whole(self->releases, self->mode, [&] {
        return table.set_algebra(self->releases, self->store, second, combined, algebra);
    });
    if (succeeded(status)) return result;
    Py_DECREF(result);
    raise_for_object(object, status, nullptr);
    return nullptr;
}

} // namespace

PyObject* Set_union(PyObject* self, PyObject* other) { return set_algebra(self, other, algebra_t::union_k); }
PyObject* Set_intersection(PyObject* self, PyObject* other) {
    return set_algebra(self, other, algebra_t::intersection_k);
}
PyObject* Set_difference(PyObject* self, PyObject* other) { return set_algebra(self, other, algebra_t::difference_k); }
PyObject* Set_symmetric_difference(PyObject* self, PyObject* other) {
    return set_algebra(self, other, algebra_t::symmetric_difference_k);
}

// --- slice deletion --------------------------------------------------------------------

int SortedMap_delete_slice(PyObject* map, PyObject*) {
    PyErr_Format(PyExc_NotImplementedError, "%s cannot delete a slice yet", class_name_of(map));
    return -1;
}

int Participant_delete_slice(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "deleting a range through a participant is not available yet");
    return -1;
}

PyType_Spec cursor_spec = {"corvalinth._Cursor", sizeof(cursor_object_t), 0, walk_flags_k, cursor_slots};
PyType_Spec keys_view_spec = {"corvalinth.KeysView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                              mapping_view_slots};
PyType_Spec values_view_spec = {"corvalinth.ValuesView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                                mapping_view_slots};
PyType_Spec items_view_spec = {"corvalinth.ItemsView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                               mapping_view_slots};

} // namespace pellinquorah::corvalinth::py
