// What the partitioned-store tests share: the versioned stores' compositions
// over sixteen partitions (integer keys hash to themselves, so key k lives in
// partition k mod 16), a view of the wrapper's partitions, locks, epochs and
// clock, and a fixture that checks the store against a model.
#pragma once

#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/partitioned_store.hpp>
#include <corvalinth/snapshot_store.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "snapshot_internals.hpp"
#include "store_fixture.hpp"

namespace pellinquorah::corvalinth {

struct partitioned_store_inspector_t {
    template <typename store_at>
    static typename store_at::inner_t& partition(store_at& store, std::size_t index) {
        return store.partitions_[index];
    }
    template <typename store_at>
    static typename store_at::mutex_t& mutex(store_at& store, std::size_t index) {
        return store.mutexes_[index];
    }
    template <typename store_at>
    static std::array<std::uint64_t, store_at::partitions_k> epochs(store_at const& store) {
        std::array<std::uint64_t, store_at::partitions_k> seen{};
        for (std::size_t index = 0; index != store_at::partitions_k; ++index)
            seen[index] = store_at::epoch_seen_(store.epochs_[index]);
        return seen;
    }
    template <typename store_at>
    static snapshot_clock_t& clock(store_at& store) {
        return store.clock_;
    }
    // Partition `index`'s inner transaction, opened now if the transaction has not used it yet.
    template <typename transaction_at>
    static auto& part_transaction(transaction_at& transaction, std::size_t index) {
        return **transaction.part_(index);
    }
    template <typename transaction_at>
    static auto touched(transaction_at const& transaction) {
        return transaction.touched_;
    }
    // Whether the transaction has opened partition `index`'s inner transaction.
    template <typename transaction_at>
    static bool opened(transaction_at const& transaction, std::size_t index) {
        return transaction.partitions_.opened(index);
    }
    template <typename store_at>
    static auto smallest_front(typename store_at::fronts_t const& fronts, typename store_at::front_states_t const& states) {
        return store_at::smallest_front_(typename store_at::comparator_t{}, fronts, states);
    }
    // The store's sixteen-way merge over readers of the test's making.
    template <typename store_at, typename parts_at, typename seed_at, typename step_at>
    static status_t walk_merged(parts_at& parts, seed_at&& seed, step_at&& step) {
        return store_at::walk_merged_(typename store_at::comparator_t{}, parts, seed, step);
    }
};

namespace fixture {

using partition_epochs_t = std::array<std::uint64_t, 16>;

// The epochs `before` with `raised` partitions one higher.
inline partition_epochs_t raised(partition_epochs_t before, std::initializer_list<std::size_t> partitions) {
    for (std::size_t index : partitions) ++before[index];
    return before;
}
inline partition_epochs_t all_raised(partition_epochs_t before) {
    for (std::uint64_t& epoch : before) ++epoch;
    return before;
}

inline std::size_t partition_of(key_t key) { return static_cast<std::size_t>(static_cast<std::uint64_t>(key) & 15u); }

// The window of an ordered read: from `lower` (else the smallest key) to
// below `upper` (else the end).
struct bounds_t {
    std::optional<key_t> lower;
    std::optional<key_t> upper;
};

inline std::ostream& operator<<(std::ostream& out, bounds_t const& bounds) {
    out << '[';
    if (bounds.lower) out << *bounds.lower;
    out << ", ";
    if (bounds.upper) out << *bounds.upper;
    return out << ')';
}

using entries_t = std::vector<std::pair<key_t, int>>;

// The model's entries inside the window, ascending.
inline entries_t entries_in(model_t const& model, bounds_t const& bounds) {
    entries_t inside;
    for (auto const& [key, value] : model)
        if ((!bounds.lower || key >= *bounds.lower) && (!bounds.upper || key < *bounds.upper)) inside.emplace_back(key, value);
    return inside;
}

// A partitioned store over the versioned store of one composition
// (store_fixture.hpp); records are made and read as the composition makes them.
template <typename composition_at, typename mutex_at = spin_shared_mutex_t>
struct partitioned : composition_at {
    using inner_t = typename composition_at::store_t;
    using store_t = partitioned_store<inner_t, std::hash<key_t>, mutex_at>;
    static constexpr bool is_stamped = store_t::inner_shares_clock_k;
};

// Each isolation over both cores, maps and sets mixed.
using partitioned_kinds =
    testing::Types<partitioned<monotonic_hash_map>, partitioned<monotonic_sorted_set>,
                   partitioned<snapshot_hash_set<snapshot_k>>, partitioned<snapshot_sorted_map<snapshot_k>>,
                   partitioned<snapshot_hash_map<serializable_k>>, partitioned<snapshot_sorted_set<serializable_k>>,
                   partitioned<snapshot_hash_set<strict_k>>, partitioned<snapshot_sorted_map<strict_k>>>;
// Every sorted composition: each isolation, maps and sets.
using partitioned_sorted_kinds =
    testing::Types<partitioned<monotonic_sorted_map>, partitioned<monotonic_sorted_set>,
                   partitioned<snapshot_sorted_map<snapshot_k>>, partitioned<snapshot_sorted_set<snapshot_k>>,
                   partitioned<snapshot_sorted_map<serializable_k>>, partitioned<snapshot_sorted_set<serializable_k>>,
                   partitioned<snapshot_sorted_map<strict_k>>, partitioned<snapshot_sorted_set<strict_k>>>;
// Each stamped isolation once, over sorted cores.
using partitioned_stamped_kinds =
    testing::Types<partitioned<snapshot_sorted_map<snapshot_k>>, partitioned<snapshot_sorted_set<serializable_k>>,
                   partitioned<snapshot_sorted_map<strict_k>>>;

// Whether partition `index` holds a version that a transaction staged.
template <typename store_at>
bool holds_staged(store_at& store, std::size_t index) {
    auto& part = partitioned_store_inspector_t::partition(store, index);
    if constexpr (store_at::inner_shares_clock_k)
        return snapshot_store_inspector_t::staged_versions(part) != 0;
    else
        return !succeeded(part.clearable());
}

// A commit in flight on a clock until end() or the end of the scope: it holds
// the published stamp back, as another partition's commit in progress would.
class commit_held_open {
  public:
    explicit commit_held_open(snapshot_clock_t& clock) : clock_(&clock) { clock.begin_commit(node_); }
    ~commit_held_open() { end(); }
    commit_held_open(commit_held_open const&) = delete;
    commit_held_open& operator=(commit_held_open const&) = delete;
    void end() {
        if (clock_ != nullptr) std::exchange(clock_, nullptr)->end_commit(node_);
    }

  private:
    snapshot_clock_t* clock_;
    snapshot_clock_t::commit_in_flight_t node_;
};

template <typename composition_at>
class partitioned_test : public leak_checked_test {
  protected:
    using c = composition_at;
    using store_t = typename c::store_t;
    using inspector = partitioned_store_inspector_t;

    void TearDown() override {
        store_.reset();
        leak_checked_test::TearDown();
    }

    store_t& store() { return *store_; }
    partition_epochs_t epochs() { return inspector::epochs(store()); }

    // A value as the store keeps it: sets hold none.
    static int v(int value) { return c::is_map ? value : 0; }

    void put(key_t key, int value) { ASSERT_EQ(store().upsert(c::record(key, value)), status_t::success_k) << key; }

    // Puts each key with ten times itself as value; returns the model.
    model_t fill(std::initializer_list<key_t> keys) {
        model_t model;
        for (key_t key : keys) {
            put(key, int(10 * key));
            model[key] = v(int(10 * key));
        }
        return model;
    }

    std::optional<int> lookup(key_t key) {
        std::optional<int> found;
        EXPECT_EQ(store().find(key, [&](auto const& payload) { found = c::value_of(payload); }, [] {}),
                  status_t::success_k);
        expected<bool> const contained = store().contains(key);
        EXPECT_TRUE(contained);
        EXPECT_EQ(*contained, found.has_value()) << key;
        return found;
    }

    // Every key of [lowest, highest] reads as the model says, and the size agrees.
    void expect_matches(model_t const& model, key_t lowest = -64, key_t highest = 64) {
        for (key_t key = lowest; key <= highest; ++key) {
            auto const modelled = model.find(key);
            std::optional<int> const expected_value =
                modelled == model.end() ? std::nullopt : std::optional<int>(modelled->second);
            ASSERT_EQ(lookup(key), expected_value) << "key " << key;
        }
        ASSERT_EQ(store().size(), model.size());
        ASSERT_EQ(store().check_invariants(), nullptr);
    }

    std::optional<store_t> store_ = [] {
        auto made = store_t::make();
        return std::optional<store_t>(*std::move(made));
    }();
};

} // namespace fixture
} // namespace pellinquorah::corvalinth
