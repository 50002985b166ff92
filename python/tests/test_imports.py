"""Import files and dump imports from Python: the header matrix through both
entry points, reports, argument checks, read-only refusals and round trips
with export."""
import json
import struct

import pytest

from dozudaz_id import StorageError, ValidationError, connect

IMPORT_KEYS = ["inserted", "updated", "skipped", "errors", "duration_ms"]
BULK_KEYS = ["total_records", "batches_committed", "duration_ms"]


def dump(records, count=None, version=1):
    body = json.dumps(records).encode()
    return b"ZDBJSON\n" + bytes([version]) + struct.pack("<Q", len(records) if count is None else count) + body


def rec(key, **extra):
    return dict({"namespace": "ns", "key": key, "payload": f"payload {key}", "metadata": {}}, **extra)


@pytest.fixture(params=["bytes", "file"])
def load(request, tmp_path):
    def run(client, data):
        if request.param == "bytes":
            return client.bulk_import_bytes(data)
        path = tmp_path / "in.zdbdump"
        path.write_bytes(data)
        return client.system.bulk_import(str(path))
    return run


HEADER_CASES = [
    (b"ZDB", StorageError, "IO error: failed to fill whole buffer"),
    (b"ZDBJSON\n", StorageError, "IO error: failed to fill whole buffer"),
    (b"ZDBJSON\n\x01\x00\x00", StorageError, "IO error: failed to fill whole buffer"),
    (b"XXXXXXXX\x01" + bytes(8) + b"[]", ValidationError,
     "Validation error on header: invalid magic bytes: expected ZDBJSON\\n, got XXXXXXXX"),
    (b"ZDBJSON\n\x02" + bytes(8) + b"[]", ValidationError,
     "Validation error on version: unsupported format version: 2"),
]


@pytest.mark.parametrize("data,exc,message", HEADER_CASES)
def test_header_matrix(db, load, data, exc, message):
    with pytest.raises(exc) as err:
        load(db, data)
    assert str(err.value) == message
    assert db.list_namespaces() == []


def test_body_and_count_errors_store_nothing(db, load):
    with pytest.raises(ValidationError, match="^Validation error on body: JSON deserialization failed: "):
        load(db, b"ZDBJSON\n\x01" + struct.pack("<Q", 1) + b"{}")
    with pytest.raises(ValidationError) as err:
        load(db, dump([rec("a"), rec("b"), rec("c"), rec("d")], count=5))
    assert str(err.value) == "Validation error on count: declared 5 records but got 4"
    assert db.count("ns") == 0


def test_dump_reports_and_batches(db, load, monkeypatch):
    report = load(db, dump([]))
    assert list(report) == BULK_KEYS
    assert (report["total_records"], report["batches_committed"]) == (0, 0)
    report = load(db, dump([rec(f"k{i}", metadata={"n": {"Int": i}}) for i in range(7)]))
    assert (report["total_records"], report["batches_committed"]) == (7, 1)
    assert db.count("ns") == 7 and db.count("ns", {"n": 3}) == 1
    assert [h.key for h in db.search("ns", [], text_query="k4")] == ["k4"]


def test_bad_record_in_a_later_chunk_keeps_earlier_ones(db_path, load, monkeypatch):
    monkeypatch.setenv("ZIVIROR_BULK_COMMIT_INTERVAL", "3")
    with connect(db_path) as client:
        records = [rec(f"k{i}") for i in range(4)] + [rec("bad", confidence=1.5)]
        with pytest.raises(ValidationError) as err:
            load(client, dump(records))
        assert str(err.value) == "Validation error on confidence: confidence must be a finite number in [0,1]"
        assert client.count("ns") == 4
        report = load(client, dump([rec(f"j{i}") for i in range(7)]))
        assert report["batches_committed"] == 3


def test_bytes_argument_types(db):
    class Sub(bytes):
        pass
    for bad in (bytearray(dump([])), memoryview(dump([])), dump([]).decode("latin-1"), None):
        with pytest.raises(TypeError):
            db.bulk_import_bytes(bad)
    assert db.bulk_import_bytes(Sub(dump([rec("a")])))["total_records"] == 1
    assert db.bulk_import_bytes(data=dump([rec("b")]))["total_records"] == 1
    db.close()
    with pytest.raises(TypeError):
        db.bulk_import_bytes(bytearray(b"x"))
    with pytest.raises(RuntimeError, match="database is closing"):
        db.bulk_import_bytes(b"x")


def test_export_import_round_trip_and_read_only(db_path, tmp_path):
    out = tmp_path / "all.jsonl"
    with connect(db_path) as client:
        client.put("a", "k1", "one", metadata={"n": 1, "s": "x"}, vector=[1.0, 0.0])
        client.put("b", "k2", "two")
        client.export_all(str(out))
    with connect(str(tmp_path / "fresh")) as fresh:
        report = fresh.import_file(str(out))
        assert list(report) == IMPORT_KEYS
        assert (report["inserted"], report["updated"], report["errors"]) == (2, 0, 0)
        again = fresh.system.import_file(path=str(out))
        assert (again["inserted"], again["updated"]) == (0, 2)
        got = fresh.memory.get("a", "k1")
        assert got.payload == "one" and got.metadata == {"n": 1, "s": "x"}
    ro = connect(db_path, read_only=True)
    try:
        with pytest.raises(ValidationError) as err:
            ro.import_file(str(out))
        assert str(err.value) == ("Validation error on read_only: import_file is not available when "
                                  "ZivirOR is opened read-only")
        with pytest.raises(ValidationError):
            ro.bulk_import_bytes(b"not even a header")
    finally:
        ro.close()


def test_import_file_lines(db, tmp_path):
    db.put("src", "a", "p")
    db.put("src", "b", "q")
    exported = tmp_path / "src.jsonl"
    db.export_all(str(exported))
    first, second = exported.read_text().splitlines()
    path = tmp_path / "lines.jsonl"
    path.write_bytes((first + "\r\n\r\n   \r\n{broken\r\n" + first + " trailing\r\n" + second).encode())
    report = db.import_file(str(path))
    assert (report["skipped"], report["errors"], report["updated"]) == (2, 2, 2)
    good = first
    bad = tmp_path / "bad.jsonl"
    bad.write_bytes(good.encode() + b"\n\xff\xfe\n")
    with pytest.raises(StorageError) as err:
        db.import_file(str(bad))
    assert str(err.value) == "IO error: stream did not contain valid UTF-8"
    with pytest.raises(StorageError):
        db.import_file(str(tmp_path / "missing.jsonl"))


def test_same_dump_through_both_entry_points_stores_equal_records(tmp_path):
    data = dump([rec("a", metadata={"n": {"Int": 1}, "f": {"Float": 1.5}, "b": {"Bool": True}}), rec("b")])
    stored = []
    for form in ("bytes", "file"):
        with connect(str(tmp_path / form)) as client:
            if form == "bytes":
                client.bulk_import_bytes(data)
            else:
                path = tmp_path / "d.zdbdump"
                path.write_bytes(data)
                client.bulk_import(str(path))
            stored.append([(r.key, r.payload, r.metadata) for r in client.memory.list("ns").records])
    assert stored[0] == stored[1] and len(stored[0]) == 2


@pytest.mark.parametrize("bad,message", [
    ({"confidence_class": "Derived"},
     "Validation error on confidence_class: derived records are not supported by bulk import; use put_batch"),
    ({"confidence": 1.5}, "Validation error on confidence: confidence must be a finite number in [0,1]"),
    ({"valid_at_ms": 0},
     "Validation error on valid_at_ms: must be greater than 0; omit the field to default to the import timestamp"),
])
def test_bad_records_raise_their_validation_texts(db, bad, message):
    with pytest.raises(ValidationError) as err:
        db.bulk_import_bytes(dump([rec("good"), rec("bad", **bad)]))
    assert str(err.value) == message


def test_quarantined_dump_records(db):
    db.bulk_import_bytes(dump([rec("q", quarantine=True), rec("open")]))
    assert [r.key for r in db.memory.list("ns").records] == ["open"]
    shown = {r.key: r for r in db.memory.list("ns", include_quarantined=True).records}
    q = shown["q"]
    assert q.quarantine_reason == "explicit_write" and q.quarantined_by == "system:bulk_import"
    assert q.quarantine_review_due_ms == q.quarantined_at_ms + 30 * 86_400_000
    db.bulk_import_bytes(dump([rec("q")]))
    kept = {r.key: r for r in db.memory.list("ns", include_quarantined=True).records}["q"]
    assert kept.quarantined_by == "system:bulk_import" and kept.quarantine_reason == "explicit_write"
