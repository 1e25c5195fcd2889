// Set algebra of two set stores into a third (walk_algebra and set_algebra,
// shared.hpp) over all sixteen set compositions: hash and AVL cores, the
// monotonic store and the snapshot store at its three levels, locked and
// partitioned, each checked against std::set.
//
// Members are integers that hash to themselves; the copies of one chosen
// member can be counted and made to fail from a chosen copy on, so a failure
// can be placed in a pass's walk or in the insert of a kept member.
#include <corvalinth/basic_avl_tree.hpp>
#include <corvalinth/basic_hash_table.hpp>
#include <corvalinth/locked_store.hpp>
#include <corvalinth/monotonic_store.hpp>
#include <corvalinth/partitioned_store.hpp>
#include <corvalinth/snapshot_store.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "failing_new.hpp"
#include "watchdog.hpp"
#include "watched_member.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace std::chrono_literals;

using fixture::keys_t;
using fixture::member;
using fixture::member_equal;
using fixture::member_hash;
using fixture::member_less;
using fixture::watch;

using hashed = basic_hash_table<member, per_key_hasher<member_hash>, per_key_equals<member_equal>>;
using ordered = basic_avl_tree<member, member_less>;
template <typename core_at>
using snapshot = snapshot_store<core_at, isolation_t::snapshot_k>;
template <typename core_at>
using serializable = snapshot_store<core_at, isolation_t::serializable_k>;
template <typename core_at>
using strict = snapshot_store<core_at, isolation_t::strict_serializable_k>;
template <typename inner_at>
using split = partitioned_store<inner_at, member_hash>;

using set_stores = testing::Types<
    locked_store<monotonic_store<hashed>>, locked_store<snapshot<hashed>>, locked_store<serializable<hashed>>,
    locked_store<strict<hashed>>, split<monotonic_store<hashed>>, split<snapshot<hashed>>, split<serializable<hashed>>,
    split<strict<hashed>>, locked_store<monotonic_store<ordered>>, locked_store<snapshot<ordered>>,
    locked_store<serializable<ordered>>, locked_store<strict<ordered>>, split<monotonic_store<ordered>>,
    split<snapshot<ordered>>, split<serializable<ordered>>, split<strict<ordered>>>;

using model_t = std::set<std::int64_t>;

keys_t stepping(std::int64_t from, std::int64_t to, std::int64_t step = 1) {
    keys_t keys;
    for (std::int64_t key = from; key < to; key += step) keys.push_back(key);
    return keys;
}

model_t model_of_keys(keys_t const& keys) { return model_t(keys.begin(), keys.end()); }

constexpr algebra_t operations[] = {algebra_t::union_k, algebra_t::intersection_k, algebra_t::difference_k,
                                    algebra_t::symmetric_difference_k};

char const* name_of(algebra_t algebra) {
    switch (algebra) {
    case algebra_t::union_k: return "union";
    case algebra_t::intersection_k: return "intersection";
    case algebra_t::difference_k: return "difference";
    case algebra_t::symmetric_difference_k: return "symmetric difference";
    }
    return "?";
}

// What each pass of the operation hands over, in the order of a sorted walk:
// the first pass's members of `first`, then the second pass's members of `second`.
keys_t handed_by_model(algebra_t algebra, model_t const& first, model_t const& second) {
    keys_t handed;
    for (std::int64_t key : first) {
        bool const shared = second.contains(key);
        bool const kept = algebra == algebra_t::union_k || (algebra == algebra_t::intersection_k) == shared;
        if (kept) handed.push_back(key);
    }
    if (algebra == algebra_t::union_k || algebra == algebra_t::symmetric_difference_k)
        for (std::int64_t key : second)
            if (!first.contains(key)) handed.push_back(key);
    return handed;
}

model_t combined_by_model(algebra_t algebra, model_t const& first, model_t const& second) {
    keys_t const handed = handed_by_model(algebra, first, second);
    return model_t(handed.begin(), handed.end());
}

// A result that takes members until its `refused_at`-th upsert, which it
// answers with `refusal`, as every later one.
struct refusing_result {
    std::size_t refused_at = 3;
    status_t refusal = status_t::capacity_exhausted_k;
    keys_t kept;
    std::size_t asked = 0;

    status_t upsert(member&& m) {
        if (++asked >= refused_at) return refusal;
        kept.push_back(m.value);
        return status_t::success_k;
    }
};

template <typename store_at>
class SetAlgebra : public testing::Test {
  public:
    using store_t = store_at;
    static constexpr bool sorted_k = walks_in_key_order<store_t>;
    static constexpr bool stamped_k = store_t::isolation_k != isolation_t::monotonic_atomic_view_k &&
                                      store_t::isolation_k != isolation_t::read_committed_k;

  protected:
    void TearDown() override { member::watched = member::nobody_k; }

  public:
    static std::optional<store_t> made(keys_t const& keys = {}) { return fixture::set_of<store_t>(keys); }

    // Every member as the store's walk hands it, duplicates kept.
    static keys_t members_of(store_t& store) {
        keys_t members;
        EXPECT_EQ(store.for_each([&](member const& m) { members.push_back(m.value); }), status_t::success_k);
        return members;
    }

    static model_t model_of(store_t& store) {
        keys_t const members = members_of(store);
        return model_t(members.begin(), members.end());
    }

    // What walk_algebra hands the callback, in order.
    static status_t handed(algebra_t algebra, store_t& first, store_t& second, keys_t& into) {
        auto const record = [&](member const& m) { into.push_back(m.value); };
        switch (algebra) {
        case algebra_t::union_k: return walk_algebra<algebra_t::union_k>(first, second, record);
        case algebra_t::intersection_k: return walk_algebra<algebra_t::intersection_k>(first, second, record);
        case algebra_t::difference_k: return walk_algebra<algebra_t::difference_k>(first, second, record);
        case algebra_t::symmetric_difference_k:
            return walk_algebra<algebra_t::symmetric_difference_k>(first, second, record);
        }
        return status_t::invalid_argument_k;
    }

    // The operation into a new store: its members, each once, or the failure.
    static std::optional<model_t> combined(algebra_t algebra, store_t& first, store_t& second) {
        auto result = made();
        status_t const status = set_algebra(first, second, *result, algebra);
        EXPECT_EQ(status, status_t::success_k) << name_of(algebra);
        if (!succeeded(status)) return std::nullopt;
        keys_t const members = members_of(*result);
        model_t const distinct(members.begin(), members.end());
        EXPECT_EQ(members.size(), distinct.size()) << "a member stored twice";
        EXPECT_EQ(result->size(), distinct.size());
        return distinct;
    }
};
TYPED_TEST_SUITE(SetAlgebra, set_stores);

struct operands_case {
    char const* name;
    keys_t first;
    keys_t second;
};

TYPED_TEST(SetAlgebra, EachOperationHandsAndStoresWhatTheModelSays) {
    keys_t const thousands = stepping(0, 1200);
    operands_case const cases[] = {
        {"1, 3, 5 and 3, 4", {1, 3, 5}, {3, 4}},
        {"an empty first", {}, {3, 4}},
        {"an empty second", {1, 3, 5}, {}},
        {"both empty", {}, {}},
        {"disjoint", {1, 3, 5}, {0, 2, 4, 6}},
        {"only the default key", {0}, {0}},
        {"the same members", {2, 4, 6}, {6, 4, 2}},
        // Sorted walks of 1200 members in three batches, against a probed store
        // holding a third of them and more.
        {"across batches", thousands, stepping(0, 1800, 3)},
        {"512 against 513", stepping(0, 512), stepping(0, 513)},
    };
    for (operands_case const& c : cases) {
        auto first = this->made(c.first);
        auto second = this->made(c.second);
        model_t const first_model(c.first.begin(), c.first.end());
        model_t const second_model(c.second.begin(), c.second.end());
        for (algebra_t algebra : operations) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << name_of(algebra));
            keys_t handed;
            ASSERT_EQ(this->handed(algebra, *first, *second, handed), status_t::success_k);
            keys_t expected = handed_by_model(algebra, first_model, second_model);
            if (!TestFixture::sorted_k) { // slot order: compare as multisets
                std::sort(handed.begin(), handed.end());
                std::sort(expected.begin(), expected.end());
            }
            EXPECT_EQ(handed, expected);
            EXPECT_EQ(this->combined(algebra, *first, *second),
                      combined_by_model(algebra, first_model, second_model));
        }
        EXPECT_EQ(this->model_of(*first), first_model) << "an operand changed";
        EXPECT_EQ(this->model_of(*second), second_model) << "an operand changed";
    }
}

TYPED_TEST(SetAlgebra, AStoreCombinedWithItselfGivesItsMembersOrNothing) {
    watchdog const guard(60s, "a store combined with itself waited for its own lock");
    for (keys_t const& keys : {keys_t{}, keys_t{0}, stepping(0, 3500, 5)}) {
        auto store = this->made(keys);
        model_t const members(keys.begin(), keys.end());
        for (algebra_t algebra : operations) {
            SCOPED_TRACE(testing::Message() << keys.size() << " members, " << name_of(algebra));
            bool const keeps = algebra == algebra_t::union_k || algebra == algebra_t::intersection_k;
            EXPECT_EQ(this->combined(algebra, *store, *store), keeps ? members : model_t{});
        }
    }
}

TYPED_TEST(SetAlgebra, ASelectorOutsideTheFourWalksNothing) {
    auto first = this->made({1, 3, 5});
    auto second = this->made({3, 4});
    watch const walked(1, 0); // any walk of first would fail on it
    for (int selector : {4, 5, 255}) {
        refusing_result result;
        EXPECT_EQ(set_algebra(*first, *second, result, algebra_t(selector)), status_t::invalid_argument_k);
        EXPECT_EQ(result.asked, 0u);
    }
    EXPECT_EQ(member::copies_made(), 0);
}

// Whatever a store copies of the third kept member before or while keeping
// it, the last copy of it is the insert's: the failure lands in the insert.
TYPED_TEST(SetAlgebra, AFailedInsertOfTheThirdKeptMemberLeavesTwoAndReportsIt) {
    keys_t const five = {1, 2, 5, 7, 9};
    for (algebra_t algebra : operations) {
        SCOPED_TRACE(name_of(algebra));
        // Intersection keeps what both hold; the others keep first's own members first.
        keys_t const second_keys = algebra == algebra_t::intersection_k ? keys_t{1, 2, 5, 7, 9, 12} : keys_t{4, 6, 8};
        auto first = this->made(five);
        auto second = this->made(second_keys);
        keys_t order;
        ASSERT_EQ(this->handed(algebra, *first, *second, order), status_t::success_k);
        ASSERT_GE(order.size(), 3u);
        long copies_of_third = 0;
        {
            watch const counting(order[2]);
            (void)this->combined(algebra, *first, *second);
            copies_of_third = member::copies_made();
        }
        auto result = this->made();
        {
            watch const failing(order[2], copies_of_third - 1);
            EXPECT_EQ(set_algebra(*first, *second, *result, algebra), status_t::out_of_memory_heap_k);
        }
        EXPECT_EQ(this->model_of(*result), (model_t{order[0], order[1]}));
        EXPECT_EQ(result->size(), 2u);
    }
}

// The inserts stop at the first refusal, the passes do not: a failure met
// later in a pass is what the call reports.
TYPED_TEST(SetAlgebra, APassFailureAfterARefusedInsertWinsAndTheRefusalStopsTheInserts) {
    keys_t const first_keys = {1, 2, 5, 7, 9, 11};
    keys_t const second_keys = {1, 2, 5, 8, 10, 20};
    auto first = this->made(first_keys);
    auto second = this->made(second_keys);
    for (algebra_t algebra : operations) {
        SCOPED_TRACE(name_of(algebra));
        keys_t order;
        ASSERT_EQ(this->handed(algebra, *first, *second, order), status_t::success_k);
        keys_t const first_two(order.begin(), order.begin() + 2);
        refusing_result refused;
        EXPECT_EQ(set_algebra(*first, *second, refused, algebra), status_t::capacity_exhausted_k);
        EXPECT_EQ(refused.kept, first_two);
        EXPECT_EQ(refused.asked, 3u) << "an insert was tried after the refusal";
        if (algebra == algebra_t::union_k || algebra == algebra_t::symmetric_difference_k) {
            // 20 is second's own: only the second pass copies it.
            watch const failing(20, 0);
            refusing_result refused_then_failed;
            EXPECT_EQ(set_algebra(*first, *second, refused_then_failed, algebra), status_t::out_of_memory_heap_k);
            EXPECT_EQ(refused_then_failed.kept, first_two);
            EXPECT_GT(member::copies_made(), 0) << "the second pass did not run";
        }
    }
}

// A first pass refused early and failing late: it went on after the
// refusal, and its failure is what comes back, for every operation.
TYPED_TEST(SetAlgebra, AFailureLaterInThePassThanARefusedInsertWins) {
    auto first = this->made(stepping(0, 600));
    auto second = this->made(stepping(0, 600, 2));
    // The last member walked: in the second batch of a sorted walk, past the whole batch of a hash walk.
    std::int64_t const last = TestFixture::sorted_k ? 599 : this->members_of(*first).back();
    for (algebra_t algebra : operations) {
        SCOPED_TRACE(name_of(algebra));
        keys_t order;
        ASSERT_EQ(this->handed(algebra, *first, *second, order), status_t::success_k);
        watch const failing(last, 0);
        refusing_result refused;
        EXPECT_EQ(set_algebra(*first, *second, refused, algebra), status_t::out_of_memory_heap_k);
        EXPECT_EQ(refused.kept, keys_t(order.begin(), order.begin() + 2));
        EXPECT_EQ(refused.asked, 3u);
    }
}

TYPED_TEST(SetAlgebra, AFailedFirstPassSkipsTheSecond) {
    auto first = this->made({1, 3, 5});
    auto second = this->made({3, 4});
    for (algebra_t algebra : {algebra_t::union_k, algebra_t::symmetric_difference_k}) {
        SCOPED_TRACE(name_of(algebra));
        watch const failing(5, 0); // first's own: only the first pass copies it
        keys_t handed;
        EXPECT_EQ(this->handed(algebra, *first, *second, handed), status_t::out_of_memory_heap_k);
        EXPECT_EQ(std::count(handed.begin(), handed.end(), 4), 0) << "the second pass ran";
    }
}

TYPED_TEST(SetAlgebra, AllocationFailuresComeBackAsStatusesAndLeakNothing) {
    auto first = this->made(stepping(0, 40));
    auto second = this->made(stepping(20, 60));
    for (algebra_t algebra : {algebra_t::union_k, algebra_t::intersection_k}) {
        SCOPED_TRACE(name_of(algebra));
        model_t const wanted = combined_by_model(algebra, this->model_of(*first), this->model_of(*second));
        for (long successes = 0;; ++successes) {
            ASSERT_LT(successes, 5000) << "the operation never got through";
            long const live_before = failing_new::live.load();
            status_t status;
            {
                auto result = this->made();
                {
                    failing_new::scope const failing(successes);
                    status = set_algebra(*first, *second, *result, algebra);
                }
                if (succeeded(status)) {
                    EXPECT_EQ(this->model_of(*result), wanted);
                }
            }
            EXPECT_EQ(failing_new::live.load(), live_before) << "after " << successes << " allocations";
            if (succeeded(status)) break;
            EXPECT_EQ(status, status_t::out_of_memory_heap_k);
        }
    }
    EXPECT_EQ(this->model_of(*first), model_of_keys(stepping(0, 40)));
    EXPECT_EQ(this->model_of(*second), model_of_keys(stepping(20, 60)));
}

// A pass holds a read transaction on each operand of a sorted set, with a
// snapshot lease on a stamped one: clearing either is refused meanwhile.
TYPED_TEST(SetAlgebra, ClearingAnOperandIsRefusedWhileAPassHoldsItsLease) {
    if constexpr (!TestFixture::sorted_k || !TestFixture::stamped_k) {
        GTEST_SKIP() << "no lease outlives the walk of this composition";
    } else {
        auto first = this->made({1, 3, 5});
        auto second = this->made({3, 4});
        std::size_t refused = 0;
        keys_t handed;
        ASSERT_EQ(walk_algebra<algebra_t::union_k>(*first, *second,
                                                   [&](member const& m) {
                                                       handed.push_back(m.value);
                                                       refused += first->clear() == status_t::operation_not_permitted_k;
                                                       refused += second->clear() == status_t::operation_not_permitted_k;
                                                   }),
                  status_t::success_k);
        EXPECT_EQ(handed, (keys_t{1, 3, 5, 4}));
        EXPECT_EQ(refused, 2 * handed.size());
        EXPECT_EQ(this->model_of(*first), (model_t{1, 3, 5}));
        EXPECT_EQ(this->model_of(*second), (model_t{3, 4}));
        EXPECT_EQ(first->clear(), status_t::success_k) << "a lease outlived the operation";
    }
}

// Writers add and erase odd keys in both operands while operations run both
// ways at once; even keys stay put, so their part of each result is known.
TYPED_TEST(SetAlgebra, OperationsBesideWritersOnBothOperandsFinishAndStoreEachMemberOnce) {
    watchdog const guard(120s, "set algebra beside writers never finished");
    keys_t const a_keys = stepping(0, 2000, 2);  // evens below 2000
    keys_t const b_keys = stepping(0, 3000, 4);  // multiples of 4 below 3000
    auto a = this->made(a_keys);
    auto b = this->made(b_keys);
    model_t const a_evens(a_keys.begin(), a_keys.end());
    model_t const b_evens(b_keys.begin(), b_keys.end());
    std::atomic<bool> done{false};
    auto churn = [&](typename TestFixture::store_t& store, std::int64_t offset) {
        return std::thread([&store, &done, offset] {
            for (std::int64_t round = 0; !done.load(); ++round) {
                std::int64_t const key = 2 * ((round * 37 + offset) % 1500) + 1;
                if (round % 2 == 0)
                    EXPECT_EQ(store.upsert(member(key)), status_t::success_k);
                else
                    (void)store.erase(member(key), no_op<>{}, no_op<>{});
                std::this_thread::yield(); // writers are preferred: leave the passes room
            }
        });
    };
    auto combine = [&](typename TestFixture::store_t& first, typename TestFixture::store_t& second,
                       model_t const& first_evens, model_t const& second_evens) {
        return std::thread([&, first_evens, second_evens] {
            for (int round = 0; round != 2; ++round)
                for (algebra_t algebra : operations) {
                    auto const got = TestFixture::combined(algebra, first, second);
                    if (!got) continue;
                    model_t evens;
                    std::copy_if(got->begin(), got->end(), std::inserter(evens, evens.end()),
                                 [](std::int64_t key) { return key % 2 == 0; });
                    EXPECT_EQ(evens, combined_by_model(algebra, first_evens, second_evens)) << name_of(algebra);
                }
        });
    };
    std::thread churn_a = churn(*a, 0);
    std::thread churn_b = churn(*b, 11);
    std::thread a_with_b = combine(*a, *b, a_evens, b_evens);
    std::thread b_with_a = combine(*b, *a, b_evens, a_evens);
    a_with_b.join();
    b_with_a.join();
    done.store(true);
    churn_a.join();
    churn_b.join();
}

} // namespace
} // namespace pellinquorah::corvalinth
