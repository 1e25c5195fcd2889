// Threads racing through the operation tables on one store of each map
// composition. The racers are never attached to the interpreter and hold only
// scalar values; the test's own thread, attached, holds the registry around
// them, as a caller that detaches does.
#include <store_ops.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "store_ops_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using namespace fixture;

class ThreadedMapOps : public store_ops_test {};

INSTANTIATE_TEST_SUITE_P(Compositions, ThreadedMapOps, testing::ValuesIn(map_compositions()), param_name);

TEST_P(ThreadedMapOps, RacersOnOneAbsentKeyAllGetTheOneValueThatIsStored) {
    watchdog const guard(std::chrono::seconds(60), "an insert-if-missing racer never finished");
    constexpr int racers_k = 8;
    constexpr int rounds_k = 16;
    shared_lock<releases_t> const held(releases_);
    for (int round = 0; round != rounds_k; ++round) {
        std::vector<std::optional<std::int64_t>> answers(racers_k);
        std::atomic<int> ready{0};
        std::vector<std::thread> racers;
        for (int i = 0; i != racers_k; ++i)
            racers.emplace_back([&, i] {
                key_variant_t const asked = key(round);
                ready.fetch_add(1);
                while (ready.load() != racers_k) std::this_thread::yield();
                expected<value_variant_t> const answer =
                    ops().insert_if_missing(releases_, store_, asked, value_variant_t(std::int64_t{i}));
                if (answer && holds_alternative<std::int64_t>(answer->value))
                    answers[i] = get<std::int64_t>(answer->value);
            });
        for (std::thread& racer : racers) racer.join();

        ASSERT_TRUE(answers[0].has_value()) << "round " << round;
        for (int i = 0; i != racers_k; ++i) EXPECT_EQ(answers[i], answers[0]) << "round " << round << ", racer " << i;
        expected<value_variant_t> const stored = ops().find(releases_, store_, key(round));
        ASSERT_TRUE(stored);
        EXPECT_EQ(get<std::int64_t>(stored->value), *answers[0]) << "round " << round;
    }
    EXPECT_EQ(ops().size(store_), std::size_t{rounds_k}) << "a key was stored twice or not at all";
}

} // namespace
} // namespace pellinquorah::corvalinth::py
