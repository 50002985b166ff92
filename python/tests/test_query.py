"""Query-language statements from Python: query's one line of text and
query_structured's dict over the same reads and writes, the argument refused
before the gate, and the query layer's errors raised through the mapping."""
import pytest

from dozudaz_id import ValidationError, connect

LISP = ("VOV error: LISP query execution is not supported (archived 2024-06). Use VOV syntax instead - "
        "see docs/api/VOV.md.")


def item_text(node):
    return (f"{{id: {node['id']}, tier: {node['tier']}, confidence: {node['confidence_score']:.2f}, "
            f"hits: {node['hits']}}}")


@pytest.mark.parametrize("method", ["query", "query_structured"])
def test_match_reads_the_inserted_nodes_in_both_forms(mem, method):
    big = 2**64 + 5
    for node_id, kind in [(1, "Person"), (big, "Person"), (3, "Office")]:
        mem.insert_node(node_id, "c", [], fields={"type": kind})
    nodes = [mem.get_node(1), mem.get_node(big)]
    out = getattr(mem, method)("MATCH Person")
    if method == "query":
        assert out == "[" + ", ".join(item_text(n) for n in nodes) + "]"
        assert "18446744073709551621" in out
    else:
        assert list(out) == ["kind", "nodes"] and out["kind"] == "read"
        assert out["nodes"] == [{"id": str(n["id"]), "tier": n["tier"], "confidence": n["confidence_score"],
                                 "hits": n["hits"]} for n in nodes]
        assert all(list(d) == ["id", "tier", "confidence", "hits"] for d in out["nodes"])
        assert all(type(d["confidence"]) is float and type(d["hits"]) is int for d in out["nodes"])
    empty = getattr(mem, method)("MATCH Robot")
    assert empty == ("[]" if method == "query" else {"kind": "read", "nodes": []})


def test_insert_node_then_get_node_and_relate(mem):
    out = mem.query_structured('INSERT NODE#7 TYPE Person {name = "ann"}')
    assert list(out) == ["kind", "affected_nodes", "message", "node_id"]
    assert out["kind"] == "write" and out["affected_nodes"] == 1 and out["node_id"] == "7"
    assert out["message"] == "Node 7 inserted."
    node = mem.get_node(7)
    assert node["fields"]["name"] == "ann" and node["fields"]["type"] == "Person"

    text = mem.query('INSERT NODE#8 TYPE Person {name = "bob"}')
    assert text == '{affected: 1, message: "Node 8 inserted.", node_id: Some(8)}'
    rel = mem.query_structured('RELATE NODE#7 --"knows"--> NODE#8')
    assert rel["kind"] == "write" and rel["affected_nodes"] >= 1
    rel_text = mem.query('RELATE NODE#7 --"likes"--> NODE#8')
    node_part = "None" if rel["node_id"] is None else f"Some({rel['node_id']})"
    assert rel_text.startswith("{affected: ") and rel_text.endswith(f", node_id: {node_part}}}")
    assert [(peer, label) for peer, label, _ in mem.get_node(7)["edges"]] == [(8, "knows"), (8, "likes")]


@pytest.mark.parametrize("method", ["query", "query_structured"])
def test_errors_of_the_query_layer(mem, method):
    call = getattr(mem, method)
    with pytest.raises(ValidationError) as e:
        call("  (match Person)")
    assert str(e.value) == LISP and e.value.code == "ZIVIROR_INVALID_ARGUMENT"
    with pytest.raises(ValidationError, match=r"^VOV parse error at line 1, col \d+: "):
        call("MATCH Person WHERE")
    with pytest.raises(ValidationError, match=r"^VOV parse error at line 2, col \d+: "):
        call("MATCH Person\nWHERE ((")


@pytest.mark.parametrize("method", ["query", "query_structured"])
def test_argument_refused_before_the_gate_and_closed_client(closed, mem, method):
    for client in (mem, closed):
        for bad in [None, 1, b"MATCH Person", ["MATCH Person"]]:
            with pytest.raises(TypeError):
                getattr(client, method)(bad)
        with pytest.raises(TypeError):
            getattr(client, method)()
    assert getattr(mem, method)(vov_query="MATCH Person") in ("[]", {"kind": "read", "nodes": []})

    class Text(str):
        pass
    assert getattr(mem, method)(Text("MATCH Person")) in ("[]", {"kind": "read", "nodes": []})
    with pytest.raises(RuntimeError, match="^database is closing$"):
        getattr(closed, method)("MATCH Person")


def test_read_only_client_refuses_writes_and_still_reads(db_path):
    with connect(db_path) as c:
        c.insert_node(1, "c", [], fields={"type": "Person"})
    ro = connect(db_path, read_only=True)
    try:
        for method in ("query", "query_structured"):
            with pytest.raises(ValidationError, match="read"):
                getattr(ro, method)('INSERT NODE#2 TYPE Person {name = "x"}')
        assert ro.get_node(2) is None
        assert [n["id"] for n in ro.query_structured("MATCH Person")["nodes"]] == ["1"]
    finally:
        ro.close()


def test_system_facade_forwards_both(mem):
    mem.insert_node(4, "c", [], fields={"type": "Person"})
    assert mem.system.query("MATCH Person") == mem.query("MATCH Person")
    assert mem.system.query_structured(vov_query="MATCH Person") == mem.query_structured("MATCH Person")
