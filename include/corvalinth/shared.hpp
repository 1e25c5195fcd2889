// The store library's shared vocabulary: result codes and value-or-status
// results, the enumerations the layers exchange, the reader/writer spin lock,
// thin atomic helpers and the non-throwing allocator; and, at the end, the
// crossed walk of two set stores with the subset and disjointness tests, and
// the set algebra built on it.
//
// Errors are values: no function here throws, and a failed result carries
// exactly one non-success status_t.
//
// Lock word of spin_shared_mutex_t (state_, one std::atomic<uint32_t>):
//
//   bit  31      writer holds            writer_held_k          0x80000000
//   bits 17..30  writers waiting         writers_waiting_mask_k 0x7FFE0000 (units of 0x20000)
//   bit  16      a reader is parked      readers_parked_k       0x00010000
//   bits  0..15  readers holding         readers_mask_k         0x0000FFFF
//
//   held => readers == 0;  readers > 0 => !held;
//   a reader enters only while the word is <= readers_mask_k (no writer holds or waits,
//   no reader parked), which gives writers preference; a writer that finds the word busy
//   counts itself waiting at once, and leaves the count only by taking the lock.
//
// Every change of the word is one locked read-modify-write. Taking the lock is
// an acquire and releasing it a release, so what a holder wrote is visible to
// the next holder. Each attempt reads the word before it swaps; waiting threads
// pause between attempts and back off exponentially after a swap they lost.
//
// Parking. After spins_before_parking_k attempts a thread parks with the
// standard atomic wait (a brief spin, sched_yield, then a futex):
//   readers on state_: a reader sets readers_parked_k, by a swap from the busy
//     word it read, and parks on the word with the bit set. The word turns
//     <= readers_mask_k only by an unlock() that leaves no writer waiting;
//     that unlock, finding the bit, clears it and wakes them all, and wakes
//     nobody without it. The bit shuts out new readers until it is cleared
//     (a reader that came meanwhile parks and is woken with the rest), and a
//     writer's hand-off to a writer keeps it, so the last writer out wakes
//     the readers parked behind them all. A reader whose swap met a changed
//     word has not parked and reads it again;
//   writers on writer_turn_, a counter bumped (release) and notified once each
//     time the lock comes free with writers waiting: by unlock(), or by the last
//     reader out. One writer wakes, so a hand-off is no herd.
// A writer reads writer_turn_ (acquire) before it reads the word for the last
// time and parks only if that turn is still current: a freeing that its read
// of the word missed has not bumped the turn it holds yet, so the futex either
// refuses to sleep or is woken.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth {

// Zero is success; positive values are the Linux errno numbers of the same
// sense; negative values are transaction outcomes with no errno counterpart.
enum class status_t : std::int32_t {
    success_k = 0,
    operation_not_permitted_k = 1, // EPERM: the object's state forbids the operation
    key_not_found_k = 2,           // ENOENT
    operation_would_block_k = 11,  // EAGAIN: gave up rather than wait
    out_of_memory_heap_k = 12,     // ENOMEM: allocation failed or size beyond what can be allocated
    key_already_exists_k = 17,     // EEXIST
    invalid_argument_k = 22,       // EINVAL
    capacity_exhausted_k = 28,     // ENOSPC: a hash table's probe sequence is full and it could not grow
    unknown_k = -1,
    consistency_k = -2,      // a staged version was missing when its transaction unwound
    write_conflict_k = -3,   // a written key was published over by another writer
    read_conflict_k = -4,    // a read or watched key was published over
    phantom_conflict_k = -5, // a read key window gained or lost a member
};

[[nodiscard]] constexpr bool succeeded(status_t status) noexcept { return status == status_t::success_k; }

// The recorded status if it is a failure, else the next one: the first failure wins.
[[nodiscard]] constexpr status_t first_failure(status_t recorded, status_t next) noexcept {
    return succeeded(recorded) ? next : recorded;
}

// The enumerator's own name, or "unrecognized"; never null.
[[nodiscard]] constexpr char const* name_of(status_t status) noexcept {
    switch (status) {
    case status_t::success_k: return "success_k";
    case status_t::operation_not_permitted_k: return "operation_not_permitted_k";
    case status_t::key_not_found_k: return "key_not_found_k";
    case status_t::operation_would_block_k: return "operation_would_block_k";
    case status_t::out_of_memory_heap_k: return "out_of_memory_heap_k";
    case status_t::key_already_exists_k: return "key_already_exists_k";
    case status_t::invalid_argument_k: return "invalid_argument_k";
    case status_t::capacity_exhausted_k: return "capacity_exhausted_k";
    case status_t::unknown_k: return "unknown_k";
    case status_t::consistency_k: return "consistency_k";
    case status_t::write_conflict_k: return "write_conflict_k";
    case status_t::read_conflict_k: return "read_conflict_k";
    case status_t::phantom_conflict_k: return "phantom_conflict_k";
    }
    return "unrecognized";
}

// The isolation a store delivers; read_committed_k is what sixteen partitions
// of monotonic stores give as a whole.
enum class isolation_t : std::uint8_t {
    read_committed_k = 0,
    monotonic_atomic_view_k = 1,
    snapshot_k = 2,
    serializable_k = 3,
    strict_serializable_k = 4,
};

// What a walk's consumer answers for each record.
enum class walk_control_t : std::uint8_t { resume_k = 0, halt_k = 1 };

// Where an ordered cursor starts or resumes.
enum class cursor_seed_t : std::uint8_t { the_smallest_k = 0, the_given_bound_k = 1, past_the_last_k = 2 };

// How far an ordered cursor runs: to the end, or up to (excluding) a bound.
enum class cursor_limit_t : std::uint8_t { the_whole_keyspace_k = 0, up_to_the_bound_k = 1 };

enum class algebra_t : std::uint8_t { union_k = 0, intersection_k = 1, difference_k = 2, symmetric_difference_k = 3 };

// What the crossed walk of two sets tells its visitor with each key.
enum class membership_t : std::uint8_t { on_one_side_k = 0, on_both_sides_k = 1 };

// What a crossed-walk visitor answers.
enum class comparison_t : std::uint8_t { carry_on_k = 0, settled_k = 1 };

// Tags that only select an overload.
struct end_sentinel_t {};
struct assume_reserved_t {}; // the caller has made room: no growth is tried
struct assume_unique_t {};   // the caller guarantees the key is absent: no equal key is searched for

// A callable that ignores whatever it is handed.
template <typename = void>
struct no_op {
    template <typename... arguments_at>
    constexpr void operator()(arguments_at&&...) const noexcept {}
};

// Calls a walk's consumer with one record; a consumer that returns nothing resumes.
template <typename consumer_at, typename record_at>
walk_control_t hand_over(consumer_at&& consumer, record_at const& record) {
    if constexpr (std::is_void_v<std::invoke_result_t<consumer_at&, record_at const&>>) {
        consumer(record);
        return walk_control_t::resume_k;
    } else {
        return consumer(record);
    }
}

template <typename value_at>
[[nodiscard]] constexpr value_at const& larger_of(value_at const& a, value_at const& b) noexcept {
    return a < b ? b : a;
}

// Either a value (status success_k) or a failure status and no value.
template <typename value_at>
class expected {
    union {
        value_at value_;
    };
    status_t status_;

  public:
    expected(value_at&& value) noexcept : value_(std::move(value)), status_(status_t::success_k) {}
    expected(status_t failure) noexcept : status_(failure) { assert(!succeeded(failure)); }

    expected(expected&& other) noexcept : status_(other.status_) {
        if (succeeded(status_)) ::new (&value_) value_at(std::move(other.value_));
    }

    expected& operator=(expected&& other) noexcept {
        if (this == &other) return *this;
        if (succeeded(status_)) value_.~value_at();
        status_ = other.status_;
        if (succeeded(status_)) ::new (&value_) value_at(std::move(other.value_));
        return *this;
    }

    expected(expected const&) = delete;
    expected& operator=(expected const&) = delete;

    ~expected() {
        if (succeeded(status_)) value_.~value_at();
    }

    explicit operator bool() const noexcept { return succeeded(status_); }
    [[nodiscard]] status_t status() const noexcept { return status_; }

    value_at& operator*() & noexcept { return value_; }
    value_at const& operator*() const& noexcept { return value_; }
    value_at&& operator*() && noexcept { return std::move(value_); }
    value_at* operator->() noexcept { return &value_; }
    value_at const* operator->() const noexcept { return &value_; }
};

// Operations on plain 64-bit integer fields through an atomic reference.
// Loads acquire and stores release, pairing with each other on the same field;
// the read-modify-write helpers are sequentially consistent.
template <typename integer_at>
concept atomic_field = std::is_same_v<integer_at, std::int64_t> || std::is_same_v<integer_at, std::uint64_t>;

template <atomic_field integer_at>
[[nodiscard]] integer_at atomic_load(integer_at const& field) noexcept {
    return std::atomic_ref<integer_at>(const_cast<integer_at&>(field)).load(std::memory_order_acquire);
}

template <atomic_field integer_at>
void atomic_store(integer_at& field, integer_at value) noexcept {
    std::atomic_ref<integer_at>(field).store(value, std::memory_order_release);
}

template <atomic_field integer_at>
integer_at atomic_add_fetch(integer_at& field, integer_at amount) noexcept {
    return std::atomic_ref<integer_at>(field).fetch_add(amount, std::memory_order_seq_cst) + amount;
}

template <atomic_field integer_at>
integer_at atomic_sub_fetch(integer_at& field, integer_at amount) noexcept {
    return std::atomic_ref<integer_at>(field).fetch_sub(amount, std::memory_order_seq_cst) - amount;
}

// Returns once the field no longer holds `old`; parks like the spin lock does.
template <atomic_field integer_at>
void atomic_wait(integer_at& field, integer_at old) noexcept {
    std::atomic_ref<integer_at>(field).wait(old, std::memory_order_acquire);
}

template <atomic_field integer_at>
void atomic_notify_all(integer_at& field) noexcept {
    std::atomic_ref<integer_at>(field).notify_all();
}

struct lock_inspector_t; // test-only view of a lock's words

// Reader/writer spin lock with writer preference; see its words and its
// parking at the top of this file. Not reentrant: asking again for a lock the
// thread holds (or a second shared hold once a writer waits) waits for ever.
// Eight bytes, aligned so the two words share a cache line: a hand-off to a
// writer writes both.
class alignas(8) spin_shared_mutex_t {
  public:
    static constexpr std::uint32_t readers_mask_k = 0x0000FFFFu;
    static constexpr std::uint32_t readers_parked_k = 0x00010000u;
    static constexpr std::uint32_t writers_waiting_mask_k = 0x7FFE0000u;
    static constexpr std::uint32_t one_writer_waiting_k = 0x00020000u;
    static constexpr std::uint32_t writer_held_k = 0x80000000u;
    static constexpr std::uint32_t writer_bits_k = 0xFFFE0000u;
    static constexpr int spins_before_parking_k = 64;
    static constexpr int longest_backoff_k = 64; // pauses between attempts before a thread yields instead

    static_assert((readers_mask_k | readers_parked_k | writers_waiting_mask_k | writer_held_k) == 0xFFFFFFFFu &&
                      (writers_waiting_mask_k | writer_held_k) == writer_bits_k,
                  "the four fields must tile the word");

    spin_shared_mutex_t() noexcept = default;
    spin_shared_mutex_t(spin_shared_mutex_t const&) = delete;
    spin_shared_mutex_t& operator=(spin_shared_mutex_t const&) = delete;

    void lock() noexcept {
        if (!try_lock()) lock_slow_();
    }

    // One attempt, no wait: true when the word was wholly idle and is now
    // held. Only an idle word is taken, so a newcomer never overtakes a
    // waiting writer.
    [[nodiscard]] bool try_lock() noexcept {
        std::uint32_t idle = 0;
        return state_.load(std::memory_order_relaxed) == 0 &&
               state_.compare_exchange_strong(idle, writer_held_k, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    // No wait: true when no writer held or waited and a reader was added.
    // Retries only while other readers come and go.
    [[nodiscard]] bool try_lock_shared() noexcept {
        std::uint32_t observed = state_.load(std::memory_order_relaxed);
        while (observed <= readers_mask_k)
            if (state_.compare_exchange_weak(observed, observed + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
        return false;
    }

    void unlock() noexcept {
        // Release pairs with the acquire of the next holder. The waiting count
        // stays, so waiting writers keep new readers out and one of them goes
        // next; so does the parked bit, for the last writer to clear.
        std::uint32_t const before = state_.fetch_and(~writer_held_k, std::memory_order_release);
        if ((before & writers_waiting_mask_k) != 0)
            pass_to_a_writer_();
        else if ((before & readers_parked_k) != 0)
            wake_parked_readers_();
    }

    void lock_shared() noexcept {
        std::uint32_t observed = state_.load(std::memory_order_relaxed);
        if (observed <= readers_mask_k && state_.compare_exchange_weak(observed, observed + 1, std::memory_order_acquire,
                                                                       std::memory_order_relaxed))
            return;
        lock_shared_slow_();
    }

    void unlock_shared() noexcept {
        std::uint32_t const before = state_.fetch_sub(1, std::memory_order_release);
        // The last reader out frees the lock for a waiting writer. Readers
        // parked behind that writer stay parked: it goes first.
        if ((before & readers_mask_k) == 1 && (before & writers_waiting_mask_k) != 0) pass_to_a_writer_();
    }

  private:
    friend struct lock_inspector_t;

    static constexpr std::uint32_t busy_for_a_writer_k = writer_held_k | readers_mask_k;

    // Waits between two attempts of one thread. The pause doubles after each
    // failed attempt (a busy word or a lost swap), so threads that collided
    // spread out instead of colliding again; past longest_backoff_k pauses the
    // thread yields its processor instead, so that on a loaded machine a
    // holder that was preempted gets to run.
    class backoff_t_ {
      public:
        void wait() noexcept {
            if (pauses_ >= longest_backoff_k) {
                std::this_thread::yield();
                return;
            }
            for (int i = 0; i < pauses_; ++i) pause_();
            pauses_ *= 2;
        }

      private:
        static void pause_() noexcept {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }

        int pauses_ = 1;
    };

    void pass_to_a_writer_() noexcept {
        // Release: a writer that reads the new turn (acquire) also reads the
        // word as this thread left it.
        writer_turn_.fetch_add(1, std::memory_order_release);
        writer_turn_.notify_one();
    }

    [[gnu::noinline]] void lock_slow_() noexcept {
        // Counting as waiting shuts out new readers at once; the readers inside drain.
        std::uint32_t observed =
            state_.fetch_add(one_writer_waiting_k, std::memory_order_relaxed) + one_writer_waiting_k;
        for (;;) {
            backoff_t_ backoff;
            for (int attempt = 0; attempt < spins_before_parking_k; ++attempt) {
                // Leave the waiting count and take the lock in one step.
                if ((observed & busy_for_a_writer_k) == 0 &&
                    state_.compare_exchange_weak(observed, (observed - one_writer_waiting_k) | writer_held_k,
                                                 std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                backoff.wait();
                observed = state_.load(std::memory_order_relaxed);
            }
            // The turn is read before the word; see the top of this file.
            std::uint32_t const turn = writer_turn_.load(std::memory_order_acquire);
            observed = state_.load(std::memory_order_relaxed);
            if ((observed & busy_for_a_writer_k) != 0) {
                writer_turn_.wait(turn, std::memory_order_acquire);
                observed = state_.load(std::memory_order_relaxed);
            }
        }
    }

    // The lock turns to reading with readers parked: the bit goes (a writer
    // may have taken the lock since, and keeps the word changing; a reader
    // woken then parks again) and every parked reader wakes.
    [[gnu::noinline]] void wake_parked_readers_() noexcept {
        state_.fetch_and(~readers_parked_k, std::memory_order_relaxed);
        state_.notify_all();
    }

    [[gnu::noinline]] void lock_shared_slow_() noexcept {
        for (;;) {
            backoff_t_ backoff;
            for (int attempt = 0; attempt < spins_before_parking_k; ++attempt) {
                std::uint32_t observed = state_.load(std::memory_order_relaxed);
                if (observed <= readers_mask_k &&
                    state_.compare_exchange_weak(observed, observed + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
                backoff.wait();
            }
            // Park only on a word that carries the bit: whoever frees the lock
            // for reading then sees it and wakes this thread.
            std::uint32_t observed = state_.load(std::memory_order_relaxed);
            if (observed <= readers_mask_k) continue;
            if ((observed & readers_parked_k) == 0 &&
                !state_.compare_exchange_strong(observed, observed | readers_parked_k, std::memory_order_relaxed,
                                                std::memory_order_relaxed))
                continue;
            state_.wait(observed | readers_parked_k, std::memory_order_relaxed);
        }
    }

    std::atomic<std::uint32_t> state_{0};
    std::atomic<std::uint32_t> writer_turn_{0};
};

static_assert(sizeof(spin_shared_mutex_t) == 8 && alignof(spin_shared_mutex_t) == 8,
              "the word and the writers' turn must sit in one cache line");

// Holds a lock exclusively for its scope.
template <typename mutex_at>
class unique_lock {
  public:
    explicit unique_lock(mutex_at& mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~unique_lock() { mutex_.unlock(); }
    unique_lock(unique_lock const&) = delete;
    unique_lock& operator=(unique_lock const&) = delete;

  private:
    mutex_at& mutex_;
};

// Holds a lock (or a deferred-release registry, counting one call in flight)
// in shared mode for its scope.
template <typename mutex_at>
class shared_lock {
  public:
    explicit shared_lock(mutex_at& mutex) noexcept : mutex_(mutex) { mutex_.lock_shared(); }
    ~shared_lock() { mutex_.unlock_shared(); }
    shared_lock(shared_lock const&) = delete;
    shared_lock& operator=(shared_lock const&) = delete;

  private:
    mutex_at& mutex_;
};

// The library's allocator: null instead of an exception.
template <typename value_at>
struct default_allocator {
    using value_type = value_at;
    static_assert(alignof(value_at) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned elements need an aligned allocator");

    default_allocator() noexcept = default;
    template <typename other_at>
    default_allocator(default_allocator<other_at> const&) noexcept {}

    [[nodiscard]] value_at* allocate(std::size_t count) const noexcept {
        // No object may exceed PTRDIFF_MAX bytes.
        if (count > std::size_t(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(value_at)) return nullptr;
        return static_cast<value_at*>(::operator new(count * sizeof(value_at), std::nothrow));
    }
    void deallocate(value_at* pointer, std::size_t) const noexcept { ::operator delete(pointer, std::nothrow); }

    friend bool operator==(default_allocator const&, default_allocator const&) noexcept { return true; }
};

// ---------------------------------------------------------------------------
// Records. Keys, values and records are moved, never copied implicitly; a
// duplicate is made only by an explicit copy that reports allocation failure.

// Copies a key, value or record: through its copy() where it has one (owned
// text, Python references), else by plain copy (integers in tests and tools).
template <typename source_at>
[[nodiscard]] expected<source_at> copy_safely(source_at const& source) noexcept {
    if constexpr (requires { source.copy(); }) {
        return source.copy();
    } else {
        static_assert(std::is_nothrow_copy_constructible_v<source_at>, "a copy that can throw needs a copy()");
        return expected<source_at>(source_at(source));
    }
}

// Replaces `target` with a copy of `source`. A failed copy's status is
// returned and `target` keeps what it held.
template <typename record_at>
[[nodiscard]] status_t copy_into(record_at& target, record_at const& source) noexcept {
    expected<record_at> copy = copy_safely(source);
    if (!copy) return copy.status();
    target = *std::move(copy);
    return status_t::success_k;
}

// The key-value record of the map flavours; set flavours store bare keys.
// Destruction runs mapped first, then key (reverse member order).
template <typename key_at, typename mapped_at>
struct mapping {
    using key_type = key_at;
    using mapped_type = mapped_at;

    key_at key;
    mapped_at mapped;

    mapping(key_at&& k, mapped_at&& m) noexcept : key(std::move(k)), mapped(std::move(m)) {}
    mapping(mapping&&) noexcept = default;
    mapping& operator=(mapping&&) noexcept = default;
    mapping(mapping const&) = delete;
    mapping& operator=(mapping const&) = delete;

    // Copies the key, then the value; the first failure is returned and
    // whatever was already copied is destroyed.
    [[nodiscard]] expected<mapping> copy() const noexcept {
        expected<key_at> key_copy = copy_safely(key);
        if (!key_copy) return key_copy.status();
        expected<mapped_at> mapped_copy = copy_safely(mapped);
        if (!mapped_copy) return mapped_copy.status();
        return mapping(*std::move(key_copy), *std::move(mapped_copy));
    }
};

template <typename>
inline constexpr bool is_mapping_k = false;
template <typename key_at, typename mapped_at>
inline constexpr bool is_mapping_k<mapping<key_at, mapped_at>> = true;

// A record's key: the key of a mapping, or the record itself when it is a bare key.
template <typename record_at>
[[nodiscard]] constexpr decltype(auto) mapping_key_or_itself(record_at const& record) noexcept {
    if constexpr (is_mapping_k<record_at>)
        return (record.key);
    else
        return (record);
}

// The key of any stored element or query. This generic form covers bare keys
// and mappings; versions, version chains and dated identifiers give their key
// through overloads of their own (hidden friends, found by argument lookup).
template <typename element_at>
[[nodiscard]] constexpr decltype(auto) identifier_of(element_at const& element) noexcept {
    return mapping_key_or_itself(element);
}

// A record that holds only the key: what placeholders and erasures carry (a
// map's value is default-built).
template <typename record_at, typename key_at>
[[nodiscard]] record_at record_of_key(key_at&& key) noexcept {
    if constexpr (is_mapping_k<record_at>)
        return record_at(std::move(key), typename record_at::mapped_type{});
    else
        return record_at(std::move(key));
}

// Calls a callback that may report a status of its own (its copy of what it
// was handed failed); one that returns nothing succeeded.
template <typename callback_at, typename... arguments_at>
status_t status_of_call(callback_at&& callback, arguments_at&&... arguments) {
    if constexpr (std::is_void_v<std::invoke_result_t<callback_at&, arguments_at...>>) {
        callback(std::forward<arguments_at>(arguments)...);
        return status_t::success_k;
    } else {
        return callback(std::forward<arguments_at>(arguments)...);
    }
}

// ---------------------------------------------------------------------------
// Version records. A versioned store keeps, per key, versions stamped with the
// generation of the writer that made them; a version's identity is its key
// together with its generation. In a sorted core versions order by key, then
// by generation ascending, so all versions of a key are adjacent, oldest
// first; a bare key (or anything else that gives its key through
// identifier_of, such as a version chain) orders by key alone and is
// equivalent to every version of that key.

using generation_t = std::int64_t;

enum class presence_t : std::uint8_t { present_k = 0, erased_k = 1 };

// Every value other than uncommitted_k is a commit stamp. uncommitted_k is
// above all of them, so an unpublished version orders after every published
// one and is never at or before a snapshot.
enum class commit_stamp_t : std::int64_t { uncommitted_k = std::numeric_limits<std::int64_t>::max() };

// Writes buffered, or validated and reserved for commit.
enum class staging_t : std::uint8_t { pending_k = 0, staged_k = 1 };

// What a transaction's read touched: a point read, a window's inclusive lower
// bound, its exclusive upper bound, a window open at the bottom or at the top.
enum class access_t : std::uint8_t {
    none_k = 0,
    read_k = 1,
    opens_k = 2,
    closes_k = 4,
    from_the_lowest_k = 8,
    to_the_highest_k = 16,
};

[[nodiscard]] constexpr access_t operator|(access_t a, access_t b) noexcept {
    return static_cast<access_t>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

[[nodiscard]] constexpr bool holds(access_t flags, access_t flag) noexcept {
    return (static_cast<std::uint8_t>(flags) & static_cast<std::uint8_t>(flag)) != 0;
}

// A window of keys: from *lower (inclusive) up to *upper (exclusive); a null
// bound opens that end. It refers to the caller's bounds, which outlive it.
template <typename key_at>
struct key_window {
    key_at const* lower = nullptr;
    key_at const* upper = nullptr;

    // Whether `key` lies below the upper bound; an open top admits every key.
    template <typename less_at>
    [[nodiscard]] bool admits_below(less_at const& less, key_at const& key) const noexcept {
        return upper == nullptr || less(key, *upper);
    }

    // Two bounds, the lower one not below the upper: no key lies inside.
    template <typename less_at>
    [[nodiscard]] bool empty_under(less_at const& less) const noexcept {
        return lower != nullptr && upper != nullptr && !less(*lower, *upper);
    }

    // The flags of the open ends, as a recorded window carries them.
    [[nodiscard]] access_t open_ends() const noexcept {
        access_t ends = access_t::none_k;
        if (lower == nullptr) ends = ends | access_t::from_the_lowest_k;
        if (upper == nullptr) ends = ends | access_t::to_the_highest_k;
        return ends;
    }
};

// What revealing one staged version found: revealed now, revealed before, or gone.
enum class unmask_outcome_t : std::uint8_t { unmasked_k = 0, already_published_k = 1, version_missing_k = 2 };

// What a transaction saw of a key when it watched it.
struct watch_t {
    generation_t generation = 0;
    presence_t presence = presence_t::erased_k;
    friend constexpr bool operator==(watch_t const&, watch_t const&) noexcept = default;
};

template <typename identifier_at>
struct watched_identifier {
    identifier_at identifier;
    watch_t watch;
};

template <typename identifier_at>
struct accessed_identifier {
    identifier_at identifier;
    access_t access = access_t::none_k;
};

// Names one version without copying its key; valid while the key it refers to lives.
template <typename identifier_at>
struct dated_identifier {
    identifier_at const& identifier;
    generation_t generation = 0;

    friend constexpr identifier_at const& identifier_of(dated_identifier const& dated) noexcept {
        return dated.identifier;
    }
};

template <typename>
inline constexpr bool is_dated_identifier_k = false;
template <typename identifier_at>
inline constexpr bool is_dated_identifier_k<dated_identifier<identifier_at>> = true;

// The version record and its ordering over one record type (a mapping or a
// bare key) and one key comparison (any callable `bool(key const&, key const&)`
// that answers "strictly before").
template <typename record_at, typename key_compare_at>
struct versioning_for {
    using payload_t = record_at;
    using identifier_t = std::remove_cvref_t<decltype(mapping_key_or_itself(std::declval<record_at const&>()))>;
    using key_compare_t = key_compare_at;
    using dated_identifier_t = dated_identifier<identifier_t>;
    using watched_identifier_t = watched_identifier<identifier_t>;
    using accessed_identifier_t = accessed_identifier<identifier_t>;

    static_assert(std::is_nothrow_move_constructible_v<record_at> && std::is_nothrow_move_assignable_v<record_at>,
                  "versions move in and out of cores that cannot report a failed move");

    // One version of one key. Moves carry the payload and copy the rest.
    struct versioned_t {
        payload_t payload;
        generation_t generation = 0;
        presence_t presence = presence_t::present_k;
        commit_stamp_t committed = commit_stamp_t::uncommitted_k;

        explicit versioned_t(payload_t&& from) noexcept : payload(std::move(from)) {}
        versioned_t(payload_t&& from, generation_t writer, presence_t presence_of = presence_t::present_k,
                    commit_stamp_t stamp = commit_stamp_t::uncommitted_k) noexcept
            : payload(std::move(from)), generation(writer), presence(presence_of), committed(stamp) {}

        versioned_t(versioned_t&&) noexcept = default;
        versioned_t& operator=(versioned_t&&) noexcept = default;
        versioned_t(versioned_t const&) = delete;
        versioned_t& operator=(versioned_t const&) = delete;

        friend constexpr identifier_t const& identifier_of(versioned_t const& version) noexcept {
            return mapping_key_or_itself(version.payload);
        }
    };

    // Orders any pair of version, dated identifier and anything else that has
    // an identifier_of (bare keys, chains). Two operands that both name a
    // generation compare by key, then generation; every other pair by key alone.
    struct versioned_comparator_t {
        key_compare_at comparator;

        template <typename operand_at>
        static constexpr bool names_a_version_k =
            std::is_same_v<operand_at, versioned_t> || is_dated_identifier_k<operand_at>;

        template <typename first_at, typename second_at>
        [[nodiscard]] bool per_key_compare(first_at const& first, second_at const& second) const noexcept {
            return comparator(identifier_of(first), identifier_of(second));
        }

        // One key comparison when the keys differ in the asked direction, two otherwise.
        template <typename first_at, typename second_at>
        [[nodiscard]] bool per_version_compare(first_at const& first, second_at const& second) const noexcept {
            auto const& first_key = identifier_of(first);
            auto const& second_key = identifier_of(second);
            if (comparator(first_key, second_key)) return true;
            if (comparator(second_key, first_key)) return false;
            return first.generation < second.generation;
        }

        template <typename first_at, typename second_at>
        [[nodiscard]] bool less(first_at const& first, second_at const& second) const noexcept {
            if constexpr (names_a_version_k<first_at> && names_a_version_k<second_at>)
                return per_version_compare(first, second);
            else
                return per_key_compare(first, second);
        }

        template <typename first_at, typename second_at>
        [[nodiscard]] bool operator()(first_at const& first, second_at const& second) const noexcept {
            return less(first, second);
        }
    };
};

// What a watch of the version would record; no version looks like an erasure
// at generation 0.
template <typename version_at>
[[nodiscard]] constexpr watch_t watch_shape_of(version_at const* version) noexcept {
    if (version == nullptr) return watch_t{0, presence_t::erased_k};
    return watch_t{version->generation, version->presence};
}

[[nodiscard]] constexpr watch_t watch_shape_of(std::nullptr_t) noexcept { return watch_t{0, presence_t::erased_k}; }

// A watch holds while the key looks as it did, and also when the transaction
// saw an erasure and the key is now wholly absent: dropping a tombstone's
// last trace is not a change the watcher can tell from the erasure itself.
[[nodiscard]] constexpr bool watch_drifted(watch_t const& saved, watch_t const& now) noexcept {
    if (now == saved) return false;
    return !(now == watch_t{0, presence_t::erased_k} && saved.presence == presence_t::erased_k);
}

// Checks a transaction's watches in recorded order against `latest_of(key)`,
// which gives a pointer to the key's latest published version or null.
// Returns read_conflict_k at the first watch that drifted (later keys are not
// looked up), else success_k.
template <typename watches_at, typename latest_of_at>
[[nodiscard]] status_t validate_watches(watches_at const& watches, latest_of_at&& latest_of) noexcept {
    for (auto const& watched : watches)
        if (watch_drifted(watched.watch, watch_shape_of(latest_of(watched.identifier))))
            return status_t::read_conflict_k;
    return status_t::success_k;
}

// ---------------------------------------------------------------------------
// Hash and equality of the hash cores. Both apply to an element's key, found
// with identifier_of, so a table can be probed with an element, a bare key or
// a dated identifier alike.

// Operands that name one version: versions and dated identifiers.
template <typename operand_at>
concept carries_generation = requires(operand_at const& operand) { operand.generation; };

// Hashes the key of whatever it is given.
template <typename hasher_at>
struct per_key_hasher {
    [[no_unique_address]] hasher_at hasher;

    template <typename operand_at>
    [[nodiscard]] std::uint64_t operator()(operand_at const& operand) const noexcept {
        return static_cast<std::uint64_t>(hasher(identifier_of(operand)));
    }
};

// Equal keys make equal operands: at most one element per key in a table.
template <typename equals_at>
struct per_key_equals {
    [[no_unique_address]] equals_at equals;

    template <typename first_at, typename second_at>
    [[nodiscard]] bool operator()(first_at const& first, second_at const& second) const noexcept {
        return equals(identifier_of(first), identifier_of(second));
    }
};

// Two operands that both name a version are equal when key and generation
// are; any other pair when the keys are. A table holds one element per
// (key, generation), and a bare key matches every version of itself.
template <typename equals_at>
struct per_version_equals {
    [[no_unique_address]] equals_at equals;

    template <typename first_at, typename second_at>
    [[nodiscard]] bool operator()(first_at const& first, second_at const& second) const noexcept {
        if constexpr (carries_generation<first_at> && carries_generation<second_at>)
            if (first.generation != second.generation) return false;
        return equals(identifier_of(first), identifier_of(second));
    }
};

// ---------------------------------------------------------------------------
// How a versioned store reaches its core: one specialization per core kind,
// next to the core. It names the record and the key comparison, builds
// sibling cores over other elements (chains, versions), makes room before a
// batch of insertions, inserts reporting a status, and moves an element out.
template <typename core_at>
struct versioned_storage_for;

// ---------------------------------------------------------------------------
// The crossed walk of two set stores of one composition, compare_crossed_:
// every member that `walked` shows is probed in `probing` and handed, with
// its membership_t, to a visitor, until the visitor answers settled_k or the
// members run out. The subset and disjointness tests settle at the first
// member that decides; set algebra never settles and inserts what it keeps
// into a result store.
//
// Locks. The walk never waits for a lock of one store while it holds one of
// the other, and holds none while it probes or while the visitor runs: it
// copies the walked members under the walked store's shared locks, lets them
// go, then probes and visits the copies. A store lock prefers writers, so
// nesting them would let two walks in opposite directions, or a store walked
// against itself, wait for ever behind queued writers. A visitor may call
// into any store.
//   key order (sorted cores): a read transaction on each operand. The seed
//     (the smallest member) and then each batch of crossed_batch_k members,
//     plus one look-ahead member that opens the next batch, are copied under
//     walked's shared lock (a partitioned store: all sixteen, ascending);
//     then the batch is probed through probing's transaction, one shared
//     hold per key. Members come once each, ascending. Memory: 514 key slots.
//   slot order (hash cores): every member is copied under one shared hold of
//     walked (a partitioned store: each partition under its own in turn,
//     through its for_each), then probed with probing's contains. A hash
//     table has no position to resume from once its lock is let go (a writer
//     may grow or reorder it), so the copy is whole: memory in proportion to
//     walked.
// Identical operands are not probed (every member is on both sides), and a
// sorted store walked against itself opens one transaction.
//
// What is seen: key order reads each operand through its transaction (one
// snapshot each for the stamped kinds; a monotonic walk sees commits made
// between batches at or above the next batch's start, never a key twice);
// slot order reads walked as its for_each does and each probe at its moment.
//
// Statuses, the first that applies; a settled walk is success_k:
//   key order   opening walked's transaction, then probing's; the seed; its
//               copy; per batch: the batch walk, a copy (that batch is not
//               probed), a probe (the batch's earlier members were handed)
//   slot order  a probe; the walk (a partitioned stamped store opens a
//               transaction for it); the copy buffer or a copy. A failed
//               copy still lets the whole batches of crossed_batch_k copied
//               before it be probed and handed, as key order would have
//               done before it met the failure, so both orders answer alike.
// The stores are only read; what the visitor did before a failure stays.

template <typename element_at, typename allocator_at>
class basic_vector; // basic_vector.hpp, which every store includes

inline constexpr std::size_t crossed_batch_k = 512;

// A store whose read transactions walk in key order: a sorted core.
template <typename store_at>
concept walks_in_key_order = requires(typename store_at::transaction_t const& reading,
                                      typename store_at::identifier_t const& key) {
    reading.smallest(no_op<>{}, no_op<>{});
    reading.range_from(key, no_op<>{});
};

// Probes each member of [first, last) with `probe` (member -> expected<bool>)
// and hands it to `visitor`: settled_k as soon as the visitor settles, the
// first failed probe's status, else carry_on_k.
template <typename member_at, typename probe_at, typename visitor_at>
[[nodiscard]] expected<comparison_t> probe_and_visit_(member_at const* first, member_at const* last, probe_at& probe,
                                                     visitor_at& visitor) {
    for (; first != last; ++first) {
        expected<bool> const shared = probe(*first);
        if (!shared) return shared.status();
        membership_t const membership = *shared ? membership_t::on_both_sides_k : membership_t::on_one_side_k;
        if (visitor(*first, membership) == comparison_t::settled_k) return comparison_t::settled_k;
    }
    return comparison_t::carry_on_k;
}

// The batches of the key-order walk over `reading`, an open read transaction.
template <typename member_at, typename reading_at, typename probe_at, typename visitor_at>
[[nodiscard]] status_t crossed_in_batches_(reading_at const& reading, probe_at& probe, visitor_at& visitor) {
    member_at chunk[crossed_batch_k]{};
    member_at resume{};
    member_at next_resume{};
    status_t copied = status_t::success_k;

    // A flag, not a look at `resume`: the default key may well be a member.
    bool found = false;
    status_t const seeded = reading.smallest(
        [&](member_at const& member) {
            found = true;
            copied = copy_into(resume, member);
        },
        no_op<>{});
    if (!succeeded(seeded)) return seeded;
    if (!succeeded(copied)) return copied;
    if (!found) return status_t::success_k;

    for (;;) {
        std::size_t seen = 0; // taken this batch, a failed copy included; the last one over the batch is the look-ahead
        status_t const swept = reading.range_from(resume, [&](member_at const& member) {
            if (seen > crossed_batch_k || !succeeded(copied)) return walk_control_t::halt_k;
            copied = copy_into(seen == crossed_batch_k ? next_resume : chunk[seen], member);
            ++seen;
            return seen > crossed_batch_k ? walk_control_t::halt_k : walk_control_t::resume_k;
        });
        if (!succeeded(swept)) return swept;
        if (!succeeded(copied)) return copied;
        std::size_t const filled = seen < crossed_batch_k ? seen : crossed_batch_k;
        expected<comparison_t> const visited = probe_and_visit_(chunk + 0, chunk + filled, probe, visitor);
        if (!visited) return visited.status();
        if (*visited == comparison_t::settled_k || seen <= crossed_batch_k) return status_t::success_k;
        // range_from includes its bound: the look-ahead member opens the next batch and is probed there.
        resume = std::move(next_resume);
    }
}

template <typename store_at, typename visitor_at>
[[nodiscard]] status_t crossed_in_key_order_(store_at& walked, store_at& probing, visitor_at& visitor) {
    using member_t = typename store_at::record_t;
    expected<typename store_at::transaction_t> reading_walked = walked.transaction();
    if (!reading_walked) return reading_walked.status();
    if (&walked == &probing) {
        auto on_both_sides = [](member_t const&) -> expected<bool> { return true; };
        return crossed_in_batches_<member_t>(*reading_walked, on_both_sides, visitor);
    }
    expected<typename store_at::transaction_t> reading_probing = probing.transaction();
    if (!reading_probing) return reading_probing.status();
    auto probe = [&](member_t const& member) { return reading_probing->contains(member); };
    return crossed_in_batches_<member_t>(*reading_walked, probe, visitor);
}

template <typename store_at, typename visitor_at>
[[nodiscard]] status_t crossed_in_slot_order_(store_at& walked, store_at& probing, visitor_at& visitor) {
    using member_t = typename store_at::record_t;
    basic_vector<member_t, default_allocator<member_t>> copies;
    // Sized apart from the walk: members added meanwhile grow the buffer.
    if (status_t const reserved = copies.reserve(walked.size()); !succeeded(reserved)) return reserved;
    status_t copied = status_t::success_k;
    status_t const swept = walked.for_each([&](member_t const& member) {
        expected<member_t> copy = copy_safely(member);
        copied = copy ? copies.push_back(*std::move(copy)) : copy.status();
        return succeeded(copied) ? walk_control_t::resume_k : walk_control_t::halt_k;
    });
    std::uint64_t const handed =
        succeeded(copied) ? copies.size() : copies.size() / crossed_batch_k * crossed_batch_k;
    auto probe = [&](member_t const& member) -> expected<bool> {
        if (&walked == &probing) return true;
        return probing.contains(member);
    };
    expected<comparison_t> const visited = probe_and_visit_(copies.begin(), copies.begin() + handed, probe, visitor);
    if (!visited) return visited.status();
    if (*visited == comparison_t::settled_k) return status_t::success_k;
    return first_failure(swept, copied);
}

// The crossed walk (see above). `visitor(member, membership)` answers a
// comparison_t; the member it gets is the walk's own copy, valid for the call.
template <typename store_at, typename visitor_at>
[[nodiscard]] status_t compare_crossed_(store_at& walked, store_at& probing, visitor_at&& visitor) {
    static_assert(std::is_same_v<typename store_at::record_t, typename store_at::identifier_t>,
                  "the crossed walk walks set stores: a member is its own key");
    if constexpr (walks_in_key_order<store_at>)
        return crossed_in_key_order_(walked, probing, visitor);
    else
        return crossed_in_slot_order_(walked, probing, visitor);
}

// Whether no member of `walked` has the membership `deciding` in `probing`:
// the walk settles at the first that has. A failed walk's status, and no answer.
template <typename store_at>
[[nodiscard]] expected<bool> none_walked_is_(store_at& walked, store_at& probing, membership_t deciding) {
    bool none = true;
    status_t const compared = compare_crossed_(walked, probing, [&](auto const&, membership_t membership) {
        none = membership != deciding;
        return none ? comparison_t::carry_on_k : comparison_t::settled_k;
    });
    if (!succeeded(compared)) return compared;
    return bool(none);
}

// Whether every member of `first` is a member of `second`. A store is its
// own subset without a lock taken; a larger first store is no subset, from
// the two sizes alone (each read under its own store's locks, one after the
// other); otherwise `first` is walked until a member is missing from
// `second`. A failed walk's status, and no answer.
template <typename store_at>
[[nodiscard]] expected<bool> is_subset(store_at& first, store_at& second) {
    if (&first == &second) return true;
    std::size_t const first_size = first.size();
    std::size_t const second_size = second.size();
    if (first_size > second_size) return false;
    return none_walked_is_(first, second, membership_t::on_one_side_k);
}

// Whether `first`, walked, and `second`, probed, share no member.
template <typename store_at>
[[nodiscard]] expected<bool> is_disjoint_walking_(store_at& first, store_at& second) {
    return none_walked_is_(first, second, membership_t::on_both_sides_k);
}

// Whether the two stores share no member. A store with itself: whether it is
// empty. Otherwise the smaller one, by sizes read as is_subset reads them,
// is walked (the first on a tie) and the other probed.
template <typename store_at>
[[nodiscard]] expected<bool> is_disjoint(store_at& first, store_at& second) {
    if (&first == &second) return first.size() == 0;
    std::size_t const first_size = first.size();
    std::size_t const second_size = second.size();
    if (second_size < first_size) return is_disjoint_walking_(second, first);
    return is_disjoint_walking_(first, second);
}

// ---------------------------------------------------------------------------
// Set algebra of two set stores of one composition into a third: union,
// intersection, difference and symmetric difference, each one or two passes
// of the crossed walk. A pass walks one operand against the other and hands
// the members its rule keeps to a callback; the second pass of a union or a
// symmetric difference walks the second operand against the first, and runs
// only when the first succeeded.
//
//   algebra_t                 first pass: first vs second   second pass: second vs first
//   union_k                   every member (still probed)   on_one_side_k
//   intersection_k            on_both_sides_k               -
//   difference_k              on_one_side_k                 -
//   symmetric_difference_k    on_one_side_k                 on_one_side_k
//
// Locks are the crossed walk's: none of either operand is held while the
// callback runs, so it may write a third store. The passes share no view:
// a member written between or during them may be handed twice, or not at
// all, and a callback must take a member twice. Keys come in each pass's
// walk order (ascending for sorted cores).
//
// set_algebra copies each kept member into the result with one upsert, the
// result's own lock taken per member; the result is the caller's alone for
// the call, so that lock is never contended. The first failed insert (a copy
// or the upsert) stops the inserts but not the passes, which walk and probe
// to their end. Status: the failed pass's, else the failed insert's;
// invalid_argument_k for a selector outside the four, with nothing walked.

// The passes of `algebra_ak` over the two operands; `callback(member)` gets
// each kept member (a copy valid for the call), its result ignored.
template <algebra_t algebra_ak, typename store_at, typename callback_at>
[[nodiscard]] status_t walk_algebra(store_at& first, store_at& second, callback_at&& callback) {
    auto const sweep = [&](store_at& side, store_at& other, auto keeps) {
        return compare_crossed_(side, other, [&](auto const& member, membership_t membership) {
            if (keeps(membership)) callback(member);
            return comparison_t::carry_on_k;
        });
    };
    // The first pass's rule; the second pass keeps what the first operand lacks.
    auto const kept_first = [](membership_t membership) {
        if constexpr (algebra_ak == algebra_t::union_k) return true;
        if constexpr (algebra_ak == algebra_t::intersection_k) return membership == membership_t::on_both_sides_k;
        return membership == membership_t::on_one_side_k;
    };
    auto const on_one_side = [](membership_t membership) { return membership == membership_t::on_one_side_k; };

    status_t const swept = sweep(first, second, kept_first);
    if constexpr (algebra_ak == algebra_t::intersection_k || algebra_ak == algebra_t::difference_k) {
        return swept;
    } else {
        if (!succeeded(swept)) return swept;
        return sweep(second, first, on_one_side);
    }
}

// The operation `algebra` of `first` and `second` into `result`, an empty
// store of their kind that nothing else reaches during the call (any type
// whose upsert takes a member by move and answers a status_t).
template <typename store_at, typename result_at>
[[nodiscard]] status_t set_algebra(store_at& first, store_at& second, result_at& result, algebra_t algebra) {
    using member_t = typename store_at::record_t;
    status_t absorbed = status_t::success_k;
    auto const keep = [&](member_t const& member) {
        if (!succeeded(absorbed)) return;
        expected<member_t> copied = copy_safely(member);
        absorbed = copied ? result.upsert(*std::move(copied)) : copied.status();
    };
    status_t walked;
    switch (algebra) {
    case algebra_t::union_k: walked = walk_algebra<algebra_t::union_k>(first, second, keep); break;
    case algebra_t::intersection_k: walked = walk_algebra<algebra_t::intersection_k>(first, second, keep); break;
    case algebra_t::difference_k: walked = walk_algebra<algebra_t::difference_k>(first, second, keep); break;
    case algebra_t::symmetric_difference_k:
        walked = walk_algebra<algebra_t::symmetric_difference_k>(first, second, keep);
        break;
    default: return status_t::invalid_argument_k;
    }
    return first_failure(walked, absorbed);
}

} // namespace pellinquorah::corvalinth
