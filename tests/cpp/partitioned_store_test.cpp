/*
 * Exercises the store that spreads keys over sixteen partitions, each an inner store with its own
 * lock and epoch, across typed suites whose compositions come from the fixture, where stamped
 * partitions share one snapshot clock. The fixture's store(), put, fill and expect_matches drive
 * and check the whole store, while the inspector reaches inside for one partition, its mutex, the
 * epoch array, the clock or a transaction's per-partition part. Faults come from two levers:
 * failing_allocation::failures_after, raised budget by budget until a call succeeds and set back
 * to -1 straight after, and watched_mutex_t, whose static hooks fire on each exclusive hold. Most
 * tests compare epochs before and after a call, since a partition's epoch shows the exclusive
 * write sections it went through.
 */
#include <corvalinth/partitioned_store.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "partitioned_fixture.hpp"
#include "store_drivers.hpp"
#include "snapshot_internals.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;
using inspector = partitioned_store_inspector_t;

using sorted_kinds =
    testing::Types<partitioned<monotonic_sorted_map>, partitioned<monotonic_sorted_set>,
                   partitioned<snapshot_sorted_map<snapshot_k>>, partitioned<snapshot_sorted_set<serializable_k>>,
                   partitioned<snapshot_sorted_map<strict_k>>>;

// Stamped partitions whose direct writes return before their stamp is published.
using lagging_kinds =
    testing::Types<partitioned<snapshot_sorted_map<snapshot_k>>, partitioned<snapshot_sorted_set<serializable_k>>>;

// Runs over the fixture's partitioned_kinds; tests that need ordered reads or window erases use
// PartitionedOrdered, whose list holds only sorted cores.
template <typename composition_at>
class Partitioned : public partitioned_test<composition_at> {};
TYPED_TEST_SUITE(Partitioned, partitioned_kinds);

template <typename composition_at>
class PartitionedOrdered : public partitioned_test<composition_at> {};
TYPED_TEST_SUITE(PartitionedOrdered, sorted_kinds);

// Only the two lagging kinds; commit_held_open on this clock keeps the published stamp back, so
// tests can tell a decision on the newest state from one on the published stamp.
template <typename composition_at>
class PartitionedLagging : public partitioned_test<composition_at> {
  protected:
    // The one clock all sixteen partitions draw from, as the move test checks for each partition.
    snapshot_clock_t& clock() { return inspector::clock(this->store()); }
};
TYPED_TEST_SUITE(PartitionedLagging, lagging_kinds);

// --- routing, epochs, size --------------------------------------------------------

TYPED_TEST(Partitioned, KeysLiveInTheLowFourBitsOfTheirHash) {
    // Each row is a key and the partition its hash's low four bits pick; negative keys route by
    // their two's-complement bits, so -1 lands in 15, -16 in 0 and -15 in 1.
    struct row {
        key_t key;
        std::size_t partition;
    };
    row const rows[] = {{1, 1}, {17, 1}, {33, 1}, {-1, 15}, {15, 15}, {0, 0}, {16, 0}, {-16, 0}, {-15, 1}};
    for (row const& r : rows) {
        this->put(r.key, int(r.key));
        // Every partition is asked, so a key stored twice or in the wrong partition fails as
        // surely as a missing one.
        for (std::size_t index = 0; index != 16; ++index)
            EXPECT_EQ(*inspector::partition(this->store(), index).contains(r.key), index == r.partition)
                << "key " << r.key << " in partition " << index;
    }
    EXPECT_EQ(this->store().check_invariants(), nullptr);
}

TYPED_TEST(Partitioned, EveryWriteRaisesOnlyItsPartitionsEpochByOneAndReadsRaiseNone) {
    using c = TypeParam;
    auto& store = this->store();
    // Keys 1, 2 and 18 sit in partitions 1, 2 and 2; the rows then add 17 and 34, erase 18, and
    // leave four keys for the size row.
    this->fill({1, 2, 18});
    struct row {
        char const* what;
        std::function<status_t()> operation;
        status_t answer;
        // The one partition whose epoch should rise by one; 16 is no partition, so it stands for
        // no epoch moving at all.
        std::size_t raised; // 16: none
    };
    // Partition 2's epoch rises for insert_if_missing whether or not the key is there, and
    // partition 3's for an erase of absent 35, so an epoch counts write sections rather than
    // changes; -3 routes to 13, whose epoch rises even though the upsert fails to allocate.
    row const rows[] = {
        {"upsert of a new key", [&] { return store.upsert(c::record(17, 5)); }, status_t::success_k, 1},
        {"upsert over a key", [&] { return store.upsert(c::record(1, 6)); }, status_t::success_k, 1},
        {"insert_if_missing of a present key",
         [&] { return store.insert_if_missing(c::record(2, 7), no_op<>{}, no_op<>{}); }, status_t::success_k, 2},
        {"insert_if_missing of an absent key",
         [&] { return store.insert_if_missing(c::record(34, 7), no_op<>{}, no_op<>{}); }, status_t::success_k, 2},
        {"erase of an absent key", [&] { return store.erase(35); }, status_t::key_not_found_k, 3},
        {"erase of a present key", [&] { return store.erase(18); }, status_t::success_k, 2},
        {"a write whose allocation fails",
         [&] {
             // 0 makes the very next allocation fail; -1 afterwards turns failures off before the
             // row's epochs are read.
             failing_allocation::failures_after = 0;
             status_t const status = store.upsert(c::record(-3, 1));
             failing_allocation::failures_after = -1;
             return status;
         },
         status_t::out_of_memory_heap_k, 13},
        {"contains", [&] { return store.contains(1).status(); }, status_t::success_k, 16},
        {"find", [&] { return store.find(2, no_op<>{}, no_op<>{}); }, status_t::success_k, 16},
        {"size", [&] { return store.size() == 4 ? status_t::success_k : status_t::unknown_k; }, status_t::success_k, 16},
    };
    for (row const& r : rows) {
        partition_epochs_t const before = this->epochs();
        EXPECT_EQ(r.operation(), r.answer) << r.what;
        // Row 16 compares against the untouched epochs; any other row against before with that one
        // partition raised.
        partition_epochs_t const expected_epochs = r.raised == 16 ? before : raised(before, {r.raised});
        EXPECT_EQ(this->epochs(), expected_epochs) << r.what;
    }
}

TYPED_TEST(Partitioned, SizeCountsDistinctPresentKeysOverEveryPartition) {
    EXPECT_EQ(this->store().size(), 0u);
    model_t model;
    // Keys -40, -37, ..., 38: twenty-seven keys whose step of 3 reaches all sixteen partitions,
    // each key written twice.
    for (key_t key = -40; key < 40; key += 3) {
        this->put(key, 1);
        this->put(key, 2); // a second write of a key adds nothing
        model[key] = this->v(2);
    }
    // Twenty-six keys remain for expect_matches to compare.
    ASSERT_EQ(this->store().erase(-40), status_t::success_k);
    model.erase(-40);
    this->expect_matches(model);
}

// A partition lock that reports each exclusive hold to the test, so it can
// read the epochs at the moment a writer takes and releases a partition.
struct watched_mutex_t : spin_shared_mutex_t {
    // Static, so one hook serves every partition's lock; a null hook is skipped. Only lock and
    // unlock are hidden, so shared holds go straight to the base and are never reported.
    static inline std::function<void(watched_mutex_t const&)> after_lock;
    static inline std::function<void(watched_mutex_t const&)> before_unlock;

    // The hook runs once the base lock is held, so it sees the epoch as the section found it.
    void lock() noexcept {
        spin_shared_mutex_t::lock();
        if (after_lock) after_lock(*this);
    }
    // The hook runs before the base release, while the section still owns the partition, so it
    // sees the epoch the section leaves behind.
    void unlock() noexcept {
        if (before_unlock) before_unlock(*this);
        spin_shared_mutex_t::unlock();
    }
};

template <typename composition_at>
class PartitionedEpochOrder : public partitioned_test<composition_at> {
  protected:
    // Clears both hooks even when a test stops at a fatal assertion, since they capture that
    // test's locals and would otherwise fire on later lock calls.
    void TearDown() override {
        watched_mutex_t::after_lock = nullptr;
        watched_mutex_t::before_unlock = nullptr;
        partitioned_test<composition_at>::TearDown();
    }
};
using watched_kinds = testing::Types<partitioned<monotonic_sorted_map, watched_mutex_t>,
                                     partitioned<snapshot_sorted_set<serializable_k>, watched_mutex_t>>;
TYPED_TEST_SUITE(PartitionedEpochOrder, watched_kinds);

TYPED_TEST(PartitionedEpochOrder, EveryWriteSectionRaisesItsEpochOnceBeforeItUnlocks) {
    using c = TypeParam;
    auto& store = this->store();
    // Keys 1, 2, 3, 17 and 40 sit in partitions 1, 2, 3, 1 and 8; the single-key rows then write
    // and erase key 5 in partition 5.
    this->fill({1, 2, 3, 17, 40});
    struct row {
        char const* what;
        std::function<void()> write;
        std::size_t sections; // exclusive holds expected
    };
    // Expected exclusive holds: a single-key write holds its partition once; window erases,
    // pop_smallest and clear hold all sixteen; a stamped store adds one hold of partition 0 for
    // the lease each transaction, batch or walk opens, and a stamped batch adds a pruning hold per
    // touched partition, so 1 + 2 + 2.
    row const rows[] = {
        {"upsert", [&] { (void)store.upsert(c::record(5, 1)); }, 1},
        {"insert_if_missing", [&] { (void)store.insert_if_missing(c::record(5, 1), no_op<>{}, no_op<>{}); }, 1},
        {"erase", [&] { (void)store.erase(5); }, 1},
        {"clear refused", [&] {
             // The open transaction makes the stamped clear refuse, yet that clear still holds all
             // sixteen partitions, giving 1 + 16 with the lease; a monotonic opening holds nothing
             // and no clear runs, hence 0.
             auto transaction = *store.transaction();
             if constexpr (c::is_stamped) (void)store.clear();
         }, c::is_stamped ? 1 + 16 : 0},
        {"erase_range", [&] { (void)store.erase_range(2, 18); }, 16},
        {"erase_from", [&] { (void)store.erase_from(30); }, 16},
        {"pop_smallest", [&] { (void)store.pop_smallest(no_op<>{}, no_op<>{}); }, 16},
        {"a batch over partitions 1 and 2",
         [&] {
             typename c::record_t batch[] = {c::record(1, 1), c::record(2, 2), c::record(17, 17)};
             (void)store.upsert(std::begin(batch), std::end(batch));
         },
         (c::is_stamped ? 1 : 0) + 2 + (c::is_stamped ? 2 : 0)},
        {"a walk", [&] { (void)store.for_each(no_op<>{}); }, c::is_stamped ? 1u : 0u},
        {"clear", [&] { (void)store.clear(); }, 16},
    };
    for (row const& r : rows) {
        std::array<std::uint64_t, 16> at_lock{};
        std::size_t sections = 0;
        // Finds a lock's partition by address; a lock outside the store is reported as a failure
        // and charged to partition 0.
        auto index_of = [&](watched_mutex_t const& mutex) {
            for (std::size_t index = 0; index != 16; ++index)
                if (&inspector::mutex(store, index) == &mutex) return index;
            ADD_FAILURE() << "a lock that is not a partition's";
            return std::size_t{0};
        };
        // Records the partition's epoch as its section starts, so the unlock hook can demand
        // exactly one more.
        watched_mutex_t::after_lock = [&](watched_mutex_t const& mutex) {
            at_lock[index_of(mutex)] = inspector::epochs(store)[index_of(mutex)];
        };
        // Fires on every exclusive release, so a section that raised its epoch twice or not at all
        // fails here, and sections counts the holds for the row.
        watched_mutex_t::before_unlock = [&](watched_mutex_t const& mutex) {
            std::size_t const index = index_of(mutex);
            EXPECT_EQ(inspector::epochs(store)[index], at_lock[index] + 1) << r.what << ", partition " << index;
            ++sections;
        };
        r.write();
        watched_mutex_t::after_lock = nullptr;
        watched_mutex_t::before_unlock = nullptr;
        EXPECT_EQ(sections, r.sections) << r.what;
    }
    // The last row cleared the store, so it must be empty.
    this->expect_matches({});
}

// The first exclusive hold of a batch after its opening's (partition 0, for
// a stamped store's lease) is its first touched partition's. Another writer
// commits a key of the batch into that partition just before the batch holds
// it: the batch, which has read nothing, lands whole over it.
TYPED_TEST(PartitionedEpochOrder, ABatchLandsWholeOverAWriteCommittedBeforeItHeldThePartition) {
    using c = TypeParam;
    auto& store = this->store();
    // Keys 1 and 2 in partitions 1 and 2; the batch writes 1, 17 and 2, so the first partition it
    // touches is 1.
    this->fill({1, 2});
    int holds = 0;
    // A stamped batch first holds partition 0 for its lease, so the hold that matters is the
    // second; a monotonic batch's is the first.
    int const opening = c::is_stamped ? 1 : 0;
    watched_mutex_t::after_lock = [&](watched_mutex_t const& mutex) {
        if (++holds != opening + 1) return;
        EXPECT_EQ(&mutex, &inspector::mutex(store, 1));
        // Writes straight into partition 1's inner store while that partition's mutex is held,
        // committing 17 as 170 before the batch writes there.
        EXPECT_EQ(inspector::partition(store, 1).upsert(c::record(17, 170)), status_t::success_k);
    };
    typename c::record_t batch[] = {c::record(1, 11), c::record(17, 171), c::record(2, 21)};
    EXPECT_EQ(store.upsert(std::begin(batch), std::end(batch)), status_t::success_k);
    watched_mutex_t::after_lock = nullptr;
    // The opening (stamped only), the commit's two partitions, and the stamped pruning of those
    // same two.
    EXPECT_EQ(holds, opening + 2 + (c::is_stamped ? 2 : 0)) << "the opening, the commit, the pruning";
    // 171 over 170: the batch read nothing, so it overwrites the commit that slipped in rather
    // than refusing.
    this->expect_matches({{1, this->v(11)}, {2, this->v(21)}, {17, this->v(171)}});
}

// --- single keys against a model --------------------------------------------------

TYPED_TEST(Partitioned, SeededOperationsMatchAMap) {
    model_t model;
    // Seed 17 and 3000 steps drive the store and the model together; expect_matches then compares
    // the whole store with the model.
    drive_against_model<TypeParam>(this->store(), model, 17, 3000);
    this->expect_matches(model);
}

// --- construction and move ----------------------------------------------------------

// An inner store whose make fails at a chosen call; it owns a heap block and
// counts its live instances, so anything left alive shows.
struct fragile_store : monotonic_store<hash_set_core> {
    using base_t = monotonic_store<hash_set_core>;
    // -1 never fails; 0 fails the next make; a positive count drops by one per successful make, so
    // n lets n makes through before one fails.
    static inline int makes_before_failure = -1;
    // Raised by every construction, moved or not, and lowered by every destructor, so it counts
    // objects alive, moved-from ones included.
    static inline int live = 0;

    // A heap block per instance, so a partition left alive also leaves memory behind.
    std::unique_ptr<int> ballast = std::make_unique<int>(7);

    explicit fragile_store(base_t&& base) noexcept : base_t(std::move(base)) { ++live; }
    fragile_store(fragile_store&& other) noexcept : base_t(std::move(other)), ballast(std::move(other.ballast)) { ++live; }
    ~fragile_store() { --live; }

    static expected<fragile_store> make(key_compare_t comparator = {}) noexcept {
        if (makes_before_failure == 0) return status_t::out_of_memory_heap_k;
        if (makes_before_failure > 0) --makes_before_failure;
        // The temporary and the object moved into expected each count, and the temporary's
        // destructor takes its count back, leaving one per made store.
        return fragile_store(*base_t::make(comparator));
    }
};

TEST(PartitionedMake, AFailingPartitionLeavesNothingAlive) {
    using store_t = partitioned_store<fragile_store, std::hash<key_t>>;
    // For each failure position 0 to 15, failing makes succeed before one fails; everything
    // already made must be destroyed when the store's make gives up.
    for (int failing = 0; failing != 16; ++failing) {
        fragile_store::makes_before_failure = failing;
        {
            expected<store_t> made = store_t::make();
            ASSERT_FALSE(made) << "partition " << failing;
            EXPECT_EQ(made.status(), status_t::out_of_memory_heap_k);
        }
        EXPECT_EQ(fragile_store::live, 0) << "partition " << failing << " failed";
    }
    fragile_store::makes_before_failure = -1;
    {
        expected<store_t> made = store_t::make();
        ASSERT_TRUE(made);
        // With no failure, sixteen partitions are alive inside the store, and none once it goes.
        EXPECT_EQ(fragile_store::live, 16);
    }
    EXPECT_EQ(fragile_store::live, 0);
}

TYPED_TEST(Partitioned, AMovedStoreKeepsItsKeysStartsItsEpochsAtZeroAndOwnsItsClock) {
    using c = TypeParam;
    // Five direct writes; the erase of 2 below makes the sixth, which the stamped branch counts
    // on.
    model_t model = this->fill({1, 2, 3, 20, -7});
    ASSERT_EQ(this->store().erase(2), status_t::success_k);
    model.erase(2);
    ASSERT_NE(this->epochs(), partition_epochs_t{});

    // Moved out, the source destroyed, then moved back into the fixture's slot, so the rest reads
    // a store moved twice.
    typename c::store_t moved(std::move(this->store()));
    this->store_.reset();
    this->store_.emplace(std::move(moved));
    // Keys come along with a move, but the epochs restart at zero.
    EXPECT_EQ(this->epochs(), partition_epochs_t{});
    this->expect_matches(model);
    if constexpr (c::is_stamped) {
        snapshot_clock_t& clock = inspector::clock(this->store());
        // Each partition must point at the moved store's own clock, not one belonging to the
        // destroyed source.
        for (std::size_t index = 0; index != 16; ++index)
            EXPECT_EQ(&snapshot_store_inspector_t::clock(inspector::partition(this->store(), index)), &clock)
                << "partition " << index;
        // Six direct writes were committed before the moves; the count goes on from there.
        generation_t const drawn = clock.drawn_stamp();
        EXPECT_EQ(drawn, 6);
        // Keys 100 to 115 fall one in each partition, so sixteen stamps from the one clock;
        // published catching up to drawn shows no commit left pending.
        for (key_t key = 0; key != 16; ++key) this->put(key + 100, 1);
        EXPECT_EQ(clock.drawn_stamp(), drawn + 16) << "a partition drew from another clock";
        EXPECT_EQ(clock.published_stamp(), clock.drawn_stamp());
    }
}

// --- clear ---------------------------------------------------------------------------

TYPED_TEST(Partitioned, ClearEmptiesEveryPartitionAndRaisesEveryEpoch) {
    auto& store = this->store();
    partition_epochs_t before = this->epochs();
    // Even an empty store's clear raises all sixteen epochs.
    ASSERT_EQ(store.clear(), status_t::success_k) << "an empty store";
    EXPECT_EQ(this->epochs(), all_raised(before));

    model_t model;
    // Forty keys, -20 to 19, so every partition holds some.
    for (key_t key = -20; key != 20; ++key) model.merge(this->fill({key}));
    before = this->epochs();
    ASSERT_EQ(store.clear(), status_t::success_k);
    EXPECT_EQ(this->epochs(), all_raised(before));
    this->expect_matches({});
    this->put(5, 50);
    this->expect_matches({{5, this->v(50)}});
}

// Monotonic partitions refuse while one of their keys holds a staged version.
template <typename composition_at>
class PartitionedMonotonicClear : public partitioned_test<composition_at> {};
using monotonic_kinds = testing::Types<partitioned<monotonic_hash_map>, partitioned<monotonic_sorted_set>>;
TYPED_TEST_SUITE(PartitionedMonotonicClear, monotonic_kinds);

TYPED_TEST(PartitionedMonotonicClear, AStagedVersionInOnePartitionRefusesTheWholeClear) {
    using c = TypeParam;
    model_t model;
    // Forty-eight keys, three per partition.
    for (key_t key = 0; key != 48; ++key) model.merge(this->fill({key}));
    {
        // Partition 5's own inner transaction stages key 149, which routes to partition 5, and
        // keeps it staged until this scope ends.
        auto& part5 = inspector::partition(this->store(), 5);
        auto staged = *part5.transaction();
        ASSERT_EQ(staged.upsert(c::record(5 + 16 * 9, 1)), status_t::success_k);
        ASSERT_EQ(staged.stage(), status_t::success_k);

        partition_epochs_t const before = this->epochs();
        // Refused, yet every epoch rises: clear holds all sixteen partitions before it finds the
        // staged version.
        EXPECT_EQ(this->store().clear(), status_t::operation_not_permitted_k);
        EXPECT_EQ(this->epochs(), all_raised(before));
        this->expect_matches(model); // partitions 0 to 4 too: nothing is cleared
    }
    // Leaving the scope destroyed the staged transaction, so clear now goes through.
    EXPECT_EQ(this->store().clear(), status_t::success_k) << "the staged version left with its transaction";
    this->expect_matches({});
}

template <typename composition_at>
class PartitionedStamped : public partitioned_test<composition_at> {
  protected:
    snapshot_clock_t& clock() { return inspector::clock(this->store()); }
};
TYPED_TEST_SUITE(PartitionedStamped, partitioned_stamped_kinds);

TYPED_TEST(PartitionedStamped, AnOpenTransactionRefusesClearUntilItIsGone) {
    model_t const model = this->fill({0, 1, 2, 17, 31, -1});
    {
        auto transaction = *this->store().transaction();
        // The transaction's single lease shows as one open snapshot on the shared clock.
        EXPECT_EQ(this->clock().open_snapshots(), 1u);
        // An open lease alone refuses clear, with nothing staged anywhere.
        EXPECT_EQ(this->store().clear(), status_t::operation_not_permitted_k);
        this->expect_matches(model);
    }
    // Leaving the scope returns the lease, so clear succeeds.
    EXPECT_EQ(this->clock().open_snapshots(), 0u);
    EXPECT_EQ(this->store().clear(), status_t::success_k);
    this->expect_matches({});
}

// Partitions share one clock, so a transaction's one lease keeps what it
// reads in every partition, and only that: a key hit by direct writes and by
// transactions spanning two partitions, with other partitions' commits
// drawing stamps between, holds after each commit exactly what the held
// transactions read and its newest version.
template <typename composition_at>
class PartitionedPruning : public PartitionedStamped<composition_at> {};
using pruning_kinds =
    testing::Types<partitioned<snapshot_hash_map<snapshot_k>>, partitioned<snapshot_sorted_set<serializable_k>>,
                   partitioned<snapshot_hash_set<strict_k>>>;
TYPED_TEST_SUITE(PartitionedPruning, pruning_kinds);

TYPED_TEST(PartitionedPruning, AHotKeyKeepsWhatTheHeldTransactionsReadInItsPartition) {
    using c = TypeParam;
    using transaction_t = typename TypeParam::store_t::transaction_t;
    // A transaction opened at round opened and reset at round closed, with the value of hot it
    // read when opened; each later round demands it still reads that value.
    struct held_t {
        int opened, closed; // rounds; closed 0: held to the end
        std::optional<transaction_t> transaction{};
        std::optional<int> read{};
    };
    // Openings and closings spread over the run, so the set of snapshots pruning must respect
    // keeps changing.
    held_t held[] = {{0, 0}, {7, 300}, {8, 0}, {150, 0}, {150, 420}, {299, 0}};
    // hot routes to partition 3, beside and elsewhere to 4, so commits into partition 4 draw
    // stamps from the shared clock without touching hot.
    constexpr key_t hot = 3, beside = 20, elsewhere = 4; // partitions 3, 4 and 4
    std::vector<commit_record> history;
    // Reads hot at the transaction's snapshot; an absent key leaves nullopt.
    auto read_hot = [&](transaction_t const& t) {
        std::optional<int> found;
        EXPECT_EQ(t.find(hot, [&](auto const& payload) { found = c::value_of(payload); }), status_t::success_k);
        return found;
    };
    auto& partition = inspector::partition(this->store(), 3);
    bool present = false;
    for (int round = 0; round <= 500; ++round) {
        for (held_t& h : held) {
            if (h.opened == round) {
                h.transaction.emplace(*this->store().transaction());
                h.read = read_hot(*h.transaction);
            }
            if (h.closed == round) h.transaction.reset();
        }
        // Every seventh round, a commit into partition 4 draws a stamp between hot's versions.
        if (round % 7 == 3) this->put(elsewhere, round);
        std::optional<int> written = this->v(round);
        // Round 10 of every eleven erases hot if it is present, recorded as nullopt; otherwise
        // rounds 4, 9, 14 and so on commit hot and beside in one transaction across partitions 3
        // and 4; the rest write hot directly.
        if (round % 11 == 10 && present) {
            ASSERT_EQ(this->store().erase(hot), status_t::success_k);
            written.reset();
        } else if (round % 5 == 4) {
            auto t = *this->store().transaction();
            ASSERT_EQ(t.upsert(c::record(hot, round)), status_t::success_k);
            ASSERT_EQ(t.upsert(c::record(beside, round)), status_t::success_k);
            ASSERT_EQ(t.stage(), status_t::success_k);
            ASSERT_EQ(t.commit(), status_t::success_k);
        } else {
            this->put(hot, round);
        }
        present = written.has_value();
        // Pairs hot's new version with the stamp its commit drew, the input kept_after_pruning
        // needs.
        history.push_back({this->clock().drawn_stamp(), written});
        // The held transactions' snapshots in partition 3; kept_after_pruning says which of hot's
        // versions they still need besides the newest.
        std::vector<generation_t> open;
        for (held_t const& h : held)
            if (h.transaction) open.push_back(inspector::part_transaction(*h.transaction, 3).snapshot());
        ASSERT_EQ(versions_of(partition, hot, [](auto const& payload) { return c::value_of(payload); }),
                  kept_after_pruning(history, open))
            << "round " << round;
        // Pruning must never drop what a held transaction read.
        for (held_t const& h : held) {
            if (h.transaction) {
                ASSERT_EQ(read_hot(*h.transaction), h.read) << "the transaction opened in round " << h.opened;
            }
        }
        // The full invariant check runs only every hundred rounds.
        if (round % 100 == 0) {
            ASSERT_TRUE(holds_invariants(this->store())) << "round " << round;
        }
    }
}

// A transaction that has not used a partition yet holds only its lease there:
// commits of a hot key in that partition keep what its snapshot reads, and
// the partition opened late reads it; once the transaction is gone, the next
// commit drops it.
TYPED_TEST(PartitionedPruning, APartitionOpenedLateReadsWhatPruningKeptForItsSnapshot) {
    using c = TypeParam;
    constexpr key_t hot = 3, elsewhere = 4; // partitions 3 and 4
    std::vector<commit_record> history;
    auto& partition = inspector::partition(this->store(), 3);
    auto commit_hot = [&](int value) {
        this->put(hot, value);
        history.push_back({this->clock().drawn_stamp(), this->v(value)});
    };
    auto read_hot = [&](auto const& t) {
        std::optional<int> found;
        EXPECT_EQ(t.find(hot, [&](auto const& payload) { found = c::value_of(payload); }), status_t::success_k);
        return found;
    };
    auto kept = [&] { return versions_of(partition, hot, [](auto const& payload) { return c::value_of(payload); }); };
    // Version 1 of hot, then a stamp drawn in partition 4, so oldest's snapshot comes after both.
    commit_hot(1);
    this->put(elsewhere, 1);
    generation_t const oldest_at = this->clock().published_stamp();
    // Holds only its lease; it does not touch partition 3 until the reads at the end.
    std::optional<typename c::store_t::transaction_t> oldest{*this->store().transaction()};
    commit_hot(2);
    generation_t const newer_at = this->clock().published_stamp();
    auto newer = *this->store().transaction();
    // Opens partition 4's inner transaction and not partition 3's, as the assert after the loop
    // checks.
    EXPECT_EQ(*newer.contains(elsewhere), true); // opens partition 4 alone
    // 298 more commits of hot, each compared with what pruning keeps for the two leased snapshots.
    for (int value = 3; value <= 300; ++value) {
        commit_hot(value);
        ASSERT_EQ(kept(), kept_after_pruning(history, {oldest_at, newer_at})) << "commit " << value;
    }
    ASSERT_FALSE(inspector::opened(*oldest, 3) || inspector::opened(newer, 3)) << "the test opened the partition early";
    // Partition 3 is opened only now and must still find the version its snapshot names.
    EXPECT_EQ(read_hot(*oldest), this->v(1)) << "the oldest snapshot, opened late";
    EXPECT_EQ(read_hot(newer), this->v(2)) << "a newer snapshot, opened late";
    EXPECT_TRUE(holds_invariants(this->store()));
    oldest.reset();
    // With oldest gone, this commit drops version 1, leaving 2 for newer and 301 as the newest:
    // two versions.
    commit_hot(301);
    EXPECT_EQ(kept(), kept_after_pruning(history, {newer_at}));
    EXPECT_EQ(kept().size(), 2u);
}

// --- transaction opening ----------------------------------------------------------------

// An opening opens no partition's inner transaction: a stamped one holds
// partition 0 while it takes its lease, a monotonic one holds nothing.
TYPED_TEST(Partitioned, OpeningATransactionRaisesPartitionZerosEpochOnlyForItsLease) {
    // Keys 3 and 4 give partitions 3 and 4 epochs to compare; only partition 0 may move.
    this->fill({3, 4});
    partition_epochs_t const before = this->epochs();
    partition_epochs_t const opened = TypeParam::is_stamped ? raised(before, {0}) : before;
    {
        auto transaction = this->store().transaction();
        ASSERT_TRUE(transaction);
        // Moving the opened transaction, then destroying both objects at the scope's end, must
        // raise nothing further.
        auto moved = std::move(*transaction);
        EXPECT_EQ(this->epochs(), opened);
    }
    EXPECT_EQ(this->epochs(), opened) << "a pending transaction goes without a write section";
}

TYPED_TEST(PartitionedStamped, ATransactionsPartitionsShareOneGenerationOneSnapshotAndOneLease) {
    this->fill({1, 2});
    generation_t const published = this->clock().published_stamp();
    auto transaction = *this->store().transaction();
    auto const& first = inspector::part_transaction(transaction, 0);
    // A new transaction reads at the stamp last published.
    EXPECT_EQ(first.snapshot(), published);
    // All sixteen parts share one generation and one snapshot, and each points at its own
    // partition.
    for (std::size_t index = 0; index != 16; ++index) {
        auto const& part = inspector::part_transaction(transaction, index);
        EXPECT_EQ(part.generation(), first.generation()) << index;
        EXPECT_EQ(part.snapshot(), first.snapshot()) << index;
        EXPECT_EQ(&part.store_ref(), &inspector::partition(this->store(), index)) << index;
    }
    EXPECT_EQ(this->clock().open_snapshots(), 1u);
}

TYPED_TEST(PartitionedMonotonicClear, ATransactionsPartitionsDrawTheirOwnGenerations) {
    // One direct write moves partition 1's counter, so its part draws one higher than partition
    // 0's while the other fourteen match partition 0's.
    this->put(1, 1); // partition 1's counter moves ahead of the others
    auto transaction = *this->store().transaction();
    generation_t const zeroth = inspector::part_transaction(transaction, 0).generation();
    EXPECT_EQ(inspector::part_transaction(transaction, 1).generation(), zeroth + 1);
    for (std::size_t index = 2; index != 16; ++index)
        EXPECT_EQ(inspector::part_transaction(transaction, index).generation(), zeroth) << index;
}

// --- non-waiting forms ---------------------------------------------------------------------

TYPED_TEST(Partitioned, TryFormsGiveUpWhenThePartitionIsTakenAndDoNothing) {
    using c = TypeParam;
    auto& store = this->store();
    // Keys 3 and 19 in partition 3, 4 in partition 4; the rows use 19 and record 51, which also
    // routes to partition 3.
    model_t const model = this->fill({3, 19, 4});
    // Each form on a key of partition 3, which the test holds; a record it
    // was handed stays with the caller when it gives up.
    std::optional<typename c::record_t> offered;
    struct row {
        char const* what;
        bool writes;
        std::function<status_t()> attempt;
    };
    row const rows[] = {
        {"try_contains", false, [&] { return store.try_contains(19).status(); }},
        {"try_find", false, [&] { return store.try_find(19, no_op<>{}, no_op<>{}); }},
        {"try_upsert", true, [&] { return store.try_upsert(std::move(*offered)); }},
        {"try_insert_if_missing", true,
         [&] { return store.try_insert_if_missing(std::move(*offered), no_op<>{}, no_op<>{}); }},
        {"try_erase", true, [&] { return store.try_erase(19); }},
    };
    // First under a shared hold, where the reading forms share and the writing forms give up, then
    // under an exclusive hold, where every form gives up.
    for (bool const exclusive : {false, true}) {
        auto& mutex = inspector::mutex(store, 3);
        for (row const& r : rows) {
            // A fresh record for each row; a form that gives up must leave it unmoved, which its
            // value 77 shows.
            offered.emplace(c::record(51, 77));
            if (exclusive)
                mutex.lock();
            else
                mutex.lock_shared();
            partition_epochs_t const before = this->epochs();
            status_t const answer = r.attempt();
            if (exclusive)
                mutex.unlock();
            else
                mutex.unlock_shared();
            // Giving up means operation_would_block_k, no epoch raised and the store unchanged.
            if (r.writes || exclusive) {
                EXPECT_EQ(answer, status_t::operation_would_block_k) << r.what;
                EXPECT_EQ(this->epochs(), before) << r.what;
                EXPECT_EQ(c::value_of(*offered), this->v(77)) << r.what << ": the record was consumed";
            } else {
                EXPECT_EQ(answer, status_t::success_k) << r.what << " alongside a reader";
            }
            this->expect_matches(model);
        }
    }
    // Free partitions: each form answers what its waiting form would.
    EXPECT_EQ(*store.try_contains(4), true);
    std::optional<int> found;
    EXPECT_EQ(store.try_find(4, [&](auto const& p) { found = c::value_of(p); }, no_op<>{}), status_t::success_k);
    EXPECT_EQ(found, this->v(40));
    EXPECT_EQ(store.try_upsert(c::record(20, 200)), status_t::success_k);
    bool existing = false;
    // Present 20 is not overwritten: the existing callback fires and 200 stays.
    EXPECT_EQ(store.try_insert_if_missing(c::record(20, 1), no_op<>{}, [&](auto const&) { existing = true; }),
              status_t::success_k);
    EXPECT_TRUE(existing);
    EXPECT_EQ(store.try_erase(3), status_t::success_k);
    EXPECT_EQ(store.try_erase(3), status_t::key_not_found_k);
    model_t after = model;
    after.erase(3);
    after[20] = this->v(200);
    this->expect_matches(after);
}

// --- window erase ----------------------------------------------------------------------------

TYPED_TEST(PartitionedOrdered, WindowErasesAreHalfOpenAcrossPartitions) {
    auto& store = this->store();
    struct row {
        char const* what;
        std::function<status_t()> erase;
        std::vector<key_t> erased;
    };
    // Half-open [lower, upper): 5 goes, 21 stays. An inverted, empty or keyless window erases
    // nothing yet succeeds; erase_up_to(-2) keeps -2 and erase_from(40) takes 40.
    row const rows[] = {
        {"[5, 21): 5 goes, 21 stays", [&] { return store.erase_range(5, 21); }, {5, 6, 17, 20}},
        {"inverted", [&] { return store.erase_range(40, 2); }, {}},
        {"empty", [&] { return store.erase_range(30, 30); }, {}},
        {"a window without keys", [&] { return store.erase_range(7, 17); }, {}},
        {"below -2", [&] { return store.erase_up_to(-2); }, {-33, -3}},
        {"from 40", [&] { return store.erase_from(40); }, {40, 48, 64}},
        {"from 40 again", [&] { return store.erase_from(40); }, {}},
    };
    // The rows run in order over this one fill, so the second erase_from(40) finds nothing.
    model_t model = this->fill({-33, -3, -2, 0, 4, 5, 6, 17, 20, 21, 22, 37, 40, 48, 64});
    for (row const& r : rows) {
        partition_epochs_t const before = this->epochs();
        ASSERT_EQ(r.erase(), status_t::success_k) << r.what;
        for (key_t key : r.erased) EXPECT_EQ(model.erase(key), 1u) << r.what;
        // Every window erase holds all sixteen partitions, even when it erases nothing.
        EXPECT_EQ(this->epochs(), all_raised(before)) << r.what;
        this->expect_matches(model);
    }
}

TYPED_TEST(PartitionedStamped, AWindowEraseIsOneCommitOverEveryPartition) {
    auto& store = this->store();
    model_t model = this->fill({1, 2, 3, 17, 18, 35, 50});
    // An open snapshot keeps the tombstones, so their stamps can be read.
    snapshot_clock_t::snapshot_lease_t lease;
    this->clock().take_snapshot(lease);
    generation_t const drawn = this->clock().drawn_stamp();
    // 2, 3, 17, 18 and 35 fall in [2, 36) and route to partitions 2, 3, 1, 2 and 3.
    ASSERT_EQ(store.erase_range(2, 36), status_t::success_k);
    EXPECT_EQ(this->clock().drawn_stamp(), drawn + 1) << "one stamp for the three partitions touched";
    for (key_t key : {2, 3, 17, 18, 35}) {
        EXPECT_EQ(snapshot_store_inspector_t::newest_stamp(inspector::partition(store, partition_of(key)), key),
                  drawn + 1)
            << key;
        model.erase(key);
    }
    EXPECT_EQ(this->clock().published_stamp(), drawn + 1);
    this->expect_matches(model);
    ASSERT_EQ(store.erase_range(2, 36), status_t::success_k);
    // Nothing left in the window, so no stamp is drawn.
    EXPECT_EQ(this->clock().drawn_stamp(), drawn + 1) << "nothing left to erase draws nothing";
    lease.retire();
}

TYPED_TEST(PartitionedOrdered, AFailingPartitionKeepsItsWindowAndTheOthersEraseTheirs) {
    // Two keys of the window in each of four partitions.
    std::initializer_list<key_t> const keys = {1, 17, 2, 18, 3, 19, 4, 20, 50};
    // Budgets rise until the erase succeeds; each try starts from a cleared, refilled store.
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 200);
        ASSERT_EQ(this->store().clear(), status_t::success_k);
        model_t const model = this->fill(keys);
        failing_allocation::failures_after = budget;
        status_t const status = this->store().erase_range(1, 21);
        failing_allocation::failures_after = -1;
        // Keys p and p + 16 share partition p, so a partition that failed keeps both and one that
        // succeeded loses both, never just one.
        for (std::size_t part = 1; part <= 4; ++part) {
            bool const low = *this->store().contains(key_t(part));
            EXPECT_EQ(*this->store().contains(key_t(part + 16)), low) << "partition " << part << " half erased";
            if (succeeded(status)) {
                EXPECT_FALSE(low);
            }
        }
        // 50 lies outside [1, 21) and survives every outcome.
        EXPECT_TRUE(*this->store().contains(50));
        ASSERT_EQ(this->store().check_invariants(), nullptr);
        if (succeeded(status)) break;
        ASSERT_EQ(status, status_t::out_of_memory_heap_k);
    }
}

TYPED_TEST(PartitionedLagging, AWindowEraseRemovesAKeyWrittenAheadOfThePublishedStamp) {
    this->fill({1, 2, 30});
    // Holds a commit open so the published stamp stays behind; the direct write of 12 then lands
    // ahead of it.
    commit_held_open in_flight(this->clock());
    this->put(12, 120);
    // The window erase must still remove 12, judging by the newest state rather than the published
    // stamp.
    ASSERT_EQ(this->store().erase_range(10, 20), status_t::success_k);
    in_flight.end();
    // fill writes ten times each key; 12 is gone.
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}, {30, this->v(300)}});
}

// --- bulk upsert ---------------------------------------------------------------------------

TYPED_TEST(Partitioned, AnEmptyBatchWritesNothingAndStillOpensItsTransaction) {
    std::vector<typename TypeParam::record_t> none;
    partition_epochs_t const before = this->epochs();
    // An empty range still succeeds, and a stamped store still leases under partition 0.
    EXPECT_EQ(this->store().upsert(none.begin(), none.end()), status_t::success_k);
    EXPECT_EQ(this->epochs(), TypeParam::is_stamped ? raised(before, {0}) : before)
        << "a stamped opening leases under partition 0";
    this->expect_matches({});
}

TYPED_TEST(Partitioned, ABatchInOnePartitionHoldsOnlyThatPartition) {
    using c = TypeParam;
    // 6, 22 and -10 all route to partition 6; -10's low four bits are 0110.
    typename c::record_t batch[] = {c::record(6, 1), c::record(22, 2), c::record(-10, 3)};
    partition_epochs_t const before = this->epochs();
    EXPECT_EQ(this->store().upsert(std::begin(batch), std::end(batch)), status_t::success_k);
    // Stamped: the lease raises partition 0 and the commit partition 6; monotonic: partition 6
    // alone.
    partition_epochs_t expected_epochs = raised(c::is_stamped ? raised(before, {0}) : before, {6});
    if (c::is_stamped) expected_epochs = raised(expected_epochs, {6}); // the pruning pass
    EXPECT_EQ(this->epochs(), expected_epochs);
    this->expect_matches({{6, this->v(1)}, {22, this->v(2)}, {-10, this->v(3)}});
}

TYPED_TEST(Partitioned, ABatchLandsWholeOrNotAtAllAndItsLastDuplicateWins) {
    using c = TypeParam;
    model_t const before = this->fill({3, 20, 41});
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 400);
        std::vector<typename c::record_t> batch;
        // Values carry the budget, so a version left by an earlier failed try cannot pass for this
        // one's; key 1 already appears twice.
        for (key_t key : {1, 17, 3, 2, 1, 35, 20, 50}) batch.push_back(c::record(key, int(100 + key + budget)));
        // A third 1 last, so 7 must win over 101 + budget.
        batch.push_back(c::record(1, 7));
        failing_allocation::failures_after = budget;
        status_t const status = this->store().upsert(batch.begin(), batch.end());
        failing_allocation::failures_after = -1;
        if (!succeeded(status)) {
            ASSERT_EQ(status, status_t::out_of_memory_heap_k) << "budget " << budget;
            // A failed batch must leave no partition holding a staged version and the store
            // exactly as before.
            for (std::size_t index = 0; index != 16; ++index) ASSERT_FALSE(holds_staged(this->store(), index));
            ASSERT_NO_FATAL_FAILURE(this->expect_matches(before)) << "budget " << budget;
            continue;
        }
        model_t after = before;
        // 41 is untouched by the batch and keeps its filled value.
        for (key_t key : {17, 3, 2, 35, 20, 50}) after[key] = this->v(int(100 + key + budget));
        after[1] = this->v(7);
        this->expect_matches(after);
        break;
    }
}

// --- whole-store walks -------------------------------------------------------------------------

TYPED_TEST(Partitioned, AWalkHandsEveryPresentKeyOnceAndNothingStagedOrErased) {
    using c = TypeParam;
    // 0 and 16 share partition 0; 16 is erased, so a walk must skip it while still handing 0.
    model_t model = this->fill({0, 1, 16, 17, 31, -5, 40});
    ASSERT_EQ(this->store().erase(16), status_t::success_k);
    model.erase(16);
    // Key 9 staged and never committed must be handed by neither walk.
    auto staged = *this->store().transaction();
    ASSERT_EQ(staged.upsert(c::record(9, 9)), status_t::success_k);
    ASSERT_EQ(staged.stage(), status_t::success_k);
    for (bool const published : {false, true}) {
        model_t seen;
        // emplace fails on a second hand of the same key.
        auto hand = [&](auto const& p) { EXPECT_TRUE(seen.emplace(c::key_of(p), c::value_of(p)).second); };
        EXPECT_EQ(published ? this->store().for_each_published(hand) : this->store().for_each(hand), status_t::success_k);
        EXPECT_EQ(seen, model) << "published: " << published;
    }
}

TYPED_TEST(Partitioned, AWalkOfAnEmptyStoreHandsNothingAndAHaltEndsIt) {
    partition_epochs_t before = this->epochs();
    EXPECT_EQ(this->store().for_each([](auto const&) { ADD_FAILURE() << "handed from an empty store"; }),
              status_t::success_k);
    EXPECT_EQ(this->epochs(), TypeParam::is_stamped ? raised(before, {0}) : before) << "a stamped walk opens its reader";
    this->fill({1, 2, 3, 17, 33});
    for (bool const published : {false, true}) {
        int handed = 0;
        // Returning halt_k after the first key ends the walk, which still reports success.
        auto halt = [&](auto const&) {
            ++handed;
            return walk_control_t::halt_k;
        };
        EXPECT_EQ(published ? this->store().for_each_published(halt) : this->store().for_each(halt), status_t::success_k);
        EXPECT_EQ(handed, 1);
    }
    EXPECT_EQ(this->store().upsert(TypeParam::record(4, 4)), status_t::success_k) << "the halted walk let go";
}

// A commit into partition 15 made while the walk is in partition 0: a stamped
// walk reads every partition at the one snapshot it opened with.
TYPED_TEST(Partitioned, AStampedWalkDoesNotSeeAKeyCommittedIntoALaterPartitionMeanwhile) {
    using c = TypeParam;
    // 0 and 16 sit in partition 0, 5 in partition 5; 15 goes to partition 15, which the walk
    // reaches after partition 0.
    model_t const model = this->fill({0, 16, 5});
    model_t seen;
    bool written = false;
    EXPECT_EQ(this->store().for_each([&](auto const& p) {
        seen.emplace(c::key_of(p), c::value_of(p));
        // Only the first handed key starts the writer, while the walk is inside partition 0.
        if (std::exchange(written, true)) return;
        // Another thread: this one holds partition 0 and must not take a lock of the store.
        std::thread writer{[&] { EXPECT_EQ(this->store().upsert(c::record(15, 150)), status_t::success_k); }};
        // Joined inside the callback, so the commit is complete before the walk moves on.
        writer.join();
    }),
              status_t::success_k);
    model_t expected_seen = model;
    // A monotonic walk has no snapshot, so it reaches partition 15 after the write and hands 15.
    if (!c::is_stamped) expected_seen[15] = this->v(150);
    EXPECT_EQ(seen, expected_seen);
    EXPECT_EQ(*this->store().contains(15), true);
}

// The walk a garbage collector's visit uses: no lease that a clear would
// refuse for, no generation drawn, no exclusive hold (no epoch raised).
TYPED_TEST(Partitioned, TheWalkAtThePublishedStampDisturbsNothing) {
    this->fill({1, 2, 3, 18});
    // Only stamped stores have a clock; monotonic ones skip the lease and generation checks.
    snapshot_clock_t* clock = nullptr;
    if constexpr (TypeParam::is_stamped) clock = &inspector::clock(this->store());
    generation_t const generations = clock ? clock->drawn_generation() : 0;
    partition_epochs_t const before = this->epochs();
    int handed = 0;
    EXPECT_EQ(this->store().for_each_published([&](auto const&) {
        ++handed;
        if (clock) {
            EXPECT_EQ(clock->open_snapshots(), 0u) << "a lease is open while it walks";
        }
    }),
              status_t::success_k);
    // Four keys, 1, 2, 3 and 18, all published.
    EXPECT_EQ(handed, 4);
    EXPECT_EQ(this->epochs(), before);
    if (clock) {
        EXPECT_EQ(clock->drawn_generation(), generations);
    }
}

// --- removal of the smallest entry ------------------------------------------------------

TYPED_TEST(PartitionedOrdered, PopSmallestTakesTheSmallestOfAllPartitions) {
    using c = TypeParam;
    auto& store = this->store();
    // Smallest first: -5, 3, 16, 21 and 40, in partitions 11, 3, 0, 5 and 8.
    model_t model = this->fill({40, 3, 16, -5, 21});
    while (!model.empty()) {
        std::optional<key_t> popped;
        partition_epochs_t const before = this->epochs();
        ASSERT_EQ(store.pop_smallest([&](auto const& p) { popped = c::key_of(p); }, [] { FAIL(); }),
                  status_t::success_k);
        // A pop holds every partition to find the smallest across them, so all epochs rise.
        EXPECT_EQ(this->epochs(), all_raised(before));
        EXPECT_EQ(popped, model.begin()->first);
        model.erase(model.begin());
        this->expect_matches(model);
    }
    bool missing = false;
    partition_epochs_t const before = this->epochs();
    // On an empty store the second callback runs, the status is key_not_found_k, and every epoch
    // still rises.
    EXPECT_EQ(store.pop_smallest([](auto const&) { FAIL(); }, [&] { missing = true; }), status_t::key_not_found_k);
    EXPECT_TRUE(missing);
    EXPECT_EQ(this->epochs(), all_raised(before));
}

TYPED_TEST(PartitionedOrdered, PopSmallestLeavesTheEntryWhenItsCallbackRefuses) {
    model_t const model = this->fill({9, 4, 33});
    // The first callback's failure status stops the pop and is returned, and 4 stays.
    EXPECT_EQ(this->store().pop_smallest([](auto const&) { return status_t::out_of_memory_heap_k; }, no_op<>{}),
              status_t::out_of_memory_heap_k);
    this->expect_matches(model);
}

TYPED_TEST(PartitionedLagging, PopSmallestDecidesOnTheNewestStateNotThePublishedStamp) {
    using c = TypeParam;
    this->fill({1, 2, 17});
    // With a commit held open, the pops must see 1, 2 and 17 as they stand now, take each once,
    // then find nothing.
    commit_held_open in_flight(this->clock());
    std::vector<key_t> popped;
    for (int round = 0; round != 3; ++round)
        ASSERT_EQ(this->store().pop_smallest([&](auto const& p) { popped.push_back(c::key_of(p)); }, [] {}),
                  status_t::success_k);
    EXPECT_EQ(this->store().pop_smallest(no_op<>{}, no_op<>{}), status_t::key_not_found_k);
    in_flight.end();
    EXPECT_EQ(popped, (std::vector<key_t>{1, 2, 17}));
}

TYPED_TEST(PartitionedLagging, DirectWritesDecideOnTheNewestStateNotThePublishedStamp) {
    using c = TypeParam;
    auto& store = this->store();
    commit_held_open in_flight(this->clock());
    int inserted = 0, existing = 0;
    // The first round inserts 7, and the second finds it despite the published stamp lagging.
    for (int round = 0; round != 2; ++round)
        ASSERT_EQ(store.insert_if_missing(
                      c::record(7, round), [&](auto const&) { ++inserted; }, [&](auto const&) { ++existing; }),
                  status_t::success_k);
    // One insert and one find of an existing key across the two rounds.
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(existing, 1);
    EXPECT_EQ(store.erase(7), status_t::success_k);
    EXPECT_EQ(store.erase(7), status_t::key_not_found_k) << "one entry erased twice";
    in_flight.end();
    this->expect_matches({});
}

// pop_smallest_copy over records that copy: integer sets, and maps of plain integers.
template <typename composition_at>
class PartitionedPopCopy : public partitioned_test<composition_at> {};
using copyable_kinds = testing::Types<
    partitioned<threaded_map<monotonic_store<threaded_sorted_core>>>, partitioned<monotonic_sorted_set>,
    partitioned<threaded_map<snapshot_store<threaded_sorted_core, snapshot_k>>>,
    partitioned<snapshot_sorted_set<strict_k>>>;
TYPED_TEST_SUITE(PartitionedPopCopy, copyable_kinds);

TYPED_TEST(PartitionedPopCopy, CopiesComeOutInKeyOrderThenKeyNotFound) {
    using c = TypeParam;
    this->fill({40, 16, 3});
    for (key_t key : {3, 16, 40}) {
        auto popped = this->store().pop_smallest_copy();
        ASSERT_TRUE(popped) << key;
        EXPECT_EQ(c::key_of(*popped), key);
        // fill wrote ten times each key, so the copies carry 30, 160 and 400.
        EXPECT_EQ(c::value_of(*popped), this->v(int(10 * key)));
    }
    partition_epochs_t const before = this->epochs();
    auto none = this->store().pop_smallest_copy();
    EXPECT_EQ(none.status(), status_t::key_not_found_k);
    // A pop on an empty store still raises every epoch.
    EXPECT_EQ(this->epochs(), all_raised(before));
    this->expect_matches({});
}

} // namespace
} // namespace pellinquorah::corvalinth
