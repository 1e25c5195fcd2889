// Transactions seen from outside Python's reach: a transaction whose locks
// are free never lets go of the interpreter, while a participant that must
// wait for a store lock, and a caller that must wait for its transaction's
// lock, wait detached, so other Python threads keep running meanwhile.
#include <container.hpp>
#include <store_bridge.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "counted_detaches.hpp"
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

// Every step of a scalar transaction over partitioned containers, at every
// isolation, tries its locks attached; none is taken, so none detaches.
TEST(TransactionWaits, AScalarTransactionWhoseLocksAreFreeNeverDetaches) {
    ref_t const module = start_module();
    ASSERT_TRUE(module);
    ref_t const globals(PyDict_New());
    ASSERT_EQ(PyDict_SetItemString(globals.get(), "C", module.get()), 0);
    char const* const steps[] = {
        // a group of three, every participant operation, a group commit, and on
        "t = C.transaction(s, a, b)\n"
        "r, p, q = t.begin()\n"
        "p[1] = p[2] + 1\n"
        "assert p.get(30) is None and 1 in p and 7 not in p and p.discard(2) and not p.discard(9)\n"
        "del p[4]\n"
        "p.watch(5)\n"
        "p.update({6: 6})\n"
        "q['k'] = q['j'] + 'k'\n"
        "r.add(1)\n"
        "r.discard(2)\n"
        "t.stage()\n"
        "t.commit()\n"
        "p[1] = p[1] + 1\n"
        "t.stage()\n"
        "t.commit()\n",
        // the block's forms: a clean exit, an exception, a refused stage
        "with C.transaction(a, b) as (p, q):\n"
        "    p[2] = p[1] - 1\n"
        "    q['j'] = 'x'\n",
        "try:\n"
        "    with C.transaction(b, a) as (q, p):\n"
        "        p[2] = 0\n"
        "        raise KeyError\n"
        "except KeyError: pass\n",
        "try:\n"
        "    with a.transaction() as (p,):\n"
        "        p.watch(9)\n"
        "        p[3] = p[1]\n"
        "        a[9] = 'in between'\n"
        "except C.ConflictError: pass\n"
        "else: raise AssertionError('the stage was not refused')\n",
        // dropped open, staged, and after a refused commit
        "t = C.transaction(a, b)\n"
        "p, q = t.begin()\n"
        "p[8] = 8\n"
        "del t, p, q\n"
        "t = a.transaction()\n"
        "(p,) = t.begin()\n"
        "p[8] = 8\n"
        "t.stage()\n"
        "del t, p\n",
    };
    for (char const* isolation : {"monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"}) {
        SCOPED_TRACE(isolation);
        std::string const setup =
            std::string("options = dict(isolation='") + isolation +
            "', sharing='partitioned')\n"
            "a = C.HashMap(key=int, **options)\n"
            "b = C.SortedMap(key=str, **options)\n"
            "s = C.SortedSet(key=int, **options)\n"
            "a.update({k: k for k in range(6)})\n"
            "b['j'] = 'j'\n"
            "s.add(2)\n";
        ASSERT_TRUE(run(setup.c_str(), globals.get()));
        for (char const* step : steps) {
            long const before = detaches;
            ASSERT_TRUE(run(step, globals.get())) << step;
            EXPECT_EQ(detaches, before) << step;
        }
        long const before = detaches;
        ASSERT_TRUE(run("len(a)", globals.get()));
        EXPECT_EQ(detaches, before + 1) << "the count missed the size's detach";
    }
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
