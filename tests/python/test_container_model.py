"""Every composition and key type against dict and set, step by step, on a
seeded random sequence of operations, hostile keys and failing batches
included."""

import corvalinth as c
import pytest
from compositions import FOREIGN, ISOLATIONS, KEYS, SHARINGS, SORTED_COMPOSITIONS, case_id, make, seeded

STEPS = 400

SCALARS = [0, 1, -1, -(2**63), 2**64 - 1, 1.5, -0.0, True, False, "", "value", "é" * 30, b"", b"\x00\xff"]


class Held:
    """An object only an object-mode map can hold."""

    def __repr__(self):
        return f"Held({id(self):#x})"


def canonical(value):
    """What a scalar comes back as: its built-in type."""
    if type(value) is bool or isinstance(value, (float, str, bytes)):
        return type(value)
    return int if isinstance(value, int) else None


def same(got, expected):
    if canonical(expected) is None:
        return got is expected
    return type(got) is canonical(expected) and got == expected and str(got) == str(expected)


MAP_CASES = [
    (cls, isolation, sharing, key_type, mode)
    for cls in (c.HashMap, c.SortedMap)
    for isolation in ISOLATIONS
    for sharing in SHARINGS
    for key_type in KEYS
    for mode in ("scalar", "object")
]

SET_CASES = [
    (cls, isolation, sharing, key_type)
    for cls in (c.HashSet, c.SortedSet)
    for isolation in ISOLATIONS
    for sharing in SHARINGS
    for key_type in KEYS
]


def raises(call):
    """The class of what `call` raised, or None and its result."""
    try:
        return None, call()
    except Exception as caught:  # noqa: BLE001 - the class is what is compared
        return type(caught), None


@pytest.mark.parametrize(("cls", "isolation", "sharing", "key_type", "mode"), MAP_CASES, ids=map(case_id, MAP_CASES))
def test_map_behaves_like_dict(cls, isolation, sharing, key_type, mode):
    rng = seeded(cls.__name__, isolation, sharing, key_type, mode)
    keys, foreign = KEYS[key_type], FOREIGN[key_type]
    m = cls(key=key_type, value=mode, isolation=isolation, sharing=sharing)
    model = {}

    def value():
        if mode == "object" and rng.random() < 0.5:
            return rng.choice([Held(), [rng.random()], None, (1, 2)])
        return rng.choice(SCALARS)

    def check(got, expected, step):
        assert same(got, expected), (step, got, expected)

    for step in range(STEPS):
        key = rng.choice(keys)
        action = rng.randrange(13)
        if action == 0:
            v = value()
            m[key] = v
            model[key] = v
        elif action == 1:
            if key in model:
                check(m[key], model[key], step)
            else:
                with pytest.raises(KeyError) as caught:
                    m[key]
                assert caught.value.args == (key,)
        elif action == 2:
            default = Held()
            if key in model:
                check(m.get(key), model[key], step)
                check(m.get(key, default), model[key], step)
            else:
                assert m.get(key, default) is default and m.get(key) is None
        elif action == 3:
            if key in model:
                del m[key]
                del model[key]
            else:
                with pytest.raises(KeyError):
                    del m[key]
        elif action == 4:
            if key in model:
                check(m.pop(key), model.pop(key), step)
            else:
                sentinel = object()
                assert m.pop(key, sentinel) is sentinel
                with pytest.raises(KeyError):
                    m.pop(key)
        elif action == 5:
            v = value()
            if mode == "scalar" and canonical(v) is None:
                continue
            expected = model.setdefault(key, v)
            check(m.setdefault(key, v), expected, step)
        elif action == 6:
            assert (key in m) == (key in model)
            assert len(m) == len(model)
        elif action == 7:
            pairs = [(rng.choice(keys), value()) for _ in range(rng.randrange(6))]
            source = dict(pairs) if rng.random() < 0.3 else pairs
            m.update(source)
            model.update(source)
        elif action == 8:
            # A batch with one bad element lands not at all.
            pairs = [(rng.choice(keys), value()) for _ in range(rng.randrange(5))]
            bad = rng.choice([(rng.choice(foreign), 1), (rng.choice(keys), 2**64), (1, 2, 3), 7])
            if mode == "scalar":
                bad = rng.choice([bad, (rng.choice(keys), Held())])
            pairs.insert(rng.randrange(len(pairs) + 1), bad)
            raised, _ = raises(lambda: m.update(pairs))
            assert raised in (TypeError, ValueError, OverflowError)
        elif action == 9:
            alien = rng.choice(foreign)
            assert alien not in m
            assert m.pop(alien, "default") == "default"
            raised, _ = raises(lambda: m.get(alien))
            assert raised in (TypeError, OverflowError)
            raised, _ = raises(lambda: m.__setitem__(alien, 1))
            assert raised in (TypeError, OverflowError)
        elif action == 10 and rng.random() < 0.1:
            m.clear()
            model.clear()
        elif action in (11, 12):
            v = value()
            if mode == "scalar" and canonical(v) is None:
                with pytest.raises(TypeError):
                    m[key] = v
            else:
                m[key] = v
                model[key] = v
    assert len(m) == len(model)
    for key in keys:
        if key in model:
            assert same(m[key], model[key])
        else:
            assert key not in m


@pytest.mark.parametrize(("cls", "isolation", "sharing", "key_type"), SET_CASES, ids=map(case_id, SET_CASES))
def test_set_behaves_like_set(cls, isolation, sharing, key_type):
    rng = seeded(cls.__name__, isolation, sharing, key_type)
    keys, foreign = KEYS[key_type], FOREIGN[key_type]
    s = cls(key=key_type, isolation=isolation, sharing=sharing)
    model = set()
    for _ in range(STEPS):
        key = rng.choice(keys)
        action = rng.randrange(8)
        if action == 0:
            assert s.add(key) is None
            model.add(key)
        elif action == 1:
            assert s.discard(key) is None
            model.discard(key)
        elif action == 2:
            raised, _ = raises(lambda: s.remove(key))
            assert raised is (None if key in model else KeyError)
            model.discard(key)
        elif action == 3:
            assert (key in s) == (key in model)
            assert len(s) == len(model)
        elif action == 4:
            members = [rng.choice(keys) for _ in range(rng.randrange(6))]
            s.update(members if rng.random() < 0.5 else iter(members))
            model.update(members)
        elif action == 5:
            members = [rng.choice(keys) for _ in range(rng.randrange(5))]
            members.insert(rng.randrange(len(members) + 1), rng.choice(foreign))
            raised, _ = raises(lambda: s.update(members))
            assert raised in (TypeError, OverflowError)
        elif action == 6:
            alien = rng.choice(foreign)
            assert alien not in s
            raised, _ = raises(lambda: s.discard(alien))
            overflows = key_type in ("int", "uint") and type(alien) is int
            assert raised is (OverflowError if overflows else None)
        elif action == 7 and rng.random() < 0.1:
            s.clear()
            model.clear()
    assert len(s) == len(model)
    assert {k for k in keys if k in s} == model


# --- the sorted containers' ordered operations, one beside the other ----------------------

ORDERED_STEPS = 300
ORDERED_CASES = [(*composition, key_type) for composition in SORTED_COMPOSITIONS for key_type in KEYS]
END = object()


class Walk:
    """An iterator over a sorted container beside what it must hand next: the
    smallest key above the last one handed, as the container holds at the
    step. A locked walk reads the store at each step; a partitioned one has
    ended once its fronts are all empty, that is once no key lay above the
    last one handed when it was handed (or none at all when it was made)."""

    def __init__(self, container, yields, model):
        self.iterator = iter(getattr(container, yields)() if yields != "keys" else container)
        self.yields = yields
        self.partitioned = container.sharing == "partitioned"
        self.last = None
        self.ended = self.partitioned and not model

    def step(self, model):
        ahead = [key for key in sorted(model) if self.last is None or key > self.last]
        got = next(self.iterator, END)
        if self.ended or not ahead:
            assert got is END, (self.last, got)
            self.ended = True
            return
        key = ahead[0]
        expected = {"keys": key, "values": model[key], "items": (key, model[key])}[self.yields]
        assert got == expected, (self.last, got, expected)
        self.last = key
        self.ended = self.partitioned and len(ahead) == 1


@pytest.mark.parametrize(("cls", "isolation", "sharing", "key_type"), ORDERED_CASES, ids=map(case_id, ORDERED_CASES))
def test_ordered_operations_together_follow_a_sorted_model(cls, isolation, sharing, key_type):
    """Inserts, erases, popmin, deleted slices, scans, whole walks and a walk
    left open across all of them, on the container and through participants,
    against a dict read in key order."""
    rng = seeded("ordered", cls.__name__, isolation, sharing, key_type)
    keys = KEYS[key_type]
    is_map = cls is c.SortedMap
    mode = "object" if key_type in ("str", "bytes") else "scalar"
    container = make(cls, isolation, sharing, key_type, mode) if is_map else make(cls, isolation, sharing, key_type)
    stamped = isolation != "monotonic_atomic_view"
    model = {}  # a set's members map to None
    walk = None

    def value():
        chosen = rng.randrange(1000)
        return [chosen] if mode == "object" else chosen

    def bound():
        return None if rng.random() < 0.25 else rng.choice(keys)

    def window(of, start, stop):
        return [key for key in sorted(of) if (start is None or key >= start) and (stop is None or key < stop)]

    def read(of, listed):
        return [(key, of[key]) for key in listed] if is_map else listed

    def write(target, key, v, into):
        if is_map:
            target[key] = v
        else:
            target.add(key)
            v = None
        into[key] = v

    def scanned(target, of):
        start, stop = bound(), bound()
        limit = rng.choice([None, 0, 1, 3])
        got = target.scan(start, stop) if limit is None else target.scan(start, stop, limit=limit)
        expected = read(of, window(of, start, stop)[:limit])
        assert got == expected, (start, stop, limit)

    def refused_clear():
        with pytest.raises(c.StateError):
            del container[:]
        assert list(container) == sorted(model)

    def transaction():
        """Participant writes, erases, deleted slices and scans, then a commit
        or a reset; the container's whole clear is refused while the
        transaction keeps it (a snapshot kind's while it lives, a monotonic
        one's while it has staged a change)."""
        nonlocal model
        t = container.transaction()
        (p,) = t.begin()
        if stamped:
            refused_clear()
        own = dict(model)
        for _ in range(rng.randrange(1, 6)):
            key, action = rng.choice(keys), rng.randrange(4)
            if action == 0:
                write(p, key, value(), own)
            elif action == 1:
                if not is_map:
                    p.discard(key)
                elif key in own:
                    del p[key]
                own.pop(key, None)
            elif action == 2:
                start, stop = bound(), bound()
                del p[start:stop]
                for erased in window(own, start, stop):
                    del own[erased]
            else:
                scanned(p, own)
        staged = rng.random() < 0.5
        if staged:
            t.stage()
            assert p.scan() == read(model, sorted(model)), "a staged scan shows the committed state"
        # The container shows none of it, buffered or staged, until the commit.
        assert list(container) == sorted(model) and container.scan() == read(model, sorted(model))
        if walk is not None:
            walk.step(model)
        if staged:
            if stamped or own != model:  # a monotonic store is kept by staged versions only
                refused_clear()
        if rng.random() < 0.7:
            if not staged:
                t.stage()
            t.commit()
            model = own
        else:
            if staged:
                t.rollback()
            t.reset()
        del t, p

    for step in range(ORDERED_STEPS):
        key, action = rng.choice(keys), rng.randrange(10)
        if action == 0:
            write(container, key, value(), model)
        elif action == 1:
            if is_map:
                raised, _ = raises(lambda: container.__delitem__(key))
                assert raised is (None if key in model else KeyError)
            else:
                container.discard(key)
            model.pop(key, None)
        elif action == 2:
            if model:
                smallest = min(model)
                assert container.popmin() == read(model, [smallest])[0]
                del model[smallest]
            else:
                with pytest.raises(KeyError):
                    container.popmin()
        elif action == 3:
            start, stop = bound(), bound()
            del container[start:stop]
            for erased in window(model, start, stop):
                del model[erased]
        elif action == 4:
            scanned(container, model)
        elif action == 5:
            listed = sorted(model)
            assert list(container) == listed
            if is_map:
                assert list(container.keys()) == listed and len(container.keys()) == len(listed)
                assert list(container.values()) == [model[k] for k in listed]
                assert list(container.items()) == read(model, listed)
        elif action in (6, 7):
            if walk is None or walk.ended:
                walk = Walk(container, rng.choice(["keys", "values", "items"]) if is_map else "keys", model)
            walk.step(model)
        elif action == 8:
            transaction()
        elif action == 9:
            walk = None  # the next walk starts afresh
        assert len(container) == len(model), step
        assert list(container) == sorted(model), step
