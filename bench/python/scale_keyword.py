"""Keyword top 10 on scale.py's records without their vectors: the same
payloads, metadata, keys and 1-3 word queries, stored by put_batch in
batches of 1,000 and closed. Then each pass runs in a fresh process pinned
to --cpu: connect, one pass over the queries (cold: nothing held yet), a
second pass (warm). Quoted: QPS and the median query of each pass.

--base-path names the PYTHONPATH of a second build, run alternately with
this one on the same folder, each going first in every other run: the figures
of each are medians over --runs interleaved runs.

    PYTHONPATH=build/rel/python python3 bench/python/scale_keyword.py \\
        --records 1000000 --keep /tmp/kw1m --cpu 5 --runs 5 [--base-path OLD/python]

ZV_BENCH_SMOKE=1: scale.py's smoke sizes, one run.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.abspath(__file__)
SMOKE = os.environ.get("ZV_BENCH_SMOKE") == "1"

ap = argparse.ArgumentParser()
ap.add_argument("--records", type=int, default=10_000, choices=(10_000, 100_000, 1_000_000))
ap.add_argument("--queries", type=int, default=200)
ap.add_argument("--cpu", type=int, default=None)
ap.add_argument("--keep", help="folder for the store, reused when it holds one (of --records records)")
ap.add_argument("--runs", type=int, default=1)
ap.add_argument("--base-path", help="PYTHONPATH of a second build measured alternately")
ap.add_argument("--child", help=argparse.SUPPRESS)
args = ap.parse_args()

# scale.py reads its sizes from the command line when it is imported.
sys.argv = [sys.argv[0], "--records", str(args.records), "--queries", str(args.queries)]
if args.cpu is not None:
    sys.argv += ["--cpu", str(args.cpu)]
sys.path.insert(0, os.path.dirname(HERE))
import scale  # noqa: E402


def child_ingest(folder):
    import dozudaz_id
    db = dozudaz_id.connect(folder)
    start = time.perf_counter()
    for at in range(0, scale.RECORDS, scale.BATCH):
        end = min(at + scale.BATCH, scale.RECORDS)
        rows = scale.batch_rows(at, end, [None] * (end - at))
        for row in rows:
            del row["vector"]
        db.put_batch(rows)
    out = {"ingest_s": time.perf_counter() - start}
    db.close()
    print(json.dumps(out), flush=True)


def child_queries(folder):
    import dozudaz_id
    db = dozudaz_id.connect(folder)
    texts = scale.keyword_queries()
    out = {}
    for name in ("cold", "warm"):
        times = []
        for t in texts:
            start = time.perf_counter()
            db.search(scale.NS, [], text_query=t, top_k=scale.K)
            times.append(time.perf_counter() - start)
        out[name + "_qps"] = len(times) / sum(times)
        out[name + "_median_ms"] = statistics.median(times) * 1e3
    out["count"] = db.memory.count(scale.NS)
    db.close()
    print(json.dumps(out), flush=True)


def run_child(kind, folder, path=None):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    cmd = [sys.executable, HERE, "--records", str(args.records), "--queries", str(args.queries),
           "--child", kind, "--keep", folder]
    if args.cpu is not None:
        cmd += ["--cpu", str(args.cpu)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def measure(folder):
    if not os.path.isdir(folder):
        ingest = run_child("ingest", folder)
        print(f"{scale.RECORDS:,} records stored in {ingest['ingest_s']:.1f} s", flush=True)
    builds = [("new", None)] + ([("base", args.base_path)] if args.base_path else [])
    runs = 1 if SMOKE else args.runs
    got = {name: [] for name, _ in builds}
    for run in range(runs):
        # Each build goes first in every other run, so that what the first
        # run of a round leaves behind (page cache, the other process's
        # memory given back) weighs on both alike.
        for name, path in (builds if run % 2 == 0 else builds[::-1]):
            got[name].append(run_child("queries", folder, path))
            held = got[name][-1]["count"]
            if held != scale.RECORDS:
                # A kept store of another size would be measured and
                # labelled with the size asked for.
                sys.exit(f"{folder} holds {held:,} records, not {scale.RECORDS:,}: "
                         "give each size a --keep folder of its own")
    for name, _ in builds:
        rows = got[name]
        med = lambda k: statistics.median(r[k] for r in rows)  # noqa: E731
        print(f"{name}: keyword top 10 at {scale.RECORDS:,}, {scale.QUERIES} queries, "
              f"medians of {runs} runs: cold {med('cold_qps'):,.1f} QPS "
              f"({med('cold_median_ms'):.2f} ms median query), warm {med('warm_qps'):,.1f} QPS "
              f"({med('warm_median_ms'):.2f} ms)", flush=True)


def main():
    if args.child:
        {"ingest": child_ingest, "queries": child_queries}[args.child](args.keep)
    elif args.keep:
        measure(args.keep)
    else:
        with tempfile.TemporaryDirectory(prefix="zv_scale_kw_") as temp:
            measure(os.path.join(temp, "db"))
    return 0


sys.exit(main())
