#!/usr/bin/env python3
"""Side-by-side benchmark of the dense-vector index against hnswlib.

Generates four data sets from fixed seeds (100,000 clustered 128-dim
vectors, 20,000 clustered 768-dim vectors, 50,000 Gaussian 128-dim vectors
and 20,000 clustered 384-dim vectors, with held-out queries and exact cosine top-10 answers), caches them
under ~/.cache/ziviror-bench (never in the repository), and adds a set of
real sentence embeddings when one has been made (--sentences DIR holding
base.bin and queries.bin in the row format below; skipped when absent). It
builds both indexes with M = 32 and ef_construction = 100 on the
same threads, and measures single-thread queries per second and recall@10 at
several search widths (processor time of the one querying thread, the
fastest of three passes, so that other load on a shared machine stays out of
the figures). Prints both curves and our QPS / hnswlib QPS at recall
0.95 and 0.99.

Each side builds in a fresh process of its own, so that the resident
growth of one build is not lowered by memory an earlier build freed.

With --runs R both sides are built and measured R times and the medians of
the build times and of each width's QPS are printed.

Usage: bench/vector_bench.py [--bin build/bench/vector_bench] [--threads 2] [--runs 3]
hnswlib comes from PyPI into a virtual environment beside the cache.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "ziviror-bench")
VENV = os.path.join(CACHE, "venv")
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 1024]
# Each width is timed this many times on both sides; the fastest pass counts,
# so that a burst of other load on a shared machine does not set a point.
REPEAT = 3
DATASETS = [
    # name, rows, dim, clusters, spread, queries, seed (no clusters: Gaussian)
    ("clustered-128", 100_000, 128, 200, 0.5, 1000, 1234),
    ("clustered-768", 20_000, 768, 100, 0.5, 500, 5678),
    ("gaussian-128", 50_000, 128, 0, 0.0, 1000, 4321),
    # the size of a batch ingest of small sentence-model embeddings
    ("clustered-384", 20_000, 384, 100, 0.5, 500, 3840),
]
SENTENCES = "sentences-384"
DEFAULT_SENTENCES = "/work/cache/sentences"


def ensure_env(modules, packages):
    """Re-runs the calling script inside the benchmark's own environment
    (beside the cache, never the project's) with `packages` installed, unless
    `modules` already import."""
    import importlib
    try:
        for m in modules:
            importlib.import_module(m)
        return
    except ImportError:
        pass
    py = os.path.join(VENV, "bin", "python")
    if not os.path.exists(py):
        os.makedirs(CACHE, exist_ok=True)
        subprocess.check_call([sys.executable, "-m", "venv", "--system-site-packages", VENV])
    subprocess.check_call([py, "-m", "pip", "install", "-q"] + packages)
    os.execv(py, [py] + sys.argv)


def ensure_hnswlib():
    ensure_env(["hnswlib", "numpy"], ["hnswlib", "numpy"])


def write_rows(path, arr):
    import numpy as np
    with open(path, "wb") as f:
        np.array(arr.shape, dtype="<u4").tofile(f)
        np.ascontiguousarray(arr, dtype="<f4").tofile(f)


def dataset(name, n, dim, clusters, spread, nq, seed):
    """Base rows, query rows and exact cosine top-10, cached by name."""
    import numpy as np
    d = os.path.join(CACHE, "data", name)
    files = [os.path.join(d, f) for f in ("base.bin", "queries.bin", "truth.bin")]
    if all(os.path.exists(f) for f in files):
        return files
    os.makedirs(d, exist_ok=True)
    rng = np.random.default_rng(seed)
    if clusters:
        centres = rng.standard_normal((clusters, dim), dtype=np.float32)
        base = centres[np.arange(n) % clusters] + spread * rng.standard_normal((n, dim), dtype=np.float32)
        queries = centres[rng.integers(0, clusters, nq)] + spread * rng.standard_normal((nq, dim), dtype=np.float32)
    else:
        base = rng.standard_normal((n, dim), dtype=np.float32)
        queries = rng.standard_normal((nq, dim), dtype=np.float32)
    write_with_truth(files, base, queries)
    return files


def sentence_dataset(src):
    """The embedded sentences of `src` with their exact top-10, or None when
    no such set has been made on this machine."""
    srcs = [os.path.join(src, f) for f in ("base.bin", "queries.bin")]
    if not all(os.path.exists(f) for f in srcs):
        return None
    d = os.path.join(CACHE, "data", SENTENCES)
    files = [os.path.join(d, f) for f in ("base.bin", "queries.bin", "truth.bin")]
    if all(os.path.exists(f) for f in files) and all(
            os.path.getmtime(f) >= os.path.getmtime(s) for f, s in zip(files, srcs)):
        return files
    os.makedirs(d, exist_ok=True)
    write_with_truth(files, read_rows(srcs[0]), read_rows(srcs[1]))
    return files


def write_with_truth(files, base, queries):
    import numpy as np
    nq = len(queries)
    bn = base / np.linalg.norm(base, axis=1, keepdims=True)
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    truth = np.empty((nq, 10), dtype="<u4")
    for s in range(0, nq, 100):
        sims = qn[s:s + 100] @ bn.T
        top = np.argpartition(-sims, 10, axis=1)[:, :10]
        order = np.argsort(-np.take_along_axis(sims, top, axis=1), axis=1)
        truth[s:s + 100] = np.take_along_axis(top, order, axis=1)
    write_rows(files[0], base)
    write_rows(files[1], queries)
    with open(files[2], "wb") as f:
        np.array(truth.shape, dtype="<u4").tofile(f)
        truth.tofile(f)


def read_rows(path):
    import numpy as np
    with open(path, "rb") as f:
        n, dim = np.fromfile(f, dtype="<u4", count=2)
        return np.fromfile(f, dtype="<f4").reshape(n, dim)


def run_ours(binary, files, threads):
    out = subprocess.run([binary, "run", "--base", files[0], "--queries", files[1], "--truth",
                          files[2], "--metric", "cosine", "--threads", str(threads), "--ef",
                          ",".join(map(str, EFS)), "--repeat", str(REPEAT)],
                         check=True, capture_output=True, text=True)
    lines = [json.loads(l) for l in out.stdout.splitlines() if l.strip()]
    head = lines[0]
    return (head["build_seconds"], [(l["ef"], l["qps"], l["recall"]) for l in lines[1:]],
            head.get("rss_growth"), head.get("memory_usage"), head.get("build_cpu_seconds"))


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run_hnswlib(files, threads):
    """hnswlib's side in a fresh interpreter, as ours runs in a fresh process:
    in this long-lived one, heap freed by earlier data sets' indexes would be
    reused without growing the resident memory, and hnswlib's figure would
    come out smaller than what its index holds."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--hnswlib-side",
                          json.dumps({"files": files, "threads": threads})],
                         check=True, capture_output=True, text=True)
    build, curve, rss, build_cpu = json.loads(out.stdout.splitlines()[-1])
    return build, [tuple(c) for c in curve], rss, None, build_cpu


def hnswlib_side(files, threads):
    import hnswlib
    import numpy as np
    base, queries = read_rows(files[0]), read_rows(files[1])
    with open(files[2], "rb") as f:
        nq, k = np.fromfile(f, dtype="<u4", count=2)
        truth = np.fromfile(f, dtype="<u4").reshape(nq, k)
    rss0 = resident_bytes()
    index = hnswlib.Index(space="cosine", dim=base.shape[1])
    index.init_index(max_elements=base.shape[0], ef_construction=100, M=32, random_seed=100)
    index.set_num_threads(threads)
    t0, c0 = time.perf_counter(), time.process_time()
    index.add_items(base, np.arange(base.shape[0]))
    build = time.perf_counter() - t0
    build_cpu = time.process_time() - c0
    rss = resident_bytes() - rss0
    index.set_num_threads(1)
    # One untimed pass first, as the C++ side does, so that the first width
    # is not charged with the caches and pages the build left cold.
    index.set_ef(EFS[0])
    index.knn_query(queries, k=10)
    curve = []
    for ef in EFS:
        index.set_ef(ef)
        secs = None
        for _ in range(REPEAT):
            t0 = time.process_time()
            labels, _ = index.knn_query(queries, k=10)
            t = time.process_time() - t0
            secs = t if secs is None else min(secs, t)
        hits = sum(len(set(labels[i]) & set(truth[i])) for i in range(len(queries)))
        curve.append((ef, len(queries) / secs, hits / (10.0 * len(queries))))
    return build, curve, rss, None, build_cpu


def qps_at(curve, target):
    """QPS at a recall, interpolated on log QPS between the bracketing widths."""
    pts = sorted(curve, key=lambda c: c[0])
    for (e0, q0, r0), (e1, q1, r1) in zip(pts, pts[1:]):
        if r0 >= target:
            return q0
        if r0 < target <= r1:
            t = (target - r0) / (r1 - r0)
            return math.exp(math.log(q0) + t * (math.log(q1) - math.log(q0)))
    return pts[0][1] if pts and pts[0][2] >= target else None


def median_curve(curves):
    """Per width: the median QPS of the runs, the first run's recall."""
    import statistics
    return [(c[0][0], statistics.median(p[1] for p in c), c[0][2]) for c in zip(*curves)]


def report(name, threads, ours_runs, theirs_runs):
    import statistics
    ours_build = statistics.median(r[0] for r in ours_runs)
    theirs_build = statistics.median(r[0] for r in theirs_runs)
    ours = median_curve([r[1] for r in ours_runs])
    theirs = median_curve([r[1] for r in theirs_runs])
    ours_rss, ours_usage, theirs_rss = ours_runs[0][2], ours_runs[0][3], theirs_runs[0][2]
    runs = len(ours_runs)
    print(f"\n== {name}: build {ours_build:.2f} s (ours) vs {theirs_build:.2f} s (hnswlib), "
          f"ratio {ours_build / theirs_build:.2f}, {threads} threads, median of {runs}")
    if runs > 1:
        print("builds: ours " + " ".join(f"{r[0]:.2f}" for r in ours_runs) +
              " | hnswlib " + " ".join(f"{r[0]:.2f}" for r in theirs_runs))
    if ours_runs[0][4] is not None:
        # Processor time of the building threads, steadier than elapsed time
        # when other work shares the machine.
        oc = statistics.median(r[4] for r in ours_runs)
        tc = statistics.median(r[4] for r in theirs_runs)
        print(f"build processor time: ours {oc:.2f} s vs hnswlib {tc:.2f} s, ratio {oc / tc:.2f}")
    if ours_rss:
        print(f"resident growth of the build: ours {ours_rss / 2**20:.1f} MiB (memory_usage "
              f"{ours_usage / 2**20:.1f} MiB), hnswlib {theirs_rss / 2**20:.1f} MiB, "
              f"ratio {ours_rss / theirs_rss:.2f}")
    print(f"{'ef':>5} | {'ours QPS':>10} {'recall':>7} | {'hnswlib QPS':>11} {'recall':>7}")
    for (ef, q, r), (_, hq, hr) in zip(ours, theirs):
        print(f"{ef:>5} | {q:>10.0f} {r:>7.4f} | {hq:>11.0f} {hr:>7.4f}")
    for target in (0.95, 0.99):
        a, b = qps_at(ours, target), qps_at(theirs, target)
        ratio = f"{a / b:.2f}" if a and b else "n/a"
        fa = f"{a:.0f}" if a else "n/a"
        fb = f"{b:.0f}" if b else "n/a"
        print(f"recall@10 {target}: ours {fa} QPS, hnswlib {fb} QPS, ratio {ratio}")
    sys.stdout.flush()


def main():
    ensure_hnswlib()
    if len(sys.argv) == 3 and sys.argv[1] == "--hnswlib-side":
        a = json.loads(sys.argv[2])
        build, curve, rss, _, build_cpu = hnswlib_side(a["files"], a["threads"])
        print(json.dumps([build, curve, rss, build_cpu]))
        return
    p = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--bin", default=os.path.join(here, "..", "build", "rel", "bench", "vector_bench"))
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--runs", type=int, default=1, help="builds and measurements per side")
    p.add_argument("--only", default="", help="comma-separated data set names to run (default: all)")
    p.add_argument("--sentences", default=DEFAULT_SENTENCES,
                   help="folder with embedded sentences (base.bin, queries.bin)")
    args = p.parse_args()
    only = set(filter(None, args.only.split(",")))
    sets = [(spec[0], lambda spec=spec: dataset(*spec)) for spec in DATASETS]
    sets.append((SENTENCES, lambda: sentence_dataset(args.sentences)))
    for name, make in sets:
        if only and name not in only:
            continue
        files = make()
        if files is None:
            print(f"\n== {name}: skipped, no embedded sentences in {args.sentences}")
            continue
        ours_runs, theirs_runs = [], []
        for _ in range(max(1, args.runs)):
            ours_runs.append(run_ours(args.bin, files, args.threads))
            theirs_runs.append(run_hnswlib(files, args.threads))
        report(name, args.threads, ours_runs, theirs_runs)


if __name__ == "__main__":
    main()
