"""Vector-only search through Python against the index's own search.

Builds two databases in folders through put_batch: 50,000 latent-factor
384-d vectors (32 factors plus noise) and 100,000 clustered 128-d vectors
(100 Gaussian clusters), cosine, namespace "bench". For each, interleaved
rounds alternate:
  - bench/dense_route_bench (Google Benchmark) on the closed folder: the
    index's own search at width 100 (what a top 10 asks of it), the dense
    stage and EmbeddedDb::search, top 10;
  - db.search(namespace, vector, top_k=10) from Python on the same queries.
The C++ run also times the pieces the stage adds to the index search, over
each query's top ten: the page's read as the stage does it, its key-value
reads alone, its co-access report alone, the namespace and liveness
verdicts before the read and the records' build. Each piece is timed twice:
in a loop of its own ("warm", its lines kept in cache from one step to the
next) and right after the query's own index search ("after search", the
caches as a search leaves them, which is what a search pays).
Times are the calling thread's processor time per call (less moved by other
load than wall time; the C++ figures are thread time too);
the figures are medians over the rounds. Target: the Python call at most
1.5x the index's own search. The Python figure is each round's first pass
over the queries after its open (its reads find the store's blocks and
pages cold, as a freshly opened database does); the C++ figures come from
many passes, except one more figure of the index's own search: each query
searched once, right after the open, as Python's first pass searches it (a
query's first search finds less of the graph in the processor's caches,
whatever path calls it). The Python second pass is printed beside it, and
the read calls each pass made per query: each is a block of the key-value
store that the pass found out of the block cache and read from its file (the
blocks the open reads are not kept, so the first pass reads the ones it
needs).

    PYTHONPATH=build/rel/python taskset -c 6 python3 bench/python/dense_route.py \
        [--binary build/rel/bench/dense_route_bench] [--data DIR]

--data keeps the two databases (and their queries) in DIR, built there on
the first run and reused afterwards, instead of building them in a
temporary folder each time.

ZV_BENCH_SMOKE=1 makes the data and the rounds small.
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np

import dozudaz_id

SMOKE = os.environ.get("ZV_BENCH_SMOKE") == "1"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROUNDS = 2 if SMOKE else 5
QUERIES = 50 if SMOKE else 500
TOP_K = 10
TARGET = 1.5
BATCH = 1000


def latent_factor(n, dim, rng):
    factors = rng.standard_normal((32, dim)).astype(np.float32)
    rows = rng.standard_normal((n, 32)).astype(np.float32) @ factors
    return rows + 0.5 * rng.standard_normal((n, dim)).astype(np.float32)


def clustered(n, dim, rng):
    centres = rng.standard_normal((100, dim)).astype(np.float32)
    return centres[rng.integers(0, 100, n)] + 0.3 * rng.standard_normal((n, dim)).astype(np.float32)


def build(folder, vectors):
    with dozudaz_id.connect(folder) as db:
        for at in range(0, len(vectors), BATCH):
            db.put_batch([{"namespace": "bench", "key": f"k{at + j}", "payload": "p",
                           "vector": v} for j, v in enumerate(vectors[at:at + BATCH])])


def cxx_round(binary, folder, qpath, dim):
    env = dict(os.environ, ZV_DENSE_ROUTE_DIR=folder, ZV_DENSE_ROUTE_QUERIES=qpath,
               ZV_DENSE_ROUTE_DIM=str(dim))
    cmd = [binary, "--benchmark_format=json",
           "--benchmark_min_time=" + ("0.01" if SMOKE else "0.5")]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    for b in runs:
        if b.get("error_occurred"):
            raise SystemExit(f"{b['name']}: {b.get('error_message')}")
    # Microseconds a call; a run timed over all the queries at once says how many.
    return {b["name"]: b["cpu_time"] / b.get("queries", 1) for b in runs}


def read_calls():
    """The process's read system calls so far (Linux), or None."""
    try:
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("syscr:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def python_round(folder, queries):
    """The first pass over the queries after the open, and a second pass:
    each one's CPU time per query, and its read calls per query (the key-value
    store's blocks a pass finds out of its block cache are read from their
    files one call each; None where the system does not count them)."""
    with dozudaz_id.connect(folder) as db:
        for q in queries[:20]:  # warm the caches as the C++ runs do
            db.search("bench", q, top_k=TOP_K)
        passes, reads = [], []
        for _ in range(2):
            before = read_calls()
            start = time.thread_time()
            for q in queries:
                hits = db.search("bench", q, top_k=TOP_K)
                assert len(hits) == TOP_K
            passes.append((time.thread_time() - start) / len(queries) * 1e6)
            after = read_calls()
            reads.append(None if before is None or after is None else (after - before) / len(queries))
        return passes, reads


def run_set(name, vectors, queries, binary, data=None):
    with tempfile.TemporaryDirectory() as tmp:
        # The size in the name: a smoke run's small set is never taken for the full one.
        base = os.path.join(data, f"{name}-{len(vectors)}x{vectors.shape[1]}") if data else tmp
        folder = os.path.join(base, "db")
        built = None
        if not os.path.isdir(folder):
            os.makedirs(base, exist_ok=True)
            start = time.perf_counter()
            build(folder, vectors)
            built = time.perf_counter() - start
        qpath = os.path.join(base, "queries.f32")
        queries.astype("<f4").tofile(qpath)
        cxx, py, again, reads = {}, [], [], []

        def python_half():
            (first, second), pass_reads = python_round(folder, queries)
            py.append(first)
            again.append(second)
            reads.append(pass_reads)

        for r in range(ROUNDS):
            # Alternate which half goes first.
            halves = [python_half,
                      lambda: [cxx.setdefault(k, []).append(v)
                               for k, v in cxx_round(binary, folder, qpath, vectors.shape[1]).items()]]
            for half in (halves if r % 2 == 0 else halves[::-1]):
                half()
    med = {k: statistics.median(v) for k, v in cxx.items()}
    index = med["BM_IndexSearch"]
    python = statistics.median(py)
    how = f"built in {built:.0f} s" if built is not None else "kept from an earlier run"
    print(f"{name}: {len(vectors):,} x {vectors.shape[1]} ({how}), "
          f"{len(queries)} queries, medians of {ROUNDS} interleaved rounds, CPU us per call")
    print(f"  index search, width 100   {index:9.1f}")
    print(f"  dense stage, top 10       {med['BM_DenseStage']:9.1f}  {med['BM_DenseStage'] / index:5.2f}x")
    print(f"  EmbeddedDb::search        {med['BM_SdkSearch']:9.1f}  {med['BM_SdkSearch'] / index:5.2f}x")
    print(f"  pieces over the top 10         warm  after search")
    for label, bench in [("page read, 10 records", "PageReads"),
                         ("  key-value reads alone", "BackendGets"),
                         ("  co-access report alone", "WarmerReport"),
                         ("namespace/liveness checks", "LiveChecks"),
                         ("records built", "RecordBuild")]:
        warm = med[f"BM_{bench}/0"]
        after = next(v for k, v in med.items() if k.startswith(f"BM_{bench}/1/"))
        print(f"  {label:26s} {warm:9.1f} {after:9.1f}")
    print(f"  Python db.search          {python:9.1f}  {python / index:5.2f}x "
          f"(target <= {TARGET}x: {'met' if python / index <= TARGET else 'missed'})")
    warm = statistics.median(again)
    print(f"    its second pass         {warm:9.1f}  {warm / index:5.2f}x")
    first = next(v for k, v in med.items() if k.startswith("BM_IndexSearchFirstTime"))
    print(f"  index search, each query's first time after the open {first:9.1f}; "
          f"Python's first pass against it {python / first:5.2f}x")
    if all(r[0] is not None and r[1] is not None for r in reads):
        first_reads = statistics.median(r[0] for r in reads)
        second_reads = statistics.median(r[1] for r in reads)
        print(f"  read calls per query, first / second pass  {first_reads:.1f} / {second_reads:.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/rel/bench/dense_route_bench"))
    ap.add_argument("--data", help="keep the databases here and reuse them")
    args = ap.parse_args()
    rng = np.random.default_rng(20261213)
    n1, n2 = (2000, 4000) if SMOKE else (50_000, 100_000)
    sets = [("latent-factor", latent_factor, n1, 384), ("clustered", clustered, n2, 128)]
    for name, make, n, dim in sets:
        data = make(n + QUERIES, dim, rng)
        run_set(name, data[:n], data[n:], os.path.abspath(args.binary),
                os.path.abspath(args.data) if args.data else None)


if __name__ == "__main__":
    main()
