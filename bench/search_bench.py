#!/usr/bin/env python3
"""Keyword search benchmark: our keyword stage and SQLite FTS5 (both inside
search_keyword_bench) beside bm25s and tantivy, on the same documents and
queries, one thread, top 10, words OR-ed, no stemming or stop words.

Hybrid search on the same corpus (search_hybrid_bench): every document and
query gets a 256-dim vector by signed feature hashing of its words (fixed
seed, L2-normalised). Ours runs the driver with a text and a vector, top 10,
each stage asked for 40 (the dense stage's index for 400), on 1 and 8
threads. Peers are composite pipelines in Python with the same counts: the
keyword top 40 of FTS5, bm25s or tantivy and the hnswlib top 400 (M 32,
ef_construction 100, ef 400) cut to 40, fused by RRF (k 60) in numpy, top
10. lancedb's own hybrid query (its full-text index, an exact vector scan,
its RRF reranker, each side fetching 40) is recorded beside them, without a
target, where lancedb is installed. Checked: our fused top 10 equals a numpy
RRF over our own two stage lists, exactly.

The corpus is the English of this Python's standard library: module
docstrings, comment blocks and the pydoc_data reference topics, cut into
documents of 50 to 300 words (fixed seed), plus a tenfold copy under other
keys; 1,000 queries of 1 to 3 plain words drawn from the documents. Keys are
zero-padded document numbers, so key order is every side's order on ties.
Corpora are cached under ~/.cache/ziviror-bench/keyword (never in the
repository); bm25s and tantivy come from PyPI into the benchmark environment
beside the cache.

Prints one Markdown table per corpus: QPS, p50, p99, build time, hits per
query and top-10 overlap with ours, and our QPS over each peer's. Ours runs
over the memory backend and again over the key-value engine (same top 10).

Usage: bench/search_bench.py [--bin build/dev/bench/search_keyword_bench]
                             [--hybrid-bin build/dev/bench/search_hybrid_bench]
"""
import argparse
import ast
import io
import json
import os
import random
import re
import statistics
import subprocess
import sys
import sysconfig
import time
import tokenize

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "ziviror-bench")
VENV = os.path.join(CACHE, "venv")
DIR = os.path.join(CACHE, "keyword")
WORD = re.compile(r"[a-z0-9]+")
SEED = 20261211


def ensure_peers():
    """Re-runs this script inside the benchmark's own environment."""
    try:
        import bm25s  # noqa: F401
        import hnswlib  # noqa: F401
        import tantivy  # noqa: F401
        return
    except ImportError:
        pass
    py = os.path.join(VENV, "bin", "python")
    if os.path.realpath(sys.prefix) == os.path.realpath(VENV):
        raise SystemExit("bm25s or tantivy failed to install")
    if not os.path.exists(py):
        os.makedirs(CACHE, exist_ok=True)
        subprocess.check_call([sys.executable, "-m", "venv", "--system-site-packages", VENV])
    subprocess.check_call([py, "-m", "pip", "install", "-q", "bm25s==0.2.6", "tantivy==0.22.0", "hnswlib==0.8.0",
                           "numpy"])
    os.execv(py, [py] + sys.argv)


def stdlib_texts():
    """Docstrings, comment blocks and reference topics of the standard library."""
    root = sysconfig.get_paths()["stdlib"]
    texts = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "test", "tests", "idlelib"))
        for name in sorted(filenames):
            if not name.endswith(".py"):
                continue
            try:
                with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                    src = f.read()
                tree = ast.parse(src)
            except (SyntaxError, UnicodeDecodeError, ValueError):
                continue
            doc = ast.get_docstring(tree)
            if doc:
                texts.append(doc)
            block = []
            try:
                for tok in tokenize.generate_tokens(io.StringIO(src).readline):
                    if tok.type == tokenize.COMMENT:
                        block.append(tok.string.lstrip("#").strip())
                    elif tok.type not in (tokenize.NL, tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT):
                        if len(block) > 1:
                            texts.append(" ".join(block))
                        block = []
            except (tokenize.TokenError, IndentationError, SyntaxError):
                pass
    try:
        from pydoc_data import topics
        texts.extend(topics.topics[k] for k in sorted(topics.topics))
    except ImportError:
        pass
    return texts


def build_corpus():
    """(documents, queries), cached."""
    os.makedirs(DIR, exist_ok=True)
    docs_path = os.path.join(DIR, "docs.txt")
    queries_path = os.path.join(DIR, "queries.txt")
    if not (os.path.exists(docs_path) and os.path.exists(queries_path)):
        rng = random.Random(SEED)
        words = []
        for t in stdlib_texts():
            words.extend(w for w in t.split() if w.isascii())
        docs = []
        i = 0
        while i < len(words):
            n = rng.randint(50, 300)
            chunk = words[i:i + n]
            i += n
            if len(chunk) >= 50:
                docs.append(" ".join(chunk))
        queries = []
        while len(queries) < 1000:
            toks = WORD.findall(rng.choice(docs).lower())
            if not toks:
                continue
            k = rng.randint(1, 3)
            start = rng.randrange(len(toks))
            queries.append(" ".join(rng.choice(toks) for _ in range(k)) if k > 1 else toks[start])
        with open(docs_path, "w", encoding="ascii") as f:
            f.writelines(d + "\n" for d in docs)
        with open(queries_path, "w", encoding="ascii") as f:
            f.writelines(q + "\n" for q in queries)
    return read_lines(docs_path), read_lines(queries_path)


def read_lines(path):
    with open(path, encoding="ascii") as f:
        return [line.rstrip("\n") for line in f]


def write_lines(path, lines):
    if not os.path.exists(path):
        with open(path, "w", encoding="ascii") as f:
            f.writelines(x + "\n" for x in lines)


def key_of(i):
    return "%08d" % i


def run_ours(binary, docs_path, queries_path):
    out_path = docs_path + ".ours"
    env = dict(os.environ, ZV_KEYWORD_DOCS=docs_path, ZV_KEYWORD_QUERIES=queries_path, ZV_KEYWORD_OUT=out_path)
    res = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=1"], env=env,
                         check=True, capture_output=True, text=True)
    rows = {b["name"].split("/")[0]: b for b in json.loads(res.stdout)["benchmarks"]}
    with open(out_path, encoding="ascii") as f:
        tops = [line.split() for line in f]
    return rows, tops


def timed(queries, fn):
    lat = []
    hits = 0
    tops = []
    for q in queries:
        t0 = time.perf_counter()
        keys = fn(q)
        lat.append((time.perf_counter() - t0) * 1e6)
        hits += len(keys)
        tops.append(keys)
    total = sum(lat) / 1e6
    lat.sort()
    return {"qps": len(queries) / total, "p50": lat[len(lat) // 2], "p99": lat[int(len(lat) * 0.99)],
            "hits": hits / len(queries), "tops": tops}


def bm25s_searcher(docs):
    """bm25s over the documents: top(query, k) gives the keys of the best k."""
    import bm25s
    retriever = bm25s.BM25(k1=1.2, b=0.75, method="lucene", idf_method="lucene")
    retriever.index(bm25s.tokenize([" ".join(WORD.findall(d.lower())) for d in docs], stopwords=None,
                                   stemmer=None, token_pattern=r"(?u)\b\w+\b", show_progress=False),
                    show_progress=False)

    def top(q, k):
        toks = bm25s.tokenize([" ".join(WORD.findall(q.lower()))], stopwords=None, stemmer=None,
                              token_pattern=r"(?u)\b\w+\b", show_progress=False)
        ids, scores = retriever.retrieve(toks, k=min(k, len(docs)), n_threads=1, show_progress=False)
        return [key_of(int(i)) for i, s in zip(ids[0], scores[0]) if s > 0]

    return top


def tantivy_searcher(docs, with_text=False):
    """tantivy over the documents (default tokenizer, words OR-ed, the body
    stored): top(query, k) gives the keys of its best k, or (key, text) pairs
    read from the stored body `with_text`."""
    import tantivy
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("body", stored=True)
    sb.add_integer_field("id", stored=True, fast=True)
    index = tantivy.Index(sb.build())
    writer = index.writer(num_threads=1)
    for i, d in enumerate(docs):
        writer.add_document(tantivy.Document(body=d, id=i))
    writer.commit()
    index.reload()
    searcher = index.searcher()

    def top(q, k):
        words = WORD.findall(q.lower())
        query = index.parse_query(" OR ".join('"%s"' % w for w in words), ["body"])
        if not with_text:
            return [key_of(searcher.doc(a)["id"][0]) for _, a in searcher.search(query, k).hits]
        out = []
        for _, a in searcher.search(query, k).hits:
            doc = searcher.doc(a)
            out.append((key_of(doc["id"][0]), doc["body"][0]))
        return out

    return top


def run_peer(make, docs, queries):
    t0 = time.perf_counter()
    top = make(docs)
    build = time.perf_counter() - t0
    r = timed(queries, lambda q: top(q, 10))
    r["build"] = build
    return r


def overlap(a_tops, b_tops):
    total = 0.0
    for a, b in zip(a_tops, b_tops):
        if not a and not b:
            total += 1
            continue
        total += len(set(a) & set(b)) / max(len(a), len(b))
    return total / len(a_tops)

DIM = 256
RRF_K = 60
STAGE_COUNT = 40
INDEX_COUNT = 400


def hashed_vectors(texts, dim=DIM):
    """Signed feature hashing of each text's words into `dim` floats, L2-normalised."""
    import zlib
    import numpy as np
    out = np.zeros((len(texts), dim), dtype=np.float32)
    seed = SEED.to_bytes(8, "little")
    cache = {}
    for row, t in enumerate(texts):
        for w in WORD.findall(t.lower()):
            h = cache.get(w)
            if h is None:
                h = cache[w] = zlib.crc32(seed + w.encode("ascii"))
            out[row, h % dim] += 1.0 if (h >> 31) & 1 else -1.0
    norms = np.linalg.norm(out, axis=1)
    norms[norms == 0] = 1.0
    return (out / norms[:, None]).astype(np.float32)


def rrf_top(lists, limit=10):
    """Reciprocal rank fusion in f32 (1 / (60 + rank), ranks from 1), ties by key."""
    import numpy as np
    scores = {}
    for keys in lists:
        for i, key in enumerate(keys):
            c = np.float32(1.0) / ((np.float32(i) + np.float32(RRF_K)) + np.float32(1.0))
            scores[key] = np.float32(scores[key] + c) if key in scores else c
    return [k for k, _ in sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))[:limit]]


def run_ours_hybrid(binary, dpath, qpath, vpath):
    out_path = vpath + ".ours"
    env = dict(os.environ, ZV_HYBRID_DOCS_FILE=dpath, ZV_HYBRID_QUERIES_FILE=qpath, ZV_HYBRID_VECTORS=vpath,
               ZV_HYBRID_OUT=out_path)
    res = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=1"], env=env,
                         check=True, capture_output=True, text=True)
    rows = {b["name"]: b for b in json.loads(res.stdout)["benchmarks"]}
    lists = []
    with open(out_path, encoding="ascii") as f:
        for line in f:
            fused, kw, dense = line.rstrip("\n").split("\t")
            lists.append((fused.split(), kw.split(), dense.split()))
    return rows, lists


def composite(name, keyword_top, index, qvecs, queries):
    """A peer pipeline: keyword top 40, hnswlib top 400 cut to 40, numpy RRF, top 10."""
    lat = []
    tops = []
    for q, text in enumerate(queries):
        t0 = time.perf_counter()
        kw = keyword_top(text)
        labels, _ = index.knn_query(qvecs[q:q + 1], k=INDEX_COUNT)
        dense = [key_of(int(i)) for i in labels[0][:STAGE_COUNT]]
        top = rrf_top([kw, dense])
        lat.append((time.perf_counter() - t0) * 1e6)
        tops.append(top)
    total = sum(lat) / 1e6
    lat.sort()
    return {"name": name, "qps": len(queries) / total, "p50": lat[len(lat) // 2], "tops": tops}


def lancedb_hybrid(docs, dvecs, qvecs, queries):
    """lancedb's own hybrid query (its full-text index and an exact vector
    scan, fused by its RRF reranker, k 60), each side fetching 40, top 10;
    None with a note when lancedb is missing."""
    try:
        import lancedb
        import pyarrow as pa
        from lancedb.rerankers import RRFReranker
    except ImportError:
        print("(lancedb not installed: its hybrid query is skipped)")
        return None
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="zv-lancedb-")
    try:
        db = lancedb.connect(folder)
        table = db.create_table("docs", data=pa.table({
            "id": pa.array(range(len(docs)), pa.int64()), "body": docs,
            "vector": pa.FixedSizeListArray.from_arrays(pa.array(dvecs.ravel()), DIM)}))
        table.create_fts_index("body", use_tantivy=False)
        reranker = RRFReranker(K=RRF_K)
        lat = []
        tops = []
        for q, text in enumerate(queries):
            t0 = time.perf_counter()
            rows = (table.search(query_type="hybrid").vector(qvecs[q]).text(text).rerank(reranker)
                    .limit(STAGE_COUNT).select(["id"]).to_list())
            top = [key_of(int(r["id"])) for r in rows[:10]]
            lat.append((time.perf_counter() - t0) * 1e6)
            tops.append(top)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    lat.sort()
    return {"name": "lancedb hybrid, RRF reranker", "qps": len(queries) / (sum(lat) / 1e6),
            "p50": lat[len(lat) // 2], "tops": tops}


def hybrid(binary, name, docs, queries, dpath, qpath):
    import hnswlib
    import numpy as np
    import sqlite3
    vpath = os.path.join(DIR, "vectors-%d.f32" % len(docs))
    if not os.path.exists(vpath):
        vecs = np.concatenate([hashed_vectors(docs), hashed_vectors(queries)])
        vecs.tofile(vpath)
    vecs = np.fromfile(vpath, dtype=np.float32).reshape(-1, DIM)
    dvecs, qvecs = vecs[:len(docs)], vecs[len(docs):]
    rows, lists = run_ours_hybrid(binary, dpath, qpath, vpath)

    mismatches = sum(1 for fused, kw, dense in lists if rrf_top([kw, dense]) != fused)

    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=len(docs), M=32, ef_construction=100, random_seed=SEED % 1000)
    index.add_items(dvecs, np.arange(len(docs)), num_threads=1)
    index.set_ef(INDEX_COUNT)
    index.set_num_threads(1)

    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='ascii')")
    db.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)", ((i, d) for i, d in enumerate(docs)))

    def fts_top(text):
        words = WORD.findall(text.lower())
        match = " OR ".join('"%s"' % w for w in words)
        return [key_of(r[0]) for r in db.execute(
            "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t), rowid LIMIT %d" % STAGE_COUNT, (match,))]

    bm25s_top = bm25s_searcher(docs)
    tantivy_top = tantivy_searcher(docs)

    peers = [composite("FTS5 + hnswlib", fts_top, index, qvecs, queries),
             composite("bm25s + hnswlib", lambda q: bm25s_top(q, STAGE_COUNT), index, qvecs, queries),
             composite("tantivy + hnswlib", lambda q: tantivy_top(q, STAGE_COUNT), index, qvecs, queries)]
    lance = lancedb_hybrid(docs, dvecs, qvecs, queries)
    hyb = {b.split("threads:")[1]: rows[b] for b in rows if b.startswith("BM_DriverHybrid/")}
    one = hyb["1"]["qps"]
    eight = hyb["8"]["qps"]
    ours_tops = [fused for fused, _, _ in lists]
    print("\n### hybrid, %s: %d documents, %d queries\n" % (name, len(docs), len(queries)))
    print("| side | QPS | us per query (p50; ours: mean) | top-10 overlap with ours | ours / side |")
    print("|---|---|---|---|---|")
    print("| ours, 1 thread | %.0f | %.0f | 1.000 | 1.00 |" % (
        one, hyb["1"]["real_time"]))
    for p in peers:
        print("| %s | %.0f | %.0f | %.3f | %.2f |" % (p["name"], p["qps"], p["p50"], overlap(ours_tops, p["tops"]),
                                                    one / p["qps"]))
    if lance is not None:
        print("| %s (recorded, no target) | %.0f | %.0f | %.3f | %.2f |" % (
            lance["name"], lance["qps"], lance["p50"], overlap(ours_tops, lance["tops"]), one / lance["qps"]))
    print("\nours on 8 threads: %.0f QPS, %.2fx one thread (load: %s)" % (
        eight, eight / one, " ".join("%.1f" % x for x in os.getloadavg())))
    print("\ntargets, ours / side in this run:")
    for p, want in zip(peers, (1.0, 1.0, 0.5)):
        got = one / p["qps"]
        print("- %s: %.2fx (at least %.1fx: %s)" % (p["name"], got, want, "met" if got >= want else "NOT met"))
    print("- 8 threads / 1 thread: %.2fx (at least 3x on 8 cores: %s)" % (
        eight / one, "met" if eight / one >= 3 else "NOT met"))
    for route in ("Keyword", "Dense"):
        r = next(rows[b] for b in rows if b.startswith("BM_Overhead%s/" % route))
        got = r["driver_over_stage"]
        print("- driver / bare stage, %s only (same queries, alternating in one loop; median of %d rounds, "
              "%.3f-%.3f): %.3fx (%.0f us / %.0f us; at most 1.1x: %s)" % (
                  route.lower(), r["rounds"], r["round_ratio_min"], r["round_ratio_max"], got, r["driver_us"],
                  r["stage_us"], "met" if got <= 1.1 else "NOT met"))
    check = next(rows[b] for b in rows if b.startswith("BM_OverheadSelfCheck/"))
    print("  (the same loop with the keyword stage on both sides reads %.3fx, rounds %.3f-%.3f: the margin of "
          "those two figures)" % (check["driver_over_stage"], check["round_ratio_min"], check["round_ratio_max"]))
    print("fusion check: %d of %d queries differ from a numpy RRF over our stage lists" % (mismatches, len(lists)))


# --- The stored-text runner: Client.search beside the peers, one process ---

NS = "bench"
PASSAGES = 50_000
PASSAGE_DIM = 384
SMOKE = os.environ.get("ZV_BENCH_SMOKE") == "1"


def docstring_sentences():
    """Sentences of 40 to 160 ASCII characters from the docstrings of this
    Python's standard library and installed packages, each once (the
    sentence set of bench/sentence_vectors.py)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from sentence_vectors import sentences
    roots = sorted({sysconfig.get_paths()["stdlib"], sysconfig.get_paths()["purelib"],
                    "/usr/lib/python3/dist-packages"})
    return [s for s in sentences([r for r in roots if os.path.isdir(r)]) if s.isascii()]


def passage_corpus():
    """(passages, queries): 50,000 short docstring sentences (shuffled from
    a fixed seed) and 1,000 queries of 7 words drawn from them; cached."""
    os.makedirs(DIR, exist_ok=True)
    dpath = os.path.join(DIR, "passages.txt")
    qpath = os.path.join(DIR, "passage-queries.txt")
    if not (os.path.exists(dpath) and os.path.exists(qpath)):
        rng = random.Random(SEED)
        texts = docstring_sentences()
        rng.shuffle(texts)
        passages = texts[:PASSAGES]
        queries = []
        while len(queries) < 1000:
            toks = WORD.findall(rng.choice(passages).lower())
            if len(toks) >= 7:
                queries.append(" ".join(rng.sample(toks, 7)))
        write_lines(dpath, passages)
        write_lines(qpath, queries)
    return read_lines(dpath), read_lines(qpath)


def our_client(docs, vectors=None, folder=None):
    """A client holding every document under its zero-padded number (and its
    vector when given): in memory, or over the key-value engine in `folder`."""
    import dozudaz_id
    db = dozudaz_id.connect("", backend="memory") if folder is None else dozudaz_id.connect(folder)
    for start in range(0, len(docs), 1000):
        rows = []
        for i in range(start, min(start + 1000, len(docs))):
            row = {"namespace": NS, "key": key_of(i), "payload": docs[i]}
            if vectors is not None:
                row["vector"] = vectors[i]
            rows.append(row)
        db.put_batch(rows)
    return db


def stored_bm25s(docs):
    """bm25s: top(query, k) gives (key, text) of its best k, the text from the document list."""
    keys_of = bm25s_searcher(docs)

    def top(q, k):
        return [(key, docs[int(key)]) for key in keys_of(q, k)]

    return top


def stored_fts5(docs):
    """FTS5 selecting the body column: top(query, k) gives (key, text)."""
    import sqlite3
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='ascii')")
    db.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)", ((i, d) for i, d in enumerate(docs)))

    def top(q, k):
        match = " OR ".join('"%s"' % w for w in WORD.findall(q.lower()))
        return [(key_of(r[0]), r[1]) for r in db.execute(
            "SELECT rowid, body FROM t WHERE t MATCH ? ORDER BY bm25(t), rowid LIMIT %d" % k, (match,))]

    return top


def rrf_fast(lists, limit):
    """Reciprocal rank fusion (k 60, ranks from 1) in plain floats, ties by key."""
    scores = {}
    for keys in lists:
        for i, key in enumerate(keys):
            scores[key] = scores.get(key, 0.0) + 1.0 / (RRF_K + i + 1)
    return sorted(scores, key=lambda k: (-scores[k], k))[:limit]


def interleaved_passes(sides, queries, rounds):
    """Every side's passes over all queries, taking turns (the first side
    moves each round); one untimed pass each first. Median QPS per side."""
    names = list(sides)
    for n in names:
        for q in queries:
            sides[n](q)
    times = {n: [] for n in names}
    for r in range(rounds):
        for n in names[r % len(names):] + names[:r % len(names)]:
            fn = sides[n]
            t0 = time.perf_counter()
            for q in queries:
                fn(q)
            times[n].append(time.perf_counter() - t0)
    return {n: len(queries) / statistics.median(v) for n, v in times.items()}


def one_pass_qps(fn, queries):
    t0 = time.perf_counter()
    for q in queries:
        fn(q)
    return len(queries) / (time.perf_counter() - t0)


def keys_agree(ours, peer, queries):
    """The mean share of ours' top-10 keys the peer also returns; every
    side returns (key, text) pairs."""
    same = 0
    for q in queries:
        a, b = ours(q), peer(q)
        total = max(len(a), len(b))
        same += 1.0 if total == 0 else len({k for k, _ in a} & {k for k, _ in b}) / total
    return same / len(queries)


def keyword_stored_text(name, docs, queries, rounds):
    """Text query, top 10, every side returning the stored text of its hits."""
    import shutil
    import tempfile
    t0 = time.perf_counter()
    db = our_client(docs)
    build = time.perf_counter() - t0
    folder = tempfile.mkdtemp(prefix="zv-keyword-")
    kv = our_client(docs, folder=os.path.join(folder, "db"))
    try:
        def ours(q):
            return [(h.key, h.payload) for h in db.search(NS, [], text_query=q, top_k=10)]

        def ours_kv(q):
            return [(h.key, h.payload) for h in kv.search(NS, [], text_query=q, top_k=10)]

        cold = one_pass_qps(ours, queries)
        cold_kv = one_pass_qps(ours_kv, queries)
        tantivy_top = tantivy_searcher(docs, with_text=True)
        bm25s_top = stored_bm25s(docs)
        fts5_top = stored_fts5(docs)
        sides = {
            "ours": ours,
            "ours, key-value engine": ours_kv,
            "tantivy, stored body": lambda q: tantivy_top(q, 10),
            "bm25s, document list": lambda q: bm25s_top(q, 10),
            "FTS5, body column": lambda q: fts5_top(q, 10),
        }
        qps = interleaved_passes(sides, queries, rounds)
        agree = {n: keys_agree(ours, sides[n], queries) for n in sides if n != "ours"}

        def mixed(client):
            at = [0]

            def run(q):
                if at[0] % 10 == 0:
                    client.put(NS, "mixed-%d" % at[0], docs[at[0] % len(docs)])
                at[0] += 1
                return [(h.key, h.payload) for h in client.search(NS, [], text_query=q, top_k=10)]
            return run

        mixed_qps = interleaved_passes({"mixed": mixed(db), "mixed, key-value engine": mixed(kv)}, queries,
                                       max(1, rounds // 2))
    finally:
        kv.close()
        db.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("\n### stored text, %s: %d documents, %d queries, Client.search, top 10\n" % (
        name, len(docs), len(queries)))
    print("| side | QPS (median of %d interleaved passes) | top-10 keys shared with ours | ours / side |" % rounds)
    print("|---|---|---|---|")
    for n in sides:
        print("| %s | %.0f | %s | %.2f |" % (n, qps[n], "1.000" if n == "ours" else "%.3f" % agree[n],
                                            qps["ours"] / qps[n]))
    print("\nours: cold first pass %.0f QPS (key-value engine %.0f); one put per 10 queries %.0f QPS "
          "(key-value engine %.0f) beside %.0f read-only; loaded in %.1f s" % (
              cold, cold_kv, mixed_qps["mixed"], mixed_qps["mixed, key-value engine"], qps["ours"], build))
    got = qps["ours"] / qps["tantivy, stored body"]
    print("target, ours / tantivy with stored text: %.2fx (at least 1.0x: %s; load %s)" % (
        got, "met" if got >= 1.0 else "NOT met", " ".join("%.1f" % x for x in os.getloadavg())))


def hybrid_stored_text(docs, queries, rounds):
    """The text query plus a 384-d vector per passage (signed feature
    hashing of its words), top 10, against bm25s and hnswlib fused by RRF
    (each side asked for 40, hnswlib's index for 400, k 60)."""
    import hnswlib
    import numpy as np
    dvecs, qvecs = hashed_vectors(docs, PASSAGE_DIM), hashed_vectors(queries, PASSAGE_DIM)
    db = our_client(docs, vectors=dvecs)
    index = hnswlib.Index(space="cosine", dim=PASSAGE_DIM)
    index.init_index(max_elements=len(docs), M=32, ef_construction=100, random_seed=SEED % 1000)
    index.add_items(dvecs, np.arange(len(docs)), num_threads=1)
    index.set_ef(INDEX_COUNT)
    index.set_num_threads(1)
    bm25s_top = stored_bm25s(docs)
    qvec_of = {q: qvecs[i] for i, q in enumerate(queries)}
    qlist_of = {q: qvecs[i].tolist() for i, q in enumerate(queries)}

    def ours(q):
        return [(h.key, h.payload) for h in db.search(NS, qlist_of[q], text_query=q, top_k=10)]

    def ours_keyword(q):
        return [(h.key, h.payload) for h in db.search(NS, [], text_query=q, top_k=10)]

    def peer(q):
        kw = [k for k, _ in bm25s_top(q, STAGE_COUNT)]
        labels, _ = index.knn_query(qvec_of[q][None, :], k=INDEX_COUNT)
        dense = [key_of(int(i)) for i in labels[0][:STAGE_COUNT]]
        return [(k, docs[int(k)]) for k in rrf_fast([kw, dense], 10)]

    def peer_keyword(q):
        return bm25s_top(q, 10)

    try:
        qps = interleaved_passes({"ours, hybrid": ours, "bm25s + hnswlib, RRF": peer,
                                  "ours, text only": ours_keyword, "bm25s alone": peer_keyword},
                                 queries, rounds)
        agree = keys_agree(ours, peer, queries)
    finally:
        db.close()
    print("\n### stored text, hybrid on %d passages, %d queries of 7 words, %d-d vectors\n" % (
        len(docs), len(queries), PASSAGE_DIM))
    print("| side | QPS (median of %d interleaved passes) |" % rounds)
    print("|---|---|")
    for n, v in qps.items():
        print("| %s | %.0f |" % (n, v))
    got = qps["ours, hybrid"] / qps["bm25s + hnswlib, RRF"]
    print("\ntop-10 keys shared with the peer pipeline: %.3f" % agree)
    print("target, ours hybrid / bm25s + hnswlib: %.2fx (at least 1.0x: %s); text only / bm25s %.2fx; load %s" % (
        got, "met" if got >= 1.0 else "NOT met", qps["ours, text only"] / qps["bm25s alone"],
        " ".join("%.1f" % x for x in os.getloadavg())))


STORED_TEXT_CORPORA = ("stdlib", "stdlib x10", "passages", "hybrid")


def stored_text_main(docs, queries, rounds, corpora=STORED_TEXT_CORPORA):
    """The stored-text tables of `corpora` (names of STORED_TEXT_CORPORA), in
    that list's order; the passages are built only when a table needs them."""
    wanted = set(corpora)
    passages, passage_queries = passage_corpus() if wanted & {"passages", "hybrid"} else ([], [])
    if SMOKE:
        docs, queries, passages, passage_queries = docs[:200], queries[:20], passages[:500], passage_queries[:20]
        rounds = 1
    if "stdlib" in wanted:
        keyword_stored_text("stdlib", docs, queries, rounds)
    if "stdlib x10" in wanted:
        keyword_stored_text("stdlib x10", docs * 10, queries, rounds)
    if "passages" in wanted:
        keyword_stored_text("passages", passages, passage_queries, rounds)
    if "hybrid" in wanted:
        hybrid_stored_text(passages, passage_queries, rounds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/dev/bench/search_keyword_bench")
    ap.add_argument("--hybrid-bin", default="build/dev/bench/search_hybrid_bench")
    ap.add_argument("--stored-text", action="store_true",
                    help="only the stored-text runner: Client.search beside the peers in this process")
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds of the stored-text runner")
    ap.add_argument("--corpus", action="append", choices=STORED_TEXT_CORPORA,
                    help="a table of the stored-text runner to print (repeatable; default every one)")
    args = ap.parse_args()
    ensure_peers()
    docs, queries = build_corpus()
    if args.stored_text:
        stored_text_main(docs, queries, args.rounds, args.corpus or STORED_TEXT_CORPORA)
        return
    corpora = [("stdlib", docs), ("stdlib x10", docs * 10)]
    for name, d in corpora:
        dpath = os.path.join(DIR, "docs-%d.txt" % len(d))
        qpath = os.path.join(DIR, "queries.txt")
        write_lines(dpath, d)
        rows, our_tops = run_ours(os.path.abspath(args.bin), dpath, qpath)
        ours, fts = rows["BM_KeywordOurs"], rows["BM_KeywordFts5"]
        b = run_peer(bm25s_searcher, d, queries)
        t = run_peer(tantivy_searcher, d, queries)
        print("\n### %s: %d documents, %d queries\n" % (name, len(d), len(queries)))
        print("| side | QPS | p50 us | p99 us | build s | hits/query | top-10 overlap with ours | ours / side |")
        print("|---|---|---|---|---|---|---|---|")
        oq = ours["items_per_second"]
        print("| ours | %.0f | %.0f | %.0f | %.2f | %.2f | 1.000 | 1.00 |" % (
            oq, ours["p50_us"], ours["p99_us"], ours["build_s"], ours["hits_per_query"]))
        km = rows["BM_KeywordOursMorva"]
        print("| ours, key-value engine | %.0f | %.0f | %.0f | %.2f | %.2f | %s | %.2f |" % (
            km["items_per_second"], km["p50_us"], km["p99_us"], km["build_s"], km["hits_per_query"],
            "1.000" if km["queries_differing_from_memory"] == 0 else "differs", oq / km["items_per_second"]))
        print("| FTS5 | %.0f | %.0f | %.0f | %.2f | %.2f | %.3f | %.2f |" % (
            fts["items_per_second"], fts["p50_us"], fts["p99_us"], fts["build_s"], fts["hits_per_query"],
            ours["overlap_fts5"], oq / fts["items_per_second"]))
        for side, r in (("bm25s", b), ("tantivy", t)):
            print("| %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.3f | %.2f |" % (
                side, r["qps"], r["p50"], r["p99"], r["build"], r["hits"], overlap(our_tops, r["tops"]),
                oq / r["qps"]))
        print("\nours: %.0f postings scored per second, %.1f nodes read per query" % (
            ours["postings_per_s"], ours["nodes_per_query"]))
        hybrid(os.path.abspath(args.hybrid_bin), name, d, queries, dpath, qpath)


if __name__ == "__main__":
    main()
