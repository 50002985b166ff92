#include "src/storage/stored_batch.h"

#include "src/storage/stored_node.h"

namespace zv {

ZolvaResult<EngineNode> StoredBatch::decode(size_t i) const {
  const Node& n = nodes_[i];
  if (n.whole) return whole_[n.index];
  const Stored& s = stored_[n.index];
  ZV_ASSIGN_OR_RETURN(NodeMetadata metadata, decode_node_metadata(*values_->value(s.value)));
  EngineNode out;
  assemble_stored_node(out, n.id, s.header, s.vector, std::move(metadata), s.flags, now_ms_);
  return out;
}

}  // namespace zv
