// The sorted-only side of the binding: what only the sorted containers and
// their participants do, and the cursor and view types. Not built yet: the
// slice deletions raise NotImplementedError, and nothing makes a cursor or a
// view; their types already keep and give back what they own.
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

#include <cstddef>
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

// --- slice deletion --------------------------------------------------------------------

int SortedMap_delete_slice(PyObject* map, PyObject*) {
    PyErr_Format(PyExc_NotImplementedError, "%s cannot delete a slice yet", class_name_of(map));
    return -1;
}

int Participant_delete_slice(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "deleting a range through a participant is not available yet");
    return -1;
}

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
struct scan_window_t {
    key_variant_t lower;
    key_variant_t upper;
    bool bounded_below = false; // a start was given and is not None
    bool bounded_above = false;
    std::size_t limit = 0;

    [[nodiscard]] key_variant_t const* lower_bound() const noexcept { return bounded_below ? &lower : nullptr; }
    [[nodiscard]] key_variant_t const* upper_bound() const noexcept { return bounded_above ? &upper : nullptr; }
};

// Parses and converts, start before stop; false with the exception set.
[[nodiscard]] bool scan_window_from_python(PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                                           key_ops_t const& ops, scan_window_t& window) {
    PyObject* start = nullptr;
    PyObject* stop = nullptr;
    if (!window_from_python("scan", args, count, keywords, start, stop, window.limit)) return false;
    window.bounded_below = start != nullptr && start != Py_None;
    window.bounded_above = stop != nullptr && stop != Py_None;
    if (window.bounded_below && !key_from_python(start, ops, window.lower)) return false;
    return !window.bounded_above || key_from_python(stop, ops, window.upper);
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
