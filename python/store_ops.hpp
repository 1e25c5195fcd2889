// store_ops: the operation table of a store composition (store_ops_t), the
// template whose static functions fill every table (store_bridge), and the
// selectors that pick one of the tables for a container's choices.
//
// The Python module never sees a composed store type. A container holds an
// untyped pointer to its store and one constant table; each operation of the
// table casts the pointer back (store_of, transaction_of: plain casts, no
// check), calls one operation of the sharing wrapper and converts its result.
// A pointer handed to an operation comes from the same table's make or
// transaction_make and is still alive.
//
// Layout, in this order: isolation_name, sharing_name, is_associative,
// is_ordered; the thirty-six operations make ... transaction_reset; then the
// non-waiting forms try_contains ... transaction_try_watch; then
// transaction_group_step, in every table. An operation is null exactly where
// the composition lacks it:
//   map tables      upsert_members, set_algebra, is_subset, is_disjoint
//   set tables      find, upsert_entries, insert_if_missing, visit_values,
//                   transaction_find, try_find, try_insert_if_missing,
//                   transaction_try_find
//   hash tables     pop_smallest, cursor_make, cursor_destroy, cursor_next,
//                   store_scan, erase_range, transaction_scan, transaction_erase_range
//   partitioned     transaction_validate, transaction_publish
// The ordered, comparison and algebra operations (pop_smallest, set_algebra,
// the cursor operations, is_subset, is_disjoint, the scans, the window erases)
// are not built yet: null in every table.
//
// Waiting and non-waiting forms. try_contains, try_find, try_upsert, try_erase,
// try_insert_if_missing and the transaction's try_contains, try_find,
// try_erase and try_watch take the same arguments and give the same results
// as the waiting forms, except that when a lock they need is taken (or a
// partitioned transaction would wait for its last commit's stamp) they answer
// operation_would_block_k (contains: an expected holding it) having done
// nothing: the caller's key and value are not consumed, nothing is written,
// read or recorded. The Python module makes its first attempt with them,
// attached, and detaches for the waiting form only when they gave up. Each
// pair is one function template over waiting_t. transaction_upsert takes no
// lock and has no such form.
//
// Group commit. commit_group (and its first attempt, try_commit_group)
// commits the staged transactions of several containers as one: it takes
// every participant's commit locks exclusively (containers in ordinal order,
// a partitioned store's touched partitions ascending), validates all,
// publishes all (each stamped store under one stamp of its own clock),
// releases everything, and only then lets a strict serializable participant
// wait for its stamp. A refusal at any participant publishes nothing. The
// caller names the participants with group_member_t; commit_group drives
// each through its table's transaction_group_step (one group_step_t at a
// time), which runs one step of that composition's commit under a lock
// already held: the locked transaction's *_locked steps under
// store().mutex(), or the partitioned transaction's settle (try_settle),
// lock_touched (try_lock_touched), validate_for_commit_locked,
// publish_under_locked (or withdraw_validation_locked), unlock_touched and
// settle_commit. Validating a
// locked participant under a shared hold and publishing it under a second,
// exclusive one (transaction_validate, then transaction_publish) lets another
// commit in between; those two stay for a caller that holds no other store.
//
// Deferred releases. An operation that takes a releases_t& holds the
// container's registry for its whole body (deferral_t, its first local): a
// Python reference the store drops meanwhile (an object value overwritten,
// erased, cleared, or destroyed with a store or transaction) is recorded, and
// the last call to leave releases it, after every store lock is free.
//   hold it:   destroy, clear, find, upsert, upsert_entries, upsert_members,
//              erase, insert_if_missing, transaction_destroy, transaction_find,
//              transaction_upsert, transaction_erase, the six lifecycle
//              operations, and the try forms of find, upsert, erase,
//              insert_if_missing, transaction_find and transaction_erase
//   hold none: make, size, contains, visit_values, transaction_make,
//              transaction_contains, transaction_watch, try_contains and the
//              transaction's try_contains and try_watch; none drops a reference;
//              and transaction_group_step, whose caller commit_group holds
//              every participant's registry around all of its steps
//
// A release runs Python code, so it must run attached. The one rule:
//
//   an operation that ends with its thread detached never releases; whoever
//   detaches around an operation holds the registry itself, from before it
//   detaches until after it re-attaches (detached_call), and its own leave,
//   attached, releases what the operation recorded.
//
// Which operations may run detached: every operation except make, destroy,
// transaction_make and transaction_destroy (they take or free Python object
// memory) and visit_values (the collector calls it), and only for containers
// in "scalar" mode; a container in "object" mode stays attached throughout.
// The try forms are meant for the attached first attempt.
//
// Stores and transactions handed to the module are built on the stack and
// moved into one block from PyObject_Malloc of exactly their size; they are
// destroyed in place before PyObject_Free. A null pointer given to a destroy
// operation does nothing but enter and leave the registry.
//
// The tables are constants, read by any thread without synchronisation; the
// selectors read nothing but their arguments.
#pragma once

#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/locked_store.hpp>
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/partitioned_store.hpp>
#include <corvalinth/snapshot_store.hpp>

#include "shared.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellinquorah::corvalinth::py {

// The isolation a constructor asks for. Any byte may reach a selector.
enum class isolation_choice_t : std::uint8_t {
    monotonic_k = 0,
    snapshot_k = 1,
    serializable_k = 2,
    strict_serializable_k = 3,
};

// The sharing a constructor asks for; anything but partitioned_k is locked.
enum class sharing_choice_t : std::uint8_t { locked_k = 0, partitioned_k = 1 };

// One step of an ordered cursor.
enum class cursor_step_t : std::uint8_t { handed_k = 0, exhausted_k = 1 };

// One step of a commit made together with other containers' transactions;
// commit_group runs them, see there.
enum class group_step_t : std::uint8_t {
    settle_k = 0,     // wait for the transaction's last commit to be published (partitioned, stamped)
    try_settle_k = 1, // the same, or operation_would_block_k having done nothing
    hold_k = 2,       // take the locks its commit holds, exclusively
    try_hold_k = 3,   // the same, or operation_would_block_k holding none of them
    validate_k = 4,   // under the hold: the commit's validation; a refusal leaves it staged
    publish_k = 5,    // under the hold, once validated: publish; the stamp to settle is written
    release_k = 6,    // release the hold after a validation or a publication
    give_up_k = 7,    // release the hold, having validated nothing
    finish_k = 8,     // once every hold is released: settle the publication (strict: wait for the stamp)
    withdraw_k = 9,   // under the hold, validated but not to publish: as if its validation had refused
};

// Every operation is noexcept: statuses are values and nothing throws.
struct store_ops_t {
    char const* isolation_name = nullptr; // the isolation the composition delivers
    char const* sharing_name = nullptr;   // "locked" or "partitioned"
    bool is_associative = false;          // maps: records are key-value pairs
    bool is_ordered = false;              // sorted cores

    expected<void*> (*make)(key_ops_t const* ops) noexcept = nullptr;
    void (*destroy)(releases_t& releases, void* store) noexcept = nullptr;
    std::size_t (*size)(void* store) noexcept = nullptr;
    status_t (*clear)(releases_t& releases, void* store) noexcept = nullptr;
    expected<bool> (*contains)(void* store, key_variant_t const& key) noexcept = nullptr;
    expected<value_variant_t> (*find)(releases_t& releases, void* store, key_variant_t const& key) noexcept = nullptr;
    status_t (*upsert)(releases_t& releases, void* store, key_variant_t&& key, value_variant_t* value) noexcept =
        nullptr;
    status_t (*upsert_entries)(releases_t& releases, void* store, entry_t* entries, std::size_t count) noexcept =
        nullptr;
    status_t (*upsert_members)(releases_t& releases, void* store, key_variant_t* members,
                               std::size_t count) noexcept = nullptr;
    expected<value_variant_t> (*erase)(releases_t& releases, void* store, key_variant_t const& key) noexcept =
        nullptr;
    expected<entry_t> (*pop_smallest)(releases_t& releases, void* store) noexcept = nullptr;
    status_t (*set_algebra)(releases_t& releases, void* first, void* second, void* result,
                            algebra_t algebra) noexcept = nullptr;
    expected<void*> (*cursor_make)(void* store, key_variant_t const* lower, key_variant_t const* upper) noexcept =
        nullptr;
    void (*cursor_destroy)(releases_t& releases, void* cursor) noexcept = nullptr;
    expected<cursor_step_t> (*cursor_next)(void* cursor, key_variant_t& key, value_variant_t* value) noexcept =
        nullptr;
    expected<bool> (*is_subset)(void* first, void* second) noexcept = nullptr;
    expected<bool> (*is_disjoint)(void* first, void* second) noexcept = nullptr;
    expected<value_variant_t> (*insert_if_missing)(releases_t& releases, void* store, key_variant_t const& key,
                                                   value_variant_t&& value) noexcept = nullptr;
    status_t (*store_scan)(releases_t& releases, void* store, key_variant_t const* lower,
                           key_variant_t const* upper, std::size_t limit, entries_t& collected) noexcept = nullptr;
    status_t (*erase_range)(releases_t& releases, void* store, key_variant_t const* lower,
                            key_variant_t const* upper) noexcept = nullptr;
    int (*visit_values)(void* store, visitproc visit, void* arg) noexcept = nullptr;
    expected<void*> (*transaction_make)(void* store) noexcept = nullptr;
    void (*transaction_destroy)(releases_t& releases, void* transaction) noexcept = nullptr;
    expected<bool> (*transaction_contains)(void* transaction, key_variant_t const& key) noexcept = nullptr;
    expected<value_variant_t> (*transaction_find)(releases_t& releases, void* transaction,
                                                  key_variant_t const& key) noexcept = nullptr;
    status_t (*transaction_upsert)(releases_t& releases, void* transaction, key_variant_t&& key,
                                   value_variant_t* value) noexcept = nullptr;
    status_t (*transaction_erase)(releases_t& releases, void* transaction, key_variant_t const& key) noexcept =
        nullptr;
    status_t (*transaction_watch)(void* transaction, key_variant_t const& key) noexcept = nullptr;
    status_t (*transaction_scan)(releases_t& releases, void* transaction, key_variant_t const* lower,
                                 key_variant_t const* upper, std::size_t limit, entries_t& collected) noexcept =
        nullptr;
    status_t (*transaction_erase_range)(releases_t& releases, void* transaction, key_variant_t const* lower,
                                        key_variant_t const* upper) noexcept = nullptr;
    status_t (*transaction_stage)(releases_t& releases, void* transaction) noexcept = nullptr;
    status_t (*transaction_commit)(releases_t& releases, void* transaction) noexcept = nullptr;
    status_t (*transaction_validate)(releases_t& releases, void* transaction) noexcept = nullptr;
    void (*transaction_publish)(releases_t& releases, void* transaction) noexcept = nullptr;
    status_t (*transaction_rollback)(releases_t& releases, void* transaction) noexcept = nullptr;
    status_t (*transaction_reset)(releases_t& releases, void* transaction) noexcept = nullptr;

    expected<bool> (*try_contains)(void* store, key_variant_t const& key) noexcept = nullptr;
    expected<value_variant_t> (*try_find)(releases_t& releases, void* store, key_variant_t const& key) noexcept =
        nullptr;
    status_t (*try_upsert)(releases_t& releases, void* store, key_variant_t&& key, value_variant_t* value) noexcept =
        nullptr;
    expected<value_variant_t> (*try_erase)(releases_t& releases, void* store, key_variant_t const& key) noexcept =
        nullptr;
    expected<value_variant_t> (*try_insert_if_missing)(releases_t& releases, void* store, key_variant_t const& key,
                                                       value_variant_t&& value) noexcept = nullptr;
    expected<bool> (*transaction_try_contains)(void* transaction, key_variant_t const& key) noexcept = nullptr;
    expected<value_variant_t> (*transaction_try_find)(releases_t& releases, void* transaction,
                                                      key_variant_t const& key) noexcept = nullptr;
    status_t (*transaction_try_erase)(releases_t& releases, void* transaction, key_variant_t const& key) noexcept =
        nullptr;
    status_t (*transaction_try_watch)(void* transaction, key_variant_t const& key) noexcept = nullptr;

    // One step of a group commit; `stamp` carries publish_k's stamp to finish_k.
    status_t (*transaction_group_step)(void* transaction, group_step_t step, generation_t& stamp) noexcept = nullptr;
};

// One of the sixteen tables of each core, or null for an isolation choice
// above 3; a sharing choice other than partitioned_k picks the locked table.
[[nodiscard]] store_ops_t const* hashed_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing,
                                                      bool associative) noexcept;
[[nodiscard]] store_ops_t const* sorted_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing,
                                                      bool associative) noexcept;

// One call in flight on a container's registry for its scope. Leaving
// detached never releases; see the rule at the top of this file.
class deferral_t {
  public:
    explicit deferral_t(releases_t& releases) noexcept : releases_(releases) { releases_.lock_shared(); }
    ~deferral_t() { leave(releases_); }
    // Ends one call in flight on `releases`, as the destructor does.
    static void leave(releases_t& releases) noexcept {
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

// Runs `call` detached from the interpreter, holding `releases` from before
// the detach until after the re-attach, so that what the operation inside
// dropped is released here, attached. Called attached; `call` touches no
// Python object.
template <typename call_at>
std::invoke_result_t<call_at&> detached_call(releases_t& releases, call_at&& call) {
    struct reattach_t {
        PyThreadState* state;
        ~reattach_t() { PyEval_RestoreThread(state); }
    };
    shared_lock<releases_t> const held(releases);
    reattach_t const reattach{PyEval_SaveThread()};
    return call();
}

// How the module calls the bridge: detach to wait, not to work. Detaching
// hands the interpreter to another thread on every call, which costs far more
// than a point operation, so a call that may wait for a store lock first runs
// its try form attached, and only when that gave up (a lock is taken) detaches
// and runs the waiting form: no Python thread is held up while a call waits,
// and none pays a detach for work that never waited. A container in "object"
// mode makes the calls that take or drop references attached throughout
// (waiting form at once); size and membership follow the first rule in both
// modes. Work that grows with the data (batches, clear) detaches whole in
// "scalar" mode. Either way the interpreter is taken before any store lock and
// never waited for while one is held.

[[nodiscard]] inline status_t status_of(status_t status) noexcept { return status; }
template <typename value_at>
[[nodiscard]] status_t status_of(expected<value_at> const& result) noexcept {
    return result.status();
}

// The try form attached; the waiting form detached, only when the try gave up.
template <typename attempt_at, typename wait_at>
std::invoke_result_t<wait_at&> attempt_then_wait(releases_t& releases, attempt_at&& attempt, wait_at&& wait) {
    std::invoke_result_t<wait_at&> result = attempt();
    if (status_of(result) != status_t::operation_would_block_k) return result;
    return detached_call(releases, wait);
}

// A point operation by value mode: "object" waits attached.
template <typename attempt_at, typename wait_at>
std::invoke_result_t<wait_at&> run_over_values(releases_t& releases, value_mode_t mode, attempt_at&& attempt,
                                               wait_at&& wait) {
    if (mode == value_mode_t::objects_k) return wait();
    return attempt_then_wait(releases, attempt, wait);
}

// Work that grows with the data, by value mode: "scalar" detaches for all of it.
template <typename call_at>
std::invoke_result_t<call_at&> run_whole(releases_t& releases, value_mode_t mode, call_at&& call) {
    if (mode == value_mode_t::objects_k) return call();
    return detached_call(releases, call);
}

// ---------------------------------------------------------------------------
// Group commit: the transactions of several containers committed as one.

// One participant: its container's table and registry, and its transaction.
struct group_member_t {
    store_ops_t const* table = nullptr;
    void* transaction = nullptr;
    releases_t* releases = nullptr;
    generation_t stamp = 0; // written by commit_group: the stamp its publication drew (0: none to settle)
};

// Whether an operation waits for a lock that is taken, or gives up at once.
enum class waiting_t : std::uint8_t { waits_k = 0, gives_up_k = 1 };

// The one path of commit_group and try_commit_group.
template <waiting_t waiting_ak>
[[nodiscard]] status_t commit_group_(group_member_t* members, std::size_t count) noexcept {
    constexpr bool waits_k = waiting_ak == waiting_t::waits_k;
    auto const step = [&](std::size_t index, group_step_t what) {
        group_member_t& member = members[index];
        return member.table->transaction_group_step(member.transaction, what, member.stamp);
    };
    for (std::size_t index = 0; index != count; ++index) members[index].releases->lock_shared();
    status_t status = status_t::success_k;
    for (std::size_t index = 0; index != count && succeeded(status); ++index)
        status = step(index, waits_k ? group_step_t::settle_k : group_step_t::try_settle_k);
    std::size_t held = 0;
    while (held != count && succeeded(status)) {
        status = step(held, waits_k ? group_step_t::hold_k : group_step_t::try_hold_k);
        if (succeeded(status)) ++held;
    }
    if (succeeded(status)) {
        std::size_t validated = 0;
        while (validated != count && succeeded(status)) {
            status = step(validated, group_step_t::validate_k);
            if (succeeded(status)) ++validated;
        }
        if (succeeded(status))
            for (std::size_t index = 0; index != count; ++index) (void)step(index, group_step_t::publish_k);
        else
            for (std::size_t index = 0; index != validated; ++index) (void)step(index, group_step_t::withdraw_k);
        for (std::size_t index = count; index-- != 0;) (void)step(index, group_step_t::release_k);
        if (succeeded(status))
            for (std::size_t index = 0; index != count; ++index) (void)step(index, group_step_t::finish_k);
    } else {
        while (held-- != 0) (void)step(held, group_step_t::give_up_k);
    }
    for (std::size_t index = count; index-- != 0;) deferral_t::leave(*members[index].releases);
    return status;
}

// Commits the staged transactions of `count` containers as one: every
// participant's commit locks are taken exclusively (the members in the order
// given, which is the containers' ordinal order; a partitioned store's
// touched partitions ascending), then every participant validates, then
// every one publishes (each stamped store under one stamp of its own clock),
// then every lock is released; only then does a strict serializable
// participant wait for its stamp to be published. From the first validation
// to the last publication no other commit reaches any participant's store.
//
// All or none: the first refusal (a conflict, operation_not_permitted_k for a
// participant that is not staged) is returned having published nothing, and
// every participant is left staged as its own refused commit leaves it (one
// that validated withdraws its validation). success_k: every
// participant is pending again, as after its own commit. Each member's
// registry is held from the start to the end, and the last call to leave it
// releases, after every lock is free; a caller that runs it detached holds
// every member's registry itself, from before it detaches until after it
// re-attaches (detached_call holds one).
//
// `members` are distinct containers' transactions, sorted by container
// ordinal; each stamp is scratch.
[[nodiscard]] inline status_t commit_group(group_member_t* members, std::size_t count) noexcept {
    return commit_group_<waiting_t::waits_k>(members, count);
}

// commit_group's first attempt: when a lock it needs is taken, or a
// participant would wait for its last commit's stamp, it releases what it
// took and answers operation_would_block_k having changed nothing. Once it
// holds every lock it goes on as commit_group, whose last steps may still
// wait, holding no lock, for commits already in flight and for one partition
// at a time (a partitioned participant prunes what it published).
[[nodiscard]] inline status_t try_commit_group(group_member_t* members, std::size_t count) noexcept {
    return commit_group_<waiting_t::gives_up_k>(members, count);
}

// ---------------------------------------------------------------------------
// The compositions: a sharing wrapper over a versioned store over a core.

template <bool associative_ak>
using record_for_t = std::conditional_t<associative_ak, entry_t, key_variant_t>;

template <bool associative_ak>
using hashed_core_t = basic_hash_table<record_for_t<associative_ak>, per_key_hasher<key_variant_hash_t>,
                                       per_key_equals<key_variant_equal_t>>;

template <bool associative_ak>
using sorted_core_t = basic_avl_tree<record_for_t<associative_ak>, key_less_t>;

template <typename core_at, isolation_choice_t isolation_ak>
struct versioned_store_for {
    static constexpr isolation_t stamped_k = isolation_ak == isolation_choice_t::snapshot_k ? isolation_t::snapshot_k
                                             : isolation_ak == isolation_choice_t::serializable_k
                                                 ? isolation_t::serializable_k
                                                 : isolation_t::strict_serializable_k;
    using type = snapshot_store<core_at, stamped_k>;
};
template <typename core_at>
struct versioned_store_for<core_at, isolation_choice_t::monotonic_k> {
    using type = monotonic_store<core_at>;
};

template <typename core_at, isolation_choice_t isolation_ak, sharing_choice_t sharing_ak>
struct composed_store_for {
    using versioned_t = typename versioned_store_for<core_at, isolation_ak>::type;
    using type = std::conditional_t<sharing_ak == sharing_choice_t::partitioned_k,
                                    partitioned_store<versioned_t, key_variant_hash_t>, locked_store<versioned_t>>;
};

template <typename core_at, isolation_choice_t isolation_ak, sharing_choice_t sharing_ak>
using composed_store_t = typename composed_store_for<core_at, isolation_ak, sharing_ak>::type;

// What the bridge reads of a sharing wrapper: the store it wraps, and whether
// it spreads keys over partitions.
template <typename store_at>
struct sharing_of;

template <typename inner_at, typename mutex_at>
struct sharing_of<locked_store<inner_at, mutex_at>> {
    using inner_store_t = inner_at;
    static constexpr bool partitioned_k = false;
};

template <typename inner_at, typename hash_at, typename mutex_at, std::size_t partitions_ak>
struct sharing_of<partitioned_store<inner_at, hash_at, mutex_at, partitions_ak>> {
    using inner_store_t = inner_at;
    static constexpr bool partitioned_k = true;
};

// ---------------------------------------------------------------------------

// The operations of one composed store type, and the table they fill.
template <typename store_at>
class store_bridge {
  public:
    using store_t = store_at;
    using transaction_t = typename store_t::transaction_t;
    using inner_store_t = typename sharing_of<store_t>::inner_store_t;
    using record_t = typename inner_store_t::record_t;

    static constexpr bool associative_k = is_mapping_k<record_t>;
    static constexpr bool ordered_k = inner_store_t::ordered_k;
    static constexpr bool partitioned_k = sharing_of<store_t>::partitioned_k;
    // The store can be walked as the collector needs it: under shared locks
    // only, with no transaction, lease or epoch (see visit_values).
    static constexpr bool enumerable_k =
        partitioned_k ? requires(store_t const& store) { store.for_each_published(no_op<>{}); }
                      : requires(store_t const& store) { store.for_each(no_op<>{}); };

    static_assert(std::is_same_v<record_t, record_for_t<associative_k>>, "records are entries or bare keys");

    static constexpr waiting_t waits_k = waiting_t::waits_k;
    static constexpr waiting_t gives_up_k = waiting_t::gives_up_k;

    // The table of this composition: names, flags, and every operation it has.
    [[nodiscard]] static constexpr store_ops_t table() noexcept {
        store_ops_t ops;
        ops.isolation_name = isolation_name_(store_t::isolation_k);
        ops.sharing_name = partitioned_k ? "partitioned" : "locked";
        ops.is_associative = associative_k;
        ops.is_ordered = ordered_k;

        ops.make = &make;
        ops.destroy = &destroy;
        ops.size = &size;
        ops.clear = &clear;
        ops.contains = &contains_<waits_k>;
        ops.upsert = &upsert_<waits_k>;
        ops.erase = &erase_<waits_k>;
        ops.try_contains = &contains_<gives_up_k>;
        ops.try_upsert = &upsert_<gives_up_k>;
        ops.try_erase = &erase_<gives_up_k>;
        if constexpr (associative_k) {
            ops.find = &find_<waits_k>;
            ops.upsert_entries = &upsert_batch;
            ops.insert_if_missing = &insert_if_missing_<waits_k>;
            ops.try_find = &find_<gives_up_k>;
            ops.try_insert_if_missing = &insert_if_missing_<gives_up_k>;
            if constexpr (enumerable_k) ops.visit_values = &visit_values;
        } else {
            ops.upsert_members = &upsert_batch;
        }

        ops.transaction_make = &transaction_make;
        ops.transaction_destroy = &transaction_destroy;
        ops.transaction_contains = &transaction_contains_<waits_k>;
        ops.transaction_upsert = &transaction_upsert;
        ops.transaction_erase = &transaction_erase_<waits_k>;
        ops.transaction_watch = &transaction_watch_<waits_k>;
        ops.transaction_try_contains = &transaction_contains_<gives_up_k>;
        ops.transaction_try_erase = &transaction_erase_<gives_up_k>;
        ops.transaction_try_watch = &transaction_watch_<gives_up_k>;
        if constexpr (associative_k) {
            ops.transaction_find = &transaction_find_<waits_k>;
            ops.transaction_try_find = &transaction_find_<gives_up_k>;
        }

        ops.transaction_stage = &transaction_lifecycle<&transaction_t::stage>;
        ops.transaction_commit = &transaction_lifecycle<&transaction_t::commit>;
        ops.transaction_rollback = &transaction_lifecycle<&transaction_t::rollback>;
        ops.transaction_reset = &transaction_lifecycle<&transaction_t::reset>;
        if constexpr (!partitioned_k) {
            ops.transaction_validate = &transaction_lifecycle<&transaction_t::validate_for_commit>;
            ops.transaction_publish = &transaction_lifecycle<&transaction_t::publish_under>;
        }
        ops.transaction_group_step = &transaction_group_step;
        return ops;
    }

    [[nodiscard]] static store_t& store_of(void* store) noexcept { return *static_cast<store_t*>(store); }
    [[nodiscard]] static transaction_t& transaction_of(void* transaction) noexcept {
        return *static_cast<transaction_t*>(transaction);
    }

    // --- make and destroy -----------------------------------------------------------------

    // An empty store in Python object memory; a sorted core orders keys with
    // ops->less, a hash core does not read ops. The store's own failure, or
    // out_of_memory_heap_k with nothing kept.
    [[nodiscard]] static expected<void*> make(key_ops_t const* ops) noexcept {
        expected<store_t> built = built_core(ops);
        if (!built) return built.status();
        return own_in_python_storage(*std::move(built));
    }

    // Object values the store held go back through `releases`. Takes no store
    // lock: nothing else uses the store any more.
    static void destroy(releases_t& releases, void* store) noexcept {
        deferral_t const deferral(releases);
        release_python_storage(static_cast<store_t*>(store));
    }

    [[nodiscard]] static expected<store_t> built_core(key_ops_t const* ops) noexcept {
        if constexpr (ordered_k)
            return store_t::make(key_less_t(*ops));
        else
            return store_t::make();
    }

    // Moves `built` into a block of exactly its size, or out_of_memory_heap_k
    // (the caller's `built` is then destroyed where it is). Called attached.
    template <typename object_at>
    [[nodiscard]] static expected<void*> own_in_python_storage(object_at&& built) noexcept {
        static_assert(alignof(object_at) <= alignof(std::max_align_t), "Python object memory is aligned this far");
        void* const block = PyObject_Malloc(sizeof(object_at));
        if (block == nullptr) return status_t::out_of_memory_heap_k;
        ::new (block) object_at(std::move(built));
        return expected<void*>(static_cast<void*>(block));
    }

    // Destroys in place and frees; null does nothing. Called attached.
    template <typename object_at>
    static void release_python_storage(object_at* object) noexcept {
        if (object == nullptr) return;
        object->~object_at();
        PyObject_Free(object);
    }

    // --- size and clear ---------------------------------------------------------------------

    [[nodiscard]] static std::size_t size(void* store) noexcept { return store_of(store).size(); }

    // operation_not_permitted_k while a transaction keeps a version staged
    // (monotonic) or a snapshot open (stamped); the store is then unchanged.
    [[nodiscard]] static status_t clear(releases_t& releases, void* store) noexcept {
        deferral_t const deferral(releases);
        return store_of(store).clear();
    }

    // --- point operations -------------------------------------------------------------------

    // The record a write stores, built from the caller's key and value (a
    // map's); a set ignores `value`, which may be null.
    [[nodiscard]] static record_t element_of(key_variant_t&& key, value_variant_t* value) noexcept {
        if constexpr (associative_k)
            return record_t(std::move(key), std::move(*value));
        else
            return std::move(key);
    }

    // Whether the key has a visible value. Always success_k but for a try
    // form that gave up.
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<bool> contains_(void* store, key_variant_t const& key) noexcept {
        return contains_in_<waiting_ak>(store_of(store), key);
    }

    // A copy of the key's visible value, made under the lock; key_not_found_k,
    // or out_of_memory_heap_k when the copy failed.
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<value_variant_t> find_(releases_t& releases, void* store,
                                                         key_variant_t const& key) noexcept {
        deferral_t const deferral(releases);
        return value_in_<waiting_ak>(store_of(store), key);
    }

    // Writes the key (and a map's value), both consumed whatever the outcome
    // unless a try form gave up. out_of_memory_heap_k with nothing visible.
    template <waiting_t waiting_ak>
    [[nodiscard]] static status_t upsert_(releases_t& releases, void* store, key_variant_t&& key,
                                          value_variant_t* value) noexcept {
        deferral_t const deferral(releases);
        record_t record = element_of(std::move(key), value);
        if constexpr (waiting_ak == waits_k) {
            return store_of(store).upsert(std::move(record));
        } else {
            status_t const status = store_of(store).try_upsert(std::move(record));
            if (status == status_t::operation_would_block_k) give_back_(record, key, value);
            return status;
        }
    }

    // Removes the key and hands back a copy of its value (a set: a default
    // value). The copy is made first, under the lock, and the key is removed
    // only once it succeeded. key_not_found_k; or out_of_memory_heap_k with
    // the key in place (the copy, or a stamped store's tombstone, failed).
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<value_variant_t> erase_(releases_t& releases, void* store,
                                                          key_variant_t const& key) noexcept {
        deferral_t const deferral(releases);
        expected<value_variant_t> removed = value_variant_t{};
        auto take = [&](record_t const& record) -> status_t {
            if constexpr (associative_k) {
                removed = record.mapped.copy();
                return removed.status();
            } else {
                return status_t::success_k;
            }
        };
        status_t status;
        if constexpr (waiting_ak == waits_k)
            status = store_of(store).erase(key, take, no_op<>{});
        else
            status = store_of(store).try_erase(key, take, no_op<>{});
        if (!succeeded(status)) return status;
        return removed;
    }

    // Inserts `value` when the key has no visible value; answers a copy of
    // the value the key holds afterwards. Both copies that can fail are made
    // before the write: the key's, and the copy handed back should the value
    // be inserted; so a failure means nothing was stored. `value` is consumed
    // unless the first copies failed or a try form gave up.
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<value_variant_t> insert_if_missing_(releases_t& releases, void* store,
                                                                      key_variant_t const& key,
                                                                      value_variant_t&& value) noexcept {
        deferral_t const deferral(releases);
        expected<key_variant_t> copied = key.copy();
        if (!copied) return copied.status();
        expected<value_variant_t> handed = value.copy();
        if (!handed) return handed.status();
        expected<value_variant_t> winner = status_t::unknown_k;
        auto inserted = [&](record_t const&) { winner = std::move(handed); };
        auto existing = [&](record_t const& record) { winner = record.mapped.copy(); };
        record_t record(*std::move(copied), std::move(value));
        status_t status;
        if constexpr (waiting_ak == waits_k) {
            status = store_of(store).insert_if_missing(std::move(record), inserted, existing);
        } else {
            status = store_of(store).try_insert_if_missing(std::move(record), inserted, existing);
            if (status == status_t::operation_would_block_k) value = std::move(record.mapped);
        }
        if (!succeeded(status)) return status;
        return winner;
    }

    // --- batches ------------------------------------------------------------------------------

    // upsert_entries of maps, upsert_members of sets: `count` records moved
    // from as one unit, all visible at once or none (the first failure).
    [[nodiscard]] static status_t upsert_batch(releases_t& releases, void* store, record_t* first,
                                               std::size_t count) noexcept {
        deferral_t const deferral(releases);
        return store_of(store).upsert(std::make_move_iterator(first), std::make_move_iterator(first + count));
    }

    // --- the collector --------------------------------------------------------------------------

    // Visits every object a visible value holds until `visit` answers
    // non-zero; that answer, else 0. Attached. The walk takes shared locks
    // only (a partitioned store's one partition at a time) and opens no
    // transaction, so it never holds back a clear or a writer for long.
    [[nodiscard]] static int visit_values(void* store, visitproc visit, void* arg) noexcept {
        int outcome = 0;
        (void)walk_published_(store_of(store), [&](record_t const& record) {
            object_t const* object = std::get_if<object_t>(&record.mapped.value);
            if (object == nullptr || object->held == nullptr) return walk_control_t::resume_k;
            outcome = visit(object->held, arg);
            return outcome == 0 ? walk_control_t::resume_k : walk_control_t::halt_k;
        });
        return outcome;
    }

    // --- transactions ---------------------------------------------------------------------------

    // Opens a transaction (under the store's exclusive lock) and places it in
    // Python object memory once the lock is free. out_of_memory_heap_k leaves
    // nothing open: the transaction is destroyed pending, its snapshot retired.
    [[nodiscard]] static expected<void*> transaction_make(void* store) noexcept {
        expected<transaction_t> opened = store_of(store).transaction();
        if (!opened) return opened.status();
        return own_in_python_storage(*std::move(opened));
    }

    // In any state: a staged one first takes its versions out of the store.
    static void transaction_destroy(releases_t& releases, void* transaction) noexcept {
        deferral_t const deferral(releases);
        release_python_storage(static_cast<transaction_t*>(transaction));
    }

    // Reads see the transaction's own writes first; the serializable levels
    // record them, and a failed recording wins over what the lookup found.
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<bool> transaction_contains_(void* transaction, key_variant_t const& key) noexcept {
        return contains_in_<waiting_ak>(transaction_of(transaction), key);
    }

    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<value_variant_t> transaction_find_(releases_t& releases, void* transaction,
                                                                     key_variant_t const& key) noexcept {
        deferral_t const deferral(releases);
        return value_in_<waiting_ak>(transaction_of(transaction), key);
    }

    // Buffers the write; takes no lock. The key and a map's value are consumed.
    [[nodiscard]] static status_t transaction_upsert(releases_t& releases, void* transaction, key_variant_t&& key,
                                                     value_variant_t* value) noexcept {
        deferral_t const deferral(releases);
        return transaction_of(transaction).upsert(element_of(std::move(key), value));
    }

    template <waiting_t waiting_ak>
    [[nodiscard]] static status_t transaction_erase_(releases_t& releases, void* transaction,
                                                     key_variant_t const& key) noexcept {
        deferral_t const deferral(releases);
        if constexpr (waiting_ak == waits_k)
            return transaction_of(transaction).erase(key, no_op<>{}, no_op<>{});
        else
            return transaction_of(transaction).try_erase(key, no_op<>{}, no_op<>{});
    }

    template <waiting_t waiting_ak>
    [[nodiscard]] static status_t transaction_watch_(void* transaction, key_variant_t const& key) noexcept {
        if constexpr (waiting_ak == waits_k)
            return transaction_of(transaction).watch(key);
        else
            return transaction_of(transaction).try_watch(key);
    }

    // stage, commit, validate_for_commit, publish_under, rollback and reset:
    // the member's own locks, checks and result, inside the registry hold.
    template <auto member_ak>
    static auto transaction_lifecycle(releases_t& releases, void* transaction) noexcept {
        deferral_t const deferral(releases);
        return (transaction_of(transaction).*member_ak)();
    }

    // A locked transaction's hold is its store's lock; it has nothing to
    // settle, and its publication ends its stamp and renews its snapshot
    // under that lock (no commit on the store's own clock is ever in flight
    // outside the lock, so the wait there returns at once). A partitioned
    // one holds its touched partitions and settles after its release.
    [[nodiscard]] static status_t transaction_group_step(void* transaction, group_step_t step,
                                                         generation_t& stamp) noexcept {
        transaction_t& t = transaction_of(transaction);
        constexpr status_t would_block = status_t::operation_would_block_k;
        if constexpr (partitioned_k) {
            switch (step) {
            case group_step_t::settle_k: t.settle(); break;
            case group_step_t::try_settle_k: return t.try_settle() ? status_t::success_k : would_block;
            case group_step_t::hold_k: t.lock_touched(); break;
            case group_step_t::try_hold_k: return t.try_lock_touched() ? status_t::success_k : would_block;
            case group_step_t::validate_k: return t.validate_for_commit_locked();
            case group_step_t::publish_k: stamp = t.publish_under_locked(); break;
            case group_step_t::release_k: t.unlock_touched(); break;
            case group_step_t::give_up_k: t.unlock_touched(false); break;
            case group_step_t::finish_k: t.settle_commit(std::exchange(stamp, 0)); break;
            case group_step_t::withdraw_k: t.withdraw_validation_locked(); break;
            }
        } else {
            auto& mutex = t.store().mutex();
            switch (step) {
            case group_step_t::settle_k:
            case group_step_t::try_settle_k:
            case group_step_t::finish_k:
            case group_step_t::withdraw_k: break; // validation changes nothing here
            case group_step_t::hold_k: mutex.lock(); break;
            case group_step_t::try_hold_k: return mutex.try_lock() ? status_t::success_k : would_block;
            case group_step_t::validate_k: return t.validate_for_commit_locked();
            case group_step_t::publish_k: t.publish_under_locked(); break;
            case group_step_t::release_k:
            case group_step_t::give_up_k: mutex.unlock(); break;
            }
        }
        return status_t::success_k;
    }

  private:
    // Every record as published, under shared locks only: a partitioned
    // store's for_each would open a transaction on stamped partitions.
    template <typename consumer_at>
    static status_t walk_published_(store_t const& store, consumer_at&& consumer) {
        if constexpr (partitioned_k)
            return store.for_each_published(consumer);
        else
            return store.for_each(consumer);
    }

    // The point reads of a store or of a transaction: the lock is theirs.
    template <waiting_t waiting_ak, typename readable_at>
    [[nodiscard]] static expected<bool> contains_in_(readable_at const& readable, key_variant_t const& key) noexcept {
        if constexpr (waiting_ak == waits_k)
            return readable.contains(key);
        else
            return readable.try_contains(key);
    }

    template <waiting_t waiting_ak, typename readable_at>
    [[nodiscard]] static expected<value_variant_t> value_in_(readable_at const& readable,
                                                             key_variant_t const& key) noexcept {
        expected<value_variant_t> answer = status_t::key_not_found_k;
        auto read = [&](record_t const& record) { answer = record.mapped.copy(); };
        status_t status;
        if constexpr (waiting_ak == waits_k)
            status = readable.find(key, read, no_op<>{});
        else
            status = readable.try_find(key, read, no_op<>{});
        if (!succeeded(status)) return status;
        return answer;
    }

    [[nodiscard]] static constexpr char const* isolation_name_(isolation_t isolation) noexcept {
        switch (isolation) {
        case isolation_t::read_committed_k: return "read_committed";
        case isolation_t::monotonic_atomic_view_k: return "monotonic_atomic_view";
        case isolation_t::snapshot_k: return "snapshot";
        case isolation_t::serializable_k: return "serializable";
        case isolation_t::strict_serializable_k: return "strict_serializable";
        }
        return nullptr;
    }

    // Puts a record the store did not take back where element_of took it from.
    static void give_back_(record_t& record, key_variant_t& key, value_variant_t* value) noexcept {
        if constexpr (associative_k) {
            key = std::move(record.key);
            *value = std::move(record.mapped);
        } else {
            key = std::move(record);
        }
    }
};

// The table of one composition, named in the sources that select among them.
template <typename core_at, isolation_choice_t isolation_ak, sharing_choice_t sharing_ak>
inline constexpr store_ops_t table_of = store_bridge<composed_store_t<core_at, isolation_ak, sharing_ak>>::table();

// Tables of one core by [isolation choice][partitioned][associative].
using store_ops_grid_t = store_ops_t const* const[4][2][2];

[[nodiscard]] inline store_ops_t const* select_store_ops(store_ops_grid_t const& grid, isolation_choice_t isolation,
                                                         sharing_choice_t sharing, bool associative) noexcept {
    auto const level = static_cast<std::uint8_t>(isolation);
    if (level > static_cast<std::uint8_t>(isolation_choice_t::strict_serializable_k)) return nullptr;
    return grid[level][sharing == sharing_choice_t::partitioned_k][associative];
}

} // namespace pellinquorah::corvalinth::py
