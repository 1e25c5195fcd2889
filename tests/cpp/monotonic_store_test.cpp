/*
 * Tests the monotonic store over each composition from the fixtures, first through direct calls
 * and then through transactions that move from pending to staged to committed or rolled back. A
 * small inspector reads and adjusts the store's private counters and version chains, so the tests
 * can check stamps, generations and tombstones as well as the visible contents. Allocation failure
 * is injected by setting failing_allocation::failures_after to a budget around one call and back
 * to -1 after it. Every refused call must leave the contents equal to a model_t, as compared by
 * expect_matches.
 */
#include <corvalinth/monotonic_store.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "store_drivers.hpp"
#include "store_fixture.hpp"

namespace pellinquorah::corvalinth {

// Reads a store's internals for the tests.
struct monotonic_store_inspector_t {
    template <typename store_at, typename key_at>
    static auto const* committed(store_at const& store, key_at const& key) {
        // The tests expect this to be null after a direct erase, yet a tombstone entry with
        // presence erased_k after a committed transactional erase.
        return store.find_committed_entry_(key);
    }
    template <typename store_at>
    static generation_t generation(store_at const& store) {
        // The counter that generations are drawn from; a store's first direct write gets
        // generation 1.
        return store.generation_;
    }
    template <typename store_at>
    static generation_t commits(store_at const& store) {
        // Counts commit stamps handed out: one for each direct write or batch, and one for each
        // transactional commit.
        return store.commits_;
    }
    template <typename store_at>
    static std::size_t& visible_count(store_at& store) {
        // Returned by reference so the invariant test can knock the count off by one and then put
        // it back.
        return store.visible_count_;
    }
    template <typename store_at>
    static std::size_t& visible_deleted_count(store_at& store) {
        return store.visible_deleted_count_;
    }
    template <typename store_at, typename key_at>
    static auto* chain(store_at& store, key_at const& key) {
        // The version chain of a key, with visible() for the committed version and
        // version_of(generation) for one staged under a transaction's generation.
        return store.chain_of_(key);
    }
};

namespace {

using namespace fixture;

template <typename composition_at>
class MonotonicStore : public store_test<composition_at> {};

TYPED_TEST_SUITE(MonotonicStore, monotonic_compositions);

TYPED_TEST(MonotonicStore, NewStoreIsEmptyAndAllocatesNothing) {
    EXPECT_EQ(this->store().size(), 0u);
    // The fixture counts allocations; a fresh store must not have made any.
    EXPECT_EQ(failing_allocation::allocations, 0);
    EXPECT_FALSE(this->lookup(1));
}

// The model tests lean on check_invariants, so each kind of damage must show.
TYPED_TEST(MonotonicStore, InvariantCheckCatchesEachKindOfDamage) {
    using c = TypeParam;
    using inspector = monotonic_store_inspector_t;
    // Key 1 gets a committed version here, and the transaction below adds a staged one beside it,
    // so each row has two versions it can corrupt.
    this->put(1, 10);
    auto t = *this->store().transaction();
    ASSERT_EQ(t.upsert(c::record(1, 11)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k); // key 1: a committed and a staged version
    ASSERT_TRUE(holds_invariants(this->store()));
    auto* chain = inspector::chain(this->store(), key_t{1});
    auto* committed = chain->visible();
    auto* staged = chain->version_of(t.generation());
    ASSERT_TRUE(committed != nullptr && staged != nullptr && committed != staged);
    // The store's current generation; setting a version to drawn + 1 gives it a generation the
    // store never handed out.
    generation_t const drawn = inspector::generation(this->store());
    struct row {
        char const* what;
        // Each damage function takes a flag: true corrupts the store and false restores the exact
        // earlier value, so the rows do not disturb each other.
        std::function<void(bool)> damage; // true damages, false repairs
    };
    row const rows[] = {
        {"visible count", [&](bool on) { inspector::visible_count(this->store()) += on ? 1 : -1; }},
        {"erasure count", [&](bool on) { inspector::visible_deleted_count(this->store()) += on ? 1 : -1; }},
        {"two committed versions",
         [&](bool on) { staged->committed = on ? committed->committed : commit_stamp_t::uncommitted_k; }},
        {"a stamp not drawn",
         [&](bool on) {
             // The repair writes stamp 1 because put(1, 10) was the store's first direct write,
             // and that write drew stamp 1.
             committed->committed = commit_stamp_t{on ? inspector::commits(this->store()) + 1 : 1};
         }},
        {"a generation not drawn", [&](bool on) { staged->generation = on ? drawn + 1 : t.generation(); }},
        {"a generation twice", [&](bool on) { staged->generation = on ? committed->generation : t.generation(); }},
        {"a version of another key",
         [&](bool on) {
             // A map payload carries its key in a field, while a set payload is the key itself, so
             // each kind needs its own way of moving the version to key 2.
             if constexpr (c::is_map)
                 staged->payload.key = on ? 2 : 1;
             else
                 staged->payload = on ? 2 : 1;
         }},
    };
    // Each row must make the check fail while the damage is in place and pass again after the
    // repair; otherwise the next row would start from a damaged store.
    for (row const& r : rows) {
        r.damage(true);
        EXPECT_FALSE(holds_invariants(this->store())) << r.what;
        r.damage(false);
        EXPECT_TRUE(holds_invariants(this->store())) << r.what;
    }
    // The transaction is reset before it leaves scope, so that its staged version of key 1 is
    // gone.
    t.reset();
}

TYPED_TEST(MonotonicStore, DirectWritesDrawOneGenerationAndOneStampEach) {
    using c = TypeParam;
    // Each direct write draws one generation and one stamp, in call order. Here 5→50 gets
    // generation 1 and stamp 1, 5→51 gets 2 and 2, and 6→60 gets stamp 3.
    ASSERT_EQ(this->store().upsert(c::record(5, 50)), status_t::success_k);
    auto const* first = monotonic_store_inspector_t::committed(this->store(), key_t{5});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->generation, 1);
    EXPECT_EQ(first->committed, commit_stamp_t{1});
    ASSERT_EQ(this->store().upsert(c::record(5, 51)), status_t::success_k);
    ASSERT_EQ(this->store().upsert(c::record(6, 60)), status_t::success_k);
    auto const* overwritten = monotonic_store_inspector_t::committed(this->store(), key_t{5});
    EXPECT_EQ(overwritten->generation, 2);
    EXPECT_EQ(overwritten->committed, commit_stamp_t{2});
    EXPECT_EQ(monotonic_store_inspector_t::committed(this->store(), key_t{6})->committed, commit_stamp_t{3});
    EXPECT_EQ(this->store().size(), 2u) << "an overwrite keeps the size";
    if constexpr (c::is_map) {
        EXPECT_EQ(this->lookup(5), 51);
    }
}

TYPED_TEST(MonotonicStore, InsertIfMissingHandsThePresentOrTheStoredPayload) {
    using c = TypeParam;
    std::vector<std::pair<char, int>> handed;
    auto present = [&](auto const& payload) { handed.emplace_back('p', c::value_of(payload)); };
    auto inserted = [&](auto const& payload) { handed.emplace_back('i', c::value_of(payload)); };
    ASSERT_EQ(this->store().insert_if_missing(c::record(1, 10), inserted, present), status_t::success_k);
    ASSERT_EQ(this->store().insert_if_missing(c::record(1, 11), inserted, present), status_t::success_k);
    // A set's value_of gives 0, so both callbacks expect 10 on maps and 0 on sets. The present
    // callback gets the stored 10, not the offered 11.
    int const v = c::is_map ? 10 : 0;
    EXPECT_EQ(handed, (std::vector<std::pair<char, int>>{{'i', v}, {'p', v}}));
    EXPECT_EQ(this->store().size(), 1u);
    if constexpr (c::is_map) {
        EXPECT_EQ(this->lookup(1), 10) << "a present key is not overwritten";
    }
}

TYPED_TEST(MonotonicStore, EraseHandsTheEntryOrCallsMissing) {
    using c = TypeParam;
    ASSERT_EQ(this->store().upsert(c::record(1, 10)), status_t::success_k);
    int found = 0, missing = 0;
    // Adds one for the call plus the payload's value, so a map erase of 1→10 adds 11 and a set
    // erase adds 1.
    auto on_found = [&](auto const& payload) { found += 1 + c::value_of(payload); };
    EXPECT_EQ(this->store().erase(key_t{2}, on_found, [&] { ++missing; }), status_t::key_not_found_k);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(this->store().erase(key_t{1}, on_found, [&] { ++missing; }), status_t::success_k);
    EXPECT_EQ(found, c::is_map ? 11 : 1);
    EXPECT_EQ(this->store().size(), 0u);
    EXPECT_FALSE(this->lookup(1));
    // After a direct erase the inspector finds no committed entry for the key, even though the
    // chain itself is kept.
    EXPECT_EQ(monotonic_store_inspector_t::committed(this->store(), key_t{1}), nullptr) << "the emptied chain stays";
}

TYPED_TEST(MonotonicStore, FailedCopyInTheCallbackLeavesTheEntry) {
    using c = TypeParam;
    ASSERT_EQ(this->store().upsert(c::record(1, 10)), status_t::success_k);
    ASSERT_EQ(this->store().upsert(c::record(2, 20)), status_t::success_k);
    // A callback that returns a failure status aborts the erase or pop, and the entry must stay in
    // place.
    auto failing_copy = [](auto const&) { return status_t::out_of_memory_heap_k; };
    EXPECT_EQ(this->store().erase(key_t{1}, failing_copy, [] {}), status_t::out_of_memory_heap_k);
    if constexpr (c::is_sorted) {
        EXPECT_EQ(this->store().pop_smallest(failing_copy, [] {}), status_t::out_of_memory_heap_k);
    }
    int const v = c::is_map ? 1 : 0;
    this->expect_matches({{1, 10 * v}, {2, 20 * v}});
}

TYPED_TEST(MonotonicStore, ClearDropsEverythingAndKeepsWorking) {
    using c = TypeParam;
    for (key_t k = 0; k < 100; ++k) ASSERT_EQ(this->store().upsert(c::record(k, int(k))), status_t::success_k);
    ASSERT_EQ(this->store().clear(), status_t::success_k);
    this->expect_matches({});
    // No counted values may outlive a clear.
    EXPECT_EQ(counted::live(), 0);
    ASSERT_EQ(this->store().upsert(c::record(7, 7)), status_t::success_k);
    this->expect_matches({{7, c::is_map ? 7 : 0}});
}

TYPED_TEST(MonotonicStore, AllocationFailureAtEachStepChangesNothing) {
    using c = TypeParam;
    model_t model;
    // Grow through several rebuilds (hash) or node allocations (sorted), failing
    // each allocation once before letting it through.
    for (key_t k = 0; k < 200; k += 3) {
        int const v = c::is_map ? int(k) : 0;
        // The budget grows one step at a time until the write succeeds. Each refused attempt must
        // return out_of_memory_heap_k, leave no extra live value, and leave the contents equal to
        // the model; ten attempts are the limit.
        for (long budget = 0;; ++budget) {
            failing_allocation::failures_after = budget;
            long const live = counted::live();
            // Keys step by 3, so their parity alternates (0, 3, 6, 9, ...) and upsert and
            // insert_if_missing take turns.
            status_t const status = (k % 2 == 0) ? this->store().upsert(c::record(k, v))
                                                 : this->store().insert_if_missing(c::record(k, v), no_op<>{}, no_op<>{});
            failing_allocation::failures_after = -1;
            if (succeeded(status)) break;
            ASSERT_EQ(status, status_t::out_of_memory_heap_k);
            ASSERT_LE(counted::live(), live) << "a failed write left a value behind";
            this->expect_matches(model);
            ASSERT_LT(budget, 10) << "a write that never succeeds";
        }
        model[k] = v;
        this->expect_matches(model);
    }
}

TYPED_TEST(MonotonicStore, RandomizedAgainstAModel) {
    using c = TypeParam;
    model_t model;
    drive_against_model<c>(this->store(), model, 20261212, 20000);
    // Only map compositions hold counted values, one for each key left in the model.
    EXPECT_EQ(counted::live(), std::int64_t(c::is_map ? model.size() : 0));
}

template <typename composition_at>
class SortedMonotonicStore : public MonotonicStore<composition_at> {};
TYPED_TEST_SUITE(SortedMonotonicStore, sorted_monotonic_compositions);

TYPED_TEST(SortedMonotonicStore, WindowsAreHalfOpenAndInvertedOnesEraseNothing) {
    using c = TypeParam;
    model_t model;
    for (key_t k = 1; k <= 9; ++k) {
        ASSERT_EQ(this->store().upsert(c::record(k, int(k))), status_t::success_k);
        model[k] = c::is_map ? int(k) : 0;
    }
    struct row {
        key_t lower, upper;
    };
    // An empty window (5, 5) and inverted ones (7, 3) and (9, 1) must all succeed and erase
    // nothing.
    for (row r : {row{5, 5}, row{7, 3}, row{9, 1}}) {
        ASSERT_EQ(this->store().erase_range(r.lower, r.upper), status_t::success_k);
        this->expect_matches(model);
    }
    ASSERT_EQ(this->store().erase_range(3, 6), status_t::success_k); // 3, 4, 5 go; 6 stays
    model.erase(3), model.erase(4), model.erase(5);
    this->expect_matches(model);
    // The upper bound is exclusive, and keys 3, 4 and 5 are already gone, so only key 1 goes and
    // key 2 stays.
    ASSERT_EQ(this->store().erase_up_to(2), status_t::success_k);
    model.erase(1);
    // The lower bound is inclusive, so keys 8 and 9 both go.
    ASSERT_EQ(this->store().erase_from(8), status_t::success_k);
    model.erase(8), model.erase(9);
    this->expect_matches(model);
}

TYPED_TEST(SortedMonotonicStore, PopSmallestOnAnEmptyStoreCallsMissing) {
    bool missing = false;
    int found = 0;
    // On an empty store only the missing callback runs, and the status is key_not_found_k.
    EXPECT_EQ(this->store().pop_smallest([&](auto const&) { ++found; }, [&] { missing = true; }),
              status_t::key_not_found_k);
    EXPECT_TRUE(missing);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(this->store().size(), 0u);
}

} // namespace
} // namespace pellinquorah::corvalinth

namespace pellinquorah::corvalinth {
namespace {

// Transactions over each composition.
template <typename composition_at>
class MonotonicTransaction : public MonotonicStore<composition_at> {
  protected:
    using c = composition_at;
    using store_t = typename c::store_t;
    using transaction_t = typename store_t::transaction_t;

    // Dereferences the result of transaction(), which assumes it succeeded.
    transaction_t open() { return *this->store().transaction(); }

    static std::optional<int> seen_by(transaction_t const& transaction, key_t key) {
        std::optional<int> found;
        transaction.find(key, [&](auto const& payload) { found = c::value_of(payload); }, [] {});
        // find and contains must agree on whether the transaction sees the key.
        EXPECT_EQ(*transaction.contains(key), found.has_value());
        return found;
    }

    // Nothing is left in any chain under a transaction's generation.
    void expect_no_staged_versions() {
        // Relies on clear refusing with operation_not_permitted_k while any staged version exists
        // (as shown after a stage below), so success means nothing was left staged.
        EXPECT_EQ(this->store().clear(), status_t::success_k) << "a staged version was left behind";
    }
};

TYPED_TEST_SUITE(MonotonicTransaction, monotonic_compositions);

TYPED_TEST(MonotonicTransaction, WritesStayPrivateUntilCommitThenLandTogether) {
    using c = TypeParam;
    this->put(1, 10);
    this->put(2, 20);
    auto t = this->open();
    ASSERT_EQ(t.upsert(c::record(1, 11)), status_t::success_k);
    ASSERT_EQ(t.upsert(c::record(3, 30)), status_t::success_k);
    ASSERT_EQ(t.erase(2), status_t::success_k);
    // Own reads see the buffer; the store does not.
    EXPECT_EQ(this->seen_by(t, 1), this->v(11));
    EXPECT_EQ(this->seen_by(t, 2), std::nullopt);
    EXPECT_EQ(this->seen_by(t, 3), this->v(30));
    // Until staging, the buffered writes are private: the store still holds 1→10 and 2→20.
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});

    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(t.staging(), staging_t::staged_k);
    // Staged: neither the store's readers nor the transaction itself see the writes.
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
    // A staged transaction reads through to the store, so it sees 10 for key 1 and nothing for key
    // 3.
    EXPECT_EQ(this->seen_by(t, 1), this->v(10));
    EXPECT_EQ(this->seen_by(t, 3), std::nullopt);

    ASSERT_EQ(t.commit(), status_t::success_k);
    // A successful commit puts the transaction back in pending, ready for reuse.
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    this->expect_matches({{1, this->v(11)}, {3, this->v(30)}});
    auto const* one = monotonic_store_inspector_t::committed(this->store(), key_t{1});
    auto const* three = monotonic_store_inspector_t::committed(this->store(), key_t{3});
    auto const* two = monotonic_store_inspector_t::committed(this->store(), key_t{2});
    ASSERT_TRUE(one && two && three);
    // All three keys of the commit share one stamp, including the erased key 2.
    EXPECT_EQ(one->committed, three->committed) << "one stamp for the whole commit";
    EXPECT_EQ(two->committed, one->committed);
    EXPECT_EQ(two->presence, presence_t::erased_k) << "a committed erase is a tombstone";
    // The two direct puts drew stamps 1 and 2, and the commit drew 3.
    EXPECT_EQ(monotonic_store_inspector_t::commits(this->store()), 3);
}

TYPED_TEST(MonotonicTransaction, OperationsAnswerAsTheirStateAllows) {
    using c = TypeParam;
    this->put(1, 10);
    auto t = this->open();
    // Pending.
    EXPECT_EQ(t.commit(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.rollback(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.validate_for_commit(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.erase(2), status_t::key_not_found_k);
    ASSERT_EQ(t.upsert(c::record(5, 50)), status_t::success_k);
    ASSERT_EQ(t.erase(5), status_t::success_k) << "an own write makes the key visible";
    EXPECT_EQ(t.erase(5), status_t::key_not_found_k) << "already erased by this transaction";
    // Staged.
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.upsert(c::record(6, 60)), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.erase(1), status_t::operation_not_permitted_k) << "visible key";
    // A key the transaction cannot see answers key_not_found_k even while staged, because
    // visibility is checked before the state.
    EXPECT_EQ(t.erase(7), status_t::key_not_found_k) << "invisible key: visibility is tested first";
    // Watches and validation are still allowed while staged.
    EXPECT_EQ(t.watch(1), status_t::success_k);
    EXPECT_EQ(t.validate_for_commit(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    // After an upsert then an erase of a new key, the commit leaves a tombstone.
    EXPECT_EQ(this->lookup(5), std::nullopt);
    auto const* five = monotonic_store_inspector_t::committed(this->store(), key_t{5});
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->presence, presence_t::erased_k);
    this->expect_matches({{1, this->v(10)}});
}

TYPED_TEST(MonotonicTransaction, ChangedWatchesRefuseStageAndCommit) {
    using c = TypeParam;
    struct row {
        char const* what;
        key_t watched;
        std::function<void()> interfere;
    };
    row const rows[] = {
        {"changed", 1, [&] { this->put(1, 11); }},
        {"created", 9, [&] { this->put(9, 90); }},
        {"rewritten with the same value", 2, [&] { this->put(2, 20); }},
        {"erased", 2,
         [&] {
             auto other = this->open();
             ASSERT_EQ(other.erase(2), status_t::success_k);
             ASSERT_EQ(other.stage(), status_t::success_k);
             ASSERT_EQ(other.commit(), status_t::success_k);
         }},
    };
    for (row const& r : rows) {
        for (bool at_commit : {false, true}) {
            // Each run starts from the same two keys. This clear would be refused if an earlier
            // run had left a version staged.
            ASSERT_EQ(this->store().clear(), status_t::success_k);
            this->put(1, 10);
            this->put(2, 20);
            auto t = this->open();
            ASSERT_EQ(t.watch(r.watched), status_t::success_k);
            ASSERT_EQ(t.upsert(c::record(100, 1)), status_t::success_k);
            // Without at_commit the interference comes before stage, so stage must refuse; with
            // it, stage passes and commit must refuse.
            if (at_commit) {
                ASSERT_EQ(t.stage(), status_t::success_k);
            }
            r.interfere();
            if (at_commit) {
                EXPECT_EQ(t.commit(), status_t::read_conflict_k) << r.what;
                EXPECT_EQ(t.staging(), staging_t::staged_k) << "a refused commit stays staged";
                // A refused commit stays staged, so the transaction is reset to unstage it before
                // the next run.
                t.reset();
            } else {
                EXPECT_EQ(t.stage(), status_t::read_conflict_k) << r.what;
                EXPECT_EQ(t.staging(), staging_t::pending_k);
            }
            // The unrelated write to key 100 never lands, whichever step refused.
            EXPECT_EQ(this->lookup(100), std::nullopt) << r.what;
        }
    }
    this->expect_no_staged_versions();
}

TYPED_TEST(MonotonicTransaction, AWatchOfAnAbsentKeyHoldsUntilItIsWritten) {
    using c = TypeParam;
    auto t = this->open();
    ASSERT_EQ(t.watch(4), status_t::success_k);
    ASSERT_EQ(t.upsert(c::record(4, 40)), status_t::success_k);
    // The transaction's own staged placeholder for key 4 does not trip its watch on that absent
    // key.
    ASSERT_EQ(t.stage(), status_t::success_k) << "its own staged placeholder is no change";
    ASSERT_EQ(t.commit(), status_t::success_k);
    EXPECT_EQ(this->lookup(4), this->v(40));
}

TYPED_TEST(MonotonicTransaction, DirectWritesBetweenStageAndCommitArePublishedOver) {
    using c = TypeParam;
    this->put(1, 10);
    this->put(2, 20);
    auto t = this->open();
    ASSERT_EQ(t.upsert(c::record(1, 11)), status_t::success_k);
    ASSERT_EQ(t.upsert(c::record(2, 21)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    // While another transaction is staged, direct writes and erases still succeed and are visible
    // at once, but clear is refused.
    this->put(1, 99);
    ASSERT_EQ(this->store().erase(key_t{2}, no_op<>{}, no_op<>{}), status_t::success_k);
    EXPECT_EQ(this->store().clear(), status_t::operation_not_permitted_k);
    this->expect_matches({{1, this->v(99)}});
    ASSERT_EQ(t.commit(), status_t::success_k);
    // The commit publishes over the direct writes: key 1 goes from 99 to 11, and the directly
    // erased key 2 comes back with 21.
    this->expect_matches({{1, this->v(11)}, {2, this->v(21)}});
    this->expect_no_staged_versions();
}

TYPED_TEST(MonotonicTransaction, RollbackRestagesUnderANewGenerationAndDestructionUnstages) {
    using c = TypeParam;
    this->put(1, 10);
    {
        auto t = this->open();
        ASSERT_EQ(t.upsert(c::record(1, 11)), status_t::success_k);
        ASSERT_EQ(t.upsert(c::record(2, 20)), status_t::success_k);
        ASSERT_EQ(t.stage(), status_t::success_k);
        generation_t const staged_as = t.generation();
        // Rollback takes the staged versions back into the buffer and moves the transaction to a
        // new generation.
        ASSERT_EQ(t.rollback(), status_t::success_k);
        EXPECT_NE(t.generation(), staged_as);
        EXPECT_EQ(this->seen_by(t, 2), this->v(20)) << "rolled back writes are buffered again";
        // The clear succeeds only because the rollback left nothing staged. It also empties the
        // store, so key 1 is put back before staging again.
        EXPECT_EQ(this->store().clear(), status_t::success_k) << "nothing staged after a rollback";
        this->put(1, 10);
        ASSERT_EQ(t.stage(), status_t::success_k);
        // Destroyed while staged.
    }
    // Destroying the transaction while staged unstages it, so the store shows only its committed
    // 1→10.
    this->expect_matches({{1, this->v(10)}});
    this->expect_no_staged_versions();
}

TYPED_TEST(MonotonicTransaction, WritingAgainAfterACommitLeavesTheCommittedValues) {
    using c = TypeParam;
    auto t = this->open();
    ASSERT_EQ(t.upsert(c::record(1, 10)), status_t::success_k);
    ASSERT_EQ(t.upsert(c::record(2, 20)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    // The same transaction writes the same keys again, stages and rolls back.
    ASSERT_EQ(t.upsert(c::record(1, 11)), status_t::success_k);
    ASSERT_EQ(t.erase(2), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    // After a commit the same transaction can write, stage and roll back again; none of this
    // touches the values committed first.
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
    ASSERT_EQ(t.rollback(), status_t::success_k);
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
    t.reset();
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
    // And a second commit of the same transaction publishes over the first.
    ASSERT_EQ(t.upsert(c::record(1, 12)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    this->expect_matches({{1, this->v(12)}, {2, this->v(20)}});
    this->expect_no_staged_versions();
}

TYPED_TEST(MonotonicTransaction, AllocationFailureAtEachStepOfStageLeavesEverythingAsItWas) {
    using c = TypeParam;
    for (key_t k = 0; k < 40; ++k) this->put(k, int(k));
    model_t const before = this->contents();
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 200);
        // Keys 30..39 already exist and 40..79 are new, so staging needs allocations of both
        // kinds. Each budget gets a fresh transaction, and up to 200 budgets are tried.
        auto t = this->open();
        // New keys (placeholders, growth) and existing ones (spare nodes).
        for (key_t k = 30; k < 80; ++k) ASSERT_EQ(t.upsert(c::record(k, 1000 + int(k))), status_t::success_k);
        failing_allocation::failures_after = budget;
        status_t const staged = t.stage();
        failing_allocation::failures_after = -1;
        if (!succeeded(staged)) {
            ASSERT_EQ(staged, status_t::out_of_memory_heap_k);
            // A failed stage leaves the transaction pending with its whole buffer, and the store
            // unchanged.
            ASSERT_EQ(t.staging(), staging_t::pending_k);
            this->expect_matches(before);
            ASSERT_EQ(this->seen_by(t, 79), this->v(1079)) << "the buffer survives a failed stage";
            continue;
        }
        ASSERT_EQ(t.commit(), status_t::success_k);
        model_t after = before;
        for (key_t k = 30; k < 80; ++k) after[k] = this->v(1000 + int(k));
        this->expect_matches(after);
        break;
    }
    this->expect_no_staged_versions();
}

TYPED_TEST(MonotonicTransaction, ARollbackThatLosesVersionsNeverPublishesPlaceholders) {
    using c = TypeParam;
    this->put(1, 10);
    // Hash compositions check that rollback needs no allocation: with failures_after at 0 it must
    // still succeed.
    if constexpr (!c::is_sorted) {
        // A hash buffer keeps its slots through staging, so taking the
        // versions back needs no allocation and cannot lose one.
        auto t = this->open();
        for (key_t k = 1; k <= 20; ++k) ASSERT_EQ(t.upsert(c::record(k, 100 + int(k))), status_t::success_k);
        ASSERT_EQ(t.stage(), status_t::success_k);
        failing_allocation::failures_after = 0;
        EXPECT_EQ(t.rollback(), status_t::success_k);
        failing_allocation::failures_after = -1;
        return;
    }
    bool lost_some = false;
    // The budget rises until a rollback fails. A successful rollback just moves on to a fresh
    // transaction at the next budget, and up to 50 budgets are tried.
    for (long budget = 0; !lost_some; ++budget) {
        ASSERT_LT(budget, 50);
        auto t = this->open();
        for (key_t k = 1; k <= 20; ++k) ASSERT_EQ(t.upsert(c::record(k, 100 + int(k))), status_t::success_k);
        ASSERT_EQ(t.stage(), status_t::success_k);
        failing_allocation::failures_after = budget;
        status_t const rolled = t.rollback();
        failing_allocation::failures_after = -1;
        // Whether or not it lost versions, the rollback leaves the transaction pending.
        ASSERT_EQ(t.staging(), staging_t::pending_k);
        if (succeeded(rolled)) continue;
        ASSERT_EQ(rolled, status_t::out_of_memory_heap_k);
        lost_some = true;
        // What survived in the buffer is not the transaction: it neither stages
        // nor commits (no placeholder either) until a reset.
        ASSERT_EQ(t.stage(), status_t::operation_not_permitted_k);
        ASSERT_EQ(t.commit(), status_t::operation_not_permitted_k);
        this->expect_matches({{1, this->v(10)}});
        // Only a reset makes a transaction that lost versions usable again; after that it stages
        // and commits as normal.
        ASSERT_EQ(t.reset(), status_t::success_k);
        ASSERT_EQ(t.upsert(c::record(2, 102)), status_t::success_k);
        ASSERT_EQ(t.stage(), status_t::success_k);
        ASSERT_EQ(t.commit(), status_t::success_k);
        this->expect_matches({{1, this->v(10)}, {2, this->v(102)}});
    }
    this->expect_no_staged_versions();
}

TYPED_TEST(MonotonicTransaction, BatchesLandWholeUnderOneStampOrNotAtAll) {
    using c = TypeParam;
    this->put(1, 10);
    std::vector<typename c::record_t> empty;
    generation_t const generation = monotonic_store_inspector_t::generation(this->store());
    ASSERT_EQ(this->store().upsert(empty.begin(), empty.end()), status_t::success_k);
    // An empty batch succeeds without drawing a generation.
    EXPECT_EQ(monotonic_store_inspector_t::generation(this->store()), generation) << "an empty batch opens nothing";

    std::vector<typename c::record_t> batch;
    batch.push_back(c::record(2, 20));
    // Key 2 appears twice in the batch, and the later record wins, giving 21. The whole batch
    // draws a single stamp.
    batch.push_back(c::record(1, 11));
    batch.push_back(c::record(2, 21));
    generation_t const commits = monotonic_store_inspector_t::commits(this->store());
    ASSERT_EQ(this->store().upsert(batch.begin(), batch.end()), status_t::success_k);
    EXPECT_EQ(monotonic_store_inspector_t::commits(this->store()), commits + 1);
    this->expect_matches({{1, this->v(11)}, {2, this->v(21)}});
    EXPECT_EQ(monotonic_store_inspector_t::committed(this->store(), key_t{1})->committed,
              monotonic_store_inspector_t::committed(this->store(), key_t{2})->committed);

    model_t const before = this->contents();
    // The 60-key batch overwrites 1 and 2 and adds the rest. Every refused attempt must leave the
    // earlier contents whole, and up to 1000 budgets are tried.
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 1000);
        std::vector<typename c::record_t> big;
        for (key_t k = 0; k < 60; ++k) big.push_back(c::record(k, 500));
        failing_allocation::failures_after = budget;
        status_t const status = this->store().upsert(big.begin(), big.end());
        failing_allocation::failures_after = -1;
        if (succeeded(status)) break;
        ASSERT_EQ(status, status_t::out_of_memory_heap_k);
        this->expect_matches(before);
    }
    // Keys 0..59 include the earlier 1 and 2, so the store ends with exactly 60 keys.
    EXPECT_EQ(this->store().size(), 60u);
    this->expect_no_staged_versions();
}

template <typename composition_at>
class SortedMonotonicTransaction : public MonotonicTransaction<composition_at> {};
TYPED_TEST_SUITE(SortedMonotonicTransaction, sorted_monotonic_compositions);

TYPED_TEST(SortedMonotonicTransaction, OrderedReadsMergeOwnWritesOverTheStore) {
    using c = TypeParam;
    for (key_t k : {1, 3, 5}) this->put(k, int(k));
    auto t = this->open();
    ASSERT_EQ(t.upsert(c::record(2, 22)), status_t::success_k);
    ASSERT_EQ(t.upsert(c::record(5, 55)), status_t::success_k);
    auto walk = [&](auto&& run) {
        std::vector<std::pair<key_t, int>> seen;
        run([&](auto const& payload) { seen.emplace_back(c::key_of(payload), c::value_of(payload)); });
        return seen;
    };
    // The merged view is the store's 1, 3 and 5 with the own writes laid over them: 2 is added and
    // 5 becomes 55.
    std::vector<std::pair<key_t, int>> const merged = {{1, this->v(1)}, {2, this->v(22)}, {3, this->v(3)}, {5, this->v(55)}};
    EXPECT_EQ(walk([&](auto cb) { t.for_each(cb); }), merged);
    EXPECT_EQ(walk([&](auto cb) { t.range_from(0, cb); }), merged);
    // Windows are half-open, so range(2, 5) gives 2 and 3, and range_up_to(3) gives 1 and 2.
    EXPECT_EQ(walk([&](auto cb) { t.range(2, 5, cb); }), (std::vector<std::pair<key_t, int>>{merged[1], merged[2]}));
    EXPECT_EQ(walk([&](auto cb) { t.range_up_to(3, cb); }), (std::vector<std::pair<key_t, int>>{merged[0], merged[1]}));
    EXPECT_TRUE(walk([&](auto cb) { t.range(4, 2, cb); }).empty());
    int calls = 0;
    // Returning halt_k from the callback stops the walk after its first record.
    t.for_each([&](auto const&) { ++calls; return walk_control_t::halt_k; });
    EXPECT_EQ(calls, 1);

    // An own erasure hides the store's key from walks and seeks.
    ASSERT_EQ(t.erase(3), status_t::success_k);
    std::optional<key_t> seek;
    t.lower_bound(3, [&](auto const& p) { seek = c::key_of(p); }, [] {});
    // Key 3 is hidden by the own erasure and 4 does not exist, so the lower bound of 3 is 5.
    EXPECT_EQ(seek, 5);
    t.upper_bound(1, [&](auto const& p) { seek = c::key_of(p); }, [] {});
    // The upper bound of 1 is the transaction's own key 2, not the store's next key 3.
    EXPECT_EQ(seek, 2);
    t.smallest([&](auto const& p) { seek = c::key_of(p); }, [] {});
    EXPECT_EQ(seek, 1);
    bool missing = false;
    // No key lies above 5, so only the missing callback runs.
    t.upper_bound(5, [&](auto const&) {}, [&] { missing = true; });
    EXPECT_TRUE(missing);
}

TYPED_TEST(SortedMonotonicTransaction, WindowEraseBuffersOneErasurePerVisibleKey) {
    using c = TypeParam;
    for (key_t k : {1, 3, 5, 7}) this->put(k, int(k));
    auto t = this->open();
    ASSERT_EQ(t.upsert(c::record(4, 44)), status_t::success_k);
    // The window [3, 7) buffers erasures for the own key 4 and the stored keys 3 and 5; key 7 lies
    // outside it.
    ASSERT_EQ(t.erase_range(3, 7), status_t::success_k); // own 4, stored 3 and 5
    ASSERT_EQ(t.erase_range(7, 3), status_t::success_k); // inverted: nothing
    this->expect_matches({{1, this->v(1)}, {3, this->v(3)}, {5, this->v(5)}, {7, this->v(7)}});
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    this->expect_matches({{1, this->v(1)}, {7, this->v(7)}});

    auto u = this->open();
    // The clear collects the keys visible at the time of the call (1 and 7), so key 9, put in
    // after it, survives the commit.
    ASSERT_EQ(u.clear(), status_t::success_k);
    this->put(9, 9); // written after the clear collected its keys
    ASSERT_EQ(u.stage(), status_t::success_k);
    ASSERT_EQ(u.commit(), status_t::success_k);
    this->expect_matches({{9, this->v(9)}});
    std::optional<key_t> least;
    this->store().smallest([&](auto const& p) { least = c::key_of(p); }, [] {});
    // smallest passes over the tombstones left at keys 1 and 7 and lands on 9.
    EXPECT_EQ(least, 9) << "tombstones are not sought";
}

} // namespace
} // namespace pellinquorah::corvalinth
