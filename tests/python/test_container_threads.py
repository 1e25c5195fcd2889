"""Containers shared by threads: one winner per racing setdefault, batches
seen whole, and every entry removed exactly once."""

import random
import sys
import threading

import corvalinth as c
import pytest

ISOLATIONS = ["monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"]
COMPOSITIONS = [(i, s) for i in ISOLATIONS for s in ("locked", "partitioned")]
THREADS = 8


@pytest.fixture(autouse=True)
def frequent_switches():
    # Hand the interpreter over often, so that the threads' calls interleave.
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def run_threads(target, count=THREADS):
    """Runs target(index) on `count` threads released together; re-raises the first failure."""
    barrier = threading.Barrier(count)
    failures = []

    def body(index):
        try:
            barrier.wait()
            target(index)
        except BaseException as caught:  # noqa: BLE001 - reported to the test below
            failures.append(caught)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


@pytest.mark.parametrize("cls", [c.HashMap, c.SortedMap])
@pytest.mark.parametrize("mode", ["scalar", "object"])
@pytest.mark.parametrize(("isolation", "sharing"), COMPOSITIONS)
def test_racing_setdefaults_have_one_winner(cls, mode, isolation, sharing):
    m = cls(key=int, value=mode, isolation=isolation, sharing=sharing)
    keys = range(200)
    answers = [[] for _ in range(THREADS)]

    def race(index):
        mine = [index] if mode == "object" else index
        answers[index] = [m.setdefault(k, mine) for k in keys]

    run_threads(race)
    for k in keys:
        winner = m[k]
        assert all(answers[t][k] is winner or answers[t][k] == winner for t in range(THREADS))
        if mode == "object":
            assert all(answers[t][k] is winner for t in range(THREADS))


# A partitioned monotonic store delivers read committed: a reader holding no
# stamp may catch a commit half-applied across partitions, so it is left out.
WHOLE = [(i, s) for i, s in COMPOSITIONS if (i, s) != ("monotonic_atomic_view", "partitioned")]


@pytest.mark.parametrize("cls", [c.HashMap, c.SortedMap])
@pytest.mark.parametrize(("isolation", "sharing"), WHOLE)
def test_readers_never_see_part_of_a_map_update(cls, isolation, sharing):
    m = cls(key=int, isolation=isolation, sharing=sharing)
    keys = list(range(32))
    m.update((k, 0) for k in keys)
    generations = 150
    done = threading.Event()

    def work(index):
        if index == 0:
            for generation in range(1, generations + 1):
                m.update({k: generation for k in keys})
            done.set()
            return
        rng = random.Random(index)
        while not done.is_set():
            order = rng.sample(keys, len(keys))
            # Each batch is published whole and later ones only replace it, so
            # reads in any order never go back to an older generation.
            seen = [m[k] for k in order]
            assert seen == sorted(seen), seen

    run_threads(work, 4)
    assert {m[k] for k in keys} == {generations}


@pytest.mark.parametrize("cls", [c.HashSet, c.SortedSet])
@pytest.mark.parametrize(("isolation", "sharing"), WHOLE)
def test_readers_never_see_part_of_a_set_update(cls, isolation, sharing):
    s = cls(key=int, isolation=isolation, sharing=sharing)
    batches, width = 150, 24
    done = threading.Event()

    def work(index):
        if index == 0:
            for batch in range(batches):
                s.update(range(batch * width, (batch + 1) * width))
            done.set()
            return
        rng = random.Random(index)
        while not done.is_set():
            batch = rng.randrange(batches)
            members = rng.sample(range(batch * width, (batch + 1) * width), width)
            present = [member in s for member in members]
            # Once one member of a batch is seen, the rest of it is there too.
            assert present == sorted(present), present

    run_threads(work, 4)
    assert len(s) == batches * width


@pytest.mark.parametrize("cls", [c.HashMap, c.SortedMap])
@pytest.mark.parametrize(("isolation", "sharing"), COMPOSITIONS)
def test_each_entry_is_popped_once(cls, isolation, sharing):
    m = cls(key=int, isolation=isolation, sharing=sharing)
    count = 1500
    m.update((k, -k) for k in range(count))
    popped = [[] for _ in range(THREADS)]
    missing = object()

    def drain(index):
        order = random.Random(index).sample(range(count), count)
        for k in order:
            value = m.pop(k, missing)
            if value is not missing:
                popped[index].append((k, value))

    run_threads(drain)
    every = [pair for mine in popped for pair in mine]
    assert sorted(every) == sorted((k, -k) for k in range(count))
    assert len(m) == 0


@pytest.mark.parametrize("cls", [c.HashSet, c.SortedSet])
@pytest.mark.parametrize(("isolation", "sharing"), COMPOSITIONS)
def test_each_member_is_removed_once(cls, isolation, sharing):
    s = cls(key=str, isolation=isolation, sharing=sharing)
    members = [f"member {i}" for i in range(1500)]
    s.update(members)
    removed = [[] for _ in range(THREADS)]

    def drain(index):
        for member in random.Random(index).sample(members, len(members)):
            try:
                s.remove(member)
            except KeyError:
                continue
            removed[index].append(member)

    run_threads(drain)
    assert sorted(m for mine in removed for m in mine) == sorted(members)
    assert len(s) == 0
