"""Keyword search hits against memory.get: every property of each hit
equals the Record a get of its key returns, over several namespaces,
hostile texts, overwrites, deletes, expiry and quarantine, on both
backends; deleted and expired records are never hits, quarantined ones
only when asked for, and a short page holds the best of the long one."""
import random
import time

import pytest

import dozudaz_id
from test_memory_get_model import dump, snap, text

WORD = "zebra"


@pytest.fixture(params=["memory", "disk"])
def db(request, tmp_path):
    client = (dozudaz_id.connect("", backend="memory") if request.param == "memory"
              else dozudaz_id.connect(str(tmp_path / "db")))
    yield client
    client.close()


@pytest.mark.parametrize("seed", [1, 2])
def test_keyword_hits_are_the_stored_records(db, seed):
    rng = random.Random(seed)
    spaces = ["ns0", "ns1", "a.b/c-d_e"]
    keys = [text(rng, nul=False) for _ in range(30)]
    live = {}  # (ns, key) -> quarantined, for the records a search may find
    for step in range(300):
        ns, key = rng.choice(spaces), rng.choice(keys)
        payload = text(rng) + " " + " ".join([WORD] * rng.randrange(1, 4)) + " " + text(rng)
        op = rng.randrange(8)
        if op < 5:
            meta = {"m" + text(rng, nul=False): rng.choice([text(rng), 7, -1.5, True, None, ["x", text(rng)]])
                    for _ in range(rng.randrange(4))}
            vec = [rng.uniform(-1, 1) for _ in range(4)] if rng.randrange(3) == 0 else None
            db.memory.put(ns, key, payload, metadata=meta, vector=vec)
            live[ns, key] = False
        elif op == 5:
            db.memory.delete(ns, key)
            live.pop((ns, key), None)
        elif op == 6:
            qkey = f"q{step}"
            db.bulk_import_bytes(dump([{"namespace": ns, "key": qkey, "payload": payload,
                                        "metadata": {}, "quarantine": True}]))
            live[ns, qkey] = True
        elif (ns, key) not in live:
            db.memory.put(ns, key, payload, ttl_ms=1)
            time.sleep(0.003)
    for ns in spaces:
        for with_quarantined in (False, True):
            want = {k for (n, k), q in live.items() if n == ns and (with_quarantined or not q)}
            hits = db.search(ns, [], text_query=WORD, top_k=1000, include_quarantined=with_quarantined)
            assert {h.key for h in hits} == want, (ns, with_quarantined)
            assert len(hits) == len(want)
            for h in hits:
                assert snap(h) == snap(db.memory.get(ns, h.key)), (ns, h.key)
                assert h.id == h.node_id and h.namespace == ns
            page = db.search(ns, [], text_query=WORD, top_k=3, include_quarantined=with_quarantined)
            assert [(h.key, h.score) for h in page] == [(h.key, h.score) for h in hits[:3]]
            assert [snap(h) for h in page] == [snap(h) for h in hits[:3]]
