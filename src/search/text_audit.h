// The text index audits and repair as the SDK handle offers them: the plain
// audit compares the keys of the text-index partition with those the stored
// records imply and checks the state record; the deep audit also compares
// every value and classifies each difference; the repair is the full text
// rebuild. The audits read the records, the partition and the state record
// one after the other without a snapshot, so concurrent writes can show as
// differences; they write nothing but the process-wide audit counters.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/storage/storage_engine.h"

namespace zv {

// Fields in the order the Python layer presents them. The value-level
// counters (value_mismatches to logical_corruptions, but for mismatches and
// deep_audit) stay 0 in a plain audit.
struct TextIndexAuditReport {
  uint32_t schema_version = 3;
  std::string tokenizer;
  uint32_t tokenizer_version = 1;
  std::string key_format;  // "namespace\0token\0key" with a backslash and a zero, 21 characters
  std::optional<std::string> namespace_filter;
  std::vector<std::string> namespaces_audited;  // ascending bytes
  uint64_t records_scanned = 0;                 // every stored node
  uint64_t expected_entries = 0;
  uint64_t actual_entries = 0;  // distinct stored keys kept
  uint64_t missing_entries = 0;
  uint64_t unexpected_entries = 0;
  uint64_t value_mismatches = 0;
  uint64_t unreadable_entries = 0;
  uint64_t mismatches = 0;  // what decides the verdict
  bool deep_audit = false;
  uint64_t position_errors = 0;
  uint64_t tf_errors = 0;
  uint64_t df_errors = 0;
  uint64_t doc_len_errors = 0;
  uint64_t logical_corruptions = 0;
  bool state_valid = false;
  std::string state_status;
  uint64_t duration_ms = 0;
  bool passed = false;
  std::string status;  // "ok" or "repair_recommended"

  bool operator==(const TextIndexAuditReport&) const = default;
};

// The full text rebuild's counts and time; success is true in every
// returned report.
struct TextIndexRepairReport {
  uint64_t record_count = 0;
  uint64_t posting_entries = 0;
  uint64_t doc_stats_entries = 0;
  uint64_t term_stats_entries = 0;
  uint64_t namespace_stats_entries = 0;
  uint64_t duration_ms = 0;
  bool success = false;

  bool operator==(const TextIndexRepairReport&) const = default;
};

namespace search {

// One audit of the engine's text index (of one namespace when given; the
// caller has checked it), counting text_consistency_audits and, for a
// failed verdict, text_consistency_audit_failures. A failure of the record
// scan or of the partition scan is returned and counts nothing.
ZolvaResult<TextIndexAuditReport> audit_text_index(StorageEngine& engine,
                                                   std::optional<std::string_view> ns, bool deep);

}  // namespace search
}  // namespace zv
