"""scan on sorted containers and on their participants: every composition and
key type against a sorted model, limits, argument errors, what a
participant's scan sees at each isolation level, serializable validation of
scanned windows, scans racing commits, and no reference leaks."""

import itertools
import sys
import threading

import corvalinth as c
import pytest
from compositions import (
    ISOLATIONS,
    KEYS,
    SHARINGS,
    SORTED_COMPOSITIONS,
    SORTED_MAP_CASES,
    SORTED_SET_CASES,
    as_read,
    case_id,
    filled,
    in_window,
    make,
    seeded,
    value_for,
)

STAMPED = ["snapshot", "serializable", "strict_serializable"]
RECORDING = ["serializable", "strict_serializable"]


def composition(case):
    cls, isolation, sharing, key_type, *mode = case
    return cls, {"isolation": isolation, "sharing": sharing, "key_type": key_type, "mode": (mode or ["scalar"])[0]}


def participant_of(container):
    group = container.transaction()
    (part,) = group.begin()
    return group, part


def write(target, cls, key, value="own"):
    """Writes key into a container or participant of `cls`: with `value` into a map."""
    if cls is c.SortedMap:
        target[key] = value
    else:
        target.add(key)


def scans(target, start, stop):
    """The same window asked for in each way the arguments allow."""
    forms = [target.scan(start, stop), target.scan(start=start, stop=stop), target.scan(stop=stop, start=start)]
    if stop is None:
        forms.append(target.scan(start))
    if start is None:
        forms.append(target.scan(stop=stop))
    if start is None and stop is None:
        forms.append(target.scan())
    return forms


# --- what a scan returns ------------------------------------------------------------------


@pytest.mark.parametrize("case", SORTED_MAP_CASES + SORTED_SET_CASES, ids=case_id)
def test_every_bound_form_reads_exactly_its_window_in_key_order(case):
    cls, options = composition(case)
    keys = KEYS[options["key_type"]]
    # Some sample keys stay out, so that bounds fall between stored keys too.
    stored = seeded(*case).sample(keys, len(keys) * 2 // 3)
    container = filled(cls, stored, **options)
    group, part = participant_of(container)
    for start, stop in itertools.product([None, *keys], repeat=2):
        expected = as_read(cls, in_window(stored, start, stop))
        for seen in scans(container, start, stop) + scans(part, start, stop):
            assert seen == expected, (start, stop)
    group.reset()


@pytest.mark.parametrize(("cls", "isolation", "sharing"), SORTED_COMPOSITIONS)
def test_a_limit_cuts_the_key_ordered_result_whatever_the_bounds(cls, isolation, sharing):
    keys = range(32)  # every partition holds two
    container = filled(cls, keys, isolation=isolation, sharing=sharing)
    group, part = participant_of(container)
    for start, stop in [(None, None), (5, None), (None, 20), (5, 20), (0, 32)]:
        window = in_window(keys, start, stop)
        for limit in [0, 1, 2, len(window) - 1, len(window), len(window) + 1, None]:
            expected = as_read(cls, window[:limit])
            assert container.scan(start, stop, limit=limit) == expected, (start, stop, limit)
            assert part.scan(start, stop, limit=limit) == expected, (start, stop, limit)
    group.reset()


@pytest.mark.parametrize(("cls", "isolation", "sharing"), SORTED_COMPOSITIONS)
def test_an_empty_window_or_container_reads_nothing(cls, isolation, sharing):
    empty = make(cls, isolation, sharing)
    assert empty.scan() == [] and empty.scan(1, 9) == []
    container = filled(cls, range(10), isolation=isolation, sharing=sharing)
    group, part = participant_of(container)
    for target in (container, part):
        assert target.scan(5, 2) == []
        assert target.scan(5, 5) == []
        assert target.scan(10) == [] and target.scan(None, 0) == []
    group.reset()


def test_object_values_come_back_as_the_very_objects_stored():
    held = [[1], object(), {"a": 2}]
    m = c.SortedMap(key=int, value=object)
    m.update(enumerate(held))
    assert all(got is want for (_, got), want in zip(m.scan(), held))
    group, part = participant_of(m)
    part[5] = own = [5]
    scanned = part.scan(1)
    assert [k for k, _ in scanned] == [1, 2, 5]
    assert scanned[0][1] is held[1] and scanned[2][1] is own
    group.reset()


# --- argument errors ----------------------------------------------------------------------


ARGUMENT_ERRORS = [
    ((1, 2, 3), {}, TypeError, "scan() takes at most two positional arguments"),
    ((1,), {"start": 1}, TypeError, "scan() got multiple values for 'start'"),
    ((None, 2), {"stop": 3}, TypeError, "scan() got multiple values for 'stop'"),
    ((), {"limit": -1}, ValueError, "limit cannot be negative"),
    ((), {"step": 2}, TypeError, "scan() got an unexpected keyword argument 'step'"),
    (("a",), {}, TypeError, "str is not a valid key; this store takes int keys"),
    ((None, 1.0), {}, TypeError, "float is not a valid key; this store takes int keys, and float may only be a value"),
    ((True, None), {}, TypeError, "bool is not a valid key; this store takes int keys, and bool may only be a value"),
    ((2**63,), {}, OverflowError, "key does not fit a signed 64-bit integer"),
    ((None, -(2**63) - 1), {}, OverflowError, "key does not fit a signed 64-bit integer"),
]


@pytest.mark.parametrize("cls", [c.SortedMap, c.SortedSet])
def test_argument_errors_say_what_is_wrong(cls):
    container = filled(cls, range(5))
    group, part = participant_of(container)
    for target in (container, part):
        for args, kwargs, error, message in ARGUMENT_ERRORS:
            with pytest.raises(error) as raised:
                target.scan(*args, **kwargs)
            assert str(raised.value) == message, (args, kwargs)
        with pytest.raises(TypeError):
            target.scan(limit=1.5)  # the interpreter's own refusal
        with pytest.raises(OverflowError):
            target.scan(limit=2**70)
        assert target.scan(None, None, limit=None) == as_read(cls, range(5))
    group.reset()


def test_a_participant_that_cannot_scan_says_why():
    for unordered in (c.HashMap(key=int), c.HashSet(key=int)):
        group, part = participant_of(unordered)
        with pytest.raises(TypeError, match="^this participant has no ordering, so it cannot be scanned$"):
            part.scan()
        with pytest.raises(TypeError, match="^this participant has no ordering, so it cannot be scanned$"):
            part.scan(1, 2, 3)  # checked before the arguments
        group.reset()
    container = filled(c.SortedSet, range(5))
    with container.transaction() as (part,):
        assert part.scan(3) == [3, 4]
    with pytest.raises(c.StateError, match="^this transaction is no longer active$"):
        part.scan()
    with pytest.raises(TypeError):
        part.scan("a")  # the conversion comes first


# --- what a participant's scan sees -------------------------------------------------------


@pytest.mark.parametrize(("cls", "isolation", "sharing"), SORTED_COMPOSITIONS)
def test_a_participant_sees_its_own_writes_in_key_order_and_not_its_own_erasures(cls, isolation, sharing):
    committed = [1, 9, 20, 30]
    container = filled(cls, committed, isolation=isolation, sharing=sharing)
    group, part = participant_of(container)
    write(part, cls, 5)
    write(part, cls, 40)
    del part[20]
    if cls is c.SortedMap:
        part[9] = "own"
        seen = [(1, value_for(1)), (5, "own"), (9, "own"), (30, value_for(30)), (40, "own")]
    else:
        seen = [1, 5, 9, 30, 40]
    keys = [1, 5, 9, 30, 40]
    assert part.scan() == seen
    for start, stop in [(2, 35), (None, 9), (9, None), (5, 6), (20, 21)]:
        window = in_window(keys, start, stop)
        assert part.scan(start, stop) == [entry for key, entry in zip(keys, seen) if key in window]
    assert container.scan() == as_read(cls, committed), "nothing shows outside before the commit"
    # Staged, its writes are versions its own scans do not see.
    group.stage()
    assert part.scan() == as_read(cls, committed)
    assert part.scan(2) == as_read(cls, committed[1:])
    group.commit()
    assert container.scan() == seen


@pytest.mark.parametrize(("cls", "isolation", "sharing"), SORTED_COMPOSITIONS)
def test_a_later_commit_is_seen_by_monotonic_scans_and_not_by_snapshot_ones(cls, isolation, sharing):
    container = filled(cls, [1, 2, 8], isolation=isolation, sharing=sharing)
    group, part = participant_of(container)
    assert part.scan() == as_read(cls, [1, 2, 8])
    with container.transaction() as (other,):
        write(other, cls, 5, value_for(5))
        del other[8]
    later = as_read(cls, [1, 2, 5])
    expected = as_read(cls, [1, 2, 8]) if isolation in STAMPED else later
    assert part.scan() == expected
    assert part.scan(2, 10) == expected[1:]
    assert container.scan() == later
    group.reset()


# --- serializable windows -----------------------------------------------------------------


def commit_on_another_thread(container, cls, key):
    def insert():
        with container.transaction() as (part,):
            write(part, cls, key, value_for(key))

    thread = threading.Thread(target=insert)
    thread.start()
    thread.join()


@pytest.mark.parametrize("cls", [c.SortedMap, c.SortedSet])
@pytest.mark.parametrize("isolation", RECORDING)
@pytest.mark.parametrize("sharing", SHARINGS)
def test_a_key_committed_into_a_scanned_window_is_a_phantom(cls, isolation, sharing):
    committed = [10, 20, 30, 40]
    cases = [  # window scanned, key another thread commits, whether it lies inside
        ((12, 35), 25, True),
        ((12, 35), 12, True),
        ((None, 35), 5, True),
        ((12, None), 99, True),
        ((None, None), 99, True),
        ((12, 35), 35, False),
        ((12, 35), 11, False),
        ((None, 35), 50, False),
        ((12, None), 3, False),
    ]
    for (start, stop), inserted, inside in cases:
        # A partitioned walk records up to each partition's next key, so a
        # key outside the window may refuse too: only a locked container's
        # recording is exactly the window.
        if not inside and sharing == "partitioned":
            continue
        container = filled(cls, committed, isolation=isolation, sharing=sharing)
        group, part = participant_of(container)
        assert part.scan(start, stop) == as_read(cls, in_window(committed, start, stop))
        write(part, cls, 1000, value_for(1000))
        commit_on_another_thread(container, cls, inserted)
        if inside:
            with pytest.raises(c.PhantomConflictError):
                group.stage()
                group.commit()
            group.reset()
            assert container.scan(1000) == []
        else:
            group.stage()
            group.commit()
            assert container.scan(1000) == as_read(cls, [1000])


# --- scans racing commits -------------------------------------------------------------------

BLOCK = 8


@pytest.mark.parametrize("cls", [c.SortedMap, c.SortedSet])
@pytest.mark.parametrize(
    ("isolation", "sharing"),
    [(i, s) for i in ISOLATIONS for s in SHARINGS if (i, s) != ("monotonic_atomic_view", "partitioned")],
)
def test_a_scan_racing_a_committer_reads_one_committed_state(cls, isolation, sharing, short_switch_interval):
    """Each commit rewrites every key of a map with its round, or adds a set's
    next block of keys: a scan shows whole rounds only (a partitioned
    monotonic container delivers read committed, and is left out)."""
    container = make(cls, isolation, sharing)
    rounds = 150
    done = threading.Event()

    def committer():
        try:
            for round_ in range(1, rounds + 1):
                with container.transaction() as (part,):
                    for key in range(BLOCK):
                        if cls is c.SortedMap:
                            part[key * 7] = round_
                        else:
                            part.add(round_ * BLOCK + key)
        finally:
            done.set()

    def consistent(seen):
        if cls is c.SortedMap:
            return len({value for _, value in seen}) <= 1 and len(seen) in (0, BLOCK)
        return len(seen) % BLOCK == 0 and all(seen[i] // BLOCK == seen[i + BLOCK - 1] // BLOCK for i in range(0, len(seen), BLOCK))

    thread = threading.Thread(target=committer)
    thread.start()
    scans_made = 0
    while not done.is_set() or scans_made < 3:
        for seen in (container.scan(), container.scan(0), container.scan(None, 10**9)):
            assert consistent(seen), seen
        group, part = participant_of(container)
        assert consistent(part.scan()), "a participant reads one state too"
        group.reset()
        scans_made += 1
    thread.join()
    assert consistent(container.scan()) and container.scan() != []


# --- reference leaks ------------------------------------------------------------------------

debug_only = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")


def exercise_scans(cls, key_type, mode, isolation, sharing):
    from test_refcounts import KEYS as LEAK_KEYS
    from test_refcounts import SCALARS, fails, objects

    keys, _, bad_keys = LEAK_KEYS[key_type]
    ordered = sorted(keys)
    container = make(cls, isolation, sharing, key_type, mode)
    if cls is c.SortedMap:
        values = objects() if mode == "object" else SCALARS
        container.update(zip(keys, values))
    else:
        container.update(keys)
    (container.scan(), container.scan(ordered[0]), container.scan(None, ordered[-1]))
    (container.scan(ordered[1], ordered[-1]), container.scan(limit=0), container.scan(ordered[-1], ordered[0]))
    group = container.transaction()
    (part,) = group.begin()
    if cls is c.SortedMap:
        part[ordered[1]] = objects()[0] if mode == "object" else "own"
    else:
        part.add(ordered[1])
    del part[ordered[0]]
    for target in (container, part):
        (target.scan(), target.scan(ordered[1]), target.scan(None, ordered[-1], limit=2))
        fails(target.scan, 1, 2, 3)
        fails(target.scan, ordered[0], start=ordered[0])
        fails(target.scan, None, ordered[0], stop=ordered[0])
        fails(target.scan, limit=-1)
        fails(target.scan, limit=1.5)
        fails(target.scan, step=1)
        for bad in (key for key in bad_keys if key is not None):  # None leaves a side open
            fails(target.scan, bad)
            fails(target.scan, None, bad)
    group.stage()
    part.scan()
    group.commit()
    with group:
        part.scan(ordered[0])
    fails(part.scan)
    hashed = c.HashSet(key=key_type)
    with hashed.transaction() as (unordered,):
        fails(unordered.scan)


LEAK_CASES = [
    (c.SortedMap, k, m, i, s) for k in ("int", "str") for m in ("scalar", "object") for i in ISOLATIONS for s in SHARINGS
] + [(c.SortedSet, k, "scalar", i, s) for k in ("int", "str") for i in ISOLATIONS for s in SHARINGS]
FAILING_ALLOCATION_CASES = [(c.SortedMap, m, s) for m in ("scalar", "object") for s in SHARINGS] + [
    (c.SortedSet, "scalar", s) for s in SHARINGS
]


@debug_only
@pytest.mark.parametrize(("cls", "key_type", "mode", "isolation", "sharing"), LEAK_CASES, ids=map(case_id, LEAK_CASES))
def test_scans_leak_nothing(cls, key_type, mode, isolation, sharing):
    from test_refcounts import growth

    assert growth(lambda: exercise_scans(cls, key_type, mode, isolation, sharing)) == 0


@debug_only
@pytest.mark.parametrize(
    ("cls", "mode", "sharing"), FAILING_ALLOCATION_CASES, ids=map(case_id, FAILING_ALLOCATION_CASES)
)
def test_scans_under_failing_allocations_leak_nothing(cls, mode, sharing):
    from test_refcounts import growth, under_failing_allocations

    def exercise():
        keys = ["a", "é" * 30, "k" * 40]
        container = make(cls, "serializable", sharing, "str", mode)
        if cls is c.SortedMap:
            container.update([(key, [key] if mode == "object" else key * 2) for key in keys])
        else:
            container.update(keys)
        under_failing_allocations(container.scan)
        under_failing_allocations(lambda: container.scan("b", limit=2))
        group = container.transaction()
        (part,) = group.begin()
        under_failing_allocations(part.scan)
        under_failing_allocations(part.scan, None, "z")
        group.reset()

    assert growth(exercise) == 0
