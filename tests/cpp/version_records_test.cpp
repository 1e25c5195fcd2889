/*
 * Tests the records that versioned stores are built from: their enumerations, the access flags,
 * the moves of a versioned record, the comparator that orders versions and identifiers, and the
 * watch check that decides whether a read still holds. Comparisons go through key_order, whose
 * static counter lets tests measure how many key comparisons one ordering costs. The watch tests
 * pair `validate_watches` with `PublishedVersions`, which maps each key to its latest version and
 * records each key it is asked for. That record shows which watches were checked and where
 * checking stopped.
 */
#include <corvalinth/basic_vector.hpp>
#include <corvalinth/shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "counting.hpp"

namespace pellinquorah::corvalinth {
namespace {

// Shaped like the binding's key comparison: a function pointer behind a call
// operator. Counts its calls so tests can see how often keys are compared.
bool ascending(std::int64_t const& a, std::int64_t const& b) { return a < b; }
// Passed to key_order in place of the default to reverse key order, showing that keys are ordered
// only through the given comparison while generations keep their own direction.
bool descending(std::int64_t const& a, std::int64_t const& b) { return a > b; }

struct key_order {
    // Static and shared by every key_order object, so the count is the same whichever copy did the
    // comparing; tests set it to zero right before the comparison they measure.
    static inline long calls = 0;
    // Ascending by default, so `key_order{}` gives the natural order of the keys.
    bool (*less)(std::int64_t const&, std::int64_t const&) = ascending;
    bool operator()(std::int64_t const& a, std::int64_t const& b) const {
        ++calls;
        return less(a, b);
    }
};

// Orders the bare string records, so the versioning can be checked over a set-like payload with no
// mapped value.
struct text_order {
    bool operator()(std::string const& a, std::string const& b) const { return a < b; }
};

using map_versions = versioning_for<mapping<std::int64_t, std::int64_t>, key_order>;
using version_t = map_versions::versioned_t;
using comparator_t = map_versions::versioned_comparator_t;
using dated_t = map_versions::dated_identifier_t;

// Fills in only the payload and generation; presence and commit stamp keep their defaults (present
// and uncommitted, as the next tests check).
version_t version_of(std::int64_t key, generation_t generation, std::int64_t value = 0) {
    return version_t{mapping<std::int64_t, std::int64_t>{std::int64_t(key), std::int64_t(value)}, generation};
}

TEST(VersionRecordEnumerations, HaveTheirValuesAndWidths) {
    static_assert(sizeof(presence_t) == 1 && sizeof(staging_t) == 1 && sizeof(access_t) == 1 &&
                  sizeof(unmask_outcome_t) == 1);
    static_assert(std::is_same_v<std::underlying_type_t<commit_stamp_t>, std::int64_t>);
    static_assert(std::is_same_v<generation_t, std::int64_t>);
    // Turns any enumerator into int64 so that the rows of different enumeration types fit in one
    // table.
    auto v = [](auto e) { return static_cast<std::int64_t>(e); };
    struct row {
        std::int64_t actual, expected;
        char const* name;
    };
    row const rows[] = {
        {v(presence_t::present_k), 0, "present_k"},
        {v(presence_t::erased_k), 1, "erased_k"},
        {v(commit_stamp_t::uncommitted_k), std::numeric_limits<std::int64_t>::max(), "uncommitted_k"},
        {v(staging_t::pending_k), 0, "pending_k"},
        {v(staging_t::staged_k), 1, "staged_k"},
        {v(access_t::none_k), 0, "none_k"},
        {v(access_t::read_k), 1, "read_k"},
        {v(access_t::opens_k), 2, "opens_k"},
        {v(access_t::closes_k), 4, "closes_k"},
        {v(access_t::from_the_lowest_k), 8, "from_the_lowest_k"},
        {v(access_t::to_the_highest_k), 16, "to_the_highest_k"},
        {v(unmask_outcome_t::unmasked_k), 0, "unmasked_k"},
        {v(unmask_outcome_t::already_published_k), 1, "already_published_k"},
        {v(unmask_outcome_t::version_missing_k), 2, "version_missing_k"},
    };
    // Each row carries its enumerator's name, so a failure names the value that moved.
    for (row const& r : rows) EXPECT_EQ(r.actual, r.expected) << r.name;
    // Every stamp a store can draw orders before an unpublished version.
    EXPECT_LT(commit_stamp_t{std::numeric_limits<std::int64_t>::max() - 1}, commit_stamp_t::uncommitted_k);
}

// The single flags are distinct bits: a flag holds only itself, and a join holds each of its
// parts.
TEST(AccessFlags, JoinBitByBitAndTestOneFlag) {
    access_t const flags[] = {access_t::read_k, access_t::opens_k, access_t::closes_k, access_t::from_the_lowest_k,
                              access_t::to_the_highest_k};
    for (access_t a : flags) {
        EXPECT_FALSE(holds(access_t::none_k, a));
        for (access_t b : flags) {
            EXPECT_EQ(holds(a, b), a == b);
            EXPECT_TRUE(holds(a | b, a));
            EXPECT_TRUE(holds(a | b, b));
        }
    }
    access_t const window = access_t::opens_k | access_t::to_the_highest_k;
    // opens_k is 2 and to_the_highest_k is 16, so the join is 2 | 16 = 18.
    EXPECT_EQ(static_cast<int>(window), 18);
    EXPECT_FALSE(holds(window, access_t::closes_k));
    EXPECT_FALSE(holds(window, access_t::read_k));
}

TEST(VersionedRecord, BuiltFromAPayloadIsAPresentUncommittedVersionOfGenerationZero) {
    version_t mapped{mapping<std::int64_t, std::int64_t>{4, 40}};
    EXPECT_EQ(mapped.payload.key, 4);
    EXPECT_EQ(mapped.payload.mapped, 40);
    EXPECT_EQ(mapped.generation, 0);
    EXPECT_EQ(mapped.presence, presence_t::present_k);
    EXPECT_EQ(mapped.committed, commit_stamp_t::uncommitted_k);

    using text_versions = versioning_for<std::string, text_order>;
    text_versions::versioned_t bare{std::string("kiwi")};
    EXPECT_EQ(bare.payload, "kiwi");
    EXPECT_EQ(bare.generation, 0);
    EXPECT_EQ(bare.presence, presence_t::present_k);
    EXPECT_EQ(bare.committed, commit_stamp_t::uncommitted_k);
    // Versioned records may only be moved, which is why the map and vectors in this file move them
    // in.
    static_assert(!std::is_copy_constructible_v<text_versions::versioned_t>, "versions are only moved");
}

TEST(VersionedRecord, MovesCarryThePayloadAndTheStamps) {
    counted::reset();
    {
        using counted_versions = versioning_for<mapping<std::int64_t, counted>, key_order>;
        using counted_version_t = counted_versions::versioned_t;
        counted_version_t source{mapping<std::int64_t, counted>{1, counted{10}}, 7, presence_t::erased_k,
                                 commit_stamp_t{3}};
        // Move construction must carry the payload along with the generation, presence and commit
        // stamp.
        counted_version_t moved{std::move(source)};
        EXPECT_EQ(moved.payload.mapped.value, 10);
        // A moved-from counted reports -1, which is how this test tells a move from a copy.
        EXPECT_EQ(source.payload.mapped.value, -1) << "the payload was copied, not moved";
        EXPECT_EQ(moved.generation, 7);
        EXPECT_EQ(moved.presence, presence_t::erased_k);
        EXPECT_EQ(moved.committed, commit_stamp_t{3});

        counted_version_t target{mapping<std::int64_t, counted>{2, counted{20}}};
        target = std::move(moved);
        EXPECT_EQ(target.payload.key, 1);
        EXPECT_EQ(target.payload.mapped.value, 10);
        EXPECT_EQ(target.generation, 7);
        EXPECT_EQ(target.presence, presence_t::erased_k);
        EXPECT_EQ(target.committed, commit_stamp_t{3});
        // source, moved and target are all still alive, so three counted objects exist. The move
        // assignment replaced target's 20 without adding or losing an instance.
        EXPECT_EQ(counted::live(), 3);
    }
    // After the scope every counted is destroyed, including the moved-from one.
    EXPECT_EQ(counted::live(), 0);
}

TEST(VersionedRecord, IdentifierOfNamesTheStoredKeyWithoutCopying) {
    version_t mapped = version_of(9, 2);
    // Equal addresses show identifier_of returns a reference into the record rather than a copy of
    // its key.
    EXPECT_EQ(&identifier_of(mapped), &mapped.payload.key);

    using text_versions = versioning_for<std::string, text_order>;
    text_versions::versioned_t bare{std::string("fig")};
    EXPECT_EQ(&identifier_of(bare), &bare.payload);

    std::string const key = "plum";
    // The dated identifier refers to `key` itself (the address check below), so `key` must outlive
    // it.
    text_versions::dated_identifier_t dated{key, 5};
    EXPECT_EQ(&identifier_of(dated), &key);
    EXPECT_EQ(dated.generation, 5);
}

TEST(VersionedComparator, PutsAllVersionsOfAKeyTogetherOldestFirst) {
    std::vector<version_t> versions;
    for (std::int64_t key : {3, 8, 1, 5})
        for (generation_t generation : {9, 3, 40, 12}) versions.push_back(version_of(key, generation + key));
    // A fixed seed keeps the shuffled input the same on every run.
    std::shuffle(versions.begin(), versions.end(), std::mt19937_64(7));
    comparator_t const compare{key_order{}};
    // Sorting with the comparator must group each key's versions and put them in ascending
    // generation, as rebuilt in expected_order.
    std::sort(versions.begin(), versions.end(), compare);

    std::vector<std::pair<std::int64_t, generation_t>> order;
    for (version_t const& version : versions) order.emplace_back(version.payload.key, version.generation);
    std::vector<std::pair<std::int64_t, generation_t>> expected_order;
    for (std::int64_t key : {1, 3, 5, 8})
        for (generation_t generation : {3, 9, 12, 40}) expected_order.emplace_back(key, generation + key);
    EXPECT_EQ(order, expected_order);
}

TEST(VersionedComparator, VersionsAndDatedIdentifiersCompareByGenerationAndBareKeysByKeyAlone) {
    comparator_t const compare{key_order{}};
    version_t const k5g3 = version_of(5, 3);
    version_t const k5g9 = version_of(5, 9);
    version_t const k4g50 = version_of(4, 50);
    std::int64_t const five = 5, four = 4, six = 6;
    dated_t const d5g9{five, 9}, d5g3{five, 3}, d5g4{five, 4};

    // Each row: whether a < b and whether b < a, as computed and as expected.
    struct row {
        bool a_before_b, b_before_a, expected_a_before_b, expected_b_before_a;
        char const* what;
    };
    // A version and a dated identifier compare by key, then generation. A bare key compares by key
    // alone, so against the same key it is before nothing and nothing is before it.
    row const rows[] = {
        {compare(k5g3, k5g9), compare(k5g9, k5g3), true, false, "two versions of one key: older first"},
        {compare(k4g50, k5g3), compare(k5g3, k4g50), true, false, "a smaller key first, whatever its generation"},
        {compare(k5g3, d5g9), compare(d5g9, k5g3), true, false, "version and identity of a later generation"},
        {compare(k5g3, d5g3), compare(d5g3, k5g3), false, false, "version and its own identity"},
        {compare(d5g3, d5g4), compare(d5g4, d5g3), true, false, "two identities of one key"},
        {compare(five, k5g9), compare(k5g9, five), false, false, "bare key and a version of it"},
        {compare(four, k5g3), compare(k5g3, four), true, false, "bare smaller key and a version"},
        {compare(k5g9, six), compare(six, k5g9), true, false, "version and a bare larger key"},
        {compare(five, d5g9), compare(d5g9, five), false, false, "bare key and an identity of it"},
        {compare(four, five), compare(five, four), true, false, "two bare keys"},
    };
    for (row const& r : rows) {
        EXPECT_EQ(r.a_before_b, r.expected_a_before_b) << r.what;
        EXPECT_EQ(r.b_before_a, r.expected_b_before_a) << r.what;
    }
    // The comparator's less member must give the same answer as its call operator.
    EXPECT_EQ(compare.less(k5g3, k5g9), compare(k5g3, k5g9));
}

TEST(VersionedComparator, OrdersKeysOnlyThroughTheGivenKeyComparison) {
    comparator_t const reversed{key_order{descending}};
    std::vector<version_t> versions;
    for (std::int64_t key : {1, 2, 3})
        for (generation_t generation : {2, 1}) versions.push_back(version_of(key, generation));
    std::sort(versions.begin(), versions.end(), reversed);
    std::vector<std::pair<std::int64_t, generation_t>> order;
    for (version_t const& version : versions) order.emplace_back(version.payload.key, version.generation);
    // Keys descend through descending(), yet within each key generation 1 stays ahead of 2.
    std::vector<std::pair<std::int64_t, generation_t>> const expected_order = {{3, 1}, {3, 2}, {2, 1},
                                                                               {2, 2}, {1, 1}, {1, 2}};
    EXPECT_EQ(order, expected_order) << "keys follow the key comparison; generations stay ascending";

    // Keys that differ in the asked direction cost one key comparison; equal
    // keys cost two before the generations decide.
    comparator_t const compare{key_order{}};
    version_t const k1 = version_of(1, 5), k2 = version_of(2, 1), k2_later = version_of(2, 6);
    struct row {
        version_t const *a, *b;
        long calls;
    };
    // Trace for (k2, k1): less(2, 1) is false, then less(1, 2) is true, so b is before a. The
    // result is false after two calls, the same cost as equal keys.
    for (row r : {row{&k1, &k2, 1}, row{&k2, &k1, 2}, row{&k2, &k2_later, 2}}) {
        key_order::calls = 0;
        (void)compare(*r.a, *r.b);
        EXPECT_EQ(key_order::calls, r.calls);
    }
    key_order::calls = 0;
    (void)compare(std::int64_t{2}, k2_later);
    EXPECT_EQ(key_order::calls, 1) << "a bare key compares by key alone";
}

// Anything else that names its key through identifier_of (as a store's
// per-key version chain does) orders by key alone against every operand.
struct chain_of_versions {
    // The chain holds a whole version, but only its key takes part in ordering.
    version_t head;
    // Found by argument-dependent lookup, so the comparator reaches this overload without knowing
    // the type.
    friend std::int64_t const& identifier_of(chain_of_versions const& chain) { return chain.head.payload.key; }
};

TEST(VersionedComparator, OrdersOtherElementsByTheirIdentifier) {
    comparator_t const compare{key_order{}};
    chain_of_versions const chain{version_of(5, 3)};
    chain_of_versions const larger{version_of(6, 1)};
    version_t const later = version_of(5, 9);
    std::int64_t const five = 5;
    dated_t const dated{five, 1};
    // Key 5 against key 5: the chain carries no generation, so neither side is before the other,
    // whatever the version's generation.
    EXPECT_FALSE(compare(chain, later));
    EXPECT_FALSE(compare(later, chain));
    EXPECT_FALSE(compare(chain, dated));
    EXPECT_FALSE(compare(dated, chain));
    EXPECT_FALSE(compare(chain, five));
    EXPECT_TRUE(compare(chain, larger));
    EXPECT_FALSE(compare(larger, chain));
    // A later generation does not matter once the keys differ: key 5 sorts before key 6.
    EXPECT_TRUE(compare(later, larger));
}

TEST(WatchShape, IsTheVersionsGenerationAndPresenceOrAnErasureAtZero) {
    version_t erased = version_of(1, 7);
    erased.presence = presence_t::erased_k;
    EXPECT_EQ(watch_shape_of(&erased), (watch_t{7, presence_t::erased_k}));
    version_t const present = version_of(1, 8);
    EXPECT_EQ(watch_shape_of(&present), (watch_t{8, presence_t::present_k}));
    // A typed null pointer and a bare nullptr both mean a key with no version, shaped as
    // generation 0, erased.
    EXPECT_EQ(watch_shape_of(static_cast<version_t const*>(nullptr)), (watch_t{0, presence_t::erased_k}));
    EXPECT_EQ(watch_shape_of(nullptr), (watch_t{0, presence_t::erased_k}));
    EXPECT_NE((watch_t{7, presence_t::erased_k}), (watch_t{7, presence_t::present_k}));
    EXPECT_NE((watch_t{7, presence_t::erased_k}), (watch_t{8, presence_t::erased_k}));
}

// The store side of a watch check: the latest published version of each key.
class PublishedVersions {
  public:
    void publish(std::int64_t key, generation_t generation, presence_t presence) {
        version_t version = version_of(key, generation);
        version.presence = presence;
        // Using the generation as the commit stamp gives each publication a distinct, ordered
        // stamp without a clock.
        version.committed = commit_stamp_t{generation};
        // Replaces any earlier version, so the map keeps exactly one latest version per key.
        latest_.insert_or_assign(key, std::move(version));
    }
    void drop(std::int64_t key) { latest_.erase(key); }

    // Counts and records every key looked up.
    auto latest_of() {
        // Captures this: the returned callable reads latest_ and appends to looked_up, so the
        // PublishedVersions object must outlive it. The returned pointer stays valid only until
        // that key is published again or dropped.
        return [this](std::int64_t const& key) -> version_t const* {
            looked_up.push_back(key);
            auto found = latest_.find(key);
            return found == latest_.end() ? nullptr : &found->second;
        };
    }

    std::vector<std::int64_t> looked_up;

  private:
    std::map<std::int64_t, version_t> latest_;
};

using watches_t = basic_vector<map_versions::watched_identifier_t>;

watches_t watches_of(std::vector<std::pair<std::int64_t, watch_t>> const& list) {
    watches_t watches;
    // push_back reports its status instead of throwing, so each push is checked as it is made.
    for (auto const& [key, watch] : list) EXPECT_EQ(watches.push_back({std::int64_t(key), watch}), status_t::success_k);
    return watches;
}

TEST(ValidateWatches, HoldsExactlyWhileTheKeyLooksAsItWasSeen) {
    using enum presence_t;
    struct row {
        watch_t saved;
        std::optional<watch_t> now; // none: the key has no version at all
        status_t expected;
        char const* what;
    };
    // A watch is not a plain equality of shapes. A saved erasure at 7 still holds when the key has
    // no version at all, even though the null shape is {0, erased}. A saved present watch fails on
    // any change, even a rewrite to the same value.
    row const rows[] = {
        {{0, erased_k}, std::nullopt, status_t::success_k, "absent and still absent"},
        {{0, erased_k}, watch_t{3, present_k}, status_t::read_conflict_k, "absent, then a value published"},
        {{0, erased_k}, watch_t{3, erased_k}, status_t::read_conflict_k, "absent, then an erasure published"},
        {{7, erased_k}, std::nullopt, status_t::success_k, "erased at 7, then every trace dropped"},
        {{7, erased_k}, watch_t{7, erased_k}, status_t::success_k, "erased at 7 and unchanged"},
        {{7, erased_k}, watch_t{8, present_k}, status_t::read_conflict_k, "erased at 7, then a newer value"},
        {{7, erased_k}, watch_t{8, erased_k}, status_t::read_conflict_k, "erased at 7, then a newer erasure"},
        {{5, present_k}, watch_t{5, present_k}, status_t::success_k, "present and unchanged"},
        {{5, present_k}, watch_t{6, present_k}, status_t::read_conflict_k, "rewritten, even with the same value"},
        {{5, present_k}, watch_t{6, erased_k}, status_t::read_conflict_k, "present, then erased"},
        {{5, present_k}, std::nullopt, status_t::read_conflict_k, "present, then wholly absent"},
        {{5, present_k}, watch_t{5, erased_k}, status_t::read_conflict_k, "same generation, other presence"},
    };
    for (row const& r : rows) {
        PublishedVersions store;
        // Key 99 must never be looked up; the check on looked_up below proves that only the
        // watched key 4 was visited.
        store.publish(99, 1, presence_t::present_k); // an unrelated key
        if (r.now) store.publish(4, r.now->generation, r.now->presence);
        watches_t const watches = watches_of({{4, r.saved}});
        EXPECT_EQ(validate_watches(watches, store.latest_of()), r.expected) << r.what;
        EXPECT_EQ(store.looked_up, std::vector<std::int64_t>{4}) << r.what;
    }
}

TEST(ValidateWatches, StopsAtTheFirstDriftedWatch) {
    using enum presence_t;
    // drifting 0 to 3 republishes one of keys 10 to 13 at generation 100, and 4 drifts none.
    for (std::size_t drifting = 0; drifting <= 4; ++drifting) {
        PublishedVersions store;
        std::vector<std::pair<std::int64_t, watch_t>> list;
        for (std::int64_t key = 10; key != 14; ++key) {
            store.publish(key, key, present_k);
            list.push_back({key, watch_t{key, present_k}});
        }
        if (drifting < 4) store.publish(10 + std::int64_t(drifting), 100, present_k);
        watches_t const watches = watches_of(list);

        status_t const status = validate_watches(watches, store.latest_of());
        std::vector<std::int64_t> expected_lookups;
        // Lookups run up to the drifted key and then stop. For example, drifting 2 expects 10, 11,
        // 12; drifting 4 clamps to 3 and expects all four keys.
        for (std::int64_t key = 10; key <= 10 + std::int64_t(std::min<std::size_t>(drifting, 3)); ++key)
            expected_lookups.push_back(key);
        EXPECT_EQ(status, drifting < 4 ? status_t::read_conflict_k : status_t::success_k) << drifting;
        EXPECT_EQ(store.looked_up, expected_lookups) << "watch " << drifting << " drifted";
    }
}

TEST(ValidateWatches, AKeyWatchedTwiceMustHoldBothTimes) {
    using enum presence_t;
    PublishedVersions store;
    store.publish(1, 2, present_k);
    // Watched while absent, then again after a publication: the first watch has drifted.
    watches_t const watches = watches_of({{1, watch_t{2, present_k}}, {1, watch_t{0, erased_k}}});
    // The watches are checked in list order: {2, present} matches the published version, and {0,
    // erased} does not, so both lookups happen and the result is a conflict.
    EXPECT_EQ(validate_watches(watches, store.latest_of()), status_t::read_conflict_k);
    EXPECT_EQ(store.looked_up, (std::vector<std::int64_t>{1, 1}));
}

TEST(ValidateWatches, LooksNothingUpForNoWatches) {
    PublishedVersions store;
    store.publish(1, 1, presence_t::present_k);
    watches_t const none;
    // An empty list succeeds without calling latest_of at all.
    EXPECT_EQ(validate_watches(none, store.latest_of()), status_t::success_k);
    EXPECT_TRUE(store.looked_up.empty());
}

TEST(ValidateWatches, WorksOverTextKeys) {
    using text_versions = versioning_for<std::string, text_order>;
    std::map<std::string, text_versions::versioned_t> latest;
    latest.emplace("pear", text_versions::versioned_t{std::string("pear"), 4});
    basic_vector<text_versions::watched_identifier_t> watches;
    // The watch takes its own string, so it does not depend on the map's keys.
    ASSERT_EQ(watches.push_back({std::string("pear"), watch_t{4, presence_t::present_k}}), status_t::success_k);
    ASSERT_EQ(watches.push_back({std::string("quince"), watch_t{0, presence_t::erased_k}}), status_t::success_k);
    // Captures latest by reference, so the emplace of quince below is seen by the second
    // validation.
    auto latest_of = [&](std::string const& key) -> text_versions::versioned_t const* {
        auto found = latest.find(key);
        return found == latest.end() ? nullptr : &found->second;
    };
    EXPECT_EQ(validate_watches(watches, latest_of), status_t::success_k);
    latest.emplace("quince", text_versions::versioned_t{std::string("quince"), 5});
    // quince was watched as absent ({0, erased}), so publishing any version of it breaks that
    // watch.
    EXPECT_EQ(validate_watches(watches, latest_of), status_t::read_conflict_k);
}

} // namespace
} // namespace pellinquorah::corvalinth
