// The snapshot store over the binding's own keys and values, whose copies
// allocate and can fail: a failed key copy writes nothing and draws nothing;
// and a hash core of compact cells, where keys of different kinds share a
// probe run, keeps each key's versions apart and newest first.
#include <corvalinth/snapshot_store.hpp>
#include "variants.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "failing_new.hpp"
#include "invariants.hpp"
#include "snapshot_internals.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace std::string_view_literals;
using py::key_variant_t;
using py::value_variant_t;
using map_record_t = mapping<key_variant_t, value_variant_t>;
using hash_map_store_t =
    snapshot_store<basic_hash_table<map_record_t, per_key_hasher<py::key_variant_hash_t>, per_key_equals<py::key_variant_equal_t>>,
                   isolation_t::serializable_k>;
using sorted_set_store_t = snapshot_store<basic_avl_tree<key_variant_t, py::key_less_t>, isolation_t::strict_serializable_k>;

// Long enough to live outside the string's own small buffer, so copying allocates.
constexpr std::string_view stem_k = "a key long enough to need an allocation of its own, number "sv;

key_variant_t text(int n) { return key_variant_t(py::utf8_of(std::string(stem_k) + std::to_string(n))); }
std::string text_of(key_variant_t const& key) { return std::string(get<py::utf8_t>(key.value).view()); }

// What a plain reader sees: key text to value (0 for sets).
template <typename store_at>
std::map<std::string, std::int64_t> contents(store_at const& store) {
    std::map<std::string, std::int64_t> seen;
    store.for_each([&](auto const& payload) {
        if constexpr (is_mapping_k<std::remove_cvref_t<decltype(payload)>>)
            seen.emplace(text_of(payload.key), get<std::int64_t>(payload.mapped.value));
        else
            seen.emplace(text_of(payload), 0);
    });
    return seen;
}

// Runs `write` on what `prepare` made (outside the failing scope) with
// allocations failing after 0, 1, 2, ... successes until it succeeds. Each
// failure must leave the contents as they were, and must have drawn a
// generation only once the key copies are made: `copies` of them.
template <typename store_at, typename prepare_at, typename write_at>
void fail_each_step(store_at& store, int copies, prepare_at&& prepare, write_at&& write) {
    snapshot_clock_t& clock = snapshot_store_inspector_t::clock(store);
    auto const before = contents(store);
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 20) << "a write that never succeeds";
        auto argument = prepare();
        generation_t const generation = clock.next_generation();
        status_t status;
        {
            failing_new::scope failing{budget};
            status = write(std::move(argument));
        }
        if (succeeded(status)) {
            EXPECT_GE(budget, copies) << "the key copies were not made to fail";
            return;
        }
        ASSERT_EQ(status, status_t::out_of_memory_heap_k) << "budget " << budget;
        ASSERT_EQ(contents(store), before) << "budget " << budget;
        generation_t const drawn = clock.next_generation() - generation - 1;
        ASSERT_EQ(drawn, budget < copies ? 0 : 1) << "budget " << budget;
    }
}

auto nothing = [] { return 0; };

TEST(SnapshotStoreKeys, FailedKeyCopiesWriteNothingAndDrawNothing) {
    long const live = failing_new::live.load();
    {
        hash_map_store_t store = *hash_map_store_t::make();
        ASSERT_EQ(store.upsert(map_record_t(text(1), value_variant_t(std::int64_t{10}))), status_t::success_k);
        // upsert copies the key once, then the table may grow.
        auto record = [](int n) { return [n] { return map_record_t(text(n), value_variant_t(std::int64_t{n * 10})); }; };
        fail_each_step(store, 1, record(2), [&](map_record_t&& r) { return store.upsert(std::move(r)); });
        // erase copies the stored key twice: the identity and the tombstone's key.
        key_variant_t const one = text(1);
        fail_each_step(store, 2, nothing, [&](int) { return store.erase(one); });
        fail_each_step(store, 1, record(3),
                       [&](map_record_t&& r) { return store.insert_if_missing(std::move(r), no_op<>{}, no_op<>{}); });
        EXPECT_EQ(contents(store), (std::map<std::string, std::int64_t>{{text_of(text(2)), 20}, {text_of(text(3)), 30}}));
        EXPECT_EQ(store.size(), 2u);
    }
    {
        sorted_set_store_t store = *sorted_set_store_t::make(py::key_less_t(py::key_ops_str));
        for (int n = 0; n < 5; ++n) ASSERT_EQ(store.upsert(text(n)), status_t::success_k);
        // The key copy, then the node.
        fail_each_step(store, 1, [] { return text(7); }, [&](key_variant_t&& k) { return store.upsert(std::move(k)); });
        key_variant_t const three = text(3);
        fail_each_step(store, 2, nothing, [&](int) { return store.erase(three); });
        // pop_smallest copies the key it found before erasing it as erase does.
        fail_each_step(store, 3, nothing, [&](int) { return store.pop_smallest(no_op<>{}, no_op<>{}); });
        std::map<std::string, std::int64_t> expected;
        for (int n : {1, 2, 4, 7}) expected.emplace(text_of(text(n)), 0);
        EXPECT_EQ(contents(store), expected);
        std::optional<std::string> least;
        store.smallest([&](key_variant_t const& key) { least = text_of(key); }, [] {});
        EXPECT_EQ(least, text_of(text(1)));
    }
    EXPECT_EQ(failing_new::live.load(), live) << "memory leaked";
}

// A key as the model names it: its kind and its contents.
std::string describe(key_variant_t const& key) {
    if (auto const* n = py::get_if<std::int64_t>(&key.value)) return "i" + std::to_string(*n);
    if (auto const* n = py::get_if<std::uint64_t>(&key.value)) return "u" + std::to_string(*n);
    if (auto const* t = py::get_if<py::utf8_t>(&key.value)) return "t" + std::string(t->view());
    return "b" + std::string(py::get<py::bytes_t>(key.value).view());
}

// Values in three forms, so versions hold long text on the heap too; read back to their number.
value_variant_t value_of_number(int n) {
    if (n % 3 == 0) return value_variant_t(py::utf8_of(std::string(stem_k) + std::to_string(n)));
    if (n % 3 == 1) return value_variant_t(std::int64_t{n});
    return value_variant_t(py::bytes_of(std::to_string(n)));
}
int number_of(value_variant_t const& value) {
    if (auto const* n = py::get_if<std::int64_t>(&value.value)) return int(*n);
    if (auto const* t = py::get_if<py::utf8_t>(&value.value)) return std::stoi(std::string(t->view().substr(stem_k.size())));
    return std::stoi(std::string(py::get<py::bytes_t>(value.value).view()));
}

// Keys whose hashes meet: a signed and an unsigned integer of one number hash
// alike, and so do text and bytes of the same contents, inline or past the
// fifteen bytes a cell holds.
std::vector<key_variant_t> colliding_keys() {
    std::vector<key_variant_t> keys;
    for (int n = 0; n < 6; ++n) {
        std::string const short_name = "k" + std::to_string(n);
        std::string const long_name = std::string(stem_k) + std::to_string(n);
        keys.push_back(py::i64(n));
        keys.push_back(py::u64(std::uint64_t(n)));
        keys.push_back(py::text(short_name));
        keys.push_back(py::bytes(short_name));
        keys.push_back(py::text(long_name));
        keys.push_back(py::bytes(long_name));
    }
    return keys;
}

template <isolation_t isolation_ak>
void run_mixed_keys_against_a_model(std::uint64_t seed, int steps) {
    using store_t = snapshot_store<
        basic_hash_table<map_record_t, per_key_hasher<py::key_variant_hash_t>, per_key_equals<py::key_variant_equal_t>>,
        isolation_ak>;
    using model_t = std::map<std::string, int>;
    using inspector = snapshot_store_inspector_t;
    struct held_snapshot {
        snapshot_clock_t::snapshot_lease_t lease;
        model_t seen;
    };
    // One transaction at a time, its writes staged (uncommitted versions among the committed) across steps.
    struct held_transaction {
        typename store_t::transaction_t transaction;
        model_t writes;
        bool staged = false;
    };

    store_t store = *store_t::make();
    snapshot_clock_t& clock = inspector::clock(store);
    std::vector<key_variant_t> const keys = colliding_keys();
    model_t model;
    std::map<std::string, std::vector<fixture::commit_record>> history;
    std::map<std::string, std::vector<fixture::version_view>> expected;
    std::vector<std::unique_ptr<held_snapshot>> held;
    std::optional<held_transaction> open;
    std::mt19937_64 random(seed);

    auto open_snapshots = [&] {
        std::vector<generation_t> stamps;
        for (auto const& h : held) stamps.push_back(h->lease.snapshot());
        if (open) stamps.push_back(open->transaction.snapshot());
        return stamps;
    };
    auto versions = [&](key_variant_t const& key) {
        return fixture::versions_of(store, key, [](map_record_t const& payload) { return number_of(payload.mapped); });
    };
    auto contents_at = [&](generation_t stamp) {
        model_t seen;
        inspector::for_each_at(store, stamp, [&](map_record_t const& payload) {
            EXPECT_TRUE(seen.emplace(describe(payload.key), number_of(payload.mapped)).second) << "key walked twice";
        });
        return seen;
    };
    // Notes a commit of `key` at `stamp`, then what its pruning must have left.
    auto committed = [&](key_variant_t const& key, generation_t stamp) {
        std::string const name = describe(key);
        auto const now = model.find(name);
        history[name].push_back({stamp, now == model.end() ? std::nullopt : std::optional<int>(now->second)});
        expected[name] = fixture::kept_after_pruning(history[name], open_snapshots());
        ASSERT_EQ(versions(key), expected[name]) << name;
    };
    // A transaction conflicts when a key it writes was committed after its snapshot.
    auto overtaken = [&] {
        for (auto const& [name, value] : open->writes)
            if (!history[name].empty() && history[name].back().stamp > open->transaction.snapshot()) return true;
        return false;
    };
    std::map<std::string, key_variant_t const*> named;
    for (key_variant_t const& key : keys) named[describe(key)] = &key;
    auto key_named = [&](std::string const& name) -> key_variant_t const& { return *named.at(name); };

    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        key_variant_t const& key = keys[random() % keys.size()];
        std::string const name = describe(key);
        int const number = int(random() % 1000);
        switch (random() % 8) {
        case 0:
        case 1:
        case 2: {
            ASSERT_EQ(store.upsert(map_record_t(*key.copy(), value_of_number(number))), status_t::success_k);
            model[name] = number;
            committed(key, clock.drawn_stamp());
            break;
        }
        case 3: {
            generation_t const before = clock.drawn_stamp();
            status_t const erased = store.erase(key);
            if (model.erase(name) == 0) {
                ASSERT_EQ(erased, status_t::key_not_found_k);
                ASSERT_EQ(clock.drawn_stamp(), before) << "an erasure of a missing key drew a stamp";
            } else {
                ASSERT_EQ(erased, status_t::success_k);
                committed(key, clock.drawn_stamp());
            }
            break;
        }
        case 4:
        case 5:
            if (held.size() < 4 && random() % 3 != 0) {
                held.push_back(std::make_unique<held_snapshot>());
                clock.take_snapshot(held.back()->lease);
                held.back()->seen = model;
            } else if (!held.empty()) {
                held.erase(held.begin() + std::ptrdiff_t(random() % held.size()));
            }
            break;
        default:
            if (!open) {
                auto made = store.transaction();
                ASSERT_TRUE(made);
                open.emplace(held_transaction{*std::move(made), {}, false});
            } else if (!open->staged && open->writes.size() < 3) {
                ASSERT_EQ(open->transaction.upsert(map_record_t(*key.copy(), value_of_number(number))),
                          status_t::success_k);
                open->writes[name] = number;
            } else if (!open->staged) {
                bool const refused = overtaken();
                status_t const staged = open->transaction.stage();
                ASSERT_EQ(staged, refused ? status_t::write_conflict_k : status_t::success_k);
                if (refused)
                    open.reset();
                else
                    open->staged = true;
            } else {
                bool const refused = overtaken();
                status_t const done = open->transaction.commit();
                ASSERT_EQ(done, refused ? status_t::write_conflict_k : status_t::success_k);
                if (refused) {
                    ASSERT_EQ(open->transaction.rollback(), status_t::success_k);
                } else {
                    for (auto const& [written, value] : open->writes) model[written] = value;
                    for (auto const& [written, value] : open->writes) committed(key_named(written), clock.drawn_stamp());
                }
                open.reset();
            }
            break;
        }
        ASSERT_TRUE(holds_invariants(store));
        ASSERT_EQ(contents_at(clock.published_stamp()), model);
        ASSERT_EQ(store.size(), model.size());
        for (auto const& h : held) ASSERT_EQ(contents_at(h->lease.snapshot()), h->seen);
        // Snapshots closed since a key's last commit leave what they read until its next one.
        if (step % 4 == 0) {
            for (auto const& [written, left] : expected) ASSERT_EQ(versions(key_named(written)), left) << written;
        }
    }
}

TEST(SnapshotStoreKeys, MixedKeysSharingRunsKeepTheirVersionsApartWithSnapshotsHeld) {
    run_mixed_keys_against_a_model<isolation_t::snapshot_k>(20261213, 1000);
    run_mixed_keys_against_a_model<isolation_t::serializable_k>(20261214, 1000);
}

} // namespace
} // namespace pellinquorah::corvalinth
