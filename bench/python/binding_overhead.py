"""What a call through the Python binding costs beyond the core call.

Runs bench/binding_overhead_bench (Google Benchmark) for the C++ figures,
then makes the same calls through Python on an in-memory database of 10,000
records built alike (100-byte payload, 3 metadata fields): memory.get of a
present record and put of a tiny record. Prints the time per call and the
ratio to the C++ call against its target (get at most 1.5x, put at most
1.2x), then the embedded-interpreter figures of the C++ binary
(extract_vector from a float32 array and from a list, a 4-entry metadata dict
on a cache hit and a miss) and a Record property read from Python. Then
graph_bfs from the head of a 100,000-node chain (target: at most 1.1x the C++
call, which includes making the list of ids) and get_node of a node with 10
fields and 10 edges (reported beside the C++ figure).

    PYTHONPATH=build/rel/python python3 bench/python/binding_overhead.py \
        [--binary build/rel/bench/binding_overhead_bench]

ZV_BENCH_SMOKE=1 makes both halves small.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import dozudaz_id

SMOKE = os.environ.get("ZV_BENCH_SMOKE") == "1"
RECORDS = 500 if SMOKE else 10_000
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGETS = {"get": 1.5, "put": 1.2, "graph_bfs": 1.1}
CHAIN = 1_000 if SMOKE else 100_000


def tiny_record(i):
    """Record i, as the C++ half builds it."""
    payload = f"record {i} ".ljust(100, "x")
    return f"k{i}", payload, {"category": f"c{i % 10}", "rank": i, "score": (i % 100) / 100.0}


def run_cpp(binary):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=" + ("0.01" if SMOKE else "0.5")],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"]: (b["real_time"], b.get("label", "")) for b in json.loads(out)["benchmarks"]}


def per_call_ns(fn, calls, repeats=5):
    """The best of several timed runs, in nanoseconds per call; fn may return
    the time of its own timed part."""
    best = None
    for _ in range(repeats):
        start = time.perf_counter_ns()
        own = fn(calls)
        elapsed = (own if own is not None else time.perf_counter_ns() - start) / calls
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/bench/bench/binding_overhead_bench"))
    args = parser.parse_args()
    cpp = run_cpp(args.binary)

    db = dozudaz_id.connect("", backend="memory")
    records = [tiny_record(i) for i in range(RECORDS)]
    for key, payload, metadata in records:
        db.put("bench", key, payload, metadata=metadata)
    memory = db.memory
    keys = [r[0] for r in records]
    calls = 2_000 if SMOKE else 100_000

    def gets(n):
        get = memory.get
        for i in range(n):
            get("bench", keys[i % RECORDS])

    fresh = iter(range(10**9))

    def puts(n):
        # Every call stores a new key, as the C++ half does.
        batch = [tiny_record(next(fresh)) for _ in range(n)]
        put = db.put
        start = time.perf_counter_ns()
        for key, payload, metadata in batch:
            put("tiny", key, payload, metadata)
        return time.perf_counter_ns() - start

    record = memory.get("bench", "k1")

    def reads(n):
        for _ in range(n):
            record.payload

    graph = dozudaz_id.connect("", backend="memory")
    for i in range(1, CHAIN + 1):
        graph.insert_node(i, "chain", [])
    for i in range(1, CHAIN):
        graph.add_edge(i, i + 1, "next", created_at_ms=1)
    graph.insert_node(0, "center", [], fields={f"f{f}": f for f in range(10)})
    for t in range(1, 11):
        graph.add_edge(0, t, "link", created_at_ms=1)
    assert len(graph.graph_bfs([1])) == CHAIN

    def bfs(n):
        for _ in range(n):
            graph.graph_bfs([1])

    def get_nodes(n):
        get_node = graph.get_node
        for _ in range(n):
            get_node(0)

    py_bfs = per_call_ns(bfs, 3 if SMOKE else 20)
    py_get_node = per_call_ns(get_nodes, calls)
    graph.close()

    py_get = per_call_ns(gets, calls)
    py_put = per_call_ns(puts, calls // 50)
    py_prop = per_call_ns(reads, calls * 10)
    db.close()

    print(f"{'call':<28}{'C++ ns':>10}{'Python ns':>12}{'ratio':>8}{'target':>9}")
    rows = [("get (present record)", "BM_CoreGet", py_get), ("put (tiny record)", "BM_CorePut", py_put),
            (f"graph_bfs ({CHAIN} chain)", "BM_CoreGraphBfs", py_bfs)]
    for name, bench, py_ns in rows:
        core = cpp[bench][0] * (1e6 if bench == "BM_CoreGraphBfs" else 1)  # ms -> ns
        ratio = py_ns / core
        target = TARGETS[name.split()[0]]
        verdict = "met" if ratio <= target else "MISSED"
        print(f"{name:<28}{core:>10.0f}{py_ns:>12.0f}{ratio:>8.2f}{'<= ' + str(target):>9}  {verdict}")
    print(f"get_node (10 fields, 10 edges): C++ {cpp['BM_CoreGetNode'][0] / 1000:.2f} us, "
          f"Python {py_get_node / 1000:.2f} us")
    print()
    print("Embedded interpreter (C++ binary):")
    for name, (ns, label) in cpp.items():
        if name.startswith(("BM_ExtractVector", "BM_MetadataDict")):
            print(f"  {name:<26}{label:<15}{ns:>10.0f} ns")
    for d in (384, 768, 1536):
        buf, lst = cpp[f"BM_ExtractVector/{d}/0"][0], cpp[f"BM_ExtractVector/{d}/1"][0]
        print(f"  extract_vector d={d}: buffer path {lst / buf:.1f}x faster than the list path")
    hit, miss = cpp["BM_MetadataDict/0"][0], cpp["BM_MetadataDict/1"][0]
    print(f"  metadata dict: a hit is {miss / hit:.1f}x faster than a miss")
    print(f"Record property read from Python: {py_prop:.0f} ns")
    print(f"Handle clone made by every gated call: {cpp['BM_CoreClone'][0]:.0f} ns")


if __name__ == "__main__":
    sys.exit(main())
