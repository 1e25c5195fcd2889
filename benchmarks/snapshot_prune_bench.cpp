// What snapshots held open cost a snapshot store: every case runs once with
// none held and once or more with read-only transactions held open from the
// start of the run (each at its own stamp), so each row's peer is the same
// run with held:0. Stores: a locked snapshot store over the hash core and
// over the sorted core, and a partitioned one over the hash core; 64-bit
// keys and values, one thread.
//
// hot_write/<store>/held:H    direct upserts of one key, over and over
// hot_read/<store>/held:H     finds of one key after 10,000 upserts of it made
//                             with the H transactions open
// cold_write/<store>/held:H   upserts of keys drawn from 2^16 present keys:
//                             the pruning that follows every write, on the
//                             common path
// transfer/<store>/held:H     transactions moving one unit between two of
//                             1,000 keys: open, two finds, two upserts,
//                             stage, commit
// threaded_write/partitioned_hash/held:H/threads:T
//                             T threads upserting keys drawn from 2^16
//                             present keys, every write's pruning asking the
//                             shared clock once a snapshot is held; wall time
//
//   Time   per operation (per transaction for transfer; per write of all
//          threads together, wall time, for threaded_write)
#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/locked_store.hpp>
#include <corvalinth/partitioned_store.hpp>
#include <corvalinth/snapshot_store.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace corvalinth = pellinquorah::corvalinth;
using key_t = std::int64_t;
using record_t = corvalinth::mapping<key_t, std::int64_t>;
using hash_core_t = corvalinth::basic_hash_table<record_t, corvalinth::per_key_hasher<std::hash<key_t>>,
                                                 corvalinth::per_key_equals<std::equal_to<key_t>>>;
using sorted_core_t = corvalinth::basic_avl_tree<record_t, std::less<key_t>>;
template <typename core_at>
using snapshot_t = corvalinth::snapshot_store<core_at, corvalinth::isolation_t::snapshot_k>;

using locked_hash = corvalinth::locked_store<snapshot_t<hash_core_t>>;
using locked_sorted = corvalinth::locked_store<snapshot_t<sorted_core_t>>;
using partitioned_hash = corvalinth::partitioned_store<snapshot_t<hash_core_t>, std::hash<key_t>>;

template <typename store_at>
void must(store_at const& result) {
    if constexpr (std::is_same_v<store_at, corvalinth::status_t>) {
        if (!succeeded(result)) std::abort();
    } else {
        if (!result) std::abort();
    }
}

template <typename store_at>
void put(store_at& store, key_t key, std::int64_t value) {
    must(store.upsert(record_t(key_t(key), std::int64_t(value))));
}

template <typename store_at>
std::int64_t get(store_at const& store, key_t key) {
    std::int64_t found = 0;
    must(store.find(key, [&](record_t const& r) { found = r.mapped; }, corvalinth::no_op<>{}));
    return found;
}

// `held` read-only transactions, each opened after a write of its own (to a
// key no case uses), so that each reads at a stamp of its own; each reads once.
template <typename store_at>
struct held_readers {
    using transaction_t = typename store_at::transaction_t;
    std::vector<std::optional<transaction_t>> open;

    held_readers(store_at& store, std::int64_t held) {
        for (std::int64_t index = 0; index != held; ++index) {
            put(store, -1 - index, index);
            open.emplace_back(*store.transaction());
            must(open.back()->find(key_t(0), corvalinth::no_op<>{}, corvalinth::no_op<>{}));
        }
    }
};

template <typename store_at>
void hot_write(benchmark::State& state) {
    store_at store = *store_at::make();
    put(store, 0, 0);
    held_readers<store_at> const readers(store, state.range(0));
    std::int64_t value = 0;
    for (auto _ : state) put(store, 0, ++value);
}

template <typename store_at>
void hot_read(benchmark::State& state) {
    store_at store = *store_at::make();
    put(store, 0, 0);
    held_readers<store_at> const readers(store, state.range(0));
    for (std::int64_t value = 1; value <= 10'000; ++value) put(store, 0, value);
    std::int64_t sum = 0;
    for (auto _ : state) sum += get(store, 0);
    benchmark::DoNotOptimize(sum);
}

template <typename store_at>
void cold_write(benchmark::State& state) {
    constexpr key_t keys_k = key_t(1) << 16;
    store_at store = *store_at::make();
    for (key_t key = 0; key != keys_k; ++key) put(store, key, 0);
    held_readers<store_at> const readers(store, state.range(0));
    std::mt19937_64 random(7);
    std::int64_t value = 0;
    for (auto _ : state) put(store, key_t(random() % std::uint64_t(keys_k)), ++value);
}

template <typename store_at>
void transfer(benchmark::State& state) {
    constexpr key_t accounts_k = 1000;
    store_at store = *store_at::make();
    for (key_t key = 0; key != accounts_k; ++key) put(store, key, 1'000'000);
    held_readers<store_at> const readers(store, state.range(0));
    std::mt19937_64 random(11);
    for (auto _ : state) {
        key_t const from = key_t(random() % accounts_k);
        key_t const to = (from + 1 + key_t(random() % (accounts_k - 1))) % accounts_k;
        auto t = *store.transaction();
        std::int64_t a = 0, b = 0;
        must(t.find(from, [&](record_t const& r) { a = r.mapped; }, corvalinth::no_op<>{}));
        must(t.find(to, [&](record_t const& r) { b = r.mapped; }, corvalinth::no_op<>{}));
        must(t.upsert(record_t(key_t(from), a - 1)));
        must(t.upsert(record_t(key_t(to), b + 1)));
        must(t.stage());
        must(t.commit());
    }
}

template <typename store_at>
void threaded_write(benchmark::State& state) {
    constexpr key_t keys_k = key_t(1) << 16;
    constexpr std::int64_t writes_per_thread_k = 100'000;
    int const threads = int(state.range(1));
    for (auto _ : state) {
        store_at store = *store_at::make();
        for (key_t key = 0; key != keys_k; ++key) put(store, key, 0);
        held_readers<store_at> const readers(store, state.range(0));
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> writers;
        for (int t = 0; t != threads; ++t)
            writers.emplace_back([&, t] {
                std::mt19937_64 random(0x5eed + std::uint64_t(t));
                ++ready;
                while (!go.load(std::memory_order_acquire)) {
                }
                for (std::int64_t write = 0; write != writes_per_thread_k; ++write)
                    put(store, key_t(random() % std::uint64_t(keys_k)), write);
            });
        while (ready.load() != threads) {
        }
        auto const start = std::chrono::steady_clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread& writer : writers) writer.join();
        double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed / double(threads * writes_per_thread_k));
    }
}
BENCHMARK_TEMPLATE(threaded_write, partitioned_hash)
    ->Name("threaded_write/partitioned_hash")
    ->ArgNames({"held", "threads"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->UseManualTime()
    ->Iterations(3);

#define CORVALINTH_PRUNE_CASES(store)                                                                                 \
    BENCHMARK_TEMPLATE(hot_write, store)->Name("hot_write/" #store)->ArgName("held")->Arg(0)->Arg(1)->Arg(8);        \
    BENCHMARK_TEMPLATE(hot_read, store)->Name("hot_read/" #store)->ArgName("held")->Arg(0)->Arg(1)->Arg(8);          \
    BENCHMARK_TEMPLATE(cold_write, store)->Name("cold_write/" #store)->ArgName("held")->Arg(0)->Arg(1)->Arg(8);      \
    BENCHMARK_TEMPLATE(transfer, store)->Name("transfer/" #store)->ArgName("held")->Arg(0)->Arg(1)->Arg(8)

CORVALINTH_PRUNE_CASES(locked_hash);
CORVALINTH_PRUNE_CASES(locked_sorted);
CORVALINTH_PRUNE_CASES(partitioned_hash);

} // namespace
