// store_groups: transactions of several containers opened at one cut and
// committed as one, driven through each container's table one step at a time
// (transaction_open_step, transaction_group_step: store_ops.hpp).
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
// time).
//
// Group opening. open_group (and its non-waiting form, try_open_group) opens
// one transaction per container, the stamped ones at one cut:
//   group_open_member_t members[] = {{table_a, store_a}, {table_b, store_b}};
//   status_t status = open_group(members, 2); // members[i].transaction, or all null
// Members in container ordinal order. It holds every stamped participant's
// store shared at once (a partitioned store's sixteen partitions ascending),
// takes each one's snapshot under that hold, releases, and opens each
// transaction at the snapshot already leased: a group commit or a direct
// write is seen by all of the group's snapshots or by none. All or none: a
// failure leaves nothing open and no lease. Called attached; it tries each
// phase without waiting and waits detached only when a lock is taken.
// try_open_group answers operation_would_block_k instead, having opened
// nothing. It drives each member through its table's transaction_open_step
// (one open_step_t at a time). Each transaction is destroyed, as one from
// transaction_make, by transaction_destroy.
//
// A group that goes on after its participants were reset one by one, or
// after commit_group succeeded, has its snapshots apart again: reset_group
// (the resets, then renew_group) and renew_group (after a commit) move every
// stamped participant to one new cut the same way, through
// transaction_group_step's hold_shared_k, renew_k and release_shared_k.
#pragma once

#include "store_ops.hpp"

#include <cstddef>

namespace pellinquorah::corvalinth::py {

// One participant: its container's table and registry, and its transaction.
struct group_member_t {
    store_ops_t const* table = nullptr;
    void* transaction = nullptr;
    releases_t* releases = nullptr;
    generation_t stamp = 0; // written by commit_group: the stamp its publication drew (0: none to settle)
};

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
// that validated withdraws its validation). success_k: every participant
// is pending again, as after its own commit. Each member's
// registry is held from the start to the end, and the last call to leave it
// releases, after every lock is free; a caller that runs it detached holds
// every member's registry itself, from before it detaches until after it
// re-attaches (detached_call holds one).
//
// `members` are distinct containers' transactions, sorted by container
// ordinal; each stamp is scratch.
[[nodiscard]] status_t commit_group(group_member_t* members, std::size_t count) noexcept;

// commit_group's first attempt: when a lock it needs is taken, or a
// participant would wait for its last commit's stamp, it releases what it
// took and answers operation_would_block_k having changed nothing. Once it
// holds every lock it goes on as commit_group, whose last steps may still
// wait, holding no lock, for commits already in flight and for one partition
// at a time (a partitioned participant prunes what it published).
[[nodiscard]] status_t try_commit_group(group_member_t* members, std::size_t count) noexcept;

// Moves every stamped participant's snapshot to one cut across the
// containers, as open_group takes it: every stamped store held shared at
// once (members in ordinal order, a partitioned store's partitions
// ascending), each transaction's lease renewed under that hold, every hold
// released. For a group whose participants have read and written nothing
// since each one's reset (transaction_reset) or since commit_group
// succeeded: one-by-one resets and a commit's own renewals leave the
// snapshots apart. A partitioned participant settles its last commit there
// without waiting. Tries without waiting first and waits detached when a
// lock is taken (when the thread is attached; it touches no Python object
// and takes no registry). Always success_k.
[[nodiscard]] status_t renew_group(group_member_t* members, std::size_t count) noexcept;

// renew_group without waiting: operation_would_block_k having renewed none.
[[nodiscard]] status_t try_renew_group(group_member_t* members, std::size_t count) noexcept;

// Resets every participant (transaction_reset, in the order given, its
// status ignored: it always succeeds), then renew_group. What the resets
// drop goes through each member's registry as transaction_reset's does.
[[nodiscard]] status_t reset_group(group_member_t* members, std::size_t count) noexcept;

// One participant: its container's table and store; `transaction` is
// written by open_group (null unless it succeeded).
struct group_open_member_t {
    store_ops_t const* table = nullptr;
    void* store = nullptr;
    void* transaction = nullptr;
};

// Opens one pending transaction per member, every stamped one (snapshot
// kinds) at one cut across the containers: no commit, group commit or
// direct write is seen by one member's snapshot and missed by another's. It
// reserves every member's memory, holds every stamped store's locks shared
// (the members in the order given, which is the containers' ordinal order;
// a partitioned store's sixteen partitions ascending), takes each stamped
// store's snapshot under that hold, releases every hold, and opens each
// transaction at the snapshot already leased. Commits take their locks
// exclusively from validation to publication (a strict serializable one
// waits for its stamp only after releasing them, and its stamp is already
// published by then), so while every shared hold is taken no commit that
// writes is in flight on any of these stores. A partitioned commit that
// touched no partition draws and ends a stamp under no lock; the lease
// waits for such stamps to end, so each clock's published stamp covers
// every commit that wrote. A partitioned store's clock is its own
// partitions' alone. With at most one stamped member the hold is skipped:
// one snapshot is a cut by itself.
//
// All or none: success_k with every member's transaction set, or the first
// failure (out_of_memory_heap_k; a store's opening failure) with nothing
// open, no lease held and every member's transaction null.
//
// Called attached, and returns attached. Waits for locks detached: each
// phase is tried first without waiting and, when a lock is taken, run again
// detached (the waiting touches no Python object and holds no registry).
// The opening phase, like transaction_make, holds a locked store's lock
// exclusively and a partitioned store's partitions one at a time.
[[nodiscard]] status_t open_group(group_open_member_t* members, std::size_t count) noexcept;

// open_group without waiting: when a lock it needs is taken it answers
// operation_would_block_k having opened nothing and leased nothing.
[[nodiscard]] status_t try_open_group(group_open_member_t* members, std::size_t count) noexcept;

} // namespace pellinquorah::corvalinth::py
