"""Threads move money between accounts kept in two containers, while an auditor
sums every account, and the total never changes.

Checking accounts live in a HashMap and savings accounts in a SortedMap split
into sixteen partitions, both at snapshot isolation. Each move is one
`with corvalinth.transaction(...)` block: it reads the two balances and writes
both, and when another move got there first the block raises ConflictError
and the move is simply tried again. The auditor sums all accounts in a
read-only transaction, which reads one snapshot, so it never catches a move
half done. Then the same with two dicts behind one threading.Lock. Each runs
with one moving thread and with four.

    python examples/bank_transfers.py [seconds]
"""

import random
import sys
import threading
import time

import corvalinth

ACCOUNTS = 100  # in each of the two containers
OPENING = 1_000
AUDIT_PAUSE = 0.001  # seconds between audits, so that the movers set the pace


class Run:
    """What one run counted; the auditor's totals are kept as a set."""

    def __init__(self, movers):
        self.moves = [0] * movers
        self.conflicts = [0] * movers
        self.audits = 0
        self.totals = set()
        self.elapsed = 0.0
        self.final = None

    def per_second(self):
        return sum(self.moves) / self.elapsed


def transactional(seconds, movers, audit_pause=AUDIT_PAUSE):
    """The corvalinth run; audit_pause None runs no auditor, 0 audits back to back."""
    checking = corvalinth.HashMap(key=int, isolation="snapshot")
    savings = corvalinth.SortedMap(key=int, isolation="snapshot", sharing="partitioned")
    banks = (checking, savings)
    for bank in banks:
        bank.update(dict.fromkeys(range(ACCOUNTS), OPENING))
    run = Run(movers)

    def mover(number, stop):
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

    def audit():
        with corvalinth.transaction(checking, savings) as (c, s):
            return sum(c[k] for k in range(ACCOUNTS)) + sum(s[k] for k in range(ACCOUNTS))

    race(run, seconds, mover, audit, audit_pause)
    run.final = sum(checking[k] for k in range(ACCOUNTS)) + sum(savings[k] for k in range(ACCOUNTS))
    return run


def locked(seconds, movers, audit_pause=AUDIT_PAUSE):
    """The same moves on two dicts behind one threading.Lock."""
    banks = (dict.fromkeys(range(ACCOUNTS), OPENING), dict.fromkeys(range(ACCOUNTS), OPENING))
    lock, run = threading.Lock(), Run(movers)

    def mover(number, stop):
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

    def audit():
        with lock:
            return sum(banks[0].values()) + sum(banks[1].values())

    race(run, seconds, mover, audit, audit_pause)
    run.final = sum(banks[0].values()) + sum(banks[1].values())
    return run


def race(run, seconds, mover, audit, audit_pause):
    stop = threading.Event()

    def auditor():
        while not stop.is_set():
            run.totals.add(audit())
            run.audits += 1
            if audit_pause:
                time.sleep(audit_pause)

    threads = [threading.Thread(target=mover, args=(n, stop)) for n in range(len(run.moves))]
    if audit_pause is not None:
        threads.append(threading.Thread(target=auditor))
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    run.elapsed = time.perf_counter() - start


def kept(run):
    """Whether every audit and the final sum found the opening total."""
    opening = 2 * ACCOUNTS * OPENING
    return run.totals <= {opening} and run.final == opening


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    print(f"Moving money between {2 * ACCOUNTS} accounts for {seconds:g} s a run, while an auditor sums them all\n")
    print(f"{'':38}{'threads':>8}{'moves/s':>12}{'conflicts':>11}{'audits':>8}  total")
    rates, good = {}, True
    for name, runner in [("corvalinth: HashMap + SortedMap", transactional),
                         ("two dicts behind one threading.Lock", locked)]:
        for movers in (1, 4):
            run = runner(seconds, movers)
            rates[runner, movers] = run.per_second()
            good &= kept(run)
            print(f"{name if movers == 1 else '':38}{movers:>8}{run.per_second():>12,.0f}{sum(run.conflicts):>11,}"
                  f"{run.audits:>8,}  {run.final:,}")
    ours = rates[transactional, 4]
    print(f"\ncorvalinth at 4 threads: {ours / rates[transactional, 1]:.2f}x its moves at 1 thread, "
          f"{ours / rates[locked, 4]:.2f}x the locked dicts'")
    if not good:
        print("the total changed", file=sys.stderr)
        sys.exit(1)
    print(f"every audit and every final sum found {2 * ACCOUNTS * OPENING:,}")


if __name__ == "__main__":
    main()
