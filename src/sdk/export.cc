// Export files: the export path rule, the file writer and the two exports of
// EmbeddedDb (declared in embedded_db.h).
#include "src/sdk/export.h"

#include <cerrno>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/fs_links.h"
#include "platform/log.h"
#include "platform/saturating.h"
#include "platform/utf8.h"
#include "src/record/export_line.h"
#include "src/record/validation.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/filtered_listing.h"
#include "src/sdk/span_fields.h"
#include "src/sdk/traced.h"
#include "src/storage/path_check.h"

namespace zv {
namespace {

// Links followed before a chain counts as a loop (the kernel's own bound).
constexpr int kMaxExportLinkHops = 40;
// The writer's buffer: lines go to the file in writes of at least this much.
constexpr size_t kExportBufferBytes = 8192;
constexpr std::string_view kExportNoNamespace = "N/A";

std::string quote_path_reason(std::string_view path, std::string_view tail) {
  std::string out = "Path '";
  out.append(path).append(tail);
  return out;
}

// A path ending in a separator or a "." component names no file.
bool has_file_name(const std::string& path) {
  if (path.empty() || path.back() == '/') return false;
  const std::string name = fs::file_name(path);
  return !name.empty() && name != "." && name != "..";
}

// The first entry of a chain of symbolic links that is no link itself (it
// may be missing); the path unchanged when it is no link.
IoResult<std::string> follow_links(std::string path) {
  for (int hops = 0; fs::is_symlink_entry(path); ++hops) {
    if (hops == kMaxExportLinkHops) return make_unexpected(IoError::from_errno(ELOOP));
    IoResult<std::string> target = fs::read_link(path);
    if (!target.ok()) return make_unexpected(std::move(target).error());
    if (!target->empty() && (*target)[0] == '/') {
      path = std::move(*target);
    } else {
      path = fs::join(dir_of(path), *target);
    }
  }
  return path;
}

// Whether `path` begins with `base`, component by component.
bool lies_within(const std::string& path, const std::string& base) {
  if (base == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, base.size(), base) == 0 &&
         (path.size() == base.size() || path[base.size()] == '/');
}

// The path as text: a byte sequence that is not UTF-8 becomes U+FFFD.
std::string path_text(const std::string& path) {
  if (is_valid_utf8(path)) return path;
  std::string out;
  for (size_t i = 0; i < path.size();) {
    const Utf8Char ch = decode_utf8_at(path, i);
    append_utf8(&out, ch.cp);
    i += ch.len;
  }
  return out;
}

// The temporary file of a write: removed unless it was renamed into place.
class PendingExportFile {
 public:
  PendingExportFile(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  PendingExportFile(const PendingExportFile&) = delete;
  PendingExportFile& operator=(const PendingExportFile&) = delete;
  ~PendingExportFile() {
    if (!placed_) (void)fs_.remove_file(path_);
  }
  const std::string& path() const { return path_; }
  void placed() { placed_ = true; }

 private:
  FileSystem& fs_;
  std::string path_;
  bool placed_ = false;
};

// Writes the lines to `file` through the buffer; the records are released
// line by line.
IoStatus write_lines(FsFile& file, std::vector<MemoryRecord>& records) {
  std::string buf;
  buf.reserve(2 * kExportBufferBytes);
  uint64_t offset = 0;
  auto flush = [&]() -> IoStatus {
    ZV_TRY(file.write_at(buf.data(), buf.size(), offset));
    offset += buf.size();
    buf.clear();
    return {};
  };
  for (MemoryRecord& record : records) {
    MemoryExportLine::from_record(std::move(record)).append_json(&buf);
    buf.push_back('\n');
    if (buf.size() >= kExportBufferBytes) ZV_TRY(flush());
  }
  if (!buf.empty()) ZV_TRY(flush());
  return {};
}

uint64_t elapsed_ms(uint64_t start_ns) { return sat_sub_u64(monotonic_ns(), start_ns) / 1'000'000; }

}  // namespace

ZolvaResult<std::string> EmbeddedDb::resolve_export_path(std::string_view path_view) const {
  ZV_TRY(validate_storage_path(path_view));
  const std::string path(path_view);
  if (!config_->export_base_dir) return path;
  const std::string& base = *config_->export_base_dir;
  const std::string candidate = !path.empty() && path[0] == '/' ? path : fs::join(base, path);

  std::string resolved;
  if (fs::exists(candidate)) {
    ZV_ASSIGN_OR_RETURN(resolved, fs::canonical_path(candidate));
  } else {
    if (!has_file_name(candidate)) {
      return make_unexpected(ZolvaError::validation(
          std::string(kExportPathField),
          quote_path_reason(path, "' has no filename component — cannot resolve against base")));
    }
    // A dangling link is judged by where it leads, not by where it stands:
    // writing through it would create the file at its target.
    ZV_ASSIGN_OR_RETURN(const std::string target, follow_links(candidate));
    const std::string dir = fs::parent(target);
    ZV_ASSIGN_OR_RETURN(const std::string canonical_dir, fs::canonical_path(dir.empty() ? "." : dir));
    resolved = fs::join(canonical_dir, fs::file_name(target));
  }
  ZV_ASSIGN_OR_RETURN(const std::string canonical_base, fs::canonical_path(base));
  if (!lies_within(resolved, canonical_base)) {
    std::string reason = quote_path_reason(path, "' resolves to '");
    reason.append(resolved).append("' which is outside the allowed directory '");
    reason.append(canonical_base).append("'");
    return make_unexpected(ZolvaError::validation(std::string(kExportPathField), std::move(reason)));
  }
  return resolved;
}

ZolvaResult<ExportReport> EmbeddedDb::write_export_file(const std::string& path,
                                                        std::vector<MemoryRecord> records,
                                                        std::vector<std::string> namespaces,
                                                        uint64_t start_ns, FileSystem& fs) {
  const std::string parent = fs::parent(path);
  if (!parent.empty()) ZV_TRY(fs::create_dir_all(parent));
  // The new file goes beside the file it replaces: a link at the path keeps
  // pointing where it did, and its target is replaced.
  ZV_ASSIGN_OR_RETURN(const std::string target, follow_links(path));
  const std::string dir = dir_of(target);
  std::string prefix(".");
  prefix.append(fs::file_name(target)).append(".");
  std::string tmp_path;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<FsFile> file, create_unique_temp(fs, dir, prefix, &tmp_path));
  PendingExportFile pending(fs, tmp_path);
  const uint64_t count = records.size();
  ZV_TRY(write_lines(*file, records));
  ZV_TRY(file->sync());
  file.reset();
  ZV_TRY(fs.rename(pending.path(), target));
  pending.placed();
  ZV_TRY(fs.sync_dir(dir));
  OperationalCounters::global().records_exported.add(count);
  ExportReport report;
  report.records_exported = count;
  report.namespaces = std::move(namespaces);
  report.path = path_text(path);
  report.duration_ms = elapsed_ms(start_ns);
  return report;
}

ZolvaResult<ExportReport> EmbeddedDb::export_namespace(std::string_view path,
                                                       std::string_view ns) const {
  log::Span span(std::string(kExportOpNamespace),
                 span_fields([&] { return log::Fields{{"namespace", std::string(ns)}}; }));
  ZolvaResult<ExportReport> result = traced(kExportOpNamespace, [&]() -> ZolvaResult<ExportReport> {
    ZV_TRY(validate_namespace(ns));
    ZV_ASSIGN_OR_RETURN(std::string resolved, resolve_export_path(path));
    const uint64_t start = monotonic_ns();
    ZV_ASSIGN_OR_RETURN(std::vector<MemoryRecord> records, list_filtered_records(*this, ns, FieldMap{}));
    return write_export_file(resolved, std::move(records), {std::string(ns)}, start);
  });
  record_audit(AuditRecord::create(kExportOpNamespace, ns, kExportNoNamespace,
                                   result.ok() ? "ok" : "err", std::nullopt));
  return result;
}

ZolvaResult<ExportReport> EmbeddedDb::export_all(std::string_view path) const {
  log::Span span{std::string(kExportOpAll)};
  ZolvaResult<ExportReport> result = traced(kExportOpAll, [&]() -> ZolvaResult<ExportReport> {
    ZV_ASSIGN_OR_RETURN(std::string resolved, resolve_export_path(path));
    const uint64_t start = monotonic_ns();
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> namespaces, list_namespaces());
    std::vector<MemoryRecord> records;
    for (const std::string& ns : namespaces) {
      ZV_ASSIGN_OR_RETURN(std::vector<MemoryRecord> some, list_filtered_records(*this, ns, FieldMap{}));
      if (records.empty()) {
        records = std::move(some);
      } else {
        records.insert(records.end(), std::make_move_iterator(some.begin()),
                       std::make_move_iterator(some.end()));
      }
    }
    return write_export_file(resolved, std::move(records), std::move(namespaces), start);
  });
  record_audit(AuditRecord::create(kExportOpAll, kExportNoNamespace, kExportNoNamespace,
                                   result.ok() ? "ok" : "err", std::nullopt));
  return result;
}

}  // namespace zv
