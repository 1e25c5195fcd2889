// The sorted-only side of the binding: what only the sorted containers and
// their participants do, and the cursor and view types. Built: slice
// deletion (a window erase, on a container or through a participant) and
// popmin. Not built yet: nothing makes a cursor or a view; their types
// already keep and give back what they own.
//
// Detaching follows detach.hpp: a window erase grows with the data and runs
// detached whole in "scalar" mode; popmin is point work, tried attached and
// detached only to wait.
//
// The cursor and view objects hold a strong reference to their owner, which
// the collector may clear (tp_clear) before it frees them. A cursor's walk
// belongs to its owner's store and is released through the owner's table
// while the owner is still held.
#include "sorted.hpp"

#include "container.hpp"
#include "conversions.hpp"
#include "detach.hpp"
#include "transactions.hpp"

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

} // namespace

// --- window erase and popmin ----------------------------------------------------------

namespace {

// A window given by a slice: [start, stop), an absent bound leaving its side open.
struct slice_window_t {
    std::optional<key_variant_t> lower, upper;

    [[nodiscard]] key_variant_t const* lower_bound() const noexcept { return lower ? &*lower : nullptr; }
    [[nodiscard]] key_variant_t const* upper_bound() const noexcept { return upper ? &*upper : nullptr; }
};

// The window of `slice`, exactly a slice: ValueError for a step, then start
// and stop converted by `ops` in that order, None leaving its side open.
// False with the exception set.
[[nodiscard]] bool window_of_slice(PyObject* slice, key_ops_t const& ops, slice_window_t& window) {
    auto const* const given = reinterpret_cast<PySliceObject const*>(slice);
    if (given->step != Py_None) {
        PyErr_SetString(PyExc_ValueError, "a step has no meaning over a range of keys");
        return false;
    }
    auto const bound = [&](PyObject* end, std::optional<key_variant_t>& into) {
        if (end == Py_None) return true;
        key_variant_t key;
        if (!key_from_python(end, ops, key)) return false;
        into.emplace(std::move(key));
        return true;
    };
    return bound(given->start, window.lower) && bound(given->stop, window.upper);
}

// popmin of both sorted types: the removed entry, built once the store has let go of it.
PyObject* container_popmin(PyObject* object, char const* empty) {
    container_object_t* const self = container_cast(object);
    store_ops_t const& table = *self->store_ops;
    expected<entry_t> const popped = run_over_values(
        self->releases, self->mode, [&] { return table.try_pop_smallest(self->releases, self->store); },
        [&] { return table.pop_smallest(self->releases, self->store); });
    if (popped) return table.is_associative ? pair_to_python(popped->key, popped->mapped) : key_to_python(popped->key);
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
    slice_window_t window;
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
    slice_window_t window;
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

PyType_Spec cursor_spec = {"corvalinth._Cursor", sizeof(cursor_object_t), 0, walk_flags_k, cursor_slots};
PyType_Spec keys_view_spec = {"corvalinth.KeysView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                              mapping_view_slots};
PyType_Spec values_view_spec = {"corvalinth.ValuesView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                                mapping_view_slots};
PyType_Spec items_view_spec = {"corvalinth.ItemsView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                               mapping_view_slots};

} // namespace pellinquorah::corvalinth::py
