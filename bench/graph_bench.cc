// The graph walks and analyses over a generated graph: 100,000 nodes with
// 10 outgoing edges each to uniform random targets (fixed seed), entries
// and mirrors stored as add_edge stores them, written once with the batch
// insert on the in-memory backend, and a DAG variant (edges from lower to
// higher index). Times graph_bfs and graph_dfs from node 1 without depth
// limit, PageRank (100, 0.85, 1e-6) and degree centrality with every node
// a root, the topological sort and the DAG check on the DAG from every
// node; and as baselines the BFS's level batches read alone (get_many) and
// the co-access reports those batches make (CacheWarmer::record_access).
// With ZV_GRAPH_DUMP=<dir> it writes the edge lists and its answers there
// for bench/graph_peers.py and exits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <unordered_set>

#include "bench/bench_smoke.h"
#include "src/graph/analytics.h"
#include "src/graph/traversal.h"
#include "src/storage/storage_engine.h"

namespace {

using namespace zv;

constexpr uint64_t kEdgesPerNode = 10;

uint64_t node_count() { return bench::sized<uint64_t>(100'000, 2'000); }

// Edge list of the graph: (source, target) with ids 1..n.
std::vector<std::pair<NodeId, NodeId>> make_edges(uint64_t n, bool dag) {
  std::mt19937_64 rng(dag ? 4242 : 1717);
  std::vector<std::pair<NodeId, NodeId>> edges;
  edges.reserve(n * kEdgesPerNode);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t k = 0; k < kEdgesPerNode; ++k) {
      uint64_t t;
      if (dag) {
        if (i + 1 >= n) break;
        t = i + 1 + rng() % (n - i - 1);
      } else {
        t = rng() % n;
      }
      edges.emplace_back(i + 1, t + 1);
    }
  }
  return edges;
}

std::shared_ptr<StorageEngine> make_engine(uint64_t n, const std::vector<std::pair<NodeId, NodeId>>& edges) {
  Config c;
  c.backend = BackendKind::kInMemory;
  c.memory_pressure_ratio = 0;
  auto engine = StorageEngine::assemble(StorageEngine::memory_mode_parts(c));
  std::vector<EngineNode> nodes;
  nodes.reserve(n);
  for (uint64_t i = 1; i <= n; ++i) nodes.push_back(EngineNode::create(i));
  uint64_t t = 1'700'000'000'000;
  for (auto [s, d] : edges) {
    ++t;
    nodes[static_cast<size_t>(s - 1)].edges.push_back(NodeEdge{d, 0, 1.0f, false, t});
    nodes[static_cast<size_t>(d - 1)].edges.push_back(NodeEdge{s, 0, 1.0f, true, t});
  }
  for (size_t at = 0; at < nodes.size(); at += 10'000) {
    const size_t len = std::min<size_t>(10'000, nodes.size() - at);
    auto s = engine->batch_insert_with_opts(std::span<const EngineNode>(nodes.data() + at, len),
                                            BatchInsertOptions{});
    if (!s.ok()) {
      std::fprintf(stderr, "batch insert: %s\n", s.error().message().c_str());
      std::abort();
    }
  }
  return engine;
}

struct Graphs {
  uint64_t n = node_count();
  std::vector<std::pair<NodeId, NodeId>> random_edges = make_edges(n, false);
  std::vector<std::pair<NodeId, NodeId>> dag_edges = make_edges(n, true);
  std::shared_ptr<StorageEngine> random = make_engine(n, random_edges);
  std::shared_ptr<StorageEngine> dag = make_engine(n, dag_edges);
  std::vector<NodeId> all;
  Graphs() {
    for (uint64_t i = 1; i <= n; ++i) all.push_back(i);
  }
};

Graphs& graphs() {
  static Graphs* g = new Graphs();
  return *g;
}

const std::vector<NodeId> kRoot{1};

template <class T>
T must(ZolvaResult<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

void BM_Bfs(benchmark::State& state) {
  Graphs& g = graphs();
  for (auto _ : state) benchmark::DoNotOptimize(must(graph::bfs(*g.random, kRoot, graph::kUnlimitedDepth, Direction::kForward)));
}
BENCHMARK(BM_Bfs)->Unit(benchmark::kMillisecond);

void BM_Dfs(benchmark::State& state) {
  Graphs& g = graphs();
  for (auto _ : state) benchmark::DoNotOptimize(must(graph::dfs(*g.random, kRoot, graph::kUnlimitedDepth, Direction::kForward)));
}
BENCHMARK(BM_Dfs)->Unit(benchmark::kMillisecond);

// The levels the BFS reads, each as one batch.
std::vector<std::vector<NodeId>> bfs_levels(StorageEngine& e) {
  std::vector<std::vector<NodeId>> levels;
  std::unordered_set<NodeId, NodeIdHash> seen(kRoot.begin(), kRoot.end());
  std::vector<NodeId> frontier = kRoot;
  while (!frontier.empty()) {
    levels.push_back(frontier);
    std::vector<NodeId> next;
    for (const EngineNode& n : must(e.get_many(frontier)))
      for (const NodeEdge& x : n.edges)
        if (!x.direction && seen.insert(x.target).second) next.push_back(x.target);
    std::sort(next.begin(), next.end());
    frontier.swap(next);
  }
  return levels;
}

void BM_BfsReadsAlone(benchmark::State& state) {
  Graphs& g = graphs();
  const auto levels = bfs_levels(*g.random);
  for (auto _ : state) {
    for (const auto& level : levels) benchmark::DoNotOptimize(must(g.random->get_many(level)));
  }
}
BENCHMARK(BM_BfsReadsAlone)->Unit(benchmark::kMillisecond);

void BM_BfsRecordAccessAlone(benchmark::State& state) {
  Graphs& g = graphs();
  const auto levels = bfs_levels(*g.random);
  for (auto _ : state) {
    for (const auto& level : levels)
      if (level.size() >= 2) g.random->cache_warmer.record_access(level);
  }
}
BENCHMARK(BM_BfsRecordAccessAlone)->Unit(benchmark::kMillisecond);

void BM_PageRank(benchmark::State& state) {
  Graphs& g = graphs();
  for (auto _ : state) benchmark::DoNotOptimize(must(gds::page_rank(*g.random, g.all, 100, 0.85, 1e-6)));
}
BENCHMARK(BM_PageRank)->Unit(benchmark::kMillisecond);

// PageRank's one level read with every node a root, and its co-access report.
void BM_PageRankReadsAlone(benchmark::State& state) {
  Graphs& g = graphs();
  for (auto _ : state) benchmark::DoNotOptimize(must(g.random->get_many(g.all)));
}
BENCHMARK(BM_PageRankReadsAlone)->Unit(benchmark::kMillisecond);

void BM_PageRankRecordAccessAlone(benchmark::State& state) {
  Graphs& g = graphs();
  for (auto _ : state) g.random->cache_warmer.record_access(g.all);
}
BENCHMARK(BM_PageRankRecordAccessAlone)->Unit(benchmark::kMillisecond);

void BM_Degree(benchmark::State& state) {
  Graphs& g = graphs();
  for (auto _ : state) benchmark::DoNotOptimize(must(gds::degree_centrality(*g.random, g.all)));
}
BENCHMARK(BM_Degree)->Unit(benchmark::kMillisecond);

void BM_TopologicalSort(benchmark::State& state) {
  Graphs& g = graphs();
  for (auto _ : state) benchmark::DoNotOptimize(must(graph::topological_sort(*g.dag, g.all)));
}
BENCHMARK(BM_TopologicalSort)->Unit(benchmark::kMillisecond);

void BM_IsDag(benchmark::State& state) {
  Graphs& g = graphs();
  for (auto _ : state) benchmark::DoNotOptimize(must(graph::is_dag(*g.dag, g.all)));
}
BENCHMARK(BM_IsDag)->Unit(benchmark::kMillisecond);

void write_ids(const std::string& path, const std::vector<NodeId>& ids) {
  std::ofstream f(path);
  for (NodeId id : ids) f << node_id_to_string(id) << "\n";
}

// Edge lists and answers for the peers' script.
void dump(const std::string& dir) {
  Graphs& g = graphs();
  auto write_edges = [](const std::string& path, const std::vector<std::pair<NodeId, NodeId>>& edges) {
    std::ofstream f(path);
    for (auto [s, d] : edges) f << node_id_to_string(s) << " " << node_id_to_string(d) << "\n";
  };
  write_edges(dir + "/edges.txt", g.random_edges);
  write_edges(dir + "/dag_edges.txt", g.dag_edges);
  write_ids(dir + "/bfs.txt", must(graph::bfs(*g.random, kRoot, graph::kUnlimitedDepth, Direction::kForward)));
  write_ids(dir + "/dfs.txt", must(graph::dfs(*g.random, kRoot, graph::kUnlimitedDepth, Direction::kForward)));
  write_ids(dir + "/topo.txt", must(graph::topological_sort(*g.dag, g.all)));
  {
    std::ofstream f(dir + "/degrees.txt");
    for (const auto& [id, d] : must(gds::degree_centrality(*g.random, g.all)))
      f << node_id_to_string(id) << " " << d.in_degree << " " << d.out_degree << "\n";
  }
  {
    std::ofstream f(dir + "/pagerank.txt");
    f.precision(17);
    for (const auto& [id, s] : must(gds::page_rank(*g.random, g.all, 100, 0.85, 1e-6)))
      f << node_id_to_string(id) << " " << s << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("ZV_GRAPH_DUMP")) {
    dump(dir);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
