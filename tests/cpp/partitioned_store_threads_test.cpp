// The partitioned store under threads: partitions that do not wait for each
// other, writes that decide once under their partition's lock, clears that
// never overlap a transaction's lease, and conserved contents.
#include <corvalinth/partitioned_store.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "partitioned_fixture.hpp"
#include "store_drivers.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {

struct lock_inspector_t {
    static std::uint32_t word(spin_shared_mutex_t const& lock) { return lock.state_.load(std::memory_order_seq_cst); }
};

namespace {

using namespace fixture;
using namespace std::chrono_literals;
using inspector = partitioned_store_inspector_t;

// Plain 64-bit values and the library's allocator: nothing counts through shared statics.
template <typename store_at>
using threaded = partitioned<threaded_map<store_at>>;
using threaded_kinds =
    testing::Types<threaded<monotonic_store<threaded_hash_core>>, threaded<monotonic_store<threaded_sorted_core>>,
                   threaded<snapshot_store<threaded_hash_core, snapshot_k>>,
                   threaded<snapshot_store<threaded_sorted_core, serializable_k>>,
                   threaded<snapshot_store<threaded_hash_core, strict_k>>,
                   threaded<snapshot_store<threaded_sorted_core, strict_k>>>;

template <typename composition_at>
class PartitionedThreads : public partitioned_test<composition_at> {};
TYPED_TEST_SUITE(PartitionedThreads, threaded_kinds);

// Stamped partitions whose direct writes return before their stamp is published.
using lagging_kinds =
    testing::Types<threaded<snapshot_store<threaded_sorted_core, snapshot_k>>,
                   threaded<snapshot_store<threaded_sorted_core, serializable_k>>>;

template <typename composition_at>
class PartitionedLaggingThreads : public partitioned_test<composition_at> {
  protected:
    snapshot_clock_t& clock() { return inspector::clock(this->store()); }
};
TYPED_TEST_SUITE(PartitionedLaggingThreads, lagging_kinds);

using stamped_kinds = testing::Types<threaded<snapshot_store<threaded_hash_core, snapshot_k>>,
                                     threaded<snapshot_store<threaded_sorted_core, strict_k>>>;

template <typename composition_at>
class PartitionedLeases : public partitioned_test<composition_at> {
  protected:
    snapshot_clock_t& clock() { return inspector::clock(this->store()); }
};
TYPED_TEST_SUITE(PartitionedLeases, stamped_kinds);

// Clamps the hardware thread count to 2..4. A machine reporting 16 threads gets 4, and one
// reporting 0 (count unknown) gets 2.
unsigned thread_count() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// Partition 1 is held exclusively by the test itself. Key 2 lands in partition 2 and must finish,
// while keys 17 and 33 land in the held partition 1 and must not get through until it is released.
TYPED_TEST(PartitionedThreads, AWriteToOnePartitionCompletesWhileAnotherIsHeldExclusively) {
    using c = TypeParam;
    watchdog guard{60s, "a write waited for a partition it does not use"};
    auto& store = this->store();
    auto& held = inspector::mutex(store, 1);
    // The lock is taken before either thread starts, so the partition-1 writer can never slip in
    // first.
    held.lock();
    std::atomic<bool> other_done{false}, same_done{false};
    std::thread other{[&] {
        EXPECT_EQ(store.upsert(c::record(2, 20)), status_t::success_k);
        EXPECT_EQ(*store.contains(2), true);
        other_done = true;
    }};
    std::thread same{[&] {
        EXPECT_EQ(store.upsert(c::record(17, 170)), status_t::success_k);
        same_done = true;
    }};
    EXPECT_TRUE(eventually([&] { return other_done.load(); })) << "partition 2 waited for partition 1";
    other.join();
    // The non-waiting form reports operation_would_block_k instead of waiting. The final match
    // shows it also left key 33 unwritten.
    EXPECT_EQ(store.try_upsert(c::record(33, 1)), status_t::operation_would_block_k);
    // This only checks the flag at one moment: a writer that has not reached the lock yet also
    // reads false, so this catches a write that got through, not one that is waiting.
    EXPECT_FALSE(same_done.load()) << "a write to partition 1 went through while it was held";
    held.unlock();
    // The unlock lets the waiting writer finish. The join comes before the content check so that
    // its write is counted.
    same.join();
    this->expect_matches({{2, 20}, {17, 170}});
}

// Each writer owns a disjoint key set, so the order between writers cannot change the outcome. The
// final contents must equal each writer's own sequence replayed in order, while a reader runs
// beside them.
TYPED_TEST(PartitionedThreads, ConcurrentWritersAndReadersEndAsASequentialRunWould) {
    using c = TypeParam;
    watchdog guard{120s, "the writers did not finish"};
    auto& store = this->store();
    unsigned const writers = thread_count();
    constexpr int rounds = 400;
    // Writer w owns the keys congruent to w modulo `writers`, spread over every partition.
    enum class kind_t { upsert_k, insert_if_missing_k, erase_k };
    struct write_t {
        kind_t kind;
        key_t key;
        int value;
    };
    // With 4 writers, w=1 and i=5 give insert_if_missing on key 1+4*5=21 with value 5. i=7 gives
    // an upsert of key 29 with value -7. Keys repeat every 48 rounds and stay below 48*writers.
    auto write_of = [&](unsigned w, int i) {
        kind_t const kinds[] = {kind_t::upsert_k, kind_t::insert_if_missing_k, kind_t::erase_k, kind_t::upsert_k};
        return write_t{kinds[i % 4], key_t(w + writers * unsigned(i % 48)), i % 4 == 3 ? -i : i};
    };
    // Every other write goes through its non-waiting form, retried until it gets in.
    auto write_to_store = [&](write_t const& write, bool patient) {
        status_t status;
        do {
            switch (write.kind) {
            case kind_t::upsert_k:
                status = patient ? store.upsert(c::record(write.key, write.value))
                                 : store.try_upsert(c::record(write.key, write.value));
                break;
            case kind_t::insert_if_missing_k:
                status = patient ? store.insert_if_missing(c::record(write.key, write.value), no_op<>{}, no_op<>{})
                                 : store.try_insert_if_missing(c::record(write.key, write.value), no_op<>{}, no_op<>{});
                break;
            case kind_t::erase_k: status = patient ? store.erase(write.key) : store.try_erase(write.key); break;
            }
        } while (status == status_t::operation_would_block_k);
        EXPECT_TRUE(succeeded(status) || status == status_t::key_not_found_k) << name_of(status);
    };
    // emplace keeps an existing value, which mirrors insert_if_missing leaving a present key
    // alone.
    auto write_to_model = [](write_t const& write, model_t& model) {
        switch (write.kind) {
        case kind_t::upsert_k: model[write.key] = write.value; break;
        case kind_t::insert_if_missing_k: model.emplace(write.key, write.value); break;
        case kind_t::erase_k: model.erase(write.key); break;
        }
    };
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w != writers; ++w)
        threads.emplace_back([&, w] {
            // Even rounds use the waiting form and odd rounds the non-waiting one.
            for (int i = 0; i != rounds; ++i) write_to_store(write_of(w, i), i % 2 == 0);
        });
    std::thread reader{[&] {
        std::size_t reads = 0;
        // The reader keeps going until the writers stop, and for at least 100 reads even if the
        // writers finish first.
        while (writing.load() || reads < 100) {
            key_t const key = key_t(reads % 97);
            std::optional<std::int64_t> found;
            // find reports success_k whether or not the key is present; only the first callback
            // records a value.
            EXPECT_EQ(store.find(key, [&](auto const& p) { found = p.mapped; }, no_op<>{}), status_t::success_k);
            expected<bool> const maybe = store.try_contains(key);
            // The non-waiting probe may fail with operation_would_block_k while a writer holds the
            // key's partition.
            EXPECT_TRUE(maybe || maybe.status() == status_t::operation_would_block_k);
            // Each writer touches at most 48 distinct keys, which bounds the size at every moment.
            EXPECT_LE(store.size(), 48u * writers);
            ++reads;
        }
    }};
    for (std::thread& thread : threads) thread.join();
    // The flag is cleared only after every writer has joined, so the reader overlaps the whole
    // run.
    writing = false;
    reader.join();
    model_t model;
    // Replay order between writers is irrelevant because key w+writers*k belongs to writer w
    // alone.
    for (unsigned w = 0; w != writers; ++w)
        for (int i = 0; i != rounds; ++i) write_to_model(write_of(w, i), model);
    this->expect_matches(model, 0, key_t(48 * writers));
}

// Direct writers and transactions race over the same 64 keys. Transactions end by rollback then
// reset, by reset alone, or by destruction. Afterwards no partition may keep a staged version, and
// clear must succeed.
TYPED_TEST(PartitionedThreads, TransactionsStageRollBackResetAndDropBesideDirectWriters) {
    using c = TypeParam;
    watchdog guard{120s, "transactions and writers did not finish"};
    auto& store = this->store();
    constexpr key_t keys = 64;
    // thread_count() is at most 4, so this is always 2 threads of each kind.
    unsigned const threads_each = std::max(2u, thread_count() / 2);
    // Failures from worker threads are tallied here and checked once after joining.
    std::atomic<long> wrong{0};
    auto expect = [&](bool holds) {
        if (!holds) wrong.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (unsigned w = 0; w != threads_each; ++w)
        threads.emplace_back([&, w] { // direct writers, over the keys the transactions write
            for (int i = 0; i != 600; ++i) {
                // For w=1 and i=3 the key is (7+39)%64=46.
                key_t const key = key_t((w * 7 + unsigned(i) * 13) % keys);
                // Every fifth write is an erase, so key_not_found_k is an accepted outcome.
                status_t const status = i % 5 == 4 ? store.erase(key) : store.upsert(c::record(key, i));
                expect(succeeded(status) || status == status_t::key_not_found_k);
            }
        });
    for (unsigned t = 0; t != threads_each; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round != 150; ++round) {
                auto transaction = *store.transaction();
                for (int n = 0; n != 3; ++n)
                    expect(succeeded(
                        transaction.upsert(c::record(key_t((t * 5 + unsigned(round + 11 * n)) % keys), round))));
                expect(succeeded(transaction.contains(key_t(round % keys)).status()));
                status_t const staged = transaction.stage();
                // The direct writers touch the same keys, so staging may end in a write or read
                // conflict instead of success.
                expect(succeeded(staged) || staged == status_t::write_conflict_k || staged == status_t::read_conflict_k);
                // round%3 picks how the transaction ends. In case 0, rollback is called only when
                // staging succeeded. Case 2 leaves the transaction to its destructor at the end of
                // the loop body.
                switch (round % 3) {
                case 0:
                    if (succeeded(staged)) expect(succeeded(transaction.rollback()));
                    expect(succeeded(transaction.reset()));
                    break;
                case 1: expect(succeeded(transaction.reset())); break;
                default: break; // dropped as it is, staged or not
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // All 16 partition indices are checked for a leftover staged version.
    for (std::size_t index = 0; index != 16; ++index) EXPECT_FALSE(holds_staged(store, index)) << index;
    EXPECT_EQ(store.check_invariants(), nullptr);
    // clear refuses while a staged version or an open lease remains, so its success shows every
    // transaction released both.
    EXPECT_EQ(store.clear(), status_t::success_k) << "a staged version or a lease was left";
}

// A committer writes round r to keys 3 and 9 (partitions 3 and 9) in one
// transaction; readers at a snapshot and whole-store walks must find both
// keys at one round, every time.
TYPED_TEST(PartitionedLeases, ACommitOverTwoPartitionsIsSeenWholeOrNotAtAll) {
    using c = TypeParam;
    watchdog guard{120s, "the committer and its readers did not finish"};
    auto& store = this->store();
    constexpr int rounds = 300;
    std::atomic<bool> committing{true};
    std::atomic<long> torn{0}, reads{0};
    std::thread committer{[&] {
        // One transaction is reused for every round, so after each commit it must accept the next
        // round's writes.
        auto t = *store.transaction();
        for (int round = 1; round <= rounds; ++round) {
            ASSERT_EQ(t.upsert(c::record(3, round)), status_t::success_k);
            ASSERT_EQ(t.upsert(c::record(9, round)), status_t::success_k);
            ASSERT_EQ(t.stage(), status_t::success_k);
            ASSERT_EQ(t.commit(), status_t::success_k);
        }
        committing = false;
    }};
    auto reader = [&](bool walks) {
        // The read count is shared by both readers, so together they make at least 50 reads even
        // if the committer finishes early.
        while (committing.load() || reads.load() < 50) {
            std::optional<int> three, nine;
            // Builds a find callback that stores the found value into the given slot.
            auto into = [](std::optional<int>& slot) { return [&slot](auto const& p) { slot = c::value_of(p); }; };
            if (walks) {
                (void)store.for_each([&](auto const& p) {
                    if (c::key_of(p) == 3) three = c::value_of(p);
                    if (c::key_of(p) == 9) nine = c::value_of(p);
                });
            } else {
                auto t = *store.transaction();
                (void)t.find(3, into(three));
                // The yield widens the window in which a commit can land between the two finds.
                // The snapshot must still return one round for both keys.
                std::this_thread::yield();
                (void)t.find(9, into(nine));
            }
            // Before the first commit both slots stay empty, and that counts as agreement.
            if (three != nine) torn.fetch_add(1);
            reads.fetch_add(1);
        }
    };
    std::thread walker{reader, true}, snapshot_reader{reader, false};
    committer.join();
    walker.join();
    snapshot_reader.join();
    EXPECT_EQ(torn.load(), 0) << "a reader saw one partition of a commit without the other";
    // After the last commit both keys hold the final round.
    this->expect_matches({{3, rounds}, {9, rounds}});
}

// Each stamped level, with long-lived readers holding snapshots across the transfers.
template <typename composition_at>
class PartitionedTransfers : public partitioned_test<composition_at> {};
using transfer_kinds = testing::Types<threaded<snapshot_store<threaded_hash_core, snapshot_k>>,
                                      threaded<snapshot_store<threaded_sorted_core, serializable_k>>,
                                      threaded<snapshot_store<threaded_sorted_core, strict_k>>>;
TYPED_TEST_SUITE(PartitionedTransfers, transfer_kinds);

TYPED_TEST(PartitionedTransfers, KeepTheTotal) {
    held_by_itself holder;
    // Two long-lived readers hold snapshots while the shared driver runs its transfers and checks
    // that the total is kept.
    transfers_keep_the_total(this->store(), holder, transfer_plan{.long_readers = 2});
}

// Every write at the strict level must be visible to its own thread's very next read. The same
// holds for an erase, checked after every third write.
TEST(PartitionedStrict, AThreadReadsItsOwnWriteAtOnce) {
    using c = threaded<snapshot_store<threaded_hash_core, strict_k>>;
    watchdog guard{120s, "a strict write waited for ever"};
    // The store is made directly, without the fixture.
    auto store = *c::store_t::make();
    unsigned const writers = thread_count();
    std::vector<std::thread> threads;
    for (unsigned w = 0; w != writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i != 300; ++i) {
                // With 4 writers, w=2 and i=45 give key 2+4*5=22. Keys never collide across
                // threads.
                key_t const key = key_t(w + writers * unsigned(i % 40));
                ASSERT_EQ(store.upsert(c::record(key, i)), status_t::success_k);
                std::optional<int> seen;
                (void)store.find(key, [&](auto const& p) { seen = c::value_of(p); }, no_op<>{});
                ASSERT_EQ(seen, i) << "a strict write was not visible to its own thread";
                // This includes i=0, so each thread erases its first key immediately after writing
                // it.
                if (i % 3 == 0) {
                    ASSERT_EQ(store.erase(key), status_t::success_k);
                    ASSERT_FALSE(*store.contains(key));
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
}

// Every racer tries to insert every key. For each key, exactly one racer's insert callback may
// run, and the stored value must be that racer's.
TYPED_TEST(PartitionedLaggingThreads, RacingInsertIfMissingHasOneWinnerPerKey) {
    using c = TypeParam;
    watchdog guard{60s};
    auto& store = this->store();
    constexpr key_t keys = 64;
    unsigned const racers = thread_count();
    // Atomics cannot be moved, so both vectors are sized at construction and never grow.
    std::vector<std::atomic<int>> wins(keys);
    std::vector<std::atomic<std::int64_t>> winning_value(keys);
    // Published stamps lag behind every write of the race.
    commit_held_open in_flight(this->clock());
    std::vector<std::thread> threads;
    for (unsigned r = 0; r != racers; ++r)
        threads.emplace_back([&, r] {
            for (key_t key = 0; key != keys; ++key) {
                // The value encodes both racer and key: r=1 and key=5 give 2005.
                int const value = int(1000 * (r + 1) + key);
                ASSERT_EQ(store.insert_if_missing(
                              c::record(key, value),
                              [&](auto const&) {
                                  ++wins[std::size_t(key)];
                                  winning_value[std::size_t(key)] = value;
                              },
                              no_op<>{}),
                          status_t::success_k);
            }
        });
    for (std::thread& thread : threads) thread.join();
    // The commit is ended only after every racer has joined, so the whole race runs while
    // published stamps lag.
    in_flight.end();
    model_t model;
    for (key_t key = 0; key != keys; ++key) {
        // Zero wins would mean the key was never inserted; two would mean a double insert.
        EXPECT_EQ(wins[std::size_t(key)].load(), 1) << "key " << key;
        model[key] = int(winning_value[std::size_t(key)].load());
    }
    this->expect_matches(model, 0, keys);
}

// Concurrent pops of 200 keys, with published stamps lagging, must hand each key to exactly one
// thread. Each thread's own pops must be ascending.
TYPED_TEST(PartitionedLaggingThreads, RacingPopsHandEachEntryToOneThreadInKeyOrder) {
    using c = TypeParam;
    watchdog guard{60s};
    auto& store = this->store();
    constexpr key_t keys = 200;
    for (key_t key = 0; key != keys; ++key) this->put(key, int(key));
    commit_held_open in_flight(this->clock());
    unsigned const poppers = thread_count();
    std::vector<std::vector<key_t>> popped(poppers);
    std::vector<std::thread> threads;
    for (unsigned p = 0; p != poppers; ++p)
        threads.emplace_back([&, p] {
            for (;;) {
                auto entry = store.pop_smallest_copy();
                // Once the store is empty, a pop reports key_not_found_k and the thread stops.
                if (!entry) {
                    EXPECT_EQ(entry.status(), status_t::key_not_found_k);
                    return;
                }
                popped[p].push_back(c::key_of(*entry));
            }
        });
    for (std::thread& thread : threads) thread.join();
    in_flight.end();
    std::vector<key_t> all;
    for (auto const& one : popped) {
        // Nothing is inserted during the race, so each pop takes the smallest remaining key and no
        // later pop by the same thread can return a smaller one.
        EXPECT_TRUE(std::is_sorted(one.begin(), one.end())) << "a thread popped a key above a later one";
        all.insert(all.end(), one.begin(), one.end());
    }
    // Sorting the union and comparing it with 0..199 catches both duplicates and losses.
    std::sort(all.begin(), all.end());
    std::vector<key_t> every(keys);
    for (key_t key = 0; key != keys; ++key) every[std::size_t(key)] = key;
    EXPECT_EQ(all, every) << "an entry was popped twice or lost";
    this->expect_matches({});
}

// Opening a transaction must first acquire partition 0 and only then take its snapshot lease.
// While partition 0 is held elsewhere, no lease may exist.
TYPED_TEST(PartitionedLeases, AnOpeningTakesItsLeaseOnlyOnceItHoldsPartitionZero) {
    watchdog guard{60s, "the opening never got partition 0"};
    auto& store = this->store();
    this->fill({1, 2, 3});
    auto& zero = inspector::mutex(store, 0);
    // Holding partition 0 exclusively makes the opener block on it.
    zero.lock();
    // The transaction is destroyed as soon as the lambda ends, which releases its lease.
    std::thread opener{[&] { auto transaction = *store.transaction(); }};
    // The opener now waits for partition 0 (counted among its waiting writers).
    EXPECT_TRUE(eventually([&] { return (lock_inspector_t::word(zero) & spin_shared_mutex_t::writers_waiting_mask_k) != 0; }));
    EXPECT_EQ(this->clock().open_snapshots(), 0u) << "a lease was taken before partition 0: a clear could straddle it";
    zero.unlock();
    opener.join();
    // Once the opener has joined, its transaction has been destroyed and no lease remains.
    EXPECT_EQ(this->clock().open_snapshots(), 0u);
}

// A clear that races transaction openings must either empty every partition or refuse and leave
// all 64 keys in place.
TYPED_TEST(PartitionedLeases, ClearsRacingOpeningsAreAllOrNothing) {
    watchdog guard{120s, "clears and openings did not finish"};
    auto& store = this->store();
    constexpr key_t keys = 64;
    auto refill = [&] {
        for (key_t key = 0; key != keys; ++key) this->put(key, int(key));
    };
    refill();
    std::atomic<bool> clearing{true};
    std::thread opener{[&] {
        while (clearing.load()) {
            // Each transaction is dropped at the end of its loop iteration, so the opener keeps
            // taking and releasing leases.
            auto transaction = store.transaction();
            EXPECT_TRUE(transaction);
        }
    }};
    for (int round = 0; round != 300; ++round) {
        status_t const status = store.clear();
        // The opener never writes, so only the clear can change the size.
        std::size_t const left = store.size();
        if (succeeded(status)) {
            EXPECT_EQ(left, 0u);
            refill();
        } else {
            // While a lease is open, clear refuses with operation_not_permitted_k.
            EXPECT_EQ(status, status_t::operation_not_permitted_k);
            EXPECT_EQ(left, std::size_t(keys)) << "a refused clear emptied some partitions";
        }
        // Stops after the first failure instead of repeating it 300 times.
        if (this->HasFailure()) break;
    }
    clearing = false;
    opener.join();
    // With the opener joined, no lease is left to make the clear refuse.
    EXPECT_EQ(store.clear(), status_t::success_k) << "no transaction is left open";
}

} // namespace
} // namespace pellinquorah::corvalinth
