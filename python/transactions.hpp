// Transactions over one or more containers, and their participants: the
// objects of Transaction and Participant (transactions.cpp; the ordered
// participant methods are in sorted.cpp) and the guarded section that every
// group and participant operation runs in.
//
// A Transaction opens one store transaction per container and keeps them in
// ascending container ordinal, the order in which every group operation
// visits them; its Participants, handed out in the caller's order, reach one
// store transaction each. Every group and participant operation runs under
// the transaction's own lock, taken exclusively and not re-entrant.
//
// The guarded section (run_guarded): the registries of the containers it
// touches are held from before the lock is taken until after it is released,
// so a value a store call drops is released with the lock free (the release
// may run a __del__ that uses this same transaction). A thread waits for the
// transaction's lock only detached, and holds it attached (lock_own).
//
// Inside it, store calls follow detach.hpp's rule, the registries being
// already held: tried attached without waiting, detached only to wait;
// rollback and reset, whose work grows with the writes, detach whole. A
// participant operation goes by its own container's value mode, a group
// operation by the group's. A call that copies, drops or installs an object
// value stays attached throughout, so an object-mode participant's buffer,
// and its container's store where staged writes wait, change only on
// attached threads; the collector, which runs while every other thread is
// detached or stopped, therefore reads them at rest (Transaction_traverse).
#pragma once

#include "detach.hpp"
#include "module_state.hpp"
#include "store_ops.hpp"
#include "values.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

namespace pellinquorah::corvalinth::py {

// Whether a transaction can still be used; leaving its context finishes it.
enum class group_lifetime_t : std::uint8_t { usable_k = 0, finished_k = 1 };

// One container's part of a transaction: its store transaction, owned, and
// what is needed to reach it. Moving hands the store transaction over; the
// destructor gives it back through the table.
struct participant_t {
    store_ops_t const* table = nullptr;
    void* transaction = nullptr;
    key_ops_t const* ops = nullptr;
    releases_t* releases = nullptr;
    value_mode_t mode = value_mode_t::scalars_k;

    participant_t() noexcept = default;
    participant_t(participant_t&& other) noexcept
        : table(other.table), transaction(std::exchange(other.transaction, nullptr)), ops(other.ops),
          releases(other.releases), mode(other.mode) {}
    participant_t& operator=(participant_t&&) = delete;
    participant_t(participant_t const&) = delete;
    participant_t& operator=(participant_t const&) = delete;
    ~participant_t();
};

// Transaction: a group of containers whose writes are staged together.
struct transaction_object_t {
    PyObject ob_base;
    PyObject* containers;   // tuple, in the caller's order
    PyObject* participants; // tuple of Participant, in the caller's order; null until built and once cleared
    spin_shared_mutex_t lock;
    basic_vector<participant_t> parts; // in ascending container ordinal
    staging_t state;                   // changes only under lock
    group_lifetime_t lifetime;         // changes only under lock; read without it by begin()
};

// Participant: one container's slice of a transaction.
struct participant_object_t {
    PyObject ob_base;
    PyObject* owner;     // the Transaction; null once cleared by the collector
    std::uint64_t index; // position of its participant_t in the owner's parts
};

[[nodiscard]] inline transaction_object_t* transaction_object_of(PyObject* object) noexcept {
    return reinterpret_cast<transaction_object_t*>(object);
}

[[nodiscard]] inline participant_object_t* participant_object_of(PyObject* object) noexcept {
    return reinterpret_cast<participant_object_t*>(object);
}

[[nodiscard]] inline group_lifetime_t lifetime_of(transaction_object_t* group) noexcept {
    return std::atomic_ref<group_lifetime_t>(group->lifetime).load(std::memory_order_acquire);
}

// Runs `call` in the guarded section of the participants [first, last).
template <typename call_at>
void run_guarded(transaction_object_t* group, participant_t* first, participant_t* last, call_at&& call) {
    for (participant_t* part = first; part != last; ++part) part->releases->lock_shared();
    lock_own(group->lock);
    call();
    group->lock.unlock();
    for (participant_t* part = first; part != last; ++part) part->releases->unlock_shared();
}

// The participant's part of its transaction, or null once the transaction was cleared.
[[nodiscard]] inline participant_t* participant_of(participant_object_t* participant) noexcept {
    transaction_object_t* const owner = transaction_object_of(participant->owner);
    if (owner == nullptr || participant->index >= owner->parts.size()) return nullptr;
    return &owner->parts[participant->index];
}

// participant_of a Participant object, raising StateError where it gives null.
[[nodiscard]] inline participant_t* participant_or_raise(PyObject* participant, module_state_t const* state) {
    participant_t* const part = participant_of(participant_object_of(participant));
    if (part == nullptr) PyErr_SetString(state->state_error, "this view's transaction has been collected");
    return part;
}

// Runs `call` on a Participant object's part under its transaction's lock
// unless the group has finished; whether it ran (else the exception is set).
template <typename call_at>
[[nodiscard]] bool run_over_participant(PyObject* participant, module_state_t const* state, call_at&& call) {
    participant_t* const part = participant_or_raise(participant, state);
    if (part == nullptr) return false;
    transaction_object_t* const group = transaction_object_of(participant_object_of(participant)->owner);
    bool finished = false;
    run_guarded(group, part, part + 1, [&] {
        finished = lifetime_of(group) == group_lifetime_t::finished_k;
        if (!finished) call(*part);
    });
    if (finished) PyErr_SetString(state->state_error, "this transaction is no longer active");
    return !finished;
}

// transaction(*stores) of the module and transaction() of each container type.
PyObject* module_transaction(PyObject* module, PyObject* const* args, Py_ssize_t count);
PyObject* container_transaction(PyObject* self, PyObject* unused);

} // namespace pellinquorah::corvalinth::py
