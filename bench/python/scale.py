"""One store at 10,000, 100,000 or 1,000,000 records, measured end to end.

Records (fixed seed, generated here): a 200-byte English payload, 5 metadata
fields (topic: one of 20 strings, n: int, score: float, flag: bool, tags:
list of strings) and a 384-d vector drawn from clusters in a low-dimensional
latent space (text embeddings have a low intrinsic dimension). They are
stored by put_batch in batches of 1,000 in a child process, which is killed
with SIGKILL once its last batch returned (no close). Then, each in a fresh
child process pinned to the same CPU:

  - open after the kill: connect to the first answered search, resident and
    peak memory; then a clean close;
  - the folder after that close: bytes per record, and by file kind;
  - clean open: connect to the first answered search, resident and peak
    memory, resident memory by holder (mappings by file kind, anonymous);
  - count() of the namespace and a filtered count beside a filtered listing;
  - vector top 10: QPS and recall@10 against the exact answer;
  - vector top 10 filtered on topic (5% of records): QPS and recall@10
    against the exact filtered answer;
  - keyword top 10 (1-3 words): QPS;
  - the folder again after compact_wal and a close.

Folders are quoted by the lengths of their files and by the disk blocks
those hold (preallocated files are holes until written).

Ingest is quoted as records/s of the first and of the last tenth of the
batches, then for every tenth: records/s and the CPU time a record cost on the
writing thread and on the store's other threads (flushes and compactions of
the key-value engine, the worker pool), and the time the writing thread waited
while another thread or process held the CPU. --ingest-only stops there (any
multiple of 1,000 records). --hnswlib inserts the same vectors, in the same
batches, into hnswlib (M 32, ef_construction 100, cosine, one thread) and
quotes its first and last tenth: how far the graph insert alone slows down as
the index grows. --peer chromadb stores the same records in chromadb (HNSW M
32, ef_construction 100, ef_search 100, cosine; its folder is cached under
~/.cache/ziviror-bench/scale/) and measures its filtered top 10 with a `where`
filter on the same queries; --peer lancedb stores them in lancedb (one `add`
per batch) and quotes its folder and its full-text search. --perf-open N
records a call graph of N clean opens with `perf` and prints the heaviest
functions (the open's steps). --threads 0,1,2,3 searches one client from one
thread and then from one thread per listed CPU (vector, keyword and hybrid
top 10) and quotes the speed-up.

    PYTHONPATH=build/rel/python python3 bench/python/scale.py --records 100000 [--cpu 0]

ZV_BENCH_SMOKE=1: 500 records, 10 queries, no peers, no targets.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SMOKE = os.environ.get("ZV_BENCH_SMOKE") == "1"
HERE = os.path.abspath(__file__)
CACHE = os.path.join(os.path.expanduser("~"), ".cache", "ziviror-bench", "scale")
DIM = 384
LATENT = 48
CLUSTERS = 200
BATCH = 1_000
TOPICS = 20
NS = "scale"
SEED = 20261213

WORDS = (
    "the of and to in is was for on that with as by at from his her it an were are which this be "
    "or has had not but first one their its new after who they have two been also other into all "
    "time more when during only year over most three some world city state house school water "
    "river music team game film book light night garden morning winter summer market village "
    "church station road bridge island mountain forest letter story friend family child people "
    "language history science number group company country region system power field court "
    "paper table window kitchen doctor teacher student engine train letter picture stone silver "
    "green bright quiet early heavy simple young small large ancient modern local public open "
    "built named played wrote found moved called began opened worked carried followed remained"
).split()


PARTITIONS = ("default", "tombstone_storage", "compressed_archive", "tombstones", "namespace_index",
              "payload_index", "text_index", "sparse_index", "internal_metadata", "versions")


def one_thread_env():
    env = {}
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                "RAYON_NUM_THREADS", "ZV_BENCH_THREADS"):
        env[var] = "1"
    return env


def records_arg(text):
    n = int(text)
    if n <= 0 or n % BATCH:
        raise argparse.ArgumentTypeError("a positive multiple of %d" % BATCH)
    return n


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=records_arg, default=10_000,
                    help="10000, 100000 or 1000000; with --ingest-only any multiple of 1000")
    ap.add_argument("--cpu", type=int, default=None, help="pin every process to this CPU")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--keep", help="folder for the store (kept, with a copy as the kill left it "
                    "beside it); default a temporary one")
    ap.add_argument("--reuse", action="store_true", help="skip the ingest when --keep holds a store")
    ap.add_argument("--peer", action="append", default=[], choices=("chromadb", "lancedb"))
    ap.add_argument("--peer-only", action="store_true", help="measure the peers alone")
    ap.add_argument("--perf-open", type=int, default=0, help="clean opens recorded by perf")
    ap.add_argument("--filtered-only", action="store_true",
                    help="after the ingest (or --reuse), time the filtered top 10 alone, query by "
                    "query, for A/B runs of two builds on one store")
    ap.add_argument("--threads", metavar="CPUS",
                    help="comma-separated CPUs: after the queries, one thread and then one thread "
                    "per CPU search one client (vector, keyword, hybrid), pinned to those CPUs")
    ap.add_argument("--ingest-only", action="store_true",
                    help="time the ingest by tenths and stop (the store is not kept)")
    ap.add_argument("--hnswlib", action="store_true",
                    help="also time hnswlib's insert of the same vectors by tenths")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--folder", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.records not in (10_000, 100_000, 1_000_000) and not (args.ingest_only or args.child):
        ap.error("--records other than 10000, 100000 or 1000000 needs --ingest-only")
    return args


ARGS = parse_args()
if ARGS.child == "threads":
    os.sched_setaffinity(0, {int(c) for c in ARGS.threads.split(",")})
elif ARGS.cpu is not None:
    os.environ.update(one_thread_env())
    os.sched_setaffinity(0, {ARGS.cpu})

import numpy as np  # noqa: E402

RECORDS = 500 if SMOKE else ARGS.records
QUERIES = 10 if SMOKE else ARGS.queries
K = 10


# ---------------------------------------------------------------- records

def basis():
    return np.random.default_rng(SEED).standard_normal((LATENT, DIM)).astype(np.float32)


def centres():
    return np.random.default_rng(SEED + 1).standard_normal((CLUSTERS, LATENT)).astype(np.float32) * 2.0


def vectors_of(start, stop, seed_shift=0):
    """Vectors of records [start, stop): every batch has its own seed, so a
    batch is drawn alone, in any process, the same every time."""
    out = np.empty((stop - start, DIM), dtype=np.float32)
    b, c = basis(), centres()
    for at in range(start, stop, BATCH):
        end = min(at + BATCH, stop)
        rng = np.random.default_rng((SEED, seed_shift, at // BATCH))
        picks = rng.integers(0, CLUSTERS, end - at)
        latent = c[picks] + rng.standard_normal((end - at, LATENT), dtype=np.float32)
        out[at - start:end - start] = latent @ b + 0.1 * rng.standard_normal((end - at, DIM),
                                                                              dtype=np.float32)
    return out


def topic_of(i):
    return "topic%02d" % ((i * 7919) % TOPICS)


def batch_rows(at, end, vectors):
    rng = np.random.default_rng((SEED, 2, at // BATCH))
    ranks = rng.zipf(1.4, size=(end - at) * 48) % len(WORDS)
    rows = []
    for j, i in enumerate(range(at, end)):
        words = " ".join(WORDS[r] for r in ranks[j * 48:(j + 1) * 48])
        payload = (words + " " + words)[:200].ljust(200)
        meta = {"topic": topic_of(i), "n": i % 1000, "score": (i % 97) / 97.0,
                "flag": i % 2 == 0, "tags": [WORDS[i % 50], WORDS[(i // 50) % 50]]}
        rows.append({"namespace": NS, "key": "r%d" % i, "payload": payload, "metadata": meta,
                     "vector": vectors[j]})
    return rows


def query_vectors():
    return vectors_of(0, QUERIES, seed_shift=1)


def keyword_queries():
    rng = np.random.default_rng(SEED + 5)
    out = []
    for _ in range(QUERIES):
        n = int(rng.integers(1, 4))
        out.append(" ".join(WORDS[int(r)] for r in rng.integers(20, len(WORDS), n)))
    return out


def exact_answers(queries):
    """The exact cosine top 10, unfiltered and within each query's topic."""
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    topics = np.array([(i * 7919) % TOPICS for i in range(RECORDS)])
    want = np.arange(len(queries)) % TOPICS
    best = [[] for _ in queries]
    best_f = [[] for _ in queries]
    for at in range(0, RECORDS, 50_000):
        end = min(at + 50_000, RECORDS)
        v = vectors_of(at, end)
        v /= np.linalg.norm(v, axis=1, keepdims=True)
        sims = q @ v.T
        for i in range(len(queries)):
            top = np.argpartition(-sims[i], K)[:K]
            best[i] += [(float(sims[i, t]), at + int(t)) for t in top]
            mask = np.nonzero(topics[at:end] == want[i])[0]
            if len(mask):
                s = sims[i, mask]
                kk = min(K, len(mask))
                top = mask[np.argpartition(-s, kk - 1)[:kk]]
                best_f[i] += [(float(sims[i, t]), at + int(t)) for t in top]
    pick = lambda rows: [[i for _, i in sorted(r, reverse=True)[:K]] for r in rows]  # noqa: E731
    return pick(best), pick(best_f)


def recall(found, expected):
    return float(np.mean([len(set(f) & set(e)) / K for f, e in zip(found, expected)]))


# ---------------------------------------------------------------- children

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    # The process's own high-water mark. getrusage's ru_maxrss is not: the
    # kernel carries it across exec from the process that spawned us, so a
    # child of this (large) benchmark process reported its parent's memory
    # whenever that was the larger.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise SystemExit("no VmHWM in /proc/self/status")


def file_kind(name):
    base = os.path.basename(name)
    parts = name.split(os.sep)
    if base.startswith("vstore_L"):
        return "vector store " + base.split(".")[0][len("vstore_"):]
    if base.startswith("vector_index"):
        return "vector index file"
    if ".wal" in base or base.endswith(".wal"):
        return "record log shards"
    if base.endswith(".jnl"):
        return "key-value journal"
    if "keyspaces" in parts:
        at = parts.index("keyspaces")
        if len(parts) > at + 1:
            # Keyspace 0 is the engine's own; the store's partitions follow
            # in the order they are opened.
            n = int(parts[at + 1]) if parts[at + 1].isdigit() else -1
            name = PARTITIONS[n - 1] if 1 <= n <= len(PARTITIONS) else parts[at + 1]
            return "key-value keyspace " + name
    if "archive" in name:
        return "archives"
    return "other"


def resident_by_holder():
    """Resident bytes of this process by what maps them."""
    held = {}
    current = None
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()
            if not head:
                continue
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                path = head[5] if len(head) > 5 else ""
                if path.startswith("/") and ARGS.folder and path.startswith(ARGS.folder):
                    current = "mapped: " + file_kind(path)
                elif path.startswith("/"):
                    current = "mapped: libraries and other files"
                else:
                    current = "anonymous (heap, index, caches)" if path in ("", "[heap]") else path
            elif head[0] == "Rss:" and current:
                held[current] = held.get(current, 0) + int(head[1]) * 1024
    return held


def thread_clocks():
    """Nanoseconds on the CPU of this (the writing) thread and of all the
    others, and nanoseconds this thread was ready to run while another
    thread or process held the CPU."""
    own = others = waited = 0
    me = threading.get_native_id()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                ran, wait, _ = (int(x) for x in f.read().split())
        except (OSError, ValueError):
            continue  # a thread that ended meanwhile
        if int(tid) == me:
            own += ran
            waited += wait
        else:
            others += ran
    return own, others, waited


def tenths_of(times):
    """Batches [(records, seconds)] in ten parts (the last takes the rest)."""
    tenth = max(1, len(times) // 10)
    parts = [times[i * tenth:(i + 1) * tenth] for i in range(9)] + [times[9 * tenth:]]
    return [p for p in parts if p]


def rate(part):
    return sum(n for n, _ in part) / sum(s for _, s in part)


def ingest_summary(times, clocks=None):
    parts = tenths_of(times)
    out = {"first": rate(parts[0]), "last": rate(parts[-1]), "all": rate(times),
           "tenths": [rate(p) for p in parts]}
    if clocks:
        # CPU microseconds a record, between the clocks read at the tenths' edges.
        edges = [0]
        for p in parts:
            edges.append(edges[-1] + len(p))
        cpu = []
        for p, a, b in zip(parts, edges, edges[1:]):
            n = sum(k for k, _ in p)
            cpu.append([(clocks[b][j] - clocks[a][j]) / 1e3 / n for j in range(3)])
        out["cpu"] = cpu
    return out


def child_ingest(folder):
    import dozudaz_id
    db = dozudaz_id.connect(folder)
    times, clocks = [], [thread_clocks()]
    for at in range(0, RECORDS, BATCH):
        end = min(at + BATCH, RECORDS)
        rows = batch_rows(at, end, vectors_of(at, end))
        start = time.perf_counter()
        db.put_batch(rows)
        times.append((end - at, time.perf_counter() - start))
        clocks.append(thread_clocks())
    print(json.dumps(ingest_summary(times, clocks)), flush=True)
    # The parent kills this process now: nothing is closed.
    time.sleep(3600)


def first_search(folder, q):
    import dozudaz_id
    start = time.perf_counter()
    db = dozudaz_id.connect(folder)
    connected = time.perf_counter()
    db.search(NS, q, top_k=K)
    return db, connected - start, time.perf_counter() - start


def child_open(folder):
    q = query_vectors()[0]
    db, connect_s, open_s = first_search(folder, q)
    out = {"connect_s": connect_s, "open_s": open_s, "rss": rss_bytes(), "peak": peak_rss_bytes()}
    db.close()
    print(json.dumps(out), flush=True)


def child_compact(folder):
    import dozudaz_id
    db = dozudaz_id.connect(folder)
    start = time.perf_counter()
    db.compact_wal()
    out = {"compact_s": time.perf_counter() - start}
    db.close()
    print(json.dumps(out), flush=True)


def list_all(db, filters):
    start = time.perf_counter()
    listed, cursor = 0, None
    while True:
        page = db.memory.list(NS, filters=filters, limit=1000, cursor=cursor)
        listed += len(page)
        cursor = page.next_cursor
        if not cursor:
            break
    return listed, time.perf_counter() - start


def timed(calls):
    start = time.perf_counter()
    results = [c() for c in calls]
    return len(calls) / (time.perf_counter() - start), results


def child_queries(folder):
    queries = query_vectors()
    db, connect_s, open_s = first_search(folder, queries[0])
    out = {"connect_s": connect_s, "open_s": open_s, "rss": rss_bytes(), "peak": peak_rss_bytes(),
           "held": resident_by_holder()}
    metrics = db.operational_metrics()
    out["metrics"] = {k: v for k, v in metrics.items()
                      if isinstance(v, (int, float)) and ("bytes" in k or "count" in k)}
    start = time.perf_counter()
    out["count"] = db.count(NS)
    out["count_s"] = time.perf_counter() - start
    topic = {"topic": topic_of(0)}
    start = time.perf_counter()
    out["count_filtered"] = db.count(NS, topic)
    out["count_filtered_s"] = time.perf_counter() - start
    out["list_filtered"], out["list_filtered_s"] = list_all(db, topic)
    # Listing every record decodes each one: the work count() did before it
    # read the stored fields alone.
    out["list_all"], out["list_all_s"] = list_all(db, None)
    key = lambda h: int(h.key[1:])  # noqa: E731
    qps, hits = timed([lambda q=q: db.search(NS, q, top_k=K) for q in queries])
    out["vector_qps"], out["vector_found"] = qps, [[key(h) for h in r] for r in hits]
    qps, hits = timed([lambda i=i, q=q: db.search(NS, q, filters={"topic": "topic%02d" % (i % TOPICS)},
                                                  top_k=K) for i, q in enumerate(queries)])
    out["filtered_qps"], out["filtered_found"] = qps, [[key(h) for h in r] for r in hits]
    texts = keyword_queries()
    qps, _ = timed([lambda t=t: db.search(NS, [], text_query=t, top_k=K) for t in texts])
    out["keyword_qps_cold"] = qps
    qps, _ = timed([lambda t=t: db.search(NS, [], text_query=t, top_k=K) for t in texts])
    out["keyword_qps_warm"] = qps
    db.close()
    print(json.dumps(out), flush=True)


def child_filtered(folder):
    """The filtered top 10 alone: every query timed by itself, after the
    open's first search."""
    queries = query_vectors()
    db, _, _ = first_search(folder, queries[0])
    times, found = [], []
    for i, q in enumerate(queries):
        start = time.perf_counter()
        hits = db.search(NS, q, filters={"topic": "topic%02d" % (i % TOPICS)}, top_k=K)
        times.append(time.perf_counter() - start)
        found.append([int(h.key[1:]) for h in hits])
    db.close()
    print(json.dumps({"times": times, "found": found}), flush=True)


def child_threads(folder):
    """One client searched by 1 thread, then by one thread per CPU of
    --threads, for a fixed time each: vector, keyword and hybrid top 10. The
    interpreter lock is released for the core call, so the speed-up shows
    the core's own locks."""
    import threading
    cpus = len(ARGS.threads.split(","))
    queries, texts = query_vectors(), keyword_queries()
    calls = {
        "vector": lambda i: db.search(NS, queries[i % len(queries)], top_k=K),
        "keyword": lambda i: db.search(NS, [], text_query=texts[i % len(texts)], top_k=K),
        "hybrid": lambda i: db.search(NS, queries[i % len(queries)],
                                      text_query=texts[i % len(texts)], top_k=K),
    }
    db, _, _ = first_search(folder, queries[0])
    seconds = 0.3 if SMOKE else 4.0
    out = {}
    for kind, call in calls.items():
        for _ in range(len(queries)):  # every query once, so both rows start warm
            call(_)
        for n in (1, cpus):
            done = [0] * n
            stop = time.perf_counter() + seconds

            def work(t):
                i = t
                while time.perf_counter() < stop:
                    call(i)
                    i += n
                    done[t] += 1

            threads = [threading.Thread(target=work, args=(t,)) for t in range(n)]
            start = time.perf_counter()
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            out[f"{kind}_{n}"] = sum(done) / (time.perf_counter() - start)
    db.close()
    print(json.dumps(out), flush=True)


def child_chroma(folder):
    import chromadb
    client = chromadb.PersistentClient(path=folder)
    names = [c if isinstance(c, str) else c.name for c in client.list_collections()]
    if "scale" in names and client.get_collection("scale").count() == RECORDS:
        col = client.get_collection("scale")
    else:
        if "scale" in names:
            client.delete_collection("scale")
        col = client.create_collection(
            "scale", metadata={"hnsw:space": "cosine", "hnsw:M": 32, "hnsw:construction_ef": 100,
                               "hnsw:search_ef": 100, "hnsw:num_threads": 1,
                               "hnsw:batch_size": BATCH, "hnsw:sync_threshold": 100_000})
        for at in range(0, RECORDS, BATCH):
            end = min(at + BATCH, RECORDS)
            rows = batch_rows(at, end, vectors_of(at, end))
            metas = [dict(r["metadata"], tags=",".join(r["metadata"]["tags"])) for r in rows]
            col.add(ids=[r["key"] for r in rows], documents=[r["payload"] for r in rows],
                    metadatas=metas, embeddings=[r["vector"].tolist() for r in rows])
    queries = query_vectors()
    start = time.perf_counter()
    found = []
    for i, q in enumerate(queries):
        res = col.query(query_embeddings=[q.tolist()], n_results=K,
                        where={"topic": "topic%02d" % (i % TOPICS)})
        found.append([int(k[1:]) for k in res["ids"][0]])
    qps = len(queries) / (time.perf_counter() - start)
    print(json.dumps({"filtered_qps": qps, "filtered_found": found}), flush=True)


def child_hnswlib(_folder):
    """hnswlib's insert of the same vectors in the same batches: the graph
    alone, at the store's settings."""
    import hnswlib
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=RECORDS, M=32, ef_construction=100, random_seed=SEED % 2**31)
    index.set_num_threads(1)
    times = []
    for at in range(0, RECORDS, BATCH):
        end = min(at + BATCH, RECORDS)
        v = vectors_of(at, end)
        start = time.perf_counter()
        index.add_items(v, np.arange(at, end))
        times.append((end - at, time.perf_counter() - start))
    print(json.dumps(ingest_summary(times)), flush=True)


def child_lance(folder):
    """lancedb: one `add` per batch, then its native full-text index on the
    payload; the folder is measured before and after that index."""
    import lancedb
    shutil.rmtree(folder, ignore_errors=True)
    db = lancedb.connect(folder)
    table = None
    for at in range(0, RECORDS, BATCH):
        end = min(at + BATCH, RECORDS)
        rows = [{"key": r["key"], "payload": r["payload"], **r["metadata"], "vector": r["vector"]}
                for r in batch_rows(at, end, vectors_of(at, end))]
        if table is None:
            table = db.create_table("scale", data=rows)
        else:
            table.add(rows)
    out = {"folder": folder_by_kind(folder)[0]}
    table.create_fts_index("payload", use_tantivy=False)
    out["folder_fts"] = folder_by_kind(folder)[0]
    texts = keyword_queries()
    search = lambda t: table.search(t, query_type="fts").limit(K).to_list()  # noqa: E731
    search(texts[0])
    for name in ("keyword_qps_cold", "keyword_qps_warm"):
        out[name], _ = timed([lambda t=t: search(t) for t in texts])
    print(json.dumps(out), flush=True)


# ---------------------------------------------------------------- parent

def child_cmd(kind, folder):
    cmd = [sys.executable, HERE, "--records", str(ARGS.records), "--queries", str(ARGS.queries),
           "--child", kind, "--folder", folder]
    if ARGS.cpu is not None:
        cmd += ["--cpu", str(ARGS.cpu)]
    if ARGS.threads:
        cmd += ["--threads", ARGS.threads]
    return cmd


def run_child(kind, folder, python=None):
    cmd = child_cmd(kind, folder)
    if python:
        cmd[0] = python
    out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def ingest_and_kill(folder):
    proc = subprocess.Popen(child_cmd("ingest", folder), stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    if not line:
        raise SystemExit("the ingest child failed")
    if ARGS.keep:
        # A copy as the kill left it, for profiling the open that follows.
        shutil.rmtree(folder + ".killed", ignore_errors=True)
        shutil.copytree(folder, folder + ".killed")
    return json.loads(line)


def folder_by_kind(folder, allocated=False):
    """Bytes of the folder's files, in all and by kind: their lengths, or
    with `allocated` the disk blocks they hold (a preallocated file that is
    still a hole holds none)."""
    kinds, total = {}, 0
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            st = os.stat(path)
            size = st.st_blocks * 512 if allocated else st.st_size
            total += size
            kind = file_kind(path)
            kinds[kind] = kinds.get(kind, 0) + size
    return total, kinds


def print_folder(folder, when):
    total, kinds = folder_by_kind(folder)
    held, held_kinds = folder_by_kind(folder, allocated=True)
    print(f"folder {when}: {total / RECORDS / 1e3:.2f} KB per record ({mb(total)}); disk blocks "
          f"held {held / RECORDS / 1e3:.2f} KB per record ({mb(held)})")
    print(f"    {'file kind':<40} {'length':>12} {'share':>7} {'blocks held':>12}")
    for kind, size in sorted(kinds.items(), key=lambda kv: -kv[1]):
        if size:
            print(f"    {kind:<40} {mb(size):>12} {size / total:7.1%} {mb(held_kinds[kind]):>12}")


def print_tenths(ingest):
    print(f"    {'tenth':>5} {'records/s':>10} {'writer us':>10} {'other threads us':>17} "
          f"{'writer waited us':>17}  (a record)")
    for i, r in enumerate(ingest["tenths"]):
        own, others, waited = ingest["cpu"][i] if "cpu" in ingest else (0, 0, 0)
        print(f"    {i + 1:>5} {r:>10,.0f} {own:>10.0f} {others:>17.0f} {waited:>17.0f}")


def mb(n):
    return "%.1f MB" % (n / 1e6)


def perf_open(folder, runs):
    data = os.path.join(tempfile.gettempdir(), "zv_scale_perf.data")
    cmd = ["perf", "record", "-q", "-g", "-o", data, "--"] + child_cmd("open", folder)
    for _ in range(runs):
        subprocess.run(cmd, check=True, capture_output=True)
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                             "--percent-limit", "1.5", "-g", "none"],
                            capture_output=True, text=True).stdout
    print("heaviest functions of a clean open (perf, self time):")
    for line in report.splitlines():
        if line.strip() and not line.startswith("#"):
            print("   ", line.strip()[:140])


def run_peers(truth_f):
    if "lancedb" in ARGS.peer and not SMOKE:
        venv = os.path.join(os.path.dirname(CACHE), "venv", "bin", "python")
        c = run_child("lance", os.path.join(CACHE, f"lance_{RECORDS}"), python=venv)
        print(f"lancedb folder: {c['folder'] / RECORDS / 1e3:.2f} KB per record ({mb(c['folder'])}), "
              f"with its full-text index {c['folder_fts'] / RECORDS / 1e3:.2f} KB per record; "
              f"keyword top 10: {c['keyword_qps_cold']:,.1f} QPS cold, "
              f"{c['keyword_qps_warm']:,.1f} QPS warm", flush=True)
    if "chromadb" in ARGS.peer and not SMOKE:
        venv = os.path.join(os.path.dirname(CACHE), "venv", "bin", "python")
        c = run_child("chroma", os.path.join(CACHE, f"chroma_{RECORDS}"), python=venv)
        print(f"chromadb filtered top 10: {c['filtered_qps']:,.1f} QPS, recall@10 "
              f"{recall(c['filtered_found'], truth_f):.3f}", flush=True)


def main():
    if ARGS.child:
        {"ingest": child_ingest, "open": child_open, "queries": child_queries,
         "compact": child_compact, "filtered": child_filtered, "threads": child_threads,
         "chroma": child_chroma, "lance": child_lance,
         "hnswlib": child_hnswlib}[ARGS.child](ARGS.folder)
        return 0
    os.makedirs(CACHE, exist_ok=True)
    temp = None
    folder = ARGS.keep
    if not folder:
        temp = tempfile.mkdtemp(prefix="zv_scale_")
        folder = os.path.join(temp, "db")
    try:
        print(f"{RECORDS:,} records, {DIM}-d, batches of {BATCH:,}, cpu {ARGS.cpu}, "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
        if ARGS.peer_only:
            run_peers(exact_answers(query_vectors())[1])
            return 0
        if not (ARGS.reuse and os.path.isdir(folder)):
            shutil.rmtree(folder, ignore_errors=True)
            ingest = ingest_and_kill(folder)
            print(f"ingest: {ingest['first']:,.0f} records/s first tenth, {ingest['last']:,.0f} last "
                  f"tenth ({ingest['last'] / ingest['first']:.2f}x), {ingest['all']:,.0f} overall")
            print_tenths(ingest)
            if ARGS.hnswlib and not SMOKE:
                venv = os.path.join(os.path.dirname(CACHE), "venv", "bin", "python")
                h = run_child("hnswlib", folder, python=venv)
                print(f"hnswlib insert alone: {h['first']:,.0f} records/s first tenth, "
                      f"{h['last']:,.0f} last tenth ({h['last'] / h['first']:.2f}x), "
                      f"{h['all']:,.0f} overall")
                print("    records/s by tenth: " + " ".join(f"{r:,.0f}" for r in h["tenths"]))
            if ARGS.ingest_only:
                return 0
            killed = run_child("open", folder)
            print(f"open after kill: connect {killed['connect_s']:.2f} s, first search answered at "
                  f"{killed['open_s']:.2f} s, rss {mb(killed['rss'])}, peak {mb(killed['peak'])}")
        if ARGS.filtered_only:
            f = run_child("filtered", folder)
            print(f"vector top 10 filtered on topic: median {statistics.median(f['times']) * 1e3:.2f} ms "
                  f"a query ({len(f['times'])} queries), mean {statistics.mean(f['times']) * 1e3:.2f} ms, "
                  f"recall@10 {recall(f['found'], exact_answers(query_vectors())[1]):.3f}")
            return 0
        print_folder(folder, "after close")
        clean = run_child("open", folder)
        print(f"clean open: connect {clean['connect_s']:.2f} s, first search answered at "
              f"{clean['open_s']:.2f} s, rss {mb(clean['rss'])}, peak {mb(clean['peak'])}")
        r = run_child("queries", folder)
        print(f"resident after open: {mb(r['rss'])} (raw vectors {mb(RECORDS * DIM * 4)})")
        for holder, size in sorted(r["held"].items(), key=lambda kv: -kv[1])[:8]:
            print(f"    {holder:<34} {mb(size):>12}")
        for name, value in sorted(r["metrics"].items()):
            if value:
                print(f"    metric {name:<27} {value:>14,}")
        print(f"count(): {r['count']:,} in {r['count_s'] * 1e3:.2f} ms; filtered on topic: "
              f"{r['count_filtered']:,} in {r['count_filtered_s'] * 1e3:.2f} ms "
              f"(filtered listing of {r['list_filtered']:,}: {r['list_filtered_s'] * 1e3:.1f} ms; "
              f"listing of all {r['list_all']:,}: {r['list_all_s'] * 1e3:.1f} ms)")
        truth, truth_f = exact_answers(query_vectors())
        print(f"vector top 10: {r['vector_qps']:,.1f} QPS, recall@10 "
              f"{recall(r['vector_found'], truth):.3f}")
        print(f"vector top 10 filtered on topic: {r['filtered_qps']:,.1f} QPS, recall@10 "
              f"{recall(r['filtered_found'], truth_f):.3f}")
        print(f"keyword top 10: {r['keyword_qps_cold']:,.1f} QPS cold, "
              f"{r['keyword_qps_warm']:,.1f} QPS warm")
        if ARGS.threads:
            t = run_child("threads", folder)
            n = len(ARGS.threads.split(","))
            for kind in ("vector", "keyword", "hybrid"):
                one, many = t[f"{kind}_1"], t[f"{kind}_{n}"]
                print(f"{kind} top 10 from threads: 1 thread {one:,.0f} QPS, {n} threads "
                      f"{many:,.0f} QPS ({many / one:.2f}x)")
        compacted = run_child("compact", folder)
        print(f"compact_wal: {compacted['compact_s']:.2f} s")
        print_folder(folder, "after compact_wal and close")
        run_peers(truth_f)
        if ARGS.perf_open and not SMOKE:
            perf_open(folder, ARGS.perf_open)
    finally:
        if temp:
            shutil.rmtree(temp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
