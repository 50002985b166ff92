"""Dump import from Python: bulk_import_bytes against bulk_import of the same
dump as a file.

100,000 records (namespace, key, a short payload, two metadata fields), one
dump built once; each run imports it into a fresh on-disk database, the two
forms alternating, timed as the median of the runs. The bytes form adds one
copy of the dump and the dict to what the core costs.
Target: bulk_import_bytes at most 1.05x bulk_import.

    PYTHONPATH=build/rel/python taskset -c 6 python3 bench/python/dump_import.py

ZV_BENCH_SMOKE=1 runs 1,000 records once, without the target.
"""
import json
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time

import dozudaz_id

SMOKE = os.environ.get("ZV_BENCH_SMOKE") == "1"
RECORDS = 1_000 if SMOKE else 100_000
ROUNDS = 1 if SMOKE else 5
TARGET = 1.05


def build_dump(n):
    records = [{"namespace": f"ns{i % 4}", "key": f"key-{i:07d}", "payload": f"note {i} about topic {i % 97}",
                "metadata": {"n": {"Int": i}, "tag": {"String": f"t{i % 13}"}}} for i in range(n)]
    body = json.dumps(records).encode()
    return b"ZDBJSON\n\x01" + struct.pack("<Q", n) + body


def timed_import(workdir, name, call):
    path = os.path.join(workdir, name)
    shutil.rmtree(path, ignore_errors=True)
    client = dozudaz_id.connect(path)
    try:
        start = time.perf_counter()
        report = call(client)
        elapsed = time.perf_counter() - start
    finally:
        client.close()
    shutil.rmtree(path, ignore_errors=True)
    assert report["total_records"] == RECORDS, report
    return elapsed


def main():
    data = build_dump(RECORDS)
    workdir = tempfile.mkdtemp(prefix="zv_dump_bench_")
    try:
        dump_path = os.path.join(workdir, "records.zdbdump")
        with open(dump_path, "wb") as f:
            f.write(data)
        from_bytes, from_file = [], []
        for _ in range(ROUNDS):
            from_bytes.append(timed_import(workdir, "db_bytes", lambda c: c.bulk_import_bytes(data)))
            from_file.append(timed_import(workdir, "db_file", lambda c: c.bulk_import(dump_path)))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    b, f = statistics.median(from_bytes), statistics.median(from_file)
    ratio = b / f
    print(f"dump import of {RECORDS} records ({len(data)} bytes), median of {ROUNDS}:")
    print(f"  bulk_import_bytes {b * 1000:9.1f} ms")
    print(f"  bulk_import       {f * 1000:9.1f} ms")
    print(f"  ratio bytes/file  {ratio:9.3f}  (target <= {TARGET})")
    if not SMOKE and ratio > TARGET:
        print("target missed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
