// The set algebra through the operation tables (set_algebra of the sixteen
// set tables, over text members whose copies allocate), and through the
// module where Python cannot see: the result container's layout and ordinal,
// failed allocations, and the call letting go of the interpreter while it
// waits, holding its operands' snapshots.
#include <store_bridge.hpp>
#include <store_ops.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "failing_new.hpp"
#include "module_fixture.hpp"
#include "python_objects.hpp"
#include "store_ops_fixture.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth {

// Reads the lock's whole state word with a sequentially consistent load, so the test below can
// watch, from its own thread, for the writers-waiting bit that another thread's call sets.
struct lock_inspector_t {
    static std::uint32_t word(spin_shared_mutex_t const& lock) { return lock.state_.load(std::memory_order_seq_cst); }
};

namespace py {
namespace {

using namespace fixture;
using model_t = std::set<int>;

// The four selectors each operand pair is run through. The invalid-argument test casts other
// integers into algebra_t to reach values outside this set.
constexpr algebra_t operations_k[] = {algebra_t::union_k, algebra_t::intersection_k, algebra_t::difference_k,
                                      algebra_t::symmetric_difference_k};

// Makes `count` keys from 0, spaced by `step`. For example, up_to(500, 3) is 0, 3, …, 1497, and
// up_to(1100) is 0 to 1099, so "across batches" needs a universe of at least 1498.
model_t up_to(int count, int step = 1) {
    model_t keys;
    for (int n = 0; n < count * step; n += step) keys.insert(n);
    return keys;
}

// The expected result, computed with std::set. A member of `first` stays for a union. For an
// intersection it stays only when `second` has it, and for the two differences only when `second`
// lacks it. For example, {1,3,5} and {3,4} give union {1,3,4,5}, intersection {3}, difference
// {1,5}, and symmetric difference {1,4,5}.
model_t combined_by_model(algebra_t algebra, model_t const& first, model_t const& second) {
    model_t combined;
    for (int n : first)
        if (algebra == algebra_t::union_k || (algebra == algebra_t::intersection_k) == second.contains(n))
            combined.insert(n);
    // Only a union or a symmetric difference takes members from `second`, and only those that
    // `first` lacks. Members in both are already kept or dropped by the first loop.
    if (algebra == algebra_t::union_k || algebra == algebra_t::symmetric_difference_k)
        for (int n : second)
            if (!first.contains(n)) combined.insert(n);
    return combined;
}

// Runs the algebra straight through the operation table, once for each set composition. Each
// stored value is the text "v".
class SetAlgebraOps : public store_ops_test {
  protected:
    // The caller owns the returned store and must hand it to ops().destroy. Each put is checked as
    // it happens, so a failure names the test that set it up.
    void* made_with(model_t const& keys) {
        void* store = made();
        for (int n : keys) EXPECT_EQ(put(n, "v", store), success_k);
        return store;
    }

    // Whether `store` holds exactly `keys` of the keys below `universe`.
    void expect_holds(void* store, model_t const& keys, int universe) {
        // Sizes are compared first, so a stray key at or above `universe` is still caught by the
        // count. The loop then stops at the first wrong key instead of reporting up to 1600 of
        // them.
        EXPECT_EQ(ops().size(store), keys.size());
        for (int n = 0; n != universe; ++n)
            if (seen(n, store).has_value() != keys.contains(n)) {
                ADD_FAILURE() << "key " << n << (keys.contains(n) ? " is missing" : " should not be there");
                return;
            }
    }
};

// Instantiates the suite once for each entry of set_compositions(), and param_name names each
// instance.
INSTANTIATE_TEST_SUITE_P(Compositions, SetAlgebraOps, testing::ValuesIn(set_compositions()), param_name);

// One pair of operands. When same_store is set, both operands are the same store, so `second` must
// equal `first` for the model to match.
struct operands_t {
    char const* name;
    model_t first;
    model_t second;
    bool same_store = false;
};

TEST_P(SetAlgebraOps, EachOperationFillsAFreshStoreWithTheRightMembers) {
    operands_t const cases[] = {
        {"1, 3, 5 and 3, 4", {1, 3, 5}, {3, 4}},
        {"an empty first", {}, {3, 4}},
        {"an empty second", {1, 3, 5}, {}},
        {"both empty", {}, {}},
        {"disjoint", {1, 3, 5}, {0, 2, 4}},
        {"the same store", {1, 3, 5}, {1, 3, 5}, true},
        {"across batches", up_to(1100), up_to(500, 3)},
    };
    // Each case builds its operands once and reuses them for all four operations. This also checks
    // that a call leaves its operands as they were for the next one.
    for (operands_t const& c : cases) {
        void* first = made_with(c.first);
        // With same_store, the call gets the same pointer for both operands. This checks that
        // reading one store twice gives x∪x = x∩x = x and x−x = x△x = ∅.
        void* second = c.same_store ? first : made_with(c.second);
        for (algebra_t algebra : operations_k) {
            SCOPED_TRACE(testing::Message() << c.name << ", operation " << int(algebra));
            void* result = made();
            ASSERT_EQ(ops().set_algebra(releases_, first, second, result, algebra), success_k);
            // No call, whether it succeeds or fails, may leave releases_ armed afterwards.
            EXPECT_FALSE(releases_.armed());
            // The universe of 1600 covers the largest key used, 1497 from up_to(500, 3).
            expect_holds(result, combined_by_model(algebra, c.first, c.second), 1600);
            ops().destroy(releases_, result);
        }
        expect_holds(first, c.first, 1600);
        expect_holds(second, c.second, 1600);
        // An aliased second operand is the same store as first, so it is destroyed only once.
        if (!c.same_store) ops().destroy(releases_, second);
        ops().destroy(releases_, first);
    }
}

TEST_P(SetAlgebraOps, ASelectorOutsideTheFourIsAnInvalidArgument) {
    void* second = made_with({3, 4});
    ASSERT_EQ(put(1), success_k);
    // 4, 17 and 255 are all outside the four selectors. Each must be refused before anything is
    // written, so the fresh result stays empty.
    for (int selector : {4, 17, 255}) {
        void* result = made();
        EXPECT_EQ(ops().set_algebra(releases_, store_, second, result, algebra_t(selector)), status_t::invalid_argument_k);
        EXPECT_EQ(ops().size(result), 0u);
        EXPECT_FALSE(releases_.armed());
        ops().destroy(releases_, result);
    }
    ops().destroy(releases_, second);
}

// Each insert is a write of its own into the result, under the key's
// partition: a partitioned result's epochs count them.
TEST_P(SetAlgebraOps, EachInsertStepsTheEpochOfItsPartition) {
    if (!c().partitioned()) GTEST_SKIP() << "a locked store keeps no epochs";
    // The first operand is 0 to 39 and the second is 0, 2, …, 58. Their symmetric difference is
    // the 20 odd keys 1 to 39 and the 10 even keys 40 to 58, so 30 inserts are counted.
    model_t const first_keys = up_to(40), second_keys = up_to(30, 2);
    void* second = made_with(second_keys);
    for (int n : first_keys) ASSERT_EQ(put(n), success_k);
    void* result = made();
    // Taken before the call, so that only the call's own inserts are counted, not whatever made()
    // did.
    std::vector<std::uint64_t> const before = c().epochs_of(result);
    ASSERT_EQ(ops().set_algebra(releases_, store_, second, result, algebra_t::symmetric_difference_k), success_k);
    std::vector<std::uint64_t> expected = before;
    for (int n : combined_by_model(algebra_t::symmetric_difference_k, first_keys, second_keys))
        ++expected[key_variant_hash_t{}(key(n)) & 15];
    EXPECT_EQ(c().epochs_of(result), expected);
    ops().destroy(releases_, result);
    ops().destroy(releases_, second);
}

TEST_P(SetAlgebraOps, AFailedAllocationComesBackAsItsStatus) {
    void* second = made_with({3, 4, 6});
    for (int n : {1, 3, 5}) ASSERT_EQ(put(n), success_k);
    for (algebra_t algebra : operations_k) {
        void* result = made();
        status_t status;
        {
            // The failing scope closes before the status is checked, so the assertion's own
            // allocations fall outside it.
            failing_new::scope const failing(0);
            status = ops().set_algebra(releases_, store_, second, result, algebra);
        }
        EXPECT_EQ(status, out_of_memory_k) << int(algebra);
        EXPECT_FALSE(releases_.armed());
        // A result whose fill failed must still be destroyable.
        ops().destroy(releases_, result);
    }
    ops().destroy(releases_, second);
}

// --- through the module -------------------------------------------------------------------

using sorted_set_store_t =
    composed_store_t<sorted_core_t<false>, isolation_choice_t::snapshot_k, sharing_choice_t::locked_k>;

// Each test gets a module through module_test. SetUp then defines the Python helpers that the
// tests share.
class SortedSetAlgebra : public module_test {
  protected:
    void SetUp() override {
        module_test::SetUp();
        // A fatal failure in the base SetUp leaves nothing to run the helpers in.
        if (HasFatalFailure()) return;
        ASSERT_FALSE(run("import gc\n"
                         "def text(n): return f'member {n} long enough to be allocated'\n"
                         "def filled(keys, **layout):\n"
                         "    s = corvalinth.SortedSet(key=str, **layout)\n"
                         "    s.update([text(n) for n in keys])\n"
                         "    return s\n"
                         "def contents(s): return [n for n in range(12) if text(n) in s], len(s)\n"));
    }
};

TEST_F(SortedSetAlgebra, TheResultHasTheReceiversLayoutAndAnOrdinalTakenBeforeTheWork) {
    ASSERT_FALSE(run("a = filled([1, 3, 5], isolation='serializable', sharing='partitioned')\n"
                     "b = filled([3, 4], isolation='serializable', sharing='partitioned')"));
    // Includes a set combined with itself and a call on b, not a. Because a and b were built with
    // the same layout, comparing r with a still checks that r has its receiver's layout.
    for (char const* call : {"r = a.union(b)", "r = a.intersection(b)", "r = a.difference(a)",
                             "r = b.symmetric_difference(a)"}) {
        SCOPED_TRACE(call);
        // Read before the call: the result must take exactly this ordinal, and the counter must
        // step exactly once, so the call takes no other ordinal.
        std::uint64_t const next = state_->next_ordinal;
        ASSERT_FALSE(run(call));
        container_object_t const* const r = container("r");
        container_object_t const* const a = container("a");
        EXPECT_EQ(Py_TYPE(reinterpret_cast<PyObject const*>(r)), Py_TYPE(reinterpret_cast<PyObject const*>(a)));
        EXPECT_EQ(r->ops, a->ops);
        EXPECT_EQ(r->store_ops, a->store_ops);
        EXPECT_EQ(r->mode, a->mode);
        EXPECT_EQ(r->ordinal, next);
        EXPECT_EQ(state_->next_ordinal, next + 1);
        // The result gets a store of its own, never one of its operands' stores.
        EXPECT_NE(r->store, a->store);
    }
}

// The store library's allocations fail in turn: each failure raises
// MemoryError, leaves both operands as they were, and, once the failed
// result is gone, no block it took is left.
TEST_F(SortedSetAlgebra, AFailedAllocationRaisesAndLeavesNothingBehind) {
    // Runs once under serializable isolation and once under partitioned sharing, since each layout
    // can allocate at different points.
    for (char const* layout : {"isolation='serializable'", "sharing='partitioned'"}) {
        for (char const* call : {"a.union(b)", "a.intersection(b)", "a.difference(b)", "a.symmetric_difference(b)"}) {
            std::string const where = std::string(call) + " " + layout;
            SCOPED_TRACE(where);
            std::string const setup = std::string("a = filled([1, 3, 5, 7], ") + layout + ")\nb = filled([3, 4, 8], " +
                                      layout + ")\nbefore = contents(a), contents(b)\ngc.collect()";
            ASSERT_FALSE(run(setup.c_str())); // and what earlier tests left in cycles is collected
            std::string const statement = std::string("r = ") + call;
            // The count of blocks still held before any attempt. Every failed attempt must come
            // back to it.
            long const live = failing_new::live;
            int failures = 0;
            // Each pass lets one more allocation through, until the call succeeds. A failure then
            // happens at each allocation the call makes, and the bound of 1000 ends a call that
            // never succeeds.
            for (long successes = 0;; ++successes) {
                ASSERT_LT(successes, 1000);
                ref_t raised;
                {
                    failing_new::scope const scope(successes);
                    // run hands back the exception that the statement raised, or null if it
                    // completed.
                    raised = run(statement.c_str());
                }
                if (!raised) break;
                ++failures;
                expect_raised(raised, PyExc_MemoryError, nullptr, where);
                ref_t const unchanged = eval("before == (contents(a), contents(b))");
                ASSERT_TRUE(unchanged);
                EXPECT_EQ(unchanged.get(), Py_True) << "an operand changed";
                // Collected before counting, so that a block kept only through cycles left by the
                // failure is not counted as leaked.
                ASSERT_FALSE(run("gc.collect()"));
                EXPECT_EQ(failing_new::live, live) << "a failed result kept memory";
            }
            // At least one failure shows the call allocates through the counted allocator at all.
            EXPECT_GT(failures, 0);
            ASSERT_FALSE(run("del a, b, r\ngc.collect()"));
        }
    }
}

// The test holds b's store lock, so a call combining a with b opens its read
// of a and then waits for b. Meanwhile another Python thread counts (the
// call let go of the interpreter), and erasing the whole of a is refused
// (the call holds a snapshot of a). Had the call kept the interpreter,
// taking it back here would wait for ever, so a watchdog ends the run.
TEST_F(SortedSetAlgebra, ACallWaitingForAnOperandLetsOtherThreadsRunAndHoldsItsSnapshot) {
    using namespace std::chrono_literals;
    watchdog const guard(60s, "a set algebra call waited for a store lock without letting go of the interpreter");
    ASSERT_FALSE(run("import threading\n"
                     "a = filled([1, 3, 5], isolation='snapshot')\n"
                     "b = filled([3, 4], isolation='snapshot')\n"
                     "counted = [0]\n"
                     "stop = [False]\n"
                     "outcome = []\n"
                     "def count():\n"
                     "    while not stop[0]:\n"
                     "        counted[0] += 1\n"
                     "def call():\n"
                     "    outcome.append(contents(a.union(b)))\n"
                     "counter, caller = threading.Thread(target=count), threading.Thread(target=call)\n"
                     "erasers = ['a.clear()', 'del a[:]']\n"
                     "def erasures():\n"
                     "    raised = []\n"
                     "    for code in erasers:\n"
                     "        try:\n"
                     "            exec(code)\n"
                     "            raised.append(None)\n"
                     "        except Exception as error:\n"
                     "            raised.append(type(error).__name__)\n"
                     "    return raised\n"));
    // The cast assumes b's store, built with isolation='snapshot' and no sharing given, is the
    // locked sorted-set composition named above.
    spin_shared_mutex_t& lock = static_cast<sorted_set_store_t*>(container("b")->store)->mutex();
    // Held exclusively, so the union's read of b must queue.
    lock.lock();
    ASSERT_FALSE(run("counter.start()\ncaller.start()"));
    detach();
    // The call opens its read of b once it has opened a's: it queues on b's lock.
    EXPECT_TRUE(eventually([&] { return (lock_inspector_t::word(lock) & spin_shared_mutex_t::writers_waiting_mask_k) != 0; },
                           std::chrono::seconds(30)))
        << "the call never asked for b's lock";
    // Two counts taken 60 ms apart. A rise shows the counter thread ran while the call was
    // blocked.
    ref_t const early = eval_attached("counted[0]");
    std::this_thread::sleep_for(60ms);
    ref_t const late = eval_attached("counted[0]");
    ref_t const refused = eval_attached("erasures() == ['StateError'] * len(erasers)");
    // Read while b is still locked. The call must not have appended an outcome yet.
    ref_t const finished_while_locked = eval_attached("bool(outcome)");
    // Unlocked before any ASSERT, so that a failed check cannot return with b still locked and
    // leave the caller thread waiting on it for ever.
    lock.unlock();
    reattach();
    ASSERT_TRUE(early && late && refused && finished_while_locked);
    EXPECT_EQ(finished_while_locked.get(), Py_False) << "the call did not wait for the lock";
    EXPECT_LT(PyLong_AsLong(early.get()), PyLong_AsLong(late.get())) << "no other thread ran while the call waited";
    EXPECT_EQ(refused.get(), Py_True) << "a was erased under the call's snapshot";
    // The caller is joined before the counter is stopped, and the counter's loop ends only when
    // stop[0] is set.
    ASSERT_FALSE(run("caller.join()\nstop[0] = True\ncounter.join()"));
    ref_t const answer = eval("outcome[0], contents(a)");
    ASSERT_TRUE(answer);
    // The union of {1,3,5} and {3,4} is {1,3,4,5}, 4 members. a still holds its 3 members because
    // both erasures were refused.
    EXPECT_EQ(text_of(answer.get()), "(([1, 3, 4, 5], 4), ([1, 3, 5], 3))");
}

} // namespace
} // namespace py
} // namespace pellinquorah::corvalinth
