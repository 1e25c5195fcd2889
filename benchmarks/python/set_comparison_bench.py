"""SortedSet subset and disjointness tests against sortedcontainers.SortedSet
and set, one thread.

Two sets of N integer keys each, half of them shared: `a <= b` is decided at
the first member of a missing from b, and `a.isdisjoint(b)` at the first
shared one, so these mostly time what a comparison costs before its walk.
The whole walks follow: a subset of a superset, and two disjoint sets, where
every member of the walked side is probed.
"""

import corvalinth
from sortedcontainers import SortedSet

from benchlib import N, int_keys, ns_per_op, ratio, table


def sorted_set(sharing):
    def make(keys):
        made = corvalinth.SortedSet(key=int, sharing=sharing)
        made.update(keys)
        return made

    return make


KINDS = {
    "SortedSet locked": sorted_set("locked"),
    "SortedSet partitioned": sorted_set("partitioned"),
    "sortedcontainers": SortedSet,
    "set": set,
}


def main():
    keys = int_keys(2 * N)
    half = N // 2
    members = {
        "a": keys[:N],
        "half overlapping": keys[half:half + N],
        "superset": keys[:N] + keys[N:N + half],
        "disjoint": keys[N:],
    }
    cases = [
        ("a <= b, half overlapping", "half overlapping", lambda a, b: a <= b),
        ("a.isdisjoint(b), half overlapping", "half overlapping", lambda a, b: a.isdisjoint(b)),
        ("a <= b, a subset: whole walk", "superset", lambda a, b: a <= b),
        ("a.isdisjoint(b), disjoint: whole walk", "disjoint", lambda a, b: a.isdisjoint(b)),
    ]
    times = {}
    for kind, make in KINDS.items():
        a = make(members["a"])
        for name, other, compare in cases:
            b = make(members[other])
            times[kind, name] = ns_per_op(lambda: compare(a, b), 1) / 1e3
            del b
        del a
    rows, verdicts = [], []
    for name, _other, _compare in cases:
        peer, plain = times["sortedcontainers", name], times["set", name]
        for kind in ("SortedSet locked", "SortedSet partitioned"):
            ours = times[kind, name]
            rows.append([f"{name} ({kind.split()[1]})", f"{ours:,.1f}", f"{peer:,.1f}", ratio(ours, peer),
                         f"{plain:,.1f}", ratio(ours, plain)])
            verdicts.append(f"{name} {kind.split()[1]}: {'met' if ours <= peer else 'missed'}")
    table(f"SortedSet comparisons, two sets of {N} int keys (µs per call)",
          ["case", "SortedSet", "sortedcontainers", "ratio", "set", "ratio"], rows)
    print("aim, at most sortedcontainers.SortedSet's time: " + "; ".join(verdicts))


if __name__ == "__main__":
    main()
