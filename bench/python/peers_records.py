"""Whole records through Python against chromadb and lancedb, same run.

20,000 records (key, 200-byte payload, 5 metadata fields, 384-d vector,
fixed seed; the generator of bench/sdk_put_batch_peers.py, whose vectors and
queries come from one latent-factor model) stored in batches
of 1,000 (ours: put_batch with NumPy rows, and "ours_raw": put_batch_raw of
the same rows as columns), then 500 single-threaded top-10
cosine queries that read key, payload and metadata of every hit; recall@10
against brute force. chromadb: PersistentClient, HNSW with M 32,
ef_construction 100, ef_search 100; lancedb: local folder, exact scan. All on
one file system (a temporary folder). By default the process is pinned to one
CPU with one thread per library (targets: ingest >= 1.5x chromadb, QPS >=
1.5x chromadb at recall@10 >= 0.95 and >= 3x lancedb; the goal of 3x
chromadb's ingest is quoted); --default-threading reports the same without
pinning. A missing peer is skipped with a note. With --cxx-bin (the binary
of bench/sdk_put_batch_bench.cc) the same records also go through
EmbeddedDb::put_batch in C++ on the same CPU, and the Python layer's share
of the put_batch calls is printed (target < 10%); --share-runs N repeats
both sides N times, alternating, and takes the medians (the two sides build
different graphs, so one pair of runs differs by more than the share). With
--hnsw-bin (bench/vector_bench.cc's binary) the vector index alone is built
from the same vectors, one thread, M 32, ef_construction 100, cosine: ours,
hnswlib and chromadb (ids and vectors only), in microseconds per vector.

    PYTHONPATH=build/rel/python python3 bench/python/peers_records.py [--cpu 0] \
        [--cxx-bin build/rel/bench/sdk_put_batch_bench] [--share-runs 5] \
        [--hnsw-bin build/rel/bench/vector_bench]

ZV_BENCH_SMOKE=1: 1,000 records, 50 queries, our side only, no targets.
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

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from sdk_put_batch_peers import make_queries, make_records, one_thread_env, write_records  # noqa: E402
from vector_bench import write_with_truth  # noqa: E402


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--default-threading", action="store_true")
    parser.add_argument("--cxx-bin", help="sdk_put_batch_bench, for the Python layer's share")
    parser.add_argument("--share-runs", type=int, default=1,
                        help="runs of each side for the Python layer's share (medians)")
    parser.add_argument("--hnsw-bin", help="vector_bench, for the vector index built alone")
    return parser.parse_args()


# Pinning happens before NumPy (and the BLAS it loads) is imported: a BLAS
# reads its thread count once, when it loads, and would otherwise keep a
# worker per core spinning on the one pinned CPU beside the engine measured.
ARGS = parse_args()
if not ARGS.default_threading:
    os.environ.update(one_thread_env())
    os.sched_setaffinity(0, {ARGS.cpu})

import numpy as np  # noqa: E402

import dozudaz_id  # noqa: E402

print(f"module: {dozudaz_id.__file__}")

SMOKE = os.environ.get("ZV_BENCH_SMOKE") == "1"
RECORDS = 1_000 if SMOKE else 20_000
QUERIES = 50 if SMOKE else 500
BATCH = 1_000
K = 10


def truth(vectors, queries):
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    return np.argsort(-(q @ unit.T), axis=1)[:, :K]


def recall(found, expected):
    return float(np.mean([len(set(f) & set(e)) / K for f, e in zip(found, expected)]))


# Processor seconds of this process inside our put_batch calls (the dicts
# are built outside them): unlike wall time, little moved by other load.
PUT_BATCH_SECONDS = [0.0]


def ingest_ours(db, recs, vectors):
    """Stores the records; returns the processor seconds of the put_batch calls."""
    seconds = 0.0
    for at in range(0, len(recs), BATCH):
        batch = [{"namespace": "bench", "key": k, "payload": p, "metadata": m,
                  "vector": vectors[at + j]} for j, (k, p, m) in enumerate(recs[at:at + BATCH])]
        call = time.process_time()
        db.put_batch(batch)
        seconds += time.process_time() - call
    return seconds


PUT_BATCH_RAW_SECONDS = [0.0]


def ingest_ours_raw(db, recs, vectors):
    """The same records as columns through put_batch_raw; returns the
    processor seconds of its calls."""
    seconds = 0.0
    for at in range(0, len(recs), BATCH):
        part = recs[at:at + BATCH]
        keys, payloads, metas = [r[0] for r in part], [r[1] for r in part], [r[2] for r in part]
        call = time.process_time()
        db.put_batch_raw(vectors[at:at + len(part)], keys, payloads, metas, ["bench"] * len(part))
        seconds += time.process_time() - call
    return seconds


def run_ours(folder, recs, vectors, queries, raw=False):
    with dozudaz_id.connect(os.path.join(folder, "ours_raw" if raw else "ours")) as db:
        start = time.perf_counter()
        if raw:
            PUT_BATCH_RAW_SECONDS[0] += ingest_ours_raw(db, recs, vectors)
        else:
            PUT_BATCH_SECONDS[0] += ingest_ours(db, recs, vectors)
        ingest = len(recs) / (time.perf_counter() - start)
        found = []
        start = time.perf_counter()
        for q in queries:
            hits = db.search("bench", q, top_k=K)
            found.append([int(h.key[1:]) for h in hits if (h.payload, h.metadata)])
        qps = len(queries) / (time.perf_counter() - start)
    return ingest, qps, found


def cxx_put_batch_seconds(folder, recs, vectors):
    """Processor seconds of the same calls through EmbeddedDb::put_batch in
    C++, directory mode on the key-value engine, pinned as this process is."""
    path = os.path.join(folder, "records.txt")
    write_records(path, recs, vectors)
    cmd = [os.path.abspath(ARGS.cxx_bin), "--benchmark_filter=^BM_PeerIngest/memory:0",
           "--benchmark_format=json"]
    env = dict(os.environ, ZV_PUT_BATCH_RECORDS=path)
    if not ARGS.default_threading:
        env.update(one_thread_env())
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    return bench["cpu_time"] / 1e3, bench


def run_chroma(folder, recs, vectors, queries):
    import chromadb
    client = chromadb.PersistentClient(path=os.path.join(folder, "chroma"))
    col = client.create_collection("bench", metadata={
        "hnsw:space": "cosine", "hnsw:M": 32, "hnsw:construction_ef": 100, "hnsw:search_ef": 100,
        "hnsw:num_threads": 1, "hnsw:batch_size": BATCH})
    start = time.perf_counter()
    for at in range(0, len(recs), BATCH):
        part = recs[at:at + BATCH]
        col.add(ids=[r[0] for r in part], documents=[r[1] for r in part],
                metadatas=[r[2] for r in part], embeddings=vectors[at:at + BATCH])
    ingest = len(recs) / (time.perf_counter() - start)
    found = []
    start = time.perf_counter()
    for q in queries:
        res = col.query(query_embeddings=[q], n_results=K, include=["documents", "metadatas"])
        found.append([int(i[1:]) for i in res["ids"][0]])
    return ingest, len(queries) / (time.perf_counter() - start), found


def run_lance(folder, recs, vectors, queries):
    import lancedb
    db = lancedb.connect(os.path.join(folder, "lance"))
    table = None
    start = time.perf_counter()
    for at in range(0, len(recs), BATCH):
        rows = [{"id": k, "payload": p, **m, "vector": vectors[at + j]}
                for j, (k, p, m) in enumerate(recs[at:at + BATCH])]
        table = db.create_table("bench", data=rows) if table is None else table
        if at:
            table.add(rows)
    ingest = len(recs) / (time.perf_counter() - start)
    found = []
    start = time.perf_counter()
    for q in queries:
        rows = table.search(q).metric("cosine").limit(K).to_list()
        found.append([int(r["id"][1:]) for r in rows if (r["payload"], r["category"])])
    return ingest, len(queries) / (time.perf_counter() - start), found


def hnsw_build_alone(folder, vectors, queries):
    """The vector index alone over the same vectors, one thread, M 32,
    ef_construction 100, cosine: ours (bench/vector_bench.cc), hnswlib and
    chromadb (ids and vectors only, so its figure still holds its storage)."""
    files = [os.path.join(folder, f) for f in ("base.bin", "queries.bin", "truth.bin")]
    write_with_truth(files, vectors, queries)
    out = subprocess.run([os.path.abspath(ARGS.hnsw_bin), "run", "--base", files[0], "--queries",
                          files[1], "--truth", files[2], "--metric", "cosine", "--threads", "1",
                          "--ef", "100", "--repeat", "1"], check=True, capture_output=True,
                         text=True).stdout
    head = json.loads(out.splitlines()[0])
    per = 1e6 / len(vectors)
    line = f"vector index alone, processor us/vector: ours {head['build_cpu_seconds'] * per:.0f}"
    try:
        import hnswlib
        index = hnswlib.Index(space="cosine", dim=vectors.shape[1])
        index.init_index(max_elements=len(vectors), ef_construction=100, M=32, random_seed=100)
        index.set_num_threads(1)
        start = time.process_time()
        index.add_items(vectors, np.arange(len(vectors)))
        line += f", hnswlib {(time.process_time() - start) * per:.0f}"
    except ImportError:
        line += ", hnswlib skipped"
    try:
        import chromadb
        client = chromadb.PersistentClient(path=os.path.join(folder, "chroma_alone"))
        col = client.create_collection("alone", metadata={
            "hnsw:space": "cosine", "hnsw:M": 32, "hnsw:construction_ef": 100,
            "hnsw:search_ef": 100, "hnsw:num_threads": 1, "hnsw:batch_size": BATCH})
        start = time.process_time()
        for at in range(0, len(vectors), BATCH):
            col.add(ids=["r%d" % i for i in range(at, min(len(vectors), at + BATCH))],
                    embeddings=vectors[at:at + BATCH])
        line += f", chromadb {(time.process_time() - start) * per:.0f}"
    except ImportError:
        line += ", chromadb skipped"
    print(line)


def main():
    pinned = not ARGS.default_threading
    recs, vectors = make_records(RECORDS)
    queries = make_queries(QUERIES)
    expected = truth(vectors, queries)
    engines = [("ours", run_ours), ("ours_raw", lambda *a: run_ours(*a, raw=True))] + ([] if SMOKE else [("chromadb", run_chroma), ("lancedb", run_lance)])
    results = {}
    folder = tempfile.mkdtemp(prefix="zv_peers_records_")
    try:
        for name, fn in engines:
            try:
                ingest, qps, found = fn(folder, recs, vectors, queries)
            except ImportError as e:
                print(f"{name}: skipped ({e})")
                continue
            results[name] = (ingest, qps, recall(found, expected))
            print(f"{name:>9}: ingest {ingest:10,.0f} records/s ({1e6 / ingest:5.0f} us/record)  "
                  f"query {qps:8,.1f} QPS  recall@10 {results[name][2]:.3f}")
        if ARGS.cxx_bin and "ours" in results:
            cxx, bench = cxx_put_batch_seconds(folder, recs, vectors)
            pys, cxxs = [PUT_BATCH_SECONDS[0]], [cxx]
            for run in range(1, ARGS.share_runs):
                store = os.path.join(folder, "share%d" % run)
                with dozudaz_id.connect(store) as db:
                    pys.append(ingest_ours(db, recs, vectors))
                shutil.rmtree(store, ignore_errors=True)
                cxxs.append(cxx_put_batch_seconds(folder, recs, vectors)[0])
            if len(pys) > 1:
                print("put_batch processor us/record per run: Python "
                      + " ".join(f"{x * 1e6 / len(recs):.0f}" for x in pys) + " | C++ "
                      + " ".join(f"{x * 1e6 / len(recs):.0f}" for x in cxxs))
            py, cxx = statistics.median(pys), statistics.median(cxxs)
            stages = "  ".join(f"{k[:-11]} {bench[k]:.0f}" for k in
                               ("prepare_us_per_rec", "insert_us_per_rec", "history_us_per_rec",
                                "index_us_per_rec", "rebuild_us_per_rec") if k in bench)
            print(f"put_batch calls, processor time: Python {py * 1e6 / len(recs):.0f} us/record, "
                  f"C++ {cxx * 1e6 / len(recs):.0f} us/record (C++ wall us/record by stage: {stages})")
            print(f"Python layer's share of put_batch: {100 * (py - cxx) / py:.1f}% (target < 10%; "
                  f"medians of {len(pys)} run(s) per side)")
            if "ours_raw" in results:
                raw = PUT_BATCH_RAW_SECONDS[0]
                print(f"put_batch_raw calls, processor time: {raw * 1e6 / len(recs):.0f} us/record, "
                      f"{raw / cxxs[0]:.2f}x the first C++ run (target <= 1.15x)")
        if ARGS.hnsw_bin and not SMOKE:
            hnsw_build_alone(folder, vectors, queries)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    if SMOKE or not pinned or "ours" not in results:
        print("targets not judged (smoke run, default threading, or our side missing)")
        return 0
    ours, misses = results["ours"], 0
    if "chromadb" in results:
        c = results["chromadb"]
        for label, ratio, bar in (("ingest", ours[0] / c[0], 1.5), ("query", ours[1] / c[1], 1.5)):
            ok = ratio >= bar and (label == "ingest" or ours[2] >= 0.95)
            misses += not ok
            print(f"{label} vs chromadb: {ratio:.2f}x (target >= {bar}x): {'met' if ok else 'MISSED'}")
        print(f"ingest vs chromadb against the goal of 3x: {ours[0] / c[0]:.2f}x")
        if "ours_raw" in results:
            ratio = results["ours_raw"][0] / c[0]
            misses += ratio < 1.5
            print(f"put_batch_raw ingest vs chromadb: {ratio:.2f}x (target >= 1.5x): "
                  f"{'met' if ratio >= 1.5 else 'MISSED'}")
    if "lancedb" in results:
        ratio = ours[1] / results["lancedb"][1]
        misses += ratio < 3.0
        print(f"query vs lancedb exact scan: {ratio:.2f}x (target >= 3x): {'met' if ratio >= 3.0 else 'MISSED'}")
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
