// The result of an export (records written, namespaces, the path written and
// the time taken) and the texts of the export path rule. The operations
// themselves are EmbeddedDb's (export.cc): the path rule every file transfer
// applies, the file writer and the two exports. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct ExportReport {
  uint64_t records_exported = 0;
  std::vector<std::string> namespaces;  // as the caller handed them in
  std::string path;                     // the path written (not UTF-8: U+FFFD)
  uint64_t duration_ms = 0;             // from the caller's start instant

  bool operator==(const ExportReport&) const = default;
};

inline constexpr std::string_view kExportPathField = "path";
inline constexpr std::string_view kExportOpNamespace = "export_namespace";
inline constexpr std::string_view kExportOpAll = "export_all";

}  // namespace zv
