// The locked store over the binding's own keys and values, in every
// composition the module builds. Text keys and values are long enough that
// every copy allocates, so copies can be made to fail.
#include <corvalinth/locked_store.hpp>
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/snapshot_store.hpp>
#include <values.hpp>

#include <gtest/gtest.h>

#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "failing_new.hpp"
#include "variants.hpp"

namespace pellinquorah::corvalinth {
namespace {

using py::key_variant_t;
using py::value_variant_t;
using map_record_t = mapping<key_variant_t, value_variant_t>;

using hash_map_core_t = basic_hash_table<map_record_t, per_key_hasher<py::key_variant_hash_t>,
                                         per_key_equals<py::key_variant_equal_t>>;
using hash_set_core_t = basic_hash_table<key_variant_t, per_key_hasher<py::key_variant_hash_t>,
                                         per_key_equals<py::key_variant_equal_t>>;
using sorted_map_core_t = basic_avl_tree<map_record_t, py::key_less_t>;
using sorted_set_core_t = basic_avl_tree<key_variant_t, py::key_less_t>;

// Short names for the four isolation levels; every composition below is built and checked at each
// of them.
constexpr isolation_t monotonic_k = isolation_t::monotonic_atomic_view_k;
constexpr isolation_t snapshot_k = isolation_t::snapshot_k;
constexpr isolation_t serializable_k = isolation_t::serializable_k;
constexpr isolation_t strict_k = isolation_t::strict_serializable_k;

// Picks the versioned store that sits under the lock: snapshot_store at the given isolation for
// every level except monotonic, which the specialization below sends to monotonic_store.
template <isolation_t isolation_ak, typename core_at>
struct versioned_over {
    using type = snapshot_store<core_at, isolation_ak>;
};
template <typename core_at>
struct versioned_over<monotonic_k, core_at> {
    using type = monotonic_store<core_at>;
};

// One full composition: locked_store around the versioned store that versioned_over chooses for
// this isolation and core.
template <isolation_t isolation_ak, typename core_at>
using locked_t = locked_store<typename versioned_over<isolation_ak, core_at>::type>;

// Every member the module reaches on any composition.
template <typename store_at>
constexpr bool offers_point_and_lifecycle_members_k = requires(
    store_at& store, store_at const& reader, typename store_at::identifier_t const& key,
    typename store_at::record_t&& record, typename store_at::record_t* batch,
    typename store_at::transaction_t& transaction, typename store_at::transaction_t const& viewer) {
    { reader.size() } -> std::same_as<std::size_t>;
    { reader.contains(key) } -> std::same_as<expected<bool>>;
    { reader.try_contains(key) } -> std::same_as<expected<bool>>;
    { reader.find(key, no_op<>{}, no_op<>{}) } -> std::same_as<status_t>;
    { reader.try_find(key, no_op<>{}, no_op<>{}) } -> std::same_as<status_t>;
    { store.upsert(std::move(record)) } -> std::same_as<status_t>;
    { store.try_upsert(std::move(record)) } -> std::same_as<status_t>;
    { store.upsert(batch, batch) } -> std::same_as<status_t>;
    { store.erase(key, no_op<>{}, no_op<>{}) } -> std::same_as<status_t>;
    { store.try_erase(key, no_op<>{}, no_op<>{}) } -> std::same_as<status_t>;
    { store.insert_if_missing(std::move(record), no_op<>{}, no_op<>{}) } -> std::same_as<status_t>;
    { store.try_insert_if_missing(std::move(record), no_op<>{}, no_op<>{}) } -> std::same_as<status_t>;
    { store.clear() } -> std::same_as<status_t>;
    { reader.for_each(no_op<>{}) } -> std::same_as<status_t>;
    { store.transaction() } -> std::same_as<expected<typename store_at::transaction_t>>;
    { reader.mutex() } -> std::same_as<typename store_at::mutex_t&>;
    { viewer.contains(key) } -> std::same_as<expected<bool>>;
    { viewer.try_contains(key) } -> std::same_as<expected<bool>>;
    { viewer.find(key, no_op<>{}, no_op<>{}) } -> std::same_as<status_t>;
    { viewer.try_find(key, no_op<>{}, no_op<>{}) } -> std::same_as<status_t>;
    { transaction.upsert(std::move(record)) } -> std::same_as<status_t>;
    { transaction.erase(key, no_op<>{}, no_op<>{}) } -> std::same_as<status_t>;
    { transaction.try_erase(key) } -> std::same_as<status_t>;
    { transaction.watch(key) } -> std::same_as<status_t>;
    { transaction.try_watch(key) } -> std::same_as<status_t>;
    { viewer.for_each(no_op<>{}) } -> std::same_as<status_t>;
    { transaction.clear() } -> std::same_as<status_t>;
    { transaction.stage() } -> std::same_as<status_t>;
    { transaction.commit() } -> std::same_as<status_t>;
    { viewer.validate_for_commit() } -> std::same_as<status_t>;
    { transaction.publish_under() } -> std::same_as<void>;
    { transaction.rollback() } -> std::same_as<status_t>;
    { transaction.reset() } -> std::same_as<status_t>;
    { transaction.stage_locked() } -> std::same_as<status_t>;
    { transaction.commit_locked() } -> std::same_as<status_t>;
    { viewer.validate_for_commit_locked() } -> std::same_as<status_t>;
    { transaction.publish_under_locked() } -> std::same_as<void>;
    { transaction.rollback_locked() } -> std::same_as<status_t>;
    { transaction.reset_locked() } -> std::same_as<status_t>;
    { viewer.store() } -> std::same_as<store_at&>;
};

// The members only a sorted core can offer, one by one.
template <typename store_at, typename key_at = typename store_at::identifier_t,
          typename transaction_at = typename store_at::transaction_t>
constexpr bool ordered_members_k[] = {
    requires(store_at& store, key_at const& key) { store.erase_range(key, key, no_op<>{}); },
    requires(store_at& store, key_at const& key) { store.erase_from(key, no_op<>{}); },
    requires(store_at& store, key_at const& key) { store.erase_up_to(key, no_op<>{}); },
    requires(store_at& store) { store.pop_smallest(no_op<>{}, no_op<>{}); },
    requires(store_at& store) { { store.pop_smallest_copy() } -> std::same_as<expected<typename store_at::record_t>>; },
    requires(store_at const& store) { store.cursor(); },
    requires(store_at const& store, key_at&& key) { store.cursor_from(std::move(key)); },
    requires(store_at const& store, key_at&& key) { store.cursor_up_to(std::move(key)); },
    requires(store_at const& store, key_at&& key) { store.cursor_range(std::move(key), std::move(key)); },
    requires(transaction_at const& transaction, key_at const& key) { transaction.range(key, key, no_op<>{}); },
    requires(transaction_at const& transaction, key_at const& key) { transaction.range_from(key, no_op<>{}); },
    requires(transaction_at const& transaction, key_at const& key) { transaction.range_up_to(key, no_op<>{}); },
    requires(transaction_at const& transaction) { transaction.smallest(no_op<>{}, no_op<>{}); },
    requires(transaction_at& transaction, key_at const& key) { transaction.erase_range(key, key, no_op<>{}); },
    requires(transaction_at& transaction, key_at const& key) { transaction.erase_from(key, no_op<>{}); },
    requires(transaction_at& transaction, key_at const& key) { transaction.erase_up_to(key, no_op<>{}); },
};

// Evaluated once at compile time by an immediately invoked lambda. The static_asserts stop the
// build on a wrong isolation or a missing point member. The loop returns false when any ordered
// member's availability differs from sorted_ak, so a hash core that offered erase_range fails the
// static_asserts below, and so does a sorted core that lacked a cursor.
template <typename store_at, bool sorted_ak, isolation_t isolation_ak>
constexpr bool composes_k = [] {
    static_assert(store_at::isolation_k == isolation_ak, "the wrapper delivers the inner store's isolation");
    static_assert(offers_point_and_lifecycle_members_k<store_at>, "every composition offers every point operation");
    for (bool const offered : ordered_members_k<store_at>)
        if (offered != sorted_ak) return false;
    return true;
}();

// Hash cores must offer none of the ordered members and sorted cores must offer all of them. Map
// and set records are both covered because their record types differ: a mapping for maps, a bare
// key for sets.
template <isolation_t isolation_ak>
constexpr bool every_core_composes_k =
    composes_k<locked_t<isolation_ak, hash_map_core_t>, false, isolation_ak> &&
    composes_k<locked_t<isolation_ak, hash_set_core_t>, false, isolation_ak> &&
    composes_k<locked_t<isolation_ak, sorted_map_core_t>, true, isolation_ak> &&
    composes_k<locked_t<isolation_ak, sorted_set_core_t>, true, isolation_ak>;

// One assertion per isolation level, so a failed build names the level whose compositions broke.
static_assert(every_core_composes_k<monotonic_k>);
static_assert(every_core_composes_k<snapshot_k>);
static_assert(every_core_composes_k<serializable_k>);
static_assert(every_core_composes_k<strict_k>);

// Puts py::long_k in front of the decimal number, so each key and value is long enough to allocate
// when copied. Single-digit suffixes behind the same prefix sort as the digits do, so text(0) <
// text(1) < text(2) in string order.
std::string numbered(int n) { return std::string(py::long_k) + std::to_string(n); }
key_variant_t text(int n) { return py::text(numbered(n)); }
// std::get throws std::bad_variant_access if the key holds anything but the utf8 alternative, so
// this is only for keys built by text.
std::string text_of(key_variant_t const& key) { return std::get<py::utf8_t>(key.value).text; }
// Values are bytes variants carrying the same numbered text, so copying a value allocates just as
// copying a key does.
value_variant_t value_text(int n) { return value_variant_t(py::bytes_t(numbered(n))); }
std::string text_of(value_variant_t const& value) { return std::get<py::bytes_t>(value.value).data; }

template <typename store_at>
struct composition {
    using store_t = store_at;
    using record_t = typename store_at::record_t;
    // Chooses between map records (key plus mapped value) and set records (the bare key) in
    // record, entry_of and entry.
    static constexpr bool is_map = is_mapping_k<record_t>;
    // Sorted cores need a comparator at make, and they are the only ones the cursor and pop tests
    // run on.
    static constexpr bool is_sorted = store_at::inner_is_ordered_k;

    // A sorted core gets a key_less_t built from py::key_ops_str; a hash core's make takes no
    // argument.
    static store_t make() {
        if constexpr (is_sorted)
            return *store_t::make(py::key_less_t(py::key_ops_str));
        else
            return *store_t::make();
    }
    // For a set the value argument is dropped, so record(1, 11) and record(1, 1) are the same key.
    static record_t record(int key, int value) {
        if constexpr (is_map)
            return record_t(text(key), value_text(value));
        else
            return text(key);
    }
    // What a plain reader sees: key text to value text ("" for sets).
    static std::map<std::string, std::string> contents(store_t const& store) {
        // Because std::map orders by key text, a hash core's iteration order does not matter when
        // contents are compared.
        std::map<std::string, std::string> seen;
        store.for_each([&](record_t const& record) { seen.emplace(entry_of(record)); });
        return seen;
    }
    static std::pair<std::string, std::string> entry_of(record_t const& record) {
        if constexpr (is_map)
            return {text_of(record.key), text_of(record.mapped)};
        else
            return {text_of(record), ""};
    }
    // The expected entry, built without the store. For example, entry(2, 22) is {numbered(2),
    // numbered(22)} for a map and {numbered(2), ""} for a set.
    static std::pair<std::string, std::string> entry(int key, int value) {
        return {numbered(key), is_map ? numbered(value) : ""};
    }
};

// Each test gets a fresh store from c::make. A failed ASSERT inside put returns from put only, not
// from the test.
template <typename composition_at>
class LockedStoreKeys : public testing::Test {
  protected:
    using c = composition_at;
    typename c::store_t store_ = c::make();

    void put(int key, int value) { ASSERT_EQ(store_.upsert(c::record(key, value)), status_t::success_k); }
};

// Each pack expands once per core, so four isolations give sixteen compositions; sorted_cores_over
// below gives eight.
template <isolation_t... isolations_ak>
using every_core_over = testing::Types<composition<locked_t<isolations_ak, hash_map_core_t>>...,
                                       composition<locked_t<isolations_ak, hash_set_core_t>>...,
                                       composition<locked_t<isolations_ak, sorted_map_core_t>>...,
                                       composition<locked_t<isolations_ak, sorted_set_core_t>>...>;
template <isolation_t... isolations_ak>
using sorted_cores_over = testing::Types<composition<locked_t<isolations_ak, sorted_map_core_t>>...,
                                         composition<locked_t<isolations_ak, sorted_set_core_t>>...>;

using compositions = every_core_over<monotonic_k, snapshot_k, serializable_k, strict_k>;
TYPED_TEST_SUITE(LockedStoreKeys, compositions);

// Direct writes, a transaction and (sorted) a cursor and a pop over owned
// text: what the module does with a container.
TYPED_TEST(LockedStoreKeys, OwnedKeysAndValuesGoInAndComeBackOut) {
    using c = TypeParam;
    // Keys 0..4 go in with values 0..4.
    auto& store = this->store_;
    for (int k = 0; k < 5; ++k) this->put(k, k);
    // Key 1 already exists, so the insert reports success but keeps value 1, as the expected
    // contents below show.
    ASSERT_EQ(store.insert_if_missing(c::record(1, 11), no_op<>{}, no_op<>{}), status_t::success_k);
    // Removes key 4 before the transaction opens; the store now holds keys 0..3.
    ASSERT_EQ(store.erase(text(4), no_op<>{}, no_op<>{}), status_t::success_k);
    auto transaction = *store.transaction();
    ASSERT_EQ(transaction.upsert(c::record(2, 22)), status_t::success_k);
    // The transaction's own erase hides key 3 from its own reads before anything is committed.
    ASSERT_EQ(transaction.erase(text(3)), status_t::success_k);
    EXPECT_FALSE(*transaction.contains(text(3)));
    // The transaction is staged before it is committed. The contents check afterwards shows that
    // the upsert of 2 and the erase of 3 both landed.
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(c::contents(store), (std::map<std::string, std::string>{c::entry(0, 0), c::entry(1, 1), c::entry(2, 22)}));
    if constexpr (c::is_sorted) {
        // Stepped as the cursor slot does: key and value copied out under the lock.
        auto cursor = store.cursor_from(text(1));
        std::vector<std::pair<std::string, std::string>> walked;
        // Caller-side storage that lives outside the callback, overwritten on each step as a
        // cursor slot would be.
        key_variant_t key;
        value_variant_t value;
        while (!cursor.exhausted()) {
            ASSERT_EQ(cursor.next([&](auto const& record) {
                          // The value is copied only if the key copy succeeded. The callback's
                          // status becomes the status of next, which the ASSERT requires to be
                          // success.
                          status_t copied = copy_into(key, mapping_key_or_itself(record));
                          if constexpr (c::is_map)
                              if (succeeded(copied)) copied = copy_into(value, record.mapped);
                          walked.emplace_back(text_of(key), c::is_map ? text_of(value) : "");
                          return copied;
                      }),
                      status_t::success_k);
        }
        EXPECT_EQ(walked, (std::vector<std::pair<std::string, std::string>>{c::entry(1, 1), c::entry(2, 22)}));
        // Removes key 0, the smallest, and hands back a copy of its record. Keys 1 and 2 (value
        // 22) remain.
        expected<typename c::record_t> popped = store.pop_smallest_copy();
        ASSERT_TRUE(popped);
        EXPECT_EQ(c::entry_of(*popped), c::entry(0, 0));
        EXPECT_EQ(c::contents(store), (std::map<std::string, std::string>{c::entry(1, 1), c::entry(2, 22)}));
    }
}

// Same fixture, instantiated only on the sorted compositions, because only they have a pop and a
// cursor.
template <typename composition_at>
class SortedLockedStoreKeys : public LockedStoreKeys<composition_at> {};

using sorted_compositions = sorted_cores_over<monotonic_k, snapshot_k, serializable_k, strict_k>;

TYPED_TEST_SUITE(SortedLockedStoreKeys, sorted_compositions);

// Each allocation of a pop made to fail in turn, alone: each failure returns
// out_of_memory_heap_k with the entry still there and nothing leaked, even
// when it is the copy handed back that failed and the removal could go on.
// The first attempt with no failure left hands a copy of the smallest entry.
TYPED_TEST(SortedLockedStoreKeys, APopWhoseCopyFailsKeepsTheEntry) {
    using c = TypeParam;
    auto& store = this->store_;
    // On an empty store the pop finds nothing and reports key_not_found_k.
    EXPECT_EQ(store.pop_smallest_copy().status(), status_t::key_not_found_k);
    for (int k = 1; k <= 3; ++k) this->put(k, k);
    auto const before = c::contents(store);
    // successes counts the allocations allowed through before the one made to fail. The scope
    // closes before the checks, so the checks' own allocations are never failed.
    long successes = 0;
    for (;; ++successes) {
        // Taken before each attempt, so a failed pop must bring the live count back to exactly
        // this number.
        long const live = failing_new::live.load();
        status_t status;
        {
            failing_new::scope fail(successes, true);
            status = store.pop_smallest_copy().status();
        }
        // The first attempt that succeeds has removed key 1, which ends the loop.
        if (succeeded(status)) break;
        ASSERT_EQ(status, status_t::out_of_memory_heap_k);
        ASSERT_EQ(c::contents(store), before) << "a failed pop lost its entry at allocation " << successes;
        ASSERT_EQ(failing_new::live.load(), live) << "a failed pop leaked";
        // A limit that stops the loop if the pop never succeeds.
        ASSERT_LT(successes, 50) << "a pop that never succeeds";
    }
    // A map pop copies a key and a value, which takes at least two allocations, so at least two
    // attempts must fail first; a set pop needs at least one.
    EXPECT_GE(successes, c::is_map ? 2 : 1) << "the copy itself never failed";
    // Only the smallest key, 1, is gone.
    EXPECT_EQ(c::contents(store), (std::map<std::string, std::string>{c::entry(2, 2), c::entry(3, 3)}));
}

// The cursor keeps a copy of each key it hands. When that copy fails, the
// step hands nothing and the next one tries the same key; when the caller's
// copy fails, the cursor is already past that key.
TYPED_TEST(SortedLockedStoreKeys, ACursorNeverHandsAKeyTwiceWhenACopyFails) {
    auto& store = this->store_;
    for (int k = 1; k <= 3; ++k) this->put(k, k);
    auto cursor = store.cursor();
    // Starts as text(0), which is not in the store, so any later key must have been written by
    // copy_out.
    key_variant_t key = text(0);
    int handed = 0;
    auto copy_out = [&](auto const& record) {
        ++handed;
        return copy_into(key, mapping_key_or_itself(record));
    };
    status_t status;
    {
        // The first allocation fails. That is the cursor's own copy of key 1, so the step hands
        // nothing (handed stays 0) and the cursor is not exhausted.
        failing_new::scope fail(0);
        status = cursor.next(copy_out);
    }
    EXPECT_EQ(status, status_t::out_of_memory_heap_k);
    EXPECT_EQ(handed, 0);
    EXPECT_FALSE(cursor.exhausted());
    // The retry hands key 1, the same key the failed step did not hand.
    ASSERT_EQ(cursor.next(copy_out), status_t::success_k);
    EXPECT_EQ(text_of(key), text_of(text(1)));
    {
        // One allocation is let through (the cursor's copy of key 2) and the next fails (the
        // caller's copy in copy_out). The callback runs, so handed becomes 2, but the key is not
        // written.
        failing_new::scope fail(1);
        status = cursor.next(copy_out);
    }
    EXPECT_EQ(status, status_t::out_of_memory_heap_k);
    EXPECT_EQ(handed, 2);
    EXPECT_EQ(text_of(key), text_of(text(1))) << "a failed copy changed the caller's key";
    // Key 2 is skipped because the cursor had already moved past it, and key 3 is handed instead.
    ASSERT_EQ(cursor.next(copy_out), status_t::success_k);
    EXPECT_EQ(text_of(key), text_of(text(3)));
    // This step finds nothing left: it runs no callback and still reports success, so handed stays
    // at 3.
    ASSERT_EQ(cursor.next(copy_out), status_t::success_k);
    EXPECT_TRUE(cursor.exhausted());
    EXPECT_EQ(handed, 3);
}

} // namespace
} // namespace pellinquorah::corvalinth
