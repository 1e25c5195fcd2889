"""SortedMap.popmin and window erase against sortedcontainers.SortedDict.

- popmin until empty over 100,000 integer keys, against SortedDict.popitem(0);
- del m[a:b] of 1,000 keys from N (one million by default), against deleting
  the keys SortedDict.irange(a, b) lists, one by one;
- one thread, then 8 threads popping one partitioned SortedMap until it is
  empty, against 8 threads popping a SortedDict behind one threading.Lock.
Times are per entry removed (the erase: per window of 1,000)."""

import gc
import threading

import corvalinth
from sortedcontainers import SortedDict

from benchlib import N, REPEAT, int_keys, ns, ns_per_op, ratio, table, wall_seconds

POPPED = min(100_000, N)
WINDOW = 1_000
WINDOWS = min(50, N // (2 * WINDOW))
THREADS = 8


def ours(sharing):
    return lambda: corvalinth.SortedMap(key=int, sharing=sharing)


def filled(factory, keys):
    m = factory()
    m.update(zip(keys, keys))
    return m


def pop_all(m):
    pop = m.popmin
    try:
        while True:
            pop()
    except KeyError:
        pass


def pop_all_peer(sd):
    pop = sd.popitem
    try:
        while True:
            pop(0)
    except KeyError:
        pass


def erase_windows(m, bounds):
    for lower, upper in bounds:
        del m[lower:upper]


def erase_windows_peer(sd, bounds):
    for lower, upper in bounds:
        for key in list(sd.irange(lower, upper, inclusive=(True, False))):
            del sd[key]


def threads_wall_ns(factory, keys, pop_one, threads):
    """Best of REPEAT: wall time for `threads` threads to empty one container,
    per entry; no collection runs meanwhile, as in ns_per_op."""
    best = float("inf")
    gc.disable()
    try:
        for _ in range(REPEAT):
            m = filled(factory, keys)
            best = min(best, wall_seconds([lambda: pop_one(m)] * threads))
            assert len(m) == 0
    finally:
        gc.enable()
    return best * 1e9 / len(keys)


def locked_pop_all(lock):
    def run(sd):
        pop = sd.popitem
        while True:
            with lock:
                if not sd:
                    return
                pop(0)

    return run


def main():
    rows, verdicts = [], []

    keys = int_keys(POPPED)
    peer = ns_per_op(pop_all_peer, POPPED, setup=lambda: filled(SortedDict, keys))
    for sharing in ("locked", "partitioned"):
        mine = ns_per_op(pop_all, POPPED, setup=lambda: filled(ours(sharing), keys))
        rows.append([f"popmin until empty, {sharing}", ns(mine), ns(peer), ratio(mine, peer)])
        verdicts.append(f"popmin {sharing}: {'met' if mine <= peer else 'missed'}")

    keys = int_keys(N)
    ordered = sorted(keys)
    step = len(ordered) // (WINDOWS + 1)
    bounds = [(ordered[i * step], ordered[i * step + WINDOW]) for i in range(1, WINDOWS + 1)]
    peer = ns_per_op(lambda sd: erase_windows_peer(sd, bounds), WINDOWS, setup=lambda: filled(SortedDict, keys))
    for sharing in ("locked", "partitioned"):
        mine = ns_per_op(lambda m: erase_windows(m, bounds), WINDOWS, setup=lambda: filled(ours(sharing), keys))
        rows.append([f"del m[a:b] of {WINDOW} from {N}, {sharing}", ns(mine), ns(peer), ratio(mine, peer)])
        verdicts.append(f"erase {sharing}: {'met' if mine <= peer else 'missed'}")
    table("SortedMap against SortedDict, one thread (ns per entry popped; per window erased)",
          ["case", "SortedMap", "SortedDict", "ratio"], rows)
    del keys, ordered

    keys = int_keys(POPPED)
    rows = []
    lock = threading.Lock()
    for threads in (1, THREADS):
        mine = threads_wall_ns(ours("partitioned"), keys, pop_all, threads)
        theirs = threads_wall_ns(SortedDict, keys, locked_pop_all(lock), threads)
        rows.append([threads, ns(mine), ns(theirs), ratio(mine, theirs)])
    table(f"Threads popping one container until empty, {POPPED} keys (ns per entry, wall time)",
          ["threads", "SortedMap partitioned", "SortedDict+Lock", "ratio"], rows)
    print("aim, at or below the peer single-threaded: " + "; ".join(verdicts))


if __name__ == "__main__":
    main()
