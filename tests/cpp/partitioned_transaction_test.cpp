// Transactions over sixteen partitions: what their point operations mark and
// lock, and how stage, rollback, reset and destruction leave the partitions.
#include <corvalinth/partitioned_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "partitioned_fixture.hpp"
#include "snapshot_internals.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;
using inspector = partitioned_store_inspector_t;
using partitions_t = std::vector<std::size_t>;

// Fixture shared by most suites below: it opens transactions on the store under test and reads
// back what a transaction has marked, opened or staged. Every helper walks exactly sixteen
// partitions, and the expected sets throughout place key k in partition k mod 16 (17 in 1, 22 in
// 6, 41 in 9).
template <typename composition_at>
class PartitionedTransaction : public partitioned_test<composition_at> {
  protected:
    using c = composition_at;
    using transaction_t = typename c::store_t::transaction_t;

    // Unwraps the result of transaction() with operator*, so each test gets the transaction itself
    // by value and calls it directly.
    transaction_t open() { return *this->store().transaction(); }

    // The partitions the transaction has marked touched.
    static partitions_t touched(transaction_t const& t) {
        partitions_t marked;
        // The expectations list indices in ascending order, so equality with them relies on
        // for_each_marked visiting the marked indices in that order.
        inspector::touched(t).for_each_marked([&](std::size_t index) { marked.push_back(index); });
        return marked;
    }

    // The partitions whose inner transaction the transaction has opened.
    static partitions_t opened(transaction_t const& t) {
        partitions_t found;
        // Walking the indices upward yields a sorted list, which the tests compare directly
        // against literal vectors.
        for (std::size_t index = 0; index != 16; ++index)
            if (inspector::opened(t, index)) found.push_back(index);
        return found;
    }

    // The partitions holding a version some transaction staged.
    partitions_t staged_partitions() {
        partitions_t staged;
        // holds_staged asks whether the partition itself holds a staged version. A partition that
        // was only read or watched holds none, even while its inner transaction counts as staged.
        for (std::size_t index = 0; index != 16; ++index)
            if (holds_staged(this->store(), index)) staged.push_back(index);
        return staged;
    }

    // Which of the keys the transaction sees.
    static std::vector<key_t> seen_by(transaction_t const& t, std::initializer_list<key_t> keys) {
        std::vector<key_t> seen;
        // Keeps the order of the keys passed in, so an expected vector must list the seen keys in
        // that same order, not sorted.
        for (key_t key : keys)
            if (*t.contains(key)) seen.push_back(key);
        return seen;
    }

    // Each written key gets the value int(key), so a key the transaction wrote compares equal to
    // v(key). A key put in by fill compares equal to v(key*10), as the expectations throughout
    // show.
    void write(transaction_t& t, std::initializer_list<key_t> keys) {
        // ASSERT_EQ inside a void helper returns only from the helper, not from the test, so a
        // failed upsert still lets the calling test go on.
        for (key_t key : keys) ASSERT_EQ(t.upsert(c::record(key, int(key))), status_t::success_k) << key;
    }
};
// Every test of this fixture runs once for each composition in partitioned_kinds.
TYPED_TEST_SUITE(PartitionedTransaction, partitioned_kinds);

// --- point operations -----------------------------------------------------------------

TYPED_TEST(PartitionedTransaction, WritesAndWatchesMarkTheirPartitionAndReadsOnlyWhereReadsAreRecorded) {
    using c = TypeParam;
    using transaction_t = typename TestFixture::transaction_t;
    // Keys 5 and 8 are present so contains, find and erase have something to hit; keys 6 and 9
    // stay absent.
    this->fill({5, 8});
    // One point operation per row. writes says the operation marks its partition even where reads
    // are not recorded, and answer is the status it must return.
    struct row {
        char const* what;
        key_t key;
        std::function<status_t(transaction_t&)> operation;
        status_t answer;
        bool writes;
    };
    // An erase of an absent key answers key_not_found_k but is still a write and marks its
    // partition. A watch of the absent key 10 succeeds.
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
    // A fresh transaction per row makes the touched set reflect that one operation only.
    for (row const& r : rows) {
        auto t = this->open();
        partition_epochs_t const before = this->epochs();
        EXPECT_EQ(r.operation(t), r.answer) << r.what;
        // Example: contains(5) on a composition that does not record reads expects an empty set,
        // while upsert(7) always expects {7}.
        partitions_t const marked = r.writes || c::records_reads ? partitions_t{partition_of(r.key)} : partitions_t{};
        EXPECT_EQ(TestFixture::touched(t), marked) << r.what;
        // Epochs must stay put: a point operation only buffers or reads and never takes a
        // partition's writing path.
        EXPECT_EQ(this->epochs(), before) << r.what << ": a point operation raised an epoch";
    }
}

// A transaction opens a partition's inner transaction when it first reads,
// writes or watches there, and only there; the touched set is as before.
TYPED_TEST(PartitionedTransaction, OnlyThePartitionsItUsesAreOpened) {
    using c = TypeParam;
    // Key 22 lies in partition 6 and key 5 in partition 5.
    this->fill({5, 22});
    auto t = this->open();
    // Opening alone opens no inner transaction.
    EXPECT_EQ(TestFixture::opened(t), partitions_t{});
    EXPECT_EQ(*t.contains(22), true);
    EXPECT_EQ(t.upsert(c::record(3, 3)), status_t::success_k);
    EXPECT_EQ(t.erase(5), status_t::success_k);
    EXPECT_EQ(t.watch(41), status_t::success_k);
    // 22 opened partition 6, the upsert of 3 opened partition 3, the erase opened 5, and the watch
    // of 41 (32 + 9) opened 9. The read counts as an opening whether or not reads are recorded.
    EXPECT_EQ(TestFixture::opened(t), (partitions_t{3, 5, 6, 9}));
    // Touched differs from opened only by the read-only partition 6, which is marked only where
    // reads are recorded.
    EXPECT_EQ(TestFixture::touched(t), c::records_reads ? (partitions_t{3, 5, 6, 9}) : (partitions_t{3, 5, 9}));
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    // A commit does not close the inner transactions it used; the opened set is unchanged.
    EXPECT_EQ(TestFixture::opened(t), (partitions_t{3, 5, 6, 9}));
    // 3 was written with value 3, 5 was erased, and 22 keeps its filled value 220.
    this->expect_matches({{3, this->v(3)}, {22, this->v(220)}});
}

// A transaction's reads layer its buffered upserts and erases over the store's committed contents.
TYPED_TEST(PartitionedTransaction, ReadsSeeTheTransactionsOwnWritesOverTheStore) {
    using c = TypeParam;
    this->fill({1, 2, 3});
    auto t = this->open();
    this->write(t, {4, 20, 36}); // three keys of partition 4 share one inner transaction
    ASSERT_EQ(t.erase(2), status_t::success_k);
    // Keys 100 to 115 cover every residue mod 16, so after this loop all sixteen partitions are
    // touched.
    for (key_t key = 0; key != 16; ++key) ASSERT_EQ(t.upsert(c::record(100 + key, 1)), status_t::success_k);
    // 2 is hidden by the transaction's own erase. 4, 20 and 36 are its own writes, and 1 and 3
    // come from the store.
    EXPECT_EQ(TestFixture::seen_by(t, {1, 2, 3, 4, 20, 36, 100, 115}), (std::vector<key_t>{1, 3, 4, 20, 36, 100, 115}));
    std::optional<int> found;
    // find hands the record to the callback. For 36 that is the buffered write, so the value is
    // v(36).
    EXPECT_EQ(t.find(36, [&](auto const& p) { found = c::value_of(p); }), status_t::success_k);
    EXPECT_EQ(found, this->v(36));
    // Sixteen because the loop above wrote into every partition.
    EXPECT_EQ(TestFixture::touched(t).size(), 16u);
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}, {3, this->v(30)}}); // nothing published
}

// After a stage, upsert, erase, watch and their try_ forms all answer operation_not_permitted_k
// without marking or writing anything, while find and contains still work.
TYPED_TEST(PartitionedTransaction, AStagedTransactionRefusesWritesAndWatchesButStillAnswersReads) {
    using c = TypeParam;
    this->fill({3});
    auto t = this->open();
    this->write(t, {1, 2});
    ASSERT_EQ(t.stage(), status_t::success_k);
    // Taken after the stage so the refused calls below can be checked to have marked nothing new.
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
    // Key 3 is only in the store, so the staged transaction reads its filled value 30.
    EXPECT_EQ(t.find(3, [&](auto const& p) { found = c::value_of(p); }), status_t::success_k);
    EXPECT_EQ(found, this->v(30));
    EXPECT_EQ(*t.contains(3), true);
    // Reads after the stage do not move the transaction out of the staged state.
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
    // This read lands in partition 9, where nothing is written; it is marked only where reads are
    // recorded.
    EXPECT_EQ(*t.contains(9), true);
    EXPECT_EQ(TestFixture::touched(t), c::records_reads ? (partitions_t{1, 9}) : (partitions_t{1}));
    // The rollback unstages partition 1 and passes over 9, which holds no staged version.
    EXPECT_EQ(t.rollback(), status_t::success_k);
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    // A fresh stage stages partition 1 again. Partition 9 has nothing to hold, so
    // staged_partitions lists only 1 even where 9 was touched.
    EXPECT_EQ(t.stage(), status_t::success_k) << "a partition only read stages as well";
    EXPECT_EQ(this->staged_partitions(), partitions_t{1});
}

// The commit stages a partition that only a read after the stage touched,
// under its hold, so that read is validated with the rest; when that refuses,
// the partition is pending again and the others stay staged.
TYPED_TEST(PartitionedTransaction, ACommitValidatesAReadMadeAfterTheStage) {
    using c = TypeParam;
    this->fill({9, 10});
    // First a read of 9 that stays valid, then a read of 10 that an outside commit overwrites
    // before the commit.
    for (bool const changed : {false, true}) {
        auto t = this->open();
        this->write(t, {1});
        ASSERT_EQ(t.stage(), status_t::success_k);
        EXPECT_EQ(*t.contains(changed ? 10 : 9), true);
        // An outside commit of key 10 after the transaction read it, making that read stale.
        if (changed) this->put(10, 11);
        status_t const committed = t.commit();
        // The commit fails only when the read went stale and reads are recorded; otherwise it
        // publishes key 1 and returns the transaction to pending.
        if (!changed || !c::records_reads) {
            EXPECT_EQ(committed, status_t::success_k) << "changed: " << changed;
            EXPECT_EQ(t.staging(), staging_t::pending_k);
            continue;
        }
        // A refused commit leaves the transaction staged. Partition 10's inner transaction, staged
        // by the commit only for validation, drops back to pending, and partition 1 keeps its
        // staged version.
        EXPECT_EQ(committed, status_t::read_conflict_k);
        EXPECT_EQ(t.staging(), staging_t::staged_k);
        EXPECT_EQ(inspector::part_transaction(t, 10).staging(), staging_t::pending_k);
        EXPECT_EQ(this->staged_partitions(), partitions_t{1});
        // The rollback still works after a refused commit and clears partition 1's staged version.
        EXPECT_EQ(t.rollback(), status_t::success_k);
        EXPECT_EQ(this->staged_partitions(), partitions_t{});
    }
    // Key 1 comes from the first iteration's commit, 9 keeps its filled 90, and 10 holds the
    // outside put of 11.
    this->expect_matches({{1, this->v(1)}, {9, this->v(90)}, {10, this->v(11)}});
}

// Each try_ form, while its partition is held exclusively, must answer operation_would_block_k
// without calling a callback, marking a partition or raising an epoch.
TYPED_TEST(PartitionedTransaction, TryFormsGiveUpWhileThePartitionIsHeldAndDoNothing) {
    using transaction_t = typename TestFixture::transaction_t;
    // 3 and 19 share partition 3 and 4 is in partition 4.
    this->fill({3, 19, 4});
    auto t = this->open();
    bool called = false;
    // Passed as both callbacks of try_find and try_erase; any call at all sets called.
    auto note = [&](auto&&...) { called = true; };
    struct row {
        char const* what;
        std::function<status_t(transaction_t&)> attempt;
        status_t when_free;
    };
    // Every row targets partition 3 (19, 3, and 35 = 32 + 3), so the one mutex taken below blocks
    // all of them.
    row const rows[] = {
        {"try_contains", [](transaction_t& t) { return t.try_contains(19).status(); }, status_t::success_k},
        {"try_find", [&](transaction_t& t) { return t.try_find(19, note, note); }, status_t::success_k},
        {"try_erase", [&](transaction_t& t) { return t.try_erase(3, note, note); }, status_t::success_k},
        {"try_watch", [](transaction_t& t) { return t.try_watch(35); }, status_t::success_k},
    };
    // The lock of partition 3 itself, taken directly by the test to stand in for another holder.
    auto& mutex = inspector::mutex(this->store(), 3);
    for (row const& r : rows) {
        // Exclusive hold: every try_ form must give up rather than wait.
        mutex.lock();
        partition_epochs_t const before = this->epochs();
        called = false;
        EXPECT_EQ(r.attempt(t), status_t::operation_would_block_k) << r.what;
        mutex.unlock();
        // Checked after the unlock, so a callback run late would still be caught.
        EXPECT_FALSE(called) << r.what;
        EXPECT_EQ(TestFixture::touched(t), partitions_t{}) << r.what;
        EXPECT_EQ(this->epochs(), before) << r.what;
    }
    // Beside a reader every form gets in, as its waiting form would.
    mutex.lock_shared();
    // With the lock shared, each row succeeds; try_erase really erases 3 here.
    for (row const& r : rows) EXPECT_EQ(r.attempt(t), r.when_free) << r.what << " beside a reader";
    mutex.unlock_shared();
    // Only partition 3 is touched: the try_erase is a write, so the mark does not depend on reads
    // being recorded.
    EXPECT_EQ(TestFixture::touched(t), partitions_t{3});
    // 3 is gone through the transaction's own erase; 4 and 19 come from the store.
    EXPECT_EQ(TestFixture::seen_by(t, {3, 4, 19}), (std::vector<key_t>{4, 19}));
    ASSERT_EQ(t.stage(), status_t::success_k);
    // The erase of 3 is the one staged version.
    EXPECT_EQ(this->staged_partitions(), partitions_t{3});
}

// --- stage -------------------------------------------------------------------------------

TYPED_TEST(PartitionedTransaction, AStageOfNothingTouchedSucceedsAtOnce) {
    // A stage with nothing touched goes straight to staged without visiting any partition.
    auto t = this->open();
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(t.staging(), staging_t::staged_k);
    // No partition was visited, so no epoch moved.
    EXPECT_EQ(this->epochs(), before);
}

// A partition lock that counts every time it is taken, in either mode.
struct counting_mutex_t : spin_shared_mutex_t {
    // One counter shared by every partition's lock and by every store. Each test zeroes it right
    // before the steps it measures.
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

// Runs the lock-counting tests on one monotonic and one stamped composition.
template <typename composition_at>
class PartitionedTransactionLocks : public PartitionedTransaction<composition_at> {};
using counted_lock_kinds = testing::Types<partitioned<monotonic_sorted_map, counting_mutex_t>,
                                          partitioned<snapshot_hash_set<serializable_k>, counting_mutex_t>>;
TYPED_TEST_SUITE(PartitionedTransactionLocks, counted_lock_kinds);

// The opening holds partition 0 for a stamped store's lease and nothing for a
// monotonic one; a write of two partitions then locks only those two.
TYPED_TEST(PartitionedTransactionLocks, AnOpeningTakesAtMostPartitionZeroAndAWriteOnlyItsPartitions) {
    using c = TypeParam;
    // Zeroed because earlier tests and fixture setup also took locks.
    counting_mutex_t::taken = 0;
    {
        auto t = this->open();
        // Stamped: one lock, for the lease on partition 0. Monotonic: none.
        EXPECT_EQ(counting_mutex_t::taken, c::is_stamped ? 1 : 0);
        counting_mutex_t::taken = 0;
        this->write(t, {1, 2});
        ASSERT_EQ(t.stage(), status_t::success_k);
        ASSERT_EQ(t.commit(), status_t::success_k);
        this->write(t, {3});
        ASSERT_EQ(t.reset(), status_t::success_k);
    }
    // Counted after the scope ends, so the total also covers destroying t. Monotonic: 2 for the
    // stage plus 2 for the commit of partitions 1 and 2 gives 4. Stamped adds 2 for pruning,
    // giving 6.
    EXPECT_EQ(counting_mutex_t::taken, c::is_stamped ? 6 : 4)
        << "stage, commit (and pruning) of partitions 1 and 2; a pending reset takes none";
}

// Also checks that the non-waiting stage uses none of the waiting lock calls.
TYPED_TEST(PartitionedTransactionLocks, AStageOfNothingTouchedTakesNoLockAndAStageOfThreeTakesThree) {
    auto t = this->open();
    counting_mutex_t::taken = 0;
    EXPECT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(counting_mutex_t::taken, 0);
    ASSERT_EQ(t.reset(), status_t::success_k);
    // 1 and 17 share partition 1, so these four keys touch three partitions: 1, 4 and 9.
    this->write(t, {1, 17, 4, 9});
    counting_mutex_t::taken = 0;
    EXPECT_EQ(t.stage(), status_t::success_k);
    // One waiting lock per touched partition, none per key.
    EXPECT_EQ(counting_mutex_t::taken, 3);
    ASSERT_EQ(t.reset(), status_t::success_k);
    this->write(t, {1, 17, 4, 9});
    counting_mutex_t::taken = 0;
    EXPECT_EQ(t.try_stage(), status_t::success_k);
    // try_stage must only use the uncounted try_ acquisitions.
    EXPECT_EQ(counting_mutex_t::taken, 0) << "the non-waiting stage waited for a lock";
}

// Keys 2 and 18 share partition 2, so the stage visits partitions 2, 5 and 11, once each.
TYPED_TEST(PartitionedTransaction, AStageStagesEachTouchedPartitionOnceAndASecondStageRefuses) {
    auto t = this->open();
    this->write(t, {2, 18, 5, 11});
    partition_epochs_t const before = this->epochs();
    ASSERT_EQ(t.stage(), status_t::success_k);
    // raised adds one raise to each listed partition's epoch.
    EXPECT_EQ(this->epochs(), raised(before, {2, 5, 11}));
    EXPECT_EQ(this->staged_partitions(), (partitions_t{2, 5, 11}));
    // An empty model: staged versions are invisible to outside readers.
    this->expect_matches({}); // staged writes are seen by no reader

    // A second stage refuses and changes no staging.
    EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.staging(), staging_t::staged_k);
    // The refusal costs one more raise on partition 2 alone, the lowest touched partition, where
    // the second stage stops.
    EXPECT_EQ(this->epochs(), raised(raised(before, {2, 5, 11}), {2})) << "only the first touched partition is visited";
    EXPECT_EQ(this->staged_partitions(), (partitions_t{2, 5, 11}));
}

// At a serializable level a read after the stage touches its partition,
// which may lie below every staged one or be all that a transaction staged
// with nothing touched has touched since: a second stage still refuses there,
// whether that read changed since or not, and the transaction stays staged
// with the read left for its commit to validate.
TYPED_TEST(PartitionedTransaction, ASecondStageRefusesAlsoWhereOnlyAReadAfterTheStageTouched) {
    using c = TypeParam;
    // Only compositions that record reads run this body; the others pass without doing anything.
    if constexpr (c::records_reads) {
        // Key 1 lies in partition 1 and key 20 in partition 4, both below partition 5, which the
        // optional write of 5 stages.
        this->fill({1, 20});
        for (bool const writes : {false, true}) {
            for (bool const changed : {false, true}) {
                auto t = this->open();
                // Without the write, the first stage is a stage of nothing touched.
                if (writes) this->write(t, {5});
                ASSERT_EQ(t.stage(), status_t::success_k);
                EXPECT_EQ(*t.contains(1), true);
                EXPECT_EQ(*t.contains(20), true);
                // An outside commit over key 1 after the transaction read it.
                if (changed) this->put(1, 11);
                EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k)
                    << "writes: " << writes << ", changed: " << changed;
                EXPECT_EQ(t.staging(), staging_t::staged_k);
                EXPECT_EQ(this->staged_partitions(), writes ? partitions_t{5} : partitions_t{});
                // The second stage did not validate the reads; the commit does, and refuses
                // exactly when key 1 changed.
                EXPECT_EQ(t.commit(), changed ? status_t::read_conflict_k : status_t::success_k);
                ASSERT_EQ(t.reset(), status_t::success_k);
                // 1 holds the outside 11 or the filled 10. 20 keeps 200. 5 is there only if it was
                // written and the commit passed.
                model_t expected{{1, this->v(changed ? 11 : 10)}, {20, this->v(200)}};
                if (writes && !changed) expected[5] = this->v(5);
                this->expect_matches(expected);
                // Restores key 1 and removes a committed 5 so every iteration starts from the same
                // store.
                this->put(1, 10);
                if (writes && !changed) {
                    ASSERT_EQ(this->store().erase(5), status_t::success_k);
                }
            }
        }
    }
}

TYPED_TEST(PartitionedTransaction, WhenTheThirdTouchedPartitionRefusesTheFirstTwoArePendingAgain) {
    // Key 3 is filled so that the watch of 3 below has a committed value to follow.
    this->fill({3});
    auto t = this->open();
    // Partitions 1 (1, 17), 2, 3 (19) and 4. With the watch, the stage reaches 1 and 2, then
    // refuses at 3 and never gets to 4.
    this->write(t, {1, 17, 2, 19, 4});
    ASSERT_EQ(t.watch(3), status_t::success_k);
    this->put(3, 33); // a commit after the watch: partition 3 refuses its stage
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.stage(), status_t::read_conflict_k);
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    // Partitions 1, 2 and 3 are each raised by the stage attempt, then 1 and 2 once more when
    // their stage is undone.
    EXPECT_EQ(this->epochs(), raised(raised(before, {1, 2, 3}), {1, 2})) << "staged, refused, then rolled back";
    // The refused stage keeps every touched mark, including partition 4, which it never reached.
    EXPECT_EQ(TestFixture::touched(t), (partitions_t{1, 2, 3, 4}));
    for (std::size_t index : {1, 2, 3, 4})
        EXPECT_EQ(inspector::part_transaction(t, index).staging(), staging_t::pending_k) << index;
    // The undo puts every write back into the buffers, including 19 from the refusing partition.
    EXPECT_EQ(TestFixture::seen_by(t, {1, 17, 2, 19, 4}), (std::vector<key_t>{1, 17, 2, 19, 4}))
        << "the buffered writes are all there again";
    // Only the outside commit of 3 is visible.
    this->expect_matches({{3, this->v(33)}});

    // After a reset, fresh writes stage normally.
    ASSERT_EQ(t.reset(), status_t::success_k);
    this->write(t, {1, 2});
    EXPECT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(this->staged_partitions(), (partitions_t{1, 2}));
}

// The non-waiting stage holds every touched partition before it stages any:
// a partition held by a writer or a reader, first or last, makes it give up
// with nothing staged and no epoch raised; free, it stages as stage does.
TYPED_TEST(PartitionedTransaction, ATryStageGivesUpWhileAnyTouchedPartitionIsHeldHavingChangedNothing) {
    // Partitions 2 (2, 18), 5 and 11.
    auto t = this->open();
    this->write(t, {2, 18, 5, 11});
    // The held partition is first, middle and last in turn, each under an exclusive and then a
    // shared hold.
    for (std::size_t held : {2, 5, 11}) {
        for (bool const exclusive : {true, false}) {
            auto& mutex = inspector::mutex(this->store(), held);
            exclusive ? mutex.lock() : mutex.lock_shared();
            partition_epochs_t const before = this->epochs();
            // Even a shared hold blocks: the stage needs each partition exclusively.
            EXPECT_EQ(t.try_stage(), status_t::operation_would_block_k) << held << " exclusive: " << exclusive;
            exclusive ? mutex.unlock() : mutex.unlock_shared();
            // Nothing staged, so no partition epoch moved before the try_stage gave up.
            EXPECT_EQ(this->epochs(), before) << held;
            EXPECT_EQ(this->staged_partitions(), partitions_t{}) << held;
            EXPECT_EQ(t.staging(), staging_t::pending_k);
            EXPECT_EQ(TestFixture::touched(t), (partitions_t{2, 5, 11}));
        }
    }
    partition_epochs_t const before = this->epochs();
    // With every partition free it stages like stage, raising each touched partition once.
    ASSERT_EQ(t.try_stage(), status_t::success_k);
    EXPECT_EQ(this->epochs(), raised(before, {2, 5, 11}));
    EXPECT_EQ(this->staged_partitions(), (partitions_t{2, 5, 11}));
    // A second try_stage refuses like a second stage.
    EXPECT_EQ(t.try_stage(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.staging(), staging_t::staged_k);
    EXPECT_EQ(this->staged_partitions(), (partitions_t{2, 5, 11}));
    ASSERT_EQ(t.commit(), status_t::success_k);
    // Every written key has its own key as value, as write gives.
    this->expect_matches({{2, this->v(2)}, {18, this->v(18)}, {5, this->v(5)}, {11, this->v(11)}});
}

TYPED_TEST(PartitionedTransaction, ATryStageRefusedByTheThirdPartitionLeavesTheFirstTwoPending) {
    // Same layout as the stage test above: partition 3 refuses after 1 and 2 are staged.
    this->fill({3});
    auto t = this->open();
    this->write(t, {1, 17, 2, 19, 4});
    ASSERT_EQ(t.watch(3), status_t::success_k);
    this->put(3, 33);
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.try_stage(), status_t::read_conflict_k);
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    // Unlike stage, each of 1 to 4 is raised exactly once. try_stage holds every touched partition
    // first and undoes under that same hold, so the undo adds no raise.
    EXPECT_EQ(this->epochs(), raised(before, {1, 2, 3, 4})) << "each touched partition held once, undo included";
    // All five writes are back in the buffers after the undo.
    EXPECT_EQ(TestFixture::seen_by(t, {1, 17, 2, 19, 4}), (std::vector<key_t>{1, 17, 2, 19, 4}));
    ASSERT_EQ(t.reset(), status_t::success_k);
    this->write(t, {1, 2});
    EXPECT_EQ(t.try_stage(), status_t::success_k);
    EXPECT_EQ(this->staged_partitions(), (partitions_t{1, 2}));
}

// A stage that fails with allocation failing everywhere may also fail to
// put back what it had staged: that transaction must never go on as a part
// of itself. Either every write is buffered again, or it refuses to stage
// until it is reset.
TYPED_TEST(PartitionedTransaction, AStageWhoseUndoLosesWritesRefusesToStageUntilReset) {
    // Two keys in each of partitions 1, 2 and 3.
    std::initializer_list<key_t> const keys = {1, 17, 2, 18, 3, 19};
    bool saw_lost_writes = false;
    // Each budget lets the stage get that far before allocation starts failing; the budget grows
    // until a stage gets through.
    for (long budget = 0;; ++budget) {
        // Bounds the loop so a stage that never succeeds fails the test instead of looping
        // forever.
        ASSERT_LT(budget, 400);
        auto t = this->open();
        this->write(t, keys);
        failing_allocation::failures_after = budget;
        status_t const staged = t.stage();
        // Set back to -1 before any check, so the checks below allocate normally.
        failing_allocation::failures_after = -1;
        if (succeeded(staged)) {
            EXPECT_EQ(this->staged_partitions(), (partitions_t{1, 2, 3}));
            break;
        }
        // Any failed stage here must report running out of memory.
        ASSERT_EQ(staged, status_t::out_of_memory_heap_k);
        EXPECT_EQ(t.staging(), staging_t::pending_k);
        EXPECT_EQ(this->staged_partitions(), partitions_t{}) << "budget " << budget;
        std::vector<key_t> const seen = TestFixture::seen_by(t, keys);
        // The undo kept all six writes: the transaction must stage normally again.
        if (seen.size() == keys.size()) {
            EXPECT_EQ(t.stage(), status_t::success_k) << "budget " << budget;
            EXPECT_EQ(this->staged_partitions(), (partitions_t{1, 2, 3}));
            continue;
        }
        // Some write was lost: stage and commit must both refuse rather than publish a partial
        // transaction.
        saw_lost_writes = true;
        EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k)
            << "budget " << budget << ": " << seen.size() << " of " << keys.size() << " writes would stage";
        EXPECT_EQ(t.commit(), status_t::operation_not_permitted_k) << "budget " << budget;
        EXPECT_EQ(this->staged_partitions(), partitions_t{});
        this->expect_matches({});
        ASSERT_EQ(t.reset(), status_t::success_k);
        // After the reset, a new write stages, showing the refusal lasts only until reset.
        this->write(t, {4});
        EXPECT_EQ(t.stage(), status_t::success_k) << "a reset clears the refusal";
    }
    // For sorted compositions at least one budget must make the undo lose a write, so the refusal
    // path is really exercised.
    if (TypeParam::is_sorted) {
        EXPECT_TRUE(saw_lost_writes) << "no budget made the undo lose a write";
    }
}

// --- rollback --------------------------------------------------------------------------

TYPED_TEST(PartitionedTransaction, ARollbackReturnsToPendingAndTheNextStageStagesTheSamePartitions) {
    auto t = this->open();
    // A rollback with nothing touched is a no-op that succeeds.
    EXPECT_EQ(t.rollback(), status_t::success_k) << "nothing touched";
    this->write(t, {6, 22, 9});
    // Touched but never staged: the rollback refuses and leaves the transaction pending.
    EXPECT_EQ(t.rollback(), status_t::operation_not_permitted_k) << "touched partitions that are not staged";
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.rollback(), status_t::success_k);
    // Only partitions 6 (6, 22) and 9 are raised, once each, as their staged versions are
    // withdrawn.
    EXPECT_EQ(this->epochs(), raised(before, {6, 9}));
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    // Touched marks survive the rollback, so the next stage covers the same partitions.
    EXPECT_EQ(TestFixture::touched(t), (partitions_t{6, 9}));
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    // The writes are back in the buffers and visible to the transaction.
    EXPECT_EQ(TestFixture::seen_by(t, {6, 22, 9}), (std::vector<key_t>{6, 22, 9}));
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(this->staged_partitions(), (partitions_t{6, 9}));
}

TYPED_TEST(PartitionedTransaction, AFailedRollbackLeavesThePendingStateItReallyHasAndRefusesToStageUntilReset) {
    bool saw_failure = false;
    // Budgets 0 to 7 fail the rollback at successively later allocations, until one lets it
    // through.
    for (long budget = 0; budget != 8; ++budget) {
        auto t = this->open();
        // Partition 1 gets three keys (1, 17, 33) and partition 2 gets two.
        this->write(t, {1, 17, 33, 2, 18});
        ASSERT_EQ(t.stage(), status_t::success_k);
        failing_allocation::failures_after = budget;
        status_t const unwound = t.rollback();
        failing_allocation::failures_after = -1;
        // Even a failed rollback leaves the transaction pending with nothing staged anywhere.
        EXPECT_EQ(t.staging(), staging_t::pending_k) << "budget " << budget;
        EXPECT_EQ(this->staged_partitions(), partitions_t{});
        if (succeeded(unwound)) break;
        saw_failure = true;
        EXPECT_EQ(unwound, status_t::out_of_memory_heap_k);
        // Having lost writes, it refuses both stage and commit until reset.
        EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k) << "budget " << budget;
        EXPECT_EQ(t.commit(), status_t::operation_not_permitted_k) << "budget " << budget;
        this->expect_matches({});
        ASSERT_EQ(t.reset(), status_t::success_k);
        this->write(t, {5});
        EXPECT_EQ(t.stage(), status_t::success_k);
    }
    // Sorted compositions must show at least one failing budget.
    if (TypeParam::is_sorted) {
        EXPECT_TRUE(saw_failure) << "no budget made the rollback fail";
    }
}

// When the partition that lost writes lies above one whose validation now
// fails, the stage still answers that writes were lost, not the conflict a
// reset would not cure.
TYPED_TEST(PartitionedTransaction, AStageAfterLostWritesRefusesBeforeAnyPartitionAnswersAConflict) {
    // Key 17 lies in partition 1, which the watch below validates; writes 2 and 18 go to partition
    // 2, above it.
    this->fill({17});
    bool saw_failure = false;
    for (long budget = 0; budget != 16; ++budget) {
        auto t = this->open();
        this->write(t, {1, 2, 18});
        ASSERT_EQ(t.watch(17), status_t::success_k);
        ASSERT_EQ(t.stage(), status_t::success_k);
        failing_allocation::failures_after = budget;
        status_t const unwound = t.rollback();
        failing_allocation::failures_after = -1;
        if (succeeded(unwound)) break;
        saw_failure = true;
        // Makes the watch in partition 1 stale.
        this->put(17, 171); // partition 1 now refuses its stage with a conflict
        // The lost-writes refusal is checked before any partition is visited, so it answers
        // operation_not_permitted_k and never read_conflict_k.
        EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k) << "budget " << budget;
        EXPECT_EQ(this->staged_partitions(), partitions_t{});
        ASSERT_EQ(t.reset(), status_t::success_k);
        // Restores the filled value 170 of key 17 for the next budget.
        this->put(17, 170);
    }
    if (TypeParam::is_sorted) {
        EXPECT_TRUE(saw_failure) << "no budget made the rollback fail";
    }
}

// --- reset and destruction ---------------------------------------------------------------

TYPED_TEST(PartitionedTransaction, AResetOfAStagedTransactionLeavesNothingAndTakesNewWrites) {
    using c = TypeParam;
    // Key 7 lies in partition 7, which the erase below stages.
    this->fill({7});
    auto t = this->open();
    this->write(t, {1, 2});
    ASSERT_EQ(t.erase(7), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    // A commit from outside after the stage, to show the reset reads the store anew.
    this->put(8, 80);
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.reset(), status_t::success_k);
    // 1, 2 and 7 are raised once each; a reset of a staged transaction visits only its staged
    // partitions.
    EXPECT_EQ(this->epochs(), raised(before, {1, 2, 7})) << "only the staged partitions are written";
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    // Reset clears every touched mark.
    EXPECT_EQ(TestFixture::touched(t), partitions_t{});
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    // 7 is back because the buffered erase is gone. 8 is seen because the reset reads the store
    // anew.
    EXPECT_EQ(TestFixture::seen_by(t, {1, 2, 7, 8}), (std::vector<key_t>{7, 8})) << "it reads afresh, own writes gone";
    EXPECT_EQ(t.upsert(c::record(3, 3)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    // A new write after the reset stages only its own partition.
    EXPECT_EQ(this->staged_partitions(), partitions_t{3});
}

TYPED_TEST(PartitionedTransaction, DestroyingAStagedTransactionGivesBackWhatItStaged) {
    // Key 4 is filled so the erase below has a committed value to give back.
    this->fill({4});
    partition_epochs_t before;
    {
        auto t = this->open();
        // 12 and 28 share partition 12.
        this->write(t, {1, 12, 28});
        ASSERT_EQ(t.erase(4), status_t::success_k);
        ASSERT_EQ(t.stage(), status_t::success_k);
        // Taken after the stage, so the check below counts only what destruction did.
        before = this->epochs();
    }
    // Destroying the staged transaction raises partitions 1, 4 and 12 once each.
    EXPECT_EQ(this->epochs(), raised(before, {1, 4, 12})) << "each staged partition once, under its writing lock";
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    // Nothing written survives, and the erased key 4 keeps its filled value.
    this->expect_matches({{4, this->v(40)}});
    // clear succeeding confirms destruction left nothing behind.
    EXPECT_EQ(this->store().clear(), status_t::success_k) << "a staged version or a lease was left";
}

// --- commit ------------------------------------------------------------------------------

TYPED_TEST(PartitionedTransaction, ACommitPublishesEveryTouchedPartitionAndTheTransactionGoesOn) {
    using c = TypeParam;
    // 7 is filled only to show an untouched key survives the commit.
    this->fill({4, 7});
    auto t = this->open();
    // 9 and 25 share partition 9.
    this->write(t, {3, 9, 25});
    ASSERT_EQ(t.erase(4), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.commit(), status_t::success_k);
    // The commit raises 3, 4 and 9 once. Stamped compositions raise them a second time for
    // pruning.
    partition_epochs_t expected_epochs = raised(before, {3, 4, 9});
    if (c::is_stamped) expected_epochs = raised(expected_epochs, {3, 4, 9}); // and the pruning pass
    EXPECT_EQ(this->epochs(), expected_epochs);
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    // Commit leaves the transaction pending with no touched marks, ready for more work.
    EXPECT_EQ(TestFixture::touched(t), partitions_t{});
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    // 4 was erased, 7 is untouched, and the written keys hold their own values.
    model_t model{{3, this->v(3)}, {7, this->v(70)}, {9, this->v(9)}, {25, this->v(25)}};
    this->expect_matches(model);

    // A commit of nothing touched succeeds.
    EXPECT_EQ(t.commit(), status_t::success_k) << "again, with nothing touched";
    // The transaction reads its own published state, with 4 erased.
    EXPECT_EQ(TestFixture::seen_by(t, {3, 4, 9, 25}), (std::vector<key_t>{3, 9, 25})) << "its own commit";
    ASSERT_EQ(t.erase(9), status_t::success_k);
    this->write(t, {40});
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(t.commit(), status_t::success_k);
    model.erase(9);
    model[40] = this->v(40);
    this->expect_matches(model);
}

// Committing without a stage refuses, yet it still visits partitions 3 and 9 and raises their
// epochs.
TYPED_TEST(PartitionedTransaction, ACommitOfATransactionNeverStagedRefusesAndRaisesOnlyItsEpochs) {
    auto t = this->open();
    this->write(t, {3, 9});
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.commit(), status_t::operation_not_permitted_k);
    EXPECT_EQ(this->epochs(), raised(before, {3, 9}));
    // The refused commit leaves the touched marks in place.
    EXPECT_EQ(TestFixture::touched(t), (partitions_t{3, 9}));
    this->expect_matches({});
    // A transaction that touched nothing may commit without a stage.
    auto untouched = this->open();
    EXPECT_EQ(untouched.commit(), status_t::success_k) << "nothing touched, never staged";
}

TYPED_TEST(PartitionedTransaction, AValidationFailureInPartitionNinePublishesNothingInThree) {
    // Key 25 lies in partition 9, alongside the write of 9.
    this->fill({25});
    auto t = this->open();
    this->write(t, {3, 9});
    ASSERT_EQ(t.watch(25), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    // An outside commit over the watched key after the stage.
    this->put(25, 26); // partition 9's watch no longer holds
    EXPECT_EQ(t.commit(), status_t::read_conflict_k);
    // The refusal leaves both partitions staged and publishes neither, not even partition 3, which
    // had no conflict.
    EXPECT_EQ(t.staging(), staging_t::staged_k);
    EXPECT_EQ(this->staged_partitions(), (partitions_t{3, 9}));
    this->expect_matches({{25, this->v(26)}});
    // The rollback withdraws both staged versions.
    EXPECT_EQ(t.rollback(), status_t::success_k);
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
}

// Transactions on two stores committed as one: both held, then both
// validated, then both published, then both released.
TYPED_TEST(PartitionedTransaction, TheCommitStepsCommitTwoStoresAsOneOrNeither) {
    using c = TypeParam;
    using store_t = typename c::store_t;
    // A second, independent store for the other half of the joint commit.
    store_t other = *store_t::make();
    // First a round whose second validation fails, then one that goes through.
    for (bool const refused : {true, false}) {
        auto first = this->open();
        auto second = *other.transaction();
        this->write(first, {1, 2});
        ASSERT_EQ(second.upsert(c::record(3, 3)), status_t::success_k);
        // The watch of 4 on the second store is what a later outside commit of 4 makes stale.
        ASSERT_EQ(second.watch(4), status_t::success_k);
        ASSERT_EQ(first.stage(), status_t::success_k);
        ASSERT_EQ(second.stage(), status_t::success_k);
        if (refused) {
            // The outside commit that makes the second transaction's watch stale.
            ASSERT_EQ(other.upsert(c::record(4, 4)), status_t::success_k);
        }
        // Both holds are taken before either validation, so neither store can change between
        // validating and publishing.
        auto held_first = first.hold_touched();
        auto held_second = second.hold_touched();
        status_t validated = first.validate_for_commit_locked();
        // The second validation runs only if the first passed, so the status is the first refusal.
        if (succeeded(validated)) validated = second.validate_for_commit_locked();
        EXPECT_EQ(validated, refused ? status_t::read_conflict_k : status_t::success_k);
        if (succeeded(validated)) {
            // Both publish while still held. The stamps are kept, the holds released, and only
            // then is each commit settled with its own stamp.
            generation_t const stamps[] = {first.publish_under_locked(), second.publish_under_locked()};
            held_first.release();
            held_second.release();
            first.settle_commit(stamps[0]);
            second.settle_commit(stamps[1]);
        } else {
            // On refusal nothing is published; releasing the holds alone leaves both transactions
            // staged as they were.
            held_first.release();
            held_second.release();
        }
        // Either both stores show the writes or neither does.
        EXPECT_EQ(*this->store().contains(1), !refused);
        EXPECT_EQ(*other.contains(3), !refused);
    }
    // Only the second round published into this store.
    this->expect_matches({{1, this->v(1)}, {2, this->v(2)}});
    // The other store passes its invariant check after both rounds.
    EXPECT_EQ(other.check_invariants(), nullptr);
}

// A validation that another store of the group made pointless is withdrawn
// under the hold: the partition it staged for a read after the stage is
// pending again, as after a refused commit, and a later commit still works.
TYPED_TEST(PartitionedTransaction, AWithdrawnValidationLeavesWhatItsRefusalWouldHave) {
    using c = TypeParam;
    // Key 9 lies in partition 9, read here only after the stage.
    this->fill({9});
    auto t = this->open();
    this->write(t, {1});
    ASSERT_EQ(t.stage(), status_t::success_k);
    // Read after the stage, so partition 9 is not staged yet.
    EXPECT_EQ(*t.contains(9), true);
    {
        // The hold lasts for this scope; withdrawal must happen while it is held.
        auto held = t.hold_touched();
        ASSERT_EQ(t.validate_for_commit_locked(), status_t::success_k);
        // Validation stages partition 9 for its recorded read; where reads are not recorded it
        // leaves it pending.
        EXPECT_EQ(inspector::part_transaction(t, 9).staging(),
                  c::records_reads ? staging_t::staged_k : staging_t::pending_k);
        // Withdraws the validation; partition 9 drops back to pending, as after a refused commit.
        t.withdraw_validation_locked();
    }
    // The transaction itself stays staged with partition 1 still staged.
    EXPECT_EQ(t.staging(), staging_t::staged_k);
    EXPECT_EQ(inspector::part_transaction(t, 9).staging(), staging_t::pending_k);
    EXPECT_EQ(this->staged_partitions(), partitions_t{1});
    // A normal commit still works, validating the read again.
    EXPECT_EQ(t.commit(), status_t::success_k);
    // Only 1 is written; 9 keeps its filled 90.
    this->expect_matches({{1, this->v(1)}, {9, this->v(90)}});
}

// --- window erases and the walk ------------------------------------------------------------

template <typename composition_at>
class PartitionedTransactionWindows : public PartitionedTransaction<composition_at> {};
using sorted_transaction_kinds =
    testing::Types<partitioned<monotonic_sorted_map>, partitioned<monotonic_sorted_set>,
                   partitioned<snapshot_sorted_map<snapshot_k>>, partitioned<snapshot_sorted_set<serializable_k>>,
                   partitioned<snapshot_sorted_map<strict_k>>>;
// Window erases need ordered keys, so only sorted compositions run these tests.
TYPED_TEST_SUITE(PartitionedTransactionWindows, sorted_transaction_kinds);

TYPED_TEST(PartitionedTransactionWindows, AStagedTransactionRefusesEveryWindowEraseTouchingNothing) {
    auto t = this->open();
    // Partition 1 is the only one touched before the stage.
    this->write(t, {1});
    ASSERT_EQ(t.stage(), status_t::success_k);
    partition_epochs_t const before = this->epochs();
    // Each window form is refused after the stage, marking nothing and raising no epoch.
    EXPECT_EQ(t.erase_range(0, 10), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.erase_from(0), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.erase_up_to(10), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.clear(), status_t::operation_not_permitted_k);
    EXPECT_EQ(TestFixture::touched(t), partitions_t{1});
    EXPECT_EQ(this->epochs(), before);
}

TYPED_TEST(PartitionedTransactionWindows, AWindowWithoutKeysStillTouchesEveryPartition) {
    // Keys 1 and 40 both lie outside the window erased below.
    this->fill({1, 40});
    auto t = this->open();
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(t.erase_range(5, 30), status_t::success_k);
    // A window erase visits every partition and raises each epoch, even though no key falls inside
    // it.
    EXPECT_EQ(this->epochs(), all_raised(before));
    EXPECT_EQ(TestFixture::touched(t).size(), 16u);
    ASSERT_EQ(t.stage(), status_t::success_k);
    // Nothing was erased, so no partition holds a staged version.
    EXPECT_EQ(this->staged_partitions(), partitions_t{});
    EXPECT_EQ(t.commit(), status_t::success_k);
    // The commit leaves the filled keys untouched.
    this->expect_matches({{1, this->v(10)}, {40, this->v(400)}});
}

// The window holds committed keys, the transaction's own write, and a key
// committed after the transaction opened: a stamped transaction does not see
// that one, so it never erases it (and at serializable levels its recorded
// window refuses the stage); a monotonic one sees the newest commit.
TYPED_TEST(PartitionedTransactionWindows, AWindowEraseTakesOwnWritesAndNeverAKeyCommittedAfterTheSnapshot) {
    using c = TypeParam;
    // Keys 5 and 17 fall inside the window; 1 and 30 fall outside it.
    model_t model = this->fill({1, 5, 17, 30});
    auto t = this->open();
    this->write(t, {20});
    // Key 21 is committed inside the window after the transaction opened.
    this->put(21, 210);
    model[21] = this->v(210);
    EXPECT_EQ(t.erase_range(5, 25), status_t::success_k);
    // The transaction sees nothing inside the window afterwards: its own 20 is erased, and 21 is
    // either outside its snapshot or erased.
    EXPECT_EQ(TestFixture::seen_by(t, {1, 5, 17, 20, 21, 30}), (std::vector<key_t>{1, 30}));
    status_t const staged = t.stage();
    if (c::records_reads) {
        // Where reads are recorded, the outside commit of 21 falls inside the recorded window, so
        // the stage refuses with a phantom conflict.
        EXPECT_EQ(staged, status_t::phantom_conflict_k) << "a commit inside its recorded window";
    } else {
        ASSERT_EQ(staged, status_t::success_k);
        ASSERT_EQ(t.commit(), status_t::success_k);
        model.erase(5);
        model.erase(17);
        // Only a monotonic transaction saw 21 and erased it; a stamped one leaves it in place.
        if (!c::is_stamped) model.erase(21);
    }
    this->expect_matches(model);
}

TYPED_TEST(PartitionedTransactionWindows, AfterClearTheTransactionSeesNothingAndOthersSeeAllUntilItCommits) {
    // Includes a negative key so the erase below covers keys below zero too.
    model_t const model = this->fill({-3, 4, 17, 22, 64});
    auto t = this->open();
    this->write(t, {8});
    EXPECT_EQ(t.clear(), status_t::success_k);
    // After clear the transaction sees nothing, its own buffered write included.
    EXPECT_EQ(TestFixture::seen_by(t, {-3, 4, 8, 17, 22, 64}), std::vector<key_t>{});
    // Other readers still see every filled key until the commit.
    this->expect_matches(model);
    // Below zero nothing is left to erase, yet the call succeeds.
    EXPECT_EQ(t.erase_up_to(0), status_t::success_k) << "nothing left to erase";
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    // Committing the clear empties the store.
    this->expect_matches({});
}

TYPED_TEST(PartitionedTransaction, ItsWalkHandsItsOwnWritesOverTheStoreAndMarksEverythingWhereReadsAreRecorded) {
    using c = TypeParam;
    // 18 is filled with 180, then overwritten by the transaction's own write.
    this->fill({1, 2, 3, 18});
    auto t = this->open();
    this->write(t, {4, 18});
    ASSERT_EQ(t.erase(2), status_t::success_k);
    model_t seen;
    // The emplace check fails if the walk hands any key twice.
    EXPECT_EQ(t.for_each([&](auto const& p) { EXPECT_TRUE(seen.emplace(c::key_of(p), c::value_of(p)).second); }),
              status_t::success_k);
    // Buffered writes override store values; 2 is missing because it was erased.
    EXPECT_EQ(seen, (model_t{{1, this->v(10)}, {3, this->v(30)}, {4, this->v(4)}, {18, this->v(18)}}));

    auto reader = this->open();
    int handed = 0;
    EXPECT_EQ(reader.for_each([&](auto const&) {
        ++handed;
        // Returning halt_k from the callback stops the walk after the first record.
        return walk_control_t::halt_k;
    }),
              status_t::success_k);
    EXPECT_EQ(handed, 1);
    // A walk visits every partition. Where reads are recorded it marks all sixteen, even when
    // halted after one record.
    EXPECT_EQ(TestFixture::touched(reader).size(), c::records_reads ? 16u : 0u);
}

template <typename composition_at>
class PartitionedStampedTransaction : public PartitionedTransaction<composition_at> {
  protected:
    // The store's shared clock, reached through the inspector.
    snapshot_clock_t& clock() { return inspector::clock(this->store()); }
};
TYPED_TEST_SUITE(PartitionedStampedTransaction, partitioned_stamped_kinds);

// A partition first used after others reads at the snapshot they read at:
// the opening's, or after a commit the settled one.
TYPED_TEST(PartitionedStampedTransaction, APartitionOpenedLateReadsAtTheTransactionsSnapshot) {
    {
        auto t = this->open();
        // The first read opens partition 1 at the opening's snapshot.
        EXPECT_EQ(*t.contains(1), false);
        this->put(2, 20);
        // Key 2 was committed after that snapshot, so partition 2, opened only now, must not see
        // it.
        EXPECT_EQ(*t.contains(2), false) << "partition 2 was opened after a commit the snapshot precedes";
    }
    auto t = this->open();
    // The commit below settles the transaction onto a newer snapshot.
    this->write(t, {1});
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    this->put(4, 40);
    // 2 and 4 were committed before the settling read, so every partition sees them.
    EXPECT_EQ(TestFixture::seen_by(t, {1, 2, 4}), (std::vector<key_t>{1, 2, 4}))
        << "settled: every partition reads anew";
    this->put(7, 70);
    // 7 came after that settling read, so the settled snapshot excludes it.
    EXPECT_EQ(*t.contains(7), false);
}

TYPED_TEST(PartitionedStampedTransaction, AResetRenewsTheOneLeaseAtThePublishedStamp) {
    auto t = this->open();
    this->put(1, 1);
    this->put(2, 2);
    // The reset renews the lease at the newest published stamp, so keys put after the opening
    // become visible.
    ASSERT_EQ(t.reset(), status_t::success_k);
    // One lease for the whole transaction, not one per partition.
    EXPECT_EQ(this->clock().open_snapshots(), 1u);
    for (std::size_t index = 0; index != 16; ++index)
        EXPECT_EQ(inspector::part_transaction(t, index).snapshot(), this->clock().published_stamp()) << index;
    EXPECT_EQ(TestFixture::seen_by(t, {1, 2}), (std::vector<key_t>{1, 2}));
}

TYPED_TEST(PartitionedStampedTransaction, AfterACommitEverySixteenPartitionsShareOneGenerationAndOneSnapshot) {
    auto t = this->open();
    this->write(t, {3, 9});
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    // The first read after the commit settles every partition onto one snapshot.
    EXPECT_EQ(*t.contains(3), true); // settles
    auto const& zeroth = inspector::part_transaction(t, 0);
    for (std::size_t index = 0; index != 16; ++index) {
        EXPECT_EQ(inspector::part_transaction(t, index).generation(), zeroth.generation()) << index;
        EXPECT_EQ(inspector::part_transaction(t, index).snapshot(), this->clock().published_stamp()) << index;
    }
    // Settling keeps a single open snapshot.
    EXPECT_EQ(this->clock().open_snapshots(), 1u);
    this->write(t, {4});
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(t.commit(), status_t::success_k);
    // Further commits after the settle leave the store consistent.
    EXPECT_EQ(this->store().check_invariants(), nullptr);
}

template <typename composition_at>
class PartitionedLaggingTransaction : public PartitionedStampedTransaction<composition_at> {};
using lagging_transaction_kinds =
    testing::Types<partitioned<snapshot_sorted_map<snapshot_k>>, partitioned<snapshot_hash_set<serializable_k>>>;
// Only stamped compositions in which a commit can lag behind an older one.
TYPED_TEST_SUITE(PartitionedLaggingTransaction, lagging_transaction_kinds);

// An older commit still in flight holds the published stamp below this
// transaction's commit: its next read waits for its own stamp, and its
// try_ forms give up rather than wait.
TYPED_TEST(PartitionedLaggingTransaction, TheNextReadAfterACommitWaitsForItAndSeesItsWrites) {
    // Fails the test after 60 seconds instead of hanging if the waiting read is never woken.
    watchdog guard{std::chrono::seconds(60), "a settling read was never woken"};
    auto t = this->open();
    this->write(t, {5});
    ASSERT_EQ(t.stage(), status_t::success_k);
    // An older commit kept open holds the published stamp below the stamp of t's commit.
    commit_held_open older(this->clock());
    ASSERT_EQ(t.commit(), status_t::success_k);
    // Each try_ form needs the published stamp to reach t's commit, so while the older commit is
    // open they give up.
    EXPECT_EQ(t.try_contains(5).status(), status_t::operation_would_block_k);
    EXPECT_EQ(t.try_find(5, no_op<>{}), status_t::operation_would_block_k);
    EXPECT_EQ(t.try_erase(5), status_t::operation_would_block_k);
    EXPECT_EQ(t.try_watch(5), status_t::operation_would_block_k);
    EXPECT_EQ(t.try_stage(), status_t::operation_would_block_k);
    // Ends the older commit after a short delay, while the main thread is already waiting in
    // contains.
    std::thread ender{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        older.end();
    }};
    // Waits until its own stamp is published, then sees its own write.
    EXPECT_EQ(*t.contains(5), true);
    ender.join();
    // Once the stamp is published, the try_ form gets through too.
    EXPECT_EQ(*t.try_contains(5), true);
}

TEST(PartitionedStrictTransaction, ACommitReturnsOnceItsStampIsPublishedWaitingWithNoPartitionHeld) {
    using c = partitioned<snapshot_sorted_map<strict_k>>;
    watchdog guard{std::chrono::seconds(60), "a strict commit was never woken"};
    auto store = *c::store_t::make();
    auto t = *store.transaction();
    ASSERT_EQ(t.upsert(c::record(3, 3)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    snapshot_clock_t& clock = inspector::clock(store);
    commit_held_open older(clock);
    // The stamp this commit will draw: the one after the stamp the open older commit already drew.
    generation_t const stamp = clock.drawn_stamp() + 1;
    std::atomic<bool> returned{false};
    generation_t published_on_return = 0;
    std::thread committer{[&] {
        EXPECT_EQ(t.commit(), status_t::success_k);
        published_on_return = clock.published_stamp();
        returned = true;
    }};
    // Polls until the commit has drawn its stamp and partition 3 can be locked, showing it waits
    // without holding the partition.
    EXPECT_TRUE(eventually([&] { return clock.drawn_stamp() == stamp && inspector::mutex(store, 3).try_lock(); }))
        << "the commit kept its partition while it waited";
    inspector::mutex(store, 3).unlock();
    // Still waiting: the older commit keeps the published stamp below its own.
    EXPECT_FALSE(returned.load()) << "it returned before its stamp was published";
    older.end();
    committer.join();
    // On returning, the commit sees a published stamp at least as high as its own.
    EXPECT_GE(published_on_return, stamp);
    EXPECT_EQ(*store.contains(3), true);
}

} // namespace
} // namespace pellinquorah::corvalinth
