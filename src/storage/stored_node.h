// Turning a node's three stored pieces back into an EngineNode: the header
// check that every read path applies (readable, not deleted, and holding the
// requested id: a record at an offset that belongs to another node reads as
// absent) and the node's assembly from header, vector and metadata. Pure
// functions; the caller holds the segment's read lock while it reads.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "src/record/node_codec.h"
#include "src/storage/node_record_header.h"
#include "src/storage/vfile.h"
#include "src/vector/f32_view.h"

namespace zv {

class StorageEngine;

// The header at a storage offset when it is readable, belongs to `id` and is
// not marked deleted.
std::optional<NodeRecordHeader> live_header_at(const VFile& segment, uint64_t offset, NodeId id);

struct VectorStoreSegment;

// Under the segment's read lock, so that a layout rewrite cannot move the
// record between the check and the copy: the live header at `offset` and its
// payload's copy; false when the record is not readable as `id`'s. Without
// `vector` the payload is checked and not copied.
bool read_live_record(const VectorStoreSegment& seg, uint64_t offset, NodeId id,
                      NodeRecordHeader& h, VectorRepr* vector);

// The vector store record of each id where the engine's current vector
// index places it, as a batch read takes it from there: `visit` gets the
// k-th id's f32 values in place, or null when the index names no offset,
// the record there is not live and readable, or it holds no f32 values (a
// code, or kind 0 without stored values reads as an empty run). `visit` runs
// under the segment's read lock and must not call into the engine; the
// values are valid only during the call. Reads neither the node cache nor
// the backend, so a batch read of the id may still differ (a cached or
// concurrent write); callers confirm what they keep with one.
ZolvaStatus for_each_stored_vector(const StorageEngine& engine, std::span<const NodeId> ids,
                                   const std::function<void(size_t k, const F32View* values)>& visit);

// Under the segment's read lock, after read_live_record said no: whether the
// record at `offset` is damaged rather than gone. A record marked deleted is
// gone (a delete or a failed write left it); an unreadable header, another
// node's live header or a payload running past the file is damage.
bool record_damaged(const VectorStoreSegment& seg, uint64_t offset, NodeId id);

// The CorruptError of a record a node record names but the store does not
// hold as that node's, naming the store file relative to the database folder.
ZolvaError damaged_record_error(const VectorStoreSegment& seg, uint64_t offset, NodeId id);

// The node's filter words as stored: the first, and the second when not 0.
std::vector<uint64_t> stored_filter_words(const NodeRecordHeader& h);

// Fills the default-constructed `n` from a node's pieces, in place (batch
// reads build their nodes inside the result); `flags` as given by the read
// path, `now_ms` its last access (one clock reading serves a batch).
void assemble_stored_node(EngineNode& n, NodeId id, const NodeRecordHeader& h, VectorRepr vector,
                          NodeMetadata metadata, uint32_t flags, uint64_t now_ms);

}  // namespace zv
