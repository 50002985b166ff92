/*
 * Answers reachability and ordering questions about a stored graph along two paths. The
 * breadth-first calls share one loop that reads and expands a level at a time, with a predicate
 * deciding which entries are followed. The depth-first calls first have collect_subgraph load what
 * the roots reach, then walk that in-memory copy with a stack of frames and make no further engine
 * reads. The acyclicity check is the topological sort with its error translated. The EmbeddedDb
 * methods at the end build diagnostic fields and run these functions through with_engine; no state
 * is kept between calls.
 */
#include "src/graph/traversal.h"

#include <algorithm>
#include <utility>

#include "platform/log.h"
#include "src/graph/handle_call.h"
#include "src/graph/id_index.h"
#include "src/graph/subgraph.h"
#include "src/sdk/span_fields.h"

namespace zv::graph {

namespace {

// Level order with `pass` choosing the entries followed. Every id met is
// numbered once; per number, whether it was visited and the level it was
// last queued for (so each id enters a level once).
ZolvaResult<std::vector<NodeId>> level_order(StorageEngine& engine, std::span<const NodeId> roots,
                                             uint64_t max_depth, const EdgeFilter& pass) {
  std::vector<NodeId> result;
  IdIndex seen(roots.size());
  std::vector<uint8_t> visited;
  std::vector<uint64_t> queued;
  // Gives an id's number; a new id takes the next one, visited.size(). Both vectors grow together
  // here, so a number can index either. A queued value of 0 means not queued yet, because the
  // levels stored there start at depth + 1 = 1.
  auto number = [&](NodeId id) {
    auto [n, added] = seen.insert(id, static_cast<uint32_t>(visited.size()));
    if (added) {
      visited.push_back(0);
      queued.push_back(0);
    }
    return n;
  };
  std::vector<NodeId> frontier(roots.begin(), roots.end());
  std::vector<NodeId> to_read;
  std::vector<NodeId> next;
  for (uint64_t depth = 0; !frontier.empty(); ++depth) {
    to_read.clear();
    for (NodeId id : frontier) {
      const uint32_t n = number(id);
      // Drops repeated roots: {101, 101, 200} is listed as 101, 200. Later frontiers hold no
      // visited or repeated id, because the loop that fills next leaves both out.
      if (visited[n]) continue;
      visited[n] = 1;
      result.push_back(id);
      to_read.push_back(id);
    }
    // Stops after the level is listed and before it is read, so max_depth 0 gives the roots
    // without an engine read. With kUnlimitedDepth the walk ends when the frontier runs empty.
    if (depth == max_depth) break;
    ZV_ASSIGN_OR_RETURN(EdgeBatch batch, engine.get_many_edges(to_read, pass));
    next.clear();
    for (const NodeEdge& e : batch.edges) {
      const uint32_t t = number(e.target);
      // visited rules out this level and the earlier ones; queued rules out a second entry to the
      // same target within the batch. With 501 at depth 0 pointing to 502 and 503, and both of
      // those to 504, the second entry to 504 finds queued == 2 and is skipped.
      if (visited[t] || queued[t] == depth + 1) continue;
      queued[t] = depth + 1;
      next.push_back(e.target);
    }
    // Makes the level's order independent of the order in which the batch returns entries. The
    // roots are not sorted, since they do not pass through here.
    std::sort(next.begin(), next.end());
    frontier.swap(next);
  }
  return result;
}

// One step of a depth-first walk: a node's target numbers and how many
// were taken.
struct Frame {
  uint32_t n;
  // Points into the Subgraph being walked, which must outlive the stack and stay unchanged while
  // frames exist.
  std::span<const uint32_t> targets;
  size_t next = 0;
  bool done() const { return next == targets.size(); }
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
    // Both ends are inclusive: {1000, 1000} accepts an entry made at 1000, and a range whose start
    // is after its end accepts none.
    if (time_range && (e.created_at_ms < time_range->from_ms || e.created_at_ms > time_range->to_ms))
      return false;
    return labels.empty() || std::find(labels.begin(), labels.end(), e.label) != labels.end();
  });
}

ZolvaResult<AdjacencyMap> collect_adjacency(StorageEngine& engine, std::span<const NodeId> roots,
                                            uint64_t max_depth, Direction direction) {
  ZV_ASSIGN_OR_RETURN(Subgraph g, collect_subgraph(engine, roots, max_depth, direction,
                                                   /*keep_entries=*/true));
  AdjacencyMap adjacency;
  adjacency.reserve(g.size());
  for (size_t n = 0; n < g.size(); ++n) {
    // Ids that were met but not expanded get no key, so a caller can tell them from a stored node
    // with an empty entry list. The entries can be moved out because g is local and ends with this
    // call.
    if (g.is_key[n]) adjacency.emplace(g.ids[n], std::move(g.entries[n]));
  }
  return adjacency;
}

ZolvaResult<std::vector<NodeId>> dfs(StorageEngine& engine, std::span<const NodeId> roots,
                                     uint64_t max_depth, Direction direction) {
  // The depth limit counts levels from the roots, not steps along the depth-first path. With 1 ->
  // 2, 1 -> 3, 2 -> 3, 3 -> 4 and a limit of 2, node 3 is on level 1 and so is expanded, and the
  // walk lists 4 after three steps.
  ZV_ASSIGN_OR_RETURN(Subgraph g, collect_subgraph(engine, roots, max_depth, direction,
                                                   /*keep_entries=*/false));
  std::vector<NodeId> result;
  std::vector<uint8_t> visited(g.size(), 0);
  IdIndex other_roots;  // roots the collection never numbered (no node, not read)
  std::vector<Frame> stack;
  auto enter = [&](uint32_t n) {
    if (visited[n]) return;
    // Marked on entry, not on leaving, so an entry leading back to a node still on the stack is
    // ignored and cycles end.
    visited[n] = 1;
    result.push_back(g.ids[n]);
    stack.push_back(Frame{n, g.targets_of(n)});
  };
  for (NodeId root : roots) {
    const uint32_t n = g.index.find(root);
    if (n == IdIndex::kAbsent) {
      // Such a root has nothing to expand, so it is listed directly. The index serves only as a
      // set here, to list a repeated root once.
      if (other_roots.insert(root, 0).second) result.push_back(root);
      continue;
    }
    enter(n);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.done()) {
        stack.pop_back();
        continue;
      }
      // The target is taken and next advanced before enter runs, because enter may grow the stack
      // and leave top dangling. Do not use top after this call; the loop fetches it again.
      enter(top.targets[top.next++]);
    }
  }
  return result;
}

ZolvaResult<std::vector<NodeId>> topological_sort(StorageEngine& engine,
                                                  std::span<const NodeId> roots) {
  ZV_ASSIGN_OR_RETURN(Subgraph g, collect_subgraph(engine, roots, kUnlimitedDepth,
                                                   Direction::kForward, /*keep_entries=*/false));
  enum Mark : uint8_t { kUnseen = 0, kOnPath = 1, kDone = 2 };
  std::vector<uint8_t> marks(g.size(), kUnseen);
  IdIndex other_roots;  // roots without a node: leaves
  std::vector<NodeId> order;
  std::vector<Frame> stack;
  // False when the number is on the current path: a cycle.
  auto enter = [&](uint32_t n) {
    // A finished node is accepted but not pushed again: 504, reached through both 502 and 503, is
    // no cycle and enters the order once.
    if (marks[n] != kUnseen) return marks[n] == kDone;
    marks[n] = kOnPath;
    stack.push_back(Frame{n, g.targets_of(n)});
    return true;
  };
  for (NodeId root : roots) {
    const uint32_t n = g.index.find(root);
    if (n == IdIndex::kAbsent) {
      if (other_roots.insert(root, 0).second) order.push_back(root);
      continue;
    }
    // The stack is empty between roots, so a root met earlier is already done here and adds
    // nothing.
    if (!enter(n)) return make_unexpected(ZolvaError::cycle_detected());
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.done()) {
        // Set when all targets are finished, which is what places a node after everything it
        // points to in the post-order.
        marks[top.n] = kDone;
        order.push_back(g.ids[top.n]);
        stack.pop_back();
        continue;
      }
      if (!enter(top.targets[top.next++])) return make_unexpected(ZolvaError::cycle_detected());
    }
  }
  // Turns targets-first into sources-first. For 501 -> 502, 503 and both -> 504 the post-order
  // 504, 502, 503, 501 becomes 501, 503, 502, 504.
  std::reverse(order.begin(), order.end());
  return order;
}

ZolvaResult<bool> is_dag(StorageEngine& engine, std::span<const NodeId> roots) {
  ZolvaResult<std::vector<NodeId>> order = topological_sort(engine, roots);
  if (order.ok()) return true;
  if (order.error().is(ZolvaErrorKind::kCycleDetected)) return false;
  // A failed read must not pass for an answer about cycles, so it stays an error.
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
  // Extends the common walk fields with the two filters. An empty label list is written as "[]"
  // and an absent range as "None", which keeps it apart from a range such as "(0, 0)".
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
