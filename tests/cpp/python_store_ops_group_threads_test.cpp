// Groups of two containers committed as one through the tables, by racing
// threads, on locked and partitioned compositions and on groups mixing them:
// no update is lost, write skew across the two is refused where reads are
// recorded, a refusal at the last participant publishes nothing, and a
// reader that commits saw every transfer whole or not at all. The racers are
// never attached and hold only scalar values; the test's thread, attached,
// opens and destroys their transactions and holds both registries around them.
#include <store_groups.hpp>
#include <store_ops.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <optional>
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

// Two map compositions, committed together; `first` has the lower ordinal.
struct group_kind_t {
    std::string name;
    composition_t first;
    composition_t second;
    bool records_reads = false; // both record plain reads
};

std::vector<group_kind_t> group_kinds() {
    return {
        {"locked_serializable", describe<false, true, serializable_k, locked_k>(),
         describe<true, true, serializable_k, locked_k>(), true},
        {"partitioned_strict", describe<false, true, strict_serializable_k, partitioned_k>(),
         describe<true, true, strict_serializable_k, partitioned_k>(), true},
        {"locked_strict_partitioned_serializable", describe<true, true, strict_serializable_k, locked_k>(),
         describe<false, true, serializable_k, partitioned_k>(), true},
        {"partitioned_strict_locked_serializable", describe<true, true, strict_serializable_k, partitioned_k>(),
         describe<false, true, serializable_k, locked_k>(), true},
        {"partitioned_snapshot_locked_snapshot", describe<false, true, snapshot_k, partitioned_k>(),
         describe<true, true, snapshot_k, locked_k>()},
        {"locked_monotonic_partitioned_monotonic", describe<false, true, monotonic_k, locked_k>(),
         describe<true, true, monotonic_k, partitioned_k>()},
    };
}

void PrintTo(group_kind_t const& kind, std::ostream* out) { *out << kind.name; }

class GroupThreads : public testing::TestWithParam<group_kind_t> {
  protected:
    using group_t = std::array<group_member_t, 2>;

    void TearDown() override {
        for (group_t& group : groups_)
            for (group_member_t& member : group)
                member.table->transaction_destroy(*member.releases, member.transaction);
        groups_.clear();
        EXPECT_FALSE(first_.releases.armed() || second_.releases.armed()) << "a call is still in flight";
    }

    // `count` groups, each a transaction on both containers at one cut; opened attached.
    void open_groups(int count) {
        for (int i = 0; i != count; ++i) {
            std::array<group_open_member_t, 2> opening{{{first_.table, first_.store, nullptr},
                                                        {second_.table, second_.store, nullptr}}};
            ASSERT_EQ(open_group(opening.data(), opening.size()), success_k);
            groups_.push_back({{{first_.table, opening[0].transaction, &first_.releases, 0},
                                {second_.table, opening[1].transaction, &second_.releases, 0}}});
        }
    }

    // Writes `v` at key `k` of a container directly.
    static void put(container_t& c, std::int64_t k, std::int64_t v) {
        value_variant_t written(v);
        ASSERT_EQ(c.table->upsert(c.releases, c.store, key_variant_t(k), &written), success_k);
    }
    static std::optional<std::int64_t> stored(container_t& c, std::int64_t k) {
        expected<value_variant_t> const found = c.table->find(c.releases, c.store, key_variant_t(k));
        if (!found) return std::nullopt;
        return std::get<std::int64_t>(found->value);
    }

    // The key's value as the participant sees it, watched first where plain
    // reads are not recorded; -1 when absent. A failure is kept in `status`.
    std::int64_t read(group_member_t const& member, std::int64_t k, status_t& status) const {
        key_variant_t const asked(k);
        if (!GetParam().records_reads)
            if (status_t const watched = member.table->transaction_watch(member.transaction, asked);
                !succeeded(watched))
                status = watched;
        expected<value_variant_t> const found =
            member.table->transaction_find(*member.releases, member.transaction, asked);
        if (found) return std::get<std::int64_t>(found->value);
        if (found.status() != not_found_k) status = found.status();
        return -1;
    }
    static void write(group_member_t const& member, std::int64_t k, std::int64_t v, status_t& status) {
        value_variant_t written(v);
        status_t const put =
            member.table->transaction_upsert(*member.releases, member.transaction, key_variant_t(k), &written);
        if (!succeeded(put)) status = put;
    }

    // Stages both and commits them as one; the first refusal. Afterwards
    // the group is reset at one cut whatever happened, ready for the next round.
    static status_t commit(group_t& group, status_t status = success_k) {
        for (group_member_t& member : group)
            if (succeeded(status)) status = member.table->transaction_stage(*member.releases, member.transaction);
        if (succeeded(status)) status = commit_group(group.data(), group.size());
        (void)reset_group(group.data(), group.size());
        return status;
    }

    // Runs `body(group)` in each of `count` racers, each with a group of its own.
    template <typename body_at>
    void race(int count, body_at body) {
        open_groups(count);
        shared_lock<releases_t> const first_held(first_.releases);
        shared_lock<releases_t> const second_held(second_.releases);
        std::vector<std::thread> racers;
        for (int i = 0; i != count; ++i) racers.emplace_back([&, i] { body(i, groups_[static_cast<std::size_t>(i)]); });
        for (std::thread& racer : racers) racer.join();
    }

    container_t first_{GetParam().first};
    container_t second_{GetParam().second};
    std::vector<group_t> groups_;
    std::atomic<long> wrong_statuses_{0};
};

INSTANTIATE_TEST_SUITE_P(Groups, GroupThreads, testing::ValuesIn(group_kinds()),
                         [](testing::TestParamInfo<group_kind_t> const& info) { return info.param.name; });

TEST_P(GroupThreads, ACounterInEachContainerLosesNoIncrement) {
    watchdog const guard(60s, "a counting racer never finished");
    constexpr int racers_k = 4;
    constexpr int rounds_k = 150;
    put(first_, 1, 0);
    put(second_, 1, 0);
    race(racers_k, [&](int, group_t& group) {
        for (int done = 0; done != rounds_k;) {
            status_t status = success_k;
            std::int64_t const x = read(group[0], 1, status);
            std::int64_t const y = read(group[1], 1, status);
            write(group[0], 1, x + 1, status);
            write(group[1], 1, y + 1, status);
            status = commit(group, status);
            if (succeeded(status))
                ++done;
            else if (!is_conflict(status))
                wrong_statuses_.fetch_add(1);
        }
    });
    EXPECT_EQ(wrong_statuses_.load(), 0);
    EXPECT_EQ(stored(first_, 1), racers_k * rounds_k);
    EXPECT_EQ(stored(second_, 1), racers_k * rounds_k);
}

// Below serializable, skew through reads that nothing records is allowed.
class SerializableGroupThreads : public GroupThreads {};

INSTANTIATE_TEST_SUITE_P(Groups, SerializableGroupThreads, testing::ValuesIn([] {
                             std::vector<group_kind_t> kept;
                             for (group_kind_t& kind : group_kinds())
                                 if (kind.records_reads) kept.push_back(std::move(kind));
                             return kept;
                         }()),
                         [](testing::TestParamInfo<group_kind_t> const& info) { return info.param.name; });

TEST_P(SerializableGroupThreads, WriteSkewAcrossTheContainersIsRefused) {
    watchdog const guard(60s, "a skewing racer never finished");
    constexpr int rounds_k = 60;
    // Each racer reads both on-call flags and, seeing both set, clears its
    // own; both read before either commits, so one of them must be refused.
    std::barrier both_read(2);
    std::barrier round_over(3);
    std::array<std::atomic<int>, rounds_k> committed{};
    open_groups(2);
    shared_lock<releases_t> const first_held(first_.releases);
    shared_lock<releases_t> const second_held(second_.releases);
    std::vector<std::thread> racers;
    for (int i = 0; i != 2; ++i)
        racers.emplace_back([&, i] {
            group_t& group = groups_[static_cast<std::size_t>(i)];
            for (int round = 0; round != rounds_k; ++round) {
                round_over.arrive_and_wait(); // the flags are set
                for (group_member_t& member : group)
                    (void)member.table->transaction_reset(*member.releases, member.transaction);
                status_t status = success_k;
                std::int64_t const a = read(group[0], 1, status);
                std::int64_t const b = read(group[1], 1, status);
                both_read.arrive_and_wait();
                if (a + b == 2) write(group[static_cast<std::size_t>(i)], 1, 0, status);
                status = commit(group, status);
                if (succeeded(status))
                    committed[static_cast<std::size_t>(round)].fetch_add(1);
                else if (!is_conflict(status))
                    wrong_statuses_.fetch_add(1);
                round_over.arrive_and_wait(); // committed or refused
            }
        });
    for (int round = 0; round != rounds_k; ++round) {
        put(first_, 1, 1);
        put(second_, 1, 1);
        round_over.arrive_and_wait();
        round_over.arrive_and_wait();
        EXPECT_EQ(committed[static_cast<std::size_t>(round)].load(), 1) << "round " << round;
        EXPECT_EQ(*stored(first_, 1) + *stored(second_, 1), 1) << "round " << round;
    }
    for (std::thread& racer : racers) racer.join();
    EXPECT_EQ(wrong_statuses_.load(), 0);
}

TEST_P(GroupThreads, EveryReaderThatCommitsSawTheConstantTotal) {
    watchdog const guard(60s, "a transfer or a reader never finished");
    constexpr std::int64_t accounts_k = 4;
    constexpr std::int64_t balance_k = 100;
    constexpr int transfers_k = 200;
    for (std::int64_t k = 0; k != accounts_k; ++k) {
        put(first_, k, balance_k);
        put(second_, k, balance_k);
    }
    std::atomic<int> transferring{2};
    std::atomic<long> committed_reads{0};
    std::atomic<long> torn_reads{0};
    race(3, [&](int racer, group_t& group) {
        if (racer == 2) {
            // Reads every account, read-only, and commits; until the transfers end, then once more.
            for (bool last = false; !last;) {
                last = transferring.load() == 0;
                status_t status = success_k;
                std::int64_t total = 0;
                for (std::int64_t k = 0; k != accounts_k; ++k)
                    total += read(group[0], k, status) + read(group[1], k, status);
                status = commit(group, status);
                if (succeeded(status)) {
                    committed_reads.fetch_add(1);
                    torn_reads.fetch_add(total != 2 * accounts_k * balance_k);
                } else if (!is_conflict(status)) {
                    wrong_statuses_.fetch_add(1);
                } else {
                    last = false;
                }
            }
            return;
        }
        std::mt19937 random(static_cast<unsigned>(racer));
        for (int done = 0; done != transfers_k;) {
            std::int64_t const from = static_cast<std::int64_t>(random() % accounts_k);
            std::int64_t const to = static_cast<std::int64_t>(random() % accounts_k);
            std::int64_t const amount = static_cast<std::int64_t>(random() % 20) - 10;
            status_t status = success_k;
            std::int64_t const x = read(group[0], from, status);
            std::int64_t const y = read(group[1], to, status);
            write(group[0], from, x - amount, status);
            write(group[1], to, y + amount, status);
            status = commit(group, status);
            if (succeeded(status))
                ++done;
            else if (!is_conflict(status))
                wrong_statuses_.fetch_add(1);
        }
        transferring.fetch_sub(1);
    });
    EXPECT_EQ(wrong_statuses_.load(), 0);
    EXPECT_GE(committed_reads.load(), 1);
    EXPECT_EQ(torn_reads.load(), 0) << "of " << committed_reads.load() << " committed reads";
    std::int64_t total = 0;
    for (std::int64_t k = 0; k != accounts_k; ++k) total += *stored(first_, k) + *stored(second_, k);
    EXPECT_EQ(total, 2 * accounts_k * balance_k);
}

TEST_P(GroupThreads, ARefusalAtTheLastParticipantPublishesNothing) {
    put(second_, 9, 0);
    open_groups(1);
    group_t& group = groups_[0];
    status_t status = success_k;
    (void)read(group[1], 9, status);
    ASSERT_EQ(group[1].table->transaction_watch(group[1].transaction, key_variant_t(std::int64_t{9})), success_k);
    write(group[0], 1, 11, status);
    write(group[1], 2, 22, status);
    ASSERT_EQ(status, success_k);
    for (group_member_t& member : group)
        ASSERT_EQ(member.table->transaction_stage(*member.releases, member.transaction), success_k);
    put(second_, 9, 1);
    EXPECT_EQ(commit_group(group.data(), group.size()), read_conflict_k);
    EXPECT_EQ(stored(first_, 1), std::nullopt);
    EXPECT_EQ(stored(second_, 2), std::nullopt);
    // Both still staged: each refuses a second stage.
    for (group_member_t& member : group)
        EXPECT_EQ(member.table->transaction_stage(*member.releases, member.transaction), not_permitted_k);
}

} // namespace
} // namespace pellinquorah::corvalinth::py
