#!/usr/bin/env python3
"""Export-line reading and writing against orjson and Python's json, same file.

Runs bench/sdk_export_bench.cc (BM_ExportLineRead and BM_ExportWrite, pinned
to one CPU), which writes its export file of 100,000 records (a 384-dim
vector, 10 metadata fields of mixed kinds, a 200-byte payload) where
ZV_EXPORT_BENCH_KEEP says; then, pinned to the same CPU, times
orjson.loads and json.loads of every line of that file, and orjson.dumps of
the same records as dicts. Ours and the peers alternate, --rounds times;
the medians are printed as MB/s of the file's bytes (the dumps row: of the
bytes orjson wrote) with our reader's ratio to orjson against the target of
1.0x.

Usage: bench/sdk_files_peers.py [--bin build/rel/bench/sdk_export_bench]
                                [--cpu 6] [--rounds 3] [--dir /tmp] [--smoke]
orjson comes from PyPI into the benchmarks' own virtual environment
(~/.cache/ziviror-bench/venv), as bench/sdk_put_batch_peers.py does.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "ziviror-bench")
VENV = os.path.join(CACHE, "venv")
TARGET = 1.0


def ensure_peers():
    """Re-runs this script inside the benchmark's own environment."""
    try:
        import orjson  # noqa: F401
        return
    except ImportError:
        pass
    py = os.path.join(VENV, "bin", "python")
    if os.path.realpath(sys.executable) != os.path.realpath(py) and not os.path.exists(py):
        os.makedirs(CACHE, exist_ok=True)
        subprocess.check_call([sys.executable, "-m", "venv", "--system-site-packages", VENV])
    subprocess.check_call([py, "-m", "pip", "install", "-q", "orjson"])
    os.execv(py, [py] + sys.argv)


def run_ours(binary, cpu, keep, scratch, smoke):
    env = dict(os.environ, ZV_EXPORT_BENCH_KEEP=keep, ZV_BENCH_DIR=scratch)
    if smoke:
        env["ZV_BENCH_SMOKE"] = "1"
    out = subprocess.run(
        ["taskset", "-c", str(cpu), binary, "--benchmark_filter=BM_ExportLineRead|BM_ExportWrite",
         "--benchmark_format=json"],
        env=env, check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        rates[b["name"].split("/")[0]] = b["bytes_per_second"] / 1e6
    return rates


def time_loads(lines, loads):
    start = time.perf_counter()
    for line in lines:
        loads(line)
    return time.perf_counter() - start


def run_peers(path):
    import orjson
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")[:-1]
    mb = len(data) / 1e6
    rates = {
        "orjson.loads": mb / time_loads(lines, orjson.loads),
        "json.loads": mb / time_loads(lines, json.loads),
    }
    records = [orjson.loads(line) for line in lines]
    start = time.perf_counter()
    written = 0
    for r in records:
        written += len(orjson.dumps(r)) + 1
    rates["orjson.dumps"] = written / 1e6 / (time.perf_counter() - start)
    return rates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/rel/bench/sdk_export_bench")
    ap.add_argument("--cpu", type=int, default=6)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=tempfile.gettempdir(),
                    help="where the export file goes (a disk file system, not tmpfs)")
    ap.add_argument("--smoke", action="store_true", help="1,000 records")
    args = ap.parse_args()
    os.sched_setaffinity(0, {args.cpu})
    ensure_peers()
    tmp = tempfile.mkdtemp(prefix="zv_files_peers_", dir=args.dir)
    ours, peers = {}, {}
    try:
        keep = os.path.join(tmp, "export.jsonl")
        for _ in range(args.rounds):
            for k, v in run_ours(os.path.abspath(args.bin), args.cpu, keep, tmp, args.smoke).items():
                ours.setdefault(k, []).append(v)
            for k, v in run_peers(keep).items():
                peers.setdefault(k, []).append(v)
        size = os.path.getsize(keep)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    med = {k: statistics.median(v) for k, v in {**ours, **peers}.items()}
    print(f"export file of {size / 1e6:.1f} MB, one CPU ({args.cpu}), median of {args.rounds} "
          f"interleaved rounds")
    read = med["BM_ExportLineRead"]
    print(f"ours, export-line reader: {read:,.1f} MB/s, {read / med['orjson.loads']:.2f}x orjson.loads "
          f"(target {TARGET}x)")
    print(f"orjson.loads per line: {med['orjson.loads']:,.1f} MB/s")
    print(f"json.loads per line: {med['json.loads']:,.1f} MB/s")
    print(f"ours, write_export_file (sync and rename included): {med['BM_ExportWrite']:,.1f} MB/s")
    print(f"orjson.dumps of the records as dicts (no file): {med['orjson.dumps']:,.1f} MB/s")


if __name__ == "__main__":
    main()
