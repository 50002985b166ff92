#include "src/storage/stored_node.h"

#include <algorithm>
#include <mutex>

#include "platform/coding.h"
#include "platform/fs.h"
#include "platform/prefetch.h"
#include "platform/thread_scratch.h"
#include "src/record/memory_record.h"
#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/storage/engine_open.h"
#include "src/storage/storage_engine.h"
#include "src/storage/store_check.h"
#include "src/storage/stored_payload.h"

namespace zv {

std::optional<NodeRecordHeader> live_header_at(const VFile& segment, uint64_t offset, NodeId id) {
  auto h = segment.node_header_at(offset & ~kSegmentMask);
  if (!h || h->node_id != id || h->deleted()) return std::nullopt;
  return h;
}

namespace {

// read_live_record's work, the segment's read lock held by the caller.
bool read_live_locked(const VectorStoreSegment& seg, uint64_t offset, NodeId id,
                      NodeRecordHeader& h, VectorRepr* vector) {
  auto live = live_header_at(seg.file, offset, id);
  if (!live || !payload_readable(seg.file.bytes(), *live)) return false;
  h = *live;
  if (vector) *vector = copy_payload(seg.file.bytes(), h);
  return true;
}

}  // namespace

bool read_live_record(const VectorStoreSegment& seg, uint64_t offset, NodeId id,
                      NodeRecordHeader& h, VectorRepr* vector) {
  std::shared_lock lock(seg.lock);
  return read_live_locked(seg, offset, id, h, vector);
}

bool record_damaged(const VectorStoreSegment& seg, uint64_t offset, NodeId id) {
  std::shared_lock lock(seg.lock);
  auto h = seg.file.node_header_at(offset & ~kSegmentMask);
  if (!h) return true;
  if (h->deleted()) return false;
  if (h->node_id != id) return true;
  // Its own header whose payload runs past the file: a damaged length. A
  // payload inside the file that does not read (a misaligned word, a scale
  // that is not finite) leaves the node absent, as it always did.
  const uint64_t size = seg.file.bytes().size();
  return h->vector_offset > size || h->payload_bytes() > size - h->vector_offset;
}

ZolvaError damaged_record_error(const VectorStoreSegment& seg, uint64_t offset, NodeId id) {
  const std::string shown = fs::join(kDataDirName, fs::file_name(seg.file.path()));
  return store_damage_error(&seg.file, shown,
                            "does not hold node " + node_id_to_string(id) + " at offset " +
                                std::to_string(offset & ~kSegmentMask) +
                                " where the vector index places it (header or payload damaged)");
}

std::vector<uint64_t> stored_filter_words(const NodeRecordHeader& h) {
  if (h.filter_word1 != 0) return {h.filter_word0, h.filter_word1};
  return {h.filter_word0};
}

void assemble_stored_node(EngineNode& n, NodeId id, const NodeRecordHeader& h, VectorRepr vector,
                          NodeMetadata metadata, uint32_t flags, uint64_t now_ms) {
  n.id = id;
  n.last_accessed = now_ms;
  n.vector = std::move(vector);
  n.bitset = stored_filter_words(h);
  n.fields = std::move(metadata.fields);
  n.edges = std::move(metadata.edges);
  n.confidence_score = h.confidence_score;
  n.importance = h.importance;
  n.tier = h.tier == 1 ? Tier::kHot : Tier::kCold;
  n.flags = flags;
}

namespace {

// The most field entries a thread keeps room for between two record reads.
constexpr size_t kScratchEntriesKept = 256;

// Enough for a 2,048-dimension f32 vector; past it the hardware's own
// prefetcher follows the copy, and a damaged length costs no more.
constexpr uint64_t kMaxPrefetchBytes = 8192;

// Asks the processor to fetch the record at position `at` of a segment's
// bytes, read under its read lock (its header and the payload the header
// names), into the cache and returns at once; nothing read here decides
// anything, the locked read that follows checks it all.
void prefetch_record_locked(std::span<const uint8_t> bytes, uint64_t at) {
  if (at > bytes.size() || bytes.size() - at < kNodeHeaderLen) return;
  const uint8_t* h = bytes.data() + at;
  zv::prefetch_line(h);
  // Three fields of the header read in place: decoding the whole header here
  // would cost more than the fetch saves.
  const uint64_t begin = coding::get_u64_le(h + kHeaderVectorOffsetAt);
  const uint32_t len = coding::get_u32_le(h + kHeaderVectorLenAt);
  const uint32_t kind = (coding::get_u32_le(h + kHeaderFlagsAt) & kVectorKindMask) >> kVectorKindShift;
  if (begin >= bytes.size()) return;
  const uint64_t size = std::min({stored_payload_bytes(kind, len), bytes.size() - begin, kMaxPrefetchBytes});
  for (uint64_t b = begin & ~uint64_t{63}; b < begin + size; b += 64) zv::prefetch_line(bytes.data() + b);
}

// Only the header line of the record at `at`, under the segment's lock.
void prefetch_header_locked(std::span<const uint8_t> bytes, uint64_t at) {
  if (at < bytes.size()) zv::prefetch_line(bytes.data() + at);
}

// Kind 0 with no stored values: the index's own 8-bit, 4-bit or binary copy,
// `code`, taken with the record's offset (none when the index holds floats or
// nothing for the node).
VectorRepr resolve_node_vector(uint32_t kind, VectorRepr stored, std::optional<VectorRepr> code) {
  if (kind != 0) return stored;
  if (auto* f = stored.as_f32(); f && !f->empty()) return stored;
  if (code) return std::move(*code);
  return VectorRepr::none();
}

}  // namespace

ZolvaStatus for_each_stored_vector(const StorageEngine& engine, std::span<const NodeId> ids,
                                   const std::function<void(size_t k, const F32View* values)>& visit) {
  const std::shared_ptr<VectorIndexPort> index = engine.vector_index();
  std::vector<std::optional<uint64_t>> offsets(ids.size());
  index->storage_offset_many(ids, offsets);
  // Each run of ids whose records lie in one segment (ids without a record
  // between them) is read under one hold of the segment's read lock, a
  // bounded number at a time so that a writer waiting for the lock waits for
  // no more than that. Within a run each record is asked for a few records
  // before its turn, header line first (its place needs no read), then, once
  // that line is near, the payload the header names.
  constexpr size_t kRun = 256;
  constexpr size_t kFar = 12, kNear = 4;
  for (size_t begin = 0; begin < ids.size();) {
    if (!offsets[begin]) {
      visit(begin, nullptr);
      ++begin;
      continue;
    }
    ZV_ASSIGN_OR_RETURN(const VectorStoreSegment* seg, engine.segment_for(*offsets[begin], ids[begin]));
    const uint64_t seg_no = *offsets[begin] & kSegmentMask;
    size_t end = begin + 1;
    while (end < ids.size() && end - begin < kRun &&
           (!offsets[end] || (*offsets[end] & kSegmentMask) == seg_no)) {
      ++end;
    }
    std::shared_lock lock(seg->lock);
    const std::span<const uint8_t> bytes = seg->file.bytes();
    auto ahead = [&](size_t k, bool whole) {
      if (k >= end || !offsets[k]) return;
      const uint64_t at = *offsets[k] & ~kSegmentMask;
      if (whole) return prefetch_record_locked(bytes, at);
      prefetch_header_locked(bytes, at);
    };
    for (size_t k = begin; k < end && k < begin + kFar; ++k) ahead(k, false);
    for (size_t k = begin; k < end; ++k) {
      ahead(k + kFar, false);
      ahead(k + kNear, true);
      const std::optional<NodeRecordHeader> h =
          offsets[k] ? live_header_at(seg->file, *offsets[k], ids[k]) : std::nullopt;
      if (!h || !payload_readable(bytes, *h) || (h->kind() != 0 && h->kind() != 1)) {
        visit(k, nullptr);
        continue;
      }
      const F32View values = F32View::from_bytes(bytes.data() + h->vector_offset, h->vector_len);
      visit(k, &values);
    }
    begin = end;
  }
  return {};
}

namespace {

// Calls `visit(bytes, at)` for each offset that names a segment, under that
// segment's read lock, held across a run of offsets in the same segment.
template <class Visit>
void for_each_in_segments(const std::vector<std::unique_ptr<VectorStoreSegment>>& segments,
                          std::span<const uint64_t> offsets, Visit&& visit) {
  std::shared_lock<std::shared_mutex> lock;
  uint64_t held = UINT64_MAX;
  for (const uint64_t offset : offsets) {
    const uint64_t seg = offset & kSegmentMask;
    if (seg >= segments.size()) continue;
    if (seg != held) {
      lock = std::shared_lock(segments[seg]->lock);
      held = seg;
    }
    visit(segments[seg]->file.bytes(), offset & ~kSegmentMask);
  }
}

}  // namespace

void StorageEngine::prefetch_stored_records(std::span<const uint64_t> offsets) const {
  for_each_in_segments(segments, offsets, prefetch_record_locked);
}

void StorageEngine::prefetch_stored_headers(std::span<const uint64_t> offsets) const {
  for_each_in_segments(segments, offsets, prefetch_header_locked);
}

void StorageEngine::prefetch_stored_header(uint64_t offset) const {
  prefetch_stored_headers(std::span(&offset, 1));
}

ZolvaResult<std::optional<EngineNode>> StorageEngine::read_stored_node(NodeId id) {
  ZolvaResult<std::optional<EngineNode>> out = std::optional<EngineNode>();
  if (ZolvaStatus read = read_stored_node_into(id, *out); !read.ok())
    out = make_unexpected(std::move(read).error());
  return out;
}

ZolvaStatus StorageEngine::read_stored_node_into(NodeId id, std::optional<EngineNode>& out) {
  // The record and the offset are read again when a writer of the node came
  // between them: the node is then whole of one version.
  while (true) {
    const uint64_t mark = write_gates.read_mark(id);
    out.reset();
    ZV_TRY(read_stored_node_once(id, out));
    if (write_gates.unchanged_since(id, mark)) return {};
  }
}

ZolvaStatus StorageEngine::read_stored_node_once(NodeId id, std::optional<EngineNode>& out) {
  const std::shared_ptr<VectorIndexPort> index = vector_index();
  return read_stored_once(
      id, *index, [](std::string_view value) { return decode_node_metadata(value); },
      [&](NodeMetadata metadata, const NodeRecordHeader& h, VectorRepr vector) {
        assemble_stored_node(out.emplace(), id, h, std::move(vector), std::move(metadata), h.flags,
                             record_now_ms());
      });
}

ZolvaStatus StorageEngine::read_stored_record_into(NodeId id, bool exclude_expired,
                                                   const VectorIndexPort& index,
                                                   std::optional<MemoryRecord>& out,
                                                   bool& found) {
  // The entries' list is the thread's own, kept between reads: a get then
  // allocates nothing for it. The views it holds die with the pass; a list
  // grown by an unusually wide record is let go rather than kept.
  thread_local std::vector<FieldEntryView> scratch;
  std::vector<FieldEntryView>& fields = thread_scratch(scratch);
  struct Trim {
    std::vector<FieldEntryView>& list;
    ~Trim() {
      if (list.capacity() > kScratchEntriesKept) std::vector<FieldEntryView>().swap(list);
    }
  } trim{fields};
  // The caller's index serves the first pass; a pass run again after a
  // writer came between loads the index anew, as a fresh read would.
  const VectorIndexPort* current = &index;
  std::shared_ptr<VectorIndexPort> reloaded;
  while (true) {
    const uint64_t mark = write_gates.read_mark(id);
    out.reset();
    found = false;
    ZV_TRY(read_stored_once(
        id, *current,
        [&](std::string_view value) -> ZolvaResult<std::span<const FieldEntryView>> {
          fields.clear();
          ZV_TRY(scan_node_metadata(value, &fields));
          return std::span<const FieldEntryView>(fields);
        },
        [&](std::span<const FieldEntryView> entries, const NodeRecordHeader& h, VectorRepr vector) {
          found = true;
          MemoryRecord::from_stored_into(out, entries, id, h.flags, h.confidence_score,
                                         std::move(vector), exclude_expired);
        }));
    if (write_gates.unchanged_since(id, mark)) return {};
    reloaded = vector_index();
    current = reloaded.get();
  }
}

template <class Parse, class Make>
ZolvaStatus StorageEngine::read_stored_once(NodeId id, const VectorIndexPort& index, Parse&& parse,
                                            Make&& make) {
  char key[kNodeKeyLen];
  write_node_key(id, key);
  // The value stays where the backend read it (a cached block, a memtable
  // entry) for as long as this pass runs: it is parsed there, not copied.
  ZV_ASSIGN_OR_RETURN(std::optional<tervik::Slice> value,
                      backend->get_held(Partition::kDefault, std::string_view(key, kNodeKeyLen)));
  if (!value) return {};
  // The offset is looked up before the value is decoded (a pure read, and
  // every outcome is still decided in the same order) so that the record's
  // header line is fetched into the cache while the decode runs. Only the
  // line is asked for here: finding the payload means reading the header,
  // which would wait for it before the decode could start. The index's code
  // for the node comes in the same lookup: a record stored without values
  // stands for it, and a second lookup would find the slot again. A put of
  // the node between the two reads is seen by the caller's mark.
  std::optional<VectorIndexPort::OffsetAndCode> place = index.offset_and_code(id);
  if (place) prefetch_stored_header(place->offset);
  // What `parse` returns may borrow the value's bytes, which live to the end.
  ZV_ASSIGN_OR_RETURN(auto parsed, parse(value->view()));
  if (!place) return {};
  const uint64_t offset = place->offset;
  ZV_ASSIGN_OR_RETURN(const VectorStoreSegment* seg, segment_for(offset, id));
  NodeRecordHeader h;
  VectorRepr vector;
  bool live;
  {
    // The header has arrived: its payload's lines are asked for at once,
    // under the lock of the read that copies them.
    std::shared_lock lock(seg->lock);
    prefetch_record_locked(seg->file.bytes(), offset & ~kSegmentMask);
    live = read_live_locked(*seg, offset, id, h, &vector);
  }
  if (!live) {
    if (!record_damaged(*seg, offset, id)) return {};
    // A layout rewrite may have moved the record since the offset was
    // read: damage is what stays at the offset the index still names.
    const std::shared_ptr<VectorIndexPort> now = vector_index();
    if (now->storage_offset(id) != offset) return read_stored_once(id, *now, parse, make);
    return make_unexpected(damaged_record_error(*seg, offset, id));
  }
  vector = resolve_node_vector(h.kind(), std::move(vector), std::move(place->code));
  make(std::move(parsed), h, std::move(vector));
  return {};
}

}  // namespace zv
