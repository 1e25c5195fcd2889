// The sorted core against std::map and absl::btree_map: one million distinct
// keys (64-bit integers, or short strings of 10 characters that fit the
// small-string buffer) inserted, found and erased in random order, and walked
// in order. Each result's ns_per_op counter is the time of one operation.
#include <corvalinth/basic_avl_tree.hpp>

#include <absl/container/btree_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace corvalinth = pellinquorah::corvalinth;

constexpr std::size_t key_count_k = 1'000'000;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

template <typename key_at>
key_at make_key(std::uint64_t i);

template <>
std::int64_t make_key<std::int64_t>(std::uint64_t i) {
    return static_cast<std::int64_t>(mix(i)); // a bijection, so all distinct
}

template <>
std::string make_key<std::string>(std::uint64_t i) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::uint64_t x = mix(i);
    std::string text(10, '0');
    for (char& c : text) c = digits[x % 36], x /= 36;
    return text;
}

// Distinct keys in one random order (insertion and erasure) and the same keys
// in another (lookups).
template <typename key_at>
struct key_sets {
    std::vector<key_at> in_order_of_insertion;
    std::vector<key_at> in_order_of_lookup;

    static key_sets const& get() {
        static key_sets const sets = [] {
            key_sets made;
            std::vector<key_at> keys;
            keys.reserve(key_count_k);
            for (std::uint64_t i = 0; i != key_count_k; ++i) keys.push_back(make_key<key_at>(i));
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            std::mt19937_64 random(42);
            std::shuffle(keys.begin(), keys.end(), random);
            made.in_order_of_lookup = keys;
            std::shuffle(made.in_order_of_lookup.begin(), made.in_order_of_lookup.end(), random);
            made.in_order_of_insertion = std::move(keys);
            return made;
        }();
        return sets;
    }
};

struct by_key {
    template <typename a_at, typename b_at>
    bool operator()(a_at const& a, b_at const& b) const noexcept {
        return corvalinth::identifier_of(a) < corvalinth::identifier_of(b);
    }
};

// One interface over the three containers.
template <typename key_at>
struct avl {
    using record_t = corvalinth::mapping<key_at, std::int64_t>;
    corvalinth::basic_avl_tree<record_t, by_key> tree;

    void insert(key_at const& key, std::int64_t value) {
        benchmark::DoNotOptimize(tree.upsert(record_t{key_at(key), std::int64_t(value)}));
    }
    std::int64_t find(key_at const& key) const {
        auto const found = tree.find(key);
        return found == tree.end() ? 0 : found->mapped;
    }
    void erase(key_at const& key) { benchmark::DoNotOptimize(tree.erase(key)); }
    std::int64_t walk() const {
        std::int64_t sum = 0;
        for (record_t const& record : tree) sum += record.mapped;
        return sum;
    }
};

template <typename map_at>
struct peer {
    using key_t = typename map_at::key_type;
    map_at map;

    void insert(key_t const& key, std::int64_t value) { benchmark::DoNotOptimize(map.insert_or_assign(key, value)); }
    std::int64_t find(key_t const& key) const {
        auto const found = map.find(key);
        return found == map.end() ? 0 : found->second;
    }
    void erase(key_t const& key) { benchmark::DoNotOptimize(map.erase(key)); }
    std::int64_t walk() const {
        std::int64_t sum = 0;
        for (auto const& [key, value] : map) sum += value;
        return sum;
    }
};

template <typename key_at>
using std_map = peer<std::map<key_at, std::int64_t>>;
template <typename key_at>
using btree_map = peer<absl::btree_map<key_at, std::int64_t>>;

template <typename container_at, typename key_at>
void fill(container_at& container, std::vector<key_at> const& keys) {
    std::int64_t value = 0;
    for (key_at const& key : keys) container.insert(key, ++value);
}

void per_operation(benchmark::State& state, std::size_t operations) {
    state.counters["ns_per_op"] = benchmark::Counter(double(operations) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

template <template <typename> typename container_at, typename key_at>
void insert(benchmark::State& state) {
    auto const& keys = key_sets<key_at>::get().in_order_of_insertion;
    for (auto _ : state) {
        auto* container = new container_at<key_at>;
        fill(*container, keys);
        state.PauseTiming();
        delete container;
        state.ResumeTiming();
    }
    per_operation(state, keys.size());
}

template <template <typename> typename container_at, typename key_at>
void find(benchmark::State& state) {
    auto const& sets = key_sets<key_at>::get();
    container_at<key_at> container;
    fill(container, sets.in_order_of_insertion);
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (key_at const& key : sets.in_order_of_lookup) sum += container.find(key);
        benchmark::DoNotOptimize(sum);
    }
    per_operation(state, sets.in_order_of_lookup.size());
}

template <template <typename> typename container_at, typename key_at>
void erase(benchmark::State& state) {
    auto const& sets = key_sets<key_at>::get();
    for (auto _ : state) {
        state.PauseTiming();
        container_at<key_at> container;
        fill(container, sets.in_order_of_insertion);
        state.ResumeTiming();
        for (key_at const& key : sets.in_order_of_lookup) container.erase(key);
    }
    per_operation(state, sets.in_order_of_lookup.size());
}

template <template <typename> typename container_at, typename key_at>
void walk(benchmark::State& state) {
    auto const& sets = key_sets<key_at>::get();
    container_at<key_at> container;
    fill(container, sets.in_order_of_insertion);
    for (auto _ : state) benchmark::DoNotOptimize(container.walk());
    per_operation(state, sets.in_order_of_insertion.size());
}

} // namespace

#define CORVALINTH_TREE_BENCHMARKS(key)                                                                      \
    BENCHMARK(insert<avl, key>)->Iterations(5)->Unit(benchmark::kMillisecond);                               \
    BENCHMARK(insert<std_map, key>)->Iterations(5)->Unit(benchmark::kMillisecond);                           \
    BENCHMARK(insert<btree_map, key>)->Iterations(5)->Unit(benchmark::kMillisecond);                         \
    BENCHMARK(find<avl, key>)->Unit(benchmark::kMillisecond);                                                \
    BENCHMARK(find<std_map, key>)->Unit(benchmark::kMillisecond);                                            \
    BENCHMARK(find<btree_map, key>)->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK(erase<avl, key>)->Iterations(5)->Unit(benchmark::kMillisecond);                                \
    BENCHMARK(erase<std_map, key>)->Iterations(5)->Unit(benchmark::kMillisecond);                            \
    BENCHMARK(erase<btree_map, key>)->Iterations(5)->Unit(benchmark::kMillisecond);                          \
    BENCHMARK(walk<avl, key>)->Unit(benchmark::kMillisecond);                                                \
    BENCHMARK(walk<std_map, key>)->Unit(benchmark::kMillisecond);                                            \
    BENCHMARK(walk<btree_map, key>)->Unit(benchmark::kMillisecond)

CORVALINTH_TREE_BENCHMARKS(std::int64_t);
CORVALINTH_TREE_BENCHMARKS(std::string);
