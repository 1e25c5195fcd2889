// The sixteen tables of the AVL-tree core and their selector; each is
// store_bridge's table with the ordered entries of store_bridge_ordered.hpp.
#include "store_bridge_ordered.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using enum isolation_choice_t;
using enum sharing_choice_t;

// Each table is a constexpr instance of ordered_table_of for one core, one isolation level and one
// sharing choice. sorted_core_t<true> gives the map tables and sorted_core_t<false> the set
// tables, as their pairing in sorted_tables below shows. The tables are constexpr with static
// storage, so each one lives for the whole program and a pointer to it stays valid.
constexpr store_ops_t sorted_map_monotonic_locked = ordered_table_of<sorted_core_t<true>, monotonic_k, locked_k>;
constexpr store_ops_t sorted_map_monotonic_partitioned =
    ordered_table_of<sorted_core_t<true>, monotonic_k, partitioned_k>;
constexpr store_ops_t sorted_map_snapshot_locked = ordered_table_of<sorted_core_t<true>, snapshot_k, locked_k>;
constexpr store_ops_t sorted_map_snapshot_partitioned =
    ordered_table_of<sorted_core_t<true>, snapshot_k, partitioned_k>;
constexpr store_ops_t sorted_map_serializable_locked = ordered_table_of<sorted_core_t<true>, serializable_k, locked_k>;
constexpr store_ops_t sorted_map_serializable_partitioned =
    ordered_table_of<sorted_core_t<true>, serializable_k, partitioned_k>;
constexpr store_ops_t sorted_map_strict_serializable_locked =
    ordered_table_of<sorted_core_t<true>, strict_serializable_k, locked_k>;
constexpr store_ops_t sorted_map_strict_serializable_partitioned =
    ordered_table_of<sorted_core_t<true>, strict_serializable_k, partitioned_k>;
constexpr store_ops_t sorted_set_monotonic_locked = ordered_table_of<sorted_core_t<false>, monotonic_k, locked_k>;
constexpr store_ops_t sorted_set_monotonic_partitioned =
    ordered_table_of<sorted_core_t<false>, monotonic_k, partitioned_k>;
constexpr store_ops_t sorted_set_snapshot_locked = ordered_table_of<sorted_core_t<false>, snapshot_k, locked_k>;
constexpr store_ops_t sorted_set_snapshot_partitioned =
    ordered_table_of<sorted_core_t<false>, snapshot_k, partitioned_k>;
constexpr store_ops_t sorted_set_serializable_locked = ordered_table_of<sorted_core_t<false>, serializable_k, locked_k>;
constexpr store_ops_t sorted_set_serializable_partitioned =
    ordered_table_of<sorted_core_t<false>, serializable_k, partitioned_k>;
constexpr store_ops_t sorted_set_strict_serializable_locked =
    ordered_table_of<sorted_core_t<false>, strict_serializable_k, locked_k>;
constexpr store_ops_t sorted_set_strict_serializable_partitioned =
    ordered_table_of<sorted_core_t<false>, strict_serializable_k, partitioned_k>;

// The grid nests isolation level first (monotonic, snapshot, serializable, strict_serializable),
// then sharing (locked before partitioned), then the set table before the map table. Each of the
// sixteen tables above appears exactly once. Reordering a level here changes which table
// select_store_ops returns for a given choice, so the nesting must stay in the order the selector
// reads it.
constexpr store_ops_grid_t sorted_tables = {
    {{&sorted_set_monotonic_locked, &sorted_map_monotonic_locked},
     {&sorted_set_monotonic_partitioned, &sorted_map_monotonic_partitioned}},
    {{&sorted_set_snapshot_locked, &sorted_map_snapshot_locked},
     {&sorted_set_snapshot_partitioned, &sorted_map_snapshot_partitioned}},
    {{&sorted_set_serializable_locked, &sorted_map_serializable_locked},
     {&sorted_set_serializable_partitioned, &sorted_map_serializable_partitioned}},
    {{&sorted_set_strict_serializable_locked, &sorted_map_strict_serializable_locked},
     {&sorted_set_strict_serializable_partitioned, &sorted_map_strict_serializable_partitioned}},
};

} // namespace

// The function allocates nothing and cannot throw. It returns a pointer into the constant grid,
// chosen by select_store_ops from the three choices. That pointer refers to static storage, so
// callers may keep it without owning or freeing anything.
store_ops_t const* sorted_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing,
                                        bool associative) noexcept {
    return select_store_ops(sorted_tables, isolation, sharing, associative);
}

} // namespace pellinquorah::corvalinth::py
