#!/usr/bin/env python3
"""Export files and imports against their peers, same records.

Export lines (the default, or --what export): reading and writing against
orjson and Python's json, same file.

Runs bench/sdk_export_bench.cc (BM_ExportLineRead and BM_ExportWrite, pinned
to one CPU), which writes its export file of 100,000 records (a 384-dim
vector, 10 metadata fields of mixed kinds, a 200-byte payload) where
ZV_EXPORT_BENCH_KEEP says; then, pinned to the same CPU, times
orjson.loads and json.loads of every line of that file, and orjson.dumps of
the same records as dicts. Ours and the peers alternate, --rounds times;
the medians are printed as MB/s of the file's bytes (the dumps row: of the
bytes orjson wrote) with our reader's ratio to orjson against the target of
1.0x.

Imports (--what import): bench/sdk_import_bench.cc writes its 20,000
records (--records; the export bench's shape) as an export file where
ZV_IMPORT_BENCH_KEEP says and times EmbeddedDb::bulk_import of their dump
and EmbeddedDb::import_file of the export into an empty database, memory
and directory mode. The peers store the same records read from that file:
chromadb's add in calls of 1,000 (M 32, ef_construction 100, cosine, one
thread, as bench/sdk_put_batch_peers.py sets it) and lancedb's add of a
pyarrow table per call (it builds no index). Metadata the peers cannot hold
as such: date-times go as their text, the Null field is left out (chromadb
refuses None) or a null column (lancedb). Every engine is pinned to one CPU
with one thread; ours and the peers alternate --rounds times and the medians
are printed as records/s, with bulk_import's ratio to chromadb (memory mode)
against the bar of 1.5x.

Usage: bench/sdk_files_peers.py [--what export|import|both]
                                [--bin build/rel/bench/sdk_export_bench]
                                [--import-bin build/rel/bench/sdk_import_bench]
                                [--records 20000] [--cpu 6] [--rounds 3]
                                [--dir /tmp] [--smoke]
orjson, chromadb, lancedb and pyarrow come from PyPI into the benchmarks'
own virtual environment (~/.cache/ziviror-bench/venv), as
bench/sdk_put_batch_peers.py does.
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

from sdk_put_batch_peers import CALL, chroma_add_rate, lance_add_rate, one_thread_env

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "ziviror-bench")
VENV = os.path.join(CACHE, "venv")
TARGET = 1.0
IMPORT_BAR = 1.5
PEER_PACKAGES = ["orjson", "chromadb", "lancedb", "pyarrow"]


def ensure_peers():
    """Re-runs this script inside the benchmark's own environment."""
    try:
        import chromadb  # noqa: F401
        import lancedb  # noqa: F401
        import orjson  # noqa: F401
        import pyarrow  # noqa: F401
        return
    except ImportError:
        pass
    py = os.path.join(VENV, "bin", "python")
    if os.path.realpath(sys.executable) != os.path.realpath(py) and not os.path.exists(py):
        os.makedirs(CACHE, exist_ok=True)
        subprocess.check_call([sys.executable, "-m", "venv", "--system-site-packages", VENV])
    subprocess.check_call([py, "-m", "pip", "install", "-q"] + PEER_PACKAGES)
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


def run_ours_imports(binary, cpu, records, keep_dir, scratch):
    """records/s of our import rows into an empty database, by row."""
    env = dict(one_thread_env(), ZV_IMPORT_BENCH_RECORDS=str(records),
               ZV_IMPORT_BENCH_KEEP=keep_dir, ZV_BENCH_DIR=scratch)
    out = subprocess.run(
        ["taskset", "-c", str(cpu), binary,
         "--benchmark_filter=(BM_BulkImport|BM_ImportFile)/populated:0/",
         "--benchmark_format=json"],
        env=env, check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        name, _, args = b["name"].partition("/populated:0/")
        mode = "directory" if args.startswith("dir:1") else "memory"
        rates[f"{name} ({mode})"] = b["items_per_second"]
    return rates


def peer_value(tagged):
    """A metadata value of an export line ({"Kind": value}, or "Null") as a
    peer holds it."""
    if tagged == "Null":
        return None
    (_, value), = tagged.items()
    return value  # date-times stay their text; lists stay lists


def read_export(path):
    """(ids, documents, metadatas, vectors) of an export file."""
    import numpy as np
    import orjson
    ids, docs, metas, vecs = [], [], [], []
    with open(path, "rb") as f:
        for line in f:
            r = orjson.loads(line)
            ids.append(r["namespace"] + "/" + r["key"])
            docs.append(r["payload"])
            metas.append({k: peer_value(v) for k, v in r["metadata"].items()})
            vecs.append(r["vector"])
    return ids, docs, metas, np.asarray(vecs, dtype="<f4")


def run_chroma_add(ids, docs, metas, vectors):
    # chromadb refuses None as a metadata value.
    present = [{k: v for k, v in m.items() if v is not None} for m in metas]
    return chroma_add_rate(ids, docs, present, vectors)


def run_lance_add(ids, docs, metas, vectors):
    import pyarrow as pa
    names = list(metas[0])

    def table(at):
        part = slice(at, at + CALL)
        columns = {"id": pa.array(ids[part]), "payload": pa.array(docs[part])}
        for n in names:
            values = [m.get(n) for m in metas[part]]
            # The Null field: a column of nulls, typed.
            columns[n] = pa.array(values, type=pa.string() if all(v is None for v in values) else None)
        columns["vector"] = pa.FixedSizeListArray.from_arrays(pa.array(vectors[part].reshape(-1)),
                                                              vectors.shape[1])
        return pa.table(columns)

    return lance_add_rate(len(ids), table)


def compare_imports(args):
    tmp = tempfile.mkdtemp(prefix="zv_import_peers_", dir=args.dir)
    records = 1000 if args.smoke else args.records
    ours, peers = {}, {}
    try:
        export = os.path.join(tmp, "records.jsonl")
        data = None
        for _ in range(args.rounds):
            for k, v in run_ours_imports(os.path.abspath(args.import_bin), args.cpu, records, tmp,
                                         tmp).items():
                ours.setdefault(k, []).append(v)
            if data is None:
                data = read_export(export)
            peers.setdefault("chromadb add", []).append(run_chroma_add(*data))
            peers.setdefault("lancedb add", []).append(run_lance_add(*data))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    med = {k: statistics.median(v) for k, v in {**ours, **peers}.items()}
    chroma = med["chromadb add"]
    print(f"{records:,} records into an empty store, calls of {CALL} for the peers, one CPU "
          f"({args.cpu}), one thread, median of {args.rounds} interleaved rounds")
    for name in sorted(ours):
        bar = f" (bar {IMPORT_BAR}x)" if name == "BM_BulkImport (memory)" else ""
        print(f"ours, {name}: {med[name]:,.0f} records/s, {med[name] / chroma:.2f}x chromadb{bar}")
    print(f"chromadb add: {chroma:,.0f} records/s")
    print(f"lancedb add (no index): {med['lancedb add']:,.0f} records/s")


def compare_export(args):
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--what", choices=["export", "import", "both"], default="export")
    ap.add_argument("--bin", default="build/rel/bench/sdk_export_bench")
    ap.add_argument("--import-bin", default="build/rel/bench/sdk_import_bench")
    ap.add_argument("--records", type=int, default=20000, help="records of the import rows")
    ap.add_argument("--cpu", type=int, default=6)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=tempfile.gettempdir(),
                    help="where the files go (a disk file system, not tmpfs)")
    ap.add_argument("--smoke", action="store_true", help="1,000 records")
    args = ap.parse_args()
    # Pinned and single-threaded before the peers and NumPy load (here or in
    # the re-run environment): a thread pool sizes itself once, when it loads.
    os.sched_setaffinity(0, {args.cpu})
    os.environ.update(one_thread_env())
    ensure_peers()
    if args.what in ("export", "both"):
        compare_export(args)
    if args.what in ("import", "both"):
        compare_imports(args)


if __name__ == "__main__":
    main()
