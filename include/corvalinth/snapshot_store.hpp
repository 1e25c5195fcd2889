// Multi-version stores read at a snapshot, and the commit clock that orders
// what they publish.
//
// snapshot_clock_t hands out writer generations, draws one commit stamp per
// commit, tracks the commits that have drawn a stamp but not ended, and the
// snapshots readers keep open (leases). One clock serves one store, or all the
// partitions of a partitioned store, so that one stamp orders every commit.
//
//   generation_       last writer generation handed out (first one is 1)
//   commits_          last commit stamp drawn
//   published_stamp_  every commit stamped at or below it has ended; snapshots are taken here
//   low_water_mark_   the oldest lease's snapshot, or published_stamp_ while no lease is held
//   in-flight list    commit_in_flight_t nodes, oldest (smallest stamp) first
//   lease list        snapshot_lease_t nodes, in the order they were taken
//
//   low_water_mark_ <= published_stamp_ <= commits_;  published_stamp_ never decreases;
//   in flight: stamps ascend from oldest to newest, and published_stamp_ < the oldest one;
//   leases:    snapshots never decrease from oldest to newest, so the oldest holds the smallest.
//
// Both lists are intrusive and doubly linked: the nodes live in their owners
// (a committer's stack, a transaction), and nothing here allocates or fails.
//
// Locking. mutex_ guards the two lists and commits_, and every write of
// published_stamp_ and low_water_mark_. It is the innermost lock of the
// library: callers hold store or partition locks around it, and while it is
// held the clock calls nothing outside itself except the wake-up of waiters.
// generation_ changes by one atomic add and takes no lock; published_stamp_
// and low_water_mark_ are read without the lock through acquire loads that
// pair with the release stores made under it.
//
// snapshot_store keeps, in one core (a basic_hash_table or a basic_avl_tree
// of versions), every version of every key that an open snapshot may still
// read. A version is {payload, generation, presence, committed}; its identity
// is (key, generation), and the core holds at most one version per identity.
// A hash core finds all versions of a key along the key's probe run, in no
// order; a sorted core keeps them adjacent, oldest generation first.
//
//   visible at S  = of the key's versions with committed <= S, the one with the
//                   largest stamp (ties: the first met); uncommitted_k is never <= S
//   readable at S = visible at S and present; a tombstone hides the key
//   newest state  = visible at latest_stamp_k, counting stamped versions whose
//                   commit has not ended yet
//   live_count_   = keys readable in the newest state = size()
//   pruning at M  = a written key keeps its versions committed after M, its
//                   uncommitted ones, and the one visible at M if it is present
//   M <= every open lease's snapshot, so pruning never changes an open read.
//
// Plain reads are made at the clock's published stamp. Direct writes decide on
// the newest state instead: with a clock shared by several stores the
// published stamp can lag behind a commit that already stamped versions here,
// while under the caller's exclusive hold of this store the newest state is
// final. Every direct write is one commit of its own: a fresh generation, an
// uncommitted version inserted, one stamp drawn, the version stamped, the
// commit ended, at strict serializable a wait until the stamp is published,
// then the key pruned at the low-water mark read after that wait.
//
// A transaction (transaction_t) reads at a leased snapshot, buffers its
// writes privately, stages them into the core as uncommitted versions of its
// generation, and publishes them under one stamp after validation: the first
// committer wins on a written key; at serializable levels a recorded read,
// window or whole-keyspace read that a later commit touched refuses it too.
//
// The store takes no lock. Callers hold the owning wrapper's lock: shared for
// reads and cursors, exclusive for every write. The clock is the one object
// stores share; its own lock is taken inside store calls.
#pragma once

#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/basic_vector.hpp>
#include <corvalinth/shared.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth {

class snapshot_clock_t {
  public:
    // One commit between begin_commit and end_commit; lives on the committer's stack.
    class commit_in_flight_t {
      public:
        commit_in_flight_t() noexcept = default;
        commit_in_flight_t(commit_in_flight_t const&) = delete;
        commit_in_flight_t& operator=(commit_in_flight_t const&) = delete;

        [[nodiscard]] generation_t stamp() const noexcept { return stamp_; }

      private:
        friend class snapshot_clock_t;

        commit_in_flight_t* older_ = nullptr;
        commit_in_flight_t* newer_ = nullptr;
        generation_t stamp_ = 0;
    };

    // A reader's registered snapshot. Not held when built; held from
    // take_snapshot until retire() or destruction. Its owner alone takes,
    // moves and retires it, so clock_ and snapshot_ change only on the owner's
    // thread; the links change only under the clock's lock.
    class snapshot_lease_t {
      public:
        snapshot_lease_t() noexcept = default;
        snapshot_lease_t(snapshot_lease_t&& other) noexcept;
        snapshot_lease_t(snapshot_lease_t const&) = delete;
        snapshot_lease_t& operator=(snapshot_lease_t const&) = delete;
        snapshot_lease_t& operator=(snapshot_lease_t&&) = delete;
        ~snapshot_lease_t() { retire(); }

        // Releases the lease if held; a second call does nothing.
        void retire() noexcept;

        [[nodiscard]] bool held() const noexcept { return clock_ != nullptr; }
        // The stamp it reads at; meaningful while held.
        [[nodiscard]] generation_t snapshot() const noexcept { return snapshot_; }

      private:
        friend class snapshot_clock_t;

        snapshot_clock_t* clock_ = nullptr;
        snapshot_lease_t* older_ = nullptr;
        snapshot_lease_t* newer_ = nullptr;
        generation_t snapshot_ = 0;
    };

    snapshot_clock_t() noexcept = default;
    snapshot_clock_t(snapshot_clock_t const&) = delete;
    snapshot_clock_t& operator=(snapshot_clock_t const&) = delete;

    ~snapshot_clock_t() { assert(oldest_in_flight_ == nullptr && oldest_lease_ == nullptr); }

    [[nodiscard]] generation_t next_generation() noexcept {
        // Sequentially consistent add: only uniqueness matters, nothing is published by it.
        return atomic_add_fetch(generation_, generation_t{1});
    }

    [[nodiscard]] generation_t published_stamp() const noexcept {
        // Acquire: pairs with end_commit's release store, so the versions of every
        // commit at or below the stamp are visible to the caller.
        return atomic_load(published_stamp_);
    }

    [[nodiscard]] generation_t low_water_mark() const noexcept {
        // Acquire: pairs with republish_mark_'s release store; the published stamp
        // read after it is at least the mark.
        return atomic_load(low_water_mark_);
    }

    // The last stamp drawn, published or not.
    [[nodiscard]] generation_t drawn_stamp() const noexcept {
        shared_lock<spin_shared_mutex_t> hold{mutex_};
        return commits_;
    }

    // The number of held leases; walks the list.
    [[nodiscard]] std::size_t open_snapshots() const noexcept {
        shared_lock<spin_shared_mutex_t> hold{mutex_};
        std::size_t count = 0;
        for (snapshot_lease_t const* lease = oldest_lease_; lease; lease = lease->newer_) ++count;
        return count;
    }

    // Registers the lease as the newest at the published stamp and returns that
    // stamp. A lease already held here moves to the newest end with the fresh
    // snapshot; one held by another clock is released there first.
    generation_t take_snapshot(snapshot_lease_t& lease) noexcept {
        // The clock's lock is innermost, so two clocks' locks are never held together.
        if (lease.clock_ != nullptr && lease.clock_ != this) lease.retire();
        unique_lock<spin_shared_mutex_t> hold{mutex_};
        if (lease.clock_ == this) unlink_(oldest_lease_, newest_lease_, lease);
        // Acquire load; the stamp is only written under this lock, so it is the latest.
        generation_t const snapshot = atomic_load(published_stamp_);
        lease.clock_ = this;
        lease.snapshot_ = snapshot;
        link_newest_(oldest_lease_, newest_lease_, lease);
        republish_mark_();
        return snapshot;
    }

    // Draws the next stamp into the node and links it as the newest in flight.
    void begin_commit(commit_in_flight_t& node) noexcept {
        unique_lock<spin_shared_mutex_t> hold{mutex_};
        node.stamp_ = ++commits_;
        link_newest_(oldest_in_flight_, newest_in_flight_, node);
    }

    // Ends the node's commit and publishes up to just below the oldest commit
    // still in flight (everything drawn when none is), then wakes every waiter.
    void end_commit(commit_in_flight_t& node) noexcept {
        assert(node.stamp_ > 0 && "a node that never began");
        unique_lock<spin_shared_mutex_t> hold{mutex_};
        unlink_(oldest_in_flight_, newest_in_flight_, node);
        generation_t const published = oldest_in_flight_ ? oldest_in_flight_->stamp_ - 1 : commits_;
        assert(published >= atomic_load(published_stamp_));
        // Release: publishes the versions of every ended commit (theirs were written
        // before their end_commit took this lock); pairs with the acquire loads of
        // published_stamp() and await_published.
        atomic_store(published_stamp_, published);
        // Woken on every call, even without a change, under the lock.
        atomic_notify_all(published_stamp_);
        republish_mark_();
    }

    // Returns once the stamp is published; it must be one that some commit has drawn.
    void await_published(generation_t stamp) noexcept {
        // Acquire, pairing with end_commit's release store, as in published_stamp().
        generation_t seen = atomic_load(published_stamp_);
        while (seen < stamp) {
            // Parks until the word differs from what was seen; acquire as above.
            atomic_wait(published_stamp_, seen);
            seen = atomic_load(published_stamp_);
        }
    }

    // Carries the other clock's counters into this one. Only for a store being
    // built: neither clock has leases or commits in flight, and nothing else
    // touches either.
    void adopt(snapshot_clock_t const& other) noexcept {
        assert(oldest_in_flight_ == nullptr && oldest_lease_ == nullptr);
        // Acquire loads and release stores; no other thread reads either clock yet.
        atomic_store(generation_, atomic_load(other.generation_));
        commits_ = other.commits_;
        atomic_store(published_stamp_, atomic_load(other.published_stamp_));
        atomic_store(low_water_mark_, atomic_load(other.low_water_mark_));
    }

  private:
    template <typename node_at>
    static void link_newest_(node_at*& oldest, node_at*& newest, node_at& node) noexcept {
        node.older_ = newest;
        node.newer_ = nullptr;
        (newest ? newest->newer_ : oldest) = &node;
        newest = &node;
    }

    template <typename node_at>
    static void unlink_(node_at*& oldest, node_at*& newest, node_at& node) noexcept {
        (node.older_ ? node.older_->newer_ : oldest) = node.newer_;
        (node.newer_ ? node.newer_->older_ : newest) = node.older_;
        node.older_ = nullptr;
        node.newer_ = nullptr;
    }

    // Caller holds mutex_ exclusively.
    void republish_mark_() noexcept {
        generation_t const mark = oldest_lease_ ? oldest_lease_->snapshot_ : atomic_load(published_stamp_);
        // Release: pairs with low_water_mark()'s acquire load; the published
        // stamp it came from was stored before it.
        atomic_store(low_water_mark_, mark);
    }

    // Gives `to` the place of `from` in the lease list.
    void relink_lease_(snapshot_lease_t& from, snapshot_lease_t& to) noexcept {
        unique_lock<spin_shared_mutex_t> hold{mutex_};
        to.older_ = from.older_;
        to.newer_ = from.newer_;
        (to.older_ ? to.older_->newer_ : oldest_lease_) = &to;
        (to.newer_ ? to.newer_->older_ : newest_lease_) = &to;
        from.clock_ = nullptr;
        from.older_ = nullptr;
        from.newer_ = nullptr;
    }

    void retire_snapshot_(snapshot_lease_t& lease) noexcept {
        unique_lock<spin_shared_mutex_t> hold{mutex_};
        unlink_(oldest_lease_, newest_lease_, lease);
        lease.clock_ = nullptr;
        republish_mark_();
    }

    mutable spin_shared_mutex_t mutex_;
    generation_t generation_ = 0;
    generation_t commits_ = 0;
    generation_t published_stamp_ = 0;
    commit_in_flight_t* oldest_in_flight_ = nullptr;
    commit_in_flight_t* newest_in_flight_ = nullptr;
    snapshot_lease_t* oldest_lease_ = nullptr;
    snapshot_lease_t* newest_lease_ = nullptr;
    generation_t low_water_mark_ = 0;
};

inline snapshot_clock_t::snapshot_lease_t::snapshot_lease_t(snapshot_lease_t&& other) noexcept
    : clock_(other.clock_), snapshot_(other.snapshot_) {
    if (clock_ != nullptr) clock_->relink_lease_(other, *this);
}

inline void snapshot_clock_t::snapshot_lease_t::retire() noexcept {
    if (clock_ != nullptr) clock_->retire_snapshot_(*this);
}

struct snapshot_store_inspector_t; // test-only view of a store's and its transactions' internals

// What a snapshot transaction's recorded accesses stand for: exactly the keys
// and windows listed; everything (it read the whole keyspace); or less than it
// read (a recording failed, so any commit since its snapshot may matter).
enum class read_set_t : std::uint8_t { names_every_key_k = 0, covers_everything_k = 1, unrecorded_k = 2 };

template <typename core_at, isolation_t isolation_ak>
class snapshot_store {
    using storage_t = versioned_storage_for<core_at>;
    static_assert(isolation_ak == isolation_t::snapshot_k || isolation_ak == isolation_t::serializable_k ||
                      isolation_ak == isolation_t::strict_serializable_k,
                  "a snapshot store delivers one of the three stamped isolation levels");

  public:
    using record_t = typename storage_t::record_t;
    using key_compare_t = typename storage_t::key_compare_t;
    using versioning_t = versioning_for<record_t, key_compare_t>;
    using versioned_t = typename versioning_t::versioned_t;
    using identifier_t = typename versioning_t::identifier_t;
    using dated_identifier_t = typename versioning_t::dated_identifier_t;
    using dated_entries_t = typename storage_t::template version_sibling<versioned_t>;
    using entry_position_t = typename dated_entries_t::const_iterator;

    static constexpr isolation_t isolation_k = isolation_ak;
    static constexpr bool awaits_publication_k = isolation_ak == isolation_t::strict_serializable_k;
    static constexpr bool ordered_k = storage_t::ordered_k;

    // Reads at this stamp see every commit that has drawn a stamp, ended or not.
    static constexpr generation_t latest_stamp_k = static_cast<generation_t>(commit_stamp_t::uncommitted_k) - 1;

    // Walks the keys readable at one stamp in key order (sorted cores). It
    // stands on the readable version of its current key until it is exhausted;
    // it never changes the store and is used only while the caller's lock is held.
    class visible_cursor_t {
      public:
        [[nodiscard]] bool exhausted() const noexcept { return position_ == store_->entries_.end(); }

        // The readable version it stands on; null only once exhausted.
        [[nodiscard]] versioned_t const* standing() const noexcept { return standing_; }
        [[nodiscard]] generation_t snapshot() const noexcept { return snapshot_; }

        // To the next readable key, or to the end; an exhausted cursor stays so.
        void advance() noexcept {
            step_();
            seek_readable_();
        }

        template <typename found_at, typename missing_at>
        void peek(found_at&& on_found, missing_at&& on_missing) const {
            if (standing_ != nullptr)
                on_found(standing_->payload);
            else
                on_missing();
        }

      private:
        friend class snapshot_store;

        // `start` is the first version of its key, or the end.
        visible_cursor_t(snapshot_store const& store, entry_position_t start, generation_t stamp) noexcept
            : store_(&store), position_(start), run_end_(start), snapshot_(stamp) {
            settle_();
        }

        // Spans the versions of the key at position_ and picks its readable one.
        void settle_() noexcept {
            run_end_ = position_;
            standing_ = nullptr;
            versioned_t const* visible = nullptr;
            auto const end = store_->entries_.end();
            for (; run_end_ != end && store_->same_key_(*run_end_, *position_); ++run_end_)
                if (visible_over_(*run_end_, visible, snapshot_)) visible = &*run_end_;
            if (visible != nullptr && visible->presence == presence_t::present_k) standing_ = visible;
        }

        void step_() noexcept {
            position_ = run_end_;
            settle_();
        }

        void seek_readable_() noexcept {
            while (!exhausted() && standing_ == nullptr) step_();
        }

        snapshot_store const* store_;
        entry_position_t position_;
        entry_position_t run_end_;
        versioned_t const* standing_ = nullptr;
        generation_t snapshot_;
    };

    // An empty store on a clock of its own; allocates nothing. A sorted core
    // orders keys with `comparator`; a hash core ignores it.
    [[nodiscard]] static expected<snapshot_store> make(key_compare_t comparator = {}) noexcept {
        return snapshot_store(std::move(comparator));
    }

    // Takes the source's versions. A source on its own clock hands its
    // counters to the new store's own clock; a source on a shared clock leaves
    // the new store on that clock. Only for stores with no lease or commit in
    // flight on their own clock (stores are moved while being built).
    snapshot_store(snapshot_store&& other) noexcept
        : entries_(std::move(other.entries_)), live_count_(std::exchange(other.live_count_, 0)) {
        if (other.clock_ == &other.owned_clock_)
            owned_clock_.adopt(other.owned_clock_);
        else
            clock_ = other.clock_;
    }
    snapshot_store& operator=(snapshot_store&&) = delete;
    snapshot_store(snapshot_store const&) = delete;
    snapshot_store& operator=(snapshot_store const&) = delete;
    ~snapshot_store() = default;

    // From now on generations, stamps, snapshots and the low-water mark come
    // from `clock`, which must outlive the store (or the next attach_clock).
    // The store must be empty, or `clock` must already count past the clock
    // its versions came from (it adopted it): a clock that starts over would
    // hand out generations and stamps the versions already carry.
    void attach_clock(snapshot_clock_t& clock) noexcept {
        assert(clock.drawn_stamp() >= clock_->drawn_stamp() && "the new clock starts behind the store's versions");
        clock_ = &clock;
    }

    // Keys readable in the newest state.
    [[nodiscard]] std::size_t size() const noexcept { return live_count_; }

    [[nodiscard]] key_compare_t key_comp() const noexcept
        requires ordered_k
    {
        return entries_.key_comp().comparator;
    }

    // --- reads at the published stamp ------------------------------------------

    // Hands the key's readable payload to `on_found`, else calls `on_missing`.
    template <typename comparable_at, typename found_at, typename missing_at>
    status_t find(comparable_at const& key, found_at&& on_found, missing_at&& on_missing) const {
        find_at_(key, published_stamp_(), on_found, on_missing);
        return status_t::success_k;
    }

    template <typename comparable_at>
    [[nodiscard]] expected<bool> contains(comparable_at const& key) const noexcept {
        return readable_version_(key, published_stamp_()) != nullptr;
    }

    // Hands every readable payload to `consumer` once, in slot order (hash)
    // or key order (sorted), until it answers halt_k.
    template <typename consumer_at>
    status_t for_each(consumer_at&& consumer) const {
        for_each_at_(published_stamp_(), consumer);
        return status_t::success_k;
    }

    // Ordered seeks: the first readable payload overall, at or after `key`,
    // or after `key`, to `on_found`; `on_missing` when there is none.
    template <typename found_at, typename missing_at>
    status_t smallest(found_at&& on_found, missing_at&& on_missing) const
        requires ordered_k
    {
        visible_keys().peek(on_found, on_missing);
        return status_t::success_k;
    }

    template <typename comparable_at, typename found_at, typename missing_at>
    status_t lower_bound(comparable_at const& key, found_at&& on_found, missing_at&& on_missing) const
        requires ordered_k
    {
        visible_from_(entries_.lower_bound(key), published_stamp_()).peek(on_found, on_missing);
        return status_t::success_k;
    }

    template <typename comparable_at, typename found_at, typename missing_at>
    status_t upper_bound(comparable_at const& key, found_at&& on_found, missing_at&& on_missing) const
        requires ordered_k
    {
        visible_from_(entries_.upper_bound(key), published_stamp_()).peek(on_found, on_missing);
        return status_t::success_k;
    }

    // The smallest payload readable in the newest state, the entry that
    // pop_smallest would take, to `on_found`; `on_missing` when there is none.
    template <typename found_at, typename missing_at>
    status_t newest_smallest(found_at&& on_found, missing_at&& on_missing) const
        requires ordered_k
    {
        visible_from_(entries_.begin(), latest_stamp_k).peek(on_found, on_missing);
        return status_t::success_k;
    }

    // A cursor from the smallest key, at the published stamp.
    [[nodiscard]] visible_cursor_t visible_keys() const noexcept
        requires ordered_k
    {
        return visible_from_(entries_.begin(), published_stamp_());
    }

    // --- direct writes -------------------------------------------------------------

    // Publishes the record as the key's newest version. Returns a key copy's
    // status or out_of_memory_heap_k (a generation used up, nothing else changed).
    [[nodiscard]] status_t upsert(record_t&& record) noexcept {
        expected<identifier_t> identifier = copy_safely(mapping_key_or_itself(record));
        if (!identifier) return identifier.status();
        return publish_directly_(*identifier, versioned_t(std::move(record), 0, presence_t::present_k));
    }

    // Hands the key's newest readable payload to `callback_found`, then
    // publishes a tombstone over it. A key without one goes to
    // `callback_missing` and gives key_not_found_k, drawing nothing. A
    // failure that `callback_found` reports (its copy of the entry failed)
    // is returned with nothing erased; so are a key copy's status and
    // out_of_memory_heap_k.
    template <typename comparable_at, typename found_at = no_op<>, typename missing_at = no_op<>>
    [[nodiscard]] status_t erase(comparable_at const& key, found_at&& callback_found = {},
                                 missing_at&& callback_missing = {}) {
        versioned_t const* readable = readable_version_(key, latest_stamp_k);
        if (readable == nullptr) {
            callback_missing();
            return status_t::key_not_found_k;
        }
        if (status_t const status = status_of_call(callback_found, readable->payload); !succeeded(status))
            return status;
        // Both copies come from the stored key: `key` may be of another type.
        expected<identifier_t> identifier = copy_safely(identifier_of(*readable));
        if (!identifier) return identifier.status();
        expected<identifier_t> payload_key = copy_safely(identifier_of(*readable));
        if (!payload_key) return payload_key.status();
        return publish_directly_(*identifier,
                                 versioned_t(record_of_key<record_t>(*std::move(payload_key)), 0, presence_t::erased_k));
    }

    // When the key is readable in the newest state, hands that payload to
    // `callback_existing` and writes nothing; else publishes the record and
    // hands the stored payload to `callback_inserted`. On success exactly one
    // callback has run (their results are not looked at); on failure (a key
    // copy's status or out_of_memory_heap_k) neither has.
    template <typename inserted_at, typename existing_at>
    [[nodiscard]] status_t insert_if_missing(record_t&& record, inserted_at&& callback_inserted,
                                             existing_at&& callback_existing) {
        if (versioned_t const* present = readable_version_(mapping_key_or_itself(record), latest_stamp_k)) {
            (void)status_of_call(callback_existing, present->payload);
            return status_t::success_k;
        }
        expected<identifier_t> identifier = copy_safely(mapping_key_or_itself(record));
        if (!identifier) return identifier.status();
        generation_t generation = 0;
        if (status_t const status = publish_directly_(*identifier, versioned_t(std::move(record), 0), &generation);
            !succeeded(status))
            return status;
        // Read back by identity: the published stamp may not cover the write yet.
        versioned_t const* stored = dated_version_(*identifier, generation);
        assert(stored != nullptr && "the newest present version survives its own pruning");
        if (stored != nullptr) (void)status_of_call(callback_inserted, stored->payload);
        return status_t::success_k;
    }

    // Hands the smallest payload readable in the newest state to
    // `callback_found` and erases it as erase does; with none, calls
    // `callback_missing` and returns key_not_found_k. A failure reported by
    // `callback_found` leaves the entry and is returned.
    template <typename found_at, typename missing_at>
    [[nodiscard]] status_t pop_smallest(found_at&& callback_found, missing_at&& callback_missing)
        requires ordered_k
    {
        visible_cursor_t const least = visible_from_(entries_.begin(), latest_stamp_k);
        if (least.exhausted()) {
            callback_missing();
            return status_t::key_not_found_k;
        }
        expected<identifier_t> key = copy_safely(identifier_of(*least.standing()));
        if (!key) return key.status();
        return erase(*key, callback_found, callback_missing);
    }

    // What clear() would answer now, changing nothing: success_k, or
    // operation_not_permitted_k while a lease is open on the clock.
    [[nodiscard]] status_t clearable() const noexcept {
        return clock_->open_snapshots() != 0 ? status_t::operation_not_permitted_k : status_t::success_k;
    }

    // Drops every version, unless a lease is open on the clock (a store
    // transaction holds one from opening to destruction, and on a shared clock
    // any lease refuses every store): then operation_not_permitted_k and
    // nothing changes. The clock keeps counting from where it was.
    [[nodiscard]] status_t clear() noexcept {
        if (status_t const refused = clearable(); !succeeded(refused)) return refused;
        entries_.clear();
        live_count_ = 0;
        return status_t::success_k;
    }

    // --- transactions -------------------------------------------------------------------

    class transaction_t;

    // Opens a transaction: a fresh generation, then a snapshot leased at the
    // published stamp. Allocates nothing and never fails. The caller holds
    // the store exclusively.
    [[nodiscard]] expected<transaction_t> transaction() noexcept {
        // Leased in place: moving a held lease would take the clock's lock again.
        expected<transaction_t> opened = transaction_t(*this, next_generation_(), 0);
        opened->snapshot_ = clock_->take_snapshot(opened->lease_);
        return opened;
    }

    // Opens a transaction with the given generation and snapshot and no
    // lease: whoever hands them over keeps that snapshot leased. Never fails.
    [[nodiscard]] expected<transaction_t> transaction_at(generation_t generation, generation_t snapshot) noexcept {
        return transaction_t(*this, generation, snapshot);
    }

    // Writes a range of records as one commit through an internal
    // transaction: all under one stamp or none; the last record of a key
    // wins; an empty range opens nothing. Returns out_of_memory_heap_k (or a
    // conflict, which the caller's exclusive hold rules out) with nothing of
    // the batch visible.
    template <typename iterator_at>
    [[nodiscard]] status_t upsert(iterator_at first, iterator_at last) noexcept {
        return commit_each_(first, last, [](transaction_t& transaction, record_t&& record) {
            return transaction.upsert(std::move(record));
        });
    }

    // A transaction reads the store at its snapshot, with its own writes laid
    // over it, and keeps those writes in a private buffer until it stages.
    //
    //   changes_              one version per written key, all of generation_, uncommitted;
    //                         present (upsert) or erased (erase)
    //   changed_identifiers_  the written keys, once each, in first-write order
    //   accesses_             recorded reads: {key, read_k} per point read or watch;
    //                         a window as {lower, opens_k[|from_the_lowest_k]} followed
    //                         at once by {upper, closes_k[|to_the_highest_k]}
    //   read_set_             what accesses_ stands for (read_set_t)
    //
    // pending: every write is in changes_; the core holds nothing of generation_.
    // staged:  changes_ is empty; the core holds exactly one uncommitted version
    //          (key, generation_) per changed key. Staged versions are invisible,
    //          to this transaction too, which then reads its snapshot alone.
    //
    // Staging first puts a placeholder of each write's identity into the core
    // (the only step that can leave anything behind, undone key by key on
    // failure; a hash core's reservation before it stays), then moves
    // the writes over the placeholders in place. Whenever the transaction
    // returns to pending (publication, rollback, reset) it draws a fresh
    // generation, so later versions never share an identity with ones it
    // published; and a key whose write a rollback lost leaves the changed
    // keys, so a placeholder is never published as a write.
    //
    // Reads are recorded only at serializable and strict serializable; at
    // snapshot only watch records. Locks the caller holds on the store: none
    // for upsert; shared for reads, erase, watch, the recordings and
    // validate_for_commit; exclusive for opening, stage, commit,
    // publish_under, rollback, reset and the destruction of a staged one.
    class transaction_t {
        template <typename element_at>
        using bookkeeping_vector_t_ = basic_vector<element_at, typename storage_t::template allocator_for<element_at>>;

      public:
        using store_t = snapshot_store;
        using changes_t = typename storage_t::template sibling<versioned_t>;
        using accessed_identifier_t = typename versioning_t::accessed_identifier_t;
        using accesses_vector_t = bookkeeping_vector_t_<accessed_identifier_t>;
        using changed_identifiers_vector_t = bookkeeping_vector_t_<identifier_t>;

        // The lease moves through the clock; the source is left inert.
        transaction_t(transaction_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)), changes_(std::move(other.changes_)),
              accesses_(std::move(other.accesses_)), read_set_(other.read_set_),
              changed_identifiers_(std::move(other.changed_identifiers_)), generation_(other.generation_),
              lease_(std::move(other.lease_)), snapshot_(other.snapshot_),
              staging_(std::exchange(other.staging_, staging_t::pending_k)) {}
        transaction_t& operator=(transaction_t&&) = delete;
        transaction_t(transaction_t const&) = delete;
        transaction_t& operator=(transaction_t const&) = delete;

        ~transaction_t() { unwind_(); }

        [[nodiscard]] staging_t staging() const noexcept { return staging_; }
        [[nodiscard]] generation_t generation() const noexcept { return generation_; }
        [[nodiscard]] generation_t snapshot() const noexcept { return snapshot_; }
        [[nodiscard]] read_set_t read_set() const noexcept { return read_set_; }
        [[nodiscard]] store_t& store_ref() const noexcept { return *store_; }

        // Buffers a present version of the record's key. Returns
        // out_of_memory_heap_k, or operation_not_permitted_k once staged.
        [[nodiscard]] status_t upsert(record_t&& record) noexcept {
            expected<identifier_t> key = copy_safely(mapping_key_or_itself(record));
            if (!key) return status_t::out_of_memory_heap_k;
            return stage_(*std::move(key), versioned_t(std::move(record), 0, presence_t::present_k));
        }

        // Buffers a tombstone for a key the transaction sees. Returns, in this
        // order: a failed recording's out_of_memory_heap_k; key_not_found_k
        // for a key it does not see; operation_not_permitted_k once staged;
        // out_of_memory_heap_k.
        [[nodiscard]] status_t erase(identifier_t const& key) noexcept {
            status_t const recorded = record_point_read_(key);
            if (seen_version_(key) == nullptr) return first_failure(recorded, status_t::key_not_found_k);
            if (!succeeded(recorded)) return recorded;
            expected<identifier_t> listed = copy_safely(key);
            if (!listed) return status_t::out_of_memory_heap_k;
            expected<identifier_t> payload_key = copy_safely(key);
            if (!payload_key) return status_t::out_of_memory_heap_k;
            return stage_(*std::move(listed),
                          versioned_t(record_of_key<record_t>(*std::move(payload_key)), 0, presence_t::erased_k));
        }

        // Hands the record the transaction sees for the key to
        // `callback_found`, else calls `callback_missing`; the lookup runs
        // even when the recording fails, whose out_of_memory_heap_k is the result.
        template <typename found_at, typename missing_at = no_op<>>
        status_t find(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const {
            status_t const recorded = record_point_read_(key);
            if (versioned_t const* seen = seen_version_(key))
                callback_found(seen->payload);
            else
                callback_missing();
            return recorded;
        }

        // Whether the transaction sees the key, or a failed recording's out_of_memory_heap_k.
        [[nodiscard]] expected<bool> contains(identifier_t const& key) const noexcept {
            status_t const recorded = record_point_read_(key);
            bool const seen = seen_version_(key) != nullptr;
            if (!succeeded(recorded)) return recorded;
            return expected<bool>(bool(seen));
        }

        // Records a read of the key at every isolation level and in either
        // state: stage and commit fail with read_conflict_k once a commit
        // after the snapshot changed it. Returns out_of_memory_heap_k.
        [[nodiscard]] status_t watch(identifier_t const& key) const noexcept { return record_read_(key); }

        // Reads from now on at `stamp`; nothing else changes.
        void adopt_snapshot(generation_t stamp) noexcept { snapshot_ = stamp; }

        // Validates, then moves the buffered writes into the store as staged
        // versions. Returns operation_not_permitted_k once staged, a conflict
        // status, or out_of_memory_heap_k; on failure the transaction is
        // pending with its buffer intact and the core holds nothing of it.
        [[nodiscard]] status_t stage() noexcept {
            if (staging_ == staging_t::staged_k) return status_t::operation_not_permitted_k;
            snapshot_store& store = *store_;
            std::size_t const count = changed_identifiers_.size();
            // A hash core makes room first; a reservation that succeeded stays.
            if (!succeeded(storage_t::prepare(store.entries_, count))) return status_t::out_of_memory_heap_k;
            if (status_t const validated = validate_accesses_(); !succeeded(validated)) return validated;
            for (std::size_t index = 0; index != count; ++index) {
                expected<identifier_t> key = copy_safely(changed_identifiers_[index]);
                if (!key || !succeeded(storage_t::upsert(
                                store.entries_, versioned_t(record_of_key<record_t>(*std::move(key)), generation_)))) {
                    unstage_(index);
                    return status_t::out_of_memory_heap_k;
                }
            }
            assert(changes_.size() == count && "every changed key has its write in the buffer");
            // Each write replaces its own placeholder in place: nothing here allocates or fails.
            for (versioned_t& change : changes_) (void)storage_t::upsert(store.entries_, std::move(change));
            changes_.clear();
            staging_ = staging_t::staged_k;
            return status_t::success_k;
        }

        // Validates again and publishes under a stamp of its own. Returns
        // operation_not_permitted_k unless staged, or a conflict status with
        // the transaction still staged.
        [[nodiscard]] status_t commit() noexcept {
            if (status_t const validated = validate_for_commit(); !succeeded(validated)) return validated;
            publish_under();
            return status_t::success_k;
        }

        // operation_not_permitted_k unless staged; else the first conflict, or success_k.
        [[nodiscard]] status_t validate_for_commit() const noexcept {
            if (staging_ != staging_t::staged_k) return status_t::operation_not_permitted_k;
            return validate_accesses_();
        }

        // One commit of a staged, validated transaction on a store with a
        // clock of its own: a stamp drawn, the staged versions stamped, the
        // commit ended and published, the snapshot renewed past it, the keys pruned.
        void publish_under() noexcept {
            snapshot_clock_t& clock = *store_->clock_;
            snapshot_clock_t::commit_in_flight_t in_flight;
            clock.begin_commit(in_flight);
            generation_t const stamp = in_flight.stamp();
            publish_under(stamp);
            clock.end_commit(in_flight);
            clock.await_published(stamp);
            snapshot_ = clock.take_snapshot(lease_);
            prune_committed();
        }

        // Stamps the staged versions with a stamp the caller drew and has not
        // ended; returns to pending under a fresh generation. The keys stay
        // listed for prune_committed and the snapshot stays.
        void publish_under(generation_t stamp) noexcept {
            store_->stamp_under_(changed_identifiers_.data(), changed_identifiers_.size(), generation_, stamp);
            staging_ = staging_t::pending_k;
            generation_ = store_->next_generation_();
        }

        // Prunes every changed key at the low-water mark and forgets the keys.
        void prune_committed() noexcept {
            store_->prune_each_(changed_identifiers_.data(), changed_identifiers_.size());
            changed_identifiers_.clear();
        }

        // Takes the staged versions back into the buffer under a fresh
        // generation and returns to pending whatever happens. Returns
        // operation_not_permitted_k unless staged; else success_k, or for the
        // last key that failed consistency_k (its staged version was missing)
        // or out_of_memory_heap_k (it could not be buffered again). A key
        // whose write is lost leaves the changed keys.
        [[nodiscard]] status_t rollback() noexcept {
            if (staging_ != staging_t::staged_k) return status_t::operation_not_permitted_k;
            snapshot_store& store = *store_;
            generation_t const resumed = store.next_generation_();
            status_t const result = rebuffer_staged(
                changed_identifiers_, resumed,
                [&](identifier_t const& key) {
                    std::optional<versioned_t> taken;
                    store.recover_version_(key, generation_, taken);
                    return taken;
                },
                [&](versioned_t&& version) { return storage_t::upsert(changes_, std::move(version)); });
            staging_ = staging_t::pending_k;
            generation_ = resumed;
            return result;
        }

        // Discards everything and reads at a newly leased snapshot. Always success_k.
        status_t reset() noexcept { return reset_at(store_->clock_->take_snapshot(lease_)); }

        // Discards everything (staged versions leave the core), draws a fresh
        // generation and reads at `snapshot`; the lease is left alone. Always success_k.
        status_t reset_at(generation_t snapshot) noexcept {
            if (staging_ == staging_t::staged_k) unstage_(changed_identifiers_.size());
            accesses_.clear();
            changes_.clear();
            changed_identifiers_.clear();
            read_set_ = read_set_t::names_every_key_k;
            staging_ = staging_t::pending_k;
            generation_ = store_->next_generation_();
            snapshot_ = snapshot;
            return status_t::success_k;
        }

        // --- the merged view -----------------------------------------------------------
        //
        // The transaction's own changes laid over the store at its snapshot:
        // an own version hides the store's version of its key, and an own
        // tombstone hides the key. Sorted cores walk it in key order. At the
        // serializable levels a walk first records what it reads (a window,
        // or the whole keyspace) and returns that recording's status; the
        // walk runs and hands every key even when the recording failed.

        // Every key of the view; ascending on a sorted core.
        template <typename callback_at>
        status_t for_each(callback_at&& callback) const {
            if constexpr (records_reads_k) record_whole_keyspace_read_();
            if constexpr (ordered_k) {
                merge_all_(present_to_(callback));
            } else {
                for (versioned_t const& own : changes_)
                    if (own.presence == presence_t::present_k &&
                        hand_over(callback, own.payload) == walk_control_t::halt_k)
                        return status_t::success_k;
                auto unshadowed = [&](record_t const& payload) {
                    if (changes_.find(mapping_key_or_itself(payload)) != changes_.end()) return walk_control_t::resume_k;
                    return hand_over(callback, payload);
                };
                store_->for_each_at_(snapshot_, unshadowed);
            }
            return status_t::success_k;
        }

        // The keys of [lower, upper), ascending.
        template <typename callback_at>
        status_t range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback) const
            requires ordered_k
        {
            status_t const recorded = record_window_if_(lower, upper, access_t::none_k);
            merge_from_(lower, below_(upper, callback));
            return recorded;
        }

        // The keys from `lower` on, ascending.
        template <typename callback_at>
        status_t range_from(identifier_t const& lower, callback_at&& callback) const
            requires ordered_k
        {
            status_t const recorded = record_window_if_(lower, lower, access_t::to_the_highest_k);
            merge_from_(lower, present_to_(callback));
            return recorded;
        }

        // The keys below `upper`, ascending.
        template <typename callback_at>
        status_t range_up_to(identifier_t const& upper, callback_at&& callback) const
            requires ordered_k
        {
            status_t const recorded = record_window_if_(upper, upper, access_t::from_the_lowest_k);
            merge_all_(below_(upper, callback));
            return recorded;
        }

        // Seeks: the first key of the view, the first at or after `key`, the
        // first after `key`, to `callback_found`, or `callback_missing` once
        // when there is none. A landing on k records the window from the
        // start (or from `key`) up to k and a read of k; landing nowhere
        // records everything from there on.
        template <typename found_at, typename missing_at = no_op<>>
        status_t smallest(found_at&& callback_found, missing_at&& callback_missing = {}) const
            requires ordered_k
        {
            return seek_(nullptr, changes_.begin(), store_->visible_from_(store_->entries_.begin(), snapshot_),
                         callback_found, callback_missing);
        }

        template <typename found_at, typename missing_at = no_op<>>
        status_t lower_bound(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const
            requires ordered_k
        {
            return seek_(&key, changes_.lower_bound(key), store_->visible_at_(key, snapshot_), callback_found,
                         callback_missing);
        }

        template <typename found_at, typename missing_at = no_op<>>
        status_t upper_bound(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const
            requires ordered_k
        {
            return seek_(&key, changes_.upper_bound(key),
                         store_->visible_from_(store_->entries_.upper_bound(key), snapshot_), callback_found,
                         callback_missing);
        }

        // Window erase: every key of the window is collected first, then
        // erased in the buffer as erase does (a read of each is recorded at
        // the serializable levels); nothing reaches the store before commit.
        // A failed collection (out_of_memory_heap_k) erases nothing; then the
        // first status other than success_k and key_not_found_k stops the
        // erasing and is returned (operation_not_permitted_k at the first key
        // of a staged transaction). `callback` sees each collected entry.
        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback = {})
            requires ordered_k
        {
            return erase_walked_([&](auto& collect) { range(lower, upper, collect); }, callback);
        }

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
            requires ordered_k
        {
            return erase_walked_([&](auto& collect) { range_from(lower, collect); }, callback);
        }

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
            requires ordered_k
        {
            return erase_walked_([&](auto& collect) { range_up_to(upper, collect); }, callback);
        }

        // Erases every key of the view, as the window erase does.
        [[nodiscard]] status_t clear() noexcept {
            return erase_walked_([&](auto& collect) { for_each(collect); }, no_op<>{});
        }

        // Recording. Every failure leaves read_set_ at unrecorded_k and
        // returns out_of_memory_heap_k; nothing is deduplicated.
        status_t record_read_(identifier_t const& key) const noexcept {
            expected<identifier_t> copy = copy_safely(key);
            if (!copy || !succeeded(accesses_.push_back(accessed_identifier_t{*std::move(copy), access_t::read_k})))
                return unrecorded_();
            return status_t::success_k;
        }

        // The window from `lower` to `upper`, open at the ends `ends` names
        // (none_k, from_the_lowest_k or to_the_highest_k; a one-sided window
        // passes its bound twice). Both records land or neither does.
        status_t record_window_read_(identifier_t const& lower, identifier_t const& upper, access_t ends) const noexcept
            requires ordered_k
        {
            expected<identifier_t> lower_copy = copy_safely(lower);
            if (!lower_copy) return unrecorded_();
            expected<identifier_t> upper_copy = copy_safely(upper);
            if (!upper_copy) return unrecorded_();
            if (!succeeded(accesses_.reserve(accesses_.size() + 2))) return unrecorded_();
            access_t const opens = holds(ends, access_t::from_the_lowest_k)
                                       ? access_t::opens_k | access_t::from_the_lowest_k
                                       : access_t::opens_k;
            access_t const closes = holds(ends, access_t::to_the_highest_k)
                                        ? access_t::closes_k | access_t::to_the_highest_k
                                        : access_t::closes_k;
            accesses_.push_back(assume_reserved_t{}, accessed_identifier_t{*std::move(lower_copy), opens});
            accesses_.push_back(assume_reserved_t{}, accessed_identifier_t{*std::move(upper_copy), closes});
            return status_t::success_k;
        }

        // Any commit after the snapshot may have changed what was read; wins over unrecorded_k.
        status_t record_whole_keyspace_read_() const noexcept {
            read_set_ = read_set_t::covers_everything_k;
            return status_t::success_k;
        }

      private:
        friend class snapshot_store;
        friend struct snapshot_store_inspector_t;

        static constexpr bool records_reads_k = isolation_k != isolation_t::snapshot_k;

        transaction_t(snapshot_store& store, generation_t generation, generation_t snapshot) noexcept
            : store_(&store), changes_(build_changes_(store.entries_)), generation_(generation), snapshot_(snapshot) {}

        // The write path of upsert and erase: one buffered version per key.
        status_t stage_(identifier_t identifier, versioned_t change) noexcept {
            if (staging_ == staging_t::staged_k) return status_t::operation_not_permitted_k;
            bool const known = changes_.find(identifier) != changes_.end();
            if (!succeeded(changed_identifiers_.reserve(changed_identifiers_.size() + 1)))
                return status_t::out_of_memory_heap_k;
            change.generation = generation_;
            if (!succeeded(storage_t::upsert(changes_, std::move(change)))) return status_t::out_of_memory_heap_k;
            if (!known) changed_identifiers_.push_back(assume_reserved_t{}, std::move(identifier));
            return status_t::success_k;
        }

        // The version the transaction sees: its own write (null for its own
        // tombstone), else the store's readable version at the snapshot.
        versioned_t const* seen_version_(identifier_t const& key) const noexcept {
            auto const own = changes_.find(key);
            if (own != changes_.end()) return own->presence == presence_t::present_k ? &*own : nullptr;
            return store_->readable_version_(key, snapshot_);
        }

        status_t record_point_read_(identifier_t const& key) const noexcept {
            if constexpr (records_reads_k)
                return record_read_(key);
            else
                return status_t::success_k;
        }

        status_t unrecorded_() const noexcept {
            read_set_ = read_set_t::unrecorded_k;
            return status_t::out_of_memory_heap_k;
        }

        // success_k, or the first conflict: a whole-keyspace read, a failed
        // recording, every written key, then reads and windows in recorded order.
        status_t validate_accesses_() const noexcept {
            snapshot_store const& store = *store_;
            // No commit has drawn a stamp since the snapshot: nothing can have changed.
            if (store.drawn_stamp_() == snapshot_) return status_t::success_k;
            if (read_set_ == read_set_t::covers_everything_k) return status_t::phantom_conflict_k;
            if (read_set_ == read_set_t::unrecorded_k) return status_t::read_conflict_k;
            for (identifier_t const& key : changed_identifiers_)
                if (store.key_changed_since_(key, snapshot_)) return status_t::write_conflict_k;
            for (std::size_t index = 0; index != accesses_.size(); ++index) {
                accessed_identifier_t const& access = accesses_[index];
                if (holds(access.access, access_t::read_k) && store.key_changed_since_(access.identifier, snapshot_))
                    return status_t::read_conflict_k;
                if constexpr (ordered_k) {
                    if (holds(access.access, access_t::opens_k) && index + 1 != accesses_.size()) {
                        accessed_identifier_t const& closing = accesses_[++index];
                        if (store.range_changed_since_(access.identifier, closing.identifier, snapshot_,
                                                       access.access | closing.access))
                            return status_t::phantom_conflict_k;
                    }
                }
            }
            return status_t::success_k;
        }

        // --- the merged view: its parts --------------------------------------------------

        using own_position_t = typename changes_t::const_iterator;

        status_t record_window_if_(identifier_t const& lower, identifier_t const& upper, access_t ends) const noexcept {
            if constexpr (records_reads_k)
                return record_window_read_(lower, upper, ends);
            else
                return status_t::success_k;
        }

        // Per-version callbacks of merge_: a tombstone is passed over; `below_`
        // first ends the walk at the first key not below `upper`.
        template <typename callback_at>
        static auto present_to_(callback_at& callback) noexcept {
            return [&callback](versioned_t const& version) {
                if (version.presence == presence_t::erased_k) return walk_control_t::resume_k;
                return hand_over(callback, version.payload);
            };
        }

        template <typename callback_at>
        auto below_(identifier_t const& upper, callback_at& callback) const noexcept {
            return [less = store_->key_compare_(), &upper, &callback](versioned_t const& version) {
                if (!less(identifier_of(version), upper)) return walk_control_t::halt_k;
                if (version.presence == presence_t::erased_k) return walk_control_t::resume_k;
                return hand_over(callback, version.payload);
            };
        }

        // Offers each key of the view once, ascending, to `callback` (a version:
        // the own one, possibly a tombstone, where the transaction wrote the key;
        // else the committed one readable at the snapshot), until it answers halt_k.
        template <typename callback_at>
        void merge_(own_position_t own, visible_cursor_t committed, callback_at&& callback) const {
            auto const less = store_->key_compare_();
            for (;;) {
                bool const own_left = own != changes_.end();
                if (!own_left && committed.exhausted()) return;
                versioned_t const* offered;
                if (own_left && (committed.exhausted() ||
                                 !less(identifier_of(*committed.standing()), identifier_of(*own)))) {
                    // The own version wins its key; the committed one of the same key is dropped.
                    if (!committed.exhausted() && !less(identifier_of(*own), identifier_of(*committed.standing())))
                        committed.advance();
                    offered = &*own;
                    ++own;
                } else {
                    offered = committed.standing();
                    committed.advance();
                }
                if (callback(*offered) == walk_control_t::halt_k) return;
            }
        }

        template <typename callback_at>
        void merge_from_(identifier_t const& key, callback_at&& callback) const {
            merge_(changes_.lower_bound(key), store_->visible_at_(key, snapshot_), callback);
        }

        template <typename callback_at>
        void merge_all_(callback_at&& callback) const {
            merge_(changes_.begin(), store_->visible_from_(store_->entries_.begin(), snapshot_), callback);
        }

        // Hands the first key of the view from the two positions to
        // `callback_found`, or calls `callback_missing`: committed keys the
        // transaction wrote or erased and own tombstones are passed over.
        template <typename found_at, typename missing_at>
        void bounded_(own_position_t own, visible_cursor_t committed, found_at&& callback_found,
                      missing_at&& callback_missing) const {
            while (!committed.exhausted() && changes_.find(identifier_of(*committed.standing())) != changes_.end())
                committed.advance();
            while (own != changes_.end() && own->presence == presence_t::erased_k) ++own;
            bool const own_left = own != changes_.end();
            if (!own_left && committed.exhausted()) {
                callback_missing();
                return;
            }
            if (!own_left ||
                (!committed.exhausted() && store_->key_compare_()(identifier_of(*committed.standing()), identifier_of(*own))))
                callback_found(committed.standing()->payload);
            else
                callback_found(own->payload);
        }

        // A seek from `bound` (null: from the start of the keyspace), recording
        // at the serializable levels the window it saw empty and the key it landed on.
        template <typename found_at, typename missing_at>
        status_t seek_(identifier_t const* bound, own_position_t own, visible_cursor_t committed,
                       found_at& callback_found, missing_at& callback_missing) const {
            bool landed = false;
            status_t recorded = status_t::success_k;
            bounded_(own, committed,
                     [&](record_t const& payload) {
                         landed = true;
                         if constexpr (records_reads_k) {
                             identifier_t const& key = mapping_key_or_itself(payload);
                             recorded = first_failure(
                                 recorded, bound != nullptr ? record_window_read_(*bound, key, access_t::none_k)
                                                            : record_window_read_(key, key, access_t::from_the_lowest_k));
                             recorded = first_failure(recorded, record_read_(key));
                         }
                         hand_over(callback_found, payload);
                     },
                     callback_missing);
            if constexpr (records_reads_k)
                if (!landed) {
                    if (bound != nullptr)
                        recorded = first_failure(recorded, record_window_read_(*bound, *bound, access_t::to_the_highest_k));
                    else
                        record_whole_keyspace_read_();
                }
            return recorded;
        }

        // Collects the keys `walk` hands its collector, then erases them one by one.
        template <typename walk_at, typename callback_at>
        status_t erase_walked_(walk_at&& walk, callback_at&& callback) noexcept {
            changed_identifiers_vector_t doomed;
            status_t collecting = status_t::success_k;
            auto collect = [&](record_t const& payload) {
                if (!succeeded(collecting)) return;
                expected<identifier_t> key = copy_safely(mapping_key_or_itself(payload));
                if (!key) {
                    collecting = key.status();
                    return;
                }
                callback(payload);
                if (!succeeded(doomed.push_back(*std::move(key)))) collecting = status_t::out_of_memory_heap_k;
            };
            walk(collect);
            if (!succeeded(collecting)) return collecting;
            for (identifier_t const& key : doomed)
                if (status_t const status = erase(key); !succeeded(status) && status != status_t::key_not_found_k)
                    return status;
            return status_t::success_k;
        }

        // Drops the staged versions of the first `count` changed keys.
        void unstage_(std::size_t count) noexcept {
            for (std::size_t index = 0; index != count; ++index)
                (void)store_->drop_version_(changed_identifiers_[index], generation_);
        }

        // What destruction does to the store and the clock; a moved-from
        // transaction touches neither.
        void unwind_() noexcept {
            if (store_ == nullptr) return;
            if (staging_ == staging_t::staged_k) unstage_(changed_identifiers_.size());
            lease_.retire();
            staging_ = staging_t::pending_k;
            store_ = nullptr;
        }

        snapshot_store* store_;
        changes_t changes_;
        mutable accesses_vector_t accesses_;
        mutable read_set_t read_set_ = read_set_t::names_every_key_k;
        changed_identifiers_vector_t changed_identifiers_;
        generation_t generation_;
        snapshot_clock_t::snapshot_lease_t lease_;
        generation_t snapshot_;
        staging_t staging_ = staging_t::pending_k;
    };

    // --- publications and window erase ----------------------------------------------

    using key_list_t = basic_vector<identifier_t, typename storage_t::template allocator_for<identifier_t>>;

    // Stages tombstones straight into the core (no snapshot, no recording, no
    // validation) and publishes them all under one stamp: one of its own
    // (publish), or one that the caller drew for several stores on one clock
    // (publish_under, then prune_published after the caller ended the commit).
    // It relies on the caller holding the store exclusively from its opening
    // to its publication; what it staged and did not publish leaves with it.
    class publication_t {
      public:
        publication_t(publication_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)), staged_identifiers_(std::move(other.staged_identifiers_)),
              generation_(other.generation_) {}
        publication_t& operator=(publication_t&&) = delete;
        publication_t(publication_t const&) = delete;
        publication_t& operator=(publication_t const&) = delete;
        ~publication_t() { rollback(); }

        // Room for `count` staged keys. Returns operation_not_permitted_k when
        // detached, or out_of_memory_heap_k.
        [[nodiscard]] status_t reserve(std::uint64_t count) noexcept {
            if (store_ == nullptr) return status_t::operation_not_permitted_k;
            return succeeded(staged_identifiers_.reserve(count)) ? status_t::success_k : status_t::out_of_memory_heap_k;
        }

        // Stages a tombstone for the key, whether or not it is visible.
        // Returns operation_not_permitted_k when detached, or
        // out_of_memory_heap_k with nothing staged.
        [[nodiscard]] status_t erase(identifier_t const& identifier) noexcept {
            expected<identifier_t> listed = copy_safely(identifier);
            if (!listed) return status_t::out_of_memory_heap_k;
            expected<identifier_t> payload_key = copy_safely(identifier);
            if (!payload_key) return status_t::out_of_memory_heap_k;
            return stage_(*std::move(listed),
                          versioned_t(record_of_key<record_t>(*std::move(payload_key)), 0, presence_t::erased_k));
        }

        // Window erase into the publication: stages a tombstone for every key
        // readable in the newest state inside the window, as the store's own
        // erase_range, erase_from and erase_up_to choose them, and `callback`
        // sees each entry as it is collected. Returns operation_not_permitted_k
        // when detached, or out_of_memory_heap_k with the publication rolled
        // back whole.
        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                                           callback_at&& callback = {}) noexcept
            requires ordered_k
        {
            return erase_walked_([&](auto&& collect) { store_->range_at_(lower, upper, latest_stamp_k, collect); },
                                 callback);
        }

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_from(identifier_t const& lower, callback_at&& callback = {}) noexcept
            requires ordered_k
        {
            return erase_walked_([&](auto&& collect) { store_->range_from_at_(lower, latest_stamp_k, collect); },
                                 callback);
        }

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {}) noexcept
            requires ordered_k
        {
            return erase_walked_([&](auto&& collect) { store_->range_up_to_at_(upper, latest_stamp_k, collect); },
                                 callback);
        }

        [[nodiscard]] bool empty() const noexcept { return staged_identifiers_.empty(); }

        // Publishes every staged tombstone under one stamp, prunes their keys
        // and takes a fresh generation, so it can stage and publish again.
        // Nothing staged draws no stamp. operation_not_permitted_k when detached.
        [[nodiscard]] status_t publish() noexcept {
            if (store_ == nullptr) return status_t::operation_not_permitted_k;
            if (staged_identifiers_.empty()) return status_t::success_k;
            store_->stamp_as_one_commit_(staged_identifiers_.data(), staged_identifiers_.size(), generation_);
            prune_published();
            return status_t::success_k;
        }

        // Stamps every staged tombstone with `stamp`, which the caller drew on
        // the store's clock and ends once every store it serves is stamped; no
        // clock call. Then the caller prunes with prune_published.
        void publish_under(generation_t stamp) noexcept {
            if (store_ == nullptr) return;
            store_->stamp_under_(staged_identifiers_.data(), staged_identifiers_.size(), generation_, stamp);
        }

        // Prunes the published keys at the low-water mark, forgets them and
        // takes a fresh generation, so it can stage and publish again.
        void prune_published() noexcept {
            if (store_ == nullptr) return;
            store_->prune_each_(staged_identifiers_.data(), staged_identifiers_.size());
            staged_identifiers_.clear();
            generation_ = store_->next_generation_();
        }

        // Takes every staged tombstone back out of the core.
        void rollback() noexcept {
            if (store_ == nullptr) return;
            for (identifier_t const& key : staged_identifiers_) store_->drop_version_(key, generation_);
            staged_identifiers_.clear();
        }

      private:
        friend class snapshot_store;

        explicit publication_t(snapshot_store& store) noexcept
            : store_(&store), generation_(store.next_generation_()) {}

        template <typename walk_at, typename callback_at>
        status_t erase_walked_(walk_at&& walk, callback_at& callback) noexcept {
            if (store_ == nullptr) return status_t::operation_not_permitted_k;
            key_list_t doomed;
            if (status_t const collected = collect_walked_(walk, callback, doomed); !succeeded(collected))
                return collected;
            return stage_erasures_(doomed);
        }

        // A tombstone for each key; on failure every tombstone staged here is taken back.
        status_t stage_erasures_(key_list_t const& doomed) noexcept {
            if (doomed.empty()) return status_t::success_k;
            status_t staged = reserve(staged_identifiers_.size() + doomed.size());
            for (std::size_t index = 0; succeeded(staged) && index != doomed.size(); ++index)
                staged = erase(doomed[index]);
            if (!succeeded(staged)) rollback();
            return staged;
        }

        status_t stage_(identifier_t&& identifier, versioned_t&& versioned) noexcept {
            if (store_ == nullptr) return status_t::operation_not_permitted_k;
            if (!succeeded(staged_identifiers_.reserve(staged_identifiers_.size() + 1)))
                return status_t::out_of_memory_heap_k;
            versioned.generation = generation_;
            if (!succeeded(storage_t::upsert(store_->entries_, std::move(versioned))))
                return status_t::out_of_memory_heap_k;
            staged_identifiers_.push_back(assume_reserved_t{}, std::move(identifier));
            return status_t::success_k;
        }

        snapshot_store* store_;
        key_list_t staged_identifiers_;
        generation_t generation_;
    };

    // A publication on this store with a fresh generation; never fails.
    [[nodiscard]] expected<publication_t> publication() noexcept
        requires ordered_k
    {
        return publication_t(*this);
    }

    // Window erase: every key readable in the window gets a tombstone, all
    // under one stamp through one publication, and `callback` sees each entry
    // as it is collected. The window is read in the newest state, as every
    // write that decides on the current state is. A window whose lower bound
    // is not below its upper bound, or that holds no readable key, draws
    // nothing. On failure (out_of_memory_heap_k) nothing is erased.
    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback = {})
        requires ordered_k
    {
        return tombstone_walked_([&](auto&& collect) { range_at_(lower, upper, latest_stamp_k, collect); }, callback);
    }

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
        requires ordered_k
    {
        return tombstone_walked_([&](auto&& collect) { range_from_at_(lower, latest_stamp_k, collect); }, callback);
    }

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
        requires ordered_k
    {
        return tombstone_walked_([&](auto&& collect) { range_up_to_at_(upper, latest_stamp_k, collect); }, callback);
    }

  private:
    friend struct snapshot_store_inspector_t;

    explicit snapshot_store(key_compare_t comparator) noexcept
        : entries_(storage_t::template build_versions<versioned_t>(std::move(comparator))) {}

    // The key ordering (sorted cores) or key equality (hash cores).
    key_compare_t key_compare_() const noexcept { return storage_t::key_compare_of(entries_); }

    // --- the clock -----------------------------------------------------------------

    generation_t next_generation_() noexcept { return clock_->next_generation(); }
    generation_t published_stamp_() const noexcept { return clock_->published_stamp(); }
    generation_t drawn_stamp_() const noexcept { return clock_->drawn_stamp(); }
    generation_t low_water_mark_() const noexcept { return clock_->low_water_mark(); }

    // --- versions and visibility -------------------------------------------------------

    static generation_t stamp_of_(versioned_t const& version) noexcept {
        return static_cast<generation_t>(version.committed);
    }

    // Whether `candidate` replaces `visible` (the choice so far, or null) at
    // `stamp`: committed at or before it, and strictly newer than the choice.
    static bool visible_over_(versioned_t const& candidate, versioned_t const* visible, generation_t stamp) noexcept {
        generation_t const committed = stamp_of_(candidate);
        return committed <= stamp && (visible == nullptr || committed > stamp_of_(*visible));
    }

    template <typename first_at, typename second_at>
    bool same_key_(first_at const& first, second_at const& second) const noexcept {
        auto const& first_key = identifier_of(first);
        auto const& second_key = identifier_of(second);
        key_compare_t const compare = key_compare_();
        if constexpr (ordered_k)
            return !compare(first_key, second_key) && !compare(second_key, first_key);
        else
            return compare(first_key, second_key);
    }

    // Calls `visitor` on every version of the key: along its probe run (hash),
    // or its adjacent run, oldest generation first (sorted).
    template <typename comparable_at, typename visitor_at>
    void visit_versions_(comparable_at const& key, visitor_at&& visitor) const noexcept {
        if constexpr (ordered_k) {
            key_compare_t const less = key_compare_();
            auto const& probe = identifier_of(key);
            // The run starts at the lower bound; it lasts while the key is not below the version's.
            for (auto position = entries_.lower_bound(key);
                 position != entries_.end() && !less(probe, identifier_of(*position)); ++position)
                visitor(*position);
        } else {
            entries_.probe_to_visit(key, visitor);
        }
    }

    template <typename comparable_at>
    versioned_t const* visible_version_(comparable_at const& key, generation_t stamp) const noexcept {
        versioned_t const* visible = nullptr;
        visit_versions_(key, [&](versioned_t const& version) {
            if (visible_over_(version, visible, stamp)) visible = &version;
        });
        return visible;
    }

    template <typename comparable_at>
    versioned_t const* readable_version_(comparable_at const& key, generation_t stamp) const noexcept {
        versioned_t const* visible = visible_version_(key, stamp);
        return visible != nullptr && visible->presence == presence_t::present_k ? visible : nullptr;
    }

    template <typename comparable_at, typename found_at, typename missing_at>
    void find_at_(comparable_at const& key, generation_t stamp, found_at& on_found, missing_at& on_missing) const {
        if (versioned_t const* readable = readable_version_(key, stamp))
            on_found(readable->payload);
        else
            on_missing();
    }

    // Each readable key once: at the slot of its visible version (hash), or
    // in key order through a cursor (sorted).
    template <typename consumer_at>
    void for_each_at_(generation_t stamp, consumer_at& consumer) const {
        if constexpr (ordered_k) {
            walk_visible_keys_(entries_.begin(), stamp, consumer);
        } else {
            for (versioned_t const& version : entries_)
                if (readable_version_(identifier_of(version), stamp) == &version)
                    if (hand_over(consumer, version.payload) == walk_control_t::halt_k) return;
        }
    }

    visible_cursor_t visible_from_(entry_position_t start, generation_t stamp) const noexcept
        requires ordered_k
    {
        visible_cursor_t cursor(*this, start, stamp);
        cursor.seek_readable_();
        return cursor;
    }

    template <typename comparable_at>
    visible_cursor_t visible_at_(comparable_at const& key, generation_t stamp) const noexcept
        requires ordered_k
    {
        return visible_from_(entries_.lower_bound(key), stamp);
    }

    template <typename consumer_at>
    void walk_visible_keys_(entry_position_t start, generation_t stamp, consumer_at& consumer) const
        requires ordered_k
    {
        for (visible_cursor_t cursor = visible_from_(start, stamp); !cursor.exhausted(); cursor.advance())
            if (hand_over(consumer, cursor.standing()->payload) == walk_control_t::halt_k) return;
    }

    // The version (key, generation), or null.
    versioned_t* dated_version_(identifier_t const& key, generation_t generation) noexcept {
        auto position = entries_.find(dated_identifier_t{key, generation});
        return position == entries_.end() ? nullptr : &*position;
    }
    versioned_t const* dated_version_(identifier_t const& key, generation_t generation) const noexcept {
        auto position = entries_.find(dated_identifier_t{key, generation});
        return position == entries_.end() ? nullptr : &*position;
    }

    // --- commits ---------------------------------------------------------------------

    // Stamps the version (key, generation), if there is one, and keeps
    // live_count_ by the key's newest state before and after.
    void publish_version_(identifier_t const& key, generation_t generation, generation_t stamp) noexcept {
        versioned_t* staged = dated_version_(key, generation);
        if (staged == nullptr) return;
        bool const was_live = readable_version_(key, latest_stamp_k) != nullptr;
        staged->committed = static_cast<commit_stamp_t>(stamp);
        bool const is_live = readable_version_(key, latest_stamp_k) != nullptr;
        live_count_ = live_count_ + std::size_t(is_live) - std::size_t(was_live);
    }

    void stamp_under_(identifier_t const* keys, std::size_t count, generation_t generation,
                      generation_t stamp) noexcept {
        for (std::size_t index = 0; index != count; ++index) publish_version_(keys[index], generation, stamp);
    }

    // One commit of the versions (keys[i], generation): a stamp drawn, every
    // version stamped, the commit ended, and at strict serializable a wait
    // until the stamp is published. Returns the stamp.
    //
    // The wait happens while the caller holds this store. Every commit that
    // can hold the published stamp back has drawn its stamp already and ends
    // without waiting for any store, so the wait ends.
    generation_t stamp_as_one_commit_(identifier_t const* keys, std::size_t count, generation_t generation) noexcept {
        snapshot_clock_t::commit_in_flight_t in_flight;
        clock_->begin_commit(in_flight);
        generation_t const stamp = in_flight.stamp();
        stamp_under_(keys, count, generation, stamp);
        clock_->end_commit(in_flight);
        if constexpr (awaits_publication_k) clock_->await_published(stamp);
        return stamp;
    }

    // Commits `version` (generation 0, uncommitted) for `key` as a commit of
    // its own, then prunes the key. The generation is drawn first and stays
    // drawn; on out_of_memory_heap_k nothing else has happened.
    status_t publish_directly_(identifier_t const& key, versioned_t&& version,
                               generation_t* drawn = nullptr) noexcept {
        generation_t const generation = next_generation_();
        if (drawn != nullptr) *drawn = generation;
        version.generation = generation;
        // A fresh generation never meets an equal identity, so this always adds a version.
        if (!succeeded(storage_t::prepare(entries_, 1)) || !succeeded(storage_t::upsert(entries_, std::move(version))))
            return status_t::out_of_memory_heap_k;
        stamp_as_one_commit_(&key, 1, generation);
        // Read after the wait, so a strict store prunes at a mark that includes its own commit.
        prune_key_(key, low_water_mark_());
        return status_t::success_k;
    }

    // --- publications and window erase: walks and removal ---------------------------

    // The keys readable at `snapshot` in [lower, upper), ascending; nothing
    // when lower is not below upper.
    template <typename callback_at>
    void range_at_(identifier_t const& lower, identifier_t const& upper, generation_t snapshot,
                   callback_at&& callback) const
        requires ordered_k
    {
        if (!key_compare_()(lower, upper)) return;
        auto bounded = below_(upper, callback);
        walk_visible_keys_(entries_.lower_bound(lower), snapshot, bounded);
    }

    template <typename callback_at>
    void range_from_at_(identifier_t const& lower, generation_t snapshot, callback_at&& callback) const
        requires ordered_k
    {
        walk_visible_keys_(entries_.lower_bound(lower), snapshot, callback);
    }

    template <typename callback_at>
    void range_up_to_at_(identifier_t const& upper, generation_t snapshot, callback_at&& callback) const
        requires ordered_k
    {
        auto bounded = below_(upper, callback);
        walk_visible_keys_(entries_.begin(), snapshot, bounded);
    }

    // `callback` for the keys below `upper`; the walk halts at the first other.
    template <typename callback_at>
    auto below_(identifier_t const& upper, callback_at& callback) const noexcept {
        return [less = key_compare_(), &upper, &callback](record_t const& payload) {
            if (!less(mapping_key_or_itself(payload), upper)) return walk_control_t::halt_k;
            return hand_over(callback, payload);
        };
    }

    // Copies the keys `walk` hands over into `doomed`, showing each entry to
    // `callback` once its copy is made. Returns out_of_memory_heap_k.
    template <typename walk_at, typename callback_at>
    static status_t collect_walked_(walk_at&& walk, callback_at& callback, key_list_t& doomed) noexcept {
        status_t collecting = status_t::success_k;
        walk([&](record_t const& payload) {
            expected<identifier_t> key = copy_safely(mapping_key_or_itself(payload));
            if (!key || !succeeded(doomed.push_back(*std::move(key)))) {
                collecting = status_t::out_of_memory_heap_k;
                return walk_control_t::halt_k;
            }
            callback(payload);
            return walk_control_t::resume_k;
        });
        return collecting;
    }

    // Collects the keys `walk` hands over, then erases them through one publication.
    template <typename walk_at, typename callback_at>
    status_t tombstone_walked_(walk_at&& walk, callback_at& callback) noexcept {
        key_list_t doomed;
        if (status_t const collected = collect_walked_(walk, callback, doomed); !succeeded(collected)) return collected;
        if (doomed.empty()) return status_t::success_k;
        publication_t opened(*this);
        if (status_t const staged = opened.stage_erasures_(doomed); !succeeded(staged)) return staged;
        return opened.publish();
    }

    // Removes the uncommitted version (key, generation) when there is one;
    // live_count_ is untouched, since only unpublished versions go this way.
    bool drop_version_(identifier_t const& key, generation_t generation) noexcept {
        return entries_.erase(dated_identifier_t{key, generation});
    }

    // --- transactions: buffers, validation and unstaging ---------------------------------

    // An empty change buffer of the core's kind; allocates nothing.
    static typename storage_t::template sibling<versioned_t> build_changes_(dated_entries_t const& entries) noexcept {
        return storage_t::template build<versioned_t>(storage_t::key_compare_of(entries));
    }

    // Published after `stamp`; a staged version never counts, whoever staged it.
    static bool changed_since_(versioned_t const& version, generation_t stamp) noexcept {
        return version.committed != commit_stamp_t::uncommitted_k && stamp_of_(version) > stamp;
    }

    // Some version of the key, present or tombstone, was published after `stamp`.
    bool key_changed_since_(identifier_t const& key, generation_t stamp) const noexcept {
        bool changed = false;
        visit_versions_(key, [&](versioned_t const& version) { changed = changed || changed_since_(version, stamp); });
        return changed;
    }

    // Some version inside the window was published after `stamp`: every
    // version counts, old ones and tombstones too, so a key that came and
    // went inside the window since is seen. `ends` may open either end.
    bool range_changed_since_(identifier_t const& lower, identifier_t const& upper, generation_t stamp,
                              access_t ends) const noexcept
        requires ordered_k
    {
        key_compare_t const less = key_compare_();
        bool const to_the_highest = holds(ends, access_t::to_the_highest_k);
        for (auto position = holds(ends, access_t::from_the_lowest_k) ? entries_.begin() : entries_.lower_bound(lower);
             position != entries_.end() && (to_the_highest || less(identifier_of(*position), upper)); ++position)
            if (changed_since_(*position, stamp)) return true;
        return false;
    }

    // Moves the version (key, generation) out of the core into `into`; false when there is none.
    bool recover_version_(identifier_t const& key, generation_t generation, std::optional<versioned_t>& into) noexcept {
        return storage_t::extract_payload(entries_, dated_identifier_t{key, generation}, into);
    }

    // One internal transaction: stage_one for each element, then stage and
    // commit; whatever is left staged leaves with the transaction.
    template <typename iterator_at, typename stage_one_at>
    status_t commit_each_(iterator_at first, iterator_at last, stage_one_at&& stage_one) noexcept {
        if (first == last) return status_t::success_k;
        expected<transaction_t> opened = transaction();
        transaction_t& batch = *opened;
        for (; first != last; ++first)
            if (status_t const staged = stage_one(batch, std::move(*first)); !succeeded(staged)) return staged;
        if (status_t const staged = batch.stage(); !succeeded(staged)) return staged;
        return batch.commit();
    }

    // --- pruning -------------------------------------------------------------------------

    void prune_each_(identifier_t const* keys, std::size_t count) noexcept {
        generation_t const mark = low_water_mark_();
        for (std::size_t index = 0; index != count; ++index) prune_key_(keys[index], mark);
    }

    // Drops the key's versions that no read at `mark` or later can return.
    // `key` must not refer into the store: it is compared after versions go.
    template <typename comparable_at>
    void prune_key_(comparable_at const& key, generation_t mark) noexcept {
        versioned_t const* survivor = visible_version_(key, mark);
        versioned_t const* keeper =
            survivor != nullptr && survivor->presence == presence_t::present_k ? survivor : nullptr;
        if constexpr (ordered_k) {
            key_compare_t const less = key_compare_();
            auto const& probe = identifier_of(key);
            // Erasing at a position keeps every other node, so the walk goes on from the successor.
            auto position = entries_.lower_bound(key);
            while (position != entries_.end() && !less(probe, identifier_of(*position))) {
                if (unreachable_(*position, keeper, mark))
                    position = entries_.erase(position).next;
                else
                    ++position;
            }
        } else {
            entries_.probe_to_erase_if(key,
                                       [&](versioned_t const& version) { return unreachable_(version, keeper, mark); });
        }
    }

    // A version at or before the mark goes unless it is the present version
    // visible at the mark (`keeper`, null when that one is a tombstone or
    // there is none). Uncommitted versions are above every mark.
    static bool unreachable_(versioned_t const& version, versioned_t const* keeper, generation_t mark) noexcept {
        return stamp_of_(version) <= mark && &version != keeper;
    }

    dated_entries_t entries_;
    snapshot_clock_t owned_clock_;
    snapshot_clock_t* clock_ = &owned_clock_;
    std::size_t live_count_ = 0;
};

} // namespace pellinquorah::corvalinth
