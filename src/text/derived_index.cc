/*
 * Turns a record into the keys of its namespace and payload index entries and keeps the stored
 * entry counts in step with them. The payload keys of a record's operations, as a BatchOp list or
 * packed into a batch, and of its counts come from one walk over the metadata, so a delete
 * rebuilds the bytes its put wrote when given the same record. The counts of distinct payload keys
 * become moves, which are folded in order into the state read from the backend and written back.
 */
#include "src/text/derived_index.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/clock.h"
#include "src/record/binary_form.h"
#include "src/record/node_key.h"
#include "src/text/index_codec_error.h"
#include "src/text/state_record.h"
#include "src/text/text_stats.h"

namespace zv::text {

namespace {

// Nanoseconds are cut to microseconds, so times that differ by less share one text: 123456789 ns
// gives .123456. Years outside 0 to 9999 carry a sign and their magnitude, so -5 becomes "-0005"
// and 12345 becomes "+12345".
void append_date_time_text(std::string* out, const DateTime& t) {
  const DateTime::Civil c = t.civil();
  char buf[64];
  const char* sign = "";
  int64_t year = c.year;
  if (year < 0 || year > 9999) {
    sign = year < 0 ? "-" : "+";
    year = year < 0 ? -year : year;
  }
  const int n = std::snprintf(buf, sizeof(buf), "d:%s%04" PRId64 "-%02u-%02uT%02u:%02u:%02u.%06uZ", sign,
                              year, c.month, c.day, c.hour, c.minute, c.second, c.nanos / 1000);
  out->append(buf, static_cast<size_t>(n));
}

// The type prefix keeps values of different kinds apart: the string "1" gives "s:1", the integer 1
// gives "i:1".
void append_string_text(std::string* out, std::string_view s) {
  out->append("s:");
  out->append(s);
}

// The longest int64 text is 20 characters, which with the prefix fits the 24 bytes. The text
// serves equality, not ranges: "i:10" sorts before "i:9".
void append_int_text(std::string* out, int64_t v) {
  char buf[24] = {'i', ':'};
  const auto end = std::to_chars(buf + 2, buf + sizeof(buf), v).ptr;
  out->append(buf, static_cast<size_t>(end - buf));
}

// "f:" and the 16 lowercase hex digits of the bits.
void append_float_text(std::string* out, double d) {
  // The key follows the bit pattern, not numeric equality: 0.0 and -0.0 get different texts, and
  // 1.0 gives "f:3ff0000000000000".
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  char buf[18] = {'f', ':'};
  // Fills from the right, lowest four bits first, so leading zeros stay and the text is 18
  // characters long for any double.
  for (int i = 17; i >= 2; --i, bits >>= 4) buf[i] = "0123456789abcdef"[bits & 0xF];
  out->append(buf, sizeof(buf));
}

void append_bool_text(std::string* out, bool b) { out->append(b ? "b:1" : "b:0"); }

// The value text of a scalar appended to *out; a list fails.
ZolvaStatus append_scalar_text(std::string* out, const FieldValue& value) {
  switch (value.kind()) {
    case FieldKind::kString: append_string_text(out, *value.if_string()); return {};
    case FieldKind::kInt: append_int_text(out, *value.if_int()); return {};
    case FieldKind::kFloat: append_float_text(out, *value.if_float()); return {};
    case FieldKind::kBool: append_bool_text(out, *value.if_bool()); return {};
    case FieldKind::kDateTime: append_date_time_text(out, *value.if_date_time()); return {};
    case FieldKind::kNull: out->append("n:"); return {};
    default:
      return make_unexpected(
          ZolvaError::validation("value", "Cannot encode list value as scalar index key"));
  }
}

// Calls emit(text) for each of value.index_scalars() in order, text(out)
// appending that scalar's value text to *out, without a copy of any scalar.
template <class Emit>
ZolvaStatus for_each_scalar_text(const FieldValue& value, Emit&& emit) {
  // Wraps each element in a callable, so that emit chooses when and where the text is written. The
  // first error from emit ends the list.
  auto each = [&](const auto& list, auto append) -> ZolvaStatus {
    for (const auto& x : list) {
      ZV_TRY(emit([&](std::string* out) -> ZolvaStatus {
        append(out, x);
        return {};
      }));
    }
    return {};
  };
  switch (value.kind()) {
    case FieldKind::kListString: return each(*value.if_list_string(), append_string_text);
    case FieldKind::kListInt: return each(*value.if_list_int(), append_int_text);
    case FieldKind::kListFloat: return each(*value.if_list_float(), append_float_text);
    case FieldKind::kListBool: return each(*value.if_list_bool(), append_bool_text);
    case FieldKind::kListDateTime: return each(*value.if_list_date_time(), append_date_time_text);
    default:
      // A scalar, null included, calls emit once, while an empty list never calls it and so gives
      // no payload entry.
      return emit([&](std::string* out) { return append_scalar_text(out, value); });
  }
}

// Appends each payload-index key of the record to *out in turn, in field
// order then list order (repeats included), and calls done(where it began);
// a key over the limit is taken back off *out and counted in *skipped.
template <class Done>
ZolvaStatus append_payload_keys(const MemoryRecord& r, std::string* out, uint64_t* skipped, Done&& done) {
  // Named, not bound: clang 14 cannot capture a structured binding.
  for (const auto& entry : r.metadata) {
    const auto& field = entry.first;
    ZV_TRY(for_each_scalar_text(entry.second, [&](auto&& text) -> ZolvaStatus {
      // The key is built in place at the end of *out. Its start is taken afresh for each scalar
      // because `done` may empty the string, and it is the point to cut back to when the key is
      // too long.
      const size_t key_at = out->size();
      out->append(r.ns);
      out->push_back('\0');
      out->append(field);
      out->push_back('\0');
      ZV_TRY(text(out));
      out->push_back('\0');
      // The record key is counted before it is appended. With namespace "a", field "f", text "i:7"
      // and key "k" the sum is 8 + 1 = 9 bytes; a key of exactly kMaxIndexKeyBytes is kept.
      if (out->size() - key_at + r.key.size() > kMaxIndexKeyBytes) {
        out->resize(key_at);
        if (skipped != nullptr) ++*skipped;
        return {};
      }
      out->append(r.key);
      done(key_at);
      return {};
    }));
  }
  return {};
}

// The record's derived operations appended to `batch`: Puts of the id, or
// Deletes; returns the distinct payload keys among them.
template <BatchOp::Kind kKind>
ZolvaResult<uint64_t> pack_derived_ops(const MemoryRecord& r, PackedBatch* batch, uint64_t* skipped) {
  char id[kNodeKeyLen];
  write_node_key(r.node_id, id);
  std::string* buf = batch->buffer();
  // Ends the operation whose key runs from key_at to the buffer's end. For a Put the value
  // position must be marked before the id is appended, or the id would count as part of the key.
  auto close = [&](Partition p, size_t key_at) {
    if constexpr (kKind == BatchOp::Kind::kPut) {
      const size_t value_at = batch->mark();
      buf->append(id, sizeof(id));
      batch->push_put(p, key_at, value_at);
    } else {
      batch->push_del(p, key_at);
    }
  };
  // Must give the same bytes as namespace_index_key, since packed and unpacked operations address
  // the same entries.
  const size_t ns_at = batch->mark();
  buf->append(r.ns);
  buf->push_back('\0');
  buf->append(r.key);
  close(Partition::kNamespaceIndex, ns_at);
  // The batch may already hold other records' operations, so counting starts after this record's
  // namespace entry.
  const size_t first_payload = batch->size();
  ZV_TRY(append_payload_keys(r, buf, skipped, [&](size_t key_at) { close(Partition::kPayloadIndex, key_at); }));
  const size_t payload = batch->size() - first_payload;
  // Fewer than two keys cannot repeat, so the sort is spared.
  if (payload < 2) return payload;
  std::vector<std::string_view> keys;
  keys.reserve(payload);
  // Views are gathered only once the last key is appended, as a growing buffer could move the
  // bytes.
  for (size_t i = first_payload; i < batch->size(); ++i) keys.push_back(batch->key(i));
  std::sort(keys.begin(), keys.end());
  // Only the count is made distinct; repeated operations stay in the batch. Keys b, a, b sort to
  // a, b, b and give 2.
  return static_cast<uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

// Calls fn(key) for every payload-index key of the record within the key
// limit, in field order then list order (repeats included); counts the rest.
template <class Fn>
ZolvaStatus for_each_payload_key(const MemoryRecord& r, uint64_t* skipped, Fn&& fn) {
  // Each finished key is moved out and an empty string left behind, so the next one again starts
  // at 0.
  std::string key;
  return append_payload_keys(r, &key, skipped, [&](size_t) { fn(std::exchange(key, std::string())); });
}

// `make` alone decides between Put and Delete; the keys and their order, namespace entry first,
// are the same for both.
template <class MakeOp>
ZolvaStatus append_derived_ops(const MemoryRecord& r, uint64_t* skipped, MakeOp make,
                               std::vector<BatchOp>* out) {
  const std::string id = node_key(r.node_id);
  out->push_back(make(Partition::kNamespaceIndex, namespace_index_key(r.ns, r.key), id));
  return for_each_payload_key(r, skipped, [&](std::string key) {
    out->push_back(make(Partition::kPayloadIndex, std::move(key), id));
  });
}

template <class MakeOp>
ZolvaResult<std::vector<BatchOp>> derived_ops(const MemoryRecord& r, uint64_t* skipped,
                                              MakeOp make) {
  std::vector<BatchOp> ops;
  ZV_TRY(append_derived_ops(r, skipped, make, &ops));
  return ops;
}

BatchOp make_put(Partition p, std::string key, const std::string& id) {
  return BatchOp::put(p, std::move(key), id);
}

}  // namespace

std::string namespace_index_key(std::string_view ns, std::string_view record_key) {
  std::string out;
  // Exactly the final size: the two parts and one separator.
  out.reserve(ns.size() + 1 + record_key.size());
  assign_namespace_index_key(&out, ns, record_key);
  return out;
}

// `record_key` must not point into *out, whose old bytes are overwritten before it is read.
void assign_namespace_index_key(std::string* out, std::string_view ns, std::string_view record_key) {
  out->assign(ns);
  out->push_back('\0');
  out->append(record_key);
}

ZolvaResult<std::string> scalar_index_value_text(const FieldValue& value) {
  std::string out;
  ZV_TRY(append_scalar_text(&out, value));
  return out;
}

ZolvaResult<std::string> scalar_index_key(std::string_view ns, std::string_view field,
                                          const FieldValue& value) {
  // A list value returns its Validation error here, before any key is built.
  ZV_ASSIGN_OR_RETURN(std::string text, scalar_index_value_text(value));
  std::string out;
  // The 3 covers the separators. The layout must match the one in append_payload_keys, or lookups
  // by this prefix would miss the stored entries.
  out.reserve(ns.size() + field.size() + text.size() + 3);
  out.append(ns);
  out.push_back('\0');
  out.append(field);
  out.push_back('\0');
  out.append(text);
  // The closing 0x00 keeps a value from matching longer ones: without it the prefix for "i:1"
  // would also cover "i:12".
  out.push_back('\0');
  return out;
}

ZolvaResult<std::vector<BatchOp>> derived_index_put_ops(const MemoryRecord& record,
                                                        uint64_t* skipped) {
  return derived_ops(record, skipped, make_put);
}

ZolvaStatus append_derived_index_put_ops(const MemoryRecord& record, std::vector<BatchOp>* out,
                                         uint64_t* skipped) {
  return append_derived_ops(record, skipped, make_put, out);
}

ZolvaResult<uint64_t> pack_derived_index_puts(const MemoryRecord& record, PackedBatch* batch,
                                              uint64_t* skipped) {
  return pack_derived_ops<BatchOp::Kind::kPut>(record, batch, skipped);
}

// Over-long keys are left out here just as they are for the puts, so no Delete is made for an
// entry that was never written; they are not counted.
ZolvaResult<uint64_t> pack_derived_index_deletes(const MemoryRecord& record, PackedBatch* batch) {
  return pack_derived_ops<BatchOp::Kind::kDelete>(record, batch, nullptr);
}

// The id handed to the maker is ignored, as a Delete needs only the key.
ZolvaResult<std::vector<BatchOp>> derived_index_delete_ops(const MemoryRecord& record) {
  return derived_ops(record, nullptr, [](Partition p, std::string key, const std::string&) {
    return BatchOp::del(p, std::move(key));
  });
}

uint64_t payload_entry_count(const MemoryRecord& record) {
  // Holds the keys themselves, since no batch exists here to view into. A list a, b, a yields
  // three keys, of which two are distinct.
  std::vector<std::string> keys;
  (void)for_each_payload_key(record, nullptr, [&](std::string key) { keys.push_back(std::move(key)); });
  std::sort(keys.begin(), keys.end());
  return static_cast<uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

uint64_t payload_entry_count(std::span<const BatchOp> record_ops) {
  std::vector<std::string_view> keys;
  keys.reserve(record_ops.size());
  for (const BatchOp& op : record_ops) {
    // Skips the namespace entry. Puts and Deletes count alike, as only the partition is looked at.
    if (op.partition == Partition::kPayloadIndex) keys.push_back(op.key);
  }
  std::sort(keys.begin(), keys.end());
  return static_cast<uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

DerivedIndexState DerivedIndexState::create(uint64_t record_count, uint64_t namespace_entries,
                                            uint64_t payload_entries) {
  // Filled by position in field order. The last four values share one type, so a swapped pair
  // would still compile.
  return DerivedIndexState{kDerivedIndexSchemaVersion, now_ms(), record_count, namespace_entries,
                           payload_entries};
}

// The varints carry no names or tags, so their order is the format, and decode has to read them in
// the same order.
std::string DerivedIndexState::encode() const {
  std::string out;
  BinaryWriter w(&out);
  w.varint(schema_version);
  w.varint(built_at_ms);
  w.varint(record_count);
  w.varint(namespace_entries);
  w.varint(payload_entries);
  return out;
}

// Any schema version decodes; moved_derived_index_state is where a different one is turned away.
ZolvaResult<DerivedIndexState> DerivedIndexState::decode(std::string_view bytes) {
  BinaryReader r(bytes);
  DerivedIndexState s;
  ZV_INDEX_READ(s.schema_version, r.varint_u32());
  ZV_INDEX_READ(s.built_at_ms, r.varint_u64());
  ZV_INDEX_READ(s.record_count, r.varint_u64());
  ZV_INDEX_READ(s.namespace_entries, r.varint_u64());
  ZV_INDEX_READ(s.payload_entries, r.varint_u64());
  return s;
}

ZolvaResult<std::optional<DerivedIndexState>> DerivedIndexState::read(StorageBackend& backend) {
  return read_state_record<DerivedIndexState>(backend, kDerivedIndexStateKey);
}

ZolvaStatus DerivedIndexState::write(KvService& kv, const DerivedIndexState& state) {
  return kv.kv_put(Partition::kInternalMetadata, kDerivedIndexStateKey, state.encode());
}

ZolvaStatus update_derived_index_state(StorageBackend& backend, KvService& kv,
                                       const MemoryRecord* old_record,
                                       const MemoryRecord* new_record) {
  // A single change takes the list route, so both overloads count alike; the span need only live
  // for this call.
  const RecordPair change{old_record, new_record};
  return update_derived_index_state(backend, kv, std::span<const RecordPair>(&change, 1));
}

ZolvaStatus update_derived_index_state(StorageBackend& backend, KvService& kv,
                                       std::span<const RecordPair> changes) {
  std::vector<DerivedStateMove> moves;
  moves.reserve(changes.size());
  for (const auto& [old_record, new_record] : changes) {
    // A null side means no record there and counts 0 entries: null old is an insert, null new a
    // delete.
    moves.push_back({old_record != nullptr, new_record != nullptr,
                     old_record ? payload_entry_count(*old_record) : 0,
                     new_record ? payload_entry_count(*new_record) : 0});
  }
  return update_derived_index_state(backend, kv, moves);
}

ZolvaStatus update_derived_index_state(StorageBackend& backend, KvService& kv,
                                       std::span<const DerivedStateMove> moves) {
  ZV_ASSIGN_OR_RETURN(std::optional<DerivedIndexState> moved,
                      moved_derived_index_state(backend, moves));
  // No state to move, so nothing is written and the call still succeeds.
  if (!moved) return {};
  return DerivedIndexState::write(kv, *moved);
}

ZolvaResult<std::optional<DerivedIndexState>> moved_derived_index_state(
    StorageBackend& backend, std::span<const DerivedStateMove> moves) {
  ZV_ASSIGN_OR_RETURN(std::optional<DerivedIndexState> stored, DerivedIndexState::read(backend));
  // A missing state is not created here, and one of another schema is left as it is stored.
  if (!stored || stored->schema_version != kDerivedIndexSchemaVersion) {
    return std::optional<DerivedIndexState>();
  }
  DerivedIndexState& s = *stored;
  for (const DerivedStateMove& m : moves) {
    // Gives 1 for an insert, -1 for a delete and 0 for an update. The same step serves both counts
    // below because a record has exactly one namespace entry.
    const int64_t records = (m.has_new ? 1 : 0) - (m.had_old ? 1 : 0);
    s.record_count = saturating_stat_add(s.record_count, records);
    s.namespace_entries = saturating_stat_add(s.namespace_entries, records);
    // The old entries leave before the new ones come, as two saturating steps rather than one net
    // step. With 5 stored, 7 old and 3 new, the count goes to 0 and then 3, where a net -4 would
    // give 1.
    if (m.had_old) {
      s.payload_entries =
          saturating_stat_add(s.payload_entries, -static_cast<int64_t>(m.old_payload_entries));
    }
    if (m.has_new) {
      s.payload_entries =
          saturating_stat_add(s.payload_entries, static_cast<int64_t>(m.new_payload_entries));
    }
  }
  // The moves were made through the reference `s`, so `stored` already holds the new counts;
  // writing them is left to the caller.
  return stored;
}

}  // namespace zv::text
