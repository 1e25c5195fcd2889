"""SortedMap insert and lookup against sortedcontainers.SortedDict, one thread."""

import corvalinth
from sortedcontainers import SortedDict

from benchlib import N, int_keys, ns, ns_per_op, ratio, shuffled, str_keys, table


def fill(m, keys):
    for key in keys:
        m[key] = 1


def read(m, keys):
    for key in keys:
        m[key]


def main():
    rows, verdicts = [], []
    for key_type, make_keys in (("int", int_keys), ("str", str_keys)):
        keys = make_keys(N)
        lookups = shuffled(keys)
        for sharing in ("locked", "partitioned"):
            def make():
                return corvalinth.SortedMap(key=key_type, sharing=sharing)

            results = {}
            for name, factory in (("ours", make), ("peer", SortedDict)):
                insert = ns_per_op(lambda m: fill(m, keys), N, setup=factory)
                m = factory()
                fill(m, keys)
                results[name] = (insert, ns_per_op(lambda: read(m, lookups), N))
                del m
            for index, op in enumerate(("insert", "lookup")):
                ours, peer = results["ours"][index], results["peer"][index]
                rows.append([f"{op} {key_type} {sharing}", ns(ours), ns(peer), ratio(ours, peer)])
            insert, peer_insert = results["ours"][0], results["peer"][0]
            verdicts.append(f"insert {key_type} {sharing}: {'met' if 3 * insert <= peer_insert else 'missed'}")
    table(f"SortedMap against SortedDict, {N} keys in random order, one thread (ns per operation)",
          ["case", "SortedMap", "SortedDict", "ratio"], rows)
    print("aim, insert at most a third of SortedDict's time: " + "; ".join(verdicts))


if __name__ == "__main__":
    main()
