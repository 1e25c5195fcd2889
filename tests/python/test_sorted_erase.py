"""Window erase (deleting a slice) and popmin of the sorted containers, and
window erase through a participant: what each takes against a sorted model,
their refusals and errors, what survives them, threads popping at once, and
the references they give back."""

import itertools
import sys
import threading
import time

import corvalinth as c
import pytest
from compositions import (
    KEYS,
    SORTED_COMPOSITIONS,
    SORTED_MAP_CASES,
    SORTED_SET_CASES,
    case_id,
    filled,
    make,
    race,
    seeded,
    value_for,
)

STAMPED = ["snapshot", "serializable", "strict_serializable"]


def inside(key, lower, upper):
    return (lower is None or key >= lower) and (upper is None or key < upper)


def write(cls, target, value, *keys):
    """Writes each key, with `value`, into a map of class `cls` or a participant
    of one; adds it to a set or a participant of one."""
    for key in keys:
        if cls is c.SortedMap:
            target[key] = value
        else:
            target.add(key)


def finish(transaction):
    """Ends a transaction with nothing to commit: its snapshot goes with it."""
    transaction.reset()
    with transaction:
        pass


def present(container, candidates):
    """The candidates the container holds, in key order: list(container) where
    the type iterates, else by membership."""
    if hasattr(type(container), "__iter__"):
        return list(container)
    return [key for key in candidates if key in container]


def windows(keys):
    """Every shape of window over the sample keys (in key order): both ends,
    one end, neither, empty, inverted, and one between two keys."""
    return [
        (keys[2], keys[5]),
        (keys[3], None),
        (None, keys[4]),
        (None, None),
        (keys[4], keys[4]),
        (keys[6], keys[1]),
        (keys[1], keys[2]),
    ]


# --- deleting a slice of a container ----------------------------------------------------


@pytest.mark.parametrize("case", SORTED_MAP_CASES + SORTED_SET_CASES, ids=case_id)
def test_deleting_a_slice_erases_exactly_the_window(case):
    cls, key_type = case[0], case[3]
    composition = dict(zip(["isolation", "sharing", "key_type", "mode"], case[1:]))
    keys = KEYS[key_type]
    for lower, upper in windows(keys):
        container = filled(cls, keys, **composition)
        kept = [key for key in keys if not inside(key, lower, upper)]
        del container[lower:upper]
        assert present(container, keys) == kept, (lower, upper)
        assert len(container) == len(kept)
        if cls is c.SortedMap:
            assert all(container[key] == value_for(key) for key in kept)


@pytest.mark.parametrize("case", SORTED_COMPOSITIONS, ids=case_id)
def test_windows_erased_in_turn_follow_a_sorted_model(case):
    cls, isolation, sharing = case
    rng = seeded(*case)
    container = make(cls, isolation, sharing)
    model = set()
    for _ in range(60):
        added = {rng.randrange(-50, 50) for _ in range(6)}
        if cls is c.SortedMap:
            container.update({key: value_for(key) for key in added})
        else:
            container.update(added)
        model |= added

        def bound():
            return None if rng.random() < 0.2 else rng.randrange(-55, 55)

        lower, upper = bound(), bound()
        del container[lower:upper]
        model = {key for key in model if not inside(key, lower, upper)}
        assert present(container, range(-50, 50)) == sorted(model), (lower, upper)
        assert len(container) == len(model)


@pytest.mark.parametrize("cls", [c.SortedMap, c.SortedSet])
def test_slice_errors_change_nothing(cls):
    keys = KEYS["int"]
    container = filled(cls, keys)
    step = (ValueError, "a step has no meaning over a range of keys")
    assigned = (TypeError, "a slice of this store cannot be assigned to")
    cases = [
        (lambda: container.__delitem__(slice(1, 17, 2)), *step),
        (lambda: container.__delitem__(slice(None, None, 1)), *step),
        # An assignment is refused before the step is looked at.
        (lambda: container.__setitem__(slice(1, 17, 2), 1), *assigned),
        (lambda: container.__setitem__(slice(1, 17), 1), *assigned),
        # The start is converted before the stop; either failing erases nothing.
        (lambda: container.__delitem__(slice("a", 17)), TypeError, None),
        (lambda: container.__delitem__(slice(1, "z")), TypeError, None),
        (lambda: container.__delitem__(slice(1, 2**64)), OverflowError, None),
    ]
    if cls is c.SortedSet:
        cases.append((lambda: container.__delitem__(3), TypeError,
                      "a set is subscripted only by a slice, to erase a window"))
        cases.append((lambda: container.__setitem__(3, 1), TypeError,
                      "a set is subscripted only by a slice, to erase a window"))
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call()
        if message is not None:
            assert str(raised.value) == message
        assert present(container, keys) == keys and len(container) == len(keys)


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("cls", [c.SortedMap, c.SortedSet])
def test_a_snapshot_container_refuses_a_clear_while_a_transaction_is_alive(cls, isolation, sharing):
    keys = list(range(40))
    empty = make(cls, isolation, sharing)
    t = empty.transaction()
    with pytest.raises(c.StateError, match="^operation not permitted in this transaction state$"):
        del empty[:]
    finish(t)
    del empty[:]

    container = filled(cls, keys, isolation=isolation, sharing=sharing)
    t = container.transaction()
    (p,) = t.begin()
    with pytest.raises(c.StateError):
        del container[:]
    assert present(container, keys) == keys  # in no partition either
    del container[10:]
    del container[:3]
    assert present(container, keys) == list(range(3, 10))
    assert all(key in p for key in keys), "the older snapshot lost the erased keys"
    if cls is c.SortedMap:
        assert p[25] == value_for(25)
    finish(t)
    del container[:]
    assert len(container) == 0


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("cls", [c.SortedMap, c.SortedSet])
def test_a_monotonic_container_refuses_a_clear_while_a_transaction_is_staged(cls, sharing):
    keys = list(range(40))
    container = filled(cls, keys, sharing=sharing)
    t = container.transaction()
    (p,) = t.begin()
    write(cls, p, "staged", 33, 50)
    t.stage()
    with pytest.raises(c.StateError):
        del container[:]
    assert present(container, keys) == keys  # in no partition either
    del container[20:]
    assert len(container) == 20
    t.commit()
    assert present(container, keys + [50]) == list(range(20)) + [33, 50]
    if cls is c.SortedMap:
        assert container[33] == "staged"
    del container[:]
    assert len(container) == 0


# --- deleting a slice through a participant ---------------------------------------------


@pytest.mark.parametrize("case", SORTED_COMPOSITIONS, ids=case_id)
def test_a_participant_buffers_its_window_erase_until_commit(case):
    cls, isolation, sharing = case
    committed = [0, 4, 10, 12, 16, 20, 23, 31]
    for lower, upper in windows(committed):
        container = filled(cls, committed, isolation=isolation, sharing=sharing)
        t = container.transaction()
        (p,) = t.begin()
        write(cls, p, "own", 11, 40)
        del p[12]
        seen = sorted(set(committed) - {12} | {11, 40})
        del p[lower:upper]
        kept = [key for key in seen if not inside(key, lower, upper)]
        assert [key for key in range(50) if key in p] == kept, (lower, upper)
        assert present(container, committed) == committed, "seen outside before the commit"
        t.stage()
        t.commit()
        assert present(container, range(50)) == kept, (lower, upper)


@pytest.mark.parametrize("case", SORTED_COMPOSITIONS, ids=case_id)
def test_a_staged_participant_refuses_a_window_erase(case):
    cls, isolation, sharing = case
    container = filled(cls, [1, 2, 3], isolation=isolation, sharing=sharing)
    t = container.transaction()
    (p,) = t.begin()
    del p[3]
    t.stage()
    with pytest.raises(c.StateError, match="^operation not permitted in this transaction state$"):
        del p[1:3]
    # A window the transaction sees nothing in: a locked store has nothing to
    # refuse, a partitioned one refuses whatever the window.
    if sharing == "partitioned":
        with pytest.raises(c.StateError):
            del p[10:20]
    else:
        del p[10:20]
    t.commit()
    assert present(container, [1, 2, 3]) == [1, 2]


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("isolation", ["serializable", "strict_serializable"])
@pytest.mark.parametrize("cls", [c.SortedMap, c.SortedSet])
def test_a_key_committed_into_an_erased_window_is_a_phantom(cls, isolation, sharing):
    container = filled(cls, [1, 5, 9], isolation=isolation, sharing=sharing)
    t = container.transaction()
    (p,) = t.begin()
    del p[2:8]

    thread = threading.Thread(target=write, args=(cls, container, "phantom", 6))
    thread.start()
    thread.join()
    with pytest.raises(c.PhantomConflictError):
        t.stage()
        t.commit()
    assert present(container, range(10)) == [1, 5, 6, 9]


def test_participant_slice_errors():
    m = filled(c.SortedMap, [1, 2, 3])
    t = m.transaction()
    (p,) = t.begin()
    with pytest.raises(ValueError, match="^a step has no meaning over a range of keys$"):
        del p[1:3:1]
    with pytest.raises(TypeError, match="^a slice of this participant cannot be assigned to$"):
        p[1:3:2] = 1
    with pytest.raises(TypeError):
        del p[1:"a"]
    assert [key for key in (1, 2, 3) if key in p] == [1, 2, 3]
    with t:
        pass
    with pytest.raises(c.StateError, match="^this transaction is no longer active$"):
        del p[1:3]
    with pytest.raises(TypeError):  # the conversion comes first
        del p[1:"a"]
    assert present(m, [1, 2, 3]) == [1, 2, 3]


# --- popmin -----------------------------------------------------------------------------


@pytest.mark.parametrize("case", SORTED_MAP_CASES + SORTED_SET_CASES, ids=case_id)
def test_popmin_hands_every_entry_once_in_key_order(case):
    cls, key_type = case[0], case[3]
    composition = dict(zip(["isolation", "sharing", "key_type", "mode"], case[1:]))
    keys = KEYS[key_type]
    container = filled(cls, seeded(*case).sample(keys, len(keys)), **composition)
    for count, key in enumerate(keys):
        popped = container.popmin()
        assert popped == ((key, value_for(key)) if cls is c.SortedMap else key)
        assert key not in container and len(container) == len(keys) - count - 1
    with pytest.raises(KeyError) as raised:
        container.popmin()
    assert raised.value.args == ("popmin(): store is empty" if cls is c.SortedMap else "popmin(): set is empty",)


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_popmin_takes_the_smallest_of_all_sixteen_partitions(sharing):
    s = make(c.SortedSet, sharing=sharing)
    keys = list(range(1, 101))
    s.update(seeded(sharing).sample(keys, len(keys)))
    assert [s.popmin() for _ in keys] == keys


def test_popmin_of_an_object_map_hands_back_the_object_itself():
    m = make(c.SortedMap, mode="object")
    held = [1, 2]
    alone = sys.getrefcount(held)
    m[3] = held
    m[7] = "text"
    key, value = m.popmin()
    assert (key, value) == (3, held) and value is held and m.popmin()[1] == "text"
    del value
    assert sys.getrefcount(held) == alone


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "snapshot"])
@pytest.mark.parametrize(("cls", "keys"), [
    (c.SortedMap, [10**12 + n for n in range(4)]),
    (c.SortedMap, ["k" * 40 + str(n) for n in range(4)]),
    (c.SortedSet, [10**12 + n for n in range(4)]),
    (c.SortedSet, ["k" * 40 + str(n) for n in range(4)]),
], ids=["map-int", "map-str", "set-int", "set-str"])
def test_popmin_that_runs_out_of_memory_keeps_its_entry(cls, keys, isolation, sharing):
    testcapi = pytest.importorskip("_testcapi")
    container = make(cls, key_type=type(keys[0]).__name__, isolation=isolation, sharing=sharing)
    entries = [(key, 10**15 + n) for n, key in enumerate(keys)]
    if cls is c.SortedMap:
        container.update(entries)
    else:
        container.update(keys)
    for start in range(100):
        testcapi.set_nomemory(start)
        try:
            popped = container.popmin()
        except MemoryError:
            popped = None
        finally:
            testcapi.remove_mem_hooks()
        if popped is not None:
            break
        assert list(container) == keys, f"an entry was lost when allocation {start} failed"
    assert start > 0, "no allocation was made to fail"
    assert popped == (entries[0] if cls is c.SortedMap else keys[0])
    assert list(container) == keys[1:]


@pytest.mark.parametrize("case", SORTED_COMPOSITIONS, ids=case_id)
def test_threads_popping_at_once_get_every_key_exactly_once(case, short_switch_interval):
    cls, isolation, sharing = case
    keys = list(range(600))
    container = filled(cls, keys, isolation=isolation, sharing=sharing)
    taken = [[] for _ in range(8)]
    start = threading.Barrier(len(taken))

    def pop(into):
        start.wait()
        while True:
            try:
                popped = container.popmin()
            except KeyError:
                return
            into.append(popped[0] if cls is c.SortedMap else popped)

    threads = [threading.Thread(target=pop, args=(into,)) for into in taken]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(itertools.chain.from_iterable(taken)) == keys
    assert all(into == sorted(into) for into in taken)
    assert len(container) == 0


def erased_in_order(missing, erased):
    """Whether `missing` is exactly what the first few windows of `erased`
    (erased one after another) took."""
    taken = set()
    for lower, upper in erased:
        if taken == missing:
            return True
        taken.update(range(lower, upper))
    return taken == missing


@pytest.mark.parametrize("case", SORTED_COMPOSITIONS, ids=case_id)
def test_walks_and_scans_beside_popmin_and_window_erases(case, short_switch_interval):
    """One thread pops the low half, one erases windows of the high half,
    while a third walks and scans: walks and scans ascend, and a walk hands
    every key nobody took; a scan that reads one state (a locked store, or a
    snapshot kind) sees a whole number of pops and of window erases."""
    cls, isolation, sharing = case
    low = 160
    keys = list(range(2 * low))
    container = filled(cls, keys, isolation=isolation, sharing=sharing)
    popped, erased = [], []
    windows_high = [(lower, lower + 8) for lower in seeded("windows", *case).sample(range(low, 2 * low, 8), low // 8)]
    one_state = sharing == "locked" or isolation != "monotonic_atomic_view"

    def key_of(entry):
        return entry[0] if cls is c.SortedMap else entry

    reading = threading.Event()

    def pop(stop):
        reading.wait()
        while len(popped) < low:
            key = key_of(container.popmin())
            assert key == len(popped), "popmin passed over the smallest key"
            popped.append(key)
            time.sleep(0)  # lets the reader in between any two pops
        stop.wait()

    def erase(stop):
        reading.wait()
        for lower, upper in windows_high:
            erased.append((lower, upper))  # before the erase: a superset of what is gone
            del container[lower:upper]
            time.sleep(0)
        stop.wait()

    def read():
        reading.set()
        for turn in range(24):
            if turn % 2:
                walked = [key_of(entry) for entry in (container.items() if cls is c.SortedMap else container)]
            else:
                walked = [key_of(entry) for entry in container.scan()]
            assert walked == sorted(set(walked)) and set(walked) <= set(keys)
            gone = set(range(len(popped) + 1))  # the pop in flight may have taken the next key
            for lower, upper in list(erased):
                gone.update(range(lower, upper))
            if walked:
                assert [key for key in keys if key > walked[0] and key not in gone] == \
                    [key for key in walked[1:] if key not in gone], "a key nobody took was passed over"
            if turn % 2 == 0 and one_state:
                below = [key for key in walked if key < low]
                assert below == list(range(low - len(below), low)), "a scan saw a pop half done"
                missing = set(range(low, 2 * low)) - set(walked)
                assert erased_in_order(missing, list(erased)), "a scan saw a window erase half done"

    race([read], [pop, erase])
    assert popped == list(range(low))
    assert list(container) == [key for key in range(low, 2 * low)
                               if not any(lower <= key < upper for lower, upper in windows_high)]


@pytest.mark.parametrize("ending", ["commit", "rollback"])
@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("cls", [c.SortedMap, c.SortedSet])
def test_a_monotonic_popmin_under_a_staged_write_removes_only_the_committed_version(cls, sharing, ending):
    container = filled(cls, [1, 2, 3], sharing=sharing)
    t = container.transaction()
    (p,) = t.begin()
    write(cls, p, "staged", 1, 0)
    t.stage()
    assert container.popmin() == ((1, value_for(1)) if cls is c.SortedMap else 1)
    assert present(container, range(4)) == [2, 3] and len(container) == 2
    if ending == "commit":
        t.commit()
        assert present(container, range(4)) == [0, 1, 2, 3]
        if cls is c.SortedMap:
            assert container[1] == "staged"
    else:
        t.rollback()
        t.reset()
        assert present(container, range(4)) == [2, 3]
    assert len(container) == len(present(container, range(4)))


# --- references -------------------------------------------------------------------------


def exercise(cls, isolation, sharing, mode):
    from test_refcounts import under_failing_allocations

    keys = KEYS["str"]
    composition = dict(isolation=isolation, sharing=sharing, key_type="str")
    if cls is c.SortedMap:
        composition["mode"] = mode
    container = make(cls, **composition)

    def refill():
        if cls is c.SortedMap:
            container.update({key: ([key] if mode == "object" else key * 3) for key in keys})
        else:
            container.update(keys)

    refill()
    for lower, upper in windows(keys):
        del container[lower:upper]
        refill()
    for call in (lambda: container.__delitem__(slice("a", "z", 2)), lambda: container.__delitem__(slice(1, None)),
                 lambda: container.__setitem__(slice("a", "z"), 1)):
        with pytest.raises((TypeError, ValueError)):
            call()
    while len(container):
        container.popmin()
    with pytest.raises(KeyError):
        container.popmin()
    under_failing_allocations(container.popmin, before=refill)
    under_failing_allocations(container.__delitem__, slice("b", "n"), before=refill)

    t = container.transaction()
    (p,) = t.begin()
    write(cls, p, [mode] if mode == "object" else "own", "b")
    del p["a":"c"]
    del p[:]
    with pytest.raises(ValueError):
        del p["a":"c":2]
    t.stage()
    with pytest.raises(c.StateError):
        del p["a":]
    t.reset()
    del t, p


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
@pytest.mark.parametrize(
    "cls, isolation, sharing, mode",
    [(c.SortedMap, *rest) for rest in itertools.product(["monotonic_atomic_view", "snapshot"], ["locked", "partitioned"],
                                                        ["scalar", "object"])]
    + [(c.SortedSet, *rest, "scalar") for rest in itertools.product(["monotonic_atomic_view", "serializable"],
                                                                    ["locked", "partitioned"])],
    ids=str,
)
def test_erase_and_popmin_leak_nothing(cls, isolation, sharing, mode):
    from test_refcounts import growth

    assert growth(lambda: exercise(cls, isolation, sharing, mode)) == 0
