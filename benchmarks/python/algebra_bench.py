"""SortedSet union, intersection, difference and symmetric_difference against
sortedcontainers.SortedSet and set, one thread.

Two sets of N integer keys each, half of them shared; each operation builds
a new set. Ours combines two SortedSets of one layout in one store call;
sortedcontainers and set run their own methods on their own kinds.
"""

from benchlib import N, int_keys, ns_per_op, ratio, table
from set_comparison_bench import KINDS  # the same four kinds of set, made the same way

OPERATIONS = ["union", "intersection", "difference", "symmetric_difference"]


def main():
    keys = int_keys(N + N // 2)
    first, second = keys[:N], keys[N // 2:]
    times = {}
    for kind, make in KINDS.items():
        a, b = make(first), make(second)
        for name in OPERATIONS:
            run = getattr(a, name)
            # The result is dropped outside the time: the peers free theirs as slowly.
            times[kind, name] = ns_per_op(lambda result: result.append(run(b)), 1, setup=list) / 1e6
        del a, b
    rows, verdicts = [], []
    for name in OPERATIONS:
        peer, plain = times["sortedcontainers", name], times["set", name]
        for kind in ("SortedSet locked", "SortedSet partitioned"):
            ours = times[kind, name]
            sharing = kind.split()[1]
            rows.append([f"{name} ({sharing})", f"{ours:.1f}", f"{peer:.1f}", ratio(ours, peer), f"{plain:.1f}",
                         ratio(ours, plain)])
            verdicts.append(f"{name} {sharing}: {'met' if ours <= peer else 'missed'}")
    table(f"SortedSet algebra, two sets of {N} int keys, half shared (ms per call)",
          ["operation", "SortedSet", "sortedcontainers", "ratio", "set", "ratio"], rows)
    print("aim, at most sortedcontainers.SortedSet's time: " + "; ".join(verdicts))


if __name__ == "__main__":
    main()
