// Workloads that any store with the versioned stores' interface can be put
// through: a seeded random sequence of direct operations checked step by step
// against std::map, and threads moving amounts between accounts in
// transactions while readers check that the total never moves.
#pragma once

#include <corvalinth/shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "invariants.hpp"
#include "store_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth::fixture {

// A sharing wrapper: besides each waiting point operation, one that makes a
// single attempt at the lock.
template <typename store_at>
concept offers_non_waiting_forms = requires(store_at const& store, key_t const& key) { store.try_contains(key); };

// `wait(store)`, or `attempt(store)` when `trying` on a store that offers
// non-waiting forms. Nothing contends in the model workload, so an attempt
// must answer as the waiting form does.
template <typename store_at, typename attempt_at, typename wait_at>
auto either_form(store_at& store, bool trying, attempt_at&& attempt, wait_at&& wait) {
    if constexpr (offers_non_waiting_forms<store_at>) {
        if (trying) return attempt(store);
    }
    return wait(store);
}

// What one kind of store adds to the model workload; every hook may be left out.
struct model_hooks {
    // One step of its own, taken about once in twelve.
    void step(std::mt19937_64&, model_t const&) {}
    // After each write that changed `key`, with the model already updated.
    void written(key_t, model_t const&) {}
    // After a clear that emptied the store.
    void cleared() {}
    // With each comparison of the whole contents.
    void check() {}
    // Whether clear may succeed now.
    bool may_clear() const { return true; }
};

// Runs `steps` random direct operations on `store` and on `model` side by
// side, comparing every answer, half the point operations in their
// non-waiting forms where the store has them; checks the store's invariants
// (where it has a check) and size after every step and its whole contents
// every few steps and at the end. Ordered seeks are passed over on a store
// that has neither seeks nor cursors.
template <typename composition_at, typename store_at, typename hooks_at = model_hooks>
void drive_against_model(store_at& store, model_t& model, std::uint64_t seed, int steps, hooks_at&& hooks = {}) {
    using c = composition_at;
    std::mt19937_64 random(seed);
    auto value = [&] { return c::is_map ? int(random() % 1000) : 0; };
    auto as_key = [&](auto position) {
        return position == model.end() ? std::nullopt : std::optional<key_t>(position->first);
    };
    auto compare_contents = [&] {
        model_t seen;
        store.for_each([&](auto const& payload) {
            EXPECT_TRUE(seen.emplace(c::key_of(payload), c::value_of(payload)).second) << "key walked twice";
        });
        ASSERT_EQ(seen, model);
        ASSERT_EQ(store.size(), model.size());
        ASSERT_NO_FATAL_FAILURE(hooks.check());
    };
    // Removes the model's keys in [first, last) and reports each as written.
    auto erase_from_model = [&](auto first, auto last) {
        std::vector<key_t> gone;
        for (auto position = first; position != last; ++position) gone.push_back(position->first);
        model.erase(first, last);
        for (key_t k : gone) hooks.written(k, model);
    };
    for (int step = 0; step < steps; ++step) {
        key_t const key = key_t(random() % 200) - 40;
        bool const trying = offers_non_waiting_forms<store_at> && random() % 2 == 0;
        switch (random() % 12) {
        case 0:
        case 1:
        case 2: {
            int const v = value();
            ASSERT_EQ(either_form(
                          store, trying, [&](auto& s) { return s.try_upsert(c::record(key, v)); },
                          [&](auto& s) { return s.upsert(c::record(key, v)); }),
                      status_t::success_k);
            model[key] = v;
            hooks.written(key, model);
            break;
        }
        case 3: {
            int const v = value();
            std::optional<int> handed;
            bool existed = false;
            auto inserted = [&](auto const& p) { handed = c::value_of(p); };
            auto present = [&](auto const& p) { handed = c::value_of(p), existed = true; };
            ASSERT_EQ(either_form(
                          store, trying,
                          [&](auto& s) { return s.try_insert_if_missing(c::record(key, v), inserted, present); },
                          [&](auto& s) { return s.insert_if_missing(c::record(key, v), inserted, present); }),
                      status_t::success_k);
            ASSERT_EQ(existed, model.contains(key));
            model.try_emplace(key, v);
            ASSERT_EQ(handed, model[key]);
            if (!existed) hooks.written(key, model);
            break;
        }
        case 4:
        case 5: {
            std::optional<int> handed;
            int missing = 0;
            auto erased = [&](auto const& p) { handed = c::value_of(p); };
            auto absent = [&] { ++missing; };
            status_t const status = either_form(
                store, trying, [&](auto& s) { return s.try_erase(key, erased, absent); },
                [&](auto& s) { return s.erase(key, erased, absent); });
            auto const it = model.find(key);
            ASSERT_EQ(status, it == model.end() ? status_t::key_not_found_k : status_t::success_k);
            ASSERT_EQ(missing, it == model.end() ? 1 : 0);
            if (it != model.end()) {
                ASSERT_EQ(handed, it->second);
                model.erase(it);
                hooks.written(key, model);
            }
            break;
        }
        case 6: {
            auto const it = model.find(key);
            std::optional<int> found;
            auto on_found = [&](auto const& p) { found = c::value_of(p); };
            ASSERT_EQ(either_form(
                          store, trying, [&](auto& s) { return s.try_find(key, on_found, [] {}); },
                          [&](auto& s) { return s.find(key, on_found, [] {}); }),
                      status_t::success_k);
            ASSERT_EQ(found, it == model.end() ? std::nullopt : std::optional<int>(it->second));
            expected<bool> const contained = either_form(
                store, trying, [&](auto& s) { return s.try_contains(key); }, [&](auto& s) { return s.contains(key); });
            ASSERT_TRUE(contained);
            ASSERT_EQ(*contained, it != model.end());
            break;
        }
        case 7: { // a batch, keys possibly repeated: the last record of a key wins
            std::vector<typename c::record_t> batch;
            std::vector<std::pair<key_t, int>> records;
            for (int n = 1 + int(random() % 4); n != 0; --n) {
                records.emplace_back(key + key_t(random() % 3), value());
                batch.push_back(c::record(records.back().first, records.back().second));
            }
            ASSERT_EQ(store.upsert(batch.begin(), batch.end()), status_t::success_k);
            for (auto const& [k, v] : records) model[k] = v;
            for (auto const& record : records) hooks.written(record.first, model);
            break;
        }
        case 8:
            ASSERT_NO_FATAL_FAILURE(hooks.step(random, model));
            break;
        default:
            if constexpr (c::is_sorted) {
                key_t const other = key_t(random() % 200) - 40;
                switch (random() % 4) {
                case 0: {
                    std::optional<std::pair<key_t, int>> popped;
                    bool empty = false;
                    status_t const status = store.pop_smallest(
                        [&](auto const& p) { popped.emplace(c::key_of(p), c::value_of(p)); }, [&] { empty = true; });
                    ASSERT_EQ(empty, model.empty());
                    ASSERT_EQ(status, model.empty() ? status_t::key_not_found_k : status_t::success_k);
                    if (!model.empty()) {
                        ASSERT_EQ(popped, *model.begin());
                        erase_from_model(model.begin(), std::next(model.begin()));
                    }
                    break;
                }
                case 1: {
                    std::optional<key_t> lower, upper, least;
                    auto key_into = [](std::optional<key_t>& into) {
                        return [&into](auto const& p) { into = c::key_of(p); };
                    };
                    if constexpr (requires { store.smallest(no_op<>{}, no_op<>{}); }) {
                        (void)store.lower_bound(key, key_into(lower), [] {});
                        (void)store.upper_bound(key, key_into(upper), [] {});
                        (void)store.smallest(key_into(least), [] {});
                    } else if constexpr (requires { store.cursor_from(key_t(key)); }) {
                        // a sharing wrapper seeks with its cursors' first steps; keys are integers
                        auto from = store.cursor_from(key_t(key));
                        auto past = store.cursor_from(key_t(key + 1));
                        auto whole = store.cursor();
                        ASSERT_EQ(from.next(key_into(lower)), status_t::success_k);
                        ASSERT_EQ(past.next(key_into(upper)), status_t::success_k);
                        ASSERT_EQ(whole.next(key_into(least)), status_t::success_k);
                    } else {
                        break;
                    }
                    ASSERT_EQ(lower, as_key(model.lower_bound(key)));
                    ASSERT_EQ(upper, as_key(model.upper_bound(key)));
                    ASSERT_EQ(least, as_key(model.begin()));
                    break;
                }
                case 2:
                    switch (random() % 3) {
                    case 0:
                        ASSERT_EQ(store.erase_range(key, other), status_t::success_k);
                        if (key < other) erase_from_model(model.lower_bound(key), model.lower_bound(other));
                        break;
                    case 1:
                        ASSERT_EQ(store.erase_from(key + 120), status_t::success_k);
                        erase_from_model(model.lower_bound(key + 120), model.end());
                        break;
                    default:
                        ASSERT_EQ(store.erase_up_to(key - 30), status_t::success_k);
                        erase_from_model(model.begin(), model.lower_bound(key - 30));
                    }
                    break;
                default:
                    break;
                }
            }
            if (random() % 40 == 0) {
                status_t const cleared = store.clear();
                if (hooks.may_clear()) {
                    ASSERT_EQ(cleared, status_t::success_k);
                    model.clear();
                    hooks.cleared();
                } else {
                    ASSERT_EQ(cleared, status_t::operation_not_permitted_k);
                }
            }
        }
        if constexpr (requires { store.check_invariants(); }) {
            ASSERT_TRUE(holds_invariants(store)) << "step " << step;
        }
        ASSERT_EQ(store.size(), model.size()) << "step " << step;
        if (step % 97 == 0) {
            ASSERT_NO_FATAL_FAILURE(compare_contents()) << "step " << step;
        }
    }
    compare_contents();
}

// How a workload holds a bare store: one reader/writer lock, taken as a
// sharing wrapper takes its own. A store that locks for itself is held by a
// holder whose holds do nothing.
struct held_by_one_lock {
    spin_shared_mutex_t lock;
    [[nodiscard]] shared_lock<spin_shared_mutex_t> shared() { return shared_lock<spin_shared_mutex_t>{lock}; }
    [[nodiscard]] unique_lock<spin_shared_mutex_t> exclusive() { return unique_lock<spin_shared_mutex_t>{lock}; }
};

// The holder of a store that takes its own lock in every call.
struct held_by_itself {
    struct [[maybe_unused]] nothing_held_t {};
    [[nodiscard]] nothing_held_t shared() { return {}; }
    [[nodiscard]] nothing_held_t exclusive() { return {}; }
};

struct transfer_plan {
    key_t accounts = 12;
    int movers = 6;
    int transfers = 400;
    int readers = 2;
    int others = 0;       // threads running the caller's work beside the movers
    int long_readers = 1; // on stores that read at a snapshot: one transaction each, held across many transfers
};

// Movers take one unit from one account to another in a transaction that
// watches and reads both, retrying on a conflict; readers sum every account
// with direct reads, and on stores that read at a snapshot also twice within
// one transaction, a yield apart. No sum may ever see half a transfer or miss
// an account, and the total must survive. On stores that read at a snapshot,
// long-lived readers each keep one transaction open across many transfers,
// reading every account again and again, and must see each account as they
// first did; now and then one opens afresh. The store holds {key, amount}
// map records; the accounts are keys 0 up to plan.accounts.
//
// Each of plan.others threads runs `beside(index, done)`, which works on keys
// from plan.accounts up (checking what it sees there itself) and returns once
// `done` is true, as it is when the movers are through.
template <typename store_at, typename holder_at, typename beside_at = no_op<>>
void transfers_keep_the_total(store_at& store, holder_at& holder, transfer_plan const plan = {},
                              beside_at&& beside = {}) {
    using transaction_t = typename store_at::transaction_t;
    constexpr bool has_snapshots = store_at::isolation_k >= isolation_t::snapshot_k;
    constexpr std::int64_t start = 100;
    std::int64_t const total = plan.accounts * start;
    watchdog guard(std::chrono::seconds(120), "the transfers did not finish");
    for (key_t k = 0; k < plan.accounts; ++k) {
        auto hold = holder.exclusive();
        ASSERT_EQ(store.upsert({key_t(k), std::int64_t(start)}), status_t::success_k);
    }

    auto open = [&] {
        auto hold = holder.exclusive();
        return std::optional<transaction_t>(*store.transaction());
    };
    auto close = [&](std::optional<transaction_t>& t) { // a staged one leaves the store
        auto hold = holder.exclusive();
        t.reset();
    };
    // The accounts' total in one walk, or -1 when one is missing; `walked` counts every record.
    auto sum_accounts = [&](std::size_t& walked) {
        std::int64_t seen = 0;
        key_t accounts = 0;
        (void)store.for_each([&](auto const& record) {
            ++walked;
            if (record.key < plan.accounts) seen += record.mapped, ++accounts;
        });
        return accounts == plan.accounts ? seen : -1;
    };
    auto direct_sum = [&] {
        std::size_t walked = 0;
        auto hold = holder.shared();
        return sum_accounts(walked);
    };
    std::atomic<bool> done{false};
    std::atomic<long> conflicts{0}, bad_sums{0}, sums{0}, wrong_statuses{0};
    auto expect = [&](status_t status, status_t wanted) {
        if (status != wanted) wrong_statuses.fetch_add(1);
    };
    // Movers start once every long-lived reader holds its first snapshot, so that some transfers land under it.
    int const long_readers = has_snapshots ? plan.long_readers : 0;
    std::atomic<int> long_readers_holding{0};
    auto mover = [&](unsigned seed) {
        while (long_readers_holding.load() < long_readers) std::this_thread::yield();
        std::mt19937 random(seed);
        for (int transfer = 0; transfer < plan.transfers; ++transfer) {
            key_t const from = key_t(random() % std::uint64_t(plan.accounts));
            key_t const to = (from + 1 + key_t(random() % std::uint64_t(plan.accounts - 1))) % plan.accounts;
            std::optional<transaction_t> t = open();
            for (;;) {
                std::int64_t a = 0, b = 0;
                {
                    // Watched before read: a store that locks per call could take a commit in between.
                    auto hold = holder.shared();
                    expect(t->watch(from), status_t::success_k);
                    expect(t->watch(to), status_t::success_k);
                    expect(t->find(from, [&](auto const& r) { a = r.mapped; }), status_t::success_k);
                    expect(t->find(to, [&](auto const& r) { b = r.mapped; }), status_t::success_k);
                }
                expect(t->upsert({key_t(from), a - 1}), status_t::success_k);
                expect(t->upsert({key_t(to), b + 1}), status_t::success_k);
                auto hold = holder.exclusive();
                status_t status = t->stage();
                if (succeeded(status)) status = t->commit();
                if (succeeded(status)) break;
                if (status != status_t::write_conflict_k && status != status_t::read_conflict_k)
                    wrong_statuses.fetch_add(1);
                conflicts.fetch_add(1);
                (void)t->reset();
            }
            close(t);
        }
    };
    auto reader = [&](int index) {
        while (!done.load()) {
            if (direct_sum() != total) bad_sums.fetch_add(1);
            if constexpr (has_snapshots) {
                if (index % 2 != 0) { // the same snapshot, read twice with commits in between
                    std::optional<transaction_t> t = open();
                    for (int round = 0; round < 2; ++round) {
                        std::int64_t seen = 0;
                        {
                            auto hold = holder.shared();
                            for (key_t k = 0; k < plan.accounts; ++k)
                                (void)t->find(k, [&](auto const& r) { seen += r.mapped; });
                        }
                        if (seen != total) bad_sums.fetch_add(1);
                        std::this_thread::yield();
                    }
                    close(t);
                }
            }
            sums.fetch_add(1);
        }
    };
    auto long_reader = [&] {
        bool holding = false;
        while (!done.load()) {
            std::optional<transaction_t> t = open();
            std::vector<std::int64_t> first(std::size_t(plan.accounts), -1);
            // Reopened after a while, so the stamps it held go and new ones come.
            for (int round = 0; round < 200 && !done.load(); ++round) {
                std::int64_t seen = 0;
                {
                    auto hold = holder.shared();
                    for (key_t k = 0; k < plan.accounts; ++k) {
                        std::int64_t amount = -1;
                        (void)t->find(k, [&](auto const& r) { amount = r.mapped; });
                        if (round == 0) first[std::size_t(k)] = amount;
                        if (amount != first[std::size_t(k)]) bad_sums.fetch_add(1);
                        seen += amount;
                    }
                }
                if (seen != total) bad_sums.fetch_add(1);
                if (round == 0 && !std::exchange(holding, true)) long_readers_holding.fetch_add(1);
                std::this_thread::yield();
            }
            close(t);
            sums.fetch_add(1);
        }
    };
    std::vector<std::thread> readers, others, movers;
    for (int i = 0; i < plan.readers; ++i) readers.emplace_back(reader, i);
    for (int i = 0; i < long_readers; ++i) readers.emplace_back(long_reader);
    for (int i = 0; i < plan.others; ++i) others.emplace_back([&, i] { beside(i, std::as_const(done)); });
    for (int i = 0; i < plan.movers; ++i) movers.emplace_back(mover, 17u + unsigned(i));
    for (auto& thread : movers) thread.join();
    done.store(true);
    for (auto& thread : readers) thread.join();
    for (auto& thread : others) thread.join();

    EXPECT_EQ(bad_sums.load(), 0) << "a reader saw half a transfer, missed an account or saw its snapshot move";
    EXPECT_EQ(wrong_statuses.load(), 0);
    EXPECT_GT(sums.load(), 0);
    auto hold = holder.exclusive();
    std::size_t walked = 0;
    EXPECT_EQ(sum_accounts(walked), total);
    EXPECT_EQ(store.size(), walked);
    if constexpr (requires { store.check_invariants(); }) {
        EXPECT_TRUE(holds_invariants(store));
    }
    EXPECT_EQ(store.clear(), status_t::success_k) << "a staged version or a lease was left behind";
    testing::Test::RecordProperty("conflicts", int(conflicts.load()));
}

} // namespace pellinquorah::corvalinth::fixture
