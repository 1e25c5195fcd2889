"""Every composition and key type against dict and set, step by step, on a
seeded random sequence of operations, hostile keys and failing batches
included."""

import corvalinth as c
import pytest
from compositions import FOREIGN, ISOLATIONS, KEYS, SHARINGS, case_id, seeded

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
