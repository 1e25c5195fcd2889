// What the versioned-store tests share: cores over keys that hash to
// themselves (so tests can place keys) and values that count their instances
// (so leaks show), with allocators that fail on demand, and a fixture that
// compares a store with a model.
#pragma once

#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/snapshot_store.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>

#include "counting.hpp"
#include "invariants.hpp"

namespace pellinquorah::corvalinth::fixture {

using key_t = std::int64_t;
using model_t = std::map<key_t, int>;

using hash_map_core = basic_hash_table<mapping<key_t, counted>, per_key_hasher<std::hash<key_t>>,
                                       per_key_equals<std::equal_to<key_t>>, failing_allocator<std::byte>>;
using hash_set_core =
    basic_hash_table<key_t, per_key_hasher<std::hash<key_t>>, per_key_equals<std::equal_to<key_t>>, failing_allocator<std::byte>>;
using sorted_map_core = basic_avl_tree<mapping<key_t, counted>, std::less<key_t>, failing_allocator<int>>;
using sorted_set_core = basic_avl_tree<key_t, std::less<key_t>, failing_allocator<int>>;

// For threads: plain 64-bit values and the library's allocator, nothing that
// counts through shared statics.
using threaded_hash_core =
    basic_hash_table<mapping<key_t, std::int64_t>, per_key_hasher<std::hash<key_t>>, per_key_equals<std::equal_to<key_t>>>;
using threaded_sorted_core = basic_avl_tree<mapping<key_t, std::int64_t>, std::less<key_t>>;

// One store type, and how its records are made and read.
template <typename store_at, bool map_ak>
struct composition_of {
    using store_t = store_at;
    using record_t = typename store_t::record_t;
    static constexpr bool is_map = map_ak;
    static constexpr bool is_sorted = store_t::ordered_k;
    // Reads at a snapshot drawn from a commit clock (a snapshot store).
    static constexpr bool has_snapshots = store_t::isolation_k >= isolation_t::snapshot_k;
    static constexpr bool records_reads = store_t::isolation_k >= isolation_t::serializable_k;
    static constexpr bool is_strict = store_t::isolation_k == isolation_t::strict_serializable_k;

    static record_t record(key_t key, int value) {
        if constexpr (map_ak)
            return record_t(key_t(key), typename record_t::mapped_type(value));
        else
            return key;
    }
    static key_t key_of(record_t const& payload) { return mapping_key_or_itself(payload); }
    static int value_of(record_t const& payload) {
        if constexpr (!map_ak)
            return 0;
        else if constexpr (std::is_same_v<typename record_t::mapped_type, counted>)
            return payload.mapped.value;
        else
            return int(payload.mapped);
    }
};

// The store compositions: both stores over both cores, maps and sets, and
// the snapshot store at its three isolation levels.
using monotonic_hash_map = composition_of<monotonic_store<hash_map_core>, true>;
using monotonic_hash_set = composition_of<monotonic_store<hash_set_core>, false>;
using monotonic_sorted_map = composition_of<monotonic_store<sorted_map_core>, true>;
using monotonic_sorted_set = composition_of<monotonic_store<sorted_set_core>, false>;

template <isolation_t isolation_ak>
using snapshot_hash_map = composition_of<snapshot_store<hash_map_core, isolation_ak>, true>;
template <isolation_t isolation_ak>
using snapshot_hash_set = composition_of<snapshot_store<hash_set_core, isolation_ak>, false>;
template <isolation_t isolation_ak>
using snapshot_sorted_map = composition_of<snapshot_store<sorted_map_core, isolation_ak>, true>;
template <isolation_t isolation_ak>
using snapshot_sorted_set = composition_of<snapshot_store<sorted_set_core, isolation_ak>, false>;

inline constexpr isolation_t snapshot_k = isolation_t::snapshot_k;
inline constexpr isolation_t serializable_k = isolation_t::serializable_k;
inline constexpr isolation_t strict_k = isolation_t::strict_serializable_k;

using monotonic_compositions = testing::Types<monotonic_hash_map, monotonic_hash_set, monotonic_sorted_map, monotonic_sorted_set>;
using sorted_monotonic_compositions = testing::Types<monotonic_sorted_map, monotonic_sorted_set>;
using snapshot_compositions =
    testing::Types<snapshot_hash_map<snapshot_k>, snapshot_hash_set<snapshot_k>, snapshot_sorted_map<snapshot_k>,
                   snapshot_sorted_set<snapshot_k>, snapshot_hash_map<serializable_k>, snapshot_hash_set<serializable_k>,
                   snapshot_sorted_map<serializable_k>, snapshot_sorted_set<serializable_k>, snapshot_hash_map<strict_k>,
                   snapshot_hash_set<strict_k>, snapshot_sorted_map<strict_k>, snapshot_sorted_set<strict_k>>;
using sorted_snapshot_compositions =
    testing::Types<snapshot_sorted_map<snapshot_k>, snapshot_sorted_set<snapshot_k>, snapshot_sorted_map<serializable_k>,
                   snapshot_sorted_set<serializable_k>, snapshot_sorted_map<strict_k>, snapshot_sorted_set<strict_k>>;
// Each store, core and record kind once, and each isolation level once.
using both_stores_compositions =
    testing::Types<monotonic_hash_map, monotonic_sorted_set, snapshot_hash_set<serializable_k>,
                   snapshot_sorted_map<snapshot_k>, snapshot_sorted_set<strict_k>>;

// A map over the threads' cores: plain values that copy.
template <typename store_at>
using threaded_map = composition_of<store_at, true>;

// Stores for threads, each store, core and isolation level once.
using threaded_stores =
    testing::Types<monotonic_store<threaded_hash_core>, monotonic_store<threaded_sorted_core>,
                   snapshot_store<threaded_hash_core, snapshot_k>, snapshot_store<threaded_sorted_core, serializable_k>,
                   snapshot_store<threaded_hash_core, strict_k>>;

template <typename composition_at>
class store_test : public leak_checked_test {
  protected:
    using c = composition_at;
    using store_t = typename c::store_t;

    void TearDown() override {
        store_.reset();
        leak_checked_test::TearDown();
    }

    store_t& store() { return *store_; }

    // A value as the store keeps it: sets hold none.
    static int v(int value) { return c::is_map ? value : 0; }

    void put(key_t key, int value) { ASSERT_EQ(store().upsert(c::record(key, value)), status_t::success_k); }

    // Everything a reader can see; a key handed twice fails the test.
    model_t contents() {
        model_t seen;
        store().for_each([&](auto const& payload) {
            EXPECT_TRUE(seen.emplace(c::key_of(payload), c::value_of(payload)).second) << "key walked twice";
        });
        return seen;
    }

    void expect_matches(model_t const& model) {
        ASSERT_EQ(contents(), model);
        ASSERT_EQ(store().size(), model.size());
    }

    std::optional<int> lookup(key_t key) {
        std::optional<int> found;
        store().find(key, [&](auto const& payload) { found = c::value_of(payload); }, [] {});
        EXPECT_EQ(*store().contains(key), found.has_value());
        return found;
    }

    std::optional<store_t> store_ = [] {
        auto made = store_t::make();
        return std::optional<store_t>(*std::move(made));
    }();
};

} // namespace pellinquorah::corvalinth::fixture
