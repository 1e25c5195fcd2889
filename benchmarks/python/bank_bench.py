"""The demo's mix (examples/bank_transfers.py): threads moving money between a
HashMap and a partitioned SortedMap at snapshot isolation, each move one
transaction retried on conflict, while an auditor sums every account now and
then; against the same moves on two dicts behind one threading.Lock. Moves per
second at 1, 2, 4 and 8 threads; then four movers alone against four beside an
auditor that sums every account in read-only transactions back to back.

  CORVALINTH_BENCH_BANK_SECONDS  seconds per run (default 1); the best of REPEAT runs counts
"""

import pathlib
import sys

from benchlib import REPEAT, ratio, setting, table

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import bank_transfers as demo  # noqa: E402

SECONDS = setting("BANK_SECONDS", 1)
THREADS = [1, 2, 4, 8]


def best(runner, movers, audit_pause=demo.AUDIT_PAUSE):
    """The most moves per second of REPEAT runs; every run must keep the total."""
    rate = 0.0
    for _ in range(REPEAT):
        run = runner(SECONDS, movers, audit_pause)
        assert demo.kept(run), "the total changed"
        rate = max(rate, run.per_second())
    return rate


def threads():
    rows, ours, theirs = [], {}, {}
    for movers in THREADS:
        ours[movers] = best(demo.transactional, movers)
        theirs[movers] = best(demo.locked, movers)
        rows.append([movers, f"{ours[movers]:,.0f}", f"{theirs[movers]:,.0f}", ratio(ours[movers], theirs[movers]),
                     ratio(ours[movers], ours[1])])
    table(f"The demo's moves, {SECONDS} s a run (moves per second, best of {REPEAT})",
          ["threads", "corvalinth", "dict+Lock", "/dict+Lock", "/corvalinth@1"], rows)
    print(f"aim, 4 threads no slower than 1: {'met' if ours[4] >= ours[1] else 'missed'}")
    print(f"aim, 4 threads at least 0.15 of dict+Lock's moves: {'met' if ours[4] >= 0.15 * theirs[4] else 'missed'}")


def auditor():
    alone = best(demo.transactional, 4, None)
    beside = best(demo.transactional, 4, 0)
    table(f"Four movers, {SECONDS} s a run, alone and beside an auditor summing every account back to back "
          f"(moves per second, best of {REPEAT})",
          ["movers", "moves/s", "/alone"],
          [["alone", f"{alone:,.0f}", "1.00x"], ["beside the auditor", f"{beside:,.0f}", ratio(beside, alone)]])
    print(f"aim, the auditor costs the movers at most half their moves: {'met' if beside >= alone / 2 else 'missed'}")


if __name__ == "__main__":
    threads()
    auditor()
