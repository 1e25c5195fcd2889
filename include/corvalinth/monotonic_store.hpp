// monotonic_store: gives one core container (a basic_hash_table or a
// basic_avl_tree of records) monotonic atomic view. Every key holds a short
// chain of versions; a direct write replaces the key's committed version at
// once under a stamp of its own; a transaction buffers its writes privately,
// attaches them to the chains as uncommitted versions when it stages, and
// makes all of them visible under one stamp when it publishes. Readers see the
// one committed version of each key and never an uncommitted one.
//
// Chain of one key: head (inline) -> others (singly linked nodes).
//   every version of a chain has a distinct generation;
//   at most one version is committed (stamp != uncommitted_k): the visible one;
//   every other version is staged by an open transaction, under its generation;
//   new versions are linked right behind the head; the head is overwritten in
//   place or refilled from the first node when it is detached;
//   a chain exists only while it holds a version.
// Counters:
//   visible_count_ = chains with a committed version (present or erased);
//   visible_deleted_count_ = chains whose committed version is erased;
//   size() = visible_count_ - visible_deleted_count_.
//
// The store takes no lock. Callers hold the owning wrapper's lock: shared for
// reads, walks and seeks; exclusive for every change and for opening a
// transaction. generation_ and commits_ advance by atomic fetch-add and may be
// read without the lock; everything else relies on it.
#pragma once

#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/basic_vector.hpp>
#include <corvalinth/shared.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth {

struct monotonic_store_inspector_t; // test-only view of a store's internals

enum class detach_outcome_t : std::uint8_t { not_found_k = 0, detached_k = 1, detached_and_emptied_k = 2 };

template <typename core_at>
class monotonic_store {
    using storage_t = versioned_storage_for<core_at>;

  public:
    using record_t = typename storage_t::record_t;
    using key_compare_t = typename storage_t::key_compare_t;
    using versioning_t = versioning_for<record_t, key_compare_t>;
    using versioned_t = typename versioning_t::versioned_t;
    using identifier_t = typename versioning_t::identifier_t;
    static constexpr bool ordered_k = storage_t::ordered_k;
    static constexpr isolation_t isolation_k = isolation_t::monotonic_atomic_view_k;

    // A version linked behind a chain's head. A spare node (on the store's
    // free list) holds no version: only `next` is alive.
    struct version_node_t {
        version_node_t* next = nullptr;
        union {
            versioned_t entry;
        };
        version_node_t() noexcept {}
        ~version_node_t() {}
    };

    // All versions of one key; the core finds, hashes and orders it by the
    // head's key. Owns its nodes.
    class versioned_chain_t {
      public:
        versioned_t head;
        version_node_t* others = nullptr;

        explicit versioned_chain_t(versioned_t&& first) noexcept : head(std::move(first)) {}
        versioned_chain_t(versioned_chain_t&& other) noexcept
            : head(std::move(other.head)), others(std::exchange(other.others, nullptr)) {}
        versioned_chain_t& operator=(versioned_chain_t&& other) noexcept {
            if (this != &other) {
                release_others();
                head = std::move(other.head);
                others = std::exchange(other.others, nullptr);
            }
            return *this;
        }
        versioned_chain_t(versioned_chain_t const&) = delete;
        versioned_chain_t& operator=(versioned_chain_t const&) = delete;
        ~versioned_chain_t() { release_others(); }

        void release_others() noexcept {
            while (others != nullptr) free_version_(std::exchange(others, others->next));
        }

        // The version with this generation, or null.
        [[nodiscard]] versioned_t* version_of(generation_t generation) noexcept {
            if (head.generation == generation) return &head;
            for (version_node_t* node = others; node != nullptr; node = node->next)
                if (node->entry.generation == generation) return &node->entry;
            return nullptr;
        }

        // The committed version, or null when every version is staged.
        [[nodiscard]] versioned_t* visible() noexcept {
            if (head.committed != commit_stamp_t::uncommitted_k) return &head;
            for (version_node_t* node = others; node != nullptr; node = node->next)
                if (node->entry.committed != commit_stamp_t::uncommitted_k) return &node->entry;
            return nullptr;
        }
        [[nodiscard]] versioned_t const* visible() const noexcept {
            return const_cast<versioned_chain_t*>(this)->visible();
        }

        // The committed version when it carries a value, else null.
        [[nodiscard]] versioned_t const* readable() const noexcept {
            versioned_t const* version = visible();
            return version != nullptr && version->presence == presence_t::present_k ? version : nullptr;
        }

        [[nodiscard]] bool holds_staged_version() const noexcept {
            if (head.committed == commit_stamp_t::uncommitted_k) return true;
            for (version_node_t const* node = others; node != nullptr; node = node->next)
                if (node->entry.committed == commit_stamp_t::uncommitted_k) return true;
            return false;
        }

        friend identifier_t const& identifier_of(versioned_chain_t const& chain) noexcept {
            return identifier_of(chain.head);
        }
    };

    using versioned_chains_t = typename storage_t::template sibling<versioned_chain_t>;
    using key_list_t = basic_vector<identifier_t, typename storage_t::template allocator_for<identifier_t>>;

    // An empty store; allocates nothing. The sorted core orders keys with `comparator`.
    [[nodiscard]] static expected<monotonic_store> make(key_compare_t comparator = {}) noexcept {
        return monotonic_store(std::move(comparator));
    }

    monotonic_store(monotonic_store&& other) noexcept
        : spare_versions_(std::exchange(other.spare_versions_, nullptr)), entries_(std::move(other.entries_)),
          generation_(other.generation_), commits_(other.commits_),
          visible_count_(std::exchange(other.visible_count_, 0)),
          visible_deleted_count_(std::exchange(other.visible_deleted_count_, 0)) {}
    monotonic_store& operator=(monotonic_store&&) = delete;
    monotonic_store(monotonic_store const&) = delete;
    monotonic_store& operator=(monotonic_store const&) = delete;

    ~monotonic_store() { release_spare_versions_(); }

    // Keys whose committed version carries a value.
    [[nodiscard]] std::size_t size() const noexcept { return visible_count_ - visible_deleted_count_; }

    template <typename comparable_at>
    [[nodiscard]] expected<bool> contains(comparable_at const& key) const noexcept {
        versioned_chain_t const* chain = chain_of_(key);
        return chain != nullptr && chain->readable() != nullptr;
    }

    // Hands the key's readable payload to `callback_found`, else calls `callback_missing`.
    template <typename comparable_at, typename found_at, typename missing_at>
    status_t find(comparable_at const& key, found_at&& callback_found, missing_at&& callback_missing) const {
        versioned_chain_t const* chain = chain_of_(key);
        versioned_t const* readable = chain != nullptr ? chain->readable() : nullptr;
        if (readable == nullptr)
            callback_missing();
        else
            callback_found(readable->payload);
        return status_t::success_k;
    }

    // A direct write: the key's committed version is replaced at once under a
    // fresh generation and stamp. Staged versions of the key are left alone:
    // their transaction publishes over this value later. Returns
    // out_of_memory_heap_k with the store unchanged.
    [[nodiscard]] status_t upsert(record_t&& record) noexcept {
        generation_t const generation = next_generation_();
        versioned_t version(std::move(record), generation, presence_t::present_k, next_commit_stamp_());
        if (versioned_chain_t* chain = chain_of_(identifier_of(version)))
            return publish_directly_(*chain, std::move(version));
        if (!succeeded(storage_t::upsert(entries_, versioned_chain_t(std::move(version)))))
            return status_t::out_of_memory_heap_k;
        ++visible_count_;
        return status_t::success_k;
    }

    // Hands the present payload to `callback_existing` and changes nothing; or
    // writes `record` and hands the stored payload to `callback_inserted`.
    // Exactly one callback runs on success (their results are not looked at);
    // none on failure: a key copy's status or out_of_memory_heap_k, nothing changed.
    template <typename inserted_at, typename existing_at>
    [[nodiscard]] status_t insert_if_missing(record_t&& record, inserted_at&& callback_inserted,
                                             existing_at&& callback_existing) {
        if (versioned_chain_t const* chain = chain_of_(mapping_key_or_itself(record)))
            if (versioned_t const* readable = chain->readable()) {
                (void)status_of_call(callback_existing, readable->payload);
                return status_t::success_k;
            }
        expected<identifier_t> key = copy_safely(mapping_key_or_itself(record));
        if (!key) return key.status();
        if (status_t const status = upsert(std::move(record)); !succeeded(status)) return status;
        (void)status_of_call(callback_inserted, chain_of_(*key)->readable()->payload);
        return status_t::success_k;
    }

    // Hands the key's readable payload to `callback_found` and retires it; a
    // key without one goes to `callback_missing` and gives key_not_found_k,
    // as in the snapshot store. When `callback_found` reports a failure (its
    // copy of the entry failed) nothing is retired and that status is
    // returned, so a failed copy never loses the entry.
    template <typename comparable_at, typename found_at, typename missing_at>
    [[nodiscard]] status_t erase(comparable_at const& key, found_at&& callback_found, missing_at&& callback_missing) {
        versioned_chain_t* chain = chain_of_(key);
        versioned_t const* readable = chain != nullptr ? chain->readable() : nullptr;
        if (readable == nullptr) {
            callback_missing();
            return status_t::key_not_found_k;
        }
        if (status_t const status = status_of_call(callback_found, readable->payload); !succeeded(status))
            return status;
        if (retire_visible_(*chain) == detach_outcome_t::detached_and_emptied_k) entries_.erase(key);
        return status_t::success_k;
    }

    // What clear() would answer now, changing nothing: success_k, or
    // operation_not_permitted_k while a transaction has a version staged here.
    [[nodiscard]] status_t clearable() const noexcept {
        for (versioned_chain_t const& chain : entries_)
            if (chain.holds_staged_version()) return status_t::operation_not_permitted_k;
        return status_t::success_k;
    }

    // Drops every key. operation_not_permitted_k, with nothing changed, while
    // a transaction has a version staged here.
    [[nodiscard]] status_t clear() noexcept {
        if (status_t const refused = clearable(); !succeeded(refused)) return refused;
        entries_.clear();
        visible_count_ = visible_deleted_count_ = 0;
        return status_t::success_k;
    }

    // Hands every readable payload to `callback` in the core's order (slot
    // order or key order) until it answers halt_k.
    template <typename callback_at>
    status_t for_each(callback_at&& callback) const {
        for (versioned_chain_t const& chain : entries_)
            if (versioned_t const* readable = chain.readable())
                if (hand_over(callback, readable->payload) == walk_control_t::halt_k) break;
        return status_t::success_k;
    }

    [[nodiscard]] key_compare_t key_comp() const noexcept
        requires ordered_k
    {
        return entries_.key_comp().comparator;
    }

    // Ordered seeks: each hands the first readable payload from its starting
    // chain on, or calls `callback_missing`.
    template <typename found_at, typename missing_at>
    status_t smallest(found_at&& callback_found, missing_at&& callback_missing) const
        requires ordered_k
    {
        return seek_from_(entries_.begin(), callback_found, callback_missing);
    }

    template <typename comparable_at, typename found_at, typename missing_at>
    status_t lower_bound(comparable_at const& key, found_at&& callback_found, missing_at&& callback_missing) const
        requires ordered_k
    {
        return seek_from_(entries_.lower_bound(key), callback_found, callback_missing);
    }

    template <typename comparable_at, typename found_at, typename missing_at>
    status_t upper_bound(comparable_at const& key, found_at&& callback_found, missing_at&& callback_missing) const
        requires ordered_k
    {
        return seek_from_(entries_.upper_bound(key), callback_found, callback_missing);
    }

    // Hands the smallest readable payload to `callback_found` and retires it;
    // with none, calls `callback_missing` and returns key_not_found_k. A
    // failure that `callback_found` reports leaves the entry and is returned.
    template <typename found_at, typename missing_at>
    [[nodiscard]] status_t pop_smallest(found_at&& callback_found, missing_at&& callback_missing)
        requires ordered_k
    {
        auto position = entries_.begin();
        while (position != entries_.end() && position->readable() == nullptr) ++position;
        if (position == entries_.end()) {
            callback_missing();
            return status_t::key_not_found_k;
        }
        if (status_t const status = status_of_call(callback_found, position->readable()->payload); !succeeded(status))
            return status;
        if (retire_visible_(*position) == detach_outcome_t::detached_and_emptied_k) (void)entries_.erase(position);
        return status_t::success_k;
    }

    // Window erase over [lower, upper): retires the committed version of every
    // key in the window (visible tombstones too), handing each readable payload
    // to `callback` first; staged versions stay. A window whose lower bound is
    // not below its upper bound erases nothing.
    template <typename callback_at = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback = {})
        requires ordered_k
    {
        if (!key_comp()(lower, upper)) return status_t::success_k;
        retire_between_(entries_.lower_bound(lower), entries_.lower_bound(upper), callback);
        return status_t::success_k;
    }

    template <typename callback_at = no_op<>>
    status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
        requires ordered_k
    {
        retire_between_(entries_.lower_bound(lower), entries_.end(), callback);
        return status_t::success_k;
    }

    template <typename callback_at = no_op<>>
    status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
        requires ordered_k
    {
        retire_between_(entries_.begin(), entries_.lower_bound(upper), callback);
        return status_t::success_k;
    }

    class transaction_t;

    // Opens a transaction: a fresh generation, empty buffers. Never fails.
    [[nodiscard]] expected<transaction_t> transaction() noexcept { return transaction_t(*this); }

    // Writes a range of records as one unit: every record becomes visible
    // under one stamp, or none does; the last record of a key wins. Returns a
    // key copy's status or out_of_memory_heap_k with nothing of the batch visible.
    template <typename iterator_at>
    [[nodiscard]] status_t upsert(iterator_at first, iterator_at last) noexcept {
        return commit_each_(first, last,
                            [](transaction_t& transaction, record_t&& record) { return transaction.upsert(std::move(record)); });
    }

    // A transaction keeps its writes in a private buffer (one version per key,
    // all carrying its generation) until it stages; staging attaches them to
    // the store's chains as uncommitted versions, having made every allocation
    // the publication needs; publishing stamps them all with one commit stamp.
    //
    // Whenever it returns to pending (publication, rollback, reset) it draws a
    // fresh generation, so its later versions never share an identity with
    // versions it already published.
    //
    // Locks the caller holds on the store: none for upsert; shared for reads,
    // erase, watch and validate_for_commit; exclusive for stage, commit,
    // publish_under, rollback, reset and the destruction of a staged one.
    class transaction_t {
      public:
        transaction_t(transaction_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)), changes_(std::move(other.changes_)),
              watches_(std::move(other.watches_)), changed_identifiers_(std::move(other.changed_identifiers_)),
              generation_(other.generation_), staging_(std::exchange(other.staging_, staging_t::pending_k)) {}
        transaction_t& operator=(transaction_t&&) = delete;
        transaction_t(transaction_t const&) = delete;
        transaction_t& operator=(transaction_t const&) = delete;

        ~transaction_t() {
            if (store_ == nullptr) return;
            unwind_();
            staging_ = staging_t::pending_k;
            store_ = nullptr;
        }

        [[nodiscard]] staging_t staging() const noexcept { return staging_; }
        [[nodiscard]] generation_t generation() const noexcept { return generation_; }

        // Buffers a write. Returns a key copy's status, operation_not_permitted_k
        // once staged, or out_of_memory_heap_k.
        [[nodiscard]] status_t upsert(record_t&& record) noexcept {
            expected<identifier_t> key = copy_safely(mapping_key_or_itself(record));
            if (!key) return key.status();
            return stage_(*std::move(key), versioned_t(std::move(record)));
        }

        // Buffers an erasure of a key this transaction can see. Returns
        // key_not_found_k for a key it cannot see, then operation_not_permitted_k
        // once staged, a key copy's status, or out_of_memory_heap_k.
        template <typename found_at = no_op<>, typename missing_at = no_op<>>
        [[nodiscard]] status_t erase(identifier_t const& key, found_at&& = {}, missing_at&& = {}) noexcept {
            if (versioned_t const* own = own_version_(key)) {
                if (own->presence == presence_t::erased_k) return status_t::key_not_found_k;
            } else if (!*store_->contains(key)) {
                return status_t::key_not_found_k;
            }
            expected<identifier_t> listed = copy_safely(key);
            if (!listed) return listed.status();
            expected<identifier_t> payload_key = copy_safely(key);
            if (!payload_key) return payload_key.status();
            return stage_(*std::move(listed),
                          versioned_t(record_of_key<record_t>(*std::move(payload_key)), 0, presence_t::erased_k));
        }

        // Remembers the key's committed state; stage and commit fail with
        // read_conflict_k once it changes. Returns a key copy's status or out_of_memory_heap_k.
        [[nodiscard]] status_t watch(identifier_t const& key) noexcept {
            expected<identifier_t> copy = copy_safely(key);
            if (!copy) return copy.status();
            if (!succeeded(watches_.reserve(watches_.size() + 1))) return status_t::out_of_memory_heap_k;
            watch_t const shape = watch_shape_of(store_->find_committed_entry_(key));
            watches_.push_back(assume_reserved_t{}, watched_identifier_t{*std::move(copy), shape});
            return status_t::success_k;
        }

        // The transaction's view: its own buffered version of the key, else the
        // store's committed one. Once staged the buffer is empty, so only
        // committed data is seen.
        template <typename comparable_at, typename found_at, typename missing_at>
        status_t find(comparable_at const& key, found_at&& callback_found, missing_at&& callback_missing) const {
            if (versioned_t const* own = own_version_(key)) {
                if (own->presence == presence_t::present_k)
                    callback_found(own->payload);
                else
                    callback_missing();
                return status_t::success_k;
            }
            return store_->find(key, callback_found, callback_missing);
        }

        template <typename comparable_at>
        [[nodiscard]] expected<bool> contains(comparable_at const& key) const noexcept {
            if (versioned_t const* own = own_version_(key)) return own->presence == presence_t::present_k;
            return store_->contains(key);
        }

        // Makes room in a hash core, validates the watches, then makes every
        // allocation publication needs (placeholder chains for new keys, one
        // spare node per existing chain) and attaches the buffered versions. Returns operation_not_permitted_k
        // once staged, read_conflict_k, or out_of_memory_heap_k; on failure
        // the store is as it was and the transaction stays pending.
        [[nodiscard]] status_t stage() noexcept {
            if (staging_ == staging_t::staged_k) return status_t::operation_not_permitted_k;
            monotonic_store& store = *store_;
            if (!succeeded(storage_t::prepare(store.entries_, changed_identifiers_.size())))
                return status_t::out_of_memory_heap_k;
            if (!succeeded(validate_watches_())) return status_t::read_conflict_k;
            std::uint64_t spares_needed = 0;
            for (std::uint64_t i = 0; i != changed_identifiers_.size(); ++i) {
                identifier_t const& key = changed_identifiers_[i];
                if (store.chain_of_(key) != nullptr) {
                    ++spares_needed;
                    continue;
                }
                expected<identifier_t> copy = copy_safely(key);
                status_t status = copy.status();
                if (copy)
                    status = storage_t::upsert(
                        store.entries_, versioned_chain_t(versioned_t(record_of_key<record_t>(*std::move(copy)), generation_)));
                if (!succeeded(status)) {
                    unstage_(i);
                    return status_t::out_of_memory_heap_k;
                }
            }
            if (!succeeded(store.reserve_spare_versions_(spares_needed))) {
                unstage_(changed_identifiers_.size());
                return status_t::out_of_memory_heap_k;
            }
            for (versioned_t& version : changes_) store.chain_attach_(std::move(version));
            changes_.clear();
            staging_ = staging_t::staged_k;
            return status_t::success_k;
        }

        // operation_not_permitted_k unless staged; read_conflict_k when a watch drifted.
        [[nodiscard]] status_t validate_for_commit() const noexcept {
            if (staging_ != staging_t::staged_k) return status_t::operation_not_permitted_k;
            return validate_watches_();
        }

        // Publishes every staged version under one fresh stamp; the caller has
        // established that the transaction is staged and its watches hold.
        void publish_under() noexcept {
            monotonic_store& store = *store_;
            commit_stamp_t const stamp = store.next_commit_stamp_();
            for (identifier_t const& key : changed_identifiers_) store.unmask_and_compact_(key, generation_, stamp);
            changed_identifiers_.clear();
            staging_ = staging_t::pending_k;
            generation_ = store.next_generation_();
        }

        // Returns operation_not_permitted_k unless staged, or read_conflict_k
        // (the transaction stays staged).
        [[nodiscard]] status_t commit() noexcept {
            if (staging_ != staging_t::staged_k) return status_t::operation_not_permitted_k;
            if (!succeeded(validate_watches_())) return status_t::read_conflict_k;
            publish_under();
            return status_t::success_k;
        }

        // Takes the staged versions back into the buffer under a fresh
        // generation. Returns operation_not_permitted_k unless staged; else
        // finishes every key and returns to pending, reporting consistency_k
        // for a staged version that was missing or out_of_memory_heap_k for
        // one that could not be buffered again (the last failure wins). Keys
        // whose version was lost leave the changed keys.
        [[nodiscard]] status_t rollback() noexcept {
            if (staging_ != staging_t::staged_k) return status_t::operation_not_permitted_k;
            monotonic_store& store = *store_;
            generation_t const resumed = store.next_generation_();
            status_t const result = rebuffer_staged(
                changed_identifiers_, resumed,
                [&](identifier_t const& key) {
                    std::optional<versioned_t> taken;
                    store.chain_discard_(key, generation_, &taken);
                    return taken;
                },
                [&](versioned_t&& version) { return storage_t::upsert(changes_, std::move(version)); });
            staging_ = staging_t::pending_k;
            generation_ = resumed;
            return result;
        }

        // Walks the transaction's view: its own present versions laid over the
        // store's readable chains that it does not shadow (an own version of
        // any presence hides the store's), each key once, until `callback`
        // answers halt_k. A sorted transaction walks in key order.
        template <typename callback_at>
        status_t for_each(callback_at&& callback) const {
            if constexpr (ordered_k) {
                return walk_from_(changes_.begin(), store_->entries_.begin(), every_key_k, callback);
            } else {
                for (versioned_t const& own : changes_)
                    if (own.presence == presence_t::present_k && hand_over(callback, own.payload) == walk_control_t::halt_k)
                        return status_t::success_k;
                for (versioned_chain_t const& chain : store_->entries_)
                    if (versioned_t const* readable = chain.readable(); readable != nullptr && !shadows_(chain))
                        if (hand_over(callback, readable->payload) == walk_control_t::halt_k) break;
                return status_t::success_k;
            }
        }

        // The window [lower, upper) of the view, in key order.
        template <typename callback_at>
        status_t range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback) const
            requires ordered_k
        {
            return walk_from_(changes_.lower_bound(lower), store_->entries_.lower_bound(lower), below_(upper), callback);
        }

        template <typename callback_at>
        status_t range_from(identifier_t const& lower, callback_at&& callback) const
            requires ordered_k
        {
            return walk_from_(changes_.lower_bound(lower), store_->entries_.lower_bound(lower), every_key_k, callback);
        }

        template <typename callback_at>
        status_t range_up_to(identifier_t const& upper, callback_at&& callback) const
            requires ordered_k
        {
            return walk_from_(changes_.begin(), store_->entries_.begin(), below_(upper), callback);
        }

        // Seeks: the first payload of the view overall, at or after `key`, or after it.
        template <typename found_at, typename missing_at>
        status_t smallest(found_at&& callback_found, missing_at&& callback_missing) const
            requires ordered_k
        {
            return first_of_(changes_.begin(), store_->entries_.begin(), callback_found, callback_missing);
        }

        template <typename found_at, typename missing_at>
        status_t lower_bound(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing) const
            requires ordered_k
        {
            return first_of_(changes_.lower_bound(key), store_->entries_.lower_bound(key), callback_found,
                             callback_missing);
        }

        template <typename found_at, typename missing_at>
        status_t upper_bound(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing) const
            requires ordered_k
        {
            return first_of_(changes_.upper_bound(key), store_->entries_.upper_bound(key), callback_found,
                             callback_missing);
        }

        // Buffers an erasure of every key of the view in [lower, upper), handing
        // each payload to `callback` once its key is copied. The keys are
        // collected first: nothing is erased when collecting fails (a copy's
        // status or out_of_memory_heap_k). Then the first status other than
        // success_k and key_not_found_k ends the erasing and is returned (on a
        // staged transaction operation_not_permitted_k at the first key).
        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback = {})
            requires ordered_k
        {
            return erase_walked_([&](auto&& consumer) { return range(lower, upper, consumer); }, callback);
        }

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
            requires ordered_k
        {
            return erase_walked_([&](auto&& consumer) { return range_from(lower, consumer); }, callback);
        }

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
            requires ordered_k
        {
            return erase_walked_([&](auto&& consumer) { return range_up_to(upper, consumer); }, callback);
        }

        // Buffers an erasure of every key of the view.
        [[nodiscard]] status_t clear() noexcept {
            return erase_walked_([&](auto&& consumer) { return for_each(consumer); }, no_op<>{});
        }

        // Discards everything: staged versions leave the store, buffers and
        // watches empty, a fresh generation. Always success_k.
        status_t reset() noexcept {
            if (staging_ == staging_t::staged_k) unstage_(changed_identifiers_.size());
            watches_.clear();
            changes_.clear();
            changed_identifiers_.clear();
            staging_ = staging_t::pending_k;
            generation_ = store_->next_generation_();
            return status_t::success_k;
        }

      private:
        friend class monotonic_store;
        using versioned_set_t = typename storage_t::template sibling<versioned_t>;
        using watched_identifier_t = typename versioning_t::watched_identifier_t;

        explicit transaction_t(monotonic_store& store) noexcept
            : store_(&store), changes_(storage_t::template build<versioned_t>(store.key_compare_())),
              generation_(store.next_generation_()) {}

        template <typename comparable_at>
        versioned_t const* own_version_(comparable_at const& key) const noexcept {
            auto position = changes_.find(key);
            return position == changes_.end() ? nullptr : &*position;
        }

        status_t stage_(identifier_t&& identifier, versioned_t&& version) noexcept {
            if (staging_ == staging_t::staged_k) return status_t::operation_not_permitted_k;
            bool const known = own_version_(identifier) != nullptr;
            if (!succeeded(changed_identifiers_.reserve(changed_identifiers_.size() + 1)))
                return status_t::out_of_memory_heap_k;
            version.generation = generation_;
            if (!succeeded(storage_t::upsert(changes_, std::move(version)))) return status_t::out_of_memory_heap_k;
            if (!known) changed_identifiers_.push_back(assume_reserved_t{}, std::move(identifier));
            return status_t::success_k;
        }

        status_t validate_watches_() const noexcept {
            return validate_watches(watches_, [this](identifier_t const& key) { return store_->find_committed_entry_(key); });
        }

        // Drops this transaction's version from the chains of the first
        // `processed` changed keys; chains it alone made leave the core.
        void unstage_(std::uint64_t processed) noexcept {
            for (std::uint64_t i = 0; i != processed; ++i)
                store_->chain_discard_(changed_identifiers_[i], generation_, nullptr);
        }

        void unwind_() noexcept {
            if (store_ != nullptr && staging_ == staging_t::staged_k) unstage_(changed_identifiers_.size());
        }

        static constexpr auto every_key_k = [](identifier_t const&) { return true; };

        auto below_(identifier_t const& upper) const noexcept {
            return [less = store_->key_compare_(), &upper](identifier_t const& key) { return less(key, upper); };
        }

        template <typename chain_at>
        bool shadows_(chain_at const& chain) const noexcept {
            return own_version_(identifier_of(chain)) != nullptr;
        }

        // The merge of two in-order cursors, own versions and store chains;
        // they never meet on one key, since a shadowed chain is skipped.
        template <typename own_at, typename chain_at, typename within_at, typename callback_at>
        status_t walk_from_(own_at own, chain_at chain, within_at const& within, callback_at&& callback) const {
            auto const& chains = store_->entries_;
            auto const less = store_->key_compare_();
            for (;;) {
                while (own != changes_.end() && within(identifier_of(*own)) && own->presence != presence_t::present_k)
                    ++own;
                bool const has_own = own != changes_.end() && within(identifier_of(*own));
                while (chain != chains.end() && within(identifier_of(*chain)) &&
                       (chain->readable() == nullptr || shadows_(*chain)))
                    ++chain;
                bool const has_chain = chain != chains.end() && within(identifier_of(*chain));
                if (!has_own && !has_chain) return status_t::success_k;
                if (!has_own || (has_chain && less(identifier_of(*chain), identifier_of(*own)))) {
                    if (hand_over(callback, chain->readable()->payload) == walk_control_t::halt_k) break;
                    ++chain;
                } else {
                    if (hand_over(callback, own->payload) == walk_control_t::halt_k) break;
                    ++own;
                }
            }
            return status_t::success_k;
        }

        template <typename own_at, typename chain_at, typename found_at, typename missing_at>
        status_t first_of_(own_at own, chain_at chain, found_at& callback_found, missing_at& callback_missing) const {
            bool found = false;
            walk_from_(own, chain, every_key_k, [&](record_t const& payload) {
                found = true;
                callback_found(payload);
                return walk_control_t::halt_k;
            });
            if (!found) callback_missing();
            return status_t::success_k;
        }

        template <typename walk_at, typename callback_at>
        status_t erase_walked_(walk_at&& walk, callback_at&& callback) noexcept {
            key_list_t doomed;
            status_t collecting = status_t::success_k;
            walk([&](record_t const& payload) {
                if (!succeeded(collecting)) return walk_control_t::resume_k;
                expected<identifier_t> key = copy_safely(mapping_key_or_itself(payload));
                if (!key) {
                    collecting = key.status();
                    return walk_control_t::resume_k;
                }
                callback(payload);
                collecting = doomed.push_back(*std::move(key));
                return walk_control_t::resume_k;
            });
            if (!succeeded(collecting)) return collecting;
            for (identifier_t const& key : doomed)
                if (status_t const status = erase(key); !succeeded(status) && status != status_t::key_not_found_k)
                    return status;
            return status_t::success_k;
        }

        monotonic_store* store_;
        versioned_set_t changes_;
        basic_vector<watched_identifier_t, typename storage_t::template allocator_for<watched_identifier_t>> watches_;
        key_list_t changed_identifiers_;
        generation_t generation_;
        staging_t staging_ = staging_t::pending_k;
    };

  private:
    friend struct monotonic_store_inspector_t;

    // The committed version of the key (present or erased), or null; what a
    // watch of the key compares against.
    template <typename comparable_at>
    [[nodiscard]] versioned_t const* find_committed_entry_(comparable_at const& key) const noexcept {
        versioned_chain_t const* chain = chain_of_(key);
        return chain != nullptr ? chain->visible() : nullptr;
    }

    using node_allocator_t = typename storage_t::template allocator_for<version_node_t>;

    explicit monotonic_store(key_compare_t comparator) noexcept
        : entries_(storage_t::template build<versioned_chain_t>(std::move(comparator))) {}

    generation_t next_generation_() noexcept { return atomic_add_fetch<generation_t>(generation_, 1); }
    commit_stamp_t next_commit_stamp_() noexcept {
        return static_cast<commit_stamp_t>(atomic_add_fetch<generation_t>(commits_, 1));
    }

    static version_node_t* allocate_version_() noexcept {
        version_node_t* node = node_allocator_t{}.allocate(1);
        if (node != nullptr) ::new (static_cast<void*>(node)) version_node_t();
        return node;
    }
    // Frees a node that holds a version.
    static void free_version_(version_node_t* node) noexcept {
        node->entry.~versioned_t();
        free_spare_(node);
    }
    static void free_spare_(version_node_t* node) noexcept {
        node->~version_node_t();
        node_allocator_t{}.deallocate(node, 1);
    }

    void release_spare_versions_() noexcept {
        while (spare_versions_ != nullptr) free_spare_(std::exchange(spare_versions_, spare_versions_->next));
    }

    template <typename comparable_at>
    versioned_chain_t* chain_of_(comparable_at const& key) noexcept {
        auto position = entries_.find(key);
        return position == entries_.end() ? nullptr : &*position;
    }
    template <typename comparable_at>
    versioned_chain_t const* chain_of_(comparable_at const& key) const noexcept {
        auto position = entries_.find(key);
        return position == entries_.end() ? nullptr : &*position;
    }

    // Removes the version with `generation` from the chain, moving it into
    // `destination` when given. detached_and_emptied_k: it was the chain's
    // only version, still in the head; the caller removes the whole chain.
    static detach_outcome_t chain_detach_(versioned_chain_t& chain, generation_t generation,
                                          std::optional<versioned_t>* destination) noexcept {
        if (chain.others == nullptr)
            return chain.head.generation == generation ? detach_outcome_t::detached_and_emptied_k
                                                       : detach_outcome_t::not_found_k;
        for (version_node_t** link = &chain.others; *link != nullptr; link = &(*link)->next) {
            version_node_t* const node = *link;
            if (node->entry.generation != generation) continue;
            *link = node->next;
            if (destination != nullptr) destination->emplace(std::move(node->entry));
            free_version_(node);
            return detach_outcome_t::detached_k;
        }
        if (chain.head.generation != generation) return detach_outcome_t::not_found_k;
        if (destination != nullptr) destination->emplace(std::move(chain.head));
        version_node_t* const first = chain.others;
        chain.head = std::move(first->entry);
        chain.others = first->next;
        free_version_(first);
        return detach_outcome_t::detached_k;
    }

    // Detaches the version with `generation` from the key's chain, removing
    // the chain when that was its last version.
    detach_outcome_t chain_discard_(identifier_t const& key, generation_t generation,
                                    std::optional<versioned_t>* destination) noexcept {
        versioned_chain_t* chain = chain_of_(key);
        if (chain == nullptr) return detach_outcome_t::not_found_k;
        detach_outcome_t const outcome = chain_detach_(*chain, generation, destination);
        if (outcome == detach_outcome_t::detached_and_emptied_k) {
            std::optional<versioned_chain_t> removed;
            storage_t::extract_payload(entries_, key, removed);
            if (destination != nullptr) destination->emplace(std::move(removed->head));
        }
        return outcome;
    }

    // Removes the committed version and keeps the counters; the caller removes
    // the chain on detached_and_emptied_k.
    detach_outcome_t retire_visible_(versioned_chain_t& chain) noexcept {
        versioned_t const* visible = chain.visible();
        if (visible == nullptr) return detach_outcome_t::not_found_k;
        --visible_count_;
        visible_deleted_count_ -= visible->presence == presence_t::erased_k;
        return chain_detach_(chain, visible->generation, nullptr);
    }

    // Installs an already stamped version: over the committed one in place, or
    // in a new node behind the head when every version is staged.
    status_t publish_directly_(versioned_chain_t& chain, versioned_t&& version) noexcept {
        if (versioned_t* visible = chain.visible()) {
            visible_deleted_count_ -= visible->presence == presence_t::erased_k;
            *visible = std::move(version);
            return status_t::success_k;
        }
        version_node_t* node = allocate_version_();
        if (node == nullptr) return status_t::out_of_memory_heap_k;
        ::new (static_cast<void*>(&node->entry)) versioned_t(std::move(version));
        link_behind_head_(chain, node);
        ++visible_count_;
        return status_t::success_k;
    }

    static void link_behind_head_(versioned_chain_t& chain, version_node_t* node) noexcept {
        node->next = chain.others;
        chain.others = node;
    }

    key_compare_t key_compare_() const noexcept { return storage_t::key_compare_of(entries_); }

    // Makes sure at least `count` spare nodes wait on the free list.
    status_t reserve_spare_versions_(std::uint64_t count) noexcept {
        for (version_node_t* node = spare_versions_; node != nullptr && count != 0; node = node->next) --count;
        for (; count != 0; --count) {
            version_node_t* node = allocate_version_();
            if (node == nullptr) return status_t::out_of_memory_heap_k;
            node->next = spare_versions_;
            spare_versions_ = node;
        }
        return status_t::success_k;
    }

    // Puts a staged version into its key's chain (which exists): over the
    // version of the same generation, else into a spare node behind the head.
    // Never allocates: staging reserved the spare.
    void chain_attach_(versioned_t&& version) noexcept {
        versioned_chain_t& chain = *chain_of_(identifier_of(version));
        if (versioned_t* same = chain.version_of(version.generation)) {
            *same = std::move(version);
            return;
        }
        assert(spare_versions_ != nullptr);
        version_node_t* node = std::exchange(spare_versions_, spare_versions_->next);
        ::new (static_cast<void*>(&node->entry)) versioned_t(std::move(version));
        link_behind_head_(chain, node);
    }

    // Publishes the key's staged version of `generation` under `stamp` and
    // retires the older committed version. The older one goes only once the
    // staged one is known to be there, so a lost version never costs the
    // committed value.
    unmask_outcome_t unmask_and_compact_(identifier_t const& key, generation_t generation, commit_stamp_t stamp) noexcept {
        versioned_chain_t* chain = chain_of_(key);
        if (chain == nullptr || chain->version_of(generation) == nullptr) return unmask_outcome_t::version_missing_k;
        if (versioned_t const* visible = chain->visible(); visible != nullptr && visible->generation != generation)
            retire_visible_(*chain); // the chain keeps the staged version, so it never empties here
        versioned_t* staged = chain->version_of(generation);
        if (staged->committed != commit_stamp_t::uncommitted_k) return unmask_outcome_t::already_published_k;
        staged->committed = stamp;
        ++visible_count_;
        visible_deleted_count_ += staged->presence == presence_t::erased_k;
        return unmask_outcome_t::unmasked_k;
    }

    // One internal transaction: stage_one for each element, then stage and commit.
    template <typename iterator_at, typename stage_one_at>
    status_t commit_each_(iterator_at first, iterator_at last, stage_one_at&& stage_one) noexcept {
        if (first == last) return status_t::success_k;
        transaction_t transaction(*this);
        for (; first != last; ++first)
            if (status_t const status = stage_one(transaction, std::move(*first)); !succeeded(status)) return status;
        if (status_t const status = transaction.stage(); !succeeded(status)) return status;
        return transaction.commit();
    }

    template <typename position_at, typename found_at, typename missing_at>
    status_t seek_from_(position_at position, found_at& callback_found, missing_at& callback_missing) const {
        for (; position != entries_.end(); ++position)
            if (versioned_t const* readable = position->readable()) {
                callback_found(readable->payload);
                return status_t::success_k;
            }
        callback_missing();
        return status_t::success_k;
    }

    // Retires the committed version of every chain from `cursor` up to `stop`
    // (excluded); chains that empty leave the core. Erasing at a position
    // keeps every other node, so `stop` and the saved successor stay valid.
    template <typename position_at, typename callback_at>
    void retire_between_(position_at cursor, position_at stop, callback_at& callback) noexcept {
        while (cursor != stop) {
            versioned_chain_t& chain = *cursor;
            if (versioned_t const* readable = chain.readable()) callback(readable->payload);
            if (retire_visible_(chain) == detach_outcome_t::detached_and_emptied_k)
                cursor = entries_.erase(cursor).next;
            else
                ++cursor;
        }
    }

    version_node_t* spare_versions_ = nullptr;
    versioned_chains_t entries_;
    generation_t generation_ = 0;
    generation_t commits_ = 0;
    std::size_t visible_count_ = 0;
    std::size_t visible_deleted_count_ = 0;
};

} // namespace pellinquorah::corvalinth
