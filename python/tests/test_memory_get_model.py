"""memory.get against a plain model of what was stored: every field of the
Record a get returns equals the Record the put returned, over many
namespaces, hostile texts, overwrites, deletes, expiry and quarantine, on
both backends and again after a reopen; bad arguments fail as the put of
the same arguments fails."""
import json
import random
import struct
import time

import pytest

import dozudaz_id

FIELDS = ("namespace", "key", "payload", "metadata", "vector", "node_id", "version",
          "created_at_ms", "updated_at_ms", "expires_at_ms", "valid_at_ms", "invalid_at_ms",
          "superseded_by", "superseded_at_ms", "confidence_class", "confidence",
          "last_validated_at_ms", "derived_from", "quarantined_at_ms", "quarantine_reason",
          "quarantined_by", "quarantine_review_due_ms")
PIECES = ("\0", "\x01\x1f", "é", "漢字", "🙂", '"', "\\", "__zolva_", "\x7f", " ", "a" * 40)


class Key(str):
    """A str subclass: the binding must read it as the plain text."""


def snap(record):
    if record is None:
        return None
    out = []
    for name in FIELDS:
        value = getattr(record, name)
        out.append(None if name == "vector" and value is None else
                   [float(x) for x in value] if name == "vector" else value)
    return tuple(out)


def text(rng, nul=True):
    pieces = PIECES if nul else PIECES[1:]
    return "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 8)))


def error_of(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the class and text are compared
        return type(e), str(e)
    return None


def dump(records):
    body = json.dumps(records).encode()
    return b"ZDBJSON\n" + bytes([1]) + struct.pack("<Q", len(records)) + body


@pytest.fixture(params=["memory", "disk"])
def opener(request, tmp_path):
    if request.param == "memory":
        return None
    return lambda: dozudaz_id.connect(str(tmp_path / "db"))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_get_reads_what_was_stored(opener, seed):
    rng = random.Random(seed)
    db = opener() if opener else dozudaz_id.connect("", backend="memory")
    spaces = [f"ns{i}" for i in range(12)] + ["a.b/c-d_e", "Z" * 128]
    model = {}
    keys = [text(rng, nul=False) for _ in range(40)]
    for step in range(500):
        ns, key = rng.choice(spaces), rng.choice(keys)
        op = rng.randrange(10)
        if op < 5:
            meta = {"m" + text(rng, nul=False): rng.choice([text(rng), 7, -1.5, True, None, ["x", text(rng)]])
                    for _ in range(rng.randrange(4))}
            vec = [rng.uniform(-1, 1) for _ in range(4)] if rng.randrange(3) == 0 else None
            model[ns, key] = snap(db.memory.put(ns, key, text(rng), metadata=meta, vector=vec))
        elif op == 5:
            deleted = db.memory.delete(ns, key)
            assert deleted == (model.get((ns, key)) is not None), step
            model[ns, key] = None
        elif op == 6:
            qkey = f"q{step}"
            db.bulk_import_bytes(dump([{"namespace": ns, "key": qkey, "payload": text(rng),
                                        "metadata": {}, "quarantine": True}]))
            got = db.memory.get(ns, qkey)
            assert got.quarantined_at_ms is not None and got.quarantined_by is not None, step
            model[ns, qkey] = snap(got)
        elif op == 7 and model.get((ns, key)) is None:
            db.memory.put(ns, key, text(rng), ttl_ms=1)
            model[ns, key] = None  # expired before the next read
            time.sleep(0.003)
        else:
            call = rng.choice([lambda: db.memory.get(ns, key), lambda: db.memory.get(ns, Key(key)),
                               lambda: db.memory.get(namespace=ns, key=key)])
            assert snap(call()) == model.get((ns, key)), step
    for (ns, key), want in model.items():
        assert snap(db.memory.get(ns, key)) == want
    if opener:
        db.close()
        db = opener()
        for (ns, key), want in model.items():
            assert snap(db.memory.get(ns, key)) == want
    db.close()


BAD = [("", "k"), ("n s", "k"), ("é", "k"), ("N" * 129, "k"), ("ns", ""), ("ns", "a\0b"),
       ("ns", "k" * 513), (1, "k"), ("ns", None), ("ns", b"k"), ("ns", "\ud800")]


def test_bad_arguments_fail_as_the_put_fails(mem):
    for ns, key in BAD:
        got = error_of(lambda: mem.memory.get(ns, key))
        assert got is not None and got == error_of(lambda: mem.memory.put(ns, key, "p")), (ns, key)
    assert error_of(lambda: mem.memory.get("ns")) is not None
    assert error_of(lambda: mem.memory.get("ns", "k", "x")) is not None
    assert mem.memory.get(namespace="ns", key="k") is None
