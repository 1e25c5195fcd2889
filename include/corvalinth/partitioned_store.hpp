// partitioned_store: one logical store spread over sixteen versioned stores,
// the partitions, chosen by the low four bits of the key hash. Each partition
// has its own reader/writer lock and its own change epoch, so single-key
// operations on different partitions never wait for each other. Stamped
// partitions (snapshot stores) share the one commit clock the wrapper holds:
// generations, commit stamps, snapshots and leases are common to the store.
//
//   partition of a key   bucket_(key) = hash(key) & (partitions_k - 1);
//                        an integer hashes to itself, so -1 lives in partition 15
//   size()               sum of the partitions' sizes, taken under every shared lock
//   epochs_[i]           write sections on partition i; only ever grows
//   stamped partitions   each one's clock is clock_, for the wrapper's whole life
//
// The hash cores take a key's first slot from the top bits of its mixed hash
// (hash_start_slot), so fixing the low four bits in a partition does not
// crowd that partition's table.
//
// Layout: mutexes_, epochs_ and partitions_ are arrays of sixteen held by
// value, each element followed by a cache line of padding (line_apart), so
// threads in different partitions never write to one line; the clock comes
// before the partitions, so it outlives every partition that points at it.
//
// Lock discipline.
// - mutexes_[i] guards partitions_[i]: shared for contains, find and size;
//   exclusive for every write. The wrapper has no lock of its own.
// - A thread that holds several partition locks took them in ascending order:
//   size (all shared), clear, window erases and pop_smallest (all exclusive,
//   released in descending order), and a transaction's commit and the bulk
//   upsert (its touched partitions exclusive, released in ascending order).
//   Several stores' commits made as one take each store's touched partitions
//   in turn, the stores in one agreed order.
// - A transaction holds no lock between calls. Its point operations and a
//   hash store's walk hold one partition shared at a time (upsert, which only
//   buffers, none); its stage, rollback, window erases and the pruning after
//   a commit hold one partition exclusively at a time, ascending, its reset
//   each staged partition, ascending, and its destruction each staged
//   partition, descending. Its opening holds partition 0 exclusively (stamped
//   partitions, for the lease: a write section like any other) or nothing;
//   each inner transaction is opened, with no lock, when its partition is
//   first used.
// - Whole-store walks hold one partition shared at a time; a stamped store's
//   for_each first opens a transaction for its snapshot.
// - The shared clock's lock is innermost: it is taken inside partition locks,
//   never the other way round.
// - Every write section raises the epoch of each partition it held
//   exclusively, by one, before it unlocks that partition, whether or not it
//   changed anything or succeeded (whole-store writes raise all sixteen). The
//   raise is a release increment; a reader that took the partition's lock
//   afterwards and loads the epoch with acquire sees it together with the new
//   contents. Only equality of two readings means anything.
// - Leases and clear. A stamped partition's clear is refused while any lease
//   is open on the shared clock, and draws no stamp. A lease on the shared
//   clock is first taken only while partition 0 is held exclusively: a
//   transaction's opening takes it inside that hold. clear holds all sixteen partitions exclusively from
//   its check of every partition until the last one is cleared. So either an
//   opening's lease comes first and clear refuses, or the opening waits for
//   partition 0 until clear is done: no snapshot straddles a clear. A caller
//   that opens transactions on several stores at one cut takes the lease
//   with lease_snapshot_locked under its shared hold of every partition
//   (lock_every_shared); that hold of partition 0 keeps clear out just as the
//   writing lock does, and the opening then takes the held lease over. A
//   commit that touched no partition draws and ends its stamp holding no
//   partition, so that lease first waits for every stamp drawn to end.
//   Renewing a lease already held (settling, reset, after a commit) leaves
//   the count above zero and needs no partition lock.
// - Whole-store writes hold all sixteen partitions exclusively for their whole
//   run, so no reader or writer that takes a partition lock sees them half
//   done: clear checks every partition before it clears any (all or nothing);
//   a stamped window erase stages its tombstones in every partition and
//   publishes all of them under one stamp of the shared clock, so no snapshot
//   sees it half done either. A transaction's commit (a batch's too) holds its
//   touched partitions from its validation until the last one is published,
//   stamped ones under one stamp: no snapshot sees part of it, while a reader
//   of monotonic partitions, one partition at a time, may (read committed).
// - A direct write at strict serializable waits for its stamp's publication
//   while it holds its partition (so does a stamped window erase, holding all
//   sixteen). Every commit that can hold the published stamp back has drawn its
//   stamp already and ends without waiting for a partition, so the wait ends.
//   A transaction's commit ends its stamp while it holds its partitions and
//   waits, at strict serializable, only once it has released them.
// - Reads in key order. A transaction's window reads, smallest and a sorted
//   store's walk settle and mark first, then hold every partition shared,
//   ascending, for the whole merge, their consumer's calls included. The ordered cursor holds no lock
//   between steps and at most one partition, shared, during one; it learns of
//   writes only through the epochs (acquire loads against the writers'
//   release increments), so it relies on every write raising them before it
//   unlocks, and re-finds each key under its partition's lock before handing it.
// - The try_ forms, the store's and a transaction's, take the key's partition
//   lock only when that succeeds at once (exclusive: no holder and no waiter;
//   shared: no writer holding or waiting); otherwise they return
//   operation_would_block_k having done nothing: no epoch raised, the record
//   not consumed, no partition marked. A transaction's try_ forms also give
//   up rather than wait for its last commit's stamp to be published, and its
//   try_stage takes every touched partition (tried ascending, all or none)
//   before it stages any, so giving up leaves nothing to take back.
//   try_pop_smallest takes every partition so, ascending, or none.
#pragma once

#include <corvalinth/shared.hpp>
#include <corvalinth/snapshot_store.hpp>

#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth {

struct partitioned_store_inspector_t; // test-only view of a store's partitions, locks, epochs and clock

// Stands for the clock and the lease of stores without one (monotonic stores).
struct no_clock_t {};

// Tag: the lock is already held; the holder only releases it.
struct assume_locked_t {};

inline constexpr std::size_t cache_line_k = 64;

// A value followed by a cache line of padding, so that neighbours in an array
// never share a line: a thread writing one partition's lock, epoch or store
// does not slow threads working in other partitions. Padding rather than
// alignment, because a store lives in memory from the Python allocator,
// which aligns to 16 bytes only.
template <typename value_at>
struct line_apart : value_at {
    using value_at::value_at;
    line_apart() = default;
    explicit line_apart(value_at&& value) noexcept : value_at(std::move(value)) {}
    line_apart(line_apart&& other) noexcept : value_at(std::move(other)) {}

  private:
    char padding_[cache_line_k]{};
};

// Builds count_ak elements by make(0), make(1), ... (each an expected); when
// one fails, the ones built before it are destroyed in ascending order and
// its status is returned, so no partial array ever exists.
template <typename element_at, std::size_t count_ak, typename make_at>
[[nodiscard]] expected<std::array<element_at, count_ak>> generate_array_safely(make_at&& make) noexcept {
    union slots_t {
        slots_t() noexcept {}
        ~slots_t() {}
        element_at items[count_ak];
    } built;
    std::size_t count = 0;
    status_t failed = status_t::success_k;
    for (; count != count_ak; ++count) {
        expected<element_at> made = make(count);
        if (!made) {
            failed = made.status();
            break;
        }
        ::new (&built.items[count]) element_at(*std::move(made));
    }
    auto destroy_built = [&] {
        for (std::size_t index = 0; index != count; ++index) built.items[index].~element_at();
    };
    if (!succeeded(failed)) {
        destroy_built();
        return failed;
    }
    expected<std::array<element_at, count_ak>> moved = [&]<std::size_t... indices_ak>(std::index_sequence<indices_ak...>) {
        return std::array<element_at, count_ak>{std::move(built.items[indices_ak])...};
    }(std::make_index_sequence<count_ak>{});
    destroy_built();
    return moved;
}

template <typename inner_at, typename hash_at, typename mutex_at = spin_shared_mutex_t, std::size_t partitions_ak = 16>
class partitioned_store {
  public:
    using inner_t = inner_at;
    using record_t = typename inner_t::record_t;
    using identifier_t = typename inner_t::identifier_t;
    using comparator_t = typename inner_t::key_compare_t;
    using hash_t = hash_at;
    using mutex_t = mutex_at;
    using epoch_t = std::uint64_t;
    using inner_transaction_t = typename inner_t::transaction_t;
    using window_t = key_window<identifier_t>;

  private:
    // How an operation holds its partition: shared, exclusive, or not at all
    // (a transaction's upsert only buffers); and whether it waits for the lock.
    enum class part_access_t : std::uint8_t { reading_k = 0, writing_k = 1, unlocked_k = 2 };
    enum class waiting_t : std::uint8_t { waits_k = 0, gives_up_k = 1 };

  public:
    static constexpr std::size_t partitions_k = partitions_ak;
    static_assert(partitions_k != 0 && (partitions_k & (partitions_k - 1)) == 0 && partitions_k <= 64,
                  "a partition is a bit field of the hash, and a touched set is one 64-bit word");

    static constexpr bool inner_shares_clock_k = requires(inner_t& part, snapshot_clock_t& clock) {
        part.attach_clock(clock);
    };
    static constexpr bool inner_is_ordered_k = inner_t::ordered_k;
    static constexpr bool inner_enumerates_k = requires(inner_t const& part) { part.for_each(no_op<>{}); };
    // Sixteen independently committed monotonic stores give read committed as a whole.
    static constexpr isolation_t isolation_k = inner_shares_clock_k ? inner_t::isolation_k : isolation_t::read_committed_k;

    using clock_t = std::conditional_t<inner_shares_clock_k, snapshot_clock_t, no_clock_t>;
    using lease_t = std::conditional_t<inner_shares_clock_k, snapshot_clock_t::snapshot_lease_t, no_clock_t>;
    using mutexes_t = std::array<line_apart<mutex_t>, partitions_k>;
    using epochs_t = std::array<line_apart<std::atomic<epoch_t>>, partitions_k>;
    using partitions_t = std::array<line_apart<inner_t>, partitions_k>;

    // What a whole-store pass does after one partition refuses.
    enum class refusal_policy_t : std::uint8_t { stop_at_first_k = 0, attempt_every_k = 1 };
    static constexpr refusal_policy_t clear_policy_k = refusal_policy_t::stop_at_first_k;
    static constexpr refusal_policy_t erase_range_policy_k = refusal_policy_t::attempt_every_k;
    static constexpr refusal_policy_t erase_from_policy_k = refusal_policy_t::attempt_every_k;
    static constexpr refusal_policy_t erase_up_to_policy_k = refusal_policy_t::attempt_every_k;

    // The fronts of an ordered pass over the partitions: one owned key copy per
    // partition, meaningful only where its state holds a key.
    enum class front_state_t : std::uint8_t { exhausted_k = 0, holds_a_key_k = 1 };
    using fronts_t = std::array<identifier_t, partitions_k>;
    using front_states_t = std::array<front_state_t, partitions_k>;

    // What a merged walk's step answers: go on to the next key, or stop.
    enum class merge_control_t : std::uint8_t { resume_k = 0, halt_k = 1 };

    enum class marked_presence_t : std::uint8_t { none_marked_k = 0, one_marked_k = 1 };
    // A chosen partition; `index` is 0 and meaningless with none_marked_k.
    struct marked_partition_t {
        marked_presence_t presence = marked_presence_t::none_marked_k;
        std::size_t index = 0;
    };

    // Holds one partition exclusively; on release raises its epoch, then unlocks.
    class writing_part_lock_t {
      public:
        writing_part_lock_t(mutex_t& mutex, std::atomic<epoch_t>& epoch) noexcept : mutex_(mutex), epoch_(epoch) {
            mutex_.lock();
        }
        writing_part_lock_t(mutex_t& mutex, std::atomic<epoch_t>& epoch, assume_locked_t) noexcept
            : mutex_(mutex), epoch_(epoch) {}
        ~writing_part_lock_t() {
            note_written_(epoch_);
            mutex_.unlock();
        }
        writing_part_lock_t(writing_part_lock_t const&) = delete;
        writing_part_lock_t& operator=(writing_part_lock_t const&) = delete;

      private:
        mutex_t& mutex_;
        std::atomic<epoch_t>& epoch_;
    };

    // Holds every partition, shared or exclusive by the lock kind, taken
    // 0 to 15 and released 15 to 0. Touches no epoch.
    template <template <typename> class lock_kind_at>
    class every_part_lock {
      public:
        static constexpr bool exclusive_k = std::is_same_v<lock_kind_at<mutex_t>, unique_lock<mutex_t>>;

        explicit every_part_lock(mutexes_t& mutexes) noexcept : mutexes_(mutexes) {
            for (mutex_t& mutex : mutexes_) {
                if constexpr (exclusive_k)
                    mutex.lock();
                else
                    mutex.lock_shared();
            }
        }
        every_part_lock(mutexes_t& mutexes, assume_locked_t) noexcept : mutexes_(mutexes) {}
        ~every_part_lock() {
            for (std::size_t index = partitions_k; index-- != 0;) {
                if constexpr (exclusive_k)
                    mutexes_[index].unlock();
                else
                    mutexes_[index].unlock_shared();
            }
        }
        every_part_lock(every_part_lock const&) = delete;
        every_part_lock& operator=(every_part_lock const&) = delete;

      private:
        mutexes_t& mutexes_;
    };

    // Holds every partition exclusively; on release raises all sixteen
    // epochs, then unlocks 15 down to 0.
    class writing_every_part_lock_t {
      public:
        writing_every_part_lock_t(mutexes_t& mutexes, epochs_t& epochs) noexcept : held_(mutexes), epochs_(epochs) {}
        writing_every_part_lock_t(mutexes_t& mutexes, epochs_t& epochs, assume_locked_t) noexcept
            : held_(mutexes, assume_locked_t{}), epochs_(epochs) {}
        ~writing_every_part_lock_t() {
            for (std::atomic<epoch_t>& epoch : epochs_) note_written_(epoch);
        }
        writing_every_part_lock_t(writing_every_part_lock_t const&) = delete;
        writing_every_part_lock_t& operator=(writing_every_part_lock_t const&) = delete;

      private:
        every_part_lock<unique_lock> held_;
        epochs_t& epochs_;
    };

    // The partitions a transaction touched: bit i stands for partition i.
    // Every walk over it visits the marked partitions in ascending order.
    class touched_partitions_t {
      public:
        static constexpr std::size_t words_k = 1;
        static constexpr std::size_t bits_per_word_k = 64;

        void mark(std::size_t index) noexcept { words_[0] |= std::uint64_t{1} << index; }
        void unmark(std::size_t index) noexcept { words_[0] &= ~(std::uint64_t{1} << index); }
        void clear() noexcept { words_[0] = 0; }
        [[nodiscard]] bool marked(std::size_t index) const noexcept { return ((words_[0] >> index) & 1u) != 0; }
        [[nodiscard]] bool empty() const noexcept { return words_[0] == 0; }

        [[nodiscard]] marked_partition_t first_marked() const noexcept { return scan_from_(0); }
        [[nodiscard]] marked_partition_t next_marked(std::size_t index) const noexcept { return scan_from_(index + 1); }

        // Calls `visit(index)` for each marked partition, ascending.
        template <typename visit_at>
        void for_each_marked(visit_at&& visit) const {
            for (marked_partition_t at = first_marked(); at.presence == marked_presence_t::one_marked_k;
                 at = next_marked(at.index))
                visit(at.index);
        }

        friend bool operator==(touched_partitions_t const&, touched_partitions_t const&) noexcept = default;

      private:
        // The lowest marked partition at or above `index`.
        [[nodiscard]] marked_partition_t scan_from_(std::size_t index) const noexcept {
            if (index >= bits_per_word_k * words_k) return {};
            std::uint64_t const rest = words_[0] & (~std::uint64_t{0} << index);
            if (rest == 0) return {};
            return {marked_presence_t::one_marked_k, static_cast<std::size_t>(std::countr_zero(rest))};
        }

        std::array<std::uint64_t, words_k> words_{};
    };

    // Holds every partition of a touched set exclusively, taken ascending,
    // until release(): each one's epoch is raised, then it is unlocked,
    // ascending. The set must not change while it is held. Moving it hands
    // the hold over; a second release does nothing.
    class touched_parts_lock_t {
      public:
        touched_parts_lock_t(mutexes_t& mutexes, epochs_t& epochs, touched_partitions_t const& touched) noexcept
            : mutexes_(&mutexes), epochs_(&epochs), touched_(&touched) {
            touched.for_each_marked([&](std::size_t index) { mutexes[index].lock(); });
        }
        touched_parts_lock_t(touched_parts_lock_t&& other) noexcept
            : mutexes_(std::exchange(other.mutexes_, nullptr)), epochs_(other.epochs_), touched_(other.touched_) {}
        touched_parts_lock_t& operator=(touched_parts_lock_t&&) = delete;
        touched_parts_lock_t(touched_parts_lock_t const&) = delete;
        touched_parts_lock_t& operator=(touched_parts_lock_t const&) = delete;
        ~touched_parts_lock_t() { release(); }

        void release() noexcept {
            if (mutexes_ == nullptr) return;
            mutexes_t& mutexes = *std::exchange(mutexes_, nullptr);
            touched_->for_each_marked([&](std::size_t index) {
                note_written_((*epochs_)[index]);
                mutexes[index].unlock();
            });
        }

      private:
        mutexes_t* mutexes_;
        epochs_t* epochs_;
        touched_partitions_t const* touched_;
    };

    // A transaction's inner transactions: a slot per partition, holding one
    // from place() until close() or the end of the holder; the opened set
    // says which. Moving the holder moves each opened one (leaving the
    // source's detached) and leaves the source empty.
    class opened_parts_t {
      public:
        opened_parts_t() noexcept = default;
        // Only marked slots are read; GCC cannot see the mask guard once the
        // move is inlined into a fresh transaction's return, and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        opened_parts_t(opened_parts_t&& other) noexcept : opened_(other.opened_) {
            opened_.for_each_marked([&](std::size_t index) {
                ::new (&slots_[index].part) inner_transaction_t(std::move(other.slots_[index].part));
            });
            other.close_every_();
        }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        opened_parts_t& operator=(opened_parts_t&&) = delete;
        opened_parts_t(opened_parts_t const&) = delete;
        opened_parts_t& operator=(opened_parts_t const&) = delete;
        ~opened_parts_t() { close_every_(); }

        [[nodiscard]] bool opened(std::size_t index) const noexcept { return opened_.marked(index); }
        inner_transaction_t& operator[](std::size_t index) noexcept {
            assert(opened(index) && "a partition is used before its inner transaction is opened");
            return slots_[index].part;
        }
        inner_transaction_t const& operator[](std::size_t index) const noexcept {
            assert(opened(index) && "a partition is used before its inner transaction is opened");
            return slots_[index].part;
        }

        inner_transaction_t& place(std::size_t index, inner_transaction_t&& part) noexcept {
            assert(!opened(index));
            ::new (&slots_[index].part) inner_transaction_t(std::move(part));
            opened_.mark(index);
            return slots_[index].part;
        }
        // Destroys partition `index`'s inner transaction: a staged one takes
        // its versions out of the store, so its partition must be held.
        void close(std::size_t index) noexcept {
            assert(opened(index));
            slots_[index].part.~inner_transaction_t();
            opened_.unmark(index);
        }

        // Calls `visit(index, part)` for each opened partition, ascending.
        template <typename visit_at>
        void for_each(visit_at&& visit) {
            opened_.for_each_marked([&](std::size_t index) { visit(index, slots_[index].part); });
        }

      private:
        void close_every_() noexcept {
            opened_.for_each_marked([&](std::size_t index) { slots_[index].part.~inner_transaction_t(); });
            opened_.clear();
        }

        union slot_t {
            slot_t() noexcept {}
            ~slot_t() {}
            inner_transaction_t part;
        };
        std::array<slot_t, partitions_k> slots_;
        touched_partitions_t opened_;
    };

    class transaction_t;

    // Sixteen empty partitions on one fresh clock. Returns the first failing
    // partition's status, after the partitions built before it are destroyed.
    [[nodiscard]] static expected<partitioned_store> make(comparator_t comparator = {}, hash_t hasher = {}) noexcept {
        expected<partitions_t> parts = generate_array_safely<line_apart<inner_t>, partitions_k>(
            [&](std::size_t) -> expected<line_apart<inner_t>> {
                expected<inner_t> made = inner_t::make(comparator);
                if (!made) return made.status();
                return line_apart<inner_t>(*std::move(made));
            });
        if (!parts) return parts.status();
        return partitioned_store(*std::move(parts), std::move(hasher), std::move(comparator));
    }

    // Only before the store is shared (it is moved once, into the memory its
    // owner keeps it in): no lease, commit in flight, held lock or transaction
    // exists. Locks start free and epochs at 0; the clock takes over the
    // source clock's counters and every stamped partition is re-pointed at it.
    partitioned_store(partitioned_store&& other) noexcept
        : clock_(), partitions_(std::move(other.partitions_)), hasher_(std::move(other.hasher_)),
          comparator_(other.comparator_) {
        if constexpr (inner_shares_clock_k) clock_.adopt(other.clock_);
        share_clock_with_parts_();
    }
    partitioned_store& operator=(partitioned_store&&) = delete;
    partitioned_store(partitioned_store const&) = delete;
    partitioned_store& operator=(partitioned_store const&) = delete;
    // Takes no lock: the owner destroys a store that nothing else uses.
    ~partitioned_store() = default;

    // --- single keys ---------------------------------------------------------------
    //
    // Each returns what the partition's own operation returned: the wrapper
    // adds no status but the try_ forms' operation_would_block_k. Callbacks run
    // under the partition's lock. Stamped partitions read at the shared
    // clock's published stamp without a lease; their erase, insert_if_missing
    // and pop_smallest decide on the newest committed state under the held lock.

    // The number of present keys, one consistent count: no partition can be
    // written while it is summed.
    [[nodiscard]] std::size_t size() const noexcept {
        every_part_lock<shared_lock> held(mutexes_);
        std::size_t total = 0;
        for (inner_t const& part : partitions_) total += part.size();
        return total;
    }

    [[nodiscard]] expected<bool> contains(identifier_t const& key) const noexcept {
        return contains_<waiting_t::waits_k>(key);
    }
    [[nodiscard]] expected<bool> try_contains(identifier_t const& key) const noexcept {
        return contains_<waiting_t::gives_up_k>(key);
    }

    // Hands the key's record to `callback_found`, else calls `callback_missing`.
    template <typename found_at, typename missing_at = no_op<>>
    status_t find(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const {
        return find_<waiting_t::waits_k>(key, callback_found, callback_missing);
    }
    template <typename found_at, typename missing_at = no_op<>>
    status_t try_find(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const {
        return find_<waiting_t::gives_up_k>(key, callback_found, callback_missing);
    }

    // Publishes the record as its key's value. Returns out_of_memory_heap_k
    // (or a key copy's status) with nothing written.
    [[nodiscard]] status_t upsert(record_t&& record) noexcept { return upsert_<waiting_t::waits_k>(record); }
    [[nodiscard]] status_t try_upsert(record_t&& record) noexcept { return upsert_<waiting_t::gives_up_k>(record); }

    // Writes the record unless its key is present; exactly one callback runs
    // on success (inserted: the stored record; existing: the present one).
    template <typename inserted_at, typename existing_at>
    [[nodiscard]] status_t insert_if_missing(record_t&& record, inserted_at&& callback_inserted,
                                             existing_at&& callback_existing) {
        return insert_if_missing_<waiting_t::waits_k>(record, callback_inserted, callback_existing);
    }
    template <typename inserted_at, typename existing_at>
    [[nodiscard]] status_t try_insert_if_missing(record_t&& record, inserted_at&& callback_inserted,
                                                 existing_at&& callback_existing) {
        return insert_if_missing_<waiting_t::gives_up_k>(record, callback_inserted, callback_existing);
    }

    // Hands the key's record to `callback_found` and removes it; key_not_found_k
    // after `callback_missing` for an absent key. A failure `callback_found`
    // reports (its copy failed) is returned with nothing removed.
    template <typename found_at = no_op<>, typename missing_at = no_op<>>
    [[nodiscard]] status_t erase(identifier_t const& key, found_at&& callback_found = {},
                                 missing_at&& callback_missing = {}) {
        return erase_<waiting_t::waits_k>(key, callback_found, callback_missing);
    }
    template <typename found_at = no_op<>, typename missing_at = no_op<>>
    [[nodiscard]] status_t try_erase(identifier_t const& key, found_at&& callback_found = {},
                                     missing_at&& callback_missing = {}) {
        return erase_<waiting_t::gives_up_k>(key, callback_found, callback_missing);
    }

    // Writes a range of records as one unit, every record or none; the
    // records reached are moved from and a key's last record wins. It runs
    // through a transaction of its own: the records are buffered without a
    // lock, then every touched partition is held exclusively while they are
    // staged and published (stamped partitions under one stamp). Its snapshot
    // is taken once those partitions are held, so a write that another
    // thread committed to one of its keys meanwhile is older than the batch
    // and the batch lands whole, as a single write would. An empty range
    // still opens and drops its transaction. Returns out_of_memory_heap_k
    // with nothing of the batch written.
    template <typename iterator_at>
    [[nodiscard]] status_t upsert(iterator_at first, iterator_at last) noexcept {
        expected<transaction_t> opened = transaction();
        if (!opened) return status_t::out_of_memory_heap_k;
        for (; first != last; ++first)
            if (status_t const buffered = opened->upsert(std::move(*first)); !succeeded(buffered)) return buffered;
        return opened->commit_blind_();
    }

    // --- whole-store writes --------------------------------------------------------

    // Empties every partition, or none: operation_not_permitted_k while a
    // monotonic partition holds a staged version or a lease is open on the
    // shared clock. Raises all sixteen epochs either way.
    [[nodiscard]] status_t clear() noexcept {
        writing_every_part_lock_t held(mutexes_, epochs_);
        if (status_t const refused =
                for_all_indices_<clear_policy_k>([&](std::size_t index) { return partitions_[index].clearable(); });
            !succeeded(refused))
            return refused;
        for (inner_t& part : partitions_) {
            [[maybe_unused]] status_t const cleared = part.clear();
            assert(succeeded(cleared) && "a partition refused a clear it had accepted under the same locks");
        }
        return status_t::success_k;
    }

    // Window erases: every key in [lower, upper) (or from `lower`, or below
    // `upper`) goes, in every partition; `callback` sees each entry first. A
    // window whose lower bound is not below its upper bound erases nothing.
    // Stamped partitions erase what is readable in the newest state, all under
    // one stamp. Every partition is attempted: a failing one
    // (out_of_memory_heap_k) keeps its window, and the last failure is
    // returned. Raises all sixteen epochs either way.
    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback = {})
        requires inner_is_ordered_k
    {
        return erase_window_<erase_range_policy_k>(window_t{&lower, &upper}, callback);
    }

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
        requires inner_is_ordered_k
    {
        return erase_window_<erase_from_policy_k>(window_t{&lower, nullptr}, callback);
    }

    template <typename callback_at = no_op<>>
    [[nodiscard]] status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
        requires inner_is_ordered_k
    {
        return erase_window_<erase_up_to_policy_k>(window_t{nullptr, &upper}, callback);
    }

    // Removes the entry with the smallest key of the whole store, as writes
    // see it (stamped partitions: the newest committed state), after handing
    // it to `callback_found`; on an empty store calls `callback_missing` and
    // returns key_not_found_k. A failure `callback_found` reports is returned
    // with nothing removed, and so is the partition's own (a stamped one's
    // tombstone could not be made). Raises all sixteen epochs.
    template <typename found_at, typename missing_at>
    [[nodiscard]] status_t pop_smallest(found_at&& callback_found, missing_at&& callback_missing)
        requires inner_is_ordered_k
    {
        writing_every_part_lock_t held(mutexes_, epochs_);
        return pop_smallest_locked_(callback_found, callback_missing);
    }

    // pop_smallest, or operation_would_block_k having done nothing (no
    // callback run, no epoch raised) when a partition is not free at once.
    template <typename found_at, typename missing_at>
    [[nodiscard]] status_t try_pop_smallest(found_at&& callback_found, missing_at&& callback_missing)
        requires inner_is_ordered_k
    {
        if (!try_lock_every_exclusive_()) return status_t::operation_would_block_k;
        writing_every_part_lock_t held(mutexes_, epochs_, assume_locked_t{});
        return pop_smallest_locked_(callback_found, callback_missing);
    }

    // A copy of the removed smallest entry; key_not_found_k on an empty store.
    // The entry is removed only once its copy is made: a failed copy gives
    // out_of_memory_heap_k with the entry still there.
    [[nodiscard]] expected<record_t> pop_smallest_copy() noexcept
        requires inner_is_ordered_k
    {
        expected<record_t> result = status_t::key_not_found_k;
        status_t const popped = pop_smallest(
            [&](record_t const& record) {
                expected<record_t> copy = copy_safely(record);
                if (!copy) return copy.status();
                result = std::move(copy);
                return status_t::success_k;
            },
            no_op<>{});
        if (!succeeded(popped)) return popped;
        return result;
    }

    // --- whole-store walks ---------------------------------------------------------
    //
    // Each hands every element it sees to `callback` by reference, partition
    // 0 to 15, each partition under its shared lock while its elements are
    // handed (in slot order, or key order within the partition: a sorted
    // store is not walked in key order as a whole). The callback answers
    // halt_k to end the walk, or nothing; it must not take any lock of this
    // store. Always success_k.

    // Stamped partitions are walked at one snapshot, through a transaction
    // opened for the walk (partition 0 held exclusively while it leases the
    // snapshot): a commit published after it opened is not
    // seen, even in a partition walked later. Monotonic partitions are walked
    // as for_each_published walks them.
    template <typename callback_at>
    status_t for_each(callback_at&& callback)
        requires inner_enumerates_k
    {
        if constexpr (inner_shares_clock_k) {
            expected<transaction_t> reader = transaction();
            if (!reader) return reader.status();
            return reader->for_each_part_(callback);
        } else {
            return for_each_published(callback);
        }
    }

    // Each partition as it stands while its lock is held: stamped ones at the
    // published stamp read there. No transaction, generation, lease or epoch,
    // so it disturbs nothing (a garbage collector's visit), but partitions
    // walked apart may show two sides of one commit.
    template <typename callback_at>
    status_t for_each_published(callback_at&& callback) const
        requires inner_enumerates_k
    {
        return walk_parts_(callback, [this](std::size_t index, auto& forward) { return partitions_[index].for_each(forward); });
    }

    // --- transactions ----------------------------------------------------------------

    // Opens a transaction, whose inner transactions open as it uses their
    // partitions. Stamped partitions share one generation and one snapshot,
    // leased on the shared clock under partition 0's writing lock (see the
    // lock discipline: its epoch is raised); monotonic ones take no lock.
    // Never fails in this system.
    [[nodiscard]] expected<transaction_t> transaction() noexcept {
        lease_t lease;
        return open_<waiting_t::waits_k>(lease);
    }
    // The same, or operation_would_block_k when partition 0's lock is not
    // free at once (stamped): nothing is left open and no lease is held.
    [[nodiscard]] expected<transaction_t> try_transaction() noexcept {
        lease_t lease;
        return open_<waiting_t::gives_up_k>(lease);
    }

    // As transaction(), but stamped partitions read at the snapshot `leased`
    // holds (taken by lease_snapshot_locked) and the transaction takes that
    // lease over; no new snapshot is taken. An unheld lease is the plain
    // opening. On failure `leased` is left as it was.
    [[nodiscard]] expected<transaction_t> transaction_at_lease(lease_t& leased) noexcept {
        return open_<waiting_t::waits_k>(leased);
    }
    [[nodiscard]] expected<transaction_t> try_transaction_at_lease(lease_t& leased) noexcept {
        return open_<waiting_t::gives_up_k>(leased);
    }

    // A caller's shared hold of all sixteen partitions, taken ascending and
    // released descending, for steps made under it across several stores.
    // While it is held no commit that writes and no direct write is in
    // flight on this store.
    void lock_every_shared() const noexcept {
        for (mutex_t& mutex : mutexes_) mutex.lock_shared();
    }
    // One attempt at each; false holding none of them.
    [[nodiscard]] bool try_lock_every_shared() const noexcept {
        for (std::size_t index = 0; index != partitions_k; ++index) {
            if (mutexes_[index].try_lock_shared()) continue;
            while (index-- != 0) mutexes_[index].unlock_shared();
            return false;
        }
        return true;
    }
    void unlock_every_shared() const noexcept {
        for (std::size_t index = partitions_k; index-- != 0;) mutexes_[index].unlock_shared();
    }

    // Takes a snapshot of the shared clock into `lease`, under the caller's
    // lock_every_shared(): its shared hold of partition 0 keeps clear out as
    // the opening's writing lock does (see the lock discipline). The snapshot
    // covers every stamp drawn so far (see settled_cut_locked_).
    generation_t lease_snapshot_locked(lease_t& lease) noexcept
        requires inner_shares_clock_k
    {
        settled_cut_locked_();
        return clock_.take_snapshot(lease);
    }

    // A transaction over the partitions: one inner transaction per partition
    // it uses, opened when it first uses that partition, and a touched set
    // naming the partitions that stage, commit and rollback visit. Stamped
    // partitions share one generation and one snapshot, leased once on the
    // shared clock by the wrapper (the inner transactions hold no lease of
    // their own); a partition opened later reads at the snapshot the others
    // read at. After its own commit it settles before its next operation: it
    // waits for the commit's stamp and moves every partition to a fresh
    // snapshot.
    //
    //   opened    the partitions with an inner transaction; touched ones always are.
    //             An inner transaction opened takes no lock: it reads nothing of
    //             its partition until used, and a stamped one reads at the
    //             wrapper's leased snapshot, so it is what it would have been had
    //             it been opened with the transaction.
    //
    //   pending   writes buffered in the inner transactions
    //   staged    every touched inner transaction staged, except those whose
    //             partition a serializable read touched after the stage: they
    //             hold reads only; a rollback passes them over and the commit
    //             stages them under its hold, so it validates those reads too
    //   touched   partitions written, erased or watched, and at serializable
    //             levels read; it only grows until a commit or a reset
    //
    // Point operations and a hash store's walk hold one partition shared at
    // a time (upsert none); stage, rollback, the window erases and the
    // pruning after a commit hold one partition exclusively at a time,
    // ascending; the commit (and try_stage) holds every touched partition
    // exclusively at once, taken ascending; reset and destruction hold each
    // staged partition exclusively, one at a time (a pending partition's
    // reset touches no store). One thread uses a transaction at
    // a time.
    //
    // The try_ forms give up with operation_would_block_k, having done
    // nothing, when the partition's lock is not free at once, or when
    // settling would wait for a commit's stamp to be published.
    //
    // When the undo of a refused stage, or a rollback, fails to put a staged
    // write back (out_of_memory_heap_k, consistency_k), the transaction has
    // lost writes: that partition's inner transaction refuses its stage with
    // operation_not_permitted_k until reset, and so does this one's stage and
    // commit, so that what is left of it never commits as if it were whole.
    class transaction_t {
      public:
        // Stamped partitions read at `snapshot`, which `lease` holds, and write under `generation`.
        transaction_t(partitioned_store& db, lease_t&& lease, [[maybe_unused]] generation_t generation,
                      [[maybe_unused]] generation_t snapshot) noexcept
            : store_(&db), lease_(std::move(lease)) {
            if constexpr (inner_shares_clock_k) {
                generation_ = generation;
                snapshot_ = snapshot;
            }
        }
        // The lease moves through the clock; the source is left touching nothing.
        transaction_t(transaction_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)), partitions_(std::move(other.partitions_)),
              touched_(std::exchange(other.touched_, {})),
              staged_by_validation_(std::exchange(other.staged_by_validation_, {})),
              staging_(std::exchange(other.staging_, staging_t::pending_k)), lease_(std::move(other.lease_)),
              unsettled_stamp_(std::exchange(other.unsettled_stamp_, 0)), generation_(other.generation_),
              snapshot_(other.snapshot_) {}
        transaction_t& operator=(transaction_t&&) = delete;
        transaction_t(transaction_t const&) = delete;
        transaction_t& operator=(transaction_t const&) = delete;

        // Retires the lease, then gives back what is staged: each staged inner
        // transaction is destroyed under its partition's writing lock, 15 down
        // to 0, one at a time; pending ones need no lock. Its writes are lost.
        ~transaction_t() {
            if (store_ == nullptr) return;
            if constexpr (inner_shares_clock_k) lease_.retire();
            for (std::size_t index = partitions_k; index-- != 0;) {
                if (!partitions_.opened(index) || partitions_[index].staging() != staging_t::staged_k) continue;
                writing_part_lock_t held(store_->mutexes_[index], store_->epochs_[index]);
                partitions_.close(index);
            }
        }

        [[nodiscard]] staging_t staging() const noexcept { return staging_; }
        [[nodiscard]] partitioned_store& store() const noexcept { return *store_; }

        // Under the caller's lock_every_shared() of its store: no commit is in
        // flight there, so the published stamp covers its own last commit;
        // settles without waiting, and every partition reads from now on at
        // a snapshot newly taken into its lease. For a transaction that has
        // read and written nothing since its opening, reset or last commit.
        void renew_snapshot_locked() noexcept
            requires inner_shares_clock_k
        {
            store_->settled_cut_locked_();
            adopt_snapshot_(store_->clock_.take_snapshot(lease_));
            unsettled_stamp_ = 0;
        }

        // The records of its writes, pending or staged, partition by
        // partition; no lock (see the inner transactions' for_each_write).
        template <typename visitor_at>
        void for_each_write(visitor_at&& visitor) const noexcept {
            partitions_.for_each([&](std::size_t, inner_transaction_t& part) { part.for_each_write(visitor); });
        }

        // --- point operations ---------------------------------------------------------
        //
        // Each is routed to the key's partition and returns what that inner
        // transaction returned; upsert, erase and watch first refuse a staged
        // transaction with operation_not_permitted_k, touching nothing.

        // Whether the key is present as the transaction sees it.
        [[nodiscard]] expected<bool> contains(identifier_t const& key) const noexcept {
            return at_key_<reads_k, waiting_t::waits_k>(key, [&](inner_transaction_t& part) { return part.contains(key); });
        }
        [[nodiscard]] expected<bool> try_contains(identifier_t const& key) const noexcept {
            return at_key_<reads_k, waiting_t::gives_up_k>(key,
                                                           [&](inner_transaction_t& part) { return part.contains(key); });
        }

        // Hands the key's entry as the transaction sees it to `callback_found`,
        // under the partition's shared lock, else calls `callback_missing`.
        template <typename found_at, typename missing_at = no_op<>>
        status_t find(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const {
            return at_key_<reads_k, waiting_t::waits_k>(
                key, [&](inner_transaction_t& part) { return part.find(key, callback_found, callback_missing); });
        }
        template <typename found_at, typename missing_at = no_op<>>
        status_t try_find(identifier_t const& key, found_at&& callback_found, missing_at&& callback_missing = {}) const {
            return at_key_<reads_k, waiting_t::gives_up_k>(
                key, [&](inner_transaction_t& part) { return part.find(key, callback_found, callback_missing); });
        }

        // Buffers the record as its key's write; takes no lock. Returns
        // operation_not_permitted_k once staged, or out_of_memory_heap_k.
        [[nodiscard]] status_t upsert(record_t&& record) noexcept {
            identifier_t const& key = mapping_key_or_itself(record);
            return at_key_<unlocked_writes_k, waiting_t::waits_k>(
                key, [&](inner_transaction_t& part) { return part.upsert(std::move(record)); });
        }

        // Buffers an erasure of a key the transaction sees, as the inner
        // transaction's erase does with its callbacks (key_not_found_k for
        // one it does not see; its partition is marked all the same).
        template <typename found_at = no_op<>, typename missing_at = no_op<>>
        [[nodiscard]] status_t erase(identifier_t const& key, found_at&& callback_found = {},
                                     missing_at&& callback_missing = {}) {
            return at_key_<writes_k, waiting_t::waits_k>(
                key, [&](inner_transaction_t& part) { return part.erase(key, callback_found, callback_missing); });
        }
        template <typename found_at = no_op<>, typename missing_at = no_op<>>
        [[nodiscard]] status_t try_erase(identifier_t const& key, found_at&& callback_found = {},
                                         missing_at&& callback_missing = {}) {
            return at_key_<writes_k, waiting_t::gives_up_k>(
                key, [&](inner_transaction_t& part) { return part.erase(key, callback_found, callback_missing); });
        }

        // Remembers the key for validation at stage and commit.
        [[nodiscard]] status_t watch(identifier_t const& key) noexcept {
            return at_key_<writes_k, waiting_t::waits_k>(key, [&](inner_transaction_t& part) { return part.watch(key); });
        }
        [[nodiscard]] status_t try_watch(identifier_t const& key) noexcept {
            return at_key_<writes_k, waiting_t::gives_up_k>(key,
                                                             [&](inner_transaction_t& part) { return part.watch(key); });
        }

        // --- stage, rollback, reset ------------------------------------------------------

        // Stages every touched partition, ascending, each under its writing
        // lock. When one refuses, those staged in this call are rolled back,
        // ascending, and its status is returned (the undo's own failure first:
        // the transaction then refuses stage until reset). With nothing
        // touched it stages at once and takes no lock. A staged transaction's
        // first touched partition refuses with operation_not_permitted_k.
        [[nodiscard]] status_t stage() noexcept {
            settle_snapshot_();
            if (lost_writes_()) return status_t::operation_not_permitted_k;
            refusal_t const staged = first_refusal_(
                touched_, [&](std::size_t index) { return with_part_written_(index, stage_part_()); });
            return staged_(staged, [&] { return roll_back_(staged.passed, status_t::success_k); });
        }

        // stage(), or operation_would_block_k having changed nothing when a
        // touched partition's lock is not free at once or settling would
        // wait. The touched partitions are tried ascending and, once all are
        // held, staged (and a refusal undone) under that one hold, so giving
        // up never has anything to take back. Each touched epoch is raised
        // once, whatever the answer but operation_would_block_k.
        [[nodiscard]] status_t try_stage() noexcept {
            if (!try_settle()) return status_t::operation_would_block_k;
            if (lost_writes_()) return status_t::operation_not_permitted_k;
            if (!try_lock_touched()) return status_t::operation_would_block_k;
            refusal_t const staged =
                first_refusal_(touched_, [&](std::size_t index) { return stage_part_()(partitions_[index]); });
            status_t const answer = staged_(staged, [&] {
                status_t undone = status_t::success_k;
                staged.passed.for_each_marked([&](std::size_t index) {
                    undone = first_failure(undone, roll_back_part_(partitions_[index], status_t::success_k));
                });
                return undone;
            });
            unlock_touched();
            return answer;
        }

        // Takes every touched partition's staged writes back into its buffer,
        // ascending, each under its writing lock; every one is visited and the
        // last failure returned (a partition that is not staged:
        // operation_not_permitted_k, unless only a read after the stage
        // touched it). Afterwards the transaction is staged only if some
        // partition still is; touched partitions stay touched.
        [[nodiscard]] status_t rollback() noexcept {
            settle_snapshot_();
            status_t const unwound =
                roll_back_(touched_, staging_ == staging_t::staged_k ? status_t::success_k
                                                                       : status_t::operation_not_permitted_k);
            bool any_staged = false;
            touched_.for_each_marked(
                [&](std::size_t index) { any_staged = any_staged || partitions_[index].staging() == staging_t::staged_k; });
            staging_ = any_staged ? staging_t::staged_k : staging_t::pending_k;
            return unwound;
        }

        // Discards everything: every opened partition, ascending, drops its
        // writes, reads and watches under a fresh generation (a staged one
        // gives back what it staged, under its writing lock; a pending one
        // touches no store and takes no lock) and keeps its buffers' room;
        // stamped ones, and those opened later, read at a newly leased
        // snapshot. Pending, nothing touched. Always success_k.
        status_t reset() noexcept {
            settle_snapshot_();
            staging_ = staging_t::pending_k;
            if constexpr (inner_shares_clock_k) {
                snapshot_ = store_->clock_.take_snapshot(lease_);
                generation_ = store_->clock_.next_generation();
            }
            partitions_.for_each([&](std::size_t index, inner_transaction_t& part) {
                auto const reset_one = [&] {
                    if constexpr (inner_shares_clock_k)
                        (void)part.reset_at(snapshot_);
                    else
                        (void)part.reset();
                };
                if (part.staging() != staging_t::staged_k) return reset_one();
                writing_part_lock_t held(store_->mutexes_[index], store_->epochs_[index]);
                reset_one();
            });
            touched_.clear();
            staged_by_validation_.clear();
            return status_t::success_k;
        }

        // --- commit ----------------------------------------------------------------------
        //
        // Every touched partition is held exclusively, taken ascending, from
        // the validation until the last one is published, so no reader of
        // any of them sees part of the commit; stamped partitions all publish
        // under one stamp of the shared clock, so no snapshot does either. On
        // success the transaction is pending with nothing touched and goes on
        // (a stamped one settles before its next operation). A refusal
        // publishes nothing and leaves the transaction as it was.
        //
        // The steps, reachable one by one for a caller that commits several
        // transactions together (every participant held, then every one
        // validated, then every one published, then all released):
        //   hold_touched()                 the touched partitions, exclusively, ascending
        //   validate_for_commit_locked()   under that hold
        //   publish_under_locked()         under that hold, once every participant validated
        //   settle_commit(stamp)           once every hold is released
        // A caller that keeps the holds of several stores across calls takes
        // and releases them with lock_touched() (or try_lock_touched()) and
        // unlock_touched(), settling first with settle() (or try_settle()).

        // success_k; operation_not_permitted_k for a touched partition that is
        // not staged (a transaction never staged) or one that lost writes; or
        // the first partition's conflict, ascending.
        [[nodiscard]] status_t commit() noexcept {
            settle_snapshot_();
            touched_parts_lock_t held = hold_touched();
            if (status_t const refused = validate_for_commit_locked(); !succeeded(refused)) return refused;
            generation_t const stamp = publish_under_locked();
            held.release();
            settle_commit(stamp);
            return status_t::success_k;
        }

        [[nodiscard]] touched_parts_lock_t hold_touched() noexcept {
            return touched_parts_lock_t(store_->mutexes_, store_->epochs_, touched_);
        }

        // What commit() does before its hold: waits for the last commit's stamp.
        void settle() noexcept { settle_snapshot_(); }
        // The same, or false having done nothing when it would wait.
        [[nodiscard]] bool try_settle() noexcept {
            if constexpr (inner_shares_clock_k)
                if (!settles_at_once_()) return false;
            settle_snapshot_();
            return true;
        }

        // hold_touched() without the holder: the touched partitions,
        // exclusively, ascending, held until unlock_touched().
        void lock_touched() noexcept {
            touched_.for_each_marked([&](std::size_t index) { store_->mutexes_[index].lock(); });
        }
        // All of them when each is free at once; otherwise none, those it took
        // unlocked again with no epoch raised, and false.
        [[nodiscard]] bool try_lock_touched() noexcept {
            refusal_t const taken = first_refusal_(touched_, [&](std::size_t index) {
                return store_->mutexes_[index].try_lock() ? status_t::success_k : status_t::operation_would_block_k;
            });
            if (succeeded(taken.status)) return true;
            taken.passed.for_each_marked([&](std::size_t index) { store_->mutexes_[index].unlock(); });
            return false;
        }
        // Releases what lock_touched() took as the hold's release does: each
        // epoch raised, then the partition unlocked, ascending. `written` false
        // (a caller that gives up before validating) raises no epoch.
        void unlock_touched(bool written = true) noexcept {
            touched_.for_each_marked([&](std::size_t index) {
                if (written) note_written_(store_->epochs_[index]);
                store_->mutexes_[index].unlock();
            });
        }

        // Under hold_touched(). Partitions that only a read after the stage
        // touched are staged first (they hold reads, nothing to write), then
        // every touched partition validates, ascending; on the first refusal
        // those partitions are rolled back again and the refusal returned.
        // After a success a caller that publishes nothing (another store of
        // its group refused) takes those partitions back with
        // withdraw_validation_locked(), still under the hold.
        [[nodiscard]] status_t validate_for_commit_locked() noexcept {
            touched_partitions_t taken_up;
            status_t refused = status_t::success_k;
            if (staging_ == staging_t::staged_k)
                refused = first_refusal_(touched_, [&](std::size_t index) {
                              inner_transaction_t& part = partitions_[index];
                              if (part.staging() == staging_t::staged_k) return status_t::success_k;
                              status_t const staged = part.stage();
                              if (succeeded(staged)) taken_up.mark(index);
                              return staged;
                          }).status;
            if (succeeded(refused))
                refused = first_refusal_(touched_, [&](std::size_t index) {
                              return partitions_[index].validate_for_commit();
                          }).status;
            if (succeeded(refused)) {
                staged_by_validation_ = taken_up;
                return status_t::success_k;
            }
            // They staged no write, so taking them back loses nothing.
            taken_up.for_each_marked([&](std::size_t index) { (void)partitions_[index].rollback(); });
            return refused;
        }

        // Under hold_touched(), right after validate_for_commit_locked()
        // succeeded and instead of publishing: the transaction is left as
        // that validation's own refusal would have left it.
        void withdraw_validation_locked() noexcept {
            staged_by_validation_.for_each_marked([&](std::size_t index) { (void)partitions_[index].rollback(); });
            staged_by_validation_.clear();
        }

        // Under hold_touched(), once validated: every touched partition
        // publishes, stamped ones under one stamp drawn and ended on the
        // shared clock here, monotonic ones each under its own store's next
        // stamp. The transaction is pending again, and all sixteen partitions
        // write on under one fresh generation. Returns the stamp (0: monotonic).
        generation_t publish_under_locked() noexcept {
            generation_t stamp = 0;
            if constexpr (inner_shares_clock_k) {
                snapshot_clock_t& clock = store_->clock_;
                snapshot_clock_t::commit_in_flight_t in_flight;
                clock.begin_commit(in_flight);
                stamp = in_flight.stamp();
                touched_.for_each_marked([&](std::size_t index) { partitions_[index].publish_under(stamp); });
                clock.end_commit(in_flight);
                // Each publication drew a generation of its own: one for all again.
                generation_ = clock.next_generation();
                partitions_.for_each(
                    [&](std::size_t, inner_transaction_t& part) { part.adopt_generation(generation_); });
            } else {
                touched_.for_each_marked([&](std::size_t index) { partitions_[index].publish_under(); });
            }
            staged_by_validation_.clear();
            staging_ = staging_t::pending_k;
            return stamp;
        }

        // Once every hold is released: at strict serializable waits until the
        // stamp is published; renews the lease and leaves the stamp for the
        // next operation to settle; prunes what each touched partition
        // published, under its writing lock; then nothing is touched.
        void settle_commit([[maybe_unused]] generation_t stamp) noexcept {
            if constexpr (inner_shares_clock_k) {
                snapshot_clock_t& clock = store_->clock_;
                if constexpr (inner_t::awaits_publication_k) clock.await_published(stamp);
                (void)clock.take_snapshot(lease_);
                unsettled_stamp_ = stamp;
                (void)for_marked_parts_(touched_, [](inner_transaction_t& part) {
                    part.prune_committed();
                    return status_t::success_k;
                });
            }
            touched_.clear();
        }

        // --- window erases and walk ------------------------------------------------------
        //
        // Each window erase buffers an erasure of every key the transaction
        // sees in the window, its own writes included, in every partition,
        // ascending, one at a time under its writing lock; stamped partitions
        // read at the snapshot, so a key committed after it is never erased.
        // Every partition is marked touched and visited; a failing partition
        // (out_of_memory_heap_k) keeps what it buffered and the last failure
        // is returned. Staged: operation_not_permitted_k, nothing touched.

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                                           callback_at&& callback = {})
            requires inner_is_ordered_k
        {
            return erase_window_(window_t{&lower, &upper}, callback);
        }

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_from(identifier_t const& lower, callback_at&& callback = {})
            requires inner_is_ordered_k
        {
            return erase_window_(window_t{&lower, nullptr}, callback);
        }

        template <typename callback_at = no_op<>>
        [[nodiscard]] status_t erase_up_to(identifier_t const& upper, callback_at&& callback = {})
            requires inner_is_ordered_k
        {
            return erase_window_(window_t{nullptr, &upper}, callback);
        }

        // Erases every key the transaction sees.
        [[nodiscard]] status_t clear() noexcept
            requires inner_is_ordered_k
        {
            no_op<> ignored;
            return erase_window_(window_t{}, ignored);
        }

        // Hands every key the transaction sees to `callback` (its own writes
        // over the store). Sorted partitions: in key order across all sixteen,
        // as the ordered reads below, so that a walk and a bounded read agree
        // and a halt cuts the smallest keys. Hash partitions: partition by
        // partition as the store's walks do, each at serializable levels
        // reading its whole keyspace.
        template <typename callback_at>
        status_t for_each(callback_at&& callback) const {
            if constexpr (inner_is_ordered_k)
                return read_window_(nullptr, nullptr, callback);
            else
                return for_each_part_(callback);
        }

      private:
        friend class partitioned_store;
        friend struct partitioned_store_inspector_t;

        // Partition by partition, each under its shared lock for its own walk
        // only; at serializable levels every partition marked and its whole
        // keyspace read. success_k unless an inner transaction fails to open.
        template <typename callback_at>
        status_t for_each_part_(callback_at& callback) const {
            settle_snapshot_();
            if (status_t const opened = open_every_part_(); !succeeded(opened)) return opened;
            mark_every_part_();
            return store_->walk_parts_(
                callback, [this](std::size_t index, auto& forward) { return partitions_[index].for_each(forward); });
        }

        // Of one pass over partitions: its first refusal, and the partitions that passed before it.
        struct refusal_t {
            status_t status = status_t::success_k;
            touched_partitions_t passed;
        };

        // Applies `step(index)` to the partitions of `parts`, ascending, until one refuses.
        template <typename step_at>
        static refusal_t first_refusal_(touched_partitions_t const& parts, step_at&& step) {
            refusal_t result;
            for (marked_partition_t at = parts.first_marked(); at.presence == marked_presence_t::one_marked_k;
                 at = parts.next_marked(at.index)) {
                result.status = step(at.index);
                if (!succeeded(result.status)) break;
                result.passed.mark(at.index);
            }
            return result;
        }

        // The batch's commit: it reads nothing, so it takes its snapshot only
        // once every touched partition is held, and stages, validates and
        // publishes them all under that hold. A failure leaves what it staged
        // to the transaction's destruction.
        status_t commit_blind_() noexcept {
            touched_parts_lock_t held = hold_touched();
            if constexpr (inner_shares_clock_k) {
                // No commit into a held partition can have drawn a later stamp.
                generation_t const newest = store_->clock_.drawn_stamp();
                touched_.for_each_marked([&](std::size_t index) { partitions_[index].adopt_snapshot(newest); });
            }
            if (status_t const staged =
                    first_refusal_(touched_, [&](std::size_t index) { return partitions_[index].stage(); }).status;
                !succeeded(staged))
                return staged;
            staging_ = staging_t::staged_k;
            if (status_t const refused = validate_for_commit_locked(); !succeeded(refused)) return refused;
            generation_t const stamp = publish_under_locked();
            held.release();
            settle_commit(stamp);
            return status_t::success_k;
        }

        template <typename callback_at>
        status_t erase_window_(window_t window, callback_at& callback) noexcept {
            settle_snapshot_();
            if (staging_ == staging_t::staged_k) return status_t::operation_not_permitted_k;
            return for_parts_([&](inner_transaction_t& part) { return part.erase_window(window, callback); });
        }

        // What a point operation does besides its inner call: a write is
        // refused once staged and always marks; a read marks only where reads
        // are recorded.
        enum class point_t : std::uint8_t { reads_k = 0, writes_k = 1, unlocked_writes_k = 2 };
        static constexpr point_t reads_k = point_t::reads_k;
        static constexpr point_t writes_k = point_t::writes_k;
        static constexpr point_t unlocked_writes_k = point_t::unlocked_writes_k;

        static constexpr bool inner_records_reads_k = inner_t::isolation_k >= isolation_t::serializable_k;

        // The one path of the point operations: settle, refuse a write once
        // staged, route the key, take its partition (shared; none for upsert)
        // as the store's own operations do, mark it and call `operation` on
        // its inner transaction. A try_ form gives up before settling would
        // wait, or when the lock is taken, with nothing marked.
        template <point_t point_ak, waiting_t waiting_ak, typename operation_at>
        auto at_key_(identifier_t const& key, operation_at&& operation) const {
            using result_t = std::invoke_result_t<operation_at&, inner_transaction_t&>;
            if constexpr (inner_shares_clock_k) {
                if constexpr (waiting_ak == waiting_t::gives_up_k)
                    if (!settles_at_once_()) return result_t(status_t::operation_would_block_k);
                settle_snapshot_();
            }
            if constexpr (point_ak != reads_k)
                if (staging_ == staging_t::staged_k) return result_t(status_t::operation_not_permitted_k);
            constexpr part_access_t access = point_ak == unlocked_writes_k ? part_access_t::unlocked_k : part_access_t::reading_k;
            std::size_t const index = store_->bucket_(key);
            return on_index_<access, waiting_ak>(*store_, index, [&](inner_t&) {
                expected<inner_transaction_t*> const part = part_(index);
                if (!part) return result_t(part.status());
                if (point_ak != reads_k || inner_records_reads_k) touched_.mark(index);
                return result_t(operation(**part));
            });
        }

        // Applies `step` to partition `index`'s inner transaction under its writing lock.
        template <typename step_at>
        status_t with_part_written_(std::size_t index, step_at&& step) {
            writing_part_lock_t held(store_->mutexes_[index], store_->epochs_[index]);
            return step(partitions_[index]);
        }

        // Applies `step` to each partition of `parts`, ascending, each under
        // its writing lock; every one is visited, the last failure returned.
        template <typename step_at>
        status_t for_marked_parts_(touched_partitions_t const& parts, step_at&& step) {
            status_t status = status_t::success_k;
            parts.for_each_marked([&](std::size_t index) {
                if (status_t const one = with_part_written_(index, step); !succeeded(one)) status = one;
            });
            return status;
        }

        // As for_marked_parts_ over partitions 0 to 15, opening and marking each touched first.
        template <typename step_at>
        status_t for_parts_(step_at&& step) {
            if (status_t const opened = open_every_part_(); !succeeded(opened)) return opened;
            status_t status = status_t::success_k;
            for (std::size_t index = 0; index != partitions_k; ++index) {
                touched_.mark(index);
                if (status_t const one = with_part_written_(index, step); !succeeded(one)) status = one;
            }
            return status;
        }

        // Partition `index`'s inner transaction, opened now if it was not:
        // stamped ones at the wrapper's generation and snapshot, monotonic
        // ones under their partition's next generation. Takes no lock.
        [[nodiscard]] expected<inner_transaction_t*> part_(std::size_t index) const noexcept {
            if (partitions_.opened(index)) return &partitions_[index];
            expected<inner_transaction_t> opened = [&] {
                if constexpr (inner_shares_clock_k)
                    return store_->partitions_[index].transaction_at(generation_, snapshot_);
                else
                    return store_->partitions_[index].transaction();
            }();
            if (!opened) return opened.status();
            return &partitions_.place(index, *std::move(opened));
        }

        // Opens every partition's inner transaction not yet opened: for the
        // reads and writes that visit all sixteen.
        [[nodiscard]] status_t open_every_part_() const noexcept {
            for (std::size_t index = 0; index != partitions_k; ++index)
                if (expected<inner_transaction_t*> const part = part_(index); !part) return part.status();
            return status_t::success_k;
        }

        // Every opened partition reads from now on at `snapshot`, and any opened later too.
        void adopt_snapshot_(generation_t snapshot) const noexcept
            requires inner_shares_clock_k
        {
            snapshot_ = snapshot;
            partitions_.for_each([&](std::size_t, inner_transaction_t& part) { part.adopt_snapshot(snapshot); });
        }

        // Whether a touched partition lost writes to a failed undo or rollback.
        [[nodiscard]] bool lost_writes_() const noexcept {
            bool lost = false;
            touched_.for_each_marked([&](std::size_t index) { lost = lost || partitions_[index].writes_lost(); });
            return lost;
        }

        // Rolls back the staged partitions of `parts`; a pending one answers
        // `pending_answer`. A staged one that cannot take all its writes back
        // has lost some, and refuses its stage until reset.
        status_t roll_back_(touched_partitions_t const& parts, status_t pending_answer) noexcept {
            return for_marked_parts_(parts,
                                     [&](inner_transaction_t& part) { return roll_back_part_(part, pending_answer); });
        }
        static status_t roll_back_part_(inner_transaction_t& part, status_t pending_answer) noexcept {
            if (part.staging() != staging_t::staged_k) return pending_answer;
            return part.rollback();
        }

        // One partition's step of a stage. Staged: refused even where only a
        // read after the stage touched (its partition is pending).
        auto stage_part_() noexcept {
            return [this](inner_transaction_t& part) {
                return staging_ == staging_t::staged_k ? status_t::operation_not_permitted_k : part.stage();
            };
        }

        // The end of both stages: staged when every touched partition was;
        // otherwise `undo()` takes back the partitions staged before the
        // refusal, and its own failure comes first: it means writes are lost.
        template <typename undo_at>
        status_t staged_(refusal_t const& staged, undo_at&& undo) noexcept {
            if (!succeeded(staged.status)) return first_failure(undo(), staged.status);
            staging_ = staging_t::staged_k;
            return status_t::success_k;
        }

        // Whether settling would return without waiting for a stamp.
        [[nodiscard]] bool settles_at_once_() const noexcept {
            return unsettled_stamp_ == 0 || store_->clock_.published_stamp() >= unsettled_stamp_;
        }

        // After its own commit: waits for the commit's stamp, renews the lease
        // at the published stamp and moves every partition's reads there.
        void settle_snapshot_() const noexcept {
            if constexpr (inner_shares_clock_k) {
                if (unsettled_stamp_ == 0) return;
                snapshot_clock_t& clock = store_->clock_;
                clock.await_published(unsettled_stamp_);
                adopt_snapshot_(clock.take_snapshot(lease_));
                unsettled_stamp_ = 0;
            }
        }

        // Its const reads settle, open, mark and record, so these change under them.
        partitioned_store* store_;
        mutable opened_parts_t partitions_;
        mutable touched_partitions_t touched_;
        // What the last successful validate_for_commit_locked() staged; see withdraw_validation_locked().
        touched_partitions_t staged_by_validation_;
        staging_t staging_ = staging_t::pending_k;
        [[no_unique_address]] mutable lease_t lease_;
        mutable generation_t unsettled_stamp_ = 0;
        // Stamped partitions: the generation and the snapshot a partition opened now takes.
        generation_t generation_ = 0;
        mutable generation_t snapshot_ = 0;

        // --- ordered reads ---------------------------------------------------------------
        //
        // The transaction's view in key order across the sixteen partitions:
        // its own writes over the committed state its isolation reads, each
        // key once, ascending, handed as the record the partition's find
        // gives (the own write where there is one). Each read settles first
        // (stamped partitions), marks every partition touched where reads are
        // recorded (it reads all sixteen, so stage and commit validate all
        // sixteen), then holds every partition shared for the whole merge,
        // the consumer's calls included: a consumer must not take a lock of
        // this store. The result is the first failure of the partitions'
        // reads (recordings, out_of_memory_heap_k, which never stop the walk:
        // the consumer still sees every record up to its own halt_k) or of a
        // front's key copy (which ends the walk there).

      public:
        // The keys of [lower, upper), of [lower, end), and below `upper`.
        template <typename callback_at>
        status_t range(identifier_t const& lower, identifier_t const& upper, callback_at&& callback) const
            requires inner_is_ordered_k
        {
            return read_window_(&lower, &upper, callback);
        }

        template <typename callback_at>
        status_t range_from(identifier_t const& lower, callback_at&& callback) const
            requires inner_is_ordered_k
        {
            return read_window_(&lower, nullptr, callback);
        }

        template <typename callback_at>
        status_t range_up_to(identifier_t const& upper, callback_at&& callback) const
            requires inner_is_ordered_k
        {
            return read_window_(nullptr, &upper, callback);
        }

        // Hands the smallest key's record to `callback_found`, else calls
        // `callback_missing`. The result is that key's find's status (a
        // failed seed recording stays in its partition's read set).
        template <typename found_at, typename missing_at = no_op<>>
        status_t smallest(found_at&& callback_found, missing_at&& callback_missing = {}) const
            requires inner_is_ordered_k
        {
            settle_snapshot_();
            if (status_t const opened = open_every_part_(); !succeeded(opened)) return opened;
            mark_every_part_();
            every_part_lock<shared_lock> held(store_->mutexes_);
            status_t reached = status_t::success_k;
            bool delivered = false;
            auto const first_only = [&](std::size_t index, identifier_t const& key) {
                reached = first_failure(reached, partitions_[index].find(
                                                     key,
                                                     [&](record_t const& record) {
                                                         delivered = true;
                                                         callback_found(record);
                                                     },
                                                     no_op<>{}));
                return merge_control_t::halt_k;
            };
            status_t const walked =
                walk_merged_(store_->comparator_, partitions_, seed_transactions_from_the_start_(), first_only);
            status_t const result = first_failure(reached, walked);
            if (!delivered && succeeded(result)) callback_missing();
            return result;
        }

      private:
        // Every partition's front at its smallest key; the seeds' statuses are dropped.
        auto seed_transactions_from_the_start_() const noexcept {
            return [this](std::size_t partition_index, auto& fill) {
                (void)partitions_[partition_index].smallest(fill, no_op<>{});
            };
        }

        // A read of more than one key at serializable levels may have read
        // any partition: every partition is validated at commit.
        void mark_every_part_() const noexcept {
            if constexpr (inner_records_reads_k)
                for (std::size_t index = 0; index != partitions_k; ++index) touched_.mark(index);
        }

        // The merged walk of [*lower, *upper): a null lower seeds each
        // partition from its smallest key, a null upper stops nowhere. The
        // seeds' and the finds' statuses come before the refills'.
        template <typename callback_at>
        status_t read_window_(identifier_t const* lower, identifier_t const* upper, callback_at& callback) const {
            settle_snapshot_();
            if (status_t const opened = open_every_part_(); !succeeded(opened)) return opened;
            mark_every_part_();
            every_part_lock<shared_lock> held(store_->mutexes_);
            comparator_t const& less = store_->comparator_;
            status_t reached = status_t::success_k;
            auto const seed = [&](std::size_t index, auto& fill) {
                inner_transaction_t const& part = partitions_[index];
                reached = first_failure(reached, lower != nullptr ? part.lower_bound(*lower, fill, no_op<>{})
                                                                  : part.smallest(fill, no_op<>{}));
            };
            auto const step = [&](std::size_t index, identifier_t const& key) {
                // A key past the window is not looked up: it was recorded when it became a front.
                if (upper != nullptr && !less(key, *upper)) return merge_control_t::halt_k;
                walk_control_t control = walk_control_t::resume_k;
                reached = first_failure(
                    reached, partitions_[index].find(
                                 key, [&](record_t const& record) { control = hand_over(callback, record); }, no_op<>{}));
                return control == walk_control_t::halt_k ? merge_control_t::halt_k : merge_control_t::resume_k;
            };
            status_t const walked = walk_merged_(less, partitions_, seed, step);
            return first_failure(reached, walked);
        }
    };

    // --- ordered cursor ------------------------------------------------------------------
    //
    // A resumable walk of the store in key order that holds no lock between
    // steps and at most one partition, shared, during one. It keeps a front
    // per partition, a copy of the next key that partition offered when last
    // read, with the partition's epoch read before that read. Every write
    // raises the epochs of the partitions it held before it unlocks them, so
    // a step first seeks again each front whose partition's epoch has moved;
    // then it re-finds the smallest front under its partition's lock and
    // hands it over only if it is still there (a front is a lower bound, not
    // an answer). So keys come strictly ascending, each at most once, each
    // visible in its partition when handed; a key written ahead of the
    // position is handed in its turn, one at or behind it never. There is no
    // snapshot across partitions.
    //
    // It reads the partitions themselves, outside any transaction: monotonic
    // ones their committed versions, stamped ones what is visible at the
    // shared clock's published stamp. No lease, no recording, no waiting.
    //
    // A key copy can fail. A front whose key could not be copied is marked to
    // be sought again, and while one is, no step hands a key (the lost front
    // might have held a smaller one): the step returns out_of_memory_heap_k
    // having handed nothing and changed no position, and the next step seeks
    // it again. A handed key becomes the position by a move, so handing
    // never fails; a refill that fails after it only marks the front.
    class ordered_cursor_t {
      public:
        // Bound to no store, already exhausted.
        ordered_cursor_t() = default;
        ordered_cursor_t(ordered_cursor_t&&) noexcept = default;
        ordered_cursor_t& operator=(ordered_cursor_t&&) noexcept = default;
        ordered_cursor_t(ordered_cursor_t const&) = delete;
        ordered_cursor_t& operator=(ordered_cursor_t const&) = delete;

        // No step can hand anything more: the bound was reached, or no front
        // holds a key and none waits to be sought again. Final: once true, it
        // stays true, whatever is written later.
        [[nodiscard]] bool exhausted() const noexcept {
            if (past_the_bound_) return true;
            if (unsought_ != 0) return false;
            for (front_state_t const state : states_)
                if (state == front_state_t::holds_a_key_k) return false;
            return true;
        }

        // Hands the next key's record to `callback_found`, under its
        // partition's shared lock, or nothing when the walk has ended (then
        // exhausted() is true). out_of_memory_heap_k: a key copy of the
        // cursor's own failed; nothing was handed and nothing is lost, a
        // later step goes on from the same place. `callback_missing` is
        // accepted for the shape of the ordered reads and never called.
        template <typename found_at, typename missing_at = no_op<>>
        status_t next(found_at&& callback_found, [[maybe_unused]] missing_at&& callback_missing = {}) {
            return step_<waiting_t::waits_k>(callback_found);
        }

        // next(), or operation_would_block_k having handed nothing when a
        // partition lock it needs is not free at once. The fronts it sought
        // again before it gave up stay sought: the next step goes on from
        // them, as it would have after any write.
        template <typename found_at, typename missing_at = no_op<>>
        status_t try_next(found_at&& callback_found, [[maybe_unused]] missing_at&& callback_missing = {}) {
            return step_<waiting_t::gives_up_k>(callback_found);
        }

      private:
        friend class partitioned_store;

        using seen_epochs_t = std::array<epoch_t, partitions_k>;

        // What the re-find of a front found: the front itself (handed over), a
        // greater key (now the front), one it could not copy, or nothing; or
        // the partition's lock was taken and the step gave up, changing nothing.
        enum class refound_t : std::uint8_t { handed_k = 0, moved_k = 1, lost_k = 2, gone_k = 3, blocked_k = 4 };

        template <waiting_t waiting_ak, typename found_at>
        status_t step_(found_at& callback_found) {
            if (exhausted()) return status_t::success_k;
            for (;;) {
                if (status_t const sought = refresh_stale_fronts_<waiting_ak>(); !succeeded(sought)) return sought;
                marked_partition_t const smallest = smallest_front_(store_->comparator_, fronts_, states_);
                if (smallest.presence == marked_presence_t::none_marked_k) return status_t::success_k;
                std::size_t const index = smallest.index;
                if (limit_ == cursor_limit_t::up_to_the_bound_k && !store_->comparator_(fronts_[index], bound_)) {
                    past_the_bound_ = true;
                    return status_t::success_k;
                }
                switch (refind_<waiting_ak>(index, callback_found)) {
                case refound_t::handed_k: return status_t::success_k;
                case refound_t::lost_k: return status_t::out_of_memory_heap_k;
                case refound_t::blocked_k: return status_t::operation_would_block_k;
                case refound_t::moved_k:
                case refound_t::gone_k: break;
                }
            }
        }

        explicit ordered_cursor_t(partitioned_store const& store) : store_(&store) { seed_every_front_(); }
        ordered_cursor_t(partitioned_store const& store, identifier_t from)
            : store_(&store), position_(std::move(from)), seed_(cursor_seed_t::the_given_bound_k) {
            seed_every_front_();
        }

        static constexpr std::uint64_t bit_(std::size_t index) noexcept { return std::uint64_t{1} << index; }

        // Copies `key` into front `index`; when the copy fails the front stays
        // exhausted and is marked to be sought again.
        bool take_front_(std::size_t index, identifier_t const& key) noexcept {
            expected<identifier_t> copy = copy_safely(key);
            if (!copy) {
                unsought_ |= bit_(index);
                return false;
            }
            fronts_[index] = *std::move(copy);
            states_[index] = front_state_t::holds_a_key_k;
            return true;
        }

        // Each front in turn, each under its own partition's lock alone; the
        // epoch is read before the lock, so a write landing in between only
        // causes one more seek later.
        void seed_every_front_() {
            for (std::size_t index = 0; index != partitions_k; ++index)
                (void)seed_one_front_<waiting_t::waits_k>(index, epoch_seen_(store_->epochs_[index]));
        }

        // Takes partition `index`'s lock shared, or gives up at once when the
        // caller would not wait for it.
        template <waiting_t waiting_ak>
        [[nodiscard]] bool lock_part_(std::size_t index) const noexcept {
            mutex_t& mutex = store_->mutexes_[index];
            if constexpr (waiting_ak == waiting_t::gives_up_k) return mutex.try_lock_shared();
            mutex.lock_shared();
            return true;
        }

        // Seeks front `index` again from the position, as `seed_` says, and
        // notes `written`, read before the lock, as its epoch; or gives up,
        // changing nothing, with operation_would_block_k.
        template <waiting_t waiting_ak>
        status_t seed_one_front_(std::size_t index, epoch_t written) {
            if (!lock_part_<waiting_ak>(index)) return status_t::operation_would_block_k;
            reading_part_hold_ held(store_->mutexes_[index]);
            states_[index] = front_state_t::exhausted_k;
            unsought_ &= ~bit_(index);
            inner_t const& part = store_->partitions_[index];
            auto const fill = [&](record_t const& record) { (void)take_front_(index, mapping_key_or_itself(record)); };
            switch (seed_) {
            case cursor_seed_t::the_smallest_k: (void)part.smallest(fill, no_op<>{}); break;
            case cursor_seed_t::the_given_bound_k: (void)part.lower_bound(position_, fill, no_op<>{}); break;
            case cursor_seed_t::past_the_last_k: (void)part.upper_bound(position_, fill, no_op<>{}); break;
            }
            seen_epochs_[index] = written;
            return (unsought_ & bit_(index)) != 0 ? status_t::out_of_memory_heap_k : status_t::success_k;
        }

        // Seeks again every front whose partition was written since it was
        // read, or whose key could not be copied; the first failure, or at
        // once operation_would_block_k when giving up on a lock.
        template <waiting_t waiting_ak>
        status_t refresh_stale_fronts_() {
            status_t sought = status_t::success_k;
            for (std::size_t index = 0; index != partitions_k; ++index) {
                epoch_t const written = epoch_seen_(store_->epochs_[index]);
                if (written != seen_epochs_[index] || (unsought_ & bit_(index)) != 0) {
                    status_t const one = seed_one_front_<waiting_ak>(index, written);
                    if (one == status_t::operation_would_block_k) return one;
                    sought = first_failure(sought, one);
                }
            }
            return sought;
        }

        // Under partition `index`'s shared lock, the first visible key not
        // below its front. The front's own key is handed to `callback_found`,
        // becomes the position, and the front is refilled past it; a greater
        // key becomes the front; with none the front is exhausted. The epoch
        // noted is read under the lock: the state just read includes it.
        template <waiting_t waiting_ak, typename found_at>
        refound_t refind_(std::size_t index, found_at& callback_found) {
            partitioned_store const& store = *store_;
            if (!lock_part_<waiting_ak>(index)) return refound_t::blocked_k;
            reading_part_hold_ held(store.mutexes_[index]);
            inner_t const& part = store.partitions_[index];
            identifier_t chosen = std::move(fronts_[index]);
            states_[index] = front_state_t::exhausted_k;
            refound_t refound = refound_t::gone_k;
            auto found = part.seek_lower_bound(chosen);
            found.peek(
                [&](record_t const& record) {
                    identifier_t const& key = mapping_key_or_itself(record);
                    if (store.comparator_(chosen, key)) {
                        refound = take_front_(index, key) ? refound_t::moved_k : refound_t::lost_k;
                        return;
                    }
                    callback_found(record);
                    refound = refound_t::handed_k;
                },
                no_op<>{});
            seen_epochs_[index] = epoch_seen_(store.epochs_[index]);
            if (refound == refound_t::handed_k) {
                position_ = std::move(chosen);
                seed_ = cursor_seed_t::past_the_last_k;
                // The refill is the next visible key after the one handed: one step on, not a second seek.
                found.advance();
                found.peek([&](record_t const& record) { (void)take_front_(index, mapping_key_or_itself(record)); },
                           no_op<>{});
            }
            return refound;
        }

        partitioned_store const* store_ = nullptr;
        fronts_t fronts_{};
        front_states_t states_{};
        seen_epochs_t seen_epochs_{};
        identifier_t position_{};
        cursor_seed_t seed_ = cursor_seed_t::the_smallest_k;
        identifier_t bound_{};
        cursor_limit_t limit_ = cursor_limit_t::the_whole_keyspace_k;
        bool past_the_bound_ = false;
        std::uint64_t unsought_ = 0; // bit i: front i lost its key copy and must be sought again
    };

    // Cursors from the smallest key, from `from`, below `upper`, and over
    // [from, upper); each is seeded before it is returned (the bound is
    // applied by stepping only). The store must outlive them.
    [[nodiscard]] ordered_cursor_t cursor() const
        requires inner_is_ordered_k
    {
        return ordered_cursor_t(*this);
    }
    [[nodiscard]] ordered_cursor_t cursor_from(identifier_t from) const
        requires inner_is_ordered_k
    {
        return ordered_cursor_t(*this, std::move(from));
    }
    [[nodiscard]] ordered_cursor_t cursor_up_to(identifier_t upper) const
        requires inner_is_ordered_k
    {
        ordered_cursor_t built(*this);
        built.bound_ = std::move(upper);
        built.limit_ = cursor_limit_t::up_to_the_bound_k;
        return built;
    }
    [[nodiscard]] ordered_cursor_t cursor_range(identifier_t from, identifier_t upper) const
        requires inner_is_ordered_k
    {
        ordered_cursor_t built(*this, std::move(from));
        built.bound_ = std::move(upper);
        built.limit_ = cursor_limit_t::up_to_the_bound_k;
        return built;
    }

    // --- checks ------------------------------------------------------------------------

    // Null when every partition holds only keys routed to it and its own
    // invariants hold, and the shared clock's do, else what broke. Takes
    // every partition shared. For tests.
    [[nodiscard]] char const* check_invariants() const noexcept {
        every_part_lock<shared_lock> held(mutexes_);
        if constexpr (inner_shares_clock_k)
            if (char const* broken = clock_.check_invariants()) return broken;
        for (std::size_t index = 0; index != partitions_k; ++index) {
            if (char const* broken = partitions_[index].check_invariants()) return broken;
            bool misrouted = false;
            (void)partitions_[index].for_each(
                [&](record_t const& record) { misrouted = misrouted || bucket_(mapping_key_or_itself(record)) != index; });
            if (misrouted) return "a partition holds a key routed to another";
        }
        return nullptr;
    }

  private:
    friend struct partitioned_store_inspector_t;

    partitioned_store(partitions_t&& parts, hash_t&& hasher, comparator_t&& comparator) noexcept
        : clock_(), partitions_(std::move(parts)), hasher_(std::move(hasher)), comparator_(std::move(comparator)) {
        share_clock_with_parts_();
    }

    // Holds one partition shared, already taken, until the scope ends.
    class reading_part_hold_ {
      public:
        explicit reading_part_hold_(mutex_t& mutex) noexcept : mutex_(mutex) {}
        ~reading_part_hold_() { mutex_.unlock_shared(); }
        reading_part_hold_(reading_part_hold_ const&) = delete;
        reading_part_hold_& operator=(reading_part_hold_ const&) = delete;

      private:
        mutex_t& mutex_;
    };

    // Release: pairs with the acquire load of epoch_seen_, so a reader that
    // sees the raised epoch sees what the write section wrote before it.
    static void note_written_(std::atomic<epoch_t>& epoch) noexcept { epoch.fetch_add(1, std::memory_order_release); }
    [[maybe_unused]] static epoch_t epoch_seen_(std::atomic<epoch_t> const& epoch) noexcept {
        return epoch.load(std::memory_order_acquire);
    }

    [[nodiscard]] std::size_t bucket_(identifier_t const& key) const noexcept {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(hasher_(key)) & (partitions_k - 1));
    }

    void share_clock_with_parts_() noexcept {
        if constexpr (inner_shares_clock_k)
            for (inner_t& part : partitions_) part.attach_clock(clock_);
    }

    // The one lock-then-forward path of every single-key operation, the
    // transactions' too: takes partition `index` (shared to read, exclusive
    // to write, or not at all; waiting, or giving up at once with
    // operation_would_block_k), runs `operation` on the partition and
    // releases it, a write raising the epoch first. `self` is the store,
    // const for reads.
    template <part_access_t access_ak, waiting_t waiting_ak, typename self_at, typename operation_at>
    static auto on_index_(self_at& self, std::size_t index, operation_at&& operation) {
        using result_t = std::invoke_result_t<operation_at&, decltype((self.partitions_[0]))>;
        if constexpr (access_ak == part_access_t::unlocked_k) {
            return result_t(operation(self.partitions_[index]));
        } else {
            constexpr bool writing = access_ak == part_access_t::writing_k;
            mutex_t& mutex = self.mutexes_[index];
            if constexpr (waiting_ak == waiting_t::gives_up_k) {
                bool const taken = writing ? mutex.try_lock() : mutex.try_lock_shared();
                if (!taken) return result_t(status_t::operation_would_block_k);
            } else if constexpr (writing) {
                mutex.lock();
            } else {
                mutex.lock_shared();
            }
            if constexpr (writing) {
                writing_part_lock_t held(mutex, self.epochs_[index], assume_locked_t{});
                return result_t(operation(self.partitions_[index]));
            } else {
                reading_part_hold_ held(mutex);
                return result_t(operation(self.partitions_[index]));
            }
        }
    }

    // Routes the key to its partition for on_index_.
    template <part_access_t access_ak, waiting_t waiting_ak, typename self_at, typename operation_at>
    static auto on_part_(self_at& self, identifier_t const& key, operation_at&& operation) {
        return on_index_<access_ak, waiting_ak>(self, self.bucket_(key), operation);
    }

    template <waiting_t waiting_ak>
    expected<bool> contains_(identifier_t const& key) const noexcept {
        return on_part_<part_access_t::reading_k, waiting_ak>(*this, key,
                                                              [&](inner_t const& part) { return part.contains(key); });
    }

    template <waiting_t waiting_ak, typename found_at, typename missing_at>
    status_t find_(identifier_t const& key, found_at& callback_found, missing_at& callback_missing) const {
        return on_part_<part_access_t::reading_k, waiting_ak>(
            *this, key, [&](inner_t const& part) { return part.find(key, callback_found, callback_missing); });
    }

    template <waiting_t waiting_ak>
    status_t upsert_(record_t& record) noexcept {
        return on_part_<part_access_t::writing_k, waiting_ak>(
            *this, mapping_key_or_itself(record), [&](inner_t& part) { return part.upsert(std::move(record)); });
    }

    template <waiting_t waiting_ak, typename inserted_at, typename existing_at>
    status_t insert_if_missing_(record_t& record, inserted_at& callback_inserted, existing_at& callback_existing) {
        return on_part_<part_access_t::writing_k, waiting_ak>(*this, mapping_key_or_itself(record), [&](inner_t& part) {
            return part.insert_if_missing(std::move(record), callback_inserted, callback_existing);
        });
    }

    template <waiting_t waiting_ak, typename found_at, typename missing_at>
    status_t erase_(identifier_t const& key, found_at& callback_found, missing_at& callback_missing) {
        return on_part_<part_access_t::writing_k, waiting_ak>(
            *this, key, [&](inner_t& part) { return part.erase(key, callback_found, callback_missing); });
    }

    // The walk of both whole walks: partition 0 to 15 under its shared lock,
    // `walk(index, forward)` handing each element to `forward`, which passes
    // it to `callback` and ends the walk at halt_k.
    template <typename callback_at, typename walk_at>
    status_t walk_parts_(callback_at& callback, walk_at&& walk) const {
        for (std::size_t index = 0; index != partitions_k; ++index) {
            walk_control_t control = walk_control_t::resume_k;
            auto forward = [&](auto const& element) { return control = hand_over(callback, element); };
            status_t const visited = on_index_<part_access_t::reading_k, waiting_t::waits_k>(
                *this, index, [&](inner_t const&) { return walk(index, forward); });
            if (!succeeded(visited)) return visited;
            if (control == walk_control_t::halt_k) break;
        }
        return status_t::success_k;
    }

    // Applies `step` to partition 0, 1, ..., 15. stop_at_first_k returns the
    // first refusal at once; attempt_every_k goes on and returns the last one.
    template <refusal_policy_t policy_ak, typename step_at>
    static status_t for_all_indices_(step_at&& step) {
        status_t status = status_t::success_k;
        for (std::size_t index = 0; index != partitions_k; ++index) {
            status_t const one = step(index);
            if (succeeded(one)) continue;
            if constexpr (policy_ak == refusal_policy_t::stop_at_first_k) return one;
            status = one;
        }
        return status;
    }

    // Under every partition's writing lock: monotonic partitions erase their
    // window each on its own; stamped ones stage their tombstones into one
    // publication each, and whatever was staged is published under one stamp.
    template <refusal_policy_t policy_ak, typename callback_at>
    status_t erase_window_(window_t window, callback_at& callback) noexcept {
        writing_every_part_lock_t held(mutexes_, epochs_);
        auto erase_in = [&](auto& target) { return target.erase_window(window, callback); };
        if constexpr (!inner_shares_clock_k) {
            return for_all_indices_<policy_ak>([&](std::size_t index) { return erase_in(partitions_[index]); });
        } else {
            using publication_t = typename inner_t::publication_t;
            // Destroyed before the locks are released: nothing is left staged by then.
            expected<std::array<publication_t, partitions_k>> opened = generate_array_safely<publication_t, partitions_k>(
                [&](std::size_t index) { return partitions_[index].publication(); });
            if (!opened) return opened.status();
            std::array<publication_t, partitions_k>& publications = *opened;
            // A failing partition's publication has taken its own tombstones back.
            status_t const staged =
                for_all_indices_<policy_ak>([&](std::size_t index) { return erase_in(publications[index]); });
            publish_under_one_stamp_(publications);
            return staged;
        }
    }

    // One commit on the shared clock for every partition's staged tombstones;
    // none when nothing is staged.
    template <typename publications_at>
    void publish_under_one_stamp_(publications_at& publications) noexcept {
        bool staged_any = false;
        for (auto const& publication : publications) staged_any = staged_any || !publication.empty();
        if (!staged_any) return;
        snapshot_clock_t::commit_in_flight_t in_flight;
        clock_.begin_commit(in_flight);
        for (auto& publication : publications) publication.publish_under(in_flight.stamp());
        clock_.end_commit(in_flight);
        if constexpr (inner_t::awaits_publication_k) clock_.await_published(in_flight.stamp());
        // After the end (and the wait), so the low-water mark can count this commit.
        for (auto& publication : publications) publication.prune_published();
    }

    // The seed of an ordered pass from the start: for partition i, hands its
    // smallest record, as writes see it (stamped partitions: the newest
    // committed state), to `fill`, or nothing when the partition is empty.
    // Takes no lock: its caller holds the partitions.
    auto seed_from_the_start_() const noexcept {
        return [this](std::size_t partition_index, auto&& fill) {
            inner_t const& part = partitions_[partition_index];
            if constexpr (inner_shares_clock_k)
                (void)part.newest_smallest(fill, no_op<>{});
            else
                (void)part.smallest(fill, no_op<>{});
        };
    }

    // The partition whose front holds the smallest key, the lowest index
    // among equal keys, or none_marked_k when no front holds a key.
    static marked_partition_t smallest_front_(comparator_t const& comparator, fronts_t const& fronts,
                                              front_states_t const& states) noexcept {
        marked_partition_t smallest;
        for (std::size_t index = 0; index != partitions_k; ++index) {
            if (states[index] != front_state_t::holds_a_key_k) continue;
            // The candidate goes first: strict order keeps the lower index on ties.
            if (smallest.presence == marked_presence_t::none_marked_k || comparator(fronts[index], fronts[smallest.index]))
                smallest = marked_partition_t{marked_presence_t::one_marked_k, index};
        }
        return smallest;
    }

    // --- merged walks ---------------------------------------------------------------------

    // The sixteen-way merge of the partitions' ascending sequences. Each
    // partition's front is seeded once, 0 to 15, by `seed_front(index, fill)`,
    // which hands `fill` the record its walk starts at (or nothing: the
    // partition stays out). Then the smallest front (the lowest index on ties)
    // goes to `step(index, key)`, `key` being the walk's own copy; halt_k ends
    // the walk there, resume_k refills that front from `parts[index]`'s
    // upper_bound. The result is the first failure of the refills (recordings,
    // which never stop the walk), or out_of_memory_heap_k when a front's key
    // could not be copied: the walk then ends at once, so no step ever acts
    // on a key while a lost front might have held a smaller one. Takes no
    // lock: the caller holds every partition for the whole walk.
    template <typename parts_at, typename seed_at, typename step_at>
    static status_t walk_merged_(comparator_t const& comparator, parts_at& parts, seed_at&& seed_front, step_at&& step) {
        fronts_t fronts{};
        front_states_t states{};
        status_t walked = status_t::success_k;
        bool lost = false;
        auto filler = [&](std::size_t index) {
            return [&, index](record_t const& record) {
                expected<identifier_t> key = copy_safely(mapping_key_or_itself(record));
                if (!key) {
                    lost = true;
                    walked = first_failure(walked, key.status());
                    return;
                }
                fronts[index] = *std::move(key);
                states[index] = front_state_t::holds_a_key_k;
            };
        };
        for (std::size_t index = 0; index != partitions_k; ++index) {
            auto fill = filler(index);
            seed_front(index, fill);
        }
        while (!lost) {
            marked_partition_t const smallest = smallest_front_(comparator, fronts, states);
            if (smallest.presence == marked_presence_t::none_marked_k) break;
            std::size_t const index = smallest.index;
            if (step(index, std::as_const(fronts[index])) == merge_control_t::halt_k) break;
            // A separate key: the refill writes the very slot it came from.
            identifier_t const consumed = std::move(fronts[index]);
            states[index] = front_state_t::exhausted_k;
            auto refill = filler(index);
            walked = first_failure(walked, parts[index].upper_bound(consumed, refill, no_op<>{}));
        }
        return walked;
    }

    // Under lock_every_shared(): waits until every stamp drawn so far is
    // published. No commit that holds a partition is in flight under that
    // hold, but one that touched no partition draws and ends its stamp
    // holding none; it ends without waiting for anything, so this wait is
    // short, and afterwards the published stamp is every commit's that wrote.
    void settled_cut_locked_() noexcept
        requires inner_shares_clock_k
    {
        clock_.await_published(clock_.drawn_stamp());
    }

    // The one opening path. Stamped partitions: a lease already held gives
    // the snapshot; else one is taken under partition 0's writing lock,
    // which clear holds while it decides. No inner transaction is opened
    // here (see transaction_t). A failure (partition 0 not free at once,
    // when giving up) leaves `lease` as it came.
    template <waiting_t waiting_ak>
    [[nodiscard]] expected<transaction_t> open_(lease_t& lease) noexcept {
        if constexpr (inner_shares_clock_k) {
            if (!lease.held()) {
                if constexpr (waiting_ak == waiting_t::gives_up_k) {
                    if (!mutexes_[0].try_lock()) return status_t::operation_would_block_k;
                } else {
                    mutexes_[0].lock();
                }
                writing_part_lock_t held(mutexes_[0], epochs_[0], assume_locked_t{});
                (void)clock_.take_snapshot(lease);
            }
            generation_t const snapshot = lease.snapshot();
            return transaction_t(*this, std::move(lease), clock_.next_generation(), snapshot);
        } else {
            return transaction_t(*this, std::move(lease), 0, 0);
        }
    }

    // --- removal of the smallest entry ----------------------------------------------------

    // The body of pop_smallest and try_pop_smallest, under every partition's
    // writing lock. Nothing moves while they are held, so the partitions'
    // smallest records are compared where they lie and no key is copied; the
    // lowest index wins a tie, as in every ordered pass.
    template <typename found_at, typename missing_at>
    [[nodiscard]] status_t pop_smallest_locked_(found_at& callback_found, missing_at& callback_missing) {
        auto const seed = seed_from_the_start_();
        record_t const* least = nullptr;
        std::size_t chosen = 0;
        for (std::size_t index = 0; index != partitions_k; ++index)
            seed(index, [&](record_t const& record) {
                if (least != nullptr && !comparator_(mapping_key_or_itself(record), mapping_key_or_itself(*least)))
                    return;
                least = &record;
                chosen = index;
            });
        if (least == nullptr) {
            callback_missing();
            return status_t::key_not_found_k;
        }
        return partitions_[chosen].pop_smallest(callback_found, callback_missing);
    }

    // Every partition exclusively, ascending, when each is free at once;
    // otherwise none (those taken are unlocked again, no epoch raised) and false.
    [[nodiscard]] bool try_lock_every_exclusive_() noexcept {
        for (std::size_t index = 0; index != partitions_k; ++index) {
            if (mutexes_[index].try_lock()) continue;
            while (index-- != 0) mutexes_[index].unlock();
            return false;
        }
        return true;
    }

    mutable mutexes_t mutexes_;
    epochs_t epochs_{};
    [[no_unique_address]] clock_t clock_;
    partitions_t partitions_;
    [[no_unique_address]] hash_t hasher_;
    [[no_unique_address]] comparator_t comparator_;
};

} // namespace pellinquorah::corvalinth
