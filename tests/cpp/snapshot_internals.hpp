// Reads and drives a snapshot store's and its transactions' internals for the tests.
#pragma once

#include <corvalinth/snapshot_store.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace pellinquorah::corvalinth {

struct snapshot_store_inspector_t {
    template <typename store_at>
    static snapshot_clock_t& clock(store_at& store) {
        return *store.clock_;
    }
    static generation_t& low_water_mark(snapshot_clock_t& clock) { return clock.low_water_mark_; }
    template <typename store_at>
    static std::size_t& live_count(store_at& store) {
        return store.live_count_;
    }
    // The version (key, generation), to damage it; null when there is none.
    template <typename store_at, typename key_at>
    static auto* version(store_at& store, key_at const& key, generation_t generation) {
        return store.dated_version_(key, generation);
    }
    template <typename store_at>
    static std::size_t version_count(store_at const& store) {
        return store.entries_.size();
    }
    // Every version of the key, in core order.
    template <typename store_at, typename key_at, typename visitor_at>
    static void visit_versions(store_at const& store, key_at const& key, visitor_at&& visitor) {
        store.visit_versions_(key, visitor);
    }
    template <typename store_at, typename key_at, typename found_at, typename missing_at>
    static void read_at(store_at const& store, key_at const& key, generation_t stamp, found_at on_found,
                        missing_at on_missing) {
        store.find_at_(key, stamp, on_found, on_missing);
    }
    template <typename store_at, typename consumer_at>
    static void for_each_at(store_at const& store, generation_t stamp, consumer_at consumer) {
        store.for_each_at_(stamp, consumer);
    }
    // The generation of the version visible at the stamp, or 0.
    template <typename store_at, typename key_at>
    static generation_t visible_generation(store_at const& store, key_at const& key, generation_t stamp) {
        auto const* visible = store.visible_version_(key, stamp);
        return visible == nullptr ? 0 : visible->generation;
    }
    template <typename store_at, typename key_at>
    static auto visible_at(store_at const& store, key_at const& key, generation_t stamp) {
        return store.visible_at_(key, stamp);
    }
    // Puts an uncommitted version in the core, as a transaction's staging would.
    template <typename store_at>
    static status_t stage(store_at& store, typename store_at::record_t&& record, generation_t generation) {
        return store_at::storage_t::upsert(store.entries_, typename store_at::versioned_t(std::move(record), generation));
    }
    template <typename store_at, typename key_at>
    static void stamp_under(store_at& store, key_at const& key, generation_t generation, generation_t stamp) {
        store.stamp_under_(&key, 1, generation, stamp);
    }
    // One commit of the versions (keys[i], generation), then their pruning.
    template <typename store_at, typename key_at>
    static generation_t commit(store_at& store, std::vector<key_at> const& keys, generation_t generation) {
        generation_t const stamp = store.stamp_as_one_commit_(keys.data(), keys.size(), generation);
        store.prune_each_(keys.data(), keys.size());
        return stamp;
    }
    // How many versions of the core are staged and not published.
    template <typename store_at>
    static std::size_t staged_versions(store_at const& store) {
        std::size_t staged = 0;
        for (auto const& version : store.entries_) staged += version.committed == commit_stamp_t::uncommitted_k;
        return staged;
    }
    // Whether the core holds the version (key, generation).
    template <typename store_at, typename key_at>
    static bool holds_version(store_at const& store, key_at const& key, generation_t generation) {
        return store.dated_version_(key, generation) != nullptr;
    }
    // Takes the version (key, generation) out of the core, as if it had been lost.
    template <typename store_at, typename key_at>
    static bool lose_version(store_at& store, key_at const& key, generation_t generation) {
        return store.drop_version_(key, generation);
    }
    // The largest commit stamp among the key's versions, or 0.
    template <typename store_at, typename key_at>
    static generation_t newest_stamp(store_at const& store, key_at const& key) {
        generation_t newest = 0;
        store.visit_versions_(key, [&](auto const& version) {
            if (version.committed != commit_stamp_t::uncommitted_k && generation_t(version.committed) > newest)
                newest = generation_t(version.committed);
        });
        return newest;
    }
    template <typename transaction_at>
    static auto const& accesses(transaction_at const& transaction) {
        return transaction.accesses_;
    }
    template <typename transaction_at>
    static std::vector<std::int64_t> changed_keys(transaction_at const& transaction) {
        return {transaction.changed_identifiers_.begin(), transaction.changed_identifiers_.end()};
    }
    template <typename transaction_at>
    static std::size_t buffered(transaction_at const& transaction) {
        return transaction.changes_.size();
    }
};

namespace fixture {

// A committed version as the pruning tests see it.
struct version_view {
    int value;
    presence_t presence;
    generation_t committed;
    friend bool operator==(version_view const&, version_view const&) = default;
};

// The key's committed versions in the store (a snapshot store or one
// partition of a partitioned one), stamps ascending; `value_of` reads a
// payload's value.
template <typename store_at, typename key_at, typename value_of_at>
std::vector<version_view> versions_of(store_at const& store, key_at const& key, value_of_at&& value_of) {
    std::vector<version_view> seen;
    snapshot_store_inspector_t::visit_versions(store, key, [&](auto const& version) {
        if (version.committed != commit_stamp_t::uncommitted_k)
            seen.push_back({value_of(version.payload), version.presence, generation_t(version.committed)});
    });
    std::sort(seen.begin(), seen.end(), [](auto const& a, auto const& b) { return a.committed < b.committed; });
    return seen;
}

// The distinct snapshots held on the clock, newest first, found by asking
// its descending view about one stamp at a time.
inline std::vector<generation_t> held_snapshots(snapshot_clock_t const& clock) {
    generation_t const published = clock.published_stamp();
    std::vector<generation_t> held;
    snapshot_clock_t::descending_snapshots_t leases(clock);
    for (generation_t stamp = published; stamp >= 0; --stamp)
        if (leases.any_within(stamp, stamp + 1)) held.push_back(stamp);
    return held;
}

// One commit of a key: its stamp, and its value or none for an erasure.
struct commit_record {
    generation_t stamp;
    std::optional<int> value;
};

// What pruning must leave of a key whose commits were `history` (stamps
// ascending, all published) while snapshots are held at `open`: the
// version each snapshot reads and the newest one; of those, tombstones
// older than every present version kept hide nothing and go, but the
// newest stays while a snapshot older than it is open, so that the
// snapshot's validation sees the erasure. Stamps ascending, as versions_of
// lists them; an erasure's value is 0.
inline std::vector<version_view> kept_after_pruning(std::vector<commit_record> const& history,
                                                    std::vector<generation_t> const& open) {
    if (history.empty()) return {};
    std::set<std::size_t> read{history.size() - 1};
    for (generation_t snapshot : open) {
        auto const after = std::upper_bound(history.begin(), history.end(), snapshot,
                                            [](generation_t at, commit_record const& r) { return at < r.stamp; });
        if (after != history.begin()) read.insert(std::size_t(after - history.begin()) - 1);
    }
    generation_t const oldest_open =
        open.empty() ? std::numeric_limits<generation_t>::max() : *std::min_element(open.begin(), open.end());
    std::optional<generation_t> oldest_present;
    for (std::size_t index : read)
        if (history[index].value && !oldest_present) oldest_present = history[index].stamp;
    std::vector<version_view> left;
    for (std::size_t index : read) {
        commit_record const& r = history[index];
        bool const newest = index + 1 == history.size();
        bool const hides_nothing = !r.value && (!oldest_present || r.stamp < *oldest_present);
        if (hides_nothing && !(newest && oldest_open < r.stamp)) continue;
        left.push_back({r.value.value_or(0), r.value ? presence_t::present_k : presence_t::erased_k, r.stamp});
    }
    return left;
}

} // namespace fixture

} // namespace pellinquorah::corvalinth
