"""HashMap get and set against dict, and against dict behind a threading.Lock,
on one thread, with int keys and with short str keys."""

import threading

import corvalinth
from benchlib import N, fill, fill_locked, int_keys, ns, ns_per_op, ratio, read, read_locked, shuffled, str_keys, table


def main():
    lock = threading.Lock()
    rows, verdicts = [], []
    for key_type, make_keys in (("int", int_keys), ("str", str_keys)):
        keys = make_keys(N)
        lookups = shuffled(keys)
        peers = {
            "set": (
                ns_per_op(lambda d: fill(d, keys), N, setup=dict),
                ns_per_op(lambda d: fill_locked(d, keys, lock), N, setup=dict),
            ),
        }
        full = dict.fromkeys(keys, 1)
        peers["get"] = (
            ns_per_op(lambda: read(full, lookups), N),
            ns_per_op(lambda: read_locked(full, lookups, lock), N),
        )
        del full
        for sharing in ("locked", "partitioned"):
            def make():
                return corvalinth.HashMap(key=key_type, sharing=sharing)

            ours = {"set": ns_per_op(lambda m: fill(m, keys), N, setup=make)}
            m = make()
            fill(m, keys)
            ours["get"] = ns_per_op(lambda: read(m, lookups), N)
            del m
            for op in ("get", "set"):
                plain, locked = peers[op]
                rows.append([f"{op} {key_type} {sharing}", ns(ours[op]), ns(plain), ns(locked),
                             ratio(ours[op], plain), ratio(ours[op], locked)])
            plain, locked = peers["get"]
            met = ours["get"] <= 1.5 * plain and ours["get"] < locked
            verdicts.append(f"get {key_type} {sharing}: {'met' if met else 'missed'}")
    table(f"HashMap against dict, {N} keys, one thread (ns per operation)",
          ["case", "HashMap", "dict", "dict+Lock", "/dict", "/dict+Lock"], rows)
    print("aim, get at most 1.5x dict and below dict+Lock: " + "; ".join(verdicts))


if __name__ == "__main__":
    main()
