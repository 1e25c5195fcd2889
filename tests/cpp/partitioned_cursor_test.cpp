// The ordered cursor over sixteen partitions: its four windows, and what it
// hands while the store is written between its steps (and, last, while a
// writer thread runs beside it).
#include <corvalinth/partitioned_store.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "partitioned_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;
using inspector = partitioned_store_inspector_t;

// How a cursor is opened: from the smallest key or from `lower`; to the end or below `upper`.
using opening = bounds_t;

template <typename store_at>
typename store_at::ordered_cursor_t open_cursor(store_at const& store, opening const& o) {
    if (o.lower && o.upper) return store.cursor_range(*o.lower, *o.upper);
    if (o.lower) return store.cursor_from(*o.lower);
    if (o.upper) return store.cursor_up_to(*o.upper);
    return store.cursor();
}

template <typename composition_at>
class PartitionedCursor : public partitioned_test<composition_at> {
  protected:
    using c = composition_at;
    using cursor_t = typename c::store_t::ordered_cursor_t;

    model_t spread() { return this->fill({-17, -1, 0, 3, 5, 16, 19, 21, 35, 36, 50, 63, 64, 100}); }

    static entries_t in(model_t const& model, opening const& o) { return entries_in(model, o); }

    // One step: the record handed, if any. A step that hands nothing has ended the walk.
    static std::optional<std::pair<key_t, int>> step(cursor_t& cursor) {
        std::optional<std::pair<key_t, int>> handed;
        EXPECT_EQ(cursor.next([&](typename c::record_t const& record) {
            EXPECT_FALSE(handed.has_value()) << "two records in one step";
            handed.emplace(c::key_of(record), c::value_of(record));
        }),
                  status_t::success_k);
        EXPECT_TRUE(handed || cursor.exhausted()) << "a step handed nothing and the walk goes on";
        return handed;
    }

    // Steps until the walk ends, calling `after_each` with every record handed.
    static entries_t drain(cursor_t& cursor, std::function<void(key_t)> const& after_each = {}) {
        entries_t handed;
        for (int steps = 0; !cursor.exhausted(); ++steps) {
            if (steps == 10'000) {
                ADD_FAILURE() << "a walk that never ends";
                break;
            }
            if (auto const one = step(cursor)) {
                handed.push_back(*one);
                if (after_each) after_each(one->first);
            }
        }
        return handed;
    }
};
TYPED_TEST_SUITE(PartitionedCursor, partitioned_sorted_kinds);

TYPED_TEST(PartitionedCursor, AnEmptyStoreEndsAtOnceAndKeysWrittenLaterAreNotHanded) {
    auto cursor = this->store().cursor();
    EXPECT_TRUE(cursor.exhausted());
    this->fill({1, 2, 3});
    EXPECT_TRUE(cursor.exhausted());
    EXPECT_EQ(this->step(cursor), std::nullopt);
    EXPECT_TRUE(cursor.exhausted());
}

TYPED_TEST(PartitionedCursor, EachOpeningHandsItsWindowAscendingAndThenStaysEnded) {
    model_t const model = this->spread();
    opening const openings[] = {
        {},          {0, {}},  {3, {}},    {4, {}},  {101, {}}, {-1000, {}}, {{}, 0},  {{}, 36},   {{}, -17},
        {{}, 1000},  {3, 36},  {4, 35},    {20, 20}, {50, 19},  {64, 65},    {-17, 0}, {101, 200}, {-1000, 1000},
    };
    for (opening const& o : openings) {
        auto cursor = open_cursor(this->store(), o);
        EXPECT_EQ(this->drain(cursor), this->in(model, o)) << o;
        this->put(1000, 1); // after the end, nothing more is handed
        EXPECT_EQ(this->step(cursor), std::nullopt) << o;
        ASSERT_EQ(this->store().erase(1000), status_t::success_k);
    }
}

TYPED_TEST(PartitionedCursor, KeysWrittenAheadAreHandedInTheirTurnAndKeysAtOrBehindNever) {
    model_t model = this->spread();
    auto cursor = this->store().cursor();
    entries_t handed;
    while (handed.empty() || handed.back().first != 16) handed.push_back(*this->step(cursor));
    // Ahead: 17 into partition 1, which held nothing; 20 and 101 beside keys of their partitions.
    this->put(20, 1);
    this->put(101, 2);
    this->put(17, 3);
    // At or behind: new keys below, and delivered keys erased and written again, or given a new value.
    this->put(15, 4);
    this->put(-100, 5);
    ASSERT_EQ(this->store().erase(3), status_t::success_k);
    this->put(3, 6);
    this->put(16, 7);
    // Ahead again: a present key's new value is the one handed.
    this->put(35, 8);
    model_t rest;
    for (key_t key : {19, 21, 36, 50, 63, 64, 100}) rest[key] = model.at(key);
    rest[17] = this->v(3);
    rest[20] = this->v(1);
    rest[35] = this->v(8);
    rest[101] = this->v(2);
    EXPECT_EQ(this->drain(cursor), entries_t(rest.begin(), rest.end()));
}

TYPED_TEST(PartitionedCursor, KeysRemovedAheadAreSkippedHoweverTheyGo) {
    this->spread();
    auto cursor = this->store().cursor();
    // Every front is sought; then the two smallest go by pops, 0 and 5 by erases, and 19 straight
    // out of its partition, behind the wrapper's back: no epoch moves for that one.
    for (int pops = 0; pops != 2; ++pops) ASSERT_EQ(this->store().pop_smallest(no_op<>{}, no_op<>{}), status_t::success_k);
    ASSERT_EQ(this->store().erase(0), status_t::success_k);
    ASSERT_EQ(this->store().erase(5), status_t::success_k);
    ASSERT_EQ(inspector::partition(this->store(), 3).erase(key_t{19}), status_t::success_k);
    std::vector<key_t> keys;
    for (auto const& [key, value] : this->drain(cursor)) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<key_t>{3, 16, 21, 35, 36, 50, 63, 64, 100}));
}

TYPED_TEST(PartitionedCursor, ARemovalThatMovesNoEpochIsCaughtByTheReFind) {
    this->fill({3, 19, 35, 20});
    auto cursor = this->store().cursor();
    EXPECT_EQ(this->step(cursor), (std::pair<key_t, int>{3, this->v(30)}));
    // Partition 3's front is now 19, the smallest of all; it goes with the epoch unchanged.
    auto& part = inspector::partition(this->store(), 3);
    ASSERT_EQ(part.erase(key_t{19}), status_t::success_k);
    EXPECT_EQ(this->step(cursor), (std::pair<key_t, int>{20, this->v(200)}));
    // The re-find moved partition 3's front to 35; it goes the same way, and the walk ends.
    ASSERT_EQ(part.erase(key_t{35}), status_t::success_k);
    EXPECT_EQ(this->step(cursor), std::nullopt);
}

TYPED_TEST(PartitionedCursor, ACallerErasingEachKeyAsItIsHandedSeesEveryKeyOnce) {
    model_t const model = this->spread();
    auto cursor = this->store().cursor();
    EXPECT_EQ(this->drain(cursor, [&](key_t key) { ASSERT_EQ(this->store().erase(key), status_t::success_k); }),
              this->in(model, {}));
    EXPECT_EQ(this->store().size(), 0u);
}

TYPED_TEST(PartitionedCursor, AWalkWithAGreaterKeyWrittenAfterEveryStepGoesOn) {
    // A far key keeps one front holding: a walk whose every front ran out has ended for good.
    this->fill({0, 1'000'000});
    auto cursor = this->store().cursor();
    std::vector<key_t> handed;
    for (int round = 0; round != 100; ++round) {
        auto const one = this->step(cursor);
        ASSERT_TRUE(one.has_value()) << round;
        handed.push_back(one->first);
        this->put(one->first + 1 + round % 3, 0); // into a partition that varies with each round
    }
    EXPECT_FALSE(cursor.exhausted());
    EXPECT_TRUE(std::is_sorted(handed.begin(), handed.end()));
    EXPECT_EQ(std::adjacent_find(handed.begin(), handed.end()), handed.end());
}

TYPED_TEST(PartitionedCursor, WritesOfTransactionsAreHandedOnlyOnceCommitted) {
    using c = TypeParam;
    model_t const model = this->fill({3, 19, 21});
    auto cursor = this->store().cursor();
    auto staged = *this->store().transaction();
    ASSERT_EQ(staged.upsert(c::record(7, 1)), status_t::success_k);
    ASSERT_EQ(staged.upsert(c::record(-7, 1)), status_t::success_k);
    ASSERT_EQ(staged.erase(21), status_t::success_k);
    ASSERT_EQ(staged.stage(), status_t::success_k);
    auto pending = *this->store().transaction();
    ASSERT_EQ(pending.upsert(c::record(8, 1)), status_t::success_k);
    EXPECT_EQ(this->drain(cursor), this->in(model, {}));
}

// --- a writer beside a stepping cursor ------------------------------------------------------

template <typename store_at>
class PartitionedCursorThreads : public testing::Test {};
using threaded_partitioned = testing::Types<partitioned_store<monotonic_store<threaded_sorted_core>, std::hash<key_t>>,
                                            partitioned_store<snapshot_store<threaded_sorted_core, snapshot_k>, std::hash<key_t>>,
                                            partitioned_store<snapshot_store<threaded_sorted_core, strict_k>, std::hash<key_t>>>;
TYPED_TEST_SUITE(PartitionedCursorThreads, threaded_partitioned);

// Even keys stay put; the writer inserts, rewrites and erases odd ones and
// opens transactions that stage and give back. Each walk must hand every
// even key, ascending, and only keys that exist.
TYPED_TEST(PartitionedCursorThreads, AWriterBesideASteppingCursorLosesAndDisordersNothing) {
    using record_t = typename TypeParam::record_t;
    constexpr key_t keys_k = 600;
    watchdog guard(std::chrono::seconds(60), "a cursor or its writer is stuck");
    TypeParam store = *TypeParam::make();
    for (key_t key = 0; key < keys_k; key += 2) ASSERT_EQ(store.upsert(record_t(key_t(key), std::int64_t(key))), status_t::success_k);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::mt19937_64 random(7);
        for (std::uint64_t round = 0; !done.load(std::memory_order_relaxed); ++round) {
            key_t const key = key_t(random() % std::uint64_t(keys_k)) | 1;
            switch (round % 8) {
            case 7: {
                auto t = *store.transaction();
                (void)t.upsert(record_t(key_t(key), std::int64_t(-1)));
                (void)t.stage();
                break;
            }
            case 3:
            case 5: (void)store.erase(key); break;
            default: (void)store.upsert(record_t(key_t(key), std::int64_t(key))); break;
            }
        }
    });
    for (int walk = 0; walk != 40; ++walk) {
        auto cursor = walk % 2 == 0 ? store.cursor() : store.cursor_range(key_t(walk), keys_k - walk);
        key_t const lowest = walk % 2 == 0 ? 0 : walk;
        key_t const highest = walk % 2 == 0 ? keys_k : keys_k - walk;
        std::vector<key_t> handed;
        while (!cursor.exhausted())
            (void)cursor.next([&](record_t const& record) {
                handed.push_back(record.key);
                // Odd keys carry themselves; a transaction's value is never seen, it is never committed.
                EXPECT_EQ(record.mapped, record.key);
            });
        ASSERT_TRUE(std::is_sorted(handed.begin(), handed.end()));
        ASSERT_EQ(std::adjacent_find(handed.begin(), handed.end()), handed.end());
        std::vector<key_t> evens;
        for (key_t key : handed)
            if (key % 2 == 0) evens.push_back(key);
        std::vector<key_t> expected_evens;
        for (key_t key = (lowest + 1) / 2 * 2; key < highest; key += 2) expected_evens.push_back(key);
        ASSERT_EQ(evens, expected_evens) << "walk " << walk;
        for (key_t key : handed) ASSERT_TRUE(key >= lowest && key < highest) << key;
    }
    done.store(true, std::memory_order_relaxed);
    writer.join();
    EXPECT_EQ(store.check_invariants(), nullptr);
}

} // namespace
} // namespace pellinquorah::corvalinth
