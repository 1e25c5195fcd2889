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
#pragma once

#include <corvalinth/shared.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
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

} // namespace pellinquorah::corvalinth
