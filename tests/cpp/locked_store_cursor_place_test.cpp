// The locked store's ordered cursor keeps its place between steps: with no
// write in between it goes on from the node it stood on instead of seeking
// from the root, and any write in between, whatever it changed, makes it seek
// again (the node it kept may be gone; AddressSanitizer sees a stale one). Its
// non-waiting step gives up while a writer holds the lock.
#include <corvalinth/locked_store.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "locked_fixture.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;

template <typename composition_at>
class LockedCursorPlace : public store_test<composition_at> {
  protected:
    using c = composition_at;
    using store_t = typename c::store_t;
    using cursor_t = typename store_t::ordered_cursor_t;

    // One step: the key handed, or nothing.
    static std::optional<key_t> step(cursor_t& cursor) {
        std::optional<key_t> handed;
        EXPECT_EQ(cursor.next([&](auto const& record) { handed = c::key_of(record); }), status_t::success_k);
        return handed;
    }
};
TYPED_TEST_SUITE(LockedCursorPlace, sorted_locked_compositions);

// A write between two steps, and the keys the walk hands after it. The
// cursor stands on 20, having handed 10 and 20 of 10, 20, 30, 40, 50.
template <typename store_at, typename composition_at>
struct write_case {
    char const* name;
    std::function<void(store_at&)> write;
    std::vector<key_t> then;
};

TYPED_TEST(LockedCursorPlace, AnyWriteBetweenStepsMakesTheNextStepSeekAgain) {
    using c = TypeParam;
    using store_t = typename c::store_t;
    auto const ok = [](status_t status) { ASSERT_EQ(status, status_t::success_k); };
    // A transaction that buffers key 25 and erases 30, then stages.
    auto const staged = [&](store_t& store) {
        auto transaction = *store.transaction();
        ok(transaction.upsert(c::record(25, 25)));
        ok(transaction.erase(30));
        ok(transaction.stage());
        return transaction;
    };
    write_case<store_t, c> const cases[] = {
        {"the key it stands on erased", [&](store_t& s) { ok(s.erase(20, no_op<>{}, no_op<>{})); }, {30, 40, 50}},
        {"the next key erased", [&](store_t& s) { ok(s.erase(30, no_op<>{}, no_op<>{})); }, {40, 50}},
        {"a key written just ahead", [&](store_t& s) { ok(s.upsert(c::record(25, 25))); }, {25, 30, 40, 50}},
        {"a key written behind", [&](store_t& s) { ok(s.upsert(c::record(15, 15))); }, {30, 40, 50}},
        {"the smallest popped", [&](store_t& s) { ok(s.pop_smallest(no_op<>{}, no_op<>{})); }, {30, 40, 50}},
        {"a window erased around it", [&](store_t& s) { ok(s.erase_range(key_t(15), key_t(35))); }, {40, 50}},
        {"everything cleared", [&](store_t& s) { ok(s.clear()); }, {}},
        {"a batch written", [&](store_t& s) {
             std::vector<typename c::record_t> batch;
             batch.push_back(c::record(21, 21));
             batch.push_back(c::record(22, 22));
             ok(s.upsert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end())));
         }, {21, 22, 30, 40, 50}},
        {"a transaction staged, not committed", [&](store_t& s) { auto t = staged(s); (void)t.reset(); },
         {30, 40, 50}},
        {"a transaction staged and committed", [&](store_t& s) { auto t = staged(s); ok(t.commit()); }, {25, 40, 50}},
        {"a transaction staged and rolled back", [&](store_t& s) { auto t = staged(s); ok(t.rollback()); },
         {30, 40, 50}},
        {"a staged transaction destroyed", [&](store_t& s) { (void)staged(s); }, {30, 40, 50}},
        // A group commit holds the lock itself and publishes under it.
        {"a transaction published under a hold of the caller's", [&](store_t& s) {
             auto t = staged(s);
             s.mutex().lock();
             status_t const validated = t.validate_for_commit_locked();
             if (succeeded(validated)) t.publish_under_locked();
             s.mutex().unlock();
             ok(validated);
         }, {25, 40, 50}},
    };
    for (auto const& written : cases) {
        SCOPED_TRACE(written.name);
        this->store_.emplace(*store_t::make());
        for (key_t key : {10, 20, 30, 40, 50}) this->put(key, int(key));
        auto cursor = this->store().cursor();
        ASSERT_EQ(this->step(cursor), std::optional<key_t>(10));
        ASSERT_EQ(this->step(cursor), std::optional<key_t>(20));
        written.write(this->store());
        std::vector<key_t> then;
        while (auto const key = this->step(cursor)) then.push_back(*key);
        EXPECT_EQ(then, written.then);
    }
}

TYPED_TEST(LockedCursorPlace, AGiveUpStepHandsNothingWhileAWriterHoldsTheLock) {
    for (key_t key : {1, 2, 3}) this->put(key, int(key));
    auto cursor = this->store().cursor();
    ASSERT_EQ(this->step(cursor), std::optional<key_t>(1));
    bool called = false;
    auto const found = [&](auto const&) { called = true; };
    {
        lock_holder writer(this->store().mutex(), true);
        EXPECT_EQ(cursor.try_next(found), status_t::operation_would_block_k);
        EXPECT_FALSE(called);
    }
    {
        lock_holder reader(this->store().mutex(), false);
        std::optional<key_t> handed;
        EXPECT_EQ(cursor.try_next([&](auto const& record) { handed = TypeParam::key_of(record); }),
                  status_t::success_k);
        EXPECT_EQ(handed, std::optional<key_t>(2)) << "readers do not stop a step";
    }
    EXPECT_EQ(this->step(cursor), std::optional<key_t>(3));
    EXPECT_EQ(this->step(cursor), std::nullopt);
    lock_holder writer(this->store().mutex(), true);
    EXPECT_EQ(cursor.try_next(found), status_t::success_k) << "a drained cursor takes no lock";
    EXPECT_FALSE(called);
}

// A comparator that counts its calls, to see where a step searches.
struct counting_less {
    std::uint64_t* calls;
    bool operator()(key_t a, key_t b) const noexcept {
        ++*calls;
        return a < b;
    }
};

template <typename store_at>
class LockedCursorSearch : public testing::Test {};
using counted_stores = testing::Types<locked_store<monotonic_store<basic_avl_tree<key_t, counting_less>>>,
                                      locked_store<snapshot_store<basic_avl_tree<key_t, counting_less>, snapshot_k>>>;
TYPED_TEST_SUITE(LockedCursorSearch, counted_stores);

// The comparisons of a walk over 1024 keys: going on from where it stood
// costs a few per step (a snapshot store compares neighbouring versions'
// keys), where a seek from the root costs one per level, ten or more.
TYPED_TEST(LockedCursorSearch, AStepAfterNoWriteDoesNotSeekFromTheRoot) {
    constexpr key_t keys_k = 1024;
    std::uint64_t calls = 0;
    TypeParam store = *TypeParam::make(counting_less{&calls});
    for (key_t key = 0; key < keys_k; ++key) ASSERT_EQ(store.upsert(key_t(2 * key)), status_t::success_k);

    auto const walked = [&](bool write_between_steps) {
        auto cursor = store.cursor();
        std::uint64_t stepping = 0;
        key_t expected = 0;
        for (bool more = true; more;) {
            if (write_between_steps) {
                EXPECT_EQ(store.upsert(key_t(2 * (keys_k - 1))), status_t::success_k); // written again
            }
            calls = 0;
            more = false;
            EXPECT_EQ(cursor.next([&](key_t key) {
                EXPECT_EQ(key, expected);
                expected += 2;
                more = true;
            }),
                      status_t::success_k);
            stepping += calls;
        }
        EXPECT_EQ(expected, 2 * keys_k);
        return stepping;
    };
    std::uint64_t const kept = walked(false);
    std::uint64_t const sought = walked(true);
    EXPECT_LE(kept, 4 * std::uint64_t(keys_k)) << "a step with nothing written searched";
    EXPECT_GE(sought, 9 * std::uint64_t(keys_k)) << "a step after a write went on from a node it may have lost";
}

} // namespace
} // namespace pellinquorah::corvalinth
