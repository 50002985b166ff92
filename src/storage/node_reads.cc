// Point and batch reads through the node cache, with co-access prefetch.
#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/prefetch.h"
#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/storage/storage_engine.h"
#include "src/storage/stored_node.h"
#include "src/storage/stored_payload.h"

namespace zv {

namespace {

constexpr const char* kReadsLog = "zivir::storage::reads";

// Set while a get runs its co-access prefetch, so that the nested reads do
// not prefetch in turn.
thread_local bool in_prefetch = false;

struct PrefetchScope {
  PrefetchScope() { in_prefetch = true; }
  ~PrefetchScope() { in_prefetch = false; }
};

// Counts one access of an id when it goes out of scope.
class CountOnExit {
 public:
  CountOnExit(AccessTracker& tracker, NodeId id) : tracker_(tracker), id_(id) {}
  CountOnExit(const CountOnExit&) = delete;
  CountOnExit& operator=(const CountOnExit&) = delete;
  ~CountOnExit() { tracker_.record(id_); }

 private:
  AccessTracker& tracker_;
  NodeId id_;
};

// How many of a batch's store records are asked for before the batch's
// key-value read: a search's page and more, a few lines each.
constexpr size_t kRecordsAskedAhead = 64;

// The bytes of a value's start a batch read asks for ahead of its scan.
constexpr size_t kValueHeadBytes = 128;

// The most field entries a batch read lists room for ahead, from its first
// node's count.
constexpr size_t kFieldsReservedAhead = 4096;

// The bits a batch read clears from the stored flags: deleted and the kind.
constexpr uint32_t kBatchClearedFlags = kRecordDeletedFlag | kVectorKindMask;

std::string ids_text(std::span<const NodeId> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += node_id_to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

template <class FromCache, class FromStore>
ZolvaStatus StorageEngine::get_with(NodeId id, FromCache&& from_cache, FromStore&& from_store) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::kTrace)) span.emplace("get", log::Fields{{"id", node_id_to_string(id)}});
  // The access is counted as the read returns, on every path and with no
  // other lock held; the tracker's lines are fetched meanwhile, so a cold
  // slot does not stall the read ahead of everything else.
  access_tracker->prefetch(id);
  CountOnExit count(*access_tracker, id);
  {
    std::unique_lock write(node_cache.mutex(), std::try_to_lock);
    if (write.owns_lock()) {
      auto it = node_cache.map_locked().find(id);
      if (it != node_cache.map_locked().end()) {
        EngineNode& n = it->second;
        if (n.flags & kRecordDeletedFlag) return {};
        ++n.hits;  // u32, wraps
        n.last_accessed = now_ms();
        from_cache(std::as_const(n));
        return {};
      }
    } else {
      std::shared_lock read(node_cache.mutex());
      auto it = node_cache.map_locked().find(id);
      if (it != node_cache.map_locked().end()) {
        if (!(it->second.flags & kRecordDeletedFlag)) from_cache(it->second);
        return {};
      }
    }
  }
  ZolvaResult<bool> read = from_store();
  if (!read.ok()) {
    ZV_LOG(log::Level::kDebug, kReadsLog, "get failed", {"error", read.error().message()});
    return make_unexpected(std::move(read).error());
  }
  if (*read && !in_prefetch) prefetch_companions(id);
  return {};
}

ZolvaResult<std::optional<EngineNode>> StorageEngine::get(NodeId id) {
  // One result, filled in place on every path: the node is built where the
  // caller receives it, never moved.
  ZolvaResult<std::optional<EngineNode>> out = std::optional<EngineNode>();
  std::optional<EngineNode>& node = *out;
  ZolvaStatus got = get_with(
      id, [&](const EngineNode& n) { node.emplace(n); },
      [&]() -> ZolvaResult<bool> {
        ZV_TRY(read_stored_node_into(id, node));
        return node.has_value();
      });
  if (!got.ok()) out = make_unexpected(std::move(got).error());
  return out;
}

ZolvaResult<std::optional<MemoryRecord>> StorageEngine::get_record(NodeId id,
                                                                  bool exclude_expired) {
  ZolvaResult<std::optional<MemoryRecord>> out = std::optional<MemoryRecord>();
  std::optional<MemoryRecord>& record = *out;
  // The index lookup of the stored read's offset waits on two cache misses
  // in a row; started here, in two steps, they arrive during the backend
  // read instead of after it. The lookup itself still runs where it did.
  const std::shared_ptr<VectorIndexPort> ahead = vector_index();
  ahead->prefetch_place(id);
  ZolvaStatus got = get_with(
      id, [&](const EngineNode& n) { record = MemoryRecord::from_node(n, exclude_expired); },
      [&]() -> ZolvaResult<bool> {
        ahead->prefetch_slot(id);
        bool found = false;
        ZV_TRY(read_stored_record_into(id, exclude_expired, *ahead, record, found));
        return found;
      });
  if (!got.ok()) out = make_unexpected(std::move(got).error());
  return out;
}

void StorageEngine::prefetch_companions(NodeId id) {
  // Nothing learned yet: no lock to take.
  if (cache_warmer.total_entries() == 0) return;
  PrefetchScope scope;
  std::vector<NodeId> kept;
  {
    std::shared_lock cache(node_cache.mutex());
    auto candidates = cache_warmer.companions(id);
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    const size_t walk = std::min<size_t>(candidates.size(), cache_warmer.prefetch_limit);
    for (size_t i = 0; i < walk; ++i)
      if (!node_cache.map_locked().count(candidates[i].first)) kept.push_back(candidates[i].first);
  }
  for (NodeId other : kept) {
    // A writer that replaces or deletes `other` while it is read bumps the
    // generation, and the copy read here is then dropped.
    const uint64_t seen = node_cache.generation();
    auto r = get(other);
    if (!r.ok() || !*r) continue;
    if (node_cache.insert_if_unchanged(std::move(**r), seen))
      cache_warmer.prefetched.fetch_add(1, std::memory_order_relaxed);
  }
}

void StorageEngine::read_cached(std::span<const NodeId> ids, const CachedNode& take,
                                std::vector<NodeId>& missed) {
  // Counted before the cache lock: a batch holding the cache's write lock
  // through a hundred tracker locks made the other threads' reads wait.
  access_tracker->record(ids);
  auto pass = [&](bool bump) {
    NodeCache::Map& map = node_cache.map_locked();
    const uint64_t now = bump ? now_ms() : 0;
    for (NodeId id : ids) {
      auto it = map.find(id);
      if (it == map.end()) {
        missed.push_back(id);
        continue;
      }
      EngineNode& n = it->second;
      if (n.flags & kRecordDeletedFlag) continue;
      if (bump) {
        ++n.hits;
        n.last_accessed = now;
      }
      take(n);
    }
  };
  std::unique_lock write(node_cache.mutex(), std::try_to_lock);
  if (write.owns_lock()) {
    pass(true);
  } else {
    std::shared_lock read(node_cache.mutex());
    pass(false);
  }
}

ZolvaStatus StorageEngine::read_missed(std::span<const NodeId> missed, PackedValues& values,
                                       bool with_vectors, const MissedMetadata& accept,
                                       const MissedRecord& take) {
  // Each node's write mark comes before its record is read: a writer of the
  // node that comes between the record and the offset is seen afterwards.
  std::vector<uint64_t> marks(missed.size());
  for (size_t k = 0; k < missed.size(); ++k) marks[k] = write_gates.read_mark(missed[k]);
  // Every key in one buffer and every value in one more: a batch costs a
  // few allocations, not two or three per id.
  std::string key_bytes(missed.size() * kNodeKeyLen, '\0');
  std::vector<std::string_view> keys(missed.size());
  for (size_t k = 0; k < missed.size(); ++k) {
    char* key = key_bytes.data() + k * kNodeKeyLen;
    write_node_key(missed[k], key);
    keys[k] = std::string_view(key, kNodeKeyLen);
  }
  const std::shared_ptr<VectorIndexPort> index = vector_index();
  // The offsets, and the codes the index holds (what a record stored without
  // values, kind 0 and length 0, stands for), in one lookup per node and all
  // in one tight pass: the lookups' cache misses overlap instead of each
  // waiting behind the previous node's decode. They are looked up before the
  // key-value read, and every record's header line is asked for then, so
  // that the headers arrive while that read runs rather than one miss after
  // another behind it; a writer between the two reads is seen by its mark
  // either way. Only a page's worth is asked for ahead: a long batch's first
  // records would leave the cache before their turn. The codes are kept
  // apart, by position: most indexes hold none.
  std::vector<std::optional<VectorIndexPort::OffsetAndCode>> entries(missed.size());
  index->offset_and_code_many(missed, entries);
  const size_t ahead = std::min(missed.size(), kRecordsAskedAhead);
  std::array<uint64_t, kRecordsAskedAhead> asked;
  size_t asked_count = 0;
  for (size_t k = 0; k < ahead; ++k) {
    if (entries[k]) asked[asked_count++] = entries[k]->offset;
  }
  prefetch_stored_headers(std::span(asked.data(), asked_count));
  if (ZolvaStatus read = backend->multi_get_packed(Partition::kDefault, keys, &values); !read.ok()) {
    ZV_LOG(log::Level::kDebug, kReadsLog, "get_many failed", {"error", read.error().message()});
    return make_unexpected(std::move(read).error());
  }
  std::vector<std::optional<uint64_t>> offsets(missed.size());
  std::vector<std::pair<size_t, VectorRepr>> codes;
  asked_count = 0;
  for (size_t k = 0; k < missed.size(); ++k) {
    const std::optional<std::string_view> value = values.value(k);
    if (!value || !entries[k]) continue;
    offsets[k] = entries[k]->offset;
    // The metadata is scanned once every record is read, from its start:
    // its first lines are asked for now, behind the record reads. (A
    // backend may answer in place, from memory no read has touched yet.)
    if (k < ahead) prefetch_lines(value->data(), std::min(value->size(), kValueHeadBytes));
    if (entries[k]->code) codes.emplace_back(k, std::move(*entries[k]->code));
    // The header is near by now: its payload is asked for ahead of the
    // copies below.
    if (k < ahead) asked[asked_count++] = *offsets[k];
  }
  prefetch_stored_records(std::span(asked.data(), asked_count));
  // The live records, copied before any node is handed on.
  struct Found {
    NodeRecordHeader h;
    VectorRepr vector;
    bool live = false;
    bool moved = false;  // the index names another offset now
  };
  // `code` is the index's code for the node taken with its offset, or none to
  // ask `from`, the index the offset came from.
  auto read_record = [&](NodeId id, uint64_t offset, Found& f, std::optional<VectorRepr*> code,
                         const VectorIndexPort& from) -> ZolvaStatus {
    auto seg = segment_for(offset, id);
    if (!seg.ok()) return make_unexpected(std::move(seg).error());
    f.live = read_live_record(**seg, offset, id, f.h, with_vectors ? &f.vector : nullptr);
    if (!f.live && record_damaged(**seg, offset, id)) {
      // A layout rewrite may have moved the record since the offset was
      // read: damage is what stays at the offset the index still names.
      if (vector_index()->storage_offset(id) == offset) {
        return make_unexpected(damaged_record_error(**seg, offset, id));
      }
      f.moved = true;
    }
    if (with_vectors && f.live && f.h.kind() == 0 && f.h.vector_len == 0) {
      if (code) {
        f.vector = *code ? std::move(**code) : VectorRepr::none();
      } else {
        std::optional<VectorRepr> copy = from.vector(id);
        f.vector = copy && copy->is_code() ? std::move(*copy) : VectorRepr::none();
      }
    }
    return {};
  };
  std::vector<Found> found(missed.size());
  std::vector<size_t> torn;
  size_t next_code = 0;
  for (size_t k = 0; k < missed.size(); ++k) {
    if (!offsets[k]) continue;
    VectorRepr* code = nullptr;
    if (next_code < codes.size() && codes[next_code].first == k) code = &codes[next_code++].second;
    ZV_TRY(read_record(missed[k], *offsets[k], found[k], code, *index));
    if (found[k].moved || (found[k].live && !write_gates.unchanged_since(missed[k], marks[k]))) {
      torn.push_back(k);
    }
  }
  if (!torn.empty()) {
    // A writer came between a node's two halves (or a layout rewrite moved
    // its record): that node alone is read again, on its own, until neither
    // happens meanwhile; the answer is rebuilt with its new record in place.
    std::vector<std::optional<std::string>> again(missed.size());
    std::vector<char> reread(missed.size(), 0);
    for (size_t k : torn) {
      reread[k] = 1;
      const NodeId id = missed[k];
      while (true) {
        const uint64_t mark = write_gates.read_mark(id);
        ZV_ASSIGN_OR_RETURN(again[k], backend->get(Partition::kDefault, keys[k]));
        // The offset as the index stands now: an index swapped in since the
        // batch began takes the moves of a layout rewrite, and the one the
        // batch began with would name the record's old place on every pass.
        const std::shared_ptr<VectorIndexPort> now = vector_index();
        offsets[k] = again[k] ? now->storage_offset(id) : std::nullopt;
        found[k] = Found{};
        if (offsets[k]) ZV_TRY(read_record(id, *offsets[k], found[k], std::nullopt, *now));
        if (!found[k].moved && write_gates.unchanged_since(id, mark)) break;
      }
    }
    PackedValues rebuilt;
    rebuilt.clear(missed.size(), 0);
    for (size_t k = 0; k < missed.size(); ++k) {
      std::optional<std::string_view> v = values.value(k);
      if (reread[k]) v = again[k] ? std::optional<std::string_view>(*again[k]) : std::nullopt;
      if (v) {
        rebuilt.append(*v);
      } else {
        rebuilt.append_absent();
      }
    }
    values = std::move(rebuilt);
  }
  for (size_t k = 0; k < missed.size(); ++k) {
    const std::optional<std::string_view> value = values.value(k);
    if (!value || !offsets[k] || !found[k].live) continue;
    if (!accept(k, *value)) continue;
    Found& f = found[k];
    take(k, missed[k], f.h, std::move(f.vector), f.h.flags & ~kBatchClearedFlags);
  }
  return {};
}

void StorageEngine::report_batch(std::span<const NodeId> got) {
  if (got.size() >= 2) cache_warmer.record_access(got);
}

ZolvaResult<std::vector<EngineNode>> StorageEngine::get_many(std::span<const NodeId> ids) {
  std::vector<EngineNode> out;
  if (ids.empty()) return out;
  std::optional<log::Span> span;
  if (log::enabled(log::Level::kTrace)) span.emplace("get_many", log::Fields{{"ids", ids_text(ids)}});
  out.reserve(ids.size());
  std::vector<NodeId> missed;
  missed.reserve(ids.size());
  read_cached(ids, [&](const EngineNode& n) { out.push_back(n); }, missed);
  if (missed.empty()) return out;

  PackedValues values;
  // read_missed takes a node's record right after accepting its metadata.
  std::optional<NodeMetadata> metadata;
  const uint64_t now = record_now_ms();
  ZV_TRY(read_missed(
      missed, values, /*with_vectors=*/true,
      [&](size_t, std::string_view value) {
        auto decoded = decode_node_metadata(value);
        if (!decoded.ok()) return false;
        metadata = std::move(*decoded);
        return true;
      },
      [&](size_t, NodeId id, const NodeRecordHeader& h, VectorRepr vector, uint32_t flags) {
        assemble_stored_node(out.emplace_back(), id, h, std::move(vector), std::move(*metadata),
                             flags, now);
      }));
  if (out.size() >= 2) {
    std::vector<NodeId> got;
    got.reserve(out.size());
    for (const EngineNode& n : out) got.push_back(n.id);
    report_batch(got);
  }
  return out;
}

ZolvaResult<StoredBatch> StorageEngine::get_many_stored(std::span<const NodeId> ids,
                                                        bool vectors) {
  StoredBatch batch;
  if (ids.empty()) return batch;
  std::optional<log::Span> span;
  if (log::enabled(log::Level::kTrace)) {
    span.emplace("get_many", log::Fields{{"ids", ids_text(ids)}});
  }
  std::vector<NodeId> missed;
  missed.reserve(ids.size());
  read_cached(ids, [&](const EngineNode& n) { batch.whole_.push_back(n); }, missed);
  batch.nodes_.reserve(ids.size());
  for (size_t i = 0; i < batch.whole_.size(); ++i) {
    batch.nodes_.push_back(StoredBatch::Node{batch.whole_[i].id, true, i});
  }
  if (!missed.empty()) {
    batch.now_ms_ = record_now_ms();
    batch.stored_.reserve(missed.size());
    // The accepted node's entries; read_missed takes its record right after.
    size_t first = 0;
    ZV_TRY(read_missed(
        missed, *batch.values_, vectors,
        [&](size_t, std::string_view value) {
          first = batch.fields_.size();
          if (!scan_node_metadata(value, &batch.fields_).ok()) return false;
          // The batch's records mostly carry as many entries as its first:
          // the list is sized once for all of them, not doubled node by node.
          if (first == 0) {
            batch.fields_.reserve(std::min(kFieldsReservedAhead, batch.fields_.size() * missed.size()));
          }
          return true;
        },
        [&](size_t k, NodeId id, const NodeRecordHeader& h, VectorRepr vector, uint32_t flags) {
          batch.nodes_.push_back(StoredBatch::Node{id, false, batch.stored_.size()});
          batch.stored_.push_back(StoredBatch::Stored{h, std::move(vector), k, first,
                                                      batch.fields_.size() - first, flags});
        }));
  }
  if (batch.nodes_.size() >= 2) {
    std::vector<NodeId> got;
    got.reserve(batch.nodes_.size());
    for (const StoredBatch::Node& n : batch.nodes_) got.push_back(n.id);
    report_batch(got);
  }
  return batch;
}

}  // namespace zv
