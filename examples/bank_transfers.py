"""Threads move money between accounts kept in two containers, while an auditor
sums every account, and the total never changes.

Checking accounts live in a HashMap and savings accounts in a SortedMap split
into sixteen partitions, both at snapshot isolation. Each move is one
`with corvalinth.transaction(...)` block: it reads the two balances and writes
both, and when another move got there first the block raises ConflictError
and the move is simply tried again. The auditor sums all accounts in a
read-only transaction, which reads one snapshot, so it never catches a move
half done. Then the same run with two dicts behind one threading.Lock.

    python examples/bank_transfers.py [seconds]
"""

import random
import sys
import threading
import time

import corvalinth

ACCOUNTS = 100  # in each of the two containers
OPENING = 1_000
MOVERS = 4
AUDIT_PAUSE = 0.001  # seconds between audits, so that the movers set the pace


class Run:
    """What one run counted; the auditor's totals are kept as a set."""

    def __init__(self):
        self.moves = [0] * MOVERS
        self.conflicts = [0] * MOVERS
        self.audits = 0
        self.totals = set()


def transactional(seconds):
    checking = corvalinth.HashMap(key=int, isolation="snapshot")
    savings = corvalinth.SortedMap(key=int, isolation="snapshot", sharing="partitioned")
    banks = (checking, savings)
    for bank in banks:
        bank.update(dict.fromkeys(range(ACCOUNTS), OPENING))
    run, stop = Run(), threading.Event()

    def mover(number):
        rng = random.Random(number)
        while not stop.is_set():
            source, target = rng.randrange(2), rng.randrange(2)
            i, j = rng.randrange(ACCOUNTS), rng.randrange(ACCOUNTS)
            if (source, i) == (target, j):
                continue
            amount = rng.randint(1, 50)
            group = sorted({source, target})
            while True:
                try:
                    with corvalinth.transaction(*(banks[b] for b in group)) as parts:
                        part = dict(zip(group, parts))
                        have, gets = part[source][i], part[target][j]
                        if have >= amount:
                            part[source][i] = have - amount
                            part[target][j] = gets + amount
                    break
                except corvalinth.ConflictError:
                    run.conflicts[number] += 1
            run.moves[number] += 1

    def auditor():
        while not stop.is_set():
            with corvalinth.transaction(checking, savings) as (c, s):
                total = sum(c[k] for k in range(ACCOUNTS)) + sum(s[k] for k in range(ACCOUNTS))
            run.totals.add(total)
            run.audits += 1
            time.sleep(AUDIT_PAUSE)

    elapsed = race(seconds, stop, mover, auditor)
    final = sum(checking[k] for k in range(ACCOUNTS)) + sum(savings[k] for k in range(ACCOUNTS))
    return run, elapsed, final


def locked(seconds):
    banks = (dict.fromkeys(range(ACCOUNTS), OPENING), dict.fromkeys(range(ACCOUNTS), OPENING))
    lock, run, stop = threading.Lock(), Run(), threading.Event()

    def mover(number):
        rng = random.Random(number)
        while not stop.is_set():
            source, target = rng.randrange(2), rng.randrange(2)
            i, j = rng.randrange(ACCOUNTS), rng.randrange(ACCOUNTS)
            if (source, i) == (target, j):
                continue
            amount = rng.randint(1, 50)
            with lock:
                have, gets = banks[source][i], banks[target][j]
                if have >= amount:
                    banks[source][i] = have - amount
                    banks[target][j] = gets + amount
            run.moves[number] += 1

    def auditor():
        while not stop.is_set():
            with lock:
                total = sum(banks[0].values()) + sum(banks[1].values())
            run.totals.add(total)
            run.audits += 1
            time.sleep(AUDIT_PAUSE)

    elapsed = race(seconds, stop, mover, auditor)
    return run, elapsed, sum(banks[0].values()) + sum(banks[1].values())


def race(seconds, stop, mover, auditor):
    threads = [threading.Thread(target=mover, args=(n,)) for n in range(MOVERS)]
    threads.append(threading.Thread(target=auditor))
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def report(title, outcome):
    run, elapsed, final = outcome
    opening = 2 * ACCOUNTS * OPENING
    moves = sum(run.moves)
    print(title)
    print(f"  moves per second    {moves / elapsed:12,.0f}   ({moves:,} moves in {elapsed:.1f} s)")
    print(f"  conflicts retried   {sum(run.conflicts):12,}")
    print(f"  audits              {run.audits:12,}   totals seen: {', '.join(f'{t:,}' for t in sorted(run.totals))}")
    print(f"  total               {final:12,}   (opened with {opening:,})")
    return run.totals <= {opening} and final == opening


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    print(f"{MOVERS} threads moving money between {2 * ACCOUNTS} accounts for {seconds:g} s, "
          "while an auditor sums them all\n")
    kept = report("corvalinth: a HashMap and a partitioned SortedMap, snapshot isolation, "
                  "each move one transaction", transactional(seconds))
    print()
    kept &= report("for comparison: two dicts behind one threading.Lock", locked(seconds))
    if not kept:
        print("\nthe total changed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
