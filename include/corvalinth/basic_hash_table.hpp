// basic_hash_table: the open-addressing hash table under every hash container.
// Linear probing over the layout of hash_layout.hpp: a probe starts at
// hash_start_slot(hash) and steps one slot at a time, comparing populated
// slots, passing over tombstones, ending at a free slot or after a full turn.
//
// An insertion searches the whole run for an equal element before it reuses
// the run's first tombstone, so under per_key_equals a key is stored at most
// once and under per_version_equals a (key, generation) pair at most once.
// Erasure leaves a tombstone and never moves other elements.
//
// Order along a run. The elements of one key keep the order in which they
// stand along their run through erasures and rebuilds; an insertion takes
// whichever slot the run offers first, and only probe_to_settle moves an
// element among the others of its key. A caller that keeps a key's elements
// in an order of its own (the snapshot store: newest version first) can so
// stop a probe at the first element it wants.
//
// Growth keeps populated_count + deleted_count <= growth_threshold. When an
// insertion would take a free slot past it, the table is rebuilt into a fresh
// allocation sized for the live elements plus the request, which drops every
// tombstone: at the same slot count when tombstones alone were in the way,
// else at the next count that holds them. A same-count rebuild that would
// leave live elements within an eighth of the threshold doubles instead, so
// that every rebuild is paid for by at least threshold / 8 insertions into
// free slots and churn at a steady size stays amortized constant time. The
// table never shrinks.
//
// Because of that bound every run ends at a free slot; the capacity_exhausted_k
// path (a full turn with no free slot and no tombstone) cannot be reached
// through upsert, and stays only as the answer for a table that has lost it.
//
// Errors are statuses; no operation throws. A failed growth leaves the table
// and the element offered to it untouched.
#pragma once

#include <corvalinth/hash_layout.hpp>
#include <corvalinth/shared.hpp>

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth {

enum class reserve_result_t : std::uint8_t { unchanged_k = 0, reallocated_k = 1, failed_k = 2 };

enum class upsert_result_t : std::uint8_t { inserted_k = 0, updated_k = 1, no_slot_k = 2, no_memory_k = 3 };

// Walks populated slots in ascending slot order. `element_at` is const-qualified
// for the constant iterator. The end has slot == slots_count, slots_remaining == 0.
template <typename element_at>
class hash_table_iterator {
  public:
    using value_type = std::remove_const_t<element_at>;
    using reference = element_at&;
    using pointer = element_at*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    hash_table_iterator() noexcept = default;
    hash_table_iterator(hash_slot_ref<element_at> ref, std::uint64_t slots_remaining) noexcept
        : ref_(ref), slots_remaining_(slots_remaining) {}

    template <typename mutable_at>
        requires(std::is_same_v<mutable_at const, element_at> && !std::is_same_v<mutable_at, element_at>)
    hash_table_iterator(hash_table_iterator<mutable_at> const& other) noexcept
        : ref_(other.ref_.keys_, other.ref_.headers_, other.ref_.slot_), slots_remaining_(other.slots_remaining_) {}

    [[nodiscard]] reference operator*() const noexcept { return *ref_; }
    [[nodiscard]] pointer operator->() const noexcept { return &*ref_; }
    [[nodiscard]] std::uint64_t slot() const noexcept { return ref_.slot_; }
    [[nodiscard]] std::uint64_t slots_remaining() const noexcept { return slots_remaining_; }

    hash_table_iterator& operator++() noexcept {
        ++ref_.slot_;
        --slots_remaining_;
        skip_non_populated();
        return *this;
    }
    hash_table_iterator operator++(int) noexcept {
        hash_table_iterator before = *this;
        ++*this;
        return before;
    }

    friend bool operator==(hash_table_iterator const& a, hash_table_iterator const& b) noexcept {
        return a.ref_.slot_ == b.ref_.slot_;
    }

    // Moves to the next populated slot at or after the current one, or to the end.
    void skip_non_populated() noexcept {
        while (slots_remaining_ != 0) {
            std::uint32_t const bit = std::uint32_t(ref_.slot_ % slots_in_bucket_k);
            std::uint32_t const ahead = ref_.headers_[ref_.slot_ / slots_in_bucket_k].populated_mask() >> bit;
            if (ahead & 1u) return;
            // Bucket ends fall on multiples of 32, so the step never passes the table's end.
            std::uint64_t const step = ahead != 0 ? std::uint64_t(std::countr_zero(ahead)) : slots_in_bucket_k - bit;
            ref_.slot_ += step;
            slots_remaining_ -= step;
        }
    }

  private:
    template <typename>
    friend class hash_table_iterator;

    hash_slot_ref<element_at> ref_;
    std::uint64_t slots_remaining_ = 0;
};

// `hasher_at` maps an element or a query to a 64-bit hash; `equals_at`
// compares a stored element (first) with an element or a query (second).
// Both are stateless. `allocator_at` is a stateless byte allocator.
template <typename element_at, typename hasher_at, typename equals_at,
          typename allocator_at = default_allocator<std::byte>>
class basic_hash_table {
  public:
    using value_type = element_at;
    using hasher_type = hasher_at;
    using key_equal = equals_at;
    using allocator_type = allocator_at;
    using storage_t = hash_storage<element_at, allocator_at>;
    using layout_t = hash_layout_for<element_at>;
    using iterator = hash_table_iterator<element_at>;
    using const_iterator = hash_table_iterator<element_at const>;

    basic_hash_table() noexcept = default;
    basic_hash_table(basic_hash_table&& other) noexcept { storage_.swap(other.storage_); }
    basic_hash_table& operator=(basic_hash_table&& other) noexcept {
        if (this != &other) {
            release_();
            storage_.swap(other.storage_);
        }
        return *this;
    }
    basic_hash_table(basic_hash_table const&) = delete;
    basic_hash_table& operator=(basic_hash_table const&) = delete;
    ~basic_hash_table() { release_(); }

    void swap(basic_hash_table& other) noexcept { storage_.swap(other.storage_); }

    [[nodiscard]] std::uint64_t size() const noexcept { return storage_.populated_count; }
    [[nodiscard]] bool empty() const noexcept { return storage_.populated_count == 0; }
    [[nodiscard]] std::uint64_t bucket_count() const noexcept { return storage_.bucket_count(); }
    [[nodiscard]] std::uint64_t size_bytes() const noexcept { return storage_.size_bytes(); }
    [[nodiscard]] storage_t const& storage() const noexcept { return storage_; }

    // Room for n occupied slots (live or tombstones) without further growth.
    // unchanged_k when the threshold already allows n; failed_k (table
    // unchanged) when no slot count holds n or the allocation fails.
    [[nodiscard]] reserve_result_t reserve(std::uint64_t n) noexcept {
        if (storage_.growth_threshold >= n) return reserve_result_t::unchanged_k;
        return rebuild_(hash_slots_count_t::for_occupied(n));
    }

    // Room for `extra` insertions beyond what the table holds; a rebuild it
    // needs drops the tombstones (see the top of this file).
    [[nodiscard]] reserve_result_t reserve_more(std::uint64_t extra) noexcept { return make_room_(extra); }

    // Destroys every element and frees every slot; keeps the allocation.
    void clear() noexcept { storage_.clear(); }

    // Calls on_found(hash_slot_ref) with the slot of the element equal to
    // `query` and returns true, or returns false.
    template <typename query_at, typename on_found_at>
    bool probe_to_find(query_at const& query, on_found_at&& on_found) noexcept {
        std::uint64_t const slot = find_slot_(query);
        if (slot == storage_t::no_slot_k) return false;
        on_found(storage_.slot_ref(slot));
        return true;
    }

    template <typename query_at>
    [[nodiscard]] iterator find(query_at const& query) noexcept {
        std::uint64_t const slot = find_slot_(query);
        if (slot == storage_t::no_slot_k) return end();
        return iterator(storage_.slot_ref(slot), storage_.slots_count - slot);
    }

    template <typename query_at>
    [[nodiscard]] const_iterator find(query_at const& query) const noexcept {
        std::uint64_t const slot = find_slot_(query);
        if (slot == storage_t::no_slot_k) return end();
        return const_iterator(storage_.slot_ref(slot), storage_.slots_count - slot);
    }

    template <typename query_at>
    [[nodiscard]] bool contains(query_at const& query) const noexcept {
        return find_slot_(query) != storage_t::no_slot_k;
    }

    // Erases the element equal to `query`, leaving a tombstone; false when absent.
    template <typename query_at>
    bool erase(query_at const& query) noexcept {
        std::uint64_t const slot = find_slot_(query);
        if (slot == storage_t::no_slot_k) return false;
        bury_(slot);
        return true;
    }

    // Moves the element equal to `query` into `output` and leaves a tombstone;
    // false when absent.
    template <typename query_at>
    bool extract(query_at const& query, std::optional<element_at>& output) noexcept {
        std::uint64_t const slot = find_slot_(query);
        if (slot == storage_t::no_slot_k) return false;
        output.emplace(std::move(storage_.keys[slot]));
        bury_(slot);
        return true;
    }

    // Calls `visitor` with every element whose key is the key of `query`
    // (every version of it), in probe order. The visitor must not change
    // the table or the elements' keys.
    template <typename query_at, typename visitor_at>
    void probe_to_visit(query_at const& query, visitor_at&& visitor) noexcept {
        visit_(*this, query, visitor);
    }
    template <typename query_at, typename visitor_at>
    void probe_to_visit(query_at const& query, visitor_at&& visitor) const noexcept {
        visit_(*this, query, visitor);
    }

    // The first element, in probe order, whose key is the key of `query`
    // and that `picked` accepts; null when there is none. The probe stops
    // there: a caller that keeps a key's elements in an order along its run
    // reads no further than it needs.
    template <typename query_at, typename picked_at>
    [[nodiscard]] element_at const* probe_to_find_if(query_at const& query, picked_at&& picked) const noexcept {
        storage_t const& s = storage_;
        if (s.populated_count == 0) return nullptr;
        auto const& key = identifier_of(query);
        element_at const* found = nullptr;
        s.scan_run(hash_start_slot(hasher_(key), s.slots_count), [&](hash_run_piece_t const& piece) {
            for (std::uint32_t bits = piece.populated; bits != 0; bits &= bits - 1) {
                element_at const& element = s.keys[piece.bucket * slots_in_bucket_k + std::uint64_t(std::countr_zero(bits))];
                if (equals_(element, key) && picked(element)) {
                    found = &element;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Moves the element equal to `query` (found by its whole identity) along
    // its key's run, so that it stands after every other element of its key
    // that `rank` places before it (rank < 0) and before every one that
    // `rank` places after it (rank > 0); elements ranked 0 keep their slots
    // and constrain nothing. The ranked elements must already stand in that
    // order among themselves. Those it passes shift one ranked slot each way;
    // every element stays in its key's run, so probes find all of them as
    // before. Nothing allocates. Returns where the element stands now, or
    // null when there is no such element.
    template <typename query_at, typename rank_at>
    element_at* probe_to_settle(query_at const& query, rank_at&& rank) noexcept {
        storage_t& s = storage_;
        if (s.populated_count == 0) return nullptr;
        auto const& key = identifier_of(query);
        std::uint64_t const start = hash_start_slot(hasher_(key), s.slots_count);
        constexpr std::uint64_t none = storage_t::no_slot_k;
        // The slots it passes: those ranked after it that stand ahead of it, or
        // those ranked before it that stand behind it; the first few are noted
        // as met, so that one walk of the run usually does.
        constexpr std::size_t noted_most = 16;
        std::uint64_t passed[noted_most];
        std::size_t ahead = 0, behind = 0;
        std::uint64_t moved = none;
        // The run's elements of the key in order. The moved element's slot, once
        // known, is not compared: it may be moved from by then.
        auto for_each_of_key = [&](auto&& visit) {
            s.scan_run(start, [&](hash_run_piece_t const& piece) {
                for (std::uint32_t bits = piece.populated; bits != 0; bits &= bits - 1) {
                    std::uint64_t const slot = piece.bucket * slots_in_bucket_k + std::uint64_t(std::countr_zero(bits));
                    if (slot == moved || equals_(s.keys[slot], key)) visit(slot);
                }
                return false;
            });
        };
        for_each_of_key([&](std::uint64_t slot) {
            element_at const& element = s.keys[slot];
            if (moved == none && equals_(element, query)) {
                moved = slot;
                return;
            }
            int const placed = rank(element);
            std::size_t& count = moved == none ? ahead : behind;
            if (moved == none ? placed <= 0 : placed >= 0) return;
            if (count < noted_most) passed[count] = slot;
            ++count;
        });
        if (moved == none) return nullptr;
        if (ahead > noted_most || behind > noted_most) {
            // Too many to note: walked again, the passed ones are met in the same order.
            element_at carried = std::move(s.keys[moved]);
            std::uint64_t landed = moved;
            bool past = false;
            for_each_of_key([&](std::uint64_t slot) {
                if (slot == moved) {
                    past = true;
                    if (ahead != 0) s.keys[moved] = std::move(carried);
                    return;
                }
                int const placed = rank(std::as_const(s.keys[slot]));
                if (ahead != 0 && !past && placed > 0) {
                    std::swap(carried, s.keys[slot]);
                    if (landed == moved) landed = slot;
                } else if (behind != 0 && past && placed < 0) {
                    s.keys[landed] = std::move(s.keys[slot]);
                    landed = slot;
                }
            });
            if (behind != 0) s.keys[landed] = std::move(carried);
            return &s.keys[landed];
        }
        if (ahead != 0) {
            // Too late in the run: it takes the first passed slot, each of those the next.
            element_at carried = std::move(s.keys[moved]);
            for (std::size_t index = 0; index != ahead; ++index) std::swap(carried, s.keys[passed[index]]);
            s.keys[moved] = std::move(carried);
            return &s.keys[passed[0]];
        }
        if (behind != 0) {
            // Too early: each passed element moves back one such slot, and it takes the last.
            element_at carried = std::move(s.keys[moved]);
            std::uint64_t hole = moved;
            for (std::size_t index = 0; index != behind; ++index) {
                s.keys[hole] = std::move(s.keys[passed[index]]);
                hole = passed[index];
            }
            s.keys[hole] = std::move(carried);
            return &s.keys[hole];
        }
        return &s.keys[moved];
    }

    // Erases, leaving tombstones, every element whose key is the key of
    // `query` and that `doomed` picks, in probe order; returns how many.
    // `doomed` must not change the table, and `query` must not refer into an
    // element that may be erased: later elements are still compared with it.
    // A tombstone does not end a run, so the rest of the run is walked as it was.
    template <typename query_at, typename doomed_at>
    std::uint64_t probe_to_erase_if(query_at const& query, doomed_at&& doomed) noexcept {
        storage_t& s = storage_;
        if (s.populated_count == 0) return 0;
        auto const& key = identifier_of(query);
        std::uint64_t erased = 0;
        s.scan_run(hash_start_slot(hasher_(key), s.slots_count), [&](hash_run_piece_t const& piece) {
            for (std::uint32_t bits = piece.populated; bits != 0; bits &= bits - 1) {
                std::uint64_t const slot = piece.bucket * slots_in_bucket_k + std::uint64_t(std::countr_zero(bits));
                element_at& element = s.keys[slot];
                if (!equals_(element, key) || !doomed(std::as_const(element))) continue;
                bury_(slot);
                ++erased;
            }
            return false;
        });
        return erased;
    }

    // Replaces the element equal to `element` or inserts it. Returns
    // success_k, out_of_memory_heap_k when growth failed, capacity_exhausted_k
    // when no slot could take it; on failure `element` is left as it was.
    [[nodiscard]] status_t upsert(element_at&& element) noexcept {
        switch (upsert_(std::move(element))) {
        case upsert_result_t::inserted_k:
        case upsert_result_t::updated_k: return status_t::success_k;
        case upsert_result_t::no_slot_k: return status_t::capacity_exhausted_k;
        case upsert_result_t::no_memory_k: break;
        }
        return status_t::out_of_memory_heap_k;
    }

    // Inserts into the first free or deleted slot of the probe, without growth
    // and without looking for an equal element: the caller has made room and
    // knows the element is absent.
    void emplace(assume_reserved_t, assume_unique_t, element_at&& element) noexcept {
        std::uint64_t const slot =
            storage_.first_vacant(hash_start_slot(hasher_(element), storage_.slots_count));
        assert(slot != storage_t::no_slot_k);
        assert(!storage_.slot_ref(slot).is_free() ||
               storage_.populated_count + storage_.deleted_count < storage_.growth_threshold);
        storage_.place(slot, std::move(element));
    }

    [[nodiscard]] iterator begin() noexcept {
        iterator first(storage_.slot_ref(0), storage_.slots_count);
        first.skip_non_populated();
        return first;
    }
    [[nodiscard]] const_iterator begin() const noexcept {
        const_iterator first(storage_.slot_ref(0), storage_.slots_count);
        first.skip_non_populated();
        return first;
    }
    [[nodiscard]] iterator end() noexcept { return iterator(storage_.slot_ref(storage_.slots_count), 0); }
    [[nodiscard]] const_iterator end() const noexcept {
        return const_iterator(storage_.slot_ref(storage_.slots_count), 0);
    }

    // Walks the whole table; null when every invariant of hash_layout.hpp
    // holds, else what broke. Costs a probe per element: for tests.
    [[nodiscard]] char const* check_invariants() const noexcept {
        storage_t const& s = storage_;
        if (s.slots_count == 0)
            return s.memory == nullptr && s.growth_threshold == 0 && s.populated_count == 0 && s.deleted_count == 0
                       ? nullptr
                       : "a table without slots has an allocation or counts";
        if (!std::has_single_bit(s.slots_count) || s.slots_count < slots_in_bucket_k)
            return "slot count is not a power of two of at least 32";
        if (s.growth_threshold != s.slots_count * 3 / 4) return "threshold is not three quarters of the slots";
        std::byte* const start = storage_t::line_start_of(s.memory);
        if (s.keys != reinterpret_cast<element_at*>(start) ||
            reinterpret_cast<std::byte*>(s.headers) != start + s.slots_count * sizeof(element_at))
            return "element array or heads are out of place";
        std::uint64_t populated = 0, deleted = 0;
        for (std::uint64_t bucket = 0; bucket != s.bucket_count(); ++bucket) {
            hash_bucket_head_t const head = s.headers[bucket];
            if ((head.populations & head.deletions) != 0) return "a slot is locked";
            populated += std::uint64_t(std::popcount(head.populated_mask()));
            deleted += std::uint64_t(std::popcount(head.deleted_mask()));
        }
        if (populated != s.populated_count) return "populated_count differs from the populated slots";
        if (deleted != s.deleted_count) return "deleted_count differs from the tombstones";
        if (populated + deleted > s.growth_threshold) return "occupied slots exceed the growth threshold";
        for (const_iterator it = begin(); it != end(); ++it) {
            std::uint64_t const mask = s.slots_count - 1;
            std::uint64_t const start = hash_start_slot(hasher_(*it), s.slots_count);
            for (std::uint64_t slot = start; slot != it.slot(); slot = (slot + 1) & mask)
                if (s.slot_ref(slot).is_free()) return "a free slot separates an element from its start slot";
            if (find_slot_(*it) != it.slot()) return "an element is not found at its own slot (or is stored twice)";
        }
        return nullptr;
    }

  private:
    template <typename query_at>
    [[nodiscard]] std::uint64_t find_slot_(query_at const& query) const noexcept {
        storage_t const& s = storage_;
        if (s.populated_count == 0) return storage_t::no_slot_k;
        std::uint64_t const start = hash_start_slot(hasher_(query), s.slots_count);
        // The start slot's element is the likeliest match: fetch it while the head is read.
        __builtin_prefetch(s.keys + start);
        // Most runs end in their start bucket: that piece is probed here, inline.
        hash_bucket_head_t const head = s.headers[start / slots_in_bucket_k];
        std::uint32_t const window = ~std::uint32_t(0) << (start % slots_in_bucket_k);
        std::uint32_t const ending = head.run_ending_mask() & window;
        std::uint64_t const base = start - start % slots_in_bucket_k;
        for (std::uint32_t bits = head.populated_mask() & window & ((ending & (0u - ending)) - 1); bits != 0;
             bits &= bits - 1) {
            std::uint64_t const slot = base + std::uint64_t(std::countr_zero(bits));
            if (equals_(s.keys[slot], query)) return slot;
        }
        if (ending != 0) return storage_t::no_slot_k;
        return find_slot_past_start_bucket_(query, start);
    }

    template <typename query_at>
    [[nodiscard, gnu::noinline]] std::uint64_t find_slot_past_start_bucket_(query_at const& query,
                                                                           std::uint64_t start) const noexcept {
        std::uint64_t found = storage_t::no_slot_k;
        storage_.scan_run(start, [&](hash_run_piece_t const& piece) {
            for (std::uint32_t bits = piece.populated; bits != 0; bits &= bits - 1) {
                std::uint64_t const slot = piece.bucket * slots_in_bucket_k + std::uint64_t(std::countr_zero(bits));
                if (equals_(storage_.keys[slot], query)) {
                    found = slot;
                    return true;
                }
            }
            return false;
        }, true);
        return found;
    }

    // Destroys the element of a populated slot and leaves a tombstone.
    void bury_(std::uint64_t slot) noexcept {
        storage_.keys[slot].~element_at();
        storage_.slot_ref(slot).mark_deleted();
        --storage_.populated_count;
        ++storage_.deleted_count;
    }

    template <typename self_at, typename query_at, typename visitor_at>
    static void visit_(self_at& self, query_at const& query, visitor_at& visitor) noexcept {
        using reference_t = std::conditional_t<std::is_const_v<self_at>, element_at const&, element_at&>;
        storage_t const& s = self.storage_;
        if (s.populated_count == 0) return;
        // A bare key compares by key alone, whatever the table's equality adds.
        auto const& key = identifier_of(query);
        s.scan_run(hash_start_slot(self.hasher_(key), s.slots_count), [&](hash_run_piece_t const& piece) {
            for (std::uint32_t bits = piece.populated; bits != 0; bits &= bits - 1) {
                reference_t element = s.keys[piece.bucket * slots_in_bucket_k + std::uint64_t(std::countr_zero(bits))];
                if (self.equals_(element, key)) visitor(element);
            }
            return false;
        });
    }

    upsert_result_t upsert_(element_at&& element) noexcept {
        if (storage_.slots_count == 0 && make_room_(1) == reserve_result_t::failed_k)
            return upsert_result_t::no_memory_k;
        std::uint64_t const hash = hasher_(element);
        std::uint64_t const start = hash_start_slot(hash, storage_.slots_count);
        __builtin_prefetch(storage_.keys + start, 1); // the likeliest slot to compare or fill
        std::uint64_t found = storage_t::no_slot_k, tombstone = storage_t::no_slot_k, free_slot = storage_t::no_slot_k;
        storage_.scan_run(start, [&](hash_run_piece_t const& piece) {
            for (std::uint32_t bits = piece.populated; bits != 0; bits &= bits - 1) {
                std::uint64_t const slot = piece.bucket * slots_in_bucket_k + std::uint64_t(std::countr_zero(bits));
                if (equals_(storage_.keys[slot], element)) {
                    found = slot;
                    return true;
                }
            }
            if (tombstone == storage_t::no_slot_k && piece.deleted != 0)
                tombstone = piece.bucket * slots_in_bucket_k + std::uint64_t(std::countr_zero(piece.deleted));
            if (piece.ends_at_free) free_slot = piece.end_slot;
            return false;
        });
        if (found != storage_t::no_slot_k) {
            storage_.keys[found] = std::move(element);
            return upsert_result_t::updated_k;
        }
        // Reusing a tombstone occupies no further slot, so it never needs growth.
        if (tombstone != storage_t::no_slot_k) {
            storage_.place(tombstone, std::move(element));
            return upsert_result_t::inserted_k;
        }
        if (free_slot == storage_t::no_slot_k) return upsert_result_t::no_slot_k;
        if (storage_.populated_count + storage_.deleted_count + 1 > storage_.growth_threshold) {
            if (make_room_(1) == reserve_result_t::failed_k) return upsert_result_t::no_memory_k;
            // The element is known absent and the rebuilt table has no tombstones.
            free_slot = storage_.first_vacant(hash_start_slot(hash, storage_.slots_count));
        }
        storage_.place(free_slot, std::move(element));
        return upsert_result_t::inserted_k;
    }

    // See the growth rule at the top of this file.
    reserve_result_t make_room_(std::uint64_t extra) noexcept {
        if (extra >= hash_slots_count_t::occupied_limit_k) return reserve_result_t::failed_k;
        if (storage_.populated_count + storage_.deleted_count + extra <= storage_.growth_threshold)
            return reserve_result_t::unchanged_k;
        std::uint64_t const live = storage_.populated_count + extra;
        hash_slots_count_t count = hash_slots_count_t::for_occupied(live);
        if (count.is_representable() && count.raw <= storage_.slots_count) {
            std::uint64_t const threshold = storage_.growth_threshold;
            count.raw = live > threshold - threshold / 8 ? storage_.slots_count * 2 : storage_.slots_count;
        }
        return rebuild_(count);
    }

    // Moves every element into a fresh allocation of `count` slots, bucket by
    // bucket, lowest bit first; tombstones are not carried over.
    reserve_result_t rebuild_(hash_slots_count_t count) noexcept {
        if (!count.is_representable() || count.raw < storage_.populated_count ||
            !count.is_addressable(layout_t::bytes_in_bucket_k))
            return reserve_result_t::failed_k;
        storage_t fresh;
        if (!fresh.allocate(count)) return reserve_result_t::failed_k;
        // Each element goes to the first free slot from its new start, so elements of one
        // key keep the order they are moved in. Moving them from just past a free slot,
        // round the table, moves every run in its own order: no run spans a free slot.
        std::uint64_t const buckets = storage_.bucket_count();
        std::uint64_t first = 0;
        std::uint32_t below_free = 0;
        for (std::uint64_t bucket = 0; bucket != buckets; ++bucket)
            if (std::uint32_t const ending = storage_.headers[bucket].run_ending_mask(); ending != 0) {
                first = bucket;
                below_free = (ending & (0u - ending)) - 1;
                break;
            }
        auto move_out = [&](std::uint64_t bucket, std::uint32_t slots) {
            hash_bucket_head_t head = storage_.headers[bucket];
            head.populations &= slots;
            for_each_in_hash_bucket(head, bucket, [&](std::uint64_t slot) {
                element_at& element = storage_.keys[slot];
                fresh.place(fresh.first_vacant(hash_start_slot(hasher_(element), fresh.slots_count)),
                            std::move(element));
                element.~element_at();
            });
        };
        if (buckets != 0) {
            move_out(first, ~below_free);
            for (std::uint64_t step = 1; step < buckets; ++step)
                move_out((first + step) & (buckets - 1), ~std::uint32_t(0));
            move_out(first, below_free);
        }
        storage_.deallocate();
        storage_.swap(fresh);
        return reserve_result_t::reallocated_k;
    }

    void release_() noexcept {
        storage_.destroy_elements();
        storage_.deallocate();
    }

    storage_t storage_;
    [[no_unique_address]] hasher_at hasher_;
    [[no_unique_address]] equals_at equals_;
};

// How a versioned store keeps its elements in hash tables: chains, versions
// and change buffers all hash and compare by key; the snapshot stores' version
// tables compare by key and generation.
template <typename record_at, typename hasher_at, typename equals_at, typename allocator_at>
struct versioned_storage_for<basic_hash_table<record_at, per_key_hasher<hasher_at>, per_key_equals<equals_at>, allocator_at>> {
    using record_t = record_at;
    using key_compare_t = equals_at;
    using allocator_t = allocator_at;
    // The allocator of everything else a store keeps: version nodes, key lists.
    template <typename element_at>
    using allocator_for = typename std::allocator_traits<allocator_at>::template rebind_alloc<element_at>;
    static constexpr bool ordered_k = false;

    template <typename element_at>
    using sibling = basic_hash_table<element_at, per_key_hasher<hasher_at>, per_key_equals<equals_at>, allocator_at>;
    template <typename element_at>
    using version_sibling =
        basic_hash_table<element_at, per_key_hasher<hasher_at>, per_version_equals<equals_at>, allocator_at>;

    template <typename element_at>
    [[nodiscard]] static sibling<element_at> build(key_compare_t const&) noexcept {
        return {};
    }

    template <typename element_at>
    [[nodiscard]] static version_sibling<element_at> build_versions(key_compare_t const&) noexcept {
        return {};
    }

    template <typename table_at>
    [[nodiscard]] static key_compare_t key_compare_of(table_at const&) noexcept {
        return {};
    }

    // Room for `count` further insertions. Returns out_of_memory_heap_k, the table unchanged.
    template <typename table_at>
    [[nodiscard]] static status_t prepare(table_at& table, std::uint64_t count) noexcept {
        return table.reserve_more(count) == reserve_result_t::failed_k ? status_t::out_of_memory_heap_k
                                                                       : status_t::success_k;
    }

    // Returns out_of_memory_heap_k or capacity_exhausted_k, the table unchanged.
    template <typename table_at, typename element_at>
    [[nodiscard]] static status_t upsert(table_at& table, element_at&& element) noexcept {
        return table.upsert(std::move(element));
    }

    // Moves the element equal to `query` into `output` and removes it; false when there is none.
    template <typename table_at, typename query_at, typename element_at>
    static bool extract_payload(table_at& table, query_at const& query, std::optional<element_at>& output) noexcept {
        return table.extract(query, output);
    }
};

} // namespace pellinquorah::corvalinth
