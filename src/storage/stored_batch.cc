/*
 * Turns one entry of a batch into a node or a memory record, either from the whole cached node or
 * from the stored header, vector and metadata bytes, as the entry's whole flag says.
 */
#include "src/storage/stored_batch.h"

#include "src/storage/stored_node.h"

namespace zv {

ZolvaResult<EngineNode> StoredBatch::decode(size_t i) const {
  const Node& n = nodes_[i];
  if (n.whole) return whole_[n.index];
  const Stored& s = stored_[n.index];
  // Only here is the full metadata decoded; a decoding error is returned in place of a node.
  ZV_ASSIGN_OR_RETURN(NodeMetadata metadata, decode_node_metadata(*values_->value(s.value)));
  EngineNode out;
  assemble_stored_node(out, n.id, s.header, s.vector, std::move(metadata), s.flags, now_ms_);
  return out;
}

std::optional<MemoryRecord> StoredBatch::record(size_t i, bool exclude_expired) const {
  const Node& n = nodes_[i];
  if (n.whole) return MemoryRecord::from_node(whole_[n.index], exclude_expired);
  const Stored& s = stored_[n.index];
  return MemoryRecord::from_stored(fields(i), n.id, s.flags, s.header.confidence_score, s.vector,
                                   exclude_expired);
}

std::optional<MemoryRecord> StoredBatch::take_record(size_t i, bool exclude_expired) {
  const Node& n = nodes_[i];
  if (n.whole) return MemoryRecord::from_node(whole_[n.index], exclude_expired);
  Stored& s = stored_[n.index];
  // Moving spends the stored vector, so call decode or record for this entry beforehand.
  return MemoryRecord::from_stored(fields(i), n.id, s.flags, s.header.confidence_score,
                                   std::move(s.vector), exclude_expired);
}

}  // namespace zv
