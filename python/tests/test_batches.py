"""The batch paths: put_batch_raw (one 2-D float buffer and parallel columns,
one core call), search_vector and similar_to_key, and the parallel
search_batch / search_batch_requests (inputs converted up front, results in
input order, failing as a whole)."""
import array
import dataclasses
import subprocess
import sys
import threading
import time
import types

import numpy as np
import pytest

import dozudaz_id
from dozudaz_id import connect

DIM = 8
ZERO_NORM = "zero-norm cosine query vector is undefined"


def mem():
    return connect("", backend="memory")


@pytest.fixture
def db():
    client = mem()
    yield client
    client.close()


@pytest.fixture(scope="module")
def corpus():
    client = mem()
    rng = np.random.default_rng(11)
    for i in range(300):
        client.put("ns", f"k{i}", f"note {i} {'alpha' if i % 2 else 'beta'} gamma",
                   metadata={"n": i, "tag": "even" if i % 2 == 0 else "odd"},
                   vector=rng.random(DIM, dtype=np.float32) + 0.01, sparse_vector={i % 7: 1.0})
    client.put("other", "x", "elsewhere", vector=np.ones(DIM, dtype=np.float32))
    yield client
    client.close()


def stored_view(record):
    """The fields put_batch_raw and put_batch must agree on (timestamps aside)."""
    vec = record.vector
    return (record.namespace, record.key, record.payload, dict(record.metadata),
            None if vec is None else np.asarray(vec, dtype=np.float32).tobytes(),
            record.expires_at_ms is not None, record.version)


def hit_view(hits):
    return [(h.namespace, h.key, h.score) for h in hits]


# ---------------------------------------------------------------- put_batch_raw

def test_put_batch_raw_float32_is_stored_bit_for_bit_and_matches_put_batch(db):
    rng = np.random.default_rng(1)
    arr = rng.standard_normal((5, DIM)).astype(np.float32)
    arr[0, 0] = np.float32(1e-40)  # a subnormal survives unchanged
    keys = [f"k{i}" for i in range(5)]
    payloads = [f"p{i}" for i in range(5)]
    metas = [{"i": i} for i in range(5)]
    out = db.put_batch_raw(arr, keys, payloads, metas, ["a"] * 5, [None, 1000, None, None, 100_000])
    assert [r.key for r in out] == keys
    for i, rec in enumerate(out):
        assert np.asarray(rec.vector, dtype=np.float32).tobytes() == arr[i].tobytes()
        assert rec.namespace == "a" and rec.payload == f"p{i}" and dict(rec.metadata) == {"i": i}
        assert stored_view(db.memory.get("a", f"k{i}")) == stored_view(rec)
    other = mem()
    try:
        same = other.put_batch([{"namespace": "a", "key": k, "payload": p, "metadata": m, "vector": v,
                                 **({"ttl_ms": t} if t is not None else {})}
                                for k, p, m, v, t in zip(keys, payloads, metas, arr,
                                                         [None, 1000, None, None, 100_000])])
        assert [stored_view(r) for r in same] == [stored_view(r) for r in out]
    finally:
        other.close()


def test_put_batch_raw_vector_sources(db):
    base = np.random.default_rng(2).standard_normal((4, 6))
    f64 = base.copy()
    wide = np.random.default_rng(3).standard_normal((6, 4)).astype(np.float32)
    cases = {
        "f64": (f64, f64.astype(np.float32)),
        "transposed": (wide.T, np.ascontiguousarray(wide.T)),
        "sliced": (np.random.default_rng(4).standard_normal((8, 12)).astype(np.float32)[::2, 1::3], None),
        "fortran": (np.asfortranarray(base.astype(np.float32)), base.astype(np.float32)),
    }
    for name, (given, expected) in cases.items():
        if expected is None:
            expected = np.ascontiguousarray(given)
        keys = [f"{name}{i}" for i in range(given.shape[0])]
        out = db.put_batch_raw(given, keys)
        got = np.stack([np.asarray(r.vector, dtype=np.float32) for r in out])
        assert got.tobytes() == expected.astype(np.float32).tobytes(), name
    # The nearest float32 of each float64 value, not a truncation.
    assert np.asarray(db.memory.get("default", "f640").vector, dtype=np.float32).tobytes() == \
        np.float32(f64[0]).tobytes()


def test_put_batch_raw_without_numpy_through_a_memoryview(db):
    values = array.array("f", [float(i) + 0.5 for i in range(6)])
    view = memoryview(values).cast("B").cast("f", [2, 3])
    out = db.put_batch_raw(view, ["a", "b"])
    assert [list(np.asarray(r.vector)) for r in out] == [[0.5, 1.5, 2.5], [3.5, 4.5, 5.5]]


def misaligned_f32():
    raw = bytearray(4 * 2 * 3 + 1)
    return np.frombuffer(raw, dtype=np.float32, count=6, offset=1).reshape(2, 3)


@pytest.mark.parametrize("vectors", [
    np.zeros((2, 3), dtype=np.int32),
    np.zeros((2, 3), dtype=np.float16),
    np.zeros((2, 3), dtype=">f4"),
    misaligned_f32(),
    [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]],
    "not an array",
], ids=["int", "f16", "big-endian", "misaligned", "list-of-lists", "str"])
def test_put_batch_raw_refuses_other_buffers(db, vectors):
    with pytest.raises(TypeError, match=r"^Expected a 2D NumPy array \(buffer protocol\)$"):
        db.put_batch_raw(vectors, ["a", "b"])
    assert db.count("default") == 0


def test_put_batch_raw_shape_and_column_errors(db):
    two = np.zeros((2, 3), dtype=np.float32)
    three = np.zeros((3, 3), dtype=np.float32)
    cases = [
        (dict(vectors=np.zeros(3, dtype=np.float32), keys=["a", "b", "c"]), ValueError,
         r"^vectors must be a 2D array \(shape \[N, D\]\)$"),
        (dict(vectors=np.zeros((1, 2, 3), dtype=np.float32), keys=["a"]), ValueError,
         r"^vectors must be a 2D array"),
        (dict(vectors=three, keys=["a", "b"]), ValueError,
         r"^vectors\.shape\[0\] \(3\) must equal keys\.len\(\) \(2\)$"),
        (dict(vectors=three, keys=["a", "b", "c"], payloads=["x", "y"]), ValueError,
         r"^payloads\.len\(\) \(2\) must equal keys\.len\(\) \(3\)$"),
        (dict(vectors=two, keys=["a", "b"], payloads=["x"], namespaces=["n"]), ValueError,
         r"^payloads\.len\(\) \(1\)"),
        (dict(vectors=two, keys=["a", "b"], metadatas=[None], ttls=[1, 2, 3]), ValueError,
         r"^metadatas\.len\(\) \(1\)"),
        (dict(vectors=two, keys=["a", "b"], namespaces=["n"] * 3), ValueError, r"^namespaces\.len\(\) \(3\)"),
        (dict(vectors=two, keys=["a", "b"], ttls=[1]), ValueError, r"^ttls\.len\(\) \(1\)"),
        (dict(vectors=two, keys="ab"), TypeError, r"^Can't extract `str` to `Vec`"),
        (dict(vectors=two, keys=["a", "b"], payloads=["x", None]), TypeError, r"not an instance of 'str'"),
        (dict(vectors=two, keys=["a", "b"], metadatas="xy"), TypeError, r"^Can't extract `str` to `Vec`"),
        (dict(vectors=two, keys=["a", "b"], metadatas=[None, [("a", 1)]]), TypeError,
         r"^'list' object is not an instance of 'dict'$"),
        (dict(vectors=two, keys=["a", "b"], ttls=[None, -1]), OverflowError, None),
        (dict(vectors=two, keys=["a", "b"], metadatas=[{}, {"v": {"$gt": 1}}]), TypeError, r"Unsupported"),
    ]
    for kwargs, exc, pattern in cases:
        with pytest.raises(exc, match=pattern):
            db.put_batch_raw(**kwargs)
    assert db.count("default") == 0 and db.count("n") == 0


def test_put_batch_raw_argument_errors_carry_the_column_name(db):
    with pytest.raises(TypeError) as info:
        db.put_batch_raw(np.zeros((1, 2), dtype=np.float32), ["a"], [None])
    assert "while processing 'payloads'" in getattr(info.value, "__notes__", [])


def test_put_batch_raw_edge_shapes_and_per_row_columns(db):
    assert db.put_batch_raw(np.zeros((0, 4), dtype=np.float32), []) == []
    out = db.put_batch_raw(np.zeros((2, 0), dtype=np.float32), ["a", "b"])
    assert [r.vector for r in out] == [None, None]
    out = db.put_batch_raw(np.ones((2, 2), dtype=np.float32), ["m", "n"], metadatas=[None, {"x": 1}],
                           ttls=[None, 1000])
    assert dict(out[0].metadata) == {} and dict(out[1].metadata) == {"x": 1}
    assert out[0].expires_at_ms is None and out[1].expires_at_ms is not None
    assert out[0].payload == "" and out[0].namespace == "default"


def test_put_batch_raw_on_a_closed_client():
    client = mem()
    client.close()
    with pytest.raises(TypeError):
        client.put_batch_raw("not looked at", ["a"], payloads=[None])
    with pytest.raises(RuntimeError, match="^database is closing$"):
        client.put_batch_raw("not looked at", ["a"])


def test_facade_forwarders_reach_the_new_methods(corpus):
    m = corpus.memory
    q = np.ones(DIM, dtype=np.float32)
    assert m.search_vector(q, 3) == corpus.search_vector(q, 3)
    assert m.search_batch([q], 3) == corpus.search_batch([q], top_k=3)
    assert hit_view(m.search_batch_requests([{"namespace": "ns", "query_vector": q}], 3)[0]) == \
        hit_view(corpus.search("ns", q, top_k=3))
    assert hit_view(m.similar_to_key("ns", "k1", 3)) == hit_view(corpus.similar_to_key("ns", "k1", 3))
    client = mem()
    try:
        assert [r.key for r in client.memory.put_batch_raw(np.ones((1, 2), dtype=np.float32), ["z"])] == ["z"]
    finally:
        client.close()


# ------------------------------------------------ search_vector, similar_to_key

def test_search_vector_returns_true_distances_and_full_ids(corpus):
    assert corpus.search_vector([], 5) == []
    assert corpus.search_vector(np.ones(DIM, dtype=np.float32), 0) == []
    rec = corpus.memory.get("ns", "k5")
    hits = corpus.search_vector(rec.vector, 5)
    assert len(hits) == 5
    node_id, distance = hits[0]
    assert isinstance(node_id, int) and isinstance(distance, float)
    assert node_id == rec.node_id and abs(distance) < 1e-5
    assert [d for _, d in hits] == sorted(d for _, d in hits)
    with pytest.raises(TypeError):
        corpus.search_vector([1.0] * DIM, None)


def test_similar_to_key(corpus):
    src = corpus.memory.get("ns", "k3")
    hits = corpus.similar_to_key("ns", "k3", 10)
    assert 0 < len(hits) <= 10
    assert all(h.namespace == "ns" and h.key != "k3" for h in hits)
    assert [h.score for h in hits] == sorted((h.score for h in hits), reverse=True)
    dist = {i: d for i, d in corpus.search_vector(src.vector, 11)}
    for h in hits:
        assert h.score == pytest.approx(1.0 - dist[h.node_id], abs=1e-6)
    a, b = np.asarray(src.vector), np.asarray(hits[0].vector)
    assert hits[0].score == pytest.approx(float(a @ b / np.linalg.norm(a) / np.linalg.norm(b)), abs=1e-4)
    assert corpus.similar_to_key("ns", "k3", 0) == []


def test_similar_to_key_refusals(db):
    db.put("ns", "plain", "no vector")
    for top_k in (10, 0):
        with pytest.raises(dozudaz_id.NotFoundError) as info:
            db.similar_to_key("ns", "missing", top_k)
        assert str(info.value) == "memory record not found: ns/missing"
        assert info.value.code == "ZIVIROR_NOT_FOUND"
        assert info.value.hint == "Verify that the namespace or identifier is spelled correctly"
    with pytest.raises(dozudaz_id.NoVectorError, match="^No vector stored for key: ns/plain$"):
        db.similar_to_key("ns", "plain")


# ------------------------------------------------------------------ search_batch

def queries(n, seed=5):
    return list(np.random.default_rng(seed).random((n, DIM), dtype=np.float32) + 0.01)


def test_search_batch_equals_search_vector_one_by_one(corpus):
    qs = queries(64)
    qs[10] = []
    got = corpus.search_batch(qs, top_k=7)
    assert len(got) == 64 and got[10] == []
    assert got == [corpus.search_vector(q, 7) for q in qs]
    assert corpus.search_batch([]) == []
    assert [len(x) for x in corpus.search_batch(qs[:3], top_k=50_000)] == [301] * 3  # every record


def test_search_batch_on_one_core_gives_the_same_lists(corpus, tmp_path):
    script = tmp_path / "one_core.py"
    script.write_text(
        "import numpy as np, dozudaz_id\n"
        "c = dozudaz_id.connect('', backend='memory')\n"
        "rng = np.random.default_rng(3)\n"
        "c.put_batch_raw(rng.random((200, 8), dtype=np.float32) + 0.01, [f'k{i}' for i in range(200)])\n"
        "qs = list(rng.random((50, 8), dtype=np.float32))\n"
        "assert c.search_batch(qs, 5) == [c.search_vector(q, 5) for q in qs]\n"
        "print('ok')\n")
    out = subprocess.run(["taskset", "-c", "0", sys.executable, str(script)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_search_batch_argument_and_item_errors(corpus):
    with pytest.raises(TypeError) as info:
        corpus.search_batch("abc")
    assert str(info.value) == "Can't extract `str` to `Vec`"
    assert "while processing 'vectors'" in info.value.__notes__
    with pytest.raises(TypeError):
        corpus.search_batch(queries(2), top_k=None)
    with pytest.raises(OverflowError):
        corpus.search_batch(queries(2), top_k=-1)
    with pytest.raises(TypeError, match="^Expected a list of floats"):
        corpus.search_batch(queries(3) + [["x"]])


def test_a_failed_conversion_leaves_the_gate():
    client = mem()
    with pytest.raises(TypeError):
        client.search_batch([[1.0], object()])
    with pytest.raises(TypeError):
        client.search_batch_requests([{"namespace": "ns"}, {"namespace": 5}])
    t = time.monotonic()
    client.close()
    assert time.monotonic() - t < 5


def test_one_zero_norm_query_fails_the_whole_batch_every_time(corpus):
    qs = queries(1000)
    qs[537] = np.zeros(DIM, dtype=np.float32)
    for _ in range(200):
        with pytest.raises(dozudaz_id.ValidationError) as info:
            corpus.search_batch(qs, top_k=1)
        e = info.value
        assert ZERO_NORM in str(e)
        assert (e.code, e.retriable) == ("ZIVIROR_VALIDATION_ERROR", False)
        assert e.hint is None or isinstance(e.hint, str)


# --------------------------------------------------------- search_batch_requests

@dataclasses.dataclass
class Request:
    namespace: str
    query_vector: object = None
    filters: object = None
    text_query: object = None
    top_k: object = None
    distance_metric: object = None
    method: object = None
    explain: object = None
    query_sparse: object = None


def test_dict_and_object_requests_search_as_search_does(corpus):
    q = queries(1)[0]
    shapes = [
        dict(query_vector=q),
        dict(text_query="alpha"),
        dict(query_vector=q, text_query="gamma", filters={"tag": "odd"}),
        dict(query_sparse={3: 1.0}),
        dict(query_vector=q, distance_metric="euclidean", method="flat", explain=True),
    ]
    reqs = [dict(namespace="ns", top_k=6, **s) for s in shapes]
    by_dict = corpus.search_batch_requests(reqs)
    by_obj = corpus.search_batch_requests([Request(**r) for r in reqs])
    expected = [corpus.search("ns", r.get("query_vector", []), filters=r.get("filters"),
                              text_query=r.get("text_query"), top_k=6,
                              distance_metric=r.get("distance_metric"), method=r.get("method"),
                              explain=r.get("explain", False), query_sparse=r.get("query_sparse"))
                for r in reqs]
    assert [hit_view(h) for h in by_dict] == [hit_view(h) for h in expected]
    assert [hit_view(h) for h in by_obj] == [hit_view(h) for h in expected]
    assert all(len(h) > 0 for h in by_dict)


def test_request_top_k_and_the_call_fallback(corpus):
    q = queries(1)[0]
    got = corpus.search_batch_requests([{"namespace": "ns", "query_vector": q, "top_k": 5},
                                        {"namespace": "ns", "query_vector": q}], top_k=20)
    assert len(got[0]) == 5 and len(got[1]) == 20


class Raising:
    def __init__(self, exc):
        self.exc = exc
        self.namespace = "ns"

    @property
    def text_query(self):
        raise self.exc


class MissingDict(dict):
    def __missing__(self, key):
        return "from __missing__"


def test_request_table(corpus):
    q = list(queries(1)[0])
    good = {"namespace": "ns", "query_vector": q}
    cases = [
        ({"query_vector": q}, ValueError, r"^search request missing required field 'namespace'$"),
        ({"namespace": None}, ValueError, r"^search request missing required field 'namespace'$"),
        ({"namespace": 3}, TypeError, r"^'int' object is not an instance of 'str'$"),
        ({"namespace": "ns", "query_sparse": [(1, 1.0)]}, TypeError,
         "^search request 'query_sparse' must be a dict of dimension\u2192weight$"),
        ({"namespace": "ns", "top_k": -1}, OverflowError, None),
        ({"namespace": "ns", "top_k": "5"}, TypeError, None),
        ({"namespace": "ns", "distance_metric": "Euclidean", "method": "nope"}, ValueError,
         r"^Unknown distance_metric \"Euclidean\""),
        ({"namespace": "ns", "method": "HNSW"}, ValueError, r"^Unknown search method \"HNSW\""),
        ({"namespace": "ns", "explain": 1}, TypeError, r"^'int' object is not an instance of 'bool'$"),
        ({"namespace": "ns", "filters": [("tag", "odd")]}, TypeError,
         r"^'list' object is not an instance of 'dict'$"),
        ({"namespace": "ns", "filters": types.MappingProxyType({"tag": "odd"})}, TypeError,
         r"^'mappingproxy' object is not an instance of 'dict'$"),
        ({"namespace": "ns", "valid_window": [1, 2]}, TypeError, r"not an instance of 'dict'"),
        ({"namespace": "ns", "valid_window": {"from_ms": 1}}, ValueError, r"^valid_window requires 'to_ms'$"),
        ({"namespace": "ns", "exclude_superseded": "yes"}, TypeError, r"not an instance of 'bool'"),
        ({"namespace": "ns", "as_of_ms": -5}, OverflowError, None),
        ({"namespace": "ns", "min_confidence": "high"}, TypeError, None),
    ]
    for bad, exc, pattern in cases:
        with pytest.raises(exc, match=pattern):
            corpus.search_batch_requests([good, bad, good])
    # Absent fields: a dict subclass's __missing__ is never consulted; a
    # property raising an ordinary exception reads as absent.
    assert corpus.search_batch_requests([MissingDict(namespace="ns", query_vector=q)])[0]
    assert corpus.search_batch_requests([Raising(ValueError("no"))]) == [[]]
    with pytest.raises(KeyboardInterrupt):
        corpus.search_batch_requests([good, Raising(KeyboardInterrupt())])
    with pytest.raises(SystemExit):
        corpus.search_batch_requests([Raising(SystemExit(3))])


def test_lifecycle_keys_search_as_search_does():
    client = mem()
    try:
        v = np.ones(DIM, dtype=np.float32)
        client.put("ns", "a", "alpha one", vector=v)
        client.put("ns", "b", "alpha two", vector=v * 0.5 + 0.1)
        client.supersede("ns", "a", "b")
        now = client.memory.get("ns", "b").created_at_ms
        options = [
            {"exclude_superseded": True},
            {"exclude_superseded": False},
            {"include_quarantined": True},
            {"as_of_ms": now - 10_000},
            {"as_of_ms": now + 10_000},
            {"valid_window": {"from_ms": 0, "to_ms": now + 10_000}},
            {"min_confidence": 0.5},
        ]
        for opt in options:
            got = client.search_batch_requests([{"namespace": "ns", "query_vector": v, **opt}])[0]
            expected = client.search("ns", v, **opt)
            assert hit_view(got) == hit_view(expected), opt
        # The switch is applied, not ignored: the superseded record drops out.
        got = client.search_batch_requests([{"namespace": "ns", "query_vector": v, "exclude_superseded": True},
                                            {"namespace": "ns", "query_vector": v}])
        assert [h.key for h in got[0]] == ["b"] and sorted(h.key for h in got[1]) == ["a", "b"]
    finally:
        client.close()


def test_several_failing_requests_raise_one_of_them(corpus):
    # Which failures ran depends on the pool; the leftmost-of-those-that-ran
    # rule itself is shown by the batch runner's own tests.
    zero = {"namespace": "ns", "query_vector": [0.0] * DIM}
    good = {"namespace": "ns", "query_vector": list(queries(1)[0])}
    bad_ns = {"namespace": "", "query_vector": list(queries(1)[0])}
    with pytest.raises(dozudaz_id.Error) as single:
        corpus.search_batch_requests([bad_ns])
    for _ in range(20):
        with pytest.raises(dozudaz_id.Error) as info:
            corpus.search_batch_requests([good, bad_ns, zero] + [good] * 50)
        assert str(info.value) == str(single.value) or ZERO_NORM in str(info.value)
    with pytest.raises(dozudaz_id.ValidationError, match=ZERO_NORM):
        corpus.search_batch_requests([good] * 300 + [zero] + [good] * 300)


# ------------------------------------------------------------------ concurrency

def test_the_lock_is_released_for_the_batch(corpus):
    # Long enough that, with every core busy on the batch, the other thread
    # is still scheduled well inside the window.
    qs = queries(1000) * 40
    stamps = []
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    t = threading.Thread(target=counter)
    t.start()
    time.sleep(0.01)
    start = time.perf_counter()
    corpus.search_batch(qs, top_k=10)
    end = time.perf_counter()
    stop.set()
    t.join()
    # The other thread may hold the lock for one switch interval at either
    # end; in between it runs only when the batch released the lock.
    margin = 0.02
    assert end - start > 3 * margin, "batch too short to tell"
    assert any(start + margin < s < end - margin for s in stamps)


def test_two_threads_batch_on_one_client(corpus):
    qs = queries(200, seed=9)
    reqs = [{"namespace": "ns", "query_vector": q, "text_query": "alpha"} for q in qs[:50]]
    want_v = [corpus.search_vector(q, 5) for q in qs]
    want_r = [hit_view(h) for h in corpus.search_batch_requests(reqs, 5)]
    errors = []

    def run():
        try:
            for _ in range(5):
                assert corpus.search_batch(qs, 5) == want_v
                assert [hit_view(h) for h in corpus.search_batch_requests(reqs, 5)] == want_r
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


class Blocking:
    def __init__(self, entered, release):
        self.entered, self.release = entered, release
        self.namespace = "ns"
        self.query_vector = [1.0] * DIM

    @property
    def text_query(self):
        self.entered.set()
        self.release.wait(10)
        return None


def test_close_waits_for_a_batch_inside_the_gate():
    client = mem()
    client.put_batch_raw(np.ones((3, DIM), dtype=np.float32), ["a", "b", "c"], namespaces=["ns"] * 3)
    entered, release, closed = threading.Event(), threading.Event(), threading.Event()
    result = []

    def batch():
        result.append(client.search_batch_requests([Blocking(entered, release)]))

    t = threading.Thread(target=batch)
    t.start()
    assert entered.wait(10)
    closer = threading.Thread(target=lambda: (client.close(), closed.set()))
    closer.start()
    time.sleep(0.2)
    assert not closed.is_set()
    release.set()
    t.join(10)
    closer.join(10)
    assert closed.is_set()
    assert len(result) == 1 and len(result[0][0]) == 3


class Closing:
    def __init__(self, client):
        self.client = client
        self.namespace = "ns"

    @property
    def text_query(self):
        self.client.close()
        return "alpha"


def test_a_property_that_closes_the_client_on_the_same_thread():
    client = mem()
    client.put("ns", "a", "alpha")
    with pytest.raises(dozudaz_id.BusyError, match="Engine not initialized"):
        client.search_batch_requests([Closing(client)])
    with pytest.raises(RuntimeError, match="^database is closing$"):
        client.search_batch([[1.0]])


def test_text_signatures_and_summaries():
    Client = dozudaz_id.Client
    expected = {
        "put_batch_raw": ("($self, vectors, keys, payloads=None, metadatas=None, namespaces=None, ttls=None)",
                          "Insert or update multiple namespace-scoped records using a 2D NumPy array"),
        "search_vector": ("($self, vector, top_k=10)",
                          "K-NN vector search. Returns a list of (node_id, distance) tuples."),
        "similar_to_key": ("($self, namespace, key, top_k=10)",
                           "Search namespace-scoped memory records by vector similarity from an"),
        "search_batch": ("($self, vectors, top_k=10)", "K-NN vector search for a batch of vectors."),
        "search_batch_requests": ("($self, requests, top_k=10)",
                                  "Hybrid memory search for a batch of full search requests."),
        "supersede": ("($self, namespace, old_key, new_key)",
                      "Mark an existing record as superseded by another existing record"),
        "purge_expired": ("($self)", "Scan all memory records and physically delete expired ones."),
    }
    for name, (signature, summary) in expected.items():
        method = getattr(Client, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.split("\n")[0] == summary, name
