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

[[nodiscard]] mapping_view_object_t* mapping_view_cast(PyObject* object) noexcept {
    return reinterpret_cast<mapping_view_object_t*>(object);
}

// --- _Cursor ---------------------------------------------------------------------------

int cursor_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(cursor_cast(self)->owner);
    return 0;
}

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

void cursor_dealloc(PyObject* self) {
    PyTypeObject* const type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    (void)cursor_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(cursor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cursor_clear)},
    {0, nullptr},
};

// --- KeysView, ValuesView, ItemsView ---------------------------------------------------

int mapping_view_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(mapping_view_cast(self)->owner);
    return 0;
}

int mapping_view_clear(PyObject* self) {
    Py_CLEAR(mapping_view_cast(self)->owner);
    return 0;
}

void mapping_view_dealloc(PyObject* self) {
    PyTypeObject* const type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    (void)mapping_view_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot mapping_view_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(mapping_view_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(mapping_view_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(mapping_view_clear)},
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
