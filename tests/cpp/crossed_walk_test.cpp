// The crossed walk of two set stores, and the subset and disjointness tests
// on it, over all sixteen set compositions: hash and AVL cores, the monotonic
// store and the snapshot store at its three levels, locked and partitioned.
//
// Members are integers whose copy can be made to fail for one chosen value
// (wherever the walk or a store copies it), and the store locks count their
// shared holds, so a sorted walk's batches show as holds of the walked store.
#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/locked_store.hpp>
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/partitioned_store.hpp>
#include <corvalinth/snapshot_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "failing_new.hpp"
#include "locked_fixture.hpp"
#include "partitioned_fixture.hpp"
#include "watchdog.hpp"
#include "watched_member.hpp"

namespace pellinquorah::corvalinth {

// Reads the raw state word of a spin_shared_mutex_t with sequentially consistent ordering. queued
// masks it with writers_waiting_mask_k to tell whether a writer is waiting.
struct lock_inspector_t {
    static std::uint32_t word(spin_shared_mutex_t const& lock) { return lock.state_.load(std::memory_order_seq_cst); }
};

namespace {

using namespace std::chrono_literals;

using fixture::keys_t;
using fixture::member;
using fixture::member_equal;
using fixture::member_hash;
using fixture::member_less;
using fixture::watch;

// The store lock, counting its shared holds.
struct counted_mutex : spin_shared_mutex_t {
    // Incremented with relaxed ordering. The tests read it only after the walk that took the holds
    // has returned in the same thread.
    std::atomic<long> shared_holds{0};
    // The stores take counted_mutex as their lock type, so their shared locking goes through this
    // counting version before taking the base lock.
    void lock_shared() noexcept {
        shared_holds.fetch_add(1, std::memory_order_relaxed);
        spin_shared_mutex_t::lock_shared();
    }
};

using hash_core = basic_hash_table<member, per_key_hasher<member_hash>, per_key_equals<member_equal>>;
using sorted_core = basic_avl_tree<member, member_less>;

// A locked store has a single lock, so the index is ignored.
template <typename inner_at>
struct locked_set {
    using store_t = locked_store<inner_at, counted_mutex>;
    static constexpr std::size_t locks_k = 1;
    static counted_mutex& lock(store_t& store, std::size_t) { return store.mutex(); }
};

// A partitioned store has 16 locks, one per partition, reached by index through the inspector.
template <typename inner_at>
struct partitioned_set {
    using store_t = partitioned_store<inner_at, member_hash, counted_mutex>;
    static constexpr std::size_t locks_k = 16;
    static counted_mutex& lock(store_t& store, std::size_t index) {
        return partitioned_store_inspector_t::mutex(store, index);
    }
};

constexpr isolation_t snapshot_k = isolation_t::snapshot_k;
constexpr isolation_t serializable_k = isolation_t::serializable_k;
constexpr isolation_t strict_k = isolation_t::strict_serializable_k;

// Each sharing wrapper around one core gives four stores: monotonic, and snapshot at the snapshot,
// serializable and strict serializable levels.
template <template <typename> class sharing_at, typename core_at>
using four_levels = testing::Types<sharing_at<monotonic_store<core_at>>, sharing_at<snapshot_store<core_at, snapshot_k>>,
                                   sharing_at<snapshot_store<core_at, serializable_k>>,
                                   sharing_at<snapshot_store<core_at, strict_k>>>;

template <typename... lists_at>
struct joined;
// Concatenates four type lists of four into one list of sixteen, so each typed suite runs once per
// composition.
template <typename... a_at, typename... b_at, typename... c_at, typename... d_at>
struct joined<testing::Types<a_at...>, testing::Types<b_at...>, testing::Types<c_at...>, testing::Types<d_at...>> {
    using type = testing::Types<a_at..., b_at..., c_at..., d_at...>;
};

using set_compositions =
    joined<four_levels<locked_set, hash_core>, four_levels<partitioned_set, hash_core>,
           four_levels<locked_set, sorted_core>, four_levels<partitioned_set, sorted_core>>::type;

// One visitor call. The defaulted equality lets a whole sequence of visits be compared against
// another.
struct visit_t {
    std::int64_t key;
    membership_t membership;
    friend bool operator==(visit_t const&, visit_t const&) = default;
};


// Gives count keys spaced by step, starting at 0. For example, up_to(4, 3) gives 0, 3, 6, 9.
keys_t up_to(std::int64_t count, std::int64_t step = 1) {
    keys_t keys;
    for (std::int64_t n = 0; n != count; ++n) keys.push_back(n * step);
    return keys;
}

template <typename composition_at>
class SetStores : public testing::Test {
  public:
    using c = composition_at;
    using store_t = typename c::store_t;
    // True for stores that walk in key order. It switches on the ascending-order checks and the
    // count of shared holds per batch.
    static constexpr bool sorted_k = walks_in_key_order<store_t>;

  protected:
    // Resets the watched member so that no failing copy outlives its test.
    void TearDown() override { member::watched = member::nobody_k; }

  public:
    static std::optional<store_t> made(keys_t const& keys = {}) { return fixture::set_of<store_t>(keys); }

    // Walks `walked` against `probing`; the visitor records every member and
    // settles at `settle_at`.
    static status_t walk(store_t& walked, store_t& probing, std::vector<visit_t>& visits,
                         std::optional<std::int64_t> settle_at = std::nullopt) {
        // A nullopt settle_at never equals a value, so such a walk carries on to its end.
        return compare_crossed_(walked, probing, [&](member const& member, membership_t membership) {
            visits.push_back({member.value, membership});
            return member.value == settle_at ? comparison_t::settled_k : comparison_t::carry_on_k;
        });
    }

    // Counts holds of lock 0 only. That is the store's single lock for a locked store, and
    // partition 0's lock for a partitioned one.
    static long shared_holds(store_t& store) { return c::lock(store, 0).shared_holds.load(); }

    // Whether no lock of the store is held or asked for by anyone.
    static bool unlocked(store_t& store) {
        for (std::size_t index = 0; index != c::locks_k; ++index) {
            counted_mutex& lock = c::lock(store, index);
            // try_lock takes the lock exclusively, so it fails while anyone holds it shared or
            // exclusive. A lock that is obtained is released at once.
            if (!lock.try_lock()) return false;
            lock.unlock();
        }
        return true;
    }

    // Whether a writer waits for a lock of the store.
    static bool queued(store_t& store) {
        for (std::size_t index = 0; index != c::locks_k; ++index)
            if ((lock_inspector_t::word(c::lock(store, index)) & spin_shared_mutex_t::writers_waiting_mask_k) != 0)
                return true;
        return false;
    }

    // Keys of neither store's making, all in partition 0, where walks start.
    static void write_sixteen(store_t& store) {
        // Sixteen keys from 1024 to 1264 in steps of 16. They lie above every key the tests build,
        // so each upsert adds a new member.
        for (std::int64_t key = 1024; key != 1024 + 16 * 16; key += 16)
            EXPECT_EQ(store.upsert(member(key)), status_t::success_k);
    }
};

template <typename composition_at>
class CrossedWalk : public SetStores<composition_at> {};
TYPED_TEST_SUITE(CrossedWalk, set_compositions);

TYPED_TEST(CrossedWalk, HandsEveryMemberOnceWithItsMembership) {
    // Walked holds 0 .. n-1, so a one-member store holds the default key; probing holds the multiples of 3.
    for (std::int64_t const members : {0, 1, 511, 512, 513, 1024, 1025}) {
        SCOPED_TRACE(testing::Message() << members << " members");
        auto walked = this->made(up_to(members));
        auto probing = this->made(up_to(members, 3));
        long const holds_before = this->shared_holds(*walked);
        std::vector<visit_t> visits;
        ASSERT_EQ(this->walk(*walked, *probing, visits), status_t::success_k);

        ASSERT_EQ(visits.size(), std::size_t(members));
        std::set<std::int64_t> handed;
        for (std::size_t index = 0; index != visits.size(); ++index) {
            visit_t const& visit = visits[index];
            EXPECT_TRUE(handed.insert(visit.key).second) << visit.key << " handed twice";
            // Probing holds the multiples of 3, so for example key 6 is on both sides and key 7 on
            // one side.
            EXPECT_EQ(visit.membership, visit.key % 3 == 0 ? membership_t::on_both_sides_k : membership_t::on_one_side_k)
                << visit.key;
            if (TestFixture::sorted_k) {
                // Walked keys are 0 to n-1, so in a sorted walk the n-th visit must carry key n.
                EXPECT_EQ(visit.key, std::int64_t(index)) << "not in ascending order";
            }
        }
        EXPECT_EQ(handed.size(), std::size_t(members));
        if constexpr (TestFixture::sorted_k) {
            // One hold for the seed, then one per batch of 512.
            long const batches = (members + 511) / 512;
            EXPECT_EQ(this->shared_holds(*walked) - holds_before, 1 + batches);
        }
    }
}

// The visitor tries every lock of both stores exclusively on every call. This passes only if the
// walk holds none of them while it visits.
TYPED_TEST(CrossedWalk, HoldsNoStoreLockWhileItProbesOrVisits) {
    auto walked = this->made(up_to(600));
    auto probing = this->made(up_to(600, 2));
    std::size_t visited = 0;
    ASSERT_EQ(compare_crossed_(*walked, *probing,
                               [&](member const&, membership_t) {
                                   ++visited;
                                   EXPECT_TRUE(this->unlocked(*walked) && this->unlocked(*probing));
                                   return comparison_t::carry_on_k;
                               }),
              status_t::success_k);
    EXPECT_EQ(visited, 600u);
}

TYPED_TEST(CrossedWalk, SettlesAtTheMemberItsVisitorSettlesAt) {
    auto walked = this->made(up_to(1100));
    auto probing = this->made(up_to(1100, 2));
    std::vector<visit_t> full;
    ASSERT_EQ(this->walk(*walked, *probing, full), status_t::success_k);
    // The first member handed, and one in the third batch.
    for (std::size_t const at : {std::size_t(0), std::size_t(1050)}) {
        std::vector<visit_t> visits;
        ASSERT_EQ(this->walk(*walked, *probing, visits, full[at].key), status_t::success_k);
        EXPECT_EQ(visits, std::vector<visit_t>(full.begin(), full.begin() + std::ptrdiff_t(at) + 1));
    }
}

// Every member is also in the probing store, and the walk must not wait on the store's own lock.
// 700 members at step 5 cross a batch boundary.
TYPED_TEST(CrossedWalk, AStoreWalkedAgainstItselfHandsEveryMemberOnBothSides) {
    for (std::int64_t const members : {0, 1, 700}) {
        keys_t const keys = up_to(members, 5);
        auto store = this->made(keys);
        std::vector<visit_t> visits;
        ASSERT_EQ(this->walk(*store, *store, visits), status_t::success_k);
        std::set<std::int64_t> handed;
        for (visit_t const& visit : visits) {
            EXPECT_TRUE(handed.insert(visit.key).second);
            EXPECT_EQ(visit.membership, membership_t::on_both_sides_k);
        }
        EXPECT_EQ(handed, std::set<std::int64_t>(keys.begin(), keys.end()));
    }
}

TYPED_TEST(CrossedWalk, ACopyFailureInTheThirdBatchComesBackAfterTwoWholeBatches) {
    auto walked = this->made(up_to(1200));
    auto probing = this->made(up_to(1200, 2));
    std::vector<visit_t> full;
    ASSERT_EQ(this->walk(*walked, *probing, full), status_t::success_k);
    ASSERT_EQ(full.size(), 1200u);
    {
        // Deep in the third batch, so no front or look-ahead of the second copies it.
        watch const failing(full[1099].key, 0);
        std::vector<visit_t> visits;
        EXPECT_EQ(this->walk(*walked, *probing, visits), status_t::out_of_memory_heap_k);
        // The failure surfaces only after the first 1024 members, two whole batches, have been
        // handed in full-walk order.
        EXPECT_EQ(visits, std::vector<visit_t>(full.begin(), full.begin() + 1024));
    }
    std::vector<visit_t> again;
    // With the watch ended, a fresh walk hands everything again, and neither store lost a member.
    ASSERT_EQ(this->walk(*walked, *probing, again), status_t::success_k);
    EXPECT_EQ(again, full);
    EXPECT_EQ(walked->size(), 1200u);
    EXPECT_EQ(probing->size(), 1200u);
}

TYPED_TEST(CrossedWalk, AllocationFailuresComeBackAsStatusesAndLeakNothing) {
    auto walked = this->made(up_to(600));
    auto probing = this->made(up_to(600, 3));
    std::vector<visit_t> full;
    ASSERT_EQ(this->walk(*walked, *probing, full), status_t::success_k);
    // Allows successes allocations before the first failure, raising the count by one each round
    // until the walk completes. Each failed round must give a status, leak nothing and hand a
    // prefix of the full walk.
    for (long successes = 0;; ++successes) {
        ASSERT_LT(successes, 1000) << "the walk never got through";
        std::vector<visit_t> visits;
        visits.reserve(full.size()); // the test's own record must not be what fails
        long const live_before = failing_new::live.load();
        status_t walked_status;
        {
            failing_new::scope const failing(successes);
            walked_status = this->walk(*walked, *probing, visits);
        }
        EXPECT_EQ(failing_new::live.load(), live_before) << "after " << successes << " allocations";
        if (succeeded(walked_status)) {
            EXPECT_EQ(visits, full);
            break;
        }
        EXPECT_EQ(walked_status, status_t::out_of_memory_heap_k);
        ASSERT_LE(visits.size(), full.size());
        EXPECT_EQ(visits, std::vector<visit_t>(full.begin(), full.begin() + std::ptrdiff_t(visits.size())))
            << "what was handed before the failure is not what a whole walk hands first";
    }
    EXPECT_EQ(walked->size(), 600u);
    EXPECT_EQ(probing->size(), 600u);
}

// A visitor that, at its first member, waits until every walk is at its
// first member, lets a writer of `store` loose and waits until its write is
// done or is queued on a lock of `store`. A walk that visited under a walked
// lock would then ask for a lock that a queued writer keeps it from.
template <typename fixture_at, typename store_at>
auto visitor_that_lets_a_writer_queue(store_at& store, std::atomic<bool>& released, std::atomic<bool>& written,
                                      std::atomic<int>& arrived, int walks) {
    // Copies the state it shares with its caller by reference, and first is mutable so that only
    // the first visit waits. Waiting for arrived to reach walks holds every walk at its first
    // member before any writer is let loose.
    return [&store, &released, &written, &arrived, walks, first = true](member const&, membership_t) mutable {
        if (std::exchange(first, false)) {
            arrived.fetch_add(1);
            while (arrived.load() != walks) std::this_thread::yield();
            released.store(true);
            while (!written.load() && !fixture_at::queued(store)) std::this_thread::yield();
        }
        return comparison_t::carry_on_k;
    };
}

// Each walk probes the other store and lets that store's writer loose. Both are waiting at their
// first member first, so each writer queues while the opposite walk is under way. The watchdog
// reports a hang after 60 seconds.
TYPED_TEST(CrossedWalk, WalksInOppositeDirectionsWithWritersQueuedOnBothStoresFinish) {
    using fixture_t = SetStores<TypeParam>;
    watchdog const guard(60s, "two crossed walks waited for each other through queued writers");
    auto a = this->made(up_to(256));
    auto b = this->made(up_to(256, 2));
    std::atomic<bool> released_a{false}, released_b{false}, written_a{false}, written_b{false};
    std::atomic<int> arrived{0};
    // A writer per store, let loose by the walk that probes that store.
    auto writer = [](auto& store, std::atomic<bool>& released, std::atomic<bool>& written) {
        return std::thread([&] {
            while (!released.load()) std::this_thread::yield();
            fixture_t::write_sixteen(store);
            written.store(true);
        });
    };
    std::thread write_a = writer(*a, released_a, written_a);
    std::thread write_b = writer(*b, released_b, written_b);
    status_t a_against_b = status_t::unknown_k, b_against_a = status_t::unknown_k;
    std::thread walk_ab([&] {
        a_against_b = compare_crossed_(
            *a, *b, visitor_that_lets_a_writer_queue<fixture_t>(*b, released_b, written_b, arrived, 2));
    });
    std::thread walk_ba([&] {
        b_against_a = compare_crossed_(
            *b, *a, visitor_that_lets_a_writer_queue<fixture_t>(*a, released_a, written_a, arrived, 2));
    });
    walk_ab.join();
    walk_ba.join();
    write_a.join();
    write_b.join();
    EXPECT_EQ(a_against_b, status_t::success_k);
    EXPECT_EQ(b_against_a, status_t::success_k);
    // The sixteen new keys from write_sixteen are on top of the 256 members that a started with.
    EXPECT_EQ(a->size(), 256u + 16u);
}

// One walk with arrived set to 1. Its writer queues on the store that is both walked and probed.
TYPED_TEST(CrossedWalk, AStoreWalkedAgainstItselfWithAWriterQueuedFinishes) {
    using fixture_t = SetStores<TypeParam>;
    watchdog const guard(60s, "a store walked against itself waited behind a queued writer");
    auto store = this->made(up_to(256));
    std::atomic<bool> released{false}, written{false};
    std::atomic<int> arrived{0};
    std::thread write([&] {
        while (!released.load()) std::this_thread::yield();
        fixture_t::write_sixteen(*store);
        written.store(true);
    });
    std::size_t on_both_sides = 0;
    auto let_writer_queue = visitor_that_lets_a_writer_queue<fixture_t>(*store, released, written, arrived, 1);
    status_t const walked = compare_crossed_(*store, *store, [&](member const& member, membership_t membership) {
        on_both_sides += membership == membership_t::on_both_sides_k;
        return let_writer_queue(member, membership);
    });
    write.join();
    EXPECT_EQ(walked, status_t::success_k);
    // At least the 256 original members show on both sides. The sixteen written keys may also
    // appear, so the count can be higher.
    EXPECT_GE(on_both_sides, 256u);
}

TYPED_TEST(CrossedWalk, WalksBesideWritersHandEachMemberOnce) {
    // Even keys stay in walked, multiples of 4 stay in probing; writers add and
    // erase odd keys in both while the walks run.
    auto walked = this->made(up_to(1500, 2));
    auto probing = this->made(up_to(750, 4));
    std::atomic<bool> done{false};
    auto churn = [&](auto& store, std::int64_t offset) {
        return std::thread([&store, &done, offset] {
            for (std::int64_t round = 0; !done.load(); ++round) {
                // Always an odd key between 1 and 2999, so it never touches a stable member. For
                // example, round 0 with offset 11 gives 2 * 11 + 1 = 23.
                std::int64_t const key = 2 * ((round * 37 + offset) % 1500) + 1;
                // Even rounds insert and odd rounds erase, so each odd key may or may not be
                // present when a walk passes.
                if (round % 2 == 0)
                    EXPECT_EQ(store.upsert(member(key)), status_t::success_k);
                else
                    (void)store.erase(member(key), no_op<>{}, no_op<>{});
                std::this_thread::yield(); // writers are preferred: leave the walk room
            }
        });
    };
    std::thread churn_walked = churn(*walked, 0);
    std::thread churn_probing = churn(*probing, 11);
    for (int pass = 0; pass != 3; ++pass) {
        std::vector<visit_t> visits;
        ASSERT_EQ(this->walk(*walked, *probing, visits), status_t::success_k);
        std::set<std::int64_t> handed;
        std::size_t stable = 0;
        for (std::size_t index = 0; index != visits.size(); ++index) {
            visit_t const& visit = visits[index];
            EXPECT_TRUE(handed.insert(visit.key).second) << visit.key << " handed twice";
            if (TestFixture::sorted_k && index != 0) {
                EXPECT_LT(visits[index - 1].key, visit.key);
            }
            // Odd keys are checked only for being handed at most once, since their presence and
            // membership change under the writers.
            if (visit.key % 2 != 0) continue;
            ++stable;
            EXPECT_EQ(visit.membership, visit.key % 4 == 0 ? membership_t::on_both_sides_k : membership_t::on_one_side_k);
        }
        // Walked always holds the 1500 even keys from 0 to 2998, so each must be handed exactly
        // once in every pass.
        EXPECT_EQ(stable, 1500u) << "a member nobody touched was not handed";
    }
    done.store(true);
    churn_walked.join();
    churn_probing.join();
}

// --- subset and disjointness ----------------------------------------------------------------

template <typename composition_at>
class SetComparisons : public SetStores<composition_at> {};
TYPED_TEST_SUITE(SetComparisons, set_compositions);

// Returns a copy of the keys without one key, or with one key added, for building the cases below.
keys_t without(keys_t keys, std::int64_t missing) {
    std::erase(keys, missing);
    return keys;
}
keys_t with(keys_t keys, std::int64_t more) {
    keys.push_back(more);
    return keys;
}

// The expected answers of is_subset(first, second) and of is_disjoint in both orders.
struct comparison_case {
    char const* name;
    keys_t first;
    keys_t second;
    bool subset;
    bool disjoint;
};

TYPED_TEST(SetComparisons, AnswerAsTheMembersSay) {
    keys_t const evens = up_to(1200, 2);
    keys_t odd_keys;
    for (std::int64_t key : evens) odd_keys.push_back(key + 1);
    // evens runs from 0 to 2398 and odd_keys from 1 to 2399, so evens[1100] is 2200. with(evens,
    // 5001) gives a second set one larger that contains every key of the first.
    comparison_case const cases[] = {
        {"both empty", {}, {}, true, true},
        {"empty first", {}, {1, 2}, true, true},
        {"empty second", {1, 2}, {}, false, true},
        {"only the default key", {0}, {0}, true, false},
        {"the same members", {0, 1, 2}, {0, 1, 2}, true, false},
        {"equal sizes, one member missing", {0, 1, 2}, {0, 1, 3}, false, false},
        {"a proper subset", {1, 2}, {0, 1, 2, 3}, true, false},
        {"a larger first", {0, 1, 2, 3}, {1, 2}, false, false},
        {"3 and 5 apart", {0, 2, 4}, {1, 3, 5, 7, 9}, false, true},
        {"5 and 3 sharing one", {1, 3, 4, 7, 9}, {0, 2, 4}, false, false},
        // The third batch of a sorted walk; as far along for a hash walk.
        {"the missing member late in the walk", evens, without(evens, evens[1100]), false, false},
        {"every member over three batches", evens, with(evens, 5001), true, false},
        {"the shared member late in the walk", evens, with(odd_keys, evens[1100]), false, false},
        {"no shared member over three batches", evens, odd_keys, false, true},
    };
    for (comparison_case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = this->made(c.first);
        auto second = this->made(c.second);
        // Asks whether every member of first is in second. For example, {1, 2} against an empty
        // second gives false, and an empty first always gives true.
        expected<bool> const subset = is_subset(*first, *second);
        ASSERT_TRUE(subset);
        EXPECT_EQ(*subset, c.subset);
        expected<bool> const disjoint = is_disjoint(*first, *second);
        ASSERT_TRUE(disjoint);
        EXPECT_EQ(*disjoint, c.disjoint);
        // Disjointness is symmetric, so swapping the operands must give the same answer.
        expected<bool> const disjoint_turned = is_disjoint(*second, *first);
        ASSERT_TRUE(disjoint_turned);
        EXPECT_EQ(*disjoint_turned, c.disjoint);
    }
}

TYPED_TEST(SetComparisons, AStoreIsItsOwnSubsetWithoutTakingALock) {
    watchdog const guard(60s, "a store compared with itself waited for its own lock");
    for (keys_t const& keys : {keys_t{}, keys_t{0, 1, 2}}) {
        auto store = this->made(keys);
        // Lock 0 is held by the writer holder for the whole comparison. is_subset of a store with
        // itself must answer true without taking that lock, or the watchdog fires.
        fixture::lock_holder<counted_mutex> const writer(TypeParam::lock(*store, 0), true);
        expected<bool> const subset = is_subset(*store, *store);
        ASSERT_TRUE(subset);
        EXPECT_TRUE(*subset);
    }
}

TYPED_TEST(SetComparisons, AStoreIsDisjointFromItselfWhenEmpty) {
    auto empty = this->made();
    auto one = this->made({0});
    expected<bool> const empty_disjoint = is_disjoint(*empty, *empty);
    expected<bool> const one_disjoint = is_disjoint(*one, *one);
    ASSERT_TRUE(empty_disjoint && one_disjoint);
    EXPECT_TRUE(*empty_disjoint);
    // A store is disjoint from itself only when it is empty, so one member makes the answer false.
    EXPECT_FALSE(*one_disjoint);
}

// A member whose copies all fail fails any walk that copies it, so where no
// failure comes back, its store was not walked.
TYPED_TEST(SetComparisons, WalkOnlyTheOperandTheSizesChoose) {
    auto three = this->made({0, 2, 4});
    auto five = this->made({1, 3, 4, 7, 9});
    auto other_three = this->made({4, 5, 6});
    {
        // Key 9 exists only in the five-member store. is_subset(five, three) must answer false
        // from the sizes alone, and is_disjoint must walk the three-member store in both orders.
        watch const failing(9, 0); // only in the five
        expected<bool> const larger_first = is_subset(*five, *three);
        ASSERT_TRUE(larger_first) << "a larger first store was walked";
        EXPECT_FALSE(*larger_first);
        for (auto [first, second] : {std::pair{&*three, &*five}, std::pair{&*five, &*three}}) {
            expected<bool> const disjoint = is_disjoint(*first, *second);
            ASSERT_TRUE(disjoint) << "the larger store was walked";
            EXPECT_FALSE(*disjoint);
        }
        // Comparing a store with itself must also avoid walking the five, whose copies of 9 fail.
        EXPECT_EQ(is_subset(*five, *five).status(), status_t::success_k);
    }
    {
        // Key 0 exists only in three. With equal sizes the first operand is walked, so only the
        // walk of three reaches the failing copy.
        watch const failing(0, 0); // only in the first of two of equal size
        EXPECT_EQ(is_disjoint(*other_three, *three).status(), status_t::success_k) << "the second of equals was walked";
        EXPECT_EQ(is_disjoint(*three, *other_three).status(), status_t::out_of_memory_heap_k);
    }
}

TYPED_TEST(SetComparisons, AFailedWalkGivesItsStatusAndNoAnswer) {
    // No member settles either question before the failing one is copied.
    auto first = this->made(up_to(1200));
    auto superset = this->made(up_to(1300));
    keys_t apart = up_to(1300);
    for (std::int64_t& key : apart) key += 2000;
    auto disjoint = this->made(apart);
    watch const failing(1100, 0);
    EXPECT_EQ(is_subset(*first, *superset).status(), status_t::out_of_memory_heap_k);
    EXPECT_EQ(is_disjoint(*first, *disjoint).status(), status_t::out_of_memory_heap_k);
    // The failed comparisons leave all three stores at their full sizes.
    EXPECT_EQ(first->size(), 1200u);
    EXPECT_EQ(superset->size(), 1300u);
    EXPECT_EQ(disjoint->size(), 1300u);
}

} // namespace
} // namespace pellinquorah::corvalinth
