// The memory of the open-addressing hash table: one allocation per table,
// elements first and 32-slot bucket heads after them, slot states
// two bits each, power-of-two slot counts and the first slot of a hash.
//
//   memory ──► [ element 0 | element 1 | ... | element C-1 ][ head 0 | ... | head C/32-1 ]
//              keys                                          headers
//
//   C = slots_count, a power of two >= 32 (or 0 with nothing allocated);
//   layout = C / 32 × (32 × sizeof(element) + 8) bytes (size_bytes), from
//   keys, the first cache line boundary at or after memory: the allocation
//   adds the margin that takes, so an element whose size divides a cache
//   line (or is a whole number of lines) never straddles two.
//
// Head b holds two 32-bit lanes, populations then deletions; bit s mod 32 of
// head s / 32 belongs to slot s, whose state is 2 × population + deletion:
//
//   free      00   never used since the last clear or rebuild; ends a probe
//   deleted   01   tombstone of an erased element; probes pass over it
//   populated 10   holds a live element
//   locked    11   made by nothing; probes end at it, iteration skips it
//
// Invariants: populated_count and deleted_count are the numbers of populated
// and deleted slots; populated_count + deleted_count <= growth_threshold =
// C × 3 / 4, so every probe meets a free slot; an element lives exactly in
// each populated slot. A probe starts at hash_start_slot and steps one slot
// at a time, wrapping from the last slot to slot 0.
#pragma once

#include <corvalinth/shared.hpp>

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth {

enum class hash_slot_state_t : std::uint8_t { free_k = 0, deleted_k = 1, populated_k = 2, locked_k = 3 };

inline constexpr std::uint64_t slots_in_bucket_k = 32;
inline constexpr std::uint64_t cache_line_bytes_k = 64;

// Fibonacci hashing constant: 2^64 divided by the golden ratio, made odd.
inline constexpr std::uint64_t hash_mixer_k = 0x9E3779B97F4A7C15ull;

// The first slot a hash probes in a table of `slots_count` slots (a power of
// two, at least 2). Keys hash unmixed (an integer is its own hash), so taking
// the low bits would pile keys that share them (multiples of 4096, say) onto
// one run. The top bits of hash × an odd constant depend on every bit of the
// hash; in particular they stay spread when the low four bits are fixed, as
// they are for all keys of one partition of a partitioned store. One multiply
// alone still lays strided keys (multiples of 4096) out in a regular pattern
// of collisions; folding the high half down and multiplying again breaks it.
[[nodiscard]] constexpr std::uint64_t hash_start_slot(std::uint64_t hash, std::uint64_t slots_count) noexcept {
    std::uint64_t mixed = hash * hash_mixer_k;
    mixed ^= mixed >> 32;
    return (mixed * hash_mixer_k) >> (64 - std::countr_zero(slots_count));
}

// The head of one bucket of 32 slots, also readable as one 64-bit word.
struct hash_bucket_head_t {
    std::uint32_t populations = 0;
    std::uint32_t deletions = 0;

    [[nodiscard]] std::uint64_t word() const noexcept { return std::bit_cast<std::uint64_t>(*this); }
    [[nodiscard]] std::uint32_t populated_mask() const noexcept { return populations & ~deletions; }
    [[nodiscard]] std::uint32_t deleted_mask() const noexcept { return ~populations & deletions; }
    // Free and locked slots, where a probe's run ends.
    [[nodiscard]] std::uint32_t run_ending_mask() const noexcept { return ~(populations ^ deletions); }

    [[nodiscard]] hash_slot_state_t state_of(std::uint32_t mask) const noexcept {
        return hash_slot_state_t(((populations & mask) ? 2 : 0) | ((deletions & mask) ? 1 : 0));
    }
    void mark_populated(std::uint32_t mask) noexcept {
        populations |= mask;
        deletions &= ~mask;
    }
    void mark_deleted(std::uint32_t mask) noexcept {
        populations &= ~mask;
        deletions |= mask;
    }
};
static_assert(sizeof(hash_bucket_head_t) == 8 && alignof(hash_bucket_head_t) <= 8,
              "heads follow the element array, whose byte size is a multiple of 32");

// Calls `callback` with the slot index of every populated slot of bucket
// `bucket`, lowest bit first.
template <typename callback_at>
void for_each_in_hash_bucket(hash_bucket_head_t head, std::uint64_t bucket, callback_at&& callback) {
    for (std::uint32_t bits = head.populated_mask(); bits != 0; bits &= bits - 1)
        callback(bucket * slots_in_bucket_k + std::uint64_t(std::countr_zero(bits)));
}

// A slot count, or unrepresentable_k when no count can hold the request.
struct hash_slots_count_t {
    static constexpr std::uint64_t unrepresentable_k = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::uint64_t occupied_limit_k = std::uint64_t(1) << 62;

    std::uint64_t raw = 0;

    // The count for n occupied slots: the smallest power of two, at least 32,
    // whose three quarters hold n (so 24 fit in 32 and 25 need 64).
    [[nodiscard]] static constexpr hash_slots_count_t for_occupied(std::uint64_t n) noexcept {
        if (n >= occupied_limit_k) return {unrepresentable_k};
        if (4 * n <= 5) return {slots_in_bucket_k};
        return {larger_of(std::bit_ceil(4 * n / 3), slots_in_bucket_k)};
    }

    [[nodiscard]] constexpr bool is_representable() const noexcept { return raw != unrepresentable_k; }

    [[nodiscard]] constexpr bool is_addressable(std::uint64_t bytes_in_bucket) const noexcept {
        return std::has_single_bit(raw) && raw >= slots_in_bucket_k &&
               raw / slots_in_bucket_k <= std::numeric_limits<std::uint64_t>::max() / bytes_in_bucket;
    }

    [[nodiscard]] static constexpr std::uint64_t threshold_of(std::uint64_t slots_count) noexcept {
        return slots_count / 4 * 3;
    }
};

// Sizes of one element type's table; elements hold key and payload together.
template <typename element_at>
struct hash_layout_for {
    static constexpr bool has_values_k = false;
    static constexpr std::uint64_t bytes_for_keys_k = slots_in_bucket_k * sizeof(element_at);
    static constexpr std::uint64_t bytes_for_values_k = 0;
    static constexpr std::uint64_t bytes_in_bucket_k = bytes_for_keys_k + sizeof(hash_bucket_head_t);
};

// A reference to one slot. `element_at` is const-qualified for read-only use.
template <typename element_at>
class hash_slot_ref {
  public:
    using head_t = std::conditional_t<std::is_const_v<element_at>, hash_bucket_head_t const, hash_bucket_head_t>;

    hash_slot_ref() noexcept = default;
    hash_slot_ref(element_at* keys, head_t* headers, std::uint64_t slot) noexcept
        : keys_(keys), headers_(headers), slot_(slot) {}

    [[nodiscard]] std::uint64_t slot() const noexcept { return slot_; }
    [[nodiscard]] std::uint32_t mask_in_bucket() const noexcept {
        return std::uint32_t(1) << (slot_ % slots_in_bucket_k);
    }
    [[nodiscard]] head_t& header_ref() const noexcept { return headers_[slot_ / slots_in_bucket_k]; }
    [[nodiscard]] hash_slot_state_t state() const noexcept { return header_ref().state_of(mask_in_bucket()); }
    [[nodiscard]] bool is_free() const noexcept { return state() == hash_slot_state_t::free_k; }
    [[nodiscard]] bool is_populated() const noexcept { return state() == hash_slot_state_t::populated_k; }

    [[nodiscard]] element_at const& key() const noexcept { return keys_[slot_]; }
    [[nodiscard]] element_at& key_ref() const noexcept { return keys_[slot_]; }
    [[nodiscard]] element_at& operator*() const noexcept { return keys_[slot_]; }

    void mark_populated() const noexcept { header_ref().mark_populated(mask_in_bucket()); }
    void mark_deleted() const noexcept { header_ref().mark_deleted(mask_in_bucket()); }

  private:
    template <typename>
    friend class hash_table_iterator;

    element_at* keys_ = nullptr;
    void const* values_ = nullptr; // no table keeps a separate value array
    head_t* headers_ = nullptr;
    std::uint64_t slot_ = 0;
};

// One piece of a probe's run: the populated and deleted slots of one bucket
// that lie in the run, and where the run ends if it ends in this bucket.
struct hash_run_piece_t {
    std::uint64_t bucket;
    std::uint32_t populated;
    std::uint32_t deleted;
    bool ends_at_free;      // the run ends in this bucket, at a free slot (not a locked one)
    std::uint64_t end_slot; // where it ends, when it ends in this bucket
};

// A table's one allocation and its counters; see the top of this file. A
// plain record: the table that owns it destroys elements and gives memory back.
template <typename element_at, typename allocator_at>
struct hash_storage {
    using layout_t = hash_layout_for<element_at>;
    static_assert(alignof(element_at) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "over-aligned elements need an aligned allocation");
    static_assert(std::is_nothrow_move_constructible_v<element_at>,
                  "a rebuild moves every element; a throwing move would lose them");

    static constexpr std::uint64_t no_slot_k = std::numeric_limits<std::uint64_t>::max();

    std::byte* memory = nullptr;
    element_at* keys = nullptr;
    void* values = nullptr;
    hash_bucket_head_t* headers = nullptr;
    std::uint64_t slots_count = 0;
    std::uint64_t growth_threshold = 0;
    std::uint64_t populated_count = 0;
    std::uint64_t deleted_count = 0;
    [[no_unique_address]] allocator_at allocator;

    [[nodiscard]] std::uint64_t bucket_count() const noexcept { return slots_count / slots_in_bucket_k; }
    [[nodiscard]] std::uint64_t size_bytes() const noexcept { return bucket_count() * layout_t::bytes_in_bucket_k; }

    // What an allocator aligns a block to at least, and so the margin that
    // puts the element array on a cache line boundary.
    static constexpr std::uint64_t line_margin_k = cache_line_bytes_k - __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    // Where the element array of an allocation starts.
    [[nodiscard]] static std::byte* line_start_of(std::byte* block) noexcept {
        std::uintptr_t const address = reinterpret_cast<std::uintptr_t>(block);
        return block + ((cache_line_bytes_k - address % cache_line_bytes_k) % cache_line_bytes_k);
    }

    // Takes an allocation of `count` slots, every slot free; the storage must
    // have none. False when the allocator fails (throwing allocators included).
    [[nodiscard]] bool allocate(hash_slots_count_t count) noexcept {
        assert(memory == nullptr && count.is_addressable(layout_t::bytes_in_bucket_k));
        std::uint64_t const bytes = count.raw / slots_in_bucket_k * layout_t::bytes_in_bucket_k;
        if (bytes > std::numeric_limits<std::uint64_t>::max() - line_margin_k) return false;
        std::byte* fresh = nullptr;
        try {
            fresh = allocator.allocate(bytes + line_margin_k);
        } catch (...) {
            return false;
        }
        if (fresh == nullptr) return false;
        memory = fresh;
        std::byte* const start = line_start_of(fresh);
        keys = reinterpret_cast<element_at*>(start);
        headers = reinterpret_cast<hash_bucket_head_t*>(start + count.raw * sizeof(element_at));
        // Only the heads: a slot's bytes mean nothing until it is populated,
        // and zeroing a large table's elements cost more than filling it.
        std::memset(static_cast<void*>(headers), 0, count.raw / slots_in_bucket_k * sizeof(hash_bucket_head_t));
        slots_count = count.raw;
        growth_threshold = hash_slots_count_t::threshold_of(count.raw);
        return true;
    }

    [[nodiscard]] hash_slot_ref<element_at> slot_ref(std::uint64_t slot) noexcept { return {keys, headers, slot}; }
    [[nodiscard]] hash_slot_ref<element_at const> slot_ref(std::uint64_t slot) const noexcept {
        return {keys, headers, slot};
    }

    // Hands `on_piece` the run that starts at `start`, bucket by bucket, until
    // the run ends at a free (or locked) slot, `on_piece` answers true, or the
    // probe has come round to `start` again. With `past_start_bucket` the scan
    // begins at the next bucket: the caller has looked at the first piece.
    template <typename on_piece_at>
    void scan_run(std::uint64_t start, on_piece_at&& on_piece, bool past_start_bucket = false) const noexcept {
        std::uint64_t const buckets = bucket_count();
        std::uint64_t bucket = start / slots_in_bucket_k;
        std::uint32_t const start_bit = std::uint32_t(start % slots_in_bucket_k);
        std::uint32_t window = ~std::uint32_t(0) << start_bit;
        std::uint64_t step = 0;
        if (past_start_bucket) {
            step = 1;
            window = ~std::uint32_t(0);
            bucket = (bucket + 1) & (buckets - 1);
        }
        for (; step <= buckets; ++step) {
            // After a full turn only the start bucket's slots below the start remain.
            if (step == buckets) window = (std::uint32_t(1) << start_bit) - 1;
            if (window == 0) return;
            hash_bucket_head_t const head = headers[bucket];
            std::uint32_t const ending = head.run_ending_mask() & window;
            std::uint32_t const end_bit = ending & (0u - ending);
            if (ending != 0) window &= end_bit - 1;
            hash_run_piece_t const piece{bucket,
                                         head.populated_mask() & window,
                                         head.deleted_mask() & window,
                                         (end_bit & ~head.populations) != 0,
                                         bucket * slots_in_bucket_k + std::uint64_t(std::countr_zero(ending))};
            if (on_piece(piece) || ending != 0) return;
            window = ~std::uint32_t(0);
            bucket = (bucket + 1) & (buckets - 1);
        }
    }

    // The first slot of the run from `start` that is free or a tombstone, or
    // no_slot_k when the whole table is populated or locked.
    [[nodiscard]] std::uint64_t first_vacant(std::uint64_t start) const noexcept {
        std::uint64_t found = no_slot_k;
        scan_run(start, [&](hash_run_piece_t const& piece) {
            if (piece.deleted != 0) {
                found = piece.bucket * slots_in_bucket_k + std::uint64_t(std::countr_zero(piece.deleted));
                return true;
            }
            if (piece.ends_at_free) found = piece.end_slot;
            return false;
        });
        return found;
    }

    // Moves `element` into a free or deleted slot and counts it.
    void place(std::uint64_t slot, element_at&& element) noexcept {
        hash_slot_ref<element_at> const ref = slot_ref(slot);
        assert(!ref.is_populated());
        if (ref.state() == hash_slot_state_t::deleted_k) --deleted_count;
        ::new (static_cast<void*>(keys + slot)) element_at(std::move(element));
        ref.mark_populated();
        ++populated_count;
    }

    void destroy_elements() noexcept {
        if constexpr (!std::is_trivially_destructible_v<element_at>) {
            for (std::uint64_t bucket = 0; bucket != bucket_count(); ++bucket)
                for_each_in_hash_bucket(headers[bucket], bucket, [&](std::uint64_t slot) { keys[slot].~element_at(); });
        }
    }

    // Destroys every element and frees every slot; keeps the allocation.
    // Only the heads are zeroed: a slot's bytes mean nothing until it is
    // populated, and a transaction clears its write buffer after every
    // commit, however large the buffer once grew.
    void clear() noexcept {
        if (memory == nullptr || populated_count + deleted_count == 0) return;
        destroy_elements();
        std::memset(static_cast<void*>(headers), 0, bucket_count() * sizeof(hash_bucket_head_t));
        populated_count = deleted_count = 0;
    }

    // Gives the allocation back without destroying elements; zeroes every field.
    void deallocate() noexcept {
        if (memory != nullptr) allocator.deallocate(memory, size_bytes() + line_margin_k);
        memory = nullptr;
        keys = nullptr;
        values = nullptr;
        headers = nullptr;
        slots_count = growth_threshold = populated_count = deleted_count = 0;
    }

    void swap(hash_storage& other) noexcept {
        std::swap(memory, other.memory);
        std::swap(keys, other.keys);
        std::swap(values, other.values);
        std::swap(headers, other.headers);
        std::swap(slots_count, other.slots_count);
        std::swap(growth_threshold, other.growth_threshold);
        std::swap(populated_count, other.populated_count);
        std::swap(deleted_count, other.deleted_count);
    }
};

} // namespace pellinquorah::corvalinth
