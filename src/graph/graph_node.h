// The plain values of the graph operations: the node view handed out by
// reads (`GraphNode` with its resolved `GraphEdge` entries), the input of
// insert_node (`NodeInput`), the traversal direction and the two analyses'
// results. The handle's header includes this one, so callers need not link
// the graph library to name them. Plain values, copied freely between
// threads; the view carries no link back to the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/foundation/node_id.h"
#include "src/index/node_table.h"
#include "src/record/engine_node.h"
#include "src/record/field_value.h"

namespace zv {

// "Hot" or "Cold".
std::string_view tier_text(Tier tier);

// One edge entry of a node as the view shows it.
struct GraphEdge {
  // The other end: the target of an outgoing entry, the source of a mirror.
  NodeId peer = 0;
  std::string label;  // the label's name, "<unknown>" for an id the table lacks
  uint64_t created_at_ms = 0;
  float weight = kDefaultEdgeWeight;
  uint8_t direction = 0;  // 0 outgoing entry, 1 incoming mirror entry

  bool operator==(const GraphEdge&) const = default;
};

struct GraphNode {
  NodeId id = 0;
  std::vector<GraphEdge> edges;  // stored order, outgoing and mirror alike
  // The values of a full-precision vector; absent for every other form.
  std::optional<std::vector<float>> vector;
  uint64_t vector_dims = 0;  // dimensions of any stored form, 0 without one
  FieldMap fields;           // ascending byte order of names
  uint64_t last_accessed = 0;
  float confidence_score = 0.0f;
  float importance = 0.0f;
  uint32_t hits = 0;
  uint32_t epoch = 0;
  Tier tier = Tier::kCold;
  bool is_alive = false;  // alive bit set, deleted bit clear

  // The view of a node the caller owns, its labels named from `labels`.
  // The caller holds the engine's label-table lock for the whole call.
  static GraphNode from_engine_node(EngineNode node, const EdgeLabelTable& labels);

  bool operator==(const GraphNode&) const = default;
};

// The argument of insert_node.
struct NodeInput {
  NodeId id = 0;
  std::optional<std::string> content;
  std::optional<std::vector<float>> vector;
  FieldMap fields;
};

// Which edge entries a traversal follows: outgoing entries (from an edge's
// source to its target), mirror entries (back from target to source), or
// every entry.
enum class Direction : uint8_t { kForward = 0, kReverse = 1, kBoth = 2 };

// An inclusive window of edge creation times; from > to lets nothing pass.
struct TimeRange {
  uint64_t from_ms = 0;
  uint64_t to_ms = 0;
};

// The analyses' results, one entry per node of the analysed subgraph.
struct Degree {
  uint64_t in_degree = 0;
  uint64_t out_degree = 0;
  bool operator==(const Degree&) const = default;
};
using PageRankScores = std::unordered_map<NodeId, double, NodeIdHash>;
using DegreeCounts = std::unordered_map<NodeId, Degree, NodeIdHash>;

}  // namespace zv
