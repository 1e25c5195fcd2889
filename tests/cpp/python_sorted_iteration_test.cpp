// Iteration of the sorted containers, where Python code cannot see: a step
// whose locks are free never lets go of the interpreter, and a step that
// must wait, for its cursor's own lock or for a store lock, lets the other
// Python threads run meanwhile (python_waiting.hpp).
#include <container.hpp>
#include <module_state.hpp>
#include <sorted.hpp>
#include <store_bridge.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "counted_detaches.hpp"
#include "partitioned_fixture.hpp"
#include "python_objects.hpp"
#include "python_waiting.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using namespace std::chrono_literals;

// Builds its own module and namespace instead of using module_test. The Python code runs with the
// module bound as `corvalinth`.
class SortedIteration : public testing::Test {
  protected:
    void SetUp() override {
        module_ = start_module();
        // The error is printed before the assertion stops the test, so the reason the module
        // failed to start is shown.
        if (!module_) PyErr_Print();
        ASSERT_TRUE(module_);
        globals_ = ref_t(PyDict_New());
        ASSERT_EQ(PyDict_SetItemString(globals_.get(), "corvalinth", module_.get()), 0);
        // Gives the run code the built-ins it uses, such as range, str, bytes, iter and next.
        ASSERT_EQ(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
    }
    // Catches a test that returned while a Python error was still pending.
    void TearDown() override { EXPECT_FALSE(PyErr_Occurred()) << "a test left an exception set"; }

    // Runs statements; false with the error printed when they raised.
    [[nodiscard]] bool run(std::string const& code) const {
        ref_t const done(PyRun_String(code.c_str(), Py_file_input, globals_.get(), globals_.get()));
        if (!done) PyErr_Print();
        return bool(done);
    }
    [[nodiscard]] ref_t eval(std::string const& expression) const {
        ref_t result(PyRun_String(expression.c_str(), Py_eval_input, globals_.get(), globals_.get()));
        if (!result) PyErr_Print();
        return result;
    }
    // A borrowed reference, valid while globals_ holds the name, or null if the name is unbound.
    [[nodiscard]] PyObject* named(char const* name) const { return PyDict_GetItemString(globals_.get(), name); }

    ref_t module_;
    ref_t globals_;
};

// Both sharings are tried, since each takes its store locks differently.
constexpr char const* sharings_k[] = {"locked", "partitioned"};

TEST_F(SortedIteration, AStepWhoseLocksAreFreeNeverDetaches) {
    char const* const containers[] = {
        "corvalinth.SortedMap(key=int, sharing=%s)",
        "corvalinth.SortedMap(key=str, value=object, sharing=%s)",
        "corvalinth.SortedSet(key=bytes, isolation='serializable', sharing=%s)",
    };
    char const* const walks[] = {
        "for k in c: pass",
        "for k in c.keys(): pass",
        "for v in c.values(): pass",
        "for k, v in c.items(): pass",
    };
    for (char const* sharing : sharings_k)
        for (char const* made : containers) {
            // Puts the quoted sharing where %s stands, for example sharing='locked'.
            std::string const construction = std::string(made).replace(std::string(made).find("%s"), 2,
                                                                         std::string("'") + sharing + "'");
            SCOPED_TRACE(construction);
            bool const map = construction.find("Map") != std::string::npos;
            // 300 keys of the container's key type. Bytes keys are the two bytes k % 256 and k //
            // 256, so every key from 0 to 299 is distinct. Map values are [k] in object mode and k
            // otherwise.
            ASSERT_TRUE(run("c = " + construction + "\n" +
                            "keys = [k for k in range(300)]\n"
                            "keys = [str(k) for k in keys] if c.key_type == 'str' else [bytes([k % 256, k // 256]) for "
                            "k in keys] if c.key_type == 'bytes' else keys\n" +
                            (map ? "c.update((k, [k]) if c.value_mode == 'object' else (k, k) for k in keys)\n"
                                 : "c.update(keys)\n")));
            for (char const* walk : walks) {
                // Sets are walked only as `for k in c`, since the other walks call map views.
                if (!map && std::string(walk).find("c.") != std::string::npos) continue;
                long const before = detaches;
                ASSERT_TRUE(run(walk));
                EXPECT_EQ(detaches, before) << walk;
            }
            long const before = detaches;
            ASSERT_TRUE(run("len(c)"));
            // len(c) must detach exactly once. This shows the counter does see detaches, so the
            // unchanged counts above are not an idle counter.
            EXPECT_EQ(detaches, before + 1) << "the count missed the size's detach";
        }
}

using locked_map_t = composed_store_t<sorted_core_t<true>, isolation_choice_t::snapshot_k, sharing_choice_t::locked_k>;
using partitioned_map_t =
    composed_store_t<sorted_core_t<true>, isolation_choice_t::monotonic_k, sharing_choice_t::partitioned_k>;

TEST_F(SortedIteration, AStepThatWaitsForAStoreLockLetsOtherThreadsRun) {
    watchdog const guard(60s, "a cursor step waited for a store lock without letting go of the interpreter");
    for (char const* sharing : sharings_k) {
        SCOPED_TRACE(sharing);
        bool const partitioned = std::string(sharing) == "partitioned";
        ASSERT_TRUE(run(std::string("m = corvalinth.SortedMap(key=int, sharing='") + sharing +
                        "', isolation='" + (partitioned ? "monotonic_atomic_view" : "snapshot") +
                        "')\nm.update({1: 10, 2: 20, 3: 30})\nit = iter(m.items())\nassert next(it) == (1, 10)"));
        void* const store = container_cast(named("m"))->store;
        spin_shared_mutex_t& lock =
            partitioned ? partitioned_store_inspector_t::mutex(*static_cast<partitioned_map_t*>(store), 2)
                        : static_cast<locked_map_t*>(store)->mutex();
        lock.lock();
        // The step is run while the lock is held. The callback frees the lock so the step can
        // finish with the given result.
        expect_others_run_while_it_waits(globals_.get(), "next(it)", [&] { lock.unlock(); }, "(2, 20)");
    }
}

TEST_F(SortedIteration, AStepThatWaitsForItsCursorsLockLetsOtherThreadsRun) {
    watchdog const guard(60s, "a cursor step waited for its cursor's lock without letting go of the interpreter");
    for (char const* mode : {"scalar", "object"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(run(std::string("m = corvalinth.SortedMap(key=int, value='") + mode +
                        "')\nm.update({1: 10, 2: 20})\nit = iter(m)"));
        cursor_object_t* const cursor = reinterpret_cast<cursor_object_t*>(named("it"));
        cursor->lock.lock();
        // iter(m) walks keys, so the step that waits on its own cursor lock must yield the first
        // key, 1, in both value modes.
        expect_others_run_while_it_waits(globals_.get(), "next(it)", [&] { cursor->lock.unlock(); }, "1");
    }
}

} // namespace
} // namespace pellinquorah::corvalinth::py
