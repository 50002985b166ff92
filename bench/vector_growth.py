#!/usr/bin/env python3
"""How an insertion's cost grows with the index, ours beside hnswlib.

Both indexes get the same 2 x N rows (default N = 100,000) of i.i.d.
Gaussian 384-dim vectors, the shape of bench/sdk_import_bench.cc's records,
cached under ~/.cache/ziviror-bench (never in the repository). Each builds
with M = 32 and ef_construction = 100 on one thread pinned to --cpu, in a
fresh process, and reports the processor time of inserting rows [0, N) into
an empty index and of rows [N, 2N) into the index of the first N. Ours is
bench/vector_bench.cc's command-line mode (`run --split N`). The sides
alternate --rounds times; the medians of both parts and their ratio (rest
over first: what an import into a populated database pays over one into an
empty database for its vectors) are printed per side.

Usage: bench/vector_growth.py [--bin build/rel/bench/vector_bench] [--n 100000]
                              [--cpu 7] [--rounds 3] [--smoke]
hnswlib comes from PyPI into the benchmarks' own virtual environment, as
bench/vector_bench.py does.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vector_bench  # noqa: E402  (the environment, the row format and its cache)

DIM = 384
SEED = 3841


def rows_file(n):
    """2 x n Gaussian rows, plus the one-query files the command-line mode
    needs to start (no width is measured)."""
    import numpy as np
    os.makedirs(vector_bench.CACHE, exist_ok=True)
    base = os.path.join(vector_bench.CACHE, "growth-gauss-%d-%d.bin" % (DIM, 2 * n))
    query = os.path.join(vector_bench.CACHE, "growth-gauss-%d-query.bin" % DIM)
    truth = os.path.join(vector_bench.CACHE, "growth-gauss-%d-truth.bin" % DIM)
    if not os.path.exists(base):
        rng = np.random.default_rng(SEED)
        vector_bench.write_rows(base + ".tmp", rng.standard_normal((2 * n, DIM), dtype=np.float32))
        os.replace(base + ".tmp", base)
    if not os.path.exists(query):
        vector_bench.write_rows(query, np.ones((1, DIM), dtype=np.float32))
        with open(truth, "wb") as f:
            np.array([1, 10], dtype="<u4").tofile(f)
            np.arange(10, dtype="<u4").tofile(f)
    return base, query, truth


def run_ours(binary, files, n, cpu):
    out = subprocess.run(["taskset", "-c", str(cpu), binary, "run", "--base", files[0],
                          "--queries", files[1], "--truth", files[2], "--metric", "cosine",
                          "--threads", "1", "--ef", "", "--split", str(n)],
                         check=True, capture_output=True, text=True)
    for line in out.stdout.splitlines():
        row = json.loads(line)
        if "split" in row:
            return row["first_cpu_seconds"], row["rest_cpu_seconds"]
    raise RuntimeError("vector_bench printed no split row")


def run_hnswlib(files, n, cpu):
    out = subprocess.run(["taskset", "-c", str(cpu), sys.executable, os.path.abspath(__file__),
                          "--hnswlib-side", json.dumps({"base": files[0], "n": n})],
                         check=True, capture_output=True, text=True)
    return tuple(json.loads(out.stdout.splitlines()[-1]))


def hnswlib_side(spec):
    import hnswlib
    import numpy as np
    base = vector_bench.read_rows(spec["base"])
    n = spec["n"]
    index = hnswlib.Index(space="cosine", dim=base.shape[1])
    index.init_index(max_elements=base.shape[0], ef_construction=100, M=32, random_seed=100)
    index.set_num_threads(1)
    parts = []
    for lo, hi in ((0, n), (n, base.shape[0])):
        c0 = time.process_time()
        index.add_items(base[lo:hi], np.arange(lo, hi), num_threads=1)
        parts.append(time.process_time() - c0)
    print(json.dumps(parts))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--hnswlib-side":
        hnswlib_side(json.loads(sys.argv[2]))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default="build/rel/bench/vector_bench")
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--cpu", type=int, default=7)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--smoke", action="store_true")
    args = p.parse_args()
    vector_bench.ensure_hnswlib()
    if args.smoke:
        args.n, args.rounds = 1_000, 1
    files = rows_file(args.n)
    sides = {"ours": [], "hnswlib": []}
    for r in range(args.rounds):
        sides["ours"].append(run_ours(args.bin, files, args.n, args.cpu))
        sides["hnswlib"].append(run_hnswlib(files, args.n, args.cpu))
        print("round %d: ours %.1f s + %.1f s, hnswlib %.1f s + %.1f s" %
              ((r + 1,) + sides["ours"][-1] + sides["hnswlib"][-1]), flush=True)
    print("rows %d + %d, %d-dim Gaussian, one thread on CPU %d, medians of %d rounds:" %
          (args.n, args.n, DIM, args.cpu, args.rounds))
    for name, runs in sides.items():
        first = statistics.median(r[0] for r in runs)
        rest = statistics.median(r[1] for r in runs)
        ratio = statistics.median(r[1] / r[0] for r in runs)
        print("  %-8s first %8.2f us/insert  rest %8.2f us/insert  rest/first %.3fx" %
              (name, first / args.n * 1e6, rest / args.n * 1e6, ratio))


if __name__ == "__main__":
    main()
