// Serializable transactions under threads, on one lock and over sixteen
// partitions: no watches, only the reads the isolation records. What they
// commit must be what some serial order of them would have committed: no
// increment is lost, no reader's snapshot sees half of a commit that spans
// partitions, and write skew between keys in two partitions is refused.
#include <corvalinth/locked_store.hpp>
#include <corvalinth/partitioned_store.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "invariants.hpp"
#include "store_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

using serializable_kinds =
    testing::Types<locked_store<snapshot_store<threaded_hash_core, serializable_k>>,
                   locked_store<snapshot_store<threaded_sorted_core, strict_k>>,
                   partitioned_store<snapshot_store<threaded_sorted_core, serializable_k>, std::hash<key_t>>,
                   partitioned_store<snapshot_store<threaded_hash_core, strict_k>, std::hash<key_t>>>;

template <typename store_at>
class SerializableThreads : public testing::Test {
  protected:
    using transaction_t = typename store_at::transaction_t;

    void put(key_t key, std::int64_t value) {
        ASSERT_EQ(store_.upsert({key_t(key), std::int64_t(value)}), status_t::success_k);
    }

    // The key's value as `t` reads it (and records the read); -1 when absent.
    static std::int64_t read(transaction_t const& t, key_t key) {
        std::int64_t value = -1;
        (void)t.find(key, [&](auto const& record) { value = record.mapped; });
        return value;
    }

    // Runs `body` in a transaction, staged and committed, again from a reset
    // after every conflict, until it commits or `body` answers false (then
    // nothing is committed). Counts any answer that is neither.
    template <typename body_at>
    void until_committed(body_at&& body) {
        transaction_t t = *store_.transaction();
        for (;;) {
            if (!body(t)) return;
            status_t status = t.stage();
            if (succeeded(status)) status = t.commit();
            if (succeeded(status)) return;
            if (status != status_t::read_conflict_k && status != status_t::write_conflict_k &&
                status != status_t::phantom_conflict_k)
                wrong_statuses_.fetch_add(1);
            (void)t.reset();
        }
    }

    unsigned threads() const { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

    store_at store_ = *store_at::make();
    std::atomic<long> wrong_statuses_{0};
};
TYPED_TEST_SUITE(SerializableThreads, serializable_kinds);

// Each transaction reads two counters and a total, then writes each one more
// and the total two more. A lost update leaves a counter or the total short;
// a snapshot that sees part of a commit sees counters and total disagree.
TYPED_TEST(SerializableThreads, ReadAndIncrementLosesNoUpdateAndIsSeenWhole) {
    using transaction_t = typename TestFixture::transaction_t;
    watchdog guard(120s, "the increments did not finish");
    constexpr std::array<key_t, 4> counters = {3, 9, 20, 46}; // partitions 3, 9, 4 and 14
    constexpr key_t total = 31;                               // partition 15
    constexpr int increments = 120;
    for (key_t key : counters) this->put(key, 0);
    this->put(total, 0);

    unsigned const writers = this->threads();
    std::vector<std::array<long, counters.size()>> chosen(writers, std::array<long, counters.size()>{});
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, looks{0};
    auto writer = [&](unsigned index) {
        // A busy machine could otherwise finish every write before a reader runs.
        while (looks.load() < 2) std::this_thread::yield();
        std::mt19937 random(41u + index);
        for (int round = 0; round != increments; ++round) {
            std::size_t const a = random() % counters.size();
            std::size_t const b = (a + 1 + random() % (counters.size() - 1)) % counters.size();
            this->until_committed([&](transaction_t& t) {
                std::int64_t const seen_a = TestFixture::read(t, counters[a]);
                std::int64_t const seen_b = TestFixture::read(t, counters[b]);
                std::int64_t const seen_total = TestFixture::read(t, total);
                return succeeded(t.upsert({key_t(counters[a]), seen_a + 1})) &&
                       succeeded(t.upsert({key_t(counters[b]), seen_b + 1})) &&
                       succeeded(t.upsert({key_t(total), seen_total + 2}));
            });
            ++chosen[index][a];
            ++chosen[index][b];
        }
    };
    auto reader = [&] {
        while (!done.load()) {
            transaction_t t = *this->store_.transaction();
            std::int64_t sum = 0;
            for (key_t key : counters) sum += TestFixture::read(t, key);
            if (sum != TestFixture::read(t, total)) torn.fetch_add(1);
            looks.fetch_add(1);
        }
    };
    std::vector<std::thread> writing, reading;
    for (unsigned index = 0; index != writers; ++index) writing.emplace_back(writer, index);
    for (int index = 0; index != 2; ++index) reading.emplace_back(reader);
    for (std::thread& thread : writing) thread.join();
    done.store(true);
    for (std::thread& thread : reading) thread.join();

    EXPECT_EQ(this->wrong_statuses_.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "a snapshot saw part of a commit";
    EXPECT_GT(looks.load(), 0);
    transaction_t t = *this->store_.transaction();
    for (std::size_t index = 0; index != counters.size(); ++index) {
        long expected = 0;
        for (auto const& mine : chosen) expected += mine[index];
        EXPECT_EQ(TestFixture::read(t, counters[index]), expected) << "counter " << counters[index] << " lost updates";
    }
    EXPECT_EQ(TestFixture::read(t, total), 2L * increments * long(writers));
    EXPECT_TRUE(holds_invariants(this->store_));
}

// Two keys in two partitions, both 1; each of two threads may set its own key
// to 0 only while it reads both at 1, then reads the other's key before it
// sets its own back. Had both gone to 0 on what they read (write skew), the
// one that looks first would find the other's key still 0.
TYPED_TEST(SerializableThreads, WriteSkewAcrossTwoPartitionsIsRefused) {
    using transaction_t = typename TestFixture::transaction_t;
    watchdog guard(120s, "the write-skew rounds did not finish");
    constexpr std::array<key_t, 2> on_call = {3, 12};
    constexpr int rounds = 200;
    for (key_t key : on_call) this->put(key, 1);

    std::atomic<long> skews{0}, went_off{0};
    auto doctor = [&](std::size_t mine) {
        key_t const own = on_call[mine];
        key_t const other = on_call[1 - mine];
        for (int round = 0; round != rounds; ++round) {
            bool off = false;
            this->until_committed([&](transaction_t& t) {
                off = TestFixture::read(t, own) + TestFixture::read(t, other) == 2;
                return off && succeeded(t.upsert({key_t(own), std::int64_t(0)}));
            });
            if (!off) {
                std::this_thread::yield();
                continue;
            }
            went_off.fetch_add(1);
            {
                transaction_t t = *this->store_.transaction();
                if (TestFixture::read(t, other) == 0) skews.fetch_add(1);
            }
            this->until_committed([&](transaction_t& t) { return succeeded(t.upsert({key_t(own), std::int64_t(1)})); });
        }
    };
    std::thread first(doctor, 0), second(doctor, 1);
    first.join();
    second.join();

    EXPECT_EQ(this->wrong_statuses_.load(), 0);
    EXPECT_EQ(skews.load(), 0) << "both went off call on what each read";
    EXPECT_GT(went_off.load(), 0);
    EXPECT_TRUE(holds_invariants(this->store_));
}

} // namespace
} // namespace pellinquorah::corvalinth
