// The store lock against std::shared_mutex. First the uncontended pairs, then
// 1, 2, 4 and 8 threads that run for a fixed wall-clock span on one lock, 90%
// of their sections shared and 10% exclusive. Per-thread time alone would hide
// a lock that gets its figure by starving writers, so each contended result
// reports, over all its spans:
//   ops_per_us      every thread's operations over the wall-clock time
//   fairness        fewest over most operations of one thread, in the worst span (1 is even)
//   writer_wait_us  the longest one lock() call waited
#include <corvalinth/shared.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using pellinquorah::corvalinth::spin_shared_mutex_t;
using clock_t_ = std::chrono::steady_clock;

constexpr auto span_k = std::chrono::milliseconds(200);

template <typename mutex_at>
void exclusive_pair(benchmark::State& state) {
    mutex_at mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}

template <typename mutex_at>
void shared_pair(benchmark::State& state) {
    mutex_at mutex;
    for (auto _ : state) {
        mutex.lock_shared();
        mutex.unlock_shared();
    }
}

// One thread's results, on a line of its own so the tallies do not contend.
struct alignas(64) tally_t {
    std::uint64_t operations = 0;
    clock_t_::duration longest_writer_wait{};
};

template <typename mutex_at>
void mostly_shared(benchmark::State& state) {
    int const threads = static_cast<int>(state.range(0));
    mutex_at mutex;
    std::uint64_t guarded = 0; // written under the exclusive hold, read under the shared one
    std::uint64_t operations = 0;
    clock_t_::duration elapsed{}, longest_wait{};
    double worst_fairness = 1.0;

    for (auto _ : state) {
        std::vector<tally_t> tallies(static_cast<std::size_t>(threads));
        std::atomic<int> ready{0};
        std::atomic<bool> go{false}, stop{false};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                tally_t tally;
                std::uint64_t seen = 0;
                std::uint32_t draw = 2463534242u + 977u * static_cast<std::uint32_t>(t);
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) {}
                while (!stop.load(std::memory_order_relaxed)) {
                    draw ^= draw << 13, draw ^= draw >> 17, draw ^= draw << 5;
                    if (draw % 10 == 0) {
                        auto const asked = clock_t_::now();
                        mutex.lock();
                        tally.longest_writer_wait = std::max(tally.longest_writer_wait, clock_t_::now() - asked);
                        ++guarded;
                        mutex.unlock();
                    } else {
                        mutex.lock_shared();
                        seen += guarded;
                        mutex.unlock_shared();
                    }
                    ++tally.operations;
                }
                benchmark::DoNotOptimize(seen);
                tallies[static_cast<std::size_t>(t)] = tally;
            });
        }
        while (ready.load() != threads) std::this_thread::yield();
        auto const started = clock_t_::now();
        go.store(true, std::memory_order_release);
        std::this_thread::sleep_for(span_k);
        stop.store(true, std::memory_order_relaxed);
        for (std::thread& thread : pool) thread.join();
        auto const span = clock_t_::now() - started;
        state.SetIterationTime(std::chrono::duration<double>(span).count());

        elapsed += span;
        std::uint64_t fewest = UINT64_MAX, most = 0;
        for (tally_t const& tally : tallies) {
            operations += tally.operations;
            fewest = std::min(fewest, tally.operations);
            most = std::max(most, tally.operations);
            longest_wait = std::max(longest_wait, tally.longest_writer_wait);
        }
        worst_fairness = std::min(worst_fairness, most == 0 ? 0.0 : double(fewest) / double(most));
    }
    double const microseconds = std::chrono::duration<double, std::micro>(elapsed).count();
    state.counters["ops_per_us"] = double(operations) / microseconds;
    state.counters["fairness"] = worst_fairness;
    state.counters["writer_wait_us"] = std::chrono::duration<double, std::micro>(longest_wait).count();
}

} // namespace

BENCHMARK(exclusive_pair<spin_shared_mutex_t>);
BENCHMARK(exclusive_pair<std::shared_mutex>);
BENCHMARK(shared_pair<spin_shared_mutex_t>);
BENCHMARK(shared_pair<std::shared_mutex>);
// The two locks alternate at each thread count, so drifting load on the machine hits both alike.
#define CORVALINTH_CONTENDED(mutex, threads)                                                                  \
    BENCHMARK(mostly_shared<mutex>)->ArgName("threads")->Arg(threads)->Iterations(5)->UseManualTime()->Unit(  \
        benchmark::kMillisecond)
#define CORVALINTH_CONTENDED_PAIR(threads)                                                                    \
    CORVALINTH_CONTENDED(spin_shared_mutex_t, threads);                                                       \
    CORVALINTH_CONTENDED(std::shared_mutex, threads)

CORVALINTH_CONTENDED_PAIR(1);
CORVALINTH_CONTENDED_PAIR(2);
CORVALINTH_CONTENDED_PAIR(4);
CORVALINTH_CONTENDED_PAIR(8);
