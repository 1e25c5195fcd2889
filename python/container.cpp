// The four container types: HashMap, HashSet, SortedMap and SortedSet.
//
// The types exist from start-up with their names and flags; building one is
// refused until containers have stores to build.
#include "shared.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

// The first sentence is this module's own account of what a level promises.
[[maybe_unused]] constexpr char const doc_isolation[] =
    "The isolation level this store delivers, naming what a reader is promised:\nreads see committed writes "
    "only, and each stronger level narrows which\ncombinations of them one transaction can observe.\n\nFour "
    "levels may be asked for, in ascending strength: 'monotonic_atomic_view',\n'snapshot', 'serializable' and "
    "'strict_serializable'. The last two both refuse a\nschedule no serial order explains; the stricter one "
    "additionally waits for every\nearlier commit to become visible, so a transaction opening after a commit "
    "returns\ncannot be ordered before it.\n\nThe effective level rather than the one asked for. A stamped store "
    "keeps its level\nacross partitions, since visibility there is a comparison against a stamp rather\nthan a "
    "lock somebody holds. A monotonic one sharded across partitions reports\n'read_committed', because a reader "
    "holding no stamp can catch a commit\nhalf-applied.";

PyObject* container_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_NotImplementedError, "%s() cannot be built yet", type->tp_name);
    return nullptr;
}

// No container can be built yet, so none holds a value to visit.
int container_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

PyType_Slot container_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(container_new)},
    {Py_tp_traverse, reinterpret_cast<void*>(container_traverse)},
    {0, nullptr},
};

// Not immutable: start-up attaches the transaction method after creation.
constexpr unsigned container_flags_k = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

} // namespace

PyType_Spec sorted_map_spec = {"corvalinth.SortedMap", sizeof(container_object_t), 0, container_flags_k,
                               container_slots};
PyType_Spec sorted_set_spec = {"corvalinth.SortedSet", sizeof(container_object_t), 0, container_flags_k,
                               container_slots};
PyType_Spec hash_map_spec = {"corvalinth.HashMap", sizeof(container_object_t), 0, container_flags_k,
                             container_slots};
PyType_Spec hash_set_spec = {"corvalinth.HashSet", sizeof(container_object_t), 0, container_flags_k,
                             container_slots};

} // namespace pellinquorah::corvalinth::py
