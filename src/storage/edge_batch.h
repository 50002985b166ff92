// The entries a walk keeps of the nodes one batch read returns, flattened
// into one array: a level of a traversal over thousands of nodes costs a few
// allocations instead of a whole node each. Built by
// StorageEngine::get_many_edges; one reader's, not shared between threads.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "src/foundation/node_id.h"
#include "src/record/engine_node.h"

namespace zv {

struct EdgeBatch {
  // The nodes in get_many's order; node i's entries are
  // edges[ends[i - 1], ends[i]) (from 0 for the first), in stored order.
  std::vector<NodeId> ids;
  std::vector<size_t> ends;
  std::vector<NodeEdge> edges;

  size_t size() const { return ids.size(); }
  std::span<const NodeEdge> edges_of(size_t i) const {
    const size_t first = i == 0 ? 0 : ends[i - 1];
    return std::span<const NodeEdge>(edges).subspan(first, ends[i] - first);
  }
  // Closes node `id`'s entries: those appended since the previous node.
  void close_node(NodeId id) {
    ids.push_back(id);
    ends.push_back(edges.size());
  }
};

}  // namespace zv
