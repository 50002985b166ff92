"""A writer killed without a close, on the default backend: while it stores
batches without pausing, and right after its last batch returned (more
records in the log than the replay decodes at a time). The
reopened store holds every record whose batch returned, byte for byte, and
its indexes answer for them: the count, filtered counts, vector, keyword and
sparse searches, and the text index audit."""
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
from test_unclean_end import batch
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


def run_writer(path, batches, kill_after):
    """Starts a writer of `batches` batches and SIGKILLs it once it reported
    `kill_after` batches returned (None: once all returned). Returns the
    number of batches it reported returned."""
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen([sys.executable, "-c", WRITER, path, str(batches), here],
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
