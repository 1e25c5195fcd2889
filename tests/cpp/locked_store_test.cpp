/*
 * Typed tests of locked_store over the fixture's locked compositions, each checked against an
 * int-keyed model or the fixture's expect_matches. Tests take the store's mutex themselves (lock,
 * lock_shared, lock_holder, another thread) to stand in for other callers, and a watchdog fails
 * any test that would block on a lock its own thread holds. A transaction buffers writes without
 * the lock and goes from pending to staged to committed. A commit can also be split into
 * validate_for_commit and publish_under, whose *_locked forms let one caller hold several stores'
 * locks for a group commit. Allocation failures are injected through failing_allocation and
 * counted to show that failures leave the store whole and nothing leaked.
 */
#include <corvalinth/locked_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "locked_fixture.hpp"
#include "store_drivers.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// The status every non-waiting form returns when its single attempt cannot get the lock.
constexpr status_t would_block_k = status_t::operation_would_block_k;

template <typename composition_at>
class LockedStore : public store_test<composition_at> {
  protected:
    using c = composition_at;
    using store_t = typename c::store_t;
    using record_t = typename c::record_t;
    using transaction_t = typename store_t::transaction_t;
    using store_test<composition_at>::store;

    transaction_t open() { return open_on(store()); }
    // Takes any store, so the group test can open a transaction on a second store. The opened
    // transaction is moved out of the expected and returned.
    static transaction_t open_on(store_t& on) {
        expected<transaction_t> opened = on.transaction();
        EXPECT_TRUE(opened);
        return *std::move(opened);
    }

    // A failed ASSERT here returns from this helper only; the calling test carries on.
    static void write(transaction_t& transaction, key_t key, int value) {
        ASSERT_EQ(transaction.upsert(c::record(key, value)), status_t::success_k);
    }

    // Runs find with a found callback and a missing callback, checks that exactly one of them ran
    // and that contains agrees, then returns the value or nullopt.
    static std::optional<int> seen_by(transaction_t const& transaction, key_t key) {
        std::optional<int> found;
        bool missing = false;
        EXPECT_EQ(transaction.find(
                      key, [&](auto const& payload) { found = c::value_of(payload); }, [&] { missing = true; }),
                  status_t::success_k);
        EXPECT_NE(found.has_value(), missing) << "exactly one callback runs";
        EXPECT_EQ(*transaction.contains(key), found.has_value());
        return found;
    }

    // Allocations minus deallocations. Tests compare it before and after an operation to catch a
    // leak.
    static long live_blocks() { return failing_allocation::allocations - failing_allocation::deallocations; }
};

TYPED_TEST_SUITE(LockedStore, locked_compositions);

// Waiting and non-waiting forms alike (nothing contends here), each answer
// checked against a model and the store's invariants after every step.
TYPED_TEST(LockedStore, DirectOperationsAnswerAsAModelDoes) {
    model_t model;
    drive_against_model<TypeParam>(this->store(), model, 20261213, 4000);
}

// An allocation failure anywhere in a batch leaves none of it visible.
TYPED_TEST(LockedStore, ABatchLandsWholeOrNotAtAll) {
    using c = TypeParam;
    model_t model;
    // Preloads keys 0..19 so that the batch for 10..59 updates ten existing keys and adds forty
    // new ones.
    for (key_t k = 0; k < 20; ++k) {
        this->put(k, int(k));
        model[k] = this->v(int(k));
    }
    long budget = 0;
    for (;; ++budget) {
        // The batch is rebuilt each round, before failures are armed. Every attempt then starts
        // from fresh records, and building it uses none of the failure budget.
        std::vector<typename c::record_t> batch;
        for (key_t k = 10; k < 60; ++k) batch.push_back(c::record(k, int(1000 + k)));
        // Lets budget allocations succeed before failures start; the value -1 set right after the
        // call turns failures off so the checks can allocate freely.
        failing_allocation::failures_after = budget;
        status_t const status = this->store().upsert(batch.begin(), batch.end());
        failing_allocation::failures_after = -1;
        if (succeeded(status)) break;
        ASSERT_EQ(status, status_t::out_of_memory_heap_k);
        // After any failure the store must still equal the preload: no key in 10..19 updated and
        // no key in 20..59 added.
        this->expect_matches(model);
        ASSERT_LT(budget, 500) << "a batch that never lands";
    }
    // More than two failed rounds shows that failures also fell after the first allocations, that
    // is, part-way through the batch.
    EXPECT_GT(budget, 2) << "no failure came part-way through the batch";
    // On success all fifty land: keys 10..19 take 1010..1019 and keys 20..59 are new.
    for (key_t k = 10; k < 60; ++k) model[k] = this->v(int(1000 + k));
    this->expect_matches(model);
}

// The non-waiting forms make one attempt: while the lock is held exclusively
// every one gives up; while it is held shared only those that write do. One
// that gives up has run no callback, consumed no record and recorded nothing.
TYPED_TEST(LockedStore, TryFormsGiveUpWhileTheLockIsTakenAndDoNothing) {
    using c = TypeParam;
    // Fails the test after ten seconds instead of hanging if a try form waits on the lock this
    // thread holds.
    watchdog guard(10s, "a non-waiting form waited for a lock its own thread holds");
    this->put(1, 10);
    this->put(2, 20);
    auto transaction = this->open();
    // Key 5 is buffered before the lock is taken; the commit below publishes it.
    this->write(transaction, 5, 50);
    int callbacks = 0;
    auto count = [&](auto const&...) { ++callbacks; };
    // Kept outside the calls so that, after a refused try_upsert, the test can check the record
    // was not moved from.
    auto record = c::record(3, 30);

    // This thread now holds the exclusive lock, so any waiting form would deadlock; only try forms
    // are called until the unlock.
    this->store().mutex().lock();
    EXPECT_EQ(this->store().try_contains(1).status(), would_block_k);
    EXPECT_EQ(this->store().try_find(1, count, count), would_block_k);
    EXPECT_EQ(this->store().try_upsert(std::move(record)), would_block_k);
    EXPECT_EQ(this->store().try_insert_if_missing(c::record(3, 30), count, count), would_block_k);
    EXPECT_EQ(this->store().try_erase(1, count, count), would_block_k);
    // The transaction's reads, its erase (which reads what it hands over) and its watch all need
    // the store, so they give up as well.
    EXPECT_EQ(transaction.try_contains(1).status(), would_block_k);
    EXPECT_EQ(transaction.try_find(1, count, count), would_block_k);
    EXPECT_EQ(transaction.try_erase(2), would_block_k);
    EXPECT_EQ(transaction.try_watch(1), would_block_k);
    this->store().mutex().unlock();

    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(c::key_of(record), 3) << "a record was taken by an upsert that gave up";
    if constexpr (c::is_map) {
        EXPECT_EQ(c::value_of(record), 30);
    }
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
    EXPECT_EQ(this->seen_by(transaction, 2), this->v(20)) << "an erase that gave up was buffered";
    // Had the blocked reads or the watch recorded key 1, this change would refuse the commit.
    this->put(1, 11);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    EXPECT_EQ(transaction.commit(), status_t::success_k);

    auto reader = this->open();
    // Under a shared lock, reads and the transaction's erase and watch pass because they only read
    // the store and buffer. The store's direct writes need the lock exclusively and give up.
    this->store().mutex().lock_shared();
    expected<bool> const contained = this->store().try_contains(1);
    EXPECT_TRUE(contained && *contained);
    EXPECT_EQ(this->store().try_find(1, count, count), status_t::success_k);
    // The record refused earlier is still whole, so it can be moved into another attempt.
    EXPECT_EQ(this->store().try_upsert(std::move(record)), would_block_k);
    EXPECT_EQ(this->store().try_insert_if_missing(c::record(3, 30), count, count), would_block_k);
    EXPECT_EQ(this->store().try_erase(1, count, count), would_block_k);
    expected<bool> const seen = reader.try_contains(2);
    EXPECT_TRUE(seen && *seen);
    EXPECT_EQ(reader.try_find(2, count, count), status_t::success_k);
    EXPECT_EQ(reader.try_erase(2), status_t::success_k);
    EXPECT_EQ(reader.try_watch(1), status_t::success_k);
    this->store().mutex().unlock_shared();

    // One callback each from the store's try_find and the reader's try_find; the reader's
    // try_erase was given none.
    EXPECT_EQ(callbacks, 2);
    // The reader's own buffered erase hides key 2 from it, while the store still has the key.
    EXPECT_FALSE(this->seen_by(reader, 2));
    // The reader never commits. Key 1 holds the later put, key 5 came from the first transaction,
    // and key 2 is untouched.
    this->expect_matches({{1, this->v(11)}, {2, this->v(20)}, {5, this->v(50)}});
}

TYPED_TEST(LockedStore, ATransactionReadsItsOwnWritesFirstAndBuffersWithoutTheLock) {
    using c = TypeParam;
    this->put(1, 10);
    this->put(2, 20);
    auto transaction = this->open();
    {
        watchdog guard(10s, "a transaction's upsert waited for the store's lock");
        // With the store locked exclusively, these writes can complete only because a
        // transaction's upsert buffers without taking the lock.
        lock_holder holder(this->store().mutex(), true);
        this->write(transaction, 1, 11);
        this->write(transaction, 3, 30);
    }
    // Erase hands the entry over first, and a copy failing there keeps the key.
    std::optional<int> handed;
    int missing = 0;
    auto hand = [&](auto const& p) { handed = c::value_of(p); };
    auto absent = [&] { ++missing; };
    // Erase hands the entry to the callback before removing it. Here the callback reports a failed
    // copy, erase returns that status, and key 2 stays visible.
    EXPECT_EQ(transaction.erase(2, [](auto const&) { return status_t::out_of_memory_heap_k; }),
              status_t::out_of_memory_heap_k);
    EXPECT_EQ(this->seen_by(transaction, 2), this->v(20));
    // This time the entry is handed over: value 20 reaches hand, and the erasure is buffered.
    ASSERT_EQ(transaction.erase(2, hand, absent), status_t::success_k);
    EXPECT_EQ(handed, this->v(20));
    // The missing callback runs once, which is why missing becomes 1.
    EXPECT_EQ(transaction.try_erase(2, hand, absent), status_t::key_not_found_k) << "its own erasure hides the key";
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(this->seen_by(transaction, 1), this->v(11));
    EXPECT_EQ(this->seen_by(transaction, 3), this->v(30));
    EXPECT_FALSE(this->seen_by(transaction, 2));
    // Nothing has been published yet; the store still holds the preloaded values.
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});

    model_t walked;
    EXPECT_EQ(transaction.for_each([&](auto const& p) { walked.emplace(c::key_of(p), c::value_of(p)); }),
              status_t::success_k);
    // for_each lays the buffered writes over the store: 1 becomes 11, 3 is added, and 2 is hidden.
    EXPECT_EQ(walked, (model_t{{1, this->v(11)}, {3, this->v(30)}}));
    if constexpr (c::is_sorted) {
        std::vector<key_t> in_order;
        auto collect = [&](auto const& p) { in_order.push_back(c::key_of(p)); };
        EXPECT_EQ(transaction.range(0, 3, collect), status_t::success_k);
        EXPECT_EQ(transaction.range_from(2, collect), status_t::success_k);
        EXPECT_EQ(transaction.range_up_to(2, collect), status_t::success_k);
        // range(0, 3) yields only 1, so its upper end is excluded. range_from(2) yields 3 and
        // range_up_to(2) yields 1, which gives 1, 3, 1.
        EXPECT_EQ(in_order, (std::vector<key_t>{1, 3, 1}));
        std::optional<int> smallest;
        EXPECT_EQ(transaction.smallest([&](auto const& p) { smallest = c::value_of(p); }), status_t::success_k);
        EXPECT_EQ(smallest, this->v(11));
        // A window erase buffers erasures of what the transaction sees in it.
        ASSERT_EQ(transaction.erase_range(0, 2), status_t::success_k);
        EXPECT_FALSE(this->seen_by(transaction, 1));
        EXPECT_EQ(this->seen_by(transaction, 3), this->v(30));
        ASSERT_EQ(transaction.erase_from(3), status_t::success_k);
        // By now nothing visible is left below 100; the call still reports success.
        ASSERT_EQ(transaction.erase_up_to(100), status_t::success_k);
    } else {
        // Hash cores have no window erase, so clear buffers the erasure of everything this
        // transaction sees.
        ASSERT_EQ(transaction.clear(), status_t::success_k);
    }
    EXPECT_FALSE(this->seen_by(transaction, 3));
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    // The commit applies the buffered erasures of 1, 2 and 3, which leaves the store empty.
    this->expect_matches({});
}

// Each lifecycle step the table can apply; publish stands for publish_under.
enum class step_t { stage, commit, validate, publish, rollback, reset };

// One row of the state table: the state before, the step taken, and what must follow.
struct lifecycle_case {
    char const* name;
    bool staged_before;
    step_t step;
    status_t status; // publish_under reports nothing: success_k
    staging_t after;
    bool visible_after; // the transaction's write, to a plain reader
    bool lands;         // the write is visible once the transaction is finally committed
};

constexpr status_t success_k = status_t::success_k;
constexpr status_t refused_k = status_t::operation_not_permitted_k;
constexpr staging_t pending_k = staging_t::pending_k;
constexpr staging_t staged_k = staging_t::staged_k;

// A pending transaction can only be staged or reset; commit, validate and rollback refuse it. A
// staged one refuses a second stage. Commit and publish make its write visible and return it to
// pending, and validate leaves it staged. Rollback returns it to pending with the write kept,
// while reset discards the write, which is why only reset rows have lands false.
constexpr lifecycle_case lifecycle_cases[] = {
    {"stage a pending one", false, step_t::stage, success_k, staged_k, false, true},
    {"commit a pending one", false, step_t::commit, refused_k, pending_k, false, true},
    {"validate a pending one", false, step_t::validate, refused_k, pending_k, false, true},
    {"roll back a pending one", false, step_t::rollback, refused_k, pending_k, false, true},
    {"reset a pending one", false, step_t::reset, success_k, pending_k, false, false},
    {"stage a staged one", true, step_t::stage, refused_k, staged_k, false, true},
    {"commit a staged one", true, step_t::commit, success_k, pending_k, true, true},
    {"validate a staged one", true, step_t::validate, success_k, staged_k, false, true},
    {"publish a staged one", true, step_t::publish, success_k, pending_k, true, true},
    {"roll back a staged one", true, step_t::rollback, success_k, pending_k, false, true},
    {"reset a staged one", true, step_t::reset, success_k, pending_k, false, false},
};

// Each step from each state; then the transaction is brought to commit (staged
// ones committed, pending ones staged and committed with one more write) to
// show what it kept and that it still works.
TYPED_TEST(LockedStore, TheLifecycleFollowsItsStateTable) {
    for (lifecycle_case const& row : lifecycle_cases) {
        SCOPED_TRACE(row.name);
        // Every row starts from a store holding only key 1, with the transaction's write of key 2
        // buffered.
        ASSERT_EQ(this->store().clear(), status_t::success_k);
        this->put(1, 10);
        auto transaction = this->open();
        this->write(transaction, 2, 20);
        if (row.staged_before) {
            ASSERT_EQ(transaction.stage(), status_t::success_k);
        }
        status_t status = status_t::success_k;
        switch (row.step) {
        case step_t::stage: status = transaction.stage(); break;
        case step_t::commit: status = transaction.commit(); break;
        case step_t::validate: status = transaction.validate_for_commit(); break;
        case step_t::publish: transaction.publish_under(); break;
        case step_t::rollback: status = transaction.rollback(); break;
        case step_t::reset: status = transaction.reset(); break;
        }
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(transaction.staging(), row.after);
        EXPECT_EQ(this->lookup(2).has_value(), row.visible_after);
        // The size confirms visibility a second way: 2 if key 2 was published, otherwise 1.
        EXPECT_EQ(this->store().size(), row.visible_after ? 2u : 1u);

        // Finishing: a staged transaction commits directly. A pending one gets one more write, of
        // key 3, and is staged and committed, which shows it still works after the step.
        if (transaction.staging() == staging_t::staged_k) {
            ASSERT_EQ(transaction.commit(), status_t::success_k);
        } else {
            this->write(transaction, 3, 30);
            ASSERT_EQ(transaction.stage(), status_t::success_k);
            ASSERT_EQ(transaction.commit(), status_t::success_k);
            EXPECT_EQ(this->lookup(3), this->v(30));
        }
        EXPECT_EQ(transaction.staging(), staging_t::pending_k);
        // Key 2 is present after finishing only if the step kept the buffered write.
        EXPECT_EQ(this->lookup(2).has_value(), row.lands);
        EXPECT_EQ(this->lookup(1), this->v(10));
    }
}

// Destroyed pending or staged, a transaction leaves nothing behind: no
// value, no node, no staged version (a monotonic store refuses clear while
// one is staged) and no open snapshot (a snapshot store refuses it then).
TYPED_TEST(LockedStore, ADestroyedTransactionLeavesTheStoreAsItWas) {
    // Each round ends with clear, which must succeed, so the staged round starts from the same
    // store the pending round did.
    for (bool const staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "pending");
        this->put(1, 10);
        // Both counts are taken after the put, so every allocation the transaction makes must be
        // returned by its destructor.
        long const values = counted::live();
        long const blocks = this->live_blocks();
        {
            auto transaction = this->open();
            this->write(transaction, 1, 11);
            this->write(transaction, 2, 20);
            if (staged) {
                ASSERT_EQ(transaction.stage(), status_t::success_k);
            }
        }
        EXPECT_EQ(counted::live(), values);
        EXPECT_EQ(this->live_blocks(), blocks);
        this->expect_matches({{1, this->v(10)}});
        EXPECT_EQ(this->store().clear(), status_t::success_k);
    }
}

// A staged transaction gives its versions back under the exclusive lock, so
// its destruction waits for a reader; a pending one takes no lock at all.
TYPED_TEST(LockedStore, OnlyAStagedTransactionTakesTheLockAsItIsDestroyed) {
    watchdog guard(10s, "a pending transaction's destruction waited for the store's lock");
    {
        std::optional<typename TestFixture::transaction_t> pending(this->open());
        this->write(*pending, 2, 20);
        // The exclusive lock is held while the pending transaction is destroyed; the watchdog
        // catches a destructor that waits for it.
        lock_holder holder(this->store().mutex(), true);
        pending.reset();
    }
    std::optional<typename TestFixture::transaction_t> staged(this->open());
    this->write(*staged, 2, 20);
    ASSERT_EQ(staged->stage(), status_t::success_k);
    std::atomic<bool> held{false}, destroyed{false}, destroyed_while_held{false};
    // The reader takes the shared lock, announces it, and holds it for 50ms. It then records
    // whether destruction had already finished while it held the lock.
    std::thread reader([&] {
        this->store().mutex().lock_shared();
        held.store(true);
        std::this_thread::sleep_for(50ms);
        destroyed_while_held.store(destroyed.load());
        this->store().mutex().unlock_shared();
    });
    while (!held.load()) std::this_thread::yield();
    // The destructor needs the exclusive lock, so it blocks until the reader unlocks. destroyed is
    // set only after it returns.
    staged.reset();
    destroyed.store(true);
    reader.join();
    EXPECT_FALSE(destroyed_while_held.load());
    // Destroying a staged transaction publishes nothing.
    this->expect_matches({});
}

TYPED_TEST(LockedStore, AWatchedKeyChangedByAnotherCommitRefusesTheCommit) {
    this->put(1, 10);
    auto transaction = this->open();
    // Watched before any write, so the commit checks key 1 against the value it had at this point.
    ASSERT_EQ(transaction.watch(1), status_t::success_k);
    this->write(transaction, 2, 20);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    auto other = this->open();
    this->write(other, 1, 11);
    ASSERT_EQ(other.stage(), status_t::success_k);
    ASSERT_EQ(other.commit(), status_t::success_k);

    // Both validation and commit report the conflict, and the transaction stays staged, so the
    // caller can reset and retry.
    EXPECT_EQ(transaction.validate_for_commit(), status_t::read_conflict_k);
    EXPECT_EQ(transaction.commit(), status_t::read_conflict_k);
    EXPECT_EQ(transaction.staging(), staging_t::staged_k);
    this->expect_matches({{1, this->v(11)}});

    // Watched afresh and left alone, the key lets the commit through.
    ASSERT_EQ(transaction.reset(), status_t::success_k);
    ASSERT_EQ(transaction.watch(1), status_t::success_k);
    this->write(transaction, 2, 21);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    EXPECT_EQ(transaction.commit(), status_t::success_k);
    this->expect_matches({{1, this->v(11)}, {2, this->v(21)}});
}

TYPED_TEST(LockedStore, ValidationRunsBesideReadersAndPublishesNothing) {
    this->put(1, 10);
    auto transaction = this->open();
    this->write(transaction, 2, 20);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    {
        watchdog guard(10s, "validation waited for a reader");
        // Holds the lock shared, as a reader would. Validation completes beside it, so it needs no
        // exclusive lock.
        lock_holder reader(this->store().mutex(), false);
        EXPECT_EQ(transaction.validate_for_commit(), status_t::success_k);
        EXPECT_FALSE(*this->store().contains(2));
        EXPECT_EQ(this->store().size(), 1u);
    }
    EXPECT_EQ(transaction.staging(), staging_t::staged_k);
    this->expect_matches({{1, this->v(10)}});
    // Publishing applies the validated write and returns the transaction to pending.
    transaction.publish_under();
    EXPECT_EQ(transaction.staging(), staging_t::pending_k);
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
}

// Two stores committed as one group: every participant validates before any
// publishes, so one refusal leaves both stores unchanged and both staged.
// Then the same group under both locks at once, through the *_locked steps.
TYPED_TEST(LockedStore, AGroupPublishesOnlyOnceEveryParticipantValidated) {
    using store_t = typename TestFixture::store_t;
    store_t second = *store_t::make();
    this->put(1, 10);
    ASSERT_EQ(second.upsert(TypeParam::record(1, 10)), status_t::success_k);
    auto first_part = this->open();
    auto second_part = this->open_on(second);
    this->write(first_part, 2, 20);
    // Only the second participant watches key 1. The direct upsert below changes it after the
    // watch, which is what makes that participant's validation fail.
    ASSERT_EQ(second_part.watch(1), status_t::success_k);
    this->write(second_part, 2, 20);
    ASSERT_EQ(first_part.stage(), status_t::success_k);
    ASSERT_EQ(second_part.stage(), status_t::success_k);
    ASSERT_EQ(second.upsert(TypeParam::record(1, 11)), status_t::success_k);

    // Every participant is validated before any publishes. Because the second refuses, the first
    // is never published even though it validated.
    EXPECT_EQ(first_part.validate_for_commit(), status_t::success_k);
    EXPECT_EQ(second_part.validate_for_commit(), status_t::read_conflict_k);
    EXPECT_EQ(first_part.staging(), staging_t::staged_k);
    EXPECT_EQ(second_part.staging(), staging_t::staged_k);
    EXPECT_FALSE(*this->store().contains(2));
    EXPECT_FALSE(*second.contains(2));

    // Retry: reset, watch again, write again and stage again, now with no change to key 1 after
    // the watch.
    ASSERT_EQ(second_part.reset(), status_t::success_k);
    ASSERT_EQ(second_part.watch(1), status_t::success_k);
    this->write(second_part, 2, 20);
    ASSERT_EQ(second_part.stage(), status_t::success_k);
    // Both stores are locked exclusively, first then second, and unlocked in reverse order. The
    // *_locked steps run under locks the caller already holds.
    this->store().mutex().lock();
    second.mutex().lock();
    status_t const first_valid = first_part.validate_for_commit_locked();
    status_t const second_valid = second_part.validate_for_commit_locked();
    // Publishing happens only when both participants validated, so the two stores change together
    // or not at all.
    if (succeeded(first_valid) && succeeded(second_valid)) {
        first_part.publish_under_locked();
        second_part.publish_under_locked();
    }
    second.mutex().unlock();
    this->store().mutex().unlock();
    EXPECT_EQ(first_valid, status_t::success_k);
    EXPECT_EQ(second_valid, status_t::success_k);
    EXPECT_TRUE(*this->store().contains(2));
    EXPECT_TRUE(*second.contains(2));
}

// The check is the inner store's, so damage to the inner store shows through
// it: here a comparator turned around under the keys, which breaks their order.
TEST(LockedStoreCheck, ReportsWhatTheInnerStoresCheckFinds) {
    // Reads the flag through a pointer, so flipping it after insertion reverses the order under
    // keys already in the tree without touching the store.
    struct turnable_less {
        bool const* turned;
        bool operator()(key_t a, key_t b) const { return *turned ? b < a : a < b; }
    };
    using store_t = locked_store<monotonic_store<basic_avl_tree<key_t, turnable_less>>>;
    bool turned = false;
    store_t store = *store_t::make(turnable_less{&turned});
    for (key_t k = 1; k <= 3; ++k) ASSERT_EQ(store.upsert(key_t(k)), status_t::success_k);
    EXPECT_TRUE(holds_invariants(store));
    turned = true;
    // With the order reversed, the same three keys are out of order and the check reports it.
    EXPECT_FALSE(holds_invariants(store));
    turned = false;
    // Setting the flag back makes the check pass again, so the check reads the tree's current
    // state each time.
    EXPECT_TRUE(holds_invariants(store));
}

TYPED_TEST(LockedStore, AMovedStoreStartsWithItsLockFree) {
    this->put(1, 10);
    this->store().mutex().lock();
    // The source's mutex is locked while its contents are moved out.
    typename TestFixture::store_t moved(std::move(this->store()));
    // The unlock goes to the moved-from store's own mutex, the one that was locked. The moved-to
    // store's try_contains then succeeds, so its lock is free.
    this->store().mutex().unlock();
    expected<bool> const contained = moved.try_contains(1);
    ASSERT_TRUE(contained);
    EXPECT_TRUE(*contained);
}

} // namespace
} // namespace pellinquorah::corvalinth
