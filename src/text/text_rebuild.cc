#include "src/text/text_rebuild.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "platform/heap_release.h"
#include "src/backends/storage_backend.h"
#include "src/record/memory_record.h"
#include "src/runtime/operational_counters.h"
#include "src/text/stored_match.h"
#include "src/text/text_codecs.h"
#include "src/text/text_entry_collector.h"
#include "src/text/text_index_state.h"
#include "src/text/text_keys.h"
#include "src/text/text_postings.h"

namespace zv::text {

namespace {

uint64_t elapsed_ms_since(uint64_t started_ns) {
  const uint64_t now = monotonic_ns();
  return now > started_ns ? (now - started_ns) / 1'000'000 : 0;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Turns `batch`, Puts in ascending key order (a key put twice: the last
// counts), into the batch that leaves the stored partition holding exactly
// them: a delete for every stored key they lack and the puts of entries
// stored with other bytes or not at all, in key order. A partition already
// current is read and not written, and a rebuild after a bulk import
// rewrites only what the import left stale. The kept puts reuse their bytes.
ZolvaStatus keep_batch_to_match(StorageBackend& backend, PackedBatch* batch) {
  const std::vector<PackedBatch::Entry> puts = batch->take_entries();
  // Views into the batch are taken afresh after each delete it appends,
  // which may move its bytes.
  return match_stored(
      backend, Partition::kTextIndex, puts.size(), [&](size_t i) { return batch->key_of(puts[i]); },
      [&](size_t i) { return batch->value_of(puts[i]); },
      [&](std::string_view key) { batch->del(Partition::kTextIndex, key); },
      [&](size_t i) { batch->push(puts[i]); });
}

// The rebuild over `nodes`; `taken`, when given, is `nodes` itself, emptied
// once its entries are collected.
ZolvaResult<TextRebuildStats> rebuild_over(const TextIndexTarget& t,
                                           const std::vector<EngineNode>& nodes,
                                           std::vector<EngineNode>* taken, uint64_t started_ns) {
  t.caches.term.clear();
  t.caches.ns.clear();
  TextEntryCollector builder;
  for (const EngineNode& node : nodes) {
    std::optional<MemoryRecord> r = MemoryRecord::from_node(node, /*exclude_expired=*/false);
    if (r) builder.add(*r);
  }
  if (taken != nullptr) {
    std::vector<EngineNode>().swap(*taken);
    release_free_heap_pages();
  }
  PackedBatch batch = builder.finish();
  ZV_TRY(keep_batch_to_match(t.backend, &batch));
  if (!batch.empty()) ZV_TRY(t.kv.kv_write_packed(batch));
  OperationalCounters& counters = OperationalCounters::global();
  if (builder.skipped_tokens != 0) counters.text_tokens_skipped.add(builder.skipped_tokens);
  TextRebuildStats stats;
  static_cast<TextIndexCounts&>(stats) = builder.counts;
  ZV_TRY(TextIndexState::write(
      t.kv, TextIndexState::create(stats.record_count, stats.posting_entries,
                                   stats.doc_stats_entries, stats.term_stats_entries,
                                   stats.namespace_stats_entries)));
  // Readers between the first clear and the batch may have cached the old
  // statistics.
  t.caches.term.clear();
  t.caches.ns.clear();
  t.caches.doc_len.clear();
  t.caches.postings.clear();
  stats.elapsed_ms = elapsed_ms_since(started_ns);
  counters.text_index_rebuild_ms.max(stats.elapsed_ms);
  if (stats.posting_entries != 0) counters.text_postings_written.add(stats.posting_entries);
  return stats;
}

}  // namespace

ZolvaResult<TextRebuildStats> rebuild_text_index_from_nodes(const TextIndexTarget& t,
                                                            const std::vector<EngineNode>& nodes,
                                                            uint64_t started_ns) {
  return rebuild_over(t, nodes, nullptr, started_ns);
}

ZolvaResult<TextRebuildStats> rebuild_text_index_from_nodes(const TextIndexTarget& t,
                                                            std::vector<EngineNode>&& nodes,
                                                            uint64_t started_ns) {
  return rebuild_over(t, nodes, &nodes, started_ns);
}

ZolvaResult<TextIndexExpectedEntries> collect_text_index_entries_from_nodes(
    const std::vector<EngineNode>& nodes, std::optional<std::string_view> ns_filter) {
  TextIndexExpectedEntries out;
  TextEntryCollector builder;
  for (const EngineNode& node : nodes) {
    ++out.records_scanned;
    std::optional<MemoryRecord> r = MemoryRecord::from_node(node, /*exclude_expired=*/false);
    if (!r || (ns_filter && r->ns != *ns_filter)) continue;
    out.namespaces.insert(r->ns);
    builder.add(*r);
  }
  const PackedBatch entries = builder.finish();
  // In key order: each goes in at the end (a key put twice: the last wins).
  for (size_t i = 0; i < entries.size(); ++i) {
    out.expected_entries.insert_or_assign(out.expected_entries.end(), std::string(entries.key(i)),
                                          std::string(entries.value(i)));
  }
  out.record_count = builder.counts.record_count;
  out.posting_entries = builder.counts.posting_entries;
  out.doc_stats_entries = builder.counts.doc_stats_entries;
  for (const auto& [key, value] : out.expected_entries) {
    if (starts_with(key, kTermStatsPrefix)) ++out.term_stats_entries;
    if (starts_with(key, kNamespaceStatsPrefix)) ++out.namespace_stats_entries;
  }
  return out;
}

TextKeyKind classify_text_key(std::string_view key) {
  if (!starts_with(key, kStatsMarker)) return TextKeyKind::kPosting;
  if (starts_with(key, kDocStatsPrefix)) return TextKeyKind::kDocStats;
  if (starts_with(key, kTermStatsPrefix)) return TextKeyKind::kTermStats;
  if (starts_with(key, kNamespaceStatsPrefix)) return TextKeyKind::kNamespaceStats;
  return TextKeyKind::kOtherStats;
}

bool value_decodes_for_key(std::string_view key, std::string_view value) {
  switch (classify_text_key(key)) {
    case TextKeyKind::kPosting: return decode_text_posting(value).ok();
    case TextKeyKind::kDocStats: return decode_doc_stats(value).ok();
    case TextKeyKind::kTermStats: return decode_term_stats(value).ok();
    case TextKeyKind::kNamespaceStats: return decode_namespace_stats(value).ok();
    case TextKeyKind::kOtherStats: return false;
  }
  return false;
}

}  // namespace zv::text
