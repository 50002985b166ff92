/*
 * Builds the keys of a record's stored versions and writes, prunes and deletes the entries under
 * them. One prefix scan yields one record's versions oldest first, and pruning drops keys from the
 * front of that list. Storing and deleting each come in two forms: written at once through the
 * KvService, or appended to a batch or op list that the caller writes.
 */
#include "src/record/version_history.h"

#include <algorithm>

#include "platform/coding.h"

namespace zv {

std::string version_prefix(std::string_view ns, std::string_view key) {
  std::string out;
  // The 16 extra bytes hold the two u32 lengths and the u64 that version_key appends.
  out.reserve(ns.size() + key.size() + 16);
  // The lengths keep apart pairs that join to the same text, such as "a" with "bc" and "ab" with
  // "c".
  coding::put_u32_le(&out, static_cast<uint32_t>(ns.size()));
  out.append(ns);
  coding::put_u32_le(&out, static_cast<uint32_t>(key.size()));
  out.append(key);
  return out;
}

std::string version_key(std::string_view ns, std::string_view key, uint64_t version) {
  std::string out = version_prefix(ns, key);
  // Big-endian makes byte order numeric order: 255 ends in 00 FF and 256 in 01 00, so 256 sorts
  // later, as pruning from the front needs.
  coding::put_u64_be(&out, version);
  return out;
}

ZolvaStatus record_version(KvService& kv, const MemoryRecord& record,
                           std::optional<uint64_t> limit) {
  const std::string k = version_key(record.ns, record.key, record.version);
  // Stored first so that the prune's scan counts it; an error from the prune leaves the version
  // stored.
  ZV_TRY(kv.kv_put(Partition::kVersions, k, record.encode_binary()));
  return prune_versions(kv, record.ns, record.key, limit);
}

ZolvaStatus append_record_version(KvService& kv, const MemoryRecord& record,
                                  std::optional<uint64_t> limit, PackedBatch* batch) {
  std::string k = version_key(record.ns, record.key, record.version);
  batch->put(Partition::kVersions, k, record.encode_binary());
  if (!limit) return {};
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> keys,
                      kv.scan_prefix_keys(Partition::kVersions, version_prefix(record.ns, record.key)));
  // The keys as the prune would find them once the version is in: in byte
  // order, the new one among them once.
  const auto at = std::lower_bound(keys.begin(), keys.end(), k, [](const std::string& a, const std::string& b) {
    return std::string_view(a) < std::string_view(b);
  });
  // The scan does not see the batch, so the new key is added here, unless this version was already
  // stored and would count twice.
  if (at == keys.end() || *at != k) keys.insert(at, std::move(k));
  if (keys.size() <= *limit) return {};
  const size_t drop = keys.size() - static_cast<size_t>(*limit);
  // With 7, 8 and 9 stored, a limit of 3 and version 5 written, drop is 1 and the Put of 5 is
  // undone by this delete.
  for (size_t i = 0; i < drop; ++i) batch->del(Partition::kVersions, keys[i]);
  return {};
}

void append_first_record_version(const MemoryRecord& record, std::optional<uint64_t> limit,
                                 PackedBatch* batch) {
  std::string k = version_key(record.ns, record.key, record.version);
  batch->put(Partition::kVersions, k, record.encode_binary());
  // A limit of 0 keeps no version, not even this one.
  if (limit && *limit == 0) batch->del(Partition::kVersions, k);
}

ZolvaStatus prune_versions(KvService& kv, std::string_view ns, std::string_view key,
                           std::optional<uint64_t> limit) {
  if (!limit) return {};
  // Keys only: counting needs no value, and each holds a whole record.
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> keys,
                      kv.scan_prefix_keys(Partition::kVersions, version_prefix(ns, key)));
  if (keys.size() <= *limit) return {};
  // Five keys and a limit of 3 drop the first two; the return above keeps the subtraction from
  // wrapping.
  const size_t drop = keys.size() - static_cast<size_t>(*limit);
  std::vector<BatchOp> ops;
  ops.reserve(drop);
  for (size_t i = 0; i < drop; ++i)
    ops.push_back(BatchOp::del(Partition::kVersions, std::move(keys[i])));
  return kv.kv_write_batch(std::move(ops));
}

ZolvaStatus append_version_deletes(KvService& kv, std::string_view ns, std::string_view key,
                                   std::vector<BatchOp>* ops) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> keys,
                      kv.scan_prefix_keys(Partition::kVersions, version_prefix(ns, key)));
  for (std::string& k : keys) ops->push_back(BatchOp::del(Partition::kVersions, std::move(k)));
  return {};
}

ZolvaStatus delete_versions(KvService& kv, std::string_view ns, std::string_view key) {
  std::vector<BatchOp> ops;
  ZV_TRY(append_version_deletes(kv, ns, key, &ops));
  if (ops.empty()) return {};
  return kv.kv_write_batch(std::move(ops));
}

}  // namespace zv
