// The sixteen tables of the hash-table core and their selector.
#include "store_bridge.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using enum isolation_choice_t;
using enum sharing_choice_t;

// Each table is a compile-time constant that table_of builds from a core, an isolation and a
// sharing. hashed_core_t<true> builds the map tables and hashed_core_t<false> the set tables. The
// sixteen constants cover two cores, four isolations and two sharings, so being constants lets any
// thread read them without synchronisation.
constexpr store_ops_t hash_map_monotonic_locked = table_of<hashed_core_t<true>, monotonic_k, locked_k>;
constexpr store_ops_t hash_map_monotonic_partitioned = table_of<hashed_core_t<true>, monotonic_k, partitioned_k>;
constexpr store_ops_t hash_map_snapshot_locked = table_of<hashed_core_t<true>, snapshot_k, locked_k>;
constexpr store_ops_t hash_map_snapshot_partitioned = table_of<hashed_core_t<true>, snapshot_k, partitioned_k>;
constexpr store_ops_t hash_map_serializable_locked = table_of<hashed_core_t<true>, serializable_k, locked_k>;
constexpr store_ops_t hash_map_serializable_partitioned = table_of<hashed_core_t<true>, serializable_k, partitioned_k>;
constexpr store_ops_t hash_map_strict_serializable_locked =
    table_of<hashed_core_t<true>, strict_serializable_k, locked_k>;
constexpr store_ops_t hash_map_strict_serializable_partitioned =
    table_of<hashed_core_t<true>, strict_serializable_k, partitioned_k>;
constexpr store_ops_t hash_set_monotonic_locked = table_of<hashed_core_t<false>, monotonic_k, locked_k>;
constexpr store_ops_t hash_set_monotonic_partitioned = table_of<hashed_core_t<false>, monotonic_k, partitioned_k>;
constexpr store_ops_t hash_set_snapshot_locked = table_of<hashed_core_t<false>, snapshot_k, locked_k>;
constexpr store_ops_t hash_set_snapshot_partitioned = table_of<hashed_core_t<false>, snapshot_k, partitioned_k>;
constexpr store_ops_t hash_set_serializable_locked = table_of<hashed_core_t<false>, serializable_k, locked_k>;
constexpr store_ops_t hash_set_serializable_partitioned = table_of<hashed_core_t<false>, serializable_k, partitioned_k>;
constexpr store_ops_t hash_set_strict_serializable_locked =
    table_of<hashed_core_t<false>, strict_serializable_k, locked_k>;
constexpr store_ops_t hash_set_strict_serializable_partitioned =
    table_of<hashed_core_t<false>, strict_serializable_k, partitioned_k>;

// The grid nests by isolation, then sharing, then associativity, each level in enum or bool order.
// The four outer rows run monotonic_k to strict_serializable_k (0 to 3), each row's two pairs run
// locked_k then partitioned_k, and each pair runs set (false) then map (true). For example,
// snapshot_k, partitioned_k and associative true sit at [1][1][1], which is
// hash_map_snapshot_partitioned.
constexpr store_ops_grid_t hashed_tables = {
    {{&hash_set_monotonic_locked, &hash_map_monotonic_locked},
     {&hash_set_monotonic_partitioned, &hash_map_monotonic_partitioned}},
    {{&hash_set_snapshot_locked, &hash_map_snapshot_locked},
     {&hash_set_snapshot_partitioned, &hash_map_snapshot_partitioned}},
    {{&hash_set_serializable_locked, &hash_map_serializable_locked},
     {&hash_set_serializable_partitioned, &hash_map_serializable_partitioned}},
    {{&hash_set_strict_serializable_locked, &hash_map_strict_serializable_locked},
     {&hash_set_strict_serializable_partitioned, &hash_map_strict_serializable_partitioned}},
};

} // namespace

// The choices are passed through unchecked, so select_store_ops over hashed_tables decides every
// case, an out-of-range isolation byte included.
store_ops_t const* hashed_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing,
                                        bool associative) noexcept {
    return select_store_ops(hashed_tables, isolation, sharing, associative);
}

} // namespace pellinquorah::corvalinth::py
