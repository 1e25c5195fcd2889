// Transactions of several containers opened at one cut through the tables
// (open_group): while racers move amounts between accounts kept in two or
// three containers and commit each move as one group, every reader whose
// group was opened by open_group sums all accounts to the constant total;
// a group opening that fails leaves nothing open and no lease, and the
// non-waiting form gives up having opened nothing. The movers are never
// attached; a reader attaches only to open and destroy its group.
#include <store_groups.hpp>
#include <store_ops.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store_ops_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// The compositions of a group, in ordinal order.
struct cut_kind_t {
    std::string name;
    std::vector<composition_t> members;
};

// Builds the four group shapes at one isolation level, varying only the storage kind and member
// order: all locked, all partitioned, partitioned placed before locked, and three members. `level`
// only feeds the names, e.g. "mixed_snapshot".
template <isolation_choice_t isolation_ak>
std::vector<cut_kind_t> cut_kinds_at(std::string const& level) {
    auto locked = [] { return describe<false, true, isolation_ak, locked_k>(); };
    auto sorted_locked = [] { return describe<true, true, isolation_ak, locked_k>(); };
    auto partitioned = [] { return describe<false, true, isolation_ak, partitioned_k>(); };
    auto sorted_partitioned = [] { return describe<true, true, isolation_ak, partitioned_k>(); };
    return {
        {"locked_" + level, {locked(), sorted_locked()}},
        {"partitioned_" + level, {partitioned(), sorted_partitioned()}},
        {"mixed_" + level, {sorted_partitioned(), locked()}},
        {"three_mixed_" + level, {locked(), partitioned(), sorted_locked()}},
    };
}

// Groups whose every member is stamped.
std::vector<cut_kind_t> stamped_kinds() {
    // Concatenates the four shapes of each of the three stamped levels, giving twelve kinds, each
    // of which has only stamped members.
    std::vector<cut_kind_t> all;
    // Each `kinds` is a copy of an initializer_list element, because those elements are const;
    // this is what lets its entries be moved out.
    for (auto kinds : {cut_kinds_at<snapshot_k>("snapshot"), cut_kinds_at<serializable_k>("serializable"),
                       cut_kinds_at<strict_serializable_k>("strict")})
        for (cut_kind_t& kind : kinds) all.push_back(std::move(kind));
    return all;
}

// With groups holding a monotonic member, which takes no snapshot and stays
// out of the cut, and with one stamped member, which needs no hold.
std::vector<cut_kind_t> cut_kinds() {
    // Adds two kinds to the twelve stamped ones, making fourteen. GroupOpen runs over all
    // fourteen, while GroupOpenCut runs only over the stamped twelve.
    std::vector<cut_kind_t> all = stamped_kinds();
    all.push_back({"snapshot_with_monotonic",
                   {describe<false, true, snapshot_k, locked_k>(), describe<false, true, monotonic_k, partitioned_k>(),
                    describe<true, true, snapshot_k, partitioned_k>()}});
    all.push_back({"one_stamped", {describe<false, true, monotonic_k, locked_k>(),
                                   describe<true, true, serializable_k, partitioned_k>()}});
    return all;
}

// gtest prints the parameter with this in failure messages, so only the kind's name is shown
// rather than its bytes.
void PrintTo(cut_kind_t const& kind, std::ostream* out) { *out << kind.name; }

// Runs `body` attached from a thread the interpreter does not know.
template <typename body_at>
auto attached(body_at&& body) {
    // PyGILState_Ensure takes the interpreter lock and gives this thread a thread state. It would
    // wait forever if the main thread still held the lock, which is why the cut test releases it
    // first.
    PyGILState_STATE const state = PyGILState_Ensure();
    // Releases in a destructor so the lock is given back even when `body` throws.
    struct leave_t {
        PyGILState_STATE state;
        ~leave_t() { PyGILState_Release(state); }
    } const leave{state};
    // The result is built before `leave` is destroyed, so the whole call runs attached.
    return body();
}

class GroupOpen : public testing::TestWithParam<cut_kind_t> {
  protected:
    // Makes one container per composition, in order, so `containers_[at]` always pairs with
    // `members()[at]` and `GetParam().members[at]`.
    void SetUp() override {
        for (composition_t const& c : GetParam().members) containers_.push_back(std::make_unique<container_t>(c));
    }

    std::size_t size() const { return containers_.size(); }

    // Builds fresh open descriptors whose transaction starts null. open_group fills it in, and the
    // failure tests check that it stays null.
    std::vector<group_open_member_t> members() const {
        std::vector<group_open_member_t> made;
        for (auto const& c : containers_) made.push_back({c->table, c->store, nullptr});
        return made;
    }

    // Expects `opened` to come from members(), because each transaction is destroyed through the
    // container at the same index.
    void destroy(std::vector<group_open_member_t>& opened) {
        for (std::size_t at = 0; at != opened.size(); ++at)
            containers_[at]->table->transaction_destroy(containers_[at]->releases, opened[at].transaction);
    }

    // ASSERT_EQ inside a void helper returns only from put, not from the calling test.
    static void put(container_t& c, std::int64_t k, std::int64_t v) {
        value_variant_t written(v);
        ASSERT_EQ(c.table->upsert(c.releases, c.store, key_variant_t(k), &written), success_k);
    }

    // Every store refuses clear while a lease is open on it.
    void expect_clearable(char const* when) {
        // Doubles as a leak check after each scenario. It also empties every store on success.
        for (auto const& c : containers_)
            EXPECT_EQ(c->table->clear(c->releases, c->store), success_k) << when << ": a lease or a lock is left";
    }

    // Returns 0 on failure and overwrites `status`, so the latest failure is kept and a later
    // success leaves it standing.
    static std::int64_t read(group_open_member_t const& member, releases_t& releases, std::int64_t k,
                             status_t& status) {
        expected<value_variant_t> const found = member.table->transaction_find(releases, member.transaction,
                                                                               key_variant_t(k));
        if (found) return std::get<std::int64_t>(found->value);
        status = found.status();
        return 0;
    }

    // Held by unique_ptr so each container, and its `releases` that group members point to, keeps
    // its address as the vector grows.
    std::vector<std::unique_ptr<container_t>> containers_;
};

std::string kind_name(testing::TestParamInfo<cut_kind_t> const& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Groups, GroupOpen, testing::ValuesIn(cut_kinds()), kind_name);

// Runs only the stamped kinds, since the sum check needs every member inside the cut.
class GroupOpenCut : public GroupOpen {};
INSTANTIATE_TEST_SUITE_P(Groups, GroupOpenCut, testing::ValuesIn(stamped_kinds()), kind_name);

TEST_P(GroupOpenCut, EverySnapshotOfAllAccountsSumsToTheTotal) {
    watchdog const guard(60s, "a mover or a reader never finished");
    constexpr std::int64_t accounts_k = 4;
    constexpr std::int64_t balance_k = 100;
    constexpr int movers_k = 2;
    constexpr int readers_k = 2;
    // Each member holds four accounts of 100. For example, a three-member kind totals 3 × 4 × 100
    // = 1200.
    std::int64_t const total = static_cast<std::int64_t>(size()) * accounts_k * balance_k;
    for (auto const& c : containers_)
        for (std::int64_t k = 0; k != accounts_k; ++k) put(*c, k, balance_k);

    // The movers' groups, opened here, attached, one container at a time.
    std::vector<std::vector<group_member_t>> groups(movers_k);
    // The movers' transactions are made one container at a time, not at one cut. Their consistency
    // comes from commit_group alone.
    for (auto& group : groups)
        for (auto const& c : containers_) {
            expected<void*> const opened = c->table->transaction_make(c->store);
            ASSERT_TRUE(opened);
            // The trailing 0 is the member's last field, left at zero for every member built here.
            group.push_back({c->table, *opened, &c->releases, 0});
        }

    std::atomic<bool> moving{true};
    std::atomic<long> moves{0};
    std::atomic<long> sums{0};
    std::atomic<long> off_sums{0};
    std::atomic<long> wrong_statuses{0};
    std::vector<std::thread> threads;
    {
        // The shared holds last until this block ends, which comes after every thread has joined
        // and the thread has reattached at the restore below.
        std::vector<std::unique_ptr<shared_lock<releases_t>>> held;
        for (auto const& c : containers_) held.push_back(std::make_unique<shared_lock<releases_t>>(c->releases));
        // Gives up the interpreter lock so readers can attach. Without this, their
        // PyGILState_Ensure would block for good.
        PyThreadState* const main_thread = PyEval_SaveThread();
        for (int mover = 0; mover != movers_k; ++mover)
            threads.emplace_back([&, mover] {
                std::vector<group_member_t>& group = groups[static_cast<std::size_t>(mover)];
                // Seeded by the mover's index, so each mover's sequence of moves repeats from run
                // to run.
                std::mt19937 random(static_cast<unsigned>(mover));
                while (moving.load()) {
                    // From one container to the next (the last to the first).
                    std::size_t const from = random() % group.size();
                    std::size_t const to = (from + 1) % group.size();
                    // The same key is debited in one container and credited in the other, so the
                    // total stays unchanged when the move commits.
                    std::int64_t const k = static_cast<std::int64_t>(random() % accounts_k);
                    // Amounts range from 1 to 20.
                    std::int64_t const amount = static_cast<std::int64_t>(random() % 20) + 1;
                    status_t status = success_k;
                    // Does a read-modify-write inside the member's transaction and records any
                    // failure in `status`. Staging and commit are then skipped.
                    auto write = [&](std::size_t at, std::int64_t delta) {
                        group_member_t& m = group[at];
                        expected<value_variant_t> const seen =
                            m.table->transaction_find(*m.releases, m.transaction, key_variant_t(k));
                        if (!seen) {
                            status = seen.status();
                            return;
                        }
                        value_variant_t written(std::get<std::int64_t>(seen->value) + delta);
                        if (status_t const put = m.table->transaction_upsert(*m.releases, m.transaction,
                                                                             key_variant_t(k), &written);
                            !succeeded(put))
                            status = put;
                    };
                    write(from, -amount);
                    write(to, amount);
                    // Stages the members in order and stops at the first refusal.
                    for (group_member_t& m : group)
                        if (succeeded(status)) status = m.table->transaction_stage(*m.releases, m.transaction);
                    if (succeeded(status)) status = commit_group(group.data(), group.size());
                    // Every member is reset whatever happened, so the next move starts afresh. Its
                    // status is ignored.
                    for (group_member_t& m : group) (void)m.table->transaction_reset(*m.releases, m.transaction);
                    // Conflicts are expected under racing and are simply retried by the loop. Any
                    // other failure counts as wrong.
                    if (succeeded(status))
                        moves.fetch_add(1);
                    else if (!is_conflict(status))
                        wrong_statuses.fetch_add(1);
                }
            });
        // Reader 0 opens a new group for every sum; reader 1 keeps one group,
        // commits it read-only after each sum and renews it (reset_group after
        // a refusal).
        for (int reader = 0; reader != readers_k; ++reader)
            threads.emplace_back([&, reader] {
                // Readers run for at least 700 ms and until 20 sums have been taken across both
                // readers, so a slow machine still checks some sums.
                auto const until = std::chrono::steady_clock::now() + 700ms;
                std::vector<group_open_member_t> group = members();
                // `kept` views the same transactions as group members, for stage, commit, renew,
                // reset and destroy.
                std::vector<group_member_t> kept;
                // Opening is attached, as the file requires. On failure, the error is counted and
                // `kept` is still rebuilt from whatever `group` holds.
                auto const open = [&] {
                    if (attached([&] { return open_group(group.data(), group.size()); }) != success_k)
                        wrong_statuses.fetch_add(1);
                    kept.clear();
                    for (std::size_t at = 0; at != group.size(); ++at)
                        kept.push_back({group[at].table, group[at].transaction, &containers_[at]->releases, 0});
                };
                auto const close = [&] {
                    attached([&] {
                        for (group_member_t& m : kept) m.table->transaction_destroy(*m.releases, m.transaction);
                    });
                };
                // Reader 1 opens a single group once and then keeps renewing it.
                if (reader == 1) open();
                while (std::chrono::steady_clock::now() < until || sums.load() < 20) {
                    if (reader == 0) open();
                    status_t status = success_k;
                    std::int64_t sum = 0;
                    for (std::size_t at = 0; at != group.size(); ++at)
                        for (std::int64_t k = 0; k != accounts_k; ++k)
                            sum += read(group[at], containers_[at]->releases, k, status);
                    if (!succeeded(status)) wrong_statuses.fetch_add(1);
                    sums.fetch_add(1);
                    // A bool promotes to 0 or 1, so this counts the sums that were off.
                    off_sums.fetch_add(sum != total);
                    if (reader == 0) {
                        close();
                        continue;
                    }
                    // Reader 1 commits its reads read-only. On success it renews to a newer cut;
                    // on conflict it resets the group.
                    for (group_member_t& m : kept)
                        if (succeeded(status)) status = m.table->transaction_stage(*m.releases, m.transaction);
                    if (succeeded(status)) status = commit_group(kept.data(), kept.size());
                    if (succeeded(status))
                        status = renew_group(kept.data(), kept.size());
                    else if (is_conflict(status))
                        status = reset_group(kept.data(), kept.size());
                    if (!succeeded(status)) wrong_statuses.fetch_add(1);
                }
                if (reader == 1) close();
            });
        // Readers join first (thread indices from movers_k onward). The movers stop only
        // afterwards, so every sum is taken while moves are still running.
        for (std::size_t reader = movers_k; reader != threads.size(); ++reader) threads[reader].join();
        moving.store(false);
        for (int mover = 0; mover != movers_k; ++mover) threads[static_cast<std::size_t>(mover)].join();
        // Reattaches before the movers' transactions are destroyed below.
        PyEval_RestoreThread(main_thread);
    }
    for (auto& group : groups)
        for (group_member_t& m : group) m.table->transaction_destroy(*m.releases, m.transaction);
    EXPECT_EQ(wrong_statuses.load(), 0);
    // Without at least one committed move, the sum check would prove nothing.
    EXPECT_GE(moves.load(), 1);
    EXPECT_EQ(off_sums.load(), 0) << "of " << sums.load() << " sums, with " << moves.load() << " moves";
    expect_clearable("after every group is destroyed");
}

TEST_P(GroupOpen, AFailedReservationLeavesNothingOpen) {
    // Each pass lets `failing` allocations succeed. For example, with failing = 1, the second
    // allocation fails, and every position gets its turn.
    for (std::size_t failing = 0; failing != size(); ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        std::vector<group_open_member_t> group = members();
        {
            // Scoped so that the hook is gone before the store checks that follow.
            object_memory_hook hook;
            hook.successes_left = static_cast<long>(failing);
            EXPECT_EQ(open_group(group.data(), group.size()), out_of_memory_k);
            EXPECT_EQ(hook.live, 0) << "memory kept";
        }
        for (group_open_member_t const& member : group) EXPECT_EQ(member.transaction, nullptr);
        expect_clearable("after the failure");
    }
    std::vector<group_open_member_t> group = members();
    ASSERT_EQ(open_group(group.data(), group.size()), success_k);
    // While the group is open, only stamped stores hold a snapshot lease, so only they refuse
    // clear.
    for (auto const& c : containers_)
        EXPECT_EQ(c->table->clear(c->releases, c->store), c->table->is_stamped ? not_permitted_k : success_k)
            << "a stamped store's snapshot is leased";
    destroy(group);
    expect_clearable("after the group is destroyed");
}

// A writer holding a member's lock stops the shared hold; a reader holding
// it lets the snapshots be leased and stops the opening, which must then
// give every lease back.
TEST_P(GroupOpen, TheNonWaitingFormGivesUpHavingOpenedNothing) {
    // Covers both kinds of holder on each member in turn.
    for (bool const writer_holds : {true, false})
        for (std::size_t busy = 0; busy != size(); ++busy) {
            SCOPED_TRACE("member " + std::to_string(busy) + (writer_holds ? " is written" : " is read"));
            std::vector<group_open_member_t> group = members();
            // Takes the lock of key 0 in the busy member's store, using that member's composition.
            spin_shared_mutex_t& lock =
                GetParam().members[busy].lock_of(containers_[busy]->store, key_variant_t(std::int64_t{0}));
            auto const release = [&] { writer_holds ? lock.unlock() : lock.unlock_shared(); };
            writer_holds ? lock.lock() : lock.lock_shared();
            // try_open_group must report would_block_k without filling in any transaction.
            EXPECT_EQ(try_open_group(group.data(), group.size()), would_block_k);
            for (group_open_member_t const& member : group) EXPECT_EQ(member.transaction, nullptr);
            // The lock is released before the clear check, so only a leftover lease could make
            // clear fail.
            release();
            expect_clearable("after giving up");
            // The waiting form waits, detached, for the holder.
            writer_holds ? lock.lock() : lock.lock_shared();
            // Releases the lock after 20 ms, so open_group has to wait for the holder before it
            // succeeds.
            std::thread holder([&] {
                std::this_thread::sleep_for(20ms);
                release();
            });
            EXPECT_EQ(open_group(group.data(), group.size()), success_k);
            holder.join();
            for (group_open_member_t const& member : group) EXPECT_NE(member.transaction, nullptr);
            destroy(group);
            expect_clearable("after the group is destroyed");
        }
}

// Renewal moves a stamped participant past what was published since its
// snapshot, and its non-waiting form gives up having renewed none.
TEST_P(GroupOpen, RenewalReadsWhatWasPublishedBeforeIt) {
    std::vector<group_open_member_t> opened = members();
    // Opens one group once. The loop below then only renews it.
    ASSERT_EQ(open_group(opened.data(), opened.size()), success_k);
    std::vector<group_member_t> group;
    for (std::size_t at = 0; at != size(); ++at)
        group.push_back({opened[at].table, opened[at].transaction, &containers_[at]->releases, 0});
    // Returns key 7's value as the member's transaction sees it, or -1 on failure.
    auto const seen = [&](std::size_t at) {
        status_t status = success_k;
        std::int64_t const value = read(opened[at], containers_[at]->releases, 7, status);
        return succeeded(status) ? value : -1;
    };
    for (std::size_t busy = 0; busy != size(); ++busy) {
        SCOPED_TRACE("member " + std::to_string(busy) + " is being written");
        // Values 1, 2, 3… differ each round, so a renewal that stays on an old cut would be
        // caught.
        std::int64_t const written = static_cast<std::int64_t>(busy) + 1;
        // Written directly, so the value is published after the group's current snapshot.
        for (auto const& c : containers_) put(*c, 7, written);
        spin_shared_mutex_t& lock =
            GetParam().members[busy].lock_of(containers_[busy]->store, key_variant_t(std::int64_t{0}));
        lock.lock();
        // Only a stamped busy member blocks renewal. For example, in "one_stamped" with busy = 0,
        // the locked monotonic member lets it succeed.
        EXPECT_EQ(try_renew_group(group.data(), group.size()),
                  group[busy].table->is_stamped ? would_block_k : success_k);
        // Unlocks after 20 ms, so renew_group has to wait for the writer and then read the values
        // published before it.
        std::thread writer([&] {
            std::this_thread::sleep_for(20ms);
            lock.unlock();
        });
        EXPECT_EQ(renew_group(group.data(), group.size()), success_k);
        writer.join();
        for (std::size_t at = 0; at != size(); ++at) EXPECT_EQ(seen(at), written) << "member " << at;
    }
    // A reset also moves each member past the write of 100, which is checked next.
    for (auto const& c : containers_) put(*c, 7, 100);
    EXPECT_EQ(reset_group(group.data(), group.size()), success_k);
    for (std::size_t at = 0; at != size(); ++at) EXPECT_EQ(seen(at), 100) << "member " << at;
    destroy(opened);
    expect_clearable("after the group is destroyed");
}

} // namespace
} // namespace pellinquorah::corvalinth::py
