// The part of the stored graph that a list of roots reaches, collected level
// by level (one batch read per level) and numbered densely: every stored
// node reached (a key) and every target of a key's followed entries gets a
// number in order of first sight, and each key's followed entries are kept
// as the numbers of their targets, in stored order. The depth-first walks
// and the analyses run over these numbers instead of hashing ids at every
// step. Plain value built by one call; not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/foundation/error.h"
#include "src/graph/graph_node.h"
#include "src/graph/id_index.h"
#include "src/storage/storage_engine.h"

namespace zv::graph {

struct Subgraph {
  IdIndex index;               // id -> number
  std::vector<NodeId> ids;     // number -> id
  std::vector<uint8_t> is_key;  // per number: a stored node that was read
  // Per number: its targets are targets[first[n], first[n] + count[n]).
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<uint32_t> targets;
  // Per number, when asked for: the key's followed entries themselves.
  std::vector<std::vector<NodeEdge>> entries;

  std::span<const uint32_t> targets_of(uint32_t n) const {
    return std::span<const uint32_t>(targets).subspan(first[n], count[n]);
  }
  size_t size() const { return ids.size(); }
};

// Collects from the roots: a node first reached at depth max_depth, or an
// id without a stored node, is numbered (as a target) but is no key. A
// failed batch read is returned. With keep_entries the keys' entries are
// kept as well.
ZolvaResult<Subgraph> collect_subgraph(StorageEngine& engine, std::span<const NodeId> roots,
                                       uint64_t max_depth, Direction direction,
                                       bool keep_entries);

}  // namespace zv::graph
