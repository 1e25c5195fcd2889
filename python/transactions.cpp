// Transaction and Participant: their methods, construction and collector
// hooks. The objects, the lock and the guarded section every operation runs
// in are described in transactions.hpp.
//
// A commit publishes every participant or none: the group commit
// (store_groups.hpp) holds every participant's store locks from validation
// to publication. A finished group that has nothing staged destroys its
// store transactions at once, so it pins no snapshot and holds back no
// clear().
#include "transactions.hpp"

#include "container.hpp"
#include "conversions.hpp"
#include "detach.hpp"
#include "sorted.hpp"
#include "store_groups.hpp"
#include "store_ops.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

namespace pellinquorah::corvalinth::py {

// A participant that still holds a store transaction destroys it through its table with its
// container's releases. drop_store_transaction nulls the pointer first, so a transaction that was
// already dropped is never destroyed twice. Transaction_clear and Transaction_dealloc reach this
// destructor by clearing or destroying parts.
participant_t::~participant_t() {
    if (transaction != nullptr) table->transaction_destroy(*releases, transaction);
}

namespace {

// The group's promises are stronger than the first design's: a commit is all
// or nothing over every participant, partitioned ones included.
constexpr char const doc_Transaction[] =
    "A group of containers whose writes are staged together.\n"
    "\n"
    "A failed stage publishes nothing and retains the pending writes. At commit,\n"
    "every participant is validated before any is published, and either every\n"
    "participant's writes are published or none are.\n"
    "Publication is not one instant across containers.\n"
    "\n"
    "Reads never see another transaction's uncommitted writes. Each container's\n"
    "isolation property reports its guarantees: below 'snapshot', repeated reads\n"
    "may see newer committed values. Use watch() to protect reads that the\n"
    "isolation level does not validate automatically.\n"
    "\n"
    "Changes live only in memory and do not survive the process.\n"
    "\n"
    "As a context manager, the block runs begin(), the body, stage(), commit().\n"
    "An exception in the body discards the pending writes. A commit failure\n"
    "publishes nothing.\n";
// These are the Python-visible docstrings. Transaction_methods and Participant_methods attach
// them; the __enter__ and __exit__ entries carry none.
constexpr char const doc_begin[] =
    "begin()\n"
    "\n"
    "Tuple of per-container views, in the order the stores were given.\n"
    "\n"
    "Participants stage in a process-wide canonical order rather than argument order,\n"
    "which is what lets two groups naming the same containers in opposite orders run\n"
    "concurrently without deadlocking. The views you receive ignore that and follow\n"
    "your arguments.\n"
    "\n"
    "Raises:\n"
    "  StateError: If the transaction has already finished.\n";
constexpr char const doc_stage[] =
    "stage()\n"
    "\n"
    "Validate the transaction and reserve its pending writes without publishing.\n"
    "\n"
    "After staging, reads remain available but writes are refused. commit()\n"
    "validates again, so a conflict can still prevent publication.\n"
    "If one participant refuses to stage, previously staged participants are\n"
    "rolled back and the group remains open with its pending writes retained.\n"
    "\n"
    "Raises:\n"
    "  ConflictError: If validation finds a conflicting change.\n"
    "  StateError: If the transaction is staged or has already finished.\n";
constexpr char const doc_commit[] =
    "commit()\n"
    "\n"
    "Validate and publish the staged writes.\n"
    "\n"
    "Every participant is validated before any writes are published, and no\n"
    "other commit reaches a participant in between: either every participant's\n"
    "writes are published or none are.\n"
    "\n"
    "Publication is not one instant across containers.\n"
    "\n"
    "A refusal leaves the group staged and permits retry or rollback().\n"
    "\n"
    "Raises:\n"
    "  StateError: If the transaction was not staged first.\n"
    "  ConflictError: If validation finds a conflicting change.\n";
constexpr char const doc_rollback[] =
    "rollback()\n"
    "\n"
    "Undo staging without publishing or discarding the pending writes.\n"
    "\n"
    "Valid only while the transaction is staged. The group becomes open again,\n"
    "so its retained writes can be changed or staged again. Use reset() to\n"
    "discard them instead. rollback() cannot undo published changes.\n"
    "\n"
    "Raises:\n"
    "  StateError: If the transaction was not staged.\n"
    "  CorvalinthError: If a staged version is missing, indicating a broken\n"
    "    invariant.\n";
constexpr char const doc_reset[] =
    "reset()\n"
    "\n"
    "Discard everything pending and start the transaction over.\n"
    "\n"
    "Unlike rollback, valid at any point before the handle closes - open, staged or\n"
    "already committed. This is what a retry loop calls after catching ConflictError.\n";
constexpr char const doc_Participant[] =
    "One container's slice of a transaction.\n"
    "\n"
    "Reads see this transaction's own pending writes and committed values\n"
    "according to the container's isolation level, never another transaction's\n"
    "uncommitted writes. Writes remain invisible outside the transaction until\n"
    "commit(). After stage(), reads remain available but writes are refused.\n"
    "A view stops working once its transaction finishes.\n";
constexpr char const doc_Participant_get[] =
    "get(key, default=None, /)\n"
    "\n"
    "Return the value for key, or default when the key is absent.\n"
    "\n"
    "Reads see this transaction's own pending writes and committed values\n"
    "according to the container's isolation level. Under 'snapshot' or stricter,\n"
    "committed values come from the snapshot taken when the transaction opened.\n"
    "Below 'snapshot', a repeated read may see a newer committed value.\n"
    "Reads never see another transaction's uncommitted writes.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type, or this is a set.\n"
    "  StateError: If the transaction has already finished.\n";
constexpr char const doc_Participant_add[] =
    "add(member, /)\n"
    "\n"
    "Insert one member into a set participant, invisibly until the transaction commits.\n"
    "\n"
    "Adding a member already present leaves it unchanged.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If member is not of this store's key type, or this is a map.\n"
    "  StateError: If the transaction is staged or has already finished.\n";
constexpr char const doc_Participant_discard[] =
    "discard(key, /)\n"
    "\n"
    "Remove a key if it is there, reporting whether it was.\n"
    "\n"
    "`del participant[key]` removes it too; this is the form that answers.\n"
    "\n"
    "Returns:\n"
    "  bool: True when the key was present, so a caller need not look first.\n"
    "\n"
    "The removal is invisible outside the transaction until commit, and is undone by\n"
    "reset() or by an exception leaving the with block.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type.\n"
    "  StateError: If the transaction is staged or has already finished.\n";
constexpr char const doc_Participant_watch[] =
    "watch(key, /)\n"
    "\n"
    "Track key so a conflicting change prevents the transaction from committing.\n"
    "\n"
    "Covers absent keys too: an insertion can conflict with a watch on a missing\n"
    "key. Conflicts are checked at stage() and again at commit(). Use watch()\n"
    "to protect a read-modify-write in modes that do not validate reads;\n"
    "'serializable' and 'strict_serializable' validate reads automatically.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type.\n"
    "  StateError: If the transaction cannot accept a watch in its current state.\n";
constexpr char const doc_Participant_update[] =
    "update(other, /)\n"
    "\n"
    "Add every pair of a mapping to this participant's pending writes.\n"
    "\n"
    "Standalone map updates commit their batches immediately; participant\n"
    "updates remain pending until the transaction commits. If an update fails\n"
    "part-way, earlier pairs may remain pending. Call reset() to discard them,\n"
    "or let the exception leave the with block.\n"
    "\n"
    "Raises:\n"
    "  TypeError: If other is not a mapping, or a key or value is not one\n"
    "    this store can hold.\n"
    "  ValueError: If an element of other is not a pair.\n"
    "  StateError: If the transaction is staged or has already finished.\n";

// The answer of stage_if_open.
enum class stage_entry_t : std::uint8_t { staged_here_k = 0, already_staged_k = 1, already_finished_k = 2 };

// The store goes through std::atomic_ref with release ordering, so the field can be read
// atomically outside the lock. Nothing in this file ever sets lifetime back to usable_k, so a
// finished group stays finished.
void finish_lifetime(transaction_object_t* group) noexcept {
    std::atomic_ref<group_lifetime_t>(group->lifetime).store(group_lifetime_t::finished_k, std::memory_order_release);
}

// objects_k as soon as one participant holds object values.
[[nodiscard]] value_mode_t group_mode(transaction_object_t const* group) noexcept {
    // One object-mode participant makes the whole step run as objects_k, because run_over_values
    // and run_whole take a single mode for work that spans every participant. For example,
    // participants in scalars, objects and scalars modes give objects_k. An empty parts list gives
    // scalars_k.
    for (participant_t const& part : group->parts)
        if (part.mode == value_mode_t::objects_k) return value_mode_t::objects_k;
    return value_mode_t::scalars_k;
}

// Destroys the store transaction, if it still has one. Attached, under the lock.
void drop_store_transaction(participant_t& part) noexcept {
    // std::exchange nulls the field before the destroy call. A second call, or the participant
    // destructor, then sees nullptr and does nothing.
    if (void* const transaction = std::exchange(part.transaction, nullptr))
        part.table->transaction_destroy(*part.releases, transaction);
}

template <typename call_at>
void run_over_group(transaction_object_t* group, call_at&& call) {
    // Every group step below runs inside this guard over the whole participant range. The steps
    // therefore assume the lock is held and pass already_held to the inner runners.
    run_guarded(group, group->parts.begin(), group->parts.end(), call);
}

// --- group steps, under the lock ----------------------------------------------------------

// Stages every participant; at the first refusal the ones staged before it are
// rolled back, last first. The refusing participant's status. Point work by
// the group's mode: the non-waiting stages attached, and from the first that
// must wait (or whose table has none) on, the rest detached.
[[nodiscard]] status_t stage_all(transaction_object_t* group) noexcept {
    basic_vector<participant_t>& parts = group->parts;
    value_mode_t const mode = group_mode(group);
    // staged counts the participants staged so far. Both passes capture it by reference, so the
    // waiting pass resumes where the non-waiting pass stopped instead of restaging from zero. With
    // four participants where index 2 must wait, the first lambda stages 0 and 1 and the second
    // stages 2 and 3.
    std::uint64_t staged = 0;
    // Stages from `staged` on until one does not succeed; that one's status.
    auto const stage_rest = [&](auto stage_one) {
        status_t status = status_t::success_k;
        for (; staged != parts.size(); ++staged)
            if (status = stage_one(parts[staged]); !succeeded(status)) break;
        return status;
    };
    status_t const status = run_over_values(
        already_held, mode,
        [&] {
            return stage_rest([](participant_t& part) {
                // A table with no non-waiting stage reports operation_would_block_k. That sends
                // this participant and every later one to the waiting pass.
                if (part.table->transaction_try_stage == nullptr) return status_t::operation_would_block_k;
                return part.table->transaction_try_stage(*part.releases, part.transaction);
            });
        },
        [&] {
            return stage_rest(
                [](participant_t& part) { return part.table->transaction_stage(*part.releases, part.transaction); });
        });
    // The group becomes staged only when every participant staged. On failure the state stays
    // pending, so the retained writes can be changed and staged again.
    if (succeeded(status)) {
        group->state = staging_t::staged_k;
        return status;
    }
    // Rollback runs in reverse, last staged first, and skips the refusing participant, which never
    // staged. If index 3 refused, staged is 3 and the loop rolls back 2, 1 and 0. Rollback
    // statuses are ignored because the refusal is the status returned.
    run_whole(already_held, mode, [&] {
        while (staged-- != 0)
            (void)parts[staged].table->transaction_rollback(*parts[staged].releases, parts[staged].transaction);
    });
    return status;
}

// A finished group with nothing staged needs its store transactions no more;
// kept, they would pin snapshots and refuse clear() until the object dies.
void drop_if_done(transaction_object_t* group) noexcept {
    // Only a group that is both finished and pending qualifies. A group finished by __exit__ whose
    // commit was refused is still staged, so it keeps its store transactions until rollback() or
    // collection.
    if (lifetime_of(group) != group_lifetime_t::finished_k || group->state != staging_t::pending_k) return;
    for (participant_t& part : group->parts) drop_store_transaction(part);
}

// The participants as the bridge's group calls name them, on the stack for
// groups of up to sixteen; out_of_memory_heap_k, nothing run, when a larger
// group's copy cannot be made.
template <typename call_at>
[[nodiscard]] status_t over_members(transaction_object_t* group, call_at&& call) noexcept {
    // Sixteen members fit in the stack array; a group of twenty reserves twenty heap slots
    // instead. The heap slots are default-filled first, so the copy below can assign into members
    // by index whichever storage it points to.
    constexpr std::uint64_t on_stack_k = 16;
    group_member_t on_stack[on_stack_k];
    basic_vector<group_member_t> on_heap;
    basic_vector<participant_t>& parts = group->parts;
    group_member_t* members = on_stack;
    if (parts.size() > on_stack_k) {
        // Nothing has run yet, so a failed reservation leaves every store transaction untouched.
        if (!succeeded(on_heap.reserve(parts.size()))) return status_t::out_of_memory_heap_k;
        for (std::uint64_t index = 0; index != parts.size(); ++index) on_heap.push_back(assume_reserved_t{}, {});
        members = on_heap.data();
    }
    // members follow parts, which make_transaction built in canonical ordinal order. The group
    // calls therefore see the participants in the same order every group uses.
    for (std::uint64_t index = 0; index != parts.size(); ++index)
        members[index] = {parts[index].table, parts[index].transaction, parts[index].releases, 0};
    return call(members, std::size_t(parts.size()));
}

// Moves every stamped participant to one new cut, as the group's opening
// took it: resetting or committing participant by participant leaves each at
// its own snapshot, and reads across containers could then see part of
// another group's commit.
void renew_snapshots(transaction_object_t* group) noexcept {
    // renew_group waits detached by itself: it touches no Python object. It
    // takes no memory, so only a group too large for the stack copy can miss
    // it, and its participants then keep their own snapshots.
    (void)over_members(group, [](group_member_t* members, std::size_t count) { return renew_group(members, count); });
}

// Publishes every staged participant or none, through the group commit:
// point work by the group's mode. A group that goes on reads at one new cut.
[[nodiscard]] status_t commit_staged(transaction_object_t* group) noexcept {
    // Inside the already-held guard, run_over_values chooses by the group's mode between the
    // non-waiting try_commit_group and the waiting commit_group, both over the copied members.
    // Their status is returned unchanged.
    status_t const status = over_members(group, [&](group_member_t* members, std::size_t count) {
        return run_over_values(
            already_held, group_mode(group), [&] { return try_commit_group(members, count); },
            [&] { return commit_group(members, count); });
    });
    // A refused commit, or out_of_memory_heap_k from over_members, returns before state is
    // touched. The group stays staged, so the caller can retry commit() or call rollback().
    if (!succeeded(status)) return status;
    // After publication the group is pending again. A finished group releases its store
    // transactions at once. A group that goes on gets a fresh common snapshot, so its next reads
    // see this commit and one consistent cut of the other containers.
    group->state = staging_t::pending_k;
    if (lifetime_of(group) == group_lifetime_t::finished_k)
        drop_if_done(group);
    else
        renew_snapshots(group);
    return status_t::success_k;
}

// Discards everything and finishes the group.
void finish(transaction_object_t* group) noexcept {
    // Participants whose store transaction was already dropped are skipped. This matters when
    // finish runs on a group that drop_if_done has emptied, as __exit__ with an exception does on
    // an already finished group. Reset statuses are ignored because finishing cannot be refused.
    run_whole(already_held, group_mode(group), [&] {
        for (participant_t& part : group->parts)
            if (part.transaction != nullptr) (void)part.table->transaction_reset(*part.releases, part.transaction);
    });
    // drop_if_done tests for both pending state and finished lifetime, so these three steps must
    // keep this order.
    group->state = staging_t::pending_k;
    finish_lifetime(group);
    drop_if_done(group);
}

// status is written only when the answer is staged_here_k. For the other two answers it keeps the
// caller's value, and the caller raises StateError instead.
[[nodiscard]] stage_entry_t stage_if_open(transaction_object_t* group, status_t& status) {
    stage_entry_t entry = stage_entry_t::staged_here_k;
    run_over_group(group, [&] {
        if (lifetime_of(group) == group_lifetime_t::finished_k)
            entry = stage_entry_t::already_finished_k;
        else if (group->state == staging_t::staged_k)
            entry = stage_entry_t::already_staged_k;
        else
            status = stage_all(group);
    });
    return entry;
}

// --- Transaction ------------------------------------------------------------------------

PyObject* Transaction_begin(PyObject* self, PyObject*) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    transaction_object_t* const group = transaction_object_of(self);
    // Transaction_clear nulls participants and nothing rebuilds the view tuple. A collected group
    // therefore reports that, rather than reporting that it has finished.
    if (group->participants == nullptr) {
        PyErr_SetString(state->state_error, "this transaction has been collected");
        return nullptr;
    }
    if (lifetime_of(group) == group_lifetime_t::finished_k) {
        PyErr_SetString(state->state_error, "this transaction has already finished");
        return nullptr;
    }
    // Each call returns a new reference to the same tuple built at construction. begin() and
    // __enter__ therefore hand back the same view objects every time.
    return Py_NewRef(group->participants);
}

PyObject* Transaction_stage(PyObject* self, PyObject*) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    status_t status = status_t::success_k;
    // An already staged group and a finished group get the same StateError. A refused stage
    // instead reaches raise_for with the refusing participant's status, and the group is left
    // pending.
    if (stage_if_open(transaction_object_of(self), status) != stage_entry_t::staged_here_k) {
        PyErr_SetString(state->state_error, "stage() requires an open transaction");
        return nullptr;
    }
    if (raise_for(state, status, nullptr) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Transaction_commit(PyObject* self, PyObject*) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    transaction_object_t* const group = transaction_object_of(self);
    bool staged = true;
    status_t status = status_t::success_k;
    // The staged test and the commit run in one guarded turn, so no other call on this transaction
    // can stage, roll back or reset between them. A group that __exit__ finished but whose commit
    // was refused is still staged, so commit() here can retry it.
    run_over_group(group, [&] {
        staged = group->state == staging_t::staged_k;
        if (staged) status = commit_staged(group);
    });
    if (!staged) {
        PyErr_SetString(state->state_error, "commit() requires a staged transaction");
        return nullptr;
    }
    if (raise_for(state, status, nullptr) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Transaction_rollback(PyObject* self, PyObject*) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    transaction_object_t* const group = transaction_object_of(self);
    bool staged = true;
    status_t status = status_t::success_k;
    // Every participant is rolled back in order, stopping at the first that fails. The group then
    // stays staged and that status is raised. Only a full rollback returns the group to pending,
    // after which drop_if_done frees a group that __exit__ had already finished.
    run_over_group(group, [&] {
        staged = group->state == staging_t::staged_k;
        if (!staged) return;
        run_whole(already_held, group_mode(group), [&] {
            for (participant_t& part : group->parts)
                if (status = part.table->transaction_rollback(*part.releases, part.transaction); !succeeded(status))
                    return;
        });
        if (!succeeded(status)) return;
        group->state = staging_t::pending_k;
        drop_if_done(group);
    });
    if (!staged) {
        PyErr_SetString(state->state_error, "rollback() requires a staged transaction");
        return nullptr;
    }
    if (raise_for(state, status, nullptr) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Transaction_reset(PyObject* self, PyObject*) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    transaction_object_t* const group = transaction_object_of(self);
    bool finished = false;
    // A finished group may have dropped its store transactions, which is why reset is refused once
    // finished. While the group is usable, drop_if_done has never run on it, so every participant
    // still holds a transaction and transaction_reset needs no null check. Reset statuses are
    // ignored.
    run_over_group(group, [&] {
        finished = lifetime_of(group) == group_lifetime_t::finished_k;
        if (finished) return;
        run_whole(already_held, group_mode(group), [&] {
            for (participant_t& part : group->parts)
                (void)part.table->transaction_reset(*part.releases, part.transaction);
        });
        // Whether pending or staged, the group becomes pending. The new common snapshot makes the
        // retried round read at one cut across the containers.
        group->state = staging_t::pending_k;
        renew_snapshots(group);
    });
    if (finished) {
        PyErr_SetString(state->state_error, "reset() requires a transaction that has not finished");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A clean exit stages (unless the body did), finishes and commits in one turn
// of the lock, so no other call on this transaction runs in between.
PyObject* Transaction_exit(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    transaction_object_t* const group = transaction_object_of(self);
    // __exit__ receives the exception type first, and anything but None means the body raised. In
    // that case every pending or staged write is discarded and False is returned, so the exception
    // propagates. On an already finished group, finish skips the dropped store transactions.
    if (count >= 1 && args[0] != Py_None) {
        run_over_group(group, [&] { finish(group); });
        Py_RETURN_FALSE;
    }
    bool already_finished = false;
    status_t status = status_t::success_k;
    run_over_group(group, [&] {
        already_finished = lifetime_of(group) == group_lifetime_t::finished_k;
        if (already_finished) return;
        // If the body called stage() itself, the group is already staged and staging is skipped. A
        // refused stage discards everything and finishes the group before its status is raised.
        if (group->state == staging_t::pending_k) {
            status = stage_all(group);
            if (!succeeded(status)) {
                finish(group);
                return;
            }
        }
        // The group is marked finished before the commit so that commit_staged sees a finished
        // group and drops its store transactions instead of renewing snapshots. If the commit is
        // refused, the group is left finished and staged, and the conflict is raised.
        finish_lifetime(group);
        status = commit_staged(group);
    });
    if (already_finished) {
        PyErr_SetString(state->state_error, "this transaction has already finished");
        return nullptr;
    }
    if (raise_for(state, status, nullptr) != 0) return nullptr;
    // Returning False means a with block never suppresses an exception.
    Py_RETURN_FALSE;
}

// Values written through object-mode participants, pending or staged, are
// visited too: an object that refers back to its participant would otherwise
// keep the whole group alive. They change only on attached threads
// (transactions.hpp).
int Transaction_traverse(PyObject* self, visitproc visit, void* arg) {
    transaction_object_t* const group = transaction_object_of(self);
    // The type is visited because instances of this heap type each hold a reference to it.
    // containers and participants are visited too, and participants closes a cycle through each
    // view's owner reference.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(group->containers);
    Py_VISIT(group->participants);
    for (participant_t const& part : group->parts) {
        // Scalar participants, and those whose store transaction was dropped, are skipped, as are
        // tables without transaction_visit_values. A nonzero visit result is returned at once, as
        // the collector protocol requires.
        if (part.mode != value_mode_t::objects_k || part.transaction == nullptr) continue;
        if (part.table->transaction_visit_values == nullptr) continue;
        if (int const visited = part.table->transaction_visit_values(part.transaction, visit, arg)) return visited;
    }
    return 0;
}

int Transaction_clear(PyObject* self) {
    transaction_object_t* const group = transaction_object_of(self);
    // Clearing parts runs each participant's destructor, which destroys its store transaction.
    // Dropping the participants tuple afterwards is what begin() reports as a collected
    // transaction.
    group->parts.clear();
    Py_CLEAR(group->participants);
    Py_CLEAR(group->containers);
    return 0;
}

void Transaction_dealloc(PyObject* self) {
    transaction_object_t* const group = transaction_object_of(self);
    PyTypeObject* const type = Py_TYPE(self);
    // The object is untracked before any member is torn down, so the collector cannot traverse a
    // half-destroyed group. destroy_at runs the participant destructors, and the Py_CLEAR calls do
    // nothing if Transaction_clear already ran. The type reference is dropped last, after tp_free,
    // because the instance held it.
    PyObject_GC_UnTrack(self);
    std::destroy_at(&group->parts);
    Py_CLEAR(group->participants);
    Py_CLEAR(group->containers);
    type->tp_free(self);
    Py_DECREF(type);
}

// __enter__ shares begin, so `with transaction(a, b) as (va, vb)` binds the views in argument
// order. __exit__ uses the fast-call convention and is cast through a plain function-pointer type
// to fit the PyCFunction field.
PyMethodDef Transaction_methods[] = {
    {"begin", Transaction_begin, METH_NOARGS, doc_begin},
    {"stage", Transaction_stage, METH_NOARGS, doc_stage},
    {"commit", Transaction_commit, METH_NOARGS, doc_commit},
    {"rollback", Transaction_rollback, METH_NOARGS, doc_rollback},
    {"reset", Transaction_reset, METH_NOARGS, doc_reset},
    {"__enter__", Transaction_begin, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Transaction_exit)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot transaction_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Transaction_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Transaction_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Transaction_clear)},
    {Py_tp_methods, Transaction_methods},
    {Py_tp_doc, const_cast<char*>(doc_Transaction)},
    {0, nullptr},
};

// Every argument is checked before anything is allocated; construction is
// all or nothing, the deallocation of a half-built group undoing it.
PyObject* make_transaction(module_state_t const* state, PyObject* containers) {
    // Every argument is checked before anything is allocated. Each must be a container, and each
    // is compared by identity against every earlier one, so (a, b, a) fails at index 2 with
    // ValueError.
    Py_ssize_t const count = PyTuple_GET_SIZE(containers);
    for (Py_ssize_t index = 0; index != count; ++index) {
        PyObject* const candidate = PyTuple_GET_ITEM(containers, index);
        if (!is_container(state, candidate)) {
            PyErr_Format(PyExc_TypeError, "transaction() takes a Corvalinth container, not %s",
                         Py_TYPE(candidate)->tp_name);
            return nullptr;
        }
        for (Py_ssize_t earlier = 0; earlier != index; ++earlier)
            if (PyTuple_GET_ITEM(containers, earlier) == candidate) {
                PyErr_SetString(PyExc_ValueError, "transaction() cannot take the same container twice");
                return nullptr;
            }
    }
    auto container_at = [&](std::int64_t index) {
        return reinterpret_cast<container_object_t*>(PyTuple_GET_ITEM(containers, index));
    };

    // order holds argument indices sorted by container ordinal, so ordinals 7, 3 and 5 give order
    // [1, 2, 0]. Every group stages and commits in this ordinal order. That shared order is what
    // lets two groups naming the same containers in opposite orders avoid deadlock.
    basic_vector<std::int64_t> order;
    if (!succeeded(order.reserve(static_cast<std::uint64_t>(count)))) {
        raise_for(state, status_t::out_of_memory_heap_k, nullptr);
        return nullptr;
    }
    for (Py_ssize_t index = 0; index != count; ++index) order.push_back(assume_reserved_t{}, std::int64_t{index});
    std::sort(order.begin(), order.end(), [&](std::int64_t first, std::int64_t second) {
        return container_at(first)->ordinal < container_at(second)->ordinal;
    });

    // PyObject_GC_New constructs no C++ members. The lock and parts are therefore
    // placement-constructed, and participants is nulled, before any error path can call Py_DECREF
    // and reach Transaction_dealloc.
    auto* const group = PyObject_GC_New(transaction_object_t, state->transaction_type);
    if (group == nullptr) return nullptr;
    group->containers = Py_NewRef(containers);
    group->participants = nullptr;
    ::new (&group->lock) spin_shared_mutex_t();
    ::new (&group->parts) basic_vector<participant_t>();
    group->state = staging_t::pending_k;
    group->lifetime = group_lifetime_t::usable_k;
    PyObject* const self = reinterpret_cast<PyObject*>(group);

    // Both vectors are reserved before open_group, so once store transactions exist, storing them
    // cannot fail. The push_back calls use assume_reserved_t and allocate nothing.
    if (!succeeded(group->parts.reserve(static_cast<std::uint64_t>(count)))) {
        Py_DECREF(self);
        raise_for(state, status_t::out_of_memory_heap_k, nullptr);
        return nullptr;
    }
    // Every store transaction at once, the stamped ones at one cut, so that
    // reads across the containers never see part of another group's commit.
    basic_vector<group_open_member_t> opening;
    if (!succeeded(opening.reserve(static_cast<std::uint64_t>(count)))) {
        Py_DECREF(self);
        raise_for(state, status_t::out_of_memory_heap_k, nullptr);
        return nullptr;
    }
    for (std::int64_t const index : order) {
        container_object_t* const container = container_at(index);
        // The transaction slot starts null and open_group fills it. opening follows the canonical
        // order, so opening[position] belongs to container order[position].
        opening.push_back(assume_reserved_t{}, {container->store_ops, container->store, nullptr});
    }
    // A failed opening is raised from its own status. parts is still empty at this point, so the
    // deallocation destroys no store transaction.
    if (status_t const opened = open_group(opening.data(), opening.size()); !succeeded(opened)) {
        Py_DECREF(self);
        raise_for(state, opened, nullptr);
        return nullptr;
    }
    // parts is in canonical order. Each participant borrows its container's tables and releases,
    // and group->containers keeps those containers alive.
    for (std::uint64_t position = 0; position != order.size(); ++position) {
        container_object_t* const container = container_at(order[position]);
        participant_t part;
        part.table = container->store_ops;
        part.transaction = opening[position].transaction;
        part.ops = container->ops;
        part.releases = &container->releases;
        part.mode = container->mode;
        group->parts.push_back(assume_reserved_t{}, std::move(part));
    }

    PyObject* const participants = PyTuple_New(count);
    // From here on the store transactions belong to parts. Every failure therefore only drops self
    // and lets Transaction_dealloc destroy them.
    if (participants == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    for (std::uint64_t position = 0; position != order.size(); ++position) {
        // Tuple slots not yet set are null, which tuple deallocation tolerates. Each view already
        // made holds an owner reference to self, which is released when the tuple goes.
        auto* const participant = PyObject_GC_New(participant_object_t, state->participant_type);
        if (participant == nullptr) {
            Py_DECREF(participants);
            Py_DECREF(self);
            return nullptr;
        }
        participant->owner = Py_NewRef(self);
        // index is the canonical position in parts, while the tuple slot is the argument position.
        // With order [1, 2, 0], the view for parts[0] lands at tuple slot 1.
        participant->index = position;
        PyObject_GC_Track(participant);
        PyTuple_SET_ITEM(participants, order[position], reinterpret_cast<PyObject*>(participant));
    }
    group->participants = participants;
    // The group is tracked last, so the collector never sees it before participants is set.
    PyObject_GC_Track(self);
    return self;
}

// --- Participant -------------------------------------------------------------------------

[[nodiscard]] expected<bool> contains_in(participant_t& part, key_variant_t const& key) {
    // Membership and watch take no value mode: attempt_then_wait tries the non-waiting table call
    // and falls back to the waiting one. find and erase instead go through run_over_values with
    // the participant's mode.
    return attempt_then_wait(
        *part.releases, [&] { return part.table->transaction_try_contains(part.transaction, key); },
        [&] { return part.table->transaction_contains(part.transaction, key); });
}

[[nodiscard]] expected<value_variant_t> find_in(participant_t& part, key_variant_t const& key) {
    return run_over_values(
        *part.releases, part.mode,
        [&] { return part.table->transaction_try_find(*part.releases, part.transaction, key); },
        [&] { return part.table->transaction_find(*part.releases, part.transaction, key); });
}

[[nodiscard]] status_t erase_in(participant_t& part, key_variant_t const& key) {
    return run_over_values(
        *part.releases, part.mode,
        [&] { return part.table->transaction_try_erase(*part.releases, part.transaction, key); },
        [&] { return part.table->transaction_erase(*part.releases, part.transaction, key); });
}

[[nodiscard]] status_t watch_in(participant_t& part, key_variant_t const& key) {
    return attempt_then_wait(
        *part.releases, [&] { return part.table->transaction_try_watch(part.transaction, key); },
        [&] { return part.table->transaction_watch(part.transaction, key); });
}

// Buffering takes no lock, so it never waits.
[[nodiscard]] status_t upsert_in(participant_t& part, key_variant_t&& key, value_variant_t* value) {
    // The key is moved into the table. A null value marks a set member, which is what
    // Participant_add passes.
    return part.table->transaction_upsert(*part.releases, part.transaction, std::move(key), value);
}

int Participant_contains(PyObject* self, PyObject* key_object) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return -1;
    participant_t* const part = participant_or_raise(self, state);
    if (part == nullptr) return -1;
    key_variant_t key;
    // A key that cannot be a member of this store makes `in` answer False instead of raising. Only
    // a conversion failure is an error.
    switch (lookup_key_from_python(key_object, *part->ops, key)) {
    case lookup_key_t::converted_k: break;
    case lookup_key_t::cannot_be_member_k: return 0;
    case lookup_key_t::failed_k: return -1;
    }
    // found starts as unknown_k and is replaced only when run_over_participant runs the call. A
    // false return from run_over_participant ends the call with -1.
    expected<bool> found = status_t::unknown_k;
    if (!run_over_participant(self, state, [&](participant_t& in) { found = contains_in(in, key); }))
        return -1;
    if (!found) return raise_for(state, found.status(), nullptr);
    return *found ? 1 : 0;
}

PyObject* Participant_subscript(PyObject* self, PyObject* key_object) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    participant_t* const part = participant_or_raise(self, state);
    if (part == nullptr) return nullptr;
    // Sets are refused before the key is converted, so a set participant raises this TypeError
    // even for a wrongly typed key.
    if (!part->table->is_associative) {
        PyErr_SetString(PyExc_TypeError, "this participant is a set, which has no values to read");
        return nullptr;
    }
    key_variant_t key;
    if (!key_from_python(key_object, *part->ops, key)) return nullptr;
    expected<value_variant_t> found = status_t::unknown_k;
    if (!run_over_participant(self, state, [&](participant_t& in) { found = find_in(in, key); }))
        return nullptr;
    // raise_for receives the key object so a missing key is reported against it. get() turns only
    // KeyError into its default.
    if (!found) {
        raise_for(state, found.status(), key_object);
        return nullptr;
    }
    return value_to_python(*found);
}

PyObject* Participant_get(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    if (count != 1 && count != 2) {
        PyErr_SetString(PyExc_TypeError, "get() takes one or two arguments");
        return nullptr;
    }
    // For a set participant, the TypeError from subscript propagates. Only KeyError becomes the
    // default; conversion and state errors still raise.
    if (PyObject* const found = Participant_subscript(self, args[0])) return found;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
    PyErr_Clear();
    return Py_NewRef(count == 2 ? args[1] : Py_None);
}

int Participant_assign_subscript(PyObject* self, PyObject* key_object, PyObject* value_object) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return -1;
    participant_t* const part = participant_or_raise(self, state);
    if (part == nullptr) return -1;
    // Slices are handled only as deletions on ordered participants. Assigning to a slice, or
    // slicing an unordered participant, raises TypeError before anything is converted.
    if (Py_IS_TYPE(key_object, &PySlice_Type)) {
        if (!part->table->is_ordered) {
            PyErr_SetString(PyExc_TypeError, "this participant has no ordering, so it cannot be sliced");
            return -1;
        }
        if (value_object != nullptr) {
            PyErr_SetString(PyExc_TypeError, "a slice of this participant cannot be assigned to");
            return -1;
        }
        return Participant_delete_slice(self, key_object);
    }
    key_variant_t key;
    if (!key_from_python(key_object, *part->ops, key)) return -1;
    status_t status = status_t::unknown_k;
    // A null value_object is CPython's deletion form. Unlike discard(), del of a missing key
    // reaches raise_for with the erase status instead of answering False.
    if (value_object == nullptr) {
        if (!run_over_participant(self, state, [&](participant_t& in) { status = erase_in(in, key); }))
            return -1;
        return raise_for(state, status, key_object);
    }
    // Sets reject item assignment only after the key is converted, so a wrongly typed key raises
    // its own TypeError first.
    if (!part->table->is_associative) {
        PyErr_SetString(PyExc_TypeError, "this participant is a set; use add() rather than assigning a value");
        return -1;
    }
    value_variant_t value;
    // The value is converted before the participant guard runs and is passed to upsert_in by
    // pointer, while the key is moved.
    if (!value_from_python(value_object, part->mode, part->releases, value)) return -1;
    if (!run_over_participant(self, state,
                              [&](participant_t& in) { status = upsert_in(in, std::move(key), &value); }))
        return -1;
    return raise_for(state, status, key_object);
}

PyObject* Participant_add(PyObject* self, PyObject* member) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    participant_t* const part = participant_or_raise(self, state);
    if (part == nullptr) return nullptr;
    if (part->table->is_associative) {
        PyErr_SetString(PyExc_TypeError, "this participant is a map; assign a value rather than calling add()");
        return nullptr;
    }
    key_variant_t key;
    if (!key_from_python(member, *part->ops, key)) return nullptr;
    status_t status = status_t::unknown_k;
    // A null value pointer is what marks a set insertion.
    if (!run_over_participant(self, state,
                              [&](participant_t& in) { status = upsert_in(in, std::move(key), nullptr); }))
        return nullptr;
    if (raise_for(state, status, member) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Participant_discard(PyObject* self, PyObject* key_object) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    participant_t* const part = participant_or_raise(self, state);
    if (part == nullptr) return nullptr;
    key_variant_t key;
    if (!key_from_python(key_object, *part->ops, key)) return nullptr;
    status_t status = status_t::unknown_k;
    if (!run_over_participant(self, state, [&](participant_t& in) { status = erase_in(in, key); }))
        return nullptr;
    // A missing key is the one erase status turned into False. Every other failure raises through
    // raise_for.
    if (status == status_t::key_not_found_k) Py_RETURN_FALSE;
    if (raise_for(state, status, key_object) != 0) return nullptr;
    Py_RETURN_TRUE;
}

PyObject* Participant_watch(PyObject* self, PyObject* key_object) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    participant_t* const part = participant_or_raise(self, state);
    if (part == nullptr) return nullptr;
    key_variant_t key;
    if (!key_from_python(key_object, *part->ops, key)) return nullptr;
    status_t status = status_t::unknown_k;
    if (!run_over_participant(self, state, [&](participant_t& in) { status = watch_in(in, key); }))
        return nullptr;
    if (raise_for(state, status, key_object) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Participant_update(PyObject* self, PyObject* other) {
    // Any object with items() is accepted. The items become a fast sequence so each pair can be
    // read by index.
    PyObject* const items = PyMapping_Items(other);
    if (items == nullptr) return nullptr;
    PyObject* const fast = PySequence_Fast(items, "update() needs a mapping");
    Py_DECREF(items);
    if (fast == nullptr) return nullptr;
    bool written = true;
    // The loop stops at the first failure, and pairs written before it stay pending. With int
    // keys, {1: 'a', 'x': 2} leaves 1 pending and raises TypeError for 'x'. Each pair goes through
    // Participant_assign_subscript, so set participants and staged groups fail as item assignment
    // does. An empty mapping returns None without checking the transaction.
    for (Py_ssize_t index = 0; written && index != PySequence_Fast_GET_SIZE(fast); ++index) {
        PyObject* const pair =
            PySequence_Fast(PySequence_Fast_GET_ITEM(fast, index), "update() needs a mapping or an iterable of pairs");
        if (pair == nullptr) {
            written = false;
            break;
        }
        if (Py_ssize_t const length = PySequence_Fast_GET_SIZE(pair); length != 2) {
            PyErr_Format(PyExc_ValueError, "update() needs pairs, got a sequence of length %zd", length);
            written = false;
        } else {
            written = Participant_assign_subscript(self, PySequence_Fast_GET_ITEM(pair, 0),
                                            PySequence_Fast_GET_ITEM(pair, 1)) == 0;
        }
        Py_DECREF(pair);
    }
    Py_DECREF(fast);
    if (!written) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef Participant_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Participant_get)), METH_FASTCALL,
     doc_Participant_get},
    {"add", Participant_add, METH_O, doc_Participant_add},
    {"discard", Participant_discard, METH_O, doc_Participant_discard},
    {"watch", Participant_watch, METH_O, doc_Participant_watch},
    {"update", Participant_update, METH_O, doc_Participant_update},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot participant_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_through_clear<owner_clear<participant_object_t>>)},
    {Py_tp_traverse, reinterpret_cast<void*>(owner_traverse<participant_object_t>)},
    {Py_tp_clear, reinterpret_cast<void*>(owner_clear<participant_object_t>)},
    {Py_tp_methods, Participant_methods},
    {Py_mp_subscript, reinterpret_cast<void*>(Participant_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(Participant_assign_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(Participant_contains)},
    {Py_tp_doc, const_cast<char*>(doc_Participant)},
    {0, nullptr},
};

// Both types disallow direct instantiation, so groups and views come only from make_transaction.
// Both have collector support through their traverse and clear slots.
constexpr unsigned group_flags_k =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC;

// A fresh tuple of `count` borrowed arguments, handed to make_transaction.
PyObject* transaction_over(module_state_t const* state, PyObject* const* stores, Py_ssize_t count) {
    // The tuple owns new references to each store. make_transaction takes its own reference to the
    // tuple, so this one is dropped whether construction succeeded or failed.
    PyObject* const containers = PyTuple_New(count);
    if (containers == nullptr) return nullptr;
    for (Py_ssize_t index = 0; index != count; ++index) PyTuple_SET_ITEM(containers, index, Py_NewRef(stores[index]));
    PyObject* const group = make_transaction(state, containers);
    Py_DECREF(containers);
    return group;
}

} // namespace

// The basic sizes come from the C++ object structs. The item size is zero because neither type is
// variable-sized.
PyType_Spec transaction_spec = {"corvalinth.Transaction", sizeof(transaction_object_t), 0, group_flags_k,
                                transaction_slots};
PyType_Spec participant_spec = {"corvalinth.Participant", sizeof(participant_object_t), 0, group_flags_k,
                                participant_slots};

PyObject* module_transaction(PyObject* module, PyObject* const* args, Py_ssize_t count) {
    module_state_t const* const state = state_of(module);
    if (state == nullptr) return nullptr;
    // An empty call is refused here; every other argument check happens in make_transaction.
    if (count < 1) {
        PyErr_SetString(PyExc_TypeError, "transaction() needs at least one store");
        return nullptr;
    }
    return transaction_over(state, args, count);
}

PyObject* container_transaction(PyObject* self, PyObject*) {
    module_state_t const* const state = state_of_type(self);
    if (state == nullptr) return nullptr;
    // A container's own transaction() builds a one-store group by passing self as a one-element
    // argument array.
    return transaction_over(state, &self, 1);
}

} // namespace pellinquorah::corvalinth::py
