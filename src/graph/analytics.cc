#include "src/graph/analytics.h"

#include <cmath>
#include <utility>
#include <vector>

#include "src/graph/handle_call.h"
#include "src/graph/traversal.h"
#include "src/sdk/span_fields.h"

namespace zv::gds {

namespace {

// The subgraph in dense form: node i is ids[i]; the first `keys` nodes are
// the stored nodes reached (in the map's order), the rest the targets
// without a key, in order of first appearance. out[i] lists the dense
// targets of node i's entries in stored order (empty past `keys`).
struct DenseSubgraph {
  std::vector<NodeId> ids;
  size_t keys = 0;
  std::vector<std::vector<uint32_t>> out;
};

ZolvaResult<DenseSubgraph> build_subgraph(StorageEngine& engine, std::span<const NodeId> roots) {
  ZV_ASSIGN_OR_RETURN(graph::AdjacencyMap adjacency,
                      graph::collect_adjacency(engine, roots, graph::kUnlimitedDepth,
                                               Direction::kForward));
  DenseSubgraph g;
  std::unordered_map<NodeId, uint32_t, NodeIdHash> index;
  index.reserve(adjacency.size() * 2);
  g.ids.reserve(adjacency.size());
  for (const auto& [id, entries] : adjacency) {
    index.emplace(id, static_cast<uint32_t>(g.ids.size()));
    g.ids.push_back(id);
  }
  g.keys = g.ids.size();
  g.out.resize(g.keys);
  for (size_t i = 0; i < g.keys; ++i) {
    const std::vector<NodeEdge>& entries = adjacency.find(g.ids[i])->second;
    std::vector<uint32_t>& out = g.out[i];
    out.reserve(entries.size());
    for (const NodeEdge& e : entries) {
      auto [it, added] = index.try_emplace(e.target, static_cast<uint32_t>(g.ids.size()));
      if (added) g.ids.push_back(e.target);
      out.push_back(it->second);
    }
  }
  g.out.resize(g.ids.size());
  return g;
}

}  // namespace

ZolvaResult<PageRankScores> page_rank(StorageEngine& engine, std::span<const NodeId> roots,
                                      uint64_t max_iterations, double damping, double tolerance) {
  ZV_ASSIGN_OR_RETURN(DenseSubgraph g, build_subgraph(engine, roots));
  const size_t n = g.ids.size();
  PageRankScores result;
  if (n == 0) return result;
  const double nd = static_cast<double>(n);
  std::vector<double> score(n, 1.0 / nd);
  // In-lists as (source, its out-degree) pairs, one per entry, flattened
  // by target: a pair per parallel entry, a self-loop in its own list.
  std::vector<uint32_t> in_start(n + 1, 0);
  for (size_t u = 0; u < n; ++u)
    for (uint32_t v : g.out[u]) ++in_start[v + 1];
  for (size_t v = 0; v < n; ++v) in_start[v + 1] += in_start[v];
  std::vector<uint32_t> in_src(in_start[n]);
  std::vector<double> in_src_degree(in_start[n]);
  {
    std::vector<uint32_t> fill(in_start.begin(), in_start.end() - 1);
    for (size_t u = 0; u < n; ++u) {
      const double k = static_cast<double>(g.out[u].size());
      for (uint32_t v : g.out[u]) {
        in_src[fill[v]] = static_cast<uint32_t>(u);
        in_src_degree[fill[v]++] = k;
      }
    }
  }
  std::vector<uint32_t> dangling;
  for (size_t u = 0; u < n; ++u)
    if (g.out[u].empty()) dangling.push_back(static_cast<uint32_t>(u));
  const double teleport = (1.0 - damping) / nd;
  std::vector<double> fresh(n);
  for (uint64_t it = 0; it < max_iterations; ++it) {
    double mass = 0.0;
    for (uint32_t u : dangling) mass += score[u];
    const double share = mass / nd;
    double delta = 0.0;
    for (size_t v = 0; v < n; ++v) {
      double s = 0.0;
      for (uint32_t k = in_start[v]; k < in_start[v + 1]; ++k) s += score[in_src[k]] / in_src_degree[k];
      fresh[v] = (s + share) * damping + teleport;
      delta += std::fabs(fresh[v] - score[v]);
    }
    score.swap(fresh);
    if (delta < tolerance) break;
  }
  result.reserve(n);
  for (size_t i = 0; i < n; ++i) result.emplace(g.ids[i], score[i]);
  return result;
}

ZolvaResult<DegreeCounts> degree_centrality(StorageEngine& engine, std::span<const NodeId> roots) {
  ZV_ASSIGN_OR_RETURN(DenseSubgraph g, build_subgraph(engine, roots));
  std::vector<Degree> degrees(g.ids.size());
  for (size_t u = 0; u < g.ids.size(); ++u) {
    degrees[u].out_degree = g.out[u].size();
    for (uint32_t v : g.out[u]) ++degrees[v].in_degree;
  }
  DegreeCounts result;
  result.reserve(g.ids.size());
  for (size_t i = 0; i < g.ids.size(); ++i) result.emplace(g.ids[i], degrees[i]);
  return result;
}

}  // namespace zv::gds

namespace zv {


ZolvaResult<PageRankScores> EmbeddedDb::graph_page_rank(std::span<const NodeId> roots,
                                                        uint64_t max_iterations, double damping,
                                                        double tolerance) const {
  log::Fields fields = span_fields([&] {
    return log::Fields{{"roots", graph::ids_text(roots)},
                       {"max_iterations", std::to_string(max_iterations)},
                       {"damping", std::to_string(damping)},
                       {"tolerance", std::to_string(tolerance)}};
  });
  return graph::with_engine<PageRankScores>(*this, "graph_page_rank", std::move(fields), [&](StorageEngine& e) {
    return gds::page_rank(e, roots, max_iterations, damping, tolerance);
  });
}

ZolvaResult<DegreeCounts> EmbeddedDb::graph_degree_centrality(std::span<const NodeId> roots) const {
  log::Fields fields =
      span_fields([&] { return log::Fields{{"roots", graph::ids_text(roots)}}; });
  return graph::with_engine<DegreeCounts>(*this, "graph_degree_centrality", std::move(fields),
                               [&](StorageEngine& e) { return gds::degree_centrality(e, roots); });
}

}  // namespace zv
