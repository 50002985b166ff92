"""The main road through Python against its plain peers, same process and run.

Single records of a 200-byte English payload (words drawn from a fixed list,
seeded) and 5 metadata fields, into a database already holding 100,000 such
records (stored through put_batch first):
  - durable put, no vector and with a 384-d vector, against a raw loop of
    4 KiB appends, each followed by fdatasync, on the same file system
    (targets: >= 0.8x and >= 0.6x the loop's rate);
  - the same puts into a database on a memory file system (/dev/shm), where
    the log's sync costs nothing: the work around the sync (target: >= 15,000
    puts/s without a vector), and a 100-byte payload of random printable
    bytes against the English one (target: at most 2x its time);
  - memory.get of a random present key against rocksdict's get of a value of
    the same size among as many keys (target: >= 0.5x rocksdict's rate);
  - search(method="flat"), top 10, over the 100,000 x 384 rows against
    NumPy's matrix-vector product plus a top-10 selection over the same rows
    (target: >= 0.8x NumPy's rate).
Each figure is the median of interleaved rounds (ours and the peer's
alternating). Wall time for the durable puts (the sync is the point), the
calling thread's processor time for the rest. The vector-only search against
the index's own search is bench/python/dense_route.py.

    PYTHONPATH=build/rel/python taskset -c 6 ~/.cache/ziviror-bench/venv/bin/python \
        bench/python/main_road.py [--dir ~/.cache/ziviror-bench/main_road] [--only put,get,flat]

NumPy's BLAS reads OPENBLAS_* when it loads; run with the machine's defaults
for it. ZV_BENCH_SMOKE=1: 200 records, two short rounds, no targets; without rocksdict
(outside the benchmarks' venv) the get half is skipped with a note.
"""
import argparse
import hashlib
import os
import random
import shutil
import statistics
import tempfile
import time

import numpy as np

import dozudaz_id

SMOKE = os.environ.get("ZV_BENCH_SMOKE") == "1"
RECORDS = 200 if SMOKE else 100_000
ROUNDS = 2 if SMOKE else 7
PUTS = 10 if SMOKE else 300  # single puts per round
GETS = 200 if SMOKE else 20_000
FLAT_QUERIES = 3 if SMOKE else 30
DIM = 384
NS = "bench"
BATCH = 1000
WORDS = ("the agent noted that our meeting about quarterly planning moved to "
         "thursday afternoon because several people were travelling and the "
         "budget review needed more time than expected so we agreed to share "
         "notes early with everyone involved in design research product sales "
         "support marketing finance legal hiring roadmap launch customer "
         "feedback prototype release schedule priorities risks owners").split()


def english(rng, size):
    out = []
    length = 0
    while length < size:
        w = rng.choice(WORDS)
        out.append(w)
        length += len(w) + 1
    return " ".join(out)[:size]


def printable(rng, size):
    return "".join(chr(rng.randrange(32, 127)) for _ in range(size))


def metadata(i):
    return {"topic": f"t{i % 17}", "year": 2000 + i % 25, "score": (i % 100) / 100.0,
            "source": "bench", "pinned": i % 2 == 0}


def vectors(rng, n):
    factors = rng.standard_normal((32, DIM)).astype(np.float32)
    return (rng.standard_normal((n, 32)).astype(np.float32) @ factors
            + 0.5 * rng.standard_normal((n, DIM)).astype(np.float32))


def fill(folder, n, vecs, rng):
    with dozudaz_id.connect(folder) as db:
        for at in range(0, n, BATCH):
            rows = []
            for i in range(at, min(n, at + BATCH)):
                row = {"namespace": NS, "key": f"k{i}", "payload": english(rng, 200),
                       "metadata": metadata(i)}
                if vecs is not None:
                    row["vector"] = vecs[i]
                rows.append(row)
            db.put_batch(rows)


class PutRound:
    """Single puts of fresh keys into one database, continuing across rounds."""

    def __init__(self, folder, make_payload, vecs, rng):
        self.folder, self.make_payload, self.vecs, self.rng = folder, make_payload, vecs, rng
        self.next = None  # the first key no fill and no earlier run used

    def __call__(self):
        if self.next is None:
            # A database kept by --dir holds the keys of earlier runs beside
            # the fill's: go on past them, or every put of a rerun would
            # replace a record rather than store a new one.
            with dozudaz_id.connect(self.folder) as db:
                self.next = 10 * RECORDS + max(0, db.count(NS) - RECORDS)
        rows = []
        for j in range(PUTS):
            i = self.next + j
            spare = len(self.vecs) - RECORDS if self.vecs is not None else 1
            vec = None if self.vecs is None else self.vecs[RECORDS + i % spare]
            rows.append((f"k{i}", self.make_payload(self.rng), metadata(i), vec))
        self.next += PUTS
        with dozudaz_id.connect(self.folder) as db:
            db.put(NS, "warm", "warm")
            start = time.perf_counter()
            for key, payload, meta, vec in rows:
                if vec is None:
                    db.put(NS, key, payload, metadata=meta)
                else:
                    db.put(NS, key, payload, metadata=meta, vector=vec)
            return PUTS / (time.perf_counter() - start)


def raw_sync_loop(folder):
    """4 KiB appends each followed by fdatasync: the disk's sync rate."""
    path = os.path.join(folder, "raw_sync.bin")
    block = os.urandom(4096)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
    try:
        start = time.perf_counter()
        for _ in range(PUTS):
            os.write(fd, block)
            os.fdatasync(fd)
        return PUTS / (time.perf_counter() - start)
    finally:
        os.close(fd)
        os.unlink(path)


def cpu_rate(items, call):
    """Calls per second of the calling thread's processor time."""
    start = time.thread_time()
    for x in items:
        call(x)
    return len(items) / (time.thread_time() - start)


def interleave(sides):
    """Runs each side once per round, alternating the order; medians."""
    runs = {name: [] for name in sides}
    names = list(sides)
    for r in range(ROUNDS):
        for name in (names if r % 2 == 0 else names[::-1]):
            runs[name].append(sides[name]())
    return {name: statistics.median(v) for name, v in runs.items()}


def verdict(ok):
    return "" if SMOKE else ("  met" if ok else "  MISSED")


def bench_puts(disk, shm, vecs, rng):
    plain = os.path.join(disk, "plain")
    with_vec = os.path.join(disk, "vec")
    shm_plain = os.path.join(shm, "plain")
    shm_rand = os.path.join(shm, "rand")
    shm_vec = os.path.join(shm, "vec")
    for folder, v in ((plain, None), (shm_plain, None), (shm_rand, None)):
        if not os.path.exists(folder):
            fill(folder, RECORDS, v, random.Random(1))
    for folder in (with_vec, shm_vec):
        if not os.path.exists(folder):
            fill(folder, RECORDS, vecs, random.Random(1))
    en = lambda r: english(r, 200)  # noqa: E731
    durable = interleave({
        "raw 4 KiB append + fdatasync": lambda: raw_sync_loop(disk),
        "put, no vector": PutRound(plain, en, None, rng),
        "put, 384-d vector": PutRound(with_vec, en, vecs, rng),
    })
    raw = durable["raw 4 KiB append + fdatasync"]
    print(f"durable single puts into {RECORDS:,} records, wall time, medians of {ROUNDS} rounds "
          f"of {PUTS}")
    print(f"  raw 4 KiB append + fdatasync  {raw:9.0f}/s")
    for name, target in (("put, no vector", 0.8), ("put, 384-d vector", 0.6)):
        ratio = durable[name] / raw
        print(f"  {name:<28}  {durable[name]:9.0f}/s  {ratio:5.2f}x (target >= {target}x)"
              + verdict(ratio >= target))
    fast = interleave({
        "english": PutRound(shm_plain, en, None, rng),
        "printable": PutRound(shm_rand, lambda r: printable(r, 100), None, rng),
        "english, vector": PutRound(shm_vec, en, vecs, rng),
    })
    print("puts on a memory file system (the sync is free), wall time")
    print(f"  200-byte English              {fast['english']:9.0f}/s (target >= 15,000/s)"
          + verdict(fast["english"] >= 15_000))
    slower = fast["english"] / fast["printable"]
    print(f"  100 random printable bytes    {fast['printable']:9.0f}/s  {slower:5.2f}x the time "
          f"(target <= 2x)" + verdict(slower <= 2))
    print(f"  200-byte English, 384-d       {fast['english, vector']:9.0f}/s")


def versus(title, ours, peer, target, form):
    """Warms both sides, interleaves them and prints our rate against the peer's."""
    ours[1](), peer[1]()
    res = interleave(dict([ours, peer]))
    ratio = res[ours[0]] / res[peer[0]]
    print(title)
    print(f"  {peer[0]:<28}  {form.format(res[peer[0]])}/s")
    print(f"  {ours[0]:<28}  {form.format(res[ours[0]])}/s  {ratio:5.2f}x (target >= {target}x)"
          + verdict(ratio >= target))


def bench_get(shm):
    try:
        import rocksdict
    except ImportError:
        print("get: rocksdict is missing (it lives in the benchmarks' venv); skipped")
        return
    folder = os.path.join(shm, "plain")
    if not os.path.exists(folder):
        fill(folder, RECORDS, None, random.Random(1))
    pick = random.Random(7)
    keys = [f"k{pick.randrange(RECORDS)}" for _ in range(GETS)]
    db = dozudaz_id.connect(folder)
    sample = db.memory.get(NS, "k0")
    size = len(sample.payload.encode()) + len(repr(sample.metadata))
    rpath = os.path.join(shm, "rocksdict")
    shutil.rmtree(rpath, ignore_errors=True)
    rd = rocksdict.Rdict(rpath)
    value = os.urandom(size)
    for i in range(RECORDS):
        rd[f"k{i}".encode()] = value
    rd.flush()
    rkeys = [k.encode() for k in keys]

    get, rget = db.memory.get, rd.get
    ours = lambda: cpu_rate(keys, lambda k: get(NS, k))  # noqa: E731
    peer = lambda: cpu_rate(rkeys, lambda k: rget(k))  # noqa: E731

    versus(f"get of a random key among {RECORDS:,} (value ~{size} bytes), CPU time",
           ("memory.get", ours), ("rocksdict get", peer), 0.5, "{:9.0f}")
    db.close()
    rd.close()


def bench_flat(shm, vecs, rng):
    folder = os.path.join(shm, "vec")
    if not os.path.exists(folder):
        fill(folder, RECORDS, vecs, random.Random(1))
    rows = np.ascontiguousarray(vecs[:RECORDS])
    queries = vectors(np.random.default_rng(11), FLAT_QUERIES)
    db = dozudaz_id.connect(folder)

    def top10(q):
        scores = rows @ q
        top = np.argpartition(-scores, 10)[:10]
        return top[np.argsort(-scores[top])]

    ours = lambda: cpu_rate(queries, lambda q: db.search(NS, q, top_k=10, method="flat"))  # noqa: E731
    peer = lambda: cpu_rate(queries, top10)  # noqa: E731

    versus(f"flat search, top 10, over {RECORDS:,} x {DIM}, CPU time",
           ("search(method='flat')", ours), ("numpy matvec + top 10", peer), 0.8, "{:9.1f}")
    db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=None, help="disk folder for the durable puts (kept)")
    ap.add_argument("--only", default="put,get,flat")
    args = ap.parse_args()
    only = set(args.only.split(","))
    disk = args.dir or tempfile.mkdtemp(prefix="zv_main_road_")
    # With --dir the filled databases are kept for the next run, in memory too.
    # Named after --dir, so that runs kept in different folders never share it.
    kept = hashlib.sha1(os.path.abspath(args.dir).encode()).hexdigest()[:12] if args.dir else ""
    shm = (os.path.join("/dev/shm", f"zv_main_road_{os.getuid()}_{kept}") if args.dir
           else tempfile.mkdtemp(prefix="zv_main_road_", dir="/dev/shm"))
    os.makedirs(shm, exist_ok=True)
    os.makedirs(disk, exist_ok=True)
    rng = random.Random(20261213)
    vecs = vectors(np.random.default_rng(5), RECORDS + 10 * PUTS * ROUNDS)
    try:
        if "put" in only:
            bench_puts(disk, shm, vecs, rng)
        if "get" in only:
            bench_get(shm)
        if "flat" in only:
            bench_flat(shm, vecs, rng)
    finally:
        if args.dir is None:
            shutil.rmtree(shm, ignore_errors=True)
            shutil.rmtree(disk, ignore_errors=True)


if __name__ == "__main__":
    main()
