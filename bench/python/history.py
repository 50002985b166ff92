"""A store whose records are overwritten over and over, against the same
records written once.

500 records (key, 200-byte payload, a 1,536-d vector, fixed seed) are written
once into one folder ("once"), and overwritten ROUNDS times (a put_batch of all
500 per round, new payload and vector each time) into another ("history").
Then, for each folder: its size by file kind after close, after compact_wal
and after compact_layout; the time from connect to the first answered search
of the compacted folder, cleanly closed and after a writer that reopened it,
wrote one more round and was killed (SIGKILL) without close. Opens run in a
fresh process each, alternating once/history, OPENS times; medians are
quoted. Targets: the compacted history folder at most 1.5x the once folder,
and each open at most 2x the once figure of the same kind.

    PYTHONPATH=build/rel/python taskset -c 7 python3 bench/python/history.py \
        [--rounds 200] [--opens 5]

ZV_BENCH_SMOKE=1: 50 records, 3 rounds, one open each, no targets.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import dozudaz_id

SMOKE = os.environ.get("ZV_BENCH_SMOKE") == "1"
RECORDS = 50 if SMOKE else 500
DIM = 1536
FOLDER_TARGET = 1.5
OPEN_TARGET = 2.0


def rows(round_no):
    rng = np.random.default_rng(1000 + round_no)
    vectors = rng.normal(0, 1, (RECORDS, DIM)).astype(np.float32)
    text = f"round {round_no} " + "memory of a long conversation " * 8
    return [{"namespace": "h", "key": f"k{i}", "payload": (f"{i} " + text)[:200],
             "vector": vectors[i]} for i in range(RECORDS)]


def kind_of(rel):
    """The file's kind: its path with every run of digits as "#"."""
    return re.sub(r"[0-9]+", "#", rel)


def folder(path):
    """Bytes allocated on disk by kind of file, and the files' total length."""
    by_kind, length = {}, 0
    for root, _dirs, files in os.walk(path):
        for f in files:
            full = os.path.join(root, f)
            st = os.stat(full)
            key = kind_of(os.path.relpath(full, path))
            by_kind[key] = by_kind.get(key, 0) + st.st_blocks * 512
            length += st.st_size
    return sum(by_kind.values()), length, by_kind


def show(label, path):
    total, length, kinds = folder(path)
    parts = ", ".join(f"{k} {v / 1e6:.2f}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])
                      if v >= 10_000)
    print(f"  {label:<34} {total / 1e6:8.2f} MB on disk, {length / 1e6:8.2f} MB long  ({parts})")
    return total


def write(path, rounds):
    with dozudaz_id.connect(path) as db:
        for r in range(rounds):
            db.put_batch(rows(r))


def compact(path):
    with dozudaz_id.connect(path) as db:
        db.compact_wal()
        db.compact_layout()


CHILD_OPEN = """
import sys, time, numpy as np, dozudaz_id
t = time.perf_counter()
db = dozudaz_id.connect(sys.argv[1])
db.search("h", np.ones(%d, dtype=np.float32), top_k=10)
print(time.perf_counter() - t)
""" % DIM

CHILD_KILL = """
import os, signal, sys
sys.path.insert(0, sys.argv[3])
import history
db = history.dozudaz_id.connect(sys.argv[1])
db.put_batch(history.rows(int(sys.argv[2])))
os.kill(os.getpid(), signal.SIGKILL)
"""


def timed_open(path):
    out = subprocess.run([sys.executable, "-c", CHILD_OPEN, path], check=True,
                         capture_output=True, text=True)
    return float(out.stdout.strip())


def killed_writer(path, round_no):
    here = os.path.dirname(os.path.abspath(__file__))
    p = subprocess.run([sys.executable, "-c", CHILD_KILL, path, str(round_no), here])
    assert p.returncode == -signal.SIGKILL, p.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3 if SMOKE else 200)
    ap.add_argument("--opens", type=int, default=1 if SMOKE else 5)
    args = ap.parse_args()
    base = tempfile.mkdtemp(prefix="zv_history_", dir=os.environ.get("ZV_BENCH_DIR"))
    try:
        once, hist = os.path.join(base, "once"), os.path.join(base, "history")
        print(f"{RECORDS} records of {DIM}-d, history: {args.rounds} rounds "
              f"({args.rounds * RECORDS} overwrites)")
        t = time.perf_counter()
        write(once, 1)
        print(f"  once written in {time.perf_counter() - t:.1f} s")
        t = time.perf_counter()
        write(hist, args.rounds)
        print(f"  history written in {time.perf_counter() - t:.1f} s")
        sizes = {}
        for name, path in (("once", once), ("history", hist)):
            show(f"{name} after close", path)
            t = time.perf_counter()
            compact(path)
            print(f"  {name} compacted in {time.perf_counter() - t:.2f} s")
            sizes[name] = show(f"{name} after compact_wal+layout", path)
        opens = {(n, kind): [] for n in ("once", "history") for kind in ("clean", "killed")}
        for _ in range(args.opens):
            for name, path in (("once", once), ("history", hist)):
                opens[(name, "clean")].append(timed_open(path))
        # Unclean ends: each round reopens, writes one more round and is killed.
        for i in range(args.opens):
            for name, path in (("once", once), ("history", hist)):
                killed_writer(path, args.rounds + i)
                opens[(name, "killed")].append(timed_open(path))
        for name, path in (("once", once), ("history", hist)):
            show(f"{name} after the killed writers", path)
        misses = 0
        ratio = sizes["history"] / sizes["once"]
        print(f"folder history/once after compaction: {ratio:.2f}x (target <= {FOLDER_TARGET}x)")
        misses += ratio > FOLDER_TARGET
        for kind in ("clean", "killed"):
            a = statistics.median(opens[("once", kind)])
            b = statistics.median(opens[("history", kind)])
            print(f"open {kind:<6}: once {a * 1e3:7.1f} ms, history {b * 1e3:7.1f} ms, "
                  f"{b / a:.2f}x (target <= {OPEN_TARGET}x)")
            misses += b / a > OPEN_TARGET
        if not SMOKE and misses:
            print(f"{misses} target(s) missed")
            return 1
        return 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
