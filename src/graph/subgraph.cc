/*
 * Builds the subgraph in rounds: the frontier loses the ids already read, the rest goes to the
 * engine in one batch, and the batch's edges fill the arrays and yield the next frontier.
 * number_of grows the per-number arrays together, so one number indexes each of them. A failed
 * batch ends the call with its error and the partial graph is dropped.
 */
#include "src/graph/subgraph.h"

#include <algorithm>

#include "src/graph/traversal.h"

namespace zv::graph {

namespace {

// The id's number, numbering it when new.
uint32_t number_of(Subgraph& g, NodeId id) {
  auto [n, added] = g.index.insert(id, static_cast<uint32_t>(g.ids.size()));
  if (added) {
    g.ids.push_back(id);
    g.is_key.push_back(0);
    g.first.push_back(0);
    g.count.push_back(0);
  }
  return n;
}

bool is_key_id(const Subgraph& g, NodeId id) {
  const uint32_t n = g.index.find(id);
  return n != IdIndex::kAbsent && g.is_key[n];
}

}  // namespace

ZolvaResult<Subgraph> collect_subgraph(StorageEngine& engine, std::span<const NodeId> roots,
                                       uint64_t max_depth, Direction direction,
                                       bool keep_entries) {
  Subgraph g;
  std::vector<NodeId> frontier(roots.begin(), roots.end());
  std::vector<NodeId> to_read;
  std::vector<NodeId> next;
  // Per number: the depth + 1 of the level it was last queued for, so each
  // id enters a level once.
  std::vector<uint64_t> queued;
  const EdgeFilter keep = [direction](const NodeEdge& e) { return follows(direction, e); };
  for (uint64_t depth = 0; !frontier.empty(); ++depth) {
    to_read.clear();
    for (NodeId id : frontier) {
      // A queued id can be a key by now: if A points to B and B comes later in the same batch, B
      // is queued before its own list is handled, and drops out here one round later.
      if (!is_key_id(g, id)) to_read.push_back(id);
    }
    if (depth == max_depth || to_read.empty()) break;
    ZV_ASSIGN_OR_RETURN(EdgeBatch batch, engine.get_many_edges(to_read, keep));
    next.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      const uint32_t n = number_of(g, batch.ids[i]);
      // A node read twice in one level keeps its first list; its targets
      // were queued then.
      if (g.is_key[n]) continue;
      g.is_key[n] = 1;
      g.first[n] = static_cast<uint32_t>(g.targets.size());
      const std::span<const NodeEdge> edges = batch.edges_of(i);
      for (const NodeEdge& e : edges) {
        const uint32_t t = number_of(g, e.target);
        g.targets.push_back(t);
        if (g.is_key[t]) continue;
        // Zero stands for never queued, which is why depth + 1 is stored and new slots start at
        // zero.
        if (queued.size() < g.ids.size()) queued.resize(g.ids.size(), 0);
        if (queued[t] == depth + 1) continue;
        queued[t] = depth + 1;
        next.push_back(e.target);
      }
      g.count[n] = static_cast<uint32_t>(g.targets.size() - g.first[n]);
      if (keep_entries) {
        // Targets get a slot too; one that never becomes a key keeps an empty list.
        if (g.entries.size() < g.ids.size()) g.entries.resize(g.ids.size());
        g.entries[n].assign(edges.begin(), edges.end());
      }
    }
    std::sort(next.begin(), next.end());
    frontier.swap(next);
  }
  if (keep_entries) g.entries.resize(g.ids.size());
  return g;
}

}  // namespace zv::graph
