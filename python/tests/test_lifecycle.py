"""A record's lifecycle from Python: supersede marks an old record as replaced
by a new one, purge_expired removes records whose time to live ran out."""
import time

import numpy as np
import pytest

import dozudaz_id
from dozudaz_id import connect


@pytest.fixture
def db():
    client = connect("", backend="memory")
    yield client
    client.close()


def keys_of(page):
    return sorted(r.key for r in page.records)


def test_supersede_marks_the_old_record_and_hides_it_on_request(db):
    v = np.ones(4, dtype=np.float32)
    db.put("ns", "old", "first answer", vector=v)
    db.put("ns", "new", "second answer", vector=v)
    assert db.supersede("ns", "old", "new") is None
    old = db.memory.get("ns", "old")
    assert old.superseded_by == "new" and old.superseded_at_ms is not None
    assert db.memory.get("ns", "new").superseded_by is None
    assert keys_of(db.memory.list("ns")) == ["new", "old"]
    assert keys_of(db.memory.list("ns", exclude_superseded=True)) == ["new"]
    assert [h.key for h in db.search("ns", v, exclude_superseded=True)] == ["new"]
    # The facade forwards to the same method.
    db.put("ns", "newer", "third answer")
    assert db.memory.supersede("ns", "new", "newer") is None
    assert db.memory.get("ns", "new").superseded_by == "newer"


def test_supersede_refusals_are_the_core_errors(db):
    db.put("ns", "a", "a")
    db.put("ns", "b", "b")
    db.put("ns", "c", "c")
    db.supersede("ns", "a", "b")
    cases = [
        (("ns", "b", "b"), dozudaz_id.ValidationError, "^Invalid input: supersede: old_key and new_key must be different$"),
        (("ns", "missing", "b"), dozudaz_id.NotFoundError, "^memory record not found: ns/missing$"),
        (("ns", "b", "missing"), dozudaz_id.NotFoundError, "^memory record not found: ns/missing$"),
        (("ns", "a", "c"), dozudaz_id.ValidationError, "^Invalid input: record 'a' is already superseded by 'b'$"),
    ]
    for args, exc, pattern in cases:
        with pytest.raises(exc, match=pattern):
            db.supersede(*args)
    assert db.memory.get("ns", "a").superseded_by == "b"
    with pytest.raises(TypeError):
        db.supersede("ns", "a")
    with pytest.raises(TypeError):
        db.supersede("ns", 1, "b")


def test_purge_expired_counts_what_it_removes(db):
    assert db.purge_expired() == 0
    db.put("ns", "keep", "stays")
    db.put_batch([{"namespace": "ns", "key": f"gone{i}", "payload": "short", "ttl_ms": 1} for i in range(3)])
    time.sleep(0.02)
    assert db.memory.purge_expired() == 3
    assert db.count("ns") == 1
    assert keys_of(db.memory.list("ns")) == ["keep"]
    assert db.purge_expired() == 0
    with pytest.raises(TypeError):
        db.purge_expired(1)


def test_lifecycle_methods_on_a_closed_client():
    client = connect("", backend="memory")
    client.close()
    with pytest.raises(RuntimeError, match="^database is closing$"):
        client.supersede("ns", "a", "b")
    with pytest.raises(RuntimeError, match="^database is closing$"):
        client.purge_expired()
