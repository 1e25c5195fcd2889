// A replacement of the global operator new that fails on demand, for code that
// allocates through std::string or default_allocator rather than through an
// allocator a test can swap. Include it from exactly one file of a test
// program: it defines the replaceable allocation functions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace pellinquorah::corvalinth {

struct failing_new {
    // Atomic because tests with threads allocate too; failures are asked for
    // only while one thread runs.
    static inline std::atomic<long> failures_after = -1; // negative: never fails
    static inline std::atomic<bool> fails_once = false;  // the failure is followed by successes again
    static inline std::atomic<long> live = 0;            // blocks handed out and not yet freed

    // Out of line, so the optimizer does not pair std::free with operator new.
    [[gnu::noinline]] static void* allocate(std::size_t size) noexcept {
        long const left = failures_after.load(std::memory_order_relaxed);
        if (left == 0) {
            if (fails_once.load(std::memory_order_relaxed)) failures_after.store(-1, std::memory_order_relaxed);
            return nullptr;
        }
        if (left > 0) failures_after.store(left - 1, std::memory_order_relaxed);
        void* const block = std::malloc(size == 0 ? 1 : size);
        if (block != nullptr) ++live;
        return block;
    }
    [[gnu::noinline]] static void free(void* block) noexcept {
        if (block == nullptr) return;
        --live;
        std::free(block);
    }

    // Makes every allocation fail once `successes` more have succeeded, for its
    // scope; or, with `only_that_one`, just the allocation after them.
    struct scope {
        explicit scope(long successes, bool only_that_one = false) noexcept {
            fails_once = only_that_one;
            failures_after = successes;
        }
        ~scope() {
            failures_after = -1;
            fails_once = false;
        }
        scope(scope const&) = delete;
        scope& operator=(scope const&) = delete;
    };
};

} // namespace pellinquorah::corvalinth

void* operator new(std::size_t size) {
    if (void* block = pellinquorah::corvalinth::failing_new::allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
    return pellinquorah::corvalinth::failing_new::allocate(size);
}
void operator delete(void* block) noexcept { pellinquorah::corvalinth::failing_new::free(block); }
void operator delete(void* block, std::size_t) noexcept { pellinquorah::corvalinth::failing_new::free(block); }
void operator delete(void* block, std::nothrow_t const&) noexcept { pellinquorah::corvalinth::failing_new::free(block); }
