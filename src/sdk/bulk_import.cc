// EmbeddedDb::bulk_import and EmbeddedDb::bulk_import_bytes (declared in
// embedded_db.h): the dump read, then every request stored as a record.
#include "src/sdk/bulk_import.h"

#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/saturating.h"
#include "src/index/node_table.h"
#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/sdk/dump_format.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/memory.h"
#include "src/sdk/record_index.h"
#include "src/storage/batch_insert.h"
#include "src/storage/shred_record.h"
#include "src/text/index_locks.h"
#include "src/text/record_change.h"

namespace zv {
namespace {

constexpr std::string_view kBulkNoName = "N/A";
constexpr size_t kBulkReadBytes = 1 << 16;

// The constants of one run.
struct BulkRun {
  uint64_t now = 0;
  std::optional<uint64_t> review_due;  // none when reviews are off
};

// The checks of one request, put's validators first.
ZolvaStatus check_bulk_input(const MemoryInput& in) {
  ZV_TRY(validate_namespace(in.ns));
  ZV_TRY(validate_key(in.key));
  ZV_TRY(validate_metadata_keys(&in.metadata));
  ZV_TRY(memory::validate_text_encoding(in));
  if (in.confidence_class == ConfidenceClass::kDerived ||
      (in.derived_from && !in.derived_from->empty())) {
    return make_unexpected(ZolvaError::validation("confidence_class", std::string(kBulkDerivedRefused)));
  }
  if (in.confidence && !(std::isfinite(*in.confidence) && *in.confidence >= 0.0f &&
                         *in.confidence <= 1.0f)) {
    return make_unexpected(ZolvaError::validation("confidence", std::string(kConfidenceRange)));
  }
  if (in.valid_at_ms && *in.valid_at_ms == 0) {
    return make_unexpected(
        ZolvaError::validation(std::string(memory::kFieldValidAt), std::string(kBulkValidAtZero)));
  }
  return {};
}

// Builds the record of one checked request; `kept` is the quarantine its id
// holds (the stored record's, or an earlier one's of the same chunk).
MemoryRecord bulk_record(const BulkRun& run, MemoryInput& in, NodeId id,
                         std::optional<memory::QuarantineState> kept) {
  MemoryRecord r;
  if (in.quarantine) {
    r.quarantined_at_ms = run.now;
    r.quarantine_reason = std::string(memory::kExplicitWriteReason);
    r.quarantined_by = std::string(kBulkImportAuthor);
    r.quarantine_review_due_ms = run.review_due;
  } else if (kept) {
    memory::apply_quarantine_state(r, std::move(*kept));
  }
  r.ns = std::move(in.ns);
  r.key = std::move(in.key);
  r.payload = std::move(in.payload);
  r.metadata = std::move(in.metadata);
  r.vector = nonzero_vector(std::move(in.vector));
  r.sparse_vector = std::move(in.sparse_vector);
  r.created_at_ms = run.now;
  r.updated_at_ms = run.now;
  r.version = 1;
  r.node_id = id;
  r.valid_at_ms = in.valid_at_ms.value_or(run.now);
  r.confidence_class = ConfidenceClass::kAsserted;
  r.confidence = in.confidence.value_or(1.0f);
  if (in.ttl_ms) r.expires_at_ms = sat_add_u64(record_now_ms(), *in.ttl_ms);
  return r;
}

// Stores inputs[lo, hi) as one engine batch and one batched record change,
// as storing them one by one would leave them: the first failing request
// ends the chunk there (the requests before it are stored) and its error is
// returned. The chunk's stripes and the index gate are held from the reads
// of the stored nodes to the end of the record change.
ZolvaStatus store_bulk_chunk(StorageEngine& engine, const BulkRun& run,
                             std::vector<MemoryInput>& inputs, size_t lo, size_t hi,
                             uint64_t* quarantined) {
  ZolvaStatus failed;
  std::vector<NodeId> ids;
  ids.reserve(hi - lo);
  for (size_t i = lo; i < hi; ++i) {
    failed = check_bulk_input(inputs[i]);
    if (!failed.ok()) break;
    ids.push_back(record_node_id(inputs[i].ns, inputs[i].key));
  }
  if (ids.empty()) return failed;
  text::RecordWriteGuard guard(engine.index_locks, ids);

  // Per distinct id, in first-occurrence order: the record its node held
  // before the chunk (expired or not: its entries are still there), whether
  // it held a node, and the chunk's last record of it.
  std::unordered_map<NodeId, size_t, NodeIdHash> change_of;
  std::vector<std::optional<MemoryRecord>> olds;
  std::vector<bool> replaced;
  std::vector<size_t> last_of;
  std::vector<MemoryRecord> records;
  records.reserve(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    const NodeId id = ids[k];
    const auto [change, first] = change_of.try_emplace(id, olds.size());
    std::optional<memory::QuarantineState> kept;
    if (first) {
      ZV_ASSIGN_OR_RETURN(kept, memory::read_quarantine_state(engine, id));
      ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> node, engine.get(id));
      replaced.push_back(node.has_value());
      olds.push_back(node ? MemoryRecord::from_node(std::move(*node), false) : std::nullopt);
      last_of.push_back(k);
    } else {
      const MemoryRecord& earlier = records[last_of[change->second]];
      if (earlier.quarantined_at_ms) kept = memory::quarantine_state_of(earlier);
      last_of[change->second] = k;
    }
    if (inputs[lo + k].quarantine) ++*quarantined;
    records.push_back(bulk_record(run, inputs[lo + k], id, std::move(kept)));
  }

  std::vector<EngineNode> nodes;
  nodes.reserve(records.size());
  for (const MemoryRecord& r : records) nodes.push_back(r.into_node());
  BatchInsertOptions opts;
  opts.skip_existing_check = true;
  opts.insert_mode = InsertMode::kIncremental;
  ZV_TRY(engine.batch_insert_with_opts(nodes, opts));
  nodes.clear();
  for (size_t c = 0; c < olds.size(); ++c) {
    // The replaced node's scalar-field record would answer filters for the
    // new record; imports write none of their own.
    if (replaced[c]) (void)shred_record::del(records[last_of[c]].node_id, *engine.backend);
  }
  std::vector<text::RecordPair> pairs;
  pairs.reserve(olds.size());
  for (size_t c = 0; c < olds.size(); ++c) {
    pairs.push_back({olds[c] ? &*olds[c] : nullptr, &records[last_of[c]]});
  }
  if (ZolvaStatus changed = text::apply_record_changes(index_target(engine), pairs); !changed.ok()) {
    // The chunk's records are stored; their entries may be partly written.
    engine.index_locks.repair_mark.set();
    return changed;
  }
  return failed;
}

// The run after the header was read; `start_ns` is just before it.
ZolvaResult<BulkImportReport> bulk_import_dump(const EmbeddedDb& db, std::string_view bytes,
                                               uint64_t start_ns) {
  ZV_ASSIGN_OR_RETURN(ParsedDump dump, parse_dump(bytes));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, db.engine());
  const Config& config = db.config();
  const uint64_t chunk = config.bulk_commit_interval.value_or(0) > 0 ? *config.bulk_commit_interval
                                                                     : kDefaultBulkChunk;
  BulkRun run;
  run.now = record_now_ms();
  if (config.quarantine_review_default_days != 0) {
    run.review_due =
        sat_add_u64(run.now, sat_mul_u64(config.quarantine_review_default_days, memory::kMsPerDay));
  }
  BulkImportReport report;
  report.total_records = dump.record_count;
  const size_t n = dump.records.size();
  for (size_t lo = 0; lo < n; lo += chunk) {
    const size_t hi = n - lo > chunk ? lo + chunk : n;
    ZV_TRY(store_bulk_chunk(*engine, run, dump.records, lo, hi, &report.quarantined_records));
    ++report.batches_committed;
  }
  report.duration_ms = sat_sub_u64(monotonic_ns(), start_ns) / 1'000'000;
  std::optional<std::string> reason;
  if (report.quarantined_records > 0) {
    reason = std::to_string(report.quarantined_records) + " quarantined";
  }
  db.record_audit(AuditRecord::create(kBulkImportOp, kBulkNoName, kBulkNoName, "ok", reason));
  return report;
}

}  // namespace

ZolvaResult<BulkImportReport> EmbeddedDb::bulk_import(std::string_view path) const {
  ZV_ASSIGN_OR_RETURN(std::string resolved, resolve_export_path(path));
  ZV_ASSIGN_OR_RETURN(File file, File::open_read(resolved));
  ZV_TRY(ensure_writable());
  const uint64_t start = monotonic_ns();
  std::string bytes;
  for (;;) {
    const size_t at = bytes.size();
    bytes.resize(at + kBulkReadBytes);
    ZV_ASSIGN_OR_RETURN(size_t got, file.read(bytes.data() + at, kBulkReadBytes));
    bytes.resize(at + got);
    if (got == 0) break;
  }
  return bulk_import_dump(*this, bytes, start);
}

ZolvaResult<BulkImportReport> EmbeddedDb::bulk_import_bytes(std::string_view data) const {
  ZV_TRY(ensure_writable());
  return bulk_import_dump(*this, data, monotonic_ns());
}

}  // namespace zv
