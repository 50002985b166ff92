#include "src/text/index_rebuild.h"

#include <algorithm>

#include "platform/clock.h"
#include "src/record/memory_record.h"
#include "src/text/derived_index.h"
#include "src/text/sparse_index.h"
#include "src/text/stored_match.h"

namespace zv::text {

namespace {

// Appends to *out what leaves stored partition `p` holding exactly `puts`
// (its rebuild's puts, in any order; of a key put twice the last counts): a
// delete for every stored key they lack and the puts of entries stored with
// other bytes or not at all. A partition already current is read and not
// written: a rebuild at an open after a crash rewrites only what is stale.
ZolvaStatus append_ops_to_match(StorageBackend& backend, Partition p, std::vector<BatchOp> puts,
                                std::vector<BatchOp>* out) {
  std::stable_sort(puts.begin(), puts.end(),
                   [](const BatchOp& a, const BatchOp& b) { return a.key < b.key; });
  return match_stored(
      backend, p, puts.size(), [&](size_t i) -> const std::string& { return puts[i].key; },
      [&](size_t i) -> const std::string& { return puts[i].value; },
      [&](std::string_view key) { out->push_back(BatchOp::del(p, std::string(key))); },
      [&](size_t i) { out->push_back(std::move(puts[i])); });
}

uint64_t elapsed_ms_since(uint64_t started_ns) {
  const uint64_t now = monotonic_ns();
  return now > started_ns ? (now - started_ns) / 1'000'000 : 0;
}


}  // namespace

ZolvaResult<DerivedRebuildStats> rebuild_derived_index_from_nodes(
    StorageBackend& backend, KvService& kv, const std::vector<EngineNode>& nodes,
    uint64_t started_ns, const RebuildCounters& counters) {
  std::vector<BatchOp> puts;
  DerivedRebuildStats stats;
  uint64_t skipped = 0;
  // A namespace entry and a few payload entries per record, without growing
  // a batch of millions of operations step by step.
  puts.reserve(nodes.size() * 8);
  for (const EngineNode& node : nodes) {
    std::optional<MemoryRecord> r = MemoryRecord::from_node(node, /*exclude_expired=*/true);
    if (!r) continue;
    const size_t first = puts.size();
    ZV_TRY(append_derived_index_put_ops(*r, &puts, &skipped));
    stats.payload_entries += payload_entry_count(std::span<const BatchOp>(puts).subspan(first));
    ++stats.record_count;
    ++stats.namespace_entries;
  }
  std::vector<BatchOp> ns_puts;
  ns_puts.reserve(stats.namespace_entries);
  std::vector<BatchOp> payload_puts;
  payload_puts.reserve(puts.size() - std::min<size_t>(puts.size(), stats.namespace_entries));
  for (BatchOp& op : puts) {
    (op.partition == Partition::kNamespaceIndex ? ns_puts : payload_puts).push_back(std::move(op));
  }
  std::vector<BatchOp>().swap(puts);
  std::vector<BatchOp> ops;
  ZV_TRY(append_ops_to_match(backend, Partition::kNamespaceIndex, std::move(ns_puts), &ops));
  ZV_TRY(append_ops_to_match(backend, Partition::kPayloadIndex, std::move(payload_puts), &ops));
  if (!ops.empty()) ZV_TRY(kv.kv_write_batch(std::move(ops)));
  if (counters.skipped_payload_entries != nullptr && skipped > 0) {
    counters.skipped_payload_entries->add(skipped);
  }
  ZV_TRY(DerivedIndexState::write(
      kv, DerivedIndexState::create(stats.record_count, stats.namespace_entries,
                                    stats.payload_entries)));
  stats.elapsed_ms = elapsed_ms_since(started_ns);
  if (counters.derived_rebuild_ms != nullptr) counters.derived_rebuild_ms->max(stats.elapsed_ms);
  return stats;
}

ZolvaResult<SparseRebuildStats> rebuild_sparse_index_from_nodes(
    StorageBackend& backend, KvService& kv, const std::vector<EngineNode>& nodes,
    uint64_t started_ns) {
  std::vector<BatchOp> puts;
  SparseRebuildStats stats;
  for (const EngineNode& node : nodes) {
    std::optional<MemoryRecord> r = MemoryRecord::from_node(node, /*exclude_expired=*/true);
    if (!r) continue;
    ZV_ASSIGN_OR_RETURN(std::vector<BatchOp> record_puts, sparse_posting_put_ops(*r));
    stats.posting_entries += record_puts.size();
    for (auto& op : record_puts) puts.push_back(std::move(op));
    ++stats.record_count;
  }
  std::vector<BatchOp> ops;
  ZV_TRY(append_ops_to_match(backend, Partition::kSparseIndex, std::move(puts), &ops));
  if (!ops.empty()) ZV_TRY(kv.kv_write_batch(std::move(ops)));
  ZV_TRY(SparseIndexState::write(
      kv, SparseIndexState::create(stats.record_count, stats.posting_entries)));
  stats.elapsed_ms = elapsed_ms_since(started_ns);
  return stats;
}

}  // namespace zv::text
