/*
 * Builds audit records and turns them into one-line JSON. create stamps a record with the clock's
 * current second; append_json then writes its fields in a fixed order, and to_json is the same
 * writer on an empty buffer, so both give the same bytes.
 */
#include "src/sdk/audit_record.h"

#include "platform/clock.h"
#include "src/record/datetime.h"
#include "src/record/json_text.h"

namespace zv {

namespace {
constexpr const char* kEpochText = "1970-01-01T00:00:00Z";
constexpr uint64_t kMaxFourDigitYearSeconds = 253402300799;  // 9999-12-31T23:59:59Z
}  // namespace

namespace audit {

std::string rfc3339_seconds(uint64_t unix_seconds) {
  // Checked before the cast, so the signed value is in range. 253402300799 still formats; one
  // second more would need a five-digit year and gives the epoch text.
  if (unix_seconds > kMaxFourDigitYearSeconds) return kEpochText;
  std::optional<DateTime> t = DateTime::from_unix(static_cast<int64_t>(unix_seconds), 0);
  if (!t) return kEpochText;
  // Without a fraction the "Z" form is exactly the 20-character one.
  return format_datetime_z(*t);
}

// Integer division drops the milliseconds: 1999 ms gives second 1.
std::string now_rfc3339() { return rfc3339_seconds(now_ms() / 1000); }

}  // namespace audit

AuditRecord AuditRecord::create(std::string_view op, std::string_view ns, std::string_view key,
                                std::string_view outcome, std::optional<std::string> reason) {
  AuditRecord r;
  r.timestamp = audit::now_rfc3339();
  r.op = std::string(op);
  r.ns = std::string(ns);
  r.key = std::string(key);
  r.outcome = std::string(outcome);
  r.reason = std::move(reason);
  return r;
}

std::string AuditRecord::to_json() const {
  std::string out;
  append_json(&out);
  return out;
}

void AuditRecord::append_json(std::string* line) const {
  std::string& out = *line;
  // The fixed text with quotes takes at most 91 bytes, so 96 covers it. Escapes can make a value
  // longer than its size; the string then grows as usual.
  out.reserve(out.size() + 96 + timestamp.size() + op.size() + ns.size() + key.size() +
              outcome.size() + (reason ? reason->size() : 0) +
              (request_id ? request_id->size() : 0));
  out.append("{\"timestamp\":");
  append_json_string(&out, timestamp);
  out.append(",\"op\":");
  append_json_string(&out, op);
  out.append(",\"namespace\":");
  append_json_string(&out, ns);
  out.append(",\"key\":");
  append_json_string(&out, key);
  out.append(",\"outcome\":");
  append_json_string(&out, outcome);
  out.append(",\"reason\":");
  if (reason) {
    append_json_string(&out, *reason);
  } else {
    out.append("null");
  }
  if (request_id) {
    out.append(",\"request_id\":");
    append_json_string(&out, *request_id);
  }
  out.push_back('}');
}

}  // namespace zv
