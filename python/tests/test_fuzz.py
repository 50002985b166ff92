"""Property tests of the argument conversions: every input ends in a result
that matches a small model of the conversion or in one of the documented
exceptions, never in another exception type. The "ci" profile (default) is
derandomized with a few hundred examples per property; HYPOTHESIS_PROFILE=deep
runs many more."""
import datetime
import math
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import dozudaz_id
from dozudaz_id import Vector, connect


I64 = (-(2**63), 2**63 - 1)
DOCUMENTED = (TypeError, ValueError, OverflowError, dozudaz_id.Error)


def f32(x):
    """The nearest 32-bit float, as the C conversion rounds (beyond range: inf)."""
    with np.errstate(over="ignore"):
        return float(np.float32(x))


def as_double(x):
    """The interpreter's float protocol: no parsing of strings."""
    if isinstance(x, (str, bytes)) or x is None:
        raise TypeError(type(x).__name__)
    return float(x)


def same_float(a, b):
    return struct.pack("<f", a) == struct.pack("<f", b)


@pytest.fixture(scope="module")
def mem():
    client = connect("", backend="memory")
    yield client
    client.close()


numpy_scalars = st.one_of(
    st.floats(allow_nan=True).map(np.float64), st.floats(width=32).map(np.float32),
    st.floats(width=16).map(np.float16), st.integers(-(2**31), 2**31 - 1).map(np.int32),
    st.integers(0, 2**64 - 1).map(np.uint64), st.booleans().map(np.bool_))
vector_items = st.one_of(
    st.integers(), st.floats(), st.floats(width=32, allow_subnormal=True), st.sampled_from([-0.0, 1e39, -1e39, 5e-324]),
    st.booleans(), numpy_scalars, st.text(max_size=3), st.none())


@given(st.lists(vector_items, max_size=12))
def test_vector_from_a_list_rounds_each_item_or_raises_the_noted_type_error(data):
    try:
        expected = [f32(as_double(x)) for x in data]
        model_error = None
    except Exception as e:  # noqa: BLE001 - the model's own refusal
        model_error = type(e)
    try:
        v = Vector(data)
    except (TypeError, OverflowError) as e:
        assert model_error is not None and isinstance(e, model_error)
        assert e.__notes__ == ["while processing 'data'"]
        return
    assert model_error is None
    assert len(v) == len(expected) and all(same_float(a, b) for a, b in zip(v, expected))


@given(hnp.arrays(dtype=st.one_of(hnp.floating_dtypes(endianness="="), hnp.floating_dtypes(endianness="<"),
                                  hnp.floating_dtypes(endianness=">"), hnp.integer_dtypes(endianness="="),
                                  hnp.integer_dtypes(endianness=">")),
                  shape=hnp.array_shapes(min_dims=1, max_dims=3, max_side=4)),
       st.integers(1, 2), st.booleans())
def test_numpy_arrays_as_vectors_give_f32_values_in_c_order(arr, step, transpose):
    view = arr[::step]
    if transpose:
        view = view.T
    try:
        v = Vector(view)
    except TypeError as e:
        assert e.__notes__ == ["while processing 'data'"]
        assert view.ndim > 1  # a 1-D array of numbers always converts
        return
    with np.errstate(over="ignore", invalid="ignore"):
        expected = view.astype(np.float64).astype(np.float32)
    assert view.ndim == 1
    assert [struct.pack("<f", x) for x in v] == [struct.pack("<f", x) for x in expected]


@given(memory_limit=st.one_of(st.none(), st.integers(), st.floats(), st.text(max_size=3), st.booleans()),
       read_only=st.one_of(st.booleans(), st.none(), st.integers(0, 1), st.text(max_size=2)),
       backend=st.one_of(st.none(), st.sampled_from(["memory", "disk", "Memory", ""]), st.text(max_size=4),
                         st.integers()))
def test_connect_gives_a_client_or_a_documented_error(tmp_path_factory, memory_limit, read_only, backend):
    path = str(tmp_path_factory.mktemp("connect") / "db")
    try:
        client = connect(path, memory_limit=memory_limit, read_only=read_only, backend=backend)
    except DOCUMENTED:
        return
    client.close()


class WithFloat:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class WithIndex:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


scalars = st.one_of(
    st.text(), st.integers(-(2**70), 2**70), st.floats(), st.booleans(), st.none(),
    st.datetimes(), st.datetimes(timezones=st.timezones()), numpy_scalars,
    st.floats().map(WithFloat), st.integers(-(2**65), 2**65).map(WithIndex))
values = st.recursive(scalars, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                       st.tuples(inner, inner),
                                                       st.dictionaries(st.text(max_size=3), inner, max_size=3)),
                      max_leaves=8)


def model(value):
    """What a plain scalar reads back as, or None when the model does not
    cover the value (lists, datetimes, objects)."""
    if value is None or isinstance(value, bool) or type(value) is str:
        return ("ok", value)
    if type(value) is int:
        if I64[0] <= value <= I64[1]:
            return ("ok", value)
        return ("ok", float(value))
    if type(value) is float:
        if math.isnan(value) or math.isinf(value):
            return ("err", TypeError)
        return ("ok", value)
    if isinstance(value, (tuple, dict, set)):
        return ("err", TypeError)
    return None


def outcome(client, ns, key, metadata):
    try:
        client.put(ns, key, "p", metadata=metadata)
    except DOCUMENTED as e:
        return ("err", type(e))
    return ("ok", client.memory.get(ns, key).metadata)


@given(st.dictionaries(st.text(max_size=6), values, max_size=4))
def test_metadata_through_put_matches_the_model_on_first_and_cached_conversion(mem, metadata):
    first = outcome(mem, "fz", "a", metadata)
    second = outcome(mem, "fz", "b", metadata)
    assert first == second or (first[0] == second[0] == "ok" and repr(first) == repr(second))
    if first[0] == "err":
        return
    stored = first[1]
    for name, value in metadata.items():
        if name.startswith("__zolva_") or "\0" in name:
            pytest.fail("a reserved or NUL name was stored")
        m = model(value)
        if m is None:
            continue
        assert m[0] == "ok", (name, value)
        got = stored[name]
        if isinstance(m[1], float):
            assert got == m[1] or (math.isnan(got) and math.isnan(m[1]))
        else:
            assert got == m[1] and type(got) is type(m[1])


operands = st.one_of(scalars, st.lists(st.integers(-5, 5), max_size=2))
op_keys = st.one_of(st.sampled_from(["$eq", "$neq", "$gt", "$gte", "$lt", "$lte", "$in", "$EQ", "eq"]),
                    st.text(max_size=3), st.integers())
filters = st.dictionaries(st.one_of(st.text(max_size=4), st.integers()),
                          st.one_of(operands, st.dictionaries(op_keys, operands, max_size=3)), max_size=3)


@given(filters)
def test_count_filters_give_a_count_or_a_documented_error(mem, f):
    try:
        n = mem.count("fz", f)
    except DOCUMENTED:
        return
    assert isinstance(n, int) and n >= 0


@given(window=st.one_of(st.none(), st.dictionaries(st.sampled_from(["from_ms", "to_ms", "x"]),
                                                   st.one_of(st.integers(-5, 2**65), st.none(), st.floats(),
                                                             st.booleans(), st.text(max_size=2)), max_size=3)),
       metric=st.one_of(st.none(), st.sampled_from(["cosine", "euclidean", "Cosine"]), st.text(max_size=4)),
       method=st.one_of(st.none(), st.sampled_from(["hnsw", "ivf", "flat", "scann"]), st.text(max_size=4)),
       top_k=st.one_of(st.integers(-3, 2**65), st.none()))
def test_search_arguments_give_hits_or_a_documented_error(mem, window, metric, method, top_k):
    kwargs = dict(valid_window=window, distance_metric=metric, method=method)
    if top_k is not None:
        kwargs["top_k"] = top_k
    try:
        hits = mem.search("fz", [1.0, 0.5], **kwargs)
    except DOCUMENTED:
        return
    assert isinstance(hits, list)
    page_args = dict(valid_window=window)
    try:
        assert isinstance(mem.memory.list("fz", **page_args), dozudaz_id.ListResult)
    except DOCUMENTED:
        pass


@pytest.fixture(scope="module")
def graph_mem():
    client = connect("", backend="memory")
    for i in range(1, 5):
        client.insert_node(i, "n", [])
    client.add_edge(1, 2, "a", created_at_ms=10)
    client.add_edge(2, 3, "b", created_at_ms=20)
    client.add_edge(3, 4, "a", created_at_ms=30)
    yield client
    client.close()


anything = st.one_of(st.none(), st.booleans(), st.integers(-5, 2**130), st.floats(), st.text(max_size=4),
                     st.binary(max_size=3))
id_lists = st.one_of(anything, st.lists(anything, max_size=4), st.lists(st.integers(0, 6), max_size=4),
                     st.tuples(st.integers(0, 6), st.integers(0, 6)))
ranges = st.one_of(anything, st.tuples(anything, anything), st.tuples(st.integers(0, 40), st.integers(0, 40)),
                   st.lists(st.integers(0, 40), max_size=3), st.tuples(st.integers(0, 9), st.integers(0, 9),
                                                                        st.integers(0, 9)))
directions = st.one_of(st.sampled_from(["Forward", "Reverse", "Both", "forward", "BOTH"]), anything)


@given(roots=id_lists, labels=id_lists, time_range=ranges, direction=directions,
       max_depth=st.one_of(st.integers(-2, 2**65), anything))
def test_traversal_arguments_give_ids_or_a_documented_error(graph_mem, roots, labels, time_range, direction,
                                                            max_depth):
    try:
        ids = graph_mem.graph_bfs_filtered(roots, max_depth=max_depth, direction=direction, labels=labels,
                                           time_range=time_range)
    except DOCUMENTED:
        return
    assert isinstance(ids, list) and all(type(i) is int for i in ids)
    assert direction in ("Forward", "Reverse", "Both")
    assert not isinstance(roots, str) and isinstance(time_range, (tuple, type(None)))
    for call in (graph_mem.graph_bfs, graph_mem.graph_dfs):
        assert isinstance(call(roots, max_depth=max_depth, direction=direction), list)


def summary_model(text):
    """The accepted summary ids: an optional "+" and ASCII digits below 2**128."""
    body = text[1:] if text.startswith("+") else text
    return body != "" and all(c in "0123456789" for c in body) and int(body) < 2**128


summary_texts = st.one_of(st.text(max_size=8), st.from_regex(r"\A[+-]?[0-9]{1,40}\Z"),
                          st.integers(2**128 - 3, 2**128 + 3).map(str), st.sampled_from(["+", "", "++1", " 1"]))


@given(summary_texts)
def test_summary_id_is_accepted_exactly_as_the_model_says(graph_mem, text):
    try:
        out = graph_mem.recover_archived_nodes(text)
    except dozudaz_id.ValidationError as e:
        assert not summary_model(text), text
        assert str(e) == f"Invalid input: Invalid summary_id: {text}"
        return
    assert summary_model(text), text
    assert out == []


any_value = st.one_of(st.none(), st.booleans(), st.integers(-5, 2**65), st.floats(allow_nan=True),
                      st.text(max_size=4), st.lists(st.floats(-2, 2, width=32), max_size=4),
                      st.dictionaries(st.text(max_size=3), st.integers(0, 3), max_size=2),
                      st.dictionaries(st.integers(0, 5), st.floats(-1, 1), max_size=2))
request_keys = st.sampled_from(["namespace", "query_vector", "filters", "query_sparse", "text_query", "top_k",
                                "distance_metric", "explain", "method", "exclude_superseded",
                                "include_quarantined", "as_of_ms", "valid_window", "min_confidence", "other"])


class _Fields:
    def __init__(self, fields):
        self.__dict__.update(fields)


@given(st.lists(st.tuples(st.dictionaries(request_keys, any_value, max_size=6), st.booleans()), max_size=4),
       st.integers(0, 20))
def test_batch_requests_give_one_list_per_request_or_a_documented_error(mem, shapes, top_k):
    requests = [fields if as_dict else _Fields(fields) for fields, as_dict in shapes]
    try:
        out = mem.search_batch_requests(requests, top_k)
    except DOCUMENTED:
        return
    assert len(out) == len(requests)
    assert all(isinstance(h, list) for h in out)


@given(dtype=st.sampled_from(["<f4", ">f4", "<f8", ">f8", "<f2", "<i4", "u1"]),
       shape=st.lists(st.integers(0, 4), min_size=1, max_size=3),
       transpose=st.booleans(), step=st.integers(1, 2), offset=st.integers(0, 3),
       extra=st.tuples(*[st.integers(-1, 1)] * 4))
def test_put_batch_raw_stores_what_put_batch_stores_or_raises(mem, dtype, shape, transpose, step, offset, extra):
    count = int(np.prod(shape)) * step
    raw = bytearray(count * np.dtype(dtype).itemsize + offset)
    arr = np.frombuffer(raw, dtype=dtype, count=count, offset=offset)
    arr[...] = np.arange(count) % 7
    arr = arr[::step].reshape(shape)
    if transpose:
        arr = arr.T
    n = arr.shape[0]
    keys = [f"f{i}" for i in range(n)]
    cols = dict(payloads=[f"p{i}" for i in range(max(n + extra[0], 0))],
                metadatas=[{"i": i} for i in range(max(n + extra[1], 0))],
                namespaces=["fz"] * max(n + extra[2], 0),
                ttls=[None] * max(n + extra[3], 0))
    try:
        got = mem.put_batch_raw(arr, keys, **cols)
    except (TypeError, ValueError) as e:
        ok_buffer = (np.dtype(dtype).kind == "f" and np.dtype(dtype).itemsize in (4, 8)
                     and np.dtype(dtype).byteorder != ">" and offset % np.dtype(dtype).itemsize == 0)
        if not ok_buffer:
            assert str(e) == "Expected a 2D NumPy array (buffer protocol)"
        elif arr.ndim != 2:
            assert str(e) == "vectors must be a 2D array (shape [N, D])"
        else:
            assert "must equal keys.len()" in str(e)
        return
    assert arr.ndim == 2 and all(len(c) == n for c in cols.values())
    expected = np.ascontiguousarray(arr).astype(np.float32)
    want = [{"namespace": "fz", "key": k, "payload": f"p{i}", "metadata": {"i": i}, "vector": expected[i]}
            for i, k in enumerate(keys)]
    other = connect("", backend="memory")
    try:
        same = other.put_batch(want)
    finally:
        other.close()
    view = lambda r: (r.namespace, r.key, r.payload, dict(r.metadata),
                      None if r.vector is None else np.asarray(r.vector, dtype=np.float32).tobytes())
    assert [view(r) for r in got] == [view(r) for r in same]
