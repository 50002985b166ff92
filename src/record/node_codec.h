// Byte layouts of a node and its parts in the compact binary form: metadata
// values, edges, label index, byte strings, vectors, the whole EngineNode (log
// records, archived nodes) and NodeMetadata (a node record in the backend).
// Encoders cannot fail; decoders stop at the first BinaryFormatError and keep
// nothing. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/binary_form.h"
#include "src/record/engine_node.h"

namespace zv {

// Values longer than this are refused before decoding.
inline constexpr size_t kMaxStoredValueBytes = 134'217'728;
inline constexpr std::string_view kPayloadCapTemplate = "{} payload of {} bytes exceeds {} byte cap";
inline constexpr std::string_view kNodeMetadataLabel = "node metadata";
inline constexpr std::string_view kArchivedNodeLabel = "archived node";

void encode_field_value(BinaryWriter& w, const FieldValue& v);
BinResult<FieldValue> decode_field_value(BinaryReader& r);
// Entries in ascending name order.
void encode_field_map(BinaryWriter& w, const FieldMap& m);
// A repeated name keeps the later value.
BinResult<FieldMap> decode_field_map(BinaryReader& r);
void encode_edges(BinaryWriter& w, const std::vector<NodeEdge>& edges);
BinResult<std::vector<NodeEdge>> decode_edges(BinaryReader& r);
// An owned or mapped f32 vector is written as f32 values; a mapped vector
// without a view as no vector.
void encode_vector(BinaryWriter& w, const VectorRepr& v);
BinResult<VectorRepr> decode_vector(BinaryReader& r);

void encode_node(BinaryWriter& w, const EngineNode& node);
// The same bytes as encode_node of a copy of `node` whose last_accessed is
// `last_accessed`, without the copy.
void encode_node(BinaryWriter& w, const EngineNode& node, uint64_t last_accessed);
// The same, with `encoded_fields` (when given: what encode_field_map wrote of
// node.fields) copied in place of encoding the fields again.
void encode_node(BinaryWriter& w, const EngineNode& node, uint64_t last_accessed,
                 std::optional<std::string_view> encoded_fields);
BinResult<EngineNode> decode_node(BinaryReader& r);
// Reads past one node as decode_node would, failing exactly where it fails,
// without building the node: the check a log record gets when it is read
// only to learn that it decodes.
BinResult<void> check_node(BinaryReader& r);
// What the vector index takes of a node (its id, filter words and vector),
// read from the start of encode_node's bytes; the rest is left unread.
struct NodeIndexPart {
  NodeId id = 0;
  std::vector<uint64_t> bitset;
  VectorRepr vector;
};
BinResult<NodeIndexPart> decode_node_index_part(BinaryReader& r);

// The value stored under a node id in partition 0.
struct NodeMetadata {
  FieldMap fields;
  std::vector<NodeEdge> edges;
  uint64_t txn_stamp = 0;
  std::optional<uint64_t> aux_stamp;
  bool operator==(const NodeMetadata&) const = default;
};

// The record of a node as the storage engine writes it: copies of the fields
// and edges, the given stamp, no aux stamp.
inline NodeMetadata node_metadata_of(const EngineNode& node, uint64_t txn_stamp) {
  return NodeMetadata{node.fields, node.edges, txn_stamp, std::nullopt};
}

// Appends the encoding to `*out`.
void encode_node_metadata(const NodeMetadata& m, std::string* out);
// The same bytes as encode_node_metadata(node_metadata_of(node, txn_stamp)),
// read from the node in place: a write path pays no copy of its fields.
// Returns the size of the field map's bytes, the first of those appended
// (the same bytes encode_field_map writes of node.fields).
size_t encode_node_metadata_of(const EngineNode& node, uint64_t txn_stamp, std::string* out);
std::string encode_node_metadata(const NodeMetadata& m);
// Refuses more than kMaxStoredValueBytes; bytes after the value are ignored.
ZolvaResult<NodeMetadata> decode_node_metadata(std::string_view bytes);
// One entry of a stored field map left undecoded: its name and its value's
// bytes (the kind's tag first), both borrowed from the stored value.
struct FieldEntryView {
  std::string_view name;
  std::string_view value;
};
// Checks a node metadata value as decode_node_metadata does, building no
// field: it fails exactly when decode_node_metadata fails, and otherwise
// appends the field entries to `*fields` in stored order (a repeated name is
// listed again; decoding keeps the later value). Strings are checked in
// place, so a read that needs a few fields of a large record copies none.
ZolvaStatus scan_node_metadata(std::string_view bytes, std::vector<FieldEntryView>* fields);
// Which entries of a node a reader keeps.
using EdgeFilter = std::function<bool(const NodeEdge&)>;
// Checks a node metadata value as decode_node_metadata does, building no
// field: it fails exactly when decode_node_metadata fails (appending
// nothing), and otherwise appends the edges `keep` accepts to `*edges` in
// stored order. A walk that needs a node's edges alone pays for no field.
ZolvaStatus scan_node_edges(std::string_view bytes, const EdgeFilter& keep,
                            std::vector<NodeEdge>* edges);
// The value of one scanned entry.
ZolvaResult<FieldValue> decode_field_entry(const FieldEntryView& entry);
// The same for an entry a scan gave, decoded into `out` (false when it does
// not decode, `out` then unspecified): the texts the scan checked as UTF-8
// are not checked again.
bool decode_scanned_entry(const FieldEntryView& entry, FieldValue& out);
// The text of a scanned entry holding a string, borrowed (the scan checked
// it is UTF-8); none for any other kind.
std::optional<std::string_view> field_entry_text(const FieldEntryView& entry);
// The integer of a scanned entry holding an Int; none for any other kind.
std::optional<int64_t> field_entry_int(const FieldEntryView& entry);
// An archived node value, under the same cap with the label "archived node".
ZolvaResult<EngineNode> decode_archived_node(std::string_view bytes);

// Serialization error holding an invalid-data error with the cap message.
ZolvaError payload_cap_error(std::string_view label, size_t len);

}  // namespace zv
