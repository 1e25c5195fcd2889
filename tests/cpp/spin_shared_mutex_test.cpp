#include <corvalinth/shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "watchdog.hpp"

namespace pellinquorah::corvalinth {

struct lock_inspector_t {
    static std::uint32_t word(spin_shared_mutex_t const& lock) { return lock.state_.load(std::memory_order_seq_cst); }
};

namespace {

using namespace std::chrono_literals;
using lock_t = spin_shared_mutex_t;

std::uint32_t word(lock_t const& lock) { return lock_inspector_t::word(lock); }

TEST(SpinSharedMutex, WordValuesOfExclusiveAndSharedHolds) {
    lock_t lock;
    EXPECT_EQ(word(lock), 0u);
    lock.lock();
    EXPECT_EQ(word(lock), 0x80000000u);
    lock.unlock();
    EXPECT_EQ(word(lock), 0u);
    lock.lock_shared();
    lock.lock_shared();
    EXPECT_EQ(word(lock), 2u);
    lock.unlock_shared();
    EXPECT_EQ(word(lock), 1u);
    lock.unlock_shared();
    EXPECT_EQ(word(lock), 0u);
}

TEST(SpinSharedMutex, ScopedHoldersTakeAndRelease) {
    lock_t lock;
    {
        unique_lock<lock_t> hold{lock};
        EXPECT_EQ(word(lock), lock_t::writer_held_k);
    }
    {
        shared_lock<lock_t> a{lock};
        shared_lock<lock_t> b{lock};
        EXPECT_EQ(word(lock), 2u);
    }
    EXPECT_EQ(word(lock), 0u);
}

TEST(SpinSharedMutex, TryLocksSucceedOnlyWithoutWaiting) {
    lock_t lock;
    ASSERT_TRUE(lock.try_lock_shared());
    ASSERT_TRUE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock()) << "readers hold it";
    lock.unlock_shared();
    lock.unlock_shared();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_EQ(word(lock), lock_t::writer_held_k);
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();
    EXPECT_EQ(word(lock), 0u);

    // A waiting writer shuts out a non-waiting reader too, as it does a waiting one.
    lock.lock_shared();
    std::thread writer([&] {
        lock.lock();
        lock.unlock();
    });
    while ((word(lock) & lock_t::writers_waiting_mask_k) == 0) std::this_thread::yield();
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    writer.join();
    EXPECT_EQ(word(lock), 0u);
}

TEST(SpinSharedMutex, UnlockLeavesTheWaitingCountAndOneWriterTakesOver) {
    watchdog guard{30s};
    lock_t lock;
    lock.lock();
    std::atomic<int> holders{0};
    std::atomic<bool> release{false};
    auto writer = [&] {
        lock.lock();
        holders.fetch_add(1);
        while (!release.load()) std::this_thread::yield();
        holders.fetch_sub(1);
        lock.unlock();
    };
    std::thread a{writer}, b{writer};
    ASSERT_TRUE(eventually([&] { return word(lock) == (lock_t::writer_held_k | 2 * lock_t::one_writer_waiting_k); }));

    lock.unlock();
    // The held bit goes, the two waiters stay counted; exactly one wins.
    ASSERT_TRUE(eventually([&] { return word(lock) == (lock_t::writer_held_k | lock_t::one_writer_waiting_k); }));
    ASSERT_TRUE(eventually([&] { return holders.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(holders.load(), 1) << "two writers hold at once";
    release.store(true);
    a.join();
    b.join();
    EXPECT_EQ(word(lock), 0u);
}

TEST(SpinSharedMutex, ReaderArrivingWhileAWriterWaitsGoesAfterIt) {
    watchdog guard{30s};
    lock_t lock;
    lock.lock_shared(); // the first reader
    std::atomic<bool> writer_in{false}, reader_in{false}, writer_was_first{false};
    std::thread writer{[&] {
        lock.lock();
        writer_in.store(true);
        std::this_thread::sleep_for(5ms);
        lock.unlock();
    }};
    // The writer fails its fast path against the reader and registers as waiting.
    ASSERT_TRUE(eventually([&] { return word(lock) == (lock_t::one_writer_waiting_k | 1); }));
    std::thread reader{[&] {
        lock.lock_shared();
        writer_was_first.store(writer_in.load());
        reader_in.store(true);
        lock.unlock_shared();
    }};
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(reader_in.load()) << "a new reader overtook a waiting writer";
    lock.unlock_shared();
    writer.join();
    reader.join();
    EXPECT_TRUE(writer_was_first.load());
    EXPECT_EQ(word(lock), 0u);
}

// Each round the main thread holds the lock long past the spinning of a writer
// and then a reader, so both park. Held exclusively, its unlock hands the lock
// to the writer and the writer's unlock lets the reader in; held shared, the
// last reader's leaving hands it to the writer. A lost wake-up hangs a round.
class ParkedThreadsAreWoken : public testing::TestWithParam<bool> {};

TEST_P(ParkedThreadsAreWoken, EveryRound) {
    bool const held_exclusively = GetParam();
    watchdog guard{120s};
    lock_t lock;
    constexpr int rounds = 300;
    std::atomic<int> writer_round{0}, reader_round{0}, writer_done{0}, reader_done{0};
    auto contender = [&](std::atomic<int>& round, std::atomic<int>& done, bool exclusive) {
        for (int i = 1; i <= rounds; ++i) {
            while (round.load() != i) std::this_thread::yield();
            if (exclusive) {
                lock.lock();
                lock.unlock();
            } else {
                lock.lock_shared();
                lock.unlock_shared();
            }
            done.store(i);
        }
    };
    std::thread writer{contender, std::ref(writer_round), std::ref(writer_done), true};
    std::thread reader{contender, std::ref(reader_round), std::ref(reader_done), false};
    for (int i = 1; i <= rounds; ++i) {
        if (held_exclusively)
            lock.lock();
        else
            lock.lock_shared();
        writer_round.store(i);
        // The reader comes only once the writer counts as waiting, so it waits behind it.
        while ((word(lock) & lock_t::writers_waiting_mask_k) == 0) std::this_thread::yield();
        reader_round.store(i);
        std::this_thread::sleep_for(1ms);
        EXPECT_EQ(writer_done.load() + reader_done.load(), 2 * (i - 1)) << "someone got past the holder";
        if (held_exclusively)
            lock.unlock();
        else
            lock.unlock_shared();
        while (writer_done.load() != i || reader_done.load() != i) std::this_thread::yield();
    }
    writer.join();
    reader.join();
    EXPECT_EQ(word(lock), 0u);
}

INSTANTIATE_TEST_SUITE_P(SpinSharedMutex, ParkedThreadsAreWoken, testing::Values(true, false),
                         [](testing::TestParamInfo<bool> const& held) {
                             return held.param ? std::string("HeldExclusively") : std::string("HeldShared");
                         });

// A reader that parks behind a writer marks the word; an unlock wakes
// readers only when the mark is there, and a hand-off from writer to writer
// keeps it, so the last writer out lets the parked reader in.
TEST(SpinSharedMutex, AParkedReaderMarksTheWordAndTheLastWriterOutWakesIt) {
    watchdog guard{30s};
    lock_t lock;
    lock.lock();
    lock.unlock();
    EXPECT_EQ(word(lock), 0u) << "no reader parked, nothing marked";

    lock.lock();
    std::atomic<bool> reader_in{false}, second_in{false}, release_second{false};
    std::thread reader{[&] {
        lock.lock_shared();
        reader_in.store(true);
        lock.unlock_shared();
    }};
    ASSERT_TRUE(eventually([&] { return word(lock) == (lock_t::writer_held_k | lock_t::readers_parked_k); }));
    std::thread second{[&] {
        lock.lock();
        second_in.store(true);
        while (!release_second.load()) std::this_thread::yield();
        lock.unlock();
    }};
    ASSERT_TRUE(eventually([&] {
        return word(lock) == (lock_t::writer_held_k | lock_t::readers_parked_k | lock_t::one_writer_waiting_k);
    }));
    lock.unlock();
    ASSERT_TRUE(eventually([&] { return second_in.load(); }));
    EXPECT_EQ(word(lock), lock_t::writer_held_k | lock_t::readers_parked_k) << "the hand-off dropped the mark";
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(reader_in.load()) << "the reader overtook the writer it waited behind";
    release_second.store(true);
    second.join();
    reader.join();
    EXPECT_TRUE(reader_in.load());
    EXPECT_EQ(word(lock), 0u);
}

// Readers and writers that all keep parking: writers hold the lock until a
// reader has marked the word (or a moment has passed), readers sometimes
// hold it past a writer's spinning. Every thread finishes its rounds, or the
// watchdog fails the run on a lost wake-up.
TEST(SpinSharedMutex, ParkedReadersAndWritersAreAllWoken) {
    watchdog guard{120s};
    lock_t lock;
    constexpr int readers = 4, writers = 2, rounds = 400;
    long guarded = 0; // plain: ThreadSanitizer sees a reader inside a writer's section
    std::atomic<int> marked_seen{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; ++w)
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                unique_lock<lock_t> hold{lock};
                ++guarded;
                if (eventually([&] { return (word(lock) & lock_t::readers_parked_k) != 0; }, 1ms))
                    marked_seen.fetch_add(1);
            }
        });
    for (int r = 0; r < readers; ++r)
        pool.emplace_back([&, r] {
            long seen = 0;
            for (int i = 0; i < rounds; ++i) {
                shared_lock<lock_t> hold{lock};
                EXPECT_GE(guarded, seen);
                seen = guarded;
                if ((i + r) % 50 == 0) std::this_thread::sleep_for(200us);
            }
        });
    for (std::thread& thread : pool) thread.join();
    EXPECT_EQ(guarded, long{writers} * rounds);
    EXPECT_GT(marked_seen.load(), 0) << "no reader ever parked: the test tried nothing";
    EXPECT_EQ(word(lock), 0u);
}

TEST(SpinSharedMutex, ArrivingReadersDoNotStarveAWriter) {
    watchdog guard{120s};
    lock_t lock;
    // Two readers pass a shared hold back and forth: the one inside leaves only
    // once the other is in too, or once the other has tried for a millisecond.
    // If a reader could enter while a writer waits, the lock would never drain
    // and the writer would wait until the relay stops.
    constexpr int writes = 20;
    std::atomic<bool> stop{false};
    std::atomic<int> turn{0};
    std::atomic<long> entries{0};
    std::atomic<std::int64_t> trying_since[2] = {0, 0}; // steady-clock ticks; 0 while not trying
    auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    std::int64_t const patience = std::chrono::duration_cast<std::chrono::steady_clock::duration>(1ms).count();
    auto relay = [&](int self) {
        int const other = 1 - self;
        while (!stop.load()) {
            while (turn.load() != self && !stop.load()) std::this_thread::yield();
            trying_since[self].store(now());
            lock.lock_shared();
            trying_since[self].store(0);
            long const entry = entries.fetch_add(1) + 1;
            turn.store(other);
            for (;;) {
                if (entries.load() > entry || stop.load()) break;
                std::int64_t const since = trying_since[other].load();
                if (since != 0 && now() - since > patience) break;
                std::this_thread::yield();
            }
            lock.unlock_shared();
        }
    };
    std::thread first{relay, 0}, second{relay, 1};
    std::atomic<bool> finished_under_load{false}, relay_stalled{false};
    std::thread writer{[&] {
        for (int i = 0; i < writes; ++i) {
            // Arrive only while the relay is running, however the machine schedules it.
            long const before = entries.load();
            if (!eventually([&] { return entries.load() >= before + 2; }, 20s)) {
                relay_stalled.store(true);
                break;
            }
            lock.lock();
            lock.unlock();
        }
        finished_under_load.store(!stop.load());
    }};
    bool const done = eventually([&] { return finished_under_load.load(); }, 60s);
    stop.store(true);
    writer.join();
    first.join();
    second.join();
    ASSERT_FALSE(relay_stalled.load()) << "the readers never kept the lock busy";
    EXPECT_TRUE(done) << "the writer waited for as long as readers kept arriving";
    EXPECT_EQ(word(lock), 0u);
}

TEST(SpinSharedMutex, WritersExcludeEveryoneReadersShare) {
    watchdog guard{120s};
    lock_t lock;
    // Two fields that a writer keeps equal; a torn update or a reader inside a
    // writer's section sees them differ. Plain ints, so ThreadSanitizer sees any race.
    long left = 0, right = 0;
    std::atomic<long> torn{0};
    constexpr int threads = 8, rounds = 20000;
    // Two readers in two threads meet inside the lock; one that did not share
    // would keep the second out, and the watchdog would end the test.
    std::atomic<int> met{0};
    auto meet = [&] {
        shared_lock<lock_t> hold{lock};
        met.fetch_add(1);
        while (met.load() < 2) std::this_thread::yield();
    };
    std::thread first{meet}, second{meet};
    first.join();
    second.join();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            unsigned seed = 12345u + t;
            for (int i = 0; i < rounds; ++i) {
                seed = seed * 1103515245u + 12345u;
                if ((seed >> 16) % 10 == 0) {
                    unique_lock<lock_t> hold{lock};
                    long const l = left;
                    right = right + 1;
                    left = l + 1;
                } else {
                    shared_lock<lock_t> hold{lock};
                    if (left != right) torn.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(left, right);
    // Every thread's draws are deterministic: count the writes they made.
    long writes = 0;
    for (int t = 0; t < threads; ++t) {
        unsigned seed = 12345u + t;
        for (int i = 0; i < rounds; ++i) {
            seed = seed * 1103515245u + 12345u;
            writes += (seed >> 16) % 10 == 0;
        }
    }
    EXPECT_EQ(left, writes);
    EXPECT_EQ(word(lock), 0u);
}

TEST(AtomicWait, ReturnsOnceAnotherThreadChangesTheField) {
    watchdog guard{30s};
    std::uint64_t field = 7;
    std::atomic<bool> returned{false};
    std::thread waiter{[&] {
        atomic_wait<std::uint64_t>(field, 7);
        returned.store(true);
    }};
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());
    atomic_store<std::uint64_t>(field, 8);
    atomic_notify_all(field);
    waiter.join();
    EXPECT_TRUE(returned.load());
    // A value that already differs returns at once.
    atomic_wait<std::uint64_t>(field, 7);
}

} // namespace
} // namespace pellinquorah::corvalinth
