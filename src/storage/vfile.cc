/*
 * Stores node records one after another in a segment that is either a file mapping or a zeroed
 * heap buffer, both reached through data_. An append checks limits, grows, reserves disk blocks
 * and prepares pages before its first byte is written; then come header, payload and the new write
 * offset, which opening the file reads back to know where to continue. capacity_ bounds header
 * access at a position, while backed_ and the prepared range remember what the file system has
 * already granted. Growth and remapping can replace data_, so spans taken before them must not be
 * used afterwards.
 */
#include "src/storage/vfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/clock.h"
#include "platform/coding.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "platform/residency.h"

namespace zv {

using namespace ::zv::coding;

namespace {

constexpr const char* kVFileLog = "zivir::storage::vfile";
constexpr uint64_t kMaxMapLen = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

ZolvaError io_error(IoErrorKind kind, std::string text) {
  return ZolvaError::io(IoError(kind, std::move(text)));
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

ZolvaError read_only_error(const char* reason) {
  return ZolvaError::validation("read_only", reason);
}

ZolvaError no_backing_file() { return ZolvaError::validation("backing_file", "no backing file"); }

// The length is read at the time of the call, so a caller that resizes the file must do so first.
// Shared ownership lets a reader holding the old mapping go on using it after the segment installs
// a new one.
ZolvaResult<std::shared_ptr<MemoryMap>> map_whole(const File& file, bool writable) {
  auto len = file.size();
  if (!len.ok()) return make_unexpected(ZolvaError::io(len.error()));
  if (*len > kMaxMapLen)
    return make_unexpected(io_error(IoErrorKind::kOther, "memory map length overflows isize"));
  auto m = MemoryMap::map(file, 0, static_cast<size_t>(*len), writable);
  if (!m.ok()) return make_unexpected(ZolvaError::io(m.error()));
  return std::make_shared<MemoryMap>(std::move(*m));
}

}  // namespace

void FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

ZolvaResult<ZeroedBuffer> alloc_zeroed(uint64_t size) {
  if (size > (uint64_t{1} << 63) - 4)
    return make_unexpected(ZolvaError::validation(
        "alloc", "in-memory vstore buffer size " + std::to_string(size) +
                     " overflows layout with align 4"));
  // calloc may return null for zero bytes, so one byte is requested instead; null then means
  // failure and nothing else.
  void* p = std::calloc(size == 0 ? 1 : static_cast<size_t>(size), 1);
  if (p == nullptr)
    return make_unexpected(ZolvaError::resource_limit(
        "in-memory vstore allocation of " + std::to_string(size) + " bytes failed"));
  return ZeroedBuffer(static_cast<uint8_t*>(p));
}

// An empty range counts as known with 0 bytes; known = false is kept for lengths or pages that
// cannot be judged. Whole pages are counted, so the result can exceed len.
ResidentBytes range_resident_bytes(const void* addr, uint64_t len) {
  if (addr == nullptr || len == 0) return {true, 0};
  if (len > std::numeric_limits<size_t>::max()) return {false, 0};
  const Residency r = resident_pages_in_range(addr, static_cast<size_t>(len));
  if (!r.known) return {false, 0};
  return {true, r.pages * residency_page_size()};
}

// Must run before header_for, which narrows the vector length to 32 bits and the edge count to 16
// without checking.
ZolvaStatus check_record_limits(NodeId id, uint64_t vector_len, uint64_t edge_count) {
  if (vector_len > kVectorLenLimit)
    return make_unexpected(ZolvaError::vector_len_overflow(id, vector_len));
  if (edge_count > kEdgeCountLimit)
    return make_unexpected(ZolvaError::edge_count_overflow(id, edge_count));
  return {};
}

// The prepared range describes pages of the old mapping, so it is emptied and the next write
// prepares its pages again. capacity_ is left alone: callers must bring it in line with the new
// mapping's size.
void VFile::install_map(std::shared_ptr<MemoryMap> map) {
  map_ = std::move(map);
  data_ = map_->data();
  prepared_from_ = prepared_to_ = 0;
}

// Layout: magic at 0, version at 4, creation time at 8, write offset at 16, the rest zero.
// Integers go out low byte first, so version 2 is stored as 02 00. For a mapped file the caller
// must have reserved and prepared these bytes.
void VFile::write_fresh_header() {
  std::memset(data_, 0, kSegmentHeaderLen);
  std::memcpy(data_, kSegmentMagic.data(), 4);
  data_[4] = static_cast<uint8_t>(kSegmentVersion);
  data_[5] = static_cast<uint8_t>(kSegmentVersion >> 8);
  const uint64_t now = now_ms();
  for (int i = 0; i < 8; ++i) data_[8 + i] = static_cast<uint8_t>(now >> (8 * i));
  for (int i = 0; i < 8; ++i) data_[16 + i] = static_cast<uint8_t>(kSegmentHeaderLen >> (8 * i));
}

ZolvaResult<VFile> VFile::open(const std::string& path, uint64_t initial_size, bool read_only) {
  OpenOptions opts;
  opts.read = true;
  opts.write = !read_only;
  opts.create = !read_only;
  auto file = File::open(path, opts);
  if (!file.ok()) return make_unexpected(ZolvaError::io(file.error()));
  auto len = file->size();
  if (!len.ok()) return make_unexpected(ZolvaError::io(len.error()));
  const bool fresh = *len < kSegmentHeaderLen;
  if (fresh) {
    if (read_only)
      return make_unexpected(ZolvaError::validation("file_size", "File " + path + " too small"));
    // The file is lengthened before it is mapped, so the mapping covers at least the header that
    // is read and written below.
    if (auto s = file->set_len(std::max(initial_size, kSegmentHeaderLen)); !s.ok())
      return make_unexpected(ZolvaError::io(s.error()));
  }

  VFile v;
  v.read_only_ = read_only;
  v.path_ = path;
  ZV_ASSIGN_OR_RETURN(auto map, map_whole(*file, !read_only));
  v.install_map(std::move(map));
  v.capacity_ = v.map_->size();

  // Must precede the header write: ensure_backed returns at once while file_ is empty and would
  // reserve nothing.
  v.file_ = std::move(*file);
  // The all-zero case covers a file that got its length but no header, for instance when a run
  // stopped between set_len and the header write. A read-only open never initialises anything.
  if (!read_only && std::memcmp(v.data_, kSegmentMagic.data(), 4) != 0 &&
      (fresh || all_zero(v.data_, kSegmentHeaderLen))) {
    // Only a new file is initialised; a foreign header fails below and the
    // file stays as it was.
    ZV_TRY(v.ensure_backed(kSegmentHeaderLen));
    ZV_TRY(v.prepare_write(0, kSegmentHeaderLen, false));
    v.write_fresh_header();
    if (auto f = v.map_->flush(0, kSegmentHeaderLen); !f.ok())
      return make_unexpected(ZolvaError::io(f.error()));
  }

  const uint8_t* d = v.data_;
  const uint16_t version = get_u16_le(d + 4);
  const Magic found = {d[0], d[1], d[2], d[3]};
  if (found != kSegmentMagic)
    return make_unexpected(ZolvaError::incompatible_format(
        kSegmentMagic, kSegmentVersion, found, version,
        "File: expected magic " + magic_byte_list(kSegmentMagic) + ", found " +
            magic_byte_list(found)));
  if (version > kSegmentVersion)
    return make_unexpected(ZolvaError::incompatible_format(
        kSegmentMagic, kSegmentVersion, found, version,
        "File: file version " + std::to_string(version) +
            " is newer than this software (max " + std::to_string(kSegmentVersion) + ")"));

  // Appends may leave the stored offset up to 63 bytes past the file's end
  // (growth need not keep the length a multiple of 64); the next append grows
  // the file first. Anything else cannot be trusted, and restarting at 64
  // would overwrite live records, so the end of the file is taken instead.
  const uint64_t stored = get_u64_le(d + 16);
  // With a capacity of 1000 the limit is 1024: a stored 1024 is accepted, while 1088 is refused
  // and appending resumes at 1024. An accepted but unaligned 70 becomes 128, since record
  // positions must be multiples of 64.
  const uint64_t limit = round_up_64(v.capacity_);
  if (stored >= kSegmentHeaderLen && stored <= limit) {
    v.write_offset_ = round_up_64(stored);
  } else {
    v.write_offset_ = std::max(limit, kSegmentHeaderLen);
    ZV_WARN(kVFileLog, "vector store write offset out of range; appending after the file's end",
            {"path", path}, {"stored_write_offset", std::to_string(stored)},
            {"write_offset", std::to_string(v.write_offset_)});
  }
  return v;
}

// The buffer holds at least the segment header, whatever capacity is asked for. There is no error
// return here, so a failed allocation panics.
VFile VFile::in_memory(uint64_t capacity) {
  const uint64_t size = std::max(capacity, kSegmentHeaderLen);
  auto buf = alloc_zeroed(size);
  if (!buf.ok()) panic("in-memory vstore allocation failed at construction (OOM)");
  VFile v;
  v.buffer_ = std::move(*buf);
  v.buffer_len_ = size;
  v.data_ = v.buffer_.get();
  v.capacity_ = size;
  v.write_fresh_header();
  return v;
}

VFileHeader VFile::header() const {
  return VFileHeader{get_u64_le(data_ + 8), get_u32_le(data_), get_u16_le(data_ + 4),
                     get_u16_le(data_ + 6)};
}

ZolvaStatus VFile::ensure_backed(uint64_t end) {
  // The buffer needs no disk blocks, and a range already reserved costs no system call.
  if (end <= backed_ || buffer_ || !file_) return {};
  constexpr uint64_t kMinStep = 1ull << 20;
  constexpr uint64_t kMaxStep = 64ull << 20;
  // With 16 MiB reserved and a write ending just past it, an eighth is 2 MiB, so about 18 MiB is
  // reserved. A first small write gets the 1 MiB minimum instead, as far as the capacity allows.
  const uint64_t step = std::clamp(std::max(backed_, end) / 8, kMinStep, kMaxStep);
  const uint64_t target = std::max(end, std::min(saturating_add(std::max(backed_, end), step), capacity_));
  if (auto s = file_->allocate(0, target); !s.ok()) return make_unexpected(ZolvaError::io(s.error()));
  // Advanced only after the reservation succeeds, so a failed one is asked for again by the next
  // write.
  backed_ = target;
  return {};
}

ZolvaStatus VFile::prepare_pages(uint64_t from, uint64_t end, bool ahead) {
  // Reserved blocks are not always enough: a file system may still need to
  // allocate for the first write into one (ext4 splitting an extent of
  // reserved blocks on a full disk), and that fails as SIGBUS on a store
  // through the mapping. Asked here first, it is an error that writes
  // nothing. A page once prepared stays safe to write: its blocks are then
  // the file system's to write back, with nothing left to allocate.
  if (buffer_ || !map_ || end <= from) return {};
  // A few hundred records of a typical size: the pages an append run will
  // soon fault in anyway, so preparing them early holds nothing extra.
  constexpr uint64_t kPrepareStep = 256 << 10;
  const uint64_t page = MemoryMap::page_size();
  // An append that starts inside the prepared run, or exactly at its end, lengthens it, and only
  // the pages after prepared_to_ are requested. With 4096-byte pages and a run of [0, 8192), an
  // append of [8000, 8300) starts at 8192 and, given enough reserved blocks, asks up to 270444;
  // the run then ends at 274432.
  const bool extends = ahead && from >= prepared_from_ && from <= prepared_to_ && prepared_to_ > prepared_from_;
  const uint64_t lo = (extends ? prepared_to_ : from) / page * page;
  uint64_t hi = end;
  // Looking ahead stops at the reserved blocks and the capacity, but never short of the write's
  // own end.
  if (ahead) hi = std::max(end, std::min(saturating_add(end, kPrepareStep), std::min(backed_, capacity_)));
  if (auto s = map_->prepare_write(lo, hi - lo); !s.ok()) {
    // The pages ahead may be what failed: the write fails only when its
    // own pages cannot be backed.
    if (hi == end) return make_unexpected(ZolvaError::io(s.error()));
    hi = end;
    if (auto own = map_->prepare_write(lo, hi - lo); !own.ok()) return make_unexpected(ZolvaError::io(own.error()));
  }
  // Only appends update the run. A header rewritten further back, as in claim_node, would
  // otherwise replace it and make the next append prepare its pages again.
  if (ahead) {
    if (!extends) prepared_from_ = lo;
    prepared_to_ = (hi + page - 1) / page * page;
  }
  return {};
}

ZolvaResult<std::span<uint8_t>> VFile::bytes_mut() {
  if (read_only_) return make_unexpected(read_only_error("File is read-only"));
  return std::span<uint8_t>(data_, capacity_);
}

ZolvaStatus VFile::write_node_header(uint64_t position, const NodeRecordHeader& h) {
  if (position % kRecordAlign != 0)
    return make_unexpected(io_error(IoErrorKind::kInvalidInput, "misaligned"));
  // Capacity is compared first because the subtraction is unsigned and would wrap below one header
  // length. Written this way, the test also cannot overflow for a huge position.
  if (capacity_ < kNodeHeaderLen || position > capacity_ - kNodeHeaderLen)
    return make_unexpected(io_error(IoErrorKind::kUnexpectedEof, "out of bounds"));
  // Refuses a read-only segment before anything is reserved. Neither call below moves data_, so
  // the span stays valid until the encode.
  ZV_ASSIGN_OR_RETURN(std::span<uint8_t> out, bytes_mut());
  ZV_TRY(ensure_backed(position + kNodeHeaderLen));
  ZV_TRY(prepare_write(position, position + kNodeHeaderLen, false));
  h.encode(out.data() + position);
  return {};
}

std::optional<NodeRecordHeader> VFile::node_header_at(uint64_t position) const {
  if (position % kRecordAlign != 0) return std::nullopt;
  if (capacity_ < kNodeHeaderLen || position > capacity_ - kNodeHeaderLen) return std::nullopt;
  const uint8_t* p = data_ + position;
  if (get_u64_le(p + 32) & 3) return std::nullopt;
  return NodeRecordHeader::decode(p);
}

std::optional<DiskNodeHeader> VFile::disk_node_header_at(uint64_t position) const {
  auto h = node_header_at(position);
  if (!h) return std::nullopt;
  return DiskNodeHeader{h->vector_offset, h->vector_len, h->flags};
}

namespace {

// The header append_node writes for `node` at `position` (claimed).
NodeRecordHeader header_for(const EngineNode& node, const StoreVectorLayout& layout,
                            uint64_t position) {
  // Shared by append_node and holds_node, so a change here alters both what is written and what is
  // recognised. vector_offset depends on the position, so the same node yields a different header
  // elsewhere.
  NodeRecordHeader h;
  h.node_id = node.id;
  h.filter_word0 = node.bitset.size() > 0 ? node.bitset[0] : 0;
  h.filter_word1 = node.bitset.size() > 1 ? node.bitset[1] : 0;
  h.vector_offset = position + kNodeHeaderLen;
  h.confidence_score = node.confidence_score;
  h.importance = node.importance;
  h.vector_len = static_cast<uint32_t>(layout.len);
  // The node's own vector kind bits are replaced by the kind of the stored layout; its other flags
  // pass through.
  h.flags = (node.flags & ~kVectorKindMask) |
            (static_cast<uint32_t>(layout.kind) << kVectorKindShift);
  h.edge_count = static_cast<uint16_t>(node.edges.size());
  h.tier = node.tier == Tier::kHot ? 1 : 0;
  return h;
}

// The vector's payload bytes as a record holds them (layout.payload_bytes).
void write_store_vector(uint8_t* out, const StoreVectorLayout& layout, const VectorRepr& v) {
  // Each accessor is dereferenced unchecked, so the layout must have been computed from this same
  // vector. out must have room for layout.payload_bytes.
  switch (layout.kind) {
    case StoreVectorKind::kBinary: {
      const auto& w = v.as_binary()->words;
      for (size_t i = 0; i < w.size(); ++i)
        for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
      break;
    }
    case StoreVectorKind::kTurbo:
      if (layout.len) std::memcpy(out, v.as_turbo()->bytes.data(), layout.len);
      break;
    case StoreVectorKind::kSq8: {
      const Sq8Code& q = *v.as_sq8();
      if (layout.len) std::memcpy(out, q.codes.data(), layout.len);
      uint32_t s;
      std::memcpy(&s, &q.scale, 4);
      // The scale follows the codes directly, at any alignment, hence the bytewise write.
      for (int b = 0; b < 4; ++b) out[layout.len + b] = static_cast<uint8_t>(s >> (8 * b));
      break;
    }
    case StoreVectorKind::kF32: {
      // Little-endian host: the f32 values are copied as they lie.
      const F32View view = *v.as_f32_slice();
      if (layout.len) std::memcpy(out, view.bytes(), layout.payload_bytes);
      break;
    }
    case StoreVectorKind::kNone: break;
  }
}

}  // namespace

ZolvaResult<uint64_t> VFile::append_node(const EngineNode& node, bool unclaimed) {
  if (read_only_) return make_unexpected(read_only_error("File is read-only"));
  const StoreVectorLayout layout = store_vector_layout(node.vector);
  ZV_TRY(check_record_limits(node.id, layout.len, node.edges.size()));

  const uint64_t p = write_offset_;
  // Saturating sums keep an oversized record from wrapping to a small end that would pass the
  // capacity check.
  const uint64_t end = saturating_add(saturating_add(p, kNodeHeaderLen), layout.payload_bytes);
  if (end > capacity_) {
    const uint64_t doubled = capacity_ > UINT64_MAX / 2 ? UINT64_MAX : capacity_ * 2;
    // Doubling keeps growth rare; the other bound serves records larger than that. With capacity
    // 1000 and an end of 1124, doubling gives 2000, but 1124 + 4096 = 5220 wins.
    ZV_TRY(grow_to(std::max(doubled, saturating_add(end, 4096))));
  }

  // The whole record is reserved before any byte of it is written: a full
  // disk fails the append and leaves the segment as it was.
  ZV_TRY(ensure_backed(end));
  ZV_TRY(prepare_write(p, end, true));

  NodeRecordHeader h = header_for(node, layout, p);
  if (unclaimed) {
    h.node_id = 0;
    h.flags |= kRecordDeletedFlag;
  }
  ZV_TRY(write_node_header(p, h));
  // data_ is read afresh here, since growth above may have replaced it.
  write_store_vector(data_ + h.vector_offset, layout, node.vector);
  // Moves only once the record is complete, so an append that failed earlier leaves its position
  // to the next one. An end of 1124 becomes 1152.
  write_offset_ = round_up_64(end);
  ZV_TRY(store_write_offset());
  return p;
}

bool VFile::holds_node(uint64_t position, const EngineNode& node) const {
  const StoreVectorLayout layout = store_vector_layout(node.vector);
  const std::optional<NodeRecordHeader> h = node_header_at(position);
  // An unclaimed record of a node with a non-zero id fails here, as its stored id is still 0.
  if (!h || !(*h == header_for(node, layout, position))) return false;
  // The record lies below the write offset, which the capacity covers.
  if (write_offset_ > capacity_ || h->vector_offset > write_offset_ ||
      layout.payload_bytes > write_offset_ - h->vector_offset)
    return false;
  // The vector is encoded again by the append's own routine, so the comparison covers the stored
  // form, including a quantised vector's scale.
  std::vector<uint8_t> want(layout.payload_bytes);
  write_store_vector(want.data(), layout, node.vector);
  return layout.payload_bytes == 0 ||
         std::memcmp(want.data(), data_ + h->vector_offset, layout.payload_bytes) == 0;
}

ZolvaStatus VFile::claim_node(uint64_t position, const EngineNode& node) {
  std::optional<NodeRecordHeader> h = node_header_at(position);
  // Id 0 marks a record as unclaimed, so one that already carries another id is refused rather
  // than overwritten.
  if (!h || h->node_id != 0)
    return make_unexpected(ZolvaError::generic("no unclaimed record at offset " + std::to_string(position)));
  h->node_id = node.id;
  // The deleted flag is taken from the node, so claiming a node that is itself deleted does not
  // revive it. The payload is neither rewritten nor compared.
  h->flags = (h->flags & ~kRecordDeletedFlag) | (node.flags & kRecordDeletedFlag);
  return write_node_header(position, *h);
}

// Fills bytes 16 to 23 of the segment header, where open looks for the offset. set_write_offset
// alone changes only the member.
ZolvaStatus VFile::store_write_offset() {
  ZV_ASSIGN_OR_RETURN(std::span<uint8_t> out, bytes_mut());
  ZV_TRY(ensure_backed(kSegmentHeaderLen));
  for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<uint8_t>(write_offset_ >> (8 * i));
  return {};
}

ZolvaStatus VFile::grow_to(uint64_t new_size) {
  if (new_size < capacity_)
    return make_unexpected(ZolvaError::validation(
        "new_size", "grow_to called with new_size " + std::to_string(new_size) +
                        " < current size " + std::to_string(capacity_)));
  if (buffer_) {
    // After reopen with a smaller capacity the buffer can be longer than capacity_; growing within
    // it only raises the bound. Otherwise the new buffer is allocated before the old one is let
    // go, so a failure loses nothing.
    if (buffer_len_ < new_size) {
      ZV_ASSIGN_OR_RETURN(ZeroedBuffer nb, alloc_zeroed(new_size));
      std::memcpy(nb.get(), buffer_.get(), buffer_len_);
      buffer_ = std::move(nb);
      buffer_len_ = new_size;
      data_ = buffer_.get();
    }
    capacity_ = new_size;
    return {};
  }
  if (read_only_) return make_unexpected(read_only_error("File is read-only"));
  if (!file_) return make_unexpected(no_backing_file());
  if (map_ && map_->writable()) {
    if (auto f = map_->flush(); !f.ok()) return make_unexpected(ZolvaError::io(f.error()));
    if (auto s = file_->sync_data(); !s.ok()) return make_unexpected(ZolvaError::io(s.error()));
  }
  if (auto s = file_->set_len(new_size); !s.ok()) return make_unexpected(ZolvaError::io(s.error()));
  // The capacity follows the mapping: a failed remap keeps the old one.
  ZV_TRY(remap());
  capacity_ = std::min<uint64_t>(new_size, map_->size());
  return {};
}

// Maps the file at its current length. Capacity can only shrink here to fit the mapping; raising
// it is left to grow_to. If mapping fails, the old one stays installed.
ZolvaStatus VFile::remap() {
  if (read_only_) return make_unexpected(read_only_error("read-only"));
  if (buffer_) return {};
  if (!file_) return make_unexpected(no_backing_file());
  ZV_ASSIGN_OR_RETURN(auto map, map_whole(*file_, true));
  install_map(std::move(map));
  if (capacity_ > map_->size()) capacity_ = map_->size();
  return {};
}

ZolvaStatus VFile::reopen(uint64_t capacity) {
  if (read_only_) return make_unexpected(read_only_error("read-only"));
  if (buffer_) {
    capacity_ = std::min(capacity, buffer_len_);
    return {};
  }
  auto file = File::open_read_write(path_);
  if (!file.ok()) return make_unexpected(ZolvaError::io(file.error()));
  file_ = std::move(*file);
  // Taken as asked for, then cut by remap to what the file really holds. The write offset is not
  // touched.
  capacity_ = capacity;
  backed_ = 0;  // another file: its blocks are reserved afresh
  return remap();
}

ZolvaStatus VFile::flush() {
  if (buffer_ || read_only_ || !map_) return {};
  // The mapped pages are written out first, so that the file sync after it covers them.
  if (auto f = map_->flush(); !f.ok()) return make_unexpected(ZolvaError::io(f.error()));
  if (auto s = file_->sync_all(); !s.ok()) return make_unexpected(ZolvaError::io(s.error()));
  return {};
}

// The result is ignored because this is only advice: if it fails, the pages merely stay resident.
void VFile::release_resident_pages() const {
  if (map_ && !keep_pages_) (void)map_->advise(0, map_->size(), MapAdvice::kDontNeed);
}

void VFile::release_resident_pages(uint64_t from, uint64_t to) const {
  // Whole pages only: the page that holds `to` stays.
  to = to / MemoryMap::page_size() * MemoryMap::page_size();
  // Rounding can leave nothing: with 4096-byte pages, from 8192 and to 10000 become an empty
  // range. The test also keeps to - from from wrapping.
  if (map_ && !keep_pages_ && from < to) (void)map_->advise(from, to - from, MapAdvice::kDontNeed);
}

}  // namespace zv
