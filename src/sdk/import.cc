// Imports of export lines: the record writer both imports share,
// EmbeddedDb::import_records and EmbeddedDb::import_file (declared in
// embedded_db.h).
#include "src/sdk/import.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/saturating.h"
#include "platform/unicode_space.h"
#include "platform/utf8.h"
#include "src/record/export_line.h"
#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/index_rebuild.h"
#include "src/sdk/memory.h"
#include "src/sdk/purge.h"
#include "src/sdk/record_index.h"
#include "src/sdk/span_fields.h"
#include "src/sdk/traced.h"
#include "src/storage/shred_record.h"
#include "src/text/index_locks.h"

namespace zv {
namespace {

constexpr std::string_view kImportNoName = "N/A";

uint64_t import_elapsed_ms(uint64_t start_ns) {
  return sat_sub_u64(monotonic_ns(), start_ns) / 1'000'000;
}

// Stores one converted record; *updated tells whether it replaced a live,
// unexpired record of its key.
ZolvaStatus import_one_record(StorageEngine& engine, MemoryRecord& record, bool* updated) {
  ZV_TRY(validate_namespace(record.ns));
  ZV_TRY(validate_key(record.key));
  ZV_TRY(validate_metadata_keys(&record.metadata));
  if (record.node_id != record_node_id(record.ns, record.key)) {
    return make_unexpected(ZolvaError::validation(
        "node_id", "node_id does not match deterministic namespace/key hash for namespace='" +
                       record.ns + "' key='" + record.key + "'"));
  }
  text::RecordWriteGuard guard(engine.index_locks, record.node_id);
  ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> node, engine.get(record.node_id));
  std::optional<MemoryRecord> previous;
  if (node) {
    // An expired record of the key is purged first and the import stores a
    // new record; a node of another record is a collision.
    ZV_ASSIGN_OR_RETURN(previous, memory::stored_record_for_write(engine, record.ns, record.key,
                                                                  std::move(*node)));
  }
  if (previous && !record.quarantined_at_ms && previous->quarantined_at_ms) {
    memory::apply_quarantine_state(record, memory::quarantine_state_of(*previous));
  }
  ZV_TRY(memory::store_imported_record(engine, record, previous ? &*previous : nullptr,
                                       previous.has_value()));
  *updated = previous.has_value();
  return {};
}

// Splits the file into lines as it is read: a line ends at "\n", which goes
// with one "\r" before it; the last line needs no "\n".
class ImportLineReader {
 public:
  explicit ImportLineReader(File& file) : file_(file) { buf_.resize(kImportBufferBytes); }

  // The next line, or none at the end of the file. A line that is not UTF-8
  // is an Io error of kind invalid data.
  ZolvaResult<std::optional<std::string>> next() {
    for (;;) {
      const size_t nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        return finish_line(std::move(line));
      }
      scanned_ = pending_.size();
      if (eof_) {
        if (pending_.empty()) return std::optional<std::string>();
        std::string line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        return finish_line(std::move(line));
      }
      ZV_ASSIGN_OR_RETURN(size_t n, file_.read(buf_.data(), buf_.size()));
      if (n == 0) eof_ = true;
      pending_.append(buf_.data(), n);
    }
  }

 private:
  static ZolvaResult<std::optional<std::string>> finish_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) {
      return make_unexpected(
          ZolvaError::io(IoError(IoErrorKind::kInvalidData, std::string(kImportNotUtf8))));
    }
    return std::optional<std::string>(std::move(line));
  }

  File& file_;
  std::string buf_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ known to hold no "\n"
  bool eof_ = false;
};

}  // namespace

namespace memory {

ZolvaStatus store_imported_record(StorageEngine& engine, const MemoryRecord& record,
                                  const MemoryRecord* old_record, bool node_replaced) {
  ZV_TRY(engine.insert(record.into_node()));
  // The replaced node's scalar-field record would otherwise answer filters
  // for the new record; imports write none of their own.
  if (node_replaced) (void)shred_record::del(record.node_id, *engine.backend);
  ZolvaStatus changed = apply_record_change(engine, old_record, &record);
  if (!changed.ok()) {
    engine.index_locks.repair_mark.set();
    return changed;
  }
  return {};
}

}  // namespace memory

ZolvaResult<ImportReport> import_records_with_seams(const EmbeddedDb& db,
                                                    std::vector<MemoryRecord> records,
                                                    const ImportSeams& seams) {
  const uint64_t start = monotonic_ns();
  if (db.config().read_only) {
    return make_unexpected(ZolvaError::validation(std::string(kReadOnlyHandleField),
                                                  std::string(kImportRecordsReadOnly)));
  }
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, db.engine());
  // Decided at the call's start: each record updates the indexes itself, so
  // the full rebuilds run only for indexes that could not be trusted then.
  const bool repair = engine->index_locks.repair_mark.is_set() || !index_states_current(*engine);
  ImportReport report;
  for (MemoryRecord& record : records) {
    bool updated = false;
    if (!import_one_record(*engine, record, &updated).ok()) {
      ++report.errors;
    } else if (updated) {
      ++report.updated;
    } else {
      ++report.inserted;
    }
  }
  if (repair) {
    OperationalCounters::global().text_index_repairs.add(1);
    if (seams.on_full_rebuilds) seams.on_full_rebuilds();
    ZV_TRY(rebuild_all_indexes(db, *engine));
  }
  OperationalCounters::global().records_imported.add(report.inserted + report.updated);
  if (report.errors > 0) OperationalCounters::global().import_errors.add(report.errors);
  report.duration_ms = import_elapsed_ms(start);
  return report;
}

ZolvaResult<ImportReport> EmbeddedDb::import_records(std::vector<MemoryRecord> records) const {
  return import_records_with_seams(*this, std::move(records), ImportSeams{});
}

ZolvaResult<ImportReport> EmbeddedDb::import_file(std::string_view path) const {
  log::Span span(std::string(kImportFileOp),
                 span_fields([] { return log::Fields{{"quarantine", "false"}}; }));
  ZolvaResult<ImportReport> result = traced(kImportFileOp, [&]() -> ZolvaResult<ImportReport> {
    ZV_ASSIGN_OR_RETURN(std::string resolved, resolve_export_path(path));
    if (config_->read_only) {
      return make_unexpected(ZolvaError::validation(std::string(kReadOnlyHandleField),
                                                    std::string(kImportFileReadOnly)));
    }
    const uint64_t start = monotonic_ns();
    std::vector<MemoryRecord> records;
    uint64_t blank_lines = 0;
    uint64_t line_errors = 0;
    {
      ZV_ASSIGN_OR_RETURN(File file, File::open_read(resolved));
      ImportLineReader reader(file);
      for (;;) {
        ZV_ASSIGN_OR_RETURN(std::optional<std::string> line, reader.next());
        if (!line) break;
        if (trim_unicode_white_space(*line).empty()) {
          ++blank_lines;
          continue;
        }
        auto parsed = MemoryExportLine::read_json_line(*line);
        if (!parsed.ok()) {
          ++line_errors;
          continue;
        }
        auto record = std::move(*parsed).into_import_record();
        if (!record.ok()) {
          ++line_errors;
          continue;
        }
        records.push_back(std::move(*record));
      }
    }
    ZV_ASSIGN_OR_RETURN(ImportReport report, import_records(std::move(records)));
    if (line_errors > 0) OperationalCounters::global().import_errors.add(line_errors);
    report.skipped += blank_lines;
    report.errors += line_errors;
    report.duration_ms = import_elapsed_ms(start);
    return report;
  });
  record_audit(AuditRecord::create(kImportFileOp, kImportNoName, kImportNoName,
                                   result.ok() ? "ok" : "err", std::nullopt));
  return result;
}

}  // namespace zv
