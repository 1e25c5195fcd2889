"""Point operations of a HashMap (locked, monotonic, int keys and values)
against dict and dict behind a threading.Lock at three sizes, an in-cache one
and two that are not; then SortedMap against SortedDict. Lookups go in an
order of their own, unrelated to the order of insertion."""

import threading

import corvalinth
from sortedcontainers import SortedDict

from benchlib import fill, fill_locked, int_keys, ns, ns_per_op, ratio, read, read_locked, setting, shuffled, table

SIZES = (1_000, 200_000, setting("N", 1_000_000))
# Operations per timed run: small maps are read over and over.
OPS = 1_000_000
SORTED_N = 200_000


def lookups_for(keys):
    """A random order of the keys, repeated up to about OPS lookups."""
    rounds = max(1, OPS // len(keys))
    return [key for round_ in range(rounds) for key in shuffled(keys, seed=3 + round_)]


def main():
    lock = threading.Lock()
    rows, verdicts = [], []
    for size in SIZES:
        keys = int_keys(size)
        lookups = lookups_for(keys)
        plain = dict.fromkeys(keys, 1)
        ours = corvalinth.HashMap(key=int)
        fill(ours, keys)
        ops = ["get"] + (["overwrite"] if size == 200_000 else [])
        for op in ops:
            if op == "get":
                times = [ns_per_op(lambda: read(ours, lookups), len(lookups)),
                         ns_per_op(lambda: read(plain, lookups), len(lookups)),
                         ns_per_op(lambda: read_locked(plain, lookups, lock), len(lookups))]
            else:
                times = [ns_per_op(lambda: fill(ours, lookups, 2), len(lookups)),
                         ns_per_op(lambda: fill(plain, lookups, 2), len(lookups)),
                         ns_per_op(lambda: fill_locked(plain, lookups, lock, 2), len(lookups))]
            rows.append([f"{op}, {size} keys", ns(times[0]), ns(times[1]), ns(times[2]),
                         ratio(times[0], times[1]), ratio(times[0], times[2])])
            if op == "overwrite":
                verdicts.append(f"overwrite {size}: {'met' if times[0] <= 3 * times[1] else 'missed'} (3x dict)")
            elif size == SIZES[0]:
                met = times[0] <= 2.5 * times[1] and times[0] <= 0.7 * times[2]
                verdicts.append(f"get {size}: {'met' if met else 'missed'} (2.5x dict, 0.7x dict+Lock)")
            elif size == SIZES[-1]:
                verdicts.append(f"get {size}: {'met' if times[0] <= 1.5 * times[1] else 'missed'} (1.5x dict)")
        del plain, ours
    table("HashMap (locked, monotonic, int to int) against dict, lookups in an order of their own"
          " (ns per operation)", ["case", "HashMap", "dict", "dict+Lock", "/dict", "/dict+Lock"], rows)
    print("aims: " + "; ".join(verdicts))

    keys = int_keys(SORTED_N)
    lookups = lookups_for(keys)
    rows = []
    for name, factory in (("SortedMap", lambda: corvalinth.SortedMap(key=int)), ("SortedDict", SortedDict)):
        insert = ns_per_op(lambda m: fill(m, keys), SORTED_N, setup=factory)
        m = factory()
        fill(m, keys)
        rows.append([name, ns(ns_per_op(lambda: read(m, lookups), len(lookups))), ns(insert)])
        del m
    table(f"SortedMap against SortedDict, {SORTED_N} int keys (ns per operation)", ["case", "get", "insert"], rows)


if __name__ == "__main__":
    main()
