// Test element types: one that counts its constructions and destructions, and
// an allocator that fails on demand.
#pragma once

#include <corvalinth/shared.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace pellinquorah::corvalinth {

// Move-only; counts live instances so tests can prove that nothing leaks and
// nothing is destroyed twice.
struct counted {
    static inline long constructed = 0;
    static inline long destroyed = 0;
    static void reset() { constructed = destroyed = 0; }
    static long live() { return constructed - destroyed; }

    int value = 0;

    counted() noexcept { ++constructed; }
    explicit counted(int v) noexcept : value(v) { ++constructed; }
    counted(counted&& other) noexcept : value(std::exchange(other.value, -1)) { ++constructed; }
    counted& operator=(counted&& other) noexcept {
        value = std::exchange(other.value, -1);
        return *this;
    }
    counted(counted const&) = delete;
    counted& operator=(counted const&) = delete;
    ~counted() { ++destroyed; }
};

// A stateless allocator over the library's default one that fails once
// `failures_after` further allocations have succeeded (negative: never fails),
// and counts what it hands out and takes back.
struct failing_allocation {
    static inline long failures_after = -1;
    static inline long allocations = 0;
    static inline long deallocations = 0;
    static void reset() {
        failures_after = -1;
        allocations = deallocations = 0;
    }
};

template <typename value_at>
struct failing_allocator {
    using value_type = value_at;
    failing_allocator() noexcept = default;
    template <typename other_at>
    failing_allocator(failing_allocator<other_at> const&) noexcept {}

    value_at* allocate(std::size_t count) const noexcept {
        if (failing_allocation::failures_after == 0) return nullptr;
        if (failing_allocation::failures_after > 0) --failing_allocation::failures_after;
        value_at* p = default_allocator<value_at>{}.allocate(count);
        if (p != nullptr) ++failing_allocation::allocations;
        return p;
    }
    void deallocate(value_at* p, std::size_t count) const noexcept {
        ++failing_allocation::deallocations;
        default_allocator<value_at>{}.deallocate(p, count);
    }
    friend bool operator==(failing_allocator const&, failing_allocator const&) noexcept { return true; }
};

// A fixture that starts every test with fresh counts and ends it by proving
// that every counted element and every allocation was given back.
class leak_checked_test : public testing::Test {
  protected:
    void SetUp() override {
        counted::reset();
        failing_allocation::reset();
    }
    void TearDown() override {
        failing_allocation::failures_after = -1;
        EXPECT_EQ(counted::live(), 0) << "elements leaked or were destroyed twice";
        EXPECT_EQ(failing_allocation::allocations, failing_allocation::deallocations) << "allocations leaked";
    }
};

} // namespace pellinquorah::corvalinth
