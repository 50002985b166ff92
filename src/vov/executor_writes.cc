// The executor's five writes. Each holds the write stripes of the nodes it
// reads and stores (the rule every graph writer follows), so an UPDATE or a
// RELATE never builds on a copy another writer is replacing and never brings
// back a node deleted meanwhile. One engine store per statement: an error
// leaves no partial write.
#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/log.h"
#include "src/record/node_key.h"
#include "src/text/write_stripes.h"
#include "src/vov/executor.h"

namespace zv::vov {

namespace {

constexpr std::string_view kWritesLogTarget = "zolva::vov::executor";

QueryResult write_result(uint64_t affected, std::string message, NodeId id) {
  return QueryResult{QueryWrite{affected, std::move(message), id}};
}

void set_vector(EngineNode& node, std::vector<float> values) {
  node.vector = VectorRepr::f32(std::move(values));
  node.flags |= kNodeFlagHasVector;
}

// The last message id handed out in this process: ids are
// max(now in µs, last + 1), so two messages never share one.
std::atomic<uint64_t> g_last_message_id{0};

uint64_t next_message_candidate(uint64_t now_us) {
  uint64_t last = g_last_message_id.load(std::memory_order_relaxed);
  while (true) {
    const uint64_t id = std::max(now_us, last + 1);
    if (g_last_message_id.compare_exchange_weak(last, id, std::memory_order_acq_rel,
                                                std::memory_order_relaxed)) {
      return id;
    }
  }
}

}  // namespace

ZolvaResult<QueryResult> Executor::insert_node(InsertStatement s) const {
  EngineNode node = EngineNode::create(s.node_id);
  node.set_field("type", FieldValue::string(s.node_type));
  const bool has_text = s.fields.count("text") != 0;
  for (auto& [name, value] : s.fields) node.set_field(name, std::move(value));
  if (s.vector) {
    set_vector(node, std::move(*s.vector));
  } else if (has_text) {
    ZV_LOG(log::Level::kInfo, kWritesLogTarget,
           "LLM feature disabled: skipping automatic embedding generation");
  }
  text::StripeLock stripe(engine_->index_locks.stripes, s.node_id);
  ZV_TRY(engine_->insert(node));
  return write_result(1, "Node " + node_id_to_string(s.node_id) + " inserted.", s.node_id);
}

ZolvaResult<QueryResult> Executor::update_node(UpdateStatement s) const {
  text::StripeLock stripe(engine_->index_locks.stripes, s.node_id);
  ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> node, engine_->get(s.node_id));
  if (!node) return make_unexpected(ZolvaError::not_found("node", node_id_to_string(s.node_id)));
  for (auto& [name, value] : s.fields) node->set_field(name, std::move(value));
  if (s.vector) set_vector(*node, std::move(*s.vector));
  ZV_TRY(engine_->insert(*node));
  return write_result(1, "Node " + node_id_to_string(s.node_id) + " updated.", s.node_id);
}

ZolvaResult<QueryResult> Executor::delete_node(DeleteStatement s) const {
  text::StripeLock stripe(engine_->index_locks.stripes, s.node_id);
  ZV_TRY(engine_->delete_node(s.node_id, "VOV Manual Deletion"));
  return write_result(1, "Node " + node_id_to_string(s.node_id) + " deleted.", s.node_id);
}

ZolvaResult<QueryResult> Executor::relate(RelateStatement s) const {
  // The target's stripe too: a delete of the target cannot slip between its
  // check and the store of the edge.
  const std::array<NodeId, 2> ids{s.source_id, s.target_id};
  text::StripeLock stripes(engine_->index_locks.stripes, ids);
  ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> source, engine_->get(s.source_id));
  if (!source) {
    return make_unexpected(ZolvaError::not_found("source_node", node_id_to_string(s.source_id)));
  }
  ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> target, engine_->get(s.target_id));
  if (!target) {
    auto tombstone = engine_->backend->get(Partition::kTombstones, node_key(s.target_id));
    const bool deleted = tombstone.ok() && tombstone->has_value();
    return make_unexpected(ZolvaError::not_found(deleted ? "tombstone_node" : "target_node",
                                                 node_id_to_string(s.target_id)));
  }
  ZV_ASSIGN_OR_RETURN(const uint32_t label, engine_->intern_label(s.label));
  source->add_edge(s.target_id, label, s.weight.value_or(kDefaultEdgeWeight));
  ZV_TRY(engine_->insert(*source));
  return write_result(1,
                      "Edge related from " + node_id_to_string(s.source_id) + " to " +
                          node_id_to_string(s.target_id) + ".",
                      s.source_id);
}

ZolvaResult<QueryResult> Executor::insert_message(InsertMessageStatement s) const {
  const uint64_t now_us = seams_.now_us ? seams_.now_us() : now_ns() / 1000;
  ZV_ASSIGN_OR_RETURN(const uint32_t label, engine_->intern_label("belongs_to_thread"));
  while (true) {
    const NodeId id = next_message_candidate(now_us);
    text::StripeLock stripe(engine_->index_locks.stripes, id);
    ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> existing, engine_->get(id));
    if (existing) continue;  // a message never replaces a stored node
    EngineNode node = EngineNode::create(id);
    node.set_field("type", FieldValue::string("Message"));
    node.set_field("role", FieldValue::string(s.msg_role));
    node.set_field("content", FieldValue::string(s.content));
    node.add_edge(s.thread_id, label, kDefaultEdgeWeight);
    ZV_TRY(engine_->insert(node));
    return write_result(2,
                        "Message " + node_id_to_string(id) + " inserted and linked to Thread " +
                            node_id_to_string(s.thread_id) + ".",
                        id);
  }
}

}  // namespace zv::vov
