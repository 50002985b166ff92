"""The Client method table and the four facade tables as a whole: order, text
signatures, docstring summaries, the argument conventions and delegation."""
import pytest

import dozudaz_id
from dozudaz_id import Client, connect

GRAPH_BFS_SUMMARY = ("Breadth-First-Search starting from a designated set of root IDs,\n"
                     "up to a maximum depth, returning the discovered distinct Node IDs.")

# name -> (text signature after the name, docstring summary); in table order.
CLIENT_TABLE = [
    ("insert_node", "($self, id, content, vector, fields=None)",
     "Insert a node with content and an optional embedding vector."),
    ("put_batch", "($self, records)", "Insert or update multiple namespace-scoped records from a list of dicts."),
    ("put_batch_raw", "($self, vectors, keys, payloads=None, metadatas=None, namespaces=None, ttls=None)",
     "Insert or update multiple namespace-scoped records using a 2D NumPy array"),
    ("put", "($self, namespace, key, payload, metadata=None, vector=None, ttl_ms=None, sparse_vector=None)",
     "Put or update a namespace-scoped persistent memory record."),
    ("delete_by_filter", "($self, namespace, filters)",
     "Delete all memory records in a namespace matching a metadata filter."),
    ("count", "($self, namespace, filters=None)",
     "Count memory records in a namespace, optionally filtered by metadata."),
    ("similar_to_key", "($self, namespace, key, top_k=10)",
     "Search namespace-scoped memory records by vector similarity from an\n"
     "existing key, without supplying a query vector."),
    ("search", "($self, namespace, query_vector, filters=None, text_query=None, top_k=10, distance_metric=None, "
     "method=None, explain=False, exclude_superseded=False, query_sparse=None, min_confidence=None, "
     "as_of_ms=None, valid_window=None, include_quarantined=False)",
     "Search namespace-scoped persistent memory records by vector + filters."),
    ("search_multi", "($self, namespaces, query_vector, filters=None, text_query=None, top_k=10, "
     "distance_metric=None, explain=False, exclude_superseded=False, query_sparse=None, min_confidence=None, "
     "as_of_ms=None, valid_window=None, include_quarantined=False)",
     "Hybrid memory search across multiple namespaces in a single call."),
    ("rebuild_index", "($self)", "Rebuild ANN and derived memory indexes from canonical storage."),
    ("reindex_hnsw_from_text", "($self, namespace, page_size=1000)",
     "Rebuild the HNSW vector index by paginating through text records."),
    ("export_namespace", "($self, path, namespace)", "Export one namespace as JSONL."),
    ("export_all", "($self, path)", "Export all namespaces as JSONL."),
    ("import_file", "($self, path)", "Import records from a ZivirOR memory JSONL export."),
    ("bulk_import", "($self, path)", "Bulk-import records from a binary .zdbdump file."),
    ("bulk_import_bytes", "($self, data)", "Bulk-import records from binary bytes (.zdbdump format)."),
    ("audit_text_index", "($self, namespace=None, deep=False)",
     "Run a read-only structural audit of the derived text index."),
    ("repair_text_index", "($self)", "Rebuild the text index from canonical storage as a repair primitive."),
    ("operational_metrics", "($self)",
     "Return operational metrics for startup, replay, rebuild, export, and import."),
    ("get_node", "($self, id)", "Retrieve a node by ID. Returns a dict or None."),
    ("delete_node", '($self, id, reason="manual deletion")',
     "Delete a node by ID with an auditable reason (tombstone)."),
    ("search_vector", "($self, vector, top_k=10)", "K-NN vector search. Returns a list of (node_id, distance) tuples."),
    ("search_batch", "($self, vectors, top_k=10)", "K-NN vector search for a batch of vectors."),
    ("search_batch_requests", "($self, requests, top_k=10)",
     "Hybrid memory search for a batch of full search requests."),
    ("query", "($self, vov_query)", None),
    ("query_structured", "($self, vov_query)", None),
    ("flush", "($self)", "Flush WAL and HNSW index to disk for durability."),
    ("compact_wal", "($self)", "Compact the write-ahead log"),
    ("purge_expired", "($self)", "Scan all memory records and physically delete expired ones."),
    ("supersede", "($self, namespace, old_key, new_key)",
     "Mark an existing record as superseded by another existing record"),
    ("capabilities", "($self)", "Introspect the stable runtime capabilities exposed by the SDK boundary."),
    ("hardware_profile", "($self)", "Return capabilities and system memory telemetry."),
    ("add_edge", "($self, source_id, target_id, label, weight=None, created_at_ms=None)",
     "Add a labeled edge between two nodes."),
    ("close", "($self)", "Flush and close the embedded engine handle."),
    ("__enter__", "($self)", "Enter the synchronous context manager."),
    ("__exit__", "($self, _exc_type, _exc_val, _exc_tb)",
     "Exit the synchronous context manager, closing the database for durability."),
    ("graph_bfs", '($self, roots, max_depth=999999, direction="Forward")', GRAPH_BFS_SUMMARY),
    ("graph_bfs_filtered", '($self, roots, max_depth=999999, direction="Forward", labels=None, time_range=None)',
     "Breadth-First-Search with optional edge label and time filtering."),
    ("graph_dfs", '($self, roots, max_depth=999999, direction="Forward")',
     GRAPH_BFS_SUMMARY.replace("Breadth", "Depth")),
    ("graph_topological_sort", "($self, roots)",
     "Performs a topological sort on the subgraph reachable from the given roots.\n"
     "Returns an error if a cycle is detected."),
    ("graph_is_dag", "($self, roots)",
     "Checks if the subgraph reachable from the given roots is a Directed Acyclic Graph (DAG)."),
    ("graph_page_rank", "($self, roots, max_iterations=100, damping=0.85, tolerance=1e-6)",
     "Compute PageRank for the subgraph reachable from the given roots."),
    ("graph_degree_centrality", "($self, roots)",
     "Compute degree centrality (in/out degree counts) for the subgraph\nreachable from the given roots."),
    ("compact_layout", "($self)",
     "Compact the storage layout: reorders nodes in BFS order to improve\n"
     "locality and free unused pages. Returns the number of nodes compacted."),
    ("recover_archived_nodes", "($self, summary_id)",
     "Recover shadow-archived nodes that belonged to a summary node."),
    ("list_namespaces", "($self)", "List all namespaces currently registered in the database."),
    ("generate_snippet", "($self, payload, text_query, with_highlighting=False)",
     "Generate a text snippet from a payload, highlighting matched query terms."),
    ("explain_memory_search", "($self, namespace, query_vector, filters=None, text_query=None, top_k=10, "
     "distance_metric=None, query_sparse=None)",
     "Explain how a memory search arrives at its results \u2014 returns a detailed\n"
     "breakdown of the search route, fusion, and per-hit explanation."),
]

# Methods whose bindings land with other groups of work; each takes its place
# in the table above when it does (drop it from here then).
PENDING: set[str] = set()

NO_ARGUMENTS = ["rebuild_index", "repair_text_index", "operational_metrics", "flush", "compact_wal",
                "purge_expired", "capabilities", "hardware_profile", "close", "__enter__", "compact_layout",
                "list_namespaces"]

FACADE_TABLES = {
    "memory": ["put", "put_batch", "put_batch_raw", "delete_by_filter", "count", "similar_to_key", "search",
               "search_multi", "search_vector", "search_batch", "search_batch_requests", "explain_memory_search",
               "supersede", "generate_snippet", "purge_expired", "list_namespaces", "get", "delete", "list"],
    "system": ["capabilities", "hardware_profile", "operational_metrics", "query", "query_structured", "flush",
               "compact_wal", "compact_layout", "rebuild_index", "reindex_hnsw_from_text", "repair_text_index",
               "audit_text_index", "export_namespace", "export_all", "import_file", "bulk_import",
               "bulk_import_bytes", "close"],
    "graph": ["insert_node", "get_node", "delete_node", "add_edge", "graph_bfs", "graph_bfs_filtered", "graph_dfs",
              "graph_topological_sort", "graph_is_dag", "graph_page_rank", "graph_degree_centrality"],
    "wiki": ["recover_archived_nodes"],
}
FACADE_OWN = {"get", "delete", "list"}


def _methods(cls):
    return [n for n, v in vars(cls).items() if type(v).__name__ == "method_descriptor"]


def test_client_table_order_and_size():
    assert len(CLIENT_TABLE) == 48 and len(NO_ARGUMENTS) == 12
    assert {n for n, *_ in CLIENT_TABLE} >= PENDING
    expected = [n for n, *_ in CLIENT_TABLE if n not in PENDING]
    assert _methods(Client) == expected
    names = list(vars(Client))
    getters = [n for n in names if n in FACADE_TABLES]
    assert getters == ["memory", "graph", "system", "wiki"]
    assert names.index("memory") > names.index(expected[-1])


def test_client_signatures_and_summaries():
    for name, signature, summary in CLIENT_TABLE:
        if name in PENDING:
            continue
        method = getattr(Client, name)
        assert method.__text_signature__ == signature, name
        if summary is not None:
            assert method.__doc__.startswith(summary), name


@pytest.mark.parametrize("name", [n for n in NO_ARGUMENTS if n not in PENDING])
def test_no_argument_methods_refuse_an_argument(name):
    client = connect("", backend="memory")
    try:
        with pytest.raises(TypeError):
            getattr(client, name)(1)
    finally:
        client.close()


def test_facade_tables_and_forwarders():
    client = connect("", backend="memory")
    try:
        reached = []
        for attr, table in FACADE_TABLES.items():
            facade = getattr(client, attr)
            expected = [n for n in table if n not in PENDING]
            assert _methods(type(facade)) == expected, attr
            for name in expected:
                if name in FACADE_OWN:
                    continue
                method = getattr(type(facade), name)
                assert method.__doc__ == f"Delegates to ``Client.{name}`` \u2014 same signature, same result."
                assert method.__text_signature__ == "($self, *args, **kwargs)"
                reached.append(name)
        assert sorted(reached) == sorted(n for n, *_ in CLIENT_TABLE
                                         if n not in PENDING and n not in ("__enter__", "__exit__"))
        assert [len(t) for t in FACADE_TABLES.values()] == [19, 18, 11, 1]
        client.graph.insert_node(1, "a", [])
        assert client.graph.graph_bfs([1], max_depth=1) == client.graph_bfs([1], max_depth=1)
        assert client.memory.generate_snippet("paris is big", text_query="paris") == \
            client.generate_snippet("paris is big", "paris")
    finally:
        client.close()
