// The handle's administration operations: log and layout compaction, the
// index rebuilds, the re-index of the vector index after counting a
// namespace, and the operational metrics snapshot.
#include "src/sdk/admin.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/elapsed_ms.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "src/record/validation.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/index_rebuild.h"
#include "src/sdk/namespaces.h"
#include "src/sdk/span_fields.h"

namespace zv {

namespace {

constexpr const char* kAdminLogTarget = "zolva::sdk::admin";
// Both the default page size and the upper bound of a requested one.
constexpr uint64_t kReindexMaxPage = 1000;

// Runs one writing operation's body and reports its failure as an event.
template <class Body>
auto admin_traced(const char* what, Body&& body) -> decltype(body()) {
  // The return type is the body's own, so one wrapper serves operations that return a bare status
  // and those that return a value.
  return run_traced(kAdminLogTarget, what, std::forward<Body>(body));
}

}  // namespace

// Cell by cell, with plain atomic loads: not one consistent cut.
sdk::OperationalMetrics read_operational_metrics() {
  const OperationalCounters& c = OperationalCounters::global();
  // Fields not assigned below keep their defaults: volatile_cache_cap_bytes stays 0 and the
  // jemalloc fields stay absent.
  sdk::OperationalMetrics m;
  m.startup_ms = c.startup_ms.read();
  m.wal_replay_ms = c.wal_replay_ms.read();
  m.wal_records_replayed = c.wal_records_replayed.read();
  m.ann_rebuild_ms = c.ann_rebuild_ms.read();
  m.ann_rebuild_scanned_nodes = c.ann_rebuild_scanned_nodes.read();
  m.derived_rebuild_ms = c.derived_rebuild_ms.read();
  m.text_index_rebuild_ms = c.text_index_rebuild_ms.read();
  m.text_postings_written = c.text_postings_written.read();
  m.text_index_repairs = c.text_index_repairs.read();
  m.text_lexical_queries = c.text_lexical_queries.read();
  m.text_lexical_query_ms = c.text_lexical_query_ms.read();
  m.text_candidates_scored = c.text_candidates_scored.read();
  m.text_consistency_audits = c.text_consistency_audits.read();
  m.text_consistency_audit_failures = c.text_consistency_audit_failures.read();
  m.hybrid_query_ms = c.hybrid_query_ms.read();
  m.hybrid_candidates_fused = c.hybrid_candidates_fused.read();
  m.planner_hybrid_queries = c.planner_hybrid_queries.read();
  m.planner_text_only_queries = c.planner_text_only_queries.read();
  m.planner_vector_only_queries = c.planner_vector_only_queries.read();
  m.records_exported = c.records_exported.read();
  m.records_imported = c.records_imported.read();
  m.import_errors = c.import_errors.read();
  m.derived_prefix_scans = c.derived_prefix_scans.read();
  m.derived_full_scan_fallbacks = c.derived_full_scan_fallbacks.read();
  m.process_rss_bytes = c.process_rss_bytes.read();
  m.process_virtual_bytes = c.process_virtual_bytes.read();
  m.hnsw_nodes_count = c.hnsw_nodes_count.read();
  m.hnsw_logical_bytes = c.hnsw_logical_bytes.read();
  // The one optional cell: it reads as absent until a refresh stores a known value, and again
  // after a refresh that had none.
  m.mmap_resident_bytes = c.mmap_resident_bytes.read();
  m.volatile_cache_entries = c.volatile_cache_entries.read();
  return m;
}

namespace sdk {

RebuildReport RebuildReport::from_vector_report(const zv::RebuildReport& engine_report) {
  RebuildReport r;
  r.scanned_nodes = engine_report.scanned_nodes;
  r.indexed_vectors = engine_report.indexed_vectors;
  r.skipped_tombstones = engine_report.skipped_tombstones;
  r.duration_ms = engine_report.duration_ms;
  r.success = engine_report.success;
  const std::string_view path = engine_report.index_path;
  // Only a first estimate: a bad byte replaced by U+FFFD takes three bytes in UTF-8, so the text
  // can outgrow the path.
  r.index_path.reserve(path.size());
  // Decodes and re-encodes one character at a time, which leaves valid text as it was. The loop
  // ends only because each decoded length moves pos forward.
  for (size_t pos = 0; pos < path.size();) {
    const Utf8Char ch = decode_utf8_at(path, pos);
    append_utf8(&r.index_path, ch.cp);
    pos += ch.len;
  }
  return r;
}

}  // namespace sdk

// The writable check and the engine lookup sit inside the lambda, so their failures pass through
// admin_traced just like a failure of the compaction itself.
ZolvaStatus EmbeddedDb::compact_wal() const {
  log::Span span("compact_wal");
  return admin_traced("compact_wal", [&]() -> ZolvaStatus {
    ZV_TRY(ensure_writable());
    // The local shared_ptr keeps the engine alive until the lambda returns, even if other owners
    // let go of it meanwhile.
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    return engine->compact_wal();
  });
}

// Same frame as compact_wal, but the engine's number is handed on to the caller unchanged.
ZolvaResult<uint64_t> EmbeddedDb::compact_layout() const {
  log::Span span("compact_layout");
  return admin_traced("compact_layout", [&]() -> ZolvaResult<uint64_t> {
    ZV_TRY(ensure_writable());
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    return engine->compact_layout_bfs();
  });
}

// Rebuilds the vector index, then the derived indexes, then the scalar index, and stops at the
// first failure. Nothing here undoes the steps already finished, and the caller then gets the
// error and no report.
ZolvaResult<sdk::RebuildReport> EmbeddedDb::rebuild_index() const {
  log::Span span("rebuild_index");
  return admin_traced("rebuild_index", [&]() -> ZolvaResult<sdk::RebuildReport> {
    ZV_TRY(ensure_writable());
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    ZV_ASSIGN_OR_RETURN(zv::RebuildReport vector_report, engine->rebuild_vector_index());
    ZV_ASSIGN_OR_RETURN(text::DerivedRebuildStats derived, rebuild_all_indexes(*this, *engine));
    ZV_TRY(engine->rebuild_scalar_index());
    sdk::RebuildReport report = sdk::RebuildReport::from_vector_report(vector_report);
    // duration_ms came from the vector report and this one from the derived rebuild; the time of
    // the scalar rebuild appears in neither.
    report.derived_rebuild_ms = derived.elapsed_ms;
    return report;
  });
}

// Absent gives 1000, 0 gives 1, 250 stays 250 and 5000 gives 1000. The lower bound keeps a request
// for 0 from turning into pages without records.
uint64_t reindex_page_size(std::optional<uint64_t> page_size) {
  if (!page_size) return kReindexMaxPage;
  return std::clamp<uint64_t>(*page_size, 1, kReindexMaxPage);
}

// Counts the namespace's records page by page and then has the engine rebuild its vector index.
// The rebuild call takes no namespace: ns and page_size shape only the count, the log fields and
// the listing time, not what is rebuilt.
ZolvaResult<sdk::RebuildReport> reindex_hnsw_from_text_with_seams(
    const EmbeddedDb& db, std::string_view ns, std::optional<uint64_t> page_size,
    const AdminSeams& seams) {
  log::Span span("reindex_hnsw_from_text", span_fields([&] {
                   return log::Fields{
                       {"namespace", std::string(ns)},
                       {"page_size", page_size ? std::to_string(*page_size) : "None"}};
                 }));
  return admin_traced("reindex_hnsw_from_text", [&]() -> ZolvaResult<sdk::RebuildReport> {
    // Both checks come before the listing, so a read-only handle or a bad namespace costs no page
    // walk.
    ZV_TRY(db.ensure_writable());
    ZV_TRY(validate_namespace(ns));
    MemoryListOptions options;
    options.limit = reindex_page_size(page_size);
    // Quarantined records count too, so a namespace holding nothing else does not look empty in
    // the comparison below.
    options.include_quarantined = true;
    // Taken before the engine lookup, so list_ms covers that lookup as well as the paging.
    const uint64_t started_ns = monotonic_ns();
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, db.engine());
    uint64_t total_found = 0;
    // The callback uses only the size of each page, and the records themselves are not kept, so
    // memory does not grow with the namespace.
    ZV_TRY(for_each_list_page(*engine, ns, options,
                              [&](std::vector<MemoryRecord>& page) -> ZolvaStatus {
                                if (seams.on_reindex_page) seams.on_reindex_page(page.size());
                                total_found += page.size();
                                return {};
                              }));
    // Read before the rebuild starts, so that the listing time and the rebuild's own duration_ms
    // do not overlap.
    const uint64_t list_ms = whole_ms_since(started_ns);
    ZV_ASSIGN_OR_RETURN(zv::RebuildReport vector_report, engine->rebuild_vector_index());
    sdk::RebuildReport report = sdk::RebuildReport::from_vector_report(vector_report);
    report.derived_rebuild_ms = list_ms;
    // A mismatch is logged but is not an error: with 12 records found and 0 nodes scanned the
    // caller still gets the report. An empty namespace raises no warning.
    if (total_found > 0 && report.scanned_nodes == 0) {
      ZV_WARN(kAdminLogTarget,
              "reindex_hnsw_from_text: list() found records but engine scanned zero nodes",
              {"namespace", std::string(ns)}, {"total_found", std::to_string(total_found)});
    }
    // The logged duration is the sum of both phases, so 40 ms of rebuild and 15 ms of listing log
    // as 55, while the report keeps them apart.
    ZV_LOG(log::Level::kInfo, kAdminLogTarget, "reindex_hnsw_from_text completed",
           {"namespace", std::string(ns)}, {"total_found", std::to_string(total_found)},
           {"scanned_nodes", std::to_string(report.scanned_nodes)},
           {"duration_ms", std::to_string(report.duration_ms + list_ms)});
    return report;
  });
}

ZolvaResult<sdk::RebuildReport> EmbeddedDb::reindex_hnsw_from_text(
    std::string_view ns, std::optional<uint64_t> page_size) const {
  // Default seams leave on_reindex_page empty, and the page walk tests for that before calling it.
  return reindex_hnsw_from_text_with_seams(*this, ns, page_size, AdminSeams{});
}

// Refreshes the gauges from this database's engine and then reads the whole registry. It has no
// error path: without an engine the refresh is skipped and the snapshot carries the gauges as they
// last stood.
sdk::OperationalMetrics operational_metrics_with_seams(const EmbeddedDb& db,
                                                       const AdminSeams& seams) {
  log::Span span("operational_metrics");
  if (auto engine = db.engine(); engine.ok()) {
    const MemoryUsage usage = (*engine)->memory_usage();
    set_process_memory_gauges(seams.process_memory);
    OperationalCounters& c = OperationalCounters::global();
    // These gauges belong to the process and not to db, so with two open databases each refresh
    // replaces the figures of the other.
    c.hnsw_nodes_count.set(usage.index_len);
    c.hnsw_logical_bytes.set(usage.estimated_bytes);
    // An unknown resident size is stored as absent, not as 0. The explicit optional type gives
    // both branches of the conditional a common type.
    c.mmap_resident_bytes.set(usage.resident_known ? std::optional<uint64_t>(usage.resident_bytes)
                                                   : std::nullopt);
    c.volatile_cache_entries.set(usage.cache_entries);
  }
  // Must follow the refresh, or the snapshot would show the previous gauges.
  return read_operational_metrics();
}

sdk::OperationalMetrics EmbeddedDb::operational_metrics() const {
  return operational_metrics_with_seams(*this, AdminSeams{});
}

// Copies the values, and the names view string literals, so the list may outlive m. A plain field
// converts to an optional that holds a value, so a count of 0 stays distinct from an absent
// reading.
std::vector<MetricsField> metrics_fields(const sdk::OperationalMetrics& m) {
  // The order written here is the order callers see. A new metric needs a row here besides its
  // struct field and its read in read_operational_metrics; the compiler does not notice a missing
  // one.
  return {
      {"startup_ms", m.startup_ms},
      {"wal_replay_ms", m.wal_replay_ms},
      {"wal_records_replayed", m.wal_records_replayed},
      {"ann_rebuild_ms", m.ann_rebuild_ms},
      {"ann_rebuild_scanned_nodes", m.ann_rebuild_scanned_nodes},
      {"derived_rebuild_ms", m.derived_rebuild_ms},
      {"text_index_rebuild_ms", m.text_index_rebuild_ms},
      {"text_postings_written", m.text_postings_written},
      {"text_index_repairs", m.text_index_repairs},
      {"text_lexical_queries", m.text_lexical_queries},
      {"text_lexical_query_ms", m.text_lexical_query_ms},
      {"text_candidates_scored", m.text_candidates_scored},
      {"text_consistency_audits", m.text_consistency_audits},
      {"text_consistency_audit_failures", m.text_consistency_audit_failures},
      {"hybrid_query_ms", m.hybrid_query_ms},
      {"hybrid_candidates_fused", m.hybrid_candidates_fused},
      {"planner_hybrid_queries", m.planner_hybrid_queries},
      {"planner_text_only_queries", m.planner_text_only_queries},
      {"planner_vector_only_queries", m.planner_vector_only_queries},
      {"records_exported", m.records_exported},
      {"records_imported", m.records_imported},
      {"import_errors", m.import_errors},
      {"derived_prefix_scans", m.derived_prefix_scans},
      {"derived_full_scan_fallbacks", m.derived_full_scan_fallbacks},
      {"process_rss_bytes", m.process_rss_bytes},
      {"process_virtual_bytes", m.process_virtual_bytes},
      {"hnsw_nodes_count", m.hnsw_nodes_count},
      {"hnsw_logical_bytes", m.hnsw_logical_bytes},
      {"mmap_resident_bytes", m.mmap_resident_bytes},
      {"volatile_cache_entries", m.volatile_cache_entries},
      {"volatile_cache_cap_bytes", m.volatile_cache_cap_bytes},
      {"jemalloc_allocated_bytes", m.jemalloc_allocated_bytes},
      {"jemalloc_active_bytes", m.jemalloc_active_bytes},
      {"jemalloc_metadata_bytes", m.jemalloc_metadata_bytes},
      {"jemalloc_resident_bytes", m.jemalloc_resident_bytes},
      {"jemalloc_mapped_bytes", m.jemalloc_mapped_bytes},
      {"jemalloc_retained_bytes", m.jemalloc_retained_bytes},
  };
}

}  // namespace zv
