// The window choices that the sorted tables' ordered entries share
// (store_bridge_ordered.hpp), on both sharing wrappers over both kinds of
// versioned store, maps and sets: over the keys 1 to 9, each window, with
// either end open, reaches exactly its keys whether walked by a transaction,
// erased from a store or a transaction, or stepped by a cursor.
#include <store_bridge_ordered.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pellinquorah::corvalinth::py {
namespace {

using enum isolation_choice_t;
using enum sharing_choice_t;

using keys_t = std::vector<std::int64_t>;

struct window_t {
    std::optional<std::int64_t> lower; // open when empty
    std::optional<std::int64_t> upper;
    keys_t inside;
};

window_t const windows_k[] = {
    {3, 7, {3, 4, 5, 6}},
    {3, std::nullopt, {3, 4, 5, 6, 7, 8, 9}},
    {std::nullopt, 7, {1, 2, 3, 4, 5, 6}},
    {std::nullopt, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
};

keys_t outside(window_t const& window) {
    keys_t kept;
    for (std::int64_t key = 1; key <= 9; ++key)
        if ((window.lower && key < *window.lower) || (window.upper && key >= *window.upper)) kept.push_back(key);
    return kept;
}

// A window's bounds as the entries hold them: keys, null for an open end.
struct bounds_t {
    std::optional<key_variant_t> lower, upper;
    explicit bounds_t(window_t const& window) {
        if (window.lower) lower.emplace(*window.lower);
        if (window.upper) upper.emplace(*window.upper);
    }
    key_variant_t* lower_bound() { return lower ? &*lower : nullptr; }
    key_variant_t* upper_bound() { return upper ? &*upper : nullptr; }
};

template <typename store_at>
class OrderedBridge : public testing::Test {
  protected:
    using bridge_t = ordered_bridge<store_at>;
    using record_t = typename bridge_t::record_t;

    // A store holding the keys 1 to 9 (a map: each with ten times its key).
    static store_at filled() {
        store_at store = *bridge_t::built_core(&key_ops_i64);
        for (std::int64_t key = 1; key <= 9; ++key) {
            record_t record = [&] {
                if constexpr (bridge_t::associative_k)
                    return record_t(key_variant_t(key), value_variant_t(key * 10));
                else
                    return key_variant_t(key);
            }();
            EXPECT_EQ(store.upsert(std::move(record)), status_t::success_k);
        }
        return store;
    }

    static std::int64_t key_of(record_t const& record) {
        return *std::get_if<std::int64_t>(&mapping_key_or_itself(record).value);
    }

    // The keys the transaction sees in the window.
    template <typename transaction_at>
    static keys_t walked(transaction_at const& transaction, key_variant_t const* lower, key_variant_t const* upper) {
        keys_t keys;
        EXPECT_EQ(bridge_t::walk_window(transaction, lower, upper,
                                        [&](record_t const& record) { keys.push_back(key_of(record)); }),
                  status_t::success_k);
        return keys;
    }
};

using compositions_t = testing::Types<composed_store_t<sorted_core_t<false>, monotonic_k, locked_k>,
                                      composed_store_t<sorted_core_t<true>, snapshot_k, partitioned_k>,
                                      composed_store_t<sorted_core_t<true>, serializable_k, locked_k>,
                                      composed_store_t<sorted_core_t<false>, strict_serializable_k, partitioned_k>>;
TYPED_TEST_SUITE(OrderedBridge, compositions_t);

TYPED_TEST(OrderedBridge, AWalkHandsExactlyTheWindow) {
    auto store = TestFixture::filled();
    for (window_t const& window : windows_k) {
        bounds_t bounds(window);
        auto transaction = store.transaction();
        ASSERT_TRUE(transaction);
        EXPECT_EQ(TestFixture::walked(*transaction, bounds.lower_bound(), bounds.upper_bound()), window.inside);
    }
}

TYPED_TEST(OrderedBridge, AnEraseTakesExactlyTheWindowFromAStoreOrATransaction) {
    using bridge_t = typename TestFixture::bridge_t;
    for (window_t const& window : windows_k) {
        bounds_t bounds(window);
        auto store = TestFixture::filled();
        {
            auto transaction = store.transaction();
            ASSERT_TRUE(transaction);
            EXPECT_EQ(bridge_t::erase_window(*transaction, bounds.lower_bound(), bounds.upper_bound()),
                      status_t::success_k);
            EXPECT_EQ(TestFixture::walked(*transaction, nullptr, nullptr), outside(window));
        }
        EXPECT_EQ(bridge_t::erase_window(store, bounds.lower_bound(), bounds.upper_bound()), status_t::success_k);
        auto reader = store.transaction();
        ASSERT_TRUE(reader);
        EXPECT_EQ(TestFixture::walked(*reader, nullptr, nullptr), outside(window));
    }
}

TYPED_TEST(OrderedBridge, ACursorStepsExactlyTheWindow) {
    using bridge_t = typename TestFixture::bridge_t;
    using record_t = typename TestFixture::record_t;
    auto const store = TestFixture::filled();
    for (window_t const& window : windows_k) {
        bounds_t bounds(window);
        auto cursor = bridge_t::opened_cursor(store, bounds.lower_bound(), bounds.upper_bound());
        keys_t keys;
        std::size_t before = 0;
        do { // until a step hands nothing
            before = keys.size();
            ASSERT_EQ(cursor.next([&](record_t const& record) { keys.push_back(TestFixture::key_of(record)); }),
                      status_t::success_k);
        } while (keys.size() != before);
        EXPECT_EQ(keys, window.inside);
    }
}

} // namespace
} // namespace pellinquorah::corvalinth::py
