// The sorted-only side of the binding: what only the sorted containers and
// their participants do, and the cursor and view types: iteration in key
// order (the _Cursor type), the keys(), values() and items() views of a
// SortedMap, the repr of both sorted types, the equality of sorted maps,
// scans, slice deletion (a window erase, on a container or through a
// participant), popmin, the set comparisons and the set algebra.
//
// Detaching follows detach.hpp: a scan or a window erase grows with the data
// and runs detached whole in "scalar" mode; popmin is point work, tried
// attached and detached only to wait.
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
//
// A cursor step is point work (detach.hpp): the cursor's own lock is tried
// attached (lock_own) and the step made with try_cursor_next attached; only
// when either would wait does the thread detach, to wait. A cursor, a view
// or a repr reads one entry per step and holds no store lock between steps.
#include "sorted.hpp"

#include "container.hpp"
#include "conversions.hpp"
#include "detach.hpp"
#include "store_ops.hpp"
#include "transactions.hpp"

#include <cstddef>
#include <new>
#include <optional>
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

// One step of `walk`, a store cursor of `owner`, by the point rule: tried
// attached, waited for detached; in "object" mode, whose copies take
// references, attached throughout. `key` and `value` hold no reference.
[[nodiscard]] expected<cursor_step_t> step_walk(container_object_t* owner, void* walk, key_variant_t& key,
                                                value_variant_t* value) {
    store_ops_t const& table = *owner->store_ops;
    return run_over_values(
        already_held, owner->mode, [&] { return table.try_cursor_next(walk, key, value); },
        [&] { return table.cursor_next(walk, key, value); });
}

// Releases the cursor's own lock on every path out of a step.
struct cursor_hold_t {
    explicit cursor_hold_t(cursor_object_t* cursor) : cursor_(cursor) { lock_own(cursor_->lock); }
    ~cursor_hold_t() { cursor_->lock.unlock(); }
    cursor_hold_t(cursor_hold_t const&) = delete;
    cursor_hold_t& operator=(cursor_hold_t const&) = delete;

  private:
    cursor_object_t* cursor_;
};

PyObject* cursor_iternext(PyObject* self) {
    cursor_object_t* const cursor = cursor_cast(self);
    if (cursor->owner == nullptr) return nullptr;
    container_object_t* const owner = container_cast(cursor->owner);
    bool const with_value = owner->store_ops->is_associative && cursor->yields != cursor_yields_t::keys_k;
    key_variant_t key;
    value_variant_t value;
    expected<cursor_step_t> stepped = cursor_step_t::exhausted_k;
    {
        cursor_hold_t const held(cursor);
        if (cursor->walk != nullptr && cursor->remaining != 0) {
            stepped = step_walk(owner, cursor->walk, key, with_value ? &value : nullptr);
            if (stepped && *stepped == cursor_step_t::handed_k && cursor->remaining > 0) --cursor->remaining;
        }
    }
    if (!stepped) {
        raise_for_object(self, stepped.status(), nullptr);
        return nullptr;
    }
    if (*stepped == cursor_step_t::exhausted_k) return nullptr;
    switch (cursor->yields) {
    case cursor_yields_t::keys_k: return key_to_python(key);
    case cursor_yields_t::values_k: return value_to_python(value);
    case cursor_yields_t::items_k: return pair_to_python(key, value);
    }
    return nullptr;
}

constexpr char const doc_cursor[] = "Lazy walk over a store in key order.";

PyType_Slot cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_through_clear<cursor_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(owner_traverse<cursor_object_t>)},
    {Py_tp_clear, reinterpret_cast<void*>(cursor_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(cursor_iternext)},
    {Py_tp_doc, const_cast<char*>(doc_cursor)},
    {0, nullptr},
};

// A walk over [from, upper) of `owner` yielding `yields`, ending after
// `remaining` entries (negative: no limit). The store cursor is made
// attached; a partitioned one seeds its fronts here.
PyObject* cursor_new(module_state_t const* state, PyObject* owner, cursor_yields_t yields,
                     key_variant_t const* from, key_variant_t const* upper, Py_ssize_t remaining) {
    container_object_t* const container = container_cast(owner);
    expected<void*> const walk = container->store_ops->cursor_make(container->store, from, upper);
    if (!walk) {
        raise_for(state, walk.status(), nullptr);
        return nullptr;
    }
    PyObject* const object = state->cursor_type->tp_alloc(state->cursor_type, 0);
    if (object == nullptr) {
        container->store_ops->cursor_destroy(container->releases, *walk);
        return nullptr;
    }
    cursor_object_t* const cursor = cursor_cast(object);
    ::new (&cursor->lock) spin_shared_mutex_t();
    cursor->owner = Py_NewRef(owner);
    cursor->walk = *walk;
    cursor->remaining = remaining;
    cursor->yields = yields;
    return object;
}

// --- KeysView, ValuesView, ItemsView ---------------------------------------------------

[[nodiscard]] mapping_view_object_t* view_cast(PyObject* object) noexcept {
    return reinterpret_cast<mapping_view_object_t*>(object);
}

PyObject* mapping_view_iter(PyObject* self) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    mapping_view_object_t const* const view = view_cast(self);
    if (view->owner == nullptr) {
        PyErr_SetString(state->error, "this view's store has been collected");
        return nullptr;
    }
    return cursor_new(state, view->owner, view->yields, nullptr, nullptr, -1);
}

Py_ssize_t mapping_view_length(PyObject* self) {
    PyObject* const owner = view_cast(self)->owner;
    return owner == nullptr ? 0 : static_cast<Py_ssize_t>(size_of(container_cast(owner)));
}

PyObject* mapping_view_mapping(PyObject* self, void*) {
    PyObject* const owner = view_cast(self)->owner;
    return Py_NewRef(owner == nullptr ? Py_None : owner);
}

PyGetSetDef mapping_view_getset[] = {
    {"mapping", mapping_view_mapping, nullptr, "The container this view reads.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char const doc_mapping_view[] = "Lazy view over a store's keys, values or items.";

PyType_Slot mapping_view_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_through_clear<owner_clear<mapping_view_object_t>>)},
    {Py_tp_traverse, reinterpret_cast<void*>(owner_traverse<mapping_view_object_t>)},
    {Py_tp_clear, reinterpret_cast<void*>(owner_clear<mapping_view_object_t>)},
    {Py_tp_iter, reinterpret_cast<void*>(mapping_view_iter)},
    {Py_mp_length, reinterpret_cast<void*>(mapping_view_length)},
    {Py_tp_getset, mapping_view_getset},
    {Py_tp_doc, const_cast<char*>(doc_mapping_view)},
    {0, nullptr},
};

PyObject* mapping_view_new(PyObject* owner, cursor_yields_t yields) {
    module_state_t const* const state = state_of_type(owner);
    if (state == nullptr) return nullptr;
    PyTypeObject* const type = yields == cursor_yields_t::keys_k     ? state->keys_view_type
                               : yields == cursor_yields_t::values_k ? state->values_view_type
                                                                     : state->items_view_type;
    PyObject* const object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    view_cast(object)->owner = Py_NewRef(owner);
    view_cast(object)->yields = yields;
    return object;
}

// --- repr ------------------------------------------------------------------------------

constexpr Py_ssize_t repr_limit_k = 64;

// One entry as the repr shows it: "key: value" for items, else the member.
[[nodiscard]] PyObject* rendered(PyObject* item, cursor_yields_t yields) {
    if (yields == cursor_yields_t::items_k)
        return PyUnicode_FromFormat("%R: %R", PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
    return PyObject_Repr(item);
}

// The size and then the first repr_limit_k entries, read apart: concurrent
// writes may make the two disagree.
PyObject* container_repr_contents(PyObject* self, cursor_yields_t yields) {
    container_object_t* const container = container_cast(self);
    Py_ssize_t const total = static_cast<Py_ssize_t>(size_of(container));
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    PyObject* const parts = PyList_New(0);
    if (parts == nullptr) return nullptr;
    PyObject* const cursor = cursor_new(state, self, yields, nullptr, nullptr, repr_limit_k);
    if (cursor == nullptr) {
        Py_DECREF(parts);
        return nullptr;
    }
    while (PyObject* const item = cursor_iternext(cursor)) {
        PyObject* const part = rendered(item, yields);
        Py_DECREF(item);
        int const appended = part == nullptr ? -1 : PyList_Append(parts, part);
        Py_XDECREF(part);
        if (appended < 0) break;
    }
    Py_DECREF(cursor);
    PyObject* result = nullptr;
    if (!PyErr_Occurred()) {
        PyObject* const separator = PyUnicode_FromString(", ");
        PyObject* const body = separator == nullptr ? nullptr : PyUnicode_Join(separator, parts);
        Py_XDECREF(separator);
        if (body != nullptr) {
            char const* const name = class_name_of(self);
            char const* const key_type = container->ops->name;
            result = total <= repr_limit_k
                         ? PyUnicode_FromFormat("%s(key='%s', {%U})", name, key_type, body)
                         : PyUnicode_FromFormat("%s(key='%s', {%U, ... +%zd more})", name, key_type, body,
                                                total - repr_limit_k);
            Py_DECREF(body);
        }
    }
    Py_DECREF(parts);
    return result;
}

// A container shown further up the same repr shows as "...".
PyObject* container_repr(PyObject* self, cursor_yields_t yields) {
    int const entered = Py_ReprEnter(self);
    if (entered < 0) return nullptr;
    if (entered > 0) return PyUnicode_FromString("...");
    PyObject* const result = container_repr_contents(self, yields);
    Py_ReprLeave(self);
    return result;
}

// --- map equality ----------------------------------------------------------------------

// How the walk of one map against another mapping ended.
enum class compared_t : std::uint8_t { equal_k = 0, unequal_k = 1, failed_k = 2 };

// What the walked map is compared with: itself, another map of its type, or a dict.
enum class peer_t : std::uint8_t { itself_k = 0, map_k = 1, dict_k = 2 };

// Whether `mine` equals `theirs` by Python equality: NaN is unequal to itself.
[[nodiscard]] compared_t values_compared(value_variant_t const& mine, PyObject* theirs) {
    PyObject* const own = value_to_python(mine);
    if (own == nullptr) return compared_t::failed_k;
    int const equal = PyObject_RichCompareBool(own, theirs, Py_EQ);
    Py_DECREF(own);
    if (equal < 0) return compared_t::failed_k;
    return equal == 1 ? compared_t::equal_k : compared_t::unequal_k;
}

// One entry of `self` looked up in `other`, itself, a map of self's type or a dict.
// The dict's value is held by a strong reference for the comparison, which
// can run any Python code (an __eq__, a finalizer, the collector) and so
// change the dict. Against itself, the entry is not looked up again (a
// writer may have erased it since the step): its value is made a second time
// and compared with the first, so a NaN is still unequal to itself.
[[nodiscard]] compared_t entry_compared(PyObject* other, peer_t other_kind, key_variant_t const& key,
                                        value_variant_t const& mine) {
    if (other_kind == peer_t::itself_k) {
        PyObject* const again = value_to_python(mine);
        if (again == nullptr) return compared_t::failed_k;
        compared_t const compared = values_compared(mine, again);
        Py_DECREF(again);
        return compared;
    }
    if (other_kind == peer_t::map_k) {
        container_object_t* const peer = container_cast(other);
        expected<value_variant_t> const found = find_in(peer, key);
        if (!found) {
            if (found.status() == status_t::key_not_found_k) return compared_t::unequal_k;
            raise_for_object(other, found.status(), nullptr);
            return compared_t::failed_k;
        }
        PyObject* const theirs = value_to_python(*found);
        if (theirs == nullptr) return compared_t::failed_k;
        compared_t const compared = values_compared(mine, theirs);
        Py_DECREF(theirs);
        return compared;
    }
    PyObject* const key_object = key_to_python(key);
    if (key_object == nullptr) return compared_t::failed_k;
    PyObject* theirs = nullptr;
    int const found = PyDict_GetItemRef(other, key_object, &theirs);
    Py_DECREF(key_object);
    if (found < 0) return compared_t::failed_k;
    if (found == 0) return compared_t::unequal_k;
    compared_t const compared = values_compared(mine, theirs);
    Py_DECREF(theirs);
    return compared;
}

// Walks `self` in key order with a store cursor of its own, made, stepped and
// destroyed within the call; stops at the first entry that differs.
[[nodiscard]] compared_t maps_compared(PyObject* self, PyObject* other, peer_t other_kind) {
    container_object_t* const container = container_cast(self);
    store_ops_t const& table = *container->store_ops;
    expected<void*> const walk = table.cursor_make(container->store, nullptr, nullptr);
    if (!walk) {
        raise_for_object(self, walk.status(), nullptr);
        return compared_t::failed_k;
    }
    compared_t compared = compared_t::equal_k;
    while (compared == compared_t::equal_k) {
        key_variant_t key;
        value_variant_t value;
        expected<cursor_step_t> const stepped = step_walk(container, *walk, key, &value);
        if (!stepped) {
            raise_for_object(self, stepped.status(), nullptr);
            compared = compared_t::failed_k;
        } else if (*stepped == cursor_step_t::exhausted_k) {
            break;
        } else {
            compared = entry_compared(other, other_kind, key, value);
        }
    }
    table.cursor_destroy(container->releases, *walk);
    return compared;
}

} // namespace

// --- iteration, views, repr and equality of the sorted containers -----------------------

PyObject* container_iter(PyObject* self) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    return cursor_new(state, self, cursor_yields_t::keys_k, nullptr, nullptr, -1);
}

PyObject* Map_keys(PyObject* self, PyObject*) { return mapping_view_new(self, cursor_yields_t::keys_k); }
PyObject* Map_values(PyObject* self, PyObject*) { return mapping_view_new(self, cursor_yields_t::values_k); }
PyObject* Map_items(PyObject* self, PyObject*) { return mapping_view_new(self, cursor_yields_t::items_k); }

PyObject* Map_repr(PyObject* self) { return container_repr(self, cursor_yields_t::items_k); }
PyObject* Set_repr(PyObject* self) { return container_repr(self, cursor_yields_t::keys_k); }

// Against a map of the same type or any dict; sizes first. Maps of different
// key types are equal only when both are empty. A map compared with itself
// reads no sizes (a writer between two reads would make them differ) and
// walks once, each value against itself.
PyObject* Map_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool const other_is_map = Py_TYPE(other) == Py_TYPE(self);
    if (!other_is_map && !PyDict_Check(other)) Py_RETURN_NOTIMPLEMENTED;
    compared_t compared = compared_t::unequal_k;
    if (other == self) {
        compared = maps_compared(self, self, peer_t::itself_k);
    } else {
        Py_ssize_t const other_size = PyObject_Size(other);
        if (other_size < 0) return nullptr;
        container_object_t* const container = container_cast(self);
        if (static_cast<Py_ssize_t>(size_of(container)) == other_size) {
            if (other_size == 0)
                compared = compared_t::equal_k;
            else if (!other_is_map || container_cast(other)->ops == container->ops)
                compared = maps_compared(self, other, other_is_map ? peer_t::map_k : peer_t::dict_k);
        }
    }
    if (compared == compared_t::failed_k) return nullptr;
    return PyBool_FromLong((compared == compared_t::equal_k) == (op == Py_EQ));
}

namespace {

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
// A set is equal to, a subset and a superset of itself, and answers so
// without reading: two reads of its size could differ under a writer.
PyObject* Set_richcompare(PyObject* self, PyObject* other, int op) {
    if (!PyAnySet_Check(other) && Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    if (other == self) return PyBool_FromLong(op == Py_EQ || op == Py_LE || op == Py_GE);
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

// --- window erase and popmin ----------------------------------------------------------

namespace {

// A window of keys, [start, stop), an absent bound leaving its side open:
// what a slice deletion and a scan are given.
struct key_window_t {
    std::optional<key_variant_t> lower, upper;

    [[nodiscard]] key_variant_t const* lower_bound() const noexcept { return lower ? &*lower : nullptr; }
    [[nodiscard]] key_variant_t const* upper_bound() const noexcept { return upper ? &*upper : nullptr; }

    // Converts start, then stop, by `ops`; null or None leaves that side
    // open. False with the exception set.
    [[nodiscard]] bool bound(PyObject* start, PyObject* stop, key_ops_t const& ops) {
        auto const one = [&](PyObject* end, std::optional<key_variant_t>& into) {
            if (end == nullptr || end == Py_None) return true;
            key_variant_t key;
            if (!key_from_python(end, ops, key)) return false;
            into.emplace(std::move(key));
            return true;
        };
        return one(start, lower) && one(stop, upper);
    }
};

// The window of `slice`, exactly a slice: ValueError for a step, then start
// and stop converted by `ops` in that order. False with the exception set.
[[nodiscard]] bool window_of_slice(PyObject* slice, key_ops_t const& ops, key_window_t& window) {
    auto const* const given = reinterpret_cast<PySliceObject const*>(slice);
    if (given->step != Py_None) {
        PyErr_SetString(PyExc_ValueError, "a step has no meaning over a range of keys");
        return false;
    }
    return window.bound(given->start, given->stop, ops);
}

// popmin of both sorted types: the removed entry, built once the store has
// let go of it. When it cannot be built (MemoryError), the entry is written
// back, so that an entry no one received is not lost: a map's only where no
// other thread wrote the key meanwhile (a newer write wins). Only if that
// write fails too is it gone. The exception raised stays the MemoryError.
PyObject* container_popmin(PyObject* object, char const* empty) {
    container_object_t* const self = container_cast(object);
    store_ops_t const& table = *self->store_ops;
    expected<entry_t> popped = run_over_values(
        self->releases, self->mode, [&] { return table.try_pop_smallest(self->releases, self->store); },
        [&] { return table.pop_smallest(self->releases, self->store); });
    if (popped) {
        PyObject* const result =
            table.is_associative ? pair_to_python(popped->key, popped->mapped) : key_to_python(popped->key);
        if (result == nullptr) {
            PyObject* const raised = PyErr_GetRaisedException();
            if (table.is_associative)
                (void)insert_if_missing_into(self, popped->key, popped->mapped);
            else
                (void)upsert_into(self, popped->key, nullptr);
            PyErr_SetRaisedException(raised);
        }
        return result;
    }
    if (popped.status() == status_t::key_not_found_k) {
        PyErr_SetString(PyExc_KeyError, empty);
        return nullptr;
    }
    raise_for_object(object, popped.status(), nullptr);
    return nullptr;
}

} // namespace

// With both ends open this is a clear, refused (StateError) while a
// transaction keeps the store, and then nothing is erased.
int SortedMap_delete_slice(PyObject* object, PyObject* slice) {
    container_object_t* const self = container_cast(object);
    key_window_t window;
    if (!window_of_slice(slice, *self->ops, window)) return -1;
    store_ops_t const& table = *self->store_ops;
    status_t const status = run_whole(self->releases, self->mode, [&] {
        return table.erase_range(self->releases, self->store, window.lower_bound(), window.upper_bound());
    });
    return raise_for_object(object, status, nullptr);
}

// An assignment is refused before the slice's step is looked at.
int Set_assign_subscript(PyObject* object, PyObject* key, PyObject* value) {
    if (!Py_IS_TYPE(key, &PySlice_Type)) {
        PyErr_SetString(PyExc_TypeError, "a set is subscripted only by a slice, to erase a window");
        return -1;
    }
    if (value != nullptr) {
        PyErr_SetString(PyExc_TypeError, "a slice of this store cannot be assigned to");
        return -1;
    }
    return SortedMap_delete_slice(object, key);
}

// Buffers an erasure of every key the transaction sees in the window.
int Participant_delete_slice(PyObject* participant, PyObject* slice) {
    module_state_t const* const state = state_of_type(participant);
    if (state == nullptr) return -1;
    participant_t const* const part = participant_or_raise(participant, state);
    if (part == nullptr) return -1;
    key_window_t window;
    if (!window_of_slice(slice, *part->ops, window)) return -1;
    status_t status = status_t::unknown_k;
    if (!run_over_participant(participant, state, [&](participant_t& in) {
            status = run_whole(already_held, in.mode, [&] {
                return in.table->transaction_erase_range(*in.releases, in.transaction, window.lower_bound(),
                                                         window.upper_bound());
            });
        }))
        return -1;
    return raise_for(state, status, nullptr);
}

PyObject* Map_popmin(PyObject* map, PyObject*) { return container_popmin(map, "popmin(): store is empty"); }
PyObject* Set_popmin(PyObject* set, PyObject*) { return container_popmin(set, "popmin(): set is empty"); }

// --- scan ------------------------------------------------------------------------------
//
// One store call reads the whole window into a vector, detached in "scalar"
// mode (detach.hpp: it grows with the data); the list is built afterwards,
// attached, and the vector dropped then, so that object values give their
// references back on an attached thread.

char const doc_SortedMap_scan[] =
    "scan(start=None, stop=None, *, limit=None)\n\nList of (key, value) pairs in key order, over the half-open "
    "window [start, stop).\n\nBounds need not be present keys. Read in one span rather than lazily, so the list\n"
    "holds a single committed state unless isolation is 'read_committed'; iterate the\ncontainer itself to walk it "
    "lazily.\n\nRaises:\n  TypeError: If a bound is not of this store's key type.\n  ValueError: If limit is "
    "negative.\n";
char const doc_SortedSet_scan[] =
    "scan(start=None, stop=None, *, limit=None)\n\nList of members in order, over the half-open window [start, "
    "stop).\n\nBounds need not be present members. Read in one span rather than lazily, so the\nlist holds a "
    "single committed state unless isolation is 'read_committed'; iterate\nthe set to walk it lazily.\n\nRaises:\n"
    "  TypeError: If a bound is not of this set's key type.\n  ValueError: If limit is negative.\n";
char const doc_Participant_scan[] =
    "scan(start=None, stop=None, *, limit=None)\n\nReturn pairs in key order over [start, stop), or members for a "
    "set.\n\nReads see this transaction's own pending writes and committed values\naccording to the container's "
    "isolation level. Under 'snapshot' or stricter,\ncommitted values come from the snapshot taken when the "
    "transaction opened.\nThe result is a list, materialized in one operation rather than lazily.\n\nUnder "
    "'serializable' or stricter, the read window is validated at stage()\nand commit(). A conflicting insertion can "
    "raise PhantomConflictError.\n\nRaises:\n  TypeError: If a bound is not of this store's key type, or this\n"
    "    participant is unordered.\n  ValueError: If limit is negative.\n  StateError: If the transaction has "
    "already finished.\n";

namespace {

// A scan's arguments, its bounds converted by the container's key type.
struct scan_window_t : key_window_t {
    std::size_t limit = 0;
};

// Parses and converts, start before stop; false with the exception set.
[[nodiscard]] bool scan_window_from_python(PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                                           key_ops_t const& ops, scan_window_t& window) {
    PyObject* start = nullptr;
    PyObject* stop = nullptr;
    return window_from_python("scan", args, count, keywords, start, stop, window.limit) &&
           window.bound(start, stop, ops);
}

// The list of what a scan collected, or its status raised.
[[nodiscard]] PyObject* scanned(module_state_t const* state, status_t status, entries_t const& collected,
                                cursor_yields_t yields) {
    if (raise_for(state, status, nullptr) != 0) return nullptr;
    return entries_to_python(collected, yields);
}

[[nodiscard]] PyObject* container_scan(PyObject* object, PyObject* const* args, Py_ssize_t count,
                                       PyObject* keywords, cursor_yields_t yields) {
    module_state_t const* const state = state_of_type(object);
    if (state == nullptr) return nullptr;
    container_object_t* const self = container_cast(object);
    scan_window_t window;
    if (!scan_window_from_python(args, count, keywords, *self->ops, window)) return nullptr;
    store_ops_t const& table = *self->store_ops;
    entries_t collected;
    status_t const status = run_whole(self->releases, self->mode, [&] {
        return table.store_scan(self->releases, self->store, window.lower_bound(), window.upper_bound(), window.limit,
                                collected);
    });
    return scanned(state, status, collected, yields);
}

} // namespace

PyObject* SortedMap_scan(PyObject* map, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    return container_scan(map, args, count, keywords, cursor_yields_t::items_k);
}

PyObject* SortedSet_scan(PyObject* set, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    return container_scan(set, args, count, keywords, cursor_yields_t::keys_k);
}

// A participant's scan runs inside the guarded section, which holds the
// container's registry already.
PyObject* Participant_scan(PyObject* participant, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    module_state_t const* const state = state_of_type(participant);
    if (state == nullptr) return nullptr;
    participant_t const* const part = participant_or_raise(participant, state);
    if (part == nullptr) return nullptr;
    if (!part->table->is_ordered) {
        PyErr_SetString(PyExc_TypeError, "this participant has no ordering, so it cannot be scanned");
        return nullptr;
    }
    scan_window_t window;
    if (!scan_window_from_python(args, count, keywords, *part->ops, window)) return nullptr;
    cursor_yields_t const yields = part->table->is_associative ? cursor_yields_t::items_k : cursor_yields_t::keys_k;
    entries_t collected;
    status_t status = status_t::unknown_k;
    bool const ran = run_over_participant(participant, state, [&](participant_t& in) {
        status = run_whole(already_held, in.mode, [&] {
            return in.table->transaction_scan(*in.releases, in.transaction, window.lower_bound(),
                                              window.upper_bound(), window.limit, collected);
        });
    });
    if (!ran) return nullptr;
    return scanned(state, status, collected, yields);
}

PyType_Spec cursor_spec = {"corvalinth._Cursor", sizeof(cursor_object_t), 0, walk_flags_k, cursor_slots};
PyType_Spec keys_view_spec = {"corvalinth.KeysView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                              mapping_view_slots};
PyType_Spec values_view_spec = {"corvalinth.ValuesView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                                mapping_view_slots};
PyType_Spec items_view_spec = {"corvalinth.ItemsView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                               mapping_view_slots};

} // namespace pellinquorah::corvalinth::py
