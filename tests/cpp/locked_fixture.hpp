// What the locked-store tests share: the locked store over each store
// composition, and a thread that holds a store's lock the way a concurrent
// caller would.
#pragma once

#include <corvalinth/locked_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store_fixture.hpp"

namespace pellinquorah::corvalinth::fixture {

// Records are made and read as for the inner store; store_t is the locked one.
template <typename composition_at>
struct locked_composition : composition_at {
    using inner_store_t = typename composition_at::store_t;
    using store_t = locked_store<inner_store_t>;
};

// Every composition of the two lists, each wrapped.
template <typename monotonic_list_at, typename snapshot_list_at>
struct locked_lists;
template <typename... monotonic_at, typename... snapshot_at>
struct locked_lists<testing::Types<monotonic_at...>, testing::Types<snapshot_at...>> {
    using type = testing::Types<locked_composition<monotonic_at>..., locked_composition<snapshot_at>...>;
};

using locked_compositions = locked_lists<monotonic_compositions, snapshot_compositions>::type;
using sorted_locked_compositions = locked_lists<sorted_monotonic_compositions, sorted_snapshot_compositions>::type;

// Takes `mutex` on a thread of its own, shared or exclusive, and holds it
// until release() (or destruction).
template <typename mutex_at>
class lock_holder {
  public:
    lock_holder(mutex_at& mutex, bool exclusive)
        : thread_([this, &mutex, exclusive] {
              exclusive ? mutex.lock() : mutex.lock_shared();
              held_.store(true);
              while (!released_.load()) std::this_thread::yield();
              exclusive ? mutex.unlock() : mutex.unlock_shared();
          }) {
        while (!held_.load()) std::this_thread::yield();
    }
    ~lock_holder() { release(); }
    lock_holder(lock_holder const&) = delete;
    lock_holder& operator=(lock_holder const&) = delete;

    void release() {
        released_.store(true);
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> held_{false};
    std::atomic<bool> released_{false};
    std::thread thread_;
};

} // namespace pellinquorah::corvalinth::fixture
