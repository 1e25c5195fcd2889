"""Walking a SortedMap in key order (for k in m, for k, v in m.items()) against
the same loops over sortedcontainers.SortedDict and over dict, one thread."""

import corvalinth
from sortedcontainers import SortedDict

from benchlib import N, int_keys, ns, ns_per_op, ratio, table

AIM = 5  # at most this many times SortedDict's time per key


def walk_keys(m):
    for _ in m:
        pass


def walk_items(m):
    for _, _ in m.items():
        pass


def main():
    keys = int_keys(N)
    pairs = [(key, key & 0xFFFF) for key in keys]
    peers = {"SortedDict": SortedDict(pairs), "dict": dict(pairs)}
    rows, verdicts = [], []
    for name, walk in (("for k in m", walk_keys), ("for k, v in m.items()", walk_items)):
        sorted_dict = ns_per_op(lambda: walk(peers["SortedDict"]), N)
        plain = ns_per_op(lambda: walk(peers["dict"]), N)
        for sharing in ("locked", "partitioned"):
            m = corvalinth.SortedMap(key=int, sharing=sharing)
            m.update(pairs)
            ours = ns_per_op(lambda: walk(m), N)
            rows.append([f"{name}, {sharing}", ns(ours), ns(sorted_dict), ns(plain), ratio(ours, sorted_dict),
                         ratio(ours, plain)])
            verdicts.append(f"{name} {sharing}: {'met' if ours <= AIM * sorted_dict else 'missed'}")
    table(f"SortedMap walks against SortedDict and dict, {N} int keys, one thread (ns per key)",
          ["case", "SortedMap", "SortedDict", "dict", "vs SortedDict", "vs dict"], rows)
    print(f"aim, at most {AIM}x SortedDict's time per key: " + "; ".join(verdicts))


if __name__ == "__main__":
    main()
