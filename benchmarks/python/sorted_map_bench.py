"""SortedMap insert and lookup against sortedcontainers.SortedDict, one thread."""

import corvalinth
from sortedcontainers import SortedDict

from benchlib import N, fill, int_keys, ns, ns_per_op, ratio, read, shuffled, str_keys, table


def insert_and_lookup(factory, keys, lookups):
    insert = ns_per_op(lambda m: fill(m, keys), N, setup=factory)
    m = factory()
    fill(m, keys)
    return insert, ns_per_op(lambda: read(m, lookups), N)


def main():
    rows, verdicts = [], []
    for key_type, make_keys in (("int", int_keys), ("str", str_keys)):
        keys = make_keys(N)
        lookups = shuffled(keys)
        peer = insert_and_lookup(SortedDict, keys, lookups)
        for sharing in ("locked", "partitioned"):
            ours = insert_and_lookup(lambda: corvalinth.SortedMap(key=key_type, sharing=sharing), keys, lookups)
            for index, op in enumerate(("insert", "lookup")):
                rows.append([f"{op} {key_type} {sharing}", ns(ours[index]), ns(peer[index]),
                             ratio(ours[index], peer[index])])
            verdicts.append(f"insert {key_type} {sharing}: {'met' if 3 * ours[0] <= peer[0] else 'missed'}")
    table(f"SortedMap against SortedDict, {N} keys in random order, one thread (ns per operation)",
          ["case", "SortedMap", "SortedDict", "ratio"], rows)
    print("aim, insert at most a third of SortedDict's time: " + "; ".join(verdicts))


if __name__ == "__main__":
    main()
