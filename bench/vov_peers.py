#!/usr/bin/env python3
"""The VOV benchmark beside SQLite and duckdb on the same rows.

Has bench/vov_bench (built) dump its generated rows (100,000 Person nodes,
1,000 Office and 1,000 Manager nodes, fixed seed), loads them into an
in-memory SQLite database (Python's sqlite3; first without, then with
indexes on the filtered columns) and an in-memory duckdb table, then runs
the Google Benchmark binary (MATCH part by part and its plain-loop baseline,
the join) and times the peers' answers to the same questions, each the
median of --runs passes. Prints our time with its parts and its ratio to the
baseline (target: at most 2.5), the optimiser's estimate beside the true
fraction SQLite counts, the share of the co-access report in the scan's
batch read, and the ratios to the peers (no target: the peers
read packed tables, we materialise every node). The row counts are checked
against SQLite's.

Usage: bench/vov_peers.py [--bin build/rel/bench/vov_bench] [--runs 3] [--cpu 6]
duckdb comes from PyPI into the benchmarks' own environment beside the cache
(never the project's interpreter).
"""
import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vector_bench import ensure_env  # noqa: E402

TARGET = 2.5
# (our benchmark's label, the peers' SQL)
QUERIES = [
    ('MATCH Person WHERE age = 42', "SELECT * FROM person WHERE age = 42"),
    ('MATCH Person WHERE city = "c7"', "SELECT * FROM person WHERE city = 'c7'"),
    ('MATCH Person WHERE age >= 50', "SELECT * FROM person WHERE age >= 50"),
    ('MATCH Person WHERE age = 42 AND city = "c7"',
     "SELECT * FROM person WHERE age = 42 AND city = 'c7'"),
    ('MATCH Person FETCH name RANK BY score DESC', "SELECT name FROM person ORDER BY score DESC"),
]
JOIN_SQL = "SELECT * FROM manager m JOIN office o ON m.office = o.office_id"


def load_rows(path):
    persons, offices, managers = [], [], []
    with open(path) as f:
        for line in f:
            kind, nid, age, city, name, score, office = line.rstrip("\n").split("\t")
            if kind == "Person":
                persons.append((int(nid), int(age), city, name, float(score)))
            elif kind == "Office":
                offices.append((int(nid), int(office)))
            else:
                managers.append((int(nid), int(office)))
    return persons, offices, managers


def fill(con, persons, offices, managers):
    con.execute("CREATE TABLE person (id BIGINT, age BIGINT, city TEXT, name TEXT, score DOUBLE)")
    con.execute("CREATE TABLE office (id BIGINT, office_id BIGINT)")
    con.execute("CREATE TABLE manager (id BIGINT, office BIGINT)")
    con.executemany("INSERT INTO person VALUES (?, ?, ?, ?, ?)", persons)
    con.executemany("INSERT INTO office VALUES (?, ?)", offices)
    con.executemany("INSERT INTO manager VALUES (?, ?)", managers)


def timed(con, sql, runs):
    times, count = [], 0
    for _ in range(runs):
        t = time.perf_counter()
        count = len(con.execute(sql).fetchall())
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3, count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/rel/bench/vov_bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=6)
    args = ap.parse_args()
    ensure_env(["duckdb"], ["duckdb"])
    import duckdb

    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "rows.tsv")
        subprocess.check_call([args.bin], env=dict(os.environ, ZV_VOV_DUMP=dump))
        persons, offices, managers = load_rows(dump)
    lite = sqlite3.connect(":memory:")
    fill(lite, persons, offices, managers)
    duck = duckdb.connect(":memory:")
    fill(duck, persons, offices, managers)

    out = subprocess.run(["taskset", "-c", str(args.cpu), args.bin, "--benchmark_format=json",
                          f"--benchmark_repetitions={args.runs}"],
                         check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            runs.setdefault(b.get("label") or b["run_name"], []).append(b)
    # The median of every figure over the repetitions.
    ours = {}
    for key, bs in runs.items():
        ours[key] = {k: statistics.median(b[k] for b in bs)
                     for k, v in bs[0].items() if isinstance(v, (int, float))}

    print("(shared machine: up to 8 engineers building at once; medians of", args.runs, "runs)")
    for label, sql in QUERIES:
        b = ours[label]
        plain_ms, truth = timed(lite, sql, args.runs)
        true_fraction = truth / len(persons)
        our_ms = b["total_ms"]
        print(f"{label}\n  ours {our_ms:.1f} ms (parse {b['parse_us']:.1f} us, plan {b['plan_us']:.1f} us, "
              f"build {b['build_us']:.1f} us, drain {b['drain_ms']:.1f} ms), baseline "
              f"{b['baseline_ms']:.1f} ms, ratio {b['ratio']:.2f} (target <= {TARGET}: "
              f"{'met' if b['ratio'] <= TARGET else 'missed'})")
        print(f"  estimate {b['estimate']:.6f}, true fraction {true_fraction:.6f}, rows "
              f"{int(b['rows'])} (SQLite {truth}), co-access report "
              f"{100 * b['warmer_share']:.3f} % of the scan's batch read")
        print(f"  SQLite {plain_ms:.1f} ms (x{our_ms / plain_ms:.1f})", end="")
        lite.execute("CREATE INDEX IF NOT EXISTS person_age ON person(age)")
        lite.execute("CREATE INDEX IF NOT EXISTS person_city ON person(city)")
        indexed_ms, _ = timed(lite, sql, args.runs)
        lite.execute("DROP INDEX person_age")
        lite.execute("DROP INDEX person_city")
        duck_ms, _ = timed(duck, sql, args.runs)
        print(f", SQLite indexed {indexed_ms:.1f} ms (x{our_ms / indexed_ms:.1f}), "
              f"duckdb {duck_ms:.1f} ms (x{our_ms / duck_ms:.1f})")
    join = ours["BM_SelectJoin/iterations:3"]
    join_ms = join["real_time"]
    lite_ms, lite_rows = timed(lite, JOIN_SQL, args.runs)
    duck_ms, _ = timed(duck, JOIN_SQL, args.runs)
    print(f"join: ours {join_ms:.1f} ms ({int(join['rows'])} rows, SQLite {lite_rows}), "
          f"SQLite {lite_ms:.1f} ms (x{join_ms / lite_ms:.1f}), duckdb {duck_ms:.1f} ms "
          f"(x{join_ms / duck_ms:.1f})")
    example = ours["BM_WorkedExample"]
    print(f"worked example parse+plan+build: {example['real_time']:.2f} us per statement")


if __name__ == "__main__":
    main()
