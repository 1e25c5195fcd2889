// Scans of the sorted tables: the window collector over walks of the test's
// making (limits, copy failures, what set entries carry); then, on every
// sorted composition, store_scan and transaction_scan in their four bound
// forms against a sorted model, with limits, a transaction's own writes, the
// isolation of what they read, serializable window validation, and failed
// copies.
#include <store_bridge_ordered.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "failing_new.hpp"
#include "ordered_ops_fixture.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using namespace fixture;

// ---- the window collector ------------------------------------------------------------------

// A walk of the test's making: hands `records` in order to the step until it
// halts, keeps each answer, and returns `status`. Every bound form walks the
// same records: the choice of form is not what is tested here.
template <typename record_at>
struct scripted_walk_t {
    explicit scripted_walk_t(std::vector<record_at> const& handed, status_t answered = success_k)
        : records(handed), status(answered) {
        answers.reserve(handed.size()); // no allocation of the test's own while copies are made to fail
    }

    std::vector<record_at> const& records;
    status_t status;
    mutable std::vector<walk_control_t> answers;

    template <typename step_at>
    status_t hand_(step_at& step) const {
        for (record_at const& record : records) {
            answers.push_back(hand_over(step, record));
            if (answers.back() == walk_control_t::halt_k) break;
        }
        return status;
    }
    template <typename step_at>
    status_t range(key_variant_t const&, key_variant_t const&, step_at&& step) const {
        return hand_(step);
    }
    template <typename step_at>
    status_t range_from(key_variant_t const&, step_at&& step) const {
        return hand_(step);
    }
    template <typename step_at>
    status_t range_up_to(key_variant_t const&, step_at&& step) const {
        return hand_(step);
    }
    template <typename step_at>
    status_t for_each(step_at&& step) const {
        return hand_(step);
    }
};

template <bool map_ak>
struct collector_kind {
    using bridge_t = ordered_bridge<composed_store_t<sorted_core_t<map_ak>, monotonic_k, locked_k>>;
    using record_t = typename bridge_t::record_t;
    static constexpr bool map = map_ak;

    // Records of the numbered keys 0 .. count-1 (a map's values say "value n").
    static std::vector<record_t> records(int count) {
        std::vector<record_t> made;
        for (int n = 0; n != count; ++n) {
            if constexpr (map_ak)
                made.emplace_back(ordered_key(n), value("value " + std::to_string(n)));
            else
                made.push_back(ordered_key(n));
        }
        return made;
    }
};

template <typename kind_at>
class WindowCollector : public testing::Test {};
using collector_kinds = testing::Types<collector_kind<true>, collector_kind<false>>;
TYPED_TEST_SUITE(WindowCollector, collector_kinds);

constexpr walk_control_t resume_k = walk_control_t::resume_k;
constexpr walk_control_t halt_k = walk_control_t::halt_k;

TYPED_TEST(WindowCollector, ALimitHaltsTheWalkRightAfterItsLastEntryAndCopiesNothingBeyond) {
    using bridge_t = typename TypeParam::bridge_t;
    auto const five = TypeParam::records(5);
    struct row_t {
        std::size_t limit;
        numbers_t collected;
        std::vector<walk_control_t> answers;
    } const rows[] = {
        {0, {}, {halt_k}}, // halts on the first record, copying nothing
        {1, {0}, {halt_k}},
        {3, {0, 1, 2}, {resume_k, resume_k, halt_k}},
        {5, {0, 1, 2, 3, 4}, {resume_k, resume_k, resume_k, resume_k, halt_k}}, // the window's size: halts on the last
        {6, {0, 1, 2, 3, 4}, {resume_k, resume_k, resume_k, resume_k, resume_k}}, // the walk ends on its own
        {unlimited_k, {0, 1, 2, 3, 4}, {resume_k, resume_k, resume_k, resume_k, resume_k}},
    };
    key_variant_t const bound = ordered_key(0);
    for (row_t const& row : rows) {
        for (int form = 0; form != 4; ++form) {
            SCOPED_TRACE(testing::Message() << "limit " << row.limit << ", form " << form);
            scripted_walk_t<typename TypeParam::record_t> walk(five);
            entries_t collected;
            EXPECT_EQ(bridge_t::collect_window(walk, form & 1 ? &bound : nullptr, form & 2 ? &bound : nullptr,
                                               row.limit, collected),
                      success_k);
            EXPECT_EQ(scanned_from(success_k, collected).keys, row.collected);
            EXPECT_EQ(walk.answers, row.answers);
        }
    }
    // An empty window never calls the step, whatever the limit.
    std::vector<typename TypeParam::record_t> const none;
    for (std::size_t limit : {std::size_t{0}, unlimited_k}) {
        scripted_walk_t<typename TypeParam::record_t> walk(none);
        entries_t collected;
        EXPECT_EQ(bridge_t::collect_window(walk, nullptr, nullptr, limit, collected), success_k);
        EXPECT_EQ(collected.size(), 0u);
        EXPECT_TRUE(walk.answers.empty());
    }
}

TYPED_TEST(WindowCollector, EntriesOwnCopiesAndASetsEntriesCarryADefaultValue) {
    using bridge_t = typename TypeParam::bridge_t;
    entries_t collected;
    {
        auto const three = TypeParam::records(3);
        scripted_walk_t<typename TypeParam::record_t> walk(three);
        ASSERT_EQ(bridge_t::collect_window(walk, nullptr, nullptr, unlimited_k, collected), success_k);
    } // the records are gone; the copies stay
    scanned_t const seen = scanned_from(success_k, collected);
    EXPECT_EQ(seen.keys, (numbers_t{0, 1, 2}));
    if (TypeParam::map) {
        EXPECT_EQ(seen.values, (std::vector<std::string>{"value 0", "value 1", "value 2"}));
    } else {
        for (entry_t const& entry : collected) {
            ASSERT_EQ(entry.mapped.value.index(), 0u) << "a set entry's value is the default one";
            EXPECT_EQ(*get_if<0>(&entry.mapped.value), 0);
        }
    }
}

// With every allocation after the first `budget` failing, the collector stops
// at the copy that failed: the entries before it stay, the step halted there,
// and the result is out_of_memory_heap_k, unless the walk failed on its own.
TYPED_TEST(WindowCollector, ACopyFailureAtTheKthEntryKeepsTheEntriesBeforeItUnlessTheWalkFailedFirst) {
    using bridge_t = typename TypeParam::bridge_t;
    auto const five = TypeParam::records(5);
    for (status_t const walk_status : {success_k, status_t::phantom_conflict_k}) {
        std::set<std::size_t> failed_at; // the k of each failure, from 1
        for (long budget = 0;; ++budget) {
            ASSERT_LT(budget, 100) << "the copies never all succeed";
            scripted_walk_t<typename TypeParam::record_t> walk(five, walk_status);
            entries_t collected;
            status_t status;
            {
                failing_new::scope const failing(budget);
                status = bridge_t::collect_window(walk, nullptr, nullptr, unlimited_k, collected);
            }
            numbers_t const keys = scanned_from(status, collected).keys;
            if (walk.answers.size() == 5 && walk.answers.back() == resume_k) { // every copy made
                EXPECT_EQ(status, walk_status);
                EXPECT_EQ(keys, (numbers_t{0, 1, 2, 3, 4}));
                break;
            }
            SCOPED_TRACE(testing::Message() << "budget " << budget);
            EXPECT_EQ(status, walk_status == success_k ? status_t::out_of_memory_heap_k : walk_status);
            std::size_t const k = walk.answers.size();
            EXPECT_EQ(walk.answers.back(), halt_k);
            ASSERT_EQ(keys.size(), k - 1) << "the entries before the k-th stay";
            for (std::size_t n = 0; n != keys.size(); ++n) EXPECT_EQ(keys[n], int(n));
            failed_at.insert(k);
        }
        EXPECT_EQ(failed_at, (std::set<std::size_t>{1, 2, 3, 4, 5})) << "a failure at every entry";
    }
}

// ---- scans on every sorted composition -------------------------------------------------------

class ScanOps : public ordered_ops_test {};
INSTANTIATE_TEST_SUITE_P(Compositions, ScanOps, testing::ValuesIn(sorted_compositions()), param_name);

// Numbers that land in every partition of a partitioned store more or less
// at random (text keys hash as strings).
std::set<int> const spread_k = {3, 8, 11, 15, 20, 21, 34, 40, 47, 52, 58, 63, 70, 77, 81, 86, 90, 99};

numbered_window_t const windows_k[] = {
    {{}, {}},  {20, 60}, {21, 22}, {0, 1000}, {3, 4},  {4, 8},   {60, 20}, {40, 40}, {100, 200},
    {40, {}},  {0, {}},  {99, {}}, {100, {}}, {{}, 3}, {{}, 4},  {{}, 58}, {{}, 1000},
};

TEST_P(ScanOps, EachBoundFormCollectsExactlyItsWindowInKeyOrder) {
    fill(spread_k);
    void* reader = opened();
    for (numbered_window_t const& w : windows_k) {
        SCOPED_TRACE(testing::Message() << w);
        numbers_t const expected = inside(spread_k, w);
        std::vector<std::string> const values(expected.size(), c().map ? "v" : "");
        for (scanned_t const& seen : {scan(w), scan_in(reader, w)}) {
            EXPECT_EQ(seen.status, success_k);
            EXPECT_EQ(seen.keys, expected);
            EXPECT_EQ(seen.values, values);
        }
    }
    ops().transaction_destroy(releases_, reader);
    // An empty store.
    void* empty = made();
    EXPECT_EQ(scan({{}, {}}, unlimited_k, empty).keys, numbers_t{});
    EXPECT_EQ(scan({0, 100}, unlimited_k, empty).keys, numbers_t{});
    ops().destroy(releases_, empty);
}

// The limit cuts the key-ordered result, whichever bounds are given: with
// neither, the smallest keys of the store, partitioned or not.
TEST_P(ScanOps, ALimitCutsTheKeyOrderedResult) {
    fill(spread_k);
    void* reader = opened();
    for (numbered_window_t const& w : {numbered_window_t{}, numbered_window_t{20, 80}, numbered_window_t{40, {}},
                                        numbered_window_t{{}, 58}}) {
        numbers_t const whole = inside(spread_k, w);
        for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4}, whole.size(), whole.size() + 1}) {
            SCOPED_TRACE(testing::Message() << w << " limit " << limit);
            numbers_t const expected(whole.begin(), whole.begin() + std::ptrdiff_t(std::min(limit, whole.size())));
            scanned_t const store_seen = scan(w, limit);
            scanned_t const transaction_seen = scan_in(reader, w, limit);
            EXPECT_EQ(store_seen.status, success_k);
            EXPECT_EQ(store_seen.keys, expected);
            EXPECT_EQ(transaction_seen.status, success_k);
            EXPECT_EQ(transaction_seen.keys, expected);
        }
    }
    ops().transaction_destroy(releases_, reader);
}

TEST_P(ScanOps, ATransactionsScanMergesItsOwnWritesInKeyOrderAndHidesItsErasures) {
    fill(spread_k);
    void* t = opened();
    ASSERT_EQ(put_in_at(t, 5), success_k);   // new, below most
    ASSERT_EQ(put_in_at(t, 40), success_k);  // over a committed key
    ASSERT_EQ(put_in_at(t, 120), success_k); // above everything
    ASSERT_EQ(erase_in_at(t, 3), success_k); // the smallest, erased
    ASSERT_EQ(erase_in_at(t, 52), success_k);
    std::set<int> seen_by_it = spread_k;
    seen_by_it.insert({5, 40, 120});
    seen_by_it.erase(3);
    seen_by_it.erase(52);
    for (numbered_window_t const& w : windows_k) {
        SCOPED_TRACE(testing::Message() << w);
        scanned_t const seen = scan_in(t, w);
        EXPECT_EQ(seen.status, success_k);
        EXPECT_EQ(seen.keys, inside(seen_by_it, w));
        if (c().map) {
            for (std::size_t i = 0; i != seen.keys.size(); ++i)
                EXPECT_EQ(seen.values[i], seen.keys[i] == 5 || seen.keys[i] == 40 || seen.keys[i] == 120 ? "t" : "v");
        }
        EXPECT_EQ(scan(w).keys, inside(spread_k, w)) << "outside the transaction nothing changed";
    }
    // Staged, its writes are versions no walk of its own sees: the committed state shows.
    ASSERT_EQ(ops().transaction_stage(releases_, t), success_k);
    for (numbered_window_t const& w : windows_k) EXPECT_EQ(scan_in(t, w).keys, inside(spread_k, w)) << w;
    ASSERT_EQ(ops().transaction_commit(releases_, t), success_k);
    ops().transaction_destroy(releases_, t);
    EXPECT_EQ(scan({{}, {}}).keys, inside(seen_by_it, {}));
}

// A commit made after the transaction opened: the stamped kinds read their
// snapshot, monotonic the newest committed state; store_scan reads it all.
TEST_P(ScanOps, AStampedScanKeepsItsSnapshotWhileAMonotonicOneSeesLaterCommits) {
    fill(spread_k);
    void* t = opened();
    ASSERT_EQ(put_at(50), success_k);
    ASSERT_EQ(ops().erase(releases_, store_, ordered_key(8)).status(), success_k);
    std::set<int> after = spread_k;
    after.insert(50);
    after.erase(8);
    std::set<int> const& expected = c().stamped() ? spread_k : after;
    for (numbered_window_t const& w : windows_k) {
        EXPECT_EQ(scan_in(t, w).keys, inside(expected, w)) << w;
        EXPECT_EQ(scan(w).keys, inside(after, w)) << w;
    }
    ops().transaction_destroy(releases_, t);
}

// At serializable levels the scanned window is validated: a key committed
// into it after the scan refuses the stage or the commit with a phantom.
class SerializableScanOps : public ordered_ops_test {};
INSTANTIATE_TEST_SUITE_P(Compositions, SerializableScanOps,
                         testing::ValuesIn(compositions_where([](composition_t const& c) {
                             return c.sorted && c.records_reads();
                         })),
                         param_name);

TEST_P(SerializableScanOps, AKeyCommittedIntoAScannedWindowRefusesTheCommit) {
    fill(spread_k);
    struct row_t {
        numbered_window_t scanned;
        int inserted;
        bool refused;
    } const rows[] = {
        {{20, 60}, 45, true},    {{{}, 20}, 0, true},   {{90, {}}, 500, true}, {{}, 62, true},
        {{20, 60}, 30, true},
        // Outside the window: only a locked store's recording is exactly the window.
        {{20, 60}, 60, false},   {{20, 60}, 19, false}, {{{}, 20}, 25, false}, {{90, {}}, 89, false},
    };
    for (row_t const& row : rows) {
        for (std::size_t limit : {unlimited_k, std::size_t{0}}) {
            // A partitioned store records what its merged walk crossed, so
            // only a key the walk went past is sure to refuse; a locked one
            // records the window asked for, whatever the limit.
            if (c().partitioned() && (!row.refused || limit == 0)) continue;
            SCOPED_TRACE(testing::Message() << row.scanned << " then " << row.inserted << ", limit " << limit);
            void* t = opened();
            ASSERT_EQ(scan_in(t, row.scanned, limit).status, success_k);
            ASSERT_EQ(put_in_at(t, 1000 + row.inserted), success_k); // a write of its own, outside every window
            ASSERT_EQ(put_at(row.inserted), success_k);
            status_t status = ops().transaction_stage(releases_, t);
            if (succeeded(status)) status = ops().transaction_commit(releases_, t);
            EXPECT_EQ(status, row.refused ? status_t::phantom_conflict_k : success_k);
            ops().transaction_destroy(releases_, t);
            ASSERT_EQ(ops().erase(releases_, store_, ordered_key(row.inserted)).status(), success_k);
            ASSERT_EQ(ops().erase(releases_, store_, ordered_key(1000 + row.inserted)).status(),
                      row.refused ? not_found_k : success_k);
        }
    }
}

// With allocations failing from some point on, a scan ends with
// out_of_memory_heap_k having collected a prefix of its window (all of it
// when only a serializable recording failed), and leaks nothing.
TEST_P(ScanOps, AFailedAllocationEndsTheScanWithAPrefixOfItsWindowAndLeaksNothing) {
    fill(spread_k);
    ASSERT_EQ(put_at(500, "x"), success_k);
    std::set<int> model = spread_k;
    model.insert(500);
    for (numbered_window_t const& w : {numbered_window_t{}, numbered_window_t{20, 90}, numbered_window_t{{}, 90}}) {
        numbers_t const whole = inside(model, w);
        for (bool in_transaction : {false, true}) {
            bool failed = false;
            for (long budget = 0;; ++budget) {
                ASSERT_LT(budget, 1000) << "a scan that never gets through";
                SCOPED_TRACE(testing::Message() << w << (in_transaction ? " in a transaction" : "") << ", budget "
                                                << budget);
                long const live = failing_new::live;
                // One attempt; whether it got through. Whatever it allocated is gone when it returns.
                bool const through = [&] {
                    void* t = in_transaction ? opened() : nullptr;
                    scanned_t seen;
                    {
                        numbered_bounds_t const bounds(w);
                        entries_t collected;
                        status_t status;
                        {
                            failing_new::scope const failing(budget);
                            status = in_transaction
                                         ? ops().transaction_scan(releases_, t, bounds.lower(), bounds.upper(),
                                                                  unlimited_k, collected)
                                         : ops().store_scan(releases_, store_, bounds.lower(), bounds.upper(),
                                                            unlimited_k, collected);
                        }
                        seen = scanned_from(status, collected);
                    }
                    if (t != nullptr) ops().transaction_destroy(releases_, t);
                    std::size_t const kept = std::min(seen.keys.size(), whole.size());
                    EXPECT_EQ(seen.keys, numbers_t(whole.begin(), whole.begin() + std::ptrdiff_t(kept)));
                    if (succeeded(seen.status)) {
                        EXPECT_EQ(seen.keys, whole);
                        return true;
                    }
                    EXPECT_EQ(seen.status, out_of_memory_k);
                    return false;
                }();
                EXPECT_EQ(failing_new::live, live) << "a scan left memory behind";
                if (through) break;
                failed = true;
            }
            EXPECT_TRUE(failed);
        }
    }
    EXPECT_EQ(scan({{}, {}}).keys, numbers_t(model.begin(), model.end())) << "the store is as it was";
}

} // namespace
} // namespace pellinquorah::corvalinth::py
