"""Reference leaks. Under the debug interpreter, every container operation, the
failing ones included, is repeated many times on each kind of container, and
sys.gettotalrefcount() must not grow with the number of repetitions."""

import gc
import importlib.machinery
import itertools
import sys

import corvalinth
import pytest

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")

REPS = 20
ISOLATIONS = ["monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"]
SHARINGS = ["locked", "partitioned"]

# key type: (keys, a key never stored, keys the container refuses)
KEYS = {
    "int": ([1, -7, 2**63 - 1], 12345, ["a", 1.5, True, 2**63, -(2**63) - 1, None]),
    "uint": ([0, 2**64 - 1], 5, [-1, 2**64, "a", 1.0, False]),
    "str": (["a", "é", "k" * 40], "zz", [b"a", 1, "\ud800", 1.0, None]),
    "bytes": ([b"a", b"\x00\xff", b"k" * 40], b"zz", ["a", bytearray(b"a"), 1, True]),
}
SCALARS = [1, -1, 2**64 - 1, 1.5, True, "text", b"bytes", "é" * 20]


def objects():
    """Fresh values of object mode: each must be held, and let go, by identity."""
    return [[1], object(), {"a": [2]}, (3, [4]), 2**63, "text"]


def fails(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except Exception:
        return
    raise AssertionError(f"{call!r}{args} did not fail")


def growth(exercise):
    """How much the total grows from one run of exercise to REPS more."""

    def settled_total():
        gc.collect()
        # The type attribute cache keeps the last name looked up in each of its
        # slots, and a map's update looks "keys" up through a fresh string.
        sys._clear_internal_caches()
        return sys.gettotalrefcount()

    def delta(runs):
        before = settled_total()
        for _ in range(runs):
            exercise()
        return settled_total() - before

    # What the first runs leave in the interpreter's caches stays; only growth
    # with the number of runs is a leak, and a leak grows in every attempt.
    for _ in range(3):
        exercise()
    for _attempt in range(3):
        grown = delta(1 + REPS) - delta(1)
        if grown == 0:
            break
    return grown


def construction_failures(cls, key_type, associative):
    good = {"key": key_type}
    fails(cls, 1, **good)
    fails(cls, **good, bogus=1)
    fails(cls)
    for key in (float, bool, "Int", "float", None, 3):
        fails(cls, key=key)
    if associative:
        for value in ("x", 3, list):
            fails(cls, **good, value=value)
    else:
        fails(cls, **good, value="scalar")
        fails(cls, **good, value=None)
    for isolation in ("read_committed", 3, b"snapshot"):
        fails(cls, **good, isolation=isolation)
    for sharing in ("striped", 1):
        fails(cls, **good, sharing=sharing)


def exercise_map(cls, key_type, mode, isolation, sharing):
    keys, missing, bad_keys = KEYS[key_type]
    m = cls(key=key_type, value=mode, isolation=isolation, sharing=sharing)
    (m.key_type, m.value_mode, m.isolation, m.sharing)
    values = objects() if mode == "object" else SCALARS
    bad_values = [2**64, -(2**63) - 1] + ([] if mode == "object" else [[1], object()])

    for _ in range(2):  # the second round overwrites, giving the old values back
        for key, value in zip(keys, values):
            m[key] = value
    len(m)
    for key in keys:
        (m[key], m.get(key), m.get(key, 0), key in m)
    (missing in m, m.get(missing), m.get(missing, 5), 2**70 in m, [] in m)
    fails(m.__getitem__, missing)
    fails(m.__delitem__, missing)
    fails(m.pop, missing)
    m.pop(missing, None)
    for bad in bad_keys:
        bad in m
        m.pop(bad, None)
        for call, args in [
            (m.__getitem__, ()),
            (m.get, ()),
            (m.__setitem__, (1,)),
            (m.__delitem__, ()),
            (m.pop, ()),
            (m.setdefault, (1,)),
        ]:
            fails(call, bad, *args)
    for method in (m.get, m.pop, m.setdefault):
        fails(method)
        fails(method, keys[0], 1, 2)
    for bad in bad_values:
        fails(m.__setitem__, keys[0], bad)
        fails(m.setdefault, missing, bad)
    if mode == "object":
        m.setdefault(missing)
        del m[missing]
    else:
        fails(m.setdefault, keys[0])  # a default of None is no scalar
    m.setdefault(keys[0], values[-1])
    m.setdefault(missing, values[0])
    m.pop(missing)
    for index in (slice(1, 2), slice(None)):
        fails(m.__getitem__, index)
        fails(m.__setitem__, index, 1)
    if cls is corvalinth.HashMap:
        fails(m.__delitem__, slice(None))
        fails(m.update, corvalinth.HashMap(key=key_type))
        (repr(m), hash(m))

    pairs = list(zip(keys, values))
    m.update(dict(pairs))
    m.update(pairs)
    m.update(iter(pairs))
    m.update([])
    for bad_update in (
        5,
        [1],
        [(keys[0], values[0], 1)],
        pairs + [(bad_keys[0], values[0])],
        pairs + [(keys[0], bad_values[0])],
        [(keys[0], values[0])] + [pairs],
    ):
        fails(m.update, bad_update)
    del m[keys[0]]
    m.pop(keys[1])
    m.clear()
    len(m)

    if mode == "object":  # cycles through the map, for the collector
        m[keys[0]] = m
        m[keys[1]] = [m]
        m[keys[-1]] = m.get
    construction_failures(cls, key_type, True)


def exercise_set(cls, key_type, isolation, sharing):
    keys, missing, bad_keys = KEYS[key_type]
    s = cls(key=key_type, isolation=isolation, sharing=sharing)
    (s.key_type, s.isolation, s.sharing)
    for _ in range(2):
        for key in keys:
            s.add(key)
    len(s)
    for key in keys:
        key in s
    (missing in s, 2**70 in s, [] in s)
    s.discard(missing)
    fails(s.remove, missing)
    for bad in bad_keys:
        bad in s
        fails(s.add, bad)
        fails(s.remove, bad)
        try:  # only some refused members are silently not there
            s.discard(bad)
        except Exception:
            pass
        fails(s.update, keys + [bad])
    s.remove(keys[0])
    s.discard(keys[1])
    s.update(keys)
    s.update(iter(keys))
    s.update(key for key in keys)
    s.update([])
    fails(s.update, 5)
    if cls is corvalinth.HashSet:
        (repr(s), hash(s))
    else:
        exercise_set_comparisons(s, key_type, isolation, sharing)
    s.clear()
    len(s)
    construction_failures(cls, key_type, False)


def exercise_set_comparisons(s, key_type, isolation, sharing):
    """A SortedSet's comparisons that need no iteration of a SortedSet: with one
    of its own layout, the superset tests and isdisjoint against Python's
    sets and iterables, unequal sizes, and refused operands."""
    keys, missing, bad_keys = KEYS[key_type]
    same = corvalinth.SortedSet(key=key_type, isolation=isolation, sharing=sharing)
    same.update(keys[:1])
    other_sharing = "partitioned" if sharing == "locked" else "locked"
    other = corvalinth.SortedSet(key=key_type, isolation=isolation, sharing=other_sharing)
    for right in (same, s):
        (s < right, s <= right, s == right, s != right, s >= right, s > right, s.isdisjoint(right))
    for right in (set(keys[:1]), frozenset(keys[:1] + bad_keys[:1])):
        (s >= right, s > right, right <= s, s.isdisjoint(right))
    (s == {missing}, s != frozenset(), s == keys, s.isdisjoint(keys), s.isdisjoint(iter(bad_keys)), s == other)
    for refused in (keys, 3, corvalinth.HashSet(key=key_type)):
        fails(lambda: s < refused)
    fails(s.isdisjoint, 3)
    fails(s.isdisjoint, (missing for _ in range(2) if 1 / 0))


def under_failing_allocations(call, *args, before=None):
    """Calls again and again, each time with the interpreter's allocations
    failing from a later one on, until a call gets through; before() runs
    ahead of each call, with allocations working."""
    testcapi = pytest.importorskip("_testcapi")
    for start in range(200):
        if before is not None:
            before()
        testcapi.set_nomemory(start)
        try:
            call(*args)
        except Exception:
            continue
        finally:
            testcapi.remove_mem_hooks()
        return
    raise AssertionError(f"{call!r}{args} never got through")


def exercise_failing_allocations(cls, mode, sharing):
    associative = cls in (corvalinth.HashMap, corvalinth.SortedMap)
    options = {"key": "str", "sharing": sharing} | ({"value": mode} if associative else {})
    under_failing_allocations(lambda: cls(**options))
    c = cls(**options)
    keys = ["a", "é" * 30, "k" * 40]
    if associative:
        value = [1] if mode == "object" else "v" * 30
        under_failing_allocations(c.update, [(key, value) for key in keys])
        under_failing_allocations(c.update, {"x": value})
        for key in keys:
            under_failing_allocations(c.__getitem__, key)
            under_failing_allocations(c.get, key)
        under_failing_allocations(c.get, "zz", 1)
        under_failing_allocations(c.__setitem__, "n", value)
        under_failing_allocations(c.setdefault, "s", value)
        # A pop that fails to return a copied value has still removed it.
        under_failing_allocations(c.pop, "s", before=lambda: c.__setitem__("s", value))
        under_failing_allocations(c.pop, "zz", None)
        under_failing_allocations(lambda: fails(c.__getitem__, "zz"))
    else:
        under_failing_allocations(c.update, keys)
        under_failing_allocations(c.add, "n")
        under_failing_allocations(c.remove, "n", before=lambda: c.add("n"))
        under_failing_allocations(lambda: fails(c.remove, "zz"))
        if cls is corvalinth.SortedSet:
            same = cls(**options)
            same.update(keys[:1])
            for compare in (c.__le__, c.__ge__, c.__eq__, c.isdisjoint):
                under_failing_allocations(compare, same)
            under_failing_allocations(c.__ge__, set(keys[:2]))
            under_failing_allocations(c.isdisjoint, ["zz", keys[0]])
    under_failing_allocations(c.__contains__, keys[1])
    under_failing_allocations(len, c)
    if cls in (corvalinth.HashMap, corvalinth.HashSet):
        under_failing_allocations(repr, c)
    under_failing_allocations(c.clear)


def exercise_transactions(mode, isolation, sharing):
    options = {"isolation": isolation, "sharing": sharing}
    m = corvalinth.SortedMap(key="str", value=mode, **options)
    s = corvalinth.HashSet(key=int, **options)
    values = objects() if mode == "object" else SCALARS
    m["a"] = values[0]
    s.add(1)
    for refused in [(), (m, m), (m, 3)]:
        fails(corvalinth.transaction, *refused)

    t = corvalinth.transaction(s, m)
    q, p = t.begin()
    for key, value in zip("bcd", values):
        p[key] = value
    (p["a"], p.get("b"), p.get("z"), p.get("z", 1), "b" in p, 3 in p, p.discard("c"), p.discard("z"))
    p.update({"e": values[-1]})
    p.watch("f")
    q.add(2)
    q.discard(1)
    for call, args in [
        (p.__getitem__, ("z",)),
        (p.__getitem__, (1,)),
        (p.__setitem__, ("x", 2**64)),
        (p.__delitem__, ("z",)),
        (p.add, ("x",)),
        (p.update, ({"x": values[0], 1: values[0]},)),
        (p.get, ()),
        (q.__getitem__, (1,)),
        (q.add, ("x",)),
        (t.commit, ()),
        (t.rollback, ()),
    ]:
        fails(call, *args)
    t.stage()
    fails(p.__setitem__, "x", values[0])
    t.rollback()
    t.stage()
    t.commit()
    p["g"] = values[1]
    t.reset()
    with t:
        p["h"] = values[2]
    for call in (t.begin, t.stage, t.reset, lambda: p["h"]):
        fails(call)

    with m.transaction() as (p,):
        p["i"] = values[0]
    fails(lambda: exit_with(m, values[0], ZeroDivisionError))
    fails(lambda: exit_with(m, values[0], "refused at stage"))
    fails(lambda: exit_with(m, values[0], "refused at commit"))
    # Dropped open, staged, and with only a participant left.
    t = corvalinth.transaction(m, s)
    p, q = t.begin()
    p["j"] = values[0]
    q.add(3)
    t.stage()
    del t
    p["a"]
    del p, q
    t = m.transaction()
    t.begin()[0]["k"] = values[0]
    del t
    m.clear()
    s.clear()


def exit_with(m, value, how):
    """A with block over m that raises, or whose stage or commit is refused."""
    t = m.transaction()
    with t as (p,):
        p["x"] = value
        p.watch("w")
        if how == "refused at commit":
            t.stage()
        elif how != "refused at stage":
            raise how()
        m["w"] = value


def test_the_module_counts_its_own_references():
    # A copy built with the release pyconfig.h keeps its own increments and
    # decrements out of the total, so no leak of its own could show; the type
    # reference its deallocation drops would then seem to grow.
    assert corvalinth.__file__.endswith(importlib.machinery.EXTENSION_SUFFIXES[0])
    assert growth(lambda: corvalinth.HashSet(key=int)) == 0


@pytest.mark.parametrize(
    "name, key_type, mode, isolation, sharing",
    list(itertools.product(["HashMap", "SortedMap"], KEYS, ["scalar", "object"], ISOLATIONS, SHARINGS)),
)
def test_map_operations_leak_nothing(name, key_type, mode, isolation, sharing):
    cls = getattr(corvalinth, name)
    assert growth(lambda: exercise_map(cls, key_type, mode, isolation, sharing)) == 0


@pytest.mark.parametrize(
    "name, key_type, isolation, sharing",
    list(itertools.product(["HashSet", "SortedSet"], KEYS, ISOLATIONS, SHARINGS)),
)
def test_set_operations_leak_nothing(name, key_type, isolation, sharing):
    cls = getattr(corvalinth, name)
    assert growth(lambda: exercise_set(cls, key_type, isolation, sharing)) == 0


@pytest.mark.parametrize(
    "name, mode, sharing",
    list(itertools.product(["HashMap", "SortedMap"], ["scalar", "object"], SHARINGS))
    + list(itertools.product(["HashSet", "SortedSet"], ["scalar"], SHARINGS)),
)
def test_failing_allocations_leak_nothing(name, mode, sharing):
    cls = getattr(corvalinth, name)
    assert growth(lambda: exercise_failing_allocations(cls, mode, sharing)) == 0


@pytest.mark.parametrize(
    "mode, isolation, sharing", list(itertools.product(["scalar", "object"], ISOLATIONS, SHARINGS))
)
def test_transactions_leak_nothing(mode, isolation, sharing):
    assert growth(lambda: exercise_transactions(mode, isolation, sharing)) == 0


def test_the_check_sees_a_leak():
    held = []
    assert growth(lambda: held.append(object())) == REPS
