/*
 * Exercises a segment of node records, held in memory or mapped from a file, from its byte layout
 * up to a search that reads vectors out of it. Each record is a 64-byte header at a multiple of 64
 * with the vector bytes right behind it, and the next record starts at the following multiple of
 * 64. The segment's own 64-byte header comes first, so the first record is at 64. Tests append
 * nodes, keep the returned positions, then check those positions again after growth, reopening,
 * page release or a failed append, since a position must stay valid through all of them.
 */
#include "src/storage/vfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/coding.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/testing/small_disk.h"
#include "platform/testing/temp_dir.h"
#include "src/index/hnsw_index.h"
#include "src/storage/rebuild_from_store.h"

namespace zv {
namespace {

using coding::get_u16_le;
using coding::get_u32_le;
using coding::get_u64_le;

EngineNode vfile_node(NodeId id, VectorRepr v) {
  EngineNode n = EngineNode::create(id);
  n.vector = std::move(v);
  return n;
}

// The order matters to callers: the reopen test appends index 3, the 8-bit vector, a second time.
// The last node is the only one with filter words, scores, a tier and edges set.
std::vector<EngineNode> nodes_of_every_kind() {
  std::vector<EngineNode> out;
  out.push_back(vfile_node(1, VectorRepr::f32({1.0f, 2.0f, 3.0f})));
  out.push_back(vfile_node(2, VectorRepr::binary({0xAAu, 0x5555u})));
  out.push_back(vfile_node(3, VectorRepr::turbo({1, 2, 3, 4, 5})));
  out.push_back(vfile_node(4, VectorRepr::sq8(0.5f, {1, -2, 3, -4, 5, -6, 7, -8, 9, -10})));
  out.push_back(vfile_node(5, VectorRepr::none()));
  EngineNode rich = vfile_node(make_node_id(7, 9), VectorRepr::f32(std::vector<float>(100, 0.25f)));
  // One word more than the header's two filter fields can hold; expect_record compares the first
  // two only.
  rich.bitset = {0x11, 0x22, 0x33};
  rich.confidence_score = 0.75f;
  rich.importance = 0.125f;
  rich.tier = Tier::kHot;
  // Sets every kind bit, which contradicts the f32 vector. The append has to derive the kind from
  // the vector itself, and expect_record checks those bits apart from the other flags.
  rich.flags = kNodeFlagAlive | kNodeFlagHasVector | kVectorKindMask;  // stale kind bits
  rich.add_edge(1, 0, 1.0f);
  rich.add_edge(2, 0, 1.0f);
  out.push_back(std::move(rich));
  return out;
}

// Checks that the record at `pos` holds `n` as the store writes it.
void expect_record(const VFile& f, uint64_t pos, const EngineNode& n) {
  // The ASSERT here returns from this helper only. The caller carries on, so one unreadable record
  // does not hide the results for the others.
  auto h = f.node_header_at(pos);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->node_id, n.id);
  EXPECT_EQ(h->vector_offset, pos + 64);
  // A node with fewer than two filter words must store zero for the missing ones.
  EXPECT_EQ(h->filter_word0, n.bitset.size() > 0 ? n.bitset[0] : 0);
  EXPECT_EQ(h->filter_word1, n.bitset.size() > 1 ? n.bitset[1] : 0);
  EXPECT_EQ(h->confidence_score, n.confidence_score);
  EXPECT_EQ(h->importance, n.importance);
  EXPECT_EQ(h->edge_count, n.edges.size());
  EXPECT_EQ(h->tier, n.tier == Tier::kHot ? 1 : 0);
  // The expected kind and length come from the layout function, because the stored kind can differ
  // from the one in memory: a mapped vector is stored as plain f32.
  const StoreVectorLayout layout = store_vector_layout(n.vector);
  EXPECT_EQ(h->kind(), static_cast<uint32_t>(layout.kind));
  EXPECT_EQ(h->vector_len, layout.len);
  // The kind bits are masked out on both sides, since the node may carry stale ones that the
  // record must not repeat.
  EXPECT_EQ(h->flags & ~kVectorKindMask, n.flags & ~kVectorKindMask);
  VectorRepr back = read_stored_vector(f, *h);
  // A mapped vector reads back as another representation, so only its float values can be
  // compared.
  if (n.vector.kind() == VectorKind::kMmapFull) {
    EXPECT_EQ(back.to_f32_vec(), n.vector.to_f32_vec());
  } else {
    EXPECT_EQ(back, n.vector);
  }
}

TEST(VFileAppend, LayoutOfTheFirstRecordsInMemory) {
  VFile f = VFile::in_memory(4096);
  EXPECT_EQ(f.capacity(), 4096u);
  EXPECT_EQ(f.write_offset(), 64u);
  auto p = f.append_node(vfile_node(1, VectorRepr::f32({1, 2, 3})));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, 64u);
  // This pointer is kept across the later appends. That works because the four records end at byte
  // 512, well within 4096, so the buffer does not have to grow.
  const uint8_t* b = f.bytes().data();
  // The vector offset is at byte 32 of the record header: 64 + 64 = 128.
  EXPECT_EQ(get_u64_le(b + 64 + 32), 128u);
  EXPECT_EQ(get_u32_le(b + 64 + 52), 3u);
  // The vector kind takes bits 10 to 13 of the flags word at byte 56; 1 stands for f32.
  EXPECT_EQ((get_u32_le(b + 64 + 56) >> 10) & 0xF, 1u);
  // Three floats end at 64 + 64 + 12 = 140, which rounds up to 192.
  EXPECT_EQ(f.write_offset(), 192u);
  EXPECT_EQ(get_u64_le(b + 16), 192u);  // the header's copy

  // Sq8: codes then the scale (14 bytes); binary: 16 bytes; no vector: 0.
  auto q = f.append_node(vfile_node(2, VectorRepr::sq8(2.5f, std::vector<int8_t>(10, 7))));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, 192u);
  EXPECT_EQ(get_u32_le(b + 192 + 52), 10u);
  // The scale follows ten one-byte codes, at byte 266. That is no multiple of 4, so it is copied
  // out instead of being read through a float pointer.
  float scale;
  std::memcpy(&scale, b + 192 + 64 + 10, 4);
  EXPECT_EQ(scale, 2.5f);
  // 192 + 64 + 14 = 270, rounded up to 320.
  EXPECT_EQ(f.write_offset(), 192u + 128u);
  auto r = f.append_node(vfile_node(3, VectorRepr::binary({~0ull, 1})));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(get_u64_le(b + *r + 64), ~0ull);
  EXPECT_EQ(get_u64_le(b + *r + 72), 1u);
  EXPECT_EQ(f.write_offset(), *r + 128);
  auto s = f.append_node(vfile_node(4, VectorRepr::none()));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(get_u32_le(b + *s + 52), 0u);
  EXPECT_EQ((get_u32_le(b + *s + 56) >> 10) & 0xF, 0u);
  // Without a vector the record is its header alone, already a multiple of 64, so no padding
  // follows.
  EXPECT_EQ(f.write_offset(), *s + 64);
}

TEST(VFileAppend, EveryKindRoundTripsIncludingMappedVectors) {
  // Small enough that the second record (192 + 64 + 16 = 272) already forces growth. The records
  // are checked only after all appends, so the early ones must have survived it.
  VFile f = VFile::in_memory(256);
  auto nodes = nodes_of_every_kind();
  // A mapped vector with a misaligned start still has an f32 view (kind 1);
  // one too short for a view is stored as kind 0.
  auto owner = std::make_shared<std::vector<unsigned char>>(4 * 4 + 1);
  float vals[4] = {9, 8, 7, 6};
  std::memcpy(owner->data() + 1, vals, 16);
  nodes.push_back(vfile_node(
      20, VectorRepr::mmap_full(MappedVector(owner, owner->data() + 1, 16))));
  nodes.push_back(vfile_node(21, VectorRepr::mmap_full(MappedVector(owner, owner->data(), 3))));
  std::vector<uint64_t> pos;
  for (const auto& n : nodes) {
    auto p = f.append_node(n);
    ASSERT_TRUE(p.ok()) << p.error().message();
    pos.push_back(*p);
  }
  // Leaves out the last node: its 3 bytes cannot hold one float, so it is stored without a vector
  // and checked by hand below.
  for (size_t i = 0; i < nodes.size() - 1; ++i) expect_record(f, pos[i], nodes[i]);
  auto last = f.node_header_at(pos.back());
  EXPECT_EQ(last->kind(), 0u);
  EXPECT_EQ(last->vector_len, 0u);
}

TEST(VFileAppend, LimitsFailWithoutWritingARecord) {
  VFile f = VFile::in_memory(4096);
  EngineNode n = vfile_node(5, VectorRepr::f32({1}));
  // One edge more than a 16-bit count can express.
  for (int i = 0; i < 65536; ++i) n.edges.push_back(NodeEdge{1, 0, 1.0f, false, 0});
  auto r = f.append_node(n);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "node 5 has 65536 edges, exceeding the DiskNodeHeader u16 edge_count limit of 65535");
  EXPECT_EQ(f.write_offset(), 64u);
  // The buffer starts zeroed, so a header may well be readable here. What must not appear is one
  // with a node id.
  EXPECT_FALSE(f.node_header_at(64).has_value() && f.node_header_at(64)->node_id != 0);
  // The limit itself is still accepted: 65535 edges is the largest count that fits.
  n.edges.resize(65535);
  EXPECT_TRUE(f.append_node(n).ok());

  // The length check, without a 4 GiB vector.
  auto len = check_record_limits(9, uint64_t{1} << 32, 0);
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(len.error().message(), "node 9 vector_len 4294967296 exceeds u32 limit of 4294967295");
  EXPECT_TRUE(check_record_limits(9, kVectorLenLimit, kEdgeCountLimit).ok());
}

TEST(VFileAppend, GrowthDoublesOrAddsHeadroom) {
  VFile small = VFile::in_memory(1000);
  // 960 is 15 * 64, which keeps the next record aligned even though the capacity of 1000 is not a
  // multiple of 64.
  small.set_write_offset(960);
  // 960 + 64 + 76 = 1100 > 1000: max(2000, 1100 + 4096).
  ASSERT_TRUE(small.append_node(vfile_node(1, VectorRepr::f32(std::vector<float>(19, 1.0f)))).ok());
  EXPECT_EQ(small.capacity(), 5196u);
  EXPECT_EQ(small.write_offset(), 1152u);  // past nothing: 1100 rounded up

  VFile big = VFile::in_memory(kDefaultSegmentBytes);
  // Leaves room for exactly one header, so the 8 vector bytes cross the end. Here doubling is far
  // more than the needed size plus 4096 and decides the new capacity.
  big.set_write_offset(kDefaultSegmentBytes - 64);
  ASSERT_TRUE(big.append_node(vfile_node(2, VectorRepr::f32({1, 2}))).ok());
  EXPECT_EQ(big.capacity(), 2 * kDefaultSegmentBytes);
  expect_record(big, kDefaultSegmentBytes - 64, vfile_node(2, VectorRepr::f32({1, 2})));

  // A smaller size is refused, not applied, as it would cut off records. The size in the message
  // is the doubled capacity from the append above.
  auto shrink = big.grow_to(10);
  ASSERT_FALSE(shrink.ok());
  EXPECT_EQ(shrink.error().message(), "Validation error on new_size: grow_to called with new_size "
                                      "10 < current size 134217728");
}

TEST(VFileHeaders, ReadableOnlyAtAlignedPositionsWithinCapacity) {
  VFile f = VFile::in_memory(256);
  ASSERT_TRUE(f.append_node(vfile_node(1, VectorRepr::none())).ok());
  EXPECT_TRUE(f.disk_node_header_at(64).has_value());
  EXPECT_TRUE(f.disk_node_header_at(192).has_value());  // ends exactly at 256
  // 65 and 224 are misaligned, and 256 leaves no room for a header. ~63 is aligned, but adding 64
  // to it wraps round to 0, so a bounds check that adds first would let it pass.
  for (uint64_t pos : {uint64_t{65}, uint64_t{256}, uint64_t{224}, ~uint64_t{63},
                       ~uint64_t{0}, uint64_t{1} << 63})
    EXPECT_FALSE(f.disk_node_header_at(pos).has_value()) << pos;

  // Deleted records are returned; a vector_offset with low bits set is not.
  auto h = *f.node_header_at(64);
  h.flags |= kRecordDeletedFlag;
  ASSERT_TRUE(f.write_node_header(64, h).ok());
  auto d = f.disk_node_header_at(64);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->deleted());
  h.vector_offset = 130;
  ASSERT_TRUE(f.write_node_header(64, h).ok());
  EXPECT_FALSE(f.disk_node_header_at(64).has_value());

  // Position 32 lies within the capacity and 256 is aligned, so each call breaks just one rule and
  // shows which message belongs to it.
  auto mis = f.write_node_header(32, h);
  ASSERT_FALSE(mis.ok());
  EXPECT_EQ(mis.error().message(), "IO error: misaligned");
  auto oob = f.write_node_header(256, h);
  ASSERT_FALSE(oob.ok());
  EXPECT_EQ(oob.error().message(), "IO error: out of bounds");
  // Aligned again, with an end that wraps to 0; the write path must refuse it as the read path
  // does.
  EXPECT_FALSE(f.write_node_header(~uint64_t{63}, h).ok());
}

TEST(VFileHeaders, ReaderViewMapsTheStoredFields) {
  VFile f = VFile::in_memory(4096);
  EngineNode n = vfile_node(3, VectorRepr::sq8(1.0f, {1, 2, 3}));
  // Not zero, so that taking the element count from the wrong header bytes would show up below.
  n.importance = 0.875f;
  n.flags |= kRecordDeletedFlag;
  auto p = f.append_node(n);
  ASSERT_TRUE(p.ok());
  auto d = f.disk_node_header_at(*p);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data_offset, *p + 64);
  EXPECT_EQ(d->element_count, 3u);  // bytes 52..55, not the importance at 44
  EXPECT_EQ(d->encoding(), 4u);
  EXPECT_TRUE(d->deleted());
  // Three codes plus the 4-byte scale.
  EXPECT_EQ(d->vector_bytes(), 7u);
  EXPECT_EQ(f.mapping(), nullptr);
  EXPECT_EQ(f.bytes().size(), f.capacity());
}

TEST(VFileMemory, InMemorySegmentAndItsRefusals) {
  // Less than the segment header needs, so the capacity is raised to 64.
  VFile f = VFile::in_memory(10);
  EXPECT_EQ(f.capacity(), 64u);
  EXPECT_EQ(f.header().version, 2);
  EXPECT_EQ(std::memcmp(f.bytes().data(), "ZFLE", 4), 0);
  EXPECT_TRUE(f.remap().ok());
  EXPECT_TRUE(f.reopen(64).ok());
  // A size no buffer can have must come back as an error result that names it.
  auto big = alloc_zeroed(uint64_t{1} << 63);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "Validation error on alloc: in-memory vstore buffer size "
                                   "9223372036854775808 overflows layout with align 4");
  auto r = range_resident_bytes(f.bytes().data(), 0);
  EXPECT_TRUE(r.known);
  EXPECT_EQ(r.bytes, 0u);
  auto whole = f.resident();
  EXPECT_TRUE(whole.known);
  // Residency is counted in whole pages, so a 64-byte segment still reports at least 4096 bytes.
  EXPECT_EQ(whole.bytes % 4096, 0u);
  EXPECT_GE(whole.bytes, 4096u);  // the header page was written
}

// The test framework builds a new fixture for each test, so every test works on a file in a
// temporary directory of its own.
class VFileOnDisk : public ::testing::Test {
 protected:
  std::string path() const { return fs::join(dir_.path(), "vstore_L0.zolva"); }
  std::string read() const { return *fs::read_file(path()); }
  void write(const std::string& bytes) { ASSERT_TRUE(fs::write_file(path(), bytes).ok()); }
  // Overwrites 8 bytes in little-endian order by reading, changing and rewriting the whole file.
  // Call it with no segment open on the file.
  void patch_u64(uint64_t pos, uint64_t v) {
    std::string b = read();
    for (int i = 0; i < 8; ++i) b[pos + i] = static_cast<char>(v >> (8 * i));
    write(b);
  }
  testing::TempDir dir_;
};

TEST_F(VFileOnDisk, NewFileGetsHeaderAndInitialSize) {
  write("");
  auto f = VFile::open(path(), 1000, false);
  ASSERT_TRUE(f.ok()) << f.error().message();
  // The requested size is taken as it is and not rounded to a multiple of 64.
  EXPECT_EQ(f->capacity(), 1000u);
  EXPECT_EQ(f->write_offset(), 64u);
  std::string b = read();
  EXPECT_EQ(b.size(), 1000u);
  EXPECT_EQ(b.substr(0, 4), "ZFLE");
  EXPECT_EQ(get_u16_le(b.data() + 4), 2u);
  EXPECT_EQ(get_u64_le(b.data() + 16), 64u);
  EXPECT_EQ(b.substr(24), std::string(1000 - 24, '\0'));
  EXPECT_NE(f->mapping(), nullptr);
  // The path does not exist yet: a writable open creates the file, and a size of 0 is raised to
  // the 64 header bytes.
  auto tiny = VFile::open(fs::join(dir_.path(), "tiny"), 0, false);
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->capacity(), 64u);
}

TEST_F(VFileOnDisk, RecordsSurviveReopenAndAppendsContinueAfterThem) {
  auto nodes = nodes_of_every_kind();
  std::vector<uint64_t> pos;
  {
    auto f = VFile::open(path(), 1000, false);
    ASSERT_TRUE(f.ok());
    for (const auto& n : nodes) pos.push_back(*f->append_node(n));
    // A record ending exactly at a length that growth left off a multiple
    // of 64 puts the stored offset past the file's end.
    ASSERT_NE(f->capacity() % 64, 0u);
    // Makes the record's header and vector end exactly at the capacity, without growth. With a
    // capacity of 5200 and an offset of 1152, the filler is 3984 bytes and the next offset rounds
    // up to 5248, beyond the file.
    const uint64_t filler = f->capacity() - f->write_offset() - 64;
    nodes.push_back(vfile_node(77, VectorRepr::turbo(std::vector<uint8_t>(filler, 0x5A))));
    pos.push_back(*f->append_node(nodes.back()));
    EXPECT_NE(f->capacity() % 64, 0u);
    EXPECT_GT(f->write_offset(), f->capacity());
    ASSERT_TRUE(f->flush().ok());
  }
  // Read-only goes first because it leaves the file as it was; the writable pass appends to it.
  for (bool ro : {true, false}) {
    auto f = VFile::open(path(), 1000, ro);
    ASSERT_TRUE(f.ok()) << f.error().message();
    for (size_t i = 0; i < nodes.size(); ++i) expect_record(*f, pos[i], nodes[i]);
    EXPECT_GT(f->write_offset(), pos.back());
    if (ro) {
      auto w = f->append_node(nodes[0]);
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().message(), "Validation error on read_only: File is read-only");
      EXPECT_EQ(f->remap().error().message(), "Validation error on read_only: read-only");
      continue;
    }
    const uint64_t next = f->write_offset();
    auto p = f->append_node(nodes[3]);
    ASSERT_TRUE(p.ok());
    // The stored offset must be accepted although it lies past the file's end, because it is only
    // the end rounded up to 64.
    EXPECT_EQ(*p, next);
    for (size_t i = 0; i < nodes.size(); ++i) expect_record(*f, pos[i], nodes[i]);
    expect_record(*f, *p, nodes[3]);
  }
}

// Pages let go from the resident set keep what was written on them,
// flushed or not, whatever the bounds of the range.
TEST_F(VFileOnDisk, ReleasedPagesKeepUnflushedRecords) {
  auto nodes = nodes_of_every_kind();
  std::vector<uint64_t> pos;
  auto f = VFile::open(path(), 1 << 16, false);
  ASSERT_TRUE(f.ok());
  for (int round = 0; round < 40; ++round)
    for (const auto& n : nodes) pos.push_back(*f->append_node(n));
  const uint64_t end = f->write_offset();
  // Enough used bytes that a range with ragged ends still covers whole pages.
  ASSERT_GT(end, uint64_t{3} * MemoryMap::page_size());
  // The three ranges have unaligned bounds, cover everything used, and run backwards. None may
  // lose data.
  for (auto [from, to] : {std::pair<uint64_t, uint64_t>{pos[1] + 3, end - 5}, {0, end}, {end, 1}}) {
    f->release_resident_pages(from, to);
    for (size_t i = 0; i < pos.size(); ++i) expect_record(*f, pos[i], nodes[i % nodes.size()]);
  }
  // The right side is evaluated first, so the file is opened again while the old mapping still
  // exists and with no flush called in between.
  f = VFile::open(path(), 1 << 16, true);
  ASSERT_TRUE(f.ok());
  for (size_t i = 0; i < pos.size(); ++i) expect_record(*f, pos[i], nodes[i % nodes.size()]);
}

TEST_F(VFileOnDisk, UntrustedWriteOffsetsAppendAfterTheFileEnd) {
  {
    auto f = VFile::open(path(), 640, false);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->append_node(vfile_node(1, VectorRepr::f32({1, 2, 3}))).ok());
  }
  // 0 and 63 point into the segment header, 704 is a full 64 bytes past the end of the 640-byte
  // file, and the last is the largest value possible. Each is replaced by the file's length.
  for (uint64_t stored : {uint64_t{0}, uint64_t{63}, uint64_t{704}, ~uint64_t{0}}) {
    patch_u64(16, stored);
    log::CaptureSink sink(log::Level::kWarn);
    for (bool ro : {true, false}) {
      auto f = VFile::open(path(), 640, ro);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(f->write_offset(), 640u) << stored;
      // Only the writable pass appends. It runs second, so both opens meet the same bad offset.
      if (!ro) {
        auto p = f->append_node(vfile_node(2, VectorRepr::none()));
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(*p, 640u);
        expect_record(*f, 64, vfile_node(1, VectorRepr::f32({1, 2, 3})));
      }
    }
    // At least one warning must carry the file's path, so that a log reader can tell which segment
    // was affected.
    bool named = false;
    for (const auto& e : sink.events())
      for (const auto& [k, v] : e.fields) named |= k == "path" && v == path();
    EXPECT_TRUE(named) << stored;
    // Restore the file to its first record only.
    std::string b = read();
    // The append at 640 made the file longer, so it is cut back before the next bad offset is
    // tried.
    write(b.substr(0, 640));
    patch_u64(16, 192);
  }
}

TEST_F(VFileOnDisk, ForeignOrNewerHeadersFailAndStayUntouched) {
  // The two bytes after the magic are both 1, which read as the little-endian version 1 + 256 =
  // 257 in the message below.
  std::string foreign = "ABCD" + std::string(200, '\x01');
  write(foreign);
  for (bool ro : {true, false}) {
    auto f = VFile::open(path(), 4096, ro);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(),
              "Incompatible binary format: expected magic [90, 70, 76, 69], version 2, found magic "
              "[65, 66, 67, 68], version 257. Hint: File: expected magic [90, 70, 76, 69], found "
              "[65, 66, 67, 68]");
    EXPECT_EQ(read(), foreign);
  }
  // The length is given because the literal holds a zero byte, where a plain C string would end. 4
  // + 2 + 58 makes exactly one 64-byte header.
  std::string newer = "ZFLE" + std::string("\x03\0", 2) + std::string(58, '\0');
  write(newer);
  auto f = VFile::open(path(), 4096, false);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().message().find("Hint: File: file version 3 is newer than this software (max 2)"),
            std::string::npos);
  // An all-zero header counts as new and is initialised.
  write(std::string(128, '\0'));
  auto z = VFile::open(path(), 4096, false);
  ASSERT_TRUE(z.ok());
  // The size of an existing file wins over the requested 4096.
  EXPECT_EQ(z->capacity(), 128u);
  EXPECT_EQ(z->write_offset(), 64u);
  auto missing = VFile::open(fs::join(dir_.path(), "missing"), 0, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ZolvaErrorKind::kIo));
  // Shorter than a header. A read-only open cannot extend the file, so it has to report an error.
  write("ZFLE");
  auto ro_short = VFile::open(path(), 0, true);
  ASSERT_FALSE(ro_short.ok());
  EXPECT_EQ(ro_short.error().message(), "Validation error on file_size: File " + path() + " too small");
}

TEST_F(VFileOnDisk, GrowthRemapsAndReopenFollowsTheFile) {
  auto f = VFile::open(path(), 256, false);
  ASSERT_TRUE(f.ok());
  EngineNode n = vfile_node(1, VectorRepr::f32(std::vector<float>(200, 1.5f)));
  auto p = f->append_node(n);
  ASSERT_TRUE(p.ok());
  // The record needs 928 bytes. Adding 4096 gives 5024, more than twice the old 256, so the
  // headroom rule decides.
  EXPECT_EQ(f->capacity(), 64u + 64 + 800 + 4096);
  EXPECT_EQ(*fs::file_size(path()), f->capacity());
  expect_record(*f, *p, n);
  EXPECT_TRUE(f->reopen(f->capacity()).ok());
  expect_record(*f, *p, n);
  auto r = f->resident();
  EXPECT_TRUE(r.known);
  EXPECT_GT(r.bytes, 0u);
}

// The disk blocks reserved ahead of the appends stay a small share of what
// the records take, in a fresh segment and in one reopened and appended to:
// the reservation is a guard against a full disk, not room to grow into.
TEST_F(VFileOnDisk, ReservedBlocksStayCloseToTheRecords) {
  const std::vector<float> values(1000, 0.5f);  // records of 4,096 bytes with the header
  auto held_beyond = [&](const VFile& f) {
    const uint64_t held = *fs::allocated_size(path());
    const uint64_t used = f.write_offset();
    // Fewer blocks may be allocated than bytes used; the unsigned difference would then wrap to a
    // huge number.
    return held > used ? held - used : 0;
  };
  NodeId id = 1;
  for (int round = 0; round < 2; ++round) {
    auto f = VFile::open(path(), 64ull << 20, false);
    ASSERT_TRUE(f.ok());
    for (int i = 0; i < 2'200; ++i) ASSERT_TRUE(f->append_node(vfile_node(id++, VectorRepr::f32(values))).ok());
    // About 9.0 million bytes after the first round and 18.0 million after the second, so an
    // eighth is above the 1 MiB floor both times.
    const uint64_t used = f->write_offset();
    // An eighth of the records (at least 1 MiB), plus a file system block.
    EXPECT_LE(held_beyond(*f), std::max<uint64_t>(used / 8, 1 << 20) + 65'536)
        << "round " << round << ": " << used << " bytes of records";
    // Both rounds together stay far below 64 MiB, so the capacity must not have changed.
    EXPECT_EQ(f->capacity(), 64ull << 20);
  }
}

// A page the file system cannot back, here because the file was cut short
// under the mapping (a full disk that must still allocate for a reserved
// block acts the same), fails the append that would write it with an error
// instead of killing the process at the first byte written. Every append
// before it succeeds, also those whose pages lie just below the cut, and
// the failed one moves nothing.
TEST_F(VFileOnDisk, AppendIntoPagesTheFileCannotBackFailsWithoutASignal) {
  const std::vector<float> values(1000, 0.25f);  // 4,096 bytes a record
  constexpr uint64_t kCut = 512 << 10;
  auto f = VFile::open(path(), 1 << 20, false);
  ASSERT_TRUE(f.ok());
  std::vector<uint64_t> kept;
  kept.push_back(*f->append_node(vfile_node(1, VectorRepr::f32(values))));
  {
    auto raw = File::open_read_write(path());
    ASSERT_TRUE(raw.ok());
    // Cuts the file to 512 KiB through a second handle while the segment still maps 1 MiB.
    ASSERT_TRUE(raw->set_len(kCut).ok());
  }
  for (NodeId id = 2; id < 300; ++id) {
    const uint64_t before = f->write_offset();
    auto p = f->append_node(vfile_node(id, VectorRepr::f32(values)));
    if (p.ok()) {
      EXPECT_LE(*p + 4096, kCut);
      kept.push_back(*p);
      continue;
    }
    EXPECT_TRUE(p.error().is(ZolvaErrorKind::kIo)) << p.error().message();
    EXPECT_NE(p.error().message().find("could not back"), std::string::npos) << p.error().message();
    // A failed append must leave the offset alone, or the next one would skip over a gap.
    EXPECT_EQ(f->write_offset(), before);
    EXPECT_GT(before + 4096, kCut) << "failed below the cut";
    break;
  }
  // (524288 - 64) / 4096 gives 127 whole records. The exact count also catches a loop that never
  // met the failure.
  EXPECT_EQ(kept.size(), (kCut - 64) / 4096);
  for (size_t i = 0; i < kept.size(); ++i) {
    auto h = f->node_header_at(kept[i]);
    ASSERT_TRUE(h.has_value()) << i;
    EXPECT_EQ(h->node_id, NodeId{i + 1});
  }
}

// A full disk fails the append that needs more room with an I/O error; the
// records appended before it stay readable, in the open segment and after a
// reopen.
TEST(VFileFullDisk, GrowthFailsCleanlyAndKeepsEarlierRecords) {
  // The callback collects what went wrong as text and returns it; the outcome reports a death of
  // the run separately, and both must be empty at the end.
  const testing::SmallDiskOutcome o = testing::run_on_small_disk(256 << 10, [](const std::string& dir) {
    std::string problems;
    const std::string path = fs::join(dir, "vstore_L0.zolva");
    std::vector<EngineNode> nodes;
    std::vector<uint64_t> pos;
    auto check_all = [&](const VFile& f, const char* when) {
      for (size_t i = 0; i < nodes.size(); ++i) {
        auto h = f.node_header_at(pos[i]);
        if (!h || h->node_id != nodes[i].id || read_stored_vector(f, *h) != nodes[i].vector)
          problems += std::string(when) + ": record " + std::to_string(i) + " lost\n";
      }
    };
    {
      auto f = VFile::open(path, 4096, false);
      if (!f.ok()) return "open: " + f.error().message();
      std::optional<ZolvaError> failure;
      // 199 records of 4 KiB need about 796 KiB, three times the disk, so the loop has to end
      // through the failure.
      for (NodeId id = 1; id < 200 && !failure; ++id) {
        // Each vector is filled with its own id, so a record that was overwritten by another shows
        // in the comparison.
        EngineNode n = vfile_node(id, VectorRepr::f32(std::vector<float>(1000, static_cast<float>(id))));
        const uint64_t before = f->write_offset();
        auto p = f->append_node(n);
        if (!p.ok()) {
          failure = p.error();
          if (f->write_offset() != before) problems += "a failed append moved the write offset\n";
          continue;
        }
        nodes.push_back(std::move(n));
        pos.push_back(*p);
      }
      // Wrapped in std::string because all returns of the lambda must deduce the same type.
      if (!failure) return std::string("200 records of 4 KiB fit on a 256 KiB disk");
      if (!failure->is(ZolvaErrorKind::kIo)) problems += "not an I/O error: " + failure->message() + "\n";
      const std::string msg = failure->message();
      if (msg.find("No space left on device") == std::string::npos &&
          msg.find("File too large") == std::string::npos)
        problems += "unclear message: " + msg + "\n";
      if (nodes.size() < 10) problems += "only " + std::to_string(nodes.size()) + " records fit\n";
      check_all(*f, "open segment");
      if (auto fl = f->flush(); !fl.ok()) problems += "flush: " + fl.error().message() + "\n";
    }
    // The first segment was closed at the end of its scope, so this reads what is left in the file
    // itself.
    auto again = VFile::open(path, 4096, false);
    if (!again.ok()) return problems + "reopen: " + again.error().message();
    check_all(*again, "reopened");
    return problems;
  });
  EXPECT_EQ(o.died, "") << "on " << o.disk;
  EXPECT_EQ(o.problems, "") << "on " << o.disk;
}

// The segment as the vector index's reader: a search reads vectors in place
// and skips deleted records.
TEST(VFileReader, SearchReadsVectorsThroughTheSegment) {
  VFile f = VFile::in_memory(1 << 16);
  HnswConfig config;
  config.flat_threshold = std::nullopt;  // the graph search reads the store
  HnswIndex index(config, IndexBacking::in_memory());
  std::vector<std::vector<float>> vs = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 1, 0, 0}};
  for (size_t i = 0; i < vs.size(); ++i) {
    EngineNode n = vfile_node(100 + i, VectorRepr::f32(vs[i]));
    // Marked in the record only; the index still holds node 103. It is closer to the query than
    // 101 and 102, so it would take the third place if the search did not look at the header.
    if (i == 3) n.flags |= kRecordDeletedFlag;
    auto p = f.append_node(n);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(index.add(n.id, FilterBitset::all_ones(), n.vector, *p).ok());
  }
  // 127 * (1 / 127) = 1, so this decodes to the query vector and ties with node 100.
  EngineNode q8 = vfile_node(200, VectorRepr::sq8(1.0f / 127, {127, 0, 0, 0}));
  auto p8 = f.append_node(q8);
  ASSERT_TRUE(index.add(q8.id, FilterBitset::all_ones(), q8.vector, *p8).ok());
  std::vector<float> query = {1, 0, 0, 0};
  auto res = index.search_nearest(query, std::nullopt, std::nullopt, FilterBitset::unfiltered(), 3,
                                  &f);
  ASSERT_EQ(res.size(), 3u);
  for (const auto& c : res) EXPECT_NE(c.id, NodeId{103});
  // The exact match and the 8-bit copy of it score 1.
  EXPECT_TRUE(res[0].id == 100 || res[0].id == 200);
  EXPECT_NEAR(res[0].score, 1.0f, 1e-5);
  EXPECT_NEAR(res[1].score, 1.0f, 1e-5);
}

}  // namespace
}  // namespace zv
