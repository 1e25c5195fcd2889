"""scan of 100 keys from a random start, against sortedcontainers' irange and
building the list, one thread.

SortedMap.scan hands (key, value) pairs, so the peer builds the pairs from
SortedDict.irange's keys; SortedSet.scan hands members, against
SortedList.irange."""

import random
from itertools import islice

import corvalinth
from sortedcontainers import SortedDict, SortedList

from benchlib import N, int_keys, ns, ns_per_op, ratio, table

WIDTH = 100
SCANS = 20_000


def starts(keys, count, seed=5):
    """Window starts drawn at random among the stored keys, low enough that
    every window holds WIDTH keys."""
    rng = random.Random(seed)
    ordered = sorted(keys)
    return [ordered[rng.randrange(len(ordered) - WIDTH)] for _ in range(count)]


def ours_map(m, lows):
    for low in lows:
        m.scan(low, limit=WIDTH)


def ours_set(s, lows):
    for low in lows:
        s.scan(low, limit=WIDTH)


# The peer's quickest idiom: islice over irange, into a list.
def peer_map(d, lows):
    for low in lows:
        [(key, d[key]) for key in islice(d.irange(low), WIDTH)]


def peer_keys(sorted_keys, lows):
    for low in lows:
        list(islice(sorted_keys.irange(low), WIDTH))


def main():
    keys = int_keys(N)
    lows = starts(keys, SCANS)
    rows, verdicts = [], []

    peer_dict = SortedDict((key, key) for key in keys)
    peer_pairs = ns_per_op(lambda: peer_map(peer_dict, lows), SCANS)
    del peer_dict
    peer_list = SortedList(keys)
    peer_members = ns_per_op(lambda: peer_keys(peer_list, lows), SCANS)
    del peer_list

    for sharing in ("locked", "partitioned"):
        m = corvalinth.SortedMap(key=int, sharing=sharing)
        m.update((key, key) for key in keys)
        ours = ns_per_op(lambda: ours_map(m, lows), SCANS)
        del m
        rows.append([f"map {sharing}", ns(ours), ns(peer_pairs), ratio(ours, peer_pairs)])
        verdicts.append(f"map {sharing}: {'met' if 2 * ours <= peer_pairs else 'missed'}")
        s = corvalinth.SortedSet(key=int, sharing=sharing)
        s.update(keys)
        ours = ns_per_op(lambda: ours_set(s, lows), SCANS)
        del s
        rows.append([f"set {sharing}", ns(ours), ns(peer_members), ratio(ours, peer_members)])
        verdicts.append(f"set {sharing}: {'met' if 2 * ours <= peer_members else 'missed'}")
    table(f"scan of {WIDTH} keys from a random start over {N} int keys, one thread (ns per scan)",
          ["case", "corvalinth", "sortedcontainers", "ratio"], rows)
    print("aim, at most half the peer's time: " + "; ".join(verdicts))


if __name__ == "__main__":
    main()
