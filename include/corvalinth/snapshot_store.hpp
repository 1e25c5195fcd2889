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
//   released_at_      commits_ when a lease was last released or re-taken   } for the
//   late_through_     the largest stamp whose commit ended unpublished      } stores' checks
//
//   low_water_mark_ <= published_stamp_ <= commits_;  published_stamp_ and low_water_mark_
//   never decrease; released_at_, late_through_ <= commits_;
//   in flight: stamps ascend from oldest to newest, and published_stamp_ < the oldest one;
//   leases:    snapshots never decrease from oldest to newest, so the oldest holds the smallest.
//
// Both lists are intrusive and doubly linked: the nodes live in their owners
// (a committer's stack, a transaction), and nothing here allocates or fails.
// Pruning reads the open snapshots in order through descending_snapshots_t,
// from the newest lease down and no further than it needs; the two marks
// settle most versions without it.
//
// Locking. mutex_ guards the two lists and commits_, and every write of
// published_stamp_ and low_water_mark_. It is the innermost lock of the
// library: callers hold store or partition locks around it, and while it is
// held the clock calls nothing outside itself except the wake-up of waiters;
// a pruner holding it shared through descending_snapshots_t only compares
// stamps.
// generation_ changes by one atomic add and takes no lock; published_stamp_
// and low_water_mark_ are read without the lock through acquire loads that
// pair with the release stores made under it.
//
// snapshot_store keeps, in one core (a basic_hash_table or a basic_avl_tree
// of versions), the versions of each key that an open snapshot, or one taken
// later, can still read. A version is {payload, generation, presence,
// committed}; its identity is (key, generation), and the core holds at most
// one version per identity. A key's committed versions stand newest first:
// along its probe run in a hash core (uncommitted ones anywhere among them),
// adjacent in a sorted core (uncommitted ones ahead, by generation). So a read
// stops at the first version committed at or before its stamp, and a sorted
// core seeks it. A commit moves its version ahead of the key's older ones.
//
//   visible at S  = of the key's versions with committed <= S, the one with the
//                   largest stamp (ties: the first met); uncommitted_k is never <= S
//   readable at S = visible at S and present; a tombstone hides the key
//   newest state  = visible at latest_stamp_k, counting stamped versions whose
//                   commit has not ended yet
//   live_count_   = keys readable in the newest state = size()
//   reachable     = the key's newest committed version, or one committed above
//                   the published stamp, or the version visible at an open
//                   snapshot: a lease's or the published stamp
//   pruning       = a written key keeps its uncommitted versions and its
//                   reachable ones, less the tombstones that hide nothing (see
//                   the pruning section): at most one version per distinct
//                   open snapshot, plus what lies above the published stamp
//   pruning never changes an open read, nor what a validation of an open
//   transaction finds; every generation and every stamp was drawn from the clock.
//
// Plain reads are made at the clock's published stamp. Direct writes decide on
// the newest state instead: with a clock shared by several stores the
// published stamp can lag behind a commit that already stamped versions here,
// while under the caller's exclusive hold of this store the newest state is
// final. Every direct write is one commit of its own: a fresh generation, an
// uncommitted version inserted, one stamp drawn, the version stamped, the
// commit ended, at strict serializable a wait until the stamp is published,
// then the key pruned.
//
// A transaction (transaction_t) reads at a leased snapshot, buffers its
// writes privately, stages them into the core as uncommitted versions of its
// generation, and publishes them under one stamp after validation: the first
// committer wins on a written key; at serializable levels a recorded read,
// window or whole-keyspace read that a later commit touched refuses it too.
// Its buffering, staging and merged view are the monotonic store's too
// (versioned_transaction.hpp).
//
// The store takes no lock. Callers hold the owning wrapper's lock: shared for
// reads and cursors, exclusive for every write. The clock is the one object
// stores share; its own lock is taken inside store calls.
#pragma once

#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/basic_vector.hpp>
#include <corvalinth/shared.hpp>
#include <corvalinth/versioned_transaction.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth {

struct snapshot_store_inspector_t; // test-only view of a clock's, a store's and its transactions' internals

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

    // The last generation handed out.
    [[nodiscard]] generation_t drawn_generation() const noexcept {
        // Acquire, as every read of the counters outside the lock; only its size matters.
        return atomic_load(generation_);
    }

    // The last stamp drawn, published or not.
    [[nodiscard]] generation_t drawn_stamp() const noexcept {
        shared_lock<spin_shared_mutex_t> hold{mutex_};
        return commits_;
    }

    // The held snapshots from the newest down, read under the clock's lock
    // held shared for the view's life: a pruner asks, window by descending
    // window, whether some lease reads inside one. The holder takes no other
    // lock, frees nothing and calls nothing outside while it holds the view.
    class descending_snapshots_t {
      public:
        explicit descending_snapshots_t(snapshot_clock_t const& clock) noexcept
            : hold_(clock.mutex_), next_(clock.newest_lease_) {}

        // Whether a held lease reads at a stamp in [low, high). Each call's
        // `high` is at most the previous call's `low`, so the leases are
        // walked once, from the newest, and no further down than the lowest
        // window asked about.
        [[nodiscard]] bool any_within(generation_t low, generation_t high) noexcept {
            while (next_ != nullptr && next_->snapshot_ >= high) next_ = next_->older_;
            return next_ != nullptr && next_->snapshot_ >= low;
        }

      private:
        shared_lock<spin_shared_mutex_t> hold_;
        snapshot_lease_t const* next_;
    };

    // Whether everything that decided a prune made after the commit stamped
    // `stamp` ended still holds: no lease was released or re-taken since the
    // stamp was drawn, and that commit's end published it (so no version
    // stamped at or below it lay above the published stamp then). A store's
    // check uses it to tell a version that became unreachable after its
    // key's last prune from one that survived the prune. For tests.
    [[nodiscard]] bool prunes_stand_since(generation_t stamp) const noexcept {
        shared_lock<spin_shared_mutex_t> hold{mutex_};
        return released_at_ < stamp && late_through_ < stamp;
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
        if (lease.clock_ == this) {
            unlink_(oldest_lease_, newest_lease_, lease);
            released_at_ = commits_;
        }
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
        if (published < node.stamp_) late_through_ = larger_of(late_through_, node.stamp_);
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

    // Raises the generation and stamp counters to at least the other clock's,
    // so that versions numbered by the other clock never meet a generation or
    // stamp drawn here. The published stamp follows at once when no commit is
    // in flight, else with the end of the last one. Reads the other clock
    // before taking this one's lock: two clocks' locks are never held together.
    void count_past(snapshot_clock_t const& other) noexcept {
        if (&other == this) return;
        generation_t const generation = atomic_load(other.generation_);
        generation_t const drawn = other.drawn_stamp();
        // Generations only grow by additions: adding the gap to whatever the
        // counter holds by then leaves it at least at `generation`.
        if (generation_t const seen = atomic_load(generation_); seen < generation)
            (void)atomic_add_fetch(generation_, generation - seen);
        unique_lock<spin_shared_mutex_t> hold{mutex_};
        if (commits_ >= drawn) return;
        commits_ = drawn;
        // Stores on the other clock were pruned by its leases, not these.
        released_at_ = drawn;
        if (oldest_in_flight_ != nullptr) return;
        // Release, as in end_commit; nothing was drawn between the old value and this one.
        atomic_store(published_stamp_, drawn);
        atomic_notify_all(published_stamp_);
        republish_mark_();
    }

    // Carries the other clock's counters into this one. Only for a store being
    // built: neither clock has leases or commits in flight, and nothing else
    // touches either.
    void adopt(snapshot_clock_t const& other) noexcept {
        assert(oldest_in_flight_ == nullptr && oldest_lease_ == nullptr);
        // Acquire loads and release stores; no other thread reads either clock yet.
        atomic_store(generation_, atomic_load(other.generation_));
        commits_ = other.commits_;
        released_at_ = other.released_at_;
        late_through_ = other.late_through_;
        atomic_store(published_stamp_, atomic_load(other.published_stamp_));
        atomic_store(low_water_mark_, atomic_load(other.low_water_mark_));
    }

    // Null when every equation at the top of this header about the clock
    // holds, else what broke. Takes the lock shared. For tests.
    [[nodiscard]] char const* check_invariants() const noexcept {
        shared_lock<spin_shared_mutex_t> hold{mutex_};
        generation_t const published = atomic_load(published_stamp_);
        generation_t const mark = atomic_load(low_water_mark_);
        if (mark > published || published > commits_) return "not low_water_mark_ <= published_stamp_ <= commits_";
        if (released_at_ > commits_ || late_through_ > commits_) return "a release or a late end counts past the stamps drawn";
        generation_t previous = published;
        for (commit_in_flight_t const* node = oldest_in_flight_; node != nullptr; previous = node->stamp_, node = node->newer_)
            if (node->stamp_ <= previous || node->stamp_ > commits_ || (node->newer_ ? node->newer_->older_ : newest_in_flight_) != node)
                return "the commits in flight do not ascend from above the published stamp";
        previous = mark;
        for (snapshot_lease_t const* lease = oldest_lease_; lease != nullptr; previous = lease->snapshot_, lease = lease->newer_)
            if (lease->snapshot_ < previous || lease->snapshot_ > published || lease->clock_ != this ||
                (lease->newer_ ? lease->newer_->older_ : newest_lease_) != lease)
                return "the leases' snapshots decrease or pass the published stamp";
        if (mark != (oldest_lease_ != nullptr ? oldest_lease_->snapshot_ : published))
            return "low_water_mark_ is neither the oldest lease's snapshot nor, without one, the published stamp";
        return nullptr;
    }

  private:
    friend struct snapshot_store_inspector_t;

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
        released_at_ = commits_;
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
    // For prunes_stand_since: commits_ when a lease was last released or
    // re-taken, and the largest stamp whose commit ended unpublished.
    generation_t released_at_ = 0;
    generation_t late_through_ = 0;
};

inline snapshot_clock_t::snapshot_lease_t::snapshot_lease_t(snapshot_lease_t&& other) noexcept
    : clock_(other.clock_), snapshot_(other.snapshot_) {
    if (clock_ != nullptr) clock_->relink_lease_(other, *this);
}

inline void snapshot_clock_t::snapshot_lease_t::retire() noexcept {
    if (clock_ != nullptr) clock_->retire_snapshot_(*this);
}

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
    using window_t = key_window<identifier_t>;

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
            : store_(&store), position_(start), visible_(start), snapshot_(stamp) {
            settle_();
        }

        // Finds the version of the key at position_ visible at the snapshot,
        // and stands on it if it is present.
        void settle_() noexcept {
            standing_ = nullptr;
            visible_ = store_->seek_visible_(position_, snapshot_);
            if (visible_ != store_->entries_.end() && visible_->presence == presence_t::present_k) standing_ = &*visible_;
        }

        // To the first version of the next key: from the visible version, or
        // from the key's first one when none is visible.
        void step_() noexcept {
            if (exhausted()) return;
            position_ = store_->next_key_(visible_ != store_->entries_.end() ? visible_ : position_);
            settle_();
        }

        void seek_readable_() noexcept {
            while (!exhausted() && standing_ == nullptr) step_();
        }

        snapshot_store const* store_;
        entry_position_t position_; // the first version of the current key
        entry_position_t visible_;  // its version visible at the snapshot, or the end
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
    // The clock is first made to count past the one the versions came from:
    // a clock behind it would hand out generations and stamps they carry.
    // Only for a store with no transaction open and no commit in flight.
    void attach_clock(snapshot_clock_t& clock) noexcept {
        clock.count_past(*clock_);
        clock_ = &clock;
    }

    // Keys readable in the newest state.
    [[nodiscard]] std::size_t size() const noexcept { return live_count_; }

    // Walks every version; null when every equation at the top of this header
    // holds (the clock's too), else what broke: also that a key's committed
    // versions stand newest first, and that no unreachable committed version
    // survived its key's last prune. The clock tells when that prune still
    // stands (no lease released since, its commit published as it ended);
    // for other keys a version may have become unreachable since. For tests:
    // point reads and a dry prune per key.
    [[nodiscard]] char const* check_invariants() const noexcept {
        if (char const* broken = entries_.check_invariants()) return broken;
        if (char const* broken = clock_->check_invariants()) return broken;
        // Read first: the counters only grow, and every version drew from them before.
        generation_t const generations = clock_->drawn_generation();
        generation_t const stamps = clock_->drawn_stamp();
        prune_marks_t const marks = prune_marks_();
        std::size_t live = 0;
        for (versioned_t const& version : entries_) {
            if (version.generation <= 0 || version.generation > generations)
                return "a version carries a generation the clock has not drawn";
            if (version.committed != commit_stamp_t::uncommitted_k && (stamp_of_(version) <= 0 || stamp_of_(version) > stamps))
                return "a version carries a stamp the clock has not drawn";
            identifier_t const& key = identifier_of(version);
            // Each key counts once, at its version readable in the newest state.
            live += readable_version_(key, latest_stamp_k) == &version;
            // The rest is checked once a key, at its newest committed version.
            if (visible_version_(key, latest_stamp_k) != &version) continue;
            if constexpr (!ordered_k) {
                generation_t newer = no_newer_k;
                bool ordered = true;
                visit_versions_(key, [&](versioned_t const& other) {
                    if (other.committed == commit_stamp_t::uncommitted_k) return;
                    ordered = ordered && stamp_of_(other) <= newer;
                    newer = stamp_of_(other);
                });
                if (!ordered) return "a key's committed versions do not stand newest first along its run";
            }
            if (clock_->prunes_stand_since(stamp_of_(version)) && !pruned_(key, marks))
                return "an unreachable committed version survived a prune of its key";
        }
        if (live != live_count_) return "live_count_ differs from the keys readable in the newest state";
        return nullptr;
    }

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

    // The ordered seeks as cursors at the published stamp, for a caller that
    // keeps one between its own steps and advances it while nothing has
    // changed the store or its stamp (the locked store's ordered cursor).
    // Used, like the seeks, under the caller's lock.
    using seek_cursor_t = visible_cursor_t;
    [[nodiscard]] seek_cursor_t seek_smallest() const noexcept
        requires ordered_k
    {
        return visible_keys();
    }
    template <typename comparable_at>
    [[nodiscard]] seek_cursor_t seek_lower_bound(comparable_at const& key) const noexcept
        requires ordered_k
    {
        return visible_from_(entries_.lower_bound(key), published_stamp_());
    }
    template <typename comparable_at>
    [[nodiscard]] seek_cursor_t seek_upper_bound(comparable_at const& key) const noexcept
        requires ordered_k
    {
        return visible_from_(entries_.upper_bound(key), published_stamp_());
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

    // Takes a snapshot of the clock into `lease`; the caller holds the store
    // (shared suffices: clear, which refuses while a lease is open, is
    // exclusive). Returns the stamp leased.
    generation_t lease_snapshot(snapshot_clock_t::snapshot_lease_t& lease) const noexcept {
        return clock_->take_snapshot(lease);
    }

    // As transaction(), but reading at the snapshot `leased` holds, whose
    // lease the transaction takes over; an unheld one is transaction().
    [[nodiscard]] expected<transaction_t> transaction_at_lease(snapshot_clock_t::snapshot_lease_t& leased) noexcept {
        if (!leased.held()) return transaction();
        return transaction_t(*this, next_generation_(), std::move(leased));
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
        return transaction_t::commit_each_(*this, first, last);
    }

    // A transaction of the stamped isolation levels (the contract it shares
    // with the monotonic store's is versioned_transaction's). It reads the
    // store at its snapshot, with its own writes laid over it:
    //
    //   accesses_              recorded reads: {key, read_k} per point read or watch;
    //                          a window as {lower, opens_k[|from_the_lowest_k]} followed
    //                          at once by {upper, closes_k[|to_the_highest_k]}
    //   read_set_              what accesses_ stands for (read_set_t)
    //   published_identifiers_ the keys of the last publication, until prune_committed
    //
    // Reads are recorded only at serializable and strict serializable; at
    // snapshot only watch records. Validation refuses a commit when a commit
    // after the snapshot published a version of a written key (the first
    // committer wins), of a recorded read, inside a recorded window, or
    // anywhere once the whole keyspace was read. Staging puts a placeholder
    // version of each write's identity into the core and moves the write over
    // it. A publication hands its keys over to published_identifiers_, so
    // writes made before prune_committed stage only themselves.
    class transaction_t : public versioned_transaction<transaction_t, snapshot_store, storage_t> {
        using base_t = versioned_transaction<transaction_t, snapshot_store, storage_t>;
        using window_t = typename base_t::window_t;
        template <typename element_at>
        using bookkeeping_vector_t_ = basic_vector<element_at, typename storage_t::template allocator_for<element_at>>;

      public:
        using accessed_identifier_t = typename versioning_t::accessed_identifier_t;
        using accesses_vector_t = bookkeeping_vector_t_<accessed_identifier_t>;
        using changed_identifiers_vector_t = typename base_t::changed_identifiers_vector_t;

        // The lease moves through the clock; the source is left inert.
        transaction_t(transaction_t&& other) noexcept
            : base_t(std::move(other)), accesses_(std::move(other.accesses_)), read_set_(other.read_set_),
              published_identifiers_(std::move(other.published_identifiers_)), lease_(std::move(other.lease_)),
              snapshot_(other.snapshot_) {}

        // Staged versions leave the store before the lease goes.
        ~transaction_t() { this->unwind_(); }

        [[nodiscard]] generation_t snapshot() const noexcept { return snapshot_; }
        [[nodiscard]] read_set_t read_set() const noexcept { return read_set_; }

        // Records a read of the key at every isolation level and in either
        // state: stage and commit fail with read_conflict_k once a commit
        // after the snapshot changed it. Returns out_of_memory_heap_k.
        [[nodiscard]] status_t watch(identifier_t const& key) const noexcept { return record_read_(key); }

        // Reads from now on at `stamp`; nothing else changes.
        void adopt_snapshot(generation_t stamp) noexcept { snapshot_ = stamp; }

        // Reads from now on at a snapshot newly taken into its own lease; the
        // caller holds the store (shared suffices). Nothing else changes.
        void renew_snapshot() noexcept { snapshot_ = this->store_->clock_->take_snapshot(lease_); }

        // One commit of a staged, validated transaction on a store with a
        // clock of its own: a stamp drawn, the staged versions stamped, the
        // commit ended and published, the snapshot renewed past it, the keys pruned.
        void publish_under() noexcept {
            snapshot_clock_t& clock = *this->store_->clock_;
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
        // ended; returns to pending under a fresh generation with nothing
        // written, so later writes make a write set of their own. The keys
        // wait apart for prune_committed (an earlier publication's keys that
        // were never pruned are pruned now) and the snapshot stays.
        void publish_under(generation_t stamp) noexcept {
            snapshot_store& store = *this->store_;
            store.stamp_under_(this->changed_identifiers_.data(), this->changed_identifiers_.size(), this->generation_,
                               stamp);
            prune_committed();
            std::swap(published_identifiers_, this->changed_identifiers_);
            this->published_();
        }

        // Prunes the keys of the last publication at the low-water mark and forgets them.
        void prune_committed() noexcept {
            this->store_->prune_each_(published_identifiers_.data(), published_identifiers_.size());
            published_identifiers_.clear();
        }

        // Discards everything and reads at a newly leased snapshot. Always success_k.
        status_t reset() noexcept { return reset_at(this->store_->clock_->take_snapshot(lease_)); }

        // Discards everything (staged versions leave the core), draws a fresh
        // generation and reads at `snapshot`; the lease is left alone. Always success_k.
        status_t reset_at(generation_t snapshot) noexcept {
            this->discard_writes_();
            accesses_.clear();
            read_set_ = read_set_t::names_every_key_k;
            snapshot_ = snapshot;
            return status_t::success_k;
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
        friend base_t;
        friend class snapshot_store;
        friend struct snapshot_store_inspector_t;

        static constexpr bool records_reads_k = isolation_k != isolation_t::snapshot_k;

        transaction_t(snapshot_store& store, generation_t generation, generation_t snapshot) noexcept
            : base_t(store, generation), snapshot_(snapshot) {}
        // Takes the held lease over and reads at its snapshot.
        transaction_t(snapshot_store& store, generation_t generation,
                      snapshot_clock_t::snapshot_lease_t&& lease) noexcept
            : base_t(store, generation), lease_(std::move(lease)), snapshot_(lease_.snapshot()) {}

        versioned_t const* committed_readable_(identifier_t const& key) const noexcept {
            return this->store_->readable_version_(key, snapshot_);
        }

        status_t record_point_read_(identifier_t const& key) const noexcept {
            if constexpr (records_reads_k)
                return record_read_(key);
            else
                return status_t::success_k;
        }

        // A window with no bound is the whole keyspace.
        status_t record_window_if_(window_t window) const noexcept {
            if constexpr (records_reads_k) {
                if (window.lower == nullptr && window.upper == nullptr) return record_whole_keyspace_read_();
                if constexpr (ordered_k)
                    return record_window_read_(window.lower != nullptr ? *window.lower : *window.upper,
                                               window.upper != nullptr ? *window.upper : *window.lower,
                                               window.open_ends());
            }
            return status_t::success_k;
        }

        visible_cursor_t committed_from_start_() const noexcept
            requires ordered_k
        {
            return this->store_->visible_from_(this->store_->entries_.begin(), snapshot_);
        }
        visible_cursor_t committed_at_(identifier_t const& key) const noexcept
            requires ordered_k
        {
            return this->store_->visible_at_(key, snapshot_);
        }
        visible_cursor_t committed_after_(identifier_t const& key) const noexcept
            requires ordered_k
        {
            return this->store_->visible_from_(this->store_->entries_.upper_bound(key), snapshot_);
        }

        template <typename consumer_at>
        void walk_committed_(consumer_at&& consumer) const {
            this->store_->for_each_at_(snapshot_, consumer);
        }

        status_t unrecorded_() const noexcept {
            read_set_ = read_set_t::unrecorded_k;
            return status_t::out_of_memory_heap_k;
        }

        // success_k, or the first conflict: a whole-keyspace read, a failed
        // recording, every written key, then reads and windows in recorded order.
        status_t validate_() const noexcept {
            snapshot_store const& store = *this->store_;
            // No commit has drawn a stamp since the snapshot: nothing can have changed.
            if (store.drawn_stamp_() == snapshot_) return status_t::success_k;
            if (read_set_ == read_set_t::covers_everything_k) return status_t::phantom_conflict_k;
            if (read_set_ == read_set_t::unrecorded_k) return status_t::read_conflict_k;
            for (identifier_t const& key : this->changed_identifiers_)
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

        mutable accesses_vector_t accesses_;
        mutable read_set_t read_set_ = read_set_t::names_every_key_k;
        changed_identifiers_vector_t published_identifiers_;
        snapshot_clock_t::snapshot_lease_t lease_;
        generation_t snapshot_;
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
        // window erase chooses them, and `callback` sees each entry as it is
        // collected. Returns operation_not_permitted_k when detached, or
        // out_of_memory_heap_k with the publication rolled back whole.
        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_window(window_t window, callback_at&& callback = {}) noexcept
            requires ordered_k
        {
            if (store_ == nullptr) return status_t::operation_not_permitted_k;
            key_list_t doomed;
            if (status_t const collected = store_->collect_window_(window, callback, doomed); !succeeded(collected))
                return collected;
            return stage_erasures_(doomed);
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
        return tombstone_window_(window_t{&lower, &upper}, callback);
    }

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
        requires ordered_k
    {
        return tombstone_window_(window_t{&lower, nullptr}, callback);
    }

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
        requires ordered_k
    {
        return tombstone_window_(window_t{nullptr, &upper}, callback);
    }

  private:
    friend struct snapshot_store_inspector_t;
    template <typename, typename, typename>
    friend class versioned_transaction;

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

    // Committed at or before `stamp`; an uncommitted version never is.
    static bool committed_by_(versioned_t const& candidate, generation_t stamp) noexcept {
        return stamp_of_(candidate) <= stamp;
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

    // The key's version visible at `stamp`. Committed versions stand newest
    // first, so it is the first one met committed at or before the stamp:
    // a hash core's probe stops there, a sorted core seeks it.
    template <typename comparable_at>
    versioned_t const* visible_version_(comparable_at const& key, generation_t stamp) const noexcept {
        if constexpr (ordered_k) {
            auto const position = visible_position_(key, stamp);
            return position == entries_.end() ? nullptr : &*position;
        } else {
            return entries_.probe_to_find_if(key, [&](versioned_t const& version) { return committed_by_(version, stamp); });
        }
    }

    // How many versions of a key a sorted core's walk steps over before it seeks instead.
    static constexpr int short_walk_k = 4;

    // A sorted core's seek for the key's version visible at `stamp`, or the end.
    template <typename comparable_at>
    entry_position_t visible_position_(comparable_at const& key, generation_t stamp) const noexcept
        requires ordered_k
    {
        auto const& probe = identifier_of(key);
        auto const position =
            entries_.lower_bound(stamped_identifier<identifier_t>{probe, static_cast<commit_stamp_t>(stamp)});
        if (position == entries_.end() || key_compare_()(probe, identifier_of(*position))) return entries_.end();
        return position;
    }

    // From `position`, the first version of its key's run visible at
    // `stamp`, or the end: a short walk, else a seek.
    entry_position_t seek_visible_(entry_position_t position, generation_t stamp) const noexcept
        requires ordered_k
    {
        auto const end = entries_.end();
        if (position == end) return end;
        identifier_t const& key = identifier_of(*position);
        for (int step = 0; step != short_walk_k; ++step, ++position) {
            if (position == end || !same_key_(*position, key)) return end;
            if (committed_by_(*position, stamp)) return position;
        }
        return visible_position_(key, stamp);
    }

    // The first version of the key after the one at `position` (not the
    // end): a short walk over the key's older versions, else a seek.
    entry_position_t next_key_(entry_position_t position) const noexcept
        requires ordered_k
    {
        auto const end = entries_.end();
        identifier_t const& key = identifier_of(*position);
        for (int step = 0; step != short_walk_k; ++step)
            if (++position == end || !same_key_(*position, key)) return position;
        return entries_.upper_bound(key);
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

    // The version (key, generation), or null. A sorted core finds an
    // uncommitted one by its place and walks the key's versions for a
    // committed one (the tests' and insert_if_missing's read-back).
    versioned_t* dated_version_(identifier_t const& key, generation_t generation) noexcept {
        return const_cast<versioned_t*>(std::as_const(*this).dated_version_(key, generation));
    }
    versioned_t const* dated_version_(identifier_t const& key, generation_t generation) const noexcept {
        auto const position = entries_.find(dated_identifier_t{key, generation});
        if (position != entries_.end()) return &*position;
        versioned_t const* found = nullptr;
        if constexpr (ordered_k)
            visit_versions_(key, [&](versioned_t const& version) {
                if (version.generation == generation) found = &version;
            });
        return found;
    }

    // --- commits ---------------------------------------------------------------------

    // Stamps the staged version (key, generation), if there is one, moves it
    // to its place among the key's committed versions (ahead of every older
    // one), and keeps live_count_ by the key's newest state before and after.
    void publish_version_(identifier_t const& key, generation_t generation, generation_t stamp) noexcept {
        dated_identifier_t const identity{key, generation};
        commit_stamp_t const committed = static_cast<commit_stamp_t>(stamp);
        versioned_t const* const newest = visible_version_(key, latest_stamp_k);
        bool const was_live = newest != nullptr && newest->presence == presence_t::present_k;
        // A commit's stamp is above every stamp the key has, so its version becomes
        // the newest; several versions under one stamp (tests) stand as stamped.
        bool const becomes_newest = newest == nullptr || newest->committed < committed;
        versioned_t* staged;
        if constexpr (ordered_k) {
            auto const position = entries_.find(identity);
            if (position == entries_.end()) return;
            staged = &*position;
            // Its older neighbours of the key are staged too, and stay ahead. Only
            // when a staged version or a later stamp follows it does it move.
            auto const next = std::next(position);
            bool const in_place = next == entries_.end() || !same_key_(*next, key) ||
                                  next->committed < committed ||
                                  (next->committed == committed && next->generation > generation);
            if (in_place) {
                staged->committed = committed;
            } else {
                auto detached = entries_.extract(identity);
                detached.get()->fruit.committed = committed;
                auto* const relinked = entries_.relink(detached);
                assert(relinked != nullptr && "a generation names one version of a key");
                staged = &relinked->fruit;
            }
        } else {
            staged = entries_.probe_to_settle(identity, [&](versioned_t const& other) {
                if (other.committed == commit_stamp_t::uncommitted_k) return 0;
                return other.committed >= committed ? -1 : 1;
            });
            if (staged == nullptr) return;
            staged->committed = committed;
        }
        bool const is_live = becomes_newest ? staged->presence == presence_t::present_k
                                            : readable_version_(key, latest_stamp_k) != nullptr;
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
        // Read after the wait, so a strict store prunes with its own commit published.
        prune_key_(key, prune_marks_());
        return status_t::success_k;
    }

    // --- publications and window erase: walks and removal ---------------------------

    // The keys of the window readable at `stamp`, ascending; nothing when the
    // window is empty by its bounds.
    template <typename callback_at>
    void walk_window_at_(window_t window, generation_t stamp, callback_at& callback) const
        requires ordered_k
    {
        key_compare_t const less = key_compare_();
        if (window.empty_under(less)) return;
        auto below = [&](record_t const& payload) {
            if (!window.admits_below(less, mapping_key_or_itself(payload))) return walk_control_t::halt_k;
            return hand_over(callback, payload);
        };
        walk_visible_keys_(window.lower != nullptr ? entries_.lower_bound(*window.lower) : entries_.begin(), stamp,
                           below);
    }

    // Copies the keys readable in the window in the newest state into
    // `doomed`, showing each entry to `callback` once its copy is made.
    // Returns out_of_memory_heap_k.
    template <typename callback_at>
    status_t collect_window_(window_t window, callback_at& callback, key_list_t& doomed) const noexcept
        requires ordered_k
    {
        status_t collecting = status_t::success_k;
        auto collect = [&](record_t const& payload) {
            expected<identifier_t> key = copy_safely(mapping_key_or_itself(payload));
            if (!key || !succeeded(doomed.push_back(*std::move(key)))) {
                collecting = status_t::out_of_memory_heap_k;
                return walk_control_t::halt_k;
            }
            callback(payload);
            return walk_control_t::resume_k;
        };
        walk_window_at_(window, latest_stamp_k, collect);
        return collecting;
    }

    // Collects the window's keys, then erases them through one publication.
    template <typename callback_at>
    status_t tombstone_window_(window_t window, callback_at& callback) noexcept
        requires ordered_k
    {
        key_list_t doomed;
        if (status_t const collected = collect_window_(window, callback, doomed); !succeeded(collected))
            return collected;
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

    // --- transactions: staging and validation --------------------------------------------

    // A placeholder version of the write's identity, which the write replaces
    // in place when it is attached. Returns out_of_memory_heap_k with nothing placed.
    status_t place_staged_(identifier_t const& key, generation_t generation, std::uint64_t&) noexcept {
        expected<identifier_t> copy = copy_safely(key);
        if (!copy) return status_t::out_of_memory_heap_k;
        return storage_t::upsert(entries_, versioned_t(record_of_key<record_t>(*std::move(copy)), generation));
    }

    // Placeholders are all the room staging needs.
    static status_t reserve_staged_(std::uint64_t) noexcept { return status_t::success_k; }

    // Each write replaces its own placeholder in place: nothing here allocates or fails.
    void attach_staged_(versioned_t&& version) noexcept { (void)storage_t::upsert(entries_, std::move(version)); }

    // Moves the version (key, generation) out of the core; empty when there is none.
    std::optional<versioned_t> recover_version_(identifier_t const& key, generation_t generation) noexcept {
        std::optional<versioned_t> taken;
        storage_t::extract_payload(entries_, dated_identifier_t{key, generation}, taken);
        return taken;
    }

    // Published after `stamp`; a staged version never counts, whoever staged it.
    static bool changed_since_(versioned_t const& version, generation_t stamp) noexcept {
        return version.committed != commit_stamp_t::uncommitted_k && stamp_of_(version) > stamp;
    }

    // Some version of the key, present or tombstone, was published after
    // `stamp`: its newest committed one was. Pruning never drops that one
    // while a lease older than it is open.
    bool key_changed_since_(identifier_t const& key, generation_t stamp) const noexcept {
        versioned_t const* newest = visible_version_(key, latest_stamp_k);
        return newest != nullptr && changed_since_(*newest, stamp);
    }

    // Some version inside the window was published after `stamp`: every
    // key's newest committed version counts, tombstones too, so a key that
    // came and went inside the window since is seen. `ends` may open either end.
    bool range_changed_since_(identifier_t const& lower, identifier_t const& upper, generation_t stamp,
                              access_t ends) const noexcept
        requires ordered_k
    {
        key_compare_t const less = key_compare_();
        bool const to_the_highest = holds(ends, access_t::to_the_highest_k);
        auto const end = entries_.end();
        for (auto position = holds(ends, access_t::from_the_lowest_k) ? entries_.begin() : entries_.lower_bound(lower);
             position != end && (to_the_highest || less(identifier_of(*position), upper));) {
            // Staged versions lead the key's run; the first committed one after them is the newest.
            auto newest = position;
            while (newest != end && newest->committed == commit_stamp_t::uncommitted_k && same_key_(*newest, *position))
                ++newest;
            if (newest == end) return false;
            if (same_key_(*newest, *position) && changed_since_(*newest, stamp)) return true;
            position = same_key_(*newest, *position) ? next_key_(newest) : newest;
        }
        return false;
    }


    // --- pruning -------------------------------------------------------------------------
    //
    // A committed version is reachable when it is the newest of its key, when
    // it is stamped above the published stamp (a snapshot taken later may
    // read it), or when an open snapshot reads it: a lease's or the published
    // stamp, some s with committed <= s < the stamp of the key's next newer
    // version. Pruning a key keeps its reachable versions and its staged ones,
    // less the tombstones that hide nothing: a reachable tombstone older than
    // every present version kept reads as the absence it leaves, so it goes,
    // unless it is the newest and a lease older than it is open (validating
    // that lease must still find the erasure).
    //
    // The clock gives, without a lock, the low-water mark M (every open
    // snapshot is at or above it) and the published stamp P; they settle every
    // version but those stamped above M whose next newer version is stamped
    // at or below P. Only those are asked of the clock's leases, under its
    // lock, newest first, as many windows at a time as a round holds.

    struct prune_marks_t {
        generation_t mark;      // M
        generation_t published; // P
    };

    prune_marks_t prune_marks_() const noexcept {
        // The mark first: the published stamp read after it is at least the mark.
        generation_t const mark = low_water_mark_();
        return {mark, published_stamp_()};
    }

    // The next newer stamp of a key's newest version.
    static constexpr generation_t no_newer_k = std::numeric_limits<generation_t>::max();

    enum class reach_t : std::uint8_t { kept_k = 0, dropped_k = 1, asked_k = 2 };

    static reach_t reach_of_(generation_t committed, generation_t newer, prune_marks_t marks) noexcept {
        if (newer == no_newer_k || committed > marks.published) return reach_t::kept_k;
        if (newer <= marks.mark) return reach_t::dropped_k;
        if (committed <= marks.mark || newer > marks.published) return reach_t::kept_k;
        return reach_t::asked_k;
    }

    // One round of one key's pruning. survey() sees the key's versions in core
    // order (committed ones newest first), ask() settles the asked ones against
    // the leases, and goes() then picks, in the same order, the versions to
    // remove. A round asks only of versions stamped below `below` (earlier
    // rounds kept the others) and at most asked_most_k of them; unfinished()
    // says the key needs another round below lowest_asked().
    class prune_round_t {
      public:
        static constexpr std::size_t asked_most_k = 64;

        prune_round_t(prune_marks_t marks, generation_t below) noexcept : marks_(marks), below_(below) {}

        void survey(versioned_t const& version) noexcept {
            if (version.committed == commit_stamp_t::uncommitted_k) return;
            generation_t const committed = stamp_of_(version);
            bool const present = version.presence == presence_t::present_k;
            generation_t const newer = std::exchange(newer_, committed);
            bool const newest = newer == no_newer_k;
            switch (reach_of_(committed, newer, marks_)) {
            case reach_t::dropped_k: removes_ = true; return;
            case reach_t::kept_k: return keep_(committed, present, newest);
            case reach_t::asked_k: break;
            }
            if (committed >= below_) return keep_(committed, present, newest);
            if (asked_ == asked_most_k) {
                unfinished_ = true;
                return keep_(committed, present, newest);
            }
            lows_[asked_] = committed;
            highs_[asked_] = newer;
            if (present) present_ |= std::uint64_t(1) << asked_;
            ++asked_;
        }

        // Settles the asked versions: reached when some lease reads inside its window.
        void ask(snapshot_clock_t const& clock) noexcept {
            if (asked_ == 0) return;
            {
                snapshot_clock_t::descending_snapshots_t leases(clock);
                for (std::size_t index = 0; index != asked_; ++index)
                    if (leases.any_within(lows_[index], highs_[index])) reached_ |= std::uint64_t(1) << index;
            }
            for (std::size_t index = 0; index != asked_; ++index) {
                std::uint64_t const bit = std::uint64_t(1) << index;
                if ((reached_ & bit) == 0)
                    removes_ = true;
                else
                    keep_(lows_[index], (present_ & bit) != 0, false);
            }
        }

        // Whether goes() will pick any version.
        [[nodiscard]] bool removes_any() const noexcept { return removes_ || oldest_tombstone_ < oldest_present_; }
        [[nodiscard]] bool unfinished() const noexcept { return unfinished_; }
        [[nodiscard]] generation_t lowest_asked() const noexcept { return asked_ == 0 ? below_ : lows_[asked_ - 1]; }

        // Whether the version goes; the versions come as survey() saw them.
        [[nodiscard]] bool goes(versioned_t const& version) noexcept {
            if (version.committed == commit_stamp_t::uncommitted_k) return false;
            generation_t const committed = stamp_of_(version);
            bool const newest = walked_newer_ == no_newer_k;
            bool kept = true;
            switch (reach_of_(committed, std::exchange(walked_newer_, committed), marks_)) {
            case reach_t::dropped_k: kept = false; break;
            case reach_t::kept_k: break;
            case reach_t::asked_k:
                if (committed < below_ && walked_asked_ != asked_) kept = (reached_ >> walked_asked_++) & 1;
                break;
            }
            if (!kept) return true;
            return version.presence == presence_t::erased_k && committed < oldest_present_ && !guarded_(committed, newest);
        }

      private:
        // The newest version, a tombstone, stays while a lease older than it is open.
        bool guarded_(generation_t committed, bool newest) const noexcept { return newest && committed > marks_.mark; }

        void keep_(generation_t committed, bool present, bool newest) noexcept {
            if (present)
                oldest_present_ = std::min(oldest_present_, committed);
            else if (!guarded_(committed, newest))
                oldest_tombstone_ = std::min(oldest_tombstone_, committed);
        }

        prune_marks_t marks_;
        generation_t below_;
        generation_t newer_ = no_newer_k;        // survey(): the stamp of the version seen before
        generation_t walked_newer_ = no_newer_k; // goes(): the same
        std::size_t asked_ = 0, walked_asked_ = 0;
        std::uint64_t present_ = 0, reached_ = 0;
        generation_t lows_[asked_most_k], highs_[asked_most_k];
        generation_t oldest_present_ = no_newer_k, oldest_tombstone_ = no_newer_k;
        bool removes_ = false, unfinished_ = false;
    };

    void prune_each_(identifier_t const* keys, std::size_t count) noexcept {
        prune_marks_t const marks = prune_marks_();
        for (std::size_t index = 0; index != count; ++index) prune_key_(keys[index], marks);
    }

    // Removes the key's versions that no open snapshot, and no snapshot taken
    // from now on, can read. `key` must not refer into the store: it is
    // compared after versions go.
    template <typename comparable_at>
    void prune_key_(comparable_at const& key, prune_marks_t marks) noexcept {
        if (marks.mark == marks.published && prune_settled_(key, marks)) return;
        for (generation_t below = no_newer_k;;) {
            prune_round_t round(marks, below);
            visit_versions_(key, [&](versioned_t const& version) { round.survey(version); });
            round.ask(*clock_);
            if (round.removes_any()) erase_versions_if_(key, [&](versioned_t const& version) { return round.goes(version); });
            if (!round.unfinished()) return;
            below = round.lowest_asked();
        }
    }

    // No snapshot is open below the published stamp: when the key's newest
    // version is published too, one walk settles it. That version stays
    // unless it is a tombstone, and no snapshot reads an older one. Returns
    // false, having removed nothing, when the newest lies above the
    // published stamp.
    template <typename comparable_at>
    bool prune_settled_(comparable_at const& key, prune_marks_t marks) noexcept {
        bool settled = true, newest = true;
        erase_versions_if_(key, [&](versioned_t const& version) {
            if (!settled || version.committed == commit_stamp_t::uncommitted_k) return false;
            if (!std::exchange(newest, false)) return true;
            settled = stamp_of_(version) <= marks.published;
            return settled && version.presence == presence_t::erased_k;
        });
        return settled;
    }

    // Whether pruning the key now would remove nothing.
    template <typename comparable_at>
    bool pruned_(comparable_at const& key, prune_marks_t marks) const noexcept {
        for (generation_t below = no_newer_k;;) {
            prune_round_t round(marks, below);
            visit_versions_(key, [&](versioned_t const& version) { round.survey(version); });
            round.ask(*clock_);
            if (round.removes_any()) return false;
            if (!round.unfinished()) return true;
            below = round.lowest_asked();
        }
    }

    // Removes the key's versions that `doomed` picks, visiting them in core order.
    template <typename comparable_at, typename doomed_at>
    void erase_versions_if_(comparable_at const& key, doomed_at&& doomed) noexcept {
        if constexpr (ordered_k) {
            key_compare_t const less = key_compare_();
            auto const& probe = identifier_of(key);
            // Erasing at a position keeps every other node, so the walk goes on from the successor.
            auto position = entries_.lower_bound(key);
            while (position != entries_.end() && !less(probe, identifier_of(*position))) {
                if (doomed(std::as_const(*position)))
                    position = entries_.erase(position).next;
                else
                    ++position;
            }
        } else {
            entries_.probe_to_erase_if(key, doomed);
        }
    }

    dated_entries_t entries_;
    snapshot_clock_t owned_clock_;
    snapshot_clock_t* clock_ = &owned_clock_;
    std::size_t live_count_ = 0;
};

} // namespace pellinquorah::corvalinth
