#!/usr/bin/env python3
"""Side-by-side benchmark of the IVF index and the 8-bit scan against FAISS.

Uses the generated data sets of bench/vector_bench.py (with exact cosine
top-10 answers, cached under ~/.cache/ziviror-bench, never in the
repository); --only picks some of them. Both sides get the
same list count (sqrt(n) + 1, as the index's IVF cache uses) and the same
probe counts; FAISS runs IndexIVFFlat and the flat 8-bit scalar quantizer
(QT_8bit, per-component bounds) over unit vectors with inner product, which
ranks as cosine does. Single-thread QPS is queries per second of processor
time (FAISS searches the whole query batch in one call on one thread), the
fastest of three passes, so that other load on a shared machine stays out of
the figures. FAISS runs with one OpenMP thread and one BLAS thread (set
before it loads; the header line shows what it reports), as ours does.

The two sides take turns: --rounds R times ours, then FAISS on its index
built once, so that a change in the machine's load shows on both; each
round's ratio is formed within the round and the medians are printed. Our
IVF index is built once per data set and list count and kept in a file
beside the data (--ivf-cache of the binary), so later rounds and later runs
skip the k-means; --fresh rebuilds it. Prints both sides and our QPS /
FAISS QPS at each point.

Usage: bench/vector_ivf_bench.py [--bin build/dev/bench/vector_ivf_bench] [--rounds 3]
FAISS comes from PyPI into the virtual environment beside the cache.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

# One thread for FAISS's own loops and for the BLAS its coarse quantizer
# calls: these are read when the libraries load.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vector_bench  # noqa: E402  (the data sets and their cache)

PROBES = [1, 2, 5, 10, 20]
REPEAT = 3
SCAN_QUERIES = 200
TARGET_RATIO = 0.8


def ensure_faiss():
    vector_bench.ensure_env(["faiss", "numpy"], ["faiss-cpu", "numpy"])


def run_ours(binary, files, nlist, cache):
    out = subprocess.run([binary, "run", "--base", files[0], "--queries", files[1], "--truth",
                          files[2], "--metric", "cosine", "--nlist", str(nlist), "--nprobe",
                          ",".join(map(str, PROBES)), "--scan-queries", str(SCAN_QUERIES),
                          "--repeat", str(REPEAT), "--ivf-cache", cache],
                         check=True, capture_output=True, text=True)
    lines = [json.loads(l) for l in out.stdout.splitlines() if l.strip()]
    ivf = {l["nprobe"]: (l["qps"], l["recall"]) for l in lines if "qps" in l and "nprobe" in l}
    scanned = {l["nprobe"]: l["scanned_per_query"] for l in lines if "scanned_per_query" in l}
    scan = next((l["qps"], l["recall"]) for l in lines if l["engine"] == "sq8")
    return ivf, scanned, scan


def timed(index, queries):
    """Fastest of REPEAT single-thread searches of the batch: (QPS, labels)."""
    best, labels = None, None
    for _ in range(REPEAT):
        t0 = time.process_time()
        _, labels = index.search(queries, 10)
        t = time.process_time() - t0
        best = t if best is None else min(best, t)
    return len(queries) / best, labels


def recall(labels, truth):
    hits = sum(len(set(labels[i]) & set(truth[i])) for i in range(len(labels)))
    return hits / (10.0 * len(labels))


class Faiss:
    """FAISS's IVF-Flat and 8-bit flat scan over one data set, built once."""

    def __init__(self, files, nlist):
        import faiss
        import numpy as np
        self.faiss = faiss
        faiss.omp_set_num_threads(1)
        self.threads = faiss.omp_get_max_threads()
        base, queries = vector_bench.read_rows(files[0]), vector_bench.read_rows(files[1])
        with open(files[2], "rb") as f:
            nq, k = np.fromfile(f, dtype="<u4", count=2)
            self.truth = np.fromfile(f, dtype="<u4").reshape(nq, k)
        base = np.ascontiguousarray(base / np.linalg.norm(base, axis=1, keepdims=True), dtype="f4")
        self.queries = np.ascontiguousarray(
            queries / np.linalg.norm(queries, axis=1, keepdims=True), dtype="f4")
        d = base.shape[1]
        self.quantizer = faiss.IndexFlatIP(d)
        self.ivf = faiss.IndexIVFFlat(self.quantizer, d, nlist, faiss.METRIC_INNER_PRODUCT)
        self.ivf.train(base)
        self.ivf.add(base)
        self.sq = faiss.IndexScalarQuantizer(d, faiss.ScalarQuantizer.QT_8bit,
                                             faiss.METRIC_INNER_PRODUCT)
        self.sq.train(base)
        self.sq.add(base)

    def run(self):
        faiss = self.faiss
        curve, scanned = {}, {}
        for p in PROBES:
            self.ivf.nprobe = p
            faiss.cvar.indexIVF_stats.reset()
            qps, labels = timed(self.ivf, self.queries)
            curve[p] = (qps, recall(labels, self.truth))
            scanned[p] = faiss.cvar.indexIVF_stats.ndis / (REPEAT * len(self.queries))
        qps, labels = timed(self.sq, self.queries[:SCAN_QUERIES])
        return curve, scanned, (qps, recall(labels, self.truth[:SCAN_QUERIES]))


def main():
    ensure_faiss()
    p = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--bin", default=os.path.join(here, "..", "build", "dev", "bench",
                                                 "vector_ivf_bench"))
    p.add_argument("--only", default="", help="comma-separated data set names to run (default: all)")
    p.add_argument("--rounds", type=int, default=3, help="turns of ours then FAISS (default 3)")
    p.add_argument("--fresh", action="store_true", help="rebuild our kept IVF index")
    args = p.parse_args()
    only = set(filter(None, args.only.split(",")))
    for spec in vector_bench.DATASETS:
        name, rows = spec[0], spec[1]
        if only and name not in only:
            continue
        files = vector_bench.dataset(*spec)
        nlist = int(math.sqrt(rows)) + 1
        cache = os.path.join(os.path.dirname(files[0]), f"ivf-{nlist}.blob")
        if args.fresh and os.path.exists(cache):
            os.remove(cache)
        peer = Faiss(files, nlist)
        rounds = []
        for _ in range(max(1, args.rounds)):
            rounds.append((run_ours(args.bin, files, nlist, cache), peer.run()))
        med = statistics.median
        print(f"\n== {name}: IVF with {nlist} lists, single thread (FAISS OpenMP threads: "
              f"{peer.threads}), medians of {len(rounds)} rounds")
        print(f"{'nprobe':>6} | {'ours QPS':>10} {'recall':>7} {'scanned':>8} | {'FAISS QPS':>10} "
              f"{'recall':>7} {'scanned':>8} | ratio (each round)")
        for pr in PROBES:
            ours = [r[0][0][pr][0] for r in rounds]
            theirs = [r[1][0][pr][0] for r in rounds]
            ratios = [o / t for o, t in zip(ours, theirs)]
            (_, rc), (_, frc) = rounds[0][0][0][pr], rounds[0][1][0][pr]
            print(f"{pr:>6} | {med(ours):>10.0f} {rc:>7.4f} {rounds[0][0][1][pr]:>8.0f} | "
                  f"{med(theirs):>10.0f} {frc:>7.4f} {rounds[0][1][1][pr]:>8.0f} | "
                  f"{med(ratios):.2f} ({' '.join(f'{x:.2f}' for x in ratios)})")
        ours = [r[0][2][0] for r in rounds]
        theirs = [r[1][2][0] for r in rounds]
        ratios = [o / t for o, t in zip(ours, theirs)]
        print(f"8-bit scan ({SCAN_QUERIES} queries): ours {med(ours):.1f} QPS recall "
              f"{rounds[0][0][2][1]:.4f}, FAISS {med(theirs):.1f} QPS recall "
              f"{rounds[0][1][2][1]:.4f}, ratio {med(ratios):.2f} "
              f"({' '.join(f'{x:.2f}' for x in ratios)})")
        print(f"target: each ratio (ours QPS / FAISS QPS, same lists and probes) at least "
              f"{TARGET_RATIO:.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
