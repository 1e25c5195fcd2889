// versioned_transaction: what the transactions of both versioned stores
// share. monotonic_store::transaction_t and snapshot_store::transaction_t
// derive from it; each adds what its isolation decides: the committed state a
// read sees, what a read records, how a commit is validated and how it is
// published.
//
// A transaction keeps its writes private until it publishes them:
//
//   changes_              one version per written key, all of generation_, uncommitted;
//                         present (upsert) or erased (erase)
//   changed_identifiers_  the written keys, once each, in first-write order
//
//   pending: every write is in changes_; the store holds nothing of generation_.
//   staged:  changes_ is empty; the store holds one uncommitted version
//            (key, generation_) per changed key. No reader sees it, this
//            transaction neither: it then reads the committed state alone.
//
// Staging does first everything that can fail (room in a hash core, the
// validation, a placeholder of each write's identity in the store, room the
// store needs to attach the writes), undoing the placeholders on failure; then
// it moves each write over its placeholder, which cannot fail. Whenever the
// transaction returns to pending (publication, rollback, reset) it draws a
// fresh generation, so later versions never share an identity with ones it
// published. A rollback that lost a write (its version was missing, or could
// not be buffered again) leaves the transaction refusing stage until reset:
// what is left of it must never commit as if it were whole. The lost key also
// leaves the changed keys, so a placeholder is never published as a write.
//
// The contract both stores' transactions keep, statuses in the order they are
// tested; "records" happens only where the isolation records reads:
//
//   upsert(record)        key copy: out_of_memory_heap_k; staged: operation_not_permitted_k;
//                         buffering: out_of_memory_heap_k. Reads and records nothing.
//   erase(key, found, missing)
//                         records a read of the key; a key it does not see: missing(), then
//                         the recording's failure, else key_not_found_k; a key it sees: the
//                         recording's failure; key copies: out_of_memory_heap_k; staged:
//                         operation_not_permitted_k; then found(entry), whose failure (a
//                         returned status) leaves the key and is returned; buffering:
//                         out_of_memory_heap_k.
//   find(key, found, missing), contains(key)
//                         records a read; the own write decides (a tombstone: missing), else
//                         the committed state; the callback runs even when the recording
//                         failed, and that failure is the result.
//   stage()               staged, or writes lost by a rollback: operation_not_permitted_k;
//                         out_of_memory_heap_k; the validation's conflict. On failure the
//                         transaction is pending with its buffer intact and the store holds
//                         nothing of it.
//   validate_for_commit() pending: operation_not_permitted_k; else the validation. Reads only.
//   commit()              validate_for_commit(), then publish_under(); a refusal stays staged.
//   rollback()            pending: operation_not_permitted_k; else the staged versions go back
//                         to changes_ under a fresh generation and it is pending whatever
//                         happens; the last key that failed gives consistency_k (its version
//                         was missing) or out_of_memory_heap_k (it could not be buffered), and
//                         then stage refuses (and so commit) until reset.
//   reset()               success_k: staged versions leave the store, buffers empty, fresh
//                         generation, nothing lost.
//   for_each, range, range_from, range_up_to, smallest, lower_bound, upper_bound
//                         the merged view: own writes laid over the committed state, each key
//                         once, an own tombstone hiding it; ascending on sorted cores; a walk
//                         records its window (for_each: the whole keyspace) and ends at halt_k;
//                         a seek records the window it saw empty and the key it landed on,
//                         and calls found or missing once. The result is the recording's status.
//   erase_range, erase_from, erase_up_to, clear
//                         the keys of the window's walk are collected first (a failed copy:
//                         out_of_memory_heap_k, nothing erased; `callback` sees each collected
//                         entry), then erased one by one as erase does: key_not_found_k is
//                         passed over, any other failure returned with the earlier erasures kept.
//
// Callbacks get records by const reference into the buffer or the store, valid
// during the call. A walk's consumer may answer halt_k and erase's found-callback
// a status; every other answer is ignored. A transaction takes no lock and is
// used by one thread at a time. Locks its caller holds on the store: none for
// upsert; at least shared for reads, walks, erase, the window erase, watch and
// validate_for_commit; exclusive for opening, stage, commit, publish_under,
// rollback, reset and the destruction of a staged transaction.
//
// What the derived transaction gives (private, this class is its friend):
//   committed_readable_(key)        the committed version it reads, present, or null
//   record_point_read_(key)         status of recording a read of the key
//   record_window_if_(window)       status of recording a window (unbounded: the whole keyspace)
//   committed_from_start_(), committed_at_(key), committed_after_(key)   (sorted cores)
//                                   a cursor on the committed keys it reads: exhausted(),
//                                   standing() (the readable version), advance()
//   walk_committed_(consumer)       the committed keys it reads, in core order (hash cores)
//   validate_()                     the validation of stage and validate_for_commit
//   publish_under()                 a commit of its own
// What the store gives (private, this class is its friend): entries_,
// key_compare_(), next_generation_(), and for staging place_staged_(key,
// generation, room), reserve_staged_(room), attach_staged_(version),
// drop_version_(key, generation), recover_version_(key, generation).
#pragma once

#include <corvalinth/basic_vector.hpp>
#include <corvalinth/shared.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace pellinquorah::corvalinth {

template <typename derived_at, typename store_at, typename storage_at>
class versioned_transaction {
  public:
    using store_t = store_at;
    using storage_t = storage_at;
    using record_t = typename storage_t::record_t;
    using key_compare_t = typename storage_t::key_compare_t;
    using versioning_t = versioning_for<record_t, key_compare_t>;
    using versioned_t = typename versioning_t::versioned_t;
    using identifier_t = typename versioning_t::identifier_t;
    using window_t = key_window<identifier_t>;
    using changes_t = typename storage_t::template sibling<versioned_t>;
    using changed_identifiers_vector_t =
        basic_vector<identifier_t, typename storage_t::template allocator_for<identifier_t>>;
    static constexpr bool ordered_k = storage_t::ordered_k;

    versioned_transaction(versioned_transaction const&) = delete;
    versioned_transaction& operator=(versioned_transaction const&) = delete;
    versioned_transaction& operator=(versioned_transaction&&) = delete;

    [[nodiscard]] staging_t staging() const noexcept { return staging_; }
    // A rollback lost a write: stage refuses until reset.
    [[nodiscard]] bool writes_lost() const noexcept { return writes_lost_; }
    [[nodiscard]] generation_t generation() const noexcept { return generation_; }
    [[nodiscard]] store_t& store_ref() const noexcept { return *store_; }

    // Calls `visitor(record)` on the record of every write, erasures included
    // (they carry the key alone): from the buffer while pending, the store's
    // staged versions while staged. Takes no lock and records nothing: for a
    // caller that keeps every writer of the store out (the Python collector).
    template <typename visitor_at>
    void for_each_write(visitor_at&& visitor) const noexcept {
        if (staging_ != staging_t::staged_k) {
            for (versioned_t const& change : changes_) visitor(change.payload);
            return;
        }
        for (identifier_t const& key : changed_identifiers_)
            if (versioned_t const* staged = store_->dated_version_(key, generation_)) visitor(staged->payload);
    }

    // Writes from now on carry `generation`, drawn from the counter the
    // store draws its own from. Only while pending with nothing buffered, so
    // that nothing carries the generation it replaces.
    void adopt_generation(generation_t generation) noexcept {
        assert(staging_ == staging_t::pending_k && changes_.size() == 0 && "writes of the old generation are left");
        generation_ = generation;
    }

    // --- writes ------------------------------------------------------------------------

    [[nodiscard]] status_t upsert(record_t&& record) noexcept {
        expected<identifier_t> key = copy_safely(mapping_key_or_itself(record));
        if (!key) return status_t::out_of_memory_heap_k;
        return stage_(*std::move(key), versioned_t(std::move(record), 0, presence_t::present_k));
    }

    template <typename found_at = no_op<>, typename missing_at = no_op<>>
    [[nodiscard]] status_t erase(identifier_t const& key, found_at&& callback_found = {},
                                 missing_at&& callback_missing = {}) {
        status_t const recorded = self_().record_point_read_(key);
        versioned_t const* seen = seen_version_(key);
        if (seen == nullptr) {
            callback_missing();
            return first_failure(recorded, status_t::key_not_found_k);
        }
        if (!succeeded(recorded)) return recorded;
        expected<identifier_t> listed = copy_safely(key);
        if (!listed) return status_t::out_of_memory_heap_k;
        expected<identifier_t> payload_key = copy_safely(key);
        if (!payload_key) return status_t::out_of_memory_heap_k;
        if (staging_ == staging_t::staged_k) return status_t::operation_not_permitted_k;
        if (status_t const status = status_of_call(callback_found, seen->payload); !succeeded(status)) return status;
        return stage_(*std::move(listed),
                      versioned_t(record_of_key<record_t>(*std::move(payload_key)), 0, presence_t::erased_k));
    }

    // --- point reads ---------------------------------------------------------------------

    template <typename found_at, typename missing_at = no_op<>>
    status_t find(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const {
        status_t const recorded = self_().record_point_read_(key);
        if (versioned_t const* seen = seen_version_(key))
            callback_found(seen->payload);
        else
            callback_missing();
        return recorded;
    }

    [[nodiscard]] expected<bool> contains(identifier_t const& key) const noexcept {
        status_t const recorded = self_().record_point_read_(key);
        bool const seen = seen_version_(key) != nullptr;
        if (!succeeded(recorded)) return recorded;
        return expected<bool>(bool(seen));
    }

    // --- stage, commit, rollback ---------------------------------------------------------

    [[nodiscard]] status_t stage() noexcept {
        if (staging_ == staging_t::staged_k || writes_lost_) return status_t::operation_not_permitted_k;
        store_t& store = *store_;
        std::uint64_t const count = changed_identifiers_.size();
        // A hash core makes room first; a reservation that succeeded stays.
        if (!succeeded(storage_t::prepare(store.entries_, count))) return status_t::out_of_memory_heap_k;
        if (status_t const validated = self_().validate_(); !succeeded(validated)) return validated;
        std::uint64_t room = 0; // what attaching needs beyond the placeholders
        for (std::uint64_t index = 0; index != count; ++index)
            if (!succeeded(store.place_staged_(changed_identifiers_[index], generation_, room))) {
                unstage_(index);
                return status_t::out_of_memory_heap_k;
            }
        if (!succeeded(store.reserve_staged_(room))) {
            unstage_(count);
            return status_t::out_of_memory_heap_k;
        }
        assert(changes_.size() == count && "every changed key has its write in the buffer");
        for (versioned_t& change : changes_) store.attach_staged_(std::move(change));
        changes_.clear();
        staging_ = staging_t::staged_k;
        return status_t::success_k;
    }

    [[nodiscard]] status_t validate_for_commit() const noexcept {
        if (staging_ != staging_t::staged_k) return status_t::operation_not_permitted_k;
        return self_().validate_();
    }

    [[nodiscard]] status_t commit() noexcept {
        if (status_t const validated = validate_for_commit(); !succeeded(validated)) return validated;
        self_().publish_under();
        return status_t::success_k;
    }

    [[nodiscard]] status_t rollback() noexcept {
        if (staging_ != staging_t::staged_k) return status_t::operation_not_permitted_k;
        store_t& store = *store_;
        generation_t const resumed = store.next_generation_();
        status_t result = status_t::success_k;
        std::uint64_t kept = 0;
        for (std::uint64_t index = 0; index != changed_identifiers_.size(); ++index) {
            std::optional<versioned_t> taken = store.recover_version_(changed_identifiers_[index], generation_);
            if (!taken) {
                result = status_t::consistency_k;
                continue;
            }
            taken->generation = resumed;
            if (!succeeded(storage_t::upsert(changes_, *std::move(taken)))) {
                result = status_t::out_of_memory_heap_k;
                continue;
            }
            // A key whose write is lost leaves the list, so no later stage places it.
            if (kept != index) changed_identifiers_[kept] = std::move(changed_identifiers_[index]);
            ++kept;
        }
        changed_identifiers_.truncate(kept);
        staging_ = staging_t::pending_k;
        generation_ = resumed;
        writes_lost_ = !succeeded(result);
        return result;
    }

    // --- the merged view -----------------------------------------------------------------

    template <typename callback_at>
    status_t for_each(callback_at&& callback) const {
        if constexpr (ordered_k) {
            return walk_window_(window_t{}, callback);
        } else {
            status_t const recorded = self_().record_window_if_(window_t{});
            for (versioned_t const& own : changes_)
                if (own.presence == presence_t::present_k && hand_over(callback, own.payload) == walk_control_t::halt_k)
                    return recorded;
            self_().walk_committed_([&](record_t const& payload) {
                if (changes_.find(mapping_key_or_itself(payload)) != changes_.end()) return walk_control_t::resume_k;
                return hand_over(callback, payload);
            });
            return recorded;
        }
    }

    template <typename callback_at>
    status_t range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback) const
        requires ordered_k
    {
        return walk_window_(window_t{&lower, &upper}, callback);
    }

    template <typename callback_at>
    status_t range_from(identifier_t const& lower, callback_at&& callback) const
        requires ordered_k
    {
        return walk_window_(window_t{&lower, nullptr}, callback);
    }

    template <typename callback_at>
    status_t range_up_to(identifier_t const& upper, callback_at&& callback) const
        requires ordered_k
    {
        return walk_window_(window_t{nullptr, &upper}, callback);
    }

    template <typename found_at, typename missing_at = no_op<>>
    status_t smallest(found_at&& callback_found, missing_at&& callback_missing = {}) const
        requires ordered_k
    {
        return seek_(nullptr, changes_.begin(), self_().committed_from_start_(), callback_found, callback_missing);
    }

    template <typename found_at, typename missing_at = no_op<>>
    status_t lower_bound(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const
        requires ordered_k
    {
        return seek_(&key, changes_.lower_bound(key), self_().committed_at_(key), callback_found, callback_missing);
    }

    template <typename found_at, typename missing_at = no_op<>>
    status_t upper_bound(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const
        requires ordered_k
    {
        return seek_(&key, changes_.upper_bound(key), self_().committed_after_(key), callback_found, callback_missing);
    }

    // --- window erase ----------------------------------------------------------------------

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback = {})
        requires ordered_k
    {
        return erase_window_(window_t{&lower, &upper}, callback);
    }

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
        requires ordered_k
    {
        return erase_window_(window_t{&lower, nullptr}, callback);
    }

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
        requires ordered_k
    {
        return erase_window_(window_t{nullptr, &upper}, callback);
    }

    // Erases every key of the view.
    [[nodiscard]] status_t clear() noexcept {
        no_op<> ignored;
        return erase_window_(window_t{}, ignored);
    }

    // The window erases as one, for callers that pass a window along; a null
    // bound leaves that end open.
    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_window(window_t window, callback_at&& callback = {})
        requires ordered_k
    {
        return erase_window_(window, callback);
    }

  protected:
    versioned_transaction(store_t& store, generation_t generation) noexcept
        : store_(&store), changes_(storage_t::template build<versioned_t>(store.key_compare_())),
          generation_(generation) {}

    // The source is left inert: no store, pending, empty buffers.
    versioned_transaction(versioned_transaction&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), changes_(std::move(other.changes_)),
          changed_identifiers_(std::move(other.changed_identifiers_)), generation_(other.generation_),
          staging_(std::exchange(other.staging_, staging_t::pending_k)),
          writes_lost_(std::exchange(other.writes_lost_, false)) {}

    ~versioned_transaction() { unwind_(); }

    // A batch: one transaction, every record buffered, then staged and
    // committed; a failure leaves nothing of it, and an empty range opens nothing.
    template <typename iterator_at>
    static status_t commit_each_(store_t& store, iterator_at first, iterator_at last) noexcept {
        if (first == last) return status_t::success_k;
        expected<derived_at> opened = store.transaction();
        derived_at& batch = *opened;
        for (; first != last; ++first)
            if (status_t const buffered = batch.upsert(std::move(*first)); !succeeded(buffered)) return buffered;
        if (status_t const staged = batch.stage(); !succeeded(staged)) return staged;
        return batch.commit();
    }

    // After a publication: pending under a fresh generation.
    void published_() noexcept {
        staging_ = staging_t::pending_k;
        generation_ = store_->next_generation_();
    }

    // Drops every write (staged versions leave the store) under a fresh generation.
    void discard_writes_() noexcept {
        if (staging_ == staging_t::staged_k) unstage_(changed_identifiers_.size());
        changes_.clear();
        changed_identifiers_.clear();
        writes_lost_ = false;
        published_();
    }

    // What destruction does to the store: a staged transaction's versions
    // leave it. Then the transaction is detached; a second call does nothing.
    void unwind_() noexcept {
        if (store_ == nullptr) return;
        if (staging_ == staging_t::staged_k) unstage_(changed_identifiers_.size());
        staging_ = staging_t::pending_k;
        store_ = nullptr;
    }

    store_t* store_;
    changes_t changes_;
    changed_identifiers_vector_t changed_identifiers_;
    generation_t generation_;
    staging_t staging_ = staging_t::pending_k;
    bool writes_lost_ = false; // a rollback lost a write; stage refuses until reset

  private:
    friend store_at;
    using own_position_t = typename changes_t::const_iterator;

    derived_at& self_() noexcept { return static_cast<derived_at&>(*this); }
    derived_at const& self_() const noexcept { return static_cast<derived_at const&>(*this); }

    key_compare_t key_compare_() const noexcept { return storage_t::key_compare_of(changes_); }

    // The write path of upsert and erase: one buffered version per key.
    status_t stage_(identifier_t&& identifier, versioned_t&& change) noexcept {
        if (staging_ == staging_t::staged_k) return status_t::operation_not_permitted_k;
        bool const known = changes_.find(identifier) != changes_.end();
        if (!succeeded(changed_identifiers_.reserve(changed_identifiers_.size() + 1)))
            return status_t::out_of_memory_heap_k;
        change.generation = generation_;
        if (!succeeded(storage_t::upsert(changes_, std::move(change)))) return status_t::out_of_memory_heap_k;
        if (!known) changed_identifiers_.push_back(assume_reserved_t{}, std::move(identifier));
        return status_t::success_k;
    }

    // The version the transaction reads: its own write (null for its own
    // tombstone), else the committed one.
    versioned_t const* seen_version_(identifier_t const& key) const noexcept {
        auto const own = changes_.find(key);
        if (own != changes_.end()) return own->presence == presence_t::present_k ? &*own : nullptr;
        return self_().committed_readable_(key);
    }

    // Drops the staged versions of the first `count` changed keys.
    void unstage_(std::uint64_t count) noexcept {
        for (std::uint64_t index = 0; index != count; ++index)
            store_->drop_version_(changed_identifiers_[index], generation_);
    }

    // Offers each key of the view once, ascending, to `callback` (a version:
    // the own one, possibly a tombstone, where the transaction wrote the key;
    // else the committed one it reads), until it answers halt_k.
    template <typename cursor_at, typename callback_at>
    void merge_(own_position_t own, cursor_at committed, callback_at&& callback) const {
        key_compare_t const less = key_compare_();
        for (;;) {
            bool const own_left = own != changes_.end();
            if (!own_left && committed.exhausted()) return;
            versioned_t const* offered;
            if (own_left &&
                (committed.exhausted() || !less(identifier_of(*committed.standing()), identifier_of(*own)))) {
                // The own version wins its key; the committed one of the same key is dropped.
                if (!committed.exhausted() && !less(identifier_of(*own), identifier_of(*committed.standing())))
                    committed.advance();
                offered = &*own;
                ++own;
            } else {
                offered = committed.standing();
                committed.advance();
            }
            if (callback(*offered) == walk_control_t::halt_k) return;
        }
    }

    // The present keys of the window, ascending, to `callback`; the window is
    // recorded first, and the walk runs even when that failed.
    template <typename callback_at>
    status_t walk_window_(window_t window, callback_at& callback) const
        requires ordered_k
    {
        status_t const recorded = self_().record_window_if_(window);
        auto present_below = [&window, &callback, less = key_compare_()](versioned_t const& version) {
            if (!window.admits_below(less, identifier_of(version))) return walk_control_t::halt_k;
            if (version.presence == presence_t::erased_k) return walk_control_t::resume_k;
            return hand_over(callback, version.payload);
        };
        if (window.lower != nullptr)
            merge_(changes_.lower_bound(*window.lower), self_().committed_at_(*window.lower), present_below);
        else
            merge_(changes_.begin(), self_().committed_from_start_(), present_below);
        return recorded;
    }

    // Hands the first key of the view from the two positions to
    // `callback_found`, or calls `callback_missing`: committed keys the
    // transaction wrote or erased and own tombstones are passed over.
    template <typename cursor_at, typename found_at, typename missing_at>
    void bounded_(own_position_t own, cursor_at committed, found_at&& callback_found,
                  missing_at&& callback_missing) const {
        while (!committed.exhausted() && changes_.find(identifier_of(*committed.standing())) != changes_.end())
            committed.advance();
        while (own != changes_.end() && own->presence == presence_t::erased_k) ++own;
        bool const own_left = own != changes_.end();
        if (!own_left && committed.exhausted()) {
            callback_missing();
            return;
        }
        if (!own_left ||
            (!committed.exhausted() && key_compare_()(identifier_of(*committed.standing()), identifier_of(*own))))
            callback_found(committed.standing()->payload);
        else
            callback_found(own->payload);
    }

    // A seek from `bound` (null: from the lowest key), recording the window
    // it saw empty, up to the key it landed on, and a read of that key.
    template <typename cursor_at, typename found_at, typename missing_at>
    status_t seek_(identifier_t const* bound, own_position_t own, cursor_at committed, found_at& callback_found,
                   missing_at& callback_missing) const {
        bool landed = false;
        status_t recorded = status_t::success_k;
        bounded_(own, committed,
                 [&](record_t const& payload) {
                     landed = true;
                     identifier_t const& key = mapping_key_or_itself(payload);
                     recorded = first_failure(recorded, self_().record_window_if_(window_t{bound, &key}));
                     recorded = first_failure(recorded, self_().record_point_read_(key));
                     hand_over(callback_found, payload);
                 },
                 callback_missing);
        if (!landed) recorded = first_failure(recorded, self_().record_window_if_(window_t{bound, nullptr}));
        return recorded;
    }

    // Collects the keys of the window's walk, then erases them one by one.
    template <typename callback_at>
    status_t erase_window_(window_t window, callback_at& callback) noexcept {
        changed_identifiers_vector_t doomed;
        status_t collecting = status_t::success_k;
        auto collect = [&](record_t const& payload) {
            if (!succeeded(collecting)) return;
            expected<identifier_t> key = copy_safely(mapping_key_or_itself(payload));
            if (!key) {
                collecting = status_t::out_of_memory_heap_k;
                return;
            }
            callback(payload);
            if (!succeeded(doomed.push_back(*std::move(key)))) collecting = status_t::out_of_memory_heap_k;
        };
        if constexpr (ordered_k)
            (void)walk_window_(window, collect);
        else
            (void)for_each(collect);
        if (!succeeded(collecting)) return collecting;
        for (identifier_t const& key : doomed)
            if (status_t const status = erase(key); !succeeded(status) && status != status_t::key_not_found_k)
                return status;
        return status_t::success_k;
    }
};

} // namespace pellinquorah::corvalinth
