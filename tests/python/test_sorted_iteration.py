"""Iteration of the sorted containers, the keys(), values() and items() views
of a SortedMap, the repr of both sorted types, and SortedMap equality with
maps and dicts."""

import gc
import math
import sys
import threading

import corvalinth as c
import pytest
from compositions import (
    KEYS,
    MODES,
    SHARINGS,
    SORTED_COMPOSITIONS,
    SORTED_MAP_CASES,
    SORTED_SET_CASES,
    case_id,
    make,
    race,
    refill_writer,
    seeded,
    spinner,
)


def values_for(keys, mode):
    """A value per key: text in scalar mode, a fresh list (held by identity) in object mode."""
    return {key: [key] if mode == "object" else repr(key) for key in keys}


# --- walks in key order ------------------------------------------------------------------------


@pytest.mark.parametrize("case", SORTED_MAP_CASES, ids=case_id)
def test_a_map_and_its_views_walk_in_key_order(case):
    cls, isolation, sharing, key_type, mode = case
    keys = KEYS[key_type][:]
    seeded(case).shuffle(keys)
    values = values_for(keys, mode)
    m = make(cls, isolation, sharing, key_type, mode)
    m.update((key, values[key]) for key in keys)
    del m[keys[0]]
    model = sorted(keys[1:])

    assert list(m) == model
    assert list(m.keys()) == model
    assert len(m.keys()) == len(m.values()) == len(m.items()) == len(model)
    handed = list(m.values())
    assert handed == [values[key] for key in model]
    if mode == "object":
        assert all(value is values[key] for key, value in zip(model, handed))
    assert list(m.items()) == [(key, values[key]) for key in model]
    assert [key for key, _ in m.items()] == list(m.keys())


@pytest.mark.parametrize("case", SORTED_SET_CASES, ids=case_id)
def test_a_set_walks_in_key_order(case):
    cls, isolation, sharing, key_type = case
    keys = KEYS[key_type][:]
    seeded(case).shuffle(keys)
    s = make(cls, isolation, sharing, key_type)
    s.update(keys)
    s.discard(keys[-1])
    assert list(s) == sorted(keys[:-1])
    assert list(make(cls, isolation, sharing, key_type)) == []


@pytest.mark.parametrize("composition", SORTED_COMPOSITIONS, ids=case_id)
def test_erasing_each_key_as_it_is_handed_visits_every_key_once(composition):
    cls, isolation, sharing = composition
    container = make(cls, isolation, sharing)
    keys = list(range(-50, 150))
    if cls is c.SortedMap:
        container.update((key, key) for key in keys)
    else:
        container.update(keys)
    seen = []
    for key in container:
        seen.append(key)
        if cls is c.SortedMap:
            del container[key]
        else:
            container.remove(key)
    assert seen == keys
    assert len(container) == 0


@pytest.mark.parametrize("cls", [c.SortedMap, c.SortedSet])
@pytest.mark.parametrize("sharing", SHARINGS)
def test_threads_stepping_one_iterator_never_get_a_key_twice(cls, sharing, short_switch_interval):
    keys = list(range(4000))
    container = make(cls, sharing=sharing)
    container.update([(key, key) for key in keys] if cls is c.SortedMap else keys)
    shared = iter(container.items() if cls is c.SortedMap else container)
    taken = [[] for _ in range(4)]
    barrier = threading.Barrier(len(taken))

    def take(index):
        barrier.wait()
        for element in shared:
            taken[index].append(element[0] if cls is c.SortedMap else element)

    threads = [threading.Thread(target=take, args=(i,)) for i in range(len(taken))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for own in taken:
        assert own == sorted(own), "a thread saw keys out of order"
    assert sorted(key for own in taken for key in own) == keys


# --- writes while walking ----------------------------------------------------------------------


@pytest.mark.parametrize("sharing", SHARINGS)
def test_keys_written_ahead_are_handed_and_keys_behind_never(sharing):
    s = make(c.SortedSet, sharing=sharing)
    s.update([1, 5])
    walk = iter(s)
    assert next(walk) == 1
    s.add(3)
    s.add(0)
    assert list(walk) == [3, 5]


def test_a_locked_walk_goes_on_where_a_partitioned_one_has_ended():
    """A locked cursor reads nothing until it steps and seeks from its last
    key at every step; a partitioned one seeds its fronts when made and has
    ended once none holds a key."""
    for sharing, after_empty, after_last in [("locked", [7], [2]), ("partitioned", [], [])]:
        s = make(c.SortedSet, sharing=sharing)
        walk = iter(s)
        s.add(7)
        assert list(walk) == after_empty, sharing
        s.clear()
        s.add(1)
        walk = iter(s)
        assert next(walk) == 1
        s.add(2)
        assert list(walk) == after_last, sharing


def test_an_ended_walk_stays_ended():
    m = make(c.SortedMap)
    m[1] = "a"
    walk = iter(m.items())
    assert iter(walk) is walk
    assert list(walk) == [(1, "a")]
    m[2] = "b"
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(walk)


def test_each_iteration_of_a_view_walks_afresh():
    m = make(c.SortedMap, key_type="str")
    m.update({"b": 2, "a": 1})
    values = m.values()
    first, second = iter(values), iter(values)
    assert next(first) == 1
    assert list(second) == [1, 2]
    assert list(first) == [2]
    assert list(values) == [1, 2]
    assert m.keys().mapping is m and values.mapping is m
    assert 2 in values and "a" in m.keys() and ("b", 2) in m.items()


def test_cursors_and_views_cannot_be_built_from_python():
    m = make(c.SortedMap)
    for made in (iter(m), m.keys(), m.values(), m.items()):
        with pytest.raises(TypeError):
            type(made)()


def test_a_walk_that_runs_out_of_memory_goes_on_after_the_entry_it_lost():
    testcapi = pytest.importorskip("_testcapi")
    m = make(c.SortedMap, key_type="str")
    keys = [f"{n:03}" + "k" * 40 for n in range(10)]
    m.update((key, key) for key in keys)
    walk = iter(m.items())
    assert next(walk) == (keys[0], keys[0])
    failed = False
    testcapi.set_nomemory(0)
    try:
        next(walk)
    except MemoryError:
        failed = True
    finally:
        testcapi.remove_mem_hooks()
    assert failed
    rest = [key for key, _ in walk]
    assert rest in (keys[1:], keys[2:])


def test_cursors_and_views_in_a_cycle_are_collected():
    m = make(c.SortedMap, mode="object")
    m[1] = "a"
    m[2] = walk = iter(m)
    m[3] = view = m.values()
    assert next(walk) == 1 and next(iter(view)) == "a"
    del m, walk, view
    assert gc.collect() >= 3


# --- repr --------------------------------------------------------------------------------------


def test_the_repr_shows_the_first_64_entries_and_counts_the_rest():
    assert repr(make(c.SortedSet)) == "SortedSet(key='int', {})"
    m = make(c.SortedMap, key_type="str")
    m["a"] = 1
    assert repr(m) == "SortedMap(key='str', {'a': 1})"
    s = make(c.SortedSet, key_type="bytes", sharing="partitioned")
    s.update(bytes([n]) for n in range(64))
    assert repr(s) == "SortedSet(key='bytes', {" + ", ".join(repr(bytes([n])) for n in range(64)) + "})"
    s.add(b"\xff\xff")
    assert repr(s).endswith(repr(b"\x3f") + ", ... +1 more})")
    big = make(c.SortedMap, sharing="partitioned")
    big.update((n, -n) for n in range(100, 0, -1))
    shown = ", ".join(f"{n}: {-n}" for n in range(1, 65))
    assert repr(big) == "SortedMap(key='int', {" + shown + ", ... +36 more})"


def test_the_repr_of_a_map_holding_itself_shows_it_as_an_ellipsis():
    m = make(c.SortedMap, mode="object")
    m[1] = m
    m[2] = [m]
    assert repr(m) == "SortedMap(key='int', {1: ..., 2: [...]})"


def test_a_value_whose_repr_raises_makes_the_repr_raise():
    class Unshowable:
        def __repr__(self):
            raise ValueError("not shown")

    m = make(c.SortedMap, mode="object")
    m.update({1: "a", 2: Unshowable(), 3: "c"})
    with pytest.raises(ValueError, match="not shown"):
        repr(m)
    del m[2]
    assert repr(m) == "SortedMap(key='int', {1: 'a', 3: 'c'})"


# --- SortedMap equality ------------------------------------------------------------------------


class Subdict(dict):
    def __getitem__(self, key):
        raise AssertionError("equality reads a dict as a dict")


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("mode", ["scalar", "object"])
def test_a_map_equals_maps_and_dicts_with_the_same_entries(sharing, mode):
    m = make(c.SortedMap, sharing=sharing, mode=mode, key_type="str")
    m.update({"a": 1, "b": "x", "c": 2.5})
    same = {"a": 1.0, "b": "x", "c": 2.5}  # values compare by Python equality
    assert m == same and not (m != same)
    assert m == Subdict(same)
    assert same == m
    for other in ({"a": 1, "b": "x"}, {"a": 1, "b": "x", "c": 3}, {"a": 1, "b": "x", "z": 2.5}):
        assert m != other and not (m == other)
    peer = make(c.SortedMap, isolation="serializable", sharing="locked", key_type="str")
    peer.update(same)
    assert m == peer and peer == m
    peer["c"] = 0
    assert m != peer
    bytes_keyed, text_keyed = make(c.SortedMap, key_type="bytes"), make(c.SortedMap, key_type="str")
    assert text_keyed == bytes_keyed  # empty, whatever their key types
    bytes_keyed[b"a"] = 1
    text_keyed["a"] = 1
    assert text_keyed != bytes_keyed


def test_a_map_is_unequal_to_what_is_no_mapping_and_refuses_ordering():
    m = make(c.SortedMap)
    m[1] = 1
    h = c.HashMap(key=int)
    h[1] = 1
    assert m != h and m != [(1, 1)] and m != make(c.SortedSet)
    with pytest.raises(TypeError):
        m < {1: 1}
    with pytest.raises(TypeError):
        m <= make(c.SortedMap)


@pytest.mark.parametrize("mode", MODES)
def test_nan_values_are_unequal_even_to_themselves(mode):
    nan = float("nan")
    m = make(c.SortedMap, mode=mode)
    m.update({0: 1, 1: nan, 2: 2})
    assert m != m and not (m == m)
    assert m != {0: 1, 1: nan, 2: 2}
    assert math.isnan(m[1])


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("mode", MODES)
def test_a_map_compared_with_itself_while_written_is_equal(sharing, mode, short_switch_interval):
    # Two reads of its size, or a key looked up again after a writer erased
    # it, would make the map unequal to itself.
    m = make(c.SortedMap, sharing=sharing, mode=mode)
    if mode == "object":
        m[-1] = object()  # held by reference, and equal to itself by identity

    def compare():
        for _ in range(4000):
            assert m == m
            assert not (m != m)

    race([compare], [refill_writer(m, list(range(64))), spinner])


def test_an_eq_that_raises_makes_the_comparison_raise():
    class Refuses:
        def __eq__(self, other):
            raise ArithmeticError("no comparing")

    m = make(c.SortedMap, mode="object")
    m.update({1: "a", 2: Refuses()})
    with pytest.raises(ArithmeticError):
        m == {1: "a", 2: 2}
    assert m != {1: "b", 2: 2}  # unequal at the first entry, the second never compared


def test_an_eq_that_empties_the_dict_does_not_pull_the_value_from_under_the_comparison():
    """The dict's value is compared with `mine == theirs`: first mine's
    __eq__, which empties the dict and declines, then theirs' reflected one;
    the dict held the only other reference to theirs."""
    compared = []

    class Theirs:
        def __eq__(self, other):
            compared.append(type(other).__name__)
            return True

    class Mine:
        def __eq__(self, other):
            d.clear()
            gc.collect()
            return NotImplemented

    m = make(c.SortedMap, mode="object")
    m.update({1: Mine(), 2: "b"})
    d = {1: Theirs(), 2: "b"}
    assert m != d  # 2 is gone by the time it is looked up
    assert compared == ["Mine"]


# --- references --------------------------------------------------------------------------------


def exercise(mode, sharing):
    """Every path of this module's objects, the failing ones included."""
    m = make(c.SortedMap, sharing=sharing, mode=mode, key_type="str")
    values = values_for(["a", "é" * 20, "k" * 40], mode)
    m.update(values)
    (list(m), list(m.keys()), list(m.values()), list(m.items()), len(m.items()), m.keys().mapping)
    walk = iter(m.items())
    next(walk)  # abandoned part-way
    repr(m)
    (m == dict(m.items()), m == {}, m == {"a": 0}, m == m, m != 1)
    s = make(c.SortedSet, sharing=sharing, key_type="bytes")
    s.update([b"x", b"y"])
    (list(s), repr(s))
    if mode == "object":
        m["self"] = m
        repr(m)

        class Refuses:
            def __eq__(self, other):
                raise ArithmeticError

            def __repr__(self):
                raise ArithmeticError

        m["r"] = Refuses()
        for call in (repr, lambda m: m == dict(m.items())):
            try:
                call(m)
            except ArithmeticError:
                pass
        m["walk"] = iter(m)  # a cycle through a cursor


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
@pytest.mark.parametrize("mode", ["scalar", "object"])
@pytest.mark.parametrize("sharing", SHARINGS)
def test_walks_views_reprs_and_comparisons_leak_nothing(mode, sharing):
    from test_refcounts import growth, under_failing_allocations

    assert growth(lambda: exercise(mode, sharing)) == 0

    def failing():
        m = make(c.SortedMap, sharing=sharing, mode=mode, key_type="str")
        m.update(values_for(["a", "é" * 20, "k" * 40], mode))
        under_failing_allocations(lambda: list(m.items()))
        under_failing_allocations(repr, m)
        under_failing_allocations(lambda: m == dict(m.items()))

    assert growth(failing) == 0
