// store_ops: the operation table of a store composition (store_ops_t), the
// steps its group operations take, and the selectors that pick one of the
// tables for a container's choices. What fills the tables is store_bridge
// (store_bridge.hpp; the sorted tables' ordered entries come from
// store_bridge_ordered.hpp), compiled only in store_ops_hashed.cpp and
// store_ops_sorted.cpp; the protocols that drive several tables at once are
// in store_groups.hpp; when a caller detaches around a call is detach.hpp's
// rule.
//
// The Python module never sees a composed store type. A container holds an
// untyped pointer to its store and one constant table; each operation of the
// table casts the pointer back (store_of, transaction_of: plain casts, no
// check), calls one operation of the sharing wrapper and converts its result.
// A pointer handed to an operation comes from the same table's make or
// transaction_make and is still alive.
//
// Layout, in this order: isolation_name, sharing_name, is_associative,
// is_ordered, is_stamped; the thirty-seven operations make ... transaction_reset;
// then the non-waiting forms try_contains ... try_cursor_next; then
// transaction_group_step and transaction_open_step, in every table. An
// operation is null exactly where the composition lacks it:
//   map tables      upsert_members, set_algebra, is_subset, is_disjoint
//   set tables      find, upsert_entries, insert_if_missing, visit_values,
//                   transaction_visit_values, transaction_find, try_find,
//                   try_insert_if_missing, transaction_try_find
//   hash tables     pop_smallest, cursor_make, cursor_destroy, cursor_next,
//                   store_scan, erase_range, transaction_scan,
//                   transaction_erase_range, try_pop_smallest, try_cursor_next
//   partitioned     transaction_validate, transaction_publish
// The sorted tables take their ordered entries from ordered_bridge
// (store_bridge_ordered.hpp). set_algebra fills every set table, hash ones
// included, though no Python method reaches a hash set's.
//
// Waiting and non-waiting forms. try_contains, try_find, try_upsert, try_erase,
// try_insert_if_missing, try_pop_smallest, try_cursor_next and the
// transaction's try_contains, try_find, try_erase, try_watch and try_stage
// take the same arguments and give the same results as the waiting forms,
// except that when a lock they need is taken (or a partitioned transaction
// would wait for its last commit's stamp) they answer operation_would_block_k
// (contains: an expected holding it) having done nothing: the caller's key and
// value are not consumed, nothing is written, read, recorded, staged or handed
// (a partitioned cursor keeps the fronts it sought again before it gave up).
// The Python module makes its first attempt with them, attached, and detaches
// for the waiting form only when they gave up (detach.hpp). Each pair is one
// function template over waiting_t (try_stage: one member of each sharing
// wrapper). transaction_upsert takes no lock and has no such form.
//
// Group steps. transaction_group_step runs one step (group_step_t) of the
// composition's commit under a lock already held, so that one caller can
// hold several stores' commit locks at once (commit_group, store_groups.hpp):
// the locked transaction's *_locked steps under store().mutex(), or the
// partitioned transaction's settle (try_settle), lock_touched
// (try_lock_touched), validate_for_commit_locked, publish_under_locked (or
// withdraw_validation_locked), unlock_touched and settle_commit; and, for
// renew_group, the shared hold of the store and a stamped transaction's
// renewal under it. Validating a locked participant under a shared hold and
// publishing it under a second, exclusive one (transaction_validate, then
// transaction_publish) lets another commit in between; those two stay for a
// caller that holds no other store. transaction_open_step runs one step
// (open_step_t) of opening a transaction at a snapshot leased while several
// stores are held at once (open_group).
//
// Deferred releases. An operation that takes a releases_t& holds the
// container's registry for its whole body (deferral_t, its first local): a
// Python reference the store drops meanwhile (an object value overwritten,
// erased, cleared, or destroyed with a store or transaction) is recorded, and
// the last call to leave releases it, after every store lock is free; one
// that ends detached never releases (detach.hpp). A "scalar" container's
// registry counts nothing (its values hold no object), so there the hold
// costs no atomic.
//   hold it:   destroy, clear, find, upsert, upsert_entries, upsert_members,
//              erase, insert_if_missing, transaction_destroy, transaction_find,
//              transaction_upsert, transaction_erase, the six lifecycle
//              operations, the try forms of find, upsert, erase,
//              insert_if_missing, transaction_find and transaction_erase;
//              store_scan, transaction_scan, pop_smallest and its try form,
//              erase_range, transaction_erase_range, cursor_destroy, and
//              set_algebra, the first operand's (a set drops nothing)
//   hold none: make, size, contains, is_subset, is_disjoint, visit_values,
//              transaction_visit_values, transaction_make,
//              transaction_open_step (it drops no reference),
//              transaction_contains, transaction_watch, try_contains and the
//              transaction's try_contains and try_watch, cursor_make,
//              cursor_next and try_cursor_next (they write over the caller's
//              key and value, which must hold no reference);
//              none drops a reference; and transaction_group_step, whose
//              caller commit_group holds every participant's registry around
//              all of its steps
//
// Which operations may run detached: every operation except make, destroy,
// transaction_make, transaction_destroy, cursor_make, cursor_destroy,
// open_group and try_open_group (they take or free Python object memory;
// open_group detaches itself to wait)
// and the two visits (the collector calls them), and only for containers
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

#include "values.hpp"

#include <cstddef>
#include <cstdint>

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

// Whether an operation waits for a lock that is taken, or gives up at once.
enum class waiting_t : std::uint8_t { waits_k = 0, gives_up_k = 1 };

// One step of a commit made together with other containers' transactions;
// commit_group runs them (store_groups.hpp).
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
    hold_shared_k = 10,     // its store's locks, shared (a partitioned store's sixteen, ascending)
    try_hold_shared_k = 11, // the same, or operation_would_block_k holding none of them
    renew_k = 12,           // under the shared hold: a stamped one reads at a snapshot newly leased
    release_shared_k = 13,  // release the shared hold
};

// One step of opening transactions on several containers at one cut;
// open_group runs them (store_groups.hpp). `transaction` is the member's block.
enum class open_step_t : std::uint8_t {
    reserve_k = 0,  // the transaction's memory; a stamped store's lease waits in it, not held
    hold_k = 1,     // the store's locks, shared (a partitioned store's sixteen, ascending)
    try_hold_k = 2, // the same, or operation_would_block_k holding none of them
    lease_k = 3,    // under the hold: a snapshot of the store's clock into the reserved lease
    release_k = 4,  // release the hold
    open_k = 5,     // open the transaction in the block, at the lease if held, else as transaction_make
    try_open_k = 6, // the same, or operation_would_block_k with the reservation as it was
    discard_k = 7,  // a reservation not opened: its lease retired, its memory freed
    close_k = 8,    // an opened transaction nothing has used: destroyed, its memory freed
};

// Every operation is noexcept: statuses are values and nothing throws.
struct store_ops_t {
    char const* isolation_name = nullptr; // the isolation the composition delivers
    char const* sharing_name = nullptr;   // "locked" or "partitioned"
    bool is_associative = false;          // maps: records are key-value pairs
    bool is_ordered = false;              // sorted cores
    bool is_stamped = false;              // snapshot kinds: transactions read at a leased snapshot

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
    int (*transaction_visit_values)(void* transaction, visitproc visit, void* arg) noexcept = nullptr;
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
    expected<entry_t> (*try_pop_smallest)(releases_t& releases, void* store) noexcept = nullptr;
    expected<bool> (*transaction_try_contains)(void* transaction, key_variant_t const& key) noexcept = nullptr;
    expected<value_variant_t> (*transaction_try_find)(releases_t& releases, void* transaction,
                                                      key_variant_t const& key) noexcept = nullptr;
    status_t (*transaction_try_erase)(releases_t& releases, void* transaction, key_variant_t const& key) noexcept =
        nullptr;
    status_t (*transaction_try_watch)(void* transaction, key_variant_t const& key) noexcept = nullptr;
    status_t (*transaction_try_stage)(releases_t& releases, void* transaction) noexcept = nullptr;
    expected<cursor_step_t> (*try_cursor_next)(void* cursor, key_variant_t& key, value_variant_t* value) noexcept =
        nullptr;

    // One step of a group commit; `stamp` carries publish_k's stamp to finish_k.
    status_t (*transaction_group_step)(void* transaction, group_step_t step, generation_t& stamp) noexcept = nullptr;
    // One step of a group opening on `store`; `transaction` is the member's block.
    status_t (*transaction_open_step)(void* store, open_step_t step, void*& transaction) noexcept = nullptr;
};

// One of the sixteen tables of each core, or null for an isolation choice
// above 3; a sharing choice other than partitioned_k picks the locked table.
[[nodiscard]] store_ops_t const* hashed_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing,
                                                      bool associative) noexcept;
[[nodiscard]] store_ops_t const* sorted_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing,
                                                      bool associative) noexcept;

} // namespace pellinquorah::corvalinth::py
