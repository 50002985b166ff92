// The results of the imports: ImportReport (export lines stored through
// import_records and import_file) and BulkImportReport (a dump file or dump
// bytes stored through bulk_import). Plain values.
#pragma once

#include <cstdint>

namespace zv {

struct ImportReport {
  uint64_t inserted = 0;  // stored where no live, unexpired record of the key was
  uint64_t updated = 0;   // stored over such a record
  uint64_t skipped = 0;   // import_records: 0; import_file adds its blank lines
  uint64_t errors = 0;    // records (and, for import_file, lines) that failed
  uint64_t quarantined = 0;  // always 0: an import never quarantines by itself
  uint64_t duration_ms = 0;
  bool operator==(const ImportReport&) const = default;
};

struct BulkImportReport {
  uint64_t total_records = 0;      // the declared count, equal to the array's length
  uint64_t batches_committed = 0;  // chunks processed; 0 for an empty array
  uint64_t quarantined_records = 0;  // records that asked for quarantine
  uint64_t duration_ms = 0;
  bool operator==(const BulkImportReport&) const = default;
};

}  // namespace zv
