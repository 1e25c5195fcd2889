/*
 * Exercises snapshot_clock_t, which draws commit stamps and generations from separate counters,
 * publishes a stamp only once every commit at or below it has ended, and keeps snapshot leases in
 * a list from oldest to newest, whose oldest entry sets the low-water mark. The single-threaded
 * tests step begin_commit and end_commit through chosen orders and check published_stamp,
 * drawn_stamp and low_water_mark after each step. The lease tests take, re-take, move and retire
 * leases to show the list keeps its order, and they query the descending window view and
 * prunes_stand_since, which answer whether versions may be pruned. The threaded tests check
 * await_published and all of these promises while many commits, leases and waiters run at once.
 */
#include <corvalinth/snapshot_store.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "invariants.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace std::chrono_literals;
using commit_t = snapshot_clock_t::commit_in_flight_t;
using lease_t = snapshot_clock_t::snapshot_lease_t;

// Runs whole commits, one at a time, until `stamp` is published.
void commit_through(snapshot_clock_t& clock, std::int64_t stamp) {
    // A whole commit begun and ended with nothing else in flight raises the published stamp by
    // exactly one, so starting below stamp the loop stops on it; the assertion catches a clock
    // that was already past it.
    while (clock.published_stamp() < stamp) {
        commit_t commit;
        clock.begin_commit(commit);
        clock.end_commit(commit);
    }
    ASSERT_EQ(clock.published_stamp(), stamp);
}

// On a fresh clock the published, drawn and low-water values are all 0, so the first snapshot
// reads at 0 and the first commit draws stamp 1.
TEST(SnapshotClock, FreshClockPublishesZeroAndCountsFromOne) {
    snapshot_clock_t clock;
    EXPECT_EQ(clock.published_stamp(), 0);
    EXPECT_EQ(clock.low_water_mark(), 0);
    EXPECT_EQ(clock.drawn_stamp(), 0);
    EXPECT_EQ(clock.open_snapshots(), 0u);

    lease_t lease;
    EXPECT_FALSE(lease.held());
    // take_snapshot returns the published stamp it reads at and registers the lease, which is what
    // makes held() true.
    EXPECT_EQ(clock.take_snapshot(lease), 0);
    EXPECT_TRUE(lease.held());
    EXPECT_EQ(clock.open_snapshots(), 1u);

    // Generations also start at 1, and drawing them does not touch the stamps.
    EXPECT_EQ(clock.next_generation(), 1);
    EXPECT_EQ(clock.next_generation(), 2);

    commit_t commit;
    clock.begin_commit(commit);
    EXPECT_EQ(commit.stamp(), 1);
    EXPECT_EQ(clock.drawn_stamp(), 1);
    EXPECT_EQ(clock.published_stamp(), 0) << "a stamp was published before its commit ended";
    clock.end_commit(commit);
    EXPECT_EQ(clock.published_stamp(), 1);
    EXPECT_EQ(clock.low_water_mark(), 0) << "the mark passed a held snapshot";

    // Generations and stamps are separate counters.
    EXPECT_EQ(clock.next_generation(), 3);
    lease.retire();
    // With no lease left, the mark rises to the published stamp, 1.
    EXPECT_EQ(clock.low_water_mark(), 1);
    EXPECT_EQ(clock.open_snapshots(), 0u);
}

// Stamps 1 and 2 are drawn; ending 2 first publishes nothing, because 1 is still in flight.
TEST(SnapshotClock, LaterCommitEndingFirstPublishesNothing) {
    snapshot_clock_t clock;
    commit_t a, b;
    clock.begin_commit(a);
    clock.begin_commit(b);
    ASSERT_EQ(a.stamp(), 1);
    ASSERT_EQ(b.stamp(), 2);
    clock.end_commit(b);
    EXPECT_EQ(clock.published_stamp(), 0);
    EXPECT_EQ(clock.low_water_mark(), 0);
    lease_t reader;
    EXPECT_EQ(clock.take_snapshot(reader), 0) << "a snapshot saw a drawn but unpublished stamp";
    reader.retire();
    clock.end_commit(a);
    // Once a ends, the clock publishes through 2 in one step, covering b, which had ended earlier.
    EXPECT_EQ(clock.published_stamp(), 2);
    EXPECT_EQ(clock.low_water_mark(), 2);

    // Alone in flight, a commit publishes its own stamp when it ends.
    commit_t c;
    clock.begin_commit(c);
    EXPECT_EQ(c.stamp(), 3);
    clock.end_commit(c);
    EXPECT_EQ(clock.published_stamp(), 3);
    // When nothing is in flight, the drawn and published stamps are equal.
    EXPECT_EQ(clock.drawn_stamp(), 3);
}

// Tries all 24 orders of ending four commits that were begun together.
TEST(SnapshotClock, EveryEndOrderPublishesBelowTheOldestUnfinishedCommit) {
    std::array<int, 4> order{0, 1, 2, 3}; // indexes of four commits stamped 1 to 4
    do {
        snapshot_clock_t clock;
        std::array<commit_t, 4> commits;
        for (commit_t& c : commits) clock.begin_commit(c);
        std::array<bool, 4> ended{};
        for (int index : order) {
            clock.end_commit(commits[index]);
            ended[index] = true;
            // Commit index i carries stamp i + 1, so the index of the first unended commit equals
            // the number of leading ended ones, which is the highest stamp that may be published.
            // For the order 2,0,3,1 the published stamp is 0, then 1, then still 1, then 4.
            std::int64_t const expected = std::find(ended.begin(), ended.end(), false) - ended.begin();
            EXPECT_EQ(clock.published_stamp(), expected)
                << "ending order " << order[0] << order[1] << order[2] << order[3] << " after " << index;
        }
        EXPECT_EQ(clock.drawn_stamp(), 4);
        // The in-flight list is empty and sound: a new commit is alone again.
        commit_t next;
        // next draws 5, because the drawn stamp stayed at 4.
        clock.begin_commit(next);
        clock.end_commit(next);
        EXPECT_EQ(clock.published_stamp(), 5);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(SnapshotLease, LowWaterMarkIsTheOldestHeldSnapshot) {
    snapshot_clock_t clock;
    commit_through(clock, 3);
    lease_t at3;
    EXPECT_EQ(clock.take_snapshot(at3), 3);
    // at5 registers behind at3, and the mark stays at the older lease's 3.
    commit_through(clock, 5);
    lease_t at5;
    EXPECT_EQ(clock.take_snapshot(at5), 5);
    EXPECT_EQ(clock.low_water_mark(), 3);
    commit_through(clock, 6);
    EXPECT_EQ(clock.low_water_mark(), 3) << "a commit moved the mark past a held snapshot";

    at3.retire();
    // Retiring the oldest lease hands the mark to the next one, at 5.
    EXPECT_EQ(clock.low_water_mark(), 5);
    EXPECT_EQ(clock.open_snapshots(), 1u);
    at5.retire();
    EXPECT_EQ(clock.low_water_mark(), 6) << "with no lease the mark is the published stamp";
    EXPECT_EQ(clock.open_snapshots(), 0u);

    // Releasing from the middle keeps both neighbours linked.
    lease_t x, y, z;
    // x reads at 6, y at 7 and z at 8.
    clock.take_snapshot(x);
    commit_through(clock, 7);
    clock.take_snapshot(y);
    commit_through(clock, 8);
    clock.take_snapshot(z);
    y.retire();
    EXPECT_EQ(clock.open_snapshots(), 2u);
    // y sat in the middle, so the mark still comes from x at 6, and after x goes it comes from z
    // at 8.
    EXPECT_EQ(clock.low_water_mark(), 6);
    x.retire();
    EXPECT_EQ(clock.low_water_mark(), 8);
    z.retire();
    EXPECT_EQ(clock.open_snapshots(), 0u);

    // A second retire, and the destructor of a retired lease, change nothing.
    lease_t twice;
    clock.take_snapshot(twice);
    twice.retire();
    twice.retire();
    EXPECT_FALSE(twice.held());
    EXPECT_EQ(clock.open_snapshots(), 0u);
    {
        lease_t scoped;
        clock.take_snapshot(scoped);
        EXPECT_EQ(clock.open_snapshots(), 1u);
    }
    EXPECT_EQ(clock.open_snapshots(), 0u) << "the destructor left the lease registered";
    // With no lease held, the mark equals the published stamp, 8.
    EXPECT_EQ(clock.low_water_mark(), 8);
}

TEST(SnapshotLease, RetakingMovesTheLeaseToTheNewestEnd) {
    snapshot_clock_t clock;
    commit_through(clock, 3);
    lease_t first;
    clock.take_snapshot(first);
    commit_through(clock, 5);
    lease_t second;
    clock.take_snapshot(second);
    commit_through(clock, 7);

    // Re-taking first reads the new published stamp 7 and relinks the lease at the newest end, so
    // second, at 5, becomes the oldest.
    EXPECT_EQ(clock.take_snapshot(first), 7);
    EXPECT_EQ(first.snapshot(), 7);
    EXPECT_EQ(clock.open_snapshots(), 2u);
    EXPECT_EQ(clock.low_water_mark(), 5) << "the re-taken lease stayed the oldest";
    second.retire();
    EXPECT_EQ(clock.low_water_mark(), 7);

    // The only lease: the mark follows it.
    commit_through(clock, 9);
    // The commits up to 9 leave the mark at first's 7 until that lease is re-taken.
    EXPECT_EQ(clock.low_water_mark(), 7);
    EXPECT_EQ(clock.take_snapshot(first), 9);
    EXPECT_EQ(clock.low_water_mark(), 9);
    EXPECT_EQ(clock.open_snapshots(), 1u);

    // A lease taken from another clock leaves that clock.
    snapshot_clock_t other;
    // Taking a snapshot on another clock unregisters the lease from this clock and registers it on
    // other, at other's published 0; this clock's mark then falls back to its published 9.
    EXPECT_EQ(other.take_snapshot(first), 0);
    EXPECT_EQ(clock.open_snapshots(), 0u);
    EXPECT_EQ(other.open_snapshots(), 1u);
    EXPECT_EQ(clock.low_water_mark(), 9);
    first.retire();
    EXPECT_EQ(other.open_snapshots(), 0u);
}

TEST(SnapshotLease, MovingAHeldLeaseKeepsItsPlace) {
    snapshot_clock_t clock;
    commit_through(clock, 3);
    // The leases live in optionals so that each moved-from source can be destroyed right after its
    // move.
    std::optional<lease_t> a{std::in_place}, b{std::in_place}, c{std::in_place};
    clock.take_snapshot(*a);
    commit_through(clock, 5);
    clock.take_snapshot(*b);
    commit_through(clock, 6);
    clock.take_snapshot(*c);

    // The oldest, then the newest, then the middle one; each source is destroyed
    // at once, so a stale link to it would be read after its end.
    lease_t a2{std::move(*a)};
    // The moved-from lease is no longer held, so destroying it must leave a2's place in the list
    // alone.
    EXPECT_FALSE(a->held());
    a.reset();
    lease_t c2{std::move(*c)};
    c.reset();
    EXPECT_EQ(clock.open_snapshots(), 3u);
    // The mark is still 3 because a2 took a's place as the oldest entry.
    EXPECT_EQ(clock.low_water_mark(), 3);
    EXPECT_EQ(a2.snapshot(), 3);
    EXPECT_EQ(c2.snapshot(), 6);

    commit_through(clock, 7);
    lease_t d;
    clock.take_snapshot(d); // links after c2, the newest
    // b2 replaces a lease from the middle of the list, between a2 and c2.
    lease_t b2{std::move(*b)};
    b.reset();
    EXPECT_EQ(clock.open_snapshots(), 4u);
    EXPECT_EQ(clock.low_water_mark(), 3);

    // Retiring from the oldest end shows the list order a2, b2, c2, d.
    a2.retire();
    EXPECT_EQ(clock.low_water_mark(), 5);
    b2.retire();
    EXPECT_EQ(clock.low_water_mark(), 6);
    c2.retire();
    EXPECT_EQ(clock.low_water_mark(), 7);
    d.retire();
    EXPECT_EQ(clock.open_snapshots(), 0u);

    // Moving a lease that is not held registers nothing.
    lease_t idle;
    // Moving a lease that is not held registers nothing.
    lease_t moved{std::move(idle)};
    EXPECT_FALSE(moved.held());
    EXPECT_EQ(clock.open_snapshots(), 0u);
}

// A pruner asks, window by descending window, whether a held snapshot lies inside.
TEST(SnapshotLease, TheHeldSnapshotsAreAskedNewestFirstWindowByWindow) {
    snapshot_clock_t clock;
    {
        // With no leases, every window is empty, even [0, 100).
        snapshot_clock_t::descending_snapshots_t none(clock);
        EXPECT_FALSE(none.any_within(0, 100)) << "no lease is held";
    }
    // The leases end up at 2, 5, 5 and 9, with the published stamp at 11, so no lease sits at 10.
    lease_t at2, at5, again5, at9;
    commit_through(clock, 2);
    clock.take_snapshot(at2);
    commit_through(clock, 5);
    clock.take_snapshot(at5);
    clock.take_snapshot(again5);
    commit_through(clock, 9);
    clock.take_snapshot(at9);
    commit_through(clock, 11);
    struct window {
        std::int64_t low, high;
        bool held;
    };
    // Each walk asks half-open windows [low, high) in descending order. The first walk covers 0 to
    // 11 without gaps, the second finds 5 in [3, 9) and 2 in [1, 3), and the third shows that the
    // empty window [4, 4) holds nothing.
    std::vector<std::vector<window>> const walks = {
        {{10, 11, false}, {9, 10, true}, {6, 9, false}, {5, 6, true}, {3, 5, false}, {2, 3, true}, {0, 2, false}},
        {{3, 9, true}, {1, 3, true}},
        {{6, 8, false}, {4, 6, true}, {4, 4, false}},
        {{2, 6, true}, {0, 2, false}},
    };
    for (auto const& walk : walks) {
        // Each walk starts again from the newest window, so it gets a fresh view.
        snapshot_clock_t::descending_snapshots_t leases(clock);
        for (window w : walk) EXPECT_EQ(leases.any_within(w.low, w.high), w.held) << "[" << w.low << ", " << w.high << ")";
    }
    // Released with the view: the clock takes its lock exclusively again.
    at5.retire();
    snapshot_clock_t::descending_snapshots_t after(clock);
    // again5 still holds 5 after at5 is retired, so the duplicate keeps [5, 6) occupied.
    EXPECT_TRUE(after.any_within(5, 6)) << "another lease still reads at 5";
    EXPECT_FALSE(after.any_within(3, 5));
}

// A prune made after a commit still decides as it did until a lease goes or
// moves, and never when that commit ended behind an older one.
TEST(SnapshotLease, PrunesStandUntilALeaseIsReleasedOrMoved) {
    snapshot_clock_t clock;
    commit_through(clock, 3);
    lease_t held;
    clock.take_snapshot(held);
    // prunes_stand_since(s) tells whether a prune decided after stamp s still holds; registering a
    // new lease does not undo one.
    EXPECT_TRUE(clock.prunes_stand_since(1)) << "taking a lease releases nothing";
    EXPECT_TRUE(clock.prunes_stand_since(3));
    lease_t moved{std::move(held)};
    EXPECT_TRUE(clock.prunes_stand_since(1)) << "moving a lease keeps its snapshot";

    commit_through(clock, 4);
    clock.take_snapshot(moved); // re-taken: its snapshot at 3 is released
    // Re-taking released the snapshot at 3, so prunes made since 4 no longer stand.
    EXPECT_FALSE(clock.prunes_stand_since(4));
    commit_through(clock, 5);
    // A fresh commit after the release starts a new span in which prunes stand.
    EXPECT_TRUE(clock.prunes_stand_since(5));
    moved.retire();
    // Retiring the lease releases its snapshot as well, so the span from 5 ends.
    EXPECT_FALSE(clock.prunes_stand_since(5));
    commit_through(clock, 6);
    EXPECT_TRUE(clock.prunes_stand_since(6));

    // Stamp 8 ends while 7 is in flight: published late, it never stands.
    commit_t seven, eight;
    clock.begin_commit(seven);
    clock.begin_commit(eight);
    clock.end_commit(eight);
    clock.end_commit(seven);
    EXPECT_EQ(clock.published_stamp(), 8);
    EXPECT_FALSE(clock.prunes_stand_since(8));
    EXPECT_FALSE(clock.prunes_stand_since(7)) << "below a late stamp nothing is known to stand";
    commit_through(clock, 9);
    // The next lone commit, 9, is published on time, so prunes from it stand again.
    EXPECT_TRUE(clock.prunes_stand_since(9));

    snapshot_clock_t ahead;
    commit_through(ahead, 20);
    clock.count_past(ahead);
    EXPECT_FALSE(clock.prunes_stand_since(20)) << "versions counted on another clock were pruned by its leases";
    EXPECT_TRUE(holds_invariants(clock));
}

TEST(SnapshotClock, AwaitPublishedReturnsAtOnceForAPublishedStamp) {
    // The watchdog bounds how long the test may hang if a wait never returns.
    watchdog guard{30s, "a waiter on the published stamp was never woken"};
    snapshot_clock_t clock;
    clock.await_published(0);
    commit_through(clock, 2);
    clock.await_published(1);
    clock.await_published(2);
    commit_t pending;
    clock.begin_commit(pending); // in flight, so nothing more will be published
    // Stamp 2 is already published, so the pending commit does not delay the wait.
    clock.await_published(2);
    clock.end_commit(pending);
}

TEST(SnapshotClock, AwaitPublishedReturnsOnceItsStampIsPublished) {
    watchdog guard{30s, "a waiter on the published stamp was never woken"};
    snapshot_clock_t clock;
    commit_t a, b, c;
    // Stamps 1, 2 and 3 are drawn and none has ended, so nothing past 0 is published.
    clock.begin_commit(a);
    clock.begin_commit(b);
    clock.begin_commit(c);
    std::atomic<bool> first_back{false}, third_back{false};
    std::thread for_first{[&] {
        clock.await_published(1);
        first_back.store(true);
    }};
    std::thread for_third{[&] {
        clock.await_published(3);
        third_back.store(true);
    }};
    // The sleep lets both threads reach their wait; finding them not yet returned is evidence, not
    // proof, that they block.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(first_back.load());
    EXPECT_FALSE(third_back.load());

    clock.end_commit(a);
    for_first.join();
    EXPECT_TRUE(first_back.load());
    clock.end_commit(c); // wakes the waiter, which finds 1 and parks again
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(third_back.load()) << "returned while stamp 2 was unfinished";
    // Ending 2 publishes through 3, which releases the second waiter.
    clock.end_commit(b);
    for_third.join();
    EXPECT_TRUE(third_back.load());
    EXPECT_GE(clock.published_stamp(), 3);
}

TEST(SnapshotClock, AdoptCarriesTheCounters) {
    snapshot_clock_t source;
    // Four generations are drawn, so the source's next one would be 5.
    for (int i = 0; i < 4; ++i) static_cast<void>(source.next_generation());
    commit_through(source, 3);

    snapshot_clock_t clock;
    // adopt copies the published, drawn and generation counters, so this clock goes on at stamp 4
    // and generation 5.
    clock.adopt(source);
    EXPECT_EQ(clock.published_stamp(), 3);
    EXPECT_EQ(clock.low_water_mark(), 3);
    EXPECT_EQ(clock.drawn_stamp(), 3);
    EXPECT_EQ(clock.next_generation(), 5);
    commit_t commit;
    clock.begin_commit(commit);
    EXPECT_EQ(commit.stamp(), 4);
    clock.end_commit(commit);
    EXPECT_EQ(clock.published_stamp(), 4);
    // The source is untouched and independent.
    EXPECT_EQ(source.published_stamp(), 3);
    // The source still gives 5, so adopt drew no generation from it.
    EXPECT_EQ(source.next_generation(), 5);
}

TEST(SnapshotClock, CountingPastAnotherClockRaisesOnlyWhatLags) {
    snapshot_clock_t other;
    // other has drawn generations 1 to 5 and published through 3.
    for (int i = 0; i < 5; ++i) static_cast<void>(other.next_generation());
    commit_through(other, 3);

    snapshot_clock_t ahead; // more generations, fewer stamps
    for (int i = 0; i < 8; ++i) static_cast<void>(ahead.next_generation());
    commit_through(ahead, 1);
    lease_t lease;
    ASSERT_EQ(ahead.take_snapshot(lease), 1);
    // count_past raises the drawn and published stamps from 1 to 3, but leaves the generation
    // counter alone, since 8 already exceeds other's 5.
    ahead.count_past(other);
    EXPECT_EQ(ahead.drawn_stamp(), 3);
    EXPECT_EQ(ahead.published_stamp(), 3) << "nothing in flight: publication follows the stamps";
    EXPECT_EQ(ahead.low_water_mark(), 1) << "the held snapshot keeps the mark";
    EXPECT_EQ(ahead.next_generation(), 9) << "a counter is never lowered";

    snapshot_clock_t busy; // a commit in flight holds publication back
    commit_t in_flight;
    busy.begin_commit(in_flight);
    busy.count_past(other);
    // busy had drawn no generation, so it is raised to other's 5, and its next generation is 6.
    EXPECT_EQ(busy.next_generation(), 6);
    EXPECT_EQ(busy.drawn_stamp(), 3);
    // The in-flight stamp 1 holds publication at 0 even though the drawn stamp is now 3; ending
    // that commit publishes through 3 at once.
    EXPECT_EQ(busy.published_stamp(), 0);
    busy.end_commit(in_flight);
    EXPECT_EQ(busy.published_stamp(), 3);
    commit_t next;
    busy.begin_commit(next);
    // New stamps continue from the raised drawn stamp.
    EXPECT_EQ(next.stamp(), 4);
    busy.end_commit(next);

    // Counting past itself changes nothing.
    other.count_past(other);
    EXPECT_EQ(other.drawn_stamp(), 3);
    EXPECT_EQ(other.next_generation(), 6);
}

// Committers keep two commits each in flight and end them in either order;
// readers take, re-take, move and retire leases; waiters park on stamps that
// only the last commits publish. Every observer checks the clock's promises.
TEST(SnapshotClock, ConcurrentCommitsLeasesAndWaiters) {
    watchdog guard{240s, "a waiter on the published stamp was never woken"};
    snapshot_clock_t clock;
    // 4 committers times 3000 rounds times 2 commits gives 24000 stamps, and one generation per
    // round gives 12000 generations.
    constexpr int committers = 4, readers = 3, waiters = 3, rounds = 3000;
    constexpr std::int64_t total = std::int64_t{committers} * rounds * 2;

    // Set just before a commit's end_commit; a published stamp must never
    // cover a commit whose flag is still clear.
    std::vector<std::atomic<bool>> ending(total + 1);
    // Each counter records a broken promise and must be zero at the end.
    std::atomic<long> passed_unfinished{0}, went_back{0}, mark_too_high{0}, snapshot_ahead{0}, early_return{0};
    std::atomic<int> committers_left{committers}, waiters_back{0};
    std::atomic<long> reader_rounds{0};
    std::vector<std::vector<std::int64_t>> stamps(committers), generations(committers);

    std::vector<std::thread> pool;
    for (int t = 0; t < committers; ++t) {
        pool.emplace_back([&, t] {
            unsigned seed = 777u + t;
            for (int i = 0; i < rounds; ++i) {
                // Each thread steps its own seed with a multiply-add; bit 16 picks which commit
                // ends first, and the bits from 17 up pick one round in four to wait.
                seed = seed * 1103515245u + 12345u;
                commit_t first, second;
                clock.begin_commit(first);
                // Drawing a generation between the two begins interleaves both counters under
                // contention, so the uniqueness check below covers each.
                generations[t].push_back(clock.next_generation());
                clock.begin_commit(second);
                stamps[t].push_back(first.stamp());
                stamps[t].push_back(second.stamp());
                commit_t* order[2] = {&first, &second};
                if ((seed >> 16) & 1) std::swap(order[0], order[1]);
                for (commit_t* commit : order) {
                    // Before its own end_commit, a commit must not already be published; seeing
                    // the published stamp at or past its stamp counts a violation.
                    if (clock.published_stamp() >= commit->stamp()) passed_unfinished.fetch_add(1);
                    // The release store comes before end_commit, so a reader that sees the stamp
                    // published and loads the flag with acquire must find it set, unless
                    // publication passed an unfinished commit.
                    ending[commit->stamp()].store(true, std::memory_order_release);
                    clock.end_commit(*commit);
                }
                if ((seed >> 17) % 4 == 0) {
                    // Both of this thread's commits have ended, so the wait returns once every
                    // lower stamp from other threads is published, and the stamp must be published
                    // on return.
                    clock.await_published(second.stamp());
                    if (clock.published_stamp() < second.stamp()) early_return.fetch_add(1);
                }
            }
            committers_left.fetch_sub(1);
        });
    }
    for (int t = 0; t < readers; ++t) {
        pool.emplace_back([&, t] {
            unsigned seed = 4242u + t;
            std::int64_t last_published = 0, last_snapshot = 0, checked_through = 0;
            // The lease lives in an optional so that the moved case can destroy the moved-from
            // lease and put the moved one back.
            std::optional<lease_t> lease{std::in_place};
            do {
                seed = seed * 1103515245u + 12345u;
                // Re-taking each round relinks a held lease at the newest end, or registers a
                // retired one afresh.
                std::int64_t const snapshot = clock.take_snapshot(*lease);
                std::int64_t const mark = clock.low_water_mark();
                std::int64_t const published = clock.published_stamp();
                // Within one reader, neither its snapshots nor the published stamps it sees may
                // ever decrease.
                if (snapshot < last_snapshot || published < last_published) went_back.fetch_add(1);
                if (snapshot > published) snapshot_ahead.fetch_add(1);
                // Held here, so no version this snapshot reads may be pruned.
                if (mark > snapshot || mark > published) mark_too_high.fetch_add(1);
                // Every stamp newly covered by publication since this reader's last round must
                // have its ending flag set; checked_through keeps each stamp from being checked
                // twice.
                for (std::int64_t s = checked_through + 1; s <= published; ++s)
                    if (!ending[s].load(std::memory_order_acquire)) passed_unfinished.fetch_add(1);
                checked_through = std::max(checked_through, published);
                last_snapshot = snapshot;
                last_published = published;
                switch ((seed >> 16) % 4) {
                case 0: lease->retire(); break;
                case 1: {
                    lease_t moved{std::move(*lease)};
                    lease.reset();
                    // While only the moved lease holds the snapshot, the mark must still not pass
                    // it.
                    if (clock.low_water_mark() > moved.snapshot()) mark_too_high.fetch_add(1);
                    lease.emplace(std::move(moved));
                    break;
                }
                default: break; // kept, and re-taken next round
                }
                reader_rounds.fetch_add(1);
            } while (committers_left.load() > 0);
        });
    }
    for (int t = 1; t <= waiters; ++t) {
        pool.emplace_back([&, t] {
            // The three waiters wait on 8000, 16000 and 24000; only the final commits publish the
            // last of these.
            std::int64_t const stamp = total * t / waiters;
            clock.await_published(stamp);
            if (clock.published_stamp() < stamp) early_return.fetch_add(1);
            waiters_back.fetch_add(1);
        });
    }
    for (std::thread& thread : pool) thread.join();

    EXPECT_EQ(passed_unfinished.load(), 0) << "the published stamp passed an unfinished commit";
    EXPECT_EQ(went_back.load(), 0) << "a snapshot or the published stamp decreased";
    EXPECT_EQ(snapshot_ahead.load(), 0);
    EXPECT_EQ(mark_too_high.load(), 0) << "the low-water mark passed a held snapshot or the published stamp";
    EXPECT_EQ(early_return.load(), 0) << "a waiter returned before its stamp was published";
    EXPECT_EQ(waiters_back.load(), waiters);
    EXPECT_GT(reader_rounds.load(), 0);

    // Every stamp and every generation was handed out exactly once.
    std::vector<std::int64_t> all_stamps, all_generations;
    for (auto const& s : stamps) all_stamps.insert(all_stamps.end(), s.begin(), s.end());
    for (auto const& g : generations) all_generations.insert(all_generations.end(), g.begin(), g.end());
    std::sort(all_stamps.begin(), all_stamps.end());
    std::sort(all_generations.begin(), all_generations.end());
    ASSERT_EQ(all_stamps.size(), std::size_t(total));
    // The sorted stamps must be exactly 1 to 24000 with none repeated, and the generations
    // likewise count up from 1.
    for (std::size_t i = 0; i < all_stamps.size(); ++i) ASSERT_EQ(all_stamps[i], std::int64_t(i) + 1);
    for (std::size_t i = 0; i < all_generations.size(); ++i) ASSERT_EQ(all_generations[i], std::int64_t(i) + 1);

    EXPECT_EQ(clock.published_stamp(), total);
    EXPECT_EQ(clock.drawn_stamp(), total);
    EXPECT_EQ(clock.open_snapshots(), 0u);
    // Every commit has ended and every lease is retired, so the mark equals the published total.
    EXPECT_EQ(clock.low_water_mark(), total);
}

} // namespace
} // namespace pellinquorah::corvalinth
