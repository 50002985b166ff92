// MemoryExportLine: one record as an export file holds it, the record's
// fields less the node id behind a schema version, with its one-line JSON
// form (23 members, always all, always in declared order) and the reader
// of such a line (object form in any member order, or positional form).
// Plain value; the functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/field_value.h"
#include "src/record/json_reader.h"
#include "src/record/memory_record.h"
#include "src/record/validation.h"

namespace zv {

// The schema version the writer puts on every line.
inline constexpr uint32_t kExportSchemaVersion = 2;

struct MemoryExportLine {
  uint32_t schema_version = 0;
  std::string ns;  // the namespace
  std::string key;
  std::string payload;
  FieldMap metadata;
  std::optional<std::vector<float>> vector;
  std::optional<SparseVector> sparse_vector;
  uint64_t created_at_ms = 0;
  uint64_t updated_at_ms = 0;
  uint64_t version = 0;
  std::optional<uint64_t> expires_at_ms;
  std::optional<std::string> superseded_by;
  std::optional<uint64_t> superseded_at_ms;
  uint64_t valid_at_ms = 0;
  std::optional<uint64_t> invalid_at_ms;
  ConfidenceClass confidence_class = ConfidenceClass::kAsserted;
  float confidence = 1.0f;
  std::optional<uint64_t> last_validated_at_ms;
  std::vector<std::string> derived_from;
  std::optional<uint64_t> quarantined_at_ms;
  std::optional<std::string> quarantine_reason;
  std::optional<std::string> quarantined_by;
  std::optional<uint64_t> quarantine_review_due_ms;

  bool operator==(const MemoryExportLine&) const = default;

  // The record's line at kExportSchemaVersion; its texts and lists are taken
  // over, the node id dropped.
  static MemoryExportLine from_record(MemoryRecord record);

  // Appends the compact JSON object, without the line feed. Floats take the
  // shortest text of their width, non-finite ones null.
  void append_json(std::string* out) const;

  // Reads one line value from the deserializer, stopping right after it
  // (the caller checks what follows).
  static ZolvaResult<MemoryExportLine> deserialize_json(JsonDeserializer& d);
  // A whole line: the value, then only whitespace.
  static ZolvaResult<MemoryExportLine> read_json_line(std::string_view line);

  // The record the line describes, for an import: schema versions 1 and 2;
  // a version 1 line takes the provenance, validation and quarantine
  // defaults (its superseded_at_ms becomes invalid_at_ms when it names a
  // successor); valid_at_ms 0 means created_at_ms; the provenance and the
  // validity interval are checked (Validation); the node id is derived from
  // namespace and key, which are not checked here.
  ZolvaResult<MemoryRecord> into_import_record() &&;
};

// The schema versions an import reads.
inline constexpr uint32_t kImportMinSchemaVersion = 1;
inline constexpr uint32_t kImportMaxSchemaVersion = 2;

// Member names in declared order (also the positional order).
inline constexpr std::array<std::string_view, 23> kExportLineMembers = {
    "schema_version",   "namespace",      "key",           "payload",
    "metadata",         "vector",         "sparse_vector", "created_at_ms",
    "updated_at_ms",    "version",        "expires_at_ms", "superseded_by",
    "superseded_at_ms", "valid_at_ms",    "invalid_at_ms", "confidence_class",
    "confidence",       "last_validated_at_ms", "derived_from", "quarantined_at_ms",
    "quarantine_reason", "quarantined_by", "quarantine_review_due_ms"};

}  // namespace zv
