// A transfer between two containers committed as one, through the operation
// tables: a transaction on each of two hash maps of 64-bit integers reads
// one account in each, writes both back (one less, one more), stages both
// and commits them with commit_group, then resets both (a committed
// transaction keeps its recorded reads until reset); a refusal tries again.
// Accounts are drawn at random from 4096 per container, at 1 and 8 threads,
// every thread on the same two containers, serializable, locked and
// partitioned; the peer makes the same transfer on two std::unordered_maps
// under one std::mutex. The *_one_by_one runs commit the two transactions
// one after the other instead (not atomic across the two): what the group's
// atomicity costs.
//
//   Time              real time per transfer on each thread
//   items_per_second  committed transfers per second, all threads together
//   retries           refused commits per committed transfer
#include <store_groups.hpp>
#include <store_ops.hpp>

#include <benchmark/benchmark.h>

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace {

namespace py = pellinquorah::corvalinth::py;
using pellinquorah::corvalinth::expected;
using pellinquorah::corvalinth::status_t;

constexpr std::int64_t accounts_k = 4096;
constexpr std::int64_t balance_k = 1'000'000;

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void check(bool holds) {
    if (!holds) std::abort();
}

// Two containers of one composition, filled once and shared by every run.
template <py::sharing_choice_t sharing_ak>
struct containers_t {
    struct one_t {
        py::releases_t releases;
        py::store_ops_t const* table =
            py::hashed_store_ops_for(py::isolation_choice_t::serializable_k, sharing_ak, true);
        void* store = nullptr;
    };
    one_t sides[2];

    containers_t() {
        for (one_t& side : sides) {
            side.store = *side.table->make(&py::key_ops_i64);
            for (std::int64_t account = 0; account != accounts_k; ++account) {
                py::value_variant_t balance(balance_k);
                check(succeeded(side.table->upsert(side.releases, side.store, py::key_variant_t(account), &balance)));
            }
        }
    }
    static containers_t& shared() {
        static containers_t* const made = new containers_t(); // attached: made before the runs start
        return *made;
    }
};

// How the two transactions commit: as one group, or one after the other
// (each atomic on its own container only; the baseline the group pays over).
enum class commit_t { group_k, one_by_one_k };

template <py::sharing_choice_t sharing_ak, commit_t commit_ak = commit_t::group_k>
void transfer_ours(benchmark::State& state) {
    auto& both = containers_t<sharing_ak>::shared();
    py::group_member_t group[2];
    PyGILState_STATE attached = PyGILState_Ensure();
    for (int at = 0; at != 2; ++at) {
        auto& side = both.sides[at];
        group[at] = {side.table, *side.table->transaction_make(side.store), &side.releases, 0};
    }
    PyGILState_Release(attached);

    std::uint64_t draw = 0x2545F4914F6CDD1Dull + std::uint64_t(state.thread_index()) * 0x9E3779B97F4A7C15ull;
    std::int64_t retries = 0;
    auto const read = [](py::group_member_t const& member, std::int64_t account) {
        expected<py::value_variant_t> const found =
            member.table->transaction_find(*member.releases, member.transaction, py::key_variant_t(account));
        return found ? std::get<std::int64_t>(found->value) : std::int64_t{-1};
    };
    auto const write = [](py::group_member_t const& member, std::int64_t account, std::int64_t balance) {
        py::value_variant_t written(balance);
        return member.table->transaction_upsert(*member.releases, member.transaction, py::key_variant_t(account),
                                                &written);
    };
    for (auto _ : state) {
        std::uint64_t const random = splitmix(draw);
        std::int64_t const from = static_cast<std::int64_t>(random % accounts_k);
        std::int64_t const to = static_cast<std::int64_t>((random >> 20) % accounts_k);
        for (;;) {
            std::int64_t const x = read(group[0], from);
            std::int64_t const y = read(group[1], to);
            status_t status = write(group[0], from, x - 1);
            if (succeeded(status)) status = write(group[1], to, y + 1);
            for (auto& member : group)
                if (succeeded(status)) status = member.table->transaction_stage(*member.releases, member.transaction);
            if constexpr (commit_ak == commit_t::group_k) {
                if (succeeded(status)) status = py::commit_group(group, 2);
            } else {
                for (auto& member : group)
                    if (succeeded(status))
                        status = member.table->transaction_commit(*member.releases, member.transaction);
            }
            // Reset either way: a committed transaction keeps its reads recorded until reset.
            for (auto& member : group) (void)member.table->transaction_reset(*member.releases, member.transaction);
            if (succeeded(status)) break;
            ++retries;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["retries"] = benchmark::Counter(
        static_cast<double>(retries) / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);

    attached = PyGILState_Ensure();
    for (auto& member : group) member.table->transaction_destroy(*member.releases, member.transaction);
    PyGILState_Release(attached);
}

// The peer: two maps under one mutex.
struct peer_t {
    std::mutex mutex;
    std::unordered_map<std::int64_t, std::int64_t> sides[2];

    peer_t() {
        for (auto& side : sides)
            for (std::int64_t account = 0; account != accounts_k; ++account) side.emplace(account, balance_k);
    }
};

void transfer_mutex_unordered_maps(benchmark::State& state) {
    static peer_t both;
    std::uint64_t draw = 0x2545F4914F6CDD1Dull + std::uint64_t(state.thread_index()) * 0x9E3779B97F4A7C15ull;
    for (auto _ : state) {
        std::uint64_t const random = splitmix(draw);
        std::int64_t const from = static_cast<std::int64_t>(random % accounts_k);
        std::int64_t const to = static_cast<std::int64_t>((random >> 20) % accounts_k);
        std::lock_guard const held(both.mutex);
        std::int64_t const x = both.sides[0].find(from)->second;
        std::int64_t const y = both.sides[1].find(to)->second;
        both.sides[0].insert_or_assign(from, x - 1);
        both.sides[1].insert_or_assign(to, y + 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void transfer_locked(benchmark::State& state) { transfer_ours<py::sharing_choice_t::locked_k>(state); }
void transfer_partitioned(benchmark::State& state) { transfer_ours<py::sharing_choice_t::partitioned_k>(state); }
void transfer_locked_one_by_one(benchmark::State& state) {
    transfer_ours<py::sharing_choice_t::locked_k, commit_t::one_by_one_k>(state);
}
void transfer_partitioned_one_by_one(benchmark::State& state) {
    transfer_ours<py::sharing_choice_t::partitioned_k, commit_t::one_by_one_k>(state);
}

BENCHMARK(transfer_locked)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(transfer_partitioned)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(transfer_locked_one_by_one)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(transfer_partitioned_one_by_one)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(transfer_mutex_unordered_maps)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    Py_InitializeEx(0);
    // The stores are filled attached; the runs' threads attach only to open and close transactions.
    (void)containers_t<py::sharing_choice_t::locked_k>::shared();
    (void)containers_t<py::sharing_choice_t::partitioned_k>::shared();
    PyThreadState* const main_state = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_state);
    return 0;
}
