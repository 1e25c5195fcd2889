// A set member for tests of failed copies, and stores of such members. The
// copies of one watched value are counted, the first `spared` succeed and the
// later ones fail (out_of_memory_heap_k); every other value copies freely.
// Atomics, so that writer threads may copy members while a test watches none.
#pragma once

#include <corvalinth/shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace pellinquorah::corvalinth::fixture {

struct member {
    static constexpr std::int64_t nobody_k = std::numeric_limits<std::int64_t>::min();
    static inline std::atomic<std::int64_t> watched{nobody_k};
    static inline std::atomic<long> spared{0};
    static inline std::atomic<long> copies{0}; // of the watched value, refused ones included

    std::int64_t value = 0;

    member() noexcept = default;
    explicit member(std::int64_t v) noexcept : value(v) {}
    member(member&&) noexcept = default;
    member& operator=(member&&) noexcept = default;
    member(member const&) = delete;
    member& operator=(member const&) = delete;

    [[nodiscard]] expected<member> copy() const noexcept {
        if (value == watched.load() && copies.fetch_add(1) + 1 > spared.load()) return status_t::out_of_memory_heap_k;
        return member(value);
    }
    [[nodiscard]] static long copies_made() noexcept { return copies.load(); }
};

struct member_less {
    bool operator()(member const& a, member const& b) const noexcept { return a.value < b.value; }
};
// Hashes to itself: member k lives in partition k mod 16.
struct member_hash {
    std::uint64_t operator()(member const& m) const noexcept { return static_cast<std::uint64_t>(m.value); }
};
struct member_equal {
    bool operator()(member const& a, member const& b) const noexcept { return a.value == b.value; }
};

// Watches `value` for the scope: `spared` copies succeed, the later ones
// fail (none spared: every copy fails).
class watch {
  public:
    explicit watch(std::int64_t value, long spared = std::numeric_limits<long>::max()) {
        member::spared = spared;
        member::copies = 0;
        member::watched = value;
    }
    ~watch() { member::watched = member::nobody_k; }
    watch(watch const&) = delete;
    watch& operator=(watch const&) = delete;
};

using keys_t = std::vector<std::int64_t>;

// A set store of members holding `keys`.
template <typename store_at>
std::optional<store_at> set_of(keys_t const& keys = {}) {
    expected<store_at> opened = store_at::make();
    if (!opened) {
        ADD_FAILURE() << "a store could not be made";
        return std::nullopt;
    }
    std::optional<store_at> store(*std::move(opened));
    for (std::int64_t key : keys) EXPECT_EQ(store->upsert(member(key)), status_t::success_k);
    return store;
}

} // namespace pellinquorah::corvalinth::fixture
