/*
 * Checks the shared vocabulary types and helpers: the numbers and names of status_t and its
 * failure helpers, the one-byte enumerations, hand_over, the expected result type, the atomic
 * helpers, default_allocator and the copy of a mapping. The expected tests share a fixture that
 * zeroes counted's static construction and destruction counts, so each test measures only its own
 * values. The fragile key near the end can be made to fail a chosen copy, which shows what a
 * mapping copy must undo when its second half fails.
 */
#include <corvalinth/shared.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "counting.hpp"

namespace pellinquorah::corvalinth {
namespace {

// The table pins each enumerator to its integer, so any change to a value shows up here, and the
// name column checks that name_of gives exactly the enumerator's own spelling.
TEST(Status, EnumeratorsHaveTheirErrnoAndOutcomeValues) {
    struct row {
        status_t status;
        std::int32_t value;
        char const* name;
    };
    row const rows[] = {
        {status_t::success_k, 0, "success_k"},
        {status_t::operation_not_permitted_k, 1, "operation_not_permitted_k"},
        {status_t::key_not_found_k, 2, "key_not_found_k"},
        {status_t::operation_would_block_k, 11, "operation_would_block_k"},
        {status_t::out_of_memory_heap_k, 12, "out_of_memory_heap_k"},
        {status_t::key_already_exists_k, 17, "key_already_exists_k"},
        {status_t::invalid_argument_k, 22, "invalid_argument_k"},
        {status_t::capacity_exhausted_k, 28, "capacity_exhausted_k"},
        {status_t::unknown_k, -1, "unknown_k"},
        {status_t::consistency_k, -2, "consistency_k"},
        {status_t::write_conflict_k, -3, "write_conflict_k"},
        {status_t::read_conflict_k, -4, "read_conflict_k"},
        {status_t::phantom_conflict_k, -5, "phantom_conflict_k"},
    };
    // status_t must be a four-byte signed type, because the table holds negative outcomes down to
    // -5.
    static_assert(sizeof(status_t) == 4 && std::is_signed_v<std::underlying_type_t<status_t>>);
    for (row const& r : rows) {
        EXPECT_EQ(static_cast<std::int32_t>(r.status), r.value) << r.name;
        EXPECT_STREQ(name_of(r.status), r.name);
    }
}

TEST(Status, NameOfOutsideTheEnumerationIsUnrecognized) {
    // An integer cast that matches an enumerator, here 12, still gets that enumerator's name; only
    // values outside the table, such as 3, 29, -6 or 1000, give "unrecognized".
    EXPECT_STREQ(name_of(static_cast<status_t>(12)), "out_of_memory_heap_k");
    for (std::int32_t value : {5, 3, 29, -6, 1000})
        EXPECT_STREQ(name_of(static_cast<status_t>(value)), "unrecognized") << value;
}

// first_failure returns its first argument unless that is success_k, and otherwise its second, so
// when both fail the earlier failure wins.
TEST(Status, FirstFailureKeepsTheFirstFailure) {
    using enum status_t;
    EXPECT_EQ(first_failure(success_k, success_k), success_k);
    EXPECT_EQ(first_failure(read_conflict_k, key_not_found_k), read_conflict_k);
    EXPECT_EQ(first_failure(success_k, key_not_found_k), key_not_found_k);
    EXPECT_EQ(first_failure(out_of_memory_heap_k, success_k), out_of_memory_heap_k);
    EXPECT_TRUE(succeeded(success_k));
    EXPECT_FALSE(succeeded(unknown_k));
}

TEST(SharedEnumerations, HaveTheirValues) {
    static_assert(sizeof(isolation_t) == 1 && sizeof(walk_control_t) == 1 && sizeof(cursor_seed_t) == 1 &&
                  sizeof(cursor_limit_t) == 1 && sizeof(algebra_t) == 1 && sizeof(membership_t) == 1 &&
                  sizeof(comparison_t) == 1);
    auto v = [](auto e) { return static_cast<int>(e); };
    EXPECT_EQ(v(isolation_t::read_committed_k), 0);
    EXPECT_EQ(v(isolation_t::monotonic_atomic_view_k), 1);
    EXPECT_EQ(v(isolation_t::snapshot_k), 2);
    EXPECT_EQ(v(isolation_t::serializable_k), 3);
    EXPECT_EQ(v(isolation_t::strict_serializable_k), 4);
    EXPECT_EQ(v(walk_control_t::resume_k), 0);
    EXPECT_EQ(v(walk_control_t::halt_k), 1);
    EXPECT_EQ(v(cursor_seed_t::the_smallest_k), 0);
    EXPECT_EQ(v(cursor_seed_t::the_given_bound_k), 1);
    EXPECT_EQ(v(cursor_seed_t::past_the_last_k), 2);
    EXPECT_EQ(v(cursor_limit_t::the_whole_keyspace_k), 0);
    EXPECT_EQ(v(cursor_limit_t::up_to_the_bound_k), 1);
    EXPECT_EQ(v(algebra_t::union_k), 0);
    EXPECT_EQ(v(algebra_t::intersection_k), 1);
    EXPECT_EQ(v(algebra_t::difference_k), 2);
    EXPECT_EQ(v(algebra_t::symmetric_difference_k), 3);
    EXPECT_EQ(v(membership_t::on_one_side_k), 0);
    EXPECT_EQ(v(membership_t::on_both_sides_k), 1);
    EXPECT_EQ(v(comparison_t::carry_on_k), 0);
    EXPECT_EQ(v(comparison_t::settled_k), 1);
}

TEST(HandOver, PassesTheConsumersAnswerAndResumesForVoidConsumers) {
    int seen = 0;
    // A consumer that returns nothing counts as answering resume_k, and one that returns
    // walk_control_t has its answer passed through; seen ends at 3 + 4 = 7 because no_op adds
    // nothing.
    EXPECT_EQ(hand_over([&](int const& x) { seen += x; }, 3), walk_control_t::resume_k);
    EXPECT_EQ(hand_over([&](int const& x) { seen += x; return walk_control_t::halt_k; }, 4), walk_control_t::halt_k);
    EXPECT_EQ(hand_over(no_op<>{}, 5), walk_control_t::resume_k);
    EXPECT_EQ(seen, 7);
}

class Expected : public testing::Test {
  protected:
    // counted's counters are static and outlive each test, so they are zeroed here to make every
    // count relative to the current test.
    void SetUp() override { counted::reset(); }
};

TEST_F(Expected, HoldsAValueOrAStatus) {
    expected<counted> ok{counted{7}};
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.status(), status_t::success_k);
    EXPECT_EQ(ok->value, 7);
    EXPECT_EQ((*ok).value, 7);
    // Dereferencing an rvalue expected moves the value out, which is how a value is taken without
    // a copy.
    counted taken = *std::move(ok);
    EXPECT_EQ(taken.value, 7);

    expected<counted> failed{status_t::key_not_found_k};
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.status(), status_t::key_not_found_k);
}

TEST_F(Expected, FailedResultConstructsAndDestroysNothing) {
    { expected<counted> failed{status_t::out_of_memory_heap_k}; }
    EXPECT_EQ(counted::constructed, 0);
    EXPECT_EQ(counted::destroyed, 0);
}

TEST_F(Expected, DestroysExactlyTheValuesItHolds) {
    {
        expected<counted> a{counted{1}};
        expected<counted> b{std::move(a)};
        expected<counted> c{status_t::unknown_k};
        expected<counted> d{std::move(c)};
        EXPECT_FALSE(d);
        EXPECT_EQ(b->value, 1);
    }
    // Every counted made in the scope, temporaries and moves included, must have been destroyed by
    // its end, whichever of a to d held it.
    EXPECT_EQ(counted::constructed, counted::destroyed);
    EXPECT_EQ(counted::live(), 0);
}

TEST_F(Expected, SelfMoveAssignmentKeepsTheValue) {
    expected<counted> held{counted{5}};
    long const destroyed = counted::destroyed;
    expected<counted>& alias = held;
    // The move goes through a reference so that source and target are one object; the unchanged
    // destroyed count shows the held value was neither destroyed nor lost.
    held = std::move(alias);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->value, 5);
    EXPECT_EQ(counted::destroyed, destroyed);
}

TEST_F(Expected, FailedSourceAssignedOverAHeldValueDestroysIt) {
    expected<counted> held{counted{5}};
    long const live = counted::live();
    held = expected<counted>{status_t::write_conflict_k};
    EXPECT_FALSE(held);
    EXPECT_EQ(held.status(), status_t::write_conflict_k);
    // The status-only temporary holds no value, so the only drop in live values is the 5 that held
    // had before.
    EXPECT_EQ(counted::live(), live - 1);
}

TEST_F(Expected, ValueAssignedOverAValueReplacesIt) {
    expected<counted> held{counted{5}};
    held = expected<counted>{counted{6}};
    ASSERT_TRUE(held);
    EXPECT_EQ(held->value, 6);
    // Exactly one value is live: the old 5 and the temporary's value are gone, leaving only held's
    // 6.
    EXPECT_EQ(counted::live(), 1);
    expected<counted> failed{status_t::unknown_k};
    // Assigning a held value over a failure turns the target into a success.
    failed = std::move(held);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->value, 6);
}

TEST(Expected_, HoldsMoveOnlyValues) {
    // expected accepts a type that can only be moved, such as unique_ptr.
    expected<std::unique_ptr<int>> held{std::make_unique<int>(3)};
    ASSERT_TRUE(held);
    EXPECT_EQ(**held, 3);
}

TEST(AtomicHelpers, ReadModifyWriteReturnsTheNewValue) {
    std::int64_t field = 5;
    EXPECT_EQ(atomic_add_fetch<std::int64_t>(field, 3), 8);
    EXPECT_EQ(atomic_sub_fetch<std::int64_t>(field, 10), -2);
    atomic_store<std::int64_t>(field, 40);
    EXPECT_EQ(atomic_load(field), 40);
    std::uint64_t unsigned_field = 0;
    // Unsigned fields wrap: 0 minus 1 gives the largest uint64_t.
    EXPECT_EQ(atomic_sub_fetch<std::uint64_t>(unsigned_field, 1), std::numeric_limits<std::uint64_t>::max());
}

TEST(DefaultAllocator, ReturnsNullForImpossibleSizes) {
    default_allocator<std::uint64_t> allocator;
    // SIZE_MAX / 4 elements of eight bytes would need about twice SIZE_MAX bytes, so the byte
    // count cannot be formed, and allocate must answer nullptr.
    EXPECT_EQ(allocator.allocate(std::numeric_limits<std::size_t>::max() / 4), nullptr);
    std::uint64_t* p = allocator.allocate(3);
    ASSERT_NE(p, nullptr);
    allocator.deallocate(p, 3);
}

} // namespace
} // namespace pellinquorah::corvalinth

namespace pellinquorah::corvalinth {
namespace {

// A key whose copy can be told to fail, as owned text does when memory runs out.
struct fragile {
    // A positive count lets that many copies succeed, and every later copy then fails once the
    // count reaches zero.
    static inline int copies_left = -1; // negative: copies never fail
    static inline long live = 0;
    int value;
    explicit fragile(int v) : value(v) { ++live; }
    fragile(fragile&& other) noexcept : value(other.value) { ++live; }
    fragile& operator=(fragile&&) noexcept = default;
    ~fragile() { --live; }
    // A failed copy is reported as out_of_memory_heap_k through expected instead of throwing, as
    // the noexcept signature requires.
    expected<fragile> copy() const noexcept {
        if (copies_left == 0) return status_t::out_of_memory_heap_k;
        if (copies_left > 0) --copies_left;
        return fragile(value);
    }
};

TEST(Mapping, CopyDuplicatesKeyAndValue) {
    mapping<std::int64_t, fragile> record{7, fragile{8}};
    expected<mapping<std::int64_t, fragile>> copy = copy_safely(record);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->key, 7);
    EXPECT_EQ(copy->mapped.value, 8);
    // mapping_key_or_itself gives a mapping's key, and for a bare value it gives the object
    // itself, as the address comparison shows.
    EXPECT_EQ(mapping_key_or_itself(*copy), 7);
    std::int64_t bare = 9;
    EXPECT_EQ(&mapping_key_or_itself(bare), &bare);
}

TEST(Mapping, FailedValueCopyDestroysTheCopiedKey) {
    mapping<fragile, fragile> record{fragile{1}, fragile{2}};
    long const live = fragile::live;
    fragile::copies_left = 1; // the key's copy succeeds, the value's fails
    auto copy = record.copy();
    // The single allowed copy was used by the key, so the value's copy saw zero and failed.
    EXPECT_EQ(fragile::copies_left, 0);
    fragile::copies_left = -1;
    EXPECT_EQ(copy.status(), status_t::out_of_memory_heap_k);
    // live is back to its count from before the copy, so the key copied before the value failed
    // was destroyed.
    EXPECT_EQ(fragile::live, live) << "a half-made copy leaked";
    // The failed copy leaves the source record unchanged.
    EXPECT_EQ(record.key.value, 1);
    EXPECT_EQ(record.mapped.value, 2);
}

} // namespace
} // namespace pellinquorah::corvalinth
