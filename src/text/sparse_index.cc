/*
 * Turns a record's sparse vector into index postings, one key and value per dimension, and keeps
 * the index's totals in a state record of their own. Puts and deletes build their keys through the
 * same function, so a delete hits the key an earlier put wrote when namespace, dimension and
 * record key match. The posting functions only build operations and leave the writing to the
 * caller. The state update reads the stored totals, moves them through the changes and writes them
 * back without a lock, so two updates of one state must not overlap.
 */
#include "src/text/sparse_index.h"

#include "platform/clock.h"
#include "platform/coding.h"
#include "src/record/binary_form.h"
#include "src/text/index_codec_error.h"
#include "src/text/state_record.h"
#include "src/text/text_stats.h"

namespace zv::text {

namespace {

// The explicit length keeps the zero byte in the tag; built from the bare literal, the view would
// stop at "v1".
constexpr std::string_view kSparseKeyTag{"v1\0", 3};

// A missing record and a record without a vector both count 0, so inserts and deletes need no case
// of their own in the posting arithmetic.
size_t sparse_dims(const MemoryRecord* r) {
  return (r != nullptr && r->sparse_vector) ? r->sparse_vector->size() : 0;
}

}  // namespace

std::string sparse_posting_prefix(std::string_view ns, uint32_t dimension) {
  std::string out;
  // The 6 is the zero byte after the namespace, four dimension bytes and the closing zero byte:
  // "ns" gives 3 + 2 + 6 = 11.
  out.reserve(kSparseKeyTag.size() + ns.size() + 6);
  out.append(kSparseKeyTag);
  out.append(ns);
  out.push_back('\0');
  // Fixed width, so zero bytes inside the dimension cannot be taken for a separator. Little-endian
  // keys do not sort by number: 256 (00 01 00 00) comes before 1 (01 00 00 00) in byte order.
  coding::put_u32_le(&out, dimension);
  out.push_back('\0');
  return out;
}

std::string sparse_posting_key(std::string_view ns, uint32_t dimension,
                               std::string_view record_key) {
  std::string out = sparse_posting_prefix(ns, dimension);
  out.append(record_key);
  return out;
}

std::string encode_sparse_posting(NodeId node_id, float weight) {
  std::string out;
  // The id takes 1 byte for 5 and 19 for the largest 128-bit value, so the weight's offset is
  // known only after the id is read.
  coding::put_varint_u128(&out, node_id);
  coding::put_f32_le(&out, weight);
  return out;
}

ZolvaResult<SparsePosting> decode_sparse_posting(std::string_view bytes) {
  BinaryReader r(bytes);
  SparsePosting p;
  ZV_INDEX_READ(p.node_id, r.varint_u128());
  ZV_INDEX_READ(p.weight, r.f32());
  return p;
}

ZolvaStatus collect_sparse_posting_writes(std::string_view ns, std::string_view record_key,
                                          NodeId node_id, uint32_t dimension, float weight,
                                          std::vector<BatchOp>* out) {
  out->push_back(BatchOp::put(Partition::kSparseIndex, sparse_posting_key(ns, dimension, record_key),
                              encode_sparse_posting(node_id, weight)));
  return {};
}

ZolvaResult<std::vector<BatchOp>> sparse_posting_put_ops(const MemoryRecord& record) {
  std::vector<BatchOp> ops;
  if (!record.sparse_vector) return ops;
  ops.reserve(record.sparse_vector->size());
  for (const auto& [dim, weight] : *record.sparse_vector) {
    ZV_TRY(collect_sparse_posting_writes(record.ns, record.key, record.node_id, dim, weight, &ops));
  }
  return ops;
}

std::vector<BatchOp> sparse_posting_delete_ops(const MemoryRecord& record) {
  std::vector<BatchOp> ops;
  if (!record.sparse_vector) return ops;
  // Needs the record as it was indexed: a dimension present only in the earlier vector is not
  // deleted when the newer record is passed.
  for (const auto& entry : *record.sparse_vector) {
    ops.push_back(BatchOp::del(Partition::kSparseIndex,
                               sparse_posting_key(record.ns, entry.first, record.key)));
  }
  return ops;
}

SparseIndexState SparseIndexState::create(uint64_t record_count, uint64_t posting_entries) {
  return SparseIndexState{kSparseIndexSchemaVersion, now_ms(), record_count, posting_entries};
}

std::string SparseIndexState::encode() const {
  std::string out;
  BinaryWriter w(&out);
  // The fields carry no tags, so their order here is the format and decode must read them in the
  // same order.
  w.varint(schema_version);
  w.varint(built_at_ms);
  w.varint(record_count);
  w.varint(posting_entries);
  return out;
}

ZolvaResult<SparseIndexState> SparseIndexState::decode(std::string_view bytes) {
  BinaryReader r(bytes);
  SparseIndexState s;
  ZV_INDEX_READ(s.schema_version, r.varint_u32());
  ZV_INDEX_READ(s.built_at_ms, r.varint_u64());
  ZV_INDEX_READ(s.record_count, r.varint_u64());
  ZV_INDEX_READ(s.posting_entries, r.varint_u64());
  return s;
}

ZolvaResult<std::optional<SparseIndexState>> SparseIndexState::read(StorageBackend& backend) {
  return read_state_record<SparseIndexState>(backend, kSparseIndexStateKey);
}

ZolvaStatus SparseIndexState::write(KvService& kv, const SparseIndexState& state) {
  return kv.kv_put(Partition::kInternalMetadata, kSparseIndexStateKey, state.encode());
}

ZolvaStatus update_sparse_index_state(StorageBackend& backend, KvService& kv,
                                      const MemoryRecord* old_record,
                                      const MemoryRecord* new_record) {
  // The span borrows this local, which outlives the call that reads it.
  const RecordPair change{old_record, new_record};
  return update_sparse_index_state(backend, kv, std::span<const RecordPair>(&change, 1));
}

ZolvaStatus update_sparse_index_state(StorageBackend& backend, KvService& kv,
                                      std::span<const RecordPair> changes) {
  ZV_ASSIGN_OR_RETURN(std::optional<SparseIndexState> moved,
                      moved_sparse_index_state(backend, changes));
  if (!moved) return {};
  return SparseIndexState::write(kv, *moved);
}

ZolvaResult<std::optional<SparseIndexState>> moved_sparse_index_state(
    StorageBackend& backend, std::span<const RecordPair> changes) {
  // An unreadable state is an error here, unlike an absent one, which counts as nothing to update.
  ZV_ASSIGN_OR_RETURN(std::optional<SparseIndexState> stored, SparseIndexState::read(backend));
  if (!stored || stored->schema_version != kSparseIndexSchemaVersion) {
    return std::optional<SparseIndexState>();
  }
  // Edited in place, so the schema version and build time pass through unchanged.
  SparseIndexState& s = *stored;
  // Each change starts from the clamped result of the one before, so order matters at zero: from 0
  // records, delete then insert ends at 1, insert then delete at 0.
  for (const auto& [old_record, new_record] : changes) {
    if (new_record && !old_record) s.record_count = saturating_stat_add(s.record_count, 1);
    if (old_record && !new_record) s.record_count = saturating_stat_add(s.record_count, -1);
    // The cast comes before the minus because negating an unsigned size would wrap. Subtracting
    // first also clamps first: 1 stored entry with 3 old and 3 new dimensions goes to 0, then 3,
    // where a net change of 0 would leave 1.
    s.posting_entries =
        saturating_stat_add(s.posting_entries, -static_cast<int64_t>(sparse_dims(old_record)));
    s.posting_entries =
        saturating_stat_add(s.posting_entries, static_cast<int64_t>(sparse_dims(new_record)));
  }
  return stored;
}

}  // namespace zv::text
