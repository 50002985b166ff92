"""Maintenance, metrics, search explanation, snippets and the text-index
audit and repair, as Python sees them."""
import sys
import threading

import pytest

import dozudaz_id
from dozudaz_id import ValidationError, connect

READ_ONLY = "Validation error on read_only: this operation is not available when ZivirOR is opened read-only"
METRIC_KEYS = [
    "startup_ms", "wal_replay_ms", "wal_records_replayed", "ann_rebuild_ms", "ann_rebuild_scanned_nodes",
    "derived_rebuild_ms", "text_index_rebuild_ms", "text_postings_written", "text_index_repairs",
    "text_lexical_queries", "text_lexical_query_ms", "text_candidates_scored", "text_consistency_audits",
    "text_consistency_audit_failures", "hybrid_query_ms", "hybrid_candidates_fused", "planner_hybrid_queries",
    "planner_text_only_queries", "planner_vector_only_queries", "records_exported", "records_imported",
    "import_errors", "derived_prefix_scans", "derived_full_scan_fallbacks", "process_rss_bytes",
    "process_virtual_bytes", "hnsw_nodes_count", "hnsw_logical_bytes", "mmap_resident_bytes",
    "volatile_cache_entries", "volatile_cache_cap_bytes", "jemalloc_allocated_bytes", "jemalloc_active_bytes",
    "jemalloc_metadata_bytes", "jemalloc_resident_bytes", "jemalloc_mapped_bytes", "jemalloc_retained_bytes",
]
MEMORY_KEYS = ["process_rss_bytes", "process_virtual_bytes", "hnsw_nodes_count", "hnsw_logical_bytes",
               "mmap_resident_bytes", "volatile_cache_entries", "volatile_cache_cap_bytes"]
REBUILD_KEYS = ["scanned_nodes", "indexed_vectors", "skipped_tombstones", "duration_ms", "derived_rebuild_ms",
                "index_path", "success"]
AUDIT_KEYS = [
    ("schema_version", int), ("tokenizer", str), ("tokenizer_version", int), ("key_format", str),
    ("namespace_filter", (str, type(None))), ("namespaces_audited", list), ("records_scanned", int),
    ("expected_entries", int), ("actual_entries", int), ("missing_entries", int), ("unexpected_entries", int),
    ("value_mismatches", int), ("unreadable_entries", int), ("mismatches", int), ("deep_audit", bool),
    ("position_errors", int), ("tf_errors", int), ("df_errors", int), ("doc_len_errors", int),
    ("logical_corruptions", int), ("state_valid", bool), ("state_status", str), ("duration_ms", int),
    ("passed", bool), ("status", str),
]
DEEP_ONLY = ["value_mismatches", "unreadable_entries", "position_errors", "tf_errors", "df_errors",
             "doc_len_errors", "logical_corruptions"]
BAD_NAMESPACE = "bad\x00ns"


def _fill(client):
    client.put("docs", "a", "paris is the capital of france", vector=[1.0, 0.0, 0.0])
    client.put("docs", "b", "berlin is the capital of germany", vector=[0.0, 1.0, 0.0])
    client.put("docs", "c", "rome has old roads", vector=[0.0, 0.0, 1.0])
    client.put("notes", "n", "a note about paris")


def test_maintenance_results(db):
    assert db.compact_layout() == 0
    _fill(db)
    before = [(h.key, round(h.score, 5)) for h in db.search("docs", [1.0, 0.1, 0.0], top_k=3)]
    assert db.compact_wal() is None
    assert db.compact_layout() >= 3
    report = db.rebuild_index()
    assert list(report) == REBUILD_KEYS
    assert report["success"] is True and report["indexed_vectors"] == 3
    assert isinstance(report["index_path"], str)
    assert [(h.key, round(h.score, 5)) for h in db.search("docs", [1.0, 0.1, 0.0], top_k=3)] == before
    for page_size in (0, 5000):
        report = db.reindex_hnsw_from_text("docs", page_size)
        assert list(report) == REBUILD_KEYS and report["success"] is True
    assert db.system.reindex_hnsw_from_text(namespace="docs")["indexed_vectors"] == 3
    assert [(h.key, round(h.score, 5)) for h in db.search("docs", [1.0, 0.1, 0.0], top_k=3)] == before


def test_reindex_argument_errors_come_before_the_gate(db):
    with pytest.raises(OverflowError):
        db.reindex_hnsw_from_text("docs", -1)
    with pytest.raises(TypeError):
        db.reindex_hnsw_from_text("docs", None)
    with pytest.raises(ValidationError, match="namespace"):
        db.reindex_hnsw_from_text(BAD_NAMESPACE)
    db.close()
    with pytest.raises(OverflowError):
        db.reindex_hnsw_from_text("docs", -1)
    with pytest.raises(RuntimeError, match="database is closing"):
        db.reindex_hnsw_from_text("docs")


def test_read_only_refuses_maintenance_and_changes_nothing(db_path):
    with connect(db_path) as client:
        _fill(client)
    ro = connect(db_path, read_only=True)
    try:
        for call in (ro.flush, ro.compact_wal, ro.compact_layout, ro.rebuild_index,
                     lambda: ro.reindex_hnsw_from_text("docs")):
            with pytest.raises(ValidationError) as err:
                call()
            assert str(err.value) == READ_ONLY
        with pytest.raises(ValidationError) as err:
            ro.repair_text_index()
        assert str(err.value) == ("Validation error on read_only: repair_text_index is not available when "
                                  "ZivirOR is opened read-only")
        assert ro.audit_text_index()["passed"] is True
        assert ro.operational_metrics()["volatile_cache_cap_bytes"] == 0
        assert ro.count("docs") == 3
    finally:
        ro.close()


def test_operational_metrics_keys_types_and_counters(db, tmp_path):
    m = db.operational_metrics()
    assert list(m) == METRIC_KEYS
    for key, value in m.items():
        if key.startswith("jemalloc_"):
            assert value is None, key
        elif key == "mmap_resident_bytes":
            assert value is None or isinstance(value, int)
        else:
            assert type(value) is int, key
    assert m["volatile_cache_cap_bytes"] == 0
    _fill(db)
    other = connect("", backend="memory")
    try:
        before = other.operational_metrics()
        db.search("docs", [], text_query="paris")
        db.audit_text_index()
        db.export_namespace(str(tmp_path / "out.jsonl"), "docs")
        after = other.operational_metrics()
    finally:
        other.close()
    assert after["text_lexical_queries"] > before["text_lexical_queries"]
    assert after["planner_text_only_queries"] == before["planner_text_only_queries"] + 1
    assert after["text_consistency_audits"] == before["text_consistency_audits"] + 1
    assert after["records_exported"] == before["records_exported"] + 3


def test_hardware_profile_and_closed_client(db):
    hp = db.hardware_profile()
    assert list(hp) == ["profile", "read_only", "persistence", "vector_search", "vov_queries"] + MEMORY_KEYS
    assert hp["profile"] == "PERFORMANCE"
    if sys.platform.startswith("linux"):
        assert hp["process_rss_bytes"] > 0
    assert list(db.system.hardware_profile()) == list(hp)
    db.close()
    for call in (db.operational_metrics, db.hardware_profile, db.compact_wal, db.compact_layout,
                 db.rebuild_index, db.repair_text_index, db.audit_text_index,
                 lambda: db.generate_snippet("p", "q")):
        with pytest.raises(RuntimeError, match="database is closing"):
            call()
    assert db.capabilities()["profile"] == "PERFORMANCE"


def test_explain_routes_and_dict_shape(db):
    _fill(db)
    report = db.explain_memory_search("docs", [], text_query="paris capital")
    assert list(report) == ["route", "hits", "fusion_report"]
    assert report["route"] == "text-only" and report["fusion_report"] is None
    hit = report["hits"][0]
    assert list(hit) == ["identity", "score", "snippet", "matched_tokens", "matched_phrases", "bm25_terms",
                         "rrf_text_rank", "rrf_vector_rank"]
    assert hit["identity"] == "docs\x00a" and isinstance(hit["score"], float)
    assert "paris" in hit["matched_tokens"]
    assert hit["rrf_vector_rank"] is None
    for term in hit["bm25_terms"]:
        assert list(term) == ["token", "tf", "df", "doc_len", "contribution"]
        assert type(term["tf"]) is int and isinstance(term["contribution"], float)
    vector = db.explain_memory_search("docs", [1.0, 0.0, 0.0])
    assert vector["route"] == "vector-only" and vector["hits"][0]["rrf_text_rank"] is None
    hybrid = db.memory.explain_memory_search("docs", [1.0, 0.0, 0.0], text_query="paris", top_k=2)
    assert hybrid["route"] == "hybrid"
    assert list(hybrid["fusion_report"]) == ["text_candidates", "vector_candidates", "fused_candidates", "rrf_k"]
    assert all(type(v) is int for v in hybrid["fusion_report"].values())
    assert len(hybrid["hits"]) <= 2
    assert db.explain_memory_search("docs", [1.0, 0.0, 0.0], top_k=0)["route"] == "empty"
    filtered = db.explain_memory_search("docs", [], filters={"lang": "fr"}, text_query="paris")
    assert filtered["hits"] == []
    with pytest.raises(ValidationError, match="namespace"):
        db.explain_memory_search(BAD_NAMESPACE, [], text_query="paris")


def test_explain_converts_arguments_before_the_gate(db):
    db.close()
    with pytest.raises(ValueError, match="distance_metric|Cosine"):
        db.explain_memory_search("docs", [1.0], distance_metric="Cosine")
    with pytest.raises(TypeError):
        db.explain_memory_search("docs", [1.0], top_k=None)
    with pytest.raises((TypeError, ValueError)):
        db.explain_memory_search("docs", ["x"])
    with pytest.raises((TypeError, ValueError)):
        db.explain_memory_search("docs", [1.0], query_sparse={"a": 1.0})
    with pytest.raises((TypeError, ValueError)):
        db.explain_memory_search("docs", [1.0], filters={"k": object()})
    with pytest.raises(RuntimeError, match="database is closing"):
        db.explain_memory_search("docs", [1.0], distance_metric="cosine", top_k=20000)


def test_generate_snippet(db):
    short = "Paris is the capital of France."
    assert db.generate_snippet(short, "paris") == short
    marked = db.generate_snippet(short, "Paris?", with_highlighting=True)
    assert marked != short and "Paris" in marked
    assert db.generate_snippet(short, "") is None
    assert db.generate_snippet(short, " \t\n") is None
    exact = "x" * 115 + " end."
    assert len(exact) == 120 and db.generate_snippet(exact, "end") == exact
    long = "a " * 100 + "paris " + "b " * 100
    cut = db.generate_snippet(long, "paris")
    assert cut.startswith("...") and cut.endswith("...") and "paris" in cut
    head = "paris " + "b " * 100
    assert db.generate_snippet(head, "paris").endswith("...")
    assert not db.generate_snippet(head, "paris").startswith("...")
    with pytest.raises(TypeError):
        db.generate_snippet(short, None)
    with pytest.raises(TypeError):
        db.generate_snippet(short, "paris", None)
    assert db.generate_snippet("\x00bad\x00", "bad") is not None


def test_audit_and_repair(db):
    _fill(db)
    for kwargs in ({}, {"namespace": None}):
        report = db.audit_text_index(**kwargs)
        assert [(k, type(v)) for k, v in report.items()] == \
            [(k, type(report[k])) for k, _ in AUDIT_KEYS]
        for key, kind in AUDIT_KEYS:
            assert isinstance(report[key], kind), key
        assert report["key_format"] == "namespace\\0token\\0key"
        assert report["namespace_filter"] is None
        assert report["passed"] is True and report["status"] == "ok" and report["mismatches"] == 0
        assert report["deep_audit"] is False and all(report[k] == 0 for k in DEEP_ONLY)
        assert report["namespaces_audited"] == ["docs", "notes"]
    docs = db.system.audit_text_index("docs", deep=True)
    assert docs["namespace_filter"] == "docs" and docs["deep_audit"] is True and docs["passed"] is True
    assert docs["namespaces_audited"] == ["docs"]
    with pytest.raises(TypeError):
        db.audit_text_index(deep=None)
    with pytest.raises(ValidationError, match="namespace"):
        db.audit_text_index(BAD_NAMESPACE)
    repair = db.repair_text_index()
    assert list(repair) == ["record_count", "posting_entries", "doc_stats_entries", "term_stats_entries",
                            "namespace_stats_entries", "duration_ms", "success"]
    assert repair["success"] is True and repair["record_count"] == 4
    assert [h.key for h in db.search("docs", [], text_query="paris")] == ["a"]
    assert db.audit_text_index(deep=True)["passed"] is True


def test_close_waits_for_a_running_rebuild(db):
    _fill(db)
    errors = []

    def worker():
        try:
            for _ in range(20):
                db.rebuild_index()
        except RuntimeError as exc:
            errors.append(str(exc))

    thread = threading.Thread(target=worker)
    thread.start()
    db.close()
    thread.join()
    assert all(e == "database is closing" for e in errors)
