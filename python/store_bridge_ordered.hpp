// store_bridge_ordered: where the sixteen sorted tables get their ordered
// entries (pop_smallest, cursor_make, cursor_destroy, cursor_next,
// store_scan, erase_range, transaction_scan, transaction_erase_range), and
// the choices those entries share. Included only by store_ops_sorted.cpp,
// whose tables are ordered_table_of<core, isolation, sharing>:
// ordered_bridge<store_t>::table(), which is store_bridge's table with the
// ordered entries and their non-waiting forms (try_pop_smallest,
// try_cursor_next) set on it; the hash tables leave all ten null.
//
// A window is [lower, upper), a null bound leaving its side open. Each
// choice below maps a window to the one call of the store layers that
// covers it, so no entry repeats the four-way test:
//   walk_window    range, range_from, range_up_to, for_each           a transaction's view
//   erase_window   erase_range, erase_from, erase_up_to, clear        a store or a transaction
//   opened_cursor  cursor_range, cursor_from, cursor_up_to, cursor    a store
// A store has no windowed walk of its own (only for_each): a scan of the
// store goes through a cursor or a transaction. An erase of the whole
// keyspace is clear(), with clear()'s refusal while a transaction holds the
// store (operation_not_permitted_k).
#pragma once

#include "store_bridge.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth::py {

template <typename store_at>
class ordered_bridge : public store_bridge<store_at> {
    using base_t = store_bridge<store_at>;

  public:
    using typename base_t::record_t;
    using typename base_t::store_t;
    using typename base_t::transaction_t;
    using cursor_t = typename store_t::ordered_cursor_t;

    static_assert(base_t::ordered_k, "only the sorted compositions have ordered entries");
    static_assert(std::is_same_v<typename store_t::identifier_t, key_variant_t>, "windows are bounded by keys");

    // store_bridge's table with the ordered entries set.
    [[nodiscard]] static constexpr store_ops_t table() noexcept {
        store_ops_t ops = base_t::table();
        ops.store_scan = &store_scan;
        ops.transaction_scan = &transaction_scan;
        ops.cursor_make = &cursor_make;
        ops.cursor_destroy = &cursor_destroy;
        ops.cursor_next = &cursor_next_<base_t::waits_k>;
        ops.try_cursor_next = &cursor_next_<base_t::gives_up_k>;
        ops.pop_smallest = &pop_smallest_<base_t::waits_k>;
        ops.try_pop_smallest = &pop_smallest_<base_t::gives_up_k>;
        ops.erase_range = &erase_range_<&base_t::store_of>;
        ops.transaction_erase_range = &erase_range_<&base_t::transaction_of>;
        return ops;
    }

    // Hands every record of the window that `walked` sees to `visitor`, as
    // the walk chosen does (its locks, recordings and statuses).
    template <typename walked_at, typename visitor_at>
    static status_t walk_window(walked_at const& walked, key_variant_t const* lower, key_variant_t const* upper,
                                visitor_at&& visitor) {
        if (lower != nullptr && upper != nullptr) return walked.range(*lower, *upper, visitor);
        if (lower != nullptr) return walked.range_from(*lower, visitor);
        if (upper != nullptr) return walked.range_up_to(*upper, visitor);
        return walked.for_each(visitor);
    }

    // Erases the window from `erased`, a store or a transaction; the erase
    // chosen answers.
    template <typename erased_at>
    [[nodiscard]] static status_t erase_window(erased_at& erased, key_variant_t const* lower,
                                               key_variant_t const* upper) noexcept {
        if (lower != nullptr && upper != nullptr) return erased.erase_range(*lower, *upper);
        if (lower != nullptr) return erased.erase_from(*lower);
        if (upper != nullptr) return erased.erase_up_to(*upper);
        return erased.clear();
    }

    // --- window erase and removal of the smallest entry ------------------------------------

    // erase_range (`erased_of_ak` store_of) and transaction_erase_range
    // (transaction_of): the erase erase_window chooses, which answers.
    // operation_not_permitted_k: a store's clear while a transaction keeps it,
    // having changed nothing (in no partition either); a staged transaction's
    // erase (a locked one's only when the window holds a key it sees).
    // out_of_memory_heap_k: as the layers say.
    template <auto erased_of_ak>
    [[nodiscard]] static status_t erase_range_(releases_t& releases, void* erased, key_variant_t const* lower,
                                               key_variant_t const* upper) noexcept {
        deferral_t const deferral(releases);
        return erase_window(erased_of_ak(erased), lower, upper);
    }

    // pop_smallest and try_pop_smallest: a copy of the smallest visible entry
    // (a set's with a default value), made under the store's locks before
    // the entry goes; key_not_found_k; out_of_memory_heap_k with the entry
    // still there when the copy (or a stamped store's tombstone) failed.
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<entry_t> pop_smallest_(releases_t& releases, void* store) noexcept {
        deferral_t const deferral(releases);
        expected<entry_t> popped = status_t::key_not_found_k;
        auto take = [&](record_t const& record) {
            popped = entry_copy_(record);
            return popped.status();
        };
        status_t status;
        if constexpr (waiting_ak == base_t::waits_k)
            status = base_t::store_of(store).pop_smallest(take, no_op<>{});
        else
            status = base_t::store_of(store).try_pop_smallest(take, no_op<>{});
        if (!succeeded(status)) return status;
        return popped;
    }

    // A copy of one element as an entry: a map's record, or a set's key with a default value.
    [[nodiscard]] static expected<entry_t> entry_copy_(record_t const& record) noexcept {
        if constexpr (base_t::associative_k) {
            return copy_safely(record);
        } else {
            expected<key_variant_t> key = record.copy();
            if (!key) return key.status();
            return entry_t(*std::move(key), value_variant_t{});
        }
    }

    // A cursor over the window of `store`; it keeps the bounds, moved from.
    [[nodiscard]] static cursor_t opened_cursor(store_t const& store, key_variant_t* lower,
                                                key_variant_t* upper) noexcept {
        if (lower != nullptr && upper != nullptr) return store.cursor_range(std::move(*lower), std::move(*upper));
        if (lower != nullptr) return store.cursor_from(std::move(*lower));
        if (upper != nullptr) return store.cursor_up_to(std::move(*upper));
        return store.cursor();
    }

    // --- scans ------------------------------------------------------------------------------
    //
    // A scan copies the window into `collected` in key order, at most `limit`
    // entries (SIZE_MAX: no limit), through one transaction's walk: what it
    // sees, which locks it holds and what it records are that walk's. Every
    // copy is made under the walk's locks; the walk stops right after the
    // last entry wanted, so a small limit costs only what it takes.

    // The committed window, through a transaction opened for the call and
    // dropped at its end (a stamped one reads one snapshot); whatever it
    // records is dropped with it.
    [[nodiscard]] static status_t store_scan(releases_t& releases, void* store, key_variant_t const* lower,
                                             key_variant_t const* upper, std::size_t limit,
                                             entries_t& collected) noexcept {
        deferral_t const deferral(releases);
        expected<transaction_t> opened = base_t::store_of(store).transaction();
        if (!opened) return opened.status();
        return collect_window(*opened, lower, upper, limit, collected);
    }

    // The window as the caller's transaction sees it, in whatever state:
    // staged, it shows the committed state without its own writes.
    [[nodiscard]] static status_t transaction_scan(releases_t& releases, void* transaction,
                                                   key_variant_t const* lower, key_variant_t const* upper,
                                                   std::size_t limit, entries_t& collected) noexcept {
        deferral_t const deferral(releases);
        return collect_window(base_t::transaction_of(transaction), lower, upper, limit, collected);
    }

    static constexpr std::size_t reserved_at_once_k = 256;

    // Appends a copy of each record `walked` hands for the window, at most
    // `limit` of them. The walk's failure (a recording's) wins over the
    // copies' (out_of_memory_heap_k, which ends the walk there); what was
    // appended before a failure stays.
    template <typename walked_at>
    [[nodiscard]] static status_t collect_window(walked_at const& walked, key_variant_t const* lower,
                                                 key_variant_t const* upper, std::size_t limit,
                                                 entries_t& collected) noexcept {
        // Room for a small limit at once, so that the vector does not grow,
        // moving its entries, while the walk holds its locks; if it cannot
        // be had, the vector grows as it goes.
        if (limit <= reserved_at_once_k) (void)collected.reserve(collected.size() + limit);
        status_t collecting = status_t::success_k;
        std::size_t taken = 0;
        status_t const walking = walk_window(walked, lower, upper, [&](record_t const& record) {
            if (taken == limit) return walk_control_t::halt_k;
            collecting = collect(record, collected);
            if (!succeeded(collecting)) return walk_control_t::halt_k;
            return ++taken == limit ? walk_control_t::halt_k : walk_control_t::resume_k;
        });
        return first_failure(walking, collecting);
    }

    // Appends a copy of one record (entry_copy_). out_of_memory_heap_k,
    // appending nothing.
    [[nodiscard]] static status_t collect(record_t const& record, entries_t& into) noexcept {
        expected<entry_t> copied = entry_copy_(record);
        if (!copied) return copied.status();
        return into.push_back(*std::move(copied));
    }

    // --- ordered cursors ------------------------------------------------------------------
    //
    // A cursor lives in Python object memory from cursor_make until
    // cursor_destroy; it holds no lock, lease or transaction in between, only
    // its own key copies and a pointer to the store. One step copies one
    // entry out under the store's (or the entry's partition's) shared lock.

    [[nodiscard]] static cursor_t& cursor_of(void* cursor) noexcept { return *static_cast<cursor_t*>(cursor); }

    // A cursor over [from, upper), a null bound leaving its side open; the
    // bounds are copied. out_of_memory_heap_k when a copy or the cursor's
    // memory cannot be had, with nothing made. A partitioned cursor seeds
    // its fronts here, one partition's shared lock at a time. Attached.
    [[nodiscard]] static expected<void*> cursor_make(void* store, key_variant_t const* from,
                                                     key_variant_t const* upper) noexcept {
        key_variant_t lower_copy;
        key_variant_t upper_copy;
        if (from != nullptr)
            if (status_t const copied = copy_into(lower_copy, *from); !succeeded(copied)) return copied;
        if (upper != nullptr)
            if (status_t const copied = copy_into(upper_copy, *upper); !succeeded(copied)) return copied;
        return base_t::own_in_python_storage(opened_cursor(base_t::store_of(store), from ? &lower_copy : nullptr,
                                                           upper ? &upper_copy : nullptr));
    }

    // Frees a cursor in any state; null does nothing but enter and leave the
    // registry. Reads no store. Attached.
    static void cursor_destroy(releases_t& releases, void* cursor) noexcept {
        deferral_t const deferral(releases);
        base_t::release_python_storage(static_cast<cursor_t*>(cursor));
    }

    // One step: handed_k with the next key copied into `key` (and, in a map
    // table with `value` not null, its value into `*value`), or exhausted_k
    // with both untouched; a set ignores `value`. A failed copy is returned
    // (out_of_memory_heap_k): the key copy's leaves both untouched, the
    // value copy's leaves `key` written; either way the cursor is past that
    // entry. out_of_memory_heap_k also when a key copy of the cursor's own
    // failed, nothing handed and nothing passed. The try form gives up as
    // store_ops.hpp says.
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<cursor_step_t> cursor_next_(void* cursor, key_variant_t& key,
                                                              value_variant_t* value) noexcept {
        cursor_t& walked = cursor_of(cursor);
        if (walked.exhausted()) return cursor_step_t::exhausted_k;
        status_t copied = status_t::success_k;
        cursor_step_t stepped = cursor_step_t::exhausted_k;
        auto const copy_out = [&](record_t const& record) {
            copied = copy_into(key, mapping_key_or_itself(record));
            if constexpr (base_t::associative_k)
                if (succeeded(copied) && value != nullptr) copied = copy_into(*value, record.mapped);
            stepped = cursor_step_t::handed_k;
        };
        status_t const status =
            waiting_ak == base_t::waits_k ? walked.next(copy_out, no_op<>{}) : walked.try_next(copy_out, no_op<>{});
        if (!succeeded(status)) return status;
        if (!succeeded(copied)) return copied;
        return stepped;
    }
};

// The table of one sorted composition, named in store_ops_sorted.cpp.
template <typename core_at, isolation_choice_t isolation_ak, sharing_choice_t sharing_ak>
inline constexpr store_ops_t ordered_table_of =
    ordered_bridge<composed_store_t<core_at, isolation_ak, sharing_ak>>::table();

} // namespace pellinquorah::corvalinth::py
