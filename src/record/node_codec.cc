/*
 * Turns engine nodes, their metadata, field values, edges and vectors into compact bytes and back.
 * Encoders append to a BinaryWriter's buffer, and decoders take the same parts in the same order
 * from a BinaryReader, stopping at the first error. The bytes do not name a node's parts, so order
 * alone tells them apart: an encoder, its decoder and the skip code for the same part must change
 * together. The skip and walk functions repeat the decoders' reads without building values, and
 * the metadata scan uses them to hand out views into the input, which live only as long as those
 * bytes. Functions that take a whole stored payload compare its size with kMaxStoredValueBytes
 * before reading.
 */
#include "src/record/node_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>

namespace zv {
namespace {

// Float lists and f32 vectors are copied straight between memory and the buffer. On a big-endian
// target the same code would write a different format, so the build stops instead.
static_assert(std::endian::native == std::endian::little,
              "fixed-width values are copied as little-endian bytes");

using K = BinaryFormatErrorKind;

// Writes the list form that read_fixed_list reads back. T's memory goes out as it lies, so T must
// be a plain fixed-width number without padding or pointers. An empty list is just the count 0.
template <class T>
void put_fixed_list(BinaryWriter& w, const T* data, size_t n) {
  w.varint(n);
  w.buffer()->append(reinterpret_cast<const char*>(data), n * sizeof(T));
}

// A count and then that many fixed-width little-endian elements. The count is
// checked against the remaining bytes before anything is allocated.
template <class T>
BinResult<std::vector<T>> read_fixed_list(BinaryReader& r) {
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
  // Dividing keeps the test free of overflow, where n * sizeof(T) could wrap for a huge count.
  // With 20 bytes left and 8-byte doubles the limit is 20 / 8 = 2, so a count of 3 fails here, and
  // the product below is known to fit.
  if (n > r.remaining() / sizeof(T)) return bin_error(K::kUnexpectedEnd);
  ZV_ASSIGN_OR_RETURN(std::string_view src, r.take(n * sizeof(T)));
  std::vector<T> out(static_cast<size_t>(n));
  // An empty vector may give a null data(), which memcpy must not be passed even for zero bytes.
  if (n) std::memcpy(out.data(), src.data(), src.size());
  return out;
}

// A count and then that many elements read by `elem`, reserving at most `cap`
// in advance. `elem` may give what a T is built from (a string's borrowed
// bytes), and the T is then built in its place in the list.
template <class T, class Fn>
BinResult<std::vector<T>> read_list(BinaryReader& r, size_t cap, Fn&& elem) {
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
  std::vector<T> out;
  // Elements may vary in size, so the count cannot be checked against the bytes as in
  // read_fixed_list. It only sets a bounded reserve; a count that is too large fails in `elem`
  // once the input runs out, after the list has grown no further than the elements really read.
  out.reserve(r.reserve_hint(n, cap));
  for (uint64_t i = 0; i < n; ++i) {
    auto v = elem();
    if (!v.ok()) return make_unexpected(std::move(v).error());
    out.emplace_back(std::move(v).value());
  }
  return out;
}

BinResult<std::vector<bool>> read_bool_list(BinaryReader& r) {
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
  // Each bool takes a byte of input, so a count above the remaining bytes cannot be met and is
  // refused before the vector is sized from it.
  if (n > r.remaining()) return bin_error(K::kUnexpectedEnd);
  std::vector<bool> out(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    // std::vector<bool> has no plain array of bools to copy into, and each byte has to pass the
    // reader's own check, so the elements are read one by one.
    ZV_ASSIGN_OR_RETURN(bool b, r.boolean());
    out[static_cast<size_t>(i)] = b;
  }
  return out;
}

}  // namespace

// Writes the kind's number and then its payload, which for kNull is empty. The numbers of
// FieldKind are therefore part of the stored format: renumbering them would make existing bytes
// decode as other kinds.
void encode_field_value(BinaryWriter& w, const FieldValue& v) {
  w.varint(static_cast<uint32_t>(v.kind()));
  switch (v.kind()) {
    case FieldKind::kString: w.str(*v.if_string()); break;
    // Zigzag maps -1 to 1 and 1 to 2, so small negative numbers stay as short as small positive
    // ones.
    case FieldKind::kInt: w.zigzag(*v.if_int()); break;
    case FieldKind::kFloat: w.f64(*v.if_float()); break;
    case FieldKind::kBool: w.boolean(*v.if_bool()); break;
    case FieldKind::kDateTime: w.datetime(*v.if_date_time()); break;
    case FieldKind::kListString:
      w.varint(v.if_list_string()->size());
      for (const auto& s : *v.if_list_string()) w.str(s);
      break;
    case FieldKind::kListInt:
      w.varint(v.if_list_int()->size());
      for (int64_t x : *v.if_list_int()) w.zigzag(x);
      break;
    case FieldKind::kListFloat:
      put_fixed_list(w, v.if_list_float()->data(), v.if_list_float()->size());
      break;
    case FieldKind::kListBool:
      w.varint(v.if_list_bool()->size());
      for (bool b : *v.if_list_bool()) w.boolean(b);
      break;
    case FieldKind::kListDateTime:
      w.varint(v.if_list_date_time()->size());
      for (const auto& t : *v.if_list_date_time()) w.datetime(t);
      break;
    case FieldKind::kNull: break;
  }
}

namespace {

// How a decode reads a text: checked as UTF-8, or taken as it lies when a
// scan of the same bytes has checked it already.
enum class Texts { kChecked, kScanned };

// Both branches give a view into the reader's input, so a caller that keeps the text must copy it.
// kScanned is right only for bytes that have already passed str_view, as skip_field_value makes
// them do; otherwise text that is not UTF-8 would get into a value.
template <Texts kTexts>
BinResult<std::string_view> read_text(BinaryReader& r) {
  if constexpr (kTexts == Texts::kChecked) {
    return r.str_view();
  } else {
    return r.bytes();
  }
}

// One value decoded into `out`, which already sits where the value belongs
// (a field map's entry): the value is not moved through a chain of results.
template <Texts kTexts = Texts::kChecked>
BinResult<void> decode_field_value_into(BinaryReader& r, FieldValue& out) {
  ZV_ASSIGN_OR_RETURN(uint32_t tag, r.varint_u32());
  // The range is checked on the raw number, before it is cast to a FieldKind. In every case below,
  // `out` is assigned only after its reads have succeeded, so a failure leaves it as it was.
  if (tag >= kFieldKindCount) return bin_error(K::kDecodeCustom);
  switch (static_cast<FieldKind>(tag)) {
    case FieldKind::kString: {
      ZV_ASSIGN_OR_RETURN(std::string_view s, read_text<kTexts>(r));
      out = FieldValue::string(std::string(s));
      return {};
    }
    case FieldKind::kInt: {
      ZV_ASSIGN_OR_RETURN(int64_t x, r.zigzag());
      out = FieldValue::integer(x);
      return {};
    }
    case FieldKind::kFloat: {
      ZV_ASSIGN_OR_RETURN(double x, r.f64());
      out = FieldValue::floating(x);
      return {};
    }
    case FieldKind::kBool: {
      ZV_ASSIGN_OR_RETURN(bool b, r.boolean());
      out = FieldValue::boolean(b);
      return {};
    }
    case FieldKind::kDateTime: {
      ZV_ASSIGN_OR_RETURN(DateTime t, r.datetime());
      out = FieldValue::date_time(t);
      return {};
    }
    case FieldKind::kListString: {
      // The element reader gives borrowed views, and read_list builds each std::string directly in
      // the list from its view.
      ZV_ASSIGN_OR_RETURN(auto v, read_list<std::string>(r, kCapStrings, [&] { return read_text<kTexts>(r); }));
      out = FieldValue::list_string(std::move(v));
      return {};
    }
    case FieldKind::kListInt: {
      ZV_ASSIGN_OR_RETURN(auto v, read_list<int64_t>(r, kCapU64, [&] { return r.zigzag(); }));
      out = FieldValue::list_int(std::move(v));
      return {};
    }
    case FieldKind::kListFloat: {
      ZV_ASSIGN_OR_RETURN(auto v, read_fixed_list<double>(r));
      out = FieldValue::list_float(std::move(v));
      return {};
    }
    case FieldKind::kListBool: {
      ZV_ASSIGN_OR_RETURN(auto v, read_bool_list(r));
      out = FieldValue::list_bool(std::move(v));
      return {};
    }
    case FieldKind::kListDateTime: {
      ZV_ASSIGN_OR_RETURN(auto v,
                          read_list<DateTime>(r, kCapDateTimes, [&] { return r.datetime(); }));
      out = FieldValue::list_date_time(std::move(v));
      return {};
    }
    case FieldKind::kNull: out = FieldValue::null(); return {};
  }
  return bin_error(K::kDecodeCustom);
}

}  // namespace

// Uses the default kChecked, so text is checked as UTF-8 whether or not the bytes were scanned
// before.
BinResult<FieldValue> decode_field_value(BinaryReader& r) {
  FieldValue v;
  ZV_TRY(decode_field_value_into(r, v));
  return v;
}

// Entries go out in the map's own order, which is what lets decode_field_map append them without
// searching.
void encode_field_map(BinaryWriter& w, const FieldMap& m) {
  w.varint(m.size());
  for (const auto& [name, value] : m) {
    w.str(name);
    encode_field_value(w, value);
  }
}

BinResult<FieldMap> decode_field_map(BinaryReader& r) {
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
  FieldMap out;
  for (uint64_t i = 0; i < n; ++i) {
    ZV_ASSIGN_OR_RETURN(std::string_view name, r.str_view());
    // Encoders write names in order: the entry is built at the end without a
    // search and its value decoded into it. A failure drops the whole map.
    if (out.empty() || out.rbegin()->first < name) {
      auto at = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(name),
                                 std::forward_as_tuple());
      ZV_TRY(decode_field_value_into(r, at->second));
    } else {
      // Names that are out of order or repeated come here. After a and c, the name b is placed by
      // a search, and a second c replaces the first one's value, so the last entry of a name wins.
      ZV_ASSIGN_OR_RETURN(FieldValue value, decode_field_value(r));
      out.insert_or_assign(std::string(name), std::move(value));
    }
  }
  return out;
}

// The order of the five parts is fixed by read_edge, which must be changed along with this loop.
void encode_edges(BinaryWriter& w, const std::vector<NodeEdge>& edges) {
  w.varint(edges.size());
  for (const NodeEdge& e : edges) {
    w.varint_u128(e.target);
    w.varint(e.label);
    w.f32(e.weight);
    w.boolean(e.direction);
    w.varint(e.created_at_ms);
  }
}

namespace {

// Shared by decode_edges, walk_metadata and check_node, so full decodes and scans accept exactly
// the same edges.
BinResult<NodeEdge> read_edge(BinaryReader& r) {
  NodeEdge e;
  ZV_ASSIGN_OR_RETURN(e.target, r.varint_u128());
  ZV_ASSIGN_OR_RETURN(e.label, r.varint_u32());
  ZV_ASSIGN_OR_RETURN(e.weight, r.f32());
  ZV_ASSIGN_OR_RETURN(e.direction, r.boolean());
  ZV_ASSIGN_OR_RETURN(e.created_at_ms, r.varint_u64());
  return e;
}

}  // namespace

BinResult<std::vector<NodeEdge>> decode_edges(BinaryReader& r) {
  return read_list<NodeEdge>(r, kCapEdges, [&] { return read_edge(r); });
}

// Writes a kind tag and then that kind's payload. The kind is not always kept: a mapped vector
// that still has its view is written as kF32 and so decodes as an owned f32 vector.
void encode_vector(BinaryWriter& w, const VectorRepr& v) {
  switch (v.kind()) {
    case VectorKind::kBinary:
      w.varint(static_cast<uint32_t>(VectorKind::kBinary));
      w.varint(v.as_binary()->words.size());
      for (uint64_t word : v.as_binary()->words) w.varint(word);
      return;
    case VectorKind::kTurbo: {
      w.varint(static_cast<uint32_t>(VectorKind::kTurbo));
      const auto& b = v.as_turbo()->bytes;
      w.bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    }
    case VectorKind::kSq8: {
      w.varint(static_cast<uint32_t>(VectorKind::kSq8));
      const auto& c = v.as_sq8()->codes;
      w.bytes(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
      w.f32(v.as_sq8()->scale);
      return;
    }
    case VectorKind::kF32:
    case VectorKind::kMmapFull: {
      // A mapped vector is written as its values, so that a logged or
      // archived node keeps its vector; one whose view is gone has none.
      const std::optional<F32View> view = v.as_f32_slice();
      // No tag has been written yet at this point, so leaving the switch lets the kNone tag at the
      // end stand for the whole vector.
      if (!view) break;
      w.varint(static_cast<uint32_t>(VectorKind::kF32));
      w.varint(view->size());
      // Raw little-endian floats follow the count, the layout read_fixed_list<float> expects:
      // three values give the count 3 and 12 bytes.
      w.buffer()->append(reinterpret_cast<const char*>(view->bytes()),
                         view->size() * sizeof(float));
      return;
    }
    case VectorKind::kNone: break;
  }
  w.varint(static_cast<uint32_t>(VectorKind::kNone));
}

// Takes the tag as a plain number, so an unknown one ends in the default case and gives
// kDecodeCustom without being cast to a VectorKind.
BinResult<VectorRepr> decode_vector(BinaryReader& r) {
  ZV_ASSIGN_OR_RETURN(uint32_t tag, r.varint_u32());
  switch (tag) {
    case static_cast<uint32_t>(VectorKind::kBinary): {
      ZV_ASSIGN_OR_RETURN(auto words, read_list<uint64_t>(r, kCapU64, [&] { return r.varint_u64(); }));
      return VectorRepr::binary(std::move(words));
    }
    case static_cast<uint32_t>(VectorKind::kTurbo): {
      ZV_ASSIGN_OR_RETURN(std::string_view b, r.bytes());
      return VectorRepr::turbo(std::vector<uint8_t>(b.begin(), b.end()));
    }
    case static_cast<uint32_t>(VectorKind::kSq8): {
      ZV_ASSIGN_OR_RETURN(std::string_view b, r.bytes());
      // The scale lies after the codes, as encode_vector writes it, so it has to be read before
      // the result is built even though sq8 takes it first.
      ZV_ASSIGN_OR_RETURN(float scale, r.f32());
      std::vector<int8_t> codes(b.size());
      // Copies the bit patterns unchanged from char to int8_t; the byte 0xFF becomes the code -1.
      // The guard keeps a null pointer of an empty view or vector away from memcpy.
      if (!b.empty()) std::memcpy(codes.data(), b.data(), b.size());
      return VectorRepr::sq8(scale, std::move(codes));
    }
    case static_cast<uint32_t>(VectorKind::kF32): {
      ZV_ASSIGN_OR_RETURN(auto values, read_fixed_list<float>(r));
      return VectorRepr::f32(std::move(values));
    }
    case static_cast<uint32_t>(VectorKind::kMmapFull):
      // Written by older encoders without values: a mapped vector whose
      // mapping is not attached, which has no f32 view.
      return VectorRepr::mmap_full(std::nullopt);
    case static_cast<uint32_t>(VectorKind::kNone): return VectorRepr::none();
    default: break;
  }
  return bin_error(K::kDecodeCustom);
}

namespace {

void encode_label_index(BinaryWriter& w, const LabelIndex& idx) {
  w.varint(idx.size());
  for (const auto& [label, targets] : idx) {
    w.varint(label);
    w.varint(targets.size());
    for (NodeId t : targets) w.varint_u128(t);
  }
}

// Both the number of labels and the length of each target list come from the input, so each has
// its own reserve cap. A label that appears twice keeps its later list.
BinResult<LabelIndex> decode_label_index(BinaryReader& r) {
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
  LabelIndex out;
  out.reserve(r.reserve_hint(n, kCapLabelIndex));
  for (uint64_t i = 0; i < n; ++i) {
    ZV_ASSIGN_OR_RETURN(uint32_t label, r.varint_u32());
    ZV_ASSIGN_OR_RETURN(auto targets, read_list<NodeId>(r, kCapU128, [&] { return r.varint_u128(); }));
    out.insert_or_assign(label, std::move(targets));
  }
  return out;
}

void encode_byte_fields(BinaryWriter& w, const ByteFields& m) {
  w.varint(m.size());
  for (const auto& [name, value] : m) {
    w.str(name);
    w.bytes(value);
  }
}

BinResult<ByteFields> decode_byte_fields(BinaryReader& r) {
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
  ByteFields out;
  out.reserve(r.reserve_hint(n, kCapByteFields));
  for (uint64_t i = 0; i < n; ++i) {
    ZV_ASSIGN_OR_RETURN(std::string name, r.str());
    // Values are read as plain bytes and need not be text. The view borrows from the input, so it
    // is copied into a string of its own below, and a repeated name keeps its last value.
    ZV_ASSIGN_OR_RETURN(std::string_view value, r.bytes());
    out.insert_or_assign(std::move(name), std::string(value));
  }
  return out;
}

}  // namespace

void encode_node(BinaryWriter& w, const EngineNode& n) { encode_node(w, n, n.last_accessed); }

// Lets the caller store another access time than the node's own while the node itself stays const.
void encode_node(BinaryWriter& w, const EngineNode& n, uint64_t last_accessed) {
  encode_node(w, n, last_accessed, std::nullopt);
}

// `encoded_fields`, when given, must be exactly what encode_field_map would write for n.fields,
// since it is appended unchecked. encode_node_metadata_of gives the length of such a run of bytes.
// An empty view will not do for an empty map, which still has its count 0: without that byte a
// decoder would take the tier for the field count.
void encode_node(BinaryWriter& w, const EngineNode& n, uint64_t last_accessed,
                 std::optional<std::string_view> encoded_fields) {
  w.varint_u128(n.id);
  w.varint(n.bitset.size());
  for (uint64_t word : n.bitset) w.varint(word);
  w.varint(n.aux_u32);
  w.varint(n.flags);
  encode_vector(w, n.vector);
  w.varint(n.epoch);
  encode_edges(w, n.edges);
  encode_label_index(w, n.label_index);
  if (encoded_fields) {
    w.buffer()->append(*encoded_fields);
  } else {
    encode_field_map(w, n.fields);
  }
  w.varint(static_cast<uint32_t>(n.tier));
  w.varint(n.hits);
  w.varint(last_accessed);
  w.f32(n.confidence_score);
  w.f32(n.importance);
  encode_byte_fields(w, n.byte_fields);
}

// Reads the parts in encode_node's order and stops after the byte fields, leaving the reader just
// past the node.
BinResult<EngineNode> decode_node(BinaryReader& r) {
  EngineNode n;
  ZV_ASSIGN_OR_RETURN(n.id, r.varint_u128());
  ZV_ASSIGN_OR_RETURN(n.bitset, read_list<uint64_t>(r, kCapU64, [&] { return r.varint_u64(); }));
  ZV_ASSIGN_OR_RETURN(n.aux_u32, r.varint_u32());
  ZV_ASSIGN_OR_RETURN(n.flags, r.varint_u32());
  ZV_ASSIGN_OR_RETURN(n.vector, decode_vector(r));
  ZV_ASSIGN_OR_RETURN(n.epoch, r.varint_u32());
  ZV_ASSIGN_OR_RETURN(n.edges, decode_edges(r));
  ZV_ASSIGN_OR_RETURN(n.label_index, decode_label_index(r));
  ZV_ASSIGN_OR_RETURN(n.fields, decode_field_map(r));
  ZV_ASSIGN_OR_RETURN(uint32_t tier, r.varint_u32());
  // kCold is the highest number accepted, checked before the cast. A tier added after it needs
  // this limit raised here and in check_node alike.
  if (tier > static_cast<uint32_t>(Tier::kCold)) return bin_error(K::kDecodeCustom);
  n.tier = static_cast<Tier>(tier);
  ZV_ASSIGN_OR_RETURN(n.hits, r.varint_u32());
  ZV_ASSIGN_OR_RETURN(n.last_accessed, r.varint_u64());
  ZV_ASSIGN_OR_RETURN(n.confidence_score, r.f32());
  ZV_ASSIGN_OR_RETURN(n.importance, r.f32());
  ZV_ASSIGN_OR_RETURN(n.byte_fields, decode_byte_fields(r));
  return n;
}

// Relies on the id, bitset and vector lying at the front of an encoded node. It stops before the
// epoch, so damage in later parts goes unnoticed here and the reader is left inside the node, not
// at the start of a next one.
BinResult<NodeIndexPart> decode_node_index_part(BinaryReader& r) {
  NodeIndexPart n;
  ZV_ASSIGN_OR_RETURN(n.id, r.varint_u128());
  ZV_ASSIGN_OR_RETURN(n.bitset, read_list<uint64_t>(r, kCapU64, [&] { return r.varint_u64(); }));
  // These two are not kept, but a varint's length is known only by reading it, so they must be
  // read to reach the vector.
  ZV_TRY(r.varint_u32());  // aux_u32
  ZV_TRY(r.varint_u32());  // flags
  ZV_ASSIGN_OR_RETURN(n.vector, decode_vector(r));
  return n;
}

void encode_node_metadata(const NodeMetadata& m, std::string* out) {
  BinaryWriter w(out);
  encode_field_map(w, m.fields);
  encode_edges(w, m.edges);
  w.varint(m.txn_stamp);
  // A presence flag comes first, so a missing aux_stamp is told apart from one that holds 0.
  w.option(m.aux_stamp.has_value());
  if (m.aux_stamp) w.varint(*m.aux_stamp);
}

// Writes the layout of encode_node_metadata straight from a node, with no aux_stamp, and so
// without first copying fields and edges into a NodeMetadata. Returns the length of the field
// map's bytes alone, which a caller can cut out and pass to encode_node as `encoded_fields`.
size_t encode_node_metadata_of(const EngineNode& node, uint64_t txn_stamp, std::string* out) {
  BinaryWriter w(out);
  // `out` may already hold other data, so the length is taken as a difference: with 10 bytes
  // before and 50 after the field map, the result is 40.
  const size_t start = out->size();
  encode_field_map(w, node.fields);
  const size_t fields_size = out->size() - start;
  encode_edges(w, node.edges);
  w.varint(txn_stamp);
  w.option(false);
  return fields_size;
}

std::string encode_node_metadata(const NodeMetadata& m) {
  std::string out;
  encode_node_metadata(m, &out);
  return out;
}

// Shared by the metadata and archived-node entry points; the label says which kind of payload was
// too long, and the text gives both its size and the cap.
ZolvaError payload_cap_error(std::string_view label, size_t len) {
  std::string text(label);
  text += " payload of ";
  text += std::to_string(len);
  text += " bytes exceeds ";
  text += std::to_string(kMaxStoredValueBytes);
  text += " byte cap";
  return ZolvaError::serialization_boxed(box_error(IoError(IoErrorKind::kInvalidData, std::move(text))));
}

namespace {
// walk_metadata repeats these reads, so a part added here must be added there too, or scans and
// decodes would disagree on what is valid.
BinResult<NodeMetadata> read_node_metadata(BinaryReader& r) {
  NodeMetadata m;
  ZV_ASSIGN_OR_RETURN(m.fields, decode_field_map(r));
  ZV_ASSIGN_OR_RETURN(m.edges, decode_edges(r));
  ZV_ASSIGN_OR_RETURN(m.txn_stamp, r.varint_u64());
  ZV_ASSIGN_OR_RETURN(bool has_aux, r.option());
  if (has_aux) {
    ZV_ASSIGN_OR_RETURN(uint64_t aux, r.varint_u64());
    m.aux_stamp = aux;
  }
  return m;
}
}  // namespace

ZolvaResult<NodeMetadata> decode_node_metadata(std::string_view bytes) {
  // A payload of exactly the cap is accepted; one byte more is refused before any of it is read.
  if (bytes.size() > kMaxStoredValueBytes)
    return make_unexpected(payload_cap_error(kNodeMetadataLabel, bytes.size()));
  BinaryReader r(bytes);
  return to_zolva(read_node_metadata(r));
}

namespace {

// Steps over a list's count and its elements, each checked by `read`, as
// read_list reads them.
template <class Read>
BinResult<void> skip_list(BinaryReader& r, Read&& read) {
  // No check of the count is needed in advance, as nothing is allocated: a count that is too large
  // ends at the first read that finds no more bytes.
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
  for (uint64_t i = 0; i < n; ++i) ZV_TRY(read(r));
  return {};
}

// Steps over one field value, checking it as decode_field_value_into would,
// in place: the same reads in the same order fail with the same error, and
// no value (no list, no string) is built.
BinResult<void> skip_field_value(BinaryReader& r) {
  ZV_ASSIGN_OR_RETURN(uint32_t tag, r.varint_u32());
  using R = BinaryReader;
  using F = FieldKind;
  // Each read's result is dropped once checked.
  auto done = [](const auto& read) -> BinResult<void> {
    if (!read.ok()) return make_unexpected(read.error());
    return {};
  };
  switch (tag) {
    // This UTF-8 check, with the one for kListString below, is what decode_scanned_entry and
    // field_entry_text rely on when they read text as plain bytes.
    case uint32_t(F::kString): return done(r.str_view());
    case uint32_t(F::kInt): return done(r.zigzag());
    case uint32_t(F::kFloat): return done(r.f64());
    case uint32_t(F::kBool): return done(r.boolean());
    case uint32_t(F::kDateTime): return done(r.datetime());
    case uint32_t(F::kListString): return skip_list(r, [](R& x) { return x.str_view(); });
    case uint32_t(F::kListInt): return skip_list(r, [](R& x) { return x.zigzag(); });
    case uint32_t(F::kListFloat): {
      ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
      // Mirrors read_fixed_list: the same limit and the same error, and it keeps the product below
      // from wrapping.
      if (n > r.remaining() / sizeof(double)) return bin_error(K::kUnexpectedEnd);
      return done(r.take(n * sizeof(double)));
    }
    case uint32_t(F::kListBool): {
      ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
      if (n > r.remaining()) return bin_error(K::kUnexpectedEnd);
      // The bytes are not skipped in one step, because read_bool_list would fail on a byte that
      // boolean() refuses and this must fail on it too.
      for (uint64_t i = 0; i < n; ++i) ZV_TRY(r.boolean());
      return {};
    }
    case uint32_t(F::kListDateTime): return skip_list(r, [](R& x) { return x.datetime(); });
    case uint32_t(F::kNull): return {};
    default: return bin_error(K::kDecodeCustom);
  }
}

// Steps over a vector as decode_vector reads it, building nothing.
BinResult<void> skip_vector(BinaryReader& r) {
  ZV_ASSIGN_OR_RETURN(uint32_t tag, r.varint_u32());
  switch (tag) {
    case uint32_t(VectorKind::kBinary):
      return skip_list(r, [](BinaryReader& x) { return x.varint_u64(); });
    case uint32_t(VectorKind::kTurbo): ZV_TRY(r.bytes()); return {};
    case uint32_t(VectorKind::kSq8):
      ZV_TRY(r.bytes());
      ZV_TRY(r.f32());
      return {};
    case uint32_t(VectorKind::kF32): {
      ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
      if (n > r.remaining() / sizeof(float)) return bin_error(K::kUnexpectedEnd);
      ZV_TRY(r.take(n * sizeof(float)));
      return {};
    }
    // Both kinds are a tag with no payload, so there is nothing to step over.
    case uint32_t(VectorKind::kMmapFull):
    case uint32_t(VectorKind::kNone): return {};
    default: return bin_error(K::kDecodeCustom);
  }
}

// Steps over a node metadata value with read_node_metadata's checks, building
// nothing: each field entry goes to `on_field` as its name and its value's
// bytes, each edge to `on_edge`.
template <class OnField, class OnEdge>
BinResult<void> walk_metadata(BinaryReader& r, OnField&& on_field, OnEdge&& on_edge) {
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
  for (uint64_t i = 0; i < n; ++i) {
    ZV_ASSIGN_OR_RETURN(std::string_view name, r.str_view());
    // The value's bytes are found by difference. If 30 bytes are left after the name and 18 after
    // the value is skipped, the value is the first 12 of them. They begin with the kind tag, so
    // decode_field_value can read them on their own.
    const std::string_view before = r.rest();
    ZV_TRY(skip_field_value(r));
    on_field(FieldEntryView{name, before.substr(0, before.size() - r.rest().size())});
  }
  ZV_ASSIGN_OR_RETURN(uint64_t edges, r.count());
  for (uint64_t i = 0; i < edges; ++i) {
    ZV_ASSIGN_OR_RETURN(NodeEdge e, read_edge(r));
    // Callbacks run while later bytes are still unread, so a caller may have received fields and
    // edges from a value that then fails, and must undo what it stored.
    on_edge(e);
  }
  // The stamps are dropped but still read, so that a value cut short here fails as it does in
  // read_node_metadata.
  ZV_TRY(r.varint_u64());
  ZV_ASSIGN_OR_RETURN(bool has_aux, r.option());
  if (has_aux) ZV_TRY(r.varint_u64());
  return {};
}

}  // namespace

// Makes decode_node's reads in the same order without building a node. It must be kept in step
// with encode_node and decode_node.
BinResult<void> check_node(BinaryReader& r) {
  using R = BinaryReader;
  ZV_TRY(r.varint_u128());
  ZV_TRY(skip_list(r, [](R& x) { return x.varint_u64(); }));  // filter bits
  ZV_TRY(r.varint_u32());                                      // aux_u32
  ZV_TRY(r.varint_u32());                                      // flags
  ZV_TRY(skip_vector(r));
  ZV_TRY(r.varint_u32());                                      // epoch
  ZV_TRY(skip_list(r, [](R& x) { return read_edge(x); }));
  // A list within a list: each entry is a label followed by its own counted list of targets.
  ZV_TRY(skip_list(r, [](R& x) -> BinResult<void> {           // label index
    ZV_TRY(x.varint_u32());
    return skip_list(x, [](R& y) { return y.varint_u128(); });
  }));
  ZV_TRY(skip_list(r, [](R& x) -> BinResult<void> {           // fields
    ZV_TRY(x.str_view());
    return skip_field_value(x);
  }));
  // Unlike its neighbours the tier is kept for a moment, since its range has to be checked as well
  // as its encoding.
  ZV_ASSIGN_OR_RETURN(uint32_t tier, r.varint_u32());
  if (tier > static_cast<uint32_t>(Tier::kCold)) return bin_error(K::kDecodeCustom);
  ZV_TRY(r.varint_u32());  // hits
  ZV_TRY(r.varint_u64());  // last_accessed
  ZV_TRY(r.f32());         // confidence
  ZV_TRY(r.f32());         // importance
  return skip_list(r, [](R& x) -> BinResult<void> {  // byte fields
    ZV_TRY(x.str_view());
    ZV_TRY(x.bytes());
    return {};
  });
}

// The most entries a scan reserves for ahead of reading them.
constexpr size_t kScanReserveCap = 256;

// Appends a view of each field entry in stored order, leaving what `fields` already holds. The
// views point into `bytes`, which must outlive them. A repeated name gives an entry each time,
// whereas decode_field_map keeps just the last.
ZolvaStatus scan_node_metadata(std::string_view bytes, std::vector<FieldEntryView>* fields) {
  if (bytes.size() > kMaxStoredValueBytes)
    return make_unexpected(payload_cap_error(kNodeMetadataLabel, bytes.size()));
  BinaryReader r(bytes);
  const size_t first = fields->size();
  // The entry count is read ahead so that the list grows once, not once per
  // doubling; a count the bytes cannot hold reserves nothing. A list that
  // gathers many nodes' entries still grows geometrically.
  {
    // A second reader takes the count so that `r` still starts at the beginning. A bad count is
    // passed over here because walk_metadata reads it again and reports the error.
    BinaryReader ahead(bytes);
    if (auto n = ahead.count(); n.ok()) {
      const size_t need = first + ahead.reserve_hint(*n, kScanReserveCap);
      // With 98 entries held, a capacity of 100 and a hint of 5, need is 103 and the reserve is
      // 200. Reserving exactly 103 would make the next nodes reallocate again and again.
      if (need > fields->capacity()) fields->reserve(std::max(need, 2 * fields->capacity()));
    }
  }
  auto scanned = walk_metadata(
      r, [&](const FieldEntryView& f) { fields->push_back(f); }, [](const NodeEdge&) {});
  if (!scanned.ok()) {
    // Drops what this call appended before the error; entries from earlier calls stay.
    fields->resize(first);
    return make_unexpected(ZolvaError::serialization(scanned.error()));
  }
  return {};
}

// Appends the edges that `keep` accepts. The fields lie before the edges with no total length to
// jump by, so they are stepped over and checked too, and an invalid field fails the call.
ZolvaStatus scan_node_edges(std::string_view bytes, const EdgeFilter& keep,
                            std::vector<NodeEdge>* edges) {
  if (bytes.size() > kMaxStoredValueBytes)
    return make_unexpected(payload_cap_error(kNodeMetadataLabel, bytes.size()));
  BinaryReader r(bytes);
  const size_t first = edges->size();
  auto scanned = walk_metadata(
      r, [](const FieldEntryView&) {},
      [&](const NodeEdge& e) {
        if (keep(e)) edges->push_back(e);
      });
  if (!scanned.ok()) {
    // Edges accepted before the error are taken back, so the caller sees all of a value's kept
    // edges or none.
    edges->resize(first);
    return make_unexpected(ZolvaError::serialization(scanned.error()));
  }
  return {};
}

// Checks the text again and reports the error, so it also suits an entry that did not come from a
// scan.
ZolvaResult<FieldValue> decode_field_entry(const FieldEntryView& entry) {
  BinaryReader r(entry.value);
  return to_zolva(decode_field_value(r));
}

// For entries from scan_node_metadata, whose text is not checked a second time. The scanned bytes
// must still be alive and unchanged. On false the reason is dropped and `out` keeps its former
// value.
bool decode_scanned_entry(const FieldEntryView& entry, FieldValue& out) {
  BinaryReader r(entry.value);
  return decode_field_value_into<Texts::kScanned>(r, out).ok();
}

namespace {

// The value of a scanned entry of the given kind, read by `read`; none for
// any other kind.
template <class T, class Read>
std::optional<T> entry_of_kind(const FieldEntryView& entry, FieldKind kind, Read&& read) {
  BinaryReader r(entry.value);
  auto tag = r.varint_u32();
  // A different kind and a failed read both give none, so callers cannot tell them apart.
  if (!tag.ok() || *tag != static_cast<uint32_t>(kind)) return std::nullopt;
  auto v = read(r);
  if (!v.ok()) return std::nullopt;
  return *v;
}

}  // namespace

// Nothing is converted: an entry that stores the float 3.0 gives none, not 3.
std::optional<int64_t> field_entry_int(const FieldEntryView& entry) {
  return entry_of_kind<int64_t>(entry, FieldKind::kInt, [](BinaryReader& r) { return r.zigzag(); });
}

// The returned view points into the scanned payload without a copy, so it must not be used after
// those bytes are gone.
std::optional<std::string_view> field_entry_text(const FieldEntryView& entry) {
  // The scan checked the text already: a payload is not checked twice.
  return entry_of_kind<std::string_view>(entry, FieldKind::kString,
                                         [](BinaryReader& r) { return r.bytes(); });
}

// Has the same size cap as metadata, with its own label in the error, and then reads the form that
// encode_node writes.
ZolvaResult<EngineNode> decode_archived_node(std::string_view bytes) {
  if (bytes.size() > kMaxStoredValueBytes)
    return make_unexpected(payload_cap_error(kArchivedNodeLabel, bytes.size()));
  BinaryReader r(bytes);
  return to_zolva(decode_node(r));
}

}  // namespace zv
