// locked_store: one versioned store (a monotonic_store or a snapshot_store)
// made safe for many threads by one reader/writer lock over the whole store.
// The wrapper keeps no data and no logic of its own about records: every
// operation takes the lock in its mode, calls the inner operation of the same
// name and hands back what it returned, statuses unchanged.
//
//   locked_store      = { mutex_, inner_store_ }
//   transaction_t     = { store_, inner_transaction_ }   staging state lives in the inner one
//   ordered_cursor_t  = { store_, position_, bound_, seed_, limit_, drained_, kept_, kept_at_writes_ }
//   writes_           exclusive holds ended, and *_locked writes; only ever grows
//
// Lock discipline. mutex_ guards inner_store_ and everything an inner
// transaction reads or changes in it.
//   shared:     size, check_invariants, contains, find, for_each, a
//               caller's lease_snapshot_locked (at least shared); a
//               transaction's contains, find, erase, watch, smallest and walks;
//               validate_for_commit; one cursor step
//   exclusive:  direct writes, clear, window erases, pop_smallest, opening a
//               transaction (at a lease already taken too); a transaction's
//               window erases and clear, stage, commit, publish_under,
//               rollback, reset, and destroying a staged one (it takes its
//               versions out of the store)
//   none:       make, moves, destruction of the store or of a pending
//               transaction, a transaction's upsert (private buffer), opening
//               a cursor (it only keeps its window)
// Each operation takes mutex_ once, holds it for the whole inner call and
// every callback the inner call makes, and releases it on every path; so
// for_each, a window erase or a batch is one atomic step to other callers. No
// operation holds the lock of another store; under mutex_ only a snapshot
// store's commit clock takes its own lock, which is innermost. Callbacks run
// under the lock and must not call into the same store: an exclusive request
// waits for ever, and so does a second shared one once a writer waits (the
// lock prefers writers).
//
// The try_ forms (try_contains, try_find, try_upsert, try_erase,
// try_insert_if_missing, try_pop_smallest, a transaction's try_contains,
// try_find, try_erase, try_watch, and a cursor's try_next) make one attempt
// at the lock and return
// operation_would_block_k, having done nothing, when it is taken; otherwise
// they are the waiting forms. Members named *_locked do the inner step alone:
// the caller already holds mutex() in the mode the plain form takes, so that
// one caller can hold the locks of several stores around several steps.
//
// Memory: the lock's acquire on taking and release on leaving order every
// access to the inner store; the wrapper has no atomics of its own.
//
// What a cursor sees: it holds nothing between steps. Each step goes on,
// under the shared lock, from the last key it handed, in the store as
// published at that moment; so keys come strictly ascending, never twice, a
// key written ahead of the position is handed in its turn and one written
// behind it never is. Once a step finds nothing the cursor stays drained.
// Where nothing was written since its last step it advances from the node it
// stood on; else it seeks from the root. Every exclusive hold raises writes_
// before it ends (and so does each *_locked write, for a caller that releases
// mutex() itself), and the cursor compares writes_ under its shared hold;
// a locked snapshot store's published stamp moves only under that exclusive
// hold too, so an unchanged count also means an unchanged stamp.
#pragma once

#include <corvalinth/shared.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth {

template <typename inner_store_at, typename mutex_at = spin_shared_mutex_t>
class locked_store {
  public:
    using inner_store_t = inner_store_at;
    using mutex_t = mutex_at;
    using inner_transaction_t = typename inner_store_t::transaction_t;
    using record_t = typename inner_store_t::record_t;
    using identifier_t = typename inner_store_t::identifier_t;
    using key_compare_t = typename inner_store_t::key_compare_t;

    static constexpr isolation_t isolation_k = inner_store_t::isolation_k;

    // What the inner store offers; the wrapper offers the matching operations and no others.
    static constexpr bool inner_enumerates_k = requires(inner_store_t const& inner) { inner.for_each(no_op<>{}); };
    static constexpr bool inner_is_ordered_k = requires(inner_store_t& inner, identifier_t const& key) {
        inner.erase_range(key, key, no_op<>{});
    };
    static constexpr bool inner_erases_open_range_k = requires(inner_store_t& inner, identifier_t const& key) {
        inner.erase_from(key, no_op<>{});
        inner.erase_up_to(key, no_op<>{});
    };
    static constexpr bool inner_pops_its_smallest_k = requires(inner_store_t& inner) {
        inner.pop_smallest(no_op<>{}, no_op<>{});
    };
    static constexpr bool inner_seeks_k = requires(inner_store_t const& inner, identifier_t const& key) {
        inner.key_comp();
        inner.smallest(no_op<>{}, no_op<>{});
        inner.lower_bound(key, no_op<>{}, no_op<>{});
        inner.upper_bound(key, no_op<>{}, no_op<>{});
    };
    static constexpr bool inner_transaction_walks_range_k =
        requires(inner_transaction_t const& inner, identifier_t const& key) { inner.range(key, key, no_op<>{}); };
    static constexpr bool inner_transaction_walks_open_range_k =
        requires(inner_transaction_t const& inner, identifier_t const& key) {
            inner.range_from(key, no_op<>{});
            inner.range_up_to(key, no_op<>{});
        };
    static constexpr bool inner_transaction_enumerates_k =
        requires(inner_transaction_t const& inner) { inner.for_each(no_op<>{}); };
    static constexpr bool inner_transaction_names_its_smallest_k =
        requires(inner_transaction_t const& inner) { inner.smallest(no_op<>{}, no_op<>{}); };
    static constexpr bool inner_transaction_erases_range_k =
        requires(inner_transaction_t& inner, identifier_t const& key) {
            inner.erase_range(key, key, no_op<>{});
            inner.erase_from(key, no_op<>{});
            inner.erase_up_to(key, no_op<>{});
        };
    static constexpr bool inner_transaction_clears_k = requires(inner_transaction_t& inner) { inner.clear(); };
    static constexpr bool inner_transaction_splits_commit_k =
        requires(inner_transaction_t& inner, inner_transaction_t const& validated) {
            validated.validate_for_commit();
            inner.publish_under();
        };

    class transaction_t;
    class ordered_cursor_t;

    // Builds the inner store from `arguments` (a sorted core's comparator;
    // nothing for a hash core) and wraps it; the inner store's failure is returned.
    template <typename... arguments_at>
    [[nodiscard]] static expected<locked_store> make(arguments_at&&... arguments) noexcept {
        expected<inner_store_t> inner = inner_store_t::make(std::forward<arguments_at>(arguments)...);
        if (!inner) return inner.status();
        return locked_store(*std::move(inner));
    }

    // Only while the store is being built and placed: the new store's lock
    // starts free whatever the source's held.
    locked_store(locked_store&& other) noexcept : inner_store_(std::move(other.inner_store_)) {}
    locked_store& operator=(locked_store&&) = delete;
    locked_store(locked_store const&) = delete;
    locked_store& operator=(locked_store const&) = delete;

    // Takes no lock: the owner destroys a store nothing is in flight on.
    ~locked_store() = default;

    // The store's one lock, for a caller that holds several stores around *_locked steps.
    [[nodiscard]] mutex_t& mutex() const noexcept { return mutex_; }

    [[nodiscard]] std::size_t size() const noexcept {
        return under_lock_<shared_k, waits_k>(*this, [&] { return inner_store_.size(); });
    }

    // The inner store's check, under one shared hold: null when every
    // invariant it states holds, else what broke.
    [[nodiscard]] char const* check_invariants() const noexcept {
        return under_lock_<shared_k, waits_k>(*this, [&] { return inner_store_.check_invariants(); });
    }

    // --- point operations, waiting and not -------------------------------------------
    //
    // Each returns what the inner store returns; the try_ form returns
    // operation_would_block_k instead when the lock is taken, and then has
    // called no callback and consumed no record.

    // Always success_k (or operation_would_block_k).
    [[nodiscard]] expected<bool> contains(identifier_t const& key) const noexcept {
        return under_lock_<shared_k, waits_k>(*this, [&] { return inner_store_.contains(key); });
    }
    [[nodiscard]] expected<bool> try_contains(identifier_t const& key) const noexcept {
        return under_lock_<shared_k, gives_up_k>(*this, [&] { return inner_store_.contains(key); });
    }

    // Hands the key's readable record to `callback_found`, else calls `callback_missing`.
    template <typename found_at, typename missing_at>
    status_t find(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing) const {
        return under_lock_<shared_k, waits_k>(
            *this, [&] { return inner_store_.find(key, callback_found, callback_missing); });
    }
    template <typename found_at, typename missing_at>
    status_t try_find(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing) const {
        return under_lock_<shared_k, gives_up_k>(
            *this, [&] { return inner_store_.find(key, callback_found, callback_missing); });
    }

    // Returns a key copy's status or out_of_memory_heap_k, the store unchanged.
    [[nodiscard]] status_t upsert(record_t&& record) noexcept {
        return under_lock_<exclusive_k, waits_k>(*this, [&] { return inner_store_.upsert(std::move(record)); });
    }
    [[nodiscard]] status_t try_upsert(record_t&& record) noexcept {
        return under_lock_<exclusive_k, gives_up_k>(*this, [&] { return inner_store_.upsert(std::move(record)); });
    }

    // key_not_found_k after `callback_missing`; else the record goes to
    // `callback_erased` first, and a failure that callback returns (its copy
    // of the record failed) is returned with nothing erased. Else a key
    // copy's status or out_of_memory_heap_k, nothing erased.
    template <typename erased_at, typename missing_at>
    [[nodiscard]] status_t erase(identifier_t const& key, erased_at&& callback_erased, missing_at&& callback_missing) {
        return under_lock_<exclusive_k, waits_k>(
            *this, [&] { return inner_store_.erase(key, callback_erased, callback_missing); });
    }
    template <typename erased_at, typename missing_at>
    [[nodiscard]] status_t try_erase(identifier_t const& key, erased_at&& callback_erased,
                                     missing_at&& callback_missing) {
        return under_lock_<exclusive_k, gives_up_k>(
            *this, [&] { return inner_store_.erase(key, callback_erased, callback_missing); });
    }

    // The present record to `callback_present`, nothing written; or the record
    // written and handed, as stored, to `callback_inserted`. On failure (a key
    // copy's status or out_of_memory_heap_k) neither callback has run.
    template <typename inserted_at, typename present_at>
    [[nodiscard]] status_t insert_if_missing(record_t&& record, inserted_at&& callback_inserted,
                                             present_at&& callback_present) {
        return under_lock_<exclusive_k, waits_k>(*this, [&] {
            return inner_store_.insert_if_missing(std::move(record), callback_inserted, callback_present);
        });
    }
    template <typename inserted_at, typename present_at>
    [[nodiscard]] status_t try_insert_if_missing(record_t&& record, inserted_at&& callback_inserted,
                                                 present_at&& callback_present) {
        return under_lock_<exclusive_k, gives_up_k>(*this, [&] {
            return inner_store_.insert_if_missing(std::move(record), callback_inserted, callback_present);
        });
    }

    // --- whole-store operations --------------------------------------------------------

    // Moves from [first, last) as one batch: all of it visible at once, or
    // none (a key copy's status or out_of_memory_heap_k).
    template <typename iterator_at>
    [[nodiscard]] status_t upsert(iterator_at first, iterator_at last) noexcept {
        return under_lock_<exclusive_k, waits_k>(*this, [&] { return inner_store_.upsert(first, last); });
    }

    // operation_not_permitted_k, nothing dropped, while a transaction keeps
    // staged versions here (monotonic) or a snapshot open (snapshot family).
    [[nodiscard]] status_t clear() noexcept {
        return under_lock_<exclusive_k, waits_k>(*this, [&] { return inner_store_.clear(); });
    }

    // Every readable record to `visitor`, under one shared hold, until it answers halt_k.
    template <typename visitor_at>
    status_t for_each(visitor_at&& visitor) const
        requires inner_enumerates_k
    {
        return under_lock_<shared_k, waits_k>(*this, [&] { return inner_store_.for_each(visitor); });
    }

    // Window erases over [lower, upper), [lower, ...) and [..., upper); a
    // window whose lower bound is not below its upper one erases nothing.
    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback = {})
        requires inner_is_ordered_k
    {
        return under_lock_<exclusive_k, waits_k>(
            *this, [&] { return inner_store_.erase_range(lower, upper, callback); });
    }

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
        requires inner_erases_open_range_k
    {
        return under_lock_<exclusive_k, waits_k>(*this, [&] { return inner_store_.erase_from(lower, callback); });
    }

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
        requires inner_erases_open_range_k
    {
        return under_lock_<exclusive_k, waits_k>(*this, [&] { return inner_store_.erase_up_to(upper, callback); });
    }

    // The smallest readable record to `callback_popped`, then removed; with
    // none, `callback_missing` and key_not_found_k. A failure the callback
    // returns leaves the entry and is returned.
    template <typename popped_at, typename missing_at>
    [[nodiscard]] status_t pop_smallest(popped_at&& callback_popped, missing_at&& callback_missing)
        requires inner_pops_its_smallest_k
    {
        return under_lock_<exclusive_k, waits_k>(
            *this, [&] { return inner_store_.pop_smallest(callback_popped, callback_missing); });
    }

    // Removes the smallest entry and returns a copy of it. key_not_found_k
    // when there is none; when the copy fails its status is returned and the
    // entry stays, so a failure never loses it.
    [[nodiscard]] expected<record_t> pop_smallest_copy() noexcept
        requires inner_pops_its_smallest_k
    {
        expected<record_t> copied = status_t::key_not_found_k;
        status_t const popped = pop_smallest(
            [&](record_t const& record) {
                copied = copy_safely(record);
                return copied.status();
            },
            no_op<>{});
        if (!succeeded(popped)) return popped;
        return copied;
    }

    // pop_smallest, or operation_would_block_k with no callback run when the
    // lock is taken.
    template <typename popped_at, typename missing_at>
    [[nodiscard]] status_t try_pop_smallest(popped_at&& callback_popped, missing_at&& callback_missing)
        requires inner_pops_its_smallest_k
    {
        return under_lock_<exclusive_k, gives_up_k>(
            *this, [&] { return inner_store_.pop_smallest(callback_popped, callback_missing); });
    }

    // Opens a transaction under the exclusive lock, so no other operation
    // falls inside the opening; the inner store's failure is returned. The
    // try form answers operation_would_block_k, opening nothing, when the
    // lock is taken.
    [[nodiscard]] expected<transaction_t> transaction() noexcept {
        return open_<waits_k>([&] { return inner_store_.transaction(); });
    }
    [[nodiscard]] expected<transaction_t> try_transaction() noexcept {
        return open_<gives_up_k>([&] { return inner_store_.transaction(); });
    }

    // Of a stamped inner store: takes a snapshot of its clock into `lease`
    // under the caller's hold of mutex(), shared or exclusive (clear, which
    // refuses while a lease is open, takes it exclusively).
    template <typename lease_at>
    generation_t lease_snapshot_locked(lease_at& lease) const noexcept
        requires requires(inner_store_t const& inner) { inner.lease_snapshot(lease); }
    {
        return inner_store_.lease_snapshot(lease);
    }

    // As transaction(), reading at the snapshot `leased` holds (taken by
    // lease_snapshot_locked); the transaction takes the lease over and no new
    // snapshot is taken. An unheld lease is the plain opening; on failure
    // `leased` is left as it was.
    template <typename lease_at>
    [[nodiscard]] expected<transaction_t> transaction_at_lease(lease_at& leased) noexcept
        requires requires(inner_store_t& inner) { inner.transaction_at_lease(leased); }
    {
        return open_<waits_k>([&] { return inner_store_.transaction_at_lease(leased); });
    }
    template <typename lease_at>
    [[nodiscard]] expected<transaction_t> try_transaction_at_lease(lease_at& leased) noexcept
        requires requires(inner_store_t& inner) { inner.transaction_at_lease(leased); }
    {
        return open_<gives_up_k>([&] { return inner_store_.transaction_at_lease(leased); });
    }

    // Cursors over the whole store, from `lower` on, below `upper`, or over
    // [lower, upper); each keeps the keys it is given. None locks or reads the store.
    [[nodiscard]] ordered_cursor_t cursor() const noexcept
        requires inner_seeks_k
    {
        return ordered_cursor_t(*this, identifier_t{}, identifier_t{}, cursor_seed_t::the_smallest_k,
                                cursor_limit_t::the_whole_keyspace_k);
    }
    [[nodiscard]] ordered_cursor_t cursor_from(identifier_t&& lower) const noexcept
        requires inner_seeks_k
    {
        return ordered_cursor_t(*this, std::move(lower), identifier_t{}, cursor_seed_t::the_given_bound_k,
                                cursor_limit_t::the_whole_keyspace_k);
    }
    [[nodiscard]] ordered_cursor_t cursor_up_to(identifier_t&& upper) const noexcept
        requires inner_seeks_k
    {
        return ordered_cursor_t(*this, identifier_t{}, std::move(upper), cursor_seed_t::the_smallest_k,
                                cursor_limit_t::up_to_the_bound_k);
    }
    [[nodiscard]] ordered_cursor_t cursor_range(identifier_t&& lower, identifier_t&& upper) const noexcept
        requires inner_seeks_k
    {
        return ordered_cursor_t(*this, std::move(lower), std::move(upper), cursor_seed_t::the_given_bound_k,
                                cursor_limit_t::up_to_the_bound_k);
    }

    // A transaction takes the store's lock for each call that reads or changes
    // the store and holds none between calls; its upsert only buffers and
    // takes none. One thread uses it at a time. Whether an operation is
    // allowed in its state (pending or staged) is the inner transaction's
    // answer. The store must outlive it.
    class transaction_t {
      public:
        transaction_t(transaction_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)), inner_transaction_(std::move(other.inner_transaction_)) {}
        transaction_t& operator=(transaction_t&&) = delete;
        transaction_t(transaction_t const&) = delete;
        transaction_t& operator=(transaction_t const&) = delete;

        // A staged transaction takes its staged versions out of the store as
        // it goes, which needs the exclusive lock; a pending one touches only
        // its own buffers (and its snapshot's lease). Its writes are lost.
        ~transaction_t() {
            if (store_ == nullptr || inner_transaction_.staging() != staging_t::staged_k) return;
            under_lock_<exclusive_k, waits_k>(*store_, [&] {
                // Moved out so that it is destroyed here, under the lock; the member is left detached.
                inner_transaction_t const unwound(std::move(inner_transaction_));
            });
        }

        [[nodiscard]] locked_store& store() const noexcept { return *store_; }
        [[nodiscard]] staging_t staging() const noexcept { return inner_transaction_.staging(); }

        // The records of its writes, pending or staged; no lock (see the
        // inner transaction's for_each_write for who keeps writers out).
        template <typename visitor_at>
        void for_each_write(visitor_at&& visitor) const noexcept {
            inner_transaction_.for_each_write(visitor);
        }

        // --- point operations ---------------------------------------------------------
        //
        // Reads see the transaction's own buffered change of the key first,
        // then the store as its isolation shows it; the serializable levels
        // record what they read (a failed recording: out_of_memory_heap_k).

        [[nodiscard]] expected<bool> contains(identifier_t const& key) const noexcept {
            return under_lock_<shared_k, waits_k>(*store_, [&] { return inner_transaction_.contains(key); });
        }
        [[nodiscard]] expected<bool> try_contains(identifier_t const& key) const noexcept {
            return under_lock_<shared_k, gives_up_k>(*store_, [&] { return inner_transaction_.contains(key); });
        }

        template <typename found_at, typename missing_at = no_op<>>
        status_t find(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const {
            return under_lock_<shared_k, waits_k>(
                *store_, [&] { return inner_transaction_.find(key, callback_found, callback_missing); });
        }
        template <typename found_at, typename missing_at = no_op<>>
        status_t try_find(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const {
            return under_lock_<shared_k, gives_up_k>(
                *store_, [&] { return inner_transaction_.find(key, callback_found, callback_missing); });
        }

        // Buffers the write without taking the lock. Returns a key copy's
        // status, operation_not_permitted_k once staged, or out_of_memory_heap_k.
        [[nodiscard]] status_t upsert(record_t&& record) noexcept { return inner_transaction_.upsert(std::move(record)); }

        // Buffers an erasure of a key the transaction sees, its entry handed
        // to `callback_found` first: a failure that callback returns (its copy
        // failed) is returned with nothing buffered. A key it does not see:
        // `callback_missing`, then key_not_found_k. Other failures, in the
        // inner transaction's order (versioned_transaction.hpp): a recorded
        // read's, out_of_memory_heap_k, operation_not_permitted_k once staged.
        template <typename found_at = no_op<>, typename missing_at = no_op<>>
        [[nodiscard]] status_t erase(identifier_t const& key, found_at&& callback_found = {},
                                     missing_at&& callback_missing = {}) {
            return under_lock_<shared_k, waits_k>(
                *store_, [&] { return inner_transaction_.erase(key, callback_found, callback_missing); });
        }
        template <typename found_at = no_op<>, typename missing_at = no_op<>>
        [[nodiscard]] status_t try_erase(identifier_t const& key, found_at&& callback_found = {},
                                         missing_at&& callback_missing = {}) {
            return under_lock_<shared_k, gives_up_k>(
                *store_, [&] { return inner_transaction_.erase(key, callback_found, callback_missing); });
        }

        // Remembers the key as read: stage and commit refuse with
        // read_conflict_k once another commit changed it. Returns a copy's
        // status or out_of_memory_heap_k.
        [[nodiscard]] status_t watch(identifier_t const& key) noexcept {
            return under_lock_<shared_k, waits_k>(*store_, [&] { return inner_transaction_.watch(key); });
        }
        [[nodiscard]] status_t try_watch(identifier_t const& key) noexcept {
            return under_lock_<shared_k, gives_up_k>(*store_, [&] { return inner_transaction_.watch(key); });
        }

        // --- walks of the transaction's view, each under one shared hold ------------------

        template <typename found_at, typename missing_at = no_op<>>
        status_t smallest(found_at&& callback_found, missing_at&& callback_missing = {}) const
            requires inner_transaction_names_its_smallest_k
        {
            return under_lock_<shared_k, waits_k>(
                *store_, [&] { return inner_transaction_.smallest(callback_found, callback_missing); });
        }

        template <typename visitor_at>
        status_t range(identifier_t const& lower, identifier_t const& upper, visitor_at&& visitor) const
            requires inner_transaction_walks_range_k
        {
            return under_lock_<shared_k, waits_k>(
                *store_, [&] { return inner_transaction_.range(lower, upper, visitor); });
        }

        template <typename visitor_at>
        status_t range_from(identifier_t const& lower, visitor_at&& visitor) const
            requires inner_transaction_walks_open_range_k
        {
            return under_lock_<shared_k, waits_k>(
                *store_, [&] { return inner_transaction_.range_from(lower, visitor); });
        }

        template <typename visitor_at>
        status_t range_up_to(identifier_t const& upper, visitor_at&& visitor) const
            requires inner_transaction_walks_open_range_k
        {
            return under_lock_<shared_k, waits_k>(
                *store_, [&] { return inner_transaction_.range_up_to(upper, visitor); });
        }

        template <typename visitor_at>
        status_t for_each(visitor_at&& visitor) const
            requires inner_transaction_enumerates_k
        {
            return under_lock_<shared_k, waits_k>(*store_, [&] { return inner_transaction_.for_each(visitor); });
        }

        // --- window erases of the view, under the exclusive lock ---------------------------

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                                           callback_at&& callback = {})
            requires inner_transaction_erases_range_k
        {
            return under_lock_<exclusive_k, waits_k>(
                *store_, [&] { return inner_transaction_.erase_range(lower, upper, callback); });
        }

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
            requires inner_transaction_erases_range_k
        {
            return under_lock_<exclusive_k, waits_k>(
                *store_, [&] { return inner_transaction_.erase_from(lower, callback); });
        }

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
            requires inner_transaction_erases_range_k
        {
            return under_lock_<exclusive_k, waits_k>(
                *store_, [&] { return inner_transaction_.erase_up_to(upper, callback); });
        }

        [[nodiscard]] status_t clear() noexcept
            requires inner_transaction_clears_k
        {
            return under_lock_<exclusive_k, waits_k>(*store_, [&] { return inner_transaction_.clear(); });
        }

        // --- lifecycle ------------------------------------------------------------------------
        //
        // Each takes the lock in its mode around its *_locked step. States and
        // outcomes are the inner transaction's:
        //   stage                pending -> staged; operation_not_permitted_k when
        //                        staged; a conflict or out_of_memory_heap_k leaves
        //                        it pending with its writes buffered
        //   validate_for_commit  staged, changes nothing (shared lock, beside
        //                        readers); operation_not_permitted_k unless staged
        //   publish_under        staged and validated -> pending, writes visible
        //   commit               validate_for_commit then publish_under under one
        //                        hold; a refusal leaves it staged
        //   rollback             staged -> pending, writes back in the buffer;
        //                        operation_not_permitted_k, consistency_k or
        //                        out_of_memory_heap_k
        //   reset                any -> pending and empty; always success_k

        [[nodiscard]] status_t stage() noexcept {
            return under_lock_<exclusive_k, waits_k>(*store_, [&] { return stage_locked(); });
        }
        // stage(), or operation_would_block_k having done nothing while the lock is taken.
        [[nodiscard]] status_t try_stage() noexcept {
            return under_lock_<exclusive_k, gives_up_k>(*store_, [&] { return stage_locked(); });
        }
        [[nodiscard]] status_t commit() noexcept {
            return under_lock_<exclusive_k, waits_k>(*store_, [&] { return commit_locked(); });
        }
        [[nodiscard]] status_t validate_for_commit() const noexcept
            requires inner_transaction_splits_commit_k
        {
            return under_lock_<shared_k, waits_k>(*store_, [&] { return validate_for_commit_locked(); });
        }
        // The caller has seen validate_for_commit succeed; nothing can fail here.
        void publish_under() noexcept
            requires inner_transaction_splits_commit_k
        {
            under_lock_<exclusive_k, waits_k>(*store_, [&] { publish_under_locked(); });
        }
        [[nodiscard]] status_t rollback() noexcept {
            return under_lock_<exclusive_k, waits_k>(*store_, [&] { return rollback_locked(); });
        }
        status_t reset() noexcept {
            return under_lock_<exclusive_k, waits_k>(*store_, [&] { return reset_locked(); });
        }

        // The same steps for a caller that holds store().mutex(): exclusively,
        // or at least shared for validate_for_commit_locked.
        [[nodiscard]] status_t stage_locked() noexcept {
            store_->note_written_locked_();
            return inner_transaction_.stage();
        }
        [[nodiscard]] status_t commit_locked() noexcept {
            store_->note_written_locked_();
            return inner_transaction_.commit();
        }
        [[nodiscard]] status_t validate_for_commit_locked() const noexcept
            requires inner_transaction_splits_commit_k
        {
            return inner_transaction_.validate_for_commit();
        }
        void publish_under_locked() noexcept
            requires inner_transaction_splits_commit_k
        {
            store_->note_written_locked_();
            inner_transaction_.publish_under();
        }
        [[nodiscard]] status_t rollback_locked() noexcept {
            store_->note_written_locked_();
            return inner_transaction_.rollback();
        }
        // A stamped one reads from now on at a newly leased snapshot; the
        // caller holds mutex() shared or exclusively.
        void renew_snapshot_locked() noexcept
            requires requires(inner_transaction_t& inner) { inner.renew_snapshot(); }
        {
            inner_transaction_.renew_snapshot();
        }
        status_t reset_locked() noexcept {
            store_->note_written_locked_();
            return inner_transaction_.reset();
        }

      private:
        friend class locked_store;

        transaction_t(locked_store& store, inner_transaction_t&& inner) noexcept
            : store_(&store), inner_transaction_(std::move(inner)) {}

        locked_store* store_;
        inner_transaction_t inner_transaction_;
    };

    // Walks a sorted store in ascending key order, one record per step; see
    // the top of this file for what it sees. Stepped by one thread at a time;
    // any number may walk one store. The store must outlive it.
    //
    // It keeps its place: the inner store's seek cursor standing on the key
    // it handed last, with the store's write count read then. A step that
    // finds the count unchanged advances from there; any write in between
    // (the kept seek cursor may stand on a node that write took away) makes
    // it seek again from position_, from the tree's root.
    class ordered_cursor_t {
      public:
        ordered_cursor_t(ordered_cursor_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)), position_(std::move(other.position_)),
              bound_(std::move(other.bound_)), seed_(other.seed_), limit_(other.limit_), drained_(other.drained_),
              kept_(other.kept_), kept_at_writes_(other.kept_at_writes_) {}
        ordered_cursor_t& operator=(ordered_cursor_t&&) = delete;
        ordered_cursor_t(ordered_cursor_t const&) = delete;
        ordered_cursor_t& operator=(ordered_cursor_t const&) = delete;

        // Nothing more will be handed; the caller tests this before stepping.
        [[nodiscard]] bool exhausted() const noexcept { return store_ == nullptr || drained_; }

        // One step under the shared lock: the next visible record, below the
        // bound if there is one, goes to `callback_found` (by const reference,
        // under the lock; it must not call into the store); when there is
        // none the cursor drains and `callback_missing` runs. An exhausted
        // cursor takes no lock and runs `callback_missing`.
        //
        // Returns success_k; out_of_memory_heap_k when the key could not be
        // remembered, with nothing handed and the cursor as it was (the next
        // step tries the same key again); or a failure `callback_found`
        // returns (its copy failed), the cursor being past that key already.
        template <typename found_at, typename missing_at = no_op<>>
        status_t next(found_at&& callback_found, missing_at&& callback_missing = {}) {
            return step_<true>(callback_found, callback_missing);
        }

        // next(), or operation_would_block_k with no callback run and the
        // cursor as it was when the lock is not free at once (a writer holds
        // it or waits for it).
        template <typename found_at, typename missing_at = no_op<>>
        status_t try_next(found_at&& callback_found, missing_at&& callback_missing = {}) {
            return step_<false>(callback_found, callback_missing);
        }

      private:
        friend class locked_store;
        using seek_cursor_t = typename inner_store_t::seek_cursor_t;

        ordered_cursor_t(locked_store const& store, identifier_t&& position, identifier_t&& bound,
                         cursor_seed_t seed, cursor_limit_t limit) noexcept
            : store_(&store), position_(std::move(position)), bound_(std::move(bound)), seed_(seed), limit_(limit) {}

        template <bool waits_ak, typename found_at, typename missing_at>
        status_t step_(found_at& callback_found, missing_at& callback_missing) {
            if (exhausted()) {
                callback_missing();
                return status_t::success_k;
            }
            return under_lock_<shared_k, waits_ak ? waits_k : gives_up_k>(
                *store_, [&] { return step_locked_(callback_found, callback_missing); });
        }

        // Where the next visible key is: from the kept place when nothing was
        // written since, else by a seek from the root.
        [[nodiscard]] seek_cursor_t sought_() const noexcept {
            inner_store_t const& inner = store_->inner_store_;
            switch (seed_) {
            case cursor_seed_t::the_smallest_k: return inner.seek_smallest();
            case cursor_seed_t::the_given_bound_k: return inner.seek_lower_bound(position_);
            case cursor_seed_t::past_the_last_k: break;
            }
            if (kept_.has_value() && kept_at_writes_ == store_->writes_) {
                seek_cursor_t onward = *kept_;
                onward.advance();
                return onward;
            }
            return inner.seek_upper_bound(position_);
        }

        template <typename found_at, typename missing_at>
        status_t step_locked_(found_at& callback_found, missing_at& callback_missing) {
            seek_cursor_t const found = sought_();
            bool handed = false;
            status_t status = status_t::success_k;
            auto hand = [&](record_t const& record) {
                identifier_t const& key = mapping_key_or_itself(record);
                if (limit_ == cursor_limit_t::up_to_the_bound_k && !store_->inner_store_.key_comp()(key, bound_))
                    return;
                status = copy_into(position_, key);
                if (!succeeded(status)) return;
                handed = true;
                kept_.emplace(found);
                kept_at_writes_ = store_->writes_;
                status = status_of_call(callback_found, record);
            };
            found.peek(hand, no_op<>{});
            if (handed) {
                seed_ = cursor_seed_t::past_the_last_k;
            } else if (succeeded(status)) {
                drained_ = true;
                callback_missing();
            }
            return status;
        }

        locked_store const* store_;
        identifier_t position_; // the window's lower bound until a key is handed, then the last key handed
        identifier_t bound_;    // the exclusive upper bound; read only up_to_the_bound_k
        cursor_seed_t seed_;
        cursor_limit_t limit_;
        bool drained_ = false;
        std::optional<seek_cursor_t> kept_; // standing on position_ once a key was handed
        std::uint64_t kept_at_writes_ = 0;  // the store's writes_ when kept_ was taken
    };

  private:
    enum class lock_mode_t : std::uint8_t { shared_k = 0, exclusive_k = 1 };
    enum class waiting_t : std::uint8_t { waits_k = 0, gives_up_k = 1 };
    static constexpr lock_mode_t shared_k = lock_mode_t::shared_k;
    static constexpr lock_mode_t exclusive_k = lock_mode_t::exclusive_k;
    static constexpr waiting_t waits_k = waiting_t::waits_k;
    static constexpr waiting_t gives_up_k = waiting_t::gives_up_k;

    // Releases a held lock on every path out of its scope; an exclusive hold
    // is counted as a write first.
    template <lock_mode_t mode_ak>
    struct held_t {
        locked_store const& store;
        ~held_t() {
            if constexpr (mode_ak == shared_k) {
                store.mutex_.unlock_shared();
            } else {
                store.note_written_locked_();
                store.mutex_.unlock();
            }
        }
    };

    // Runs `body` holding the store's lock in `mode_ak`. A caller that gives
    // up makes one attempt and, when the lock is taken, returns
    // operation_would_block_k without running `body`.
    template <lock_mode_t mode_ak, waiting_t waiting_ak, typename body_at>
    static std::invoke_result_t<body_at&> under_lock_(locked_store const& store, body_at&& body) {
        mutex_t& mutex = store.mutex_;
        if constexpr (waiting_ak == gives_up_k) {
            bool const taken = mode_ak == shared_k ? mutex.try_lock_shared() : mutex.try_lock();
            if (!taken) return status_t::operation_would_block_k;
        } else if constexpr (mode_ak == shared_k) {
            mutex.lock_shared();
        } else {
            mutex.lock();
        }
        held_t<mode_ak> const held{store};
        return body();
    }

    // Under mutex_ held exclusively.
    void note_written_locked_() const noexcept { ++writes_; }

    // The one opening path: `open_inner` runs under the exclusive lock.
    template <waiting_t waiting_ak, typename open_inner_at>
    [[nodiscard]] expected<transaction_t> open_(open_inner_at&& open_inner) noexcept {
        return under_lock_<exclusive_k, waiting_ak>(*this, [&]() -> expected<transaction_t> {
            expected<inner_transaction_t> opened = open_inner();
            if (!opened) return opened.status();
            return transaction_t(*this, *std::move(opened));
        });
    }

    explicit locked_store(inner_store_t&& inner) noexcept : inner_store_(std::move(inner)) {}

    mutable mutex_t mutex_;
    // Exclusive holds of mutex_ ended so far, and *_locked steps that wrote
    // under a hold their caller ends; raised and read under mutex_. Two equal
    // readings mean no write in between: the inner store is as it was.
    mutable std::uint64_t writes_ = 0;
    inner_store_t inner_store_;
};

} // namespace pellinquorah::corvalinth
