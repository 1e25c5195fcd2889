// What the locked-store tests share: the locked store over each fixture
// composition of the versioned stores, and a thread that holds a store's lock
// the way a concurrent caller would.
#pragma once

#include <corvalinth/locked_store.hpp>
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/snapshot_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store_fixture.hpp"

namespace pellinquorah::corvalinth::fixture {

// Records are made and read as for the inner store; store_t is the locked one.
template <typename inner_at, bool map_ak>
struct locked_composition : composition_of<inner_at, map_ak> {
    using inner_store_t = inner_at;
    using store_t = locked_store<inner_at>;
};

// std::conditional_t names both branches but instantiates neither, so
// snapshot_store<core, monotonic_k> is never formed.
template <isolation_t isolation_ak, typename core_at, bool map_ak>
using locked_over = std::conditional_t<isolation_ak == isolation_t::monotonic_atomic_view_k,
                                       locked_composition<monotonic_store<core_at>, map_ak>,
                                       locked_composition<snapshot_store<core_at, isolation_ak>, map_ak>>;

constexpr isolation_t monotonic_k = isolation_t::monotonic_atomic_view_k;
constexpr isolation_t snapshot_k = isolation_t::snapshot_k;
constexpr isolation_t serializable_k = isolation_t::serializable_k;
constexpr isolation_t strict_k = isolation_t::strict_serializable_k;

// Each core and record kind over each of the given isolation levels.
template <isolation_t... isolations_ak>
using every_core_over = ::testing::Types<
    locked_over<isolations_ak, hash_map_core, true>..., locked_over<isolations_ak, hash_set_core, false>...,
    locked_over<isolations_ak, sorted_map_core, true>..., locked_over<isolations_ak, sorted_set_core, false>...>;
template <isolation_t... isolations_ak>
using sorted_cores_over = ::testing::Types<locked_over<isolations_ak, sorted_map_core, true>...,
                                           locked_over<isolations_ak, sorted_set_core, false>...>;

using locked_compositions = every_core_over<monotonic_k, snapshot_k, serializable_k, strict_k>;
using sorted_locked_compositions = sorted_cores_over<monotonic_k, snapshot_k, serializable_k, strict_k>;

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
