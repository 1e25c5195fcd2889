"""What the Python benchmarks share: sizes, timing and the printed table.

Sizes come from the environment, so that a quick run exists:
  CORVALINTH_BENCH_N        entries per container (default 1000000)
  CORVALINTH_BENCH_REPEAT   runs per case, the best one counts (default 3)
  CORVALINTH_BENCH_OPS      operations per thread-count case (default 400000)
"""

import gc
import os
import random
import threading
import time


def setting(name, default):
    return int(os.environ.get(f"CORVALINTH_BENCH_{name}", default))


N = setting("N", 1_000_000)
REPEAT = setting("REPEAT", 3)
OPS = setting("OPS", 400_000)


def int_keys(count, seed=1):
    """Distinct integers spread over 62 bits, in random order."""
    rng = random.Random(seed)
    keys = set()
    while len(keys) < count:
        keys.add(rng.getrandbits(62))
    keys = list(keys)
    rng.shuffle(keys)
    return keys


def str_keys(count, seed=2):
    """Distinct short texts, in random order."""
    return shuffled([f"k{index}" for index in range(count)], seed)


def shuffled(keys, seed=3):
    keys = list(keys)
    random.Random(seed).shuffle(keys)
    return keys


def ns_per_op(run, count, setup=None, repeat=REPEAT):
    """Best of `repeat` calls of run, in nanoseconds per each of `count` operations.

    With setup, each call is run(setup()): making the argument and dropping it
    afterwards stay out of the time."""
    best = float("inf")
    enabled = gc.isenabled()
    gc.disable()  # as timeit does: a collection would land on whichever case is running
    try:
        for _ in range(repeat):
            argument = setup() if setup else None
            start = time.perf_counter()
            run(argument) if setup else run()
            best = min(best, time.perf_counter() - start)
            del argument
    finally:
        if enabled:
            gc.enable()
    return best * 1e9 / count


def wall_seconds(works):
    """Runs each callable of `works` on a thread of its own, all let go at
    once; the wall time from that start to the last one's end, in seconds."""
    start_line = threading.Barrier(len(works) + 1)

    def run(work):
        start_line.wait()
        work()

    pool = [threading.Thread(target=run, args=(work,)) for work in works]
    for thread in pool:
        thread.start()
    start_line.wait()
    start = time.perf_counter()
    for thread in pool:
        thread.join()
    return time.perf_counter() - start


def ratio(ours, peer):
    return f"{ours / peer:.2f}x"


def table(title, header, rows):
    """Prints rows of cells under a header, columns aligned."""
    cells = [header] + [[str(cell) for cell in row] for row in rows]
    widths = [max(len(row[column]) for row in cells) for column in range(len(header))]
    print(f"\n{title}")
    for index, row in enumerate(cells):
        print("  ".join(cell.rjust(width) if column else cell.ljust(width)
                        for column, (cell, width) in enumerate(zip(row, widths))))
        if index == 0:
            print("  ".join("-" * width for width in widths))


def ns(value):
    return f"{value:.0f}"


def fill(m, keys, value=1):
    for key in keys:
        m[key] = value


def fill_locked(m, keys, lock, value=1):
    for key in keys:
        with lock:
            m[key] = value


def read(m, keys):
    for key in keys:
        m[key]


def read_locked(m, keys, lock):
    for key in keys:
        with lock:
            m[key]
