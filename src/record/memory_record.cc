#include "src/record/memory_record.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <tuple>
#include <type_traits>

#include "platform/log.h"
#include "platform/short_bytes.h"
#include "src/record/binary_form.h"
#include "src/record/json_reader.h"
#include "src/record/node_codec.h"
#include "src/record/record_gist.h"

namespace zv {
namespace {

// Writes a NodeId as decimal text without sign or leading zeros.
void put_decimal_id(BinaryWriter& w, NodeId id) { w.str(node_id_to_string(id)); }

template <class T, class Fn>
void put_option(BinaryWriter& w, const std::optional<T>& v, Fn&& put) {
  w.option(v.has_value());
  if (v) put(*v);
}

FieldValue time_value(uint64_t v) { return FieldValue::integer(static_cast<int64_t>(v)); }


std::vector<double> sparse_list(const SparseVector& s) {
  std::vector<double> out;
  out.reserve(2 * s.size());
  for (const auto& [dim, weight] : s) {
    out.push_back(static_cast<double>(dim));
    out.push_back(static_cast<double>(weight));
  }
  return out;
}

std::string id_text(NodeId id) { return node_id_to_string(id); }

}  // namespace

std::string MemoryRecord::encode_binary() const {
  std::string out;
  // Room for everything but the metadata values and sparse pairs, whose
  // sizes would cost a pass to learn: one allocation for most records.
  out.reserve(ns.size() + key.size() + payload.size() + (vector ? vector->size() * 4 : 0) +
              32 * metadata.size() + 96);
  BinaryWriter w(&out);
  w.str(ns);
  w.str(key);
  w.str(payload);
  encode_field_map(w, metadata);
  w.varint(created_at_ms);
  w.varint(updated_at_ms);
  w.varint(version);
  put_decimal_id(w, node_id);
  put_option(w, vector, [&](const std::vector<float>& v) {
    w.varint(v.size());
    w.f32s(v);
  });
  put_option(w, sparse_vector, [&](const SparseVector& s) {
    w.varint(s.size());
    for (const auto& [dim, weight] : s) {
      w.varint(dim);
      w.f32(weight);
    }
  });
  auto put_u64 = [&](uint64_t v) { w.varint(v); };
  auto put_str = [&](const std::string& s) { w.str(s); };
  put_option(w, expires_at_ms, put_u64);
  put_option(w, superseded_by, put_str);
  put_option(w, superseded_at_ms, put_u64);
  w.varint(valid_at_ms);
  put_option(w, invalid_at_ms, put_u64);
  w.varint(static_cast<uint32_t>(confidence_class));
  w.f32(confidence);
  put_option(w, last_validated_at_ms, put_u64);
  w.varint(derived_from.size());
  for (const auto& parent : derived_from) w.str(parent);
  put_option(w, quarantined_at_ms, put_u64);
  put_option(w, quarantine_reason, put_str);
  put_option(w, quarantined_by, put_str);
  put_option(w, quarantine_review_due_ms, put_u64);
  return out;
}

EngineNode MemoryRecord::into_node() const {
  EngineNode node = EngineNode::create(node_id);
  FieldMap& f = node.fields;
  auto put = [&f](std::string_view name, FieldValue v) {
    f.insert_or_assign(std::string(name), std::move(v));
  };
  put(kZolvaNamespace, FieldValue::string(ns));
  put(kZolvaKey, FieldValue::string(key));
  put(kZolvaPayload, FieldValue::string(payload));
  put(kZolvaCreatedAt, time_value(created_at_ms));
  put(kZolvaUpdatedAt, time_value(updated_at_ms));
  put(kZolvaVersion, time_value(version));
  if (expires_at_ms) put(kZolvaExpiresAt, time_value(*expires_at_ms));
  if (superseded_by) put(kZolvaSupersededBy, FieldValue::string(*superseded_by));
  if (superseded_at_ms) put(kZolvaSupersededAt, time_value(*superseded_at_ms));
  put(kZolvaValidAt, time_value(valid_at_ms));
  if (invalid_at_ms) put(kZolvaInvalidAt, time_value(*invalid_at_ms));
  put(kZolvaConfidenceClass, FieldValue::string(std::string(confidence_class_text(confidence_class))));
  if (last_validated_at_ms) put(kZolvaLastValidatedAt, time_value(*last_validated_at_ms));
  if (!derived_from.empty()) put(kZolvaDerivedFrom, FieldValue::list_string(derived_from));
  if (quarantined_at_ms) put(kZolvaQuarantinedAt, time_value(*quarantined_at_ms));
  if (quarantine_reason) put(kZolvaQuarantineReason, FieldValue::string(*quarantine_reason));
  if (quarantined_by) put(kZolvaQuarantinedBy, FieldValue::string(*quarantined_by));
  if (quarantine_review_due_ms) put(kZolvaQuarantineReviewDue, time_value(*quarantine_review_due_ms));
  node.confidence_score = confidence;
  // User metadata after the reserved fields: a same-named entry replaces one.
  for (const auto& [name, value] : metadata) f.insert_or_assign(name, value);
  if (vector && !vector->empty()) {
    node.vector = VectorRepr::f32(*vector);
    node.flags |= kNodeFlagHasVector;
  }
  // Last of all, so that the record's own sparse vector wins over a user
  // entry of the same name.
  if (sparse_vector) put(kZolvaSparseVector, FieldValue::list_float(sparse_list(*sparse_vector)));
  return node;
}

namespace {

// The index of a reserved name in kReservedFieldNames (the size for any
// other name).
constexpr size_t reserved_slot(std::string_view name) {
  size_t i = 0;
  while (i < kReservedFieldNames.size() && kReservedFieldNames[i] != name) ++i;
  return i;
}

// The reserved fields of a record's stored form, one slot per reserved
// name. `Value` is const to copy from, mutable to take from.
template <class Value>
class ReservedFields {
 public:
  using Slots = std::array<Value*, kReservedFieldNames.size()>;

  explicit ReservedFields(const Slots& slots) : slots_(slots) {}

  // Found in one walk over the names with the reserved prefix (neighbours in
  // the sorted map) instead of a lookup per field.
  template <class Fields>
  static ReservedFields of_map(Fields& fields) {
    Slots slots{};
    for (auto it = fields.lower_bound(kReservedPrefix);
         it != fields.end() && std::string_view(it->first).starts_with(kReservedPrefix); ++it) {
      const size_t slot = reserved_slot(it->first);
      if (slot < slots.size()) slots[slot] = &it->second;
    }
    return ReservedFields(slots);
  }

  // The field of a reserved name, or null when the node lacks it.
  template <const std::string_view& Name>
  Value* at() const {
    constexpr size_t kSlot = reserved_slot(Name);
    static_assert(kSlot < kReservedFieldNames.size(), "not a reserved name");
    return slots_[kSlot];
  }

  // A String field's text: a copy, or the text itself from a mutable map.
  template <const std::string_view& Name>
  std::optional<std::string> text() const {
    Value* field = at<Name>();
    if (field == nullptr) return std::nullopt;
    auto* s = field->if_string();
    if (s == nullptr) return std::nullopt;
    if constexpr (std::is_const_v<Value>) {
      return *s;
    } else {
      return std::move(*s);
    }
  }

  // An Int field of at least 0, as u64.
  template <const std::string_view& Name>
  std::optional<uint64_t> time() const {
    return reserved_time(at<Name>());
  }

  template <const std::string_view& Name>
  bool has() const {
    return at<Name>() != nullptr;
  }

  // A String field's text, borrowed from the field.
  template <const std::string_view& Name>
  std::optional<std::string_view> text_view() const {
    Value* field = at<Name>();
    const std::string* s = field != nullptr ? field->if_string() : nullptr;
    if (s == nullptr) return std::nullopt;
    return std::string_view(*s);
  }

  // The field whole (null when missing): a mutable one may be taken from.
  template <const std::string_view& Name>
  Value* value() const {
    return at<Name>();
  }

 private:
  Slots slots_{};
};

// The record of a live node with fields, built in `out` (left empty when
// there is none): its reserved fields in `reserved`, its metadata entries
// added by `take_metadata(r.metadata)` (in name order), its confidence score
// and vector as the node holds them (the f32 values of a vector passed as an
// rvalue are taken over, any other's copied).
template <class Reserved, class Vector, class TakeMetadata>
void record_of_fields(std::optional<MemoryRecord>& out, const Reserved& reserved, NodeId id,
                      float confidence_score, Vector&& vector, bool exclude_expired,
                      TakeMetadata&& take_metadata) {
  out.reset();
  auto ns_v = reserved.template text<kZolvaNamespace>();
  auto key_v = reserved.template text<kZolvaKey>();
  auto payload_v = reserved.template text<kZolvaPayload>();
  if (!ns_v || !key_v || !payload_v) return;
  auto created = reserved.template time<kZolvaCreatedAt>();
  auto updated = reserved.template time<kZolvaUpdatedAt>();
  auto version = reserved.template time<kZolvaVersion>();
  if (!created || !updated || !version) return;
  MemoryRecord& r = out.emplace();
  r.ns = std::move(*ns_v);
  r.key = std::move(*key_v);
  r.payload = std::move(*payload_v);
  r.created_at_ms = *created;
  r.updated_at_ms = *updated;
  r.version = *version;
  r.expires_at_ms = reserved.template time<kZolvaExpiresAt>();
  r.superseded_by = reserved.template text<kZolvaSupersededBy>();
  r.superseded_at_ms = reserved.template time<kZolvaSupersededAt>();
  const bool has_valid_field = reserved.template has<kZolvaValidAt>();
  const std::optional<uint64_t> valid = reserved.template time<kZolvaValidAt>();
  r.valid_at_ms = valid && *valid > 0 ? *valid : r.created_at_ms;
  r.invalid_at_ms = reserved.template time<kZolvaInvalidAt>();
  r.confidence = has_valid_field ? confidence_score : 1.0f;
  if (const std::optional<std::string_view> cls_text =
          reserved.template text_view<kZolvaConfidenceClass>()) {
    if (auto cls = parse_confidence_class(*cls_text)) {
      r.confidence_class = *cls;
    } else {
      ZV_WARN(kLogTargetRecord, kWarnUnknownClass, {"node_id", id_text(id)},
              {"value", std::string(*cls_text)});
    }
  }
  if (auto* derived = reserved.template value<kZolvaDerivedFrom>()) {
    if (auto* parents = derived->if_list_string()) {
      if constexpr (std::is_const_v<std::remove_pointer_t<decltype(derived)>>) {
        r.derived_from = *parents;
      } else {
        r.derived_from = std::move(*parents);
      }
    }
  }
  r.last_validated_at_ms = reserved.template time<kZolvaLastValidatedAt>();
  r.quarantined_at_ms = reserved.template time<kZolvaQuarantinedAt>();
  r.quarantine_reason = reserved.template text<kZolvaQuarantineReason>();
  r.quarantined_by = reserved.template text<kZolvaQuarantinedBy>();
  r.quarantine_review_due_ms = reserved.template time<kZolvaQuarantineReviewDue>();

  if (exclude_expired && r.expires_at_ms && *r.expires_at_ms != 0 &&
      record_now_ms() > *r.expires_at_ms) {
    out.reset();
    return;
  }

  if (const auto* sparse = reserved.template value<kZolvaSparseVector>()) {
    if (const auto* pairs = sparse->if_list_float()) {
      r.sparse_vector = decode_sparse_pairs(*pairs);
      if (!r.sparse_vector)
        ZV_WARN(kLogTargetRecord, kWarnBadSparsePairs, {"node_id", id_text(id)});
    } else if (const auto* text = sparse->if_string()) {
      ZolvaResult<std::optional<SparseVector>> parsed = parse_sparse_vector_json(*text);
      if (parsed.ok()) {
        r.sparse_vector = std::move(*parsed);
      } else {
        ZV_WARN(kLogTargetRecord, kWarnBadSparseText, {"node_id", id_text(id)},
                {"error", parsed.error().message()});
      }
    }
  }

  take_metadata(r.metadata);

  if constexpr (std::is_rvalue_reference_v<Vector&&>) {
    r.vector = std::move(vector).take_f32();
  } else if (const auto* v = vector.as_f32()) {
    r.vector = *v;
  }
  r.node_id = id;
}

// The body of both from_node overloads: a const node is copied from, a
// mutable one taken apart (its metadata entries move over whole).
template <class Node>
std::optional<MemoryRecord> record_of_node(Node& node, bool exclude_expired) {
  if (!node.is_live() || node.fields.empty()) return std::nullopt;
  auto& f = node.fields;
  using Value = std::conditional_t<std::is_const_v<Node>, const FieldValue, FieldValue>;
  const auto reserved = ReservedFields<Value>::of_map(f);
  // Built in the value returned, which every return names: the record is
  // not moved into an optional on its way out.
  std::optional<MemoryRecord> out;
  record_of_fields(out, reserved, node.id, node.confidence_score, node.vector, exclude_expired,
                   [&](FieldMap& metadata) {
                     if constexpr (std::is_const_v<Node>) {
                       for (const auto& [name, value] : f) {
                         if (!is_reserved_field_name(name))
                           metadata.emplace_hint(metadata.end(), name, value);
                       }
                     } else {
                       for (auto it = f.begin(); it != f.end();) {
                         auto next = std::next(it);
                         if (!is_reserved_field_name(it->first))
                           metadata.insert(metadata.end(), f.extract(it));
                         it = next;
                       }
                     }
                   });
  return out;
}

// A scanned entry's value, into `out`; a text is taken as the scan checked
// it, not checked again. False only if the entry does not decode (a scan
// passed it). The kind's tag is read once: a text or a scalar (most entries)
// is taken here, any other kind through the whole decoder.
bool entry_value_into(const FieldEntryView& entry, FieldValue& out) {
  BinaryReader r(entry.value);
  if (BinResult<uint32_t> tag = r.varint_u32(); tag.ok()) {
    if (*tag == static_cast<uint32_t>(FieldKind::kString)) {
      if (auto text = r.bytes(); text.ok()) {
        out = FieldValue::string(std::string(*text));
        return true;
      }
    } else if (*tag == static_cast<uint32_t>(FieldKind::kInt)) {
      if (auto x = r.zigzag(); x.ok()) {
        out = FieldValue::integer(*x);
        return true;
      }
    } else if (*tag == static_cast<uint32_t>(FieldKind::kFloat)) {
      if (auto x = r.f64(); x.ok()) {
        out = FieldValue::floating(*x);
        return true;
      }
    } else if (*tag == static_cast<uint32_t>(FieldKind::kBool)) {
      if (auto b = r.boolean(); b.ok()) {
        out = FieldValue::boolean(*b);
        return true;
      }
    }
  }
  ZolvaResult<FieldValue> value = decode_field_entry(entry);
  if (!value.ok()) return false;
  out = std::move(*value);
  return true;
}

// The same as a value of its own; none when it does not decode.
std::optional<FieldValue> entry_value(const FieldEntryView& entry) {
  std::optional<FieldValue> out(std::in_place);
  if (!entry_value_into(entry, *out)) out.reset();
  return out;
}

// The reserved entries of a node read as its stored bytes, with the
// accessors record_of_fields asks of ReservedFields: texts and times are
// read in place from the entry, so a record copies each text once (into its
// own field) instead of through a FieldValue first. Only the two fields a
// record keeps as structured values (derived_from, the sparse vector) are
// decoded whole. One record build's.
class StoredReservedFields {
 public:
  // Takes the entry of reserved slot `slot`; false when it does not decode
  // (the record then makes none, as a decoded node would make none).
  bool put(size_t slot, const FieldEntryView& entry) {
    Slot& s = slots_[slot];
    if (slot == kDerivedSlot || slot == kSparseSlot) {
      std::optional<FieldValue> v = entry_value(entry);
      if (!v) return false;
      whole_[slot == kDerivedSlot ? 0 : 1] = std::move(*v);
      s.kind = Kind::kWhole;
      return true;
    }
    // The kind's tag leads the value, a varint: a first byte below 0x80 is
    // the whole tag, and only the reader of that kind is asked. A longer
    // tag (which no encoder writes) is tried by both.
    const int first = entry.value.empty() ? -1 : static_cast<uint8_t>(entry.value[0]);
    const bool one_byte = first >= 0 && first < 0x80;
    if (!one_byte || first == static_cast<int>(FieldKind::kString)) {
      if (std::optional<std::string_view> text = field_entry_text(entry)) {
        s.kind = Kind::kText;
        s.text = *text;
        return true;
      }
    }
    if (!one_byte || first == static_cast<int>(FieldKind::kInt)) {
      if (std::optional<int64_t> x = field_entry_int(entry)) {
        s.kind = Kind::kInt;
        s.integer = *x;
        return true;
      }
    }
    // Another kind: read as absent, but only once it is known to decode.
    if (!decode_field_entry(entry).ok()) return false;
    s.kind = Kind::kOther;
    return true;
  }

  template <const std::string_view& Name>
  bool has() const {
    return slot<Name>().kind != Kind::kNone;
  }
  template <const std::string_view& Name>
  std::optional<std::string_view> text_view() const {
    const Slot& s = slot<Name>();
    if (s.kind != Kind::kText) return std::nullopt;
    return s.text;
  }
  template <const std::string_view& Name>
  std::optional<std::string> text() const {
    const Slot& s = slot<Name>();
    if (s.kind != Kind::kText) return std::nullopt;
    return std::string(s.text);
  }
  // An Int of at least 0, as reserved_time reads it.
  template <const std::string_view& Name>
  std::optional<uint64_t> time() const {
    const Slot& s = slot<Name>();
    if (s.kind != Kind::kInt || s.integer < 0) return std::nullopt;
    return static_cast<uint64_t>(s.integer);
  }
  // The decoded value of derived_from or the sparse vector; null when absent.
  template <const std::string_view& Name>
  FieldValue* value() const {
    constexpr size_t kSlot = reserved_slot(Name);
    static_assert(kSlot == kDerivedSlot || kSlot == kSparseSlot, "decoded whole only for these");
    if (slots_[kSlot].kind != Kind::kWhole) return nullptr;
    return &whole_[kSlot == kDerivedSlot ? 0 : 1];
  }

 private:
  enum class Kind : uint8_t { kNone, kText, kInt, kWhole, kOther };
  struct Slot {
    Kind kind = Kind::kNone;
    int64_t integer = 0;
    std::string_view text;
  };
  static constexpr size_t kDerivedSlot = reserved_slot(kZolvaDerivedFrom);
  static constexpr size_t kSparseSlot = reserved_slot(kZolvaSparseVector);

  template <const std::string_view& Name>
  const Slot& slot() const {
    constexpr size_t kSlot = reserved_slot(Name);
    static_assert(kSlot < kReservedFieldNames.size(), "not a reserved name");
    return slots_[kSlot];
  }

  std::array<Slot, kReservedFieldNames.size()> slots_{};
  // Taken from by record_of_fields (a parents list moves over whole).
  mutable std::array<FieldValue, 2> whole_;
};

// Whether the entries' names ascend strictly: each name is then the map
// entry decoding would give it, and the metadata can be built in order.
bool names_ascend(std::span<const FieldEntryView> fields) {
  for (size_t i = 1; i < fields.size(); ++i) {
    if (compare_short(fields[i - 1].name, fields[i].name) >= 0) return false;
  }
  return true;
}

}  // namespace

bool is_reserved_field_name(std::string_view name) {
  return name.starts_with(kReservedPrefix) && reserved_slot(name) < kReservedFieldNames.size();
}

std::optional<uint64_t> reserved_time(const FieldValue* field) {
  if (field == nullptr) return std::nullopt;
  const int64_t* v = field->if_int();
  if (v == nullptr || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<MemoryRecord> MemoryRecord::from_node(const EngineNode& node, bool exclude_expired) {
  return record_of_node(node, exclude_expired);
}

std::optional<MemoryRecord> MemoryRecord::from_node(EngineNode&& node, bool exclude_expired) {
  return record_of_node(node, exclude_expired);
}

namespace {

// The body of the from_stored overloads, built in `out`: an rvalue vector's
// f32 values are taken over, any other's copied.
template <class Vector>
void stored_record(std::optional<MemoryRecord>& out, std::span<const FieldEntryView> fields,
                   NodeId id, uint32_t flags, float confidence_score, Vector&& vector,
                   bool exclude_expired) {
  out.reset();
  if ((flags & kNodeLiveMask) != kNodeFlagAlive || fields.empty()) return;
  if (!names_ascend(fields)) {
    // Names out of order or repeated (no encoder writes them so): the node
    // decoding would build, then its record.
    EngineNode node;
    node.id = id;
    node.flags = flags;
    node.confidence_score = confidence_score;
    node.vector = std::forward<Vector>(vector);
    for (const FieldEntryView& entry : fields) {
      std::optional<FieldValue> value = entry_value(entry);
      if (!value) return;
      node.fields.insert_or_assign(std::string(entry.name), std::move(*value));
    }
    out = MemoryRecord::from_node(std::move(node), exclude_expired);
    return;
  }
  // One walk: a reserved entry's value goes to its slot, any other entry's
  // into the metadata, built in name order.
  StoredReservedFields reserved;
  FieldMap metadata;
  for (const FieldEntryView& entry : fields) {
    // A name's slot by equality, which most names fail on their length:
    // cheaper than ordering every name against the sorted reserved names.
    if (entry.name.starts_with(kReservedPrefix)) {
      if (const size_t slot = reserved_slot(entry.name); slot < kReservedFieldNames.size()) {
        if (!reserved.put(slot, entry)) return;
        continue;
      }
    }
    // Decoded where the map keeps it: the names ascend, so the entry goes
    // last; a value that does not decode leaves no record, the map with it.
    auto at = metadata.emplace_hint(metadata.end(), std::piecewise_construct,
                                    std::forward_as_tuple(entry.name), std::forward_as_tuple());
    if (!entry_value_into(entry, at->second)) return;
  }
  record_of_fields(out, reserved, id, confidence_score, std::forward<Vector>(vector),
                   exclude_expired, [&](FieldMap& kept) { kept.swap(metadata); });
}

}  // namespace

std::optional<MemoryRecord> MemoryRecord::from_stored(std::span<const FieldEntryView> fields,
                                                      NodeId id, uint32_t flags,
                                                      float confidence_score,
                                                      const VectorRepr& vector,
                                                      bool exclude_expired) {
  std::optional<MemoryRecord> out;
  stored_record(out, fields, id, flags, confidence_score, vector, exclude_expired);
  return out;
}

std::optional<MemoryRecord> MemoryRecord::from_stored(std::span<const FieldEntryView> fields,
                                                      NodeId id, uint32_t flags,
                                                      float confidence_score, VectorRepr&& vector,
                                                      bool exclude_expired) {
  std::optional<MemoryRecord> out;
  stored_record(out, fields, id, flags, confidence_score, std::move(vector), exclude_expired);
  return out;
}

void MemoryRecord::from_stored_into(std::optional<MemoryRecord>& out,
                                    std::span<const FieldEntryView> fields, NodeId id,
                                    uint32_t flags, float confidence_score, VectorRepr&& vector,
                                    bool exclude_expired) {
  stored_record(out, fields, id, flags, confidence_score, std::move(vector), exclude_expired);
}

GistOutcome stored_record_gist(std::span<const FieldEntryView> fields, uint32_t flags,
                               StoredRecordGist* out) {
  if ((flags & kNodeLiveMask) != kNodeFlagAlive || fields.empty()) return GistOutcome::kNoRecord;
  if (!names_ascend(fields)) return GistOutcome::kBuild;
  constexpr size_t kDerivedSlot = reserved_slot(kZolvaDerivedFrom);
  constexpr size_t kSparseSlot = reserved_slot(kZolvaSparseVector);
  // Every entry of a scanned value decodes, so only the reserved entries
  // this gist reads are looked at; the parents list is left undecoded.
  StoredReservedFields reserved;
  for (const FieldEntryView& entry : fields) {
    if (!entry.name.starts_with(kReservedPrefix)) continue;
    const size_t slot = reserved_slot(entry.name);
    if (slot == kSparseSlot) return GistOutcome::kBuild;
    if (slot >= kReservedFieldNames.size() || slot == kDerivedSlot) continue;
    if (!reserved.put(slot, entry)) return GistOutcome::kNoRecord;
  }
  const auto ns = reserved.text_view<kZolvaNamespace>();
  const auto key = reserved.text_view<kZolvaKey>();
  const auto payload = reserved.text_view<kZolvaPayload>();
  if (!ns || !key || !payload) return GistOutcome::kNoRecord;
  if (!reserved.time<kZolvaCreatedAt>() || !reserved.time<kZolvaUpdatedAt>() ||
      !reserved.time<kZolvaVersion>())
    return GistOutcome::kNoRecord;
  if (const auto cls = reserved.text_view<kZolvaConfidenceClass>(); cls && !parse_confidence_class(*cls))
    return GistOutcome::kBuild;
  out->ns = *ns;
  out->key = *key;
  out->payload = *payload;
  out->expires_at_ms = reserved.time<kZolvaExpiresAt>();
  return GistOutcome::kRecord;
}

std::optional<std::string> metadata_string(const FieldMap& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  if (const std::string* s = it->second.if_string()) return *s;
  return std::nullopt;
}

std::optional<std::vector<float>> nonzero_vector(std::optional<std::vector<float>> v) {
  if (!v) return std::nullopt;
  for (float x : *v) {
    if (x != 0.0f) return v;  // NaN != 0 too
  }
  return std::nullopt;
}

}  // namespace zv
