/*
 * Tests a registry that holds back the dropping of Python references while any call is in flight.
 * Each object_t admitted on a registry counts as a holder and secures a slot in the recorded
 * array. A reference dropped during a call is recorded there, and the last call to leave drains
 * the recorded references in the order they were dropped. Once no holder is left, the array's room
 * is given up. The hook lets a __del__ run during a drain enter calls and drop more references, so
 * re-entry can be checked.
 */
#include <values.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "failing_new.hpp"

namespace pellinquorah::corvalinth::py {

// Reads the registry's private counters. `waiting` counts entries recorded but not yet drained:
// for example, 3 recorded and 0 taken gives 3.
struct releases_inspector_t {
    static std::uint64_t holders(releases_t const& r) { return r.holders_; }
    static std::uint64_t waiting(releases_t const& r) { return r.recorded_.size() - r.taken_; }
    static std::uint64_t capacity(releases_t const& r) { return r.recorded_.capacity(); }
    // A call that leaves without draining, as if its drain had not run yet.
    static void leave_without_draining(releases_t& r) { atomic_sub_fetch<std::uint64_t>(r.calls_in_flight_, 1); }
};

namespace {

using inspect = releases_inspector_t;

// What a release run from inside a drain does: a __del__ calls hook(), which
// enters a call on `registry`, overwrites `value` (giving its object back into
// the registry) and leaves again unless told to stay.
struct hook_state {
    // Must point at the test's registry before any Dropper is destroyed, since hook_drop
    // dereferences it.
    releases_t* registry = nullptr;
    // Holds an object_t admitted on `registry`, so assigning over it drops that reference inside
    // the call hook_drop has just entered.
    value_variant_t value;
    // When false, hook_drop leaves its call open. SetUp puts it back to true for each test.
    bool leave = true;
} hook;

// Since hook_drop itself has entered a call, the dropped value is recorded, not released. It is
// drained by whichever call leaves last.
PyObject* hook_drop(PyObject*, PyObject*) {
    hook.registry->lock_shared();
    hook.value = value_variant_t{};
    if (hook.leave) hook.registry->unlock_shared();
    Py_RETURN_NONE;
}

// With METH_NOARGS, the Python code calls hook() with no arguments. The self passed by
// PyCFunction_New is null.
PyMethodDef hook_def = {"hook", hook_drop, METH_NOARGS, nullptr};

// Python objects that note their deallocation in `log`, in order.
class Releases : public testing::Test {
  protected:
    void SetUp() override {
        globals_ = PyDict_New();
        ASSERT_NE(globals_, nullptr);
        PyObject* hook_function = PyCFunction_New(&hook_def, nullptr);
        ASSERT_NE(hook_function, nullptr);
        ASSERT_EQ(PyDict_SetItemString(globals_, "hook", hook_function), 0);
        // The dictionary now holds its own reference to the function, so this one is given up.
        Py_DECREF(hook_function);
        // Slow loops in its __del__ so the interpreter can switch threads mid-release. Dropper
        // logs its name before calling hook, so its name comes ahead of whatever the hook drops.
        PyObject* result = PyRun_String("log = []\n"
                                        "class Noted:\n"
                                        "    def __init__(self, name): self.name = name\n"
                                        "    def __del__(self): log.append(self.name)\n"
                                        "class Slow(Noted):\n"
                                        "    def __del__(self):\n"
                                        "        for _ in range(100): pass\n"
                                        "        log.append(self.name)\n"
                                        "class Dropper(Noted):\n"
                                        "    def __del__(self):\n"
                                        "        log.append(self.name)\n"
                                        "        hook()\n",
                                        Py_file_input, globals_, globals_);
        ASSERT_NE(result, nullptr);
        Py_DECREF(result);
        hook.leave = true;
    }

    void TearDown() override {
        // An exception raised in a __del__ or a Python call during a drain would be left pending
        // here.
        ASSERT_FALSE(PyErr_Occurred());
        PyDict_Clear(globals_); // the classes refer back to the dictionary
        Py_DECREF(globals_);
    }

    // A new instance of `kind` whose only reference is the result.
    object_t make(char const* kind, char const* name, releases_t* registry) {
        // The class comes back as a borrowed reference. "s" passes `name` to __init__ as a str.
        PyObject* instance = PyObject_CallFunction(PyDict_GetItemString(globals_, kind), "s", name);
        EXPECT_NE(instance, nullptr);
        expected<object_t> held = object_t::make(instance, registry);
        EXPECT_TRUE(held);
        // After this, the reference held by the object_t is the instance's only one, so dropping
        // it deallocates the instance.
        Py_DECREF(instance);
        // On failure, an empty object_t comes back so the test can go on after the EXPECT
        // failures.
        return held ? *std::move(held) : object_t{};
    }

    std::vector<std::string> log() const {
        PyObject* list = PyDict_GetItemString(globals_, "log");
        std::vector<std::string> names;
        for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) names.emplace_back(PyUnicode_AsUTF8(PyList_GetItem(list, i)));
        return names;
    }

    using names = std::vector<std::string>;
    PyObject* globals_ = nullptr;
};

TEST_F(Releases, WithNoCallInFlightAReferenceGoesAtOnce) {
    releases_t registry;
    PyObject* list = PyList_New(0);
    ASSERT_NE(list, nullptr);
    {
        expected<object_t> held = object_t::make(list, &registry);
        ASSERT_TRUE(held);
        // Two references: the list's own and the one the object_t holds.
        EXPECT_EQ(Py_REFCNT(list), 2);
        EXPECT_EQ(inspect::holders(registry), 1u);
    }
    EXPECT_EQ(Py_REFCNT(list), 1);
    EXPECT_EQ(inspect::waiting(registry), 0u);
    EXPECT_EQ(inspect::holders(registry), 0u);
    EXPECT_EQ(inspect::capacity(registry), 0u) << "the last holder's room was kept";
    Py_DECREF(list);
}

TEST_F(Releases, WithoutARegistryAReferenceGoesAtOnceEvenWhenAllocationFails) {
    PyObject* list = PyList_New(0);
    ASSERT_NE(list, nullptr);
    {
        // A scope of 0 lets no allocation through, so the two calls below pass only if neither
        // allocates without a registry.
        std::optional<failing_new::scope> fail(std::in_place, 0);
        expected<object_t> held = object_t::make(list, nullptr);
        expected<object_t> copy = held ? held->copy() : expected<object_t>(status_t::unknown_k);
        // The failing scope ends before the assertions, so gtest's own allocations are not
        // refused.
        fail.reset();
        ASSERT_TRUE(held);
        ASSERT_TRUE(copy);
        // Three references: the list's own, held's and copy's.
        EXPECT_EQ(Py_REFCNT(list), 3);
    }
    EXPECT_EQ(Py_REFCNT(list), 1);
    Py_DECREF(list);
}

TEST_F(Releases, OneCallInFlightKeepsReferencesUntilItLeavesThenReleasesInOrder) {
    releases_t registry;
    std::optional<object_t> a{make("Noted", "a", &registry)}, b{make("Noted", "b", &registry)},
        c{make("Noted", "c", &registry)};
    {
        shared_lock<releases_t> call(registry);
        // Dropped in the order b, a, c: the drain follows the drop order, not the order the
        // objects were made.
        b.reset();
        a.reset();
        c.reset();
        EXPECT_EQ(log(), names{});
        EXPECT_EQ(inspect::waiting(registry), 3u);
    }
    EXPECT_EQ(log(), (names{"b", "a", "c"}));
    EXPECT_EQ(inspect::waiting(registry), 0u);
    EXPECT_EQ(inspect::capacity(registry), 0u) << "the array outlived the last holder";
}

TEST_F(Releases, DrainingKeepsRoomWhileHoldersRemain) {
    releases_t registry;
    std::optional<object_t> a{make("Noted", "a", &registry)};
    object_t kept = make("Noted", "kept", &registry);
    {
        // The shared_lock keeps a call in flight until the end of this scope.
        shared_lock<releases_t> call(registry);
        a.reset();
    }
    EXPECT_EQ(log(), names{"a"});
    EXPECT_EQ(inspect::holders(registry), 1u);
    // `kept` is still a holder, so its slot must survive the drain.
    EXPECT_GE(inspect::capacity(registry), 1u) << "a remaining holder lost its slot";
    {
        shared_lock<releases_t> call(registry);
        // give_back inside a call is recorded like a drop, and is released only once the call
        // leaves.
        kept.give_back();
        EXPECT_EQ(log(), names{"a"});
    }
    EXPECT_EQ(log(), (names{"a", "kept"}));
}

TEST_F(Releases, WithTwoCallsInFlightOnlyTheSecondToLeaveReleases) {
    releases_t registry;
    std::optional<object_t> a{make("Noted", "a", &registry)}, b{make("Noted", "b", &registry)};
    std::optional<shared_lock<releases_t>> first, second;
    first.emplace(registry);
    second.emplace(registry);
    a.reset();
    // Leaving while `second` is still in flight drains nothing.
    first.reset();
    EXPECT_EQ(log(), names{});
    b.reset();
    EXPECT_EQ(log(), names{});
    second.reset();
    EXPECT_EQ(log(), (names{"a", "b"}));
}

// Trace: x and z are recorded. Leaving drains x, whose __del__ logs "x", and the hook enters a
// call, drops y (recorded after z) and leaves. The drain then reaches z, then y, and every count
// returns to zero.
TEST_F(Releases, AReleaseThatDropsMoreDuringTheDrainLosesNothing) {
    releases_t registry;
    hook.registry = &registry;
    hook.value = value_variant_t{make("Noted", "y", &registry)};
    std::optional<object_t> x{make("Dropper", "x", &registry)}, z{make("Noted", "z", &registry)};
    {
        shared_lock<releases_t> call(registry);
        x.reset();
        z.reset();
    }
    // x's release entered a call and dropped y behind z; leaving drained both.
    EXPECT_EQ(log(), (names{"x", "z", "y"}));
    EXPECT_EQ(inspect::holders(registry), 0u);
    EXPECT_EQ(inspect::waiting(registry), 0u);
    EXPECT_EQ(inspect::capacity(registry), 0u);
    EXPECT_FALSE(registry.armed());
}

TEST_F(Releases, ACallThatEntersDuringTheDrainHoldsBackTheRestUntilItLeaves) {
    releases_t registry;
    hook.registry = &registry;
    // The hook's call stays open, so the outer drain must stop after x with z and y still
    // recorded.
    hook.leave = false;
    hook.value = value_variant_t{make("Noted", "y", &registry)};
    std::optional<object_t> x{make("Dropper", "x", &registry)}, z{make("Noted", "z", &registry)};
    registry.lock_shared();
    x.reset();
    z.reset();
    registry.unlock_shared();
    // x's release left a call open: nothing more may be released while it is.
    EXPECT_TRUE(registry.armed());
    EXPECT_EQ(log(), names{"x"});
    EXPECT_EQ(inspect::waiting(registry), 2u);
    // This closes the hook's call, which is now the last one in flight, so it drains z and y.
    registry.unlock_shared();
    EXPECT_EQ(log(), (names{"x", "z", "y"}));
    EXPECT_EQ(inspect::capacity(registry), 0u);
}

TEST_F(Releases, DestroyingARegistryReleasesEverythingStillRecorded) {
    std::optional<releases_t> registry;
    registry.emplace();
    hook.registry = &*registry;
    hook.value = value_variant_t{make("Noted", "y", &*registry)};
    std::optional<object_t> x{make("Dropper", "x", &*registry)}, z{make("Noted", "z", &*registry)};
    registry->lock_shared();
    x.reset();
    z.reset();
    // With the count of calls back to zero and no drain run, x and z stay recorded until the
    // registry itself is destroyed.
    inspect::leave_without_draining(*registry);
    EXPECT_EQ(log(), names{});
    // The destructor releases x, z, and y. y is dropped by x's __del__ during this destruction and
    // is released too, after z.
    registry.reset();
    EXPECT_EQ(log(), (names{"x", "z", "y"}));
}

// The registry cannot grow: admitting a holder fails and changes nothing, and
// the holders admitted before are still recorded, not released, during a call.
TEST_F(Releases, WhenTheListCannotGrowAdmissionFailsAndNoReleaseHappensInACall) {
    releases_t registry;
    PyObject* list = PyList_New(0);
    ASSERT_NE(list, nullptr);
    status_t refused;
    {
        failing_new::scope fail(0);
        // Admitting the first holder has to grow the array, so it fails, and the reference is not
        // taken (refcount stays 1).
        refused = object_t::make(list, &registry).status();
    }
    EXPECT_EQ(refused, status_t::out_of_memory_heap_k);
    EXPECT_EQ(Py_REFCNT(list), 1);
    EXPECT_EQ(inspect::holders(registry), 0u);
    EXPECT_EQ(inspect::capacity(registry), 0u);

    std::vector<value_variant_t> values;
    values.reserve(8);
    for (int i = 0; i < 4; ++i) {
        expected<object_t> held = object_t::make(list, &registry);
        ASSERT_TRUE(held);
        values.emplace_back(*std::move(held));
    }
    // Four holders fill four slots exactly, so any further admission would have to allocate.
    ASSERT_EQ(inspect::capacity(registry), 4u) << "the test needs a full array";
    status_t made, object_copied, value_copied;
    {
        failing_new::scope fail(0);
        made = object_t::make(list, &registry).status();
        // Copying an object, or a value holding one, admits a new holder, so both fail in the same
        // way as make.
        object_copied = std::get_if<object_t>(&values[0].value)->copy().status();
        value_copied = values[0].copy().status();
    }
    EXPECT_EQ(made, status_t::out_of_memory_heap_k);
    EXPECT_EQ(object_copied, status_t::out_of_memory_heap_k);
    EXPECT_EQ(value_copied, status_t::out_of_memory_heap_k);
    // Five references: the list's own plus the four admitted holders.
    EXPECT_EQ(Py_REFCNT(list), 5);
    EXPECT_EQ(inspect::holders(registry), 4u);

    registry.lock_shared();
    {
        failing_new::scope fail(0);
        values[1] = value_variant_t{std::int64_t{1}}; // overwritten, not destroyed
        // With no allocation possible, these four drops still find room, because each holder's
        // slot was secured at admission.
        values.clear();
    }
    EXPECT_EQ(Py_REFCNT(list), 5) << "released while a call was in flight";
    EXPECT_EQ(inspect::waiting(registry), 4u);
    registry.unlock_shared();
    EXPECT_EQ(Py_REFCNT(list), 1);
    EXPECT_EQ(inspect::capacity(registry), 0u);
    Py_DECREF(list);
}

// Threads that take turns on the interpreter enter calls, drop references and
// drain on one registry; the interpreter switches threads inside slow __del__
// methods, so drains overlap and calls enter during drains. Every object is
// released once.
TEST_F(Releases, ConcurrentCallsAndDrainsReleaseEveryReferenceOnce) {
    constexpr int threads_k = 4, rounds_k = 300, per_round_k = 5;
    PyObject* sys = PyImport_ImportModule("sys");
    ASSERT_NE(sys, nullptr);
    PyObject* old_interval = PyObject_CallMethod(sys, "getswitchinterval", nullptr);
    ASSERT_NE(old_interval, nullptr);
    // A one-microsecond switch interval makes the interpreter hand the GIL between threads often,
    // including inside Slow's __del__.
    PyObject* set = PyObject_CallMethod(sys, "setswitchinterval", "d", 1e-6);
    ASSERT_NE(set, nullptr);
    Py_DECREF(set);

    releases_t registry;
    // The main thread gives up the GIL so the workers can take it with PyGILState_Ensure.
    PyThreadState* main_thread = PyEval_SaveThread();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads_k; ++t)
        workers.emplace_back([&, t] {
            PyGILState_STATE state = PyGILState_Ensure();
            for (int round = 0; round < rounds_k; ++round) {
                std::vector<object_t> held;
                for (int i = 0; i < per_round_k; ++i) held.push_back(make("Slow", "n", &registry));
                shared_lock<releases_t> call(registry);
                // Half the rounds, alternating by thread, run Python code inside the call.
                if ((round + t) % 2 == 0) {
                    // Python code in the call lets another thread in.
                    PyObject* r = PyRun_String("sum(range(50))", Py_eval_input, globals_, globals_);
                    Py_XDECREF(r);
                }
                // Dropped inside the call, so all five are recorded. `call`, declared after
                // `held`, is destroyed first at the end of the round, and it drains them.
                held.clear();
            }
            PyGILState_Release(state);
        });
    for (std::thread& worker : workers) worker.join();
    // The GIL must be held again before the sys module is touched.
    PyEval_RestoreThread(main_thread);

    set = PyObject_CallMethod(sys, "setswitchinterval", "O", old_interval);
    Py_XDECREF(set);
    Py_DECREF(old_interval);
    Py_DECREF(sys);
    EXPECT_EQ(log().size(), std::size_t(threads_k * rounds_k * per_round_k));
    EXPECT_EQ(inspect::holders(registry), 0u);
    EXPECT_EQ(inspect::waiting(registry), 0u);
    EXPECT_FALSE(registry.armed());
}

} // namespace
} // namespace pellinquorah::corvalinth::py
