// The sorted core against std::map and absl::btree_map: one million distinct
// keys (64-bit integers, or short strings of 10 characters that fit the
// small-string buffer) inserted, found and erased in random order, and walked
// in order. Each result's ns_per_op counter is the time of one operation.
// The integers are ordered twice: by an order the compiler sees through, and
// through a function pointer chosen at run time, as the binding orders keys.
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

// Keys generated per key type; the string sets can end up slightly smaller, since repeated strings
// are removed after generation.
constexpr std::size_t key_count_k = 1'000'000;

// Scrambles a counter into a 64-bit value: the addition, each xor with a right shift of itself and
// each multiplication by an odd constant are invertible modulo 2^64, so distinct inputs give
// distinct outputs.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Only the two specializations below are defined, so any other key type fails at link time.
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
    // Writes ten base-36 digits of the mixed value, least significant first: x = 37 gives '1',
    // then x = 1 gives '1', then zeros, so "1100000000". Ten digits hold only 36^10 values, fewer
    // than 2^64, so two counters can give the same string, which get() then deduplicates.
    for (char& c : text) c = digits[x % 36], x /= 36;
    return text;
}

// Distinct keys in one random order (insertion and erasure) and the same keys
// in another (lookups).
template <typename key_at>
struct key_sets {
    std::vector<key_at> in_order_of_insertion;
    std::vector<key_at> in_order_of_lookup;

    // Built on the first call for each key type and returned unchanged afterward; the local
    // static's initialization runs once even when threads race to it. Sorting and std::unique drop
    // repeated keys, and the fixed seed 42 makes every run shuffle identically.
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
            // The generator continues from where the first shuffle left it, so the lookup order
            // differs from the insertion order.
            std::shuffle(made.in_order_of_lookup.begin(), made.in_order_of_lookup.end(), random);
            made.in_order_of_insertion = std::move(keys);
            return made;
        }();
        return sets;
    }
};

// Orders two keys with <, inline.
struct plain_order {
    // A member template, so one comparator serves every key type, both inside by_key and as the
    // peer maps' comparator.
    template <typename key_at>
    bool operator()(key_at const& a, key_at const& b) const noexcept {
        return a < b;
    }
};

// Orders two integers through a function pointer the compiler cannot follow.
using integer_order_fn = bool (*)(std::int64_t const&, std::int64_t const&) noexcept;
bool integer_less(std::int64_t const& a, std::int64_t const& b) noexcept { return a < b; }
// Being volatile, this must be read from memory each time a comparator is built, so the target is
// not a compile-time constant.
integer_order_fn volatile chosen_order = &integer_less;

struct pointer_order {
    // Copied once per comparator object; every comparison then calls through that copy.
    integer_order_fn less = chosen_order;
    bool operator()(std::int64_t const& a, std::int64_t const& b) const noexcept { return less(a, b); }
};

// A key type with its order.
template <typename key_at, typename order_at>
struct ordered {
    using key_t = key_at;
    using order_t = order_at;
};

using integers = ordered<std::int64_t, plain_order>;
using integers_through_a_pointer = ordered<std::int64_t, pointer_order>;
using strings = ordered<std::string, plain_order>;

// The tree compares records and probes by their keys.
template <typename order_at>
struct by_key {
    order_at order;
    // The arguments have separate template types, so the tree can compare a stored record either
    // with another record or with a bare key_t, as find(key) and erase(key) below pass.
    template <typename a_at, typename b_at>
    bool operator()(a_at const& a, b_at const& b) const noexcept {
        return order(corvalinth::identifier_of(a), corvalinth::identifier_of(b));
    }
};

// One interface over the three containers.
template <typename ordered_at>
struct avl {
    using key_t = typename ordered_at::key_t;
    using record_t = corvalinth::mapping<key_t, std::int64_t>;
    corvalinth::basic_avl_tree<record_t, by_key<typename ordered_at::order_t>> tree;

    void insert(key_t const& key, std::int64_t value) {
        // Key and value are copied into a new record for upsert; DoNotOptimize keeps the result
        // observable so the call cannot be discarded.
        benchmark::DoNotOptimize(tree.upsert(record_t{key_t(key), std::int64_t(value)}));
    }
    std::int64_t find(key_t const& key) const {
        auto const found = tree.find(key);
        // Returns 0 for an absent key; fill numbers values from 1, so 0 never stands for a stored
        // value.
        return found == tree.end() ? 0 : found->mapped;
    }
    void erase(key_t const& key) { benchmark::DoNotOptimize(tree.erase(key)); }
    std::int64_t walk() const {
        std::int64_t sum = 0;
        for (record_t const& record : tree) sum += record.mapped;
        return sum;
    }
};

// Wraps std::map or absl::btree_map behind the same four calls as avl, so each benchmark template
// serves all three containers.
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

template <typename ordered_at>
using std_map = peer<std::map<typename ordered_at::key_t, std::int64_t, typename ordered_at::order_t>>;
template <typename ordered_at>
using btree_map = peer<absl::btree_map<typename ordered_at::key_t, std::int64_t, typename ordered_at::order_t>>;

// Values run 1, 2, 3, ... in insertion order, because ++value increments before its first use.
template <typename container_at, typename key_at>
void fill(container_at& container, std::vector<key_at> const& keys) {
    std::int64_t value = 0;
    for (key_at const& key : keys) container.insert(key, ++value);
}

void per_operation(benchmark::State& state, std::size_t operations) {
    // The counter is operations × 10^-9 per iteration; as a rate it is multiplied by iterations
    // and divided by elapsed seconds, then inverted. E.g. 10^6 operations in 0.02 s per iteration
    // give 10^6 × 10^-9 / 0.02 = 0.05, inverted to 20, that is 20 ns per operation.
    state.counters["ns_per_op"] = benchmark::Counter(double(operations) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

template <template <typename> typename container_at, typename ordered_at>
void insert(benchmark::State& state) {
    auto const& keys = key_sets<typename ordered_at::key_t>::get().in_order_of_insertion;
    for (auto _ : state) {
        // Allocated on the heap so that destroying the filled container can be moved outside the
        // timed region, while construction and every insertion stay timed.
        auto* container = new container_at<ordered_at>;
        fill(*container, keys);
        state.PauseTiming();
        delete container;
        state.ResumeTiming();
    }
    per_operation(state, keys.size());
}

template <template <typename> typename container_at, typename ordered_at>
void find(benchmark::State& state) {
    auto const& sets = key_sets<typename ordered_at::key_t>::get();
    // Filled once, outside the loop, so only lookups are timed; each iteration probes every key
    // once in the second shuffled order.
    container_at<ordered_at> container;
    fill(container, sets.in_order_of_insertion);
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (auto const& key : sets.in_order_of_lookup) sum += container.find(key);
        benchmark::DoNotOptimize(sum);
    }
    per_operation(state, sets.in_order_of_lookup.size());
}

template <template <typename> typename container_at, typename ordered_at>
void erase(benchmark::State& state) {
    auto const& sets = key_sets<typename ordered_at::key_t>::get();
    for (auto _ : state) {
        // The refill is excluded from the time; the container, empty after the erasures, is
        // destroyed at the end of each iteration with the timer running.
        state.PauseTiming();
        container_at<ordered_at> container;
        fill(container, sets.in_order_of_insertion);
        state.ResumeTiming();
        for (auto const& key : sets.in_order_of_lookup) container.erase(key);
    }
    per_operation(state, sets.in_order_of_lookup.size());
}

template <template <typename> typename container_at, typename ordered_at>
void walk(benchmark::State& state) {
    auto const& sets = key_sets<typename ordered_at::key_t>::get();
    container_at<ordered_at> container;
    fill(container, sets.in_order_of_insertion);
    // One iteration visits every record once in key order; keeping the sum stops the walk from
    // being removed.
    for (auto _ : state) benchmark::DoNotOptimize(container.walk());
    per_operation(state, sets.in_order_of_insertion.size());
}

} // namespace

// Registers twelve benchmarks for one key kind: insert and erase rebuild a container each
// iteration and run exactly 5 iterations, while find and walk let the library choose the count.
#define CORVALINTH_TREE_BENCHMARKS(ordered)                                                                      \
    BENCHMARK(insert<avl, ordered>)->Iterations(5)->Unit(benchmark::kMillisecond);                               \
    BENCHMARK(insert<std_map, ordered>)->Iterations(5)->Unit(benchmark::kMillisecond);                           \
    BENCHMARK(insert<btree_map, ordered>)->Iterations(5)->Unit(benchmark::kMillisecond);                         \
    BENCHMARK(find<avl, ordered>)->Unit(benchmark::kMillisecond);                                                \
    BENCHMARK(find<std_map, ordered>)->Unit(benchmark::kMillisecond);                                            \
    BENCHMARK(find<btree_map, ordered>)->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK(erase<avl, ordered>)->Iterations(5)->Unit(benchmark::kMillisecond);                                \
    BENCHMARK(erase<std_map, ordered>)->Iterations(5)->Unit(benchmark::kMillisecond);                            \
    BENCHMARK(erase<btree_map, ordered>)->Iterations(5)->Unit(benchmark::kMillisecond);                          \
    BENCHMARK(walk<avl, ordered>)->Unit(benchmark::kMillisecond);                                                \
    BENCHMARK(walk<std_map, ordered>)->Unit(benchmark::kMillisecond);                                            \
    BENCHMARK(walk<btree_map, ordered>)->Unit(benchmark::kMillisecond)

CORVALINTH_TREE_BENCHMARKS(integers);
CORVALINTH_TREE_BENCHMARKS(integers_through_a_pointer);
CORVALINTH_TREE_BENCHMARKS(strings);
