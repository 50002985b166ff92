// Bulk import of dumps (EmbeddedDb::bulk_import from a file,
// EmbeddedDb::bulk_import_bytes from memory): one dump parse (dump_format.h)
// and one record store. Each write request becomes a new version 1 record
// at the import time (class Asserted, no history, no scalar-field record),
// validated as put validates and indexed as put indexes it; a chunk goes to
// the engine as one batch with one batched record change. Thread-safe: a
// chunk's write holds its ids' stripes and the index gate shared.
#pragma once

#include <cstdint>
#include <string_view>

namespace zv {

inline constexpr std::string_view kBulkImportOp = "bulk_import";
inline constexpr std::string_view kBulkImportAuthor = "system:bulk_import";
inline constexpr std::string_view kBulkDerivedRefused =
    "derived records are not supported by bulk import; use put_batch";
inline constexpr std::string_view kBulkValidAtZero =
    "must be greater than 0; omit the field to default to the import timestamp";
// Records per chunk without a configured commit interval.
inline constexpr uint64_t kDefaultBulkChunk = 10'000;

}  // namespace zv
