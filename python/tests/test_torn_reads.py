"""Every record a read returns is one version whole: with one thread
overwriting keys (a new payload and a new vector each time) and others
listing, searching and getting, the payload, metadata, version and vector of
each returned record come from the same put."""
import threading
import time

from dozudaz_id import connect

KEYS = 20


def test_reads_never_pair_one_versions_payload_with_the_next_vector(db_path):
    with connect(db_path) as db:
        for k in range(KEYS):
            db.put("ns", f"k{k}", "v0 words", metadata={"v": 0}, vector=[0.0, 1.0, float(k)])
        stop = threading.Event()
        torn = []
        seen = [0]
        errors = []

        def check(r):
            seen[0] += 1
            vec = list(r.vector)
            n = int(vec[0])
            if r.payload != f"v{n} words" or r.metadata != {"v": n}:
                torn.append((r.key, r.payload, r.metadata, r.version, vec))

        def writer():
            n = 0
            try:
                while not stop.is_set():
                    n += 1
                    k = n % KEYS
                    db.put("ns", f"k{k}", f"v{n} words", metadata={"v": n},
                           vector=[float(n), 1.0, float(k)])
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        def reader(kind):
            try:
                i = 0
                while not stop.is_set():
                    i += 1
                    if kind == "list":
                        rows = db.memory.list("ns", limit=100)
                    elif kind == "vector":
                        rows = db.search("ns", [float(i), 1.0, float(i % KEYS)], top_k=KEYS)
                    elif kind == "keyword":
                        rows = db.search("ns", [], text_query="words", top_k=KEYS)
                    else:
                        rows = [db.memory.get("ns", f"k{i % KEYS}")]
                    for r in rows:
                        check(r)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=writer)]
        threads += [threading.Thread(target=reader, args=(kind,))
                    for kind in ("list", "vector", "keyword", "get")]
        for t in threads:
            t.start()
        time.sleep(4)
        stop.set()
        for t in threads:
            t.join()
        assert errors == []
        assert seen[0] > 1000
        assert torn == [], f"{len(torn)} torn of {seen[0]} records, first {torn[:3]}"
