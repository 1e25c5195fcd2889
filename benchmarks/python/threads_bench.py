"""1, 2, 4 and 8 Python threads sharing one partitioned HashMap, 90% gets and
10% sets on random keys, against one dict behind a threading.Lock. The same
number of operations is split among the threads, so time per operation is the
wall time over all of them. A dict with no lock at all (unsafe, for scale only)
shows what the interpreter's own thread switching costs on this machine."""

import random
import threading

import corvalinth
from benchlib import N, OPS, REPEAT, int_keys, ns, ratio, table, wall_seconds

THREADS = [1, 2, 4, 8]


def work(m, plan):
    for key, write in plan:
        if write:
            m[key] = key
        else:
            m[key]


def work_locked(m, plan, lock):
    for key, write in plan:
        with lock:
            if write:
                m[key] = key
            else:
                m[key]


def plans(keys, threads, seed):
    rng = random.Random(seed)
    share = OPS // threads
    return [[(rng.choice(keys), rng.random() < 0.1) for _ in range(share)] for _ in range(threads)]


def wall_ns_per_op(worker, threads, keys):
    """Best of REPEAT runs of worker(plan) on each thread: wall time from a common
    start to the last thread's end."""
    best = float("inf")
    for attempt in range(REPEAT):
        work_plans = plans(keys, threads, attempt)
        best = min(best, wall_seconds([lambda plan=plan: worker(plan) for plan in work_plans]))
    return best * 1e9 / (OPS // threads * threads)


def main():
    keys = int_keys(N)
    ours = corvalinth.HashMap(key=int, sharing="partitioned")
    ours.update(zip(keys, keys))
    peer = dict(zip(keys, keys))
    lock = threading.Lock()
    rows, results = [], {}
    for threads in THREADS:
        mine = wall_ns_per_op(lambda plan: work(ours, plan), threads, keys)
        theirs = wall_ns_per_op(lambda plan: work_locked(peer, plan, lock), threads, keys)
        bare = wall_ns_per_op(lambda plan: work(peer, plan), threads, keys)
        results[threads] = (mine, theirs, bare)
        rows.append([threads, ns(mine), ns(theirs), ns(bare), ratio(mine, theirs), ratio(mine, results[1][0]),
                     ratio(bare, results[1][2])])
    table(f"Threads on one partitioned HashMap against dict+Lock, {OPS} operations, 90% gets, {N} keys "
          "(ns per operation, wall time)",
          ["threads", "HashMap", "dict+Lock", "dict", "/dict+Lock", "/HashMap@1", "dict/dict@1"], rows)
    mine, theirs, _ = results[THREADS[-1]]
    met = mine <= results[1][0] and mine < theirs
    print(f"aim, {THREADS[-1]} threads no slower per operation than 1 and below dict+Lock: "
          f"{'met' if met else 'missed'}")


if __name__ == "__main__":
    main()
