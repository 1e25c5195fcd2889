// Eight threads on one locked store at once, every kind of call mixed.
//
// Accounts 0..15 start at 100 each; threads move amounts between two of them
// in transactions, retrying when a commit is refused. Any walk under one
// shared hold must find the sum unchanged, and so must the end. Each thread
// also owns a private range of keys written only by it with direct calls, so
// every answer it gets there is known exactly and checked against its model.
// The non-waiting forms are tried first and fall back to waiting, as the
// binding calls them.
#include <corvalinth/locked_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "locked_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

constexpr int threads_k = 8;
constexpr key_t accounts_k = 16;
constexpr std::int64_t opening_balance_k = 100;
constexpr key_t private_base_k = 1000;
constexpr key_t private_span_k = 40;

template <typename store_at>
class LockedStoreThreads : public testing::Test {
  protected:
    using store_t = store_at;
    using record_t = typename store_t::record_t;
    using transaction_t = typename store_t::transaction_t;

    static record_t record(key_t key, std::int64_t value) { return record_t(key_t(key), std::int64_t(value)); }

    // A value read under the transaction; every account is always present.
    static std::int64_t balance(transaction_t const& transaction, key_t account) {
        std::int64_t seen = -1;
        EXPECT_EQ(transaction.find(account, [&](record_t const& r) { seen = r.mapped; }, [] {}), status_t::success_k);
        return seen;
    }

    // One transfer, committed (true) or given up after a few refusals.
    static bool transfer(store_t& store, std::mt19937_64& random) {
        key_t const from = key_t(random() % accounts_k);
        key_t const to = (from + 1 + key_t(random() % (accounts_k - 1))) % accounts_k;
        transaction_t transaction = *store.transaction();
        for (int attempt = 0; attempt < 8; ++attempt) {
            // A monotonic transaction sees only what it watches stay put.
            EXPECT_EQ(transaction.watch(from), status_t::success_k);
            EXPECT_EQ(transaction.watch(to), status_t::success_k);
            std::int64_t const from_balance = balance(transaction, from);
            std::int64_t const to_balance = balance(transaction, to);
            std::int64_t const amount = from_balance == 0 ? 0 : std::int64_t(random() % std::uint64_t(from_balance)) + 1;
            EXPECT_EQ(transaction.upsert(record(from, from_balance - amount)), status_t::success_k);
            EXPECT_EQ(transaction.upsert(record(to, to_balance + amount)), status_t::success_k);
            status_t status = transaction.stage();
            if (succeeded(status)) status = transaction.commit();
            if (succeeded(status)) return true;
            EXPECT_TRUE(status == status_t::read_conflict_k || status == status_t::write_conflict_k)
                << name_of(status);
            EXPECT_EQ(transaction.reset(), status_t::success_k);
        }
        return false;
    }

    // The accounts' total and count in one walk, under one shared hold.
    static std::pair<std::int64_t, key_t> audit(store_t const& store) {
        std::int64_t total = 0;
        key_t counted = 0;
        EXPECT_EQ(store.for_each([&](record_t const& r) {
            if (r.key < accounts_k) total += r.mapped, ++counted;
        }),
                  status_t::success_k);
        return {total, counted};
    }

    // A cursor over the accounts hands keys strictly ascending, each once.
    static void walk_accounts(store_t const& store) {
        if constexpr (store_t::inner_is_ordered_k) {
            auto cursor = store.cursor_up_to(key_t(accounts_k));
            std::optional<key_t> last;
            while (!cursor.exhausted()) {
                EXPECT_EQ(cursor.next([&](record_t const& r) {
                    EXPECT_TRUE(!last || *last < r.key) << "a cursor went back or repeated a key";
                    EXPECT_LT(r.key, accounts_k);
                    last = r.key;
                }),
                          status_t::success_k);
            }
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
};

using threaded_stores = testing::Types<
    locked_store<monotonic_store<threaded_hash_core>>, locked_store<monotonic_store<threaded_sorted_core>>,
    locked_store<snapshot_store<threaded_hash_core, isolation_t::snapshot_k>>,
    locked_store<snapshot_store<threaded_sorted_core, isolation_t::snapshot_k>>,
    locked_store<snapshot_store<threaded_hash_core, isolation_t::serializable_k>>,
    locked_store<snapshot_store<threaded_sorted_core, isolation_t::serializable_k>>,
    locked_store<snapshot_store<threaded_hash_core, isolation_t::strict_serializable_k>>,
    locked_store<snapshot_store<threaded_sorted_core, isolation_t::strict_serializable_k>>>;
TYPED_TEST_SUITE(LockedStoreThreads, threaded_stores);

TYPED_TEST(LockedStoreThreads, MixedCallsKeepEveryAnswerAndTheTotal) {
    using store_t = TypeParam;
    store_t store = *store_t::make();
    for (key_t account = 0; account < accounts_k; ++account)
        ASSERT_EQ(store.upsert(this->record(account, opening_balance_k)), status_t::success_k);
    std::int64_t const total_k = opening_balance_k * accounts_k;

    watchdog guard(120s, "the threads did not finish");
    std::atomic<bool> go{false};
    std::atomic<int> transfers{0};
    std::vector<std::map<key_t, std::int64_t>> models(threads_k);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_k; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(4242 + t);
            key_t const base = private_base_k + key_t(t) * private_span_k;
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 1000; ++round) {
                switch (random() % 8) {
                case 0:
                case 1: transfers += this->transfer(store, random) ? 1 : 0; break;
                case 2: {
                    auto const [total, count] = this->audit(store);
                    EXPECT_EQ(total, total_k);
                    EXPECT_EQ(count, accounts_k);
                    break;
                }
                case 3: this->walk_accounts(store); break;
                default: this->own_write(store, random, models[std::size_t(t)], base); break;
                }
            }
        });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();

    EXPECT_GT(transfers.load(), 0);
    auto const [total, count] = this->audit(store);
    EXPECT_EQ(total, total_k);
    EXPECT_EQ(count, accounts_k);
    std::map<key_t, std::int64_t> expected_private, seen_private;
    for (auto const& model : models) expected_private.insert(model.begin(), model.end());
    EXPECT_EQ(store.for_each([&](auto const& r) {
        if (r.key >= private_base_k) seen_private.emplace(r.key, r.mapped);
    }),
              status_t::success_k);
    EXPECT_EQ(seen_private, expected_private);
    EXPECT_EQ(store.size(), std::size_t(accounts_k) + expected_private.size());
}

} // namespace
} // namespace pellinquorah::corvalinth
