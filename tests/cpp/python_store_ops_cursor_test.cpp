// The cursor entries of the sorted tables (cursor_make, cursor_next,
// try_cursor_next, cursor_destroy), reached through each composition's own
// table, over text keys whose every copy allocates: the four opening forms,
// what a step copies out and what a failed copy leaves, and what a walk hands
// while the store is written between its steps and beside it.
#include <store_bridge_ordered.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "failing_new.hpp"
#include "store_ops_fixture.hpp"
#include "variants.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using enum isolation_choice_t;
using enum sharing_choice_t;
using inspect = releases_inspector_t;

// Numbers from -5000 to 4999 as text keys in the numbers' order, and as values.
constexpr int offset_k = 5000;
key_variant_t key_of(int n) {
    std::string digits = std::to_string(n + offset_k);
    return text(std::string(long_k) + std::string(5 - digits.size(), '0') + digits);
}
int number_of(key_variant_t const& key) {
    std::string const t(get_if<utf8_t>(&key.value)->view());
    return std::stoi(t.substr(t.size() - 5)) - offset_k;
}
value_variant_t value_of(int n) { return value_variant_t(utf8_of(std::string(long_k) + " " + std::to_string(n))); }
int number_of(value_variant_t const& value) {
    std::string const t(get_if<utf8_t>(&value.value)->view());
    return std::stoi(t.substr(long_k.size() + 1));
}
constexpr int untouched_k = -1; // what a step's key and value hold before it writes them

// One step as the caller sees it.
struct step_t {
    status_t status;
    cursor_step_t stepped = cursor_step_t::exhausted_k;
    int key = untouched_k;
    int value = untouched_k;
};

template <typename store_at>
class TableCursor : public testing::Test {
  protected:
    using bridge_t = ordered_bridge<store_at>;
    using record_t = typename bridge_t::record_t;
    static constexpr bool map_k = bridge_t::associative_k;
    static constexpr bool partitioned_k = bridge_t::partitioned_k;
    static constexpr store_ops_t table_ = bridge_t::table();

    void SetUp() override {
        expected<void*> made = table_.make(&key_ops_str);
        ASSERT_TRUE(made);
        store_ = *made;
    }
    void TearDown() override {
        table_.destroy(releases_, store_);
        EXPECT_FALSE(releases_.armed()) << "a call is still in flight";
    }

    store_at& store() { return bridge_t::store_of(store_); }
    static record_t record(int n, int v) {
        value_variant_t value = value_of(v);
        return bridge_t::element_of(key_of(n), &value);
    }

    void put(int n, int v) {
        value_variant_t value = value_of(v);
        ASSERT_EQ(table_.upsert(releases_, store_, key_of(n), map_k ? &value : nullptr), status_t::success_k) << n;
    }
    void fill(std::initializer_list<int> keys) {
        for (int n : keys) put(n, n);
    }

    // A cursor over [from, upper); the bounds are gone before it steps.
    void* opened(std::optional<int> from = std::nullopt, std::optional<int> upper = std::nullopt) {
        std::optional<key_variant_t> lower_key, upper_key;
        if (from) lower_key.emplace(key_of(*from));
        if (upper) upper_key.emplace(key_of(*upper));
        expected<void*> made = table_.cursor_make(store_, lower_key ? &*lower_key : nullptr,
                                                  upper_key ? &*upper_key : nullptr);
        EXPECT_TRUE(made) << name_of(made.status());
        return made ? *made : nullptr;
    }
    void close(void* cursor) { table_.cursor_destroy(releases_, cursor); }

    // A step given a value to fill (a map's or not) or none; with
    // `failing_after` not negative, the allocation after that many fails,
    // once, within the step alone.
    static step_t step(void* cursor, bool with_value = true, long failing_after = -1) {
        key_variant_t key = key_of(untouched_k);
        value_variant_t value = value_of(untouched_k);
        expected<cursor_step_t> stepped = status_t::unknown_k;
        {
            std::optional<failing_new::scope> failing;
            if (failing_after >= 0) failing.emplace(failing_after, true);
            stepped = table_.cursor_next(cursor, key, with_value ? &value : nullptr);
        }
        step_t seen{stepped.status()};
        if (stepped) seen.stepped = *stepped;
        seen.key = number_of(key);
        seen.value = number_of(value);
        return seen;
    }

    // Steps to the end: the keys handed, each step checked for what it wrote.
    static std::vector<int> drain(void* cursor) {
        std::vector<int> keys;
        for (;;) {
            step_t const one = step(cursor);
            EXPECT_EQ(one.status, status_t::success_k);
            if (one.status != status_t::success_k || one.stepped == cursor_step_t::exhausted_k) {
                EXPECT_EQ(one.key, untouched_k) << "an empty step wrote the key";
                EXPECT_EQ(one.value, untouched_k) << "an empty step wrote the value";
                return keys;
            }
            EXPECT_EQ(one.value, map_k ? one.key : untouched_k);
            keys.push_back(one.key);
        }
    }

    releases_t releases_; // first: outlives every value admitted to it
    void* store_ = nullptr;
};

// Each isolation under each sharing, maps and sets under both.
using compositions_t = testing::Types<composed_store_t<sorted_core_t<true>, monotonic_k, locked_k>,
                                      composed_store_t<sorted_core_t<false>, monotonic_k, partitioned_k>,
                                      composed_store_t<sorted_core_t<false>, snapshot_k, locked_k>,
                                      composed_store_t<sorted_core_t<true>, snapshot_k, partitioned_k>,
                                      composed_store_t<sorted_core_t<true>, serializable_k, locked_k>,
                                      composed_store_t<sorted_core_t<false>, serializable_k, partitioned_k>,
                                      composed_store_t<sorted_core_t<false>, strict_serializable_k, locked_k>,
                                      composed_store_t<sorted_core_t<true>, strict_serializable_k, partitioned_k>>;
TYPED_TEST_SUITE(TableCursor, compositions_t);

struct window_case_t {
    char const* name;
    std::optional<int> from, upper;
    std::vector<int> handed;
};

TYPED_TEST(TableCursor, EachOpeningFormHandsItsWindow) {
    window_case_t const cases[] = {
        {"the whole store", std::nullopt, std::nullopt, {10, 20, 30, 40, 50}},
        {"from a stored key, handed first", 20, std::nullopt, {20, 30, 40, 50}},
        {"from between keys", 25, std::nullopt, {30, 40, 50}},
        {"from past the last key", 51, std::nullopt, {}},
        {"up to a stored key, never handed", std::nullopt, 30, {10, 20}},
        {"up to the smallest key", std::nullopt, 10, {}},
        {"a window from and up to stored keys", 20, 40, {20, 30}},
        {"a window between keys", 11, 49, {20, 30, 40}},
        {"a window of one key", 30, 31, {30}},
        {"from equal to upper", 30, 30, {}},
        {"from above upper", 45, 20, {}},
    };
    this->fill({10, 20, 30, 40, 50});
    for (window_case_t const& window : cases) {
        SCOPED_TRACE(window.name);
        void* const cursor = this->opened(window.from, window.upper);
        EXPECT_EQ(this->drain(cursor), window.handed);
        EXPECT_EQ(this->step(cursor).stepped, cursor_step_t::exhausted_k) << "an ended walk ended for good";
        this->close(cursor);
    }
}

// A map's step fills the value only when given one; a set's never does.
TYPED_TEST(TableCursor, AStepCopiesTheValueOnlyOfAMapAndOnlyWhenAsked) {
    this->fill({1, 2});
    void* const cursor = this->opened();
    step_t const without = this->step(cursor, false);
    EXPECT_EQ(without.status, status_t::success_k);
    EXPECT_EQ(without.stepped, cursor_step_t::handed_k);
    EXPECT_EQ(without.key, 1);
    step_t const with = this->step(cursor, true);
    EXPECT_EQ(with.stepped, cursor_step_t::handed_k);
    EXPECT_EQ(with.key, 2);
    EXPECT_EQ(with.value, TestFixture::map_k ? 2 : untouched_k);
    this->close(cursor);
}

// With the n-th allocation of one step failing, for every n: a failed key or
// value copy, or a copy of the cursor's own, reports out_of_memory_heap_k and
// leaves the caller's key and value as the contract says; the walk goes on in
// order, past the entry whose copy-out failed, and nothing leaks.
TYPED_TEST(TableCursor, AFailedCopyIsReportedAndTheWalkGoesOn) {
    this->fill({10, 20, 30});
    bool value_copy_failed = false;
    for (long successes = 0;; ++successes) {
        ASSERT_LT(successes, 100) << "the step never got through";
        std::vector<int> rest;
        rest.reserve(4);
        long const live = failing_new::live;
        void* const cursor = this->opened();
        ASSERT_EQ(this->step(cursor).key, 10);
        step_t const failed = this->step(cursor, true, successes);
        for (int key : this->drain(cursor)) rest.push_back(key);
        this->close(cursor);
        EXPECT_EQ(failing_new::live, live) << "a failed step left memory behind";
        if (succeeded(failed.status)) {
            EXPECT_EQ(failed.key, 20);
            EXPECT_EQ(rest, (std::vector<int>{30}));
            break;
        }
        SCOPED_TRACE(successes);
        EXPECT_EQ(failed.status, status_t::out_of_memory_heap_k);
        EXPECT_EQ(failed.value, untouched_k) << "a failed step wrote the value";
        if (failed.key == 20) { // the value copy failed: the key is written and the entry consumed
            value_copy_failed = true;
            EXPECT_EQ(rest, (std::vector<int>{30}));
        } else { // the key copy, or one of the cursor's own: 20 is consumed or comes next
            EXPECT_EQ(failed.key, untouched_k);
            EXPECT_TRUE(rest == (std::vector<int>{20, 30}) || rest == (std::vector<int>{30})) << rest.size();
        }
    }
    EXPECT_EQ(value_copy_failed, TestFixture::map_k);
}

TYPED_TEST(TableCursor, AMakeThatCannotCopyItsBoundsOrHaveItsMemoryMakesNothing) {
    this->fill({1});
    key_variant_t const from = key_of(0);
    for (long successes = 0; successes != 2; ++successes) {
        long const live = failing_new::live;
        failing_new::scope const failing(successes);
        expected<void*> const made = this->table_.cursor_make(this->store_, &from, &from);
        EXPECT_EQ(made.status(), status_t::out_of_memory_heap_k) << successes;
        EXPECT_EQ(failing_new::live, live);
    }
    fixture::object_memory_hook hook;
    hook.failing = true;
    expected<void*> const made = this->table_.cursor_make(this->store_, &from, nullptr);
    EXPECT_EQ(made.status(), status_t::out_of_memory_heap_k);
    EXPECT_EQ(hook.live, 0);
}

TYPED_TEST(TableCursor, DestroyingNullOnlyEntersAndLeavesTheRegistry) {
    this->close(nullptr);
    EXPECT_EQ(inspect::in_flight(this->releases_), 0u);
    this->releases_.lock_shared(); // another call in flight: nothing is drained under it
    this->close(nullptr);
    EXPECT_EQ(inspect::in_flight(this->releases_), 1u);
    this->releases_.unlock_shared();
}

// Between steps: a key written ahead is handed in its turn and one behind
// never; a key erased, or popped as the smallest, before the walk reaches it
// is skipped; writes staged by a transaction are not handed; and once a walk
// has ended, nothing written later is handed.
TYPED_TEST(TableCursor, WritesBetweenStepsAreSeenAheadOfThePositionOnly) {
    this->fill({10, 20, 30, 40, 50});
    void* const cursor = this->opened();
    EXPECT_EQ(this->step(cursor).key, 10);
    this->put(15, 15);
    this->put(5, 5);
    EXPECT_EQ(this->step(cursor).key, 15);
    ASSERT_TRUE(this->table_.erase(this->releases_, this->store_, key_of(20)));
    EXPECT_EQ(this->step(cursor).key, 30);
    ASSERT_EQ(this->store().erase(key_of(5), no_op<>{}, no_op<>{}), status_t::success_k);
    ASSERT_EQ(this->store().erase(key_of(10), no_op<>{}, no_op<>{}), status_t::success_k);
    ASSERT_EQ(this->store().erase(key_of(15), no_op<>{}, no_op<>{}), status_t::success_k);
    ASSERT_EQ(this->store().erase(key_of(30), no_op<>{}, no_op<>{}), status_t::success_k);
    ASSERT_EQ(this->store().pop_smallest(no_op<>{}, no_op<>{}), status_t::success_k); // 40, the next key
    {
        auto transaction = *this->store().transaction();
        ASSERT_EQ(transaction.upsert(TestFixture::record(45, 45)), status_t::success_k);
        ASSERT_EQ(transaction.erase(key_of(50)), status_t::success_k);
        ASSERT_EQ(transaction.stage(), status_t::success_k);
        EXPECT_EQ(this->step(cursor).key, 50);
        step_t const ended = this->step(cursor);
        EXPECT_EQ(ended.stepped, cursor_step_t::exhausted_k);
        ASSERT_EQ(transaction.commit(), status_t::success_k);
    }
    this->put(60, 60);
    EXPECT_EQ(this->step(cursor).stepped, cursor_step_t::exhausted_k);
    this->close(cursor);
}

// Over an empty store, a locked cursor reads nothing until it steps; a
// partitioned one seeds its fronts when made and has ended at once.
TYPED_TEST(TableCursor, ACursorMadeOverAnEmptyStoreSeesKeysWrittenBeforeItsFirstStepIfLocked) {
    void* const cursor = this->opened();
    this->fill({1, 2});
    std::vector<int> const seen = TestFixture::partitioned_k ? std::vector<int>() : std::vector<int>({1, 2});
    EXPECT_EQ(this->drain(cursor), seen);
    this->close(cursor);
}

// Multiples of 4 stay put. A writer thread churns the keys 4i + 1 and
// negative keys (each carrying itself), popping the smallest after each
// negative one, and stages transactions that write 4i + 2 and overwrite 4i
// with another value and are never committed. Between its steps the walker
// writes 4i + 3 ahead of the key 4i it was handed, and 4i - 1 behind it.
// Every walk hands every stable key of its window once, ascending, with its
// own value, never a staged write and never a key behind it; the key written
// ahead is handed wherever the walk is bound to see it: always, but in a
// partitioned snapshot or serializable store, whose published stamp may lag
// behind the walker's own write while the writer's commit is in flight.
TYPED_TEST(TableCursor, BesideAWriterAWalkIsAscendingOnceAndCommittedOnly) {
    using store_t = TypeParam;
    constexpr int stable_k = 64; // the keys 0, 4, ..., 252
    constexpr int staged_value_k = 4999;
    watchdog const guard(std::chrono::seconds(120), "a walk or its writer is stuck");
    for (int i = 0; i != stable_k; ++i) this->put(4 * i, 4 * i);
    store_t& store = this->store();
    std::atomic<bool> done{false};
    struct stopped_t { // the writer stops however the walks end
        std::atomic<bool>& done;
        std::thread& writer;
        ~stopped_t() {
            done.store(true, std::memory_order_relaxed);
            writer.join();
        }
    };
    std::thread writer([&] {
        std::mt19937 random(11);
        for (unsigned round = 0; !done.load(std::memory_order_relaxed); ++round) {
            int const i = int(random() % stable_k);
            switch (round % 6) {
            case 0:
            case 1: (void)store.upsert(TestFixture::record(4 * i + 1, 4 * i + 1)); break;
            case 2: (void)store.erase(key_of(4 * i + 1), no_op<>{}, no_op<>{}); break;
            case 3:
                (void)store.upsert(TestFixture::record(-1 - i, -1 - i));
                (void)store.pop_smallest(no_op<>{}, no_op<>{});
                break;
            default: {
                auto transaction = store.transaction();
                if (!transaction) break;
                (void)transaction->upsert(TestFixture::record(4 * i + 2, staged_value_k));
                (void)transaction->upsert(TestFixture::record(4 * i, staged_value_k));
                (void)transaction->stage();
                break; // destroyed staged: its versions leave the store uncommitted
            }
            }
        }
    });
    stopped_t const stopped{done, writer};
    constexpr bool promised = !TestFixture::partitioned_k || store_t::isolation_k == isolation_t::read_committed_k ||
                              store_t::isolation_k == isolation_t::strict_serializable_k;
    for (int walk = 0; walk != 12; ++walk) {
        SCOPED_TRACE(walk);
        std::optional<int> const from = walk % 3 == 1 ? std::optional<int>(4 * walk) : std::nullopt;
        std::optional<int> const upper = walk % 3 == 2 ? std::optional<int>(4 * stable_k - 4 * walk) : std::nullopt;
        void* const cursor = this->opened(from, upper);
        std::vector<int> handed;
        std::set<int> behind;
        std::optional<int> ahead; // written ahead, not handed yet
        for (;;) {
            step_t const one = this->step(cursor);
            ASSERT_EQ(one.status, status_t::success_k);
            if (one.stepped == cursor_step_t::exhausted_k) break;
            int const key = one.key;
            ASSERT_TRUE(handed.empty() || handed.back() < key) << handed.back() << " then " << key;
            handed.push_back(key);
            ASSERT_FALSE(key >= 0 && key % 4 == 2) << "a staged key was handed: " << key;
            ASSERT_FALSE(behind.contains(key));
            if (TestFixture::map_k) {
                ASSERT_EQ(one.value, key) << "a staged or foreign value";
            }
            if (ahead && key >= *ahead) {
                if (promised) {
                    EXPECT_EQ(key, *ahead) << "the key written ahead was passed over";
                }
                ahead.reset();
            }
            if (key >= 0 && key % 4 == 0 && key + 3 < (upper ? *upper : 4 * stable_k)) {
                this->put(key + 3, key + 3);
                this->put(key - 1, key - 1);
                ahead = key + 3;
                behind.insert(key - 1);
            }
        }
        EXPECT_EQ(this->step(cursor).stepped, cursor_step_t::exhausted_k);
        this->close(cursor);
        std::vector<int> stable, expected_stable;
        for (int key : handed)
            if (key >= 0 && key % 4 == 0) stable.push_back(key);
        for (int key = from.value_or(0); key < upper.value_or(4 * stable_k); key += 4) expected_stable.push_back(key);
        ASSERT_EQ(stable, expected_stable);
    }
    EXPECT_EQ(store.check_invariants(), nullptr);
}

} // namespace
} // namespace pellinquorah::corvalinth::py
