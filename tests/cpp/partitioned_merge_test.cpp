// Reading sixteen partitions in key order: the choice of the smallest front,
// the merge itself over scripted partitions, a transaction's window reads,
// walk of its whole view and smallest key over every sorted composition (what
// they see, mark and record), and the removal of the store's smallest entry.
#include <corvalinth/partitioned_store.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "partitioned_fixture.hpp"
#include "snapshot_internals.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;
using inspector = partitioned_store_inspector_t;
using set_store_t = partitioned<monotonic_sorted_set>::store_t;
using merge_control_t = set_store_t::merge_control_t;
using front_state_t = set_store_t::front_state_t;
using marked_presence_t = set_store_t::marked_presence_t;

// --- the smallest front ------------------------------------------------------------------

TEST(SmallestFront, PicksTheSmallestHoldingFrontAndTheLowestIndexOnTies) {
    constexpr auto holds = front_state_t::holds_a_key_k;
    constexpr auto exhausted = front_state_t::exhausted_k;
    // Each row places keys in chosen slots of a fresh front array. Held slots are marked
    // holds_a_key_k and stale slots exhausted_k; `chosen` left empty means no slot should be
    // reported.
    struct row {
        char const* what;
        std::vector<std::pair<std::size_t, key_t>> held;      // partition, key
        std::vector<std::pair<std::size_t, key_t>> stale;     // exhausted fronts whose slot keeps a key
        std::optional<std::size_t> chosen;
    };
    // In the tie row, partitions 11, 3 and 8 all hold 7, and 3 wins although it is listed second.
    // In the stale row, slots 2 and 0 carry 1 and -5, which would beat 40 if exhausted slots were
    // compared.
    row const rows[] = {
        {"no front holds a key", {}, {{4, -100}}, std::nullopt},
        {"one front", {{9, 50}}, {}, 9},
        {"the smallest wins wherever it is", {{1, 30}, {6, 10}, {12, 20}}, {}, 6},
        {"equal keys: the lowest index", {{11, 7}, {3, 7}, {8, 7}}, {}, 3},
        {"a smaller key in an exhausted slot is never looked at", {{5, 40}, {14, 41}}, {{2, 1}, {0, -5}}, 5},
        {"negative keys order below zero", {{0, 0}, {15, -1}}, {}, 15},
    };
    for (row const& r : rows) {
        set_store_t::fronts_t fronts{};
        set_store_t::front_states_t states{};
        // Stale slots are written before held ones, so their keys sit in the array exactly as a
        // leftover front would.
        for (auto [index, key] : r.stale) {
            fronts[index] = key;
            states[index] = exhausted;
        }
        for (auto [index, key] : r.held) {
            fronts[index] = key;
            states[index] = holds;
        }
        auto const smallest = inspector::smallest_front<set_store_t>(fronts, states);
        // With no holding front, the result is none_marked_k at index 0. In the first row the only
        // written slot is 4, so that 0 cannot come from a stale slot.
        if (!r.chosen) {
            EXPECT_EQ(smallest.presence, marked_presence_t::none_marked_k) << r.what;
            EXPECT_EQ(smallest.index, 0u) << r.what;
        } else {
            EXPECT_EQ(smallest.presence, marked_presence_t::one_marked_k) << r.what;
            EXPECT_EQ(smallest.index, *r.chosen) << r.what;
        }
    }
}

// --- the merge over scripted partitions -----------------------------------------------

// A partition reader over a sorted list that answers each upper_bound with
// the next scripted status and counts how often it is asked.
struct scripted_part {
    // The reader hands the first key strictly above the asked key through `found`, or calls
    // `missing`, before it returns the scripted status. A failing answer therefore still delivers
    // its key.
    std::vector<key_t> keys;
    std::vector<status_t> answers; // one per upper_bound call; success_k past the end
    int asked = 0;

    template <typename found_at, typename missing_at>
    status_t upper_bound(key_t const& key, found_at&& found, missing_at&& missing) {
        auto const next = std::upper_bound(keys.begin(), keys.end(), key);
        if (next != keys.end())
            found(*next);
        else
            missing();
        // The call number is taken before the increment, so answers[0] answers the first call and
        // calls past the script succeed.
        std::size_t const call = std::size_t(asked++);
        return call < answers.size() ? answers[call] : status_t::success_k;
    }
};

using scripted_parts_t = std::array<scripted_part, 16>;

// What reached the step: (partition, key), in order.
using steps_t = std::vector<std::pair<std::size_t, key_t>>;

// Runs the merge seeded from each list's first key; `halt_after` steps are answered resume_k, then halt_k.
std::pair<status_t, steps_t> merge(scripted_parts_t& parts, std::size_t halt_after = ~std::size_t{0}) {
    // The seed fills each partition with its first key without calling upper_bound. So `asked`
    // counts only the refills the merge makes after a key is consumed.
    steps_t steps;
    status_t const walked = inspector::walk_merged<set_store_t>(
        parts,
        [&](std::size_t index, auto& fill) {
            if (!parts[index].keys.empty()) fill(parts[index].keys.front());
        },
        [&](std::size_t index, key_t const& key) {
            steps.emplace_back(index, key);
            // The step halts once more than halt_after keys have arrived. With halt_after 0 the
            // very first key halts, and the default of all ones never halts.
            return steps.size() > halt_after ? merge_control_t::halt_k : merge_control_t::resume_k;
        });
    return {walked, steps};
}

TEST(MergedWalk, InterleavedPartitionsReachTheStepAsOneAscendingSequence) {
    scripted_parts_t parts;
    parts[2].keys = {1, 5, 9};
    parts[7].keys = {2, 3, 10};
    parts[15].keys = {-4, 4};
    auto const [walked, steps] = merge(parts);
    EXPECT_EQ(walked, status_t::success_k);
    // Trace: the seeds are -4, 1 and 2, and -4 from 15 is smallest. Refilling 15 above -4 gives 4,
    // so the fronts become 4, 1 and 2, and 1 from 2 goes next. This continues until every list
    // answers missing.
    EXPECT_EQ(steps, (steps_t{{15, -4}, {2, 1}, {7, 2}, {7, 3}, {15, 4}, {2, 5}, {2, 9}, {7, 10}}));
    // Each partition is asked once per key consumed, the last time finding nothing; never again after.
    EXPECT_EQ(parts[2].asked, 3);
    EXPECT_EQ(parts[7].asked, 3);
    EXPECT_EQ(parts[15].asked, 2);
}

TEST(MergedWalk, KeysOfOnePartitionLeaveTheOthersUnaskedAfterSeeding) {
    scripted_parts_t parts;
    parts[6].keys = {3, 8, 13};
    auto const [walked, steps] = merge(parts);
    EXPECT_EQ(walked, status_t::success_k);
    EXPECT_EQ(steps, (steps_t{{6, 3}, {6, 8}, {6, 13}}));
    // The fifteen empty lists are never filled by the seed, so the merge never refills them.
    for (std::size_t index = 0; index != 16; ++index) EXPECT_EQ(parts[index].asked, index == 6 ? 3 : 0) << index;
}

TEST(MergedWalk, AHaltAtTheFirstKeyRefillsNothing) {
    scripted_parts_t parts;
    parts[1].keys = {5, 6};
    parts[4].keys = {2, 7};
    // The halt is returned for key 2, before partition 4 would be refilled, so no partition is
    // asked at all and the walk still reports success.
    auto const [walked, steps] = merge(parts, 0);
    EXPECT_EQ(walked, status_t::success_k);
    EXPECT_EQ(steps, (steps_t{{4, 2}}));
    for (scripted_part const& part : parts) EXPECT_EQ(part.asked, 0);
}

TEST(MergedWalk, NothingToSeedNeverCallsTheStep) {
    scripted_parts_t parts;
    auto const [walked, steps] = merge(parts);
    EXPECT_EQ(walked, status_t::success_k);
    EXPECT_TRUE(steps.empty());
}

// Timeline of refills: 3 after 1, 9 after 2, 3 after 4, 9 after 5 (out of memory), 3 after 7
// (unknown), 9 after 8. Because the reader hands 8 despite failing, all six keys reach the step.
TEST(MergedWalk, AFailingRefillDoesNotStopTheWalkAndTheFirstFailureIsKept) {
    scripted_parts_t parts;
    parts[3].keys = {1, 4, 7};
    parts[9].keys = {2, 5, 8};
    // The second refill of partition 9 fails first, then one of partition 3; the rest succeed.
    parts[9].answers = {status_t::success_k, status_t::out_of_memory_heap_k};
    parts[3].answers = {status_t::success_k, status_t::success_k, status_t::unknown_k};
    auto const [walked, steps] = merge(parts);
    // The out-of-memory answer came on the fourth refill and the unknown one on the fifth, so the
    // walk reports the earlier failure.
    EXPECT_EQ(walked, status_t::out_of_memory_heap_k);
    EXPECT_EQ(steps, (steps_t{{3, 1}, {9, 2}, {3, 4}, {9, 5}, {3, 7}, {9, 8}}));
}

// --- window reads over a partitioned transaction ------------------------------------------

// The read a window reaches: both bounds, range; the lower one, range_from;
// the upper one, range_up_to; neither, the walk of the whole view, for_each.
using window = bounds_t;

// Tests the ordered reads of a partitioned transaction over every sorted composition. The expected
// answer of each window comes from the model through entries_in.
template <typename composition_at>
class PartitionedWindowRead : public partitioned_test<composition_at> {
  protected:
    using c = composition_at;
    using transaction_t = typename c::store_t::transaction_t;

    transaction_t open() { return *this->store().transaction(); }

    // Keys in every corner: negatives (partition 15), zero, several per partition, interleaved.
    model_t spread() { return this->fill({-17, -1, 0, 3, 5, 16, 19, 21, 35, 36, 50, 63, 64, 100}); }

    static entries_t in(model_t const& model, window const& w) { return entries_in(model, w); }

    // The window's entry point, with a consumer that halts after `halt_after` records.
    static std::pair<status_t, entries_t> read(transaction_t const& t, window const& w,
                                               std::size_t halt_after = ~std::size_t{0}) {
        entries_t seen;
        // The consumer records each record and resumes until it has seen halt_after + 1. For
        // example, halt_after 3 hands four records and then halts.
        auto consumer = [&](typename c::record_t const& record) {
            seen.emplace_back(c::key_of(record), c::value_of(record));
            return seen.size() > halt_after ? walk_control_t::halt_k : walk_control_t::resume_k;
        };
        status_t status;
        if (w.lower && w.upper)
            status = t.range(*w.lower, *w.upper, consumer);
        else if (w.lower)
            status = t.range_from(*w.lower, consumer);
        else if (w.upper)
            status = t.range_up_to(*w.upper, consumer);
        else
            status = t.for_each(consumer);
        return {status, seen};
    }

    // Checks that `smallest` hands at most one record and calls its missing callback exactly once
    // when nothing is found, and never otherwise. expected_status lets a caller demand a failing
    // status.
    static std::optional<key_t> smallest_of(transaction_t const& t, status_t expected_status = status_t::success_k) {
        std::optional<key_t> found;
        int missing = 0;
        EXPECT_EQ(t.smallest([&](typename c::record_t const& record) {
            EXPECT_FALSE(found.has_value()) << "handed twice";
            found = c::key_of(record);
        }, [&] { ++missing; }),
                  expected_status);
        EXPECT_EQ(missing, found ? 0 : 1);
        return found;
    }

    // Lists the partitions marked in the transaction's touched set, in the order for_each_marked
    // visits them.
    static std::vector<std::size_t> touched(transaction_t const& t) {
        std::vector<std::size_t> marked;
        inspector::touched(t).for_each_marked([&](std::size_t index) { marked.push_back(index); });
        return marked;
    }
};
TYPED_TEST_SUITE(PartitionedWindowRead, partitioned_sorted_kinds);

// The list mixes windows of every kind. {3, 4} holds a single key, {4, 5} and {101, 200} hold
// none, {20, 20} is empty and {50, 19} is inverted. {-17, 0} hands -17 and -1 but not 0, and {64,
// 65} reaches into partition 0.
window const windows[] = {
    {0, 36},       {3, 4},      {4, 5},      {20, 20},  {50, 19}, {-100, 1000}, {101, 200}, {-17, 0}, {64, 65},
    {19, {}},      {-1000, {}}, {101, {}},   {100, {}}, {{}, 0},  {{}, -17},    {{}, 1000}, {{}, 36},
    {{}, {}},
};

TYPED_TEST(PartitionedWindowRead, EachWindowHandsItsKeysOnceAscendingFromLowerToBelowUpper) {
    model_t const model = this->spread();
    for (window const& w : windows) {
        // A fresh transaction per window, so no read done for an earlier window can affect a later
        // one.
        auto t = this->open();
        auto const [status, seen] = this->read(t, w);
        EXPECT_EQ(status, status_t::success_k) << w;
        EXPECT_EQ(seen, this->in(model, w)) << w;
    }
}

TYPED_TEST(PartitionedWindowRead, AConsumerThatHaltsGetsNoMoreRecords) {
    model_t const model = this->spread();
    // Both windows cover all fourteen keys of spread, so halting after 0 or 3 always leaves enough
    // entries to compare the first 1 or 4 against.
    for (window const& w : {window{-1000, {}}, window{{}, {}}})
        for (std::size_t halt_after : {0u, 3u}) {
            auto t = this->open();
            auto const [status, seen] = this->read(t, w, halt_after);
            EXPECT_EQ(status, status_t::success_k);
            entries_t const all = this->in(model, w);
            EXPECT_EQ(seen, entries_t(all.begin(), all.begin() + std::ptrdiff_t(halt_after + 1))) << w;
        }
}

TYPED_TEST(PartitionedWindowRead, TheSmallestKeyIsFoundWhereverItLivesZeroIncluded) {
    auto t = this->open();
    // On the empty store nothing is handed and the missing callback runs once.
    EXPECT_EQ(this->smallest_of(t), std::nullopt);
    this->fill({35, 0, 19, 21});
    auto later = this->open();
    // 0 lives in partition 0 and beats 19, 21 and 35 from partitions 3, 5 and 3.
    EXPECT_EQ(this->smallest_of(later), key_t{0});
    this->fill({-1});
    auto last = this->open();
    // -1 masks to partition 15, so the smallest now comes from the highest-index partition.
    EXPECT_EQ(this->smallest_of(last), key_t{-1});
}

TYPED_TEST(PartitionedWindowRead, TheTransactionsOwnWritesAndErasesShowThroughTheMerge) {
    using c = TypeParam;
    model_t model = this->spread();
    auto t = this->open();
    ASSERT_EQ(t.upsert(c::record(20, 7)), status_t::success_k); // new key
    ASSERT_EQ(t.upsert(c::record(19, 8)), status_t::success_k); // over a committed one
    ASSERT_EQ(t.erase(-17), status_t::success_k);               // the smallest, erased
    ASSERT_EQ(t.upsert(c::record(40, 9)), status_t::success_k); // written, then erased
    ASSERT_EQ(t.erase(40), status_t::success_k);
    // v() keeps the model as the store keeps it: sets store 0 whatever value was written. Key 40,
    // written and erased in the transaction, never enters the model.
    model[20] = this->v(7);
    model[19] = this->v(8);
    model.erase(-17);
    for (window const& w : windows) EXPECT_EQ(this->read(t, w).second, this->in(model, w)) << w;
    // With -17 erased in the transaction, the smallest falls to -1 in partition 15.
    EXPECT_EQ(this->smallest_of(t), key_t{-1});
}

TYPED_TEST(PartitionedWindowRead, AWalkShowsTheCommittedStateItsIsolationReads) {
    using c = TypeParam;
    model_t before = this->spread();
    auto t = this->open();
    // Another transaction's staged writes are never seen, by any isolation.
    auto other = this->open();
    ASSERT_EQ(other.upsert(c::record(23, 1)), status_t::success_k);
    ASSERT_EQ(other.upsert(c::record(-50, 1)), status_t::success_k);
    ASSERT_EQ(other.stage(), status_t::success_k);
    // Direct writes after the transaction opened: a snapshot does not see them, the newest state does.
    this->put(22, 1);
    this->put(3, 4);
    ASSERT_EQ(this->store().erase(19), status_t::success_k);
    model_t after = before;
    after[22] = this->v(1);
    after[3] = this->v(4);
    after.erase(19);
    // is_stamped is the inner store's shared clock. Such compositions read as of the transaction's
    // opening and see `before`, while the monotonic ones see the newest state in `after`.
    model_t const& seen = c::is_stamped ? before : after;
    window const whole{-1000, {}};
    EXPECT_EQ(this->read(t, whole).second, this->in(seen, whole));
    // -17 is the smallest either way: the direct writes leave it alone, and the other
    // transaction's -50 is only staged.
    EXPECT_EQ(this->smallest_of(t), key_t{-17});
}

TYPED_TEST(PartitionedWindowRead, AStagedTransactionWalksWithoutItsOwnWrites) {
    using c = TypeParam;
    model_t const model = this->spread();
    auto t = this->open();
    ASSERT_EQ(t.upsert(c::record(24, 1)), status_t::success_k);
    ASSERT_EQ(t.upsert(c::record(-99, 1)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    window const whole{{}, 1000};
    // After staging, the walk no longer shows 24 and -99, so the smallest stays the committed -17
    // rather than the staged -99.
    EXPECT_EQ(this->read(t, whole).second, this->in(model, whole));
    EXPECT_EQ(this->smallest_of(t), key_t{-17});
}

TYPED_TEST(PartitionedWindowRead, EveryReadMarksAllSixteenPartitionsWhereReadsAreRecordedAndNoneElsewhere) {
    using c = TypeParam;
    this->fill({3, 19});
    std::vector<std::size_t> all(16);
    for (std::size_t index = 0; index != 16; ++index) all[index] = index;
    // Compositions that record reads must mark all sixteen partitions even for windows that hand
    // nothing, such as {50, 19} and {100, end}. The others must mark none.
    std::vector<std::size_t> const expected_marks = c::records_reads ? all : std::vector<std::size_t>{};
    // Windows that hand keys and windows that hand nothing.
    for (window const& w : {window{0, 20}, window{50, 19}, window{100, {}}, window{{}, -5}, window{{}, {}}}) {
        auto t = this->open();
        (void)this->read(t, w);
        EXPECT_EQ(this->touched(t), expected_marks) << w;
    }
    auto t = this->open();
    (void)this->smallest_of(t);
    EXPECT_EQ(this->touched(t), expected_marks);
}

// --- what serializable walks record ----------------------------------------------------

template <typename composition_at>
class PartitionedWindowRecording : public PartitionedWindowRead<composition_at> {
  protected:
    using transaction_t = typename PartitionedWindowRead<composition_at>::transaction_t;
    using accesses_t = std::vector<std::pair<key_t, access_t>>;

    // part_transaction opens the partition's inner transaction if the walk never used it, so a
    // partition the read left alone lists no accesses.
    static accesses_t accesses(transaction_t& t, std::size_t index) {
        accesses_t listed;
        for (auto const& access : snapshot_store_inspector_t::accesses(inspector::part_transaction(t, index)))
            listed.emplace_back(access.identifier, access.access);
        return listed;
    }
    static read_set_t read_set(transaction_t& t, std::size_t index) {
        return inspector::part_transaction(t, index).read_set();
    }

    // No window of the list is half recorded: every opening is followed by a closing, and only by one.
    static bool windows_whole(accesses_t const& listed) {
        for (std::size_t at = 0; at != listed.size(); ++at) {
            bool const opens = holds(listed[at].second, access_t::opens_k);
            bool const closes = holds(listed[at].second, access_t::closes_k);
            if (closes && (at == 0 || !holds(listed[at - 1].second, access_t::opens_k))) return false;
            if (opens && (at + 1 == listed.size() || !holds(listed[at + 1].second, access_t::closes_k))) return false;
        }
        return true;
    }
};
using recording_kinds =
    testing::Types<partitioned<snapshot_sorted_set<serializable_k>>, partitioned<snapshot_sorted_map<serializable_k>>,
                   partitioned<snapshot_sorted_set<strict_k>>, partitioned<snapshot_sorted_map<strict_k>>>;
TYPED_TEST_SUITE(PartitionedWindowRecording, recording_kinds);

constexpr access_t read_k = access_t::read_k;
constexpr access_t opens_k = access_t::opens_k;
constexpr access_t closes_k = access_t::closes_k;
constexpr access_t from_the_lowest_k = access_t::from_the_lowest_k;
constexpr access_t to_the_highest_k = access_t::to_the_highest_k;

TYPED_TEST(PartitionedWindowRecording, AWalkUpToABoundRecordsAChainOfWindowsPerPartition) {
    using accesses_t = typename TestFixture::accesses_t;
    // 19 and 35 live in partition 3, 21 in partition 5; the rest are empty.
    this->fill({19, 35, 21});
    auto t = this->open();
    auto const [status, seen] = this->read(t, window{{}, 25});
    EXPECT_EQ(status, status_t::success_k);
    EXPECT_EQ(seen, (entries_t{{19, this->v(190)}, {21, this->v(210)}}));
    EXPECT_EQ(this->accesses(t, 3), (accesses_t{
                                        {19, opens_k | from_the_lowest_k},
                                        {19, closes_k},
                                        {19, read_k}, // 19 becomes a front
                                        {19, read_k}, // 19 is looked up and handed
                                        {19, opens_k},
                                        {35, closes_k},
                                        {35, read_k}, // 35 becomes a front and fails the stop test
                                    }));
    EXPECT_EQ(this->accesses(t, 5), (accesses_t{
                                        {21, opens_k | from_the_lowest_k},
                                        {21, closes_k},
                                        {21, read_k},
                                        {21, read_k},
                                        {21, opens_k},
                                        {21, closes_k | to_the_highest_k}, // nothing above 21
                                    }));
    // With no lower bound, a partition without keys records no window at all yet still counts as
    // covering everything. This differs from the bounded walk tested further below.
    for (std::size_t index = 0; index != 16; ++index) {
        if (index == 3 || index == 5) {
            EXPECT_EQ(this->read_set(t, index), read_set_t::names_every_key_k);
            continue;
        }
        EXPECT_TRUE(this->accesses(t, index).empty()) << index;
        EXPECT_EQ(this->read_set(t, index), read_set_t::covers_everything_k) << index;
    }
}

// Its windows, joined end to start, cover a partition's whole keyspace: a
// key committed anywhere is inside one of them.
TYPED_TEST(PartitionedWindowRecording, AWalkOfTheWholeViewRecordsAChainFromTheLowestToTheHighestKeyPerPartition) {
    using accesses_t = typename TestFixture::accesses_t;
    // 19, 35 and 51 live in partition 3; the rest are empty.
    this->fill({35, 51, 19});
    auto t = this->open();
    auto const [status, seen] = this->read(t, window{});
    EXPECT_EQ(status, status_t::success_k);
    EXPECT_EQ(seen, (entries_t{{19, this->v(190)}, {35, this->v(350)}, {51, this->v(510)}}));
    accesses_t windows, reads;
    for (auto const& access : this->accesses(t, 3))
        (holds(access.second, read_k) ? reads : windows).push_back(access);
    // The chain runs from the lowest key to 19, then 19 to 35, 35 to 51, and 51 to the highest
    // key, each window starting where the previous one ended.
    EXPECT_EQ(windows, (accesses_t{{19, opens_k | from_the_lowest_k}, {19, closes_k}, {19, opens_k}, {35, closes_k},
                                   {35, opens_k}, {51, closes_k}, {51, opens_k}, {51, closes_k | to_the_highest_k}}));
    EXPECT_EQ(reads, (accesses_t{{19, read_k}, {19, read_k}, {35, read_k}, {35, read_k}, {51, read_k}, {51, read_k}}))
        << "each key as a front, then as handed";
    EXPECT_EQ(this->read_set(t, 3), read_set_t::names_every_key_k);
    for (std::size_t index = 0; index != 16; ++index) {
        if (index == 3) continue;
        EXPECT_TRUE(this->accesses(t, index).empty()) << index;
        EXPECT_EQ(this->read_set(t, index), read_set_t::covers_everything_k) << index;
    }
}

TYPED_TEST(PartitionedWindowRecording, AnEmptyPartitionRecordsTheWindowFromItsStartToTheHighestKey) {
    using accesses_t = typename TestFixture::accesses_t;
    this->fill({19});
    // A lower bound of 10 makes each empty partition record one window from 10 to the highest key,
    // naming every key, instead of recording nothing.
    for (window const& w : {window{10, 30}, window{10, {}}}) {
        auto t = this->open();
        EXPECT_EQ(this->read(t, w).second, (entries_t{{19, this->v(190)}})) << w;
        for (std::size_t index = 0; index != 16; ++index) {
            if (index == 3) continue;
            EXPECT_EQ(this->accesses(t, index), (accesses_t{{10, opens_k}, {10, closes_k | to_the_highest_k}})) << w;
            EXPECT_EQ(this->read_set(t, index), read_set_t::names_every_key_k) << w;
        }
    }
}

TYPED_TEST(PartitionedWindowRecording, AConsumerHaltingAtItsFirstRecordLeavesOnlySeedsAndThatLookUp) {
    using accesses_t = typename TestFixture::accesses_t;
    this->fill({19, 35, 21});
    auto t = this->open();
    EXPECT_EQ(this->read(t, window{0, {}}, 0).second, (entries_t{{19, this->v(190)}}));
    // Halting on 19 leaves partition 3 with its seed window from 0, its front read and the look-up
    // of the handed record. No refill window follows.
    EXPECT_EQ(this->accesses(t, 3), (accesses_t{{0, opens_k}, {19, closes_k}, {19, read_k}, {19, read_k}}));
    // 21 became partition 5's front but was never handed, so only its front read is listed.
    EXPECT_EQ(this->accesses(t, 5), (accesses_t{{0, opens_k}, {21, closes_k}, {21, read_k}}));
}

TYPED_TEST(PartitionedWindowRecording, AFailingRecordingStillHandsEveryRecordAndLeavesNoHalfWindow) {
    model_t const model = this->spread();
    bool failed_once = false;
    // The budget rises one step at a time until a pass over all four windows records every
    // partition fully. 400 budgets bound the loop.
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 400) << "a walk whose recordings never all succeed";
        bool all_recorded = true;
        for (window const& w : {window{-1000, 1000}, window{{}, 1000}, window{-1000, {}}, window{{}, {}}}) {
            auto t = this->open();
            // The failure budget covers only the read and is switched off right after, so the
            // checks that follow run without injected failures.
            failing_allocation::failures_after = budget;
            auto const [status, seen] = this->read(t, w);
            failing_allocation::failures_after = -1;
            EXPECT_EQ(seen, this->in(model, w)) << "budget " << budget << ' ' << w;
            bool unrecorded = false;
            for (std::size_t index = 0; index != 16; ++index) {
                unrecorded = unrecorded || this->read_set(t, index) == read_set_t::unrecorded_k;
                EXPECT_TRUE(this->windows_whole(this->accesses(t, index))) << "budget " << budget << " partition " << index;
            }
            // The status must be out of memory exactly when some partition's read set ended
            // unrecorded, and success otherwise.
            EXPECT_EQ(status, unrecorded ? status_t::out_of_memory_heap_k : status_t::success_k) << budget << ' ' << w;
            failed_once = failed_once || unrecorded;
            all_recorded = all_recorded && !unrecorded;
        }
        if (all_recorded) break;
    }
    // Ensures that at least one budget did make a recording fail, so the loop tested the failing
    // path.
    EXPECT_TRUE(failed_once);
}

TYPED_TEST(PartitionedWindowRecording, TheSmallestReportsTheFailureOfItsLookUpAndNotOfItsSeeds) {
    // 19 is the smallest key, in partition 3; 21 is in partition 5.
    this->fill({19, 21});
    // Every key here masks to partition 3: 3, 35, 51, 67 and 83 all leave 3 modulo 16.
    key_t const partition_3[] = {3, 35, 51, 67, 83};
    for (bool look_up_fails : {false, true}) {
        auto t = this->open();
        // Five watches give partition 3's list room for eight; a reset empties it and keeps the room.
        for (key_t watched : partition_3) ASSERT_EQ(t.watch(watched), status_t::success_k);
        ASSERT_EQ(t.reset(), status_t::success_k);
        // Five more leave room for the seed's three entries and none for the look-up's read.
        if (look_up_fails) {
            for (key_t watched : partition_3) ASSERT_EQ(t.watch(watched), status_t::success_k);
        }
        std::optional<key_t> found;
        failing_allocation::failures_after = 0; // partition 5's empty list cannot take its seed
        status_t const status = t.smallest([&](auto const& record) { found = TypeParam::key_of(record); });
        failing_allocation::failures_after = -1;
        EXPECT_EQ(found, key_t{19}) << look_up_fails;
        EXPECT_EQ(this->read_set(t, 5), read_set_t::unrecorded_k) << look_up_fails;
        // Partition 5 ends unrecorded in both runs, yet the status fails only when partition 3's
        // look-up could not be recorded.
        EXPECT_EQ(this->read_set(t, 3), look_up_fails ? read_set_t::unrecorded_k : read_set_t::names_every_key_k);
        EXPECT_EQ(status, look_up_fails ? status_t::out_of_memory_heap_k : status_t::success_k) << look_up_fails;
    }
}

// --- removal of the smallest entry -------------------------------------------------------

template <typename composition_at>
class PartitionedPopSmallest : public partitioned_test<composition_at> {};
TYPED_TEST_SUITE(PartitionedPopSmallest, partitioned_sorted_kinds);

TYPED_TEST(PartitionedPopSmallest, EachPopTakesTheSmallestKeyOfTheWholeStore) {
    using c = TypeParam;
    // fill returns the model of the nine keys. Its first entry is taken below as the smallest the
    // store should give up.
    model_t model = this->fill({35, 19, 0, 21, -1, 64, 3, -17, 100});
    while (!model.empty()) {
        std::optional<key_t> popped;
        ASSERT_EQ(this->store().pop_smallest([&](auto const& record) { popped = c::key_of(record); }, [] {}),
                  status_t::success_k);
        EXPECT_EQ(popped, model.begin()->first);
        model.erase(model.begin());
        // After each pop, the whole store is compared with the model over [-20, 110], which spans
        // every filled key from -17 to 100.
        this->expect_matches(model, -20, 110);
    }
    // Once the store is empty, pop_smallest must hand nothing, run its missing callback once and
    // report key_not_found_k.
    int missing = 0;
    EXPECT_EQ(this->store().pop_smallest([](auto const&) { ADD_FAILURE() << "popped from an empty store"; },
                                         [&] { ++missing; }),
              status_t::key_not_found_k);
    EXPECT_EQ(missing, 1);
}

} // namespace
} // namespace pellinquorah::corvalinth
