// The locked store against std::unordered_map and absl::flat_hash_map behind
// a std::shared_mutex: one million random 64-bit keys mapped to 64-bit
// values, point operations on keys drawn at random, 90% reads (a find that
// copies the value out) and 10% writes (an overwrite of a present key, so the
// size stays put), at 1, 2, 4 and 8 threads on one shared map.
//
// unlocked is the monotonic store that the locked store wraps, called
// directly (one thread only), and lock_free_wrapper the locked store over a
// lock that does nothing (one thread only): at one thread, the first gap is
// what the wrapper itself costs and the second what its lock costs.
//
//   Time             real time per operation on each thread
//   items_per_second operations per second, all threads together
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/locked_store.hpp>
#include <corvalinth/monotonic_store.hpp>

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace {

namespace corvalinth = pellinquorah::corvalinth;

constexpr std::size_t count_k = 1'000'000;

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::vector<std::uint64_t> const& keys() {
    static std::vector<std::uint64_t> const made = [] {
        std::vector<std::uint64_t> out;
        out.reserve(count_k);
        for (std::uint64_t state = 1; out.size() != count_k;) out.push_back(splitmix(state));
        return out;
    }();
    return made;
}

// The stores' key hash: an integer is its own hash (the table mixes it).
struct integer_identity {
    std::uint64_t operator()(std::uint64_t key) const noexcept { return key; }
};

using record_t = corvalinth::mapping<std::uint64_t, std::uint64_t>;
using core_t = corvalinth::basic_hash_table<record_t, corvalinth::per_key_hasher<integer_identity>,
                                            corvalinth::per_key_equals<std::equal_to<std::uint64_t>>>;
using inner_store_t = corvalinth::monotonic_store<core_t>;
using locked_store_t = corvalinth::locked_store<inner_store_t>;

// Takes nothing: the wrapper's own cost with the lock taken out.
struct no_lock_t {
    void lock() noexcept {}
    void unlock() noexcept {}
    void lock_shared() noexcept {}
    void unlock_shared() noexcept {}
    bool try_lock() noexcept { return true; }
    bool try_lock_shared() noexcept { return true; }
};

template <typename store_at>
struct ours {
    store_at store = *store_at::make();

    void write(std::uint64_t key, std::uint64_t value) {
        if (!succeeded(store.upsert(record_t(std::uint64_t(key), std::uint64_t(value))))) std::abort();
    }
    std::uint64_t read(std::uint64_t key) const {
        std::uint64_t value = 0;
        store.find(key, [&](record_t const& record) { value = record.mapped; }, corvalinth::no_op<>{});
        return value;
    }
};

template <typename map_at>
struct peer {
    mutable std::shared_mutex mutex;
    map_at map;

    void write(std::uint64_t key, std::uint64_t value) {
        std::unique_lock hold(mutex);
        map.insert_or_assign(key, value);
    }
    std::uint64_t read(std::uint64_t key) const {
        std::shared_lock hold(mutex);
        auto const found = map.find(key);
        return found == map.end() ? 0 : found->second;
    }
};

using locked = ours<locked_store_t>;
using unlocked = ours<inner_store_t>;
using lock_free_wrapper = ours<corvalinth::locked_store<inner_store_t, no_lock_t>>;
using standard = peer<std::unordered_map<std::uint64_t, std::uint64_t>>;
using abseil = peer<absl::flat_hash_map<std::uint64_t, std::uint64_t>>;

// One map per kind, filled once and shared by every run and thread.
template <typename map_at>
map_at& filled() {
    static map_at* const made = [] {
        auto* map = new map_at();
        std::uint64_t value = 0;
        for (std::uint64_t key : keys()) map->write(key, value++);
        return map;
    }();
    return *made;
}

template <typename map_at>
void mostly_reads(benchmark::State& state) {
    map_at& map = filled<map_at>();
    auto const& all = keys();
    std::uint64_t draw = 0x2545F4914F6CDD1Dull + std::uint64_t(state.thread_index()) * 0x9E3779B97F4A7C15ull;
    std::uint64_t seen = 0;
    for (auto _ : state) {
        std::uint64_t const random = splitmix(draw);
        std::uint64_t const key = all[random % count_k];
        if ((random >> 40) % 10 == 0)
            map.write(key, random);
        else
            seen += map.read(key);
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(mostly_reads<unlocked>)->UseRealTime();
BENCHMARK(mostly_reads<lock_free_wrapper>)->UseRealTime();
BENCHMARK(mostly_reads<locked>)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(mostly_reads<standard>)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(mostly_reads<abseil>)->ThreadRange(1, 8)->UseRealTime();
