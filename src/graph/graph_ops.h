// The edge entries that add_edge stores, shared with the query language's
// graph writers, and the rule they all follow: a graph writer holds the
// write stripes of every id it reads and stores (text::StripeLock over the
// ids, from its first read to its last store; readers take none) and takes
// no index gate. The operations themselves are methods of EmbeddedDb
// (src/sdk/embedded_db.h), defined in graph_ops.cc. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>

#include "src/record/engine_node.h"

namespace zv::graph {

// The outgoing entry on the source and the incoming mirror on the target of
// one edge: the same label, weight and time.
inline NodeEdge outgoing_entry(NodeId target, uint32_t label, float weight, uint64_t at_ms) {
  return NodeEdge{target, label, weight, /*direction=*/false, at_ms};
}
inline NodeEdge mirror_entry(NodeId source, uint32_t label, float weight, uint64_t at_ms) {
  return NodeEdge{source, label, weight, /*direction=*/true, at_ms};
}

}  // namespace zv::graph
