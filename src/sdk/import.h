// Imports into an open database: the report of an import of export lines
// (EmbeddedDb::import_records stores converted records as they are;
// EmbeddedDb::import_file reads an export file line by line and drives it),
// the texts of their refusals and the seams tests use, and the writer of
// one imported record (store_imported_record: the engine insert, the
// replaced node's scalar-field record dropped, then the record change).
// Thread-safe: every record write holds its id's stripe and the index gate
// shared, as put does.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/memory_record.h"
#include "src/sdk/embedded_db.h"
#include "src/storage/storage_engine.h"

namespace zv {

inline constexpr std::string_view kImportFileOp = "import_file";
inline constexpr std::string_view kImportRecordsReadOnly =
    "import_records is not available when ZivirOR is opened read-only";
inline constexpr std::string_view kImportFileReadOnly =
    "import_file is not available when ZivirOR is opened read-only";
inline constexpr std::string_view kImportNotUtf8 = "stream did not contain valid UTF-8";
// Import files are read through a buffer of this size.
inline constexpr size_t kImportBufferBytes = 8192;

// Test seams of import_records; the defaults are the operation as shipped.
struct ImportSeams {
  // Called just before the closing full rebuilds (tests count them).
  std::function<void()> on_full_rebuilds;
};

ZolvaResult<ImportReport> import_records_with_seams(const EmbeddedDb& db,
                                                    std::vector<MemoryRecord> records,
                                                    const ImportSeams& seams);

namespace memory {

// Stores `record` in place of the node its id held (`node_replaced`; its
// scalar-field record is deleted, best-effort, so no reader takes it for the
// new record's) and applies the record change from `old_record` (the record
// the node held, expired or not, or null). A failed record change keeps the
// node and sets the repair mark. The caller holds the id's RecordWriteGuard
// from its read of the stored node.
ZolvaStatus store_imported_record(StorageEngine& engine, const MemoryRecord& record,
                                  const MemoryRecord* old_record, bool node_replaced);

}  // namespace memory
}  // namespace zv
