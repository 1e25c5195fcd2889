// The partitioned store over the binding's own keys and values, whose copies
// allocate and can fail: removing the smallest entry loses nothing when a
// copy fails, and text keys route by their hash.
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/partitioned_store.hpp>
#include <corvalinth/snapshot_store.hpp>
#include <shared.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "failing_new.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace std::string_view_literals;
using py::key_variant_t;
using py::value_variant_t;
using map_record_t = mapping<key_variant_t, value_variant_t>;
using sorted_map_core = basic_avl_tree<map_record_t, py::key_less_t>;

template <typename inner_at>
using text_store = partitioned_store<inner_at, py::key_variant_hash_t>;

// Long enough to live outside the string's own small buffer, so copying allocates.
constexpr std::string_view stem_k = "a key long enough to need an allocation of its own, number "sv;

std::string text_of(int n) { return std::string(stem_k) + std::to_string(100 + n); }
key_variant_t key(int n) { return key_variant_t(py::utf8_t(text_of(n))); }
value_variant_t value(int n) { return value_variant_t(py::utf8_t("and a value as long as the key, number " + std::to_string(n))); }
std::string key_text(key_variant_t const& k) { return std::get<py::utf8_t>(k.value).text; }

// Key text to value text, read key by key.
template <typename store_at>
std::map<std::string, std::string> contents(store_at const& store, int keys) {
    std::map<std::string, std::string> seen;
    for (int n = 0; n != keys; ++n)
        (void)store.find(key(n), [&](map_record_t const& r) {
            seen.emplace(key_text(r.key), std::get<py::utf8_t>(r.mapped.value).text);
        });
    return seen;
}

template <typename store_at>
class PartitionedKeys : public testing::Test {};
using stores = testing::Types<text_store<monotonic_store<sorted_map_core>>,
                              text_store<snapshot_store<sorted_map_core, isolation_t::snapshot_k>>,
                              text_store<snapshot_store<sorted_map_core, isolation_t::strict_serializable_k>>>;
TYPED_TEST_SUITE(PartitionedKeys, stores);

TYPED_TEST(PartitionedKeys, APopWhoseCopyFailsKeepsTheEntry) {
    long const live = failing_new::live.load();
    {
        TypeParam store = *TypeParam::make(py::key_less_t(py::key_ops_str));
        constexpr int keys = 12;
        // Inserted in reverse, so the smallest is not simply the first written.
        for (int n = keys; n-- != 0;) ASSERT_EQ(store.upsert(map_record_t(key(n), value(n))), status_t::success_k);
        ASSERT_EQ(store.check_invariants(), nullptr);
        for (int popped = 0; popped != 3; ++popped) {
            auto const before = contents(store, keys);
            for (long budget = 0;; ++budget) {
                ASSERT_LT(budget, 64) << "a pop that never succeeds";
                expected<map_record_t> result = status_t::unknown_k;
                {
                    failing_new::scope failing{budget};
                    result = store.pop_smallest_copy();
                }
                if (result) {
                    EXPECT_EQ(key_text(result->key), text_of(popped));
                    EXPECT_EQ(std::get<py::utf8_t>(result->mapped.value).text,
                              std::get<py::utf8_t>(value(popped).value).text);
                    auto after = before;
                    after.erase(text_of(popped));
                    EXPECT_EQ(contents(store, keys), after);
                    break;
                }
                ASSERT_EQ(result.status(), status_t::out_of_memory_heap_k) << "budget " << budget;
                ASSERT_EQ(contents(store, keys), before) << "budget " << budget << ": a failed pop removed an entry";
                ASSERT_EQ(store.size(), before.size());
            }
        }
    }
    EXPECT_EQ(failing_new::live.load(), live) << "memory leaked";
}

} // namespace
} // namespace pellinquorah::corvalinth
