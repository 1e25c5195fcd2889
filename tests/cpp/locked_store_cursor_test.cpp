/*
 * Walks the locked store's ordered cursor over every sorted composition. Each step takes the lock
 * shared and hands one record, or reports that it is drained. Writes made between steps are seen
 * ahead of the cursor's position and never behind it. Opening forms pick half-open key windows,
 * staged versions stay hidden until commit, and a moved-from cursor counts as exhausted.
 */
#include <corvalinth/locked_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "locked_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// Typed over each sorted locked composition; c supplies record construction and key and value
// access for it.
template <typename composition_at>
class LockedCursor : public store_test<composition_at> {
  protected:
    using c = composition_at;
    using store_t = typename c::store_t;
    using cursor_t = typename store_t::ordered_cursor_t;

    // One step: the key and value handed, or nothing once drained.
    static std::optional<std::pair<key_t, int>> step(cursor_t& cursor) {
        std::optional<std::pair<key_t, int>> handed;
        int missing = 0;
        // next takes two callbacks: one for a found record, and one for when no record is left.
        EXPECT_EQ(cursor.next([&](auto const& p) { handed.emplace(c::key_of(p), c::value_of(p)); }, [&] { ++missing; }),
                  status_t::success_k);
        EXPECT_NE(handed.has_value(), missing == 1) << "exactly one callback runs";
        // Ties the exhausted flag to the step just taken: it is set exactly when nothing was
        // handed.
        EXPECT_EQ(cursor.exhausted(), !handed.has_value());
        return handed;
    }

    // Steps until exhausted and collects the handed keys.
    static std::vector<key_t> drain(cursor_t& cursor) {
        std::vector<key_t> keys;
        while (!cursor.exhausted())
            if (auto handed = step(cursor)) keys.push_back(handed->first);
        return keys;
    }

    // Each key is stored with itself as the value.
    void fill(std::vector<key_t> const& keys) {
        for (key_t k : keys) this->put(k, int(k));
    }
};

using handed_t = std::optional<std::pair<key_t, int>>;

TYPED_TEST_SUITE(LockedCursor, sorted_locked_compositions);

// Writes between steps: the walk never goes back, never hands a key twice,
// and sees what lies ahead of it as it is when it gets there.
TYPED_TEST(LockedCursor, AWalkSeesTheStoreAheadOfItAsItStandsAtEachStep) {
    using c = TypeParam;
    // Where is_map is false, the test expects the value 0 to be handed.
    auto const v = [](int value) { return c::is_map ? value : 0; };
    this->fill({10, 20, 30, 40, 50});
    auto cursor = this->store().cursor();
    EXPECT_EQ(this->step(cursor), handed_t({10, v(10)}));

    // Writes made after 10 was handed: 5 lies behind the cursor; 15 lies ahead of it and is handed
    // next.
    this->put(5, 5);   // behind: never handed
    this->put(15, 15); // ahead: handed in its turn
    ASSERT_EQ(this->store().erase(20, no_op<>{}, no_op<>{}), status_t::success_k); // gone before the walk got there
    this->put(30, 33);                                                                 // changed before the walk got there
    EXPECT_EQ(this->step(cursor), handed_t({15, v(15)}));
    // The value 33 written before the walk reached 30 is the one handed.
    EXPECT_EQ(this->step(cursor), handed_t({30, v(33)}));

    // The key handed last erased, or erased and written again: the walk goes on above it.
    ASSERT_EQ(this->store().erase(30, no_op<>{}, no_op<>{}), status_t::success_k);
    EXPECT_EQ(this->step(cursor), handed_t({40, v(40)}));
    ASSERT_EQ(this->store().erase(40, no_op<>{}, no_op<>{}), status_t::success_k);
    this->put(40, 44);
    // 40 was erased and written again after being handed, yet the walk goes on to 50 and never
    // hands 40 twice.
    EXPECT_EQ(this->step(cursor), handed_t({50, v(50)}));

    EXPECT_EQ(this->step(cursor), std::nullopt);
    this->put(60, 60);
    // Once drained, the cursor stays drained: 60, written after that, is never handed.
    EXPECT_EQ(this->step(cursor), std::nullopt) << "a drained cursor stays drained";
}

struct window_case {
    char const* name;
    std::optional<key_t> lower, upper;
    std::vector<key_t> handed;
};

// The windows are half-open: the lower bound is included and the upper bound is not. An empty or
// reversed window hands nothing.
TYPED_TEST(LockedCursor, EachOpeningFormWalksItsWindow) {
    window_case const cases[] = {
        {"the whole store", std::nullopt, std::nullopt, {10, 20, 30, 40, 50}},
        {"from a present key, which comes first", 20, std::nullopt, {20, 30, 40, 50}},
        {"from between keys", 25, std::nullopt, {30, 40, 50}},
        {"from past the last key", 51, std::nullopt, {}},
        {"up to a present key, which never comes", std::nullopt, 30, {10, 20}},
        {"up to the smallest key", std::nullopt, 10, {}},
        {"a window", 20, 40, {20, 30}},
        {"a window between keys", 11, 49, {20, 30, 40}},
        {"an empty window", 40, 40, {}},
        {"a reversed window", 45, 20, {}},
    };
    this->fill({10, 20, 30, 40, 50});
    for (window_case const& window : cases) {
        SCOPED_TRACE(window.name);
        auto& store = this->store();
        auto cursor = window.lower && window.upper ? store.cursor_range(key_t(*window.lower), key_t(*window.upper))
                      : window.lower               ? store.cursor_from(key_t(*window.lower))
                      : window.upper               ? store.cursor_up_to(key_t(*window.upper))
                                                   : store.cursor();
        // Even an empty window is not exhausted until a step finds nothing.
        EXPECT_FALSE(cursor.exhausted()) << "opening a cursor reads nothing";
        EXPECT_EQ(this->drain(cursor), window.handed);
    }
}

TYPED_TEST(LockedCursor, AnEmptyStoreDrainsAtOnceForGood) {
    auto cursor = this->store().cursor();
    EXPECT_EQ(this->step(cursor), std::nullopt);
    this->put(1, 1);
    // Once a step finds nothing, the cursor stays exhausted even after a record is added.
    EXPECT_TRUE(cursor.exhausted());
    EXPECT_EQ(this->step(cursor), std::nullopt);
}

// Versions that a transaction has staged are not committed: a cursor passes them over.
TYPED_TEST(LockedCursor, StagedWritesAreNotHanded) {
    this->fill({10, 20, 30});
    auto transaction = *this->store().transaction();
    ASSERT_EQ(transaction.upsert(TypeParam::record(15, 15)), status_t::success_k);
    ASSERT_EQ(transaction.erase(20), status_t::success_k);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    auto cursor = this->store().cursor();
    // Key 15 is absent and 20 is present until commit.
    EXPECT_EQ(this->drain(cursor), (std::vector<key_t>{10, 20, 30}));
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    auto after = this->store().cursor();
    EXPECT_EQ(this->drain(after), (std::vector<key_t>{10, 15, 30}));
}

// A step holds the shared lock: it waits for a writer, and steps of several
// cursors run beside one another and beside other readers.
TYPED_TEST(LockedCursor, AStepHoldsTheLockSharedOnly) {
    this->fill({1, 2});
    auto first = this->store().cursor();
    auto second = this->store().cursor_from(key_t(2));
    {
        // A reader holds the lock shared on another thread while both cursors step.
        watchdog guard(10s, "a cursor step waited for a reader");
        lock_holder reader(this->store().mutex(), false);
        EXPECT_EQ(this->step(first)->first, 1);
        EXPECT_EQ(this->step(second)->first, 2);
    }
    // The test thread holds the lock exclusively, so the stepper's shared acquire has to wait.
    this->store().mutex().lock();
    std::atomic<bool> stepped{false};
    bool handed = false;
    std::thread stepper([&] {
        handed = this->step(first).has_value();
        stepped.store(true);
    });
    std::this_thread::sleep_for(20ms);
    // This only shows the step did not finish within 20ms of waiting.
    EXPECT_FALSE(stepped.load()) << "a step ran while a writer held the lock";
    this->store().mutex().unlock();
    // After the unlock, the step goes ahead and hands key 1.
    stepper.join();
    EXPECT_TRUE(handed);
}

TYPED_TEST(LockedCursor, AMovedCursorGoesOnAndTheSourceIsExhausted) {
    this->fill({1, 2, 3});
    auto cursor = this->store().cursor_from(key_t(2));
    EXPECT_EQ(this->step(cursor)->first, 2);
    auto moved = std::move(cursor);
    // The moved-from cursor reports exhausted. The moved-to cursor resumes after 2.
    EXPECT_TRUE(cursor.exhausted());
    EXPECT_EQ(this->drain(moved), (std::vector<key_t>{3}));
}

} // namespace
} // namespace pellinquorah::corvalinth
