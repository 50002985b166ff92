/*
 * Supplies the base-class versions of the packed write and the key-only scan, each built on a call
 * that every store must implement, and the lookup from a partition to its text name.
 */
#include "src/record/kv_service.h"

namespace zv {

std::string_view partition_name(Partition p) {
  // Indexed by the partition's numeric value, so the names must stay in enumerator order; a value
  // past the end gives "unknown".
  static constexpr std::string_view kNames[kPartitionCount] = {
      "default",       "tombstone_storage", "compressed_archive", "tombstones",
      "namespace_index", "payload_index",   "text_index",         "sparse_index",
      "internal_metadata", "versions"};
  const auto i = static_cast<uint8_t>(p);
  return i < kPartitionCount ? kNames[i] : std::string_view("unknown");
}

ZolvaStatus KvService::kv_write_packed(const PackedBatch& batch) {
  return kv_write_batch(batch.to_ops());
}

ZolvaResult<std::vector<std::string>> KvService::scan_prefix_keys(Partition p,
                                                                  std::string_view prefix) {
  ZV_ASSIGN_OR_RETURN(std::vector<KvPair> pairs, scan_prefix(p, prefix));
  std::vector<std::string> keys;
  keys.reserve(pairs.size());
  for (KvPair& pair : pairs) keys.push_back(std::move(pair.key));
  return keys;
}

}  // namespace zv
