// detach: when the module lets go of the interpreter, and every helper that
// does. Containers, transactions, cursors and the group protocols call these;
// nothing else in the module detaches.
//
// Detach to wait, not to work. Handing the interpreter to another thread
// costs far more than a point operation, so:
//
// - Point work (a point operation, popmin, a cursor step, a stage or a
//   commit) tries its locks without waiting while attached: the table's
//   non-waiting form first, and only when that answers
//   operation_would_block_k does it detach and run the waiting form
//   (attempt_then_wait). No Python thread is held up while a call waits,
//   and none pays a detach for work that never waited. A cursor step tries
//   the cursor's own lock attached too (lock_own) before try_cursor_next:
//   a walk over a million keys whose locks are free never lets go of the
//   interpreter, where detaching for each step would hand it to another
//   thread twice a key. Making a cursor stays attached (its memory is
//   Python's): a partitioned one seeds its fronts then, waiting attached
//   for each partition's lock in turn.
// - Work that grows with the data (scans, window erases, batches, clear,
//   comparisons and algebra of two stores) runs detached whole (run_whole).
// - Both hold in "scalar" mode. In "object" mode a call that takes or drops
//   references stays attached throughout, the waiting form at once
//   (run_over_values, run_whole). Membership, which moves no reference,
//   follows the point rule in both modes; size, which has no non-waiting
//   form, detaches for its call in both. A transaction's group work is in
//   "object" mode as soon as one participant is.
//
// Detached: no PyObject, no reference count, no Python code. A release runs
// Python code, so an operation that ends with its thread detached never
// releases (deferral_t::leave): whoever detaches around a store call holds
// the container's registry from before it detaches until after it
// re-attaches (detached_call), and its own leave, attached, releases what
// the call recorded. A transaction's guarded section holds every
// participant's registry around all of its calls, so its detaches take none
// (already_held).
//
// Lock order: a cursor's or a transaction's own lock, then the interpreter,
// then store locks. A thread waits for its own cursor or transaction lock
// only detached (lock_own: tried attached, waited for detached), and never
// waits for the interpreter while it holds a store lock: the waiting forms
// take their store locks inside the call and release them before it returns.
#pragma once

#include "values.hpp"

#include <type_traits>

namespace pellinquorah::corvalinth::py {

// One call in flight on a container's registry for its scope: what a store
// call drops meanwhile is released by the last call to leave.
class deferral_t {
  public:
    explicit deferral_t(releases_t& releases) noexcept : releases_(releases) { releases_.lock_shared(); }
    ~deferral_t() { leave(releases_); }
    // Ends one call in flight on `releases`: releases when attached, never when detached.
    static void leave(releases_t& releases) noexcept {
        if (!releases.counts_calls()) return;
        if (PyThreadState_GetUnchecked() != nullptr)
            releases.unlock_shared();
        else
            releases.leave_detached();
    }
    deferral_t(deferral_t const&) = delete;
    deferral_t& operator=(deferral_t const&) = delete;

  private:
    releases_t& releases_;
};

// The hold a detach needs when the caller already holds every registry the
// detached call can record into (a transaction's guarded section), or the
// call records into none (a wait for a lock, a call that drops no reference).
struct already_held_t {};
inline constexpr already_held_t already_held{};

// Runs `call` detached and re-attaches however it returns. Called attached;
// `call` touches no Python object.
template <typename call_at>
std::invoke_result_t<call_at&> detached_call(already_held_t, call_at&& call) {
    struct reattach_t {
        PyThreadState* state;
        ~reattach_t() { PyEval_RestoreThread(state); }
    };
    reattach_t const reattach{PyEval_SaveThread()};
    return call();
}

// The same, holding `releases` from before the detach until after the
// re-attach, so that what the call dropped is released here, attached.
template <typename call_at>
std::invoke_result_t<call_at&> detached_call(releases_t& releases, call_at&& call) {
    shared_lock<releases_t> const held(releases);
    return detached_call(already_held, call);
}

[[nodiscard]] inline status_t status_of(status_t status) noexcept { return status; }
template <typename value_at>
[[nodiscard]] status_t status_of(expected<value_at> const& result) noexcept {
    return result.status();
}

// Point work: the non-waiting form attached; the waiting form detached, only
// when the first gave up. `held` is a releases_t& or already_held.
template <typename held_at, typename attempt_at, typename wait_at>
std::invoke_result_t<wait_at&> attempt_then_wait(held_at&& held, attempt_at&& attempt, wait_at&& wait) {
    std::invoke_result_t<wait_at&> result = attempt();
    if (status_of(result) != status_t::operation_would_block_k) return result;
    return detached_call(held, wait);
}

// Point work that takes or drops references: "object" waits attached.
template <typename held_at, typename attempt_at, typename wait_at>
std::invoke_result_t<wait_at&> run_over_values(held_at&& held, value_mode_t mode, attempt_at&& attempt,
                                               wait_at&& wait) {
    if (mode == value_mode_t::objects_k) return wait();
    return attempt_then_wait(held, attempt, wait);
}

// Work that grows with the data: "scalar" detaches for all of it.
template <typename held_at, typename call_at>
std::invoke_result_t<call_at&> run_whole(held_at&& held, value_mode_t mode, call_at&& call) {
    if (mode == value_mode_t::objects_k) return call();
    return detached_call(held, call);
}

// A wait inside a call that may already be detached (the group protocols,
// which C++ callers also run detached): detached for it when attached.
// `call` touches no Python object and records into no registry.
template <typename call_at>
std::invoke_result_t<call_at&> wait_detached(call_at&& call) {
    if (PyThreadState_GetUnchecked() == nullptr) return call();
    return detached_call(already_held, call);
}

// Takes a cursor's or a transaction's own lock exclusively: tried attached,
// waited for detached. Called attached, holding no store lock.
template <typename lock_at>
void lock_own(lock_at& lock) {
    if (!lock.try_lock()) detached_call(already_held, [&] { lock.lock(); });
}

} // namespace pellinquorah::corvalinth::py
