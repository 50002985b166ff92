// EmbeddedDb: the SDK handle through which every operation reaches an open
// database. It holds its own copy of the configuration, the engine slot (a
// reader-writer lock around the shared engine, emptied by close), the
// supersede lock and the optional audit log. Copying a handle (clone) shares
// the slot, the lock and the log, so closing through any copy closes the
// database for all of them; an operation that took the engine before a close
// runs to its end on the still-open engine, which goes when its last
// reference does. Thread-safe: each thread works on its own copy.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "src/foundation/error.h"
#include "src/graph/graph_node.h"
#include "src/graph/query.h"
#include "src/record/memory_input.h"
#include "src/record/memory_record.h"
#include "src/runtime/config.h"
#include "src/sdk/admin_reports.h"
#include "src/sdk/audit_log.h"
#include "src/sdk/audit_record.h"
#include "src/sdk/export.h"
#include "src/sdk/import_reports.h"
#include "src/sdk/list_options.h"
#include "src/search/search_hit.h"
#include "src/storage/engine_open.h"
#include "src/storage/storage_engine.h"

namespace zv {

struct SearchRequest;
struct SearchExplanation;
struct TextIndexAuditReport;
struct TextIndexRepairReport;

// The field and reason of the refusal of a write on a read-only handle.
inline constexpr std::string_view kReadOnlyHandleField = "read_only";
inline constexpr std::string_view kReadOnlyHandleReason =
    "this operation is not available when ZivirOR is opened read-only";

// What a handle offers: three fixed features and its read-only flag.
struct Capabilities {
  bool persistence = true;
  bool vector_search = true;
  bool vov_queries = true;
  bool read_only = false;
};

class EmbeddedDb {
 public:
  // Opens the engine at config.storage_path, then the audit log (a failure
  // only disables it, with a warning), then, unless read-only, checks the
  // derived, text and sparse indexes against the stored records and
  // rebuilds stale ones. An error of the engine open or of the check fails
  // the open; after a failed check the engine and the audit file are
  // released before the call returns. The first open of the process fixes
  // the process-wide prefetch mode. The seams replace the backend factory
  // table (tests; the key-value engine's entry fails until it exists).
  static ZolvaResult<EmbeddedDb> open_with_config(Config config,
                                                  const EngineOpenSeams& seams = {});

  EmbeddedDb(const EmbeddedDb&) = default;
  EmbeddedDb& operator=(const EmbeddedDb&) = default;
  EmbeddedDb(EmbeddedDb&&) = default;
  EmbeddedDb& operator=(EmbeddedDb&&) = default;

  // A copy sharing the slot, the supersede lock and the audit log.
  EmbeddedDb clone() const { return *this; }

  const Config& config() const { return *config_; }
  // Reads only the configuration: never fails, the same once closed.
  Capabilities capabilities() const { return Capabilities{true, true, true, config_->read_only}; }

  // A new reference to the open engine, or NotInitialized once closed.
  ZolvaResult<std::shared_ptr<StorageEngine>> engine() const;
  // The read-only refusal (Validation on "read_only") for a read-only handle.
  ZolvaStatus ensure_writable() const;
  // The engine's checkpoint; refused when read-only, NotInitialized when
  // closed.
  ZolvaStatus flush() const;
  // Flushes (a failure only warns "flush failed: ..."), moves the backend's
  // journals into its tables after a good flush, then empties the slot.
  // Never fails; a second close succeeds as well.
  ZolvaStatus close() const;

  // Records, defined in memory.cc. get reads the current record of a
  // namespace and key (none when nothing is stored, the record has expired
  // or the node holds no memory record; NodeIdCollision when the id holds
  // another namespace's or key's record); it needs no write permission.
  // del removes the record with its index entries and version history:
  // true when a record was deleted, false when none was found. put stores a
  // new record (version 1) or the next version of the stored one and
  // returns what it stored. Writers of one record serialise on its write
  // stripe.
  ZolvaResult<std::optional<MemoryRecord>> get(std::string_view ns, std::string_view key) const;
  ZolvaResult<bool> del(std::string_view ns, std::string_view key) const;
  ZolvaResult<MemoryRecord> put(MemoryInput input) const;
  // Stores many records, chunk by chunk, each by the rules of put, and
  // returns them in input order as stored (defined in put_batch.cc).
  ZolvaResult<std::vector<MemoryRecord>> put_batch(std::vector<MemoryInput> inputs) const;

  // A record's lifecycle. supersede (supersede.cc) marks the stored record
  // of old_key as replaced by the stored record of new_key and rewrites it
  // as its next version; its data and index entries stay, the new record is
  // untouched. purge_expired (purge.cc) removes every record whose time to
  // live has run out, with its history and index entries, and returns how
  // many it removed; it is the only way expired records leave storage.
  ZolvaStatus supersede(std::string_view ns, std::string_view old_key,
                        std::string_view new_key) const;
  ZolvaResult<uint64_t> purge_expired() const;

  // Searches, defined by the search library (which links this one): the
  // hits of one search with the given index method byte (the continuation
  // cursor is dropped), and one request over several namespaces merged by
  // score.
  ZolvaResult<std::vector<SearchHit>> search(SearchRequest req, uint8_t method) const;
  ZolvaResult<std::vector<SearchHit>> search_multi(const std::vector<std::string>& namespaces,
                                                   SearchRequest req) const;

  // The graph, defined by the graph library (which links this one). Nodes
  // by caller-chosen id: insert_node stores a new node (replacing a stored
  // one whole), get_node reads one as a view (none when absent),
  // delete_node removes one (an unknown id succeeds), add_edge stores an
  // outgoing entry on the source and its mirror on the target, or neither
  // when either node is missing or would be refused. Writers hold their
  // ids' write stripes; the three writers refuse read-only handles.
  ZolvaStatus insert_node(NodeInput input) const;
  ZolvaResult<std::optional<GraphNode>> get_node(NodeId id) const;
  ZolvaStatus delete_node(NodeId id, std::string_view reason) const;
  ZolvaStatus add_edge(NodeId source_id, NodeId target_id, std::string_view label,
                       std::optional<float> weight, std::optional<uint64_t> created_at_ms) const;
  // Walks from the roots, one batch read per level, no snapshot: level order,
  // depth-first preorder, level order restricted by label ids and creation
  // time, topological order of what the roots reach (CycleDetected on a
  // cycle) and whether that is acyclic.
  ZolvaResult<std::vector<NodeId>> graph_bfs(std::span<const NodeId> roots, uint64_t max_depth,
                                             Direction direction) const;
  ZolvaResult<std::vector<NodeId>> graph_dfs(std::span<const NodeId> roots, uint64_t max_depth,
                                             Direction direction) const;
  ZolvaResult<std::vector<NodeId>> graph_bfs_filtered(std::span<const NodeId> roots,
                                                      uint64_t max_depth, Direction direction,
                                                      std::span<const uint32_t> labels,
                                                      std::optional<TimeRange> time_range) const;
  ZolvaResult<std::vector<NodeId>> graph_topological_sort(std::span<const NodeId> roots) const;
  ZolvaResult<bool> graph_is_dag(std::span<const NodeId> roots) const;
  // PageRank and in/out degrees over what the roots reach by outgoing edges;
  // parameters used as given.
  ZolvaResult<PageRankScores> graph_page_rank(std::span<const NodeId> roots,
                                              uint64_t max_iterations, double damping,
                                              double tolerance) const;
  ZolvaResult<DegreeCounts> graph_degree_centrality(std::span<const NodeId> roots) const;
  // Brings back the archived nodes that belonged to the summary node, as
  // views in the engine's order (the engine refuses a read-only database).
  ZolvaResult<std::vector<GraphNode>> recover_archived_nodes(NodeId summary_id) const;
  // Runs one query-language text (defined in src/graph/query.cc): a read
  // gives graph node views in the executor's order, a write its result.
  ZolvaResult<GraphQueryResult> query(std::string_view text) const;

  // Search diagnostics, defined by the search library beside search.
  // explain_memory_search reports the route, the fusion counts and each
  // final hit's keyword explanation and candidate ranks of one request,
  // without its lifecycle filters, MMR, grouping or cursor (top_k 0 gives
  // the "empty" route without the engine). The audits compare the text
  // index (of one namespace when given) with what the stored records imply,
  // the deep one value by value; both take the engine before checking the
  // namespace and write nothing. repair_text_index rebuilds the whole text
  // index (refused when read-only). generate_snippet is the snippet builder
  // for any text; it never touches the database.
  ZolvaResult<SearchExplanation> explain_memory_search(SearchRequest req) const;
  ZolvaResult<TextIndexAuditReport> audit_text_index(std::optional<std::string_view> ns) const;
  ZolvaResult<TextIndexAuditReport> audit_text_index_deep(
      std::optional<std::string_view> ns) const;
  ZolvaResult<TextIndexRepairReport> repair_text_index() const;
  std::optional<std::string> generate_snippet(std::string_view payload, std::string_view text_query,
                                              bool with_highlighting) const;

  // Many records at once (namespaces.cc). One page of a namespace's records
  // under filters, lifecycle switches and a positional cursor; the number of
  // live, unexpired records matching the items (quarantined and superseded
  // included); the distinct namespaces in byte order; and the deletion,
  // through del one record at a time, of every record matching a non-empty
  // item list, returning how many records were deleted.
  ZolvaResult<ZolvaListResult> list(std::string_view ns, const MemoryListOptions& options) const;
  ZolvaResult<uint64_t> count(std::string_view ns,
                              const std::optional<std::vector<MemoryFilterItem>>& items) const;
  ZolvaResult<std::vector<std::string>> list_namespaces() const;
  ZolvaResult<uint64_t> delete_by_filter(std::string_view ns,
                                         const std::vector<MemoryFilterItem>& items) const;

  // Administration (admin.cc). The four writers refuse a read-only handle
  // first, then need the engine; none writes an audit record.
  // compact_wal flushes and starts a fresh write-ahead log; compact_layout
  // rewrites the vector store in the index graph's breadth-first order and
  // returns the nodes written; rebuild_index rebuilds the vector, derived,
  // text, sparse and scalar indexes (the first failure is returned, earlier
  // steps stay done); reindex_hnsw_from_text counts the namespace's records
  // page by page (page size 1000 when absent, clamped to 1..1000), then
  // rebuilds the whole vector index. operational_metrics never fails: it
  // refreshes the memory gauges when the handle is open and reads every
  // process-wide counter.
  ZolvaStatus compact_wal() const;
  ZolvaResult<uint64_t> compact_layout() const;
  ZolvaResult<sdk::RebuildReport> rebuild_index() const;
  ZolvaResult<sdk::RebuildReport> reindex_hnsw_from_text(std::string_view ns,
                                                         std::optional<uint64_t> page_size) const;
  sdk::OperationalMetrics operational_metrics() const;

  // Direct dense-vector queries (vector_search.cc); both only read.
  // search_vector returns up to top_k (node id, distance) pairs in the
  // index's order, nearest first: distances, smaller is nearer (cosine:
  // 1 - similarity; Euclidean: the distance). An empty query or top_k 0
  // gives an empty list without touching the engine. similar_to_key uses a
  // stored record's vector as the query and returns other live records of
  // its namespace, scored 1 - distance, at most top_k (fewer when more than
  // one of the top_k + 1 candidates is skipped).
  ZolvaResult<std::vector<std::pair<NodeId, float>>> search_vector(std::span<const float> query,
                                                                   uint64_t top_k) const;
  ZolvaResult<std::vector<SearchHit>> similar_to_key(std::string_view ns, std::string_view key,
                                                     uint64_t top_k) const;

  // Export files (export.cc). resolve_export_path is the path rule of every
  // file transfer: a ".." component is refused; with export_base_dir the
  // path is placed under it, made canonical (a symbolic link at its end
  // followed, dangling or not) and must lie inside it. write_export_file
  // writes one line per record, in list order, to a new file beside the
  // target that then replaces it (a failed write leaves the previous file
  // as it was), adds to records_exported and reports from `start_ns`
  // (monotonic_ns). The exports gather every unexpired record (of one
  // namespace, or of all in namespace order, each sorted by key), write
  // them and append an audit line on every outcome; read-only handles may
  // export.
  ZolvaResult<std::string> resolve_export_path(std::string_view path) const;
  static ZolvaResult<ExportReport> write_export_file(const std::string& path,
                                                     std::vector<MemoryRecord> records,
                                                     std::vector<std::string> namespaces,
                                                     uint64_t start_ns,
                                                     FileSystem& fs = FileSystem::os());
  ZolvaResult<ExportReport> export_namespace(std::string_view path, std::string_view ns) const;
  ZolvaResult<ExportReport> export_all(std::string_view path) const;

  // Imports (import.cc, bulk_import.cc). import_records stores converted
  // export lines as they are (times, versions, provenance, quarantine; a
  // record without quarantine keeps the stored record's), counting each
  // record inserted, updated or failed; a failed record never ends the
  // call; the closing full index rebuilds run only when the indexes could
  // not be trusted at the start. import_file reads an export file (the path
  // rule, then the read-only refusal), skips blank lines, counts lines that
  // do not read or convert, stores the rest through import_records and
  // appends an "import_file" audit line on every outcome. bulk_import (a
  // dump file) and bulk_import_bytes (dump bytes) check the header and read
  // the body whole, then store each request as a new version 1 record at
  // the import time, chunk by chunk; the first failing record ends the
  // import (earlier records stay) and a successful one appends a
  // "bulk_import" audit line. Every imported record is indexed as put
  // indexes it; read-only handles are refused.
  ZolvaResult<ImportReport> import_records(std::vector<MemoryRecord> records) const;
  ZolvaResult<ImportReport> import_file(std::string_view path) const;
  ZolvaResult<BulkImportReport> bulk_import(std::string_view path) const;
  ZolvaResult<BulkImportReport> bulk_import_bytes(std::string_view data) const;

  // Appends the record to the audit log when there is one; a failure only
  // warns.
  void record_audit(const AuditRecord& record) const;
  AuditLog* audit_log() const { return audit_log_.get(); }

  // Taken only by supersede.
  std::mutex& supersede_lock() const { return *supersede_lock_; }

 private:
  // The slot holding the engine from open until close.
  struct EngineSlot {
    mutable std::shared_mutex mu;
    std::shared_ptr<StorageEngine> engine;  // guarded by mu
  };

  EmbeddedDb(Config config, std::shared_ptr<EngineSlot> slot,
             std::shared_ptr<std::mutex> supersede_lock, std::shared_ptr<AuditLog> audit_log);

  // close's second step; a failure only warns.
  void release_journals() const;

  // Shared by every clone of the handle: a call clones it, and the settings
  // never change once open.
  std::shared_ptr<const Config> config_;
  std::shared_ptr<EngineSlot> slot_;
  std::shared_ptr<std::mutex> supersede_lock_;
  std::shared_ptr<AuditLog> audit_log_;  // may be null
};

}  // namespace zv
