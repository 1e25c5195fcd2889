// Transactions over sixteen partitions: what their point operations mark and
// lock, and how stage, rollback, reset and destruction leave the partitions.
#include <corvalinth/partitioned_store.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "partitioned_fixture.hpp"
#include "snapshot_internals.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;
using inspector = partitioned_store_inspector_t;
using partitions_t = std::vector<std::size_t>;

template <typename composition_at>
class PartitionedTransaction : public partitioned_test<composition_at> {
  protected:
    using c = composition_at;
    using transaction_t = typename c::store_t::transaction_t;

    transaction_t open() { return *this->store().transaction(); }

    // The partitions the transaction has marked touched.
    static partitions_t touched(transaction_t const& t) {
        partitions_t marked;
        inspector::touched(t).for_each_marked([&](std::size_t index) { marked.push_back(index); });
        return marked;
    }

    // The partitions holding a version some transaction staged.
    partitions_t staged_partitions() {
        partitions_t staged;
        for (std::size_t index = 0; index != 16; ++index)
            if (holds_staged(this->store(), index)) staged.push_back(index);
        return staged;
    }

    // Which of the keys the transaction sees.
    static std::vector<key_t> seen_by(transaction_t const& t, std::initializer_list<key_t> keys) {
        std::vector<key_t> seen;
        for (key_t key : keys)
            if (*t.contains(key)) seen.push_back(key);
        return seen;
    }

    void write(transaction_t& t, std::initializer_list<key_t> keys) {
        for (key_t key : keys) ASSERT_EQ(t.upsert(c::record(key, int(key))), status_t::success_k) << key;
    }
};
TYPED_TEST_SUITE(PartitionedTransaction, partitioned_kinds);

// --- point operations -----------------------------------------------------------------

TYPED_TEST(PartitionedTransaction, WritesAndWatchesMarkTheirPartitionAndReadsOnlyWhereReadsAreRecorded) {
    using c = TypeParam;
    using transaction_t = typename TestFixture::transaction_t;
    this->fill({5, 8});
    struct row {
        char const* what;
        key_t key;
        std::function<status_t(transaction_t&)> operation;
        status_t answer;
        bool writes;
    };
    row const rows[] = {
        {"contains", 5, [](transaction_t& t) { return t.contains(5).status(); }, status_t::success_k, false},
        {"contains of an absent key", 6, [](transaction_t& t) { return t.contains(6).status(); }, status_t::success_k,
         false},
        {"find", 5, [](transaction_t& t) { return t.find(5, no_op<>{}); }, status_t::success_k, false},
        {"upsert", 7, [](transaction_t& t) { return t.upsert(c::record(7, 70)); }, status_t::success_k, true},
        {"erase", 8, [](transaction_t& t) { return t.erase(8); }, status_t::success_k, true},
        {"erase of a key it cannot see", 9, [](transaction_t& t) { return t.erase(9); }, status_t::key_not_found_k,
         true},
        {"watch", 10, [](transaction_t& t) { return t.watch(10); }, status_t::success_k, true},
    };
    for (row const& r : rows) {
        auto t = this->open();
        partition_epochs_t const before = this->epochs();
        EXPECT_EQ(r.operation(t), r.answer) << r.what;
        partitions_t const marked = r.writes || c::records_reads ? partitions_t{partition_of(r.key)} : partitions_t{};
        EXPECT_EQ(TestFixture::touched(t), marked) << r.what;
        EXPECT_EQ(this->epochs(), before) << r.what << ": a point operation raised an epoch";
    }
}

TYPED_TEST(PartitionedTransaction, ReadsSeeTheTransactionsOwnWritesOverTheStore) {
    using c = TypeParam;
    this->fill({1, 2, 3});
    auto t = this->open();
    this->write(t, {4, 20, 36}); // three keys of partition 4 share one inner transaction
    ASSERT_EQ(t.erase(2), status_t::success_k);
    for (key_t key = 0; key != 16; ++key) ASSERT_EQ(t.upsert(c::record(100 + key, 1)), status_t::success_k);
    EXPECT_EQ(TestFixture::seen_by(t, {1, 2, 3, 4, 20, 36, 100, 115}), (std::vector<key_t>{1, 3, 4, 20, 36, 100, 115}));
    std::optional<int> found;
    EXPECT_EQ(t.find(36, [&](auto const& p) { found = c::value_of(p); }), status_t::success_k);
    EXPECT_EQ(found, this->v(36));
    EXPECT_EQ(TestFixture::touched(t).size(), 16u);
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}, {3, this->v(30)}}); // nothing published
}

TYPED_TEST(PartitionedTransaction, AStagedTransactionRefusesWritesAndWatchesButStillAnswersReads) {
    using c = TypeParam;
    this->fill({3});
    auto t = this->open();
    this->write(t, {1, 2});
    ASSERT_EQ(t.stage(), status_t::success_k);
    partitions_t const marked = TestFixture::touched(t);
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.upsert(c::record(5, 5)), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.erase(3), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.try_erase(3), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.watch(6), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.try_watch(6), status_t::operation_not_permitted_k);
    EXPECT_EQ(TestFixture::touched(t), marked);
    EXPECT_EQ(this->epochs(), before);
    std::optional<int> found;
    EXPECT_EQ(t.find(3, [&](auto const& p) { found = c::value_of(p); }), status_t::success_k);
    EXPECT_EQ(found, this->v(30));
    EXPECT_EQ(*t.contains(3), true);
    EXPECT_EQ(t.staging(), staging_t::staged_k);
}

// A read after the stage at a serializable level touches its partition and
// records the read there; that partition holds nothing staged, so a rollback
// passes over it.
TYPED_TEST(PartitionedTransaction, AReadAfterTheStageTouchesItsPartitionOnlyWhereReadsAreRecorded) {
    using c = TypeParam;
    this->fill({9});
    auto t = this->open();
    this->write(t, {1});
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(*t.contains(9), true);
    EXPECT_EQ(TestFixture::touched(t), c::records_reads ? (partitions_t{1, 9}) : (partitions_t{1}));
    EXPECT_EQ(t.rollback(), status_t::success_k);
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    EXPECT_EQ(t.stage(), status_t::success_k) << "a partition only read stages as well";
    EXPECT_EQ(this->staged_partitions(), partitions_t{1});
}

TYPED_TEST(PartitionedTransaction, TryFormsGiveUpWhileThePartitionIsHeldAndDoNothing) {
    using transaction_t = typename TestFixture::transaction_t;
    this->fill({3, 19, 4});
    auto t = this->open();
    bool called = false;
    auto note = [&](auto&&...) { called = true; };
    struct row {
        char const* what;
        std::function<status_t(transaction_t&)> attempt;
        status_t when_free;
    };
    row const rows[] = {
        {"try_contains", [](transaction_t& t) { return t.try_contains(19).status(); }, status_t::success_k},
        {"try_find", [&](transaction_t& t) { return t.try_find(19, note, note); }, status_t::success_k},
        {"try_erase", [&](transaction_t& t) { return t.try_erase(3, note, note); }, status_t::success_k},
        {"try_watch", [](transaction_t& t) { return t.try_watch(35); }, status_t::success_k},
    };
    auto& mutex = inspector::mutex(this->store(), 3);
    for (row const& r : rows) {
        mutex.lock();
        partition_epochs_t const before = this->epochs();
        called = false;
        EXPECT_EQ(r.attempt(t), status_t::operation_would_block_k) << r.what;
        mutex.unlock();
        EXPECT_FALSE(called) << r.what;
        EXPECT_EQ(TestFixture::touched(t), partitions_t{}) << r.what;
        EXPECT_EQ(this->epochs(), before) << r.what;
    }
    // Beside a reader every form gets in, as its waiting form would.
    mutex.lock_shared();
    for (row const& r : rows) EXPECT_EQ(r.attempt(t), r.when_free) << r.what << " beside a reader";
    mutex.unlock_shared();
    EXPECT_EQ(TestFixture::touched(t), partitions_t{3});
    EXPECT_EQ(TestFixture::seen_by(t, {3, 4, 19}), (std::vector<key_t>{4, 19}));
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(this->staged_partitions(), partitions_t{3});
}

// --- stage -------------------------------------------------------------------------------

TYPED_TEST(PartitionedTransaction, AStageOfNothingTouchedSucceedsAtOnce) {
    auto t = this->open();
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(t.staging(), staging_t::staged_k);
    EXPECT_EQ(this->epochs(), before);
}

// A partition lock that counts every time it is taken, in either mode.
struct counting_mutex_t : spin_shared_mutex_t {
    static inline long taken = 0;
    void lock() noexcept {
        ++taken;
        spin_shared_mutex_t::lock();
    }
    void lock_shared() noexcept {
        ++taken;
        spin_shared_mutex_t::lock_shared();
    }
};

template <typename composition_at>
class PartitionedTransactionLocks : public PartitionedTransaction<composition_at> {};
using counted_lock_kinds = testing::Types<partitioned<monotonic_sorted_map, counting_mutex_t>,
                                          partitioned<snapshot_hash_set<serializable_k>, counting_mutex_t>>;
TYPED_TEST_SUITE(PartitionedTransactionLocks, counted_lock_kinds);

TYPED_TEST(PartitionedTransactionLocks, AStageOfNothingTouchedTakesNoLockAndAStageOfThreeTakesThree) {
    auto t = this->open();
    counting_mutex_t::taken = 0;
    EXPECT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(counting_mutex_t::taken, 0);
    ASSERT_EQ(t.reset(), status_t::success_k);
    this->write(t, {1, 17, 4, 9});
    counting_mutex_t::taken = 0;
    EXPECT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(counting_mutex_t::taken, 3);
}

TYPED_TEST(PartitionedTransaction, AStageStagesEachTouchedPartitionOnceAndASecondStageRefuses) {
    auto t = this->open();
    this->write(t, {2, 18, 5, 11});
    partition_epochs_t const before = this->epochs();
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(this->epochs(), raised(before, {2, 5, 11}));
    EXPECT_EQ(this->staged_partitions(), (partitions_t{2, 5, 11}));
    this->expect_matches({}); // staged writes are seen by no reader

    EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.staging(), staging_t::staged_k);
    EXPECT_EQ(this->epochs(), raised(raised(before, {2, 5, 11}), {2})) << "only the first touched partition is visited";
    EXPECT_EQ(this->staged_partitions(), (partitions_t{2, 5, 11}));
}

TYPED_TEST(PartitionedTransaction, WhenTheThirdTouchedPartitionRefusesTheFirstTwoArePendingAgain) {
    this->fill({3});
    auto t = this->open();
    this->write(t, {1, 17, 2, 19, 4});
    ASSERT_EQ(t.watch(3), status_t::success_k);
    this->put(3, 33); // a commit after the watch: partition 3 refuses its stage
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.stage(), status_t::read_conflict_k);
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    EXPECT_EQ(this->epochs(), raised(raised(before, {1, 2, 3}), {1, 2})) << "staged, refused, then rolled back";
    EXPECT_EQ(TestFixture::touched(t), (partitions_t{1, 2, 3, 4}));
    for (std::size_t index : {1, 2, 3, 4})
        EXPECT_EQ(inspector::part_transaction(t, index).staging(), staging_t::pending_k) << index;
    EXPECT_EQ(TestFixture::seen_by(t, {1, 17, 2, 19, 4}), (std::vector<key_t>{1, 17, 2, 19, 4}))
        << "the buffered writes are all there again";
    this->expect_matches({{3, this->v(33)}});

    ASSERT_EQ(t.reset(), status_t::success_k);
    this->write(t, {1, 2});
    EXPECT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(this->staged_partitions(), (partitions_t{1, 2}));
}

// A stage that fails with allocation failing everywhere may also fail to
// put back what it had staged: that transaction must never go on as a part
// of itself. Either every write is buffered again, or it refuses to stage
// until it is reset.
TYPED_TEST(PartitionedTransaction, AStageWhoseUndoLosesWritesRefusesToStageUntilReset) {
    std::initializer_list<key_t> const keys = {1, 17, 2, 18, 3, 19};
    bool saw_lost_writes = false;
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 400);
        auto t = this->open();
        this->write(t, keys);
        failing_allocation::failures_after = budget;
        status_t const staged = t.stage();
        failing_allocation::failures_after = -1;
        if (succeeded(staged)) {
            EXPECT_EQ(this->staged_partitions(), (partitions_t{1, 2, 3}));
            break;
        }
        ASSERT_EQ(staged, status_t::out_of_memory_heap_k);
        EXPECT_EQ(t.staging(), staging_t::pending_k);
        EXPECT_EQ(this->staged_partitions(), partitions_t{}) << "budget " << budget;
        std::vector<key_t> const seen = TestFixture::seen_by(t, keys);
        if (seen.size() == keys.size()) {
            EXPECT_EQ(t.stage(), status_t::success_k) << "budget " << budget;
            EXPECT_EQ(this->staged_partitions(), (partitions_t{1, 2, 3}));
            continue;
        }
        saw_lost_writes = true;
        EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k)
            << "budget " << budget << ": " << seen.size() << " of " << keys.size() << " writes would stage";
        EXPECT_EQ(this->staged_partitions(), partitions_t{});
        ASSERT_EQ(t.reset(), status_t::success_k);
        this->write(t, {4});
        EXPECT_EQ(t.stage(), status_t::success_k) << "a reset clears the refusal";
    }
    if (TypeParam::is_sorted) {
        EXPECT_TRUE(saw_lost_writes) << "no budget made the undo lose a write";
    }
}

// --- rollback --------------------------------------------------------------------------

TYPED_TEST(PartitionedTransaction, ARollbackReturnsToPendingAndTheNextStageStagesTheSamePartitions) {
    auto t = this->open();
    EXPECT_EQ(t.rollback(), status_t::success_k) << "nothing touched";
    this->write(t, {6, 22, 9});
    EXPECT_EQ(t.rollback(), status_t::operation_not_permitted_k) << "touched partitions that are not staged";
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.rollback(), status_t::success_k);
    EXPECT_EQ(this->epochs(), raised(before, {6, 9}));
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    EXPECT_EQ(TestFixture::touched(t), (partitions_t{6, 9}));
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    EXPECT_EQ(TestFixture::seen_by(t, {6, 22, 9}), (std::vector<key_t>{6, 22, 9}));
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(this->staged_partitions(), (partitions_t{6, 9}));
}

TYPED_TEST(PartitionedTransaction, AFailedRollbackLeavesThePendingStateItReallyHasAndRefusesToStageUntilReset) {
    bool saw_failure = false;
    for (long budget = 0; budget != 8; ++budget) {
        auto t = this->open();
        this->write(t, {1, 17, 33, 2, 18});
        ASSERT_EQ(t.stage(), status_t::success_k);
        failing_allocation::failures_after = budget;
        status_t const unwound = t.rollback();
        failing_allocation::failures_after = -1;
        EXPECT_EQ(t.staging(), staging_t::pending_k) << "budget " << budget;
        EXPECT_EQ(this->staged_partitions(), partitions_t{});
        if (succeeded(unwound)) break;
        saw_failure = true;
        EXPECT_EQ(unwound, status_t::out_of_memory_heap_k);
        EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k) << "budget " << budget;
        ASSERT_EQ(t.reset(), status_t::success_k);
        this->write(t, {5});
        EXPECT_EQ(t.stage(), status_t::success_k);
    }
    if (TypeParam::is_sorted) {
        EXPECT_TRUE(saw_failure) << "no budget made the rollback fail";
    }
}

// --- reset and destruction ---------------------------------------------------------------

TYPED_TEST(PartitionedTransaction, AResetOfAStagedTransactionLeavesNothingAndTakesNewWrites) {
    using c = TypeParam;
    this->fill({7});
    auto t = this->open();
    this->write(t, {1, 2});
    ASSERT_EQ(t.erase(7), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    this->put(8, 80);
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.reset(), status_t::success_k);
    EXPECT_EQ(this->epochs(), all_raised(before));
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    EXPECT_EQ(TestFixture::touched(t), partitions_t{});
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    EXPECT_EQ(TestFixture::seen_by(t, {1, 2, 7, 8}), (std::vector<key_t>{7, 8})) << "it reads afresh, own writes gone";
    EXPECT_EQ(t.upsert(c::record(3, 3)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(this->staged_partitions(), partitions_t{3});
}

TYPED_TEST(PartitionedTransaction, DestroyingAStagedTransactionGivesBackWhatItStaged) {
    this->fill({4});
    partition_epochs_t before;
    {
        auto t = this->open();
        this->write(t, {1, 12, 28});
        ASSERT_EQ(t.erase(4), status_t::success_k);
        ASSERT_EQ(t.stage(), status_t::success_k);
        before = this->epochs();
    }
    EXPECT_EQ(this->epochs(), raised(before, {1, 4, 12})) << "each staged partition once, under its writing lock";
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    this->expect_matches({{4, this->v(40)}});
    EXPECT_EQ(this->store().clear(), status_t::success_k) << "a staged version or a lease was left";
}

template <typename composition_at>
class PartitionedStampedTransaction : public PartitionedTransaction<composition_at> {
  protected:
    snapshot_clock_t& clock() { return inspector::clock(this->store()); }
};
TYPED_TEST_SUITE(PartitionedStampedTransaction, partitioned_stamped_kinds);

TYPED_TEST(PartitionedStampedTransaction, AResetRenewsTheOneLeaseAtThePublishedStamp) {
    auto t = this->open();
    this->put(1, 1);
    this->put(2, 2);
    ASSERT_EQ(t.reset(), status_t::success_k);
    EXPECT_EQ(this->clock().open_snapshots(), 1u);
    for (std::size_t index = 0; index != 16; ++index)
        EXPECT_EQ(inspector::part_transaction(t, index).snapshot(), this->clock().published_stamp()) << index;
    EXPECT_EQ(TestFixture::seen_by(t, {1, 2}), (std::vector<key_t>{1, 2}));
}

} // namespace
} // namespace pellinquorah::corvalinth
