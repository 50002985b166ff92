"""Graph nodes and edges, traversals and analytics, and archived-node
recovery from Python: node dicts, the argument refusals before and after the
gate, the traversal table over one small graph, the analyses' result types."""
import threading
from datetime import datetime, timezone

import pytest

from dozudaz_id import ConflictError, NotFoundError, ValidationError, connect

READ_ONLY = "Validation error on read_only: this operation is not available when ZivirOR is opened read-only"
NODE_KEYS = ["id", "confidence_score", "importance", "hits", "last_accessed", "epoch", "tier", "is_alive",
             "vector", "vector_dims", "fields", "edges"]


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


def node(client, node_id, content="c", **kwargs):
    client.insert_node(node_id, content, [], **kwargs)


# --- nodes -----------------------------------------------------------------

def test_get_node_gives_the_twelve_keys_of_their_types(mem):
    when = datetime(2024, 5, 6, 7, 8, 9, tzinfo=timezone.utc)
    mem.insert_node(1, "hello", [0.5, 1.0, 0.25],
                    fields={"n": 3, "f": 1.5, "b": True, "s": "x", "none": None, "at": when, "tags": ["a", "b"]})
    d = mem.get_node(1)
    assert list(d) == NODE_KEYS
    assert d["id"] == 1 and d["tier"] in ("Hot", "Cold") and d["is_alive"] is True
    for key, typ in [("confidence_score", float), ("importance", float), ("hits", int), ("last_accessed", int),
                     ("epoch", int), ("vector_dims", int), ("fields", dict), ("edges", list)]:
        assert type(d[key]) is typ, key
    assert d["vector"] == [0.5, 1.0, 0.25] and d["vector_dims"] == 3
    assert d["fields"] == {"at": when, "b": True, "content": "hello", "f": 1.5, "n": 3, "none": None, "s": "x",
                           "tags": ["a", "b"]}
    assert list(d["fields"]) == sorted(d["fields"])
    assert d["fields"]["at"].tzinfo == timezone.utc
    assert d["edges"] == []


def test_vector_is_widened_f32_or_none(mem):
    mem.insert_node(1, "a", [0.1])
    assert mem.get_node(1)["vector"] == [0.10000000149011612]
    for i, vec in [(2, []), (3, [0.0, 0.0, 0.0])]:
        mem.insert_node(i, "a", vec)
        d = mem.get_node(i)
        assert (d["vector"], d["vector_dims"]) == (None, 0), vec


def test_fields_content_replaces_the_text_and_reinsert_replaces_the_node(mem):
    mem.insert_node(1, "a", [], fields={"content": "b"})
    assert mem.get_node(1)["fields"] == {"content": "b"}
    mem.insert_node(1, "second", [1.0], fields={"k": 1})
    assert mem.get_node(1)["fields"] == {"content": "second", "k": 1}
    assert mem.get_node(1)["vector"] == [1.0]


def test_missing_nodes_and_deletes(mem):
    assert mem.get_node(77) is None
    assert mem.delete_node(77) is None
    node(mem, 5)
    assert mem.delete_node(5, reason="cleanup") is None
    assert mem.get_node(5) is None
    node(mem, 6)
    assert mem.delete_node(id=6) is None
    assert mem.get_node(6) is None


def test_largest_id_round_trips(mem):
    top = 2**128 - 1
    node(mem, top)
    assert mem.get_node(top)["id"] == top
    assert mem.get_node(True) is None  # a bool is an int: id 1, never stored


@pytest.mark.parametrize("bad,exc", [(-1, OverflowError), (2**128, OverflowError), (1.5, TypeError),
                                     ("1", TypeError), (None, TypeError)])
def test_bad_ids_are_refused_before_the_gate_with_the_note(mem, closed, bad, exc):
    for client in (mem, closed):
        calls = [lambda: client.get_node(bad), lambda: client.delete_node(bad),
                 lambda: client.insert_node(bad, "c", []), lambda: client.add_edge(bad, 1, "l"),
                 lambda: client.add_edge(1, bad, "l")]
        for call, name in zip(calls, ["id", "id", "id", "source_id", "target_id"]):
            with pytest.raises(exc) as e:
                call()
            assert notes(e) == [f"while processing '{name}'"]


def test_insert_node_argument_refusals(mem, closed):
    with pytest.raises(TypeError, match=r"^Expected a list of floats or a NumPy array \(buffer protocol\). Got: "):
        mem.insert_node(1, "c", None)
    with pytest.raises(RuntimeError, match="^database is closing$"):
        closed.insert_node(1, "c", None)  # the vector converts inside the gate
    for client in (mem, closed):
        with pytest.raises(TypeError) as e:
            client.insert_node(1, "c", [], fields=[("a", 1)])
        assert notes(e) == ["while processing 'fields'"]
        with pytest.raises(TypeError) as e:
            client.insert_node(1, 5, [])
        assert notes(e) == ["while processing 'content'"]
    with pytest.raises(TypeError) as e:
        mem.insert_node(1, "c", [], fields={1: "x"})
    assert notes(e) == []
    with pytest.raises(TypeError, match="Unsupported field value"):
        mem.insert_node(1, "c", [], fields={"x": object()})
    with pytest.raises(TypeError):
        mem.delete_node(1, reason=None)
    assert mem.get_node(1) is None  # nothing of the refused calls was stored


def test_fields_dict_growing_during_conversion_is_a_panic(mem):
    class Grow:
        def __init__(self, d):
            self.d = d

        def __float__(self):
            self.d["z"] = 1
            return 1.0

    fields = {}
    fields["a"] = Grow(fields)
    with pytest.raises(BaseException) as e:
        mem.insert_node(1, "c", [], fields=fields)
    assert type(e.value).__name__ == "PanicException"
    assert str(e.value) == "dictionary changed size during iteration"
    assert mem.get_node(1) is None


def test_fields_keys_replaced_during_conversion_is_a_panic(mem):
    class Replace:
        """Swaps its own key for a new one, keeping the dict's size."""

        def __init__(self, d, n):
            self.d, self.n = d, n

        def __float__(self):
            del self.d[f"k{self.n}"]
            self.d[f"k{self.n + 1}"] = Replace(self.d, self.n + 1)
            return 1.0

    fields = {}
    fields["k0"] = Replace(fields, 0)
    with pytest.raises(BaseException) as e:
        mem.insert_node(1, "c", [], fields=fields)
    assert type(e.value).__name__ == "PanicException"
    assert str(e.value) == "dictionary keys changed during iteration"
    assert mem.get_node(1) is None


def test_read_only_writers_are_refused(db_path):
    with connect(db_path) as c:
        node(c, 1)
        node(c, 2)
    ro = connect(db_path, read_only=True)
    try:
        for call in [lambda: ro.insert_node(3, "c", []), lambda: ro.delete_node(1), lambda: ro.add_edge(1, 2, "l")]:
            with pytest.raises(ValidationError) as e:
                call()
            assert str(e.value) == READ_ONLY
        assert mem_edges(ro, 1) == []
        assert ro.graph_bfs([1]) == [1]
        with pytest.raises(ValidationError,
                           match="^Validation error on read_only: StorageEngine is read-only; write operation "
                                 "rejected$"):
            ro.recover_archived_nodes("1")
    finally:
        ro.close()


# --- edges -----------------------------------------------------------------

def mem_edges(client, node_id):
    return client.get_node(node_id)["edges"]


def test_edges_appear_on_both_ends_and_repeat(mem):
    node(mem, 1)
    node(mem, 2)
    assert mem.add_edge(1, 2, "knows") is None
    assert mem_edges(mem, 1) == [(2, "knows", 1.0)]
    assert mem_edges(mem, 2) == [(1, "knows", 1.0)]
    mem.add_edge(source_id=1, target_id=2, label="knows")
    assert mem_edges(mem, 1) == [(2, "knows", 1.0)] * 2
    assert mem_edges(mem, 2) == [(1, "knows", 1.0)] * 2
    mem.add_edge(1, 1, "self")
    assert mem_edges(mem, 1)[2:] == [(1, "self", 1.0), (1, "self", 1.0)]


@pytest.mark.parametrize("weight,stored", [(2, 2.0), (0.1, 0.10000000149011612), (1e40, float("inf")),
                                           (-1e40, float("-inf"))])
def test_weight_is_stored_as_f32(mem, weight, stored):
    node(mem, 1)
    node(mem, 2)
    mem.add_edge(1, 2, "w", weight=weight, created_at_ms=5)
    assert mem_edges(mem, 1) == [(2, "w", stored)]


def test_add_edge_argument_refusals(mem, closed):
    for client in (mem, closed):
        for kwargs, exc, name in [({"created_at_ms": -1}, OverflowError, "created_at_ms"),
                                  ({"created_at_ms": 2**64}, OverflowError, "created_at_ms"),
                                  ({"weight": "x"}, TypeError, "weight")]:
            with pytest.raises(exc) as e:
                client.add_edge(1, 2, "l", **kwargs)
            assert notes(e) == [f"while processing '{name}'"]
        with pytest.raises(TypeError) as e:
            client.add_edge(1, 2, None)
        assert notes(e) == ["while processing 'label'"]


def test_missing_endpoint_stores_nothing(mem):
    with pytest.raises(NotFoundError) as e:
        mem.add_edge(1, 2, "knows")
    assert str(e.value) == "Node not found: 1"
    assert e.value.code == "ZIVIROR_NOT_FOUND"
    assert e.value.hint == "The node may have been deleted or never existed"
    node(mem, 1)
    with pytest.raises(NotFoundError, match="^Node not found: 2$"):
        mem.add_edge(1, 2, "knows")
    assert mem_edges(mem, 1) == []
    big = 2**64 + 5
    with pytest.raises(NotFoundError, match=f"^Node not found: {big}$"):
        mem.add_edge(1, big, "knows")
    with pytest.raises(NotFoundError, match=f"^Node not found: {2**128 - 1}$"):
        mem.add_edge(2**128 - 1, 1, "knows")
    assert mem_edges(mem, 1) == []


# --- traversals --------------------------------------------------------------

@pytest.fixture(scope="module")
def g():
    """1 -knows@100-> 2, 1 -likes@200-> 3, 2 -knows@300-> 4, 3 -knows@400-> 4, 4 -likes@500-> 5,
    6 -knows@600-> 1. In a fresh database "knows" is label 0 and "likes" label 1."""
    client = connect("", backend="memory")
    for i in range(1, 7):
        node(client, i)
    for s, t, label, at in [(1, 2, "knows", 100), (1, 3, "likes", 200), (2, 4, "knows", 300), (3, 4, "knows", 400),
                            (4, 5, "likes", 500), (6, 1, "knows", 600)]:
        client.add_edge(s, t, label, created_at_ms=at)
    yield client
    client.close()


TRAVERSALS = [
    # (method, roots, kwargs, ids in order)
    ("graph_bfs", [1], {}, [1, 2, 3, 4, 5]),
    ("graph_bfs", (1,), {}, [1, 2, 3, 4, 5]),
    ("graph_bfs", [4], {"direction": "Reverse"}, [4, 2, 3, 1, 6]),
    ("graph_bfs", [5], {"direction": "Both", "max_depth": 1}, [5, 4]),
    ("graph_bfs", [3], {"direction": "Both", "max_depth": 2}, [3, 1, 4, 2, 5, 6]),  # levels by id
    ("graph_bfs", [1], {"max_depth": 1}, [1, 2, 3]),
    ("graph_bfs", [1, 1, 2], {"max_depth": 0}, [1, 2]),
    ("graph_bfs", [], {}, []),
    ("graph_dfs", [1], {}, [1, 2, 4, 5, 3]),
    ("graph_dfs", [5], {"direction": "Reverse"}, [5, 4, 2, 1, 6, 3]),
    ("graph_dfs", [1], {"max_depth": 2}, [1, 2, 4, 3]),
    ("graph_bfs_filtered", [1], {}, [1, 2, 3, 4, 5]),
    ("graph_bfs_filtered", [1], {"labels": None}, [1, 2, 3, 4, 5]),
    ("graph_bfs_filtered", [1], {"labels": []}, [1, 2, 3, 4, 5]),
    ("graph_bfs_filtered", [1], {"labels": [0]}, [1, 2, 4]),
    ("graph_bfs_filtered", [1], {"labels": (1,)}, [1, 3]),
    ("graph_bfs_filtered", [1], {"labels": [0, 1]}, [1, 2, 3, 4, 5]),
    ("graph_bfs_filtered", [1], {"labels": [7]}, [1]),
    ("graph_bfs_filtered", [1], {"time_range": (100, 300)}, [1, 2, 3, 4]),
    ("graph_bfs_filtered", [1], {"time_range": (150, 450)}, [1, 3, 4]),
    ("graph_bfs_filtered", [1], {"time_range": (300, 100)}, [1]),
    ("graph_bfs_filtered", [5], {"direction": "Reverse", "labels": [1]}, [5, 4]),
    ("graph_bfs_filtered", [4], {"direction": "Both", "labels": [0], "max_depth": 1}, [4, 2, 3]),
]


@pytest.mark.parametrize("method,roots,kwargs,expected", TRAVERSALS)
def test_traversal_table(g, method, roots, kwargs, expected):
    assert getattr(g, method)(roots, **kwargs) == expected
    assert getattr(g.graph, method)(roots, **kwargs) == expected


def test_topological_sort_orders_the_dag_and_refuses_a_cycle(g, mem):
    order = g.graph_topological_sort([6])
    assert sorted(order) == [1, 2, 3, 4, 5, 6]
    for s, t in [(1, 2), (1, 3), (2, 4), (3, 4), (4, 5), (6, 1)]:
        assert order.index(s) < order.index(t)
    assert g.graph_is_dag([6]) is True
    for i in (1, 2, 3):
        node(mem, i)
    mem.add_edge(1, 2, "x")
    mem.add_edge(2, 3, "x")
    mem.add_edge(3, 2, "x")
    with pytest.raises(ConflictError) as e:
        mem.graph_topological_sort([1])
    assert str(e.value) == "Cycle detected in graph operation"
    assert e.value.code == "ZIVIROR_VALIDATION_ERROR" and e.value.retriable is False
    assert mem.graph_is_dag([1]) is False
    assert mem.graph_is_dag([3]) is False


def test_page_rank_and_degree_centrality_result_types(g):
    ranks = g.graph_page_rank([1])
    assert sorted(ranks) == [1, 2, 3, 4, 5]
    assert all(type(k) is int and type(v) is float for k, v in ranks.items())
    assert ranks[5] > ranks[1]
    for kwargs in [{"damping": 1.5}, {"tolerance": 0}, {"max_iterations": 0}, {"damping": -2, "tolerance": -1.0}]:
        out = g.graph_page_rank([1], **kwargs)
        assert sorted(out) == [1, 2, 3, 4, 5], kwargs
    degrees = g.graph_degree_centrality([1])
    assert sorted(degrees) == [1, 2, 3, 4, 5]
    assert all(type(k) is int and type(v) is tuple and [type(x) for x in v] == [int, int]
               for k, v in degrees.items())
    assert degrees[4] == (2, 1) and degrees[5] == (1, 0) and degrees[1][1] == 2


TRAVERSAL_REFUSALS = [
    # (method, args, kwargs, exception, message (None: any), note)
    ("graph_bfs", ([1],), {"direction": "forward"}, ValueError,
     "invalid direction 'forward': expected 'Forward', 'Reverse', or 'Both'", None),
    ("graph_dfs", ([1],), {"direction": "both"}, ValueError,
     "invalid direction 'both': expected 'Forward', 'Reverse', or 'Both'", None),
    ("graph_bfs", ([1],), {"direction": None}, TypeError, None, "direction"),
    ("graph_bfs", ("12",), {}, TypeError, "Can't extract `str` to `Vec`", "roots"),
    ("graph_bfs", ([-1],), {}, OverflowError, None, "roots"),
    ("graph_is_dag", ([2**128],), {}, OverflowError, None, "roots"),
    ("graph_page_rank", (5,), {}, TypeError, None, "roots"),
    ("graph_bfs", ([1],), {"max_depth": None}, TypeError, None, "max_depth"),
    ("graph_dfs", ([1],), {"max_depth": -1}, OverflowError, None, "max_depth"),
    ("graph_bfs_filtered", ([1],), {"labels": [2**32]}, OverflowError,
     "out of range integral type conversion attempted", "labels"),
    ("graph_bfs_filtered", ([1],), {"labels": [2**64]}, OverflowError, None, "labels"),
    ("graph_bfs_filtered", ([1],), {"labels": [-1]}, OverflowError, None, "labels"),
    ("graph_bfs_filtered", ([1],), {"labels": ["knows"]}, TypeError, None, "labels"),
    ("graph_bfs_filtered", ([1],), {"labels": "knows"}, TypeError, "Can't extract `str` to `Vec`", "labels"),
    ("graph_bfs_filtered", ([1],), {"time_range": [1, 2]}, TypeError, None, "time_range"),
    ("graph_bfs_filtered", ([1],), {"time_range": (1, 2, 3)}, ValueError,
     "expected tuple of length 2, but got tuple of length 3", "time_range"),
    ("graph_bfs_filtered", ([1],), {"time_range": (1, -2)}, OverflowError, None, "time_range"),
    ("graph_bfs_filtered", ([1],), {"time_range": (1, 2), "direction": "Up"}, ValueError,
     "invalid direction 'Up': expected 'Forward', 'Reverse', or 'Both'", None),
    ("graph_page_rank", ([1],), {"damping": None}, TypeError, None, "damping"),
    ("graph_page_rank", ([1],), {"max_iterations": None}, TypeError, None, "max_iterations"),
]


@pytest.mark.parametrize("method,args,kwargs,exc,message,note", TRAVERSAL_REFUSALS)
def test_traversal_refusals_come_before_the_gate(g, closed, method, args, kwargs, exc, message, note):
    for client in (g, closed):
        with pytest.raises(exc) as e:
            getattr(client, method)(*args, **kwargs)
        if message is not None:
            assert str(e.value) == message
        assert notes(e) == ([f"while processing '{note}'"] if note else [])


def test_closed_client_refuses_converted_calls(closed):
    for call in [lambda: closed.graph_bfs([1]), lambda: closed.graph_topological_sort([1]),
                 lambda: closed.graph_page_rank([1]), lambda: closed.get_node(1),
                 lambda: closed.graph.graph_degree_centrality([1]), lambda: closed.wiki.recover_archived_nodes("1")]:
        with pytest.raises(RuntimeError, match="^database is closing$"):
            call()


def test_traversals_run_beside_a_writer(mem):
    for i in range(200):
        node(mem, i)
    for i in range(199):
        mem.add_edge(i, i + 1, "next")
    errors = []
    stop = threading.Event()

    def reader():
        try:
            while not stop.is_set():
                ids = mem.graph_bfs([0])
                assert sorted(ids) == list(range(200))
                mem.graph_bfs_filtered([0], labels=[0], max_depth=5)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def writer():
        try:
            for i in range(300):
                mem.add_edge(i % 200, (i * 7) % 200, "extra")
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    readers = [threading.Thread(target=reader) for _ in range(4)]
    w = threading.Thread(target=writer)
    for t in readers + [w]:
        t.start()
    w.join()
    stop.set()
    for t in readers:
        t.join()
    assert errors == []


def test_close_waits_for_a_running_traversal():
    client = connect("", backend="memory")
    n = 20_000
    for i in range(n):
        node(client, i)
    for i in range(n - 1):
        client.add_edge(i, i + 1, "next")
    results = []
    started = threading.Event()

    def walk():
        started.set()
        try:
            results.append(len(client.graph_bfs([0])))
        except RuntimeError as e:
            results.append(str(e))

    t = threading.Thread(target=walk)
    t.start()
    started.wait()
    client.close()
    t.join()
    # Either the walk was admitted and finished whole, or close came first.
    assert results in ([n], ["database is closing"])


# --- recovery ----------------------------------------------------------------

def test_summary_id_text(mem, closed):
    assert mem.recover_archived_nodes("42") == []
    assert mem.recover_archived_nodes("+42") == []
    assert mem.wiki.recover_archived_nodes(summary_id=str(2**128 - 1)) == []
    assert mem.recover_archived_nodes("007") == []
    for client in (mem, closed):
        for bad in ["-42", " 42", "42 ", "", "+", "abc", "4 2", "++1", "1e3", "\u0664\u0662", str(2**128)]:
            with pytest.raises(ValidationError) as e:
                client.recover_archived_nodes(bad)
            assert str(e.value) == f"Invalid input: Invalid summary_id: {bad}"
        with pytest.raises(TypeError) as e:
            client.recover_archived_nodes(42)
        assert notes(e) == ["while processing 'summary_id'"]


SIGNATURES = {
    "insert_node": ("($self, id, content, vector, fields=None)",
                    "Insert a node with content and an optional embedding vector."),
    "get_node": ("($self, id)", "Retrieve a node by ID. Returns a dict or None."),
    "delete_node": ('($self, id, reason="manual deletion")',
                    "Delete a node by ID with an auditable reason (tombstone)."),
    "add_edge": ("($self, source_id, target_id, label, weight=None, created_at_ms=None)",
                 "Add a labeled edge between two nodes."),
    "graph_bfs": ('($self, roots, max_depth=999999, direction="Forward")',
                  "Breadth-First-Search starting from a designated set of root IDs,\n"
                  "up to a maximum depth, returning the discovered distinct Node IDs."),
    "graph_bfs_filtered": ('($self, roots, max_depth=999999, direction="Forward", labels=None, time_range=None)',
                           "Breadth-First-Search with optional edge label and time filtering."),
    "graph_dfs": ('($self, roots, max_depth=999999, direction="Forward")',
                  "Depth-First-Search starting from a designated set of root IDs,\n"
                  "up to a maximum depth, returning the discovered distinct Node IDs."),
    "graph_topological_sort": ("($self, roots)",
                               "Performs a topological sort on the subgraph reachable from the given roots.\n"
                               "Returns an error if a cycle is detected."),
    "graph_is_dag": ("($self, roots)",
                     "Checks if the subgraph reachable from the given roots is a Directed Acyclic Graph (DAG)."),
    "graph_page_rank": ("($self, roots, max_iterations=100, damping=0.85, tolerance=1e-6)",
                        "Compute PageRank for the subgraph reachable from the given roots."),
    "graph_degree_centrality": ("($self, roots)",
                                "Compute degree centrality (in/out degree counts) for the subgraph\n"
                                "reachable from the given roots."),
    "recover_archived_nodes": ("($self, summary_id)",
                               "Recover shadow-archived nodes that belonged to a summary node."),
}


def test_signatures_summaries_and_table_order():
    from dozudaz_id import Client
    for name, (signature, summary) in SIGNATURES.items():
        method = getattr(Client, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.startswith(summary), name
    order = [n for n in vars(Client) if n in SIGNATURES or n in ("put", "close", "__exit__", "add_edge")]
    assert order == ["insert_node", "put", "get_node", "delete_node", "add_edge", "close", "__exit__", "graph_bfs",
                     "graph_bfs_filtered", "graph_dfs", "graph_topological_sort", "graph_is_dag", "graph_page_rank",
                     "graph_degree_centrality", "recover_archived_nodes"]
