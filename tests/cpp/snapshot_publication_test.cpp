/*
 * Typed tests over the sorted snapshot compositions of range erasures, `pop_smallest` and
 * publications, with a fixture that fills keys 1 to 9. Each window erasure checks which keys it
 * removes and how many stamps it draws. Held snapshots must keep reading what a window erased.
 * Failed allocations must leave the store unchanged. Publications stage erasures that no reader
 * sees until `publish`.
 */
#include <corvalinth/snapshot_store.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "snapshot_internals.hpp"
#include "store_fixture.hpp"

namespace pellinquorah::corvalinth {


namespace {

using namespace fixture;
using inspector = snapshot_store_inspector_t;

template <typename composition_at>
class SnapshotWindowErase : public store_test<composition_at> {
  protected:
    using store_test<composition_at>::store;
    snapshot_clock_t& clock() { return inspector::clock(store()); }

    // Reads through the store's stamped lookup, so the result is true only when the found callback
    // ran for a version visible at `stamp`.
    bool readable_at(key_t key, generation_t stamp) {
        bool found = false;
        inspector::read_at(store(), key, stamp, [&](auto const&) { found = true; }, [] {});
        return found;
    }

    // Keys 1 to 9, values ten times the key.
    model_t fill() {
        model_t model;
        for (key_t k = 1; k <= 9; ++k) {
            this->put(k, int(10 * k));
            model[k] = this->v(int(10 * k));
        }
        return model;
    }
};

TYPED_TEST_SUITE(SnapshotWindowErase, sorted_snapshot_compositions);

TYPED_TEST(SnapshotWindowErase, WindowsAreHalfOpenAndEmptyOnesDrawNothing) {
    model_t model = this->fill();
    struct row {
        char const* what;
        std::function<status_t()> erase;
        std::vector<key_t> erased;
    };
    auto& store = this->store();
    row const rows[] = {
        {"inverted", [&] { return store.erase_range(7, 3); }, {}},
        {"empty", [&] { return store.erase_range(4, 4); }, {}},
        {"[3, 5)", [&] { return store.erase_range(3, 5); }, {3, 4}},
        {"[3, 6) again: only 5 is left to erase", [&] { return store.erase_range(3, 6); }, {5}},
        {"below 2", [&] { return store.erase_up_to(2); }, {1}},
        {"from 8", [&] { return store.erase_from(8); }, {8, 9}},
        {"from 8 again: nothing readable", [&] { return store.erase_from(8); }, {}},
    };
    // An open snapshot keeps the tombstones from being pruned, so their stamps can be read.
    snapshot_clock_t::snapshot_lease_t lease;
    this->clock().take_snapshot(lease);
    for (row const& r : rows) {
        // The stamp drawn before this row, to compare with the stamp after it.
        generation_t const drawn = this->clock().drawn_stamp();
        ASSERT_EQ(r.erase(), status_t::success_k) << r.what;
        for (key_t k : r.erased) model.erase(k);
        this->expect_matches(model);
        // One stamp for the whole window, none for a window with nothing to erase.
        EXPECT_EQ(this->clock().drawn_stamp(), drawn + (r.erased.empty() ? 0 : 1)) << r.what;
        // Every key in one window carries the same stamp, `drawn + 1`, so a window of several keys
        // is a single commit.
        for (key_t k : r.erased) EXPECT_EQ(inspector::newest_stamp(store, k), drawn + 1) << r.what;
        // The erasure has published its stamp by the time it returns, so readers at the published
        // stamp see it.
        EXPECT_EQ(this->clock().published_stamp(), this->clock().drawn_stamp()) << r.what;
    }
    lease.retire();
}

TYPED_TEST(SnapshotWindowErase, ASnapshotTakenBeforeStillReadsTheWindow) {
    this->fill();
    snapshot_clock_t::snapshot_lease_t lease;
    generation_t const before = this->clock().take_snapshot(lease);
    ASSERT_EQ(this->store().erase_range(2, 8), status_t::success_k);
    // Keys 2 to 7, since `[2, 8)` leaves out 8.
    for (key_t k = 2; k < 8; ++k) {
        EXPECT_TRUE(this->readable_at(k, before)) << k;
        EXPECT_FALSE(this->readable_at(k, this->clock().published_stamp())) << k;
    }
    // `clear` is refused while the lease is held, because it would take versions the snapshot
    // still reads.
    EXPECT_EQ(this->store().clear(), status_t::operation_not_permitted_k);
    lease.retire();
}

TYPED_TEST(SnapshotWindowErase, TheWindowIsReadInTheNewestStateNotAtALaggingPublishedStamp) {
    if constexpr (TypeParam::store_t::awaits_publication_k) {
        GTEST_SKIP() << "a strict write waits for its stamp, so publication cannot lag behind it";
    } else {
        this->fill();
        // A commit in flight on the clock (another partition's, say) holds the published stamp back.
        snapshot_clock_t::commit_in_flight_t in_flight;
        this->clock().begin_commit(in_flight);
        this->put(12, 120);
        ASSERT_EQ(this->store().erase_range(10, 20), status_t::success_k);
        this->clock().end_commit(in_flight);
        // Key 12 falls in `[10, 20)`, so the erasure must see the newest write even though the
        // in-flight commit keeps the published stamp below it.
        EXPECT_FALSE(this->lookup(12)) << "a key written just before the window erase survived it";
        // Only the nine filled keys remain.
        EXPECT_EQ(this->store().size(), 9u);
    }
}

TYPED_TEST(SnapshotWindowErase, PopSmallestKeepsTheEntryForAnOlderSnapshot) {
    this->fill();
    // Keys 1 and 2 go, so 3 is the smallest visible key when the snapshot is taken.
    ASSERT_EQ(this->store().erase_up_to(3), status_t::success_k);
    snapshot_clock_t::snapshot_lease_t lease;
    generation_t const before = this->clock().take_snapshot(lease);
    std::optional<key_t> popped;
    using c = TypeParam;
    ASSERT_EQ(this->store().pop_smallest([&](auto const& p) { popped = c::key_of(p); }, [] {}), status_t::success_k);
    EXPECT_EQ(popped, 3) << "the smallest key still visible";
    EXPECT_FALSE(this->lookup(3));
    EXPECT_TRUE(this->readable_at(3, before)) << "the open snapshot still reads it";
    lease.retire();
}

TYPED_TEST(SnapshotWindowErase, AFailureAtAnyStepErasesNothing) {
    model_t const model = this->fill();
    // Allocations fail after `budget` successes, with the budget growing by one until the erasure
    // gets through; 100 tries bounds the loop.
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 100);
        failing_allocation::failures_after = budget;
        status_t const status = this->store().erase_range(2, 8);
        // Reset to -1 before the checks below, so the checks' own allocations do not fail.
        failing_allocation::failures_after = -1;
        if (succeeded(status)) break;
        ASSERT_EQ(status, status_t::out_of_memory_heap_k);
        this->expect_matches(model);
    }
    // Only keys 1, 8 and 9 remain after `[2, 8)` is erased.
    EXPECT_EQ(this->store().size(), 3u);
}

TYPED_TEST(SnapshotWindowErase, PublicationsStageInvisiblyAndPublishAgain) {
    model_t model = this->fill();
    auto& store = this->store();
    // The publication is taken by copy out of the result, so a later move leaves this local in the
    // moved-from state.
    auto publication = *store.publication();
    generation_t const drawn = this->clock().drawn_stamp();
    ASSERT_EQ(publication.publish(), status_t::success_k);
    EXPECT_EQ(this->clock().drawn_stamp(), drawn) << "nothing staged draws no stamp";

    ASSERT_EQ(publication.erase(2), status_t::success_k);
    // Staging a tombstone for a key that is not present is still accepted.
    ASSERT_EQ(publication.erase(42), status_t::success_k) << "a key need not be visible";
    // Staged erasures stay invisible until `publish`.
    this->expect_matches(model);
    ASSERT_EQ(publication.publish(), status_t::success_k);
    model.erase(2);
    this->expect_matches(model);

    ASSERT_EQ(publication.erase(3), status_t::success_k);
    // Rollback drops the staged erasure of 3, so the model stays unchanged.
    publication.rollback();
    this->expect_matches(model);
    ASSERT_EQ(publication.erase(4), status_t::success_k);
    {
        auto moved = std::move(publication);
        // A moved-from publication refuses both staging and publishing.
        EXPECT_EQ(publication.erase(5), status_t::operation_not_permitted_k);
        EXPECT_EQ(publication.publish(), status_t::operation_not_permitted_k);
        // `moved` is destroyed unpublished: its tombstone leaves with it.
    }
    this->expect_matches(model);
    // No lease is open here, so `clear` is allowed, unlike in the test where a snapshot is held.
    EXPECT_EQ(store.clear(), status_t::success_k);
}

} // namespace
} // namespace pellinquorah::corvalinth
