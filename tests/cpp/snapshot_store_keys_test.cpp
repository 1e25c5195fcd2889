// The snapshot store over the binding's own keys and values, whose copies
// allocate and can fail: a failed key copy writes nothing and draws nothing.
#include <corvalinth/snapshot_store.hpp>
#include <values.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "failing_new.hpp"

namespace pellinquorah::corvalinth {

struct snapshot_store_inspector_t {
    template <typename store_at>
    static snapshot_clock_t& clock(store_at& store) {
        return *store.clock_;
    }
};

namespace {

using namespace std::string_view_literals;
using py::key_variant_t;
using py::value_variant_t;
using map_record_t = mapping<key_variant_t, value_variant_t>;
using hash_map_store_t =
    snapshot_store<basic_hash_table<map_record_t, per_key_hasher<py::key_variant_hash_t>, per_key_equals<py::key_variant_equal_t>>,
                   isolation_t::serializable_k>;
using sorted_set_store_t = snapshot_store<basic_avl_tree<key_variant_t, py::key_less_t>, isolation_t::strict_serializable_k>;

// Long enough to live outside the string's own small buffer, so copying allocates.
constexpr std::string_view stem_k = "a key long enough to need an allocation of its own, number "sv;

key_variant_t text(int n) { return key_variant_t(py::utf8_t(std::string(stem_k) + std::to_string(n))); }
std::string text_of(key_variant_t const& key) { return std::get<py::utf8_t>(key.value).text; }

// What a plain reader sees: key text to value (0 for sets).
template <typename store_at>
std::map<std::string, std::int64_t> contents(store_at const& store) {
    std::map<std::string, std::int64_t> seen;
    store.for_each([&](auto const& payload) {
        if constexpr (is_mapping_k<std::remove_cvref_t<decltype(payload)>>)
            seen.emplace(text_of(payload.key), std::get<std::int64_t>(payload.mapped.value));
        else
            seen.emplace(text_of(payload), 0);
    });
    return seen;
}

// Runs `write` on what `prepare` made (outside the failing scope) with
// allocations failing after 0, 1, 2, ... successes until it succeeds. Each
// failure must leave the contents as they were, and must have drawn a
// generation only once the key copies are made: `copies` of them.
template <typename store_at, typename prepare_at, typename write_at>
void fail_each_step(store_at& store, int copies, prepare_at&& prepare, write_at&& write) {
    snapshot_clock_t& clock = snapshot_store_inspector_t::clock(store);
    auto const before = contents(store);
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 20) << "a write that never succeeds";
        auto argument = prepare();
        generation_t const generation = clock.next_generation();
        status_t status;
        {
            failing_new::scope failing{budget};
            status = write(std::move(argument));
        }
        if (succeeded(status)) {
            EXPECT_GE(budget, copies) << "the key copies were not made to fail";
            return;
        }
        ASSERT_EQ(status, status_t::out_of_memory_heap_k) << "budget " << budget;
        ASSERT_EQ(contents(store), before) << "budget " << budget;
        generation_t const drawn = clock.next_generation() - generation - 1;
        ASSERT_EQ(drawn, budget < copies ? 0 : 1) << "budget " << budget;
    }
}

auto nothing = [] { return 0; };

TEST(SnapshotStoreKeys, FailedKeyCopiesWriteNothingAndDrawNothing) {
    long const live = failing_new::live.load();
    {
        hash_map_store_t store = *hash_map_store_t::make();
        ASSERT_EQ(store.upsert(map_record_t(text(1), value_variant_t(std::int64_t{10}))), status_t::success_k);
        // upsert copies the key once, then the table may grow.
        auto record = [](int n) { return [n] { return map_record_t(text(n), value_variant_t(std::int64_t{n * 10})); }; };
        fail_each_step(store, 1, record(2), [&](map_record_t&& r) { return store.upsert(std::move(r)); });
        // erase copies the stored key twice: the identity and the tombstone's key.
        key_variant_t const one = text(1);
        fail_each_step(store, 2, nothing, [&](int) { return store.erase(one); });
        fail_each_step(store, 1, record(3),
                       [&](map_record_t&& r) { return store.insert_if_missing(std::move(r), no_op<>{}, no_op<>{}); });
        EXPECT_EQ(contents(store), (std::map<std::string, std::int64_t>{{text_of(text(2)), 20}, {text_of(text(3)), 30}}));
        EXPECT_EQ(store.size(), 2u);
    }
    {
        sorted_set_store_t store = *sorted_set_store_t::make(py::key_less_t(py::key_ops_str));
        for (int n = 0; n < 5; ++n) ASSERT_EQ(store.upsert(text(n)), status_t::success_k);
        // The key copy, then the node.
        fail_each_step(store, 1, [] { return text(7); }, [&](key_variant_t&& k) { return store.upsert(std::move(k)); });
        key_variant_t const three = text(3);
        fail_each_step(store, 2, nothing, [&](int) { return store.erase(three); });
        // pop_smallest copies the key it found before erasing it as erase does.
        fail_each_step(store, 3, nothing, [&](int) { return store.pop_smallest(no_op<>{}, no_op<>{}); });
        std::map<std::string, std::int64_t> expected;
        for (int n : {1, 2, 4, 7}) expected.emplace(text_of(text(n)), 0);
        EXPECT_EQ(contents(store), expected);
        std::optional<std::string> least;
        store.smallest([&](key_variant_t const& key) { least = text_of(key); }, [] {});
        EXPECT_EQ(least, text_of(text(1)));
    }
    EXPECT_EQ(failing_new::live.load(), live) << "memory leaked";
}

} // namespace
} // namespace pellinquorah::corvalinth
