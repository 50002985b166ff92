// insert_node, get_node, delete_node, add_edge and recover_archived_nodes of
// the SDK handle.
//
// Writers hold the write stripes of the ids they touch (the same table the
// record writers use) from their first read to their last store, so two
// read-modify-writes of one node never both build on the same stored copy,
// and an edge added while its node is deleted or replaced cannot bring back
// the node it read. Graph writers take no index gate and set no repair mark:
// they change no record index. Readers take no stripe.
#include <algorithm>
#include <array>
#include <utility>

#include "platform/clock.h"
#include "platform/log.h"
#include "src/graph/graph_ops.h"
#include "src/graph/handle_call.h"
#include "src/record/memory_record.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/span_fields.h"
#include "src/storage/write_checks.h"
#include "src/text/write_stripes.h"

namespace zv {

namespace {

void log_graph_failure(const ZolvaError& error) {
  ZV_ERROR(graph::kGraphLogTarget, "operation failed", {"error", error.message()});
}

std::string optional_text(const std::optional<float>& v) {
  return v ? std::to_string(*v) : std::string("None");
}
std::string optional_text(const std::optional<uint64_t>& v) {
  return v ? std::to_string(*v) : std::string("None");
}

// The view of one node, converted under the label-table lock.
GraphNode view_of(StorageEngine& engine, EngineNode node) {
  std::lock_guard<std::mutex> labels(engine.labels.mu);
  return GraphNode::from_engine_node(std::move(node), engine.labels.value);
}

EngineNode node_from_input(NodeInput input) {
  EngineNode node = EngineNode::create(input.id);
  if (input.content) node.set_field("content", FieldValue::string(std::move(*input.content)));
  for (auto& [name, value] : input.fields) node.set_field(name, std::move(value));
  if (std::optional<std::vector<float>> v = nonzero_vector(std::move(input.vector))) {
    node.vector = VectorRepr::f32(std::move(*v));
    node.flags |= kNodeFlagHasVector;
  }
  return node;
}

// The refusal the engine would give the node (too many entries, a value
// over the stored cap), made before anything is stored.
ZolvaStatus check_storable(StorageEngine& engine, const EngineNode& node) {
  const std::shared_ptr<VectorIndexPort> index = engine.vector_index();
  ZV_TRY(check_node_write(node, index.get()));
  return {};
}

}  // namespace

ZolvaStatus EmbeddedDb::insert_node(NodeInput input) const {
  log::Span span("insert_node", span_fields([&] {
                   return log::Fields{{"input", "NodeInput { id: " + node_id_to_string(input.id) + " }"}};
                 }));
  auto result = [&]() -> ZolvaStatus {
    ZV_TRY(ensure_writable());
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    EngineNode node = node_from_input(std::move(input));
    // Record fields written here enter no record index: a count can no
    // longer take the namespace index as naming every record.
    if (std::any_of(node.fields.begin(), node.fields.end(),
                    [](const auto& f) { return is_reserved_field_name(f.first); }))
      engine->index_locks.namespace_index_proven.store(false, std::memory_order_release);
    text::StripeLock stripe(engine->index_locks.stripes, node.id);
    return engine->insert(node);
  }();
  if (!result.ok()) log_graph_failure(result.error());
  return result;
}

ZolvaResult<std::optional<GraphNode>> EmbeddedDb::get_node(NodeId id) const {
  log::Span span("get_node",
                 span_fields([&] { return log::Fields{{"id", node_id_to_string(id)}}; }));
  auto result = [&]() -> ZolvaResult<std::optional<GraphNode>> {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> node, engine->get(id));
    if (!node) return std::optional<GraphNode>();
    return std::optional<GraphNode>(view_of(*engine, std::move(*node)));
  }();
  if (!result.ok()) log_graph_failure(result.error());
  return result;
}

ZolvaStatus EmbeddedDb::delete_node(NodeId id, std::string_view reason) const {
  log::Span span("delete_node", span_fields([&] {
                   return log::Fields{{"id", node_id_to_string(id)}, {"reason", std::string(reason)}};
                 }));
  auto result = [&]() -> ZolvaStatus {
    ZV_TRY(ensure_writable());
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    text::StripeLock stripe(engine->index_locks.stripes, id);
    return engine->delete_node(id, reason);
  }();
  if (!result.ok()) log_graph_failure(result.error());
  return result;
}

ZolvaStatus EmbeddedDb::add_edge(NodeId source_id, NodeId target_id, std::string_view label,
                                 std::optional<float> weight,
                                 std::optional<uint64_t> created_at_ms) const {
  log::Span span("add_edge", span_fields([&] {
                   return log::Fields{{"source_id", node_id_to_string(source_id)},
                                      {"target_id", node_id_to_string(target_id)},
                                      {"label", std::string(label)},
                                      {"weight", optional_text(weight)},
                                      {"created_at_ms", optional_text(created_at_ms)}};
                 }));
  auto result = [&]() -> ZolvaStatus {
    ZV_TRY(ensure_writable());
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    ZV_ASSIGN_OR_RETURN(const uint32_t label_id, engine->intern_label(label));
    const float w = weight.value_or(kDefaultEdgeWeight);
    const uint64_t at = created_at_ms ? *created_at_ms : now_ms();

    // Both ids' stripes from the first read to the last store. Nothing is
    // stored unless both nodes exist and both would be accepted, so a
    // failed call leaves no entry without its mirror.
    const std::array<NodeId, 2> ids{source_id, target_id};
    text::StripeLock stripes(engine->index_locks.stripes, ids);
    ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> source, engine->get(source_id));
    if (!source) return make_unexpected(ZolvaError::node_not_found(source_id));
    if (source_id == target_id) {
      source->edges.push_back(graph::outgoing_entry(target_id, label_id, w, at));
      source->edges.push_back(graph::mirror_entry(source_id, label_id, w, at));
      ZV_TRY(check_storable(*engine, *source));
      return engine->insert(*source);
    }
    ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> target, engine->get(target_id));
    if (!target) return make_unexpected(ZolvaError::node_not_found(target_id));
    source->edges.push_back(graph::outgoing_entry(target_id, label_id, w, at));
    target->edges.push_back(graph::mirror_entry(source_id, label_id, w, at));
    ZV_TRY(check_storable(*engine, *source));
    ZV_TRY(check_storable(*engine, *target));
    ZV_TRY(engine->insert(*source));
    return engine->insert(*target);
  }();
  if (!result.ok()) log_graph_failure(result.error());
  return result;
}

ZolvaResult<std::vector<GraphNode>> EmbeddedDb::recover_archived_nodes(NodeId summary_id) const {
  log::Span span("recover_archived_nodes", span_fields([&] {
                   return log::Fields{{"summary_id", node_id_to_string(summary_id)}};
                 }));
  auto result = [&]() -> ZolvaResult<std::vector<GraphNode>> {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    // A recovered node may be a record that no record index names.
    engine->index_locks.namespace_index_proven.store(false, std::memory_order_release);
    ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine->recover_archived_nodes(summary_id));
    std::vector<GraphNode> out;
    out.reserve(nodes.size());
    for (EngineNode& node : nodes) out.push_back(view_of(*engine, std::move(node)));
    return out;
  }();
  if (!result.ok()) log_graph_failure(result.error());
  return result;
}

}  // namespace zv
