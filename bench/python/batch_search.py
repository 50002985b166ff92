"""Batch paths against Python loops of the single calls.

50,000 records of 384-d vectors from a Gaussian mixture (fixed seed),
in-memory backend. Times, as the median of interleaved runs:
  - 1,000 top-10 queries through search_batch vs a loop of search_vector;
  - 1,000 hybrid requests (vector + keyword) through search_batch_requests
    vs a loop of search;
  - the same two comparisons in a child confined to one core (taskset);
  - columnar insert: 10,000 rows at D = 768 in batches of 1,000 through
    put_batch_raw, with put_batch of NumPy rows and of Python lists beside.
Targets: batch speed-up >= 0.7 x min(cores, 8) over the loop, and >= 0.95x
of the loop on one core.

    PYTHONPATH=build/rel/python python3 bench/python/batch_search.py

ZV_BENCH_SMOKE=1 runs 1,000 records and 50 queries once, without targets.
"""
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import dozudaz_id
from thread_scaling import WORDS, mixture  # the same corpus shape

SMOKE = os.environ.get("ZV_BENCH_SMOKE") == "1"
ONE_CORE_CHILD = os.environ.get("ZV_BATCH_BENCH_CHILD") == "1"
RECORDS = 1_000 if SMOKE else 50_000
QUERIES = 50 if SMOKE else 1_000
DIM = 384
ROUNDS = 1 if SMOKE else 5
INSERT_ROWS, INSERT_DIM, INSERT_BATCH = (1_000, 768, 500) if SMOKE else (10_000, 768, 1_000)


def load(db, rng):
    vectors = mixture(rng, RECORDS, DIM)
    for start in range(0, RECORDS, 1_000):
        end = min(start + 1_000, RECORDS)
        db.put_batch_raw(vectors[start:end], [f"k{i}" for i in range(start, end)],
                         payloads=[f"{WORDS[i % 8]} note {i}" for i in range(start, end)],
                         namespaces=["bench"] * (end - start))
    return mixture(rng, QUERIES, DIM)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def interleaved(a, b):
    """Median seconds of a and of b, run alternately."""
    ta, tb = [], []
    for _ in range(ROUNDS):
        ta.append(timed(a))
        tb.append(timed(b))
    return statistics.median(ta), statistics.median(tb)


def search_figures(db, queries):
    qs = list(queries)
    reqs = [{"namespace": "bench", "query_vector": q, "text_query": WORDS[i % 8], "top_k": 10}
            for i, q in enumerate(qs)]
    assert db.search_batch(qs[:5], 10) == [db.search_vector(q, 10) for q in qs[:5]]
    batch, loop = interleaved(lambda: db.search_batch(qs, 10), lambda: [db.search_vector(q, 10) for q in qs])
    hbatch, hloop = interleaved(lambda: db.search_batch_requests(reqs),
                                lambda: [db.search("bench", r["query_vector"], text_query=r["text_query"],
                                                   top_k=10) for r in reqs])
    return {"vector": (batch, loop), "hybrid": (hbatch, hloop)}


def insert_figures():
    rng = np.random.default_rng(5)
    rows = rng.standard_normal((INSERT_ROWS, INSERT_DIM)).astype(np.float32)
    keys = [f"r{i}" for i in range(INSERT_ROWS)]
    lists = rows.tolist()

    def run(kind):
        db = dozudaz_id.connect("", backend="memory")
        t = time.perf_counter()
        for s in range(0, INSERT_ROWS, INSERT_BATCH):
            e = s + INSERT_BATCH
            if kind == "raw":
                db.put_batch_raw(rows[s:e], keys[s:e])
            elif kind == "numpy":
                db.put_batch([{"key": keys[i], "vector": rows[i]} for i in range(s, e)])
            else:
                db.put_batch([{"key": keys[i], "vector": lists[i]} for i in range(s, e)])
        dt = time.perf_counter() - t
        db.close()
        return dt

    times = {k: [] for k in ("raw", "numpy", "lists")}
    for _ in range(ROUNDS):
        for k in times:
            times[k].append(run(k))
    return {k: INSERT_ROWS / statistics.median(v) for k, v in times.items()}


def main():
    rng = np.random.default_rng(42)
    db = dozudaz_id.connect("", backend="memory")
    queries = load(db, rng)
    figures = search_figures(db, queries)
    db.close()
    if ONE_CORE_CHILD:
        for name, (batch, loop) in figures.items():
            print(f"{name} {batch} {loop}")
        return 0

    cores = len(os.sched_getaffinity(0))
    target = 0.7 * min(cores, 8)
    ok = True
    print(f"batch search, {RECORDS} records x {DIM}-d, {QUERIES} queries, {cores} cores "
          f"(machine shared with other builds)")
    for name, (batch, loop) in figures.items():
        speedup = loop / batch
        met = speedup >= target
        ok &= met or SMOKE
        print(f"  {name:6s}: batch {QUERIES / batch:9.0f} q/s, loop {QUERIES / loop:9.0f} q/s, "
              f"speed-up {speedup:5.2f}x (target {target:.2f}x{'' if SMOKE else ': ' + ('met' if met else 'MISSED')})")

    if not SMOKE:
        env = dict(os.environ, ZV_BATCH_BENCH_CHILD="1")
        child = subprocess.run(["taskset", "-c", os.environ.get("ZV_BENCH_CORE", "6"), sys.executable, __file__],
                               capture_output=True, text=True, env=env, check=True)
        print("  one core:")
        for line in child.stdout.split("\n"):
            if not line.strip():
                continue
            name, batch, loop = line.split()
            ratio = float(loop) / float(batch)
            met = ratio >= 0.95
            ok &= met
            print(f"  {name:6s}: batch/loop throughput {ratio:5.2f}x (target 0.95x: {'met' if met else 'MISSED'})")

    ins = insert_figures()
    print(f"columnar insert, {INSERT_ROWS} rows x {INSERT_DIM}-d in batches of {INSERT_BATCH}:")
    for k, label in (("raw", "put_batch_raw"), ("numpy", "put_batch (NumPy rows)"),
                     ("lists", "put_batch (Python lists)")):
        print(f"  {label:26s} {ins[k]:10.0f} records/s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
