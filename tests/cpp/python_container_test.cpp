// Containers built through the module, where Python code cannot see: the
// ordinals they take, what a failing allocation leaves behind, and that a call
// which must wait for a store lock lets the other Python threads run.
#include <container.hpp>
#include <module_state.hpp>
#include <store_bridge.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "failing_new.hpp"
#include "module_fixture.hpp"
#include "python_objects.hpp"
#include "python_waiting.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

// Makes the interpreter's object allocator fail once `successes` more
// allocations have succeeded, for its scope (what _testcapi.set_nomemory does).
class failing_objects_t {
  public:
    // left_ is set before the failing allocator is installed, so the first allocation through it
    // already sees the budget. The callbacks ignore their ctx argument and forward through the
    // saved original_. The fields are static, so they belong to whichever instance was constructed
    // last.
    explicit failing_objects_t(long successes) noexcept {
        left_ = successes;
        PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &original_);
        PyMemAllocatorEx failing{nullptr, &allocate, &allocate_zeroed, &reallocate, &release};
        PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &failing);
    }
    // Restoring the saved allocator ends the failures. Blocks taken during the scope came from the
    // original allocator, so they are freed normally afterwards.
    ~failing_objects_t() { PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &original_); }
    failing_objects_t(failing_objects_t const&) = delete;
    failing_objects_t& operator=(failing_objects_t const&) = delete;

  private:
    // Grants an allocation while the budget lasts and decrements it. For example, with successes =
    // 2 the first two calls return true and every later call returns false, because left_ stays at
    // 0. The initial -1 never reaches 0 by decrementing, but the constructor always replaces it.
    [[nodiscard]] static bool granted() noexcept {
        if (left_ == 0) return false;
        --left_;
        return true;
    }
    static void* allocate(void*, std::size_t size) {
        return granted() ? original_.malloc(original_.ctx, size) : nullptr;
    }
    static void* allocate_zeroed(void*, std::size_t count, std::size_t size) {
        return granted() ? original_.calloc(original_.ctx, count, size) : nullptr;
    }
    static void* reallocate(void*, void* block, std::size_t size) {
        return granted() ? original_.realloc(original_.ctx, block, size) : nullptr;
    }
    // Freeing always forwards and never spends the budget, so a failing scope can still release
    // what it holds.
    static void release(void*, void* block) { original_.free(original_.ctx, block); }

    // Static because the callbacks are plain functions that cannot reach an instance through their
    // ctx argument.
    static inline PyMemAllocatorEx original_{};
    static inline long left_ = -1;
};

// The leak test runs every failing case against every pairing of these isolation and sharing
// names.
constexpr char const* isolations_k[] = {"monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"};
constexpr char const* sharings_k[] = {"locked", "partitioned"};

class Containers : public fixture::module_test {
  protected:
    // Stops if the base fixture failed fatally, because the helpers below need a working module.
    // contents() snapshots a container as its keys present plus its length. For maps it records
    // objects by id(), so the snapshot holds no extra reference and sys.getrefcount(held) stays
    // comparable.
    void SetUp() override {
        module_test::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_FALSE(run("import gc, sys\n"
                         "KA, KB, KC, KD = (k + '-key-long-enough-to-be-allocated' for k in 'abcd')\n"
                         "VX, VY, VZ = (v + '-value-long-enough-to-be-allocated' for v in 'xyz')\n"
                         "def contents(store, keys=(KA, KB, KC, KD)):\n"
                         "    if hasattr(store, 'get'):\n"
                         "        # Objects by identity, so that the contents hold no reference.\n"
                         "        found = {k: store[k] for k in keys if k in store}\n"
                         "        return {k: v if isinstance(v, str) else id(v) for k, v in found.items()}, len(store)\n"
                         "    return {k for k in keys if k in store}, len(store)\n"));
    }

    // Only a result of 1 counts as equal. A comparison that raises prints and clears its exception
    // and counts as unequal.
    bool equal(PyObject* first, PyObject* second) const {
        int const same = PyObject_RichCompareBool(first, second, Py_EQ);
        if (same < 0) PyErr_Print();
        return same == 1;
    }
};

// Ordinals come from state_->next_ordinal in the order constructions complete. Here a and b take
// first and first + 1.
TEST_F(Containers, OrdinalsFollowCompletedConstructionsAndAFailedOneTakesNone) {
    std::uint64_t const first = state_->next_ordinal;
    ASSERT_FALSE(run("a = corvalinth.HashMap(key=int)\nb = corvalinth.SortedSet(key=str, sharing='partitioned')"));
    EXPECT_EQ(container("a")->ordinal, first);
    EXPECT_EQ(container("b")->ordinal, first + 1);

    // Each of these calls must raise: run() returns the raised exception, so a truthy result means
    // the call was refused. After all seven, only the two successful constructions have advanced
    // next_ordinal.
    char const* const refused[] = {
        "corvalinth.HashMap(1, key=int)",
        "corvalinth.HashMap(keyx=int)",
        "corvalinth.HashSet(key=float)",
        "corvalinth.HashSet(key=int, value=None)",
        "corvalinth.SortedMap(key=int, value='objects')",
        "corvalinth.SortedMap(key=int, isolation='read_committed')",
        "corvalinth.SortedSet(key=int, sharing='sharded')",
    };
    for (char const* call : refused) EXPECT_TRUE(run(call)) << call;
    EXPECT_EQ(state_->next_ordinal, first + 2);

    // Out of memory for the object, then for the store; then in the store's own allocations.
    ref_t const type = eval("corvalinth.HashMap");
    // All options go as keywords with an empty positional tuple. These are built before any
    // failing scope, so the arguments themselves are never short of memory.
    ref_t const args(PyTuple_New(0));
    ref_t const keywords = eval("{'key': int, 'sharing': 'partitioned', 'isolation': 'snapshot'}");
    ASSERT_TRUE(type && args && keywords);
    // The scope returned by failing() lives only inside the braces, so only PyObject_Call runs
    // under failure. A success must take exactly the ordinal that was next and advance it by one.
    // A MemoryError must leave the counter untouched.
    auto build = [&](auto&& failing) -> ref_t {
        std::uint64_t const before = state_->next_ordinal;
        ref_t built;
        {
            auto const scope = failing();
            built = ref_t(PyObject_Call(type.get(), args.get(), keywords.get()));
        }
        if (built) {
            EXPECT_EQ(reinterpret_cast<container_object_t*>(built.get())->ordinal, before);
            EXPECT_EQ(state_->next_ordinal, before + 1);
        } else {
            expect_raised(take_raised(), PyExc_MemoryError, nullptr, "a construction out of memory");
            EXPECT_EQ(state_->next_ordinal, before);
        }
        return built;
    };
    long failures = 0;
    // successes rises from 0 until a construction succeeds, so each allocation point fails once in
    // turn. For example, if construction makes three object allocations, successes 0, 1 and 2 fail
    // and 3 succeeds, giving failures = 3.
    for (long successes = 0; !build([&] { return std::make_unique<failing_objects_t>(successes); }); ++successes)
        ++failures;
    EXPECT_GE(failures, 2) << "the object and the store are each allocated";
    // The same sweep is repeated over C++ new. Each failed attempt must bring failing_new::live
    // back to its starting count.
    long const live = failing_new::live;
    for (long successes = 0; !build([&] { return std::make_unique<failing_new::scope>(successes); }); ++successes)
        EXPECT_EQ(failing_new::live, live) << "a failed construction kept memory";
}

// One operation that may fail for memory, and which containers it runs on.
struct failing_case_t {
    // Selects which container and contents the operation runs on: a HashMap of strings, a
    // SortedMap of objects, or a HashSet.
    enum kind_t { scalar_map_k, object_map_k, set_k } kind;
    char const* operation;
};

// Operations mix keys present after setup (KA, and KB for the scalar map and the set) with absent
// ones (KC, KD). They include reads as well as writes.
constexpr failing_case_t failing_cases_k[] = {
    {failing_case_t::scalar_map_k, "m[KC] = VZ"},
    {failing_case_t::scalar_map_k, "m[KA] = VX"},
    {failing_case_t::scalar_map_k, "m.update([(KC, VZ), (KA, VX), (KD, VY), (KC, VX)])"},
    {failing_case_t::scalar_map_k, "m.setdefault(KC, VZ)"},
    {failing_case_t::scalar_map_k, "m.setdefault(KA, VZ)"},
    {failing_case_t::scalar_map_k, "del m[KA]"},
    {failing_case_t::scalar_map_k, "m.pop(KA)"},
    {failing_case_t::scalar_map_k, "m.pop(KA, None)"},
    {failing_case_t::scalar_map_k, "m.get(KB)"},
    {failing_case_t::scalar_map_k, "KB in m"},
    {failing_case_t::object_map_k, "m[KB] = held"},
    {failing_case_t::object_map_k, "m[KA] = held"},
    {failing_case_t::object_map_k, "m.update([(KB, held), (KC, held), (KA, None)])"},
    {failing_case_t::object_map_k, "m.setdefault(KB, held)"},
    {failing_case_t::object_map_k, "m[KA]"},
    {failing_case_t::object_map_k, "m.pop(KA)"},
    {failing_case_t::object_map_k, "del m[KA]"},
    {failing_case_t::set_k, "m.add(KC)"},
    {failing_case_t::set_k, "m.add(KA)"},
    {failing_case_t::set_k, "m.update([KC, KD, KA])"},
    {failing_case_t::set_k, "m.discard(KA)"},
    {failing_case_t::set_k, "m.remove(KA)"},
    {failing_case_t::set_k, "KA in m"},
};

// Every allocation an operation makes fails in turn: each failure raises
// MemoryError and leaves the contents and the references held as they were;
// once the container is gone, no block it took is left.
TEST_F(Containers, AFailedAllocationChangesNothingAndLeaksNothing) {
    // held's reference count is part of each snapshot, so a failed operation that keeps or drops a
    // reference to it shows up as a difference.
    ASSERT_FALSE(run("held = object()"));
    for (failing_case_t const& failing : failing_cases_k)
        for (char const* isolation : isolations_k)
            for (char const* sharing : sharings_k) {
                std::string const where = std::string(failing.operation) + " " + isolation + " " + sharing;
                SCOPED_TRACE(where);
                std::string const options =
                    std::string("key=str, isolation='") + isolation + "', sharing='" + sharing + "'";
                std::string setup;
                switch (failing.kind) {
                case failing_case_t::scalar_map_k:
                    setup = "m = corvalinth.HashMap(" + options + ")\nm.update([(KA, VX), (KB, VY)])";
                    break;
                case failing_case_t::object_map_k:
                    setup = "m = corvalinth.SortedMap(" + options + ", value=object)\nm.update([(KA, held)])";
                    break;
                case failing_case_t::set_k:
                    setup = "m = corvalinth.HashSet(" + options + ")\nm.update([KA, KB])";
                    break;
                }
                // live is read before setup. After the container is deleted and collected, every
                // block taken by setup and by every attempt must be gone.
                long const live = failing_new::live;
                ASSERT_FALSE(run(setup.c_str()));
                int failures = 0;
                for (long successes = 0;; ++successes) {
                    // The snapshot is taken outside the failing scope on each attempt, so
                    // evaluating contents() never fails for memory.
                    ref_t const before = eval("contents(m), sys.getrefcount(held)");
                    ASSERT_TRUE(before);
                    ref_t raised;
                    {
                        // Only the operation itself runs with the limited budget of C++
                        // allocations.
                        failing_new::scope const scope(successes);
                        raised = run(failing.operation);
                    }
                    if (!raised) break;
                    ++failures;
                    expect_raised(raised, PyExc_MemoryError, nullptr, where);
                    ref_t const after = eval("contents(m), sys.getrefcount(held)");
                    ASSERT_TRUE(after);
                    EXPECT_TRUE(equal(before.get(), after.get()))
                        << text_of(before.get()) << " became " << text_of(after.get());
                    // Bounds the sweep so that an operation which keeps failing cannot loop
                    // forever.
                    ASSERT_LT(successes, 1000);
                }
                EXPECT_GT(failures, 0) << "the operation allocates nothing that can fail";
                // gc.collect() reclaims the container even if it sits in a reference cycle, before
                // live is compared.
                ASSERT_FALSE(run("del m\ngc.collect()"));
                EXPECT_EQ(failing_new::live, live);
            }
}

// --- waiting detached ------------------------------------------------------------------------

using hash_map_store_t =
    composed_store_t<hashed_core_t<true>, isolation_choice_t::monotonic_k, sharing_choice_t::locked_k>;
using hash_set_store_t =
    composed_store_t<hashed_core_t<false>, isolation_choice_t::monotonic_k, sharing_choice_t::locked_k>;

// An operation on a store whose lock the test holds, and what it must give
// once the lock is free.
struct waiting_case_t {
    // on_set picks the HashSet setup instead of the HashMap one.
    bool on_set;
    char const* operation;
    // The result the call must give once the lock is released, as passed to
    // expect_others_run_while_it_waits.
    char const* answer;
};

// Each setup holds key 5 (value 50 for the map). So m[5] and pop(5) give 50, len(m) gives 1, and
// setdefault(7, 70) gives 70 because 7 is absent.
constexpr waiting_case_t waiting_cases_k[] = {
    {false, "m.__setitem__(1, 2)", "None"},         {false, "m[5]", "50"},
    {false, "m.get(5)", "50"},           {false, "5 in m", "True"},
    {false, "m.pop(5)", "50"},           {false, "m.setdefault(7, 70)", "70"},
    {false, "m.__delitem__(5)", "None"}, {false, "len(m)", "1"},
    {false, "m.update({8: 80})", "None"}, {false, "m.clear()", "None"},
    {true, "m.add(1)", "None"},          {true, "m.discard(5)", "None"},
    {true, "m.remove(5)", "None"},       {true, "m.update([3])", "None"},
    {true, "5 in m", "True"},            {true, "len(m)", "1"},
};

// While this thread holds a store's lock, a call on that store waits and
// lets the other Python threads run (python_waiting.hpp).
TEST_F(Containers, ACallThatWaitsForAStoreLockLetsOtherThreadsRun) {
    using namespace std::chrono_literals;
    // The guard covers the whole loop. A call that blocked while holding the interpreter would
    // stop the other threads, and this message names that case.
    watchdog const guard(60s, "a call waited for a store lock without letting go of the interpreter");
    for (waiting_case_t const& waiting : waiting_cases_k) {
        SCOPED_TRACE(waiting.operation);
        // Each case rebinds m to a fresh container, so no case sees a previous case's changes.
        ASSERT_FALSE(run(waiting.on_set ? "m = corvalinth.HashSet(key=int)\nm.add(5)\n"
                                        : "m = corvalinth.HashMap(key=int)\nm[5] = 50\n"));
        void* const store = container("m")->store;
        // The cast assumes that HashMap(key=int) and HashSet(key=int) with default options build
        // the monotonic, locked store types aliased above.
        spin_shared_mutex_t& lock = waiting.on_set ? static_cast<hash_set_store_t*>(store)->mutex()
                                                   : static_cast<hash_map_store_t*>(store)->mutex();
        // This thread holds the lock exclusively before the call starts, so the call must wait.
        // The lambda releases the lock, letting the call finish with its expected answer.
        lock.lock();
        expect_others_run_while_it_waits(globals_.get(), waiting.operation, [&] { lock.unlock(); }, waiting.answer);
    }
}

} // namespace
} // namespace pellinquorah::corvalinth::py
