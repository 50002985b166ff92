#include "src/graph/traversal.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/log.h"
#include "src/graph/handle_call.h"
#include "src/sdk/span_fields.h"

namespace zv::graph {

namespace {

using IdSet = std::unordered_set<NodeId, NodeIdHash>;

void sort_unique(std::vector<NodeId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Level order with `pass` choosing the entries followed.
template <class Pass>
ZolvaResult<std::vector<NodeId>> level_order(StorageEngine& engine, std::span<const NodeId> roots,
                                             uint64_t max_depth, const Pass& pass) {
  std::vector<NodeId> result;
  IdSet visited;
  std::vector<NodeId> frontier(roots.begin(), roots.end());
  std::vector<NodeId> to_read;
  std::vector<NodeId> next;
  for (uint64_t depth = 0; !frontier.empty(); ++depth) {
    to_read.clear();
    for (NodeId id : frontier) {
      if (!visited.insert(id).second) continue;
      result.push_back(id);
      to_read.push_back(id);
    }
    if (depth == max_depth) break;
    ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.get_many(to_read));
    next.clear();
    for (const EngineNode& node : nodes) {
      for (const NodeEdge& e : node.edges) {
        if (pass(e) && !visited.contains(e.target)) next.push_back(e.target);
      }
    }
    sort_unique(next);
    frontier.swap(next);
  }
  return result;
}

const std::vector<NodeEdge>* entries_of(const AdjacencyMap& adjacency, NodeId id) {
  auto it = adjacency.find(id);
  return it == adjacency.end() ? nullptr : &it->second;
}

// One step of a depth-first walk: a node's entries and how many were taken.
struct Frame {
  NodeId id;
  const std::vector<NodeEdge>* entries;  // null for an id that is no key
  size_t next = 0;
  bool done() const { return entries == nullptr || next == entries->size(); }
};

}  // namespace

std::string ids_text(std::span<const NodeId> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += node_id_to_string(ids[i]);
  }
  return out + "]";
}

ZolvaResult<std::vector<NodeId>> bfs(StorageEngine& engine, std::span<const NodeId> roots,
                                     uint64_t max_depth, Direction direction) {
  return level_order(engine, roots, max_depth,
                     [direction](const NodeEdge& e) { return follows(direction, e); });
}

ZolvaResult<std::vector<NodeId>> bfs_filtered(StorageEngine& engine,
                                              std::span<const NodeId> roots, uint64_t max_depth,
                                              Direction direction,
                                              std::span<const uint32_t> labels,
                                              std::optional<TimeRange> time_range) {
  // One rule for every node, whatever per-label index it carries: an index
  // exists only on nodes still in the cache since a relation was added, so
  // following it would make answers depend on evictions and reopens.
  return level_order(engine, roots, max_depth, [&](const NodeEdge& e) {
    if (!follows(direction, e)) return false;
    if (time_range && (e.created_at_ms < time_range->from_ms || e.created_at_ms > time_range->to_ms))
      return false;
    return labels.empty() || std::find(labels.begin(), labels.end(), e.label) != labels.end();
  });
}

ZolvaResult<AdjacencyMap> collect_adjacency(StorageEngine& engine, std::span<const NodeId> roots,
                                            uint64_t max_depth, Direction direction) {
  AdjacencyMap adjacency;
  std::vector<NodeId> frontier(roots.begin(), roots.end());
  std::vector<NodeId> to_read;
  std::vector<NodeId> next;
  for (uint64_t depth = 0; !frontier.empty(); ++depth) {
    to_read.clear();
    for (NodeId id : frontier) {
      if (!adjacency.contains(id)) to_read.push_back(id);
    }
    if (depth == max_depth || to_read.empty()) break;
    ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.get_many(to_read));
    next.clear();
    adjacency.reserve(adjacency.size() + nodes.size());
    for (EngineNode& node : nodes) {
      // The node is ours: keep its matching entries in place and move them.
      std::vector<NodeEdge>& entries = node.edges;
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [direction](const NodeEdge& e) { return !follows(direction, e); }),
                    entries.end());
      auto [it, added] = adjacency.try_emplace(node.id, std::move(entries));
      // A node read twice in one level keeps its first list; its targets
      // are the same either way.
      for (const NodeEdge& e : it->second) {
        if (!adjacency.contains(e.target)) next.push_back(e.target);
      }
    }
    sort_unique(next);
    frontier.swap(next);
  }
  return adjacency;
}

ZolvaResult<std::vector<NodeId>> dfs(StorageEngine& engine, std::span<const NodeId> roots,
                                     uint64_t max_depth, Direction direction) {
  ZV_ASSIGN_OR_RETURN(AdjacencyMap adjacency, collect_adjacency(engine, roots, max_depth, direction));
  std::vector<NodeId> result;
  IdSet visited;
  visited.reserve(adjacency.size());
  std::vector<Frame> stack;
  auto enter = [&](NodeId id) {
    if (!visited.insert(id).second) return;
    result.push_back(id);
    stack.push_back(Frame{id, entries_of(adjacency, id)});
  };
  for (NodeId root : roots) {
    enter(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.done()) {
        stack.pop_back();
        continue;
      }
      enter((*top.entries)[top.next++].target);
    }
  }
  return result;
}

ZolvaResult<std::vector<NodeId>> topological_sort(StorageEngine& engine,
                                                  std::span<const NodeId> roots) {
  ZV_ASSIGN_OR_RETURN(AdjacencyMap adjacency,
                      collect_adjacency(engine, roots, kUnlimitedDepth, Direction::kForward));
  enum class Mark : uint8_t { kOnPath, kDone };
  std::unordered_map<NodeId, Mark, NodeIdHash> marks;
  marks.reserve(adjacency.size());
  std::vector<NodeId> order;
  std::vector<Frame> stack;
  // False when the id is on the current path: a cycle.
  auto enter = [&](NodeId id) {
    auto [it, added] = marks.try_emplace(id, Mark::kOnPath);
    if (!added) return it->second == Mark::kDone;
    stack.push_back(Frame{id, entries_of(adjacency, id)});
    return true;
  };
  for (NodeId root : roots) {
    if (!enter(root)) return make_unexpected(ZolvaError::cycle_detected());
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.done()) {
        marks[top.id] = Mark::kDone;
        order.push_back(top.id);
        stack.pop_back();
        continue;
      }
      if (!enter((*top.entries)[top.next++].target)) {
        return make_unexpected(ZolvaError::cycle_detected());
      }
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}

ZolvaResult<bool> is_dag(StorageEngine& engine, std::span<const NodeId> roots) {
  ZolvaResult<std::vector<NodeId>> order = topological_sort(engine, roots);
  if (order.ok()) return true;
  if (order.error().is(ZolvaErrorKind::kCycleDetected)) return false;
  return make_unexpected(std::move(order).error());
}

}  // namespace zv::graph

namespace zv {

namespace {

std::string direction_text(Direction d) {
  switch (d) {
    case Direction::kForward: return "Forward";
    case Direction::kReverse: return "Reverse";
    case Direction::kBoth: break;
  }
  return "Both";
}

log::Fields walk_fields(std::span<const NodeId> roots, uint64_t max_depth, Direction direction) {
  return span_fields([&] {
    return log::Fields{{"roots", graph::ids_text(roots)},
                       {"max_depth", std::to_string(max_depth)},
                       {"direction", direction_text(direction)}};
  });
}

log::Fields roots_fields(std::span<const NodeId> roots) {
  return span_fields([&] { return log::Fields{{"roots", graph::ids_text(roots)}}; });
}

}  // namespace

ZolvaResult<std::vector<NodeId>> EmbeddedDb::graph_bfs(std::span<const NodeId> roots,
                                                       uint64_t max_depth,
                                                       Direction direction) const {
  return graph::with_engine<std::vector<NodeId>>(
      *this, "graph_bfs", walk_fields(roots, max_depth, direction),
      [&](StorageEngine& e) { return graph::bfs(e, roots, max_depth, direction); });
}

ZolvaResult<std::vector<NodeId>> EmbeddedDb::graph_dfs(std::span<const NodeId> roots,
                                                       uint64_t max_depth,
                                                       Direction direction) const {
  return graph::with_engine<std::vector<NodeId>>(
      *this, "graph_dfs", walk_fields(roots, max_depth, direction),
      [&](StorageEngine& e) { return graph::dfs(e, roots, max_depth, direction); });
}

ZolvaResult<std::vector<NodeId>> EmbeddedDb::graph_bfs_filtered(
    std::span<const NodeId> roots, uint64_t max_depth, Direction direction,
    std::span<const uint32_t> labels, std::optional<TimeRange> time_range) const {
  log::Fields fields = span_fields([&] {
    log::Fields f = walk_fields(roots, max_depth, direction);
    std::string label_text = "[";
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) label_text += ", ";
      label_text += std::to_string(labels[i]);
    }
    f.emplace_back("labels", label_text + "]");
    f.emplace_back("time_range", time_range ? "(" + std::to_string(time_range->from_ms) + ", " +
                                                  std::to_string(time_range->to_ms) + ")"
                                            : std::string("None"));
    return f;
  });
  return graph::with_engine<std::vector<NodeId>>(*this, "graph_bfs_filtered", std::move(fields),
                                       [&](StorageEngine& e) {
                                         return graph::bfs_filtered(e, roots, max_depth, direction,
                                                                    labels, time_range);
                                       });
}

ZolvaResult<std::vector<NodeId>> EmbeddedDb::graph_topological_sort(
    std::span<const NodeId> roots) const {
  return graph::with_engine<std::vector<NodeId>>(*this, "graph_topological_sort", roots_fields(roots),
                                       [&](StorageEngine& e) { return graph::topological_sort(e, roots); });
}

ZolvaResult<bool> EmbeddedDb::graph_is_dag(std::span<const NodeId> roots) const {
  return graph::with_engine<bool>(*this, "graph_is_dag", roots_fields(roots),
                        [&](StorageEngine& e) { return graph::is_dag(e, roots); });
}

}  // namespace zv
