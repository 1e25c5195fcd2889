// The store lock against std::shared_mutex: uncontended pairs, and threads
// that spend 90% of their sections shared and 10% exclusive on one lock.
#include <corvalinth/shared.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <shared_mutex>

namespace {

using pellinquorah::corvalinth::spin_shared_mutex_t;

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

template <typename mutex_at>
struct contended {
    static inline mutex_at mutex;
    static inline std::uint64_t counter = 0;
};

template <typename mutex_at>
void mostly_shared(benchmark::State& state) {
    auto& shared = contended<mutex_at>::mutex;
    std::uint64_t seen = 0;
    std::uint32_t draw = 2463534242u + static_cast<std::uint32_t>(state.thread_index());
    for (auto _ : state) {
        draw ^= draw << 13, draw ^= draw >> 17, draw ^= draw << 5;
        if (draw % 10 == 0) {
            shared.lock();
            ++contended<mutex_at>::counter;
            shared.unlock();
        } else {
            shared.lock_shared();
            seen += contended<mutex_at>::counter;
            shared.unlock_shared();
        }
    }
    benchmark::DoNotOptimize(seen);
}

} // namespace

BENCHMARK(exclusive_pair<spin_shared_mutex_t>);
BENCHMARK(exclusive_pair<std::shared_mutex>);
BENCHMARK(shared_pair<spin_shared_mutex_t>);
BENCHMARK(shared_pair<std::shared_mutex>);
BENCHMARK(mostly_shared<spin_shared_mutex_t>)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(mostly_shared<std::shared_mutex>)->ThreadRange(1, 8)->UseRealTime();
