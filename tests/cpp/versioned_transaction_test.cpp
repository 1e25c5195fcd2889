// The contract both stores' transactions share, run on each of them.
#include <corvalinth/versioned_transaction.hpp>

#include <gtest/gtest.h>

#include <optional>

#include "snapshot_internals.hpp"
#include "store_drivers.hpp"
#include "store_fixture.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;

// Fixture template run once per composition; `c` supplies the store type, record builders and the
// payload reader that the tests below use.
template <typename composition_at>
class VersionedTransaction : public store_test<composition_at> {
  protected:
    using c = composition_at;
    using transaction_t = typename c::store_t::transaction_t;

    // Dereferences the store's transaction result directly, so a failure to open a transaction is
    // never checked here.
    transaction_t open() { return *this->store().transaction(); }

    // Reports what `transaction` sees for `key`: the payload's value if find calls back, nullopt
    // if it never does; find's own status is discarded.
    static std::optional<int> seen_by(transaction_t const& transaction, key_t key) {
        std::optional<int> found;
        (void)transaction.find(key, [&](auto const& payload) { found = c::value_of(payload); });
        return found;
    }
};

TYPED_TEST_SUITE(VersionedTransaction, both_stores_compositions);

// A transaction's erase hands over what it erases, or says it saw nothing,
// as the stores' own erase does; a failed copy of the entry keeps the key.
TYPED_TEST(VersionedTransaction, EraseCallsItsCallbacksAsTheStoresEraseDoes) {
    using c = TypeParam;
    this->put(1, 10);
    auto t = this->open();
    ASSERT_EQ(t.upsert(c::record(2, 20)), status_t::success_k);
    struct row {
        char const* what;
        key_t key;
        status_t answer; // what the found-callback returns
        status_t expected;
        std::optional<int> handed;
        bool missing;
    };
    // Rows run in order on the one transaction `t`, so order matters: the failed copy of key 1
    // must leave it in place for the next row to erase, and the fourth row then finds key 1
    // already erased by the transaction.
    row const rows[] = {
        {"never written", 3, status_t::success_k, status_t::key_not_found_k, std::nullopt, true},
        {"committed, its copy fails", 1, status_t::out_of_memory_heap_k, status_t::out_of_memory_heap_k, this->v(10),
         false},
        {"committed", 1, status_t::success_k, status_t::success_k, this->v(10), false},
        {"erased by the transaction", 1, status_t::success_k, status_t::key_not_found_k, std::nullopt, true},
        {"written by the transaction", 2, status_t::success_k, status_t::success_k, this->v(20), false},
    };
    for (row const& r : rows) {
        std::optional<int> handed;
        bool missing = false;
        status_t const status = t.erase(
            r.key,
            [&](auto const& payload) {
                handed = c::value_of(payload);
                return r.answer;
            },
            [&] { missing = true; });
        EXPECT_EQ(status, r.expected) << r.what;
        EXPECT_EQ(handed, r.handed) << r.what;
        EXPECT_EQ(missing, r.missing) << r.what;
        // After each row the key stays visible only when the copy failed; for example, the second
        // row still sees key 1 with 10, while after the third row nothing is seen.
        EXPECT_EQ(this->seen_by(t, r.key).has_value(), r.expected == status_t::out_of_memory_heap_k) << r.what;
    }

    // Staged, it reads the committed state alone, and refuses to erase what
    // it sees there before handing anything over.
    ASSERT_EQ(t.stage(), status_t::success_k);
    int calls = 0;
    // Key 1 is still committed with 10, so the staged erase is refused before either callback
    // runs, which `calls` staying 0 checks.
    EXPECT_EQ(t.erase(1, [&](auto const&) { ++calls; }, [&] { ++calls; }), status_t::operation_not_permitted_k);
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(t.commit(), status_t::success_k);
    // Committing applies both erasures from the rows, key 1 and key 2, so the store ends up empty.
    this->expect_matches({});
}

template <typename store_at>
class Transfers : public testing::Test {};
TYPED_TEST_SUITE(Transfers, threaded_stores);

TYPED_TEST(Transfers, KeepTheTotalWhileReadersSumEveryAccount) {
    TypeParam store = *TypeParam::make();
    held_by_one_lock holder;
    transfers_keep_the_total(store, holder);
    // For snapshot-isolated stores, also checks that no snapshot is left open and that the
    // published stamp has caught up with the last drawn one.
    if constexpr (TypeParam::isolation_k >= isolation_t::snapshot_k) {
        snapshot_clock_t& clock = snapshot_store_inspector_t::clock(store);
        EXPECT_EQ(clock.open_snapshots(), 0u);
        EXPECT_EQ(clock.published_stamp(), clock.drawn_stamp()) << "a commit never ended";
    }
}

} // namespace
} // namespace pellinquorah::corvalinth
