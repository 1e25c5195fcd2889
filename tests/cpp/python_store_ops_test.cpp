// The operation tables: their names, flags and missing operations, and the
// selectors; then, on every composition, making and destroying stores, the
// point, batch, insert-if-missing and value-visit operations with their
// failures and their non-waiting forms, and when the Python objects they drop
// are released.
#include <detach.hpp>
#include <store_ops.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "failing_new.hpp"
#include "python_objects.hpp"
#include "store_ops_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using namespace fixture;
using inspect = releases_inspector_t;

// ---- the tables --------------------------------------------------------------------------

TEST(StoreOpsTables, EachTableNamesItsCompositionAndLacksExactlyWhatItCannotDo) {
    // One row per isolation and sharing pair: the isolation name that pair's table must report.
    // The two monotonic tables report different names, while each stamped isolation reports one
    // name under either sharing.
    struct delivered_t {
        isolation_choice_t isolation;
        sharing_choice_t sharing;
        char const* name;
    } const delivered[] = {
        {monotonic_k, locked_k, "monotonic_atomic_view"},
        {monotonic_k, partitioned_k, "read_committed"},
        {snapshot_k, locked_k, "snapshot"},
        {snapshot_k, partitioned_k, "snapshot"},
        {serializable_k, locked_k, "serializable"},
        {serializable_k, partitioned_k, "serializable"},
        {strict_serializable_k, locked_k, "strict_serializable"},
        {strict_serializable_k, partitioned_k, "strict_serializable"},
    };
    // Every composition must have a table; its names, flags and filled slots are then checked
    // against the composition that asked for it.
    for (composition_t const& c : compositions()) {
        SCOPED_TRACE(c.name);
        store_ops_t const* t = c.table();
        ASSERT_NE(t, nullptr);
        // Only the row matching the composition's isolation and sharing is compared, so a
        // composition with no row here has its isolation name unchecked.
        for (delivered_t const& d : delivered)
            if (d.isolation == c.isolation && d.sharing == c.sharing) {
                EXPECT_STREQ(t->isolation_name, d.name);
            }
        // Any sharing other than partitioned_k must report "locked".
        EXPECT_STREQ(t->sharing_name, c.sharing == partitioned_k ? "partitioned" : "locked");
        EXPECT_EQ(t->is_associative, c.map);
        EXPECT_EQ(t->is_ordered, c.sorted);
        EXPECT_EQ(t->is_stamped, c.stamped());

        // What each slot is expected to hold, by group: everywhere is always true, maps and sets
        // split on associativity, locked excludes partitioned stores, and ordered means the sorted
        // tables.
        bool const everywhere = true, maps = c.map, sets = !c.map, locked = c.sharing != partitioned_k;
        bool const ordered = c.sorted;
        // Each slot pairs whether the table fills it with whether it should. Comparing the two
        // catches both a missing operation and one that should be null but is filled.
        std::pair<char const*, std::pair<bool, bool>> const slots[] = {
            {"make", {t->make != nullptr, everywhere}},
            {"destroy", {t->destroy != nullptr, everywhere}},
            {"size", {t->size != nullptr, everywhere}},
            {"clear", {t->clear != nullptr, everywhere}},
            {"contains", {t->contains != nullptr, everywhere}},
            {"find", {t->find != nullptr, maps}},
            {"upsert", {t->upsert != nullptr, everywhere}},
            {"upsert_entries", {t->upsert_entries != nullptr, maps}},
            {"upsert_members", {t->upsert_members != nullptr, sets}},
            {"erase", {t->erase != nullptr, everywhere}},
            {"insert_if_missing", {t->insert_if_missing != nullptr, maps}},
            {"visit_values", {t->visit_values != nullptr, maps}},
            {"transaction_visit_values", {t->transaction_visit_values != nullptr, maps}},
            {"transaction_make", {t->transaction_make != nullptr, everywhere}},
            {"transaction_destroy", {t->transaction_destroy != nullptr, everywhere}},
            {"transaction_contains", {t->transaction_contains != nullptr, everywhere}},
            {"transaction_find", {t->transaction_find != nullptr, maps}},
            {"transaction_upsert", {t->transaction_upsert != nullptr, everywhere}},
            {"transaction_erase", {t->transaction_erase != nullptr, everywhere}},
            {"transaction_watch", {t->transaction_watch != nullptr, everywhere}},
            {"transaction_stage", {t->transaction_stage != nullptr, everywhere}},
            {"transaction_commit", {t->transaction_commit != nullptr, everywhere}},
            {"transaction_validate", {t->transaction_validate != nullptr, locked}},
            {"transaction_publish", {t->transaction_publish != nullptr, locked}},
            {"transaction_rollback", {t->transaction_rollback != nullptr, everywhere}},
            {"transaction_reset", {t->transaction_reset != nullptr, everywhere}},
            {"try_contains", {t->try_contains != nullptr, everywhere}},
            {"try_find", {t->try_find != nullptr, maps}},
            {"try_upsert", {t->try_upsert != nullptr, everywhere}},
            {"try_erase", {t->try_erase != nullptr, everywhere}},
            {"try_insert_if_missing", {t->try_insert_if_missing != nullptr, maps}},
            {"transaction_try_contains", {t->transaction_try_contains != nullptr, everywhere}},
            {"transaction_try_find", {t->transaction_try_find != nullptr, maps}},
            {"transaction_try_erase", {t->transaction_try_erase != nullptr, everywhere}},
            {"transaction_try_watch", {t->transaction_try_watch != nullptr, everywhere}},
            {"transaction_try_stage", {t->transaction_try_stage != nullptr, true}},
            {"transaction_group_step", {t->transaction_group_step != nullptr, everywhere}},
            {"transaction_open_step", {t->transaction_open_step != nullptr, everywhere}},
            // The ordered operations are filled in the sorted tables and null in
            // the hash tables; the comparisons and the algebra in the set tables.
            {"cursor_make", {t->cursor_make != nullptr, ordered}},
            {"cursor_destroy", {t->cursor_destroy != nullptr, ordered}},
            {"cursor_next", {t->cursor_next != nullptr, ordered}},
            {"try_cursor_next", {t->try_cursor_next != nullptr, ordered}},
            {"pop_smallest", {t->pop_smallest != nullptr, ordered}},
            {"try_pop_smallest", {t->try_pop_smallest != nullptr, ordered}},
            {"erase_range", {t->erase_range != nullptr, ordered}},
            {"transaction_erase_range", {t->transaction_erase_range != nullptr, ordered}},
            {"store_scan", {t->store_scan != nullptr, ordered}},
            {"transaction_scan", {t->transaction_scan != nullptr, ordered}},
            {"is_subset", {t->is_subset != nullptr, sets}},
            {"is_disjoint", {t->is_disjoint != nullptr, sets}},
            {"set_algebra", {t->set_algebra != nullptr, sets}},
        };
        // The slot's name goes with a failure, so a mismatch points at the operation rather than
        // at an index.
        for (auto const& [name, filled_and_expected] : slots)
            EXPECT_EQ(filled_and_expected.first, filled_and_expected.second) << name;
    }
}

// Both selectors are tried for sets and maps. Bad isolations must give null. For each good
// isolation, any sharing that is not partitioned must give the same table as locked_k.
TEST(StoreOpsTables, SelectorsRefuseUnknownIsolationsAndTakeAnyOtherSharingAsLocked) {
    using selector_t = store_ops_t const* (*)(isolation_choice_t, sharing_choice_t, bool) noexcept;
    // Collects every table handed back for a valid isolation and for both sharings, to show that
    // no two choices share a table.
    std::set<store_ops_t const*> distinct;
    for (selector_t select : {&hashed_store_ops_for, &sorted_store_ops_for})
        for (bool associative : {false, true}) {
            // Isolations 4, 5 and 255 lie beyond the four accepted ones and are refused whatever
            // sharing comes with them.
            for (int isolation : {4, 5, 255})
                for (int sharing : {0, 1, 2, 255})
                    EXPECT_EQ(select(isolation_choice_t(isolation), sharing_choice_t(sharing), associative), nullptr)
                        << "isolation " << isolation << ", sharing " << sharing;
            // Isolations 0 to 3 are the accepted ones; each must have a locked table.
            for (int isolation = 0; isolation != 4; ++isolation) {
                store_ops_t const* locked = select(isolation_choice_t(isolation), locked_k, associative);
                EXPECT_NE(locked, nullptr);
                distinct.insert(locked);
                // The partitioned table is collected unchecked here; a null one is erased below,
                // so a missing table shows as a count under 32.
                distinct.insert(select(isolation_choice_t(isolation), partitioned_k, associative));
                // Unknown sharing values, 255 among them, fall back to the locked table, which is
                // compared by pointer.
                for (int sharing : {2, 3, 255})
                    EXPECT_EQ(select(isolation_choice_t(isolation), sharing_choice_t(sharing), associative), locked)
                        << "isolation " << isolation << ", sharing " << sharing;
            }
        }
    // Removing null keeps any missing tables from counting as one shared entry.
    distinct.erase(nullptr);
    // 2 selectors × 2 associativities × 4 isolations × 2 sharings = 32 tables, each expected
    // distinct.
    EXPECT_EQ(distinct.size(), 32u) << "two choices share a table, or one has none";
}

// ---- one store of each composition -------------------------------------------------------

class StoreOps : public store_ops_test {
  protected:
    // The records of a batch, with the values of a map's.
    struct batch_t {
        // Filled only for maps; a set's batch leaves it empty.
        std::vector<entry_t> entries;
        // Filled only for sets, whose records carry no value.
        std::vector<key_variant_t> members;
    };

    // Turns (number, text) pairs into the records of a batch for this composition. A set's batch
    // drops the text and keeps only the key.
    batch_t batch_of(std::vector<std::pair<int, std::string_view>> const& writes) const {
        batch_t batch;
        for (auto const& [n, v] : writes)
            if (c().map)
                batch.entries.emplace_back(key(n), value(v));
            else
                batch.members.push_back(key(n));
        return batch;
    }

    // Hands the batch's array to the one batch operation the table fills for this kind, with its
    // count. The batch is taken by non-const reference, so callers rebuild it before each attempt.
    status_t land(batch_t& batch) {
        if (c().map) return ops().upsert_entries(releases_, store_, batch.entries.data(), batch.entries.size());
        return ops().upsert_members(releases_, store_, batch.members.data(), batch.members.size());
    }
};

// Each test of StoreOps runs once per composition, with a fresh store_ from the fixture.
INSTANTIATE_TEST_SUITE_P(Compositions, StoreOps, testing::ValuesIn(compositions()), param_name);

TEST_P(StoreOps, AStoreTakesOneBlockOfObjectMemoryAndGivesEverythingBack) {
    // The hook counts live blocks of object memory, separately from the heap count kept by
    // failing_new.
    object_memory_hook hook;
    long const heap = failing_new::live;
    void* store = made();
    ASSERT_NE(store, nullptr);
    // Making the store takes exactly one block of object memory.
    EXPECT_EQ(hook.live, 1);
    // Forty writes, so destroy has to give back the memory of a populated store, not of an empty
    // one.
    for (int n = 0; n != 40; ++n) ASSERT_EQ(put(n, "v", store), success_k);
    ops().destroy(releases_, store);
    // After destroy both counts are back where they started: nothing of the store or its records
    // remains.
    EXPECT_EQ(hook.live, 0);
    EXPECT_EQ(failing_new::live, heap);

    // Destroying a null store must change neither count.
    ops().destroy(releases_, nullptr);
    EXPECT_EQ(hook.live, 0);
    EXPECT_EQ(failing_new::live, heap);
    EXPECT_FALSE(releases_.armed());
}

TEST_P(StoreOps, WithoutObjectMemoryMakeFailsHoldingNothing) {
    object_memory_hook hook;
    long const heap = failing_new::live;
    // Object memory fails only for the duration of make, so the fixture's own later work is
    // untouched.
    hook.failing = true;
    expected<void*> const store = ops().make(&key_ops_str);
    hook.failing = false;
    // The failure is reported as out_of_memory_k, and the heap count shows that make kept nothing
    // it had taken before it failed.
    EXPECT_EQ(store.status(), out_of_memory_k);
    EXPECT_EQ(hook.live, 0);
    EXPECT_EQ(failing_new::live, heap);
}

// Shared by every run of the test below; it is reset at the start of each run.
std::atomic<long> comparisons{0};
// Orders as key_less_str does while counting each call, so the test can tell whether a store ever
// asked.
bool counting_less(key_variant_t const& a, key_variant_t const& b) noexcept {
    comparisons.fetch_add(1, std::memory_order_relaxed);
    return key_less_str(a, b);
}
// Key operations for text keys with the counting less-than in place of the plain one.
constexpr key_ops_t counting_ops{key_type_t::str_k, "str", &counting_less};

TEST_P(StoreOps, SortedCoresOrderKeysByTheKeyTypesLessAndHashCoresNeverAskIt) {
    comparisons = 0;
    // A store made with the counting key operations instead of the fixture's.
    expected<void*> store = ops().make(&counting_ops);
    ASSERT_TRUE(store);
    for (int n = 0; n != 8; ++n) ASSERT_EQ(put(n, "v", *store), success_k);
    EXPECT_EQ(seen(3, *store), as_stored("v"));
    EXPECT_EQ(seen(8, *store), std::nullopt);
    // A sorted core must have compared at least once over eight writes and two lookups; a hash
    // core must never have compared.
    EXPECT_EQ(comparisons.load() > 0, c().sorted);
    ops().destroy(releases_, *store);
}

TEST_P(StoreOps, ReadersSeeEachKeysLatestCommittedWrite) {
    // On an empty store a lookup finds nothing, the size is 0 and an erase reports not_found_k.
    EXPECT_EQ(seen(1), std::nullopt);
    EXPECT_EQ(ops().size(store_), 0u);
    EXPECT_EQ(ops().erase(releases_, store_, key(1)).status(), not_found_k);

    ASSERT_EQ(put(1, "a"), success_k);
    // The second write to key 1 replaces the first, so the size counts distinct keys: 2, not 3
    // writes.
    ASSERT_EQ(put(1, "b"), success_k);
    ASSERT_EQ(put(2, "c"), success_k);
    EXPECT_EQ(seen(1), as_stored("b"));
    EXPECT_EQ(seen(2), as_stored("c"));
    EXPECT_EQ(ops().size(store_), 2u);

    // Erase hands back the value it removed; a set, having no values, hands back a default
    // value_variant_t.
    expected<value_variant_t> const erased = ops().erase(releases_, store_, key(2));
    ASSERT_TRUE(erased);
    if (c().map)
        EXPECT_EQ(said(*erased), "c");
    else
        EXPECT_TRUE(same_contents(*erased, value_variant_t{})) << "a set's erase hands back the default value";
    EXPECT_EQ(seen(2), std::nullopt);
    EXPECT_EQ(ops().size(store_), 1u);
    // Erasing a key a second time reports not_found_k again.
    EXPECT_EQ(ops().erase(releases_, store_, key(2)).status(), not_found_k);

    // A key can be written again after its erase and counts toward the size once more.
    ASSERT_EQ(put(2, "d"), success_k);
    EXPECT_EQ(seen(2), as_stored("d"));
    EXPECT_EQ(ops().size(store_), 2u);
}

TEST_P(StoreOps, WritesOfATransactionStayUnseenUntilItCommits) {
    ASSERT_EQ(put(1, "a"), success_k);
    // The transaction overwrites key 1 and adds key 2, both buffered within it.
    void* transaction = opened();
    ASSERT_EQ(put_in(transaction, 1, "t1"), success_k);
    ASSERT_EQ(put_in(transaction, 2, "t2"), success_k);
    // The same checks run twice: once while the writes are pending, and once after they have been
    // staged.
    for (char const* state : {"pending", "staged"}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(seen(1), as_stored("a"));
        EXPECT_EQ(seen(2), std::nullopt);
        EXPECT_EQ(ops().size(store_), 1u);
        // Staging happens only after the first pass, so the second pass sees the staged state.
        if (std::string_view(state) == "pending") {
            ASSERT_EQ(ops().transaction_stage(releases_, transaction), success_k);
        }
    }
    // Only the commit makes both writes visible: key 1 replaced and key 2 added, giving a size of
    // 2.
    ASSERT_EQ(ops().transaction_commit(releases_, transaction), success_k);
    EXPECT_EQ(seen(1), as_stored("t1"));
    EXPECT_EQ(seen(2), as_stored("t2"));
    EXPECT_EQ(ops().size(store_), 2u);
    ops().transaction_destroy(releases_, transaction);
}

TEST_P(StoreOps, AStampedStoresTransactionKeepsReadingItsSnapshot) {
    ASSERT_EQ(put(1, "old"), success_k);
    ASSERT_EQ(put(2, "v"), success_k);
    // Opened before the direct overwrite and erase, so a stamped store's snapshot predates both.
    void* transaction = opened();
    ASSERT_EQ(put(1, "new"), success_k);
    ASSERT_TRUE(ops().erase(releases_, store_, key(2)));

    // The key erased after the transaction opened is still there for a stamped store, reading its
    // snapshot, and gone for a monotonic one.
    expected<bool> const erased_there = ops().transaction_contains(transaction, key(2));
    ASSERT_TRUE(erased_there);
    EXPECT_EQ(*erased_there, c().stamped()) << "only a snapshot still shows the erased key";
    // Only maps have find; the rewritten key reads its old value under a snapshot and its newest
    // one otherwise.
    if (c().map) {
        expected<value_variant_t> const rewritten = ops().transaction_find(releases_, transaction, key(1));
        ASSERT_TRUE(rewritten);
        EXPECT_EQ(said(*rewritten), c().stamped() ? "old" : "new");
    }
    // Outside the transaction the newest committed state shows, whatever the transaction reads.
    EXPECT_EQ(seen(1), as_stored("new"));
    EXPECT_EQ(seen(2), std::nullopt);
    ops().transaction_destroy(releases_, transaction);
}

TEST_P(StoreOps, ClearEmptiesTheStoreUnlessATransactionHoldsItBack) {
    // Clearing an empty store succeeds.
    EXPECT_EQ(ops().clear(releases_, store_), success_k);
    ASSERT_EQ(put(1, "v"), success_k);
    ASSERT_EQ(put(2, "v"), success_k);

    // A pending transaction holds a snapshot of a stamped store; a monotonic
    // store is held back only by staged versions.
    void* transaction = opened();
    // A merely opened transaction refuses the clear with not_permitted_k for a stamped store,
    // keeping both keys; a monotonic store clears anyway.
    EXPECT_EQ(ops().clear(releases_, store_), c().stamped() ? not_permitted_k : success_k);
    EXPECT_EQ(ops().size(store_), c().stamped() ? 2u : 0u);
    // Key 1 is written again, so that on a monotonic store too there is something for the refused
    // clear below to keep.
    ASSERT_EQ(put(1, "v"), success_k);
    ASSERT_EQ(put_in(transaction, 3, "t"), success_k);
    // Once staged, the transaction refuses the clear on every composition.
    ASSERT_EQ(ops().transaction_stage(releases_, transaction), success_k);
    EXPECT_EQ(ops().clear(releases_, store_), not_permitted_k);
    // The refused clear left the store as it was.
    EXPECT_EQ(seen(1), as_stored("v"));

    // Destroying the staged transaction lets the next clear succeed.
    ops().transaction_destroy(releases_, transaction);
    EXPECT_EQ(ops().clear(releases_, store_), success_k);
    EXPECT_EQ(ops().size(store_), 0u);
    EXPECT_EQ(seen(1), std::nullopt);
    // Key 3 was only ever staged, then dropped with its transaction, so it never became visible.
    EXPECT_EQ(seen(3), std::nullopt);
}

TEST_P(StoreOps, AFailedWriteLeavesTheStoreAsItWas) {
    ASSERT_EQ(put(1, "old"), success_k);
    // Key 1 overwrites an existing value and key 2 inserts a new one; each exercises a different
    // allocation path.
    for (int n : {1, 2}) {
        // k is the number of allocations allowed before failures begin, raised until the write
        // gets through, so every failure point is tried.
        for (long k = 0;; ++k) {
            ASSERT_LT(k, 100) << "the write never succeeded";
            // A fresh key and value on each attempt, since upsert takes the key by move.
            key_variant_t written = key(n);
            value_variant_t v = value("new");
            status_t status;
            {
                failing_new::scope fail(k, true);
                status = ops().upsert(releases_, store_, std::move(written), c().map ? &v : nullptr);
            }
            if (succeeded(status)) break;
            EXPECT_EQ(status, out_of_memory_k);
            // During the n == 2 loop, key 1 already holds "new" from the n == 1 loop; a failed
            // write must leave it as it was.
            EXPECT_EQ(seen(1), as_stored(n == 1 ? "old" : "new")) << "key " << n << ", allocation " << k;
            // Key 2 must not appear half-written after any failure.
            EXPECT_EQ(seen(2), std::nullopt) << "key " << n << ", allocation " << k;
        }
        EXPECT_EQ(seen(n), as_stored("new"));
    }
    // Two keys after both writes have landed.
    EXPECT_EQ(ops().size(store_), 2u);
}

TEST_P(StoreOps, EraseRemovesAKeyOnlyOnceItHasItsValue) {
    ASSERT_EQ(put(1, "kept"), success_k);
    key_variant_t const erased = key(1);
    for (long k = 0;; ++k) {
        ASSERT_LT(k, 100) << "the erase never succeeded";
        // Starts as a failure so that only a real success from the erase passes the check below.
        expected<value_variant_t> removed = status_t::unknown_k;
        {
            failing_new::scope fail(k, true);
            removed = ops().erase(releases_, store_, erased);
        }
        // Once the erase gets its copy of the value out, it succeeds and, for a map, hands back
        // the stored text.
        if (removed) {
            if (c().map) {
                EXPECT_EQ(said(*removed), "kept");
            }
            break;
        }
        EXPECT_EQ(removed.status(), out_of_memory_k);
        // A failed erase leaves the key and its value in place.
        EXPECT_EQ(seen(1), as_stored("kept")) << "allocation " << k;
    }
    EXPECT_EQ(seen(1), std::nullopt);
}

TEST_P(StoreOps, ABatchLandsWholeAndItsLaterRecordForAKeyWins) {
    ASSERT_EQ(put(0, "old"), success_k);
    // A batch of zero records, with a null array, succeeds and changes nothing.
    status_t const empty = c().map ? ops().upsert_entries(releases_, store_, nullptr, 0)
                                   : ops().upsert_members(releases_, store_, nullptr, 0);
    EXPECT_EQ(empty, success_k);
    EXPECT_EQ(ops().size(store_), 1u);

    std::vector<std::pair<int, std::string_view>> writes;
    // Keys 0 to 99, with key 0 overwriting the "old" value already stored.
    for (int n = 0; n != 100; ++n) writes.emplace_back(n, n == 0 ? "new" : "v");
    // A second record for key 7, placed after the first; it must be the one that lands.
    writes.emplace_back(7, "later");
    batch_t batch = batch_of(writes);
    ASSERT_EQ(land(batch), success_k);
    // 101 records over 100 distinct keys, key 0 among them, leave a size of 100.
    EXPECT_EQ(ops().size(store_), 100u);
    EXPECT_EQ(seen(0), as_stored("new"));
    EXPECT_EQ(seen(7), as_stored("later"));
    EXPECT_EQ(seen(99), as_stored("v"));
}

TEST_P(StoreOps, ABatchThatFailsPartWayLeavesNothingOfIt) {
    ASSERT_EQ(put(0, "old"), success_k);
    for (long k = 0;; ++k) {
        ASSERT_LT(k, 200) << "the batch never landed";
        // Rebuilt on each attempt, since land takes the batch by non-const reference.
        batch_t batch = batch_of({{0, "new"}, {1, "new"}, {2, "new"}});
        status_t status;
        {
            failing_new::scope fail(k, true);
            status = land(batch);
        }
        if (succeeded(status)) break;
        EXPECT_EQ(status, out_of_memory_k);
        // After any failure, none of the batch is visible: key 0 keeps "old", keys 1 and 2 are
        // absent and the size stays 1.
        EXPECT_EQ(seen(0), as_stored("old")) << "allocation " << k;
        EXPECT_EQ(seen(1), std::nullopt) << "allocation " << k;
        EXPECT_EQ(seen(2), std::nullopt) << "allocation " << k;
        EXPECT_EQ(ops().size(store_), 1u) << "allocation " << k;
    }
    EXPECT_EQ(seen(0), as_stored("new"));
    // Once the batch lands, all three of its keys are present.
    EXPECT_EQ(ops().size(store_), 3u);
}

TEST_P(StoreOps, TheTryFormsGiveUpHavingDoneNothingWhileTheLockIsTaken) {
    ASSERT_EQ(put(1, "old"), success_k);
    // Each form, the key whose lock it needs, and whether it only reads.
    struct attempt_t {
        char const* form;
        int n;
        bool reads;
        std::function<status_t()> call;
    };
    // Moved into try_upsert on each attempt; a call that gives up must leave it unmoved, as
    // checked after the loop.
    key_variant_t written = key(2);
    value_variant_t v = value("new");
    value_variant_t given = value("given");
    // Forms that every composition has; maps add insert-if-missing and find below.
    std::vector<attempt_t> attempts = {
        {"try_upsert", 2, false,
         [&] { return ops().try_upsert(releases_, store_, std::move(written), c().map ? &v : nullptr); }},
        {"try_erase", 1, false, [&] { return ops().try_erase(releases_, store_, key(1)).status(); }},
        {"try_contains", 1, true, [&] { return ops().try_contains(store_, key(1)).status(); }},
    };
    if (c().map) {
        // given is moved into the call; a refused attempt must leave it holding "given".
        attempts.push_back({"try_insert_if_missing", 3, false, [&] {
                                return ops().try_insert_if_missing(releases_, store_, key(3), std::move(given)).status();
                            }});
        attempts.push_back({"try_find", 1, true, [&] { return ops().try_find(releases_, store_, key(1)).status(); }});
    }
    for (attempt_t const& attempt : attempts)
        for (bool exclusive : {true, false}) {
            // Writers give up under either hold, readers under an exclusive one.
            if (attempt.reads && !exclusive) continue;
            SCOPED_TRACE(std::string(attempt.form) + (exclusive ? ", lock held exclusively" : ", lock held shared"));
            // The test thread takes the very lock the form needs, so the form finds it taken
            // without anything else having to run.
            spin_shared_mutex_t& lock = c().lock_of(store_, key(attempt.n));
            exclusive ? lock.lock() : lock.lock_shared();
            // Each form must answer would_block_k rather than wait.
            EXPECT_EQ(attempt.call(), would_block_k);
            exclusive ? lock.unlock() : lock.unlock_shared();
        }
    // The refused writes left the key and both values with their callers.
    EXPECT_TRUE(written.value == key(2).value) << "the key was taken";
    if (c().map) {
        EXPECT_EQ(said(v), "new") << "the value was taken";
        EXPECT_EQ(said(given), "given") << "the value was taken";
    }
    // Nothing changed: key 1 keeps "old" and keys 2 and 3 stay absent.
    EXPECT_EQ(seen(1), as_stored("old"));
    EXPECT_EQ(seen(2), std::nullopt);
    EXPECT_EQ(seen(3), std::nullopt);

    // With the lock free they answer as the waiting forms do.
    expected<bool> const there = ops().try_contains(store_, key(1));
    // With the lock free, try_contains finds key 1.
    ASSERT_TRUE(there);
    EXPECT_TRUE(*there);
    // A fresh key(2) is passed here; v still holds "new" because the refused attempts never took
    // it.
    EXPECT_EQ(ops().try_upsert(releases_, store_, key(2), c().map ? &v : nullptr), success_k);
    EXPECT_EQ(seen(2), as_stored("new"));
    expected<value_variant_t> const removed = ops().try_erase(releases_, store_, key(1));
    ASSERT_TRUE(removed);
    EXPECT_EQ(seen(1), std::nullopt);
    if (c().map) {
        EXPECT_EQ(said(*removed), "old");
        expected<value_variant_t> const found = ops().try_find(releases_, store_, key(2));
        ASSERT_TRUE(found);
        EXPECT_EQ(said(*found), "new");
        // Key 2 exists, so insert-if-missing keeps "new" and hands it back, ignoring "given".
        expected<value_variant_t> const kept = ops().try_insert_if_missing(releases_, store_, key(2), value("given"));
        ASSERT_TRUE(kept);
        EXPECT_EQ(said(*kept), "new");
    }
}

// ---- set comparisons ---------------------------------------------------------------------

// The set comparisons through the table, over text members whose copies can fail.
class SetComparisonOps : public StoreOps {};

// Runs only on set compositions, whose tables fill is_subset and is_disjoint.
INSTANTIATE_TEST_SUITE_P(Compositions, SetComparisonOps, testing::ValuesIn(set_compositions()), param_name);

TEST_P(SetComparisonOps, TheTableComparesTwoStoresAndGivesBackAFailedWalk) {
    void* larger = made();
    void* apart = made();
    // store_ holds 0..599, larger holds 0..699 and apart holds 700..799.
    for (int n = 0; n != 600; ++n) ASSERT_EQ(put(n), success_k);
    for (int n = 0; n != 700; ++n) ASSERT_EQ(put(n, "v", larger), success_k);
    for (int n = 700; n != 800; ++n) ASSERT_EQ(put(n, "v", apart), success_k);
    // Turns a failed result into nullopt, so that a failure cannot compare equal to true or false.
    auto answer = [](expected<bool> const& result) { return result ? std::optional<bool>(*result) : std::nullopt; };
    EXPECT_EQ(answer(ops().is_subset(store_, larger)), true);
    EXPECT_EQ(answer(ops().is_subset(larger, store_)), false);
    // A store is a subset of itself.
    EXPECT_EQ(answer(ops().is_subset(store_, store_)), true);
    EXPECT_EQ(answer(ops().is_disjoint(store_, larger)), false);
    EXPECT_EQ(answer(ops().is_disjoint(apart, larger)), true);
    // A non-empty store shares every member with itself, so it is not disjoint from itself.
    EXPECT_EQ(answer(ops().is_disjoint(apart, apart)), false);
    status_t subset_failed, disjoint_failed;
    {
        // Every allocation fails, so both comparisons fail at their first copy.
        failing_new::scope const failing(0);
        subset_failed = ops().is_subset(store_, larger).status();
        disjoint_failed = ops().is_disjoint(apart, larger).status();
    }
    EXPECT_EQ(subset_failed, out_of_memory_k);
    EXPECT_EQ(disjoint_failed, out_of_memory_k);
    // The failed walks left both stores at their sizes.
    EXPECT_EQ(ops().size(store_), 600u);
    EXPECT_EQ(ops().size(larger), 700u);
    EXPECT_FALSE(releases_.armed());
    ops().destroy(releases_, apart);
    ops().destroy(releases_, larger);
}

// ---- maps --------------------------------------------------------------------------------

class MapOps : public StoreOps {
  protected:
    // Stores key n with a value holding the given Python object, through a local variant built by
    // holding().
    status_t put_object(int n, PyObject* object) {
        value_variant_t written = holding(object);
        return ops().upsert(releases_, store_, key(n), &written);
    }
};

INSTANTIATE_TEST_SUITE_P(Compositions, MapOps, testing::ValuesIn(map_compositions()), param_name);

TEST_P(MapOps, FindHandsBackACopyOrTheFailureOfTheCopy) {
    ASSERT_EQ(put(1, "v"), success_k);
    key_variant_t const found_key = key(1);
    expected<value_variant_t> found = status_t::unknown_k;
    {
        // With no allocation allowed, find cannot make its copy and reports out_of_memory_k.
        failing_new::scope fail(0);
        found = ops().find(releases_, store_, found_key);
    }
    EXPECT_EQ(found.status(), out_of_memory_k);
    // The failed copy left the stored value in place.
    EXPECT_EQ(seen(1), "v");

    // The test's own reference; once the object is stored, the count reaches 2.
    ref_t const object(PyList_New(0));
    ASSERT_EQ(put_object(2, object.get()), success_k);
    EXPECT_EQ(Py_REFCNT(object.get()), 2);
    {
        // The copy lives only in this block, so the reference it takes goes back when the block
        // ends.
        expected<value_variant_t> const copy = ops().find(releases_, store_, key(2));
        ASSERT_TRUE(copy);
        object_t const* held = get_if<object_t>(&copy->value);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->held, object.get());
        EXPECT_EQ(Py_REFCNT(object.get()), 3) << "the copy holds a reference of its own";
    }
    // With the copy gone, only the test and the store hold the object.
    EXPECT_EQ(Py_REFCNT(object.get()), 2);
}

TEST_P(MapOps, InsertIfMissingInsertsOnlyWhereNoValueIsVisible) {
    // Key 1 is absent, so the given value is stored and handed back.
    expected<value_variant_t> first = ops().insert_if_missing(releases_, store_, key(1), value("first"));
    ASSERT_TRUE(first);
    EXPECT_EQ(said(*first), "first");
    EXPECT_EQ(seen(1), "first");

    // Key 1 is present, so the existing value is kept and handed back, and "second" is not stored.
    expected<value_variant_t> second = ops().insert_if_missing(releases_, store_, key(1), value("second"));
    ASSERT_TRUE(second);
    EXPECT_EQ(said(*second), "first");
    EXPECT_EQ(seen(1), "first");

    ASSERT_TRUE(ops().erase(releases_, store_, key(1)));
    // After an erase, the key counts as missing again.
    expected<value_variant_t> third = ops().insert_if_missing(releases_, store_, key(1), value("third"));
    ASSERT_TRUE(third);
    EXPECT_EQ(said(*third), "third");

    // A key only a staged transaction wrote counts as absent, and its write stays staged.
    void* transaction = opened();
    ASSERT_EQ(put_in(transaction, 2, "staged"), success_k);
    ASSERT_EQ(ops().transaction_stage(releases_, transaction), success_k);
    // Key 2 is written only by the staged transaction, so the direct insert finds it absent,
    // stores "direct" and hands it back.
    expected<value_variant_t> fourth = ops().insert_if_missing(releases_, store_, key(2), value("direct"));
    ASSERT_TRUE(fourth);
    EXPECT_EQ(said(*fourth), "direct");
    EXPECT_EQ(seen(2), "direct");
    // Staging the transaction again is refused with not_permitted_k.
    EXPECT_EQ(ops().transaction_stage(releases_, transaction), not_permitted_k);
    // Resetting the transaction succeeds and leaves the directly inserted value in place.
    EXPECT_EQ(ops().transaction_reset(releases_, transaction), success_k);
    EXPECT_EQ(seen(2), "direct");
    // Keys 1 and 2, with nothing left of the transaction's write.
    EXPECT_EQ(ops().size(store_), 2u);
    ops().transaction_destroy(releases_, transaction);
}

TEST_P(MapOps, AFailedInsertIfMissingHasStoredNothing) {
    ASSERT_EQ(put(1, "present"), success_k);
    // Key 1 is present and key 2 absent, so both the hit and the miss path meet every failure
    // point.
    for (int n : {1, 2}) {
        for (long k = 0;; ++k) {
            ASSERT_LT(k, 100) << "it never succeeded";
            // A fresh key and value on each attempt, since given is moved into the call.
            key_variant_t const asked = key(n);
            value_variant_t given = value("given");
            expected<value_variant_t> answer = status_t::unknown_k;
            {
                failing_new::scope fail(k, true);
                answer = ops().insert_if_missing(releases_, store_, asked, std::move(given));
            }
            if (answer) {
                // A present key answers with its stored value, and a newly inserted one with the
                // given value.
                EXPECT_EQ(said(*answer), n == 1 ? "present" : "given");
                break;
            }
            EXPECT_EQ(answer.status(), out_of_memory_k);
            EXPECT_EQ(seen(1), "present") << "key " << n << ", allocation " << k;
            EXPECT_EQ(seen(2), std::nullopt) << "key " << n << ", allocation " << k;
            // With every allocation failing, the call must fail without consuming the caller's
            // value.
            if (k == 0) {
                EXPECT_EQ(said(given), "given") << "a failed key copy takes the caller's value";
            }
        }
    }
    // Key 2 was eventually inserted with the given value.
    EXPECT_EQ(seen(2), "given");
}

// Notes the objects the collector is shown; answers 7 at the `answer_at`-th.
struct visits_t {
    // The objects passed to note_visit, in the order shown.
    std::vector<PyObject*> visited;
    // The visit, counting from 1, that answers 7. At 0 it never matches, since the count is at
    // least 1 after each push.
    std::size_t answer_at = 0; // 0: always 0
};

// A visit callback of Python's shape: it records the object and answers 7 at the chosen visit, 0
// at every other.
int note_visit(PyObject* object, void* arg) {
    visits_t& visits = *static_cast<visits_t*>(arg);
    visits.visited.push_back(object);
    // Compared after the push, so answer_at 1 refuses the very first object shown.
    return visits.visited.size() == visits.answer_at ? 7 : 0;
}

TEST_P(MapOps, TheCollectorIsShownTheObjectsOfVisibleValuesOnly) {
    // a and b stay stored; erased and staged test values that must not be shown.
    ref_t const a(PyList_New(0)), b(PyList_New(0)), erased(PyList_New(0)), staged(PyList_New(0));
    ASSERT_EQ(put_object(1, a.get()), success_k);
    ASSERT_EQ(put_object(2, b.get()), success_k);
    // A text value holds no object and must not be shown.
    ASSERT_EQ(put(3, "text"), success_k);
    // An object_t value with no object in it, stored under key 4; it is not among the objects
    // expected below.
    value_variant_t empty{object_t{}};
    ASSERT_EQ(ops().upsert(releases_, store_, key(4), &empty), success_k);
    // Stored and then erased, so no longer visible.
    ASSERT_EQ(put_object(5, erased.get()), success_k);
    ASSERT_TRUE(ops().erase(releases_, store_, key(5)));
    void* transaction = opened();
    value_variant_t buffered = holding(staged.get());
    // Written only by a staged transaction, so not visible in the store.
    ASSERT_EQ(ops().transaction_upsert(releases_, transaction, key(6), &buffered), success_k);
    ASSERT_EQ(ops().transaction_stage(releases_, transaction), success_k);

    // The walk opens no transaction: no partition's epoch moves.
    std::vector<std::uint64_t> const epochs = c().epochs_of(store_);
    visits_t all;
    // With every visit answering 0, visit_values returns 0.
    EXPECT_EQ(ops().visit_values(store_, &note_visit, &all), 0);
    // Each partition's epoch is as it was before the walk.
    EXPECT_EQ(c().epochs_of(store_), epochs);
    // Compared as sets so the order of the walk does not matter; the size check below catches an
    // object shown twice.
    EXPECT_EQ(std::set<PyObject*>(all.visited.begin(), all.visited.end()), (std::set<PyObject*>{a.get(), b.get()}));
    EXPECT_EQ(all.visited.size(), 2u);

    // The first visit answers 7.
    visits_t first_refuses{{}, 1};
    // visit_values hands back the non-zero answer and stops at once.
    EXPECT_EQ(ops().visit_values(store_, &note_visit, &first_refuses), 7);
    EXPECT_EQ(first_refuses.visited.size(), 1u) << "visited on after a non-zero answer";

    // With the staged transaction gone, clear succeeds and there are no values left to show.
    ops().transaction_destroy(releases_, transaction);
    ASSERT_EQ(ops().clear(releases_, store_), success_k);
    visits_t none;
    EXPECT_EQ(ops().visit_values(store_, &note_visit, &none), 0);
    EXPECT_TRUE(none.visited.empty());
}

TEST_P(MapOps, ADroppedObjectIsReleasedOnlyWhenTheLastCallInFlightLeaves) {
    // One way to drop the stored object: its name and the action.
    struct drop_t {
        char const* how;
        std::function<void()> drop;
    };
    // Overwrite, batch overwrite, erase, clear and destroy: each must defer its release in the
    // same way.
    drop_t const drops[] = {
        {"overwritten", [&] { EXPECT_EQ(put(1, "text"), success_k); }},
        {"overwritten by a batch",
         [&] {
             batch_t batch = batch_of({{1, "text"}});
             EXPECT_EQ(land(batch), success_k);
         }},
        {"erased", [&] { EXPECT_TRUE(ops().erase(releases_, store_, key(1))); }},
        {"cleared", [&] { EXPECT_EQ(ops().clear(releases_, store_), success_k); }},
        {"destroyed with its store", [&] { ops().destroy(releases_, std::exchange(store_, made())); }},
    };
    // Each way starts from a fresh object stored under key 1.
    for (drop_t const& d : drops) {
        SCOPED_TRACE(d.how);
        ref_t const object(PyList_New(0));
        ASSERT_EQ(put_object(1, object.get()), success_k);
        // One reference held by the test and one by the store.
        ASSERT_EQ(Py_REFCNT(object.get()), 2);
        {
            // Two nested shared locks on releases_ act as two calls in flight.
            shared_lock<releases_t> const first(releases_);
            {
                shared_lock<releases_t> const second(releases_);
                // Dropped while both calls are in flight.
                d.drop();
                // An erase's copy of the value goes back too, as deferred as the store's.
                EXPECT_GE(Py_REFCNT(object.get()), 2) << "released while calls were in flight";
            }
            EXPECT_GE(Py_REFCNT(object.get()), 2) << "released by a call that did not leave last";
        }
        // Only when the outer, last call leaves is the store's reference released, leaving the
        // test's alone.
        EXPECT_EQ(Py_REFCNT(object.get()), 1) << "not released by the last call to leave";
    }
}

// Another thread's call is in flight (it entered attached and waits detached,
// as a membership test waiting for the store's lock does) while this thread
// overwrites an object value: the old reference stays until that call leaves,
// and the thread that leaves last releases it.
TEST_P(MapOps, AnObjectOverwrittenDuringAnotherThreadsCallGoesOnlyWhenThatCallLeaves) {
    // Fails the test after 60 seconds rather than letting a hang go on.
    watchdog const guard(std::chrono::seconds(60), "the other thread's call never left");
    ref_t const old_object(PyList_New(0));
    ref_t const new_object(PyList_New(0));
    ASSERT_EQ(put_object(1, old_object.get()), success_k);
    ASSERT_EQ(Py_REFCNT(old_object.get()), 2);
    // Lets the two threads step in order without sleeping.
    std::atomic<int> phase{0}; // 1: the other call is in flight; 2: the overwrite is done
    // Releases the GIL so the other thread can take it in PyGILState_Ensure.
    PyThreadState* main_thread = PyEval_SaveThread();
    std::thread other([&] {
        // The other thread attaches before entering the call, as a real call would.
        PyGILState_STATE const state = PyGILState_Ensure();
        {
            // Marks a call in flight on releases_ for as long as this block lasts.
            deferral_t const call(releases_);
            // Runs detached while the call stays in flight, announcing phase 1 and then waiting
            // for phase 2.
            detached_call(already_held, [&] {
                phase.store(1);
                while (phase.load() != 2) std::this_thread::yield();
            });
        }
        PyGILState_Release(state);
    });
    while (phase.load() != 1) std::this_thread::yield();
    // Takes the GIL back, needed to overwrite an object value.
    PyEval_RestoreThread(main_thread);
    // Overwrites while the other thread's call is still in flight.
    EXPECT_EQ(put_object(1, new_object.get()), success_k);
    // Read before phase 2 lets that call leave.
    Py_ssize_t const while_in_flight = Py_REFCNT(old_object.get());
    phase.store(2);
    // Releases the GIL before joining: the other thread has to attach again to leave its call and
    // release its state, and it could not while this thread held the GIL.
    main_thread = PyEval_SaveThread();
    other.join();
    PyEval_RestoreThread(main_thread);
    // The store's old reference must still have been held while the other call was in flight.
    EXPECT_EQ(while_in_flight, 2) << "released while another thread's call was in flight";
    // Once the other call has left, the old object keeps only the test's reference.
    EXPECT_EQ(Py_REFCNT(old_object.get()), 1) << "not released when that call left";
    EXPECT_FALSE(releases_.armed());
}

TEST_P(MapOps, WhatADetachedCallDropsIsReleasedOnceItsCallerIsAttachedAgain) {
    ref_t const object(PyList_New(0));
    ASSERT_EQ(put_object(1, object.get()), success_k);
    // Moved into the upsert, which replaces the object value with the integer 5 and so drops the
    // object.
    key_variant_t overwritten = key(1);
    value_variant_t scalar(std::int64_t{5});
    bool attached_inside = true;
    std::uint64_t waiting_inside = 0;
    // Runs the write detached, with releases_ tracking the call.
    status_t const status = detached_call(releases_, [&] {
        // A null thread state means the lambda ran detached.
        attached_inside = PyThreadState_GetUnchecked() != nullptr;
        status_t const written = ops().upsert(releases_, store_, std::move(overwritten), &scalar);
        // Read from inside the call: the dropped object is still waiting there.
        waiting_inside = inspect::waiting(releases_);
        return written;
    });
    EXPECT_EQ(status, success_k);
    EXPECT_FALSE(attached_inside);
    // Inside the detached call the dropped object had not been released yet.
    EXPECT_EQ(waiting_inside, 1u) << "the detached call released what it dropped";
    // By the time detached_call returns and its caller is attached again, nothing is waiting.
    EXPECT_EQ(inspect::waiting(releases_), 0u);
    // The store's reference is gone, and only the test's remains.
    EXPECT_EQ(Py_REFCNT(object.get()), 1);
    EXPECT_FALSE(releases_.armed());
}

} // namespace
} // namespace pellinquorah::corvalinth::py
