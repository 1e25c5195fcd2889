"""What the container tests share: the compositions a constructor can ask
for, sample keys of every key type, and small helpers to build and compare.

Sample keys are listed in key order: the module orders integers by value,
text by code point and bytes bytewise, as Python's own comparisons do, so
``sorted()`` is the model of every ordered read."""

import gc
import random
import threading
import zlib

import corvalinth as c

ISOLATIONS = ["monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"]
SHARINGS = ["locked", "partitioned"]
MODES = ["scalar", "object"]

KEYS = {
    "int": [-(2**63), -2, -1, 0, 1, 2, 3, 17, 33, 2**63 - 1],
    "uint": [0, 1, 2, 3, 16, 17, 2**32, 2**63, 2**64 - 1],
    "str": ["", "a", "a\x00", "ab", "b", "ba", "x" * 40, "é", "\U0001f600"],
    "bytes": [b"", b"\x00", b"a", b"ab", b"b", b"\x7f", b"\x80", b"\xff" * 40],
}

# Objects that can be no key of the type: refused by type, or out of range.
FOREIGN = {
    "int": ["a", 1.0, True, None, 2**63, -(2**63) - 1],
    "uint": [-1, 2**64, "a", b"a", False],
    "str": [b"a", 1, None, 2.5],
    "bytes": ["a", bytearray(b"a"), 1, memoryview(b"a")],
}

SORTED_MAP_CASES = [
    (c.SortedMap, isolation, sharing, key_type, mode)
    for isolation in ISOLATIONS
    for sharing in SHARINGS
    for key_type in KEYS
    for mode in MODES
]

SORTED_SET_CASES = [
    (c.SortedSet, isolation, sharing, key_type) for isolation in ISOLATIONS for sharing in SHARINGS for key_type in KEYS
]

# One case per sorted composition, integer keys: where the key type does not matter.
SORTED_COMPOSITIONS = [
    (cls, isolation, sharing) for cls in (c.SortedMap, c.SortedSet) for isolation in ISOLATIONS for sharing in SHARINGS
]


def module_types():
    """The module's types by name, the private ones included, found through
    what the module keeps alive."""
    return {t.__qualname__: t for t in gc.get_referents(c) if isinstance(t, type) and not issubclass(t, BaseException)}


def case_id(case):
    return "-".join(p.__name__ if isinstance(p, type) else str(p) for p in case)


def seeded(*parts):
    """A random generator of its own for each case, the same on every run."""
    return random.Random(zlib.crc32(repr(parts).encode()))


def make(cls, isolation="monotonic_atomic_view", sharing="locked", key_type="int", mode="scalar"):
    """An empty container of the composition."""
    if cls in (c.SortedMap, c.HashMap):
        return cls(key=key_type, value=mode, isolation=isolation, sharing=sharing)
    return cls(key=key_type, isolation=isolation, sharing=sharing)


def value_for(key):
    """A scalar value that tells which key it belongs to."""
    return repr(key)


def filled(cls, keys, **composition):
    """A container holding `keys` (a map: each with value_for(key))."""
    container = make(cls, **composition)
    if cls in (c.SortedMap, c.HashMap):
        container.update([(key, value_for(key)) for key in keys])
    else:
        container.update(keys)
    return container


def key_pool(key_type):
    """Keys of the type to draw random members from: KEYS's, and plain ones
    that small samples often share (the integers 0 to 19 are int and uint
    keys alike)."""
    plain = {
        "int": range(-20, 20),
        "uint": range(40),
        "str": [f"k{n}" for n in range(40)],
        "bytes": [b"k%d" % n for n in range(40)],
    }[key_type]
    return list(dict.fromkeys([*KEYS[key_type], *plain]))


def accepts(key_type, obj):
    """Whether `obj` converts to a key of the type."""
    if key_type == "int":
        return type(obj) is int and -(2**63) <= obj < 2**63
    if key_type == "uint":
        return type(obj) is int and 0 <= obj < 2**64
    return type(obj) is {"str": str, "bytes": bytes}[key_type]


def random_set_operands(rng, isolation, sharing, key_type):
    """A SortedSet of the layout holding random keys, and random right-hand
    operands of every kind, with the members Python's own sets model them by:
    (the SortedSet, its keys, [(kind, right members, operand)]). A right
    operand's members overlap the left ones, or are the same, or fewer;
    Python's sets and lists may hold objects that can be no key of the type
    (and equal no key)."""
    pool = key_pool(key_type)
    draw = rng.random()
    left = rng.sample(pool, rng.randrange(0, 12))
    if draw < 0.2:
        right = list(left)
    else:
        right = rng.sample(left, rng.randrange(0, len(left) + 1)) + rng.sample(pool, rng.randrange(0, 6))
        if draw < 0.6:
            left, right = right, left
    other_type = rng.choice([k for k in KEYS if k != key_type])
    other_pool = key_pool(other_type)
    in_other_type = [k for k in right if k in other_pool] + rng.sample(other_pool, rng.randrange(0, 4))
    foreign = [f for f in FOREIGN[key_type] if f.__hash__ is not None and all(f != k for k in pool)]
    loose = right + rng.sample(foreign, rng.randrange(0, 2))
    rng.shuffle(loose)

    def sorted_set(members, **changed):
        layout = {"isolation": isolation, "sharing": sharing, "key_type": key_type, **changed}
        return filled(c.SortedSet, members, **layout)

    other_sharing = rng.choice([s for s in SHARINGS if s != sharing])
    other_isolation = rng.choice([i for i in ISOLATIONS if i != isolation])
    operands = [
        ("same layout", right, sorted_set(right)),
        ("other sharing", right, sorted_set(right, sharing=other_sharing)),
        ("other isolation", right, sorted_set(right, isolation=other_isolation)),
        ("other key type", in_other_type, sorted_set(in_other_type, key_type=other_type)),
        ("set", loose, set(loose)),
        ("frozenset", loose, frozenset(loose)),
        ("list", loose, list(loose)),
    ]
    return sorted_set(left), left, operands


def in_window(keys, start=None, stop=None):
    """The model of an ordered read: `keys` ascending, from start (inclusive)
    to stop (exclusive); None leaves that end open."""
    return [key for key in sorted(keys) if (start is None or key >= start) and (stop is None or key < stop)]


def as_read(cls, keys):
    """What an ordered read of a container filled() with `keys` lists for
    them: (key, value) pairs for a map, the members for a set."""
    if cls in (c.SortedMap, c.HashMap):
        return [(key, value_for(key)) for key in keys]
    return list(keys)
def race(readers, writers, timeout=120):
    """Runs each reader once, and each writer (called with an Event) until
    every reader is done, all at once, a thread each; then raises the first
    failure of any of them, or fails when one never finished."""
    stop = threading.Event()
    failures = []

    def guarded(body):
        def run():
            try:
                body()
            except BaseException as caught:  # noqa: BLE001 - reported below
                failures.append(caught)
                stop.set()

        return threading.Thread(target=run, daemon=True)

    writing = [guarded(lambda write=write: write(stop)) for write in writers]
    reading = [guarded(read) for read in readers]
    for thread in writing + reading:
        thread.start()
    for thread in reading:
        thread.join(timeout=timeout)
    stop.set()
    for thread in writing:
        thread.join(timeout=timeout)
    assert not any(thread.is_alive() for thread in writing + reading), "a reader or a writer never finished"
    if failures:
        raise failures[0]


def set_writer(sets, keys, seed):
    """A writer for race(): adds or discards a key of `keys` in one of `sets`, at random, until stopped."""

    def write(stop):
        rng = seeded("writer", seed)
        while not stop.is_set():
            key, target = rng.choice(keys), rng.choice(sets)
            if rng.random() < 0.5:
                target.add(key)
            else:
                target.discard(key)

    return write


def refill_writer(container, keys):
    """A writer for race(): a batch update of `keys` into `container`, then the
    erase of their upper half, over and over until stopped: its size changes
    with every step."""
    batch = as_read(type(container), keys)
    upper = keys[len(keys) // 2]

    def write(stop):
        while not stop.is_set():
            container.update(batch)
            del container[upper:]

    return write


def spinner(stop):
    """A writer for race() that only keeps a thread wanting the interpreter, so
    a call that gives it up waits to have it back."""
    while not stop.is_set():
        pass
