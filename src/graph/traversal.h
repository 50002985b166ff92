// Walks of the stored graph from a list of roots: level order (plain and
// filtered by label and creation time), depth-first preorder, the reachable
// subgraph's adjacency, topological order and the acyclicity check. Nodes
// are read one level at a time with one batch read per level and no
// snapshot, taking only the entries a walk follows (no field, vector or
// whole node is built); the depth-first walks use explicit stacks, so a long path needs
// no call stack. Stateless functions over a shared engine; thread-safe as
// the engine's reads are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/foundation/error.h"
#include "src/graph/graph_node.h"
#include "src/storage/storage_engine.h"

namespace zv::graph {

// No depth limit.
inline constexpr uint64_t kUnlimitedDepth = UINT64_MAX;

// A node's entries that match the direction, in stored order, by node id.
using AdjacencyMap = std::unordered_map<NodeId, std::vector<NodeEdge>, NodeIdHash>;

// Whether a traversal in `direction` follows the entry.
inline bool follows(Direction direction, const NodeEdge& e) {
  switch (direction) {
    case Direction::kForward: return !e.direction;
    case Direction::kReverse: return e.direction;
    case Direction::kBoth: break;
  }
  return true;
}

// The distinct roots in order, then each further level sorted by id; nodes
// at max_depth are listed but not read, ids without a node are listed and
// not expanded. A failed batch read is returned with no partial result.
ZolvaResult<std::vector<NodeId>> bfs(StorageEngine& engine, std::span<const NodeId> roots,
                                     uint64_t max_depth, Direction direction);
// bfs following only the entries whose label is one of `labels` (any label
// when empty) and, with a range, whose creation time lies in it.
ZolvaResult<std::vector<NodeId>> bfs_filtered(StorageEngine& engine,
                                              std::span<const NodeId> roots, uint64_t max_depth,
                                              Direction direction,
                                              std::span<const uint32_t> labels,
                                              std::optional<TimeRange> time_range);
// Every stored node whose depth is below max_depth, with its entries that
// match the direction.
ZolvaResult<AdjacencyMap> collect_adjacency(StorageEngine& engine, std::span<const NodeId> roots,
                                            uint64_t max_depth, Direction direction);
// The same set of ids as bfs, in depth-first preorder over the adjacency.
ZolvaResult<std::vector<NodeId>> dfs(StorageEngine& engine, std::span<const NodeId> roots,
                                     uint64_t max_depth, Direction direction);
// Reversed post-order of what the roots reach by outgoing entries; a cycle
// fails with CycleDetected and no order.
ZolvaResult<std::vector<NodeId>> topological_sort(StorageEngine& engine,
                                                  std::span<const NodeId> roots);
// topological_sort's success as true, its CycleDetected as false, any other
// error as itself.
ZolvaResult<bool> is_dag(StorageEngine& engine, std::span<const NodeId> roots);

// "[1, 2, 3]": ids for diagnostic fields.
std::string ids_text(std::span<const NodeId> ids);

}  // namespace zv::graph
