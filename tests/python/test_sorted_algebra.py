"""SortedSet's union, intersection, difference and symmetric_difference,
against Python's own set operators as the model: with a SortedSet of the same
layout (their stores combine them), and with anything else that has
__contains__ (the generic way, which iterates one side and asks the other).
The result is a new SortedSet of the receiver's layout; writers racing long
operations on both operands; whole-set erasure refused while an operation
reads a snapshot operand; references under the debug interpreter."""

import operator
import sys
import threading

import corvalinth as c
import pytest
from compositions import (
    ISOLATIONS,
    KEYS,
    SHARINGS,
    SORTED_SET_CASES,
    accepts,
    case_id,
    filled,
    race,
    random_set_operands,
    seeded,
    set_writer,
)

MODEL = {
    "union": operator.or_,
    "intersection": operator.and_,
    "difference": operator.sub,
    "symmetric_difference": operator.xor,
}


def combined(name, a, b):
    return getattr(a, name)(b)


def layout_of(s):
    return {"key_type": s.key_type, "isolation": s.isolation, "sharing": s.sharing}


def assert_holds(s, members):
    """`s` holds exactly `members`: as many, and each of them."""
    members = set(members)
    assert len(s) == len(members)
    missing = [m for m in members if m not in s]
    assert not missing, f"{missing[:5]} missing"


def assert_new_result(result, receiver, *operands):
    assert type(result) is c.SortedSet
    assert layout_of(result) == layout_of(receiver)
    assert all(result is not operand for operand in operands)


def layout_keywords(isolation, sharing, key_type):
    return {"isolation": isolation, "sharing": sharing, "key_type": key_type}


@pytest.mark.parametrize("case", [case[1:] for case in SORTED_SET_CASES], ids=case_id)
def test_every_layout_combines_by_its_store(case):
    layout = layout_keywords(*case)
    keys = KEYS[case[2]]
    pairs = [
        ([keys[1], keys[3], keys[5]], [keys[3], keys[4]]),
        ([], keys[:3]),
        (keys[:3], []),
        ([], []),
        (keys[::2], keys[1::2]),
        (keys, list(reversed(keys))),
    ]
    for left, right in pairs:
        a, b = filled(c.SortedSet, left, **layout), filled(c.SortedSet, right, **layout)
        for name, model in MODEL.items():
            result = combined(name, a, b)
            assert_new_result(result, a, a, b)
            assert_holds(result, model(set(left), set(right)))
        assert_holds(a, left)
        assert_holds(b, right)


@pytest.mark.parametrize("isolation", ISOLATIONS)
@pytest.mark.parametrize("sharing", SHARINGS)
def test_operations_across_batches(isolation, sharing):
    left, right = range(0, 3000, 2), range(0, 3000, 3)
    a = filled(c.SortedSet, left, isolation=isolation, sharing=sharing)
    b = filled(c.SortedSet, right, isolation=isolation, sharing=sharing)
    for name, model in MODEL.items():
        assert_holds(combined(name, a, b), model(set(left), set(right)))
        assert_holds(combined(name, b, a), model(set(right), set(left)))


def test_a_set_combined_with_itself():
    for isolation in ISOLATIONS:
        for sharing in SHARINGS:
            s = filled(c.SortedSet, range(0, 2000, 3), isolation=isolation, sharing=sharing)
            for name in MODEL:
                result = combined(name, s, s)
                assert_new_result(result, s, s)
                assert_holds(result, range(0, 2000, 3) if name in ("union", "intersection") else [])


def test_each_call_makes_a_new_set():
    a, b = filled(c.SortedSet, [1, 2]), filled(c.SortedSet, [2, 3])
    first, second = a.union(b), a.union(b)
    assert first is not second
    first.add(9)
    assert 9 not in second and 9 not in a and 9 not in b


def test_a_random_model():
    rng = seeded("set algebra")
    universe = list(range(-600, 600))
    for _ in range(120):
        layout = {"sharing": rng.choice(SHARINGS), "isolation": rng.choice(ISOLATIONS)}
        size = rng.choice([0, 3, 12, 40, 700])
        left = rng.sample(universe, rng.randrange(0, size + 1))
        right = rng.sample(left, rng.randrange(0, len(left) + 1)) + rng.sample(universe, rng.randrange(0, size + 1))
        a, b = filled(c.SortedSet, left, **layout), filled(c.SortedSet, right, **layout)
        name = rng.choice(list(MODEL))
        assert_holds(combined(name, a, b), MODEL[name](set(left), set(right)))


@pytest.mark.parametrize("case", [case[1:] for case in SORTED_SET_CASES], ids=case_id)
def test_a_random_model_of_every_layout_and_kind_of_operand(case):
    # Union and symmetric difference add the other side's own members to a
    # set of the receiver's key type: one that is no key of it is an error.
    key_type = case[2]
    rng = seeded("set algebra", *case)
    for _ in range(30):
        a, left, operands = random_set_operands(rng, *case)
        for kind, right, b in operands:
            for name, model in MODEL.items():
                adds_right = name in ("union", "symmetric_difference")
                if adds_right and not all(accepts(key_type, k) for k in right):
                    with pytest.raises((TypeError, OverflowError)):
                        combined(name, a, b)
                    continue
                result = combined(name, a, b)
                assert_new_result(result, a, a, b)
                assert list(result) == sorted(model(set(left), set(right))), (name, kind, left, right)
        assert list(a) == sorted(set(left))


class Contains:
    """Set-like by __contains__ alone: not iterable."""

    def __init__(self, members):
        self.members = set(members)

    def __contains__(self, member):
        return member in self.members


class BrokenContains:
    def __contains__(self, member):
        raise ValueError("the membership test broke")


def no_contains_at_all():
    yield 1


@pytest.mark.parametrize("other", [3, None, 2.5, object(), no_contains_at_all()], ids=lambda o: type(o).__name__)
@pytest.mark.parametrize("name", list(MODEL))
def test_an_operand_without_contains_is_a_type_error(name, other):
    s = filled(c.SortedSet, [1, 2])
    with pytest.raises(TypeError, match=f"{name}\\(\\) needs .*'{type(other).__name__}'"):
        combined(name, s, other)
    assert_holds(s, [1, 2])


@pytest.mark.parametrize("name", list(MODEL))
@pytest.mark.parametrize(
    "make_other",
    [
        set,
        frozenset,
        list,
        lambda keys: dict.fromkeys(keys),
        lambda keys: filled(c.SortedSet, keys, sharing="partitioned"),
        lambda keys: filled(c.SortedSet, keys, isolation="snapshot"),
    ],
    ids=["set", "frozenset", "list", "dict", "other sharing", "other isolation"],
)
def test_anything_with_contains_combines_the_generic_way(name, make_other):
    left, right = [1, 3, 5, 7], [3, 4, 7, 8]
    a = filled(c.SortedSet, left)
    result = combined(name, a, make_other(right))
    assert_new_result(result, a, a)
    assert_holds(result, MODEL[name](set(left), set(right)))


def test_the_generic_way_counts_what_can_be_no_member_as_absent():
    s = filled(c.SortedSet, [1, 2, 3])
    assert_holds(s.difference({1, "a"}), [2, 3])
    assert_holds(s.intersection([2, "a", 2**70]), [2])
    with pytest.raises(TypeError):
        s.union({"a"})
    with pytest.raises(TypeError):
        s.symmetric_difference({4, "a"})


def test_a_set_like_that_cannot_be_iterated_serves_one_pass_operations():
    s = filled(c.SortedSet, [1, 2, 3])
    other = Contains([2, 9])
    assert_holds(s.intersection(other), [2])
    assert_holds(s.difference(other), [1, 3])
    with pytest.raises(TypeError):
        s.union(other)


def test_the_generic_result_has_the_receivers_layout():
    a = filled(c.SortedSet, [1, 2], isolation="serializable", sharing="locked")
    b = filled(c.SortedSet, [2, 3], isolation="snapshot", sharing="partitioned")
    for name in MODEL:
        assert layout_of(combined(name, a, b)) == layout_of(a)
        assert layout_of(combined(name, b, a)) == layout_of(b)


def test_errors_of_the_other_side_come_through():
    with pytest.raises(ValueError, match="the membership test broke"):
        filled(c.SortedSet, [1]).difference(BrokenContains())


@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "serializable"])
@pytest.mark.parametrize("sharing", SHARINGS)
def test_long_operations_racing_writers_on_both_operands_finish(isolation, sharing):
    # Even keys stay put; writers add and discard odd keys in both operands.
    layout = {"isolation": isolation, "sharing": sharing}
    a_evens, b_evens = set(range(0, 6000, 2)), set(range(0, 6000, 4))
    a, b = filled(c.SortedSet, a_evens, **layout), filled(c.SortedSet, b_evens, **layout)

    def combine(first, second, first_evens, second_evens):
        for _ in range(3):
            for name, model in MODEL.items():
                result = combined(name, first, second)
                wanted = model(first_evens, second_evens)
                assert all(key in result for key in wanted), name
                odd_members = sum(1 for key in range(1, 6000, 2) if key in result)
                evens = sum(1 for key in range(0, 6000, 2) if key in result)
                # Each member counted once: nothing beyond the keys written.
                assert (evens, len(result)) == (len(wanted), len(wanted) + odd_members), name

    race(
        [lambda: combine(a, b, a_evens, b_evens), lambda: combine(b, a, b_evens, a_evens)],
        [set_writer([a, b], range(1, 6000, 2), seed) for seed in range(2)],
    )


def erase_all(s):
    s.clear()


def erase_slice(s):
    del s[:]


@pytest.mark.parametrize("isolation", ["snapshot", "serializable", "strict_serializable"])
@pytest.mark.parametrize("erase", [erase_all, erase_slice])
def test_erasing_an_operand_is_refused_while_an_operation_reads_it(isolation, erase):
    # A long union reads b at its snapshot for the whole first pass; erasing b
    # meanwhile is refused and leaves b whole. An erasure that comes before
    # the snapshot, or after it, goes through: b is filled again and the
    # operation run again, until one is refused.
    a = filled(c.SortedSet, range(0, 400000, 2), isolation=isolation)
    b = filled(c.SortedSet, range(0, 3000, 3), isolation=isolation)
    refused = 0
    for _attempt in range(20):
        started, done = threading.Event(), threading.Event()
        outcome = []

        def combine(started=started, done=done, outcome=outcome):
            started.set()
            outcome.append(len(a.union(b)))
            done.set()

        combining = threading.Thread(target=combine, daemon=True)
        combining.start()
        started.wait()
        while not done.is_set():
            try:
                erase(b)
            except c.StateError:
                refused += 1
                assert len(b) == 1000
            else:
                b.update(range(0, 3000, 3))
        combining.join()
        assert outcome and outcome[0] in (200000, 200000 + 500)
        if refused:
            break
    assert refused > 0, "no erasure met the operation"
    erase(b)
    assert len(b) == 0


# --- references, under the debug interpreter ----------------------------------------------


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
@pytest.mark.parametrize("case", [case[1:] for case in SORTED_SET_CASES], ids=case_id)
def test_operations_leak_nothing(case):
    from test_refcounts import fails, growth, under_failing_allocations

    isolation, sharing, key_type = case
    keys = KEYS[key_type]
    layout = layout_keywords(isolation, sharing, key_type)

    def exercise():
        a, b = filled(c.SortedSet, keys[:5], **layout), filled(c.SortedSet, keys[3:], **layout)
        for name in MODEL:
            combined(name, a, b)
            combined(name, a, a)
            for other in (3, None):
                fails(combined, name, a, other)
            combined(name, a, set(keys[2:]))
        under_failing_allocations(a.union, b)

    assert growth(exercise) == 0
