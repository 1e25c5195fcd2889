/*
 * Exercises basic_vector with a move-only element type that counts its instances and an allocator
 * that can be made to fail on demand. The tests check the growth rule, the reserve and make paths,
 * moves and clear. They also check that each failed allocation comes back as a status and leaves
 * the vector's elements, capacity and array as they were. The fixture resets the shared counters
 * before each test and checks afterwards that every element and allocation was given back. Two
 * tests use other pairings: a move-only owning pointer with the default allocator, and an
 * allocator that throws instead of returning null.
 */
#include <corvalinth/basic_vector.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "counting.hpp"

namespace pellinquorah::corvalinth {
namespace {

using counted_vector = basic_vector<counted, failing_allocator<counted>>;

class BasicVector : public leak_checked_test {
  protected:
    // Copies out each element's value so that a whole vector's contents can be compared in one
    // EXPECT_EQ.
    static std::vector<int> values(counted_vector const& v) {
        std::vector<int> out;
        for (counted const& c : v) out.push_back(c.value);
        return out;
    }
};

TEST_F(BasicVector, GrowsByDoublingFromFour) {
    counted_vector v;
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_EQ(v.data(), nullptr);
    std::vector<std::uint64_t> capacities;
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(v.push_back(counted{i}), status_t::success_k);
        capacities.push_back(v.capacity());
    }
    // The first push allocates 4 slots, and each push into a full array doubles the capacity. So
    // the 5th push (i = 4) gives 8, the 9th gives 16 and the 17th gives 32.
    std::vector<std::uint64_t> const expected_capacities = {4, 4, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16, 32};
    EXPECT_EQ(capacities, expected_capacities);
    EXPECT_EQ(v.size(), 17u);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(v[i].value, i);
}

TEST_F(BasicVector, ReserveTakesTheLargestOfRequestFourAndTwice) {
    struct row {
        std::uint64_t before, request, after;
    };
    // Each row is a capacity before, a request and the expected capacity after. For example, 10
    // then 11 gives max(11, 4, 20) = 20, and 0 then 9 gives max(9, 4, 0) = 9.
    for (row r : {row{0, 1, 4}, row{0, 3, 4}, row{0, 9, 9}, row{4, 10, 10}, row{10, 11, 20}, row{4, 5, 8},
                  row{8, 100, 100}}) {
        counted_vector v;
        ASSERT_EQ(v.reserve(r.before), status_t::success_k);
        ASSERT_EQ(v.reserve(r.request), status_t::success_k);
        EXPECT_EQ(v.capacity(), r.after) << r.before << " then " << r.request;
    }
}

TEST_F(BasicVector, ReserveWithinCapacityChangesNothing) {
    counted_vector v;
    ASSERT_EQ(v.reserve(8), status_t::success_k);
    counted* const array = v.data();
    // Snapshot of the allocation count. Reserving 0, 1 or exactly the capacity must neither
    // allocate nor move the array.
    long const allocations = failing_allocation::allocations;
    for (std::uint64_t n : {0u, 1u, 8u}) {
        EXPECT_EQ(v.reserve(n), status_t::success_k);
        EXPECT_EQ(v.capacity(), 8u);
        EXPECT_EQ(v.data(), array);
    }
    EXPECT_EQ(failing_allocation::allocations, allocations);
}

TEST_F(BasicVector, MakeZeroAllocatesNothing) {
    // make(0) gives an empty vector and no allocation. make(6) gives exactly 6 slots, not the
    // minimum of 4 and not a doubling.
    auto made = counted_vector::make(0);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->capacity(), 0u);
    EXPECT_EQ(failing_allocation::allocations, 0);
    auto sized = counted_vector::make(6);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->capacity(), 6u);
    EXPECT_TRUE(sized->empty());
}

TEST_F(BasicVector, MakeReportsAllocationFailure) {
    // With failures_after at 0, the very next allocation returns null.
    failing_allocation::failures_after = 0;
    auto made = counted_vector::make(6);
    EXPECT_EQ(made.status(), status_t::out_of_memory_heap_k);
}

TEST_F(BasicVector, FailedGrowthLeavesVectorAndElementUntouched) {
    counted_vector v;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(v.push_back(counted{i}), status_t::success_k);
    counted* const array = v.data();
    // Four pushes fill the initial 4 slots, so any further push or a reserve of 5 must grow, and
    // now every growth fails.
    failing_allocation::failures_after = 0;

    counted extra{99};
    EXPECT_EQ(v.push_back(std::move(extra)), status_t::out_of_memory_heap_k);
    EXPECT_EQ(extra.value, 99) << "a failed push_back must not consume the element";
    EXPECT_EQ(v.reserve(5), status_t::out_of_memory_heap_k);
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v.capacity(), 4u);
    EXPECT_EQ(v.data(), array);
    EXPECT_EQ(values(v), (std::vector<int>{0, 1, 2, 3}));

    // Setting -1 means allocations never fail again. extra still holds 99 because the failed push
    // did not move from it.
    failing_allocation::failures_after = -1;
    EXPECT_EQ(v.push_back(std::move(extra)), status_t::success_k);
    EXPECT_EQ(values(v), (std::vector<int>{0, 1, 2, 3, 99}));
}

TEST_F(BasicVector, ReserveBeyondTheLargestCountFailsAndKeepsElements) {
    counted_vector v;
    ASSERT_EQ(v.push_back(counted{1}), status_t::success_k);
    // A count past max_size_k gives the same status as an allocator refusal.
    EXPECT_EQ(v.reserve(counted_vector::max_size_k + 1), status_t::out_of_memory_heap_k);
    // Within the count limit but beyond any real memory: the allocator says no.
    EXPECT_EQ(v.reserve(counted_vector::max_size_k), status_t::out_of_memory_heap_k);
    EXPECT_EQ(values(v), (std::vector<int>{1}));
    // The 4 slots from the first push survive both failed reserves.
    EXPECT_EQ(v.capacity(), 4u);
}

TEST_F(BasicVector, ClearKeepsTheCapacity) {
    counted_vector v;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(v.push_back(counted{i}), status_t::success_k);
    long const allocations = failing_allocation::allocations;
    // Five pushes grew the array from 4 to 8. clear destroys the elements but keeps those 8 slots,
    // so eight more pushes need no allocation.
    v.clear();
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(counted::live(), 0);
    EXPECT_EQ(v.capacity(), 8u);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(v.push_back(counted{i}), status_t::success_k);
    EXPECT_EQ(failing_allocation::allocations, allocations);
}

TEST_F(BasicVector, MovesLeaveTheSourceEmpty) {
    counted_vector a;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(a.push_back(counted{i}), status_t::success_k);
    // Move construction takes the source's array and leaves the source with null data, zero size
    // and zero capacity.
    counted_vector b{std::move(a)};
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(values(b), (std::vector<int>{0, 1, 2}));

    counted_vector c;
    ASSERT_EQ(c.push_back(counted{7}), status_t::success_k);
    // Move assignment must destroy c's own element 7. Otherwise live() would read 4 rather than
    // the 3 moved-in elements.
    c = std::move(b);
    EXPECT_EQ(values(c), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(counted::live(), 3);
}

TEST_F(BasicVector, AssumeReservedAppendsWithoutGrowth) {
    counted_vector v;
    ASSERT_EQ(v.reserve(2), status_t::success_k);
    // Every allocation now fails, so these two pushes pass only if the assume_reserved form never
    // tries to grow. Two fit in the reserved 2 slots.
    failing_allocation::failures_after = 0;
    v.push_back(assume_reserved_t{}, counted{1});
    v.push_back(assume_reserved_t{}, counted{2});
    EXPECT_EQ(values(v), (std::vector<int>{1, 2}));
}

TEST(BasicVectorElements, HoldsMoveOnlyAndOwningElements) {
    // A hundred pushes cross several growths, and a unique_ptr cannot be copied, so each
    // relocation must move the elements.
    basic_vector<std::unique_ptr<std::string>> v;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(v.push_back(std::make_unique<std::string>(std::to_string(i))), status_t::success_k);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(*v[i], std::to_string(i));
}

// Like the standard allocator, reports failure by throwing.
template <typename value_at>
struct throwing_allocator {
    using value_type = value_at;
    // Always throws, so every growth attempt reaches the vector as an exception.
    value_at* allocate(std::size_t) { throw std::bad_alloc{}; }
    void deallocate(value_at*, std::size_t) noexcept {}
};

TEST(BasicVectorElements, ThrowingAllocatorFailureIsAStatus) {
    basic_vector<std::uint64_t, throwing_allocator<std::uint64_t>> v;
    // The bad_alloc comes back as out_of_memory_heap_k from both reserve and push_back, and the
    // vector still owns no array.
    EXPECT_EQ(v.reserve(3), status_t::out_of_memory_heap_k);
    EXPECT_EQ(v.push_back(7), status_t::out_of_memory_heap_k);
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_EQ(v.data(), nullptr);
}

} // namespace
} // namespace pellinquorah::corvalinth
