"""Isolation anomalies through transactions, level by level.

One table says, for each anomaly and isolation level, whether the anomaly is
shown, prevented (the transactions commit and what they saw is consistent) or
refused with a given conflict. Each anomaly is one scenario that interleaves
two or three transactions opened explicitly on one thread, over a small world
of one or two containers holding the cells x and y. The worlds cover hash and
sorted maps, locked and partitioned sharing, and groups mixing the two, with
x in the container of the smaller ordinal so that a group refused on y could
only leave x published by a partial commit.
"""

import contextlib
import threading
import time

import corvalinth
import pytest

LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
MAV, SI, SER, STRICT = LEVELS
SHOWN = "shown"
PREVENTED = "prevented"
Write = corvalinth.WriteConflictError
Read = corvalinth.ReadConflictError
Conflict = corvalinth.ConflictError

MAPS = {"hash": corvalinth.HashMap, "sorted": corvalinth.SortedMap}
SETS = {"hash": corvalinth.HashSet, "sorted": corvalinth.SortedSet}
# The sharing of the container of x, then of y's when it has one of its own.
LAYOUTS = {
    "locked": ("locked",),
    "partitioned": ("partitioned",),
    "locked+locked": ("locked", "locked"),
    "partitioned+partitioned": ("partitioned", "partitioned"),
    "partitioned+locked": ("partitioned", "locked"),
    "locked+partitioned": ("locked", "partitioned"),
}
CELL_KEYS = {"x": 3, "y": 12}
BOOKING_WINDOW = (100, 110)


class Txn:
    """A transaction over the world's containers, addressed by cell name."""

    def __init__(self, world):
        self.world = world
        self.group = corvalinth.transaction(*world.containers)
        self.parts = dict(zip(map(id, world.containers), self.group.begin()))

    def part(self, container):
        return self.parts[id(container)]

    def _cell(self, name):
        container, key = self.world.cells[name]
        return self.part(container), key

    def __getitem__(self, name):
        part, key = self._cell(name)
        return part[key]

    def __setitem__(self, name, value):
        part, key = self._cell(name)
        part[key] = value

    def watch(self, name):
        part, key = self._cell(name)
        part.watch(key)

    def stage(self):
        self.group.stage()

    def commit(self):
        self.group.commit()

    def rollback(self):
        self.group.rollback()

    def reset(self):
        self.group.reset()

    def __enter__(self):
        self.group.__enter__()
        return self

    def __exit__(self, *exc):
        return self.group.__exit__(*exc)


class World:
    def __init__(self, core, layout, level, order):
        self.core = core
        self.layout = layout
        self.level = level
        self.order = order
        self.containers = [
            MAPS[core](key=int, isolation=level, sharing=sharing) for sharing in LAYOUTS[layout]
        ]
        self.cells = {
            "x": (self.containers[0], CELL_KEYS["x"]),
            "y": (self.containers[-1], CELL_KEYS["y"]),
        }

    def open(self):
        return Txn(self)

    def put(self, **values):
        for name, value in values.items():
            container, key = self.cells[name]
            container[key] = value

    def committed(self, name):
        container, key = self.cells[name]
        return container.get(key)

    def commit_both(self, first, second):
        """Commits first, then second; a refusal of second propagates."""
        if self.order == "interleaved":
            first.stage()
            second.stage()
            first.commit()
            second.commit()
        else:
            first.stage()
            first.commit()
            second.stage()
            second.commit()

    def rooms(self):
        """The distinct containers a booking may land in: x's, then y's."""
        return list({id(c): c for c, _ in self.cells.values()}.values())

    def set_rooms(self):
        """Rooms of the same layout that are sets of booked slots."""
        return [SETS[self.core](key=int, isolation=self.level, sharing=sharing) for sharing in LAYOUTS[self.layout]]

    def booked_in(self, part):
        """What a participant sees booked in the window: a predicate read."""
        low, high = BOOKING_WINDOW
        if self.core == "sorted":
            return part.scan(low, high)
        return [key for key in range(low, high) if key in part]


def booked(rooms):
    low, high = BOOKING_WINDOW
    return sum(key in room for room in rooms for key in range(low, high))


# Scenarios. Each returns SHOWN or PREVENTED, or the class of the refusal.


def dirty_write(w):
    """T1 and T2 both write x and y in opposite orders (G0)."""
    w.put(x=0, y=0)
    t1, t2 = w.open(), w.open()
    t1["x"] = 1
    t2["x"] = 2
    t2["y"] = 2
    t1["y"] = 1
    try:
        w.commit_both(t1, t2)
    except corvalinth.ConflictError as refusal:
        assert (w.committed("x"), w.committed("y")) == (1, 1)
        return type(refusal)
    return PREVENTED if w.committed("x") == w.committed("y") else SHOWN


class Abort(Exception):
    pass


def aborted_read(w):
    """A reader must never see writes that are rolled back or discarded (G1a)."""
    w.put(x=0, y=0)
    reader = w.open()
    seen = []

    def look():
        seen.extend([reader["x"], reader["y"], w.committed("x"), w.committed("y")])

    writer = w.open()
    writer["x"] = 1
    writer["y"] = 1
    look()
    writer.stage()  # staged versions now sit in the stores beside the committed ones
    look()
    writer.rollback()
    look()
    writer.reset()
    look()
    with contextlib.suppress(Abort), w.open() as block:
        block["x"] = 2
        block["y"] = 2
        look()
        raise Abort
    look()
    reader.stage()
    reader.commit()
    look()
    return SHOWN if any(seen) else PREVENTED


def intermediate_read(w):
    """A reader must never see a value its writer overwrote before committing (G1b)."""
    w.put(x=0, y=0)
    reader, writer = w.open(), w.open()
    writer["x"] = 1
    writer["y"] = 1
    seen = [reader["x"], reader["y"]]
    writer["x"] = 2
    writer["y"] = 2
    seen += [reader["x"], reader["y"]]
    writer.stage()
    seen += [reader["x"], reader["y"]]
    writer.commit()
    seen += [reader["x"], reader["y"], w.committed("x"), w.committed("y")]
    assert (w.committed("x"), w.committed("y")) == (2, 2)
    reader.reset()
    return SHOWN if 1 in seen else PREVENTED


def lost_update(w, watched=False):
    """T1 and T2 both add 1 to y from the same read (P4); T2 also marks x."""
    w.put(x=0, y=10)
    t1, t2 = w.open(), w.open()
    if watched:
        t1.watch("y")
        t2.watch("y")
    before1, before2 = t1["y"], t2["y"]
    t1["y"] = before1 + 1
    t2["y"] = before2 + 1
    t2["x"] = 1
    try:
        w.commit_both(t1, t2)
    except corvalinth.ConflictError as refusal:
        # Refused on y, whose container comes last: x must not have been published.
        assert (w.committed("x"), w.committed("y")) == (0, 11)
        return type(refusal)
    assert w.committed("x") == 1
    return SHOWN if w.committed("y") == 11 else PREVENTED


def lost_update_watched(w):
    return lost_update(w, watched=True)


def read_skew(w):
    """T1 reads x, T2 moves 25 from x to y and commits, T1 reads y (G-single)."""
    w.put(x=50, y=50)
    t1 = w.open()
    seen_x = t1["x"]
    t2 = w.open()
    x, y = t2["x"], t2["y"]
    t2["x"] = x - 25
    t2["y"] = y + 25
    t2.stage()
    t2.commit()
    seen_y = t1["y"]
    try:
        t1.stage()
        t1.commit()
    except corvalinth.ConflictError as refusal:
        return type(refusal)
    return PREVENTED if seen_x + seen_y == 100 else SHOWN


def write_skew(w, watched=False):
    """Each of T1 and T2 takes one of two cells off duty after seeing both on (G2-item)."""
    w.put(x=1, y=1)
    t1, t2 = w.open(), w.open()
    for t in (t1, t2):
        if watched:
            t.watch("x")
            t.watch("y")
        assert t["x"] + t["y"] == 2
    t1["x"] = 0
    t2["y"] = 0
    try:
        w.commit_both(t1, t2)
    except corvalinth.ConflictError as refusal:
        assert (w.committed("x"), w.committed("y")) == (0, 1)
        return type(refusal)
    return SHOWN if w.committed("x") + w.committed("y") == 0 else PREVENTED


def write_skew_watched(w):
    return write_skew(w, watched=True)


def predicate_write_skew(w, sets=False):
    """Each of T1 and T2 books a slot after finding the window empty (G2)."""
    rooms = w.set_rooms() if sets else w.rooms()
    t1, t2 = corvalinth.transaction(*rooms), corvalinth.transaction(*rooms)
    views1, views2 = t1.begin(), t2.begin()
    for views in (views1, views2):
        assert [w.booked_in(part) for part in views] == [[]] * len(rooms)
    if sets:
        views1[0].add(104)
        views2[-1].add(107)
    else:
        views1[0][104] = 1
        views2[-1][107] = 1
    try:
        w.commit_both(t1, t2)
    except corvalinth.ConflictError as refusal:
        assert booked(rooms) == 1
        return type(refusal)
    return SHOWN if booked(rooms) == 2 else PREVENTED


def predicate_write_skew_on_sets(w):
    return predicate_write_skew(w, sets=True)


def read_only_anomaly(w):
    """A read-only T1 sees a deposit but not a withdrawal that missed it.

    x is a checking and y a savings account. T2 withdraws 10 from x and charges
    1 more when x + y would go negative; T3 deposits 20 into y; T1 only reads.
    T1 sees T3 and not T2, while T2 charged as if before T3: no serial order
    gives both.
    """
    w.put(x=0, y=0)
    withdrawal = w.open()
    x, y = withdrawal["x"], withdrawal["y"]
    deposit = w.open()
    deposit["y"] = deposit["y"] + 20
    deposit.stage()
    deposit.commit()
    reader = w.open()
    seen = (reader["x"], reader["y"])
    reader.stage()
    reader.commit()
    withdrawal["x"] = x - 10 - (1 if x + y - 10 < 0 else 0)
    try:
        withdrawal.stage()
        withdrawal.commit()
    except corvalinth.ConflictError as refusal:
        assert (w.committed("x"), w.committed("y")) == (0, 20)
        return type(refusal)
    charged = w.committed("x") == -11
    return SHOWN if seen == (0, 20) and charged else PREVENTED


# anomaly: (scenario, the commit orders it runs under, outcome per level)
ANOMALIES = {
    "dirty_write": (dirty_write, True, {MAV: PREVENTED, SI: Write, SER: Write, STRICT: Write}),
    "aborted_read": (aborted_read, False, dict.fromkeys(LEVELS, PREVENTED)),
    "intermediate_read": (intermediate_read, False, dict.fromkeys(LEVELS, PREVENTED)),
    "lost_update": (lost_update, True, {MAV: SHOWN, SI: Write, SER: Write, STRICT: Write}),
    "lost_update_watched": (lost_update_watched, True, {MAV: Read, SI: Write, SER: Write, STRICT: Write}),
    "read_skew": (read_skew, False, {MAV: SHOWN, SI: PREVENTED, SER: Read, STRICT: Read}),
    "write_skew": (write_skew, True, {MAV: SHOWN, SI: SHOWN, SER: Read, STRICT: Read}),
    "write_skew_watched": (write_skew_watched, True, dict.fromkeys(LEVELS, Read)),
    # A sorted participant reads the window with scan, a hash one key by key, so
    # the refusal is a phantom or a read conflict.
    "predicate_write_skew": (predicate_write_skew, True, {MAV: SHOWN, SI: SHOWN, SER: Conflict, STRICT: Conflict}),
    "predicate_write_skew_on_sets": (
        predicate_write_skew_on_sets, True, {MAV: SHOWN, SI: SHOWN, SER: Conflict, STRICT: Conflict}),
    "read_only_anomaly": (read_only_anomaly, False, {MAV: SHOWN, SI: SHOWN, SER: Read, STRICT: Read}),
}


def cases():
    for anomaly, (_, both_orders, outcomes) in ANOMALIES.items():
        orders = ("interleaved", "sequential") if both_orders else ("interleaved",)
        for level, expected in outcomes.items():
            for order in orders:
                name = f"{anomaly}-{level}" + (f"-{order}" if both_orders else "")
                yield pytest.param(anomaly, level, order, expected, id=name)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("core", MAPS)
@pytest.mark.parametrize(("anomaly", "level", "order", "expected"), list(cases()))
def test_anomaly(anomaly, level, order, expected, core, layout):
    world = World(core, layout, level, order)
    outcome = ANOMALIES[anomaly][0](world)
    if isinstance(expected, str):
        assert outcome == expected
    else:
        assert isinstance(outcome, type) and issubclass(outcome, expected), outcome


def test_the_table_covers_every_level():
    for _, _, outcomes in ANOMALIES.values():
        assert set(outcomes) == set(LEVELS)


@pytest.mark.parametrize("layout", ["locked", "partitioned+locked", "locked+partitioned"])
@pytest.mark.parametrize("core", MAPS)
def test_a_with_block_refused_at_commit_publishes_nothing(core, layout):
    world = World(core, layout, SI, "interleaved")
    world.put(x=0, y=0)
    rival = world.open()
    rival["x"] = 5
    rival["y"] = 5
    rival.stage()
    with world.open() as t:
        t["y"] = 1
    with pytest.raises(Write):
        with rival:  # staged already, so leaving the block commits; y was published over
            pass
    assert (world.committed("x"), world.committed("y")) == (0, 1)


# Real-time order: once a commit has returned, every transaction opened after it
# sees it. Only strict serializable promises this; below it a transaction may
# open at a published stamp that lags behind a commit another thread has seen
# return, which no single-threaded schedule can force.


@pytest.mark.parametrize("layout", ["locked", "partitioned", "partitioned+locked"])
@pytest.mark.parametrize("core", MAPS)
def test_strict_serializable_keeps_real_time_order(core, layout, short_switch_interval):
    stores = [MAPS[core](key=int, isolation=STRICT, sharing=sharing) for sharing in LAYOUTS[layout]]
    writers = 3
    acknowledged = {}  # key -> the last value whose commit has returned, in every store
    stop = threading.Event()
    failures = []

    def write(key):
        value = 0
        while not stop.is_set():
            value += 1
            with corvalinth.transaction(*stores) as parts:
                for part in parts:
                    part[key] = value
            acknowledged[key] = value

    def read():
        while not stop.is_set():
            promised = dict(acknowledged)
            # What was read stands even if the commit of this reader is refused.
            with contextlib.suppress(corvalinth.ConflictError):
                with corvalinth.transaction(*stores) as parts:
                    seen = [{key: part.get(key, 0) for key in promised} for part in parts]
            failures.extend((k, v, s[k]) for s in seen for k, v in promised.items() if s[k] < v)

    threads = [threading.Thread(target=write, args=(key,)) for key in range(writers)]
    threads += [threading.Thread(target=read) for _ in range(2)]
    for thread in threads:
        thread.start()
    time.sleep(0.3)
    stop.set()
    for thread in threads:
        thread.join()
    assert not failures, failures[:5]
    assert all(acknowledged.get(key, 0) > 10 for key in range(writers))
