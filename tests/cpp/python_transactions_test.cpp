// Transactions seen from outside Python's reach: a participant that must wait
// for a store lock, and a caller that must wait for its transaction's lock,
// wait detached, so other Python threads keep running meanwhile.
#include <container.hpp>
#include <store_bridge.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include "python_objects.hpp"
#include "watchdog.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

using snapshot_hash_map_t =
    composed_store_t<hashed_core_t<true>, isolation_choice_t::snapshot_k, sharing_choice_t::locked_k>;

// Runs `code` in `globals`; false with the error printed.
bool run(char const* code, PyObject* globals) {
    ref_t const done(PyRun_String(code, Py_file_input, globals, globals));
    if (!done) PyErr_Print();
    return bool(done);
}

TEST(TransactionWaits, AParticipantWaitsForLocksDetached) {
    ref_t const module = start_module();
    ASSERT_TRUE(module);
    ref_t const globals(PyDict_New());
    ASSERT_EQ(PyDict_SetItemString(globals.get(), "C", module.get()), 0);
    ASSERT_TRUE(run("import threading, time\n"
                    "m = C.HashMap(key=int, isolation='snapshot')\n"
                    "m[1] = 1\n"
                    "t = m.transaction()\n"
                    "(p,) = t.begin()\n"
                    "results = []\n"
                    "readers = [threading.Thread(target=lambda: results.append(p[1])) for _ in range(2)]\n",
                    globals.get()));
    auto* const container = reinterpret_cast<container_object_t*>(PyDict_GetItemString(globals.get(), "m"));
    ASSERT_NE(container, nullptr);
    spin_shared_mutex_t& store_lock = static_cast<snapshot_hash_map_t*>(container->store)->mutex();

    store_lock.lock();
    {
        // One reader waits for the store lock holding the transaction's lock,
        // the other for the transaction's lock; had either waited attached,
        // this thread could not run Python again.
        watchdog const guard(std::chrono::seconds(30), "a waiting participant held the interpreter");
        ASSERT_TRUE(run("for reader in readers: reader.start()\n"
                        "deadline = time.monotonic() + 0.3\n"
                        "spins = 0\n"
                        "while time.monotonic() < deadline: spins += 1\n"
                        "assert results == [] and all(r.is_alive() for r in readers)\n",
                        globals.get()));
    }
    store_lock.unlock();
    EXPECT_TRUE(run("for reader in readers: reader.join()\n"
                    "assert results == [1, 1], results\n",
                    globals.get()));
}

} // namespace
} // namespace pellinquorah::corvalinth::py
