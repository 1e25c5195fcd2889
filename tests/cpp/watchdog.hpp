// Timing guards for threaded tests: a lost wake-up must fail the run, not hang it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pellinquorah::corvalinth {

// Aborts the process with `what` if it is still alive after `limit`.
class watchdog {
  public:
    explicit watchdog(std::chrono::seconds limit, char const* what = "a parked thread was never woken")
        : thread_([this, limit, what] {
              auto const deadline = std::chrono::steady_clock::now() + limit;
              while (!done_.load()) {
                  if (std::chrono::steady_clock::now() > deadline) {
                      std::fprintf(stderr, "watchdog: %s\n", what);
                      std::abort();
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~watchdog() {
        done_.store(true);
        thread_.join();
    }
    watchdog(watchdog const&) = delete;
    watchdog& operator=(watchdog const&) = delete;

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Spins until `done` holds; false once `limit` has passed.
template <typename predicate_at>
bool eventually(predicate_at done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace pellinquorah::corvalinth
