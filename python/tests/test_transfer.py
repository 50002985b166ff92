"""Export files from Python: reports, the path rule, the audit log, read-only
handles and a failed export that keeps the previous file."""
import json
import os
import subprocess
import sys
import time

import pytest

from dozudaz_id import StorageError, ValidationError, connect

EXPORT_KEYS = ["records_exported", "namespaces", "path", "duration_ms"]


def _lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def _audit(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def test_export_all_of_an_empty_database(db, tmp_path):
    out = tmp_path / "all.jsonl"
    report = db.export_all(str(out))
    assert list(report) == EXPORT_KEYS
    assert report["records_exported"] == 0 and report["namespaces"] == []
    assert out.read_bytes() == b""
    empty = db.system.export_namespace(path=str(tmp_path / "ns.jsonl"), namespace="nothing")
    assert empty["records_exported"] == 0 and empty["namespaces"] == ["nothing"]


def test_export_lines_lifecycle_and_expiry(db, tmp_path):
    db.put("b", "k2", "two", metadata={"n": 2})
    db.put("a", "k1", "one", vector=[1.0, 0.0])
    db.put("a", "old", "old words")
    db.put("a", "short", "gone soon", ttl_ms=1)
    time.sleep(0.01)
    out = tmp_path / "sub" / "dir" / "all.jsonl"
    report = db.export_all(str(out))
    assert report["records_exported"] == 3 and report["namespaces"] == ["a", "b"]
    assert report["path"] == str(out) and type(report["duration_ms"]) is int
    lines = _lines(out)
    assert [(line["namespace"], line["key"]) for line in lines] == [("a", "k1"), ("a", "old"), ("b", "k2")]
    one = db.export_namespace(str(tmp_path / "b.jsonl"), "b")
    assert one["records_exported"] == 1 and _lines(tmp_path / "b.jsonl")[0]["payload"] == "two"


def test_invalid_namespace_audits_an_error_and_writes_nothing(db_path, tmp_path, monkeypatch):
    audit = tmp_path / "audit.jsonl"
    monkeypatch.setenv("ZIVIROR_AUDIT_LOG_PATH", str(audit))
    client = connect(db_path)
    try:
        target = tmp_path / "never.jsonl"
        with pytest.raises(ValidationError, match="namespace"):
            client.export_namespace(str(target), "bad\x00ns")
        assert not target.exists()
        client.export_all(str(tmp_path / "ok.jsonl"))
    finally:
        client.close()
    records = [(r["op"], r["outcome"]) for r in _audit(audit)]
    assert ("export_namespace", "err") in records and ("export_all", "ok") in records


@pytest.mark.parametrize("with_base", [False, True])
def test_dot_dot_paths_are_refused(db_path, tmp_path, monkeypatch, with_base):
    if with_base:
        monkeypatch.setenv("ZIVIROR_EXPORT_BASE_DIR", str(tmp_path))
    with connect(db_path) as client:
        with pytest.raises(ValidationError) as err:
            client.export_all("a/../b.jsonl")
    assert str(err.value) == ("Validation error on path: Path 'a/../b.jsonl' contains '..' traversal "
                              "\u2014 rejected for security")


def test_export_base_directory(db_path, tmp_path, monkeypatch):
    base = tmp_path / "base"
    base.mkdir()
    monkeypatch.setenv("ZIVIROR_EXPORT_BASE_DIR", str(base))
    with connect(db_path) as client:
        client.put("ns", "k", "p")
        report = client.export_all("out.jsonl")
        assert report["path"] == os.path.realpath(base / "out.jsonl")
        assert len(_lines(base / "out.jsonl")) == 1
        outside = tmp_path / "outside.jsonl"
        with pytest.raises(ValidationError) as err:
            client.export_all(str(outside))
        assert "which is outside the allowed directory" in str(err.value)
        assert not outside.exists()
        with pytest.raises(StorageError):
            client.export_all("missing/parent/out.jsonl")


def test_exports_work_read_only(db_path, tmp_path):
    with connect(db_path) as client:
        client.put("ns", "k", "p")
    ro = connect(db_path, read_only=True)
    try:
        assert ro.export_all(str(tmp_path / "ro.jsonl"))["records_exported"] == 1
    finally:
        ro.close()


def test_argument_errors_and_closed_client(db, tmp_path):
    import pathlib
    with pytest.raises(TypeError):
        db.export_all(pathlib.Path(tmp_path / "x.jsonl"))
    with pytest.raises(TypeError):
        db.export_namespace(str(tmp_path / "x.jsonl"))
    db.close()
    with pytest.raises(RuntimeError, match="database is closing"):
        db.export_all(str(tmp_path / "x.jsonl"))


CHILD = r"""
import resource, signal, sys
from dozudaz_id import StorageError, connect
client = connect(sys.argv[1])
for i in range(200):
    client.put("ns", f"k{i:04d}", "x" * 200)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    client.export_all(sys.argv[2])
except StorageError:
    print("storage error")
"""


def test_failed_export_keeps_the_previous_file(tmp_path):
    target = tmp_path / "keep.jsonl"
    target.write_text("previous\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "db"), str(target)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.stdout.strip() == "storage error", done.stderr
    assert target.read_text() == "previous\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["db", "keep.jsonl"]
