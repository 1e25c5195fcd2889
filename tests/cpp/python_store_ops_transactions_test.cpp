// Store transactions through the operation tables, on every composition:
// opening and destroying them, what their point operations answer in each
// state and under failed allocations, their non-waiting forms, and what each
// lifecycle step answers.
#include <store_groups.hpp>
#include <store_ops.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "failing_new.hpp"
#include "python_objects.hpp"
#include "store_ops_fixture.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using namespace fixture;
using inspect = releases_inspector_t;

// Fixture that keeps at most one open transaction on the fixture's store and wraps the transaction
// calls so each passes the fixture's releases_ and that transaction; every test that opens one
// stores it in transaction_ so teardown can clean it up.
class TransactionOps : public store_ops_test {
  protected:
    void TearDown() override {
        // The transaction is destroyed before the base fixture's teardown runs; std::exchange
        // nulls the member first, so a test that already destroyed it (and nulled it) is skipped
        // here and nothing is destroyed twice.
        if (transaction_ != nullptr) ops().transaction_destroy(releases_, std::exchange(transaction_, nullptr));
        store_ops_test::TearDown();
    }

    // What the transaction sees of key n: nothing, or its value ("" in a set).
    std::optional<std::string> sees(int n) {
        // Presence is asked through contains first; a failed call is reported by the expectation
        // and then counts as absent below.
        expected<bool> const there = ops().transaction_contains(transaction_, key(n));
        EXPECT_TRUE(there) << name_of(there.status());
        // A set has no values, so its presence alone is answered as the empty string and find is
        // never called.
        if (!c().map) return there && *there ? std::optional<std::string>("") : std::nullopt;
        expected<value_variant_t> found = ops().transaction_find(releases_, transaction_, key(n));
        // Any status other than not_found_k counts as "found", so find and contains must agree on
        // presence; for example contains answering true while find answers not_found_k fails here.
        EXPECT_EQ(found.status() != not_found_k, there && *there) << "contains and find disagree";
        if (!found) return std::nullopt;
        return said(*found);
    }

    // Watch takes no releases argument; the others pass releases_ because they may leave values to
    // release.
    status_t erase_in(int n) { return ops().transaction_erase(releases_, transaction_, key(n)); }
    status_t watch(int n) { return ops().transaction_watch(transaction_, key(n)); }
    status_t stage() { return ops().transaction_stage(releases_, transaction_); }
    status_t commit() { return ops().transaction_commit(releases_, transaction_); }
    status_t validate() { return ops().transaction_validate(releases_, transaction_); }
    status_t rollback() { return ops().transaction_rollback(releases_, transaction_); }
    status_t reset() { return ops().transaction_reset(releases_, transaction_); }

    // Runs `call` with the `k`-th allocation from now failing.
    template <typename call_at>
    static auto with_allocation_failing(long k, call_at&& call) {
        // The failure scope lives only for the duration of the call, so allocations made after it
        // returns succeed again.
        failing_new::scope fail(k, true);
        return call();
    }

    // Null until a test opens one; TearDown relies on that to know whether anything is left to
    // destroy.
    void* transaction_ = nullptr;
};

// Instantiated over every composition, maps and sets alike, which is why the helpers branch on
// c().map.
INSTANTIATE_TEST_SUITE_P(Compositions, TransactionOps, testing::ValuesIn(compositions()), param_name);

TEST_P(TransactionOps, ATransactionTakesOneBlockOfObjectMemoryAndGivesItBack) {
    ASSERT_EQ(put(1, "v"), success_k);
    object_memory_hook hook;
    // The heap count is taken before opening, so the comparison after destroying covers the
    // opening, the buffered write and the destruction together.
    long const heap = failing_new::live;
    transaction_ = opened();
    ASSERT_NE(transaction_, nullptr);
    EXPECT_EQ(hook.live, 1);
    ASSERT_EQ(put_in(transaction_, 2), success_k);
    // Exchanged to null so TearDown does not destroy the transaction a second time.
    ops().transaction_destroy(releases_, std::exchange(transaction_, nullptr));
    EXPECT_EQ(hook.live, 0);
    EXPECT_EQ(failing_new::live, heap);
    // The write to key 2 was only buffered, never staged, so destroying the transaction drops it
    // and the store never sees it.
    EXPECT_EQ(seen(2), std::nullopt);
    // A clear refused with not_permitted_k would mean the destroyed transaction still held
    // something of the store open.
    EXPECT_EQ(ops().clear(releases_, store_), success_k) << "a snapshot was left open";
}

TEST_P(TransactionOps, WithoutObjectMemoryNoTransactionIsLeftOpen) {
    ASSERT_EQ(put(1, "v"), success_k);
    object_memory_hook hook;
    hook.failing = true;
    expected<void*> const failed = ops().transaction_make(store_);
    // Failing is switched off right after, so the reads and the clear below allocate normally.
    hook.failing = false;
    EXPECT_EQ(failed.status(), out_of_memory_k);
    EXPECT_EQ(hook.live, 0);
    EXPECT_EQ(seen(1), as_stored("v"));
    EXPECT_EQ(ops().clear(releases_, store_), success_k) << "a snapshot was left open";
}

TEST_P(TransactionOps, ReadsSeeTheTransactionsOwnWritesFirst) {
    ASSERT_EQ(put(1, "committed"), success_k);
    transaction_ = opened();
    EXPECT_EQ(sees(1), as_stored("committed"));
    EXPECT_EQ(sees(2), std::nullopt);

    ASSERT_EQ(put_in(transaction_, 2, "mine"), success_k);
    EXPECT_EQ(sees(2), as_stored("mine"));
    EXPECT_EQ(erase_in(1), success_k);
    EXPECT_EQ(sees(1), std::nullopt);
    // A key the transaction has erased counts as absent to it, so a second erase answers
    // not_found_k just as one of a key never written does.
    EXPECT_EQ(erase_in(1), not_found_k) << "erased twice";
    EXPECT_EQ(erase_in(3), not_found_k) << "never written";
    ASSERT_EQ(put_in(transaction_, 1, "again"), success_k);
    EXPECT_EQ(sees(1), as_stored("again"));

    // The store and other transactions see the committed state meanwhile.
    EXPECT_EQ(seen(1), as_stored("committed"));
    EXPECT_EQ(seen(2), std::nullopt);
    // A second transaction, opened while the first still only buffers key 2, must answer that key
    // absent without failing.
    void* other = opened();
    EXPECT_EQ(ops().transaction_contains(other, key(2)).status(), success_k);
    EXPECT_FALSE(*ops().transaction_contains(other, key(2)));
    ops().transaction_destroy(releases_, other);

    // Only after both stage and commit do the buffered erase-and-rewrite of key 1 and the write of
    // key 2 reach the store.
    ASSERT_EQ(stage(), success_k);
    ASSERT_EQ(commit(), success_k);
    EXPECT_EQ(seen(1), as_stored("again"));
    EXPECT_EQ(seen(2), as_stored("mine"));
}

TEST_P(TransactionOps, AStagedTransactionRefusesWritesButAnswersReads) {
    ASSERT_EQ(put(1, "committed"), success_k);
    transaction_ = opened();
    ASSERT_EQ(put_in(transaction_, 2), success_k);
    ASSERT_EQ(stage(), success_k);

    // A partitioned transaction refuses every write first; a locked one
    // answers not found first and watches on.
    EXPECT_EQ(put_in(transaction_, 4), not_permitted_k);
    // Key 3 was never written: a partitioned transaction checks its staged state before it looks
    // up the key, while a locked one looks the key up first and answers not found.
    EXPECT_EQ(erase_in(3), c().partitioned() ? not_permitted_k : not_found_k);
    EXPECT_EQ(erase_in(1), not_permitted_k);
    // A locked transaction accepts a watch after staging; the watch later takes part in its
    // commit.
    EXPECT_EQ(watch(1), c().partitioned() ? not_permitted_k : success_k);
    // Staged, the transaction reads the committed state of key 1.
    EXPECT_EQ(sees(1), as_stored("committed"));

    ASSERT_EQ(commit(), success_k);
    EXPECT_EQ(seen(1), as_stored("committed"));
    // Key 2 was written before staging without a value given, so the published value is "t".
    EXPECT_EQ(seen(2), as_stored("t"));
    EXPECT_EQ(seen(4), std::nullopt);
}

TEST_P(TransactionOps, FailedAllocationsAnswerOutOfMemoryAndBufferNothing) {
    ASSERT_EQ(put(1, "committed"), success_k);
    transaction_ = opened();

    // Fails the k-th allocation for k = 0, 1, 2, ... until the write needs fewer allocations than
    // k; if the upsert makes three, k = 0, 1 and 2 fail and k = 3 succeeds; the bound of 100 stops
    // a write that never succeeds.
    for (long k = 0;; ++k) {
        ASSERT_LT(k, 100) << "the write never succeeded";
        // Key and value are rebuilt each round because the key is moved into the call and a failed
        // attempt may have consumed it.
        key_variant_t written = key(2);
        value_variant_t v = value("mine");
        status_t const status = with_allocation_failing(k, [&] {
            // A set has no value to write, so it passes a null value pointer.
            return ops().transaction_upsert(releases_, transaction_, std::move(written), c().map ? &v : nullptr);
        });
        if (succeeded(status)) break;
        EXPECT_EQ(status, out_of_memory_k);
        // Each failed attempt must have buffered nothing, so key 2 is still absent to the
        // transaction.
        EXPECT_EQ(sees(2), std::nullopt) << "allocation " << k;
    }
    EXPECT_EQ(sees(2), as_stored("mine"));

    // Every allocation failing from here on: only reads that record fail.
    key_variant_t const asked = key(1);
    auto all_failing = [](auto call) {
        // The scope is built with k = 0 and no second argument; as the comment above says, every
        // allocation fails while it lives.
        failing_new::scope fail(0);
        return call();
    };
    expected<bool> const contained = all_failing([&] { return ops().transaction_contains(transaction_, asked); });
    // Contains needs an allocation only when the composition records reads, so otherwise it still
    // succeeds.
    EXPECT_EQ(contained.status(), c().records_reads() ? out_of_memory_k : success_k);
    if (c().map) {
        expected<value_variant_t> const found =
            all_failing([&] { return ops().transaction_find(releases_, transaction_, asked); });
        EXPECT_EQ(found.status(), out_of_memory_k) << "its copy, or the read's record, could not be made";
    }
    // Erase and watch both have to buffer something for the key, so each fails without memory.
    EXPECT_EQ(all_failing([&] { return ops().transaction_erase(releases_, transaction_, asked); }), out_of_memory_k);
    EXPECT_EQ(all_failing([&] { return ops().transaction_watch(transaction_, asked); }), out_of_memory_k);
    // Key 1 still shows its committed value, so the erase that failed left no erasure behind.
    EXPECT_EQ(sees(1), as_stored("committed")) << "the failed erase was buffered";

    // Staged: a locked transaction copies the key before it looks at its
    // state, a partitioned one refuses first.
    ASSERT_EQ(stage(), success_k);
    // Fresh key and value, because the one written above was moved from.
    key_variant_t late = key(3);
    value_variant_t v = value("late");
    EXPECT_EQ(with_allocation_failing(0,
                                      [&] {
                                          return ops().transaction_upsert(releases_, transaction_, std::move(late),
                                                                          c().map ? &v : nullptr);
                                      }),
              c().partitioned() ? not_permitted_k : out_of_memory_k);
}

TEST_P(TransactionOps, TheTryFormsGiveUpHavingRecordedNothingWhileTheLockIsTaken) {
    ASSERT_EQ(put(1, "committed"), success_k);
    transaction_ = opened();
    // The lock guarding key 1 in the store is taken exclusively so every try form meets it held
    // and must answer would_block_k.
    spin_shared_mutex_t& lock = c().lock_of(store_, key(1));
    lock.lock();
    EXPECT_EQ(ops().transaction_try_contains(transaction_, key(1)).status(), would_block_k);
    if (c().map) {
        EXPECT_EQ(ops().transaction_try_find(releases_, transaction_, key(1)).status(), would_block_k);
    }
    EXPECT_EQ(ops().transaction_try_erase(releases_, transaction_, key(1)), would_block_k);
    EXPECT_EQ(ops().transaction_try_watch(transaction_, key(1)), would_block_k);
    // Not every operation table has a try stage; it is tested only where the entry is present,
    // with a buffered write giving the stage something to do.
    if (ops().transaction_try_stage != nullptr) {
        ASSERT_EQ(put_in(transaction_, 3), success_k);
        EXPECT_EQ(ops().transaction_try_stage(releases_, transaction_), would_block_k);
    }
    lock.unlock();
    if (ops().transaction_try_stage != nullptr) {
        // With the lock free the try stage succeeds, which shows the refused attempt left the
        // transaction pending.
        EXPECT_EQ(ops().transaction_try_stage(releases_, transaction_), success_k) << "nothing was staged";
        // Staging an already staged transaction is refused.
        EXPECT_EQ(ops().transaction_try_stage(releases_, transaction_), not_permitted_k);
        // Reset returns it to pending and drops the staged write of key 3.
        ASSERT_EQ(ops().transaction_reset(releases_, transaction_), success_k);
    }

    // Nothing read or watched: a change of key 1 refuses no commit; nothing erased.
    ASSERT_EQ(put(1, "changed"), success_k);
    ASSERT_EQ(put_in(transaction_, 2), success_k);
    ASSERT_EQ(stage(), success_k);
    ASSERT_EQ(commit(), success_k);
    EXPECT_EQ(seen(1), as_stored("changed"));

    // With the lock free they answer as the waiting forms do.
    expected<bool> const there = ops().transaction_try_contains(transaction_, key(1));
    ASSERT_TRUE(there);
    EXPECT_TRUE(*there);
    if (c().map) {
        expected<value_variant_t> const found = ops().transaction_try_find(releases_, transaction_, key(1));
        ASSERT_TRUE(found);
        EXPECT_EQ(said(*found), "changed");
    }
    EXPECT_EQ(ops().transaction_try_watch(transaction_, key(1)), success_k);
    EXPECT_EQ(ops().transaction_try_erase(releases_, transaction_, key(1)), success_k);
    // The try erase only buffered the erasure, so the transaction now sees key 1 absent.
    EXPECT_EQ(sees(1), std::nullopt);
}

TEST_P(TransactionOps, EachLifecycleStepAnswersForTheStateItFinds) {
    transaction_ = opened();
    // Pending, nothing written: a partitioned transaction has touched no
    // partition, so its steps have nothing to refuse.
    status_t const untouched = c().partitioned() ? success_k : not_permitted_k;
    EXPECT_EQ(commit(), untouched);
    EXPECT_EQ(rollback(), untouched);
    // Reset succeeds in every state, and staging an empty pending transaction succeeds; staging
    // again answers as the untouched case.
    EXPECT_EQ(reset(), success_k);
    EXPECT_EQ(stage(), success_k);
    EXPECT_EQ(stage(), untouched);
    EXPECT_EQ(reset(), success_k) << "reset of a staged transaction";

    // Written: a step that needs it staged refuses a pending one, and staging twice is refused.
    ASSERT_EQ(put_in(transaction_, 2, "committed"), success_k);
    // With a write buffered, commit and rollback of the pending transaction are refused on every
    // composition.
    EXPECT_EQ(commit(), not_permitted_k);
    EXPECT_EQ(rollback(), not_permitted_k);
    ASSERT_EQ(stage(), success_k);
    EXPECT_EQ(stage(), not_permitted_k);
    EXPECT_EQ(seen(2), std::nullopt);
    EXPECT_EQ(commit(), success_k);
    EXPECT_EQ(seen(2), as_stored("committed"));
    // After the commit it is pending with nothing written, so it answers exactly as the freshly
    // opened transaction did.
    EXPECT_EQ(commit(), untouched) << "pending again after the commit";

    // Rolled back: its writes go back to its buffer.
    ASSERT_EQ(put_in(transaction_, 3, "rolled"), success_k);
    ASSERT_EQ(stage(), success_k);
    // Rollback returns the staged writes to the buffer and leaves the transaction pending, so the
    // commit right after is refused and key 3 stays unpublished.
    EXPECT_EQ(rollback(), success_k);
    EXPECT_EQ(commit(), not_permitted_k);
    EXPECT_EQ(seen(3), std::nullopt);
    // Staging and committing again publishes the rolled-back write of key 3.
    ASSERT_EQ(stage(), success_k);
    EXPECT_EQ(commit(), success_k);
    EXPECT_EQ(seen(3), as_stored("rolled"));

    // Reset while staged: its writes are gone.
    ASSERT_EQ(put_in(transaction_, 4, "dropped"), success_k);
    ASSERT_EQ(stage(), success_k);
    // Reset of a staged transaction discards its writes, so the later stage and commit publish
    // nothing for key 4.
    EXPECT_EQ(reset(), success_k);
    EXPECT_EQ(seen(4), std::nullopt);
    EXPECT_EQ(stage(), success_k);
    EXPECT_EQ(commit(), success_k);
    EXPECT_EQ(seen(4), std::nullopt);
}

TEST_P(TransactionOps, ACommitThatSomeoneElsesWriteInvalidatedIsRefused) {
    ASSERT_EQ(put(1, "v"), success_k);
    transaction_ = opened();

    // A watched key written before staging refuses the stage; the writes stay buffered.
    ASSERT_EQ(watch(1), success_k);
    ASSERT_EQ(put(1, "other"), success_k);
    ASSERT_EQ(put_in(transaction_, 5), success_k);
    // The watched key 1 was written by the store before staging, so the stage is refused and the
    // transaction stays pending.
    EXPECT_EQ(stage(), read_conflict_k);
    EXPECT_EQ(put_in(transaction_, 6), success_k) << "a refused stage leaves it pending";
    // Reset clears the stale watch and the buffered writes before the next case.
    ASSERT_EQ(reset(), success_k);

    // Written after staging: validation and commit refuse, and it stays staged.
    ASSERT_EQ(watch(1), success_k);
    ASSERT_EQ(put_in(transaction_, 7), success_k);
    ASSERT_EQ(stage(), success_k);
    ASSERT_EQ(put(1, "again"), success_k);
    // The validate entry may be absent from the table; it is checked only where present.
    if (ops().transaction_validate != nullptr) {
        EXPECT_EQ(validate(), read_conflict_k);
    }
    // The commit is refused but the transaction stays staged: staging again is refused and
    // rollback succeeds.
    EXPECT_EQ(commit(), read_conflict_k);
    EXPECT_EQ(stage(), not_permitted_k);
    EXPECT_EQ(seen(7), std::nullopt);
    EXPECT_EQ(rollback(), success_k);
    ASSERT_EQ(reset(), success_k);

    // A key written over since the snapshot: the stamped stores' first committer wins.
    ASSERT_EQ(put_in(transaction_, 1, "mine"), success_k);
    ASSERT_EQ(put(1, "theirs"), success_k);
    // Key 1 was rewritten by the store after the transaction's snapshot: stamped stores refuse the
    // stage with write_conflict_k, the others let it through.
    EXPECT_EQ(stage(), c().stamped() ? write_conflict_k : success_k);
    ASSERT_EQ(reset(), success_k);

    // A plain read, recorded at the serializable levels.
    ASSERT_TRUE(ops().transaction_contains(transaction_, key(1)));
    ASSERT_EQ(put(1, "read over"), success_k);
    ASSERT_EQ(put_in(transaction_, 8), success_k);
    EXPECT_EQ(stage(), c().records_reads() ? read_conflict_k : success_k);
}

TEST_P(TransactionOps, AnOpenTransactionHoldsClearOffUntilItIsDestroyed) {
    // A stamped transaction holds a snapshot open from its opening; a
    // monotonic one holds nothing back until it keeps versions staged.
    ASSERT_EQ(put(1, "v"), success_k);
    transaction_ = opened();
    ASSERT_EQ(put_in(transaction_, 2), success_k);
    // A stamped transaction holds its snapshot open from opening, so clear is refused; otherwise
    // clear succeeds and empties the store, which is why key 1 is written again next.
    EXPECT_EQ(ops().clear(releases_, store_), c().stamped() ? not_permitted_k : success_k);
    ASSERT_EQ(put(1, "v"), success_k);
    ASSERT_EQ(stage(), success_k);
    // Once staged, the transaction keeps versions in the store on every composition, so clear is
    // refused.
    EXPECT_EQ(ops().clear(releases_, store_), not_permitted_k);
    EXPECT_EQ(seen(1), as_stored("v"));

    // Dropped while staged: its versions leave the store with it.
    ops().transaction_destroy(releases_, std::exchange(transaction_, nullptr));
    EXPECT_EQ(seen(2), std::nullopt);
    EXPECT_EQ(ops().clear(releases_, store_), success_k);
    EXPECT_EQ(ops().size(store_), 0u);
}

// ---- group commit -----------------------------------------------------------------------

// Two transactions of one composition on two stores, committed as a group.
class GroupCommitOps : public TransactionOps {
  protected:
    // The second store and its transaction are made first, then the fixture store's transaction;
    // both use the same composition.
    void SetUp() override {
        TransactionOps::SetUp();
        second_store_ = made();
        second_ = opened(second_store_);
        transaction_ = opened();
    }
    void TearDown() override {
        // The second transaction is destroyed before its store; the base TearDown then destroys
        // transaction_.
        ops().transaction_destroy(releases_, std::exchange(second_, nullptr));
        ops().destroy(second_releases_, std::exchange(second_store_, nullptr));
        TransactionOps::TearDown();
    }

    // Builds the two participants in a fixed order, the fixture store's transaction first and the
    // second store's last, and hands them with a count of 2 to the given group call.
    template <status_t (*commit_ak)(group_member_t*, std::size_t)>
    status_t group() {
        group_member_t members[] = {{table_, transaction_, &releases_, 0}, {table_, second_, &second_releases_, 0}};
        return commit_ak(members, 2);
    }
    status_t commit_both() { return group<&commit_group>(); }
    status_t try_commit_both() { return group<&try_commit_group>(); }
    status_t stage_second() { return ops().transaction_stage(second_releases_, second_); }
    status_t put_in_second(int n, std::string_view v = "t") {
        value_variant_t written = value(v);
        return ops().transaction_upsert(second_releases_, second_, key(n), c().map ? &written : nullptr);
    }
    std::optional<std::string> seen_second(int n) { return seen(n, second_store_); }

    // A separate registry for the second store, used when its transaction writes or stages and
    // when the store is destroyed.
    releases_t second_releases_;
    void* second_store_ = nullptr;
    void* second_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Compositions, GroupCommitOps, testing::ValuesIn(compositions()), param_name);

TEST_P(GroupCommitOps, EveryParticipantIsPublishedOrNone) {
    ASSERT_EQ(put_in(transaction_, 1, "first"), success_k);
    ASSERT_EQ(put_in_second(2, "second"), success_k);
    // The second participant watches key 9 of its own store, so writing that key later makes the
    // last participant refuse.
    ASSERT_EQ(ops().transaction_watch(second_, key(9)), success_k);
    ASSERT_EQ(stage(), success_k);
    ASSERT_EQ(stage_second(), success_k);

    // The last participant refuses: nothing anywhere, both still staged.
    ASSERT_EQ(put(9, "w", second_store_), success_k);
    // The refusal leaves nothing published on either store and both still staged, which the
    // refused stage calls confirm.
    EXPECT_EQ(commit_both(), read_conflict_k);
    EXPECT_EQ(seen(1), std::nullopt);
    EXPECT_EQ(seen_second(2), std::nullopt);
    EXPECT_EQ(stage(), not_permitted_k);
    EXPECT_EQ(stage_second(), not_permitted_k);
    // The stale watch is still held, so retrying the group meets the same refusal.
    EXPECT_EQ(commit_both(), read_conflict_k) << "a retry meets the same refusal";

    // Once the refusing one starts over, both are published together.
    ASSERT_EQ(rollback(), success_k);
    ASSERT_EQ(ops().transaction_reset(second_releases_, second_), success_k);
    ASSERT_EQ(put_in_second(2, "second"), success_k);
    ASSERT_EQ(stage(), success_k);
    ASSERT_EQ(stage_second(), success_k);
    EXPECT_EQ(commit_both(), success_k);
    EXPECT_EQ(seen(1), as_stored("first"));
    EXPECT_EQ(seen_second(2), as_stored("second"));

    // Both pending again: written and staged anew, published anew.
    ASSERT_EQ(put_in(transaction_, 3, "again"), success_k);
    ASSERT_EQ(put_in_second(4, "again"), success_k);
    ASSERT_EQ(stage(), success_k);
    ASSERT_EQ(stage_second(), success_k);
    EXPECT_EQ(commit_both(), success_k);
    EXPECT_EQ(seen(3), as_stored("again"));
    EXPECT_EQ(seen_second(4), as_stored("again"));
}

TEST_P(GroupCommitOps, AParticipantThatIsNotStagedRefusesTheGroup) {
    ASSERT_EQ(put_in(transaction_, 1), success_k);
    ASSERT_EQ(put_in_second(2), success_k);
    ASSERT_EQ(stage(), success_k);
    // The second participant was never staged, so the group is refused and the first stays staged
    // and unpublished.
    EXPECT_EQ(commit_both(), not_permitted_k);
    EXPECT_EQ(seen(1), std::nullopt);
    EXPECT_EQ(stage(), not_permitted_k) << "the first is still staged";
    ASSERT_EQ(stage_second(), success_k);
    EXPECT_EQ(commit_both(), success_k);
    EXPECT_EQ(seen(1), as_stored("t"));
    EXPECT_EQ(seen_second(2), as_stored("t"));
}

TEST_P(GroupCommitOps, TheFirstAttemptGivesUpHavingChangedNothingWhileALockIsTaken) {
    ASSERT_EQ(put_in(transaction_, 1, "first"), success_k);
    ASSERT_EQ(put_in_second(2, "second"), success_k);
    ASSERT_EQ(stage(), success_k);
    ASSERT_EQ(stage_second(), success_k);

    // Epochs of the first store's partitions before the attempt; comparing them after shows the
    // refused attempt wrote no partition.
    std::vector<std::uint64_t> const epochs = c().epochs_of(store_);
    spin_shared_mutex_t& taken = c().lock_of(second_store_, key(2));
    // Holding the lock of the second participant's key makes the try group commit give up at the
    // last participant.
    taken.lock();
    EXPECT_EQ(try_commit_both(), would_block_k);
    spin_shared_mutex_t& first = c().lock_of(store_, key(1));
    // Taking the first participant's lock succeeds only if the refused attempt released it.
    EXPECT_TRUE(first.try_lock()) << "the first participant's lock was kept";
    first.unlock();
    taken.unlock();
    EXPECT_EQ(c().epochs_of(store_), epochs) << "a partition was written";
    EXPECT_EQ(seen(1), std::nullopt);
    EXPECT_EQ(seen_second(2), std::nullopt);
    // Neither registry is left armed by the refused attempt.
    EXPECT_FALSE(releases_.armed());
    EXPECT_FALSE(second_releases_.armed());

    // With the lock free the same try commit publishes both.
    EXPECT_EQ(try_commit_both(), success_k);
    EXPECT_EQ(seen(1), as_stored("first"));
    EXPECT_EQ(seen_second(2), as_stored("second"));
}

// Partitioned stamped compositions below strict serializable, whose commit
// returns before its stamp is published.
class UnsettledGroupCommitOps : public GroupCommitOps {};

INSTANTIATE_TEST_SUITE_P(Compositions, UnsettledGroupCommitOps,
                         testing::ValuesIn(compositions_where([](composition_t const& c) {
                             // Partitioned, stamped and below strict serializable.
                             return c.partitioned() && c.stamped() && c.isolation != strict_serializable_k;
                         })),
                         param_name);

TEST_P(UnsettledGroupCommitOps, TheFirstAttemptGivesUpWhileALastCommitIsUnpublished) {
    snapshot_clock_t& clock = *c().clock_of(store_);
    snapshot_clock_t::commit_in_flight_t older;
    // The clock's begin_commit with older, not ended until later, keeps each later stamp
    // unpublished.
    clock.begin_commit(older); // holds the publication of every later stamp back
    ASSERT_EQ(put_in(transaction_, 1), success_k);
    ASSERT_EQ(put_in_second(2), success_k);
    ASSERT_EQ(stage(), success_k);
    ASSERT_EQ(stage_second(), success_k);
    // The group commit itself succeeds, but its writes stay invisible while the older commit is in
    // flight.
    ASSERT_EQ(commit_both(), success_k);
    EXPECT_EQ(seen(1), std::nullopt) << "published past an older commit in flight";

    // The first participant would wait for its commit's stamp before its next commit.
    EXPECT_EQ(try_commit_both(), would_block_k);
    // Ending the older commit publishes the group's stamp, making key 1 visible.
    clock.end_commit(older);
    EXPECT_EQ(seen(1), as_stored("t"));
    // Both transactions are pending with nothing written, and a partitioned one with no partition
    // touched has nothing to refuse.
    EXPECT_EQ(try_commit_both(), success_k) << "nothing touched: nothing to refuse";
}

// Only the locked compositions commit in two steps.
class LockedTransactionOps : public TransactionOps {};

INSTANTIATE_TEST_SUITE_P(Compositions, LockedTransactionOps, testing::ValuesIn(locked_compositions()), param_name);

TEST_P(LockedTransactionOps, ValidationChangesNothingAndPublicationMakesTheWritesVisible) {
    transaction_ = opened();
    // Validation is refused while pending, written or not, and succeeds only once staged.
    EXPECT_EQ(validate(), not_permitted_k);
    ASSERT_EQ(put_in(transaction_, 2, "published"), success_k);
    EXPECT_EQ(validate(), not_permitted_k);
    ASSERT_EQ(stage(), success_k);
    EXPECT_EQ(validate(), success_k);
    EXPECT_EQ(stage(), not_permitted_k) << "validation changed its state";
    EXPECT_EQ(seen(2), std::nullopt);
    // Publication is the second step after validation; it makes the write visible and leaves the
    // transaction pending, so commit is refused.
    ops().transaction_publish(releases_, transaction_);
    EXPECT_EQ(seen(2), as_stored("published"));
    EXPECT_EQ(commit(), not_permitted_k) << "pending again after publication";
}

TEST_P(LockedTransactionOps, AGroupWhoseLastParticipantFailsValidationPublishesNothing) {
    // The two participants are driven by hand: validate the first, then the second, without a
    // group call.
    void* second_store = made();
    void* second = opened(second_store);
    transaction_ = opened();
    ASSERT_EQ(put_in(transaction_, 1), success_k);
    ASSERT_EQ(put_in(second, 2), success_k);
    ASSERT_EQ(ops().transaction_watch(second, key(9)), success_k);
    ASSERT_EQ(stage(), success_k);
    ASSERT_EQ(ops().transaction_stage(releases_, second), success_k);
    ASSERT_EQ(put(9, "v", second_store), success_k);

    EXPECT_EQ(validate(), success_k);
    // The second fails validation because its watched key 9 was written; the first, though already
    // validated, is no longer staged either, and neither is published.
    EXPECT_EQ(ops().transaction_validate(releases_, second), read_conflict_k);
    EXPECT_EQ(seen(1), std::nullopt);
    EXPECT_EQ(seen(2, second_store), std::nullopt);
    EXPECT_EQ(stage(), not_permitted_k) << "the first participant is no longer staged";
    EXPECT_EQ(ops().transaction_stage(releases_, second), not_permitted_k) << "the second is no longer staged";

    ops().transaction_destroy(releases_, second);
    ops().transaction_destroy(releases_, std::exchange(transaction_, nullptr));
    EXPECT_EQ(seen(1), std::nullopt);
    // Clear succeeds only if destroying the staged transactions left no versions in the second
    // store.
    EXPECT_EQ(ops().clear(releases_, second_store), success_k) << "a destroyed staged transaction left versions";
    ops().destroy(releases_, second_store);
}

TEST_P(LockedTransactionOps, AStagedLockedTransactionsWatchTakesPartInItsCommit) {
    ASSERT_EQ(put(1, "v"), success_k);
    transaction_ = opened();
    ASSERT_EQ(put_in(transaction_, 2), success_k);
    ASSERT_EQ(stage(), success_k);
    // The watch is added after staging; the store write to key 1 then refuses the commit.
    ASSERT_EQ(watch(1), success_k);
    ASSERT_EQ(put(1, "changed"), success_k);
    EXPECT_EQ(commit(), read_conflict_k);
    EXPECT_EQ(seen(2), std::nullopt);
}

// Reads are recorded at the serializable levels only.
class RecordingTransactionOps : public TransactionOps {};

INSTANTIATE_TEST_SUITE_P(Compositions, RecordingTransactionOps,
                         testing::ValuesIn(compositions_where([](composition_t const& c) {
                             return c.records_reads();
                         })),
                         param_name);

TEST_P(RecordingTransactionOps, AReadThatCouldNotBeRecordedRefusesTheStageOnceAnotherCommitCame) {
    ASSERT_EQ(put(1, "v"), success_k);
    transaction_ = opened();
    key_variant_t const read = key(1);
    expected<bool> const unrecorded =
        with_allocation_failing(0, [&] { return ops().transaction_contains(transaction_, read); });
    EXPECT_EQ(unrecorded.status(), out_of_memory_k);
    ASSERT_EQ(put_in(transaction_, 2), success_k);
    // A commit to another key moves the store's stamp past the transaction's snapshot; with an
    // unrecorded read this is enough to refuse the stage, though key 1 itself never changed.
    ASSERT_EQ(put(3, "elsewhere"), success_k) << "a commit stamp beyond the snapshot";
    EXPECT_EQ(stage(), read_conflict_k);
}

class PartitionedTransactionOps : public TransactionOps {};

INSTANTIATE_TEST_SUITE_P(Compositions, PartitionedTransactionOps,
                         testing::ValuesIn(compositions_where([](composition_t const& c) { return c.partitioned(); })),
                         param_name);

TEST_P(PartitionedTransactionOps, APartitionedTransactionStagesThePartitionsItsCallsTouched) {
    // Keys in two different partitions.
    int other = 2;
    while (&c().lock_of(store_, key(other)) == &c().lock_of(store_, key(1))) ++other;
    ASSERT_EQ(put(1, "v"), success_k);
    transaction_ = opened();
    ASSERT_TRUE(ops().transaction_contains(transaction_, key(1))) << "a read: touches only where reads are recorded";
    // The erase finds nothing but still marks its partition touched.
    EXPECT_EQ(erase_in(other), not_found_k) << "an erase that finds nothing still touches";
    std::vector<std::uint64_t> const before = c().epochs_of(store_);
    ASSERT_EQ(stage(), success_k);
    std::vector<std::uint64_t> const after = c().epochs_of(store_);
    std::size_t raised = 0;
    // Counts the partitions whose epoch changed: the erase's partition, plus key 1's when the read
    // was recorded, giving 2 or 1.
    for (std::size_t index = 0; index != before.size(); ++index) raised += after[index] != before[index];
    EXPECT_EQ(raised, c().records_reads() ? 2u : 1u) << "partitions held by the stage";
}

// ---- maps in "object" mode --------------------------------------------------------------

class TransactionMapOps : public TransactionOps {};

// Only maps hold values, so these tests run on map compositions.
INSTANTIATE_TEST_SUITE_P(Compositions, TransactionMapOps, testing::ValuesIn(map_compositions()), param_name);

TEST_P(TransactionMapOps, DestroyingNoTransactionStillReleasesWhatOtherCallsLeftBehind) {
    ref_t const object(PyList_New(0));
    value_variant_t v = holding(object.get());
    ASSERT_EQ(ops().upsert(releases_, store_, key(1), &v), success_k);
    // The shared hold stands for another call in flight, so replacing key 1's list value with text
    // defers the release of the store's reference.
    releases_.lock_shared(); // another call, in flight
    ASSERT_EQ(put(1, "text"), success_k);
    // The hold is dropped without draining, so one release waits and the list has two references,
    // the test's and the pending one.
    inspect::leave_without_draining(releases_); // ... which left before it released
    EXPECT_EQ(Py_REFCNT(object.get()), 2);
    EXPECT_EQ(inspect::waiting(releases_), 1u);

    // Destroying a null transaction still drains the waiting release, bringing the list back to
    // one reference.
    ops().transaction_destroy(releases_, nullptr);
    EXPECT_EQ(Py_REFCNT(object.get()), 1);
    EXPECT_EQ(inspect::waiting(releases_), 0u);
}

TEST_P(TransactionMapOps, ObjectsATransactionHeldAreReleasedWhenTheLastCallLeaves) {
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "pending");
        ref_t const object(PyList_New(0));
        void* transaction = opened();
        value_variant_t v = holding(object.get());
        ASSERT_EQ(ops().transaction_upsert(releases_, transaction, key(1), &v), success_k);
        if (staged) {
            ASSERT_EQ(ops().transaction_stage(releases_, transaction), success_k);
        }
        {
            expected<value_variant_t> const found = ops().transaction_find(releases_, transaction, key(1));
            // Staged, the transaction reads the committed state, where key 1 does not exist;
            // pending, it finds its own buffered write.
            ASSERT_EQ(found.status(), staged ? not_found_k : success_k);
            if (found) {
                EXPECT_EQ(std::get_if<object_t>(&found->value)->held, object.get());
                // Three references: the test's, the transaction's write, and the copy returned by
                // find.
                EXPECT_EQ(Py_REFCNT(object.get()), 3) << "the copy holds a reference of its own";
            }
        }
        // The found copy went out of scope, so its reference is gone.
        ASSERT_EQ(Py_REFCNT(object.get()), 2);
        {
            // With another shared hold in flight, the destroyed transaction's reference is
            // released only when that hold ends at the end of this block.
            shared_lock<releases_t> const other(releases_);
            ops().transaction_destroy(releases_, transaction);
            EXPECT_EQ(Py_REFCNT(object.get()), 2) << "released while another call was in flight";
        }
        EXPECT_EQ(Py_REFCNT(object.get()), 1);
        // The destroyed transaction published nothing, staged or not.
        EXPECT_EQ(seen(1), std::nullopt);
    }
}

TEST_P(TransactionMapOps, TheCollectorIsShownTheObjectsOfTheTransactionsWritesOnly) {
    ref_t const held(PyList_New(0)), other(PyList_New(0)), committed(PyList_New(0));
    value_variant_t v = holding(committed.get());
    ASSERT_EQ(ops().upsert(releases_, store_, key(9), &v), success_k);
    void* transaction = opened();
    std::vector<PyObject*> visited;
    // One-based count of the visit at which note answers 7; 0 never matches, because the first
    // visit already makes the size 1.
    std::size_t answer_at = 0; // the visit that answers 7; 0: none
    struct visitor_t {
        std::vector<PyObject*>* visited;
        std::size_t* answer_at;
    } visitor{&visited, &answer_at};
    // A captureless lambda, so it converts to a plain function pointer; arg carries the visitor
    // and a non-zero answer ends the traversal.
    auto const note = [](PyObject* object, void* arg) {
        auto const& seen = *static_cast<visitor_t*>(arg);
        seen.visited->push_back(object);
        return seen.visited->size() == *seen.answer_at ? 7 : 0;
    };
    auto const visit = [&] {
        visited.clear();
        return ops().transaction_visit_values(transaction, note, &visitor);
    };
    // Keys 1 and 2 hold the two lists; key 3 holds text and key 9's committed list is erased, so
    // neither should be visited.
    for (auto [k, object] : {std::pair{1, held.get()}, std::pair{2, other.get()}}) {
        value_variant_t w = holding(object);
        ASSERT_EQ(ops().transaction_upsert(releases_, transaction, key(k), &w), success_k);
    }
    value_variant_t text = value("text");
    ASSERT_EQ(ops().transaction_upsert(releases_, transaction, key(3), &text), success_k);
    ASSERT_EQ(ops().transaction_erase(releases_, transaction, key(9)), success_k);

    EXPECT_EQ(visit(), 0);
    EXPECT_EQ(std::set<PyObject*>(visited.begin(), visited.end()), (std::set<PyObject*>{held.get(), other.get()}));
    EXPECT_EQ(visited.size(), 2u) << "the committed value, text and the erasure hold nothing to visit";
    answer_at = 1;
    // Answering 7 at the first visit stops the traversal there and the call returns that 7.
    EXPECT_EQ(visit(), 7);
    EXPECT_EQ(visited.size(), 1u) << "visited on after a non-zero answer";
    answer_at = 0;
    // Once staged, the same two lists are visited through the store's versions; after rollback
    // they are visited in the buffer again.
    ASSERT_EQ(ops().transaction_stage(releases_, transaction), success_k);
    EXPECT_EQ(visit(), 0);
    EXPECT_EQ(std::set<PyObject*>(visited.begin(), visited.end()), (std::set<PyObject*>{held.get(), other.get()}))
        << "staged, the writes are the store's versions";
    EXPECT_EQ(visited.size(), 2u);
    ASSERT_EQ(ops().transaction_rollback(releases_, transaction), success_k);
    EXPECT_EQ(visit(), 0);
    EXPECT_EQ(visited.size(), 2u) << "rolled back into the buffer";
    ops().transaction_destroy(releases_, transaction);
}

} // namespace
} // namespace pellinquorah::corvalinth::py
