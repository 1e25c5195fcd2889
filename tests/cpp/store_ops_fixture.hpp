// What the operation-table tests share: every composition with the table its
// selector gives and a way to reach the lock its operations take, a hook on
// Python object memory that counts blocks and fails on demand, and a fixture
// that owns one store of the composition under test with its registry.
#pragma once

#include <store_bridge.hpp>
#include <store_ops.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "partitioned_fixture.hpp"
#include "variants.hpp"

namespace pellinquorah::corvalinth::py {

// The registry's insides, for the tests of deferred releases.
struct releases_inspector_t {
    static std::uint64_t waiting(releases_t const& r) { return r.recorded_.size() - r.taken_; }
    static std::uint64_t in_flight(releases_t const& r) { return atomic_load(r.calls_in_flight_); }
    // A call that leaves without releasing, as one whose drain has not run yet.
    static void leave_without_draining(releases_t& r) { atomic_sub_fetch<std::uint64_t>(r.calls_in_flight_, 1); }
};

namespace fixture {

using enum isolation_choice_t;
using enum sharing_choice_t;

constexpr status_t success_k = status_t::success_k;
constexpr status_t not_permitted_k = status_t::operation_not_permitted_k;
constexpr status_t not_found_k = status_t::key_not_found_k;
constexpr status_t would_block_k = status_t::operation_would_block_k;
constexpr status_t out_of_memory_k = status_t::out_of_memory_heap_k;
constexpr status_t write_conflict_k = status_t::write_conflict_k;
constexpr status_t read_conflict_k = status_t::read_conflict_k;

// One store composition, as a constructor would ask for it.
struct composition_t {
    std::string name; // the table's name, e.g. "sorted_map_snapshot_locked"
    bool sorted = false;
    bool map = false;
    isolation_choice_t isolation = monotonic_k;
    sharing_choice_t sharing = locked_k;
    // The lock that the operations on `key` take.
    spin_shared_mutex_t& (*lock_of)(void* store, key_variant_t const& key) = nullptr;
    // A partitioned store's sixteen change epochs; none for a locked one.
    std::vector<std::uint64_t> (*epochs_of)(void* store) = nullptr;
    // A stamped partitioned store's shared clock; null elsewhere.
    snapshot_clock_t* (*clock_of)(void* store) = nullptr;

    [[nodiscard]] store_ops_t const* table() const {
        return (sorted ? sorted_store_ops_for : hashed_store_ops_for)(isolation, sharing, map);
    }
    [[nodiscard]] bool stamped() const { return isolation != monotonic_k; }
    [[nodiscard]] bool partitioned() const { return sharing == partitioned_k; }
    [[nodiscard]] bool records_reads() const { return isolation == serializable_k || isolation == strict_serializable_k; }
};

inline char const* isolation_part(isolation_choice_t isolation) {
    switch (isolation) {
    case monotonic_k: return "monotonic";
    case snapshot_k: return "snapshot";
    case serializable_k: return "serializable";
    case strict_serializable_k: return "strict_serializable";
    }
    return "?";
}

template <bool sorted_ak, bool map_ak, isolation_choice_t isolation_ak, sharing_choice_t sharing_ak>
composition_t describe() {
    using core_t = std::conditional_t<sorted_ak, sorted_core_t<map_ak>, hashed_core_t<map_ak>>;
    using store_t = composed_store_t<core_t, isolation_ak, sharing_ak>;
    composition_t c;
    c.name = std::string(sorted_ak ? "sorted" : "hash") + (map_ak ? "_map_" : "_set_") + isolation_part(isolation_ak) +
             (sharing_ak == partitioned_k ? "_partitioned" : "_locked");
    c.sorted = sorted_ak;
    c.map = map_ak;
    c.isolation = isolation_ak;
    c.sharing = sharing_ak;
    if constexpr (sharing_ak == partitioned_k) {
        c.lock_of = [](void* store, key_variant_t const& key) -> spin_shared_mutex_t& {
            std::size_t const partition = key_variant_hash_t{}(key) & (store_t::partitions_k - 1);
            return partitioned_store_inspector_t::mutex(*static_cast<store_t*>(store), partition);
        };
        c.epochs_of = [](void* store) {
            auto const epochs = partitioned_store_inspector_t::epochs(*static_cast<store_t*>(store));
            return std::vector<std::uint64_t>(epochs.begin(), epochs.end());
        };
        if constexpr (isolation_ak != monotonic_k)
            c.clock_of = [](void* store) {
                return &partitioned_store_inspector_t::clock(*static_cast<store_t*>(store));
            };
    } else {
        c.lock_of = [](void* store, key_variant_t const&) -> spin_shared_mutex_t& {
            return static_cast<store_t*>(store)->mutex();
        };
        c.epochs_of = [](void*) { return std::vector<std::uint64_t>(); };
    }
    return c;
}

template <bool sorted_ak, bool map_ak, sharing_choice_t sharing_ak>
void describe_isolations(std::vector<composition_t>& into) {
    into.push_back(describe<sorted_ak, map_ak, monotonic_k, sharing_ak>());
    into.push_back(describe<sorted_ak, map_ak, snapshot_k, sharing_ak>());
    into.push_back(describe<sorted_ak, map_ak, serializable_k, sharing_ak>());
    into.push_back(describe<sorted_ak, map_ak, strict_serializable_k, sharing_ak>());
}

// The thirty-two compositions.
inline std::vector<composition_t> compositions() {
    std::vector<composition_t> all;
    describe_isolations<false, true, locked_k>(all);
    describe_isolations<false, true, partitioned_k>(all);
    describe_isolations<false, false, locked_k>(all);
    describe_isolations<false, false, partitioned_k>(all);
    describe_isolations<true, true, locked_k>(all);
    describe_isolations<true, true, partitioned_k>(all);
    describe_isolations<true, false, locked_k>(all);
    describe_isolations<true, false, partitioned_k>(all);
    return all;
}

template <typename keep_at>
std::vector<composition_t> compositions_where(keep_at keep) {
    std::vector<composition_t> kept;
    for (composition_t& c : compositions())
        if (keep(c)) kept.push_back(std::move(c));
    return kept;
}

inline std::vector<composition_t> map_compositions() {
    return compositions_where([](composition_t const& c) { return c.map; });
}
inline std::vector<composition_t> set_compositions() {
    return compositions_where([](composition_t const& c) { return !c.map; });
}
inline std::vector<composition_t> locked_compositions() {
    return compositions_where([](composition_t const& c) { return c.sharing == locked_k; });
}

inline void PrintTo(composition_t const& c, std::ostream* out) { *out << c.name; }

// One container of a composition over int64 keys: its table, store and registry.
struct container_t {
    explicit container_t(composition_t const& c) : table(c.table()), store(*table->make(&key_ops_i64)) {}
    ~container_t() { table->destroy(releases, store); }
    container_t(container_t const&) = delete;
    container_t& operator=(container_t const&) = delete;

    releases_t releases; // first: outlives every value admitted to it
    store_ops_t const* table;
    void* store;
};

inline bool is_conflict(status_t status) {
    return status == status_t::read_conflict_k || status == status_t::write_conflict_k ||
           status == status_t::phantom_conflict_k;
}

inline std::string param_name(testing::TestParamInfo<composition_t> const& info) { return info.param.name; }

// Replaces the allocator of Python object memory for its scope: it counts the
// blocks it hands out and frees, and hands out none while `failing` is set.
// Blocks from before the scope are freed by the allocator they came from.
class object_memory_hook {
  public:
    object_memory_hook() {
        PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &original_);
        PyMemAllocatorEx hook{this, &malloc_, &calloc_, &realloc_, &free_};
        PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &hook);
    }
    ~object_memory_hook() { PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &original_); }
    object_memory_hook(object_memory_hook const&) = delete;
    object_memory_hook& operator=(object_memory_hook const&) = delete;

    bool failing = false;
    long successes_left = -1; // when not negative: that many more blocks, then none
    long live = 0;            // handed out by this hook and not freed yet

  private:
    static object_memory_hook& self_(void* context) { return *static_cast<object_memory_hook*>(context); }
    // Whether this request is refused, counting it against successes_left.
    bool refuses_() {
        if (successes_left == 0) return true;
        if (successes_left > 0) --successes_left;
        return failing;
    }
    static void* malloc_(void* context, std::size_t size) {
        object_memory_hook& h = self_(context);
        if (h.refuses_()) return nullptr;
        void* block = h.original_.malloc(h.original_.ctx, size);
        if (block != nullptr) ++h.live;
        return block;
    }
    static void* calloc_(void* context, std::size_t count, std::size_t size) {
        object_memory_hook& h = self_(context);
        if (h.refuses_()) return nullptr;
        void* block = h.original_.calloc(h.original_.ctx, count, size);
        if (block != nullptr) ++h.live;
        return block;
    }
    static void* realloc_(void* context, void* block, std::size_t size) {
        object_memory_hook& h = self_(context);
        if (h.refuses_()) return nullptr;
        return h.original_.realloc(h.original_.ctx, block, size);
    }
    static void free_(void* context, void* block) {
        object_memory_hook& h = self_(context);
        if (block != nullptr) --h.live;
        h.original_.free(h.original_.ctx, block);
    }

    PyMemAllocatorEx original_{};
};

// Keys and values whose copies allocate, so that every copy can be made to fail.
inline key_variant_t key(int n) { return text(std::string(long_k) + " key " + std::to_string(n)); }
inline value_variant_t value(std::string_view what) {
    return value_variant_t(utf8_of(std::string(long_k) + " value " + std::string(what)));
}
// What a text value says, without the long prefix; "?" for any other alternative.
inline std::string said(value_variant_t const& v) {
    utf8_t const* t = get_if<utf8_t>(&v.value);
    if (t == nullptr || t->size() < long_k.size() + 7) return "?";
    return std::string(t->view().substr(long_k.size() + 7));
}

// One store of the composition under test, with its registry; destroyed
// through the table at the end of each test.
class store_ops_test : public testing::TestWithParam<composition_t> {
  protected:
    void SetUp() override {
        table_ = c().table();
        ASSERT_NE(table_, nullptr) << c().name;
        store_ = made();
    }

    void TearDown() override {
        table_->destroy(releases_, std::exchange(store_, nullptr));
        EXPECT_FALSE(releases_.armed()) << "a call is still in flight";
        EXPECT_FALSE(PyErr_Occurred()) << "a test left an exception set";
    }

    composition_t const& c() const { return GetParam(); }
    store_ops_t const& ops() const { return *table_; }

    // A new store of the composition, ordered by text keys.
    void* made() {
        expected<void*> store = table_->make(&key_ops_str);
        EXPECT_TRUE(store) << name_of(store.status());
        return store ? *store : nullptr;
    }

    // Writes key n (with value `v` in a map); the status.
    status_t put(int n, std::string_view v = "v", void* store = nullptr) {
        value_variant_t written = value(v);
        return ops().upsert(releases_, store ? store : store_, key(n), c().map ? &written : nullptr);
    }

    // What a reader sees of key n: nothing, or its value ("" in a set).
    // contains and find must agree.
    std::optional<std::string> seen(int n, void* store = nullptr) {
        store = store ? store : store_;
        expected<bool> const there = ops().contains(store, key(n));
        EXPECT_TRUE(there) << name_of(there.status());
        if (!c().map) return there && *there ? std::optional<std::string>("") : std::nullopt;
        expected<value_variant_t> found = ops().find(releases_, store, key(n));
        EXPECT_EQ(found.status() != status_t::key_not_found_k, there && *there) << "contains and find disagree";
        if (!found) return std::nullopt;
        return said(*found);
    }

    // A transaction on `store` (the test's own by default); the test destroys it.
    void* opened(void* store = nullptr) {
        expected<void*> transaction = ops().transaction_make(store ? store : store_);
        EXPECT_TRUE(transaction) << name_of(transaction.status());
        return transaction ? *transaction : nullptr;
    }

    // Buffers a write of key n in `transaction`; the status.
    status_t put_in(void* transaction, int n, std::string_view v = "t") {
        value_variant_t written = value(v);
        return ops().transaction_upsert(releases_, transaction, key(n), c().map ? &written : nullptr);
    }

    // A value holding a new reference to `object`, given back through the registry.
    value_variant_t holding(PyObject* object) {
        expected<object_t> held = object_t::make(object, &releases_);
        EXPECT_TRUE(held);
        return held ? value_variant_t(*std::move(held)) : value_variant_t{};
    }

    // What a set shows of a written value.
    std::optional<std::string> as_stored(std::string_view v) const {
        return std::optional<std::string>(c().map ? std::string(v) : "");
    }

    releases_t releases_; // first: outlives every value admitted to it
    store_ops_t const* table_ = nullptr;
    void* store_ = nullptr;
};

} // namespace fixture
} // namespace pellinquorah::corvalinth::py
