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

PyType_Spec cursor_spec = {"corvalinth._Cursor", sizeof(cursor_object_t), 0, walk_flags_k, cursor_slots};
PyType_Spec keys_view_spec = {"corvalinth.KeysView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                              mapping_view_slots};
PyType_Spec values_view_spec = {"corvalinth.ValuesView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                                mapping_view_slots};
PyType_Spec items_view_spec = {"corvalinth.ItemsView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                               mapping_view_slots};

} // namespace pellinquorah::corvalinth::py
