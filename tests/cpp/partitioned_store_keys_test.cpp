// The partitioned store over the binding's own keys and values, whose copies
// allocate and can fail: removing the smallest entry loses nothing when a
// copy fails, and text keys route by their hash. Ordered reads: a merged walk
// whose copies fail hands a prefix of its window and says so, and a cursor
// whose own copies fail hands nothing out of order, twice or stale, and
// loses nothing. Most partitions hold no key, so a front that was never
// filled would be compared if anything did.
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/partitioned_store.hpp>
#include <corvalinth/snapshot_store.hpp>
#include <values.hpp>

#include <gtest/gtest.h>

#include <charconv>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// --- ordered reads ----------------------------------------------------------------------

// The number of a key, read without allocating (the reads run while allocations fail).
int number_of(map_record_t const& record) {
    std::string const& text = std::get<py::utf8_t>(record.key.value).text;
    int n = 0;
    std::from_chars(text.data() + stem_k.size(), text.data() + text.size(), n);
    return n - 100;
}

template <typename store_at>
class PartitionedOrderedKeys : public testing::Test {
  protected:
    void SetUp() override { live_ = failing_new::live.load(); }
    void TearDown() override {
        store_.reset();
        EXPECT_EQ(failing_new::live.load(), live_) << "blocks left allocated";
    }

    store_at& store() { return *store_; }
    void put(int n) { ASSERT_EQ(store().upsert(map_record_t(key(n), value(n))), status_t::success_k) << n; }

    std::optional<store_at> store_{*store_at::make(py::key_less_t(py::key_ops_str))};
    long live_ = 0;
};
TYPED_TEST_SUITE(PartitionedOrderedKeys, stores);

TYPED_TEST(PartitionedOrderedKeys, AWalkWhoseCopiesFailHandsAPrefixOfItsWindowAndSaysSo) {
    constexpr int keys = 10;
    for (int n = keys; n-- != 0;) this->put(n);
    // The window's keys are numbers first..last-1; its bounds are made before allocations fail.
    using transaction_t = typename TypeParam::transaction_t;
    struct read {
        char const* what;
        int first, last;
        status_t (*run)(transaction_t const&, key_variant_t const& lower, key_variant_t const& upper, std::vector<int>&);
    };
    static read const reads[] = {
        {"range", 2, 8,
         [](transaction_t const& t, key_variant_t const& lower, key_variant_t const& upper, std::vector<int>& seen) {
             return t.range(lower, upper, [&](map_record_t const& r) { seen.push_back(number_of(r)); });
         }},
        {"range_from", 3, keys,
         [](transaction_t const& t, key_variant_t const& lower, key_variant_t const&, std::vector<int>& seen) {
             return t.range_from(lower, [&](map_record_t const& r) { seen.push_back(number_of(r)); });
         }},
        {"range_up_to", 0, 6,
         [](transaction_t const& t, key_variant_t const&, key_variant_t const& upper, std::vector<int>& seen) {
             return t.range_up_to(upper, [&](map_record_t const& r) { seen.push_back(number_of(r)); });
         }},
        {"smallest", 0, 1,
         [](transaction_t const& t, key_variant_t const&, key_variant_t const&, std::vector<int>& seen) {
             return t.smallest([&](map_record_t const& r) { seen.push_back(number_of(r)); });
         }},
    };
    for (read const& r : reads) {
        key_variant_t const lower = key(r.first);
        key_variant_t const upper = key(r.last);
        std::vector<int> expected_keys;
        for (int n = r.first; n != r.last; ++n) expected_keys.push_back(n);
        bool failed_once = false;
        for (long budget = 0;; ++budget) {
            ASSERT_LT(budget, 500) << r.what << ": a walk that never succeeds";
            auto t = *this->store().transaction();
            std::vector<int> seen;
            seen.reserve(keys);
            status_t status;
            {
                failing_new::scope failing{budget};
                status = r.run(t, lower, upper, seen);
            }
            ASSERT_LE(seen.size(), expected_keys.size()) << r.what << " budget " << budget;
            EXPECT_EQ(seen, std::vector<int>(expected_keys.begin(), expected_keys.begin() + std::ptrdiff_t(seen.size())))
                << r.what << " budget " << budget;
            if (succeeded(status)) {
                EXPECT_EQ(seen, expected_keys) << r.what << " budget " << budget;
                break;
            }
            EXPECT_EQ(status, status_t::out_of_memory_heap_k) << r.what;
            failed_once = true;
        }
        EXPECT_TRUE(failed_once) << r.what;
    }
}

TYPED_TEST(PartitionedOrderedKeys, ACursorWhoseCopiesFailHandsEveryKeyOnceInOrderAndNothingStale) {
    std::map<int, bool> present; // key number -> in the store
    for (int n = 0; n < 60; n += 2) {
        this->put(n);
        present[n] = true;
    }
    std::map<int, bool> const initial = present;
    std::mt19937 random(11);
    long const budgets[] = {0, 1, 2, 3, 5, 8, 400};
    std::optional<typename TypeParam::ordered_cursor_t> cursor;
    {
        failing_new::scope failing{2}; // a few fronts keep their keys, the rest are lost
        cursor.emplace(this->store().cursor());
    }
    std::vector<int> handed;
    handed.reserve(128); // no growth while allocations fail
    std::map<int, bool> touched; // keys written since the cursor was built
    int failed_steps = 0;
    for (int step = 0; !cursor->exhausted(); ++step) {
        ASSERT_LT(step, 2000) << "a walk that never ends";
        int handed_now = 0;
        status_t status;
        {
            failing_new::scope failing{budgets[random() % std::size(budgets)]};
            status = cursor->next([&](map_record_t const& r) {
                ++handed_now;
                handed.push_back(number_of(r));
            });
        }
        if (!succeeded(status)) {
            EXPECT_EQ(status, status_t::out_of_memory_heap_k);
            EXPECT_EQ(handed_now, 0) << "a failed step handed a key";
            ++failed_steps;
        }
        ASSERT_LE(handed_now, 1);
        if (handed_now == 1) {
            ASSERT_TRUE(present[handed.back()]) << handed.back() << " handed while absent";
        }
        // Between steps: an odd key written somewhere, an even one erased; touched keys are not counted on.
        if (step % 3 == 0) {
            int const n = int(random() % 60);
            if (n % 2 == 1) {
                this->put(n);
                present[n] = true;
            } else if (present[n]) {
                ASSERT_EQ(this->store().erase(key(n)), status_t::success_k);
                present[n] = false;
            }
            touched[n] = true;
        }
    }
    EXPECT_GT(failed_steps, 0);
    for (std::size_t at = 1; at < handed.size(); ++at) ASSERT_LT(handed[at - 1], handed[at]) << "out of order or twice";
    // Every key that was there from the start and never touched is handed.
    std::vector<int> untouched_handed, untouched;
    for (auto const& [n, there] : initial)
        if (there && !touched.count(n)) untouched.push_back(n);
    for (int n : handed)
        if (initial.count(n) && !touched.count(n)) untouched_handed.push_back(n);
    EXPECT_EQ(untouched_handed, untouched);
    cursor.reset();
}

} // namespace
} // namespace pellinquorah::corvalinth
