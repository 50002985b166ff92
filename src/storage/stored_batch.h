// The nodes of one batch read with their field maps left in the stored bytes:
// a reader that needs a few fields of each node (a search deciding which of
// tens of candidates reach its page) looks at those in place and decodes in
// full only the nodes it keeps. Nodes the node cache held come whole. Built
// by StorageEngine::get_many_stored; one reader's, not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "src/backends/storage_backend.h"
#include "src/foundation/error.h"
#include "src/record/engine_node.h"
#include "src/record/memory_record.h"
#include "src/record/node_codec.h"
#include "src/storage/node_record_header.h"

namespace zv {

class StoredBatch {
 public:
  StoredBatch() : values_(std::make_unique<PackedValues>()) {}

  // The nodes in get_many's order.
  size_t size() const { return nodes_.size(); }
  NodeId id(size_t i) const { return nodes_[i].id; }
  // The node whole when the cache held it; null when it is stored bytes.
  const EngineNode* whole(size_t i) const {
    const Node& n = nodes_[i];
    return n.whole ? &whole_[n.index] : nullptr;
  }
  // The flags get_many's node carries (stored nodes only).
  uint32_t flags(size_t i) const { return stored_[nodes_[i].index].flags; }
  // The field entries of a stored node, as scan_node_metadata lists them.
  std::span<const FieldEntryView> fields(size_t i) const {
    const Stored& s = stored_[nodes_[i].index];
    return std::span<const FieldEntryView>(fields_).subspan(s.first_field, s.field_count);
  }
  // The vector get_many's node would hold (none when the read left the
  // vectors out).
  const VectorRepr& vector(size_t i) const {
    const Node& n = nodes_[i];
    return n.whole ? whole_[n.index].vector : stored_[n.index].vector;
  }
  // The node get_many returns for the i-th.
  ZolvaResult<EngineNode> decode(size_t i) const;
  // MemoryRecord::from_node(decode(i), exclude_expired), built from the
  // stored bytes without the node.
  std::optional<MemoryRecord> record(size_t i, bool exclude_expired) const;
  // record(i, exclude_expired) for the i-th's last use: a stored node's f32
  // values move into the record rather than being copied, and vector(i) is
  // none afterwards. A node the cache held is copied as record() does.
  std::optional<MemoryRecord> take_record(size_t i, bool exclude_expired);

 private:
  friend class StorageEngine;

  struct Node {
    NodeId id;
    bool whole;
    size_t index;  // into whole_ or stored_
  };
  struct Stored {
    NodeRecordHeader header;
    VectorRepr vector;
    size_t value;  // the metadata's number in values_
    size_t first_field, field_count;
    uint32_t flags;
  };

  std::vector<Node> nodes_;
  std::vector<EngineNode> whole_;
  std::vector<Stored> stored_;
  // Behind a pointer: the field entries borrow its bytes, which a move of
  // a short buffer would not keep in place.
  std::unique_ptr<PackedValues> values_;
  std::vector<FieldEntryView> fields_;
  uint64_t now_ms_ = 0;
};

}  // namespace zv
