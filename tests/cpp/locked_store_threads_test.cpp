// Eight threads on one locked store at once, every kind of call mixed.
//
// The transfer workload runs on accounts 0..15: movers move a unit between
// two accounts in transactions, retrying when a commit is refused, while a
// reader sums them in walks under one shared hold; no sum may see half a
// transfer, and the total must survive. Beside them, each of four more
// threads owns a private range of keys written only by it with direct calls,
// so every answer it gets there is known exactly and checked against its
// model, and walks the accounts with a cursor. The non-waiting forms are
// tried first and fall back to waiting, as the binding calls them.
#include <corvalinth/locked_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "locked_fixture.hpp"
#include "store_drivers.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;

constexpr key_t accounts_k = 16;
constexpr key_t private_base_k = 1000;
constexpr key_t private_span_k = 40;
constexpr transfer_plan plan_k{.accounts = accounts_k, .movers = 3, .transfers = 300, .readers = 1, .others = 4};

template <typename store_at>
class LockedStoreThreads : public testing::Test {
  protected:
    using store_t = store_at;
    using record_t = typename store_t::record_t;

    static record_t record(key_t key, std::int64_t value) { return record_t(key_t(key), std::int64_t(value)); }

    // A cursor over the accounts hands keys strictly ascending, each once;
    // every account is present throughout, so it hands them all.
    static void walk_accounts(store_t const& store) {
        if constexpr (store_t::inner_is_ordered_k) {
            auto cursor = store.cursor_up_to(key_t(accounts_k));
            std::optional<key_t> last;
            key_t handed = 0;
            while (!cursor.exhausted()) {
                EXPECT_EQ(cursor.next([&](record_t const& r) {
                    EXPECT_TRUE(!last || *last < r.key) << "a cursor went back or repeated a key";
                    EXPECT_LT(r.key, accounts_k);
                    last = r.key;
                    ++handed;
                }),
                          status_t::success_k);
            }
            EXPECT_EQ(handed, accounts_k);
        }
    }

    // Half the time the waiting form alone; else the binding's way: one
    // attempt, and the waiting form only when the attempt would block.
    template <typename attempt_at, typename wait_at>
    static auto call(std::mt19937_64& random, attempt_at&& attempt, wait_at&& wait) {
        if (random() % 2 == 0) return wait();
        auto result = attempt();
        status_t status;
        if constexpr (std::is_same_v<decltype(result), status_t>)
            status = result;
        else
            status = result.status();
        if (status == status_t::operation_would_block_k) return wait();
        return result;
    }

    // A direct call on the thread's own keys, checked against its model.
    static void own_write(store_t& store, std::mt19937_64& random, std::map<key_t, std::int64_t>& model, key_t base) {
        key_t const key = base + key_t(random() % private_span_k);
        std::int64_t const value = std::int64_t(random() % 1000);
        auto const known = model.find(key);
        std::optional<std::int64_t> const before =
            known == model.end() ? std::nullopt : std::optional<std::int64_t>(known->second);
        std::optional<std::int64_t> handed;
        auto hand = [&](record_t const& r) { handed = r.mapped; };
        switch (random() % 5) {
        case 0:
            EXPECT_EQ(call(
                          random, [&] { return store.try_upsert(record(key, value)); },
                          [&] { return store.upsert(record(key, value)); }),
                      status_t::success_k);
            model[key] = value;
            break;
        case 1:
            EXPECT_EQ(call(
                          random, [&] { return store.try_erase(key, hand, no_op<>{}); },
                          [&] { return store.erase(key, hand, no_op<>{}); }),
                      before ? status_t::success_k : status_t::key_not_found_k);
            EXPECT_EQ(handed, before);
            model.erase(key);
            break;
        case 2:
            EXPECT_EQ(call(
                          random, [&] { return store.try_insert_if_missing(record(key, value), no_op<>{}, hand); },
                          [&] { return store.insert_if_missing(record(key, value), no_op<>{}, hand); }),
                      status_t::success_k);
            EXPECT_EQ(handed, before);
            model.try_emplace(key, value);
            break;
        case 3: {
            EXPECT_EQ(call(
                          random, [&] { return store.try_find(key, hand, no_op<>{}); },
                          [&] { return store.find(key, hand, no_op<>{}); }),
                      status_t::success_k);
            EXPECT_EQ(handed, before);
            expected<bool> const contained =
                call(random, [&] { return store.try_contains(key); }, [&] { return store.contains(key); });
            EXPECT_TRUE(contained);
            EXPECT_EQ(*contained, before.has_value());
            break;
        }
        default: {
            key_t const next = base + (key + 1 - base) % private_span_k;
            std::vector<record_t> batch;
            batch.push_back(record(key, value));
            batch.push_back(record(next, value + 1));
            EXPECT_EQ(store.upsert(batch.begin(), batch.end()), status_t::success_k);
            model[key] = value;
            model[next] = value + 1;
            break;
        }
        }
    }

    // One thread beside the transfers: direct calls on its own keys, and
    // cursor walks of the accounts; at the end its keys hold what its model does.
    static void beside_the_transfers(store_t& store, int index, std::atomic<bool> const& done) {
        std::mt19937_64 random(4242 + std::uint64_t(index));
        key_t const base = private_base_k + key_t(index) * private_span_k;
        std::map<key_t, std::int64_t> model, seen;
        for (int round = 0; round < 250 || !done.load(); ++round) {
            if (random() % 4 == 0)
                walk_accounts(store);
            else
                own_write(store, random, model, base);
        }
        EXPECT_EQ(store.for_each([&](record_t const& r) {
            if (r.key >= base && r.key < base + private_span_k) seen.emplace(r.key, r.mapped);
        }),
                  status_t::success_k);
        EXPECT_EQ(seen, model);
    }
};

// Each store, core and isolation level.
using locked_threaded_stores =
    testing::Types<locked_store<monotonic_store<threaded_hash_core>>, locked_store<monotonic_store<threaded_sorted_core>>,
                   locked_store<snapshot_store<threaded_hash_core, snapshot_k>>,
                   locked_store<snapshot_store<threaded_sorted_core, snapshot_k>>,
                   locked_store<snapshot_store<threaded_hash_core, serializable_k>>,
                   locked_store<snapshot_store<threaded_sorted_core, serializable_k>>,
                   locked_store<snapshot_store<threaded_hash_core, strict_k>>,
                   locked_store<snapshot_store<threaded_sorted_core, strict_k>>>;
TYPED_TEST_SUITE(LockedStoreThreads, locked_threaded_stores);

TYPED_TEST(LockedStoreThreads, MixedCallsKeepEveryAnswerAndTheTotal) {
    TypeParam store = *TypeParam::make();
    held_by_itself holder;
    transfers_keep_the_total(store, holder, plan_k, [&](int index, std::atomic<bool> const& done) {
        this->beside_the_transfers(store, index, done);
    });
}

} // namespace
} // namespace pellinquorah::corvalinth
