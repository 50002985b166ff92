#include "src/storage/wal_replay.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "platform/checksum.h"
#include "platform/coding.h"
#include "platform/heap_release.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "src/index/node_table.h"
#include "src/record/node_codec.h"
#include "src/record/node_key.h"
#include "src/record/wal_record.h"
#include "src/storage/node_record_header.h"
#include "src/storage/rebuild_from_store.h"
#include "src/storage/storage_engine.h"

namespace zv {
namespace {

// The payloads of the records a replay applies, read again from their
// places in the shard files as they are needed: the read at open kept the
// places alone, so the log's tail is never held in memory whole. Nothing
// writes the log until the replay is over. A record that holds its payload
// gives that.
class PayloadSource {
 public:
  PayloadSource(FileSystem* fs, const std::vector<wal::ScannedFile>& files)
      : fs_(fs ? *fs : FileSystem::os()), files_(files), open_(files.size()) {}

  // The record's payload, valid until the next call.
  ZolvaResult<std::string_view> bytes(const wal::EncodedRecord& r) {
    if (r.payload.size() == r.size) return std::string_view(r.payload);
    size_t i = 0;
    while (i < files_.size() && files_[i].shard != r.shard) ++i;
    if (i == files_.size()) return make_unexpected(ZolvaError::wal(kNoShardFile));
    if (!open_[i]) {
      auto f = fs_.open(files_[i].path, FsOpenMode::kRead);
      if (!f.ok()) return make_unexpected(failed(files_[i].path, f.error().message()));
      open_[i] = std::move(f).value();
    }
    // The frame's checksum follows its payload: bytes that are not the ones
    // the read checked fail the open instead of reaching the decoder.
    buf_.resize(r.size + 4);
    if (auto st = read_exact_at(*open_[i], buf_.data(), r.size + 4, r.at); !st.ok())
      return make_unexpected(failed(files_[i].path, st.error().message()));
    if (crc32c(buf_.data(), r.size) != coding::get_u32_le(buf_.data() + r.size))
      return make_unexpected(failed(files_[i].path, kChanged));
    return std::string_view(buf_.data(), r.size);
  }

 private:
  static constexpr const char* kNoShardFile = "WAL replay: a record's shard file was not read";
  static constexpr const char* kChanged = "a record's bytes changed since the log was read";
  static ZolvaError failed(const std::string& path, const std::string& why) {
    return ZolvaError::wal("Failed to read WAL shard " + path + " during replay: " + why);
  }

  FileSystem& fs_;
  const std::vector<wal::ScannedFile>& files_;
  std::vector<std::unique_ptr<FsFile>> open_;
  std::string buf_;
};

constexpr const char* kReplayLog = "zivir::storage::engine";
constexpr size_t kRecordsPerHeapRelease = 8192;

ZolvaStatus replay_delete(NodeId id, ReplayTarget t) {
  if (auto offset = t.index.storage_offset(id)) {
    const uint64_t seg = *offset & kSegmentMask;
    if (seg < t.segments.size()) {
      VFile& file = t.segments[seg];
      const uint64_t position = *offset & ~kSegmentMask;
      auto h = file.node_header_at(position);
      // Only this node's own record is marked: a stale offset must not
      // delete whichever node lives there now.
      if (h && h->node_id == id && !h->deleted()) {
        h->flags |= kRecordDeletedFlag;
        ZV_TRY(file.write_node_header(position, *h));
      }
    }
  }
  t.index.remove(id);
  if (t.index.entry_point() == id) {
    if (auto top = t.index.top_level_node()) t.index.set_entry_point(*top);
  }
  (void)t.backend.del(Partition::kDefault, node_key(id));
  return {};
}

// The node a write record stores under its own id; none for deletes and for
// an update filing its vector under another id.
const EngineNode* written_node(const WalRecord& record) {
  if (const auto* ins = std::get_if<WalInsert>(&record)) return &ins->node;
  if (const auto* upd = std::get_if<WalUpdate>(&record))
    return upd->id == upd->node.id ? &upd->node : nullptr;
  return nullptr;
}

// A replayed node's vector (with its filter words) into the index under
// `index_id`, placed at its record in segment 0.
ZolvaStatus index_replayed_node(VectorIndexPort& index, NodeId index_id,
                                const std::vector<uint64_t>& bitset, const VectorRepr& vector,
                                uint64_t offset) {
  const FilterBitset filter(bitset);
  auto added = index.add(index_id, filter, vector, offset);
  if (!added.ok()) {
    if (!is_zero_norm_refusal(added.error(), index_id)) return make_unexpected(std::move(added).error());
    // The writers stop such vectors before the log; one that got there must
    // not make the database unopenable. The node reads back with its stored
    // vector and is not found by vector search.
    ZV_WARN(kReplayLog, "logged vector has zero norm under cosine; node indexed without a vector",
            {"node_id", node_id_to_string(index_id)});
    ZV_TRY(index.add(index_id, filter, VectorRepr::none(), offset));
  }
  return {};
}

// The index part of a held write's record (an Insert, or an Update filing
// the node under its own id), which recovery has checked to decode.
NodeIndexPart index_part_of(std::string_view payload) {
  auto part = decode_wal_written_index_part(payload);
  ZV_CHECK(part.ok(), "a held write's log record does not decode");
  return std::move(part).value();
}

// Whether a stored partition-0 value is the node's record as a writer (stamp
// 1) or a replay (stamp 0) writes it; the stamp is read by nothing.
bool backend_holds(const EngineNode& node, std::string_view stored) {
  std::string want;
  encode_node_metadata_of(node, 0, &want);
  if (stored == want) return true;
  want.clear();
  encode_node_metadata_of(node, 1, &want);
  return stored == want;
}

// The node's filter words past the two a record header keeps are all zero,
// so the header's words are the node's filter (missing words count as zero).
bool filter_fits_header(const EngineNode& node) {
  return node.bitset.size() <= 2 ||
         std::all_of(node.bitset.begin() + 2, node.bitset.end(), [](uint64_t w) { return w == 0; });
}

// The store's pages the checks below read through its mappings leave the
// process's resident set (a read maps its page, and the kernel its
// neighbours, again from the page cache).
void release_store_pages(const ReplayTarget& t) {
  for (const VFile& segment : t.segments) segment.release_resident_pages();
}

// The last write of an id that segment 0 and partition 0 already hold as
// its replay would leave them: a claimed record at `position`, byte for byte
// the one the replay would append, and the node's partition-0 value.
struct HeldWrite {
  size_t last = 0;        // the id's last record in the log
  uint64_t position = 0;  // the record in segment 0
  bool indexed = false;   // the index already places the node there
};

using HeldWrites = std::unordered_map<NodeId, HeldWrite, NodeIdHash>;

// The ids whose last record in the log is a write that a writer finished
// in store and partition 0 before it stopped. Their records are not applied
// again (that would append a second copy of each record and put each value
// again); the node enters the index at its stored record unless it is there
// already. Every other id is replayed in full: partial evidence (a record
// stored but unclaimed, a partition-0 value of another version, a newer
// record of the id marked deleted) proves nothing.
ZolvaResult<HeldWrites> held_writes(const std::vector<wal::EncodedRecord>& records,
                                    PayloadSource& payloads, ReplayTarget t) {
  HeldWrites held;
  if (t.segments.empty()) return held;
  const VFile& store = t.segments[0];
  std::unordered_map<NodeId, size_t, NodeIdHash> last;
  last.reserve(records.size());
  for (size_t k = 0; k < records.size(); ++k) {
    if (records[k].id) last[*records[k].id] = k;
  }
  // The ids' last records in log order, decoded a chunk at a time: the
  // check never holds more than a chunk of the log's nodes.
  std::vector<size_t> lasts;
  lasts.reserve(last.size());
  for (const auto& [id, k] : last) lasts.push_back(k);
  std::sort(lasts.begin(), lasts.end());
  constexpr size_t kChunk = 256;
  // Reserved once: `found` points into it.
  std::vector<WalRecord> decoded;
  decoded.reserve(kChunk);
  std::vector<std::pair<const EngineNode*, HeldWrite>> found;
  std::vector<std::string> keys;
  // Decodes the records `ks` (ascending) and hands each written node to
  // `check`, then keeps those of `found` whose partition-0 value the
  // backend holds. The checks read the store through its mapping, in no
  // order of the store: its pages go after each chunk, so the pass never
  // holds much of it.
  auto over_chunks = [&](const std::vector<size_t>& ks, auto check) -> ZolvaStatus {
    for (size_t at = 0; at < ks.size(); at += kChunk) {
      const size_t end = std::min(ks.size(), at + kChunk);
      decoded.clear();
      found.clear();
      for (size_t i = at; i < end; ++i) {
        ZV_ASSIGN_OR_RETURN(const std::string_view bytes, payloads.bytes(records[ks[i]]));
        decoded.push_back(wal::decode_recovered(bytes));
        const EngineNode* node = written_node(decoded.back());
        if (node != nullptr && filter_fits_header(*node)) check(ks[i], *node);
      }
      keys.clear();
      for (const auto& f : found) keys.push_back(node_key(f.first->id));
      ZV_ASSIGN_OR_RETURN(const std::vector<KvPair> pairs,
                          t.backend.multi_get(Partition::kDefault, keys));
      // The pairs answer the keys that exist, in request order.
      size_t p = 0;
      for (size_t i = 0; i < found.size() && p < pairs.size(); ++i) {
        if (pairs[p].key != keys[i]) continue;
        if (backend_holds(*found[i].first, pairs[p].value))
          held.emplace(found[i].first->id, found[i].second);
        ++p;
      }
      release_store_pages(t);
    }
    return {};
  };
  // Where the index places the node, when that is the record; else the
  // id's newest record in the store, found by one walk for all of them.
  std::unordered_map<NodeId, uint64_t, NodeIdHash> unplaced;
  std::vector<size_t> unplaced_lasts;
  ZV_TRY(over_chunks(lasts, [&](size_t k, const EngineNode& node) {
    const std::optional<uint64_t> offset = t.index.storage_offset(node.id);
    const uint64_t at = offset ? *offset & ~kSegmentMask : 0;
    if (offset && (*offset & kSegmentMask) == 0 && store.holds_node(at, node)) {
      found.push_back({&node, HeldWrite{k, at, true}});
    } else {
      unplaced.emplace(node.id, UINT64_MAX);
      unplaced_lasts.push_back(k);
    }
  }));
  if (!unplaced.empty()) {
    size_t walked = 0;
    walk_store_records(store, [&](const NodeRecordHeader& h, uint64_t p) {
      if (auto it = unplaced.find(h.node_id); it != unplaced.end()) it->second = p;
      if (++walked % kChunk == 0) release_store_pages(t);
    });
    ZV_TRY(over_chunks(unplaced_lasts, [&](size_t k, const EngineNode& node) {
      const uint64_t p = unplaced.at(node.id);
      if (p != UINT64_MAX && store.holds_node(p, node)) found.push_back({&node, HeldWrite{k, p, false}});
    }));
  }
  return held;
}

}  // namespace

ZolvaStatus StorageEngine::replay_write_node(VFile& segment0, VectorIndexPort& index,
                                             StorageBackend& backend, NodeId index_id,
                                             const EngineNode& node) {
  ZV_ASSIGN_OR_RETURN(uint64_t position, segment0.append_node(node));
  ZV_TRY(index_replayed_node(index, index_id, node.bitset, node.vector, position & ~kSegmentMask));
  return backend.put(Partition::kDefault, node_key(node.id),
                     encode_node_metadata(node_metadata_of(node, 0)));
}

ZolvaStatus apply_wal_record(const WalRecord& record, ReplayTarget t) {
  if (t.segments.empty())
    return make_unexpected(ZolvaError::generic("corrupt storage: vector_store has no segment 0"));
  if (const auto* ins = std::get_if<WalInsert>(&record))
    return StorageEngine::replay_write_node(t.segments[0], t.index, t.backend, ins->node.id, ins->node);
  if (const auto* upd = std::get_if<WalUpdate>(&record))
    return StorageEngine::replay_write_node(t.segments[0], t.index, t.backend, upd->id, upd->node);
  if (const auto* del = std::get_if<WalDelete>(&record)) return replay_delete(del->id, t);
  return {};
}

ZolvaResult<ReplayFigures> replay_wal(const std::string& wal_path, uint64_t configured_shards,
                                      uint64_t checkpoint_seq, ReplayTarget target,
                                      const wal::ShardedWalOptions& log_options) {
  ZV_ASSIGN_OR_RETURN(LogTail tail, read_log_tail(wal_path, configured_shards, checkpoint_seq, log_options));
  return apply_log_tail(std::move(tail), target);
}

ZolvaResult<LogTail> read_log_tail(const std::string& wal_path, uint64_t configured_shards,
                                   uint64_t checkpoint_seq, const wal::ShardedWalOptions& log_options) {
  LogTail tail;
  tail.started = std::chrono::steady_clock::now();
  tail.checkpoint_seq = checkpoint_seq;
  ZV_ASSIGN_OR_RETURN(tail.records,
                      wal::recover_encoded(wal_path, configured_shards, checkpoint_seq,
                                           log_options.fs, wal::syncs_every_append(log_options),
                                           &tail.scanned, /*heads_only=*/true));
  tail.fs = log_options.fs;
  return tail;
}

ZolvaResult<ReplayFigures> apply_log_tail(LogTail tail, ReplayTarget target) {
  using Clock = std::chrono::steady_clock;
  const auto start = tail.started;
  const uint64_t checkpoint_seq = tail.checkpoint_seq;
  std::vector<wal::EncodedRecord>& records = tail.records;
  ReplayFigures figures;
  figures.checkpoint_seq = checkpoint_seq;
  PayloadSource payloads(tail.fs, tail.scanned);
  ZV_ASSIGN_OR_RETURN(const HeldWrites held, held_writes(records, payloads, target));
  for (size_t k = 0; k < records.size(); ++k) {
    const std::optional<NodeId> id = records[k].id;
    const auto h = id ? held.find(*id) : held.end();
    if (h == held.end()) {
      ZV_ASSIGN_OR_RETURN(const std::string_view bytes, payloads.bytes(records[k]));
      ZV_TRY(apply_wal_record(wal::decode_recovered(bytes), target));
    } else {
      ++figures.already_held;
      if (k == h->second.last && !h->second.indexed) {
        // Only what the index takes is read: the node's fields were
        // checked against partition 0 already.
        ZV_ASSIGN_OR_RETURN(const std::string_view bytes, payloads.bytes(records[k]));
        const NodeIndexPart part = index_part_of(bytes);
        ZV_TRY(index_replayed_node(target.index, *id, part.bitset, part.vector, h->second.position));
      }
    }
    ++figures.replayed;
    // Each record is decoded as it is applied and let go; what its decoding
    // freed goes back to the system as the replay goes.
    std::string().swap(records[k].payload);
    if ((k + 1) % kRecordsPerHeapRelease == 0) release_free_heap_pages();
  }
  figures.duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  if (figures.replayed != 0) {
    ZV_LOG(log::Level::kInfo, kReplayLog, "WAL replay: recovered un-flushed mutations",
           {"replayed", std::to_string(figures.replayed)},
           {"already_held", std::to_string(figures.already_held)},
           {"duration_ms", std::to_string(figures.duration_ms)},
           {"checkpoint_seq", std::to_string(checkpoint_seq)});
  }
  return figures;
}

}  // namespace zv
