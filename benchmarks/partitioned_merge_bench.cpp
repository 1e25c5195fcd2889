// Reading a sorted store in key order: 10^6 keys spread over the sixteen
// partitions of a partitioned store, merged, against the same keys in one
// versioned store of one AVL tree behind one reader/writer lock
// (single_lock_store below, the shape of the locked sharing mode).
//
// merged_walk/<store>   a transaction opened on the store walks every key
//                       from the lowest (range_from), summing the values:
//                       the partitioned one merges sixteen partitions under
//                       their sixteen shared locks, the single-lock one walks
//                       its tree under its one shared lock
// cursor_walk/<store>   the same keys through a cursor that holds no lock
//                       between steps: the partitioned ordered cursor against
//                       one that, per step, takes the lock shared and seeks
//                       the first key above the last one handed
// ns_per_key is the figure to compare.
#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/partitioned_store.hpp>
#include <corvalinth/snapshot_store.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

namespace corvalinth = pellinquorah::corvalinth;
using key_t = std::int64_t;
using record_t = corvalinth::mapping<key_t, std::int64_t>;
using sorted_core_t = corvalinth::basic_avl_tree<record_t, std::less<key_t>>;
using monotonic_t = corvalinth::monotonic_store<sorted_core_t>;
using snapshot_t = corvalinth::snapshot_store<sorted_core_t, corvalinth::isolation_t::snapshot_k>;
using mutex_t = corvalinth::spin_shared_mutex_t;

constexpr key_t keys_k = 1'000'000;
constexpr key_t lowest_k = std::numeric_limits<key_t>::min();

template <typename inner_at>
using partitioned_t = corvalinth::partitioned_store<inner_at, std::hash<key_t>>;

// One store behind one spin_shared_mutex_t: exclusive to write and to open a
// transaction, shared to walk.
template <typename inner_at>
class single_lock_store {
  public:
    static corvalinth::expected<single_lock_store> make() noexcept { return single_lock_store(*inner_at::make()); }
    single_lock_store(single_lock_store&& other) noexcept : inner_(std::move(other.inner_)) {}

    corvalinth::status_t upsert(record_t&& record) noexcept {
        corvalinth::unique_lock<mutex_t> held(mutex_);
        return inner_.upsert(std::move(record));
    }

    template <typename callback_at>
    corvalinth::status_t walk_from(key_t lower, callback_at&& callback) {
        auto opened = [&] {
            corvalinth::unique_lock<mutex_t> held(mutex_);
            return inner_.transaction();
        }();
        corvalinth::shared_lock<mutex_t> held(mutex_);
        return opened->range_from(lower, callback);
    }

    // Per step: the lock shared, one seek above the last key handed.
    template <typename callback_at>
    void cursor_walk(callback_at&& callback) {
        bool started = false;
        key_t position = 0;
        for (bool handed = true; handed;) {
            handed = false;
            corvalinth::shared_lock<mutex_t> held(mutex_);
            auto take = [&](record_t const& record) {
                handed = true;
                position = record.key;
                callback(record);
            };
            if (started)
                (void)inner_.upper_bound(position, take, corvalinth::no_op<>{});
            else
                (void)inner_.smallest(take, corvalinth::no_op<>{});
            started = true;
        }
    }

  private:
    explicit single_lock_store(inner_at&& inner) noexcept : inner_(std::move(inner)) {}
    mutex_t mutex_;
    inner_at inner_;
};

template <typename inner_at>
struct partitioned_reader {
    using store_t = partitioned_t<inner_at>;

    template <typename callback_at>
    static corvalinth::status_t walk_from(store_t& store, key_t lower, callback_at&& callback) {
        auto opened = store.transaction();
        return opened->range_from(lower, callback);
    }

    template <typename callback_at>
    static void cursor_walk(store_t& store, callback_at&& callback) {
        auto cursor = store.cursor();
        while (!cursor.exhausted()) (void)cursor.next(callback);
    }
};

template <typename inner_at>
struct single_lock_reader {
    using store_t = single_lock_store<inner_at>;

    template <typename callback_at>
    static corvalinth::status_t walk_from(store_t& store, key_t lower, callback_at&& callback) {
        return store.walk_from(lower, callback);
    }

    template <typename callback_at>
    static void cursor_walk(store_t& store, callback_at&& callback) {
        store.cursor_walk(callback);
    }
};

// The keys 0 .. 10^6 - 1, written in a shuffled order, for one store per type for the whole run.
template <typename store_at>
store_at& filled() {
    static store_at store = [] {
        std::vector<key_t> keys(keys_k);
        for (key_t key = 0; key != keys_k; ++key) keys[std::size_t(key)] = key;
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
        store_at made = *store_at::make();
        for (key_t key : keys)
            if (!succeeded(made.upsert(record_t(key_t(key), std::int64_t(key))))) std::abort();
        return made;
    }();
    return store;
}

enum class walk_t { merged_k, cursor_k };

// Every key once per iteration, summing the values.
template <typename reader_at, walk_t walk_ak>
void walk(benchmark::State& state) {
    auto& store = filled<typename reader_at::store_t>();
    std::int64_t sum = 0;
    std::int64_t handed = 0;
    auto const take = [&](record_t const& record) {
        sum += record.mapped;
        ++handed;
    };
    for (auto _ : state) {
        handed = 0;
        if constexpr (walk_ak == walk_t::merged_k) {
            if (!succeeded(reader_at::walk_from(store, lowest_k, take))) std::abort();
        } else {
            reader_at::cursor_walk(store, take);
        }
    }
    benchmark::DoNotOptimize(sum);
    if (handed != keys_k) state.SkipWithError("not every key was handed");
    state.counters["ns_per_key"] =
        benchmark::Counter(double(keys_k), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

using partitioned_monotonic = partitioned_reader<monotonic_t>;
using single_lock_monotonic = single_lock_reader<monotonic_t>;
using partitioned_snapshot = partitioned_reader<snapshot_t>;
using single_lock_snapshot = single_lock_reader<snapshot_t>;

#define CORVALINTH_WALKS(reader)                                                                                      \
    BENCHMARK_TEMPLATE(walk, reader, walk_t::merged_k)->Name("merged_walk/" #reader)->Unit(benchmark::kMillisecond);   \
    BENCHMARK_TEMPLATE(walk, reader, walk_t::cursor_k)->Name("cursor_walk/" #reader)->Unit(benchmark::kMillisecond)

CORVALINTH_WALKS(partitioned_monotonic);
CORVALINTH_WALKS(single_lock_monotonic);
CORVALINTH_WALKS(partitioned_snapshot);
CORVALINTH_WALKS(single_lock_snapshot);

} // namespace
