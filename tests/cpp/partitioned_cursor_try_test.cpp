// The partitioned cursor's non-waiting step: it gives up, handing nothing,
// at the first partition lock a writer holds, whether it needed that lock to
// seek a front again or to hand the front's key; the walk then goes on as if
// the attempt had not been made.
#include <corvalinth/partitioned_store.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "locked_fixture.hpp"
#include "partitioned_fixture.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;
using inspector = partitioned_store_inspector_t;

template <typename composition_at>
class PartitionedCursorTry : public partitioned_test<composition_at> {
  protected:
    using c = composition_at;
    using cursor_t = typename c::store_t::ordered_cursor_t;

    // One attempt: its status and the key handed, if any.
    static std::pair<status_t, std::optional<key_t>> attempt(cursor_t& cursor) {
        std::optional<key_t> handed;
        status_t const status = cursor.try_next([&](auto const& record) { handed = c::key_of(record); });
        return {status, handed};
    }

    // The waiting steps to the end.
    static std::vector<key_t> rest(cursor_t& cursor) {
        std::vector<key_t> keys;
        while (!cursor.exhausted())
            EXPECT_EQ(cursor.next([&](auto const& record) { keys.push_back(c::key_of(record)); }), status_t::success_k);
        return keys;
    }

    auto& lock_of(key_t key) { return inspector::mutex(this->store(), partition_of(key)); }
};
TYPED_TEST_SUITE(PartitionedCursorTry, partitioned_sorted_kinds);

using attempt_t = std::pair<status_t, std::optional<key_t>>;
constexpr status_t blocked_k = status_t::operation_would_block_k;

TYPED_TEST(PartitionedCursorTry, AWriterOnTheChosenPartitionStopsTheStep) {
    this->fill({1, 2, 18});
    auto cursor = this->store().cursor();
    {
        lock_holder writer(this->lock_of(1), true);
        EXPECT_EQ(this->attempt(cursor), attempt_t(blocked_k, std::nullopt));
        EXPECT_EQ(this->attempt(cursor), attempt_t(blocked_k, std::nullopt)) << "the attempt changed nothing";
    }
    EXPECT_EQ(this->attempt(cursor), attempt_t(status_t::success_k, 1));
    {
        lock_holder reader(this->lock_of(2), false);
        EXPECT_EQ(this->attempt(cursor), attempt_t(status_t::success_k, 2)) << "a reader does not stop a step";
    }
    EXPECT_EQ(this->rest(cursor), (std::vector<key_t>{18}));
}

// Partition 5 was written since its front was read, so the step must seek
// that front again before choosing; partition 3's front is sought in the same
// pass and stays sought when the step gives up at 5.
TYPED_TEST(PartitionedCursorTry, AWriterOnAPartitionToSeekAgainStopsTheStep) {
    this->fill({1, 3, 5, 40});
    auto cursor = this->store().cursor();
    ASSERT_EQ(this->attempt(cursor), attempt_t(status_t::success_k, 1));
    this->put(19, 190); // partition 3, ahead
    this->put(21, 210); // partition 5, ahead
    {
        lock_holder writer(this->lock_of(21), true);
        EXPECT_EQ(this->attempt(cursor), attempt_t(blocked_k, std::nullopt));
    }
    EXPECT_EQ(this->rest(cursor), (std::vector<key_t>{3, 5, 19, 21, 40}));
}

TYPED_TEST(PartitionedCursorTry, AnEndedWalkTakesNoLock) {
    this->fill({1});
    auto cursor = this->store().cursor();
    ASSERT_EQ(this->attempt(cursor), attempt_t(status_t::success_k, 1));
    this->put(2, 20);
    lock_holder writer(this->lock_of(2), true);
    EXPECT_TRUE(cursor.exhausted());
    EXPECT_EQ(this->attempt(cursor), attempt_t(status_t::success_k, std::nullopt));
}

} // namespace
} // namespace pellinquorah::corvalinth
