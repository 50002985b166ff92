// The administration operations with their test seams: the same work as
// EmbeddedDb::reindex_hnsw_from_text and EmbeddedDb::operational_metrics
// (declared on the handle, defined in admin.cc), with the platform's
// process-memory reads and the re-index's page walk open to tests.
// Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "src/foundation/error.h"
#include "src/sdk/admin_reports.h"
#include "src/sdk/embedded_db.h"
#include "src/storage/memory_gauges.h"

namespace zv {

struct AdminSeams {
  ProcessMemoryReads process_memory;
  // Called with each page's record count while the re-index counts the
  // namespace.
  std::function<void(uint64_t records)> on_reindex_page;
};

// The page size the re-index lists by: 1000 when absent, else clamped to
// 1..1000.
uint64_t reindex_page_size(std::optional<uint64_t> page_size);

ZolvaResult<sdk::RebuildReport> reindex_hnsw_from_text_with_seams(
    const EmbeddedDb& db, std::string_view ns, std::optional<uint64_t> page_size,
    const AdminSeams& seams);
sdk::OperationalMetrics operational_metrics_with_seams(const EmbeddedDb& db,
                                                       const AdminSeams& seams);
// The snapshot without a refresh: every counter and the gauges as the last
// refresh of any database in the process left them.
sdk::OperationalMetrics read_operational_metrics();

// The fields of a snapshot in report order, by name; the optional ones as
// they are (the Python layer builds its dictionary from this list).
struct MetricsField {
  std::string_view name;
  std::optional<uint64_t> value;
};
std::vector<MetricsField> metrics_fields(const sdk::OperationalMetrics& m);

}  // namespace zv
