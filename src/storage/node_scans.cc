// Full-table node scans over partition 0.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "src/backends/partition_walk.h"
#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/storage/storage_engine.h"
#include "src/storage/stored_entries_scan.h"
#include "src/storage/stored_node.h"
#include "src/storage/stored_payload.h"

namespace zv {

namespace {

// Below this many nodes a page asks the index for each offset; from it on,
// one pass over the index's records beats a hash lookup per node.
constexpr size_t kBulkOffsetsFrom = 256;

}  // namespace

// A node id as the backend orders its key: the 16 little-endian bytes
// compared one by one, i.e. the byte-reversed low word, then the high word.
struct NodeKeyOrder {
  uint64_t first, second;
  explicit NodeKeyOrder(NodeId id)
      : first(__builtin_bswap64(node_id_low(id))), second(__builtin_bswap64(node_id_high(id))) {}
  bool operator<(const NodeKeyOrder& o) const {
    return first != o.first ? first < o.first : second < o.second;
  }
};

// The storage offsets of every indexed node, taken in one pass and walked in
// the backend's key order alongside the scan. An offset taken here can be
// stale by the time its record is read (a writer moved the node meanwhile),
// so the caller falls back to asking the index again.
class StoredRecordReader::OffsetCursor {
 public:
  // The index's own list, sorted where it lies: at a million nodes a second
  // list in key order beside it would double what the cursor holds at its
  // start.
  explicit OffsetCursor(const VectorIndexPort& index) : entries_(index.node_summaries()) {
    std::sort(entries_.begin(), entries_.end(), [](const NodeSummary& a, const NodeSummary& b) {
      return NodeKeyOrder(a.id) < NodeKeyOrder(b.id);
    });
  }

  size_t size() const { return entries_.size(); }

  // The offset of `id`, for ids asked in ascending key order.
  std::optional<uint64_t> offset(NodeId id) {
    const NodeKeyOrder order(id);
    while (next_ < entries_.size() && NodeKeyOrder(entries_[next_].id) < order) ++next_;
    if (next_ < entries_.size() && entries_[next_].id == id) return entries_[next_].storage_offset;
    return std::nullopt;
  }

 private:
  std::vector<NodeSummary> entries_;
  size_t next_ = 0;
};

StoredRecordReader::StoredRecordReader(StorageEngine& engine, bool bulk)
    : engine_(engine), index_(engine.vector_index()), bulk_(bulk) {}

StoredRecordReader::~StoredRecordReader() = default;

ZolvaResult<bool> StoredRecordReader::read(NodeId id, NodeRecordHeader& h, VectorRepr* into) {
  if (bulk_ && !offsets_) offsets_ = std::make_unique<OffsetCursor>(*index_);
  std::optional<uint64_t> offset = offsets_ ? offsets_->offset(id) : std::nullopt;
  if (!offset) offset = index_->storage_offset(id);
  if (!offset) return false;
  ZV_ASSIGN_OR_RETURN(const VectorStoreSegment* seg, engine_.segment_for(*offset, id));
  bool found = read_live_record(*seg, *offset, id, h, into);
  if (!found) {
    // Moved or removed since the offset was taken: the index knows now.
    const std::optional<uint64_t> now_at = index_->storage_offset(id);
    if (now_at && *now_at != *offset) {
      ZV_ASSIGN_OR_RETURN(seg, engine_.segment_for(*now_at, id));
      offset = now_at;
      found = read_live_record(*seg, *now_at, id, h, into);
    }
    // Damage where the index still places the node fails the scan: a
    // scan passing over it would let the indexes rebuilt from it drop the
    // record for good.
    if (!found && now_at && *now_at == *offset && record_damaged(*seg, *offset, id)) {
      return make_unexpected(damaged_record_error(*seg, *offset, id));
    }
  }
  return found;
}

namespace {

// Lets the mapped pages of a store segment go once a walk in the store's
// order has passed them by a step.
class ReleaseBehind {
 public:
  explicit ReleaseBehind(const StorageEngine& engine)
      : engine_(engine), from_(engine.segments.size(), 0) {}

  // The walk reads segment `seg` (one of the engine's) at `offset` next.
  void reached(uint64_t seg, uint64_t offset) {
    uint64_t& from = from_[seg];
    if (offset < from + kStep) return;
    const auto& s = *engine_.segments[seg];
    std::shared_lock lock(s.lock);
    s.file.release_resident_pages(from, offset);
    from = offset;
  }

 private:
  static constexpr uint64_t kStep = uint64_t{32} << 20;
  const StorageEngine& engine_;
  std::vector<uint64_t> from_;  // per segment: where the pages still held start
};

}  // namespace

// The flags and confidence of every node with a live record where the
// index places it, read in the store's order, then walked in the backend's
// key order.
class StoredEntriesStep::ReadHeaders {
 public:
  explicit ReadHeaders(StorageEngine& engine) {
    std::vector<NodeSummary> all = engine.vector_index()->node_summaries();
    // Mostly in the store's order already (the index's slots follow the
    // appends); sorted when not.
    auto by_place = [](const NodeSummary& a, const NodeSummary& b) {
      return a.storage_offset < b.storage_offset;
    };
    if (!std::is_sorted(all.begin(), all.end(), by_place)) std::sort(all.begin(), all.end(), by_place);
    entries_.reserve(all.size());
    // Each header read maps its page of the store and the pages around it;
    // read in the store's order, the pages passed go every few tens of
    // megabytes rather than staying resident until the open ends (the
    // whole store at scale).
    ReleaseBehind behind(engine);
    for (const NodeSummary& n : all) {
      const uint64_t seg = n.storage_offset & kSegmentMask;
      if (seg >= engine.segments.size()) continue;
      behind.reached(seg, n.storage_offset & ~kSegmentMask);
      NodeRecordHeader h;
      if (!read_live_record(*engine.segments[seg], n.storage_offset, n.id, h, nullptr)) continue;
      entries_.push_back({NodeKeyOrder(n.id), n.id, h.flags, h.confidence_score});
    }
    all = std::vector<NodeSummary>();
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.order < b.order; });
  }

  // The header read for `id`, for ids asked in ascending key order; null
  // when none was.
  const NodeRecordHeader* find(NodeId id) {
    const NodeKeyOrder order(id);
    while (next_ < entries_.size() && entries_[next_].order < order) ++next_;
    if (next_ >= entries_.size() || entries_[next_].id != id) return nullptr;
    found_.flags = entries_[next_].flags;
    found_.confidence_score = entries_[next_].confidence;
    return &found_;
  }

 private:
  struct Entry {
    NodeKeyOrder order;
    NodeId id;
    uint32_t flags;
    float confidence;
  };
  std::vector<Entry> entries_;
  size_t next_ = 0;
  NodeRecordHeader found_;
};

StoredEntriesStep::StoredEntriesStep(StorageEngine& engine)
    : engine_(engine), reader_(engine, /*bulk=*/false) {}

StoredEntriesStep::~StoredEntriesStep() = default;

bool StoredEntriesStep::placed(NodeId id) {
  if (!headers_) headers_ = std::make_unique<ReadHeaders>(engine_);
  return headers_->find(id) != nullptr;
}

ZolvaStatus StoredEntriesStep::visit(NodeId id, std::span<const FieldEntryView> fields,
                                     const StoredEntriesVisit& visit) {
  if (!headers_) headers_ = std::make_unique<ReadHeaders>(engine_);
  if (const NodeRecordHeader* read = headers_->find(id)) {
    visit(id, read->flags, read->confidence_score, fields);
    return {};
  }
  NodeRecordHeader h;
  ZV_ASSIGN_OR_RETURN(const bool found, reader_.read(id, h, nullptr));
  if (found) visit(id, h.flags, h.confidence_score, fields);
  return {};
}

namespace {

// The stored nodes after `cursor` in the backend's key order, each handed
// to `visit` until it returns false; `expected` (the nodes the caller will
// take, SIZE_MAX for all) decides whether offsets are taken in one pass.
// `parse` takes a node record's value apart (false: not a node, passed
// over); `visit` gets the node's id, header and vector after it, while the
// value's bytes are still held.
template <class Parse, class Visit>
ZolvaStatus scan_stored(StorageEngine& engine, std::optional<NodeId> cursor, size_t expected,
                        bool vectors, Parse&& parse, Visit&& visit) {
  StoredRecordReader reader(engine, expected >= kBulkOffsetsFrom);
  // Pages follow the backend's key order, so the cursor is compared as a key
  // (its 16 little-endian bytes): successive pages neither skip nor repeat.
  const std::string cursor_key = cursor ? node_key(*cursor) : std::string();
  const uint64_t now = record_now_ms();
  // The pairs are read in place over the stored bytes: no copy of the
  // partition. A step's error stops the walk and is kept here.
  ZolvaStatus failed;
  auto step = [&](std::string_view key, std::string_view value) -> ZolvaResult<bool> {
    if (key.size() != kNodeKeyLen) return true;
    if (cursor && key <= cursor_key) return true;
    const NodeId id = *node_id_from_key(key);
    if (!parse(value)) return true;
    NodeRecordHeader h;
    VectorRepr vector;
    ZV_ASSIGN_OR_RETURN(const bool found, reader.read(id, h, vectors ? &vector : nullptr));
    if (!found) return true;
    return visit(id, h, std::move(vector), now);
  };
  ZV_TRY(for_each_pair(*engine.backend, Partition::kDefault, "",
                       [&](std::string_view key, std::string_view value) {
                         ZolvaResult<bool> more = step(key, value);
                         if (more.ok()) return *more;
                         failed = make_unexpected(std::move(more).error());
                         return false;
                       }));
  return failed;
}

ZolvaStatus scan_stored_nodes(StorageEngine& engine, std::optional<NodeId> cursor, size_t expected,
                              bool vectors, const std::function<bool(EngineNode&&)>& visit) {
  std::optional<NodeMetadata> metadata;
  return scan_stored(
      engine, cursor, expected, vectors,
      [&](std::string_view value) {
        auto decoded = decode_node_metadata(value);
        if (!decoded.ok()) return false;
        metadata = std::move(decoded).value();
        return true;
      },
      [&](NodeId id, const NodeRecordHeader& h, VectorRepr&& vector, uint64_t now) {
        EngineNode node;
        assemble_stored_node(node, id, h, std::move(vector), std::move(*metadata), h.flags, now);
        return visit(std::move(node));
      });
}

}  // namespace

ZolvaResult<std::pair<std::vector<EngineNode>, std::string>> StorageEngine::scan_nodes_page(
    std::string_view cursor_text, int64_t limit) {
  using Page = std::pair<std::vector<EngineNode>, std::string>;
  const std::optional<NodeId> cursor = parse_scan_cursor(cursor_text);
  const size_t cap = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit);
  Page page;
  if (cap != SIZE_MAX) page.first.reserve(cap);
  if (cap != 0) {
    ZV_TRY(scan_stored_nodes(*this, cursor, cap, /*vectors=*/true, [&](EngineNode&& node) {
      page.first.push_back(std::move(node));
      return page.first.size() < cap;
    }));
  }
  if (limit != 0 && page.first.size() == cap) page.second = node_id_to_string(page.first.back().id);
  return page;
}

ZolvaResult<std::vector<EngineNode>> StorageEngine::scan_all_nodes() {
  ZV_ASSIGN_OR_RETURN(auto page, scan_nodes_page("", -1));
  return std::move(page.first);
}

ZolvaStatus for_each_stored_entries(StorageEngine& engine, const StoredEntriesVisit& visit) {
  // The entries are listed in place, never decoded into a field map.
  std::vector<FieldEntryView> fields;
  return scan_stored(
      engine, std::nullopt, SIZE_MAX, /*vectors=*/false,
      [&](std::string_view value) {
        fields.clear();
        return scan_node_metadata(value, &fields).ok();
      },
      [&](NodeId id, const NodeRecordHeader& h, VectorRepr&&, uint64_t) {
        visit(id, h.flags, h.confidence_score, fields);
        return true;
      });
}

ZolvaStatus StorageEngine::for_each_stored_record(const std::function<void(MemoryRecord&&)>& visit) {
  // Only the record's own values are built, from the listed entries.
  const VectorRepr none;
  return for_each_stored_entries(
      *this, [&](NodeId id, uint32_t flags, float confidence, std::span<const FieldEntryView> fields) {
        std::optional<MemoryRecord> r =
            MemoryRecord::from_stored(fields, id, flags, confidence, none, /*exclude_expired=*/false);
        if (r) visit(std::move(*r));
      });
}

ZolvaStatus StorageEngine::for_each_stored_node(const std::function<void(EngineNode&&)>& visit,
                                                bool vectors, bool bulk_offsets) {
  // Expecting no nodes, the reader asks the index for each offset.
  const size_t expected = bulk_offsets ? SIZE_MAX : 0;
  return scan_stored_nodes(*this, std::nullopt, expected, vectors, [&](EngineNode&& node) {
    visit(std::move(node));
    return true;
  });
}

}  // namespace zv
