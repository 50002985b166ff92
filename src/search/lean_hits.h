// Lean hits: a fused search reads tens of records per stage and keeps only
// the page's few, so a stage asked for lean hits checks each read node as a
// full hit would be checked but builds no record: the hit holds its
// namespace, key and id, and the batch it was read from stays in the
// stage's NodeReads until the page is known. The batch keeps each node's
// fields in their stored bytes, and the check looks only at the fields it
// needs there. complete_hits then decodes the nodes of the hits that
// survived and builds their records. One search's; not shared between
// threads.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/engine_node.h"
#include "src/record/field_value.h"
#include "src/search/search_hit.h"
#include "src/storage/stored_batch.h"

namespace zv::search {

// The batches one stage read in lean mode, and which of their nodes became
// hits.
class NodeReads {
 public:
  NodeReads() = default;
  NodeReads(NodeReads&&) = default;
  NodeReads& operator=(NodeReads&&) = default;
  NodeReads(const NodeReads&) = delete;
  NodeReads& operator=(const NodeReads&) = delete;

  // Keeps one read's batch.
  void keep(StoredBatch batch) { batches_.push_back(std::move(batch)); }
  // Notes that node `i` of the batch the next keep() keeps made a lean hit.
  void admit(size_t i) { admitted_.push_back(Admitted{batches_.size(), i}); }
  // The batch and number of the node a lean hit of this id was read from;
  // none when no admitted node has the id.
  std::optional<std::pair<const StoredBatch*, size_t>> find(NodeId id) const;
  // Forgets everything: the stage answers with hits read otherwise.
  void clear() {
    admitted_.clear();
    batches_.clear();
  }

 private:
  struct Admitted {
    size_t batch;
    size_t node;
  };
  std::vector<StoredBatch> batches_;
  std::vector<Admitted> admitted_;
};

// The lean hit (namespace, key, id and score) of a node that
// MemoryRecord::from_node(node, exclude_expired=true) turns into a record of
// namespace `ns` whose metadata passes the equality filters; none for any
// other node. Decided on the node's fields without building the record.
std::optional<SearchHit> lean_hit_of(const EngineNode& node, std::string_view ns,
                                     const FieldMap& filters, float score);
// The same for node `i` of a batch read, deciding on the fields it needs in
// their stored bytes.
std::optional<SearchHit> lean_hit_of(const StoredBatch& batch, size_t i, std::string_view ns,
                                     const FieldMap& filters, float score);

// Builds the record of every lean hit from the node one of `reads` (in
// order) holds for its id; hits found in none are complete already. Fails,
// rather than return a hit without its record, when a kept node makes none.
ZolvaStatus complete_hits(std::vector<SearchHit>& hits,
                          std::initializer_list<const NodeReads*> reads);

}  // namespace zv::search
