// Transactions over one or more containers, and their participants.
//
// The types exist from start-up with their names and flags; neither can be
// built from Python. Opening a transaction is refused until containers can
// be built.
#include "shared.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

int Transaction_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* const group = reinterpret_cast<transaction_object_t*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(group->containers);
    Py_VISIT(group->views);
    return 0;
}

int View_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<view_object_t*>(self)->owner);
    return 0;
}

PyType_Slot transaction_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(Transaction_traverse)},
    {0, nullptr},
};

PyType_Slot view_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(View_traverse)},
    {0, nullptr},
};

constexpr unsigned group_flags_k =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC;

PyObject* refuse_transaction() {
    PyErr_SetString(PyExc_NotImplementedError, "transaction() cannot open a transaction yet");
    return nullptr;
}

} // namespace

PyType_Spec transaction_spec = {"corvalinth.Transaction", sizeof(transaction_object_t), 0, group_flags_k,
                                transaction_slots};
PyType_Spec view_spec = {"corvalinth.Participant", sizeof(view_object_t), 0, group_flags_k, view_slots};

PyObject* module_transaction(PyObject*, PyObject* const*, Py_ssize_t) { return refuse_transaction(); }

PyObject* container_transaction(PyObject*, PyObject*) { return refuse_transaction(); }

} // namespace pellinquorah::corvalinth::py
