"""A writer killed without a close, on the default backend: while it stores
batches without pausing, and right after its last batch returned (more
records in the log than the replay decodes at a time), and again at 100,000
records, where the key-value engine has flushed and sealed journals of its
own under the log's replay. The reopened store holds every record whose batch
returned, byte for byte, and its indexes answer for them: the count, filtered
counts, vector, keyword and sparse searches, and the text index audit."""
import functools
import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import dozudaz_id

DIM = 16
BATCH = 100
NS = "un.clean"

WRITER = r"""
import json, sys
import numpy as np
import dozudaz_id
sys.path.insert(0, sys.argv[3])
import test_unclean_end
batch = getattr(test_unclean_end, sys.argv[4])
db = dozudaz_id.connect(sys.argv[1])
for b in range(int(sys.argv[2])):
    db.put_batch(batch(b))
    print(b, flush=True)
print("done", flush=True)
import time
time.sleep(3600)
"""


def vector(i):
    v = np.random.default_rng(i).standard_normal(DIM).astype(np.float32)
    return v / np.linalg.norm(v)


def batch(b):
    rows = []
    for i in range(b * BATCH, (b + 1) * BATCH):
        # Hostile bytes inside the payload and the metadata: NUL, a byte
        # that sorts last, non-ASCII letters; every record a unique word.
        rows.append({"namespace": NS, "key": "k\u00e9%d" % i,
                     "payload": "w%dx caf\u00e9 \x00 \u00ff\uffff tail %d" % (i, i % 7),
                     "metadata": {"m": i % 3, "tag": ["a\x00b", "c"][i % 2]},
                     "vector": vector(i).tolist(),
                     "sparse_vector": {i % 11: 1.0}})
    return rows


def run_writer(path, batches, kill_after, make="batch"):
    """Starts a writer of `batches` batches (made by the function of this
    module named `make`) and SIGKILLs it once it reported `kill_after`
    batches returned (None: once all returned). Returns the number of
    batches it reported returned."""
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen([sys.executable, "-c", WRITER, path, str(batches), here, make],
                             stdout=subprocess.PIPE, text=True)
    returned = 0
    try:
        for line in child.stdout:
            if line.strip() == "done":
                break
            returned = int(line) + 1
            if kill_after is not None and returned >= kill_after:
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    # Lines written before the kill and not read yet are batches that
    # returned as well.
    for line in child.stdout.read().splitlines():
        if line.strip() and line.strip() != "done":
            returned = max(returned, int(line) + 1)
    return returned


@pytest.mark.parametrize("kill_after", [11, None], ids=["mid_ingest", "after_last_batch"])
def test_a_killed_writer_reopens_with_every_returned_record_indexed(db_path, kill_after):
    returned = run_writer(db_path, 16, kill_after)
    assert returned >= (kill_after or 16)
    acknowledged = returned * BATCH
    probe = dozudaz_id.connect("", backend="memory")
    repairs = probe.operational_metrics()["text_index_repairs"]
    # The batch the writer had begun when it was killed (none after its last).
    in_flight = range(acknowledged, acknowledged + BATCH) if returned < 16 else range(0)
    for attempt in range(2):  # the first open replays the log; the second finds it whole
        db = dozudaz_id.connect(db_path)
        try:
            now = db.operational_metrics()["text_index_repairs"]
            # After the last batch returned, the writer's index changes all
            # landed: the check proves them and rebuilds nothing. A kill inside
            # a batch may leave records stored without their index entries:
            # the first open rebuilds the indexes, the second finds them whole.
            if kill_after is None or attempt == 1:
                assert now == repairs
            repairs = now
            total = db.count(NS)
            # Every batch that returned is whole. Of the batch in flight, the
            # log keeps what it wrote before the kill (it writes a batch shard
            # by shard), so any part of it may be stored.
            written = list(range(acknowledged)) + [
                i for i in in_flight if db.memory.get(NS, "k\u00e9%d" % i) is not None]
            assert total == len(written)
            for i in written:
                got = db.memory.get(NS, "k\u00e9%d" % i)
                assert got is not None, i
                assert got.payload == batch(i // BATCH)[i % BATCH]["payload"]
                assert np.asarray(got.vector, dtype=np.float32).tobytes() == vector(i).tobytes()
            assert db.count(NS, filters={"m": 1}) == sum(1 for i in written if i % 3 == 1)
            for i in written[::37]:
                key = "k\u00e9%d" % i
                assert db.search(NS, vector(i).tolist(), top_k=1)[0].key == key
                assert [h.key for h in db.search(NS, [], text_query="w%dx" % i)] == [key]
                sparse = {h.key for h in db.search(NS, [], query_sparse={i % 11: 1.0}, top_k=1000)}
                assert sparse == {"k\u00e9%d" % j for j in written if j % 11 == i % 11}
            report = db.system.audit_text_index(NS, deep=True)
            assert report["passed"] is True, json.dumps(report)
        finally:
            db.close()
    probe.close()


LARGE_BATCH = 1_000
LARGE_BATCHES = 100
LARGE_NS = "un.clean.large"


@functools.lru_cache(maxsize=1)
def large_vectors():
    v = np.random.default_rng(74).standard_normal(
        (LARGE_BATCH * LARGE_BATCHES, DIM)).astype(np.float32)
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def large_payload(i):
    return "w%dx caf\u00e9 \x00 \u00ff\uffff tail %d" % (i, i % 7)


def large_batch(b):
    vecs = large_vectors()
    return [{"namespace": LARGE_NS, "key": "big\u00e9%d" % i, "payload": large_payload(i),
             "metadata": {"m": i % 3, "tag": ["a\x00b", "c"][i % 2]},
             "vector": vecs[i], "sparse_vector": {i % 1000: 1.0}}
            for i in range(b * LARGE_BATCH, (b + 1) * LARGE_BATCH)]


@pytest.mark.parametrize("kill_after", [61, None], ids=["mid_ingest", "after_last_batch"])
def test_a_writer_killed_at_100k_records_reopens_whole(db_path, kill_after):
    returned = run_writer(db_path, LARGE_BATCHES, kill_after, make="large_batch")
    assert returned >= (kill_after or LARGE_BATCHES)
    acknowledged = returned * LARGE_BATCH
    vecs = large_vectors()
    probe = dozudaz_id.connect("", backend="memory")
    repairs = probe.operational_metrics()["text_index_repairs"]
    # The first open replays the whole log (the writer never flushed) over
    # what the key-value engine replays of its own journals; the second
    # opens what the first one closed.
    for attempt in range(2):
        db = dozudaz_id.connect(db_path)
        try:
            # After the last batch returned the open proves every index
            # current and rebuilds none; a kill inside a batch may leave
            # records without their index entries, rebuilt by the first open.
            now = db.operational_metrics()["text_index_repairs"]
            if kill_after is None or attempt == 1:
                assert now == repairs, attempt
            repairs = now
            # Every acknowledged record, and whatever the log kept of the
            # batch in flight, each whole.
            seen = set()
            cursor = None
            while True:
                page = db.memory.list(LARGE_NS, limit=1000, cursor=cursor)
                for r in page:
                    i = int(r.key[4:])
                    assert r.key == "big\u00e9%d" % i and i not in seen
                    seen.add(i)
                    assert r.payload == large_payload(i)
                    assert r.metadata == {"m": i % 3, "tag": ["a\x00b", "c"][i % 2]}
                    assert np.asarray(r.vector, dtype=np.float32).tobytes() == vecs[i].tobytes()
                cursor = page.next_cursor
                if not cursor:
                    break
            assert set(range(acknowledged)) <= seen <= set(range(acknowledged + LARGE_BATCH))
            assert db.count(LARGE_NS) == len(seen)
            assert db.count(LARGE_NS, filters={"m": 1}) == sum(1 for i in seen if i % 3 == 1)
            for i in sorted(seen)[::997]:
                key = "big\u00e9%d" % i
                assert db.memory.get(LARGE_NS, key).payload == large_payload(i)
                # The exact route reads the vector store; the index must hold
                # the record too (within its top 10: it is approximate).
                assert db.search(LARGE_NS, vecs[i], top_k=1, method="flat")[0].key == key
                assert key in [h.key for h in db.search(LARGE_NS, vecs[i], top_k=10)]
                assert [h.key for h in db.search(LARGE_NS, [], text_query="w%dx" % i)] == [key]
            for d in (0, 499, 999):
                sparse = {h.key for h in db.search(LARGE_NS, [], query_sparse={d: 1.0}, top_k=1000)}
                assert sparse == {"big\u00e9%d" % j for j in seen if j % 1000 == d}
            report = db.system.audit_text_index(LARGE_NS, deep=True)
            assert report["passed"] is True, json.dumps(report)
        finally:
            db.close()
    probe.close()
