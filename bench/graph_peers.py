#!/usr/bin/env python3
"""The graph benchmark beside networkx and igraph on the same edge lists.

Runs bench/graph_bench (built) once to dump its generated graphs (100,000
nodes, 10 outgoing edges each, and the DAG variant) and its answers, loads
the edge lists into networkx (a MultiDiGraph, so that parallel edges count in
degrees and PageRank as ours do) and igraph before any timing, then runs the
Google Benchmark binary and times the peers' BFS layers, DFS preorder,
PageRank (alpha 0.85, tol 1e-6), degrees and topological sort, each the
median of --runs rounds, each round one run of ours and then one of each
peer. Prints our time, the peers' times and the ratios against the targets,
and checks the answers:
BFS levels equal networkx's layers as sets, the order is topological,
degrees are equal, PageRank is within 1e-5 per node of networkx's run to
tol 1e-12.

Usage: bench/graph_peers.py [--bin build/rel/bench/graph_bench] [--runs 5] [--cpu 6]
networkx and igraph come from PyPI into a virtual environment beside the
cache (never the project's interpreter).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vector_bench import ensure_env  # noqa: E402

TARGETS = {"bfs": 0.5, "dfs": 0.25, "pagerank": 0.25, "topo": 0.5}


def read_edges(path):
    with open(path) as f:
        return [tuple(int(x) for x in line.split()) for line in f]


def read_ids(path):
    with open(path) as f:
        return [int(line) for line in f]


def ours(binary, runs, cpu):
    """Median real time (ms) of each benchmark over `runs` runs of the binary."""
    cmd = [binary, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = json.loads(subprocess.check_output(cmd))
    samples = {}
    for b in out["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            samples.setdefault(b["run_name"], []).append(b["real_time"])
    return {name: statistics.median(v) for name, v in samples.items()}


def timed(fn, runs):
    samples = []
    result = None
    for _ in range(runs):
        t = time.perf_counter()
        result = fn()
        samples.append((time.perf_counter() - t) * 1000.0)
    return statistics.median(samples), result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/rel/bench/graph_bench")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cpu", type=int, default=6)
    args = ap.parse_args()
    ensure_env(["networkx", "scipy", "numpy"], ["networkx", "scipy", "numpy"])
    import networkx as nx
    try:
        import igraph
    except ImportError:
        try:
            subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", "igraph"])
            import igraph
        except Exception:  # noqa: BLE001
            igraph = None
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})

    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, ZV_GRAPH_DUMP=d)
        subprocess.check_call([args.bin], env=env)
        edges = read_edges(os.path.join(d, "edges.txt"))
        dag_edges = read_edges(os.path.join(d, "dag_edges.txt"))
        our_bfs = read_ids(os.path.join(d, "bfs.txt"))
        our_topo = read_ids(os.path.join(d, "topo.txt"))
        with open(os.path.join(d, "degrees.txt")) as f:
            our_deg = {int(a): (int(b), int(c)) for a, b, c in (l.split() for l in f)}
        with open(os.path.join(d, "pagerank.txt")) as f:
            our_pr = {int(a): float(b) for a, b in (l.split() for l in f)}

    n = max(max(s, t) for s, t in edges)
    g = nx.MultiDiGraph()
    g.add_nodes_from(range(1, n + 1))
    g.add_edges_from(edges)
    dag = nx.MultiDiGraph()
    dag.add_nodes_from(range(1, n + 1))
    dag.add_edges_from(dag_edges)

    # Answers.
    layers = list(nx.bfs_layers(g, [1]))
    at = 0
    for layer in layers:
        assert set(our_bfs[at:at + len(layer)]) == set(layer), "BFS level differs"
        at += len(layer)
    assert at == len(our_bfs), "BFS reached a different set"
    pos = {v: i for i, v in enumerate(our_topo)}
    assert len(pos) == n and all(pos[s] < pos[t] for s, t in dag_edges), "not a topological order"
    for v in g.nodes:
        assert our_deg[v] == (g.in_degree(v), g.out_degree(v)), "degree differs at %d" % v
    ref = nx.pagerank(g, alpha=0.85, tol=1e-12, max_iter=1000)
    worst = max(abs(our_pr[v] - ref[v]) for v in g.nodes)
    assert worst <= 1e-5, "PageRank differs by %g" % worst
    print("answers: BFS levels, topological order, degrees equal; PageRank max |diff| %.2e" % worst)

    # Interleaved by rounds: each round runs our binary once (every
    # benchmark, one repetition) and then each peer operation once, so that
    # a change in the machine's load falls on both sides alike.
    names = {"bfs": "BM_Bfs", "dfs": "BM_Dfs", "pagerank": "BM_PageRank", "degree": "BM_Degree",
             "topo": "BM_TopologicalSort"}
    peer_ops = {
        "bfs": lambda: list(nx.bfs_layers(g, [1])),
        "dfs": lambda: list(nx.dfs_preorder_nodes(g, 1)),
        "pagerank": lambda: nx.pagerank(g, alpha=0.85, tol=1e-6),
        "degree": lambda: (dict(g.in_degree()), dict(g.out_degree())),
        "topo": lambda: list(nx.topological_sort(dag)),
    }
    ig_ops = {}
    if igraph is not None:
        gi = igraph.Graph(n=n + 1, edges=edges, directed=True)
        di = igraph.Graph(n=n + 1, edges=dag_edges, directed=True)
        ig_ops = {
            "bfs": lambda: gi.bfs(1),
            "dfs": lambda: gi.dfs(1),
            "pagerank": lambda: gi.pagerank(damping=0.85),
            "degree": lambda: (gi.indegree(), gi.outdegree()),
            "topo": lambda: di.topological_sorting(),
        }
    mine, peers, ig = {}, {op: [] for op in peer_ops}, {op: [] for op in ig_ops}
    for _ in range(args.runs):
        for name, ms in ours(args.bin, 1, args.cpu).items():
            mine.setdefault(name, []).append(ms)
        for op, fn in peer_ops.items():
            peers[op].append(timed(fn, 1)[0])
        for op, fn in ig_ops.items():
            ig[op].append(timed(fn, 1)[0])
    med = {name: statistics.median(v) for name, v in mine.items()}
    print("medians of %d interleaved rounds" % args.runs)
    print("%-10s %10s %12s %10s %10s %8s" % ("op", "ours ms", "networkx ms", "ratio", "target", "igraph"))
    for op, bench in names.items():
        o = med[bench]
        p = statistics.median(peers[op])
        ratio = o / p
        target = TARGETS.get(op)
        verdict = "" if target is None else ("<= %.2f %s" % (target, "met" if ratio <= target else "MISSED"))
        print("%-10s %10.2f %12.2f %10.3f %10s %8s" % (op, o, p, ratio, verdict,
                                                     "%.2f" % statistics.median(ig[op]) if op in ig else "-"))
    reads = med["BM_BfsReadsAlone"]
    bfs = med["BM_Bfs"]
    print("BFS / its own reads: %.3f (target <= 1.5 %s)" % (bfs / reads, "met" if bfs / reads <= 1.5 else "MISSED"))
    for name, whole in (("BFS", "BM_Bfs"), ("PageRank", "BM_PageRank")):
        part = "BM_BfsRecordAccessAlone" if name == "BFS" else "BM_PageRankRecordAccessAlone"
        print("record_access share of %s: %.2f%%" % (name, 100 * med[part] / med[whole]))
    print("(figures on a machine shared with other builds; one core pinned)")


if __name__ == "__main__":
    main()
