/*
 * Computes PageRank and degree counts in memory. Both first collect the subgraph the roots reach,
 * then work on arrays indexed by its dense node numbers, and turn the numbers back into ids only
 * when filling the result. A failed collection is returned before any arithmetic starts. The
 * EmbeddedDb methods add log fields and run the same functions through graph::with_engine.
 */
#include "src/graph/analytics.h"

#include <cmath>
#include <utility>
#include <vector>

#include "src/graph/handle_call.h"
#include "src/graph/subgraph.h"
#include "src/graph/traversal.h"
#include "src/sdk/span_fields.h"

namespace zv::gds {

namespace {

// What the roots reach by outgoing entries, numbered densely.
ZolvaResult<graph::Subgraph> reached(StorageEngine& engine, std::span<const NodeId> roots) {
  return graph::collect_subgraph(engine, roots, graph::kUnlimitedDepth, Direction::kForward,
                                 /*keep_entries=*/false);
}

}  // namespace

ZolvaResult<PageRankScores> page_rank(StorageEngine& engine, std::span<const NodeId> roots,
                                      uint64_t max_iterations, double damping, double tolerance) {
  ZV_ASSIGN_OR_RETURN(graph::Subgraph g, reached(engine, roots));
  const size_t n = g.size();
  PageRankScores result;
  // Leaves before the divisions by nd below, which would otherwise divide by zero.
  if (n == 0) return result;
  const double nd = static_cast<double>(n);
  std::vector<double> score(n, 1.0 / nd);
  // In-lists as (source, its out-degree) pairs, one per entry, flattened
  // by target: a pair per parallel entry, a self-loop in its own list.
  std::vector<uint32_t> in_start(n + 1, 0);
  // Counts go one slot to the right so that the running sum turns them into ranges: node v's
  // sources fill in_start[v] up to in_start[v + 1]. With two nodes and entries 0->1, 0->1, 1->1,
  // the array becomes 0, 0, 3.
  for (size_t u = 0; u < n; ++u)
    for (uint32_t v : g.targets_of(static_cast<uint32_t>(u))) ++in_start[v + 1];
  for (size_t v = 0; v < n; ++v) in_start[v + 1] += in_start[v];
  std::vector<uint32_t> in_src(in_start[n]);
  std::vector<double> in_src_degree(in_start[n]);
  {
    // Write cursors, one per target, copied so that in_start still marks the range starts during
    // the rounds.
    std::vector<uint32_t> fill(in_start.begin(), in_start.end() - 1);
    for (size_t u = 0; u < n; ++u) {
      const std::span<const uint32_t> out = g.targets_of(static_cast<uint32_t>(u));
      const double k = static_cast<double>(out.size());
      for (uint32_t v : out) {
        in_src[fill[v]] = static_cast<uint32_t>(u);
        // The cursor moves only here, after both arrays are written at the same slot. k is at
        // least 1, since a node without targets never enters this loop.
        in_src_degree[fill[v]++] = k;
      }
    }
  }
  std::vector<uint32_t> dangling;
  for (size_t u = 0; u < n; ++u)
    if (g.count[u] == 0) dangling.push_back(static_cast<uint32_t>(u));
  const double teleport = (1.0 - damping) / nd;
  std::vector<double> fresh(n);
  for (uint64_t it = 0; it < max_iterations; ++it) {
    double mass = 0.0;
    // Nodes without targets pass their score to all nodes evenly. Without this the total would
    // shrink each round instead of staying at 1.
    for (uint32_t u : dangling) mass += score[u];
    const double share = mass / nd;
    double delta = 0.0;
    for (size_t v = 0; v < n; ++v) {
      double s = 0.0;
      // Reads only score and writes only fresh, so each node sees the previous round's values
      // whatever the order of v.
      for (uint32_t k = in_start[v]; k < in_start[v + 1]; ++k) s += score[in_src[k]] / in_src_degree[k];
      fresh[v] = (s + share) * damping + teleport;
      delta += std::fabs(fresh[v] - score[v]);
    }
    score.swap(fresh);
    // Tested after the swap, so score holds the newest round on either exit. The comparison is
    // strict: a tolerance of 0 never stops early.
    if (delta < tolerance) break;
  }
  result.reserve(n);
  for (size_t i = 0; i < n; ++i) result.emplace(g.ids[i], score[i]);
  return result;
}

ZolvaResult<DegreeCounts> degree_centrality(StorageEngine& engine, std::span<const NodeId> roots) {
  ZV_ASSIGN_OR_RETURN(graph::Subgraph g, reached(engine, roots));
  std::vector<Degree> degrees(g.size());
  for (size_t u = 0; u < g.size(); ++u) {
    // A self-loop adds one to both degrees of its node.
    degrees[u].out_degree = g.count[u];
    for (uint32_t v : g.targets_of(static_cast<uint32_t>(u))) ++degrees[v].in_degree;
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
