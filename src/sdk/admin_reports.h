// The reports of the handle's administration operations: the rebuild report
// of rebuild_index and reindex_hnsw_from_text, and the snapshot of the
// process-wide counters and memory gauges that operational_metrics returns.
// The SDK's rebuild report lives in its own namespace beside the engine's
// zv::RebuildReport, which it is built from. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/storage/rebuild_from_store.h"

namespace zv::sdk {

// Fields in the order the Python layer presents them.
struct RebuildReport {
  uint64_t scanned_nodes = 0;
  uint64_t indexed_vectors = 0;
  uint64_t skipped_tombstones = 0;
  uint64_t duration_ms = 0;  // the vector index rebuild's
  // rebuild_index: the derived rebuild's milliseconds; reindex_hnsw_from_text:
  // the milliseconds spent paging through the namespace first.
  uint64_t derived_rebuild_ms = 0;
  std::string index_path;  // valid UTF-8 (U+FFFD for each bad sequence)
  bool success = false;

  // Copies the engine's counts, duration and flag and turns its path bytes
  // into text; derived_rebuild_ms is left 0 for the caller.
  static RebuildReport from_vector_report(const zv::RebuildReport& engine_report);

  bool operator==(const RebuildReport&) const = default;
};

// The 37 fields in report order; 1 to 30 are the counter cells of the same
// names.
struct OperationalMetrics {
  uint64_t startup_ms = 0;
  uint64_t wal_replay_ms = 0;
  uint64_t wal_records_replayed = 0;
  uint64_t ann_rebuild_ms = 0;
  uint64_t ann_rebuild_scanned_nodes = 0;
  uint64_t derived_rebuild_ms = 0;
  uint64_t text_index_rebuild_ms = 0;
  uint64_t text_postings_written = 0;
  uint64_t text_index_repairs = 0;
  uint64_t text_lexical_queries = 0;
  uint64_t text_lexical_query_ms = 0;
  uint64_t text_candidates_scored = 0;
  uint64_t text_consistency_audits = 0;
  uint64_t text_consistency_audit_failures = 0;
  uint64_t hybrid_query_ms = 0;
  uint64_t hybrid_candidates_fused = 0;
  uint64_t planner_hybrid_queries = 0;
  uint64_t planner_text_only_queries = 0;
  uint64_t planner_vector_only_queries = 0;
  uint64_t records_exported = 0;
  uint64_t records_imported = 0;
  uint64_t import_errors = 0;
  uint64_t derived_prefix_scans = 0;
  uint64_t derived_full_scan_fallbacks = 0;
  uint64_t process_rss_bytes = 0;
  uint64_t process_virtual_bytes = 0;
  uint64_t hnsw_nodes_count = 0;
  uint64_t hnsw_logical_bytes = 0;
  std::optional<uint64_t> mmap_resident_bytes;
  uint64_t volatile_cache_entries = 0;
  uint64_t volatile_cache_cap_bytes = 0;  // always 0
  // Allocator statistics: always absent.
  std::optional<uint64_t> jemalloc_allocated_bytes;
  std::optional<uint64_t> jemalloc_active_bytes;
  std::optional<uint64_t> jemalloc_metadata_bytes;
  std::optional<uint64_t> jemalloc_resident_bytes;
  std::optional<uint64_t> jemalloc_mapped_bytes;
  std::optional<uint64_t> jemalloc_retained_bytes;

  bool operator==(const OperationalMetrics&) const = default;
};

}  // namespace zv::sdk
