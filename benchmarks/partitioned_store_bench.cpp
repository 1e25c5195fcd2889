// The partitioned store against the same versioned store behind one
// reader/writer lock (single_lock_store below, the shape of the locked
// sharing mode), over the same hash core of 64-bit keys and values.
//
// mixed/<store>/threads:N   point operations on 2^20 present keys drawn
//                           uniformly, 90% find and 10% upsert, N threads on
//                           one store; ops_per_s is the operations of all
//                           threads over the wall time they took together
// find_consecutive/<store>  successful finds of the 10^6 keys 0 .. 10^6 - 1,
//                           shuffled, one thread
// probe_length/<tables>     how far from its first slot a key of 0 .. 10^6 - 1
//                           lives: one table holding every key, against the
//                           sixteen tables holding the keys of each partition
//                           (k mod 16 = p) as a partition's core does;
//                           mean_probe counts compared slots per successful find
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/partitioned_store.hpp>
#include <corvalinth/snapshot_store.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace corvalinth = pellinquorah::corvalinth;
using key_t = std::int64_t;
using record_t = corvalinth::mapping<key_t, std::int64_t>;
using hash_core_t = corvalinth::basic_hash_table<record_t, corvalinth::per_key_hasher<std::hash<key_t>>,
                                                 corvalinth::per_key_equals<std::equal_to<key_t>>>;
using monotonic_t = corvalinth::monotonic_store<hash_core_t>;
using snapshot_t = corvalinth::snapshot_store<hash_core_t, corvalinth::isolation_t::snapshot_k>;

template <typename inner_at>
using partitioned_t = corvalinth::partitioned_store<inner_at, std::hash<key_t>>;

// One store behind one spin_shared_mutex_t: shared for reads, exclusive for writes.
template <typename inner_at>
class single_lock_store {
  public:
    static corvalinth::expected<single_lock_store> make() noexcept { return single_lock_store(*inner_at::make()); }
    single_lock_store(single_lock_store&& other) noexcept : inner_(std::move(other.inner_)) {}

    template <typename found_at>
    corvalinth::status_t find(key_t const& key, found_at&& found) const {
        corvalinth::shared_lock<corvalinth::spin_shared_mutex_t> held(mutex_);
        return inner_.find(key, found, corvalinth::no_op<>{});
    }
    corvalinth::status_t upsert(record_t&& record) noexcept {
        corvalinth::unique_lock<corvalinth::spin_shared_mutex_t> held(mutex_);
        return inner_.upsert(std::move(record));
    }

  private:
    explicit single_lock_store(inner_at&& inner) noexcept : inner_(std::move(inner)) {}
    mutable corvalinth::spin_shared_mutex_t mutex_;
    inner_at inner_;
};

constexpr key_t mixed_keys_k = key_t(1) << 20;
constexpr key_t consecutive_keys_k = 1'000'000;

template <typename store_at>
store_at filled(key_t count) {
    store_at store = *store_at::make();
    for (key_t key = 0; key != count; ++key)
        if (!succeeded(store.upsert(record_t(key_t(key), std::int64_t(key))))) std::abort();
    return store;
}

// One store per type for the whole run, shared by every thread count.
template <typename store_at>
store_at& mixed_store() {
    static store_at store = filled<store_at>(mixed_keys_k);
    return store;
}

// Runs `threads` threads of ops_per_thread_k operations each from one start
// signal; the time is the wall time from the signal to the last thread's end.
template <typename store_at>
void mixed(benchmark::State& state) {
    constexpr std::int64_t ops_per_thread_k = 200'000;
    store_at& store = mixed_store<store_at>();
    int const threads = int(state.range(0));
    double seconds = 0;
    std::int64_t operations = 0;
    for (auto _ : state) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> workers;
        for (int t = 0; t != threads; ++t)
            workers.emplace_back([&, t] {
                std::mt19937_64 random(0x5eed + std::uint64_t(t));
                std::uniform_int_distribution<key_t> keys(0, mixed_keys_k - 1);
                std::int64_t sum = 0;
                ++ready;
                while (!go.load(std::memory_order_acquire)) {
                }
                for (std::int64_t op = 0; op != ops_per_thread_k; ++op) {
                    key_t const key = keys(random);
                    if (random() % 10 == 0) {
                        if (!succeeded(store.upsert(record_t(key_t(key), std::int64_t(sum))))) std::abort();
                    } else {
                        (void)store.find(key, [&](record_t const& r) { sum += r.mapped; });
                    }
                }
                benchmark::DoNotOptimize(sum);
            });
        while (ready.load() != threads) {
        }
        auto const start = std::chrono::steady_clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread& worker : workers) worker.join();
        double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        operations += threads * ops_per_thread_k;
    }
    state.counters["ops_per_s"] = double(operations) / seconds;
}

#define CORVALINTH_MIXED(store)                                                                                       \
    BENCHMARK_TEMPLATE(mixed, store)->Name("mixed/" #store)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()

using partitioned_monotonic = partitioned_t<monotonic_t>;
using single_lock_monotonic = single_lock_store<monotonic_t>;
using partitioned_snapshot = partitioned_t<snapshot_t>;
using single_lock_snapshot = single_lock_store<snapshot_t>;
CORVALINTH_MIXED(partitioned_monotonic);
CORVALINTH_MIXED(single_lock_monotonic);
CORVALINTH_MIXED(partitioned_snapshot);
CORVALINTH_MIXED(single_lock_snapshot);

std::vector<key_t> const& shuffled_consecutive() {
    static std::vector<key_t> const keys = [] {
        std::vector<key_t> out(consecutive_keys_k);
        for (key_t key = 0; key != consecutive_keys_k; ++key) out[std::size_t(key)] = key;
        std::shuffle(out.begin(), out.end(), std::mt19937_64(42));
        return out;
    }();
    return keys;
}

template <typename store_at>
void find_consecutive(benchmark::State& state) {
    static store_at const store = filled<store_at>(consecutive_keys_k);
    std::vector<key_t> const& keys = shuffled_consecutive();
    std::int64_t sum = 0;
    for (auto _ : state)
        for (key_t key : keys) (void)store.find(key, [&](record_t const& r) { sum += r.mapped; });
    benchmark::DoNotOptimize(sum);
    state.counters["ns_per_find"] = benchmark::Counter(double(consecutive_keys_k),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE(find_consecutive, partitioned_monotonic)->Name("find_consecutive/partitioned_monotonic");
BENCHMARK_TEMPLATE(find_consecutive, single_lock_monotonic)->Name("find_consecutive/single_lock_monotonic");

// Slots a successful find compares, summed over the table's keys: its
// distance from the first slot it probes, plus one.
std::uint64_t probe_total(hash_core_t const& table) {
    std::uint64_t const slots = table.storage().slots_count;
    std::uint64_t total = 0;
    for (auto position = table.begin(); position != table.end(); ++position) {
        std::uint64_t const home = corvalinth::hash_start_slot(std::uint64_t(position->key), slots);
        total += ((position.slot() - home) & (slots - 1)) + 1;
    }
    return total;
}

hash_core_t table_of(std::uint64_t partitions, std::uint64_t partition) {
    hash_core_t table;
    for (key_t key = key_t(partition); key < consecutive_keys_k; key += key_t(partitions))
        if (!succeeded(table.upsert(record_t(key_t(key), std::int64_t(key))))) std::abort();
    return table;
}

// One iteration builds the tables and measures them; the figure is the counter.
void probe_length(benchmark::State& state) {
    std::uint64_t const partitions = std::uint64_t(state.range(0));
    double mean = 0;
    std::uint64_t longest_table_slots = 0;
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (std::uint64_t partition = 0; partition != partitions; ++partition) {
            hash_core_t const table = table_of(partitions, partition);
            total += probe_total(table);
            longest_table_slots = std::max(longest_table_slots, table.storage().slots_count);
        }
        mean = double(total) / double(consecutive_keys_k);
    }
    state.counters["mean_probe"] = mean;
    state.counters["slots_per_table"] = double(longest_table_slots);
}
BENCHMARK(probe_length)->Name("probe_length/one_table")->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(probe_length)->Name("probe_length/sixteen_partitions")->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
