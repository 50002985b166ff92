// Batch reads of nodes' entries alone, for the graph walks.
#include <optional>

#include "platform/log.h"
#include "src/storage/storage_engine.h"

namespace zv {

ZolvaResult<EdgeBatch> StorageEngine::get_many_edges(std::span<const NodeId> ids,
                                                     const EdgeFilter& keep) {
  EdgeBatch batch;
  if (ids.empty()) return batch;
  std::optional<log::Span> span;
  if (log::enabled(log::Level::kTrace)) {
    span.emplace("get_many_edges", log::Fields{{"ids", std::to_string(ids.size()) + " ids"}});
  }
  batch.ids.reserve(ids.size());
  batch.ends.reserve(ids.size());
  std::vector<NodeId> missed;
  missed.reserve(ids.size());
  read_cached(
      ids,
      [&](const EngineNode& n) {
        for (const NodeEdge& e : n.edges)
          if (keep(e)) batch.edges.push_back(e);
        batch.close_node(n.id);
      },
      missed);
  if (!missed.empty()) {
    PackedValues values;
    // read_missed takes a node's record right after accepting its metadata,
    // so the entries appended by the acceptance are that node's.
    ZV_TRY(read_missed(
        missed, values, /*with_vectors=*/false,
        [&](size_t, std::string_view value) {
          return scan_node_edges(value, keep, &batch.edges).ok();
        },
        [&](size_t, NodeId id, const NodeRecordHeader&, VectorRepr, uint32_t) {
          batch.close_node(id);
        }));
  }
  report_batch(batch.ids);
  return batch;
}

}  // namespace zv
