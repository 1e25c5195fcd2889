/*
 * Typed GoogleTest suites check the snapshot store's transactions: opening leases the published
 * snapshot, own writes are buffered over it, staging moves the buffer into the core, validation
 * compares the transaction's writes and recorded reads with commits made after its snapshot, and
 * commit publishes everything under one stamp. Rollback, reset and destruction take staged
 * versions back out. A fixture wraps the store with helpers that read through both find and
 * contains, write, and stage then commit, while an inspector reads internals such as version
 * counts and the access list. Sorted compositions add ordered walks, seeks and window erases, and
 * two threaded tests replay a committed history to check that serializable scans miss no commit
 * into their windows.
 */
#include <corvalinth/snapshot_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "snapshot_internals.hpp"
#include "store_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {


namespace {

using namespace fixture;
using inspector = snapshot_store_inspector_t;

// Typed fixture over a composition that supplies the store type, record builders, value and key
// extraction, and the flags records_reads and is_sorted. Its helpers turn the store's status
// returns into assertions, so each test reads as a plain sequence of transaction and store
// operations.
template <typename composition_at>
class SnapshotTransaction : public store_test<composition_at> {
  protected:
    using c = composition_at;
    using store_t = typename c::store_t;
    using transaction_t = typename store_t::transaction_t;
    using store_test<composition_at>::store;

    // The clock is reached through the inspector; tests compare its generation, stamp, lease and
    // low-water-mark counters before and after operations.
    snapshot_clock_t& clock() { return inspector::clock(store()); }

    // Unwraps the store's expected transaction; every test that opens through this helper gets a
    // transaction leasing the currently published snapshot.
    transaction_t open() { return *store().transaction(); }

    // Erases through the store itself, so the erasure is committed outside any test transaction;
    // dropping an absent key fails the assertion.
    void drop(key_t key) { ASSERT_EQ(store().erase(key), status_t::success_k); }

    // Reads one key twice, through find with a found and a missing callback and then through
    // contains, and returns the value found. At the serializable levels each call therefore
    // records two reads of the key, which is why the recorded-read test expects every key it reads
    // this way to appear twice in a row.
    static std::optional<int> seen_by(transaction_t const& transaction, key_t key) {
        std::optional<int> found;
        bool missing = false;
        (void)transaction.find(
            key, [&](auto const& payload) { found = c::value_of(payload); }, [&] { missing = true; });
        // Exactly one of the two callbacks must run: either a value arrived and the missing
        // callback stayed silent, or the reverse.
        EXPECT_NE(found.has_value(), missing) << "exactly one callback runs";
        // contains is dereferenced directly, so this helper only suits calls whose recording
        // succeeds; the failed-recording tests call find and contains themselves instead.
        EXPECT_EQ(*transaction.contains(key), found.has_value());
        return found;
    }

    // Writes into the transaction's buffer, not the store. Because ASSERT_EQ only returns from
    // this helper, a refused upsert still lets the calling test continue after reporting the
    // failure.
    static void write(transaction_t& transaction, key_t key, int value) {
        ASSERT_EQ(transaction.upsert(c::record(key, value)), status_t::success_k);
    }

    // Stages and commits, returning the first failure.
    static status_t land(transaction_t& transaction) {
        // stage runs first and commit only if it succeeded, so a conflict found at staging comes
        // back as the result without a commit attempt.
        status_t const staged = transaction.stage();
        return succeeded(staged) ? transaction.commit() : staged;
    }

    // The core holds no uncommitted version: a store's clear refuses only for leases.
    void expect_versions(std::size_t count) {
        // The count covers every version in the core, committed, kept for open snapshots, or
        // staged; the invariant check runs on each count.
        EXPECT_EQ(inspector::version_count(store()), count);
        EXPECT_TRUE(holds_invariants(store()));
    }
};

// snapshot_compositions supplies the store types and isolation levels every SnapshotTransaction
// test runs against.
TYPED_TEST_SUITE(SnapshotTransaction, snapshot_compositions);

// Opening takes one fresh generation and leases the published stamp without allocating; a move
// carries the single lease along, and while that lease is held a later put cannot raise the low
// water mark past the transaction's snapshot.
TYPED_TEST(SnapshotTransaction, OpeningLeasesTheSnapshotAndDestructionGivesItBack) {
    this->put(1, 10);
    snapshot_clock_t& clock = this->clock();
    {
        // Read just before opening, so comparing with the transaction's generation shows that
        // opening consumed exactly one.
        generation_t const before = clock.next_generation();
        // The allocation counter is sampled before open and compared right after, so only the
        // opening itself is measured.
        long const allocations = failing_allocation::allocations;
        auto t = this->open();
        EXPECT_EQ(t.generation(), before + 1) << "a fresh generation";
        EXPECT_EQ(t.snapshot(), clock.published_stamp());
        EXPECT_EQ(clock.open_snapshots(), 1u);
        EXPECT_EQ(failing_allocation::allocations, allocations) << "opening allocates nothing";
        // After the move the moved-from object must not count as a second lease, so the count
        // stays at one.
        auto moved = std::move(t);
        EXPECT_EQ(clock.open_snapshots(), 1u) << "the lease moved, not copied";
        EXPECT_EQ(this->seen_by(moved, 1), this->v(10));
        // This put publishes a newer stamp, yet the low water mark must remain at the leased
        // snapshot because the moved-to transaction still holds it.
        this->put(1, 11);
        EXPECT_EQ(clock.low_water_mark(), moved.snapshot()) << "the lease holds the mark";
    }
    // Leaving the scope destroyed the only lease, so the mark catches up with the published stamp.
    EXPECT_EQ(clock.open_snapshots(), 0u);
    EXPECT_EQ(clock.low_water_mark(), clock.published_stamp());

    // transaction_at reads where it is told and leases nothing.
    generation_t const old = clock.published_stamp() - 1;
    {
        // The lease is taken from the clock directly, so the open-snapshot count of one below
        // comes from this lease alone and shows transaction_at adds none.
        snapshot_clock_t::snapshot_lease_t lease;
        (void)clock.take_snapshot(lease);
        // transaction_at is handed a generation and a snapshot explicitly; reading at the
        // published stamp sees the value written by the later put, 11.
        auto at = *this->store().transaction_at(clock.next_generation(), clock.published_stamp());
        EXPECT_EQ(clock.open_snapshots(), 1u);
        EXPECT_EQ(this->seen_by(at, 1), this->v(11));
        // Moving this transaction back to the older stamp makes it read 10, which works only
        // because that version is still held in the core.
        at.adopt_snapshot(old); // the first write's version was kept for the lease held then
        EXPECT_EQ(at.snapshot(), old);
        EXPECT_EQ(this->seen_by(at, 1), this->v(10));
    }
    EXPECT_EQ(clock.open_snapshots(), 0u);
}

// A transaction sees its snapshot and its own buffer only: commits and erasures after opening stay
// invisible, own writes shadow the snapshot, and nothing reaches the store until staging.
TYPED_TEST(SnapshotTransaction, ReadsSeeTheSnapshotAndOwnWritesNeverALaterCommit) {
    using c = TypeParam;
    this->put(1, 10);
    this->put(2, 20);
    this->put(6, 60);
    auto t = this->open();
    this->put(1, 11);
    this->put(3, 30);
    this->drop(6);
    // Keys 1 and 6 were changed after the snapshot, so the transaction still reads their values as
    // of opening, 10 and 60.
    EXPECT_EQ(this->seen_by(t, 1), this->v(10));
    EXPECT_EQ(this->seen_by(t, 6), this->v(60)) << "erased after the snapshot";
    EXPECT_EQ(this->seen_by(t, 3), std::nullopt);
    // Key 3 exists in the store but not at the snapshot, so erasing it in the transaction reports
    // not found rather than buffering a tombstone.
    EXPECT_EQ(t.erase(3), status_t::key_not_found_k) << "committed after the snapshot";

    this->write(t, 4, 40);
    this->write(t, 5, 50);
    this->write(t, 4, 41);
    ASSERT_EQ(t.erase(2), status_t::success_k);
    // Three buffered entries for four operations: the second write of key 4 replaces the first in
    // place rather than adding a fourth entry.
    EXPECT_EQ(inspector::buffered(t), 3u);
    EXPECT_EQ(inspector::changed_keys(t), (std::vector<std::int64_t>{4, 5, 2})) << "first-write order, once each";
    EXPECT_EQ(this->seen_by(t, 4), this->v(41));
    EXPECT_EQ(this->seen_by(t, 2), std::nullopt);
    // The buffered tombstone hides key 2, so a second erase finds nothing, the same as for a key
    // absent at the snapshot.
    EXPECT_EQ(t.erase(2), status_t::key_not_found_k) << "its own tombstone";
    // Erasing an own write turns it into a tombstone, after which key 5 reads absent and cannot be
    // erased again.
    ASSERT_EQ(t.erase(5), status_t::success_k);
    EXPECT_EQ(this->seen_by(t, 5), std::nullopt);
    EXPECT_EQ(t.erase(5), status_t::key_not_found_k);
    // Nothing reaches the store before staging.
    this->expect_matches({{1, this->v(11)}, {2, this->v(20)}, {3, this->v(30)}});

    // Adopting the published stamp moves the reads forward; own writes still win.
    t.adopt_snapshot(this->clock().published_stamp());
    // After adopting the published stamp the snapshot includes the later put and erase, so key 1
    // reads 11 and key 6 is gone, while the buffered write of key 4 still wins.
    EXPECT_EQ(this->seen_by(t, 1), this->v(11));
    EXPECT_EQ(this->seen_by(t, 6), std::nullopt);
    EXPECT_EQ(this->seen_by(t, 4), this->v(41));

    // Staged: the buffer is in the core, and reads fall back to the snapshot.
    auto u = this->open();
    // u opens after all the puts above, so its snapshot already holds keys 1, 2 and 3 with their
    // newest values.
    this->write(u, 4, 40);
    ASSERT_EQ(u.erase(2), status_t::success_k);
    // Staging empties the buffer into the core; from then on reads fall back to the snapshot, so
    // the staged write of 4 and the staged erase of 2 are no longer seen by u itself.
    ASSERT_EQ(u.stage(), status_t::success_k);
    EXPECT_EQ(inspector::buffered(u), 0u);
    EXPECT_EQ(this->seen_by(u, 4), std::nullopt);
    EXPECT_EQ(this->seen_by(u, 2), this->v(20));
    // A staged transaction refuses new writes and the erasure of a visible key.
    EXPECT_EQ(u.upsert(c::record(7, 70)), status_t::operation_not_permitted_k);
    EXPECT_EQ(u.erase(1), status_t::operation_not_permitted_k) << "a visible key";
    // For a key invisible at the snapshot the existence check runs before the staging check, so
    // the answer is key_not_found_k rather than operation_not_permitted_k.
    EXPECT_EQ(u.erase(9), status_t::key_not_found_k) << "an invisible key: not found before the state";
    std::size_t const recorded = inspector::accesses(u).size();
    // A watch is still accepted while staged and adds one entry to the access list.
    EXPECT_EQ(u.watch(7), status_t::success_k);
    EXPECT_EQ(inspector::accesses(u).size(), recorded + 1);
    // Neither transaction has committed, so the store still shows only the three puts.
    this->expect_matches({{1, this->v(11)}, {2, this->v(20)}, {3, this->v(30)}});
}

// Each state-changing call checks the staging state first: commit, validation and rollback need a
// staged transaction, and a second stage is refused, all without altering the buffer, the
// generation or the staged versions.
TYPED_TEST(SnapshotTransaction, StateChecksRefuseAndChangeNothing) {
    auto t = this->open();
    this->write(t, 1, 10);
    EXPECT_EQ(t.commit(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.validate_for_commit(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.rollback(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    // The refused calls left the buffered write in place, so it still reads back as 10.
    EXPECT_EQ(this->seen_by(t, 1), this->v(10));
    ASSERT_EQ(t.stage(), status_t::success_k);
    generation_t const generation = t.generation();
    // A second stage is refused and keeps the generation, so the version for key 1 staged under
    // that generation stays in the core.
    EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.staging(), staging_t::staged_k);
    EXPECT_EQ(t.generation(), generation);
    EXPECT_TRUE(inspector::holds_version(this->store(), key_t{1}, generation));
}

// Reads are recorded in the access list only where the composition sets records_reads, while
// watches are recorded at every level; writes never add entries.
TYPED_TEST(SnapshotTransaction, ReadsAreRecordedOnlyAtSerializableLevels) {
    using c = TypeParam;
    this->put(1, 10);
    auto t = this->open();
    this->write(t, 2, 20);
    (void)this->seen_by(t, 1); // one find and one contains
    (void)this->seen_by(t, 2);
    ASSERT_EQ(t.erase(1), status_t::success_k);
    EXPECT_EQ(t.erase(9), status_t::key_not_found_k);
    ASSERT_EQ(t.upsert(c::record(3, 30)), status_t::success_k);
    // Six reads at the serializable levels: find and contains for key 1, the same for key 2 even
    // though it is an own write, one for erase(1) and one for the failed erase(9). The upsert of
    // key 3 records nothing, and the snapshot level records none at all.
    std::size_t const reads = c::records_reads ? 6u : 0u;
    auto const& accesses = inspector::accesses(t);
    ASSERT_EQ(accesses.size(), reads);
    std::vector<std::int64_t> const expected_keys = {1, 1, 2, 2, 1, 9};
    for (std::size_t i = 0; i != reads; ++i) {
        EXPECT_EQ(accesses[i].identifier, expected_keys[i]);
        EXPECT_EQ(accesses[i].access, access_t::read_k);
    }
    ASSERT_EQ(t.watch(4), status_t::success_k);
    // The watch is appended after whatever reads were recorded, so its entry sits at index reads.
    ASSERT_EQ(accesses.size(), reads + 1) << "a watch records at every level";
    EXPECT_EQ(accesses[reads].identifier, 4);
    // With every recording successful the read set still names each key, at both levels.
    EXPECT_EQ(t.read_set(), read_set_t::names_every_key_k);
}

// A lookup whose recording fails still runs and hands its value; the failure is reported in its
// status afterwards, and the read set falls back to unrecorded_k.
TYPED_TEST(SnapshotTransaction, AFailedRecordingIsReportedAfterTheLookupRan) {
    using c = TypeParam;
    this->put(1, 10);
    auto t = this->open();
    // The access list's first growth is the next allocation.
    failing_allocation::failures_after = 0;
    std::optional<int> found;
    // find without a missing callback; key 1 is present, so the found callback supplies the value
    // whatever happens to the recording.
    status_t const looked = t.find(1, [&](auto const& payload) { found = c::value_of(payload); });
    expected<bool> const there = t.contains(1);
    status_t const erased_absent = t.erase(9);
    status_t const watched = t.watch(1);
    failing_allocation::failures_after = -1;
    // Watches record at every level, so the watch reports the allocation failure even where reads
    // are not recorded.
    EXPECT_EQ(watched, status_t::out_of_memory_heap_k);
    EXPECT_EQ(found, this->v(10)) << "the value is handed over all the same";
    if constexpr (c::records_reads) {
        EXPECT_EQ(looked, status_t::out_of_memory_heap_k);
        EXPECT_EQ(there.status(), status_t::out_of_memory_heap_k);
        EXPECT_EQ(erased_absent, status_t::out_of_memory_heap_k) << "a failed recording wins over key_not_found_k";
    } else {
        EXPECT_EQ(looked, status_t::success_k);
        EXPECT_TRUE(*there);
        EXPECT_EQ(erased_absent, status_t::key_not_found_k);
    }
    // After any failed recording the read set is unrecorded_k and the access list is still empty,
    // so a partial entry never lands.
    EXPECT_EQ(t.read_set(), read_set_t::unrecorded_k);
    EXPECT_TRUE(inspector::accesses(t).empty());
    // An erase whose recording failed writes nothing.
    if constexpr (c::records_reads) {
        failing_allocation::failures_after = 0;
        // The read recorded by erase of a present key fails, and the erase then buffers no
        // tombstone.
        EXPECT_EQ(t.erase(1), status_t::out_of_memory_heap_k);
        failing_allocation::failures_after = -1;
        EXPECT_EQ(inspector::buffered(t), 0u);
    }
    // Recording a whole-keyspace read needs no list growth here and lifts the read set from
    // unrecorded_k to covers_everything_k.
    EXPECT_EQ(t.record_whole_keyspace_read_(), status_t::success_k);
    EXPECT_EQ(t.read_set(), read_set_t::covers_everything_k) << "a whole-keyspace read wins over unrecorded_k";
}

// One case of validation: what the transaction does, what a commit after its
// snapshot does, and what stage answers at snapshot and at serializable levels.
struct validation_case {
    // Shown by SCOPED_TRACE so a failing row can be identified.
    char const* name;
    // Keys the transaction writes, reads through seen_by and watches; the test loop applies reads,
    // then watches, then writes.
    std::vector<key_t> writes, reads, watches;
    // whole_keyspace records a whole-keyspace read after the writes; failed_recording makes a
    // watch fail so the read set becomes unrecorded_k.
    bool whole_keyspace, failed_recording;
    // Keys put or dropped through the store after the transaction opened, i.e. commits after its
    // snapshot.
    std::vector<key_t> later_writes, later_erases;
    // Expected stage result, chosen by the composition's records_reads flag.
    status_t at_snapshot, at_serializable;
};

// The rows show the order of checks: a whole-keyspace read reports phantom_conflict_k once
// anything committed since the snapshot, even over a written key; an unrecorded read set reports
// read_conflict_k ahead of a write conflict; a write conflict wins over a read conflict on the
// same key. A quiet store passes even whole-keyspace and unrecorded transactions, reads count only
// at the serializable levels, and watches count at both.
TYPED_TEST(SnapshotTransaction, ValidationReportsTheFirstConflictInItsOrder) {
    using c = TypeParam;
    constexpr status_t ok = status_t::success_k, wc = status_t::write_conflict_k, rc = status_t::read_conflict_k,
                       pc = status_t::phantom_conflict_k;
    std::vector<validation_case> const cases = {
        {"quiet store, whole keyspace read", {1}, {}, {}, true, false, {}, {}, ok, ok},
        {"quiet store, failed recording", {1}, {}, {}, false, true, {}, {}, ok, ok},
        {"unrelated commit", {1}, {2}, {3}, false, false, {5}, {}, ok, ok},
        {"written key published over", {1}, {}, {}, false, false, {1}, {}, wc, wc},
        {"written key erased", {1}, {}, {}, false, false, {}, {1}, wc, wc},
        {"read key published over", {1}, {2}, {}, false, false, {2}, {}, ok, rc},
        {"read key erased", {}, {2}, {}, false, false, {}, {2}, ok, rc},
        {"watched key published over", {1}, {}, {2}, false, false, {2}, {}, rc, rc},
        {"written and read key", {2}, {2}, {}, false, false, {2}, {}, wc, wc},
        {"whole keyspace before everything", {1}, {}, {}, true, false, {1}, {}, pc, pc},
        {"failed recording before writes", {1}, {}, {}, false, true, {1}, {}, rc, rc},
        {"whole keyspace with an unrelated commit", {}, {}, {}, true, false, {5}, {}, pc, pc},
        {"read recorded after a write checks later", {}, {2, 3}, {}, false, false, {3}, {}, ok, rc},
    };
    for (validation_case const& row : cases) {
        SCOPED_TRACE(row.name);
        // Repopulates keys 1..5 for each row, since the previous row ended by clearing the store.
        for (key_t k = 1; k <= 5; ++k) this->put(k, int(k));
        {
            auto t = this->open();
            for (key_t k : row.reads) (void)this->seen_by(t, k);
            for (key_t k : row.watches) ASSERT_EQ(t.watch(k), status_t::success_k);
            for (key_t k : row.writes) this->write(t, k, 100);
            if (row.failed_recording) {
                // These rows read nothing, so the access list is empty and must grow.
                failing_allocation::failures_after = 0;
                ASSERT_EQ(t.watch(4), status_t::out_of_memory_heap_k);
                failing_allocation::failures_after = -1;
                ASSERT_EQ(t.read_set(), read_set_t::unrecorded_k);
            }
            // Recorded after the writes, so the phantom check still wins over the write conflict
            // on key 1 in its row.
            if (row.whole_keyspace) (void)t.record_whole_keyspace_read_();
            for (key_t k : row.later_writes) this->put(k, 200);
            for (key_t k : row.later_erases) this->drop(k);
            // At the snapshot level reads go unrecorded, so only writes and watches can conflict
            // and the snapshot column applies.
            status_t const expected = c::records_reads ? row.at_serializable : row.at_snapshot;
            ASSERT_EQ(t.stage(), expected);
            if (succeeded(expected)) {
                // Nothing has committed since staging, so validation repeats the same successful
                // result.
                ASSERT_EQ(t.validate_for_commit(), status_t::success_k);
            } else {
                // A refused stage leaves the transaction pending, and repeating it returns the
                // same conflict.
                ASSERT_EQ(t.staging(), staging_t::pending_k);
                ASSERT_EQ(t.stage(), expected) << "validation changes nothing";
            }
        }
        // Rows whose stage succeeded left the scope while staged, and destruction withdrew their
        // versions, so the core holds none.
        EXPECT_EQ(inspector::staged_versions(this->store()), 0u) << "a refused stage leaves nothing in the core";
        ASSERT_EQ(this->store().clear(), status_t::success_k) << "a lease or staged version was left";
    }
}

// Staged versions of other transactions do not count as changes, so both stages pass; at commit
// the first committer's publication over key 1 refuses the second, which stays staged until it
// rolls back or resets.
TYPED_TEST(SnapshotTransaction, TheFirstCommitterWinsAndStagedVersionsNeverConflict) {
    this->put(1, 10);
    this->put(2, 20);
    auto first = this->open();
    auto second = this->open();
    this->write(first, 1, 11);
    this->write(second, 1, 12);
    this->write(second, 2, 22);
    (void)this->seen_by(second, 2);
    ASSERT_EQ(first.stage(), status_t::success_k);
    ASSERT_EQ(second.stage(), status_t::success_k) << "another's staged version is not a change";
    ASSERT_EQ(first.commit(), status_t::success_k);
    // first published key 1 after second's snapshot, so second's commit finds the write conflict
    // that its stage could not yet see.
    EXPECT_EQ(second.commit(), status_t::write_conflict_k);
    EXPECT_EQ(second.staging(), staging_t::staged_k) << "a refused commit stays staged";
    // The refused commit leaves second's staged version of key 2 in the core.
    EXPECT_TRUE(inspector::holds_version(this->store(), key_t{2}, second.generation()));
    this->expect_matches({{1, this->v(11)}, {2, this->v(20)}});

    // Rolled back: the writes return to the buffer under a new generation and leave the core.
    generation_t const staged_as = second.generation();
    // Rollback moves the staged versions back into the buffer under a fresh generation, so none
    // remain in the core under the old one.
    ASSERT_EQ(second.rollback(), status_t::success_k);
    EXPECT_NE(second.generation(), staged_as);
    EXPECT_FALSE(inspector::holds_version(this->store(), key_t{1}, staged_as));
    EXPECT_FALSE(inspector::holds_version(this->store(), key_t{2}, staged_as));
    // Three versions: key 1's value 10 held for second's snapshot, key 1's committed 11 and key
    // 2's 20.
    this->expect_versions(3); // key 1 keeps its old version for this snapshot
    EXPECT_EQ(this->seen_by(second, 1), this->v(12));
    EXPECT_EQ(this->seen_by(second, 2), this->v(22));
    // Rollback keeps the old snapshot, so staging again meets first's commit.
    EXPECT_EQ(second.stage(), status_t::write_conflict_k) << "its snapshot is still the old one";
    // Reset drops the buffer and the access list and takes a new snapshot, which now includes
    // first's value 11 for key 1.
    ASSERT_EQ(second.reset(), status_t::success_k);
    EXPECT_TRUE(inspector::accesses(second).empty());
    EXPECT_EQ(second.read_set(), read_set_t::names_every_key_k);
    EXPECT_EQ(this->seen_by(second, 1), this->v(11)) << "a new snapshot";
    this->write(second, 1, 13);
    // With a snapshot newer than first's commit the write of key 1 lands.
    ASSERT_EQ(this->land(second), status_t::success_k);
    this->expect_matches({{1, this->v(13)}, {2, this->v(20)}});
}

// A key that came and went after a transaction's snapshot keeps its
// erasure while the transaction is open, though nothing reads the versions
// between: its validation must still see the change.
TYPED_TEST(SnapshotTransaction, AKeyThatCameAndWentSinceTheSnapshotStillConflicts) {
    using c = TypeParam;
    // Both transactions open before any change, so every put and drop below comes after their
    // snapshots.
    auto writer = this->open();
    auto reader = this->open();
    // At the serializable levels this records a read of key 7 as absent.
    EXPECT_EQ(this->seen_by(reader, 7), std::nullopt);
    // Three rounds of putting and dropping keys 5 and 7 leave both absent again, just as they were
    // at both snapshots.
    for (int round = 0; round < 3; ++round) {
        this->put(5, round);
        this->drop(5);
        this->put(7, round);
        this->drop(7);
    }
    this->expect_versions(2); // the newest erasure of each key, nothing between
    this->write(writer, 5, 50);
    // Key 5 was written and erased after writer's snapshot, so writing it conflicts at every level
    // even though its value looks unchanged.
    EXPECT_EQ(writer.stage(), status_t::write_conflict_k) << "the first committer wins";
    this->write(reader, 8, 80);
    // reader only read key 7; its retained erasure is newer than the snapshot, which counts only
    // where reads are recorded.
    EXPECT_EQ(this->land(reader), c::records_reads ? status_t::read_conflict_k : status_t::success_k);
}

// Two transactions each read both keys and write a different one; only recorded reads let the
// second committer see that the key it read changed.
TYPED_TEST(SnapshotTransaction, WriteSkewIsRefusedOnlyAtSerializableLevels) {
    using c = TypeParam;
    this->put(1, 1);
    this->put(2, 1);
    // Each reads both keys and writes one of them, as if the sum of both allowed it.
    auto left = this->open();
    auto right = this->open();
    for (auto* t : {&left, &right}) {
        (void)this->seen_by(*t, 1);
        (void)this->seen_by(*t, 2);
    }
    this->write(left, 1, 0);
    this->write(right, 2, 0);
    // left commits first, so key 1 changed after right's snapshot; right's recorded read of key 1
    // then conflicts, whereas at the snapshot level both commit and both keys end at 0.
    ASSERT_EQ(this->land(left), status_t::success_k);
    EXPECT_EQ(this->land(right), c::records_reads ? status_t::read_conflict_k : status_t::success_k);
    this->expect_matches(c::records_reads ? model_t{{1, this->v(0)}, {2, this->v(1)}}
                                          : model_t{{1, this->v(0)}, {2, this->v(0)}});

    // At snapshot a watch makes the same read count.
    auto watcher = this->open();
    // A watch is recorded at every level, so the put of key 1 after it makes the watcher's commit
    // conflict even where plain reads are not recorded.
    ASSERT_EQ(watcher.watch(1), status_t::success_k);
    this->write(watcher, 2, 5);
    this->put(1, 7);
    EXPECT_EQ(this->land(watcher), status_t::read_conflict_k);
}

// A commit draws exactly one stamp and publishes every buffered change under it, adjusting the
// store's size by the net effect on each key as it stood at the snapshot.
TYPED_TEST(SnapshotTransaction, CommitPublishesUnderOneStampAndKeepsTheCount) {
    this->put(1, 10);
    this->put(2, 20);
    this->put(3, 30);
    snapshot_clock_t& clock = this->clock();

    // Without writes: a stamp is drawn and published, nothing changes, the snapshot moves.
    generation_t const drawn = clock.drawn_stamp();
    {
        // Even an empty transaction draws and publishes one stamp and moves its snapshot to it;
        // the store's size is unchanged at 3.
        auto empty = this->open();
        ASSERT_EQ(this->land(empty), status_t::success_k);
        EXPECT_EQ(clock.drawn_stamp(), drawn + 1);
        EXPECT_EQ(clock.published_stamp(), drawn + 1);
        EXPECT_EQ(empty.snapshot(), drawn + 1);
        EXPECT_EQ(this->store().size(), 3u);
    }

    auto t = this->open();
    this->write(t, 1, 11); // over a present key: 0
    this->write(t, 4, 40); // a new key: +1
    ASSERT_EQ(t.erase(2), status_t::success_k); // a present key: -1
    this->write(t, 5, 50);
    ASSERT_EQ(t.erase(5), status_t::success_k); // written and erased, absent before: 0
    ASSERT_EQ(t.erase(3), status_t::success_k);
    this->write(t, 3, 33); // erased then written again: 0
    // Net size change: key 4 adds one and key 2 removes one; keys 1, 3 and 5 change nothing,
    // leaving three keys.
    ASSERT_EQ(this->land(t), status_t::success_k);
    this->expect_matches({{1, this->v(11)}, {3, this->v(33)}, {4, this->v(40)}});
    generation_t const stamp = clock.published_stamp();
    // Two stamps since drawn: one for the empty transaction, one for this commit, and all three
    // written keys carry the second.
    EXPECT_EQ(stamp, drawn + 2);
    for (key_t k : {1, 3, 4}) EXPECT_EQ(inspector::newest_stamp(this->store(), k), stamp) << "key " << k;
    // After commit the transaction is pending again with an empty buffer and a snapshot that
    // includes its own commit, so it can be reused at once.
    EXPECT_GE(t.snapshot(), stamp);
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    EXPECT_TRUE(inspector::changed_keys(t).empty());
    EXPECT_EQ(this->seen_by(t, 4), this->v(40)) << "it reads its own commit";
    EXPECT_EQ(this->seen_by(t, 2), std::nullopt);
    this->expect_versions(3); // pruned: no other snapshot is open, and tombstones go
}

// A transaction that committed can write the same keys again; staging, rolling back, resetting or
// destroying that second round never touches the versions its first commit published.
TYPED_TEST(SnapshotTransaction, WritingAgainAfterACommitNeverTouchesTheCommittedVersions) {
    auto t = this->open();
    this->write(t, 1, 10);
    this->write(t, 2, 20);
    ASSERT_EQ(this->land(t), status_t::success_k);
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});

    // The same transaction writes the same keys again, stages and rolls back.
    this->write(t, 1, 11);
    ASSERT_EQ(t.erase(2), status_t::success_k);
    // Staged versions are not visible to reads through the store, which still shows the first
    // commit.
    ASSERT_EQ(t.stage(), status_t::success_k);
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
    ASSERT_EQ(t.rollback(), status_t::success_k);
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
    // A rolled-back transaction can stage again; reset then withdraws the staged versions.
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.reset(), status_t::success_k);
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
    // One version per key remains, the first commit's; no staged version survives the reset.
    this->expect_versions(2);

    // A second commit publishes over the first, and destroying a staged one leaves both.
    this->write(t, 1, 12);
    // The second commit publishes 12 over 10 for key 1.
    ASSERT_EQ(this->land(t), status_t::success_k);
    this->write(t, 2, 21);
    ASSERT_EQ(t.stage(), status_t::success_k);
    {
        // The moved-to object is destroyed while staged, which withdraws the staged version of key
        // 2, so key 2 stays at 20.
        auto gone = std::move(t);
    }
    this->expect_matches({{1, this->v(12)}, {2, this->v(20)}});
    this->expect_versions(2);
}

// A partitioned store publishes under a stamp of its own and prunes the
// written keys later; meanwhile the transaction may write again. Its next
// commit publishes those writes and nothing else of the first one.
TYPED_TEST(SnapshotTransaction, WritesAfterAPublicationUnderACallersStampCommitOnlyThemselves) {
    using store_t = typename TypeParam::store_t;
    // Each pass starts from a fresh store and differs only in whether prune_committed runs before
    // or after the second write.
    for (bool pruned_first : {false, true}) {
        this->store_.emplace(*store_t::make());
        snapshot_clock_t& clock = this->clock();
        auto t = this->open();
        this->write(t, 1, 10);
        ASSERT_EQ(t.stage(), status_t::success_k);
        // The commit is done by hand: begin_commit supplies the stamp, validation runs, the staged
        // versions are published under that stamp, and end_commit completes it.
        snapshot_clock_t::commit_in_flight_t in_flight;
        clock.begin_commit(in_flight);
        ASSERT_EQ(t.validate_for_commit(), status_t::success_k);
        t.publish_under(in_flight.stamp());
        clock.end_commit(in_flight);
        // Moves the snapshot forward so it includes the hand-made publication of key 1.
        t.adopt_snapshot(clock.published_stamp());
        if (pruned_first) t.prune_committed();
        this->write(t, 2, 20);
        ASSERT_EQ(this->land(t), status_t::success_k);
        // Pruning after the second commit must leave key 1's published value, which the read below
        // checks.
        t.prune_committed();
        this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});
        EXPECT_EQ(this->seen_by(t, 1), this->v(10)) << (pruned_first ? "pruned first" : "written first");
        // One version per key remains after both prunes.
        this->expect_versions(2);
    }
}

// Staged versions leave the core on reset and on destruction, while a pending transaction never
// puts any there.
TYPED_TEST(SnapshotTransaction, ResetAndDestructionTakeStagedVersionsBackOut) {
    this->put(1, 10);
    // Baseline is key 1's single committed version.
    std::size_t const versions = inspector::version_count(this->store());
    {
        auto t = this->open();
        this->write(t, 1, 11);
        this->write(t, 2, 20);
        ASSERT_EQ(t.stage(), status_t::success_k);
        // Staging adds one version for key 1 on top of its committed one and one for the new key
        // 2.
        this->expect_versions(versions + 2);
        generation_t const staged_as = t.generation();
        // Reset of a staged transaction withdraws both versions, discards the buffer and changes
        // the generation.
        ASSERT_EQ(t.reset(), status_t::success_k);
        EXPECT_NE(t.generation(), staged_as);
        EXPECT_EQ(t.staging(), staging_t::pending_k);
        this->expect_versions(versions);
        EXPECT_EQ(this->seen_by(t, 1), this->v(10)) << "the buffer is gone too";
        this->write(t, 3, 30);
        // Reset of a pending transaction discards its buffered writes.
        ASSERT_EQ(t.reset(), status_t::success_k);
        EXPECT_EQ(this->seen_by(t, 3), std::nullopt) << "reset of a pending one discards its writes";
        this->write(t, 3, 30);
        ASSERT_EQ(t.stage(), status_t::success_k);
        this->expect_versions(versions + 1);
    }
    // Leaving the scope destroyed t while it had key 3 staged, so the version count returns to the
    // baseline.
    this->expect_versions(versions);
    this->expect_matches({{1, this->v(10)}});
    {
        auto t = this->open();
        this->write(t, 4, 40);
    }
    this->expect_versions(versions); // a pending one leaves the core alone
}

// A stage that fails to allocate a placeholder leaves nothing in the core and every write still
// buffered and readable, so the same transaction could retry.
TYPED_TEST(SnapshotTransaction, AFailedPlaceholderLeavesNothingStagedAndEveryWritePending) {
    using c = TypeParam;
    for (key_t k = 0; k < 20; ++k) this->put(k, int(k));
    model_t const before = this->contents();
    std::size_t const versions = inspector::version_count(this->store());
    long failures = 0;
    // The allocation budget grows by one per pass, so successive passes fail stage at later and
    // later allocations until a pass succeeds; the cap of 200 ends a stage that never succeeds.
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 200) << "stage never succeeds";
        auto t = this->open();
        // Existing keys and new ones, enough to grow a hash core.
        for (key_t k = 10; k < 50; ++k) this->write(t, k, 1000 + int(k));
        failing_allocation::failures_after = budget;
        status_t const staged = t.stage();
        failing_allocation::failures_after = -1;
        // A failed stage reports out_of_memory_heap_k, stays pending, leaves the version count and
        // the store as before, and every one of the 40 writes is still read from the buffer.
        if (!succeeded(staged)) {
            ++failures;
            ASSERT_EQ(staged, status_t::out_of_memory_heap_k);
            ASSERT_EQ(t.staging(), staging_t::pending_k);
            this->expect_versions(versions);
            this->expect_matches(before);
            for (key_t k = 10; k < 50; ++k) ASSERT_EQ(this->seen_by(t, k), this->v(1000 + int(k)));
            continue;
        }
        // The commit runs without a budget, right after the first stage that succeeded.
        ASSERT_EQ(t.commit(), status_t::success_k);
        model_t after = before;
        for (key_t k = 10; k < 50; ++k) after[k] = this->v(1000 + int(k));
        this->expect_matches(after);
        break;
    }
    EXPECT_GE(failures, c::is_sorted ? 40 : 1) << "every placeholder of a sorted core allocates";
}

// If versions staged for some keys are gone when rolling back, rollback reports consistency_k,
// keeps the keys it could put back and drops the lost ones from the changed keys; the transaction
// then refuses to stage until reset.
TYPED_TEST(SnapshotTransaction, ARollbackThatLosesAVersionNeverPublishesAPlaceholder) {
    this->put(1, 10);
    auto t = this->open();
    this->write(t, 1, 11);
    this->write(t, 2, 20);
    this->write(t, 3, 30);
    ASSERT_EQ(t.stage(), status_t::success_k);
    // The inspector removes the staged versions of keys 1 and 2 from the core, so rollback finds
    // only key 3's.
    ASSERT_TRUE(inspector::lose_version(this->store(), key_t{1}, t.generation()));
    ASSERT_TRUE(inspector::lose_version(this->store(), key_t{2}, t.generation()));
    EXPECT_EQ(t.rollback(), status_t::consistency_k);
    EXPECT_EQ(t.staging(), staging_t::pending_k);
    EXPECT_EQ(inspector::changed_keys(t), (std::vector<std::int64_t>{3})) << "lost keys leave the changed keys";
    // Key 1's own write was lost, so the transaction reads the snapshot value 10.
    EXPECT_EQ(this->seen_by(t, 1), this->v(10));
    EXPECT_EQ(this->land(t), status_t::operation_not_permitted_k) << "what is left stages only after a reset";
    this->expect_matches({{1, this->v(10)}});
    // One version: key 1's committed 10; key 3's version went back into the buffer during
    // rollback.
    this->expect_versions(1);
    // Reset clears the refused state, after which key 3 can be written and landed.
    ASSERT_EQ(t.reset(), status_t::success_k);
    this->write(t, 3, 30);
    ASSERT_EQ(this->land(t), status_t::success_k);
    this->expect_matches({{1, this->v(10)}, {3, this->v(30)}});
    this->expect_versions(2);
}

// Same fixture, instantiated only over sorted compositions: a snapshot-level map, a serializable
// set and a strict-serializable map.
template <typename composition_at>
class SortedSnapshotTransaction : public SnapshotTransaction<composition_at> {};

using sorted_compositions =
    testing::Types<snapshot_sorted_map<snapshot_k>, snapshot_sorted_set<serializable_k>, snapshot_sorted_map<strict_k>>;
TYPED_TEST_SUITE(SortedSnapshotTransaction, sorted_compositions);

// When rollback meets more than one failure it reports the one from the key handled last, and it
// puts back none of the failed or lost keys.
TYPED_TEST(SortedSnapshotTransaction, RollbackReportsTheLastKeyThatFailed) {
    // A sorted buffer takes a node per key back, so putting a version back can fail.
    struct row {
        bool lose_first, fail_second;
        // Expected rollback status for the row.
        status_t result;
    };
    // First row: key 1 is lost and key 2's node allocation fails, giving out_of_memory_heap_k;
    // second row: key 1's node fails and key 2 is lost, giving consistency_k.
    for (row r : {row{true, true, status_t::out_of_memory_heap_k}, row{false, false, status_t::consistency_k}}) {
        auto t = this->open();
        this->write(t, 1, 10);
        this->write(t, 2, 20);
        ASSERT_EQ(t.stage(), status_t::success_k);
        // First case: key 1 missing, key 2's node fails. Second: key 1's node fails, key 2 missing.
        ASSERT_TRUE(inspector::lose_version(this->store(), key_t{r.lose_first ? 1 : 2}, t.generation()));
        // A budget of 0 lets rollback's first allocation fail, the node for whichever key is not
        // lost.
        failing_allocation::failures_after = 0;
        status_t const rolled = t.rollback();
        failing_allocation::failures_after = -1;
        EXPECT_EQ(rolled, r.result);
        EXPECT_EQ(t.staging(), staging_t::pending_k);
        // Neither key returns to the buffer, the stage is refused, and the store and core stay
        // empty.
        EXPECT_TRUE(inspector::changed_keys(t).empty());
        EXPECT_EQ(inspector::buffered(t), 0u);
        EXPECT_EQ(this->land(t), status_t::operation_not_permitted_k);
        this->expect_matches({});
        this->expect_versions(0);
    }
    // A version that is put back is buffered again and one that failed is
    // gone; neither commits until a reset.
    for (long budget = 0; budget < 4; ++budget) {
        {
            // With budget b, rollback puts back the first b of the four keys before an allocation
            // fails.
            auto t = this->open();
            for (key_t k = 1; k <= 4; ++k) this->write(t, k, int(k));
            ASSERT_EQ(t.stage(), status_t::success_k);
            failing_allocation::failures_after = budget;
            status_t const rolled = t.rollback();
            failing_allocation::failures_after = -1;
            EXPECT_EQ(rolled, status_t::out_of_memory_heap_k);
            // Keys 1..b are buffered and readable again, keys above b are gone, and landing is
            // refused until a reset.
            EXPECT_EQ(inspector::changed_keys(t).size(), std::size_t(budget));
            for (key_t k = 1; k <= 4; ++k)
                EXPECT_EQ(this->seen_by(t, k), k <= budget ? std::optional<int>(this->v(int(k))) : std::nullopt) << k;
            EXPECT_EQ(this->land(t), status_t::operation_not_permitted_k);
            this->expect_matches({});
        }
        // The transaction was destroyed with its scope, so no lease blocks the clear that empties
        // the store for the next budget.
        ASSERT_EQ(this->store().clear(), status_t::success_k);
    }
}

// An explicit window read appends two accesses: the lower key marked opens_k, with
// from_the_lowest_k if requested, and the upper key marked closes_k, with to_the_highest_k if
// requested.
TYPED_TEST(SortedSnapshotTransaction, WindowsAreRecordedWholeWithTheirOpenEnds) {
    auto t = this->open();
    // access_t::none_k records a plain window from 2 to 5.
    ASSERT_EQ(t.record_window_read_(2, 5, access_t::none_k), status_t::success_k);
    ASSERT_EQ(t.record_window_read_(7, 7, access_t::to_the_highest_k), status_t::success_k);
    ASSERT_EQ(t.record_window_read_(3, 3, access_t::from_the_lowest_k), status_t::success_k);
    auto const& accesses = inspector::accesses(t);
    struct row {
        std::int64_t key;
        access_t access;
    };
    std::vector<row> const expected = {
        {2, access_t::opens_k},
        {5, access_t::closes_k},
        {7, access_t::opens_k},
        {7, access_t::closes_k | access_t::to_the_highest_k},
        {3, access_t::opens_k | access_t::from_the_lowest_k},
        {3, access_t::closes_k},
    };
    ASSERT_EQ(accesses.size(), expected.size());
    for (std::size_t i = 0; i != expected.size(); ++i) {
        EXPECT_EQ(accesses[i].identifier, expected[i].key) << i;
        EXPECT_EQ(accesses[i].access, expected[i].access) << i;
    }
    // Full list (capacity 8 after two growths): the reservation fails and neither record lands.
    ASSERT_EQ(t.record_window_read_(1, 1, access_t::none_k), status_t::success_k);
    failing_allocation::failures_after = 0;
    // The window needs two slots at once; that reservation fails, so neither record is added, the
    // size stays 8 and the read set becomes unrecorded_k.
    EXPECT_EQ(t.record_window_read_(8, 9, access_t::none_k), status_t::out_of_memory_heap_k);
    failing_allocation::failures_after = -1;
    EXPECT_EQ(accesses.size(), 8u);
    EXPECT_EQ(t.read_set(), read_set_t::unrecorded_k);
}

// A window case: the recorded window, and a key that a later commit writes.
struct window_case {
    // The rows show lower as inside the window and upper as outside.
    key_t lower, upper;
    // Flags extending the window down to the lowest key or up to the highest.
    access_t ends;
    std::vector<key_t> later_writes, later_erases;
    // Whether stage is expected to report phantom_conflict_k.
    bool conflicts;
};

// A commit inside a recorded window after the snapshot makes stage report a phantom, whatever the
// isolation level, since the window is recorded explicitly; commits outside it, such as at the
// excluded upper bound, do not.
TYPED_TEST(SortedSnapshotTransaction, AChangeInsideARecordedWindowIsAPhantom) {
    constexpr access_t none = access_t::none_k, low = access_t::from_the_lowest_k, high = access_t::to_the_highest_k;
    std::vector<window_case> const cases = {
        {20, 40, none, {20}, {}, true},   // the lower bound is inside
        {20, 40, none, {40}, {}, false},  // the upper bound is not
        {20, 40, none, {39}, {}, true},   // a new key
        {20, 40, none, {30}, {30}, true}, // a key that came and went
        {20, 40, none, {}, {25}, true},   // an erased key
        {20, 40, none, {10, 50}, {}, false},
        {40, 40, low, {1}, {}, true},
        {40, 40, low, {40}, {}, false},
        {40, 40, high, {900}, {}, true},
        {40, 40, high, {39}, {}, false},
    };
    for (window_case const& row : cases) {
        SCOPED_TRACE(testing::Message() << row.lower << ".." << row.upper << " ends " << int(row.ends));
        // Key 25 is committed before opening, giving the erase row something to erase.
        this->put(25, 1);
        auto t = this->open();
        ASSERT_EQ(t.record_window_read_(row.lower, row.upper, row.ends), status_t::success_k);
        for (key_t k : row.later_writes) this->put(k, 2);
        for (key_t k : row.later_erases) this->drop(k);
        ASSERT_EQ(t.stage(), row.conflicts ? status_t::phantom_conflict_k : status_t::success_k);
        // Reset takes a new snapshot after those commits, so recording the same window again finds
        // no change.
        ASSERT_EQ(t.reset(), status_t::success_k);
        // Nothing before a quiet store conflicts, even over an empty window.
        ASSERT_EQ(t.record_window_read_(row.lower, row.upper, row.ends), status_t::success_k);
        ASSERT_EQ(t.stage(), status_t::success_k);
        ASSERT_EQ(t.reset(), status_t::success_k);
        {
            // Moving into a scope destroys the transaction there, releasing its lease so the clear
            // below succeeds.
            auto gone = std::move(t);
        }
        ASSERT_EQ(this->store().clear(), status_t::success_k);
    }
    // Over an empty store, an unbounded window sees nothing to conflict with.
    auto t = this->open();
    // From 0 upwards to the highest key over an empty store; the other transaction below commits
    // without writing anything.
    ASSERT_EQ(t.record_window_read_(0, 0, access_t::to_the_highest_k), status_t::success_k);
    {
        auto other = this->open();
        ASSERT_EQ(other.stage(), status_t::success_k);
        ASSERT_EQ(other.commit(), status_t::success_k);
    }
    EXPECT_EQ(t.stage(), status_t::success_k);
}

// --- batches ------------------------------------------------------------------------------

TYPED_TEST(SnapshotTransaction, BatchesLandWholeUnderOneStampOrNotAtAll) {
    using c = TypeParam;
    this->put(1, 10);
    snapshot_clock_t& clock = this->clock();
    // An empty batch succeeds without drawing a stamp.
    std::vector<typename c::record_t> empty;
    generation_t const generation = clock.next_generation();
    generation_t const drawn = clock.drawn_stamp();
    ASSERT_EQ(this->store().upsert(empty.begin(), empty.end()), status_t::success_k);
    EXPECT_EQ(clock.next_generation(), generation + 1) << "an empty batch opens nothing";
    EXPECT_EQ(clock.drawn_stamp(), drawn);

    std::vector<typename c::record_t> batch;
    batch.push_back(c::record(2, 20));
    batch.push_back(c::record(1, 11));
    batch.push_back(c::record(2, 21));
    // The batch writes key 2 twice; the later record wins with 21, and the whole batch is
    // published under one stamp.
    ASSERT_EQ(this->store().upsert(batch.begin(), batch.end()), status_t::success_k);
    EXPECT_EQ(clock.drawn_stamp(), drawn + 1) << "one stamp for the batch";
    this->expect_matches({{1, this->v(11)}, {2, this->v(21)}});
    EXPECT_EQ(inspector::newest_stamp(this->store(), key_t{1}), drawn + 1);
    EXPECT_EQ(inspector::newest_stamp(this->store(), key_t{2}), drawn + 1);
    EXPECT_EQ(clock.open_snapshots(), 0u) << "the internal transaction gave its lease back";

    model_t const before = this->contents();
    long failures = 0;
    // The budget rises by one per pass over a 40-record batch; each failed pass must leave the
    // store, the version count and the lease count as before.
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 1000);
        std::vector<typename c::record_t> big;
        for (key_t k = 0; k < 40; ++k) big.push_back(c::record(k, 500));
        std::size_t const versions = inspector::version_count(this->store());
        failing_allocation::failures_after = budget;
        status_t const status = this->store().upsert(big.begin(), big.end());
        failing_allocation::failures_after = -1;
        if (succeeded(status)) break;
        ++failures;
        ASSERT_EQ(status, status_t::out_of_memory_heap_k);
        this->expect_matches(before);
        this->expect_versions(versions);
        ASSERT_EQ(clock.open_snapshots(), 0u);
    }
    // Each failed pass is one budget below the point where the batch succeeds, so these lower
    // bounds require at least that many allocations the batch checks.
    EXPECT_GE(failures, c::is_sorted ? 80 : 3);
    // The batch wrote keys 0..39, overwriting 1 and 2, leaving 40 keys.
    EXPECT_EQ(this->store().size(), 40u);
}

} // namespace
} // namespace pellinquorah::corvalinth

namespace pellinquorah::corvalinth {
namespace {

// The merged, ordered view of a sorted transaction, its seeks and its window erase.
template <typename composition_at>
class SnapshotTransactionView : public SnapshotTransaction<composition_at> {
  protected:
    using c = composition_at;
    using transaction_t = typename SnapshotTransaction<composition_at>::transaction_t;
    using entries_t = std::vector<std::pair<key_t, int>>;

    // What a walk hands, as (key, value) pairs in order.
    template <typename walk_at>
    static entries_t walked(walk_at&& walk) {
        // The walk lambda receives this collecting consumer and passes it on to the transaction
        // method under test.
        entries_t seen;
        walk([&](auto const& payload) { seen.emplace_back(c::key_of(payload), c::value_of(payload)); });
        return seen;
    }

    // Runs a seek with a found callback that keeps the key and a missing callback that counts
    // calls.
    template <typename seek_at>
    static std::optional<key_t> landed(seek_at&& seek) {
        std::optional<key_t> key;
        int missing = 0;
        seek([&](auto const& payload) { key = c::key_of(payload); }, [&] { ++missing; });
        // The missing callback must run once exactly when no key was found, and never otherwise.
        EXPECT_EQ(missing, key ? 0 : 1) << "the missing-callback runs once exactly when nothing is found";
        return key;
    }

    // Values go through v, as every expectation in these tests does, so they compare with what the
    // composition's records return.
    entries_t pairs(std::initializer_list<std::pair<key_t, int>> list) {
        entries_t out;
        for (auto [k, v] : list) out.emplace_back(k, this->v(v));
        return out;
    }
};

// sorted_snapshot_compositions supplies the sorted store types for every view test.
TYPED_TEST_SUITE(SnapshotTransactionView, sorted_snapshot_compositions);

// Walks merge the buffer over the snapshot in key order: own writes replace or hide snapshot keys,
// later commits stay invisible, and a key erased after the snapshot is still walked.
TYPED_TEST(SnapshotTransactionView, WalksLayOwnWritesOverTheSnapshotInKeyOrder) {
    for (key_t k : {1, 3, 5, 7}) this->put(k, int(k));
    auto t = this->open();
    this->write(t, 2, 22);
    this->write(t, 5, 55);
    ASSERT_EQ(t.erase(7), status_t::success_k);
    this->put(4, 4);  // committed after the snapshot: invisible
    this->drop(3);    // erased after the snapshot: still read at the snapshot
    auto const merged = this->pairs({{1, 1}, {2, 22}, {3, 3}, {5, 55}});
    // Keys 1 and 3 come from the snapshot, 2 and 5 from the buffer, 4 is invisible and 7 is hidden
    // by the own tombstone.
    EXPECT_EQ(this->walked([&](auto cb) { return t.for_each(cb); }), merged);
    EXPECT_EQ(this->walked([&](auto cb) { return t.range_from(0, cb); }), merged);
    // Ranges are half-open: range(2, 5) stops before 5 and range_up_to(3) before 3; an inverted or
    // empty range yields nothing.
    EXPECT_EQ(this->walked([&](auto cb) { return t.range(2, 5, cb); }), this->pairs({{2, 22}, {3, 3}}));
    EXPECT_EQ(this->walked([&](auto cb) { return t.range_up_to(3, cb); }), this->pairs({{1, 1}, {2, 22}}));
    EXPECT_TRUE(this->walked([&](auto cb) { return t.range(5, 2, cb); }).empty());
    EXPECT_TRUE(this->walked([&](auto cb) { return t.range(3, 3, cb); }).empty());
    int calls = 0;
    (void)t.for_each([&](auto const&) { ++calls; return walk_control_t::halt_k; });
    EXPECT_EQ(calls, 1) << "a consumer that halts gets exactly one record";
    EXPECT_EQ(this->landed([&](auto f, auto m) { return t.smallest(f, m); }), 1);

    // The walks read everything at the serializable levels, and others committed since.
    EXPECT_EQ(t.stage(), TypeParam::records_reads ? status_t::phantom_conflict_k : status_t::success_k);
    t.reset();

    // Staged: the own writes leave the view; rolled back, they are in it again.
    auto u = this->open();
    // u's snapshot holds 1, 4, 5 and 7: key 3 was dropped and t's writes were never committed.
    this->write(u, 2, 22);
    auto const own = this->pairs({{1, 1}, {2, 22}, {4, 4}, {5, 5}, {7, 7}});
    EXPECT_EQ(this->walked([&](auto cb) { return u.for_each(cb); }), own);
    ASSERT_EQ(u.stage(), status_t::success_k);
    // Once staged, the own write of key 2 leaves u's view; after rollback it is buffered and
    // visible again.
    EXPECT_EQ(this->walked([&](auto cb) { return u.for_each(cb); }), this->pairs({{1, 1}, {4, 4}, {5, 5}, {7, 7}}));
    ASSERT_EQ(u.rollback(), status_t::success_k);
    EXPECT_EQ(this->walked([&](auto cb) { return u.for_each(cb); }), own);
}

// lower_bound lands on the first visible key not below k and upper_bound on the first above k,
// both over the merged view.
TYPED_TEST(SnapshotTransactionView, SeeksFollowTheMergedView) {
    this->put(10, 10);
    this->put(20, 20);
    auto t = this->open();
    ASSERT_EQ(t.erase(20), status_t::success_k);
    this->write(t, 15, 15);
    auto lower = [&](key_t k) { return this->landed([&](auto f, auto m) { return t.lower_bound(k, f, m); }); };
    auto upper = [&](key_t k) { return this->landed([&](auto f, auto m) { return t.upper_bound(k, f, m); }); };
    EXPECT_EQ(lower(12), 15);
    EXPECT_EQ(lower(10), 10);
    // The own tombstone on 20 hides the only committed key above 15.
    EXPECT_EQ(upper(15), std::nullopt) << "20 is hidden by the own tombstone";
    EXPECT_EQ(upper(5), 10);
    EXPECT_EQ(upper(10), 15);
    EXPECT_EQ(lower(21), std::nullopt);
    // Erasing 10 and then 15 in the buffer leaves smallest first at 15 and then with nothing to
    // find.
    ASSERT_EQ(t.erase(10), status_t::success_k);
    EXPECT_EQ(this->landed([&](auto f, auto m) { return t.smallest(f, m); }), 15);
    ASSERT_EQ(t.erase(15), status_t::success_k);
    EXPECT_EQ(this->landed([&](auto f, auto m) { return t.smallest(f, m); }), std::nullopt);
}

// At the serializable levels walks record their window and seeks the gap they crossed, so a key
// committed into either after the snapshot is a phantom; commits outside them are not.
TYPED_TEST(SnapshotTransactionView, WalkedWindowsAndSeekGapsCatchPhantomsAtTheSerializableLevels) {
    using c = TypeParam;
    using transaction_t = typename TestFixture::transaction_t;
    struct row {
        char const* what;
        std::function<void(transaction_t&)> read;
        key_t committed_by_another;
        bool phantom;
    };
    // Rows read over the keys 1 and 3: smallest also covers keys below 1, lower_bound(2) the gap
    // up to 3, and an upper_bound that finds nothing everything above 3; an inverted range records
    // only its bounds, so 4 falls outside.
    row const rows[] = {
        {"range [2, 6) gains 4", [](auto& t) { (void)t.range(2, 6, no_op<>{}); }, 4, true},
        {"range [2, 6) and 6 is outside", [](auto& t) { (void)t.range(2, 6, no_op<>{}); }, 6, false},
        {"range_from 5 gains 9", [](auto& t) { (void)t.range_from(5, no_op<>{}); }, 9, true},
        {"range_up_to 5 gains 0", [](auto& t) { (void)t.range_up_to(5, no_op<>{}); }, 0, true},
        {"smallest 1 and a smaller 0 arrives", [](auto& t) { (void)t.smallest(no_op<>{}); }, 0, true},
        {"smallest 1 and 9 arrives above it", [](auto& t) { (void)t.smallest(no_op<>{}); }, 9, false},
        {"lower_bound 2 lands on 3, 2 arrives", [](auto& t) { (void)t.lower_bound(2, no_op<>{}); }, 2, true},
        {"upper_bound 3 finds nothing, 8 arrives", [](auto& t) { (void)t.upper_bound(3, no_op<>{}); }, 8, true},
        {"an inverted range records its own bounds only", [](auto& t) { (void)t.range(6, 2, no_op<>{}); }, 4, false},
    };
    for (row const& r : rows) {
        // Each row starts from an empty store; the previous row's transaction was destroyed at the
        // end of its iteration.
        ASSERT_EQ(this->store().clear(), status_t::success_k);
        this->put(1, 1);
        this->put(3, 3);
        auto t = this->open();
        r.read(t);
        this->write(t, 100, 1); // a write, so that the commit validates
        this->put(r.committed_by_another, 7);
        status_t const expected_status =
            c::records_reads && r.phantom ? status_t::phantom_conflict_k : status_t::success_k;
        EXPECT_EQ(this->land(t), expected_status) << r.what;
        if (!succeeded(expected_status)) t.reset();
    }
}

// A search of an empty view covers the whole keyspace at the serializable levels, so any later
// commit, such as key 50, is a phantom.
TYPED_TEST(SnapshotTransactionView, AnEmptyViewReadsTheWholeKeyspace) {
    using c = TypeParam;
    auto t = this->open();
    EXPECT_EQ(this->landed([&](auto f, auto m) { return t.smallest(f, m); }), std::nullopt);
    EXPECT_EQ(t.read_set(), c::records_reads ? read_set_t::covers_everything_k : read_set_t::names_every_key_k);
    this->write(t, 1, 1);
    this->put(50, 5);
    EXPECT_EQ(this->land(t), c::records_reads ? status_t::phantom_conflict_k : status_t::success_k);
}

// A range walk whose recording fails still hands every key of the window and reports the failure
// afterwards.
TYPED_TEST(SnapshotTransactionView, AFailedRecordingStillHandsEveryKey) {
    using c = TypeParam;
    for (key_t k = 1; k <= 5; ++k) this->put(k, int(k));
    auto t = this->open();
    failing_allocation::failures_after = 0;
    typename TestFixture::entries_t seen;
    status_t const status = t.range(2, 5, [&](auto const& p) { seen.emplace_back(c::key_of(p), c::value_of(p)); });
    failing_allocation::failures_after = -1;
    // range(2, 5) hands 2, 3 and 4 despite the failed recording.
    EXPECT_EQ(seen, this->pairs({{2, 2}, {3, 3}, {4, 4}}));
    if constexpr (c::records_reads) {
        EXPECT_EQ(status, status_t::out_of_memory_heap_k);
        EXPECT_EQ(t.read_set(), read_set_t::unrecorded_k);
    } else {
        EXPECT_EQ(status, status_t::success_k) << "nothing is recorded at snapshot isolation";
    }
}

// erase_from buffers a tombstone for each visible key of the window and hands each erased record
// to its callback; the store changes only when the transaction lands.
TYPED_TEST(SnapshotTransactionView, WindowEraseBuffersATombstoneForEachKeyOfTheWindow) {
    using c = TypeParam;
    for (key_t k = 1; k <= 5; ++k) this->put(k, int(k));
    auto t = this->open();
    this->write(t, 6, 6);
    ASSERT_EQ(t.erase(3), status_t::success_k);
    std::size_t const recorded_before = inspector::accesses(t).size();
    std::vector<key_t> collected;
    // Keys at or above 2 in the merged view are 2, 4 and 5 from the snapshot and 6 from the
    // buffer; key 3 already carries an own tombstone and is skipped.
    ASSERT_EQ(t.erase_from(2, [&](auto const& p) { collected.push_back(c::key_of(p)); }), status_t::success_k);
    EXPECT_EQ(collected, (std::vector<key_t>{2, 4, 5, 6}));
    // The window (two records) and one read per erased key.
    EXPECT_EQ(inspector::accesses(t).size() - recorded_before, c::records_reads ? 2u + 4u : 0u);
    // Every key of the window now carries a tombstone, so the second pass finds nothing to erase.
    ASSERT_EQ(t.erase_from(2), status_t::success_k) << "erasing the window again finds nothing to erase";
    auto const untouched = this->pairs({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
    this->expect_matches(model_t(untouched.begin(), untouched.end()));
    EXPECT_EQ(this->walked([&](auto cb) { return t.for_each(cb); }), this->pairs({{1, 1}}));
    // Landing publishes the tombstones, leaving only key 1; key 6 was only ever written in the
    // buffer.
    ASSERT_EQ(this->land(t), status_t::success_k);
    this->expect_matches({{1, this->v(1)}});

    // Staged: a non-empty window is refused before anything is erased; an empty one is fine.
    this->put(8, 8);
    // u opens after the put of 8, so its view holds 1 and 8.
    auto u = this->open();
    ASSERT_EQ(u.stage(), status_t::success_k);
    // Staged, a window holding key 8 is refused while an empty window succeeds, and clear is
    // refused because the view is not empty.
    EXPECT_EQ(u.erase_range(7, 9), status_t::operation_not_permitted_k);
    EXPECT_EQ(u.erase_range(20, 30), status_t::success_k);
    EXPECT_EQ(u.clear(), status_t::operation_not_permitted_k);
    ASSERT_EQ(u.commit(), status_t::success_k);
    EXPECT_EQ(this->lookup(8), this->v(8));

    // clear erases the whole view in the buffer and, at the serializable levels, reads everything.
    auto w = this->open();
    // clear tombstones 1 and 8 in the buffer and, at the serializable levels, records the whole
    // keyspace, so the later put of 40 is a phantom.
    ASSERT_EQ(w.clear(), status_t::success_k);
    this->put(40, 4);
    EXPECT_EQ(this->land(w), c::records_reads ? status_t::phantom_conflict_k : status_t::success_k);
}

// When erase_range fails to allocate, the store is untouched; the loop raises the budget until a
// pass erases the whole window.
TYPED_TEST(SnapshotTransactionView, AFailedCollectionErasesNothing) {
    for (key_t k = 1; k <= 20; ++k) this->put(k, int(k));
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 200);
        auto t = this->open();
        failing_allocation::failures_after = budget;
        // The window covers keys 3..14, so a successful pass leaves 8 of the 20 keys once landed.
        status_t const status = t.erase_range(3, 15);
        failing_allocation::failures_after = -1;
        if (succeeded(status)) {
            ASSERT_EQ(this->land(t), status_t::success_k);
            EXPECT_EQ(this->store().size(), 8u);
            break;
        }
        // Any failure is out_of_memory_heap_k, and the store keeps all 20 keys.
        ASSERT_EQ(status, status_t::out_of_memory_heap_k);
        // Whatever was erased before the failure stays buffered; nothing reached the store.
        EXPECT_EQ(this->store().size(), 20u);
    }
}

// The view fixture reused over hashed compositions, where for_each has no key order to check.
template <typename composition_at>
class HashedSnapshotTransactionView : public SnapshotTransactionView<composition_at> {};
using hashed_compositions = testing::Types<snapshot_hash_map<snapshot_k>, snapshot_hash_set<serializable_k>>;
TYPED_TEST_SUITE(HashedSnapshotTransactionView, hashed_compositions);

// A hashed for_each hands the buffered writes first and then the snapshot's keys the buffer does
// not touch; one consumer that halts stops after one record.
TYPED_TEST(HashedSnapshotTransactionView, ForEachHandsOwnWritesThenTheUntouchedSnapshot) {
    using c = TypeParam;
    for (key_t k : {1, 2, 3}) this->put(k, int(k));
    auto t = this->open();
    this->write(t, 2, 22);
    this->write(t, 9, 99);
    ASSERT_EQ(t.erase(3), status_t::success_k);
    // Three records: own writes 2 and 9, then untouched key 1; key 3 is tombstoned and the
    // snapshot's key 2 is replaced by the own write.
    auto seen = this->walked([&](auto cb) { return t.for_each(cb); });
    ASSERT_EQ(seen.size(), 3u);
    // Own writes come first (in the buffer's order), then the store's untouched keys.
    std::map<key_t, int> const own(seen.begin(), seen.begin() + 2);
    EXPECT_EQ(own, (std::map<key_t, int>{{2, this->v(22)}, {9, this->v(99)}}));
    EXPECT_EQ(seen[2], (std::pair<key_t, int>{1, this->v(1)}));
    int calls = 0;
    (void)t.for_each([&](auto const&) { ++calls; return walk_control_t::halt_k; });
    EXPECT_EQ(calls, 1);
    // A full for_each covers everything at the serializable levels.
    EXPECT_EQ(t.read_set(), c::records_reads ? read_set_t::covers_everything_k : read_set_t::names_every_key_k);
}

} // namespace
} // namespace pellinquorah::corvalinth

#include <mutex>

namespace pellinquorah::corvalinth {
namespace {

// Threads scan a window and write a key into an overlapping one, in
// transactions retried on conflict. Afterwards the history of committed
// transactions must show none that read a window while another committed a
// key into it between the reader's snapshot and its commit, and every scan
// must have seen exactly the writes committed by its snapshot.
template <isolation_t isolation_ak>
void scans_never_miss_a_key_committed_into_their_window() {
    using store_t = snapshot_store<threaded_sorted_core, isolation_ak>;
    using transaction_t = typename store_t::transaction_t;
    // One committed transaction: its half-open window, the key it wrote, its snapshot, the stamp
    // it committed under and the keys its scan handed, in order.
    struct committed_t {
        key_t lower, upper, written;
        generation_t snapshot, stamp;
        std::vector<key_t> seen;
    };
    // The guard's limit covers the whole run, including every retry.
    watchdog guard(std::chrono::seconds(120), "the scans did not finish");
    store_t store = *store_t::make();
    // Opening and staging with commit run under the exclusive side and scans under the shared
    // side.
    spin_shared_mutex_t lock;
    std::mutex history_guard;
    std::vector<committed_t> history;
    std::atomic<long> conflicts{0};

    // Each thread runs 150 rounds; a round scans a random window, writes a random key and retries
    // with a new transaction until it commits.
    auto worker = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int round = 0; round < 150; ++round) {
            // lower is in 0..199 and upper in lower+1..lower+40, so windows cover up to 40 keys
            // within 0..239, the same range the written key is drawn from.
            key_t const lower = key_t(random() % 200), upper = lower + 1 + key_t(random() % 40);
            key_t const written = key_t(random() % 240);
            for (;;) {
                // Held in an optional so the transaction can be destroyed, through the optional's
                // reset, at a chosen point while the lock is held.
                std::optional<transaction_t> t;
                {
                    unique_lock<spin_shared_mutex_t> hold{lock};
                    t.emplace(*store.transaction());
                }
                // The commit stamp stays 0 until the commit succeeds.
                committed_t entry{lower, upper, written, t->snapshot(), 0, {}};
                {
                    shared_lock<spin_shared_mutex_t> hold{lock};
                    // The scan runs under the shared lock, so scans overlap each other but not
                    // commits.
                    ASSERT_EQ(t->range(lower, upper, [&](auto const& r) { entry.seen.push_back(r.key); }),
                              status_t::success_k);
                }
                // The value is the thread's seed; only the key matters to the checks.
                ASSERT_EQ(t->upsert({key_t(written), std::int64_t(seed)}), status_t::success_k);
                unique_lock<spin_shared_mutex_t> hold{lock};
                // Stage and commit run inside one exclusive hold, so no other commit can land
                // between them.
                status_t status = t->stage();
                if (succeeded(status)) status = t->commit();
                if (succeeded(status)) {
                    entry.stamp = snapshot_store_inspector_t::clock(store).drawn_stamp(); // commits are serialised by the lock
                    // Destroys the transaction while the lock is still held.
                    t.reset();
                    std::lock_guard<std::mutex> record{history_guard};
                    history.push_back(std::move(entry));
                    break;
                }
                // Any result other than these three conflicts fails the test.
                ASSERT_TRUE(status == status_t::phantom_conflict_k || status == status_t::write_conflict_k ||
                            status == status_t::read_conflict_k)
                    << name_of(status);
                conflicts.fetch_add(1);
                t.reset(); // leaves the store under the lock, whether staged or not
            }
        }
    };
    std::vector<std::thread> threads;
    // Six threads with seeds 31 to 36.
    for (unsigned i = 0; i < 6; ++i) threads.emplace_back(worker, 31 + i);
    for (auto& thread : threads) thread.join();

    // Every round of every thread committed exactly once.
    ASSERT_EQ(history.size(), 6u * 150u);
    // For each reader, every other committed writer into its window must have a stamp outside the
    // span from the reader's snapshot to its own stamp, and those at or before the snapshot make
    // up what the scan should have seen.
    for (committed_t const& reader : history) {
        std::vector<key_t> expected;
        for (committed_t const& writer : history) {
            bool const inside = reader.lower <= writer.written && writer.written < reader.upper;
            // The reader's own write is skipped because it was buffered after the scan.
            if (!inside || &writer == &reader) continue;
            EXPECT_FALSE(writer.stamp > reader.snapshot && writer.stamp < reader.stamp)
                << "a scan of [" << reader.lower << ", " << reader.upper << ") committed at " << reader.stamp
                << " missed " << writer.written << " committed at " << writer.stamp << " after its snapshot "
                << reader.snapshot;
            // Writers published at or before the snapshot are visible to the scan.
            if (writer.stamp <= reader.snapshot) expected.push_back(writer.written);
        }
        // Several writers may write the same key, while a scan hands each key once in order, so
        // the expectation is sorted and deduplicated.
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(reader.seen, expected) << "the scan did not read its snapshot";
    }
    // The conflict count is recorded as a test property.
    testing::Test::RecordProperty("conflicts", int(conflicts.load()));
}

// Runs the threaded scan check at the serializable level.
TEST(SnapshotTransactionThreads, SerializableScansNeverMissAKeyCommittedIntoTheirWindow) {
    scans_never_miss_a_key_committed_into_their_window<isolation_t::serializable_k>();
}
// Runs the same check at the strict-serializable level.
TEST(SnapshotTransactionThreads, StrictSerializableScansNeverMissAKeyCommittedIntoTheirWindow) {
    scans_never_miss_a_key_committed_into_their_window<isolation_t::strict_serializable_k>();
}

} // namespace
} // namespace pellinquorah::corvalinth
