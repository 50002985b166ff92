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
    with open(docs_path, encoding="ascii") as f:
        docs = [line.rstrip("\n") for line in f]
    with open(queries_path, encoding="ascii") as f:
        queries = [line.rstrip("\n") for line in f]
    return docs, queries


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


def tantivy_searcher(docs):
    """tantivy over the documents (default tokenizer, words OR-ed): top(query, k)."""
    import tantivy
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("body", stored=False)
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
        return [key_of(searcher.doc(a)["id"][0]) for _, a in searcher.search(query, k).hits]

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


def hashed_vectors(texts):
    """Signed feature hashing of each text's words into DIM floats, L2-normalised."""
    import zlib
    import numpy as np
    out = np.zeros((len(texts), DIM), dtype=np.float32)
    seed = SEED.to_bytes(8, "little")
    cache = {}
    for row, t in enumerate(texts):
        for w in WORD.findall(t.lower()):
            h = cache.get(w)
            if h is None:
                h = cache[w] = zlib.crc32(seed + w.encode("ascii"))
            out[row, h % DIM] += 1.0 if (h >> 31) & 1 else -1.0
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/dev/bench/search_keyword_bench")
    ap.add_argument("--hybrid-bin", default="build/dev/bench/search_hybrid_bench")
    args = ap.parse_args()
    ensure_peers()
    docs, queries = build_corpus()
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
