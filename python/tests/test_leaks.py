"""Reference counts: the binding's calls leave the interpreter's allocated
blocks (and, where nothing is stored, resident memory) flat over long loops,
on the memory backend so the loops measure the binding and not disk syncs.

The loop counts are the full ones with ZV_LEAK_FULL=1; by default a tenth
(a fiftieth for search), which still shows a leak of one object per call."""
import gc
import os
import sys
from datetime import datetime, timezone

import numpy as np
import pytest

import dozudaz_id
from dozudaz_id import Vector, connect

FULL = os.environ.get("ZV_LEAK_FULL") == "1"
BLOCK_ALLOWANCE = 2_000
RSS_ALLOWANCE = 8 << 20


def scaled(full, divisor=10):
    return full if FULL else max(full // divisor, 1)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def assert_flat(fn, n, check_rss=True):
    for _ in range(max(n // 20, 3)):
        fn()
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_bytes()
    for _ in range(n):
        fn()
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    assert grown < BLOCK_ALLOWANCE, f"{grown} blocks more after {n} calls"
    if check_rss:
        assert rss_bytes() - rss < RSS_ALLOWANCE, f"resident memory grew by {rss_bytes() - rss} bytes"


@pytest.fixture(scope="module")
def mem():
    client = connect("", backend="memory")
    rng = np.random.default_rng(7)
    for i in range(1_000):
        client.put("ns", f"k{i}", f"note {i} alpha beta", metadata={"n": i, "tag": "t"},
                   vector=rng.random(8, dtype=np.float32), sparse_vector={i % 50: 1.0})
    yield client
    client.close()


@pytest.fixture(scope="module")
def closed():
    client = connect("", backend="memory")
    client.close()
    return client


def read_record(r):
    return (r.namespace, r.key, r.payload, r.metadata, r.vector, r.version, r.created_at_ms)


def refused(client):
    try:
        client.memory.get("ns", "k")
    except RuntimeError as e:
        assert str(e) == "database is closing"
    else:
        raise AssertionError("a closed client answered")


V = Vector([1.0, 2.5, -3.0, 4.0, 5.0, 6.0, 7.0])

CALLS = {
    "vector_item": lambda c: Vector([1.0, 2.0, 3.0])[1],
    "vector_repr": lambda c: repr(V),
    "array_interface": lambda c: V.__array_interface__,
    "capabilities": lambda c: c.capabilities(),
    "get_present": lambda c: c.memory.get("ns", "k7"),
    "get_missing": lambda c: c.memory.get("ns", "absent"),
    "record_properties": lambda c: read_record(c.memory.get("ns", "k9")),
}


@pytest.mark.parametrize("name", CALLS)
def test_reads_stay_flat(mem, name):
    call = CALLS[name]
    assert_flat(lambda: call(mem), scaled(1_000_000))


def walk_page(page):
    """Index, iterate and read the properties of a page."""
    out = [page[0], page[1].key, page["total_count"], page.next_cursor, len(page), repr(page)]
    out.extend(r.key for r in page)
    return out


def test_list_result_operations_stay_flat(mem):
    page = mem.memory.list("ns", limit=3)
    assert_flat(lambda: walk_page(page), scaled(1_000_000, 8))


def test_list_and_count_stay_flat(mem):
    # A small namespace of its own: the loop measures the binding, not the scan.
    for i in range(5):
        mem.put("small", f"k{i}", "p", metadata={"n": i, "tag": "t"})
    assert_flat(lambda: (mem.memory.list("small", filters={"tag": "t"}, limit=3),
                         mem.count("small", {"n": {"$lt": 3}})), scaled(100_000, 20))


def test_search_multi_stays_flat(mem):
    query = np.linspace(0, 1, 8, dtype=np.float32)
    assert_flat(lambda: mem.search_multi(["ns", "other"], query, top_k=10), scaled(100_000, 50))


def test_refused_calls_stay_flat(closed):
    assert_flat(lambda: refused(closed), scaled(1_000_000))


def test_flush_stays_flat(mem):
    assert_flat(mem.flush, scaled(100_000))


def test_hybrid_search_stays_flat(mem):
    query = np.random.default_rng(3).random(8, dtype=np.float32)

    def search():
        hits = mem.search("ns", query, text_query="alpha", top_k=10)
        assert len(hits) == 10
        for h in hits:
            (h.id, h.score, read_record(h))

    assert_flat(search, scaled(100_000, 50))


def test_writes_stay_flat_in_blocks(mem):
    vector = np.arange(8, dtype=np.float32)
    when = datetime(2024, 1, 1, tzinfo=timezone.utc)
    i = iter(range(10**9))

    def put():
        n = next(i)
        mem.put("w", f"k{n % 1000}", "payload", metadata={"when": when, "tags": ["a", "b"]},
                vector=vector, sparse_vector={n % 7: 0.5})

    assert_flat(put, scaled(100_000), check_rss=False)
    batch = [{"namespace": "w", "key": f"k{n}", "payload": "p", "metadata": {"n": n}, "vector": vector}
             for n in range(1_000)]
    assert_flat(lambda: mem.put_batch(batch), scaled(100), check_rss=False)


@pytest.fixture(scope="module")
def graph_db():
    """A node with 3 fields (the content among them) and 2 edges, and a
    100-node chain from node 1000."""
    client = connect("", backend="memory")
    client.insert_node(1, "center", [0.5, 0.25], fields={"when": datetime(2024, 1, 1, tzinfo=timezone.utc),
                                                         "tags": ["a", "b"]})
    client.insert_node(2, "peer", [])
    client.add_edge(1, 2, "knows")
    client.add_edge(2, 1, "likes")
    for i in range(1000, 1100):
        client.insert_node(i, "chain", [])
    for i in range(1000, 1099):
        client.add_edge(i, i + 1, "next")
    yield client
    client.close()


def test_get_node_stays_flat(graph_db):
    d = graph_db.get_node(1)
    assert len(d["fields"]) == 3 and len(d["edges"]) == 2
    assert_flat(lambda: graph_db.get_node(1), scaled(1_000_000))


def test_graph_bfs_stays_flat(graph_db):
    assert len(graph_db.graph_bfs([1000])) == 100
    assert_flat(lambda: graph_db.graph_bfs([1000]), scaled(100_000))


def test_query_structured_stays_flat(graph_db):
    # Two typed nodes apart from the chain; the loop reads only, so the store
    # does not grow. A parse refusal on each round too.
    for i in (2000, 2001):
        graph_db.insert_node(i, "typed", [], fields={"type": "Person"})
    assert [n["id"] for n in graph_db.query_structured("MATCH Person")["nodes"]] == ["2000", "2001"]

    def calls():
        graph_db.query_structured("MATCH Person")
        try:
            graph_db.query_structured("MATCH Person WHERE")
        except Exception:  # noqa: BLE001 - the parse error is the point
            pass

    assert_flat(calls, scaled(100_000))


def test_graph_refusals_and_analyses_stay_flat(graph_db, closed):
    def calls():
        for bad in [lambda: graph_db.graph_bfs([1], direction="x"), lambda: closed.get_node(1),
                    lambda: graph_db.recover_archived_nodes("-1"),
                    lambda: graph_db.graph_bfs_filtered([1], time_range=(1, 2, 3))]:
            try:
                bad()
            except Exception:  # noqa: BLE001 - each call raises by design
                pass
        graph_db.graph_degree_centrality([1])
        graph_db.graph_page_rank([1])
        graph_db.recover_archived_nodes("1")

    assert_flat(calls, scaled(100_000, 20))


class _Request:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def test_batch_searches_stay_flat(mem):
    rng = np.random.default_rng(4)
    queries = list(rng.random((10, 8), dtype=np.float32))
    bad = queries[:9] + [np.zeros(8, dtype=np.float32)]
    dicts = [{"namespace": "ns", "query_vector": q, "text_query": "alpha", "top_k": 5,
              "filters": {"tag": "t"}} for q in queries]
    objects = [_Request(namespace="ns", query_vector=q, query_sparse={1: 1.0}, top_k=5) for q in queries]
    failing = dicts[:9] + [{"namespace": "ns", "query_vector": bad[9]}]
    step = iter(range(10**9))

    def vectors():
        if next(step) % 10 == 0:
            with pytest.raises(dozudaz_id.ValidationError):
                mem.search_batch(bad, 5)
        else:
            assert len(mem.search_batch(queries, 5)) == 10

    def requests():
        n = next(step)
        if n % 10 == 0:
            with pytest.raises(dozudaz_id.ValidationError):
                mem.search_batch_requests(failing)
        else:
            hits = mem.search_batch_requests(dicts if n % 2 else objects)
            assert len(hits) == 10
            for h in hits[0]:
                (h.id, h.score, read_record(h))

    assert_flat(vectors, scaled(10_000))
    assert_flat(requests, scaled(10_000))


def test_put_batch_raw_stays_flat_in_blocks(mem):
    rows = np.random.default_rng(6).random((10, 8), dtype=np.float32)
    keys = [f"raw{i}" for i in range(10)]
    metas = [{"n": i} for i in range(10)]
    assert_flat(lambda: mem.put_batch_raw(rows, keys, metadatas=metas, namespaces=["raw"] * 10),
                scaled(1_000), check_rss=False)


@pytest.fixture(scope="module")
def small():
    client = connect("", backend="memory")
    for i in range(10):
        client.put("docs", f"k{i}", f"paris note {i} alpha", vector=[float(i), 1.0, 0.5])
    yield client
    client.close()


def test_metrics_and_snippets_stay_flat(small):
    assert_flat(small.operational_metrics, scaled(100_000))
    assert_flat(small.hardware_profile, scaled(100_000))
    long = "alpha " * 40 + "paris" + " beta" * 40
    assert_flat(lambda: small.generate_snippet(long, "paris", with_highlighting=True), scaled(100_000))


def test_explain_and_audit_stay_flat(small, closed):
    assert_flat(lambda: small.explain_memory_search("docs", [1.0, 1.0, 0.5], text_query="paris", top_k=5),
                scaled(10_000))
    assert_flat(lambda: small.audit_text_index("docs", deep=True), scaled(10_000))

    def refused():
        with pytest.raises(RuntimeError):
            closed.explain_memory_search("docs", [1.0], text_query="paris")
    assert_flat(refused, scaled(10_000))


def test_exports_stay_flat(small, tmp_path):
    path = str(tmp_path / "leak.jsonl")
    assert_flat(lambda: small.export_all(path), scaled(1_000))


def test_imports_stay_flat_in_blocks(small, tmp_path):
    import json
    import struct
    path = str(tmp_path / "ten.jsonl")
    small.export_namespace(path, "docs")
    assert_flat(lambda: small.import_file(path), scaled(1_000), check_rss=False)
    records = [{"namespace": "dump", "key": f"k{i}", "payload": f"p {i}", "metadata": {}} for i in range(10)]
    body = json.dumps(records).encode()
    data = b"ZDBJSON\n\x01" + struct.pack("<Q", len(records)) + body
    assert_flat(lambda: small.bulk_import_bytes(data), scaled(1_000), check_rss=False)
