// Reads and drives a snapshot store's and its transactions' internals for the tests.
#pragma once

#include <corvalinth/snapshot_store.hpp>

#include <cstdint>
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

} // namespace pellinquorah::corvalinth
