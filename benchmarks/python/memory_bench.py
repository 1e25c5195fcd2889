"""Memory per entry: the growth of the resident set while one container takes
N entries, each container measured in a fresh process. The containers copy
their keys, while dict and SortedDict keep the key objects alive, so those are
counted for them too. Every entry's value is 1, a shared object, except in
"dict, own values", where each value is an int object of its own, as the
values a container copies would be in a dict that held them."""

import gc
import os
import subprocess
import sys

from benchlib import N, table

CONTAINERS = ["dict", "dict, own values", "HashMap", "HashMap partitioned", "SortedMap", "SortedDict"]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def make(name, key_type):
    if name.startswith("dict"):
        return {}
    if name == "SortedDict":
        from sortedcontainers import SortedDict

        return SortedDict()
    import corvalinth

    kind, _, sharing = name.partition(" ")
    return getattr(corvalinth, kind)(key=key_type, sharing=sharing or "locked")


def measure(name, key_type, count):
    """Bytes per entry, in this process."""
    m = make(name, key_type)
    own_values = name == "dict, own values"
    gc.collect()
    before = resident_bytes()
    if key_type == "int":
        for index in range(count):
            # distinct: an odd factor permutes the residues
            m[index * 2654435761 % 2**62] = index + 2**40 if own_values else 1
    else:
        for index in range(count):
            m[f"k{index}"] = index + 2**40 if own_values else 1
    gc.collect()
    return (resident_bytes() - before) / count


def main():
    rows = []
    for key_type in ("int", "str"):
        sizes = {}
        for name in CONTAINERS:
            child = subprocess.run([sys.executable, __file__, name, key_type, str(N)],
                                   check=True, capture_output=True, text=True)
            sizes[name] = float(child.stdout)
        for name in CONTAINERS:
            rows.append([f"{name} {key_type}", f"{sizes[name]:.0f}", f"{sizes[name] / sizes['dict']:.2f}x"])
    table(f"Memory per entry, {N} entries (bytes, resident set growth)", ["case", "bytes", "/dict"], rows)


if __name__ == "__main__":
    if len(sys.argv) == 4:
        print(measure(sys.argv[1], sys.argv[2], int(sys.argv[3])))
    else:
        main()
