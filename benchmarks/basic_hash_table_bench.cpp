// The hash table core against std::unordered_map and absl::flat_hash_map:
// insert, successful find, failed find and erase of a million keys, for
// random 64-bit keys, consecutive keys, multiples of 4096 and short strings.
// Each map holds key -> 64-bit value. Insertions move in keys (ours: whole
// elements) built before the timed loop, as a store hands over what it owns.
// Every container allocates through a counting allocator, so bytes_per_entry
// is the memory it asked for divided by its size (allocator headers and
// rounding not included).
//
//   ns_per_op        time of one operation (the counter's per-item rate, inverted)
//   bytes_per_entry  allocated bytes / entries, right after the insertions
#include <corvalinth/basic_hash_table.hpp>

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

namespace corvalinth = pellinquorah::corvalinth;

// Keys per set, and also the count that per_op reports and that find and erase check their results
// against.
constexpr std::size_t count_k = 1'000'000;

// One byte tally shared by every counting_allocator specialization, so allocations through rebound
// copies of any element type add to the same total.
inline std::int64_t live_bytes = 0;

template <typename value_at>
struct counting_allocator {
    using value_type = value_at;
    counting_allocator() noexcept = default;
    // Containers rebind the allocator to their internal types and copy it across; with no state,
    // all instances compare equal below, so memory taken through one copy may be returned through
    // another.
    template <typename other_at>
    counting_allocator(counting_allocator<other_at> const&) noexcept {}
    // Adds n × sizeof before delegating; deallocate subtracts the same amount, so a destroyed
    // container's contribution returns to zero.
    value_at* allocate(std::size_t n) {
        live_bytes += std::int64_t(n * sizeof(value_at));
        return std::allocator<value_at>{}.allocate(n);
    }
    void deallocate(value_at* p, std::size_t n) noexcept {
        live_bytes -= std::int64_t(n * sizeof(value_at));
        std::allocator<value_at>{}.deallocate(p, n);
    }
    friend bool operator==(counting_allocator const&, counting_allocator const&) noexcept { return true; }
};

// The stores' key hash: an integer is its own hash, text goes through the standard string hash.
struct integer_identity {
    // Returns the key itself, so the consecutive and multiples-of-4096 sets reach the table with
    // exactly those bit patterns.
    std::uint64_t operator()(std::uint64_t key) const noexcept { return key; }
};
template <typename key_at>
using store_hash_t = std::conditional_t<std::is_same_v<key_at, std::uint64_t>, integer_identity, std::hash<key_at>>;

template <typename key_at>
struct ours {
    using element_t = corvalinth::mapping<key_at, std::uint64_t>;
    using item_t = element_t;
    corvalinth::basic_hash_table<element_t, corvalinth::per_key_hasher<store_hash_t<key_at>>,
                                 corvalinth::per_key_equals<std::equal_to<key_at>>, counting_allocator<std::byte>>
        table;

    // Copies key and value into a whole element before timing starts; insert then moves it in.
    static item_t make_item(key_at const& key, std::uint64_t value) { return element_t(key_at(key), std::uint64_t(value)); }
    void insert(item_t&& item) {
        // A failed upsert aborts the program, so no timing is ever reported with elements missing.
        if (!succeeded(table.upsert(std::move(item)))) std::abort();
    }
    bool contains(key_at const& key) const { return table.contains(key); }
    bool erase(key_at const& key) { return table.erase(key); }
    std::size_t size() const { return table.size(); }
};

// A standard-interface map as a peer: the standard library's and abseil's.
template <typename map_at>
struct peer {
    using key_t = typename map_at::key_type;
    using item_t = std::pair<key_t, std::uint64_t>;
    map_at table;

    static item_t make_item(key_t const& key, std::uint64_t value) { return {key, value}; }
    void insert(item_t&& item) { table.insert_or_assign(std::move(item.first), item.second); }
    bool contains(key_t const& key) const { return table.find(key) != table.end(); }
    bool erase(key_t const& key) { return table.erase(key) != 0; }
    std::size_t size() const { return table.size(); }
};

template <typename key_at>
using standard = peer<std::unordered_map<key_at, std::uint64_t, std::hash<key_at>, std::equal_to<key_at>,
                                         counting_allocator<std::pair<key_at const, std::uint64_t>>>>;

template <typename key_at>
using abseil = peer<absl::flat_hash_map<key_at, std::uint64_t, absl::Hash<key_at>, std::equal_to<key_at>,
                                        counting_allocator<std::pair<key_at const, std::uint64_t>>>>;

// Advances state by the added constant and returns a scrambled form of the new state; since state
// is taken by reference, each call on the same variable yields a fresh value.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keys to insert (in insertion order), the same keys shuffled for finds and
// erasures, and as many keys that are never inserted.
template <typename key_at>
struct key_set {
    using key_t = key_at;
    std::vector<key_at> inserted, shuffled, absent;

    template <typename make_at>
    static key_set make(make_at&& make_key) {
        key_set s;
        // All present keys are generated before any absent key, each in index order, so a stateful
        // generator advances one stream per kind.
        for (std::size_t i = 0; i != count_k; ++i) s.inserted.push_back(make_key(i, true));
        for (std::size_t i = 0; i != count_k; ++i) s.absent.push_back(make_key(i, false));
        s.shuffled = s.inserted;
        // Fixed seeds make every run query and erase in the same order.
        std::shuffle(s.shuffled.begin(), s.shuffled.end(), std::mt19937_64(42));
        std::shuffle(s.absent.begin(), s.absent.end(), std::mt19937_64(43));
        return s;
    }
};

struct random_u64 {
    static key_set<std::uint64_t> const& keys() {
        // Present and absent keys come from two states, 1 and 2, each captured by the lambda and
        // advanced on every call.
        static auto const s = key_set<std::uint64_t>::make([state = std::uint64_t(1), other = std::uint64_t(2)](
                                                               std::size_t, bool present) mutable {
            return present ? splitmix(state) : splitmix(other);
        });
        return s;
    }
};

struct consecutive_u64 {
    static key_set<std::uint64_t> const& keys() {
        static auto const s = key_set<std::uint64_t>::make(
            [](std::size_t i, bool present) { return std::uint64_t(present ? i : i + count_k); });
        return s;
    }
};

struct multiples_of_4096 {
    static key_set<std::uint64_t> const& keys() {
        static auto const s = key_set<std::uint64_t>::make(
            [](std::size_t i, bool present) { return std::uint64_t(present ? i : i + count_k) * 4096; });
        return s;
    }
};

// Up to 12 digits: short enough to stay inside every std::string.
struct short_strings {
    static key_set<std::string> const& keys() {
        static auto const s = key_set<std::string>::make([state = std::uint64_t(3), other = std::uint64_t(4)](
                                                             std::size_t, bool present) mutable {
            // Reduction modulo 10^12 keeps at most 12 decimal digits: 1,234,567,890,123,456
            // becomes 567,890,123,456.
            return std::to_string((present ? splitmix(state) : splitmix(other)) % 1'000'000'000'000ull);
        });
        return s;
    }
};

void per_op(benchmark::State& state) {
    // The value is count_k per iteration; inverted, the rate is elapsed seconds per operation,
    // e.g. 0.03 s for 10^6 operations gives 3 × 10^-8 s, that is 30 ns.
    state.counters["ns_per_op"] =
        benchmark::Counter(double(count_k), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <typename container_at, typename keys_at>
std::vector<typename container_at::item_t> items() {
    std::vector<typename container_at::item_t> out;
    out.reserve(count_k);
    std::uint64_t value = 0;
    for (auto const& key : keys_at::keys().inserted) out.push_back(container_at::make_item(key, value++));
    return out;
}

template <typename container_at, typename keys_at>
container_at* filled(std::optional<container_at>& slot) {
    // emplace builds the container inside the caller's optional, so it need not be movable; the
    // returned pointer stays valid until the caller resets that slot.
    slot.emplace();
    for (auto& item : items<container_at, keys_at>()) slot->insert(std::move(item));
    return &*slot;
}

template <template <typename> class container_at, typename keys_at>
void insert(benchmark::State& state) {
    using container_t = container_at<typename std::remove_cvref_t<decltype(keys_at::keys())>::key_t>;
    double bytes_per_entry = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = items<container_t, keys_at>();
        std::optional<container_t> c;
        // Taken after the batch exists and before the container is constructed, so the figure
        // covers the empty container's own allocation plus all growth; the batch's vector uses the
        // default allocator and is not counted.
        std::int64_t const before = live_bytes;
        c.emplace();
        state.ResumeTiming();
        for (auto& item : batch) c->insert(std::move(item));
        state.PauseTiming();
        // Read while full: e.g. 32,000,000 bytes over 1,000,000 entries gives 32. Dividing by
        // size() counts distinct entries only, and only the last iteration's figure is reported.
        bytes_per_entry = double(live_bytes - before) / double(c->size());
        // Container and batch are both freed with the timer paused, so neither destruction is
        // timed.
        c.reset();
        batch = decltype(batch)();
        state.ResumeTiming();
    }
    per_op(state);
    state.counters["bytes_per_entry"] = bytes_per_entry;
}

template <template <typename> class container_at, typename keys_at, bool present_k>
void find(benchmark::State& state) {
    using container_t = container_at<typename std::remove_cvref_t<decltype(keys_at::keys())>::key_t>;
    auto const& keys = keys_at::keys();
    std::optional<container_t> slot;
    container_t const& c = *filled<container_t, keys_at>(slot);
    // present_k chooses the inserted keys reshuffled, all of which should be found, or the absent
    // keys, none of which should be.
    auto const& queries = present_k ? keys.shuffled : keys.absent;
    for (auto _ : state) {
        std::size_t found = 0;
        for (auto const& key : queries) found += c.contains(key);
        // Any other count marks the run as failed instead of reporting its time.
        if (found != (present_k ? count_k : 0)) state.SkipWithError("wrong finds");
        benchmark::DoNotOptimize(found);
    }
    per_op(state);
}

template <template <typename> class container_at, typename keys_at>
void erase(benchmark::State& state) {
    using container_t = container_at<typename std::remove_cvref_t<decltype(keys_at::keys())>::key_t>;
    auto const& keys = keys_at::keys();
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<container_t> slot;
        // Each iteration erases from a container refilled with the timer paused.
        container_t& c = *filled<container_t, keys_at>(slot);
        state.ResumeTiming();
        std::size_t erased = 0;
        for (auto const& key : keys.shuffled) erased += c.erase(key);
        state.PauseTiming();
        if (erased != count_k) state.SkipWithError("wrong erasures");
        slot.reset();
        state.ResumeTiming();
    }
    per_op(state);
}

// Twelve rows per key set: insert, present find, absent find and erase, each for ours, the
// standard map and abseil's.
#define CORVALINTH_ROWS(keys)                                                                                  \
    BENCHMARK(insert<ours, keys>)->Unit(benchmark::kMillisecond);                                              \
    BENCHMARK(insert<standard, keys>)->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK(insert<abseil, keys>)->Unit(benchmark::kMillisecond);                                            \
    BENCHMARK(find<ours, keys, true>)->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK(find<standard, keys, true>)->Unit(benchmark::kMillisecond);                                      \
    BENCHMARK(find<abseil, keys, true>)->Unit(benchmark::kMillisecond);                                        \
    BENCHMARK(find<ours, keys, false>)->Unit(benchmark::kMillisecond);                                         \
    BENCHMARK(find<standard, keys, false>)->Unit(benchmark::kMillisecond);                                     \
    BENCHMARK(find<abseil, keys, false>)->Unit(benchmark::kMillisecond);                                       \
    BENCHMARK(erase<ours, keys>)->Unit(benchmark::kMillisecond);                                               \
    BENCHMARK(erase<standard, keys>)->Unit(benchmark::kMillisecond);                                           \
    BENCHMARK(erase<abseil, keys>)->Unit(benchmark::kMillisecond)

CORVALINTH_ROWS(random_u64);
CORVALINTH_ROWS(short_strings);
CORVALINTH_ROWS(consecutive_u64);
CORVALINTH_ROWS(multiples_of_4096);

// Churn at a steady 1,000 live keys: ever new keys inserted and erased in
// pairs; the slot count must stay what 1,000 keys need.
void churn_at_steady_size(benchmark::State& state) {
    constexpr std::uint64_t live = 1000, pairs = 10'000'000;
    std::uint64_t slots = 0;
    for (auto _ : state) {
        ours<std::uint64_t> c;
        // Keys 0, 64, ..., 63,936 fill the table first, so each later step starts from exactly
        // 1,000 live keys.
        for (std::uint64_t key = 0; key != live; ++key) c.insert({key * 64, std::uint64_t(key)});
        for (std::uint64_t key = live; key != live + pairs; ++key) {
            // Each step inserts a new key and erases the oldest live one: at key = 1000 it inserts
            // 64,000 and erases 0, so 10^7 distinct keys pass through while the size stays at
            // 1,000.
            c.insert({key * 64, std::uint64_t(key)});
            c.erase((key - live) * 64);
        }
        slots = c.table.storage().slots_count;
        // The slot count after all churn must not exceed twice what for_occupied gives for 1,000
        // keys; otherwise the run is marked as failed.
        if (slots > 2 * corvalinth::hash_slots_count_t::for_occupied(live).raw) state.SkipWithError("table grew");
    }
    state.counters["slots"] = double(slots);
    // Each iteration counts as 10^7 pairs, so the inverted rate is the time of one
    // insert-and-erase pair.
    state.counters["ns_per_pair"] =
        benchmark::Counter(double(pairs), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(churn_at_steady_size)->Unit(benchmark::kMillisecond);

} // namespace
