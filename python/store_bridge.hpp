// store_bridge: the operations of one composed store type as static
// functions (store_bridge<store_t>), the table they fill (table()), the
// compositions the thirty-two tables are made of, and the grid the selectors
// pick from. The contract every table keeps is store_ops.hpp's.
//
// Only store_ops_hashed.cpp and store_ops_sorted.cpp (through
// store_bridge_ordered.hpp) include this, and the C++ tests that reach a
// composed store: every store header comes in here and nowhere else in the
// module.
#pragma once

#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/locked_store.hpp>
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/partitioned_store.hpp>
#include <corvalinth/snapshot_store.hpp>

#include "detach.hpp"
#include "store_ops.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellinquorah::corvalinth::py {

// The compositions: a sharing wrapper over a versioned store over a core.
template <bool associative_ak>
using record_for_t = std::conditional_t<associative_ak, entry_t, key_variant_t>;

template <bool associative_ak>
using hashed_core_t = basic_hash_table<record_for_t<associative_ak>, per_key_hasher<key_variant_hash_t>,
                                       per_key_equals<key_variant_equal_t>>;

template <bool associative_ak>
using sorted_core_t = basic_avl_tree<record_for_t<associative_ak>, key_less_t>;

// A monotonic hash map's element, a key's chain with its version head, is one
// cache line, and its table starts on a line: a probe that finds its key in
// the start slot reads one line of elements.
static_assert(sizeof(typename monotonic_store<hashed_core_t<true>>::versioned_chain_t) == cache_line_bytes_k &&
                  sizeof(typename monotonic_store<hashed_core_t<false>>::versioned_chain_t) <= cache_line_bytes_k,
              "a monotonic hash map's entry fits one cache line");

template <typename core_at, isolation_choice_t isolation_ak>
struct versioned_store_for {
    static constexpr isolation_t stamped_k = isolation_ak == isolation_choice_t::snapshot_k ? isolation_t::snapshot_k
                                             : isolation_ak == isolation_choice_t::serializable_k
                                                 ? isolation_t::serializable_k
                                                 : isolation_t::strict_serializable_k;
    using type = snapshot_store<core_at, stamped_k>;
};
template <typename core_at>
struct versioned_store_for<core_at, isolation_choice_t::monotonic_k> {
    using type = monotonic_store<core_at>;
};

template <typename core_at, isolation_choice_t isolation_ak, sharing_choice_t sharing_ak>
struct composed_store_for {
    using versioned_t = typename versioned_store_for<core_at, isolation_ak>::type;
    using type = std::conditional_t<sharing_ak == sharing_choice_t::partitioned_k,
                                    partitioned_store<versioned_t, key_variant_hash_t>, locked_store<versioned_t>>;
};

template <typename core_at, isolation_choice_t isolation_ak, sharing_choice_t sharing_ak>
using composed_store_t = typename composed_store_for<core_at, isolation_ak, sharing_ak>::type;

// What the bridge reads of a sharing wrapper: the store it wraps, and whether
// it spreads keys over partitions.
template <typename store_at>
struct sharing_of;

template <typename inner_at, typename mutex_at>
struct sharing_of<locked_store<inner_at, mutex_at>> {
    using inner_store_t = inner_at;
    static constexpr bool partitioned_k = false;
};

template <typename inner_at, typename hash_at, typename mutex_at, std::size_t partitions_ak>
struct sharing_of<partitioned_store<inner_at, hash_at, mutex_at, partitions_ak>> {
    using inner_store_t = inner_at;
    static constexpr bool partitioned_k = true;
};

// ---------------------------------------------------------------------------

// The operations of one composed store type, and the table they fill.
template <typename store_at>
class store_bridge {
  public:
    using store_t = store_at;
    using transaction_t = typename store_t::transaction_t;
    using inner_store_t = typename sharing_of<store_t>::inner_store_t;
    using record_t = typename inner_store_t::record_t;

    static constexpr bool associative_k = is_mapping_k<record_t>;
    static constexpr bool ordered_k = inner_store_t::ordered_k;
    static constexpr bool partitioned_k = sharing_of<store_t>::partitioned_k;
    // The store can be walked as the collector needs it: under shared locks
    // only, with no transaction, lease or epoch (see visit_values).
    static constexpr bool enumerable_k =
        partitioned_k ? requires(store_t const& store) { store.for_each_published(no_op<>{}); }
                      : requires(store_t const& store) { store.for_each(no_op<>{}); };

    static_assert(std::is_same_v<record_t, record_for_t<associative_k>>, "records are entries or bare keys");

    // Transactions read at a snapshot leased on a clock.
    using lease_t = snapshot_clock_t::snapshot_lease_t;
    static constexpr bool stamped_k = requires(store_t& store, lease_t& lease) {
        store.lease_snapshot_locked(lease);
        store.transaction_at_lease(lease);
    };
    static_assert(sizeof(lease_t) <= sizeof(transaction_t), "a reservation's lease waits in the transaction's block");

    static constexpr waiting_t waits_k = waiting_t::waits_k;
    static constexpr waiting_t gives_up_k = waiting_t::gives_up_k;

    // The table of this composition: names, flags, and every operation it has.
    [[nodiscard]] static constexpr store_ops_t table() noexcept {
        store_ops_t ops;
        ops.isolation_name = isolation_name_(store_t::isolation_k);
        ops.sharing_name = partitioned_k ? "partitioned" : "locked";
        ops.is_associative = associative_k;
        ops.is_ordered = ordered_k;
        ops.is_stamped = stamped_k;

        ops.make = &make;
        ops.destroy = &destroy;
        ops.size = &size;
        ops.clear = &clear;
        ops.contains = &contains_<waits_k>;
        ops.upsert = &upsert_<waits_k>;
        ops.erase = &erase_<waits_k>;
        ops.try_contains = &contains_<gives_up_k>;
        ops.try_upsert = &upsert_<gives_up_k>;
        ops.try_erase = &erase_<gives_up_k>;
        if constexpr (associative_k) {
            ops.find = &find_<waits_k>;
            ops.upsert_entries = &upsert_batch;
            ops.insert_if_missing = &insert_if_missing_<waits_k>;
            ops.try_find = &find_<gives_up_k>;
            ops.try_insert_if_missing = &insert_if_missing_<gives_up_k>;
            if constexpr (enumerable_k) ops.visit_values = &visit_values;
            ops.transaction_visit_values = &transaction_visit_values;
        } else {
            ops.upsert_members = &upsert_batch;
            ops.is_subset = &is_subset;
            ops.is_disjoint = &is_disjoint;
            ops.set_algebra = &set_algebra;
        }

        ops.transaction_make = &transaction_make;
        ops.transaction_destroy = &transaction_destroy;
        ops.transaction_contains = &transaction_contains_<waits_k>;
        ops.transaction_upsert = &transaction_upsert;
        ops.transaction_erase = &transaction_erase_<waits_k>;
        ops.transaction_watch = &transaction_watch_<waits_k>;
        ops.transaction_try_contains = &transaction_contains_<gives_up_k>;
        ops.transaction_try_erase = &transaction_erase_<gives_up_k>;
        ops.transaction_try_watch = &transaction_watch_<gives_up_k>;
        if constexpr (associative_k) {
            ops.transaction_find = &transaction_find_<waits_k>;
            ops.transaction_try_find = &transaction_find_<gives_up_k>;
        }

        ops.transaction_stage = &transaction_lifecycle<&transaction_t::stage>;
        ops.transaction_commit = &transaction_lifecycle<&transaction_t::commit>;
        ops.transaction_rollback = &transaction_lifecycle<&transaction_t::rollback>;
        ops.transaction_reset = &transaction_lifecycle<&transaction_t::reset>;
        ops.transaction_try_stage = &transaction_lifecycle<&transaction_t::try_stage>;
        if constexpr (!partitioned_k) {
            ops.transaction_validate = &transaction_lifecycle<&transaction_t::validate_for_commit>;
            ops.transaction_publish = &transaction_lifecycle<&transaction_t::publish_under>;
        }
        ops.transaction_group_step = &transaction_group_step;
        ops.transaction_open_step = &transaction_open_step;
        return ops;
    }

    [[nodiscard]] static store_t& store_of(void* store) noexcept { return *static_cast<store_t*>(store); }
    [[nodiscard]] static transaction_t& transaction_of(void* transaction) noexcept {
        return *static_cast<transaction_t*>(transaction);
    }

    // --- make and destroy -----------------------------------------------------------------

    // An empty store in Python object memory; a sorted core orders keys with
    // ops->less, a hash core does not read ops. The store's own failure, or
    // out_of_memory_heap_k with nothing kept.
    [[nodiscard]] static expected<void*> make(key_ops_t const* ops) noexcept {
        expected<store_t> built = built_core(ops);
        if (!built) return built.status();
        return own_in_python_storage(*std::move(built));
    }

    // Object values the store held go back through `releases`. Takes no store
    // lock: nothing else uses the store any more.
    static void destroy(releases_t& releases, void* store) noexcept {
        deferral_t const deferral(releases);
        release_python_storage(static_cast<store_t*>(store));
    }

    [[nodiscard]] static expected<store_t> built_core(key_ops_t const* ops) noexcept {
        if constexpr (ordered_k)
            return store_t::make(key_less_t(*ops));
        else
            return store_t::make();
    }

    // Moves `built` into a block of exactly its size, or out_of_memory_heap_k
    // (the caller's `built` is then destroyed where it is). Called attached.
    template <typename object_at>
    [[nodiscard]] static expected<void*> own_in_python_storage(object_at&& built) noexcept {
        static_assert(alignof(object_at) <= alignof(std::max_align_t), "Python object memory is aligned this far");
        void* const block = PyObject_Malloc(sizeof(object_at));
        if (block == nullptr) return status_t::out_of_memory_heap_k;
        ::new (block) object_at(std::move(built));
        return expected<void*>(static_cast<void*>(block));
    }

    // Destroys in place and frees; null does nothing. Called attached.
    template <typename object_at>
    static void release_python_storage(object_at* object) noexcept {
        if (object == nullptr) return;
        object->~object_at();
        PyObject_Free(object);
    }

    // --- size and clear ---------------------------------------------------------------------

    [[nodiscard]] static std::size_t size(void* store) noexcept { return store_of(store).size(); }

    // operation_not_permitted_k while a transaction keeps a version staged
    // (monotonic) or a snapshot open (stamped); the store is then unchanged.
    [[nodiscard]] static status_t clear(releases_t& releases, void* store) noexcept {
        deferral_t const deferral(releases);
        return store_of(store).clear();
    }

    // --- point operations -------------------------------------------------------------------

    // The record a write stores, built from the caller's key and value (a
    // map's); a set ignores `value`, which may be null.
    [[nodiscard]] static record_t element_of(key_variant_t&& key, value_variant_t* value) noexcept {
        if constexpr (associative_k)
            return record_t(std::move(key), std::move(*value));
        else
            return std::move(key);
    }

    // Whether the key has a visible value. Always success_k but for a try
    // form that gave up.
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<bool> contains_(void* store, key_variant_t const& key) noexcept {
        return contains_in_<waiting_ak>(store_of(store), key);
    }

    // A copy of the key's visible value, made under the lock; key_not_found_k,
    // or out_of_memory_heap_k when the copy failed.
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<value_variant_t> find_(releases_t& releases, void* store,
                                                         key_variant_t const& key) noexcept {
        deferral_t const deferral(releases);
        return value_in_<waiting_ak>(store_of(store), key);
    }

    // Writes the key (and a map's value), both consumed whatever the outcome
    // unless a try form gave up. out_of_memory_heap_k with nothing visible.
    template <waiting_t waiting_ak>
    [[nodiscard]] static status_t upsert_(releases_t& releases, void* store, key_variant_t&& key,
                                          value_variant_t* value) noexcept {
        deferral_t const deferral(releases);
        record_t record = element_of(std::move(key), value);
        if constexpr (waiting_ak == waits_k) {
            return store_of(store).upsert(std::move(record));
        } else {
            status_t const status = store_of(store).try_upsert(std::move(record));
            if (status == status_t::operation_would_block_k) give_back_(record, key, value);
            return status;
        }
    }

    // Removes the key and hands back a copy of its value (a set: a default
    // value). The copy is made first, under the lock, and the key is removed
    // only once it succeeded. key_not_found_k; or out_of_memory_heap_k with
    // the key in place (the copy, or a stamped store's tombstone, failed).
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<value_variant_t> erase_(releases_t& releases, void* store,
                                                          key_variant_t const& key) noexcept {
        deferral_t const deferral(releases);
        expected<value_variant_t> removed = value_variant_t{};
        auto take = [&](record_t const& record) -> status_t {
            if constexpr (associative_k) {
                removed = record.mapped.copy();
                return removed.status();
            } else {
                return status_t::success_k;
            }
        };
        status_t status;
        if constexpr (waiting_ak == waits_k)
            status = store_of(store).erase(key, take, no_op<>{});
        else
            status = store_of(store).try_erase(key, take, no_op<>{});
        if (!succeeded(status)) return status;
        return removed;
    }

    // Inserts `value` when the key has no visible value; answers a copy of
    // the value the key holds afterwards. Both copies that can fail are made
    // before the write: the key's, and the copy handed back should the value
    // be inserted; so a failure means nothing was stored. `value` is consumed
    // unless the first copies failed or a try form gave up.
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<value_variant_t> insert_if_missing_(releases_t& releases, void* store,
                                                                      key_variant_t const& key,
                                                                      value_variant_t&& value) noexcept {
        deferral_t const deferral(releases);
        expected<key_variant_t> copied = key.copy();
        if (!copied) return copied.status();
        expected<value_variant_t> handed = value.copy();
        if (!handed) return handed.status();
        expected<value_variant_t> winner = status_t::unknown_k;
        auto inserted = [&](record_t const&) { winner = std::move(handed); };
        auto existing = [&](record_t const& record) { winner = record.mapped.copy(); };
        record_t record(*std::move(copied), std::move(value));
        status_t status;
        if constexpr (waiting_ak == waits_k) {
            status = store_of(store).insert_if_missing(std::move(record), inserted, existing);
        } else {
            status = store_of(store).try_insert_if_missing(std::move(record), inserted, existing);
            if (status == status_t::operation_would_block_k) value = std::move(record.mapped);
        }
        if (!succeeded(status)) return status;
        return winner;
    }

    // --- batches ------------------------------------------------------------------------------

    // upsert_entries of maps, upsert_members of sets: `count` records moved
    // from as one unit, all visible at once or none (the first failure).
    [[nodiscard]] static status_t upsert_batch(releases_t& releases, void* store, record_t* first,
                                               std::size_t count) noexcept {
        deferral_t const deferral(releases);
        return store_of(store).upsert(std::make_move_iterator(first), std::make_move_iterator(first + count));
    }

    // --- set comparisons ------------------------------------------------------------------------

    // Two stores of this composition, compared by the library's tests (the
    // crossed walk, shared.hpp): no registry, since a set holds no Python
    // object, and no store lock held while another is waited for.
    [[nodiscard]] static expected<bool> is_subset(void* first, void* second) noexcept
        requires(!associative_k)
    {
        return corvalinth::is_subset(store_of(first), store_of(second));
    }

    [[nodiscard]] static expected<bool> is_disjoint(void* first, void* second) noexcept
        requires(!associative_k)
    {
        return corvalinth::is_disjoint(store_of(first), store_of(second));
    }

    // --- set algebra ----------------------------------------------------------------------------

    // `first` and `second` combined into `result`, a fresh store of this
    // composition private to the caller (shared.hpp's set_algebra): the
    // failed pass's status, else the failed insert's; invalid_argument_k for
    // a selector outside the four. Counted in flight on the first operand's
    // registry, though a set drops no Python object.
    [[nodiscard]] static status_t set_algebra(releases_t& releases, void* first, void* second, void* result,
                                              algebra_t algebra) noexcept
        requires(!associative_k)
    {
        deferral_t const deferral(releases);
        return corvalinth::set_algebra(store_of(first), store_of(second), store_of(result), algebra);
    }

    // --- the collector --------------------------------------------------------------------------

    // Visits every object a visible value holds until `visit` answers
    // non-zero; that answer, else 0. Attached. The walk takes shared locks
    // only (a partitioned store's one partition at a time) and opens no
    // transaction, so it never holds back a clear or a writer for long.
    [[nodiscard]] static int visit_values(void* store, visitproc visit, void* arg) noexcept {
        int outcome = 0;
        (void)walk_published_(store_of(store), [&](record_t const& record) {
            object_t const* object = get_if<object_t>(&record.mapped.value);
            if (object == nullptr || object->held == nullptr) return walk_control_t::resume_k;
            outcome = visit(object->held, arg);
            return outcome == 0 ? walk_control_t::resume_k : walk_control_t::halt_k;
        });
        return outcome;
    }

    // Visits every object a write of the transaction holds (buffered, or
    // staged in the store) until `visit` answers non-zero; that answer, else
    // 0. Attached, with no other thread using the transaction or writing the
    // store; takes no lock.
    [[nodiscard]] static int transaction_visit_values(void* transaction, visitproc visit, void* arg) noexcept {
        int outcome = 0;
        transaction_of(transaction).for_each_write([&](record_t const& record) {
            if (outcome != 0) return;
            if (object_t const* object = get_if<object_t>(&record.mapped.value); object && object->held)
                outcome = visit(object->held, arg);
        });
        return outcome;
    }

    // --- transactions ---------------------------------------------------------------------------

    // Opens a transaction (under the store's exclusive lock) and places it in
    // Python object memory once the lock is free. out_of_memory_heap_k leaves
    // nothing open: the transaction is destroyed pending, its snapshot retired.
    [[nodiscard]] static expected<void*> transaction_make(void* store) noexcept {
        expected<transaction_t> opened = store_of(store).transaction();
        if (!opened) return opened.status();
        return own_in_python_storage(*std::move(opened));
    }

    // In any state: a staged one first takes its versions out of the store.
    static void transaction_destroy(releases_t& releases, void* transaction) noexcept {
        deferral_t const deferral(releases);
        release_python_storage(static_cast<transaction_t*>(transaction));
    }

    // Reads see the transaction's own writes first; the serializable levels
    // record them, and a failed recording wins over what the lookup found.
    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<bool> transaction_contains_(void* transaction, key_variant_t const& key) noexcept {
        return contains_in_<waiting_ak>(transaction_of(transaction), key);
    }

    template <waiting_t waiting_ak>
    [[nodiscard]] static expected<value_variant_t> transaction_find_(releases_t& releases, void* transaction,
                                                                     key_variant_t const& key) noexcept {
        deferral_t const deferral(releases);
        return value_in_<waiting_ak>(transaction_of(transaction), key);
    }

    // Buffers the write; takes no lock. The key and a map's value are consumed.
    [[nodiscard]] static status_t transaction_upsert(releases_t& releases, void* transaction, key_variant_t&& key,
                                                     value_variant_t* value) noexcept {
        deferral_t const deferral(releases);
        return transaction_of(transaction).upsert(element_of(std::move(key), value));
    }

    template <waiting_t waiting_ak>
    [[nodiscard]] static status_t transaction_erase_(releases_t& releases, void* transaction,
                                                     key_variant_t const& key) noexcept {
        deferral_t const deferral(releases);
        if constexpr (waiting_ak == waits_k)
            return transaction_of(transaction).erase(key, no_op<>{}, no_op<>{});
        else
            return transaction_of(transaction).try_erase(key, no_op<>{}, no_op<>{});
    }

    template <waiting_t waiting_ak>
    [[nodiscard]] static status_t transaction_watch_(void* transaction, key_variant_t const& key) noexcept {
        if constexpr (waiting_ak == waits_k)
            return transaction_of(transaction).watch(key);
        else
            return transaction_of(transaction).try_watch(key);
    }

    // stage, commit, validate_for_commit, publish_under, rollback and reset:
    // the member's own locks, checks and result, inside the registry hold.
    template <auto member_ak>
    static auto transaction_lifecycle(releases_t& releases, void* transaction) noexcept {
        deferral_t const deferral(releases);
        return (transaction_of(transaction).*member_ak)();
    }

    // A locked transaction's hold is its store's lock; it has nothing to
    // settle, and its publication ends its stamp and renews its snapshot
    // under that lock (no commit on the store's own clock is ever in flight
    // outside the lock, so the wait there returns at once). A partitioned
    // one holds its touched partitions and settles after its release.
    [[nodiscard]] static status_t transaction_group_step(void* transaction, group_step_t step,
                                                         generation_t& stamp) noexcept {
        transaction_t& t = transaction_of(transaction);
        constexpr status_t would_block = status_t::operation_would_block_k;
        if constexpr (partitioned_k) {
            switch (step) {
            case group_step_t::settle_k: t.settle(); break;
            case group_step_t::try_settle_k: return t.try_settle() ? status_t::success_k : would_block;
            case group_step_t::hold_k: t.lock_touched(); break;
            case group_step_t::try_hold_k: return t.try_lock_touched() ? status_t::success_k : would_block;
            case group_step_t::validate_k: return t.validate_for_commit_locked();
            case group_step_t::publish_k: stamp = t.publish_under_locked(); break;
            case group_step_t::release_k: t.unlock_touched(); break;
            case group_step_t::give_up_k: t.unlock_touched(false); break;
            case group_step_t::finish_k: t.settle_commit(std::exchange(stamp, 0)); break;
            case group_step_t::withdraw_k: t.withdraw_validation_locked(); break;
            case group_step_t::hold_shared_k:
                return transaction_open_step(&t.store(), open_step_t::hold_k, transaction);
            case group_step_t::try_hold_shared_k:
                return transaction_open_step(&t.store(), open_step_t::try_hold_k, transaction);
            case group_step_t::renew_k:
                if constexpr (stamped_k) t.renew_snapshot_locked();
                break;
            case group_step_t::release_shared_k:
                return transaction_open_step(&t.store(), open_step_t::release_k, transaction);
            }
        } else {
            auto& mutex = t.store().mutex();
            switch (step) {
            case group_step_t::settle_k:
            case group_step_t::try_settle_k:
            case group_step_t::finish_k:
            case group_step_t::withdraw_k: break; // validation changes nothing here
            case group_step_t::hold_k: mutex.lock(); break;
            case group_step_t::try_hold_k: return mutex.try_lock() ? status_t::success_k : would_block;
            case group_step_t::validate_k: return t.validate_for_commit_locked();
            case group_step_t::publish_k: t.publish_under_locked(); break;
            case group_step_t::release_k:
            case group_step_t::give_up_k: mutex.unlock(); break;
            case group_step_t::hold_shared_k: mutex.lock_shared(); break;
            case group_step_t::try_hold_shared_k: return mutex.try_lock_shared() ? status_t::success_k : would_block;
            case group_step_t::renew_k:
                if constexpr (stamped_k) t.renew_snapshot_locked();
                break;
            case group_step_t::release_shared_k: mutex.unlock_shared(); break;
            }
        }
        return status_t::success_k;
    }

    // A stamped reservation keeps its lease in the block until the opening
    // takes it over; a monotonic one keeps nothing there.
    [[nodiscard]] static status_t transaction_open_step(void* store, open_step_t step, void*& transaction) noexcept {
        store_t& s = store_of(store);
        constexpr status_t would_block = status_t::operation_would_block_k;
        auto const lease = [&]() -> lease_t& { return *std::launder(static_cast<lease_t*>(transaction)); };
        switch (step) {
        case open_step_t::reserve_k:
            transaction = PyObject_Malloc(sizeof(transaction_t));
            if (transaction == nullptr) return status_t::out_of_memory_heap_k;
            if constexpr (stamped_k) ::new (transaction) lease_t();
            break;
        case open_step_t::hold_k:
            if constexpr (partitioned_k)
                s.lock_every_shared();
            else
                s.mutex().lock_shared();
            break;
        case open_step_t::try_hold_k:
            if constexpr (partitioned_k)
                return s.try_lock_every_shared() ? status_t::success_k : would_block;
            else
                return s.mutex().try_lock_shared() ? status_t::success_k : would_block;
        case open_step_t::lease_k:
            if constexpr (stamped_k) (void)s.lease_snapshot_locked(lease());
            break;
        case open_step_t::release_k:
            if constexpr (partitioned_k)
                s.unlock_every_shared();
            else
                s.mutex().unlock_shared();
            break;
        case open_step_t::open_k:
        case open_step_t::try_open_k: {
            bool const waits = step == open_step_t::open_k;
            expected<transaction_t> opened = [&] {
                if constexpr (stamped_k)
                    return waits ? s.transaction_at_lease(lease()) : s.try_transaction_at_lease(lease());
                else
                    return waits ? s.transaction() : s.try_transaction();
            }();
            if (!opened) return opened.status();
            if constexpr (stamped_k) lease().~lease_t(); // taken over: holds nothing any more
            ::new (transaction) transaction_t(*std::move(opened));
            break;
        }
        case open_step_t::discard_k:
            if constexpr (stamped_k) lease().~lease_t();
            PyObject_Free(std::exchange(transaction, nullptr));
            break;
        case open_step_t::close_k:
            release_python_storage(static_cast<transaction_t*>(std::exchange(transaction, nullptr)));
            break;
        }
        return status_t::success_k;
    }

  protected: // ordered_bridge (store_bridge_ordered.hpp) builds on these too
    // Every record as published, under shared locks only: a partitioned
    // store's for_each would open a transaction on stamped partitions.
    template <typename consumer_at>
    static status_t walk_published_(store_t const& store, consumer_at&& consumer) {
        if constexpr (partitioned_k)
            return store.for_each_published(consumer);
        else
            return store.for_each(consumer);
    }

    // The point reads of a store or of a transaction: the lock is theirs.
    template <waiting_t waiting_ak, typename readable_at>
    [[nodiscard]] static expected<bool> contains_in_(readable_at const& readable, key_variant_t const& key) noexcept {
        if constexpr (waiting_ak == waits_k)
            return readable.contains(key);
        else
            return readable.try_contains(key);
    }

    template <waiting_t waiting_ak, typename readable_at>
    [[nodiscard]] static expected<value_variant_t> value_in_(readable_at const& readable,
                                                             key_variant_t const& key) noexcept {
        expected<value_variant_t> answer = status_t::key_not_found_k;
        auto read = [&](record_t const& record) { answer = record.mapped.copy(); };
        status_t status;
        if constexpr (waiting_ak == waits_k)
            status = readable.find(key, read, no_op<>{});
        else
            status = readable.try_find(key, read, no_op<>{});
        if (!succeeded(status)) return status;
        return answer;
    }

    [[nodiscard]] static constexpr char const* isolation_name_(isolation_t isolation) noexcept {
        switch (isolation) {
        case isolation_t::read_committed_k: return "read_committed";
        case isolation_t::monotonic_atomic_view_k: return "monotonic_atomic_view";
        case isolation_t::snapshot_k: return "snapshot";
        case isolation_t::serializable_k: return "serializable";
        case isolation_t::strict_serializable_k: return "strict_serializable";
        }
        return nullptr;
    }

    // Puts a record the store did not take back where element_of took it from.
    static void give_back_(record_t& record, key_variant_t& key, value_variant_t* value) noexcept {
        if constexpr (associative_k) {
            key = std::move(record.key);
            *value = std::move(record.mapped);
        } else {
            key = std::move(record);
        }
    }
};

// The table of one composition, named in the sources that select among them.
template <typename core_at, isolation_choice_t isolation_ak, sharing_choice_t sharing_ak>
inline constexpr store_ops_t table_of = store_bridge<composed_store_t<core_at, isolation_ak, sharing_ak>>::table();

// Tables of one core by [isolation choice][partitioned][associative].
using store_ops_grid_t = store_ops_t const* const[4][2][2];

[[nodiscard]] inline store_ops_t const* select_store_ops(store_ops_grid_t const& grid, isolation_choice_t isolation,
                                                         sharing_choice_t sharing, bool associative) noexcept {
    auto const level = static_cast<std::uint8_t>(isolation);
    if (level > static_cast<std::uint8_t>(isolation_choice_t::strict_serializable_k)) return nullptr;
    return grid[level][sharing == sharing_choice_t::partitioned_k][associative];
}

} // namespace pellinquorah::corvalinth::py
