// PageRank and in/out degree counts over the subgraph that a list of roots
// reaches by outgoing entries (mirror entries are never followed or
// counted). Read-only and stateless; the subgraph is read level by level
// with no snapshot. Thread-safe as the engine's reads are.
#pragma once

#include <cstdint>
#include <span>

#include "src/foundation/error.h"
#include "src/graph/graph_node.h"
#include "src/storage/storage_engine.h"

namespace zv::gds {

// Scores of every node of the subgraph (stored nodes reached and the
// targets of their entries): 1/N each, then up to max_iterations rounds of
// (in-share + dangling share) * damping + (1 - damping) / N, stopping after
// a round whose L1 change is below tolerance. Parameters used as given.
ZolvaResult<PageRankScores> page_rank(StorageEngine& engine, std::span<const NodeId> roots,
                                      uint64_t max_iterations, double damping, double tolerance);
// (in_degree, out_degree) of every node of the subgraph, counting only
// entries stored on reached nodes; parallel entries count each.
ZolvaResult<DegreeCounts> degree_centrality(StorageEngine& engine, std::span<const NodeId> roots);

}  // namespace zv::gds
