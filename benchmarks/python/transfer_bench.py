"""A two-key transfer: read two balances, write both, in one transaction.

Ours is `with transaction(a, b) as (p, q)` over two maps, one account in each;
the peers are the same transfer in sqlite3 in memory (one table, two UPDATEs
between BEGIN and COMMIT) and two dicts behind one threading.Lock. First one
thread, time per transfer; then the same one-thread run at each stamped level
with one read-only transaction over both maps held open for the whole run,
against the run with none held (an open snapshot must not make the accounts'
versions pile up); then 8 threads moving amounts between 1,000 accounts,
committed transfers per second, conflicts retried, against the same threads
on the dicts.

  CORVALINTH_BENCH_TRANSFERS           transfers per one-thread run (default 50000)
  CORVALINTH_BENCH_THREADED_TRANSFERS  transfers over all threads (default 100000)
"""

import random
import sqlite3
import threading

import corvalinth
from benchlib import REPEAT, ns, ns_per_op, ratio, setting, table, wall_seconds

ACCOUNTS = 1000
HALF = ACCOUNTS // 2  # accounts 0..499 live in a, 500..999 in b
OPENING = 1_000_000
TRANSFERS = setting("TRANSFERS", 50_000)
THREADED_TRANSFERS = setting("THREADED_TRANSFERS", 100_000)
THREADS = 8
LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")


def plan(count, seed):
    """(account in a, account in b, signed amount) triples: both directions."""
    rng = random.Random(seed)
    return [(rng.randrange(HALF), rng.randrange(HALF), rng.choice((-1, 1)) * rng.randint(1, 9))
            for _ in range(count)]


def our_maps(isolation, sharing):
    maps = [corvalinth.HashMap(key=int, isolation=isolation, sharing=sharing) for _ in range(2)]
    for m in maps:
        m.update(dict.fromkeys(range(HALF), OPENING))
    return maps


def ours(a, b, transfers):
    """Transfers one after another; answers the conflicts retried."""
    conflicts = 0
    transaction, conflict = corvalinth.transaction, corvalinth.ConflictError
    for i, j, amount in transfers:
        while True:
            try:
                with transaction(a, b) as (p, q):
                    x, y = p[i], q[j]
                    p[i] = x - amount
                    q[j] = y + amount
                break
            except conflict:
                conflicts += 1
    return conflicts


def locked_dicts():
    return dict.fromkeys(range(HALF), OPENING), dict.fromkeys(range(HALF), OPENING), threading.Lock()


def dicts(a, b, lock, transfers):
    for i, j, amount in transfers:
        with lock:
            x, y = a[i], b[j]
            a[i] = x - amount
            b[j] = y + amount
    return 0


def sqlite_bank():
    db = sqlite3.connect(":memory:", isolation_level=None, check_same_thread=False)
    db.execute("CREATE TABLE accounts (id INTEGER PRIMARY KEY, balance INTEGER NOT NULL)")
    db.executemany("INSERT INTO accounts VALUES (?, ?)", ((n, OPENING) for n in range(ACCOUNTS)))
    return db


def sqlite_transfers(db, transfers):
    execute = db.execute
    for i, j, amount in transfers:
        execute("BEGIN")
        execute("UPDATE accounts SET balance = balance - ? WHERE id = ?", (amount, i))
        execute("UPDATE accounts SET balance = balance + ? WHERE id = ?", (amount, HALF + j))
        execute("COMMIT")


def one_thread():
    transfers = plan(TRANSFERS, 1)
    db = sqlite_bank()
    sqlite_ns = ns_per_op(lambda: sqlite_transfers(db, transfers), TRANSFERS)
    dict_ns = ns_per_op(lambda bank: dicts(*bank, transfers), TRANSFERS, setup=locked_dicts)
    rows, aims, timed = [], [], {}
    for sharing in ("locked", "partitioned"):
        for level in LEVELS:
            a, b = our_maps(level, sharing)
            mine = timed[sharing, level] = ns_per_op(lambda: ours(a, b, transfers), TRANSFERS)
            assert sum(a[n] for n in range(HALF)) + sum(b[n] for n in range(HALF)) == ACCOUNTS * OPENING
            rows.append([f"transaction(a, b), {level}, {sharing}", ns(mine), ratio(mine, sqlite_ns),
                         ratio(mine, dict_ns)])
            aims.append(mine * 6 <= sqlite_ns)
    rows.append(["sqlite3 :memory:, BEGIN, 2 UPDATEs, COMMIT", ns(sqlite_ns), ratio(sqlite_ns, sqlite_ns),
                 ratio(sqlite_ns, dict_ns)])
    rows.append(["two dicts behind one threading.Lock", ns(dict_ns), ratio(dict_ns, sqlite_ns), "1.00x"])
    table(f"One thread, {TRANSFERS} two-key transfers (ns per transfer, best of {REPEAT})",
          ["transfer", "ns", "/sqlite3", "/dict+Lock"], rows)
    print(f"aim, at most a sixth of sqlite3's time: met by {sum(aims)} of {len(aims)} compositions")
    locked, partitioned = timed["locked", "serializable"], timed["partitioned", "serializable"]
    print(f"aim, serializable locked at most a quarter of sqlite3's time: "
          f"{'met' if locked * 4 <= sqlite_ns else 'missed'} ({ratio(locked, sqlite_ns)})")
    print(f"aim, serializable partitioned at most 1.5 times locked: "
          f"{'met' if partitioned <= 1.5 * locked else 'missed'} ({ratio(partitioned, locked)})")


def held_reader(a, b):
    """A read-only transaction over both maps, begun and read from, left open."""
    t = corvalinth.transaction(a, b)
    p, q = t.begin()
    p[0], q[0]
    return t


def held_open():
    transfers = plan(TRANSFERS, 2)
    rows, aims = [], []
    for sharing in ("locked", "partitioned"):
        for level in LEVELS[1:]:
            a, b = our_maps(level, sharing)
            free = ns_per_op(lambda: ours(a, b, transfers), TRANSFERS)
            held = ns_per_op(lambda reader: ours(a, b, transfers), TRANSFERS, setup=lambda: held_reader(a, b))
            rows.append([f"transaction(a, b), {level}, {sharing}", ns(free), ns(held), ratio(held, free)])
            aims.append(held <= 1.5 * free)
    table(f"One thread, {TRANSFERS} two-key transfers with one read-only transaction held open for the whole run "
          f"(ns per transfer, best of {REPEAT})", ["transfer", "none held", "one held", "held/none"], rows)
    print(f"aim, at most 1.5 times the run with none held: met by {sum(aims)} of {len(aims)} compositions")


def per_second(worker, shares):
    """Best of REPEAT: committed transfers per second of wall time, and conflicts retried."""
    best, retried = 0.0, 0
    for _ in range(REPEAT):
        conflicts = [0] * len(shares)

        def run(index):
            conflicts[index] = worker(shares[index])

        rate = sum(map(len, shares)) / wall_seconds([lambda n=n: run(n) for n in range(len(shares))])
        if rate > best:
            best, retried = rate, sum(conflicts)
    return best, retried


def threads():
    shares = [plan(THREADED_TRANSFERS // THREADS, 100 + n) for n in range(THREADS)]
    a, b, lock = locked_dicts()
    theirs, _ = per_second(lambda share: dicts(a, b, lock, share), shares)
    rows = []
    for sharing in ("locked", "partitioned"):
        for level in ("snapshot", "serializable"):
            ma, mb = our_maps(level, sharing)
            mine, retried = per_second(lambda share: ours(ma, mb, share), shares)
            assert sum(ma[n] for n in range(HALF)) + sum(mb[n] for n in range(HALF)) == ACCOUNTS * OPENING
            rows.append([f"transaction(a, b), {level}, {sharing}", f"{mine:.0f}", retried, ratio(mine, theirs)])
    rows.append(["two dicts behind one threading.Lock", f"{theirs:.0f}", 0, "1.00x"])
    table(f"{THREADS} threads, {THREADED_TRANSFERS} transfers between {ACCOUNTS} accounts "
          "(committed transfers per second, wall time; conflicts retried in the best run)",
          ["transfer", "per second", "conflicts", "/dict+Lock"], rows)
    best = max(float(row[1]) for row in rows[:-1])
    print(f"aim, more committed transfers per second than dict+Lock: {'met' if best > theirs else 'missed'}")


if __name__ == "__main__":
    one_thread()
    held_open()
    threads()
