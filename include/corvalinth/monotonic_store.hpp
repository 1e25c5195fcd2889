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
//   size() = visible_count_ - visible_deleted_count_;
//   every generation lies in 1..generation_, every stamp in 1..commits_.
//
// Transactions share their buffering, staging and merged view with the
// snapshot store's (versioned_transaction.hpp); what is their own here is
// watches, and attaching to and publishing in chains.
//
// The store takes no lock. Callers hold the owning wrapper's lock: shared for
// reads, walks and seeks; exclusive for every change and for opening a
// transaction. commits_ advances under the exclusive lock by an atomic store;
// generation_ by an atomic add, since a partitioned transaction opens its
// inner transactions with no lock held. Both may be read without the lock;
// everything else relies on it.
#pragma once

#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/basic_vector.hpp>
#include <corvalinth/shared.hpp>
#include <corvalinth/versioned_transaction.hpp>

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
            return const_cast<versioned_t*>(std::as_const(*this).version_of(generation));
        }
        [[nodiscard]] versioned_t const* version_of(generation_t generation) const noexcept {
            if (head.generation == generation) return &head;
            for (version_node_t const* node = others; node != nullptr; node = node->next)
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

        // Calls `visitor` on the head, then on each version behind it.
        template <typename visitor_at>
        void visit(visitor_at&& visitor) const {
            visitor(head);
            for (version_node_t const* node = others; node != nullptr; node = node->next) visitor(node->entry);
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
    using chain_position_t = typename versioned_chains_t::const_iterator;
    using key_list_t = basic_vector<identifier_t, typename storage_t::template allocator_for<identifier_t>>;
    using window_t = key_window<identifier_t>;

    // Walks the chains that have a readable version, in key order (sorted
    // cores). It stands on a readable version until it is exhausted, never
    // changes the store, and is used only while the caller's lock is held.
    class readable_cursor_t {
      public:
        [[nodiscard]] bool exhausted() const noexcept { return standing_ == nullptr; }
        // The readable version it stands on; null only once exhausted.
        [[nodiscard]] versioned_t const* standing() const noexcept { return standing_; }

        // To the next readable chain, or to the end; an exhausted cursor stays so.
        void advance() noexcept {
            if (position_ != end_) ++position_;
            settle_();
        }

        template <typename found_at, typename missing_at>
        void peek(found_at&& on_found, missing_at&& on_missing) const {
            if (standing_ != nullptr)
                on_found(standing_->payload);
            else
                on_missing();
        }

      private:
        friend class monotonic_store;

        readable_cursor_t(chain_position_t start, chain_position_t end) noexcept : position_(start), end_(end) {
            settle_();
        }

        void settle_() noexcept {
            for (standing_ = nullptr; position_ != end_; ++position_)
                if ((standing_ = position_->readable()) != nullptr) return;
        }

        chain_position_t position_;
        chain_position_t end_;
        versioned_t const* standing_ = nullptr;
    };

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
    template <typename comparable_at, typename found_at = no_op<>, typename missing_at = no_op<>>
    [[nodiscard]] status_t erase(comparable_at const& key, found_at&& callback_found = {},
                                 missing_at&& callback_missing = {}) {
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
        readable_from_(entries_.begin()).peek(callback_found, callback_missing);
        return status_t::success_k;
    }

    template <typename comparable_at, typename found_at, typename missing_at>
    status_t lower_bound(comparable_at const& key, found_at&& callback_found, missing_at&& callback_missing) const
        requires ordered_k
    {
        readable_from_(entries_.lower_bound(key)).peek(callback_found, callback_missing);
        return status_t::success_k;
    }

    template <typename comparable_at, typename found_at, typename missing_at>
    status_t upper_bound(comparable_at const& key, found_at&& callback_found, missing_at&& callback_missing) const
        requires ordered_k
    {
        readable_from_(entries_.upper_bound(key)).peek(callback_found, callback_missing);
        return status_t::success_k;
    }

    // The same seeks as cursors, for a caller that keeps one between its own
    // steps and advances it while nothing has changed the store (the locked
    // store's ordered cursor). Used, like the seeks, under the caller's lock;
    // a kept one stands on a node that any write may take away.
    using seek_cursor_t = readable_cursor_t;
    [[nodiscard]] seek_cursor_t seek_smallest() const noexcept
        requires ordered_k
    {
        return readable_from_(entries_.begin());
    }
    template <typename comparable_at>
    [[nodiscard]] seek_cursor_t seek_lower_bound(comparable_at const& key) const noexcept
        requires ordered_k
    {
        return readable_from_(entries_.lower_bound(key));
    }
    template <typename comparable_at>
    [[nodiscard]] seek_cursor_t seek_upper_bound(comparable_at const& key) const noexcept
        requires ordered_k
    {
        return readable_from_(entries_.upper_bound(key));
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

    // Window erase over [lower, upper), [lower, end) or [start, upper):
    // retires the committed version of every key in the window (visible
    // tombstones too), handing each readable payload to `callback` first;
    // staged versions stay. A window whose lower bound is not below its upper
    // bound erases nothing. Always success_k.
    template <typename callback_at = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback = {})
        requires ordered_k
    {
        return erase_window(window_t{&lower, &upper}, callback);
    }

    template <typename callback_at = no_op<>>
    status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
        requires ordered_k
    {
        return erase_window(window_t{&lower, nullptr}, callback);
    }

    template <typename callback_at = no_op<>>
    status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
        requires ordered_k
    {
        return erase_window(window_t{nullptr, &upper}, callback);
    }

    // The three above as one, for callers that pass a window along; a null
    // bound leaves that end open.
    template <typename callback_at = no_op<>>
    status_t erase_window(window_t window, callback_at&& callback = {})
        requires ordered_k
    {
        if (window.empty_under(key_compare_())) return status_t::success_k;
        retire_between_(window.lower != nullptr ? entries_.lower_bound(*window.lower) : entries_.begin(),
                        window.upper != nullptr ? entries_.lower_bound(*window.upper) : entries_.end(), callback);
        return status_t::success_k;
    }

    // Walks every chain; null when every equation at the top of this header
    // holds, else what broke. For tests: quadratic in a chain's length.
    [[nodiscard]] char const* check_invariants() const noexcept {
        if (char const* broken = entries_.check_invariants()) return broken;
        // Read first: the counters only grow, and every version drew from them before.
        generation_t const generations = atomic_load(generation_);
        generation_t const stamps = atomic_load(commits_);
        key_compare_t const compare = key_compare_();
        std::size_t visible = 0, deleted = 0;
        for (versioned_chain_t const& chain : entries_) {
            char const* broken = nullptr;
            std::size_t committed = 0;
            chain.visit([&](versioned_t const& version) {
                std::size_t sharing = 0;
                chain.visit([&](versioned_t const& other) { sharing += other.generation == version.generation; });
                if (!same_key_(compare, identifier_of(version), identifier_of(chain.head)))
                    broken = "a chain holds a version of another key";
                else if (version.generation <= 0 || version.generation > generations)
                    broken = "a version carries a generation the store has not drawn";
                else if (sharing != 1)
                    broken = "two versions of a chain share a generation";
                if (version.committed == commit_stamp_t::uncommitted_k) return;
                generation_t const stamp = static_cast<generation_t>(version.committed);
                if (stamp <= 0 || stamp > stamps) broken = "a version carries a stamp the store has not drawn";
                ++committed;
                deleted += version.presence == presence_t::erased_k;
            });
            if (broken != nullptr) return broken;
            if (committed > 1) return "a chain holds more than one committed version";
            visible += committed;
        }
        if (visible != visible_count_) return "visible_count_ differs from the chains with a committed version";
        if (deleted != visible_deleted_count_) return "visible_deleted_count_ differs from the committed erasures";
        return nullptr;
    }

    class transaction_t;

    // Opens a transaction: a fresh generation, empty buffers. Never fails.
    [[nodiscard]] expected<transaction_t> transaction() noexcept { return transaction_t(*this); }

    // Writes a range of records as one unit: every record becomes visible
    // under one stamp, or none does; the last record of a key wins. Returns
    // out_of_memory_heap_k with nothing of the batch visible.
    template <typename iterator_at>
    [[nodiscard]] status_t upsert(iterator_at first, iterator_at last) noexcept {
        return transaction_t::commit_each_(*this, first, last);
    }

    // A transaction of monotonic atomic view (the contract it shares with the
    // snapshot store's is versioned_transaction's). It reads the committed
    // state as it stands at each read and records nothing; watches are what
    // can refuse its stage or commit (read_conflict_k), once a watched key's
    // committed version changed. Staging attaches the writes to the chains:
    // a key new to the store gets a placeholder chain, a key with a chain a
    // spare node reserved beforehand. Publishing stamps them all with one
    // stamp and retires the versions they replace.
    class transaction_t : public versioned_transaction<transaction_t, monotonic_store, storage_t> {
        using base_t = versioned_transaction<transaction_t, monotonic_store, storage_t>;
        using window_t = typename base_t::window_t;

      public:
        transaction_t(transaction_t&& other) noexcept : base_t(std::move(other)), watches_(std::move(other.watches_)) {}

        // Remembers the key's committed state, whatever the transaction's own
        // writes and state; stage and commit fail with read_conflict_k once it
        // changes. Returns out_of_memory_heap_k.
        [[nodiscard]] status_t watch(identifier_t const& key) noexcept {
            expected<identifier_t> copy = copy_safely(key);
            if (!copy) return status_t::out_of_memory_heap_k;
            if (!succeeded(watches_.reserve(watches_.size() + 1))) return status_t::out_of_memory_heap_k;
            watch_t const shape = watch_shape_of(this->store_->find_committed_entry_(key));
            watches_.push_back(assume_reserved_t{}, watched_identifier_t{*std::move(copy), shape});
            return status_t::success_k;
        }

        // Publishes every staged version under one fresh stamp; the caller has
        // established that the transaction is staged and its watches hold.
        void publish_under() noexcept {
            monotonic_store& store = *this->store_;
            commit_stamp_t const stamp = store.next_commit_stamp_();
            for (identifier_t const& key : this->changed_identifiers_)
                store.unmask_and_compact_(key, this->generation_, stamp);
            this->changed_identifiers_.clear();
            this->published_();
        }

        // Discards everything: staged versions leave the store, buffers and
        // watches empty, a fresh generation. Always success_k.
        status_t reset() noexcept {
            watches_.clear();
            this->discard_writes_();
            return status_t::success_k;
        }

      private:
        friend base_t;
        friend class monotonic_store;
        using watched_identifier_t = typename versioning_t::watched_identifier_t;

        explicit transaction_t(monotonic_store& store) noexcept : base_t(store, store.next_generation_()) {}

        versioned_t const* committed_readable_(identifier_t const& key) const noexcept {
            versioned_chain_t const* chain = this->store_->chain_of_(key);
            return chain != nullptr ? chain->readable() : nullptr;
        }

        static status_t record_point_read_(identifier_t const&) noexcept { return status_t::success_k; }
        static status_t record_window_if_(window_t) noexcept { return status_t::success_k; }

        readable_cursor_t committed_from_start_() const noexcept
            requires ordered_k
        {
            return this->store_->readable_from_(this->store_->entries_.begin());
        }
        readable_cursor_t committed_at_(identifier_t const& key) const noexcept
            requires ordered_k
        {
            return this->store_->readable_from_(this->store_->entries_.lower_bound(key));
        }
        readable_cursor_t committed_after_(identifier_t const& key) const noexcept
            requires ordered_k
        {
            return this->store_->readable_from_(this->store_->entries_.upper_bound(key));
        }

        template <typename consumer_at>
        void walk_committed_(consumer_at&& consumer) const {
            (void)this->store_->for_each(consumer);
        }

        status_t validate_() const noexcept {
            return validate_watches(watches_,
                                    [this](identifier_t const& key) { return this->store_->find_committed_entry_(key); });
        }

        basic_vector<watched_identifier_t, typename storage_t::template allocator_for<watched_identifier_t>> watches_;
    };

  private:
    friend struct monotonic_store_inspector_t;
    template <typename, typename, typename>
    friend class versioned_transaction;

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

    // A transaction may open with no lock held (a partitioned one opens its
    // inner transactions as it uses them), so generations are drawn by an
    // atomic add.
    generation_t next_generation_() noexcept { return atomic_add_fetch<generation_t>(generation_, 1); }
    // Only a holder of the exclusive lock draws a stamp, so an atomic store
    // suffices where a read-modify-write would lock the line; readers without
    // the lock load it atomically.
    commit_stamp_t next_commit_stamp_() noexcept {
        generation_t const next = commits_ + 1;
        atomic_store(commits_, next);
        return static_cast<commit_stamp_t>(next);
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

    static bool same_key_(key_compare_t const& compare, identifier_t const& first, identifier_t const& second) noexcept {
        if constexpr (ordered_k)
            return !compare(first, second) && !compare(second, first);
        else
            return compare(first, second);
    }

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

    // --- what a transaction's staging asks of the store --------------------------------

    // Prepares the chain of a key about to receive a staged version: a key
    // without one gets a placeholder chain; a key with one counts a spare
    // node to reserve. Returns out_of_memory_heap_k with nothing placed.
    status_t place_staged_(identifier_t const& key, generation_t generation, std::uint64_t& spares) noexcept {
        if (chain_of_(key) != nullptr) {
            ++spares;
            return status_t::success_k;
        }
        expected<identifier_t> copy = copy_safely(key);
        if (!copy) return status_t::out_of_memory_heap_k;
        return storage_t::upsert(entries_,
                                 versioned_chain_t(versioned_t(record_of_key<record_t>(*std::move(copy)), generation)));
    }

    status_t reserve_staged_(std::uint64_t spares) noexcept { return reserve_spare_versions_(spares); }

    // Drops the version (key, generation), and the chain when it was its last.
    void drop_version_(identifier_t const& key, generation_t generation) noexcept {
        (void)chain_discard_(key, generation, nullptr);
    }

    // The version (key, generation), or null.
    versioned_t const* dated_version_(identifier_t const& key, generation_t generation) const noexcept {
        versioned_chain_t const* chain = chain_of_(key);
        return chain == nullptr ? nullptr : chain->version_of(generation);
    }

    // Takes the version (key, generation) out of its chain; empty when there is none.
    std::optional<versioned_t> recover_version_(identifier_t const& key, generation_t generation) noexcept {
        std::optional<versioned_t> taken;
        (void)chain_discard_(key, generation, &taken);
        return taken;
    }

    // Puts a staged version into its key's chain (which exists): over the
    // version of the same generation, else into a spare node behind the head.
    // Never allocates: staging reserved the spare.
    void attach_staged_(versioned_t&& version) noexcept {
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

    readable_cursor_t readable_from_(chain_position_t start) const noexcept
        requires ordered_k
    {
        return readable_cursor_t(start, entries_.end());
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
