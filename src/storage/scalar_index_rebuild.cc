// The engine's scalar index refilled from partition 0.
#include "src/record/node_codec.h"
#include "src/record/node_key.h"
#include "src/storage/storage_engine.h"

namespace zv {

ZolvaStatus StorageEngine::rebuild_scalar_index() {
  if (!scalar_index) return {};
  ZV_ASSIGN_OR_RETURN(const std::vector<KvPair> pairs, backend->scan_all(Partition::kDefault));
  // Built aside and swapped in: appending to the live lists would list every
  // stored id twice when the index already holds entries.
  ScalarIndex fresh;
  fresh.expect_nodes(pairs.size());
  ScalarIndex::ApplyScratch scratch;
  for (const KvPair& kv : pairs) {
    if (kv.key.size() != 16) continue;
    auto meta = decode_node_metadata(kv.value);
    if (!meta.ok()) continue;
    const NodeId id = *node_id_from_key(kv.key);
    const ScalarIndex::NodeChange added{id, nullptr, &meta.value().fields};
    fresh.apply({&added, 1}, &scratch);
  }
  scalar_index->replace_with(std::move(fresh));
  // A write between the scan and the swap is missing from the fresh lists,
  // so its entries no longer stand for the stored nodes.
  scalar_index->mark_out_of_step();
  return {};
}

}  // namespace zv
