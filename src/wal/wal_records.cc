#include "src/wal/wal_records.h"

#include "platform/panic.h"

namespace zv::wal {

namespace {

// Bytes an Insert of a node without a vector, edges or byte fields takes
// beside its field map: the kind, the id, the counts and the stamps.
constexpr size_t kInsertRoomBeyondFields = 96;

}  // namespace

bool wal_record_payload_valid(std::string_view payload) { return wal_record_decodes(payload); }

ShardedWalOptions sharded_wal_options(const Config& config) {
  ShardedWalOptions o;
  o.sync_mode = config.wal_sync_mode;
  o.buffer_size = config.wal_buffer_size.value_or(kDefaultBufferSize);
  o.sync_every = config.flush_threshold;
  o.validator = &wal_record_payload_valid;
  return o;
}

ZolvaStatus append_record(ShardedWal& wal, const WalRecord& record) {
  const std::string payload = encode_wal_record(record);
  return wal.append(payload);
}

ZolvaStatus append_insert(ShardedWal& wal, const EngineNode& node, uint64_t last_accessed,
                          const std::function<void()>& while_syncing,
                          std::optional<std::string_view> encoded_fields) {
  std::string payload;
  // Room for the fields and the node's other fixed-size parts at once; a
  // vector grows the buffer on its own.
  if (encoded_fields) payload.reserve(encoded_fields->size() + kInsertRoomBeyondFields);
  BinaryWriter w(&payload);
  encode_wal_insert(w, node, last_accessed, encoded_fields);
  return wal.append(payload, while_syncing);
}

namespace {

ZolvaStatus append_payloads(ShardedWal& wal, const std::vector<std::string>& payloads) {
  std::vector<std::string_view> views(payloads.begin(), payloads.end());
  return wal.append_batch(views);
}

}  // namespace

ZolvaStatus append_records(ShardedWal& wal, std::span<const WalRecord> records) {
  std::vector<std::string> payloads;
  payloads.reserve(records.size());
  for (const WalRecord& r : records) payloads.push_back(encode_wal_record(r));
  return append_payloads(wal, payloads);
}

ZolvaStatus append_inserts(ShardedWal& wal, std::span<const EngineNode> nodes) {
  std::vector<std::string> payloads(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    BinaryWriter w(&payloads[i]);
    encode_wal_insert(w, nodes[i]);
  }
  return append_payloads(wal, payloads);
}

namespace {

// What the transaction filter reads of a record.
struct TxnMark {
  enum class Kind : uint8_t { kOther, kBegin, kCommit, kAbort };
  Kind kind = Kind::kOther;
  uint64_t txn_id = 0;
};

// Which records in sequence order stay: those of transactions aborted or
// never committed go.
std::vector<bool> kept_by_transactions(const std::vector<TxnMark>& marks) {
  std::vector<bool> keep(marks.size(), true);
  bool open = false;  // a TxnBegin without its commit or abort yet
  uint64_t open_id = 0;
  size_t open_begin = 0;
  auto discard = [&](size_t from, size_t to) {  // [from, to)
    for (size_t k = from; k < to; ++k) keep[k] = false;
  };
  for (size_t k = 0; k < marks.size(); ++k) {
    const TxnMark& m = marks[k];
    if (m.kind == TxnMark::Kind::kBegin) {
      if (open) discard(open_begin, k);
      open = true;
      open_id = m.txn_id;
      open_begin = k;
    } else if (m.kind == TxnMark::Kind::kCommit) {
      if (open && open_id == m.txn_id) open = false;
    } else if (m.kind == TxnMark::Kind::kAbort) {
      if (open && open_id == m.txn_id) {
        discard(open_begin, k + 1);
        open = false;
      }
    }
  }
  if (open) discard(open_begin, marks.size());
  return keep;
}

// The elements of `items` whose flag is set, moved out in order.
template <class T>
std::vector<T> kept(std::vector<T> items, const std::vector<bool>& keep) {
  std::vector<T> out;
  out.reserve(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    if (keep[k]) out.push_back(std::move(items[k]));
  }
  return out;
}

// The mark of a record, read from its payload's head.
TxnMark txn_mark(const WalRecordHead& h) {
  switch (h.kind) {
    case WalRecordKind::kTxnBegin: return {TxnMark::Kind::kBegin, static_cast<uint64_t>(h.id)};
    case WalRecordKind::kTxnCommit: return {TxnMark::Kind::kCommit, static_cast<uint64_t>(h.id)};
    case WalRecordKind::kTxnAbort: return {TxnMark::Kind::kAbort, static_cast<uint64_t>(h.id)};
    default: return {};
  }
}

// The id a record's replay changes, none for records that change no node.
std::optional<NodeId> changed_id(const WalRecordHead& h) {
  switch (h.kind) {
    case WalRecordKind::kInsert:
    case WalRecordKind::kUpdate:
    case WalRecordKind::kDelete: return h.id;
    default: return std::nullopt;
  }
}

}  // namespace

WalRecord decode_recovered(std::string_view payload) {
  auto decoded = decode_wal_record(payload);
  // The reader only returns payloads that decode.
  ZV_CHECK(decoded.ok(), "WAL recovery returned a payload that does not decode");
  return std::move(decoded).value();
}

ZolvaResult<std::vector<SequencedRecord>> recover(const std::string& wal_path,
                                                  uint64_t configured_shards,
                                                  uint64_t checkpoint_seq, FileSystem* fs,
                                                  bool serial_synced_appends) {
  ZV_ASSIGN_OR_RETURN(auto encoded, recover_encoded(wal_path, configured_shards, checkpoint_seq,
                                                    fs, serial_synced_appends));
  std::vector<SequencedRecord> records;
  records.reserve(encoded.size());
  for (EncodedRecord& e : encoded) {
    records.push_back({e.seq, decode_recovered(e.payload)});
    // The decoded record holds the payload's contents: keeping both would
    // hold the log's tail twice until the end of the read.
    std::string().swap(e.payload);
  }
  return records;
}

ZolvaResult<std::vector<EncodedRecord>> recover_encoded(const std::string& wal_path,
                                                        uint64_t configured_shards,
                                                        uint64_t checkpoint_seq, FileSystem* fs,
                                                        bool serial_synced_appends,
                                                        std::vector<ScannedFile>* scanned,
                                                        bool heads_only) {
  RecoveryOptions options;
  options.scanned = scanned;
  options.heads_only = heads_only;
  options.validator = &wal_record_payload_valid;
  options.fs = fs;
  options.serial_synced_appends = serial_synced_appends;
  ZV_ASSIGN_OR_RETURN(auto payloads,
                      recover_payloads(wal_path, configured_shards, checkpoint_seq, options));
  std::vector<EncodedRecord> records;
  records.reserve(payloads.size());
  std::vector<TxnMark> marks;
  marks.reserve(payloads.size());
  for (RecoveredPayload& p : payloads) {
    // Only the head is read here: the read checked that each payload
    // decodes, and the replay decodes it when it applies it.
    auto head = decode_wal_record_head(p.payload);
    ZV_CHECK(head.ok(), "WAL recovery returned a payload that does not decode");
    marks.push_back(txn_mark(*head));
    records.push_back({p.seq, heads_only ? std::string() : std::move(p.payload), changed_id(*head),
                       p.shard, p.at, p.size});
  }
  const std::vector<bool> keep = kept_by_transactions(marks);
  return kept(std::move(records), keep);
}

}  // namespace zv::wal
