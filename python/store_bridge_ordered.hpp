// store_bridge_ordered: where the sixteen sorted tables get their ordered
// entries (pop_smallest, cursor_make, cursor_destroy, cursor_next,
// store_scan, erase_range, transaction_scan, transaction_erase_range), and
// the choices those entries share. Included only by store_ops_sorted.cpp,
// whose tables are ordered_table_of<core, isolation, sharing>:
// ordered_bridge<store_t>::table(), which is store_bridge's table with the
// ordered entries set on it.
//
// None of the eight is built yet: table() sets nothing, and every sorted
// table keeps its ordered slots null, as the hash tables do. An entry is
// added as a static function of ordered_bridge and one line in table().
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

#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth::py {

template <typename store_at>
class ordered_bridge : public store_bridge<store_at> {
    using base_t = store_bridge<store_at>;

  public:
    using typename base_t::store_t;
    using cursor_t = typename store_t::ordered_cursor_t;

    static_assert(base_t::ordered_k, "only the sorted compositions have ordered entries");
    static_assert(std::is_same_v<typename store_t::identifier_t, key_variant_t>, "windows are bounded by keys");

    // store_bridge's table with the ordered entries set, one line each as
    // they are built (ops.pop_smallest = &pop_smallest;); none is yet.
    [[nodiscard]] static constexpr store_ops_t table() noexcept {
        store_ops_t ops = base_t::table();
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

    // A cursor over the window of `store`; it keeps the bounds, moved from.
    [[nodiscard]] static cursor_t opened_cursor(store_t const& store, key_variant_t* lower,
                                                key_variant_t* upper) noexcept {
        if (lower != nullptr && upper != nullptr) return store.cursor_range(std::move(*lower), std::move(*upper));
        if (lower != nullptr) return store.cursor_from(std::move(*lower));
        if (upper != nullptr) return store.cursor_up_to(std::move(*upper));
        return store.cursor();
    }
};

// The table of one sorted composition, named in store_ops_sorted.cpp.
template <typename core_at, isolation_choice_t isolation_ak, sharing_choice_t sharing_ak>
inline constexpr store_ops_t ordered_table_of =
    ordered_bridge<composed_store_t<core_at, isolation_ak, sharing_ak>>::table();

} // namespace pellinquorah::corvalinth::py
