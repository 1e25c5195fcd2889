"""SortedSet's rich comparisons and isdisjoint, against Python's own sets as
the model: another SortedSet of the same layout (its store compares them),
one of another layout, a set or a frozenset (the generic way, which iterates
one side and asks the other). Writers racing long comparisons, and a thread
that keeps running while another compares."""

import operator
import sys
import threading
import time

import corvalinth as c
import pytest
from compositions import (
    ISOLATIONS,
    KEYS,
    SHARINGS,
    SORTED_SET_CASES,
    case_id,
    filled,
    make,
    race,
    random_set_operands,
    refill_writer,
    seeded,
    set_writer,
    spinner,
)

COMPARISONS = {
    "<": operator.lt,
    "<=": operator.le,
    "==": operator.eq,
    "!=": operator.ne,
    ">=": operator.ge,
    ">": operator.gt,
    "isdisjoint": lambda a, b: a.isdisjoint(b),
}

# How the right-hand operand is given: the same layout as the SortedSet on
# the left (the store path), another layout, or one of Python's sets.
OPERANDS = {
    "same layout": lambda keys: filled(c.SortedSet, keys),
    "other layout": lambda keys: filled(c.SortedSet, keys, sharing="partitioned"),
    "set": set,
    "frozenset": frozenset,
}


# (name, left members, right members); integers, with texts and integers out
# of range on the right where Python's sets may hold them.
CASES = [
    ("both empty", [], []),
    ("empty left", [], [1, 2]),
    ("empty right", [1, 2], []),
    ("the same members", [1, 2], [1, 2]),
    ("only the default key", [0], [0]),
    ("a proper subset", [1, 2], [1, 2, 3]),
    ("a proper superset", [1, 2], [1]),
    ("equal sizes, other members", [1, 2], [1, 3]),
    ("disjoint", [1, 3, 5], [2, 4]),
    ("a superset of a text", [1, 2], [1, "a"]),
    ("beside members no key can be", [5, 7], ["a", 2**70, 5]),
    ("a subset over three batches", list(range(0, 3000, 2)), list(range(0, 3200, 2))),
    ("a missing member late", list(range(0, 3000, 2)), [k for k in range(0, 3000, 2) if k != 2600]),
    ("a shared member late", list(range(0, 3000, 2)), list(range(1, 3000, 2)) + [2600]),
]


def comparison_params():
    params = []
    for case_name, left, right in CASES:
        for operand in OPERANDS:
            has_foreign = any(not isinstance(k, int) or k >= 2**63 for k in right)
            if has_foreign and operand in ("same layout", "other layout"):
                continue
            for name in COMPARISONS:
                params.append(pytest.param(name, operand, left, right, id=f"{case_name}-{operand}-{name}"))
    return params


@pytest.mark.parametrize("name, operand, left, right", comparison_params())
def test_comparisons_answer_as_between_python_sets(name, operand, left, right):
    compare = COMPARISONS[name]
    expected = compare(set(left), set(right))
    assert compare(filled(c.SortedSet, left), OPERANDS[operand](right)) is expected


@pytest.mark.parametrize("case", [(i, s, k) for i in ISOLATIONS for s in SHARINGS for k in KEYS], ids=case_id)
def test_every_layout_is_compared_by_its_store(case):
    isolation, sharing, key_type = case
    keys = KEYS[key_type]
    layout = {"isolation": isolation, "sharing": sharing, "key_type": key_type}
    pairs = [(keys[:4], keys), (keys, keys[:4]), (keys[::2], keys[1::2]), (keys, list(reversed(keys))), ([], keys)]
    for left, right in pairs:
        a, b = filled(c.SortedSet, left, **layout), filled(c.SortedSet, right, **layout)
        for name, compare in COMPARISONS.items():
            assert compare(a, b) is compare(set(left), set(right)), (name, left, right)


def test_a_set_compared_with_itself():
    s = filled(c.SortedSet, [1, 2, 3])
    assert (s == s, s <= s, s >= s, s < s, s > s, s != s) == (True, True, True, False, False, False)
    assert s.isdisjoint(s) is False
    empty = c.SortedSet(key=int)
    assert empty.isdisjoint(empty) is True


@pytest.mark.parametrize("sharing", SHARINGS)
def test_a_set_compared_with_itself_while_written_answers_as_a_set_does(sharing, short_switch_interval):
    # Two reads of its size, one for each side, would see a writer's change
    # between them, and make the set unequal to, or smaller than, itself.
    s = make(c.SortedSet, sharing=sharing)
    itself = {"<": False, "<=": True, "==": True, "!=": False, ">=": True, ">": False}

    def compare():
        for _ in range(2000):
            for name, answer in itself.items():
                assert COMPARISONS[name](s, s) is answer, f"s {name} s"

    race([compare], [refill_writer(s, list(range(64))), spinner])


@pytest.mark.parametrize("other", [[1, 2], (1, 2), {1: None, 2: None}, c.HashSet(key=int), c.SortedMap(key=int), 3])
def test_anything_but_a_set_is_not_compared(other):
    s = filled(c.SortedSet, [1, 2])
    assert (s == other) is False
    assert (s != other) is True
    for ordering in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            ordering(s, other)


def test_python_sets_on_the_left_reflect_to_the_sorted_set():
    s = filled(c.SortedSet, [1, 2])
    assert ({1} <= s, frozenset({2}) < s, {1, 2, 3} == s, {1, 2, 3} != s) == (True, True, False, True)


def test_a_sorted_set_is_not_hashable_like_a_set():
    with pytest.raises(TypeError, match="unhashable"):
        hash(c.SortedSet(key=int))


class RaisingIteration:
    def __iter__(self):
        yield 1
        raise ValueError("the iteration broke")


class RaisingSet(set):
    def __iter__(self):
        yield from (1, 2)
        raise ValueError("the set's iteration broke")


def test_errors_of_the_other_side_come_through():
    # Neither answer is known before the iteration breaks.
    with pytest.raises(ValueError, match="the iteration broke"):
        filled(c.SortedSet, [5]).isdisjoint(RaisingIteration())
    with pytest.raises(ValueError, match="the set's iteration broke"):
        filled(c.SortedSet, [1, 2, 5]) >= RaisingSet({1, 2})
    with pytest.raises(TypeError):
        filled(c.SortedSet, [5]).isdisjoint(3)


def test_a_random_model():
    rng = seeded("set comparisons")
    universe = list(range(-40, 40))
    for _ in range(300):
        layout = {"sharing": rng.choice(SHARINGS), "isolation": rng.choice(ISOLATIONS)}
        left = rng.sample(universe, rng.randrange(0, 12))
        right = rng.sample(left, rng.randrange(0, len(left) + 1)) + rng.sample(universe, rng.randrange(0, 6))
        if rng.random() < 0.5:
            left, right = right, left
        a = filled(c.SortedSet, left, **layout)
        operands = {"same layout": filled(c.SortedSet, right, **layout), "set": set(right), "frozenset": frozenset(right)}
        for operand, b in operands.items():
            for name, compare in COMPARISONS.items():
                assert compare(a, b) is compare(set(left), set(right)), (name, operand, left, right)


@pytest.mark.parametrize("case", [case[1:] for case in SORTED_SET_CASES], ids=case_id)
def test_a_random_model_of_every_layout_and_kind_of_operand(case):
    # Both ways round: a Python set on the left hands the comparison back to
    # the SortedSet, and its isdisjoint iterates the SortedSet.
    rng = seeded("set comparisons", *case)
    for _ in range(30):
        a, left, operands = random_set_operands(rng, *case)
        for kind, right, b in operands:
            for name, compare in COMPARISONS.items():
                if kind == "list" and name != "isdisjoint":
                    continue  # a list is no set: see test_anything_but_a_set_is_not_compared
                assert compare(a, b) is compare(set(left), set(right)), (name, kind, left, right)
                if kind != "list":
                    assert compare(b, a) is compare(set(right), set(left)), (name, kind, right, left)
        assert list(a) == sorted(set(left))


@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "serializable"])
@pytest.mark.parametrize("sharing", SHARINGS)
def test_long_comparisons_racing_writers_finish(isolation, sharing):
    layout = {"isolation": isolation, "sharing": sharing}
    a = filled(c.SortedSet, range(0, 6000, 2), **layout)
    b = filled(c.SortedSet, range(0, 6000, 2), **layout)

    def compare():
        for _ in range(30):
            for answer in (a <= b, b >= a, a == b, a < b, a.isdisjoint(b), b.isdisjoint(a), a == {0}):
                assert answer is True or answer is False

    race([compare, compare], [set_writer([a, b], range(1, 6000, 2), seed) for seed in range(2)])


@pytest.mark.parametrize("name", ["isdisjoint", "<="])
def test_another_thread_runs_while_two_sets_are_compared(name):
    # With the switch interval this long, a thread gives the interpreter up
    # only when it blocks or detaches: this thread runs while the comparison
    # is in progress only if the comparison detached. Whether it wakes in
    # time to see one is up to the system, so it is given a few.
    a = filled(c.SortedSet, range(0, 100000, 2))
    b = filled(c.SortedSet, range(1, 100000, 2)) if name == "isdisjoint" else filled(c.SortedSet, range(100000))
    answers = []
    ran_meanwhile = 0
    before = sys.getswitchinterval()
    sys.setswitchinterval(100)
    try:
        for _attempt in range(20):
            started, done = threading.Event(), threading.Event()

            def compare(started=started, done=done):
                started.set()
                answers.append(COMPARISONS[name](a, b))
                done.set()

            comparing = threading.Thread(target=compare, daemon=True)
            comparing.start()
            started.wait()
            while not done.is_set():
                ran_meanwhile += 1
                time.sleep(0.001)  # gives the interpreter up, so the comparison can re-attach
            comparing.join()
            if ran_meanwhile:
                break
    finally:
        sys.setswitchinterval(before)
    assert answers and all(answer is True for answer in answers)
    assert ran_meanwhile > 0, "the comparison held the interpreter throughout"
