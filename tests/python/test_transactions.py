"""Transactions and participants: construction, the group's state machine,
participant operations on every composition, what a finished group leaves
behind, and the references, releases and collection of what participants hold."""

import gc
import subprocess
import sys
import textwrap
import threading
import tracemalloc
import weakref

import corvalinth as C
import pytest

LEVELS = ["monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"]
SHARINGS = ["locked", "partitioned"]
COMPOSITIONS = [(isolation, sharing) for isolation in LEVELS for sharing in SHARINGS]
MAP_TYPES = [C.HashMap, C.SortedMap]
SET_TYPES = [C.HashSet, C.SortedSet]
# A sample key of each key type, and a second one distinct from it.
KEYS = {int: (1, 2), str: ("a", "b"), bytes: (b"a", b"b"), "uint": (2**64 - 1, 0)}


def make(cls, isolation="snapshot", sharing="locked", key=int, **more):
    return cls(key=key, isolation=isolation, sharing=sharing, **more)


class Items:
    """A mapping as update() reads one: whatever items() answers."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


# --- construction -----------------------------------------------------------------------


def test_transaction_checks_its_arguments_in_order():
    m = make(C.HashMap)
    name = "transaction() takes a Corvalinth container, not int"
    twice = "transaction() cannot take the same container twice"
    cases = [
        ((), TypeError, "transaction() needs at least one store"),
        ((m, m), ValueError, twice),
        ((m, 3), TypeError, name),
        ((m, m, 3), ValueError, twice),
        ((m, 3, m), TypeError, name),
        (({},), TypeError, "transaction() takes a Corvalinth container, not dict"),
    ]
    for arguments, error, message in cases:
        with pytest.raises(error) as raised:
            C.transaction(*arguments)
        assert str(raised.value) == message, arguments
    with pytest.raises(TypeError):
        C.transaction(m, stores=m)
    with pytest.raises(TypeError):
        C.Transaction()
    with pytest.raises(TypeError):
        C.Participant()


def test_participants_come_in_argument_order_whatever_the_ordinals():
    first, second, third = make(C.HashMap), make(C.SortedSet), make(C.SortedMap)
    t = C.transaction(third, first, second)
    views = t.begin()
    assert type(t) is C.Transaction and all(type(v) is C.Participant for v in views)
    assert t.begin() is views and t.__enter__() is views
    p_third, p_first, p_second = views
    p_third[1] = "third"
    p_first[1] = "first"
    p_second.add(1)
    t.stage()
    assert t.begin() is views  # while staged too
    t.commit()
    assert (third[1], first[1], 1 in second) == ("third", "first", True)


def test_a_containers_own_transaction_is_a_group_of_one():
    m = make(C.SortedMap)
    t = m.transaction()
    assert type(t) is C.Transaction
    (p,) = t.begin()
    p[5] = 6
    assert 5 not in m
    t.stage()
    t.commit()
    assert m[5] == 6


# --- the state machine ----------------------------------------------------------------


def test_stage_commit_rollback_and_reset_follow_the_group_state():
    m = make(C.HashMap)
    m[0] = 0
    t = m.transaction()
    (p,) = t.begin()
    p[1] = 10
    for call, message in [
        (t.commit, "commit() requires a staged transaction"),
        (t.rollback, "rollback() requires a staged transaction"),
    ]:
        with pytest.raises(C.StateError, match=r"^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
            call()
    t.stage()
    with pytest.raises(C.StateError, match=r"^stage\(\) requires an open transaction$"):
        t.stage()
    with pytest.raises(C.StateError, match="^operation not permitted in this transaction state$"):
        p[2] = 20
    assert p[0] == 0  # reads still work while staged
    t.rollback()  # open again, writes kept
    p[2] = 20
    t.stage()
    t.commit()
    assert (m[1], m[2]) == (10, 20)
    # After a commit the group is open again; reset discards what is pending.
    p[3] = 30
    t.reset()
    t.stage()
    t.commit()
    assert 3 not in m
    # Reset while staged takes the staged writes back out.
    p[4] = 40
    t.stage()
    t.reset()
    with pytest.raises(C.StateError):
        t.commit()
    assert 4 not in m and 4 not in p


def test_a_with_block_publishes_at_its_end_and_finishes_the_group():
    m = make(C.HashMap)
    t = m.transaction()
    with t as (p,):
        p[1] = 1
        assert 1 not in m
    assert m[1] == 1
    for call in (t.begin, t.__enter__):
        with pytest.raises(C.StateError, match="^this transaction has already finished$"):
            call()
    with pytest.raises(C.StateError, match=r"^stage\(\) requires an open transaction$"):
        t.stage()
    with pytest.raises(C.StateError, match=r"^reset\(\) requires a transaction that has not finished$"):
        t.reset()
    with pytest.raises(C.StateError, match="^this transaction has already finished$"):
        t.__exit__(None, None, None)
    assert t.__exit__(ValueError, ValueError(), None) is False  # discarding again is accepted


def test_an_exception_in_the_block_discards_everything():
    m = make(C.HashMap)
    t = m.transaction()
    with pytest.raises(KeyError, match="boom"):
        with t as (p,):
            p[1] = 1
            raise KeyError("boom")
    assert 1 not in m
    with pytest.raises(C.StateError, match="^this transaction has already finished$"):
        t.begin()


def test_exit_without_arguments_is_a_clean_exit():
    m = make(C.HashMap)
    t = m.transaction()
    (p,) = t.__enter__()
    p[1] = 2
    assert t.__exit__() is False
    assert m[1] == 2


def test_a_refused_stage_at_the_end_of_the_block_publishes_nothing():
    a, b = make(C.HashMap), make(C.HashMap)
    t = C.transaction(a, b)
    with pytest.raises(C.WriteConflictError):
        with t as (p, q):
            p[1] = 1
            q[1] = 1
            b[1] = 99  # published after the transaction's snapshot
    assert 1 not in a and b[1] == 99


def refused_at_commit(m):
    """A group over m whose with block wrote 1 and saw its commit refused: finished, still staged."""
    t = m.transaction()
    with pytest.raises(C.ConflictError):
        with t as (p,):
            p[1] = 1
            p.watch(2)
            t.stage()
            m[2] = 2  # published between the stage and the commit
    return t, p


def test_a_refused_commit_at_the_end_of_the_block_keeps_the_staged_group():
    m = make(C.HashMap)
    t, p = refused_at_commit(m)
    assert 1 not in m
    with pytest.raises(C.StateError, match=r"^reset\(\) requires a transaction that has not finished$"):
        t.reset()
    with pytest.raises(C.StateError, match="^this transaction is no longer active$"):
        p[1]
    t.rollback()  # a finished, staged group can still be rolled back
    with pytest.raises(C.StateError, match=r"^commit\(\) requires a staged transaction$"):
        t.commit()


@pytest.mark.parametrize("sharings", [("locked", "locked"), ("partitioned", "locked"), ("locked", "partitioned")])
def test_a_refusal_at_any_participant_publishes_none(sharings):
    # Whatever the sharings, the last participant's refusal leaves the first unpublished.
    first = make(C.HashMap, sharing=sharings[0])
    second = make(C.HashMap, sharing=sharings[1])
    t = C.transaction(first, second)
    p, q = t.begin()
    p[1] = "p"
    q.watch(7)
    q[1] = "q"
    t.stage()
    second[7] = "in between"
    with pytest.raises(C.ConflictError):
        t.commit()
    assert 1 not in first and 1 not in second
    t.rollback()  # still staged: nothing was published
    assert p[1] == "p" and q[1] == "q"  # open again, its writes kept
    p[2] = "kept"
    t.reset()
    t.stage()
    t.commit()
    assert 2 not in first


def test_a_group_mixing_object_and_scalar_participants():
    objects, scalars = make(C.SortedMap, value="object"), make(C.HashSet)
    payload = object()
    with C.transaction(objects, scalars) as (p, q):
        p[1] = payload
        q.add(1)
    assert objects[1] is payload and 1 in scalars


# --- participants on every composition ---------------------------------------------------


@pytest.mark.parametrize("cls", MAP_TYPES)
@pytest.mark.parametrize("isolation,sharing", COMPOSITIONS)
@pytest.mark.parametrize("key", list(KEYS))
def test_map_participant_operations(cls, isolation, sharing, key):
    k, other = KEYS[key]
    m = make(cls, isolation, sharing, key)
    m[other] = "old"
    t = m.transaction()
    (p,) = t.begin()
    p[k] = "new"
    assert k in p and p[k] == "new" and p.get(k) == "new"
    assert k not in m  # private until commit
    assert p[other] == "old"
    del p[other]
    assert other not in p
    with pytest.raises(KeyError) as raised:
        p[other]
    assert raised.value.args == (other,)
    assert p.get(other) is None and p.get(other, 7) == 7
    with pytest.raises(KeyError) as raised:
        del p[other]
    assert raised.value.args == (other,)
    assert p.discard(k) is True and p.discard(k) is False
    p.update({k: 1})
    p.update(Items([(k, 2)]))
    p.watch(k)
    assert p[k] == 2 and 3.5 not in p
    t.stage()
    t.commit()
    assert m[k] == 2 and other not in m


@pytest.mark.parametrize("cls", SET_TYPES)
@pytest.mark.parametrize("isolation,sharing", COMPOSITIONS)
@pytest.mark.parametrize("key", list(KEYS))
def test_set_participant_operations(cls, isolation, sharing, key):
    k, other = KEYS[key]
    s = make(cls, isolation, sharing, key)
    s.add(other)
    t = s.transaction()
    (p,) = t.begin()
    assert p.add(k) is None
    p.add(k)
    assert k in p and k not in s
    del p[other]
    assert other not in p
    with pytest.raises(KeyError) as raised:
        del p[other]
    assert raised.value.args == (other,)
    assert p.discard(other) is False
    p.watch(other)
    t.stage()
    t.commit()
    assert k in s and other not in s


@pytest.mark.parametrize("cls", MAP_TYPES + SET_TYPES)
def test_participant_refusals(cls):
    c = make(cls, key=str)
    t = c.transaction()
    (p,) = t.begin()
    is_map = cls in MAP_TYPES
    assert 3 not in p  # a key of another type is not a member
    cases = [
        (lambda: p.get(), TypeError, r"^get\(\) takes one or two arguments$"),
        (lambda: p.get("a", 1, 2), TypeError, r"^get\(\) takes one or two arguments$"),
        (lambda: p.watch(3), TypeError, "valid key"),
        (lambda: p.discard(3), TypeError, "valid key"),
    ]
    if is_map:
        cases += [
            (lambda: p.add("a"), TypeError, r"^this participant is a map; assign a value rather than calling add\(\)$"),
            (lambda: p.update(3), AttributeError, "items"),
            (lambda: p.update(Items([("a",)])), ValueError, r"^update\(\) needs pairs, got a sequence of length 1$"),
            (lambda: p.update(Items([3])), TypeError, r"^update\(\) needs a mapping or an iterable of pairs$"),
        ]
    else:
        cases += [
            (lambda: p["a"], TypeError, "^this participant is a set, which has no values to read$"),
            (lambda: p.get("a"), TypeError, "^this participant is a set, which has no values to read$"),
            (lambda: p.__setitem__("a", 1), TypeError, r"^this participant is a set; use add\(\) rather than assigning"),
        ]
    if cls in (C.HashMap, C.HashSet):
        cases.append((lambda: p.__delitem__(slice(1, 2)), TypeError, "^this participant has no ordering, so it cannot be sliced$"))
    else:
        cases.append((lambda: p.__setitem__(slice("a", "b"), 1), TypeError, "^a slice of this participant cannot be assigned to$"))
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()


def test_update_keeps_the_pairs_before_a_failing_one():
    m = make(C.HashMap)
    t = m.transaction()
    (p,) = t.begin()
    with pytest.raises(TypeError):
        p.update({1: 10, "x": 2})
    assert p[1] == 10
    t.stage()
    t.commit()
    assert m[1] == 10 and len(m) == 1


def test_a_finished_group_refuses_every_participant_operation():
    m, s = make(C.SortedMap, key=str), make(C.HashSet, key=str)
    with C.transaction(m, s) as (p, q):
        pass
    finished = "^this transaction is no longer active$"
    for call in [
        lambda: p["a"],
        lambda: p.get("a"),
        lambda: p.__setitem__("a", 1),
        lambda: p.__delitem__("a"),
        lambda: p.discard("a"),
        lambda: p.watch("a"),
        lambda: p.update({"a": 1}),
        lambda: "a" in p,
        lambda: q.add("a"),
        lambda: "a" in q,
    ]:
        with pytest.raises(C.StateError, match=finished):
            call()
    assert 3 not in p and 3 not in q  # conversion decides first
    assert p.update({}) is None
    with pytest.raises(TypeError):
        p[3]


# --- what a finished group leaves behind --------------------------------------------------


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", ["snapshot", "serializable", "strict_serializable"])
def test_a_finished_group_releases_its_snapshot(isolation, sharing):
    # A kept store transaction would hold its snapshot lease: clear() refuses while one is open.
    m = make(C.HashMap, isolation, sharing)
    m[0] = 0
    t = m.transaction()
    with t as (p,):
        p[1] = 1
    m.clear()
    t2 = m.transaction()
    with pytest.raises(ZeroDivisionError):
        with t2 as (p,):
            1 / 0
    m.clear()
    assert len(m) == 0


@pytest.fixture
def no_collector():
    """The collector off for the test: whatever goes must go by reference counting."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", ["snapshot", "serializable", "strict_serializable"])
def test_a_dropped_group_gives_back_its_snapshot_and_staged_writes_at_once(isolation, sharing, no_collector):
    m = make(C.HashMap, isolation, sharing)
    m[0] = 0
    t = C.transaction(m, make(C.SortedSet, isolation, sharing))
    p, q = t.begin()
    p[1] = 1
    q.add(1)
    with pytest.raises(C.StateError):
        m.clear()  # the open group holds its snapshot
    del t
    with pytest.raises(C.StateError):
        m.clear()  # a participant keeps the group
    del p, q
    m.clear()

    t, p = refused_at_commit(m)
    with pytest.raises(C.StateError):
        m.clear()  # held, the refused group keeps its staged write
    del t, p
    m.clear()
    assert len(m) == 0


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", LEVELS)
def test_a_finished_staged_group_releases_once_rolled_back(isolation, sharing):
    m = make(C.HashMap, isolation, sharing)
    t, p = refused_at_commit(m)
    with pytest.raises(C.StateError):
        m.clear()  # the finished group still holds its staged write
    with pytest.raises(C.ConflictError):
        t.commit()  # the watch still sees the change; still staged
    t.rollback()
    m.clear()
    assert len(m) == 0


# --- versions under a transaction held open ----------------------------------------------


class Version:
    """A value each commit of the hot key makes anew; it lives while the store keeps that version."""

    __slots__ = ("n", "__weakref__")

    def __init__(self, n):
        self.n = n


@pytest.mark.parametrize("cls,sharing", [(C.HashMap, "locked"), (C.SortedMap, "partitioned")])
def test_a_read_only_transaction_held_open_keeps_no_more_of_a_hot_key(cls, sharing):
    # Each committed version of the key holds its own Version: the Versions
    # alive count the versions the store keeps, and tracemalloc their memory.
    increments = 100_000

    def run(held):
        m = make(cls, "snapshot", sharing, value="object")
        m[0] = Version(0)
        alive = weakref.WeakSet()

        def increment():
            for _ in range(increments):
                made = Version(m[0].n + 1)
                alive.add(made)
                m[0] = made

        def commit_increments():
            writer = threading.Thread(target=increment)
            writer.start()
            writer.join()
            return len(alive), tracemalloc.get_traced_memory()[0]

        gc.collect()
        tracemalloc.start()
        try:
            if held:
                with m.transaction() as (p,):
                    assert p[0].n == 0
                    kept, memory = commit_increments()
                    assert p[0].n == 0, "the snapshot still reads what it read"
            else:
                kept, memory = commit_increments()
        finally:
            tracemalloc.stop()
        assert m[0].n == increments
        return kept, memory

    kept_free, memory_free = run(held=False)
    kept_held, memory_held = run(held=True)
    assert kept_free <= 2
    assert kept_held <= kept_free + 2, "the commits under the held snapshot kept their versions"
    assert memory_held <= memory_free + 64 * 1024


# --- releases, the collector and lookups --------------------------------------------------


def test_a_value_released_by_a_participant_may_use_the_same_transaction():
    # The release of a dropped value runs __del__; under the transaction's
    # lock it would wait for that lock for ever.
    program = textwrap.dedent(
        """
        import corvalinth as C
        m = C.HashMap(key=int, value="object", isolation="snapshot")
        t = m.transaction()
        (p,) = t.begin()
        seen = []
        class Witness:
            def __del__(self):
                seen.append(p.get(7))
                p[8] = "from __del__"
        p[7] = "seven"
        p[1] = Witness()
        p[1] = 2
        assert seen == ["seven"], seen
        assert p[8] == "from __del__"
        p[3] = Witness()
        t.reset()
        assert seen == ["seven", None], seen
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr


class Sentinel:
    pass


@pytest.mark.parametrize("staged", [False, True])
@pytest.mark.parametrize("cls", MAP_TYPES)
@pytest.mark.parametrize("isolation,sharing", [("monotonic_atomic_view", "locked"), ("serializable", "partitioned")])
def test_the_collector_sees_values_written_through_a_participant(isolation, sharing, cls, staged):
    m = make(cls, isolation, sharing, value="object")
    t = m.transaction()
    (p,) = t.begin()
    sentinel = Sentinel()
    alive = weakref.ref(sentinel)
    p[1] = p  # the pending value refers back to its participant
    p[2] = sentinel
    if staged:
        t.stage()  # the writes now wait in the store
    del t, p, m, sentinel
    gc.collect()
    assert alive() is None


def test_membership_propagates_errors_other_than_cannot_be_a_member():
    _testcapi = pytest.importorskip("_testcapi")
    m = make(C.HashMap, key=str)
    (p,) = m.transaction().begin()
    assert "\udc80" not in p  # text that has no UTF-8 form cannot be a member
    key = "".join(["é"] * 40)  # built here, so its UTF-8 form is made by the lookup
    raised = None
    _testcapi.set_nomemory(0)
    try:
        key in p
    except MemoryError:
        raised = MemoryError
    finally:
        _testcapi.remove_mem_hooks()
    assert raised is MemoryError


# --- references -------------------------------------------------------------------------


def exercise_every_operation(m, s, payload):
    refused = (TypeError, KeyError, ValueError, C.CorvalinthError)
    for arguments in [(), (m, m), (m, 3)]:
        with pytest.raises(refused):
            C.transaction(*arguments)
    t = C.transaction(s, m)
    with t as (q, p):
        p[1] = payload
        p[2] = "two"
        p[1] = [payload]
        del p[2]
        p.update({3: payload, 4: 4.5})
        assert p[3] is payload and p.get(3) is payload
        assert p.get(9) is None and p.get(9, payload) is payload and p.discard(9) is False
        assert 1 in p and "x" not in p and 2**70 not in p
        p.watch(5)
        q.add("a")
        q.discard("a")
        q.add("b")
        for call in [
            lambda: p["x"],
            lambda: p[9],
            lambda: p.__delitem__(9),
            lambda: p.add(1),
            lambda: q["a"],
            lambda: q.add(1),
            lambda: q.__setitem__("a", 1),
            lambda: p.update({10: payload, "bad": payload}),
            lambda: p.update(Items([(1,)])),
            lambda: p.__delitem__(slice(1, 2)),
        ]:
            with pytest.raises(refused):
                call()
    for call in [t.begin, t.stage, t.reset, lambda: p[1], lambda: q.add("c"), t.commit, t.rollback]:
        with pytest.raises(refused):
            call()
    t = m.transaction()
    (p,) = t.begin()
    p[7] = payload
    t.stage()
    for call in [t.stage, lambda: p.__setitem__(7, payload)]:
        with pytest.raises(refused):
            call()
    t.rollback()
    t.reset()
    p[8] = payload
    t.stage()
    t.commit()
    with pytest.raises(ZeroDivisionError):
        with m.transaction() as (p,):
            p[9] = payload
            1 / 0
    with pytest.raises(C.ConflictError):
        with m.transaction() as (p,):
            p[1] = payload
            p.watch(6)
            m[6] = payload


def test_every_operation_gives_back_what_it_takes():
    m = make(C.HashMap, value="object")
    s = make(C.SortedSet, "serializable", "partitioned", key=str)
    payload = object()
    watched = [payload, m, s, C.Transaction, C.Participant, C.HashMap, C.SortedSet]
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(3):
        exercise_every_operation(m, s, payload)
    gc.collect()
    m.clear()
    s.clear()
    assert [sys.getrefcount(o) for o in watched] == before
