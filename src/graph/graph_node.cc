#include "src/graph/graph_node.h"

#include <utility>

namespace zv {

std::string_view tier_text(Tier tier) { return tier == Tier::kHot ? "Hot" : "Cold"; }

namespace {

// Dimensions of any stored form: one per value, code or byte, two per 4-bit
// byte, 64 per bit word, a mapped region's whole floats.
uint64_t dims_of(const VectorRepr& v) {
  switch (v.kind()) {
    case VectorKind::kBinary: return 64 * static_cast<uint64_t>(v.as_binary()->words.size());
    case VectorKind::kTurbo: return 2 * static_cast<uint64_t>(v.as_turbo()->bytes.size());
    case VectorKind::kSq8: return v.as_sq8()->codes.size();
    case VectorKind::kF32: return v.as_f32()->size();
    case VectorKind::kMmapFull: {
      const MmapFull* m = v.as_mmap();
      return m->region ? m->region->byte_len() / 4 : 0;
    }
    case VectorKind::kNone: break;
  }
  return 0;
}

}  // namespace

GraphNode GraphNode::from_engine_node(EngineNode node, const EdgeLabelTable& labels) {
  GraphNode view;
  view.vector_dims = dims_of(node.vector);
  view.vector = std::move(node.vector).take_f32();
  // Any other form goes with the call (a mapped region loses its reference).
  node.vector = VectorRepr::none();
  view.fields = std::move(node.fields);
  view.is_alive = node.is_live();
  view.edges.reserve(node.edges.size());
  for (const NodeEdge& e : node.edges) {
    view.edges.push_back(GraphEdge{e.target, std::string(labels.name(e.label)), e.created_at_ms,
                                   e.weight, static_cast<uint8_t>(e.direction ? 1 : 0)});
  }
  view.id = node.id;
  view.last_accessed = node.last_accessed;
  view.confidence_score = node.confidence_score;
  view.importance = node.importance;
  view.hits = node.hits;
  view.epoch = node.epoch;
  view.tier = node.tier;
  return view;
}

}  // namespace zv
