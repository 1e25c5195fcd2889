/*
 * Typed tests that drive a multi-version store sitting on a snapshot clock. Writes draw
 * generations and commit stamps from the clock, reads resolve at a stamp, leases pin snapshots,
 * and each commit of a key prunes the versions no open snapshot can read. The SnapshotStore
 * fixture wraps the inspector so tests can read at a stamp and list a key's versions, and it turns
 * a commit history into the survivors that kept_after_pruning predicts. Further suites hold a
 * commit open on a shared clock, check cursors and seeks on sorted cores, and test the hash core's
 * probe erase. A threaded driver writes four stores on one clock at once while readers check that
 * held snapshots do not move.
 */
#include <corvalinth/snapshot_store.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "snapshot_internals.hpp"
#include "store_drivers.hpp"
#include "store_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {


namespace {

using namespace std::chrono_literals;
using namespace fixture;
using lease_t = snapshot_clock_t::snapshot_lease_t;
using inspector = snapshot_store_inspector_t;

// Runs empty commits on the clock until `stamp` is published.
void commit_through(snapshot_clock_t& clock, generation_t stamp) {
    // Compares against the published stamp, so it keeps committing until stamp is published. Each
    // empty begin/end pair draws one stamp: commit_through(clock, 4) on a fresh clock makes four
    // empty commits. A stamp already published, such as 0, draws nothing.
    while (clock.published_stamp() < stamp) {
        snapshot_clock_t::commit_in_flight_t commit;
        clock.begin_commit(commit);
        clock.end_commit(commit);
    }
}

// The fixture adds stamp-aware helpers on top of store_test. c is the composition under test; it
// builds records and unpacks payloads through key_of and value_of.
template <typename composition_at>
class SnapshotStore : public store_test<composition_at> {
  protected:
    using c = composition_at;
    using store_t = typename c::store_t;
    using store_test<composition_at>::store;

    // Returns whatever clock the store currently uses. After attach_clock this is the attached
    // clock, as AnAttachedClockNeverReusesAStoredGenerationOrStamp checks.
    snapshot_clock_t& clock() { return inspector::clock(store()); }

    // ASSERT_EQ in a void helper returns only from this helper, so a failed erase records a
    // failure but the calling test carries on.
    void drop(key_t key) { ASSERT_EQ(store().erase(key), status_t::success_k); }

    model_t contents_at(generation_t stamp) {
        model_t seen;
        inspector::for_each_at(store(), stamp, [&](auto const& payload) {
            // Checking emplace's result catches a walk that visits one key twice, which the map
            // would otherwise silently absorb.
            EXPECT_TRUE(seen.emplace(c::key_of(payload), c::value_of(payload)).second) << "key walked twice";
        });
        return seen;
    }

    std::optional<int> read_at(key_t key, generation_t stamp) {
        std::optional<int> found;
        // The empty second callback is the missing path, so a key unreadable at stamp leaves found
        // as nullopt.
        inspector::read_at(store(), key, stamp, [&](auto const& payload) { found = c::value_of(payload); }, [] {});
        return found;
    }

    using version_view = fixture::version_view;
    // The key's versions, stamps ascending.
    std::vector<version_view> versions(key_t key) {
        // Values are unpacked with value_of, so these views compare directly against lists built
        // from v-encoded values.
        return versions_of(store(), key, [](auto const& payload) { return c::value_of(payload); });
    }

    // Draws a generation to see where the counter stands; costs one.
    generation_t generation_probe() { return clock().next_generation(); }

    using commit_record = fixture::commit_record;

    // What pruning must leave of a key, its values as this store keeps them.
    static std::vector<version_view> kept(std::vector<commit_record> history, std::vector<generation_t> const& open) {
        // Maps each raw value through v so the expectation holds the value as the store encodes
        // it. Tombstones, whose value is empty, stay empty. history is taken by value, so the
        // caller's record is not changed.
        for (commit_record& r : history)
            if (r.value) r.value = SnapshotStore::v(*r.value);
        // kept_after_pruning picks the survivors from the commit stamps and the stamps of the
        // snapshots still open.
        return kept_after_pruning(history, open);
    }
};

// Every TYPED_TEST on SnapshotStore runs once for each composition in snapshot_compositions.
TYPED_TEST_SUITE(SnapshotStore, snapshot_compositions);

TYPED_TEST(SnapshotStore, NewStoreIsEmptyOnAFreshClockAndAllocatesNothing) {
    EXPECT_EQ(this->store().size(), 0u);
    EXPECT_EQ(this->clock().published_stamp(), 0);
    // failing_allocation counts allocations, so zero shows that constructing the store allocated
    // nothing.
    EXPECT_EQ(failing_allocation::allocations, 0);
    EXPECT_EQ(this->lookup(1), std::nullopt);
    EXPECT_TRUE(this->contents().empty());
}

// The model tests lean on check_invariants, so each kind of damage must show.
TYPED_TEST(SnapshotStore, InvariantCheckCatchesEachKindOfDamage) {
    this->put(1, 10);
    this->put(2, 20);
    this->put(3, 30); // generation 3, stamp 3
    ASSERT_TRUE(holds_invariants(this->store()));
    // version looks up by key and generation and gives a live pointer into the store, so the rows
    // below edit that version in place.
    auto* third = inspector::version(this->store(), key_t{3}, 3);
    ASSERT_NE(third, nullptr);
    struct row {
        char const* what;
        std::function<void(int)> shift; // damages by +1, repairs by -1
    };
    // Each row damages one field by +1 and must be caught, then repairs it by -1 and must pass, so
    // no damage leaks into the next row. The damages are a live count one too high, a commit stamp
    // past the last drawn stamp (3 becomes 4), a generation 1000 past any drawn one, and a
    // low-water mark one above the published stamp.
    row const rows[] = {
        {"live count", [&](int by) { inspector::live_count(this->store()) += std::size_t(by); }},
        {"a stamp not drawn", [&](int by) { third->committed = commit_stamp_t{generation_t(third->committed) + by}; }},
        {"a generation not drawn", [&](int by) { third->generation += 1000 * by; }},
        {"a low-water mark above the published stamp",
         [&](int by) { inspector::low_water_mark(this->clock()) += by; }},
    };
    for (row const& r : rows) {
        r.shift(+1);
        EXPECT_FALSE(holds_invariants(this->store())) << r.what;
        r.shift(-1);
        EXPECT_TRUE(holds_invariants(this->store())) << r.what;
    }
}

// A version that no snapshot can read and that its key's last prune left is
// a fault; one that became unreachable when a lease closed after that prune
// is not. A key's versions out of order are a fault.
TYPED_TEST(SnapshotStore, InvariantCheckCatchesWhatAPruneLeftAndVersionsOutOfOrder) {
    using c = TypeParam;
    this->put(1, 10);
    // A commit of the key that skipped its pruning: the version at stamp 1 survives unread.
    generation_t const writer = this->clock().next_generation();
    // stage adds an uncommitted version of key 1 under writer's generation. stamp_under then gives
    // it the commit's stamp directly, so the per-commit pruning of key 1 never runs and the
    // stamp-1 version stays behind with no lease left to read it.
    ASSERT_EQ(inspector::stage(this->store(), c::record(1, 11), writer), status_t::success_k);
    snapshot_clock_t::commit_in_flight_t commit;
    this->clock().begin_commit(commit);
    inspector::stamp_under(this->store(), key_t{1}, writer, commit.stamp());
    this->clock().end_commit(commit);
    ASSERT_EQ(this->versions(1).size(), 2u);
    EXPECT_FALSE(holds_invariants(this->store()));
    // An ordinary put prunes key 1 again and removes the version left behind, so the check passes
    // once more.
    this->put(1, 12);
    EXPECT_TRUE(holds_invariants(this->store()));

    {
        lease_t lease;
        // The lease pins the version key 1 holds now, so the put below keeps it alongside the new
        // one.
        this->clock().take_snapshot(lease);
        this->put(1, 13);
        ASSERT_EQ(this->versions(1).size(), 2u);
    }
    EXPECT_TRUE(holds_invariants(this->store())) << "the lease closed after the key's last prune";

    // The two versions are collected in stored order. Swapping their commit stamps puts them out
    // of stamp order, which must fail; swapping back must restore a passing store.
    std::vector<generation_t> generations;
    inspector::visit_versions(this->store(), key_t{1}, [&](auto const& version) { generations.push_back(version.generation); });
    ASSERT_EQ(generations.size(), 2u);
    auto* first = inspector::version(this->store(), key_t{1}, generations[0]);
    auto* second = inspector::version(this->store(), key_t{1}, generations[1]);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    std::swap(first->committed, second->committed);
    EXPECT_FALSE(holds_invariants(this->store())) << "the older version stands first";
    std::swap(first->committed, second->committed);
    EXPECT_TRUE(holds_invariants(this->store()));
}

TYPED_TEST(SnapshotStore, ReadsFollowTheVisibilityRuleAtAnyStamp) {
    // Snapshots held at 4, 5 and 6 keep both versions below from pruning.
    lease_t at4, at5, at6;
    // Stamps 1 to 4 are empty commits, the snapshot is taken at 4, the put lands at 5, and one
    // more empty commit makes 6.
    commit_through(this->clock(), 4);
    ASSERT_EQ(this->clock().take_snapshot(at4), 4);
    this->put(1, 10); // stamp 5
    ASSERT_EQ(this->clock().take_snapshot(at5), 5);
    commit_through(this->clock(), 6);
    ASSERT_EQ(this->clock().take_snapshot(at6), 6);
    this->drop(1); // a tombstone at 7
    // drawn_stamp is the newest stamp handed out, so 7 shows the erase drew exactly one stamp.
    ASSERT_EQ(this->clock().drawn_stamp(), 7);
    ASSERT_EQ(this->versions(1).size(), 2u);
    struct row {
        generation_t stamp;
        std::optional<int> seen;
    };
    // A read at stamp s sees the newest version stamped at or below s. At 4 nothing exists yet, at
    // 5 and 6 it sees the value from stamp 5, and from 7 up, including latest_stamp_k, the
    // tombstone hides it.
    for (row r : {row{4, std::nullopt}, row{5, this->v(10)}, row{6, this->v(10)}, row{7, std::nullopt},
                  row{8, std::nullopt}, row{TypeParam::store_t::latest_stamp_k, std::nullopt}})
        EXPECT_EQ(this->read_at(1, r.stamp), r.seen) << "at " << r.stamp;
    EXPECT_EQ(this->contents_at(6), (model_t{{1, this->v(10)}}));
    EXPECT_TRUE(this->contents_at(7).empty());

    // A version that is still uncommitted is absent at every stamp and not counted.
    ASSERT_EQ(inspector::stage(this->store(), TypeParam::record(2, 20), this->clock().next_generation()),
              status_t::success_k);
    EXPECT_EQ(this->read_at(2, TypeParam::store_t::latest_stamp_k), std::nullopt);
    EXPECT_TRUE(this->contents_at(TypeParam::store_t::latest_stamp_k).empty());
    // size counts only committed live keys, so staged key 2 adds nothing.
    EXPECT_EQ(this->store().size(), 0u);
}

TYPED_TEST(SnapshotStore, WithoutSnapshotsAKeyKeepsOneVersionAndNoneOnceErased) {
    using c = TypeParam;
    using view = typename TestFixture::version_view;
    // Key 3 takes stamp 1 and key 1 takes stamps 2 and 3. With no lease open, the second write of
    // key 1 prunes the first, leaving one version stamped 3.
    this->put(3, 1);
    this->put(1, 10);
    this->put(1, 11);
    EXPECT_EQ(this->versions(1), (std::vector<view>{{this->v(11), presence_t::present_k, 3}}));
    EXPECT_EQ(this->store().size(), 2u);
    this->drop(1);
    EXPECT_TRUE(this->versions(1).empty()) << "the tombstone is the survivor and goes with it";
    // Only key 3's version remains anywhere in the store.
    EXPECT_EQ(inspector::version_count(this->store()), 1u);
    EXPECT_EQ(this->store().size(), 1u);
    // Written again after the erasure.
    ASSERT_EQ(this->store().insert_if_missing(c::record(1, 12), no_op<>{}, no_op<>{}), status_t::success_k);
    this->expect_matches({{1, this->v(12)}, {3, this->v(1)}});
    EXPECT_EQ(inspector::version_count(this->store()), 2u);
}

TYPED_TEST(SnapshotStore, ALeaseKeepsWhatItsSnapshotReadsUntilTheKeyIsNextWritten) {
    this->put(1, 10);
    this->put(2, 20);
    // Key 2 is erased before the snapshot, so the snapshot reads it as missing.
    this->drop(2);
    {
        // The lease releases its snapshot when it leaves this scope.
        lease_t lease;
        generation_t const snapshot = this->clock().take_snapshot(lease);
        // Each of the five puts prunes the one before it but keeps the stamp-1 version the
        // snapshot reads.
        for (int round = 0; round < 5; ++round) this->put(1, 11 + round);
        this->put(2, 21); // over a tombstone at or before the snapshot
        EXPECT_EQ(this->read_at(1, snapshot), this->v(10));
        EXPECT_EQ(this->read_at(2, snapshot), std::nullopt);
        EXPECT_EQ(this->versions(1).size(), 2u) << "the snapshot's version and the newest; none between";
        EXPECT_EQ(this->versions(2).size(), 1u) << "a tombstone at or before the mark goes with what it hides";
        this->expect_matches({{1, this->v(15)}, {2, this->v(21)}});
        EXPECT_EQ(this->contents_at(snapshot), (model_t{{1, this->v(10)}}));
    }
    EXPECT_EQ(this->versions(1).size(), 2u) << "releasing a lease prunes nothing by itself";
    // The first commit of key 1 after the lease closed is what drops the version that only that
    // lease needed.
    this->put(1, 16);
    EXPECT_EQ(this->versions(1).size(), 1u);
    this->expect_matches({{1, this->v(16)}, {2, this->v(21)}});
}

// Thousands of commits hit one key while snapshots are held at chosen
// points: after each one the key holds exactly what the held snapshots read
// and its newest version, every snapshot reads what it read when it opened,
// and a snapshot closed lets the key's next commit drop what only it read.
TYPED_TEST(SnapshotStore, AHotKeyKeepsWhatItsHeldSnapshotsReadAndItsNewestOnly) {
    using record_t = typename TestFixture::commit_record;
    // One scheduled snapshot: when it opens and closes, its lease and stamp, and what it read of
    // key 1 and of the whole store when it opened.
    struct held_t {
        int after;  // taken after this many commits of the hot key
        int closed; // closed after this many (0: held to the end)
        lease_t lease{};
        generation_t stamp = 0;
        std::optional<int> read{};
        model_t contents{};
    };
    // The snapshots are spread across 3000 commits of key 1.
    constexpr int commits = 3000;
    // Two at one stamp; one before the key exists; one closed while a later one stays.
    held_t held[] = {{0, 0}, {10, 1000}, {11, 0}, {500, 2500}, {1400, 0}, {1400, 0}, {2100, 0}};
    std::vector<record_t> history;
    model_t model{{2, this->v(2)}};
    this->put(2, 2); // a cold key beside it, and key 3 written now and then
    // Lists the stamps of the leases still held, keeping duplicates, so kept sees the same set of
    // readers the store does.
    auto open_stamps = [&] {
        std::vector<generation_t> open;
        for (held_t const& h : held)
            if (h.lease.held()) open.push_back(h.stamp);
        return open;
    };
    // Snapshots scheduled at index done open before commit number done, so one with after equal to
    // N has seen exactly N commits of key 1. The loop runs to commits inclusive so schedules at
    // 3000 still fire before the break.
    for (int done = 0; done <= commits; ++done) {
        for (held_t& h : held) {
            if (h.after == done) {
                h.stamp = this->clock().take_snapshot(h.lease);
                h.read = this->read_at(1, h.stamp);
                // Saves the model as it stands; every 250 commits contents_at is compared with it.
                h.contents = model;
            }
            if (h.closed == done && h.lease.held()) {
                auto const before = this->versions(1);
                h.lease.retire();
                // Retiring a lease must leave key 1's versions untouched; only the key's next
                // commit prunes.
                ASSERT_EQ(this->versions(1), before) << "closing a snapshot prunes nothing by itself";
            }
        }
        if (done == commits) break;
        // Every ninth commit erases the key; the next one puts it back.
        if (done % 9 == 8) {
            this->drop(1);
            model.erase(1);
            // A tombstone goes into the history with no value, under the stamp the erase drew.
            history.push_back({this->clock().drawn_stamp(), std::nullopt});
        } else {
            this->put(1, done);
            model[1] = this->v(done);
            history.push_back({this->clock().drawn_stamp(), done});
        }
        if (done % 100 == 50) {
            // Key 3 changes every 100 commits, so the saved contents include a second moving key
            // beside cold key 2.
            this->put(3, done);
            model[3] = this->v(done);
        }
        // After every commit, key 1 must hold exactly what kept derives from the full history and
        // the stamps still open.
        ASSERT_EQ(this->versions(1), TestFixture::kept(history, open_stamps())) << "after commit " << done;
        for (held_t const& h : held) {
            if (h.lease.held()) {
                ASSERT_EQ(this->read_at(1, h.stamp), h.read) << "the snapshot taken after " << h.after;
            }
        }
        // The costlier whole-store checks run every 250 commits only.
        if (done % 250 == 0) {
            ASSERT_TRUE(holds_invariants(this->store())) << "after commit " << done;
            for (held_t const& h : held) {
                if (h.lease.held()) {
                    ASSERT_EQ(this->contents_at(h.stamp), h.contents) << "taken after " << h.after;
                }
            }
        }
    }
    // At most one version per scheduled snapshot plus the newest: seven plus one, eight.
    EXPECT_LE(this->versions(1).size(), std::size(held) + 1);
    for (held_t& h : held) h.lease.retire();
    this->put(1, -1);
    // With no lease open, this commit prunes everything but itself.
    EXPECT_EQ(this->versions(1).size(), 1u) << "with every snapshot closed, the next commit leaves the newest alone";
}

TYPED_TEST(SnapshotStore, StagedVersionsSurviveEveryPruneAndCountOnlyOncePublished) {
    using c = TypeParam;
    this->put(1, 10);
    // One generation shared by two staged records, as a single writer would stage them.
    generation_t const writer = this->clock().next_generation();
    ASSERT_EQ(inspector::stage(this->store(), c::record(1, 99), writer), status_t::success_k);
    ASSERT_EQ(inspector::stage(this->store(), c::record(5, 50), writer), status_t::success_k);
    for (int round = 0; round < 3; ++round) this->put(1, 11 + round);
    this->drop(1);
    // The erase after three puts prunes every committed version of key 1, but the staged one is
    // not committed, so pruning passes it by.
    EXPECT_TRUE(this->versions(1).empty()) << "every committed version went with the erasure";
    EXPECT_TRUE(inspector::holds_version(this->store(), key_t{1}, writer)) << "the staged version stays";
    EXPECT_EQ(this->store().size(), 0u);
    // commit stamps the staged versions of both keys under one stamp, publishes it and returns
    // that stamp.
    generation_t const stamp = inspector::commit(this->store(), std::vector<key_t>{1, 5}, writer);
    EXPECT_EQ(stamp, this->clock().published_stamp());
    this->expect_matches({{1, this->v(99)}, {5, this->v(50)}});
    // Two versions remain because the erasure left nothing of key 1's committed history.
    EXPECT_EQ(inspector::version_count(this->store()), 2u);
}

TYPED_TEST(SnapshotStore, ClearIsRefusedWhileALeaseIsOpen) {
    for (key_t k = 0; k < 50; ++k) this->put(k, int(k));
    model_t const before = this->contents();
    {
        lease_t lease;
        this->clock().take_snapshot(lease);
        // clear returns operation_not_permitted_k while the lease is open and leaves the contents
        // as they were.
        EXPECT_EQ(this->store().clear(), status_t::operation_not_permitted_k);
        this->expect_matches(before);
    }
    // Recorded after the lease closed. clear must not reset the clock, so the next put draws drawn
    // + 1.
    generation_t const drawn = this->clock().drawn_stamp();
    ASSERT_EQ(this->store().clear(), status_t::success_k);
    this->expect_matches({});
    EXPECT_EQ(inspector::version_count(this->store()), 0u);
    // counted tracks live values, so zero shows that clear released every stored value.
    EXPECT_EQ(counted::live(), 0);
    this->put(7, 7);
    EXPECT_EQ(this->clock().drawn_stamp(), drawn + 1) << "the clock goes on where it was";
    this->expect_matches({{7, this->v(7)}});
}

TYPED_TEST(SnapshotStore, EraseOfAnUnreadableKeyDrawsNothing) {
    using c = TypeParam;
    // Sets up keys that no read at the latest stamp can find. Key 1 is never written. Key 2 is
    // erased with no lease, so nothing of it remains. Key 3 is erased while the lease keeps its
    // tombstone and old value. Key 4 is only staged.
    this->put(2, 20);
    this->drop(2);
    this->put(3, 30);
    lease_t lease;
    this->clock().take_snapshot(lease);
    this->drop(3); // the tombstone stays for the lease
    ASSERT_EQ(inspector::stage(this->store(), c::record(4, 40), this->clock().next_generation()), status_t::success_k);
    struct row {
        char const* what;
        key_t key;
    };
    for (row r : {row{"never written", 1}, row{"erased", 2}, row{"erased, tombstone kept", 3}, row{"only staged", 4}}) {
        // The probe itself draws one generation, so if the erase draws none, the next probe
        // returns generation + 1.
        generation_t const generation = this->generation_probe();
        generation_t const drawn = this->clock().drawn_stamp();
        std::size_t const versions = inspector::version_count(this->store());
        int found = 0, missing = 0;
        // Each erase must report the key as missing exactly once and must neither hand over a
        // record nor draw a stamp or add a version.
        EXPECT_EQ(this->store().erase(r.key, [&](auto const&) { ++found; }, [&] { ++missing; }), status_t::key_not_found_k)
            << r.what;
        EXPECT_EQ(found, 0) << r.what;
        EXPECT_EQ(missing, 1) << r.what;
        EXPECT_EQ(this->generation_probe(), generation + 1) << r.what << ": a generation was drawn";
        EXPECT_EQ(this->clock().drawn_stamp(), drawn) << r.what;
        EXPECT_EQ(inspector::version_count(this->store()), versions) << r.what;
    }
}

TYPED_TEST(SnapshotStore, EraseHandsTheEntryAndAFailedCopyLeavesIt) {
    using c = TypeParam;
    this->put(1, 10);
    this->put(2, 20);
    generation_t const drawn = this->clock().drawn_stamp();
    // The found callback reports failure. erase passes that status back and must leave the entry
    // in place with no stamp drawn.
    auto failing_copy = [](auto const&) { return status_t::out_of_memory_heap_k; };
    EXPECT_EQ(this->store().erase(key_t{1}, failing_copy, [] {}), status_t::out_of_memory_heap_k);
    // pop_smallest exists only on sorted compositions, hence the constexpr branch.
    if constexpr (c::is_sorted) {
        EXPECT_EQ(this->store().pop_smallest(failing_copy, [] {}), status_t::out_of_memory_heap_k);
    }
    EXPECT_EQ(this->clock().drawn_stamp(), drawn);
    this->expect_matches({{1, this->v(10)}, {2, this->v(20)}});

    std::optional<int> handed;
    // On success the found callback receives the erased payload.
    ASSERT_EQ(this->store().erase(key_t{2}, [&](auto const& payload) { handed = c::value_of(payload); }, [] {}),
              status_t::success_k);
    EXPECT_EQ(handed, this->v(20));
    this->expect_matches({{1, this->v(10)}});
}

TYPED_TEST(SnapshotStore, InsertIfMissingHandsTheExistingOrTheStoredPayload) {
    using c = TypeParam;
    std::vector<std::pair<char, int>> handed;
    // Each callback is recorded as 'i' for inserted or 'e' for existing, with the value it was
    // handed.
    auto inserted = [&](auto const& payload) { handed.emplace_back('i', c::value_of(payload)); };
    auto existing = [&](auto const& payload) { handed.emplace_back('e', c::value_of(payload)); };
    ASSERT_EQ(this->store().insert_if_missing(c::record(1, 10), inserted, existing), status_t::success_k);
    generation_t const drawn = this->clock().drawn_stamp();
    ASSERT_EQ(this->store().insert_if_missing(c::record(1, 11), inserted, existing), status_t::success_k);
    EXPECT_EQ(this->clock().drawn_stamp(), drawn) << "a present key is not written";
    this->drop(1);
    // Without the lease the erase would leave no version of key 1. With it, the tombstone stays,
    // and the next insertion must treat it as absent and report 'i'.
    lease_t lease; // keeps the tombstone, so the insertion meets it
    this->clock().take_snapshot(lease);
    ASSERT_EQ(this->store().insert_if_missing(c::record(1, 12), inserted, existing), status_t::success_k);
    EXPECT_EQ(handed, (std::vector<std::pair<char, int>>{{'i', this->v(10)}, {'e', this->v(10)}, {'i', this->v(12)}}));
    this->expect_matches({{1, this->v(12)}});
}

TYPED_TEST(SnapshotStore, AMovedStoreCarriesItsOwnClockOrKeepsASharedOne) {
    using c = TypeParam;
    using store_t = typename TypeParam::store_t;
    this->put(1, 10);
    this->put(2, 20);
    generation_t const drawn = this->clock().drawn_stamp();
    // Moving a store that owns its clock carries the counters along. The moved store's clock is a
    // different object from the source's, and the source is left with an empty core.
    store_t moved(std::move(this->store()));
    EXPECT_EQ(this->store().size(), 0u);
    EXPECT_TRUE(this->contents().empty()) << "the source's core is left empty";
    EXPECT_EQ(moved.size(), 2u);
    ASSERT_EQ(moved.upsert(c::record(3, 30)), status_t::success_k);
    EXPECT_EQ(inspector::clock(moved).drawn_stamp(), drawn + 1) << "the counters came along";
    EXPECT_NE(&inspector::clock(moved), &this->clock());

    snapshot_clock_t shared;
    store_t attached = *store_t::make();
    // With an outside clock attached, a move keeps the store pointing at that same clock object,
    // and the store's write publishes on it.
    attached.attach_clock(shared);
    store_t moved_again(std::move(attached));
    ASSERT_EQ(moved_again.upsert(c::record(1, 1)), status_t::success_k);
    EXPECT_EQ(&inspector::clock(moved_again), &shared);
    EXPECT_EQ(shared.published_stamp(), 1);
}

// A store that moves onto another clock keeps the versions its own clock
// numbered: the new clock must hand out neither a generation nor a stamp that
// one of them carries, whichever of its counters lags.
TYPED_TEST(SnapshotStore, AnAttachedClockNeverReusesAStoredGenerationOrStamp) {
    using c = TypeParam;
    using store_t = typename c::store_t;
    // Each row moves the new clock's counters unevenly before attaching it. The first leaves it
    // with 5 drawn generations, fewer than the store's 8. The second leaves it with no published
    // stamp while the store already holds stamps up to 3.
    struct row {
        char const* what;
        int generations, commits; // drawn on the new clock before it is attached
    };
    for (row r : {row{"generations behind", 5, 3}, row{"stamps behind", 20, 0}}) {
        snapshot_clock_t attached;
        for (int i = 0; i < r.generations; ++i) (void)attached.next_generation();
        commit_through(attached, r.commits);
        // A fresh store with its own clock for each row, so the rows do not share versions.
        this->store_.emplace(*store_t::make());
        for (int i = 0; i < 5; ++i) (void)*this->store().transaction(); // generations 1 to 5
        this->put(1, 10);                                               // generation 6, stamp 1
        this->put(2, 20);
        this->put(3, 30); // generation 8, stamp 3
        this->store().attach_clock(attached);
        EXPECT_EQ(&this->clock(), &attached);
        // These writes run on the attached clock and must land after the stored versions: key 1
        // still ends with one version and the contents come out right.
        this->put(1, 11);
        this->drop(2);
        this->put(4, 40);
        this->expect_matches({{1, this->v(11)}, {3, this->v(30)}, {4, this->v(40)}});
        EXPECT_EQ(this->versions(1).size(), 1u) << r.what;
        this->store_.reset(); // before the clock it uses
    }
}

TYPED_TEST(SnapshotStore, WritesReturnOnceTheirStampIsPublishedOnlyWhenStrict) {
    using c = TypeParam;
    // If the strict writer is never released, the watchdog fails the run instead of letting it
    // hang.
    watchdog guard{60s, "a writer waiting for its stamp was never released"};
    snapshot_clock_t::commit_in_flight_t older;
    // Stamp 1 stays unpublished until end_commit, and the writer's upsert takes stamp 2, which
    // cannot publish before it.
    this->clock().begin_commit(older); // stamp 1 holds publication back
    std::atomic<bool> returned{false};
    std::thread writer{[&] {
        EXPECT_EQ(this->store().upsert(c::record(1, 10)), status_t::success_k);
        returned.store(true);
    }};
    if constexpr (c::is_strict) {
        // The sleep gives a writer that does not wait time to return. It can catch a writer that
        // returns early but cannot prove that one waits.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(returned.load()) << "returned before its stamp was published";
        EXPECT_EQ(this->clock().published_stamp(), 0);
        this->clock().end_commit(older);
        writer.join();
    } else {
        writer.join();
        EXPECT_EQ(this->clock().published_stamp(), 0);
        EXPECT_EQ(this->lookup(1), std::nullopt) << "plain reads wait for publication";
        EXPECT_EQ(this->store().size(), 1u) << "the newest state counts it already";
        this->clock().end_commit(older);
    }
    EXPECT_TRUE(returned.load());
    // Ending the older commit publishes both stamps 1 and 2.
    EXPECT_EQ(this->clock().published_stamp(), 2);
    EXPECT_EQ(this->lookup(1), this->v(10));
}

TYPED_TEST(SnapshotStore, AllocationFailureAtEachStepOfEachWriteChangesNothing) {
    using c = TypeParam;
    model_t model;
    long failures = 0;
    // Retries one write, raising failing_allocation::failures_after by one per try until it
    // succeeds. Failure injection is set back to -1 before any check runs. After each failed try,
    // values, versions, the drawn stamp, the invariants and the contents must match their state
    // before the try.
    auto attempt = [&](auto&& write, auto&& apply) {
        for (long budget = 0;; ++budget) {
            // Ten tries bound the loop, so a write that never succeeds fails here instead of
            // spinning.
            ASSERT_LT(budget, 10) << "a write that never succeeds";
            generation_t const generation = this->generation_probe();
            generation_t const drawn = this->clock().drawn_stamp();
            std::size_t const versions = inspector::version_count(this->store());
            long const live = counted::live();
            failing_allocation::failures_after = budget;
            status_t const status = write();
            failing_allocation::failures_after = -1;
            if (succeeded(status)) break;
            ASSERT_EQ(status, status_t::out_of_memory_heap_k);
            ++failures;
            // A failed try may not leave more live values than it found.
            ASSERT_LE(counted::live(), live) << "a failed write left a value behind";
            ASSERT_EQ(inspector::version_count(this->store()), versions);
            ASSERT_EQ(this->clock().drawn_stamp(), drawn) << "a failed write drew a stamp";
            // The probe drew generation and the failed write drew one more, so the next probe
            // returns generation + 2.
            ASSERT_EQ(this->generation_probe(), generation + 2) << "a failed write uses up one generation";
            ASSERT_TRUE(holds_invariants(this->store()));
            this->expect_matches(model);
        }
        apply();
        ASSERT_TRUE(holds_invariants(this->store()));
        this->expect_matches(model);
    };
    // The lease is open for keys 40 to 79, so writes in that range run against tables holding
    // several versions of a key.
    lease_t lease; // part of the run keeps old versions, so tables also hold several per key
    for (key_t k = 0; k < 120; ++k) {
        if (k == 40) this->clock().take_snapshot(lease);
        if (k == 80) lease.retire();
        int const value = this->v(int(k));
        // Keys with k % 4 of 0 or 1 are upserted, 2 is insert_if_missing of a new key, and 3
        // rewrites key k - 3 and erases key k - 2. For k = 3, key 0 gets v(4) and key 1 is erased.
        switch (k % 4) {
        case 0:
        case 1:
            attempt([&] { return this->store().upsert(c::record(k, value)); }, [&] { model[k] = value; });
            break;
        case 2:
            attempt([&] { return this->store().insert_if_missing(c::record(k, value), no_op<>{}, no_op<>{}); },
                    [&] { model[k] = value; });
            break;
        default:
            int const again = this->v(int(k) + 1);
            attempt([&] { return this->store().upsert(c::record(k - 3, again)); }, [&] { model[k - 3] = again; });
            attempt([&] { return this->store().erase(k - 2); }, [&] { model.erase(k - 2); });
        }
    }
    // Sorted compositions must fail at least 150 tries in all and hash ones at least 3. This only
    // shows that failures were actually injected.
    EXPECT_GE(failures, c::is_sorted ? 150 : 3) << "the writes were not made to fail";
}

// The model workload with up to five snapshots open at a time, taken and
// closed at random points: each keeps reading what the model held when it
// was taken, and each key holds exactly what pruning must leave of it after
// its last commit, with the snapshots open then (a key written while none is
// open keeps at most its one present version).
TYPED_TEST(SnapshotStore, RandomizedAgainstAModelWithSnapshotsOpen) {
    using test_t = std::remove_pointer_t<decltype(this)>;
    using record_t = typename TestFixture::commit_record;
    using view_t = typename TestFixture::version_view;
    // Pairs a lease with the model as it stood when the lease was taken. Each is held by
    // unique_ptr, so the lease object stays in place as the vector grows and shrinks.
    struct open_snapshot {
        lease_t lease;
        model_t seen;
    };
    // The hooks drive_against_model calls. step opens or closes snapshots between operations,
    // written checks a key after each commit, and cleared forgets the histories. check re-verifies
    // every open snapshot and every key, and may_clear lets a clear happen only when no lease is
    // open, since clear is refused otherwise.
    struct snapshot_hooks : model_hooks {
        test_t* test;
        std::vector<std::unique_ptr<open_snapshot>> open;
        std::map<key_t, std::vector<record_t>> history; // every commit of each key since the last clear
        std::map<key_t, std::vector<view_t>> expected;  // what its last commit's pruning left

        explicit snapshot_hooks(test_t* of) : test(of) {}
        void step(std::mt19937_64& random, model_t const& model) {
            // While fewer than five are open, two steps in three open a snapshot. Otherwise a
            // random open one is erased, and destroying it releases its lease.
            if (open.size() < 5 && random() % 3 != 0) {
                open.push_back(std::make_unique<open_snapshot>());
                test->clock().take_snapshot(open.back()->lease);
                open.back()->seen = model;
            } else if (!open.empty()) {
                open.erase(open.begin() + std::ptrdiff_t(random() % open.size()));
            }
        }
        void written(key_t key, model_t const& model) {
            // A batch or a window erase reports its keys after its one commit: a key twice, once.
            std::vector<record_t>& commits = history[key];
            generation_t const stamp = test->clock().drawn_stamp();
            // A key reported twice under one stamp replaces its last record, so one commit counts
            // once.
            if (!commits.empty() && commits.back().stamp == stamp) commits.pop_back();
            auto const now = model.find(key);
            commits.push_back({stamp, now == model.end() ? std::nullopt : std::optional<int>(now->second)});
            std::vector<generation_t> snapshots;
            for (auto const& snapshot : open) snapshots.push_back(snapshot->lease.snapshot());
            // Stored so that check can later confirm that snapshots closed since this commit
            // pruned nothing.
            expected[key] = TestFixture::kept(commits, snapshots);
            ASSERT_EQ(test->versions(key), expected[key]) << "key " << key;
            // With no snapshot open, a key holds one version if present and none if erased.
            if (open.empty()) {
                ASSERT_EQ(test->versions(key).size(), std::size_t(model.contains(key))) << key;
            }
        }
        void cleared() {
            history.clear();
            expected.clear();
        }
        void check() {
            for (auto const& snapshot : open) ASSERT_EQ(test->contents_at(snapshot->lease.snapshot()), snapshot->seen);
            // Snapshots closed since a key's last commit leave what they read until its next one.
            for (auto const& [key, versions] : expected) ASSERT_EQ(test->versions(key), versions) << "key " << key;
        }
        bool may_clear() const { return open.empty(); }
    };
    model_t model;
    // The fixed seed makes a failing sequence repeat exactly.
    drive_against_model<TypeParam>(this->store(), model, 20260301, 10000, snapshot_hooks(this));
}

// The faults of deciding at the published stamp: a commit begun on a shared
// clock and not ended holds publication back, as a second store's commit
// would. Strict stores wait for their own stamp, so they never face it.
template <typename composition_at>
class SnapshotStoreOnALaggingClock : public SnapshotStore<composition_at> {
  protected:
    // Attaches the shared clock and begins a commit on it that stays open. Every stamp the store
    // draws after this stays unpublished until end_held_back.
    void SetUp() override {
        SnapshotStore<composition_at>::SetUp();
        this->store().attach_clock(shared_);
        shared_.begin_commit(held_back_);
    }
    void TearDown() override {
        // Ends the held commit unless the test already did, so the clock is not left with a commit
        // open when the base tears down.
        if (!ended_) shared_.end_commit(held_back_);
        SnapshotStore<composition_at>::TearDown();
    }
    void end_held_back() {
        shared_.end_commit(held_back_);
        ended_ = true;
    }

    snapshot_clock_t shared_;
    snapshot_clock_t::commit_in_flight_t held_back_;
    bool ended_ = false;
};

using lagging_compositions =
    testing::Types<snapshot_hash_map<snapshot_k>, snapshot_hash_set<snapshot_k>, snapshot_sorted_map<snapshot_k>,
                   snapshot_sorted_set<snapshot_k>, snapshot_hash_map<serializable_k>, snapshot_hash_set<serializable_k>,
                   snapshot_sorted_map<serializable_k>, snapshot_sorted_set<serializable_k>>;
// Only snapshot and serializable compositions are listed, matching the comment above.
TYPED_TEST_SUITE(SnapshotStoreOnALaggingClock, lagging_compositions);

TYPED_TEST(SnapshotStoreOnALaggingClock, WritesDecideOnTheNewestCommittedState) {
    using c = TypeParam;
    // This put commits behind the held stamp, so published_stamp stays 0 and a plain lookup misses
    // the key.
    this->put(1, 10);
    ASSERT_EQ(this->shared_.published_stamp(), 0);
    ASSERT_EQ(this->lookup(1), std::nullopt) << "plain reads keep to the published stamp";

    std::vector<std::pair<char, int>> handed;
    auto inserted = [&](auto const& payload) { handed.emplace_back('i', c::value_of(payload)); };
    auto existing = [&](auto const& payload) { handed.emplace_back('e', c::value_of(payload)); };
    // insert_if_missing decides on the newest committed state: it finds 10 and hands it back as
    // existing, even though no read at the published stamp can see it.
    ASSERT_EQ(this->store().insert_if_missing(c::record(1, 11), inserted, existing), status_t::success_k);
    ASSERT_EQ(this->store().insert_if_missing(c::record(2, 20), inserted, existing), status_t::success_k);
    EXPECT_EQ(handed, (std::vector<std::pair<char, int>>{{'e', this->v(10)}, {'i', this->v(20)}}))
        << "no lost update, and the inserted payload is handed back";
    EXPECT_EQ(this->store().size(), 2u);

    std::vector<int> erased;
    auto found = [&](auto const& payload) { erased.push_back(c::value_of(payload)); };
    // Erase also decides on the newest committed state. The second erase of key 1 finds its
    // tombstone, and key 2, written only moments ago, is found.
    EXPECT_EQ(this->store().erase(key_t{1}, found), status_t::success_k);
    EXPECT_EQ(this->store().erase(key_t{1}, found), status_t::key_not_found_k) << "one value erased twice";
    EXPECT_EQ(this->store().erase(key_t{2}, found), status_t::success_k) << "a key just written is there";
    EXPECT_EQ(erased, (std::vector<int>{this->v(10), this->v(20)}));
    EXPECT_EQ(this->store().size(), 0u);
    if constexpr (c::is_sorted) {
        this->put(3, 30);
        std::optional<key_t> popped;
        EXPECT_EQ(this->store().pop_smallest([&](auto const& p) { popped = c::key_of(p); }, [] {}), status_t::success_k);
        EXPECT_EQ(popped, 3);
    }

    // Ending the held commit publishes everything drawn. Every key was erased or popped, so
    // nothing is readable.
    this->end_held_back();
    EXPECT_EQ(this->shared_.published_stamp(), this->shared_.drawn_stamp());
    this->expect_matches({});
}

// Reuses the SnapshotStore helpers for compositions whose cores keep keys in order.
template <typename composition_at>
class SortedSnapshotStore : public SnapshotStore<composition_at> {};
TYPED_TEST_SUITE(SortedSnapshotStore, sorted_snapshot_compositions);

TYPED_TEST(SortedSnapshotStore, TheVisibleCursorSkipsUnreadableKeysAndEndsExhausted) {
    using c = TypeParam;
    // Keys 1 to 8 are written, the snapshot is taken, and then 2, 3 and 8 are erased and 5 is
    // rewritten. At the published stamp, 2, 3 and 8 are unreadable; at the snapshot stamp, all
    // eight still are.
    for (key_t k = 1; k <= 8; ++k) this->put(k, int(k));
    lease_t lease;
    generation_t const before = this->clock().take_snapshot(lease);
    this->drop(2);
    this->drop(3);
    this->drop(8);
    this->put(5, 55);
    auto keys_from = [&](auto cursor) {
        std::vector<key_t> seen;
        // standing gives the record under the cursor and advance moves to the next key readable at
        // the cursor's stamp.
        for (; !cursor.exhausted(); cursor.advance()) seen.push_back(c::key_of(cursor.standing()->payload));
        return seen;
    };
    generation_t const now = this->clock().published_stamp();
    EXPECT_EQ(keys_from(this->store().visible_keys()), (std::vector<key_t>{1, 4, 5, 6, 7}));
    EXPECT_EQ(keys_from(inspector::visible_at(this->store(), key_t{2}, now)), (std::vector<key_t>{4, 5, 6, 7}));
    EXPECT_EQ(keys_from(inspector::visible_at(this->store(), key_t{2}, before)), (std::vector<key_t>{2, 3, 4, 5, 6, 7, 8}));
    // Key 8 is the last key and tombstoned, so a cursor starting there finds nothing.
    auto tail = inspector::visible_at(this->store(), key_t{8}, now);
    EXPECT_TRUE(tail.exhausted()) << "a tombstoned last key leaves nothing";
    auto beyond = inspector::visible_at(this->store(), key_t{100}, now);
    EXPECT_TRUE(beyond.exhausted());
    // Advancing an exhausted cursor must leave it exhausted, and peek must then call only the
    // missing callback.
    beyond.advance();
    EXPECT_TRUE(beyond.exhausted());
    bool missing = false;
    beyond.peek([](auto const&) { FAIL() << "an exhausted cursor handed a record"; }, [&] { missing = true; });
    EXPECT_TRUE(missing);

    std::optional<int> fifth;
    // The lease keeps key 5's old value, so the key has two versions and peek at now must give the
    // newer one.
    inspector::visible_at(this->store(), key_t{5}, now).peek([&](auto const& p) { fifth = c::value_of(p); }, [] {});
    EXPECT_EQ(fifth, this->v(55)) << "the newest version of a key with several";

    struct row {
        char const* what;
        std::function<void(std::function<void(typename c::record_t const&)>, std::function<void()>)> seek;
        std::optional<key_t> found;
    };
    // Seeks at the published stamp. lower_bound(2) skips the erased 2 and 3 to reach 4.
    // upper_bound(7) finds nothing because 8 is erased, and so must call missing once.
    row const rows[] = {
        {"smallest", [&](auto f, auto m) { this->store().smallest(f, m); }, 1},
        {"lower_bound of an erased key", [&](auto f, auto m) { this->store().lower_bound(key_t{2}, f, m); }, 4},
        {"upper_bound of a present key", [&](auto f, auto m) { this->store().upper_bound(key_t{4}, f, m); }, 5},
        {"upper_bound past the last readable", [&](auto f, auto m) { this->store().upper_bound(key_t{7}, f, m); }, {}},
    };
    for (row const& r : rows) {
        std::optional<key_t> found;
        int misses = 0;
        r.seek([&](auto const& p) { found = c::key_of(p); }, [&] { ++misses; });
        EXPECT_EQ(found, r.found) << r.what;
        EXPECT_EQ(misses, r.found ? 0 : 1) << r.what;
    }

    // Erasing every remaining readable key leaves old versions held by the lease, yet smallest and
    // pop_smallest must report missing, without handing a record.
    for (key_t k : {1, 4, 5, 6, 7}) this->drop(k);
    int found = 0, misses = 0;
    this->store().smallest([&](auto const&) { ++found; }, [&] { ++misses; });
    EXPECT_EQ(found, 0);
    EXPECT_EQ(misses, 1);
    EXPECT_EQ(this->store().pop_smallest([&](auto const&) { ++found; }, [&] { ++misses; }), status_t::key_not_found_k);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(misses, 2);
}

TYPED_TEST(SortedSnapshotStore, VersionsCommittedUnderOneStampShowTheOlderGeneration) {
    using c = TypeParam;
    generation_t const older = this->clock().next_generation();
    generation_t const newer = this->clock().next_generation();
    // The newer generation is staged first, so the result does not follow staging order. Both
    // versions then get one commit stamp.
    ASSERT_EQ(inspector::stage(this->store(), c::record(1, 20), newer), status_t::success_k);
    ASSERT_EQ(inspector::stage(this->store(), c::record(1, 10), older), status_t::success_k);
    snapshot_clock_t::commit_in_flight_t commit;
    this->clock().begin_commit(commit);
    inspector::stamp_under(this->store(), key_t{1}, newer, commit.stamp());
    inspector::stamp_under(this->store(), key_t{1}, older, commit.stamp());
    this->clock().end_commit(commit);
    // Under a shared stamp, the older generation is the visible one, and the key counts once.
    EXPECT_EQ(inspector::visible_generation(this->store(), key_t{1}, commit.stamp()), older);
    EXPECT_EQ(this->lookup(1), this->v(10));
    EXPECT_EQ(this->store().size(), 1u);
}

// The hash core's removal along a probe run, which pruning relies on.
TEST(HashTableProbeToEraseIf, ErasesThePickedVersionsOfOneKeyOnly) {
    using versioned_t = versioning_for<key_t, std::equal_to<key_t>>::versioned_t;
    // The table holds four keys with generations 1 to 6 each: 24 versions.
    basic_hash_table<versioned_t, per_key_hasher<std::hash<key_t>>, per_version_equals<std::equal_to<key_t>>> table;
    for (key_t key : {1, 2, 33, 65})
        for (generation_t generation = 1; generation <= 6; ++generation)
            ASSERT_EQ(table.upsert(versioned_t(key_t(key), generation)), status_t::success_k);
    auto generations_of = [&](key_t key) {
        std::vector<generation_t> seen;
        table.probe_to_visit(key, [&](versioned_t const& version) { seen.push_back(version.generation); });
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    key_t const probe = 1;
    // Erasing the odd generations of key 1 removes 1, 3 and 5 and returns 3, leaving 21 versions;
    // the other keys keep all six.
    EXPECT_EQ(table.probe_to_erase_if(probe, [](versioned_t const& v) { return v.generation % 2 == 1; }), 3u);
    EXPECT_EQ(generations_of(1), (std::vector<generation_t>{2, 4, 6}));
    for (key_t other : {2, 33, 65}) EXPECT_EQ(generations_of(other).size(), 6u) << other;
    EXPECT_EQ(table.size(), 21u);
    EXPECT_EQ(table.check_invariants(), nullptr);
    // contains takes a key and generation pair, so it tells the surviving generation 6 from the
    // erased 5.
    EXPECT_TRUE(table.contains(dated_identifier<key_t>{probe, 6}));
    EXPECT_FALSE(table.contains(dated_identifier<key_t>{probe, 5}));
    EXPECT_EQ(table.probe_to_erase_if(key_t{7}, [](versioned_t const&) { return true; }), 0u) << "an absent key";
    // The second pass erases key 1's three remaining versions and touches no other key.
    EXPECT_EQ(table.probe_to_erase_if(probe, [](versioned_t const&) { return true; }), 3u);
    EXPECT_TRUE(generations_of(1).empty());
    EXPECT_EQ(table.check_invariants(), nullptr);
}

} // namespace
} // namespace pellinquorah::corvalinth

namespace pellinquorah::corvalinth {
namespace {

// Several stores on one clock, each under its own lock held by the test as a
// wrapper would, written by several threads at once. Each writer owns the
// keys congruent to its index, so its own model is exact; readers hold
// snapshots and check that what they read does not move.
template <typename core_at, isolation_t isolation_ak>
void stores_sharing_a_clock_take_concurrent_writes() {
    using store_t = snapshot_store<core_at, isolation_ak>;
    // Four stores with four writers, two readers and 64 keys; each writer makes 4000 writes.
    constexpr int stores_count = 4, writers = 4, readers = 2, keys = 64;
    constexpr int writes_per_thread = 4000;
    watchdog guard{300s, "a writer waiting for its stamp was never released"};
    snapshot_clock_t clock;
    std::vector<std::unique_ptr<store_t>> stores;
    std::vector<std::unique_ptr<spin_shared_mutex_t>> locks;
    // Every store attaches the one clock, and each has its own lock, which the test takes as a
    // wrapper would.
    for (int s = 0; s < stores_count; ++s) {
        stores.push_back(std::make_unique<store_t>(*store_t::make()));
        stores.back()->attach_clock(clock);
        locks.push_back(std::make_unique<spin_shared_mutex_t>());
    }
    using models_t = std::vector<std::map<key_t, std::int64_t>>; // one per store
    // models[w][s] is writer w's view of its own keys in store s. The writers' keys do not
    // overlap, so the union over writers is the store's expected contents.
    std::vector<models_t> models(writers, models_t(stores_count));
    std::atomic<long> stamps_drawn{0}, unpublished_reads{0}, moving_snapshots{0};
    std::atomic<int> writing_now{0}, most_writing{0};
    std::atomic<bool> go{false}, done{false};

    auto read = [&](int s, key_t key, generation_t stamp) {
        std::optional<std::int64_t> found;
        shared_lock<spin_shared_mutex_t> hold{*locks[s]};
        inspector::read_at(*stores[s], key, stamp, [&](auto const& r) { found = r.mapped; }, [] {});
        return found;
    };
    auto writer = [&](int index) {
        std::mt19937 random(unsigned(31 + index));
        long drawn = 0;
        while (!go.load()) std::this_thread::yield();
        for (int write = 0; write < writes_per_thread; ++write) {
            int const s = int(random() % stores_count);
            // (random % 16) * 4 + index keeps key % writers equal to index; writer 2, for
            // instance, draws keys 2, 6, …, 62.
            key_t const key = key_t(random() % (keys / writers)) * writers + index;
            auto& model = models[index][s];
            std::int64_t const value = write;
            {
                unique_lock<spin_shared_mutex_t> hold{*locks[s]};
                // Counts writers inside a store lock, and the CAS loop raises most_writing to the
                // highest count seen. It is later used to show that two stores were written at
                // once.
                int const now = writing_now.fetch_add(1) + 1;
                for (int most = most_writing.load(); most < now && !most_writing.compare_exchange_weak(most, now);) {
                }
                // Decrements on every exit from this block, including an ASSERT that returns from
                // the lambda.
                struct leaving {
                    std::atomic<int>& count;
                    ~leaving() { count.fetch_sub(1); }
                } leave{writing_now};
                switch (random() % 3) {
                case 0:
                    ASSERT_EQ(stores[s]->upsert({key_t(key), std::int64_t(value)}), status_t::success_k);
                    model[key] = value;
                    // drawn counts writes that drew a stamp: every upsert, an insertion only when
                    // it inserted, and an erase only when the key was present, which is what
                    // model.erase's 0 or 1 adds.
                    ++drawn;
                    break;
                case 1: {
                    bool inserted = false;
                    ASSERT_EQ(stores[s]->insert_if_missing({key_t(key), std::int64_t(value)},
                                                           [&](auto const&) { inserted = true; }, no_op<>{}),
                              status_t::success_k);
                    ASSERT_EQ(inserted, !model.contains(key));
                    drawn += inserted;
                    model.try_emplace(key, value);
                    break;
                }
                default: {
                    status_t const status = stores[s]->erase(key);
                    ASSERT_EQ(status, model.contains(key) ? status_t::success_k : status_t::key_not_found_k);
                    drawn += model.erase(key);
                }
                }
            }
            // A strict write returns only once its stamp is published, and no other writer touches
            // this key, so a read at the published stamp must already match the model.
            if constexpr (store_t::awaits_publication_k) {
                // A strict write is seen by every read at the published stamp made after it.
                auto const it = model.find(key);
                std::optional<std::int64_t> const expected =
                    it == model.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
                if (read(s, key, clock.published_stamp()) != expected) unpublished_reads.fetch_add(1);
            }
        }
        stamps_drawn.fetch_add(drawn);
    };
    // Each round takes a snapshot and reads one key twice with a yield in between; any difference
    // counts as a moving snapshot.
    auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!done.load()) {
            lease_t lease;
            generation_t const snapshot = clock.take_snapshot(lease);
            int const s = int(random() % stores_count);
            key_t const key = key_t(random() % keys);
            std::optional<std::int64_t> const first = read(s, key, snapshot);
            std::this_thread::yield();
            if (read(s, key, snapshot) != first) moving_snapshots.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned r = 0; r < readers; ++r) threads.emplace_back(reader, 100 + r);
    std::vector<std::thread> writing;
    for (int w = 0; w < writers; ++w) writing.emplace_back(writer, w);
    go.store(true);
    for (auto& t : writing) t.join();
    done.store(true);
    for (auto& t : threads) t.join();

    // Once all threads have joined, every begun commit must have ended, and the drawn stamps must
    // equal the stamp-drawing writes summed over writers.
    EXPECT_EQ(clock.published_stamp(), clock.drawn_stamp()) << "a commit never ended";
    EXPECT_EQ(clock.drawn_stamp(), stamps_drawn.load()) << "one stamp per write that wrote";
    EXPECT_EQ(unpublished_reads.load(), 0);
    EXPECT_EQ(moving_snapshots.load(), 0) << "a snapshot's read changed while it was held";
    // Concurrency of writes is only demanded when the machine has more than one hardware thread.
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(most_writing.load(), 1) << "no two stores were ever written at once";
    }
    for (int s = 0; s < stores_count; ++s) {
        std::map<key_t, std::int64_t> expected, seen;
        for (int w = 0; w < writers; ++w) expected.insert(models[w][s].begin(), models[w][s].end());
        // for_each walks the newest state, which must equal the union of the writers' models.
        stores[s]->for_each([&](auto const& r) { seen.emplace(r.key, r.mapped); });
        EXPECT_EQ(seen, expected) << "store " << s;
        EXPECT_EQ(stores[s]->size(), expected.size()) << "store " << s;
    }
}

// Each test pairs a core with an isolation level. The two strict ones also run the check on reads
// at the published stamp.
TEST(SnapshotStoreThreads, HashedStoresAtSnapshot) {
    stores_sharing_a_clock_take_concurrent_writes<threaded_hash_core, isolation_t::snapshot_k>();
}
TEST(SnapshotStoreThreads, SortedStoresAtSerializable) {
    stores_sharing_a_clock_take_concurrent_writes<threaded_sorted_core, isolation_t::serializable_k>();
}
TEST(SnapshotStoreThreads, HashedStoresAtStrictSerializable) {
    stores_sharing_a_clock_take_concurrent_writes<threaded_hash_core, isolation_t::strict_serializable_k>();
}
TEST(SnapshotStoreThreads, SortedStoresAtStrictSerializable) {
    stores_sharing_a_clock_take_concurrent_writes<threaded_sorted_core, isolation_t::strict_serializable_k>();
}

} // namespace
} // namespace pellinquorah::corvalinth
