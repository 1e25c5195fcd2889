"""Concurrent transaction histories, checked for the cycles each level forbids.

Threads run random transactions over keys spread across several containers.
Each operation either reads a key or appends a unique integer to the list the
key holds (stored as a tuple or a list); every read, append and outcome is
recorded. Because every value is the whole list of appends, the final list of
a key gives the order of its writes, and each read is a prefix of it. From that
a checker builds the dependency graph of the committed transactions:

  ww  T1 -> T2  T2 appended right after T1 to the same key
  wr  T1 -> T2  T2 read a list whose last element T1 appended
  rw  T1 -> T2  T1 read a list that T2's append was the next to extend

and looks for the cycles the level forbids: monotonic atomic view and read
committed any cycle of ww and wr edges (G1c); snapshot any cycle without two
adjacent rw edges; serializable any cycle; strict serializable any cycle once
an edge joins each transaction to those that began after it committed. Values
of aborted or refused transactions must never be seen (G1a).

Appends read their key first, so at monotonic atomic view, where nothing but
watches is validated, they watch the key to keep from losing an update.
"""

import collections
import itertools
import random
import threading
import time

import corvalinth
import pytest

LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
KEYS_PER_CONTAINER = 3
THREADS = 4


# The checker.


class Txn:
    """One recorded transaction: ("r", slot, seen) and ("a", slot, value, seen) operations."""

    def __init__(self, name, ops=(), status="committed", start=0.0, end=0.0):
        self.name = name
        self.ops = list(ops)
        self.status = status
        self.start = start
        self.end = end


class Anomaly(AssertionError):
    pass


def edges(history):
    """The committed transactions' ww, wr and rw edges, as {kind: {from: {to}}}.

    Raises Anomaly for what no level allows: a value of a failed transaction
    seen, a read that is not a prefix of its key's final list, an append that
    did not land right after what its transaction read, a committed append lost.
    """
    writer = {}
    for t in history:
        for op in t.ops:
            if op[0] == "a":
                writer[op[2]] = t
    for t in history:
        for op in t.ops:
            for value in op[-1]:
                if value not in writer:
                    raise Anomaly(f"{t.name} saw {value}, which no transaction appended")
                if writer[value].status != "committed":
                    raise Anomaly(f"{t.name} saw {value} of {writer[value].status} {writer[value].name}")
    # The longest list ever seen or written is the final one when nothing is lost.
    longest = collections.defaultdict(tuple)
    for t in history:
        for op in t.ops:
            written = op[-1] + ((op[2],) if op[0] == "a" and t.status == "committed" else ())
            if len(written) > len(longest[op[1]]):
                longest[op[1]] = written
    graph = {kind: collections.defaultdict(set) for kind in ("ww", "wr", "rw")}
    for slot, order in longest.items():
        if len(set(order)) != len(order):
            raise Anomaly(f"{slot} holds a value twice: {order}")
        for before, after in itertools.pairwise(order):
            if writer[before] is not writer[after]:
                graph["ww"][writer[before]].add(writer[after])
    for t in history:
        for op in t.ops:
            slot, seen = op[1], op[-1]
            order = longest[slot]
            if order[: len(seen)] != seen:
                raise Anomaly(f"{t.name} read {seen} of {slot}, not a prefix of {order}")
            if t.status != "committed":
                continue
            if op[0] == "a" and order[len(seen) : len(seen) + 1] != (op[2],):
                raise Anomaly(f"{t.name} appended {op[2]} to {seen} of {slot}, which became {order}")
            if seen and writer[seen[-1]] is not t:
                graph["wr"][writer[seen[-1]]].add(t)
            if len(seen) < len(order) and writer[order[len(seen)]] is not t:
                graph["rw"][t].add(writer[order[len(seen)]])
    return graph


def find_cycle(successors):
    """A cycle of the graph given as {node: iterable of nodes}, or None (Tarjan, iterative)."""
    index, low, on_stack, stack, counter = {}, {}, set(), [], itertools.count()
    for root in list(successors):
        if root in index:
            continue
        work = [(root, iter(successors.get(root, ())))]
        index[root] = low[root] = next(counter)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            for child in children:
                if child not in index:
                    index[child] = low[child] = next(counter)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(successors.get(child, ()))))
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member is node:
                            break
                    if len(component) > 1 or node in successors.get(node, ()):
                        return cycle_within(set(component), successors)
    return None


def cycle_within(component, successors):
    """An explicit cycle through a strongly connected component, for the message."""
    start = next(iter(component))
    parent, frontier = {start: None}, [start]
    while frontier:
        nxt = []
        for node in frontier:
            for child in successors.get(node, ()):
                if child is start:
                    path = [node]
                    while parent[path[-1]] is not None:
                        path.append(parent[path[-1]])
                    return [start] + path[::-1][1:] + [start]
                if child in component and child not in parent:
                    parent[child] = node
                    nxt.append(child)
        frontier = nxt
    raise AssertionError("a strongly connected component without a cycle")


def union(*graphs):
    merged = collections.defaultdict(set)
    for graph in graphs:
        for node, children in graph.items():
            merged[node] |= children
    return merged


def real_time(history):
    """Edges T1 -> T2 when T1 committed before T2 began, through a chain of event nodes.

    The chain holds every begin and end in time order; a transaction points at
    its end event and its begin event points at it, so a path runs from T1 to T2
    exactly when T1's end precedes T2's begin, with a linear number of edges.
    """
    committed = [t for t in history if t.status == "committed"]
    events = sorted([(t.end, 0, t) for t in committed] + [(t.start, 1, t) for t in committed],
                    key=lambda e: (e[0], e[1]))
    graph = collections.defaultdict(set)
    for i, (_, kind, t) in enumerate(events):
        node = ("event", i)
        if i + 1 < len(events):
            graph[node].add(("event", i + 1))
        if kind == 0:
            graph[t].add(node)
        else:
            graph[node].add(t)
    return graph


def check(history, level):
    """Raises Anomaly with a cycle that the level forbids."""
    graph = edges(history)
    ww, wr, rw = graph["ww"], graph["wr"], graph["rw"]
    if level in ("monotonic_atomic_view", "read_committed"):
        forbidden = union(ww, wr)
    elif level == "snapshot":
        # A cycle without two adjacent rw edges is a cycle of steps that are
        # either one ww or wr edge, or one rw edge followed by one ww or wr edge.
        plain = union(ww, wr)
        forbidden = collections.defaultdict(set)
        for node, children in plain.items():
            forbidden[node] |= children
        for node, children in rw.items():
            for middle in children:
                forbidden[node] |= plain.get(middle, set())
    elif level == "serializable":
        forbidden = union(ww, wr, rw)
    else:
        forbidden = union(ww, wr, rw, real_time(history))
    cycle = find_cycle(forbidden)
    if cycle is not None:
        names = " -> ".join(n.name for n in cycle if isinstance(n, Txn))
        raise Anomaly(f"{level} forbids the cycle {names}")


# The checker on small histories with known anomalies.


def history_of(*txns):
    return [Txn(name, ops, status, start, end) for name, ops, status, start, end in txns]


def write_skew_history():
    # Both read x and y empty; T1 appends to x, T2 to y.
    return history_of(
        ("T1", [("r", "y", ()), ("a", "x", 1, ())], "committed", 0, 2),
        ("T2", [("r", "x", ()), ("a", "y", 2, ())], "committed", 1, 3),
    )


def read_skew_history():
    # T1 reads x before T2's append and y after it.
    return history_of(
        ("T0", [("a", "x", 1, ()), ("a", "y", 2, ())], "committed", 0, 1),
        ("T1", [("r", "x", (1,)), ("r", "y", (2, 4))], "committed", 2, 5),
        ("T2", [("a", "x", 3, (1,)), ("a", "y", 4, (2,))], "committed", 3, 4),
    )


def stale_history():
    # T2 began after T1 committed, yet read x without T1's append.
    return history_of(
        ("T1", [("a", "x", 1, ())], "committed", 0, 1),
        ("T2", [("r", "x", ())], "committed", 2, 3),
    )


def circular_history():
    # T1 and T2 each read the other's append to a different key: a wr cycle.
    return history_of(
        ("T1", [("a", "x", 1, ()), ("r", "y", (2,))], "committed", 0, 3),
        ("T2", [("a", "y", 2, ()), ("r", "x", (1,))], "committed", 1, 2),
    )


CHECKER_CASES = [
    # history, the weakest level that must reject it
    (write_skew_history, "serializable"),
    (read_skew_history, "snapshot"),
    (stale_history, "strict_serializable"),
    (circular_history, "monotonic_atomic_view"),
]


@pytest.mark.parametrize(("make", "rejected_from"), CHECKER_CASES, ids=lambda c: getattr(c, "__name__", c))
def test_checker_rejects_exactly_from_its_level(make, rejected_from):
    for level in LEVELS:
        if LEVELS.index(level) < LEVELS.index(rejected_from):
            check(make(), level)
        else:
            with pytest.raises(Anomaly, match="forbids the cycle"):
                check(make(), level)


@pytest.mark.parametrize(
    ("txns", "message"),
    [
        ([("T1", [("a", "x", 1, ())], "aborted", 0, 1), ("T2", [("r", "x", (1,))], "committed", 2, 3)],
         "saw 1 of aborted T1"),
        ([("T1", [("a", "x", 1, ())], "committed", 0, 1), ("T2", [("a", "x", 2, ())], "committed", 0, 1)],
         "appended"),
        ([("T1", [("a", "x", 1, ())], "committed", 0, 1), ("T2", [("a", "x", 2, (1,))], "committed", 1, 2),
          ("T3", [("r", "x", (2,))], "committed", 2, 3)],
         "not a prefix"),
    ],
    ids=["aborted-read", "lost-update", "read-of-no-state"],
)
def test_checker_rejects_what_no_level_allows(txns, message):
    with pytest.raises(Anomaly, match=message):
        check(history_of(*txns), "monotonic_atomic_view")


# Histories from real threads.


class Abort(Exception):
    pass


def build_containers(level):
    """Four containers of the level: both cores, both sharings, tuples and lists."""
    shapes = [
        (corvalinth.HashMap, "locked", tuple),
        (corvalinth.SortedMap, "partitioned", list),
        (corvalinth.HashMap, "partitioned", tuple),
        (corvalinth.SortedMap, "locked", list),
    ]
    return [(kind(key=int, value=object, isolation=level, sharing=sharing), shape)
            for kind, sharing, shape in shapes]


def run_history(level, seed, transactions_per_thread=600, deadline_seconds=1.5):
    containers = build_containers(level)
    slots = [(c, k) for c in range(len(containers)) for k in range(KEYS_PER_CONTAINER)]
    history, lock = [], threading.Lock()
    deadline = time.monotonic() + deadline_seconds
    watch_appends = level == "monotonic_atomic_view"

    def worker(number):
        rng = random.Random(seed * 100 + number)
        values = itertools.count(number * 1_000_000 + 1)
        for n in range(transactions_per_thread):
            if time.monotonic() > deadline:
                break
            chosen = rng.sample(slots, rng.randint(1, 4))
            group = sorted({c for c, _ in chosen})
            t = Txn(f"t{number}.{n}")
            t.start = time.monotonic()
            try:
                with corvalinth.transaction(*(containers[c][0] for c in group)) as parts:
                    part_of = dict(zip(group, parts))
                    for c, k in chosen:
                        part, shape = part_of[c], containers[c][1]
                        if rng.random() < 0.5:
                            t.ops.append(("r", (c, k), tuple(part.get(k, ()))))
                            continue
                        if watch_appends:
                            part.watch(k)
                        seen = tuple(part.get(k, ()))
                        value = next(values)
                        t.ops.append(("a", (c, k), value, seen))
                        part[k] = shape(seen + (value,))
                    if rng.random() < 0.1:
                        raise Abort
                t.status = "committed"
            except Abort:
                t.status = "aborted"
            except corvalinth.ConflictError:
                t.status = "refused"
            t.end = time.monotonic()
            with lock:
                history.append(t)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # The final state read outside any transaction, as one more reader.
    final = Txn("final", status="committed", start=time.monotonic(), end=time.monotonic())
    for c, k in slots:
        final.ops.append(("r", (c, k), tuple(containers[c][0].get(k, ()))))
    history.append(final)
    return history


@pytest.mark.parametrize("level", LEVELS)
def test_concurrent_history_has_no_forbidden_cycle(level, short_switch_interval):
    history = run_history(level, seed=LEVELS.index(level))
    outcomes = collections.Counter(t.status for t in history)
    check(history, level)
    assert outcomes["committed"] > len(history) // 3, outcomes
    assert outcomes["aborted"] > 0, outcomes
    # Every committed append is in the final state: nothing committed was lost.
    final = {op[1]: op[2] for op in history[-1].ops}
    for t in history:
        for op in t.ops:
            if op[0] == "a":
                assert (op[2] in final[op[1]]) == (t.status == "committed"), (t.name, t.status)


# A bank: transfers between accounts in two containers never change the total,
# and every committed read-only snapshot of all accounts sums to it. The
# accounts are few and share a partition, so movers wait for each other's
# locks and commit detached, the moments at which another thread can open a
# transaction in the middle of a group commit.

ACCOUNTS = (0, 16, 32)  # in each container; one partition of sixteen
OPENING_BALANCE = 100
BANK_LAYOUTS = {
    "locked+partitioned": ((corvalinth.HashMap, "locked"), (corvalinth.SortedMap, "partitioned")),
    "partitioned+partitioned": ((corvalinth.SortedMap, "partitioned"), (corvalinth.HashMap, "partitioned")),
}


def retried(action):
    """Runs action until it commits; answers how many conflicts were retried."""
    for conflicts in itertools.count():
        try:
            action()
            return conflicts
        except corvalinth.ConflictError:
            pass


@pytest.mark.parametrize("layout", BANK_LAYOUTS)
@pytest.mark.parametrize("level", LEVELS)
def test_bank_transfers_keep_the_total(level, layout, short_switch_interval):
    banks = [kind(key=int, isolation=level, sharing=sharing) for kind, sharing in BANK_LAYOUTS[layout]]
    for bank in banks:
        for account in ACCOUNTS:
            bank[account] = OPENING_BALANCE
    total = OPENING_BALANCE * len(ACCOUNTS) * len(banks)
    # Below snapshot a transaction's reads are not validated, so a transfer
    # watches what it reads; and its reads are not one snapshot, so only
    # the final total is checked there.
    watch = level == "monotonic_atomic_view"
    sums_are_snapshots = level != "monotonic_atomic_view"
    stop = threading.Event()
    moved, sums, mixed = [0], [], []

    def mover(number):
        rng = random.Random(number)
        while not stop.is_set():
            # Every move spans both containers, the moves a reader can catch half done.
            b1 = rng.randrange(2)
            b2, a1, a2 = 1 - b1, rng.choice(ACCOUNTS), rng.choice(ACCOUNTS)
            amount = rng.randint(1, 30)

            def move():
                group = sorted({b1, b2})
                with corvalinth.transaction(*(banks[b] for b in group)) as parts:
                    part = dict(zip(group, parts))
                    if watch:
                        part[b1].watch(a1)
                        part[b2].watch(a2)
                    source, target = part[b1][a1], part[b2][a2]
                    if source >= amount:
                        part[b1][a1] = source - amount
                        part[b2][a2] = target + amount

            retried(move)
            moved[0] += 1

    def auditor():
        while not stop.is_set():
            def audit():
                with corvalinth.transaction(*banks) as parts:
                    seen = sum(part[a] for part in parts for a in ACCOUNTS)
                # Only a committed reader is held to it: serializable may let a
                # reader see a mixed state before refusing its commit.
                sums.append(seen)
                if sums_are_snapshots and seen != total:
                    mixed.append(seen)
                    stop.set()

            retried(audit)

    threads = [threading.Thread(target=mover, args=(n,)) for n in range(4)]
    threads += [threading.Thread(target=auditor) for _ in range(4)]
    for thread in threads:
        thread.start()
    # A mixed sum needs a group commit to land between two openings of one
    # reader; give the levels that promise snapshots longer to meet one.
    stop.wait(0.8 if sums_are_snapshots else 0.4)
    stop.set()
    for thread in threads:
        thread.join()
    final = sum(bank[a] for bank in banks for a in ACCOUNTS)
    assert final == total
    assert not mixed, f"a committed snapshot summed to {mixed[0]}, not {total}"
    assert moved[0] > 50 and sums
