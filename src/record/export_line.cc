/*
 * Turns memory records into JSON export lines and back. On the way out, from_record moves a record
 * into a line and append_json writes it. On the way in, read_json_line parses one text, with
 * read_line_field filling one member per index, and into_import_record checks the schema version,
 * provenance and validity interval before it yields a record. The member indexes tie the shape
 * tables, kExportLineMembers and the switch in read_line_field together, so they must change as
 * one.
 */
#include "src/record/export_line.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "src/record/datetime.h"
#include "src/record/float_text.h"
#include "src/record/json_text.h"
#include "src/record/node_key.h"

namespace zv {
namespace {

constexpr std::string_view kExpectLine = "struct MemoryExportLine";
// The count covers indexes 0 to 22 of read_line_field and must follow when a member is added.
constexpr std::string_view kExpectLineElements = "struct MemoryExportLine with 23 elements";

// Positional elements 0-5 and 7-10 must be present; 6 and 11-22 may be left out.
constexpr uint64_t kLinePositionalRequired = 0b111'1011'1111;
// The object form's required members, in the order they are tested.
constexpr uint8_t kLineRequiredOrder[] = {0, 1, 2, 3, 4, 7, 8, 9};

// The two forms differ in what they require: elements 5 and 10, the vector and the expiry, must be
// present by position but are not in the list for the object form. The last sizeof gives a count
// only because the entries are single bytes.
constexpr JsonStructShape kLineShape{kExpectLine,
                                     kExpectLineElements,
                                     kExportLineMembers.data(),
                                     kExportLineMembers.size(),
                                     kLinePositionalRequired,
                                     kLineRequiredOrder,
                                     sizeof kLineRequiredOrder};

// The longest value has 20 digits, so 24 bytes always suffice and the error code of to_chars needs
// no check. The same holds for append_i64, whose longest text is 20 characters with the minus
// sign.
void append_u64(uint64_t v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

void append_i64(int64_t v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// JSON has no text for NaN or the infinities, so they become null.
void append_f64(double v, std::string* out) {
  if (std::isfinite(v)) {
    append_float_debug(v, out);
  } else {
    out->append("null");
  }
}

// Kept apart from append_f64 so that the value is not widened first: 0.1f as a double is about
// 0.10000000149, not the double nearest to 0.1.
void append_f32(float v, std::string* out) {
  if (std::isfinite(v)) {
    append_float_debug_f32(v, out);
  } else {
    out->append("null");
  }
}

void append_opt_u64(const std::optional<uint64_t>& v, std::string* out) {
  if (v) {
    append_u64(*v, out);
  } else {
    out->append("null");
  }
}

void append_opt_string(const std::optional<std::string>& v, std::string* out) {
  if (v) {
    append_json_string(out, *v);
  } else {
    out->append("null");
  }
}

void append_datetime_json(const DateTime& t, std::string* out) {
  // The "Z" form holds nothing that JSON escapes.
  out->push_back('"');
  append_datetime_z(t, out);
  out->push_back('"');
}

// The callback appends the element itself; this adds only brackets and commas, so an empty list
// gives [].
template <class T, class Put>
void append_list(const std::vector<T>& v, std::string* out, Put&& put) {
  out->push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out->push_back(',');
    put(v[i]);
  }
  out->push_back(']');
}

// Writes a value as an object with one member, named after its kind, so that the kind is kept
// along with the value. Null carries no data and is the bare string "Null". List elements are
// written plain, since the kind of the list already tells theirs.
void append_field_value(const FieldValue& v, std::string* out) {
  if (v.is_null()) {
    out->append("\"Null\"");
    return;
  }
  out->append("{\"");
  out->append(field_kind_name(v.kind()));
  out->append("\":");
  // Each case dereferences the accessor of its own kind without a test, so a case paired with
  // another kind's accessor could dereference null.
  switch (v.kind()) {
    case FieldKind::kString: append_json_string(out, *v.if_string()); break;
    case FieldKind::kInt: append_i64(*v.if_int(), out); break;
    case FieldKind::kFloat: append_f64(*v.if_float(), out); break;
    case FieldKind::kBool: out->append(*v.if_bool() ? "true" : "false"); break;
    case FieldKind::kDateTime: append_datetime_json(*v.if_date_time(), out); break;
    case FieldKind::kListString:
      append_list(*v.if_list_string(), out, [out](const std::string& s) { append_json_string(out, s); });
      break;
    case FieldKind::kListInt:
      append_list(*v.if_list_int(), out, [out](int64_t x) { append_i64(x, out); });
      break;
    case FieldKind::kListFloat:
      append_list(*v.if_list_float(), out, [out](double x) { append_f64(x, out); });
      break;
    case FieldKind::kListBool:
      append_list(*v.if_list_bool(), out, [out](bool b) { out->append(b ? "true" : "false"); });
      break;
    case FieldKind::kListDateTime:
      append_list(*v.if_list_date_time(), out, [out](const DateTime& t) { append_datetime_json(t, out); });
      break;
    case FieldKind::kNull: break;
  }
  out->push_back('}');
}

// Reads the value of one member into the line. The index is the position in kExportLineMembers, so
// the cases must keep that order; a swap of two members of the same type, such as 7 and 8, would
// compile and silently exchange their values. False tells the caller to stop, and the callers
// below then take the error from the deserializer.
bool read_line_field(JsonDeserializer& d, size_t index, MemoryExportLine* l) {
  auto opt_u64 = [&d](std::optional<uint64_t>* v) {
    return d.read_optional(v, [&d](uint64_t* x) { return d.read_u64(x); });
  };
  auto opt_string = [&d](std::optional<std::string>* v) {
    return d.read_optional(v, [&d](std::string* x) { return d.read_string(x); });
  };
  switch (index) {
    case 0: return d.read_u32(&l->schema_version);
    case 1: return d.read_string(&l->ns);
    case 2: return d.read_string(&l->key);
    case 3: return d.read_string(&l->payload);
    case 4: return d.read_metadata(&l->metadata);
    case 5: return d.read_optional(&l->vector, [&d](std::vector<float>* v) { return d.read_vector(v); });
    case 6:
      return d.read_optional(&l->sparse_vector, [&d](SparseVector* v) { return d.read_sparse_vector(v); });
    case 7: return d.read_u64(&l->created_at_ms);
    case 8: return d.read_u64(&l->updated_at_ms);
    case 9: return d.read_u64(&l->version);
    case 10: return opt_u64(&l->expires_at_ms);
    case 11: return opt_string(&l->superseded_by);
    case 12: return opt_u64(&l->superseded_at_ms);
    case 13: return d.read_u64(&l->valid_at_ms);
    case 14: return opt_u64(&l->invalid_at_ms);
    case 15: return d.read_confidence_class(&l->confidence_class);
    case 16: return d.read_f32(&l->confidence);
    case 17: return opt_u64(&l->last_validated_at_ms);
    case 18: return d.read_string_list(&l->derived_from);
    case 19: return opt_u64(&l->quarantined_at_ms);
    case 20: return opt_string(&l->quarantine_reason);
    case 21: return opt_string(&l->quarantined_by);
    case 22: return opt_u64(&l->quarantine_review_due_ms);
  }
  return false;
}

}  // namespace

// Takes the record by value and moves its strings and containers out, so a caller that moves its
// record in avoids copying them. The node id is not carried over, because into_import_record
// derives it again from namespace and key.
MemoryExportLine MemoryExportLine::from_record(MemoryRecord r) {
  MemoryExportLine l;
  l.schema_version = kExportSchemaVersion;
  l.ns = std::move(r.ns);
  l.key = std::move(r.key);
  l.payload = std::move(r.payload);
  l.metadata = std::move(r.metadata);
  l.vector = std::move(r.vector);
  l.sparse_vector = std::move(r.sparse_vector);
  l.created_at_ms = r.created_at_ms;
  l.updated_at_ms = r.updated_at_ms;
  l.version = r.version;
  l.expires_at_ms = r.expires_at_ms;
  l.superseded_by = std::move(r.superseded_by);
  l.superseded_at_ms = r.superseded_at_ms;
  l.valid_at_ms = r.valid_at_ms;
  l.invalid_at_ms = r.invalid_at_ms;
  l.confidence_class = r.confidence_class;
  l.confidence = r.confidence;
  l.last_validated_at_ms = r.last_validated_at_ms;
  l.derived_from = std::move(r.derived_from);
  l.quarantined_at_ms = r.quarantined_at_ms;
  l.quarantine_reason = std::move(r.quarantine_reason);
  l.quarantined_by = std::move(r.quarantined_by);
  l.quarantine_review_due_ms = r.quarantine_review_due_ms;
  return l;
}

// Appends one object without a line break and leaves earlier content of the buffer alone. Every
// member is written, with null for an absent one. The commas are part of the key literals, so a
// new member must bring its own.
void MemoryExportLine::append_json(std::string* out) const {
  out->append("{\"schema_version\":");
  append_u64(schema_version, out);
  out->append(",\"namespace\":");
  append_json_string(out, ns);
  out->append(",\"key\":");
  append_json_string(out, key);
  out->append(",\"payload\":");
  append_json_string(out, payload);
  out->append(",\"metadata\":{");
  bool first = true;
  for (const auto& [name, value] : metadata) {
    if (!first) out->push_back(',');
    first = false;
    append_json_string(out, name);
    out->push_back(':');
    append_field_value(value, out);
  }
  out->append("},\"vector\":");
  // An empty vector is written as [] and an absent one as null, which keeps the two apart.
  if (vector) {
    append_list(*vector, out, [out](float x) { append_f32(x, out); });
  } else {
    out->append("null");
  }
  out->append(",\"sparse_vector\":");
  if (sparse_vector) {
    out->push_back('{');
    bool first_dim = true;
    for (const auto& [dim, weight] : *sparse_vector) {
      if (!first_dim) out->push_back(',');
      first_dim = false;
      // JSON member names must be strings, so dimension 7 becomes the name "7".
      out->push_back('"');
      append_u64(dim, out);
      out->append("\":");
      append_f32(weight, out);
    }
    out->push_back('}');
  } else {
    out->append("null");
  }
  out->append(",\"created_at_ms\":");
  append_u64(created_at_ms, out);
  out->append(",\"updated_at_ms\":");
  append_u64(updated_at_ms, out);
  out->append(",\"version\":");
  append_u64(version, out);
  out->append(",\"expires_at_ms\":");
  append_opt_u64(expires_at_ms, out);
  out->append(",\"superseded_by\":");
  append_opt_string(superseded_by, out);
  out->append(",\"superseded_at_ms\":");
  append_opt_u64(superseded_at_ms, out);
  out->append(",\"valid_at_ms\":");
  append_u64(valid_at_ms, out);
  out->append(",\"invalid_at_ms\":");
  append_opt_u64(invalid_at_ms, out);
  out->append(",\"confidence_class\":\"");
  // Goes between the quotes unescaped, so a class text must hold no character that JSON escapes.
  out->append(confidence_class_text(confidence_class));
  out->append("\",\"confidence\":");
  append_f32(confidence, out);
  out->append(",\"last_validated_at_ms\":");
  append_opt_u64(last_validated_at_ms, out);
  out->append(",\"derived_from\":");
  append_list(derived_from, out, [out](const std::string& s) { append_json_string(out, s); });
  out->append(",\"quarantined_at_ms\":");
  append_opt_u64(quarantined_at_ms, out);
  out->append(",\"quarantine_reason\":");
  append_opt_string(quarantine_reason, out);
  out->append(",\"quarantined_by\":");
  append_opt_string(quarantined_by, out);
  out->append(",\"quarantine_review_due_ms\":");
  append_opt_u64(quarantine_review_due_ms, out);
  out->push_back('}');
}

// Reads one value and does not call finish(), so a caller that wants the whole input consumed must
// do that itself, as read_json_line does.
ZolvaResult<MemoryExportLine> MemoryExportLine::deserialize_json(JsonDeserializer& d) {
  MemoryExportLine l;  // absent members keep these defaults
  if (!read_json_struct(d, kLineShape, [&](size_t i) { return read_line_field(d, i, &l); })) {
    return make_unexpected(d.error());
  }
  return l;
}

ZolvaResult<MemoryExportLine> MemoryExportLine::read_json_line(std::string_view line) {
  JsonDeserializer d(line);
  ZV_ASSIGN_OR_RETURN(MemoryExportLine l, deserialize_json(d));
  if (!d.finish()) return make_unexpected(d.error());
  return l;
}

// Consumes the line. Some members are moved out before the last checks, so the line must not be
// used again even when an error is returned.
ZolvaResult<MemoryRecord> MemoryExportLine::into_import_record() && {
  if (schema_version < kImportMinSchemaVersion || schema_version > kImportMaxSchemaVersion) {
    return make_unexpected(ZolvaError::validation(
        "schema_version", "unsupported memory export schema_version " +
                              std::to_string(schema_version) + "; supported: " +
                              std::to_string(kImportMinSchemaVersion) +
                              "..=" + std::to_string(kImportMaxSchemaVersion)));
  }
  MemoryRecord r;
  // Zero stands for no start of validity: with created_at_ms 1000, a value of 0 becomes 1000 while
  // 1500 stays.
  r.valid_at_ms = valid_at_ms == 0 ? created_at_ms : valid_at_ms;
  // For version 1 the confidence, provenance and quarantine members are ignored even if the line
  // holds them, and the record keeps its defaults. A version 1 line with a successor and
  // superseded_at_ms 5000 gets invalid_at_ms 5000; if that time is absent, the end stays open.
  if (schema_version >= 2) {
    r.confidence_class = confidence_class;
    r.confidence = confidence;
    r.derived_from = std::move(derived_from);
    r.invalid_at_ms = invalid_at_ms;
    r.last_validated_at_ms = last_validated_at_ms;
    r.quarantined_at_ms = quarantined_at_ms;
    r.quarantine_reason = std::move(quarantine_reason);
    r.quarantined_by = std::move(quarantined_by);
    r.quarantine_review_due_ms = quarantine_review_due_ms;
  } else if (superseded_by) {
    // Version 1 lines had no validity end: a successor closed the record.
    r.invalid_at_ms = superseded_at_ms;
  }
  // Runs on the record, not the line, so it judges the values that will be kept, which for version
  // 1 are the defaults.
  ZV_TRY(validate_provenance(r.confidence_class, r.derived_from.size(), r.confidence));
  // Compares with the start settled above, including the fallback to the creation time. Equal
  // times pass: 1000 to 1000 is accepted, while an end of 999 is refused.
  if (r.invalid_at_ms && *r.invalid_at_ms < r.valid_at_ms) {
    return make_unexpected(ZolvaError::validation(
        "invalid_at_ms", "valid_at_ms (" + std::to_string(r.valid_at_ms) +
                             ") must be <= invalid_at_ms (" + std::to_string(*r.invalid_at_ms) +
                             ")"));
  }
  // Must come before the two moves below, which would leave namespace and key with unspecified
  // content and so give a wrong id.
  r.node_id = record_node_id(ns, key);
  r.ns = std::move(ns);
  r.key = std::move(key);
  r.payload = std::move(payload);
  r.metadata = std::move(metadata);
  r.vector = std::move(vector);
  r.sparse_vector = std::move(sparse_vector);
  r.created_at_ms = created_at_ms;
  r.updated_at_ms = updated_at_ms;
  r.version = version;
  r.expires_at_ms = expires_at_ms;
  r.superseded_by = std::move(superseded_by);
  r.superseded_at_ms = superseded_at_ms;
  return r;
}

}  // namespace zv
