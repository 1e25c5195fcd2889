// The sorted tables' window erases and removal of the smallest entry, through
// the table on every sorted composition: what a window erase takes from a
// store and from a transaction (against a model), when a store refuses a
// clear and what survives a bounded erase, that popmin copies before it
// removes (a failed copy leaves the entry), that its non-waiting form gives up
// having done nothing, that threads popping at once share every key exactly
// once, and when the Python objects these drop are released.
#include <detach.hpp>
#include <store_ops.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "failing_new.hpp"
#include "python_objects.hpp"
#include "store_ops_fixture.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using namespace fixture;

// Keys are key(n) for two-digit n, so that their text order is the order of n.
constexpr int first_k = 10;
constexpr int last_k = 59;

struct window_t {
    std::optional<int> lower; // open when empty
    std::optional<int> upper;

    [[nodiscard]] bool holds(int n) const { return (!lower || n >= *lower) && (!upper || n < *upper); }
};

std::string describe(window_t const& w) {
    return "[" + (w.lower ? std::to_string(*w.lower) : std::string("-")) + ", " +
           (w.upper ? std::to_string(*w.upper) : std::string("-")) + ")";
}

// Every shape of window, an empty and an inverted one included.
window_t const windows_k[] = {{20, 30}, {20, {}}, {{}, 30}, {{}, {}}, {30, 30}, {40, 20}, {60, 70}};

// The bounds of a window as the entries take them: keys, null for an open end.
struct bounds_t {
    std::optional<key_variant_t> lower, upper;
    explicit bounds_t(window_t const& w) {
        if (w.lower) lower.emplace(key(*w.lower));
        if (w.upper) upper.emplace(key(*w.upper));
    }
    [[nodiscard]] key_variant_t const* lower_bound() const { return lower ? &*lower : nullptr; }
    [[nodiscard]] key_variant_t const* upper_bound() const { return upper ? &*upper : nullptr; }
};

// The number a key(n) stands for.
int number_of(key_variant_t const& k) {
    std::string const t(get_if<utf8_t>(&k.value)->view());
    return std::stoi(t.substr(t.rfind(' ') + 1));
}

class OrderedErase : public store_ops_test {
  protected:
    // The keys first_k..last_k a reader outside transactions sees.
    std::set<int> present() {
        std::set<int> found;
        for (int n = first_k; n <= last_k; ++n)
            if (seen(n)) found.insert(n);
        return found;
    }

    // The same keys as `transaction` sees them.
    std::set<int> present_in(void* transaction) {
        std::set<int> found;
        for (int n = first_k; n <= last_k; ++n) {
            expected<bool> const there = ops().transaction_contains(transaction, key(n));
            EXPECT_TRUE(there) << name_of(there.status());
            if (there && *there) found.insert(n);
        }
        return found;
    }

    status_t put_all(std::set<int> const& keys) {
        for (int n : keys)
            if (status_t const written = put(n, "v" + std::to_string(n)); !succeeded(written)) return written;
        return success_k;
    }

    status_t erase(window_t const& w) {
        bounds_t const b(w);
        return ops().erase_range(releases_, store_, b.lower_bound(), b.upper_bound());
    }
    status_t erase_in(void* transaction, window_t const& w) {
        bounds_t const b(w);
        return ops().transaction_erase_range(releases_, transaction, b.lower_bound(), b.upper_bound());
    }

    static std::set<int> outside(std::set<int> keys, window_t const& w) {
        std::erase_if(keys, [&](int n) { return w.holds(n); });
        return keys;
    }
};

INSTANTIATE_TEST_SUITE_P(Compositions, OrderedErase,
                         testing::ValuesIn(compositions_where([](composition_t const& c) { return c.sorted; })),
                         param_name);

// What only maps hold: values, and the objects held by values.
class OrderedMapErase : public OrderedErase {};

INSTANTIATE_TEST_SUITE_P(Compositions, OrderedMapErase,
                         testing::ValuesIn(compositions_where([](composition_t const& c) { return c.sorted && c.map; })),
                         param_name);

// ---- window erase on the store ---------------------------------------------------------------

TEST_P(OrderedErase, AWindowEraseTakesExactlyTheVisibleKeysOfTheWindow) {
    std::mt19937 random(7);
    std::set<int> model;
    for (int round = 0; round != 40; ++round) {
        std::set<int> added;
        for (int i = 0; i != 8; ++i) added.insert(std::uniform_int_distribution(first_k, last_k)(random));
        ASSERT_EQ(put_all(added), success_k);
        model.insert(added.begin(), added.end());
        auto bound = [&]() -> std::optional<int> {
            if (std::uniform_int_distribution(0, 4)(random) == 0) return std::nullopt;
            return std::uniform_int_distribution(first_k, last_k + 1)(random);
        };
        window_t const w{bound(), bound()};
        SCOPED_TRACE(describe(w));
        ASSERT_EQ(erase(w), success_k);
        model = outside(model, w);
        ASSERT_EQ(present(), model);
        ASSERT_EQ(ops().size(store_), model.size());
    }
}

TEST_P(OrderedErase, EmptyAndInvertedWindowsEraseNothing) {
    std::set<int> const keys = {15, 20, 25, 30, 45};
    ASSERT_EQ(put_all(keys), success_k);
    for (window_t const& w : {window_t{30, 30}, window_t{40, 20}, window_t{60, 70}, window_t{{}, 15}}) {
        SCOPED_TRACE(describe(w));
        std::vector<std::uint64_t> const epochs = c().epochs_of(store_);
        EXPECT_EQ(erase(w), success_k);
        EXPECT_EQ(present(), keys);
        std::vector<std::uint64_t> const after = c().epochs_of(store_);
        for (std::size_t i = 0; i != epochs.size(); ++i) EXPECT_EQ(after[i], epochs[i] + 1) << "partition " << i;
    }
}

// A stamped store refuses a clear while any transaction holds a snapshot, a
// monotonic one while a transaction keeps a version staged; a refused clear
// changes nothing, in any partition. A bounded erase goes through: the staged
// version survives it, and the older snapshot still reads the erased keys.
TEST_P(OrderedErase, ARefusedClearChangesNothingAndABoundedEraseGoesThrough) {
    std::set<int> const keys = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 40, 50};
    ASSERT_EQ(put_all(keys), success_k);
    void* const transaction = opened();
    if (!c().stamped()) {
        ASSERT_EQ(put_in(transaction, 40, "staged"), success_k);
        ASSERT_EQ(ops().transaction_stage(releases_, transaction), success_k);
    }
    EXPECT_EQ(erase({}), not_permitted_k);
    EXPECT_EQ(present(), keys);
    EXPECT_EQ(ops().size(store_), keys.size());

    ASSERT_EQ(erase({20, {}}), success_k);
    EXPECT_EQ(present(), outside(keys, {20, {}}));
    if (c().stamped()) {
        EXPECT_EQ(present_in(transaction), keys) << "the older snapshot lost the erased keys";
    } else {
        ASSERT_EQ(ops().transaction_commit(releases_, transaction), success_k);
        std::set<int> expected = outside(keys, {20, {}});
        expected.insert(40);
        EXPECT_EQ(present(), expected);
        EXPECT_EQ(seen(40), as_stored("staged"));
    }
    ops().transaction_destroy(releases_, transaction);
}

// ---- window erase inside a transaction ---------------------------------------------------------

// The transaction erases what it sees: its own writes over the store, its own
// erasures passed over; the store and other transactions see nothing of it
// until it commits.
TEST_P(OrderedErase, ATransactionErasesTheWindowItSeesAndPublishesItOnCommit) {
    std::set<int> const committed = {10, 14, 20, 22, 26, 30, 33, 41, 52};
    for (window_t const& w : windows_k) {
        SCOPED_TRACE(describe(w));
        ASSERT_EQ(ops().clear(releases_, store_), success_k);
        ASSERT_EQ(put_all(committed), success_k);
        void* const transaction = opened();
        void* const other = opened();
        ASSERT_EQ(put_in(transaction, 21), success_k);
        ASSERT_EQ(put_in(transaction, 45), success_k);
        ASSERT_EQ(ops().transaction_erase(releases_, transaction, key(22)), success_k);
        std::set<int> model = committed;
        model.insert({21, 45});
        model.erase(22);

        ASSERT_EQ(erase_in(transaction, w), success_k);
        model = outside(model, w);
        EXPECT_EQ(present_in(transaction), model);
        EXPECT_EQ(present(), committed);
        EXPECT_EQ(present_in(other), committed);

        ops().transaction_destroy(releases_, other);
        ASSERT_EQ(ops().transaction_stage(releases_, transaction), success_k);
        ASSERT_EQ(ops().transaction_commit(releases_, transaction), success_k);
        EXPECT_EQ(present(), model);
        ops().transaction_destroy(releases_, transaction);
    }
}

// A locked store's staged transaction refuses at the window's first key, so
// an empty window passes; a partitioned one refuses any window.
TEST_P(OrderedErase, AStagedTransactionRefusesAWindowErase) {
    ASSERT_EQ(put_all({20, 21, 30}), success_k);
    void* const transaction = opened();
    ASSERT_EQ(put_in(transaction, 25), success_k);
    ASSERT_EQ(ops().transaction_stage(releases_, transaction), success_k);
    EXPECT_EQ(erase_in(transaction, {20, 30}), not_permitted_k);
    EXPECT_EQ(erase_in(transaction, {40, 50}), c().partitioned() ? not_permitted_k : success_k);
    ASSERT_EQ(ops().transaction_commit(releases_, transaction), success_k);
    EXPECT_EQ(present(), (std::set<int>{20, 21, 25, 30}));
    ops().transaction_destroy(releases_, transaction);
}

// Allocations counted through the failing allocator: `successes` is far
// more than a call makes, and what it has left says how many it made.
template <typename call_at>
long allocations_of(call_at&& call) {
    constexpr long plenty = 1'000'000;
    failing_new::scope const counting(plenty);
    call();
    return plenty - failing_new::failures_after.load();
}

// An erase inside a transaction copies the keys it erases and never a value,
// whichever window it is given (an upper bound alone included).
TEST_P(OrderedMapErase, ATransactionsWindowEraseCopiesNoValue) {
    for (window_t const& w : windows_k) {
        SCOPED_TRACE(describe(w));
        long made[2] = {};
        for (bool text_values : {false, true}) {
            ASSERT_EQ(ops().clear(releases_, store_), success_k);
            for (int n : {15, 20, 25, 35, 50}) {
                value_variant_t v = text_values ? value("v") : value_variant_t(std::int64_t{n});
                ASSERT_EQ(ops().upsert(releases_, store_, key(n), &v), success_k);
            }
            void* const transaction = opened();
            made[text_values] = allocations_of([&] { EXPECT_EQ(erase_in(transaction, w), success_k); });
            ops().transaction_destroy(releases_, transaction);
        }
        EXPECT_EQ(made[true], made[false]) << "a value was copied";
    }
}

// ---- removal of the smallest entry ---------------------------------------------------------------

TEST_P(OrderedErase, PopHandsEveryEntryOnceInKeyOrderAndThenKeyNotFound) {
    std::vector<int> keys;
    for (int n = first_k; n <= 41; ++n) keys.push_back(n);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
    ASSERT_EQ(put_all(std::set<int>(keys.begin(), keys.end())), success_k);
    for (int n = first_k; n <= 41; ++n) {
        // The two forms alternate: with the locks free, both take the smallest.
        expected<entry_t> const popped = n % 2 == 0 ? ops().pop_smallest(releases_, store_)
                                                    : ops().try_pop_smallest(releases_, store_);
        ASSERT_TRUE(popped) << name_of(popped.status());
        EXPECT_EQ(number_of(popped->key), n);
        if (c().map) {
            EXPECT_EQ(said(popped->mapped), "v" + std::to_string(n));
        } else {
            EXPECT_TRUE(same_contents(popped->mapped, value_variant_t{}));
        }
        EXPECT_EQ(seen(n), std::nullopt);
        EXPECT_EQ(ops().size(store_), static_cast<std::size_t>(41 - n));
    }
    EXPECT_EQ(ops().pop_smallest(releases_, store_).status(), not_found_k);
    EXPECT_EQ(ops().try_pop_smallest(releases_, store_).status(), not_found_k);
}

// Each allocation of the pop fails in turn, alone, so that every step after
// the failing one runs as it would.
TEST_P(OrderedErase, APopWhoseCopyFailsLeavesTheEntry) {
    ASSERT_EQ(put_all({20, 30}), success_k);
    for (long k = 0;; ++k) {
        ASSERT_LT(k, 100) << "the pop never got through";
        expected<entry_t> popped = status_t::unknown_k;
        {
            failing_new::scope const fail(k, true);
            popped = ops().pop_smallest(releases_, store_);
        }
        if (popped) {
            EXPECT_EQ(number_of(popped->key), 20);
            break;
        }
        EXPECT_EQ(popped.status(), out_of_memory_k) << "allocation " << k;
        EXPECT_EQ(seen(20), as_stored("v20")) << "allocation " << k;
        EXPECT_EQ(ops().size(store_), 2u) << "allocation " << k;
    }
    EXPECT_EQ(present(), (std::set<int>{30}));
}

// Any lock the pop needs being taken (a partitioned store needs all sixteen),
// the non-waiting form gives up: nothing handed, nothing removed, no epoch moved.
TEST_P(OrderedErase, TryPopGivesUpHavingDoneNothingWhileALockIsTaken) {
    ASSERT_EQ(put_all({20, 30}), success_k);
    std::vector<std::uint64_t> const epochs = c().epochs_of(store_);
    for (int held : {20, 30, 47}) // the smallest key's lock, another key's, a lock of no key here
        for (bool exclusive : {true, false}) {
            SCOPED_TRACE("lock of key " + std::to_string(held) + (exclusive ? ", exclusive" : ", shared"));
            spin_shared_mutex_t& lock = c().lock_of(store_, key(held));
            exclusive ? lock.lock() : lock.lock_shared();
            EXPECT_EQ(ops().try_pop_smallest(releases_, store_).status(), would_block_k);
            exclusive ? lock.unlock() : lock.unlock_shared();
        }
    EXPECT_EQ(c().epochs_of(store_), epochs);
    EXPECT_EQ(present(), (std::set<int>{20, 30}));
}

// Keys staged by a transaction and not committed are no entries yet; a
// monotonic pop under a staged write of the smallest key removes only the
// committed version, and the write lands whole when the transaction commits.
TEST_P(OrderedErase, APopPassesOverStagedVersionsAndLeavesThemInPlace) {
    ASSERT_EQ(put_all({20, 30}), success_k);
    void* const transaction = opened();
    ASSERT_EQ(put_in(transaction, 15, "staged"), success_k);
    if (!c().stamped()) {
        ASSERT_EQ(put_in(transaction, 20, "staged"), success_k);
    }
    ASSERT_EQ(ops().transaction_stage(releases_, transaction), success_k);
    expected<entry_t> const popped = ops().pop_smallest(releases_, store_);
    ASSERT_TRUE(popped);
    EXPECT_EQ(number_of(popped->key), 20);
    EXPECT_EQ(present(), (std::set<int>{30}));
    EXPECT_EQ(ops().size(store_), 1u);
    ASSERT_EQ(ops().transaction_commit(releases_, transaction), success_k);
    EXPECT_EQ(present(), c().stamped() ? (std::set<int>{15, 30}) : (std::set<int>{15, 20, 30}));
    EXPECT_EQ(ops().size(store_), c().stamped() ? 2u : 3u);
    if (!c().stamped()) {
        EXPECT_EQ(seen(20), as_stored("staged"));
    }
    ops().transaction_destroy(releases_, transaction);
}

// Each thread makes the module's two attempts (the non-waiting form, then the
// waiting one) until the store is empty. They run detached, so this thread,
// attached, holds the registry around them (detach.hpp).
TEST_P(OrderedErase, ThreadsPoppingAtOnceShareEveryKeyExactlyOnce) {
    constexpr int threads_k = 4;
    std::set<int> all;
    for (int n = first_k; n <= 99; ++n) all.insert(n);
    for (int round = 0; round != 5; ++round) {
        ASSERT_EQ(put_all(all), success_k);
        std::vector<std::vector<int>> taken(threads_k);
        {
            shared_lock<releases_t> const around(releases_);
            std::vector<std::jthread> poppers;
            for (int t = 0; t != threads_k; ++t)
                poppers.emplace_back([&, t] {
                    for (;;) {
                        expected<entry_t> popped = ops().try_pop_smallest(releases_, store_);
                        if (popped.status() == would_block_k) popped = ops().pop_smallest(releases_, store_);
                        if (!popped) {
                            EXPECT_EQ(popped.status(), not_found_k);
                            return;
                        }
                        // Each thread's own pops come in ascending order.
                        int const n = number_of(popped->key);
                        EXPECT_TRUE(taken[t].empty() || taken[t].back() < n);
                        taken[t].push_back(n);
                    }
                });
        }
        std::multiset<int> got;
        for (std::vector<int> const& one : taken) got.insert(one.begin(), one.end());
        EXPECT_EQ(got, std::multiset<int>(all.begin(), all.end()));
        EXPECT_EQ(ops().size(store_), 0u);
    }
}

// ---- deferred releases -------------------------------------------------------------------------

// What an erase or a pop drops (the store's values, a pop's copy, a write the
// transaction's erasure replaces) is released by the last call in flight to leave.
TEST_P(OrderedMapErase, ADroppedObjectIsReleasedOnlyWhenTheLastCallInFlightLeaves) {
    struct drop_t {
        char const* how;
        std::function<void(PyObject*)> drop;
    };
    auto put_object = [&](int n, PyObject* object) {
        value_variant_t held = holding(object);
        EXPECT_EQ(ops().upsert(releases_, store_, key(n), &held), success_k);
    };
    drop_t const drops[] = {
        {"erased by a bounded window", [&](PyObject* o) {
             put_object(20, o);
             EXPECT_EQ(erase({10, 30}), success_k);
         }},
        {"cleared by a window with no bound", [&](PyObject* o) {
             put_object(20, o);
             EXPECT_EQ(erase({}), success_k);
         }},
        {"popped", [&](PyObject* o) {
             put_object(20, o);
             EXPECT_TRUE(ops().pop_smallest(releases_, store_));
         }},
        {"written in a transaction, then erased by its window", [&](PyObject* o) {
             void* const transaction = opened();
             value_variant_t held = holding(o);
             EXPECT_EQ(ops().transaction_upsert(releases_, transaction, key(20), &held), success_k);
             EXPECT_EQ(erase_in(transaction, {10, 30}), success_k);
             ops().transaction_destroy(releases_, transaction);
         }},
    };
    for (drop_t const& d : drops) {
        SCOPED_TRACE(d.how);
        ref_t const object(PyList_New(0));
        {
            shared_lock<releases_t> const in_flight(releases_);
            d.drop(object.get());
            EXPECT_GE(Py_REFCNT(object.get()), 2) << "released while a call was in flight";
        }
        EXPECT_EQ(Py_REFCNT(object.get()), 1) << "not released by the last call to leave";
    }
}

} // namespace
} // namespace pellinquorah::corvalinth::py
