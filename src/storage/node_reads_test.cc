/*
 * Checks how the storage engine reads nodes back, using small in-memory engines. A node is put
 * together from a metadata value in the backend, a record in a segment file, and an entry in the
 * vector index that says where the record lies. The tests store nodes, then damage, move or delete
 * one of these pieces and compare what the single, batch, entries-only, record and scan reads
 * answer: a node, no node, or an error. The later tests cover state the reads share (node cache,
 * access counts, companion counts), with writers running in the middle of a read through a hooked
 * backend.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <random>
#include <span>
#include <thread>

#include "src/backends/in_memory_backend.h"
#include "src/storage/storage_engine.h"
#include "src/storage/stored_node.h"
#include "src/storage/testing/engine_fixture.h"
#include "src/storage/testing/hooked_backend.h"

namespace zv {
namespace {

using testing::memory_engine;
using testing::store_node;
using testing::test_node;

// Offsets returned by store_node are used directly as positions in this file, so this helper and
// patch_header serve only records that lie in segment 0.
VFile& seg0(StorageEngine& e) { return e.segments[0]->file; }

// Rewrites the stored header of a node in place.
void patch_header(StorageEngine& e, uint64_t offset, void (*edit)(NodeRecordHeader&)) {
  // A failed ASSERT returns from this helper only; the calling test carries on. The edit is a
  // plain function pointer, so callers can pass lambdas only if they capture nothing.
  auto h = seg0(e).node_header_at(offset);
  ASSERT_TRUE(h.has_value());
  edit(*h);
  ASSERT_TRUE(seg0(e).write_node_header(offset, *h).ok());
}

TEST(ReadStoredNode, AssemblesTheNodeFromItsThreePieces) {
  auto e = memory_engine();
  EngineNode n = test_node(5, VectorRepr::turbo({1, 2, 3}));
  // The second word is zero on purpose: the node reads back with the single word 7, so a zero
  // second word is dropped on the way.
  n.bitset = {7, 0};
  n.confidence_score = 0.25f;
  n.importance = 0.5f;
  n.tier = Tier::kHot;
  n.add_edge(9, 2, 0.5f);
  store_node(*e, n);
  auto got = e->read_stored_node(5);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  const EngineNode& r = **got;
  EXPECT_EQ(r.vector, n.vector);
  EXPECT_EQ(r.bitset, std::vector<uint64_t>{7});
  EXPECT_EQ(r.fields, n.fields);
  EXPECT_EQ(r.edges, n.edges);
  EXPECT_EQ(r.confidence_score, 0.25f);
  EXPECT_EQ(r.importance, 0.5f);
  EXPECT_EQ(r.tier, Tier::kHot);
  // A single read leaves the stored vector kind in the flags. Kind 3, the turbo code, sits at bit
  // 10, so the flags differ from the stored node's by 3 << 10.
  EXPECT_EQ(r.flags, n.flags | (3u << 10));
  EngineNode two = test_node(6);
  // Only two filter words survive storage: of {1, 2, 3} the third is lost, and the read returns
  // {1, 2} without an error.
  two.bitset = {1, 2, 3};
  store_node(*e, two);
  EXPECT_EQ((*e->read_stored_node(6))->bitset, (std::vector<uint64_t>{1, 2}));
}

TEST(ReadStoredNode, ReadabilityTable) {
  // A record marked deleted, or one whose payload inside the file does not
  // read, leaves the node absent; a header that does not read, belongs to
  // another node or places its payload past the file is damage: the point
  // and batch reads and the full scan fail with the store's CorruptError
  // (IncompatibleFormat).
  enum Outcome { kPresent, kAbsent, kDamaged };
  struct Case {
    const char* name;
    VectorRepr vector;
    void (*edit)(NodeRecordHeader&);
    Outcome outcome;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each row stores one node and edits its header. Moving a binary payload by 4 bytes keeps it
  // inside the file but off its 8-byte boundary, so the node is merely absent, while a length of
  // 0x7FFFFFFF reaches past the file and is damage. The last row replaces the kind bits with 9, a
  // kind without a meaning here, and the node must still be present.
  Case cases[] = {
      {"as stored", VectorRepr::f32({1, 2}), [](NodeRecordHeader&) {}, kPresent},
      {"vector_offset low bit", VectorRepr::f32({1, 2}),
       [](NodeRecordHeader& h) { h.vector_offset |= 1; }, kDamaged},
      {"deleted", VectorRepr::f32({1, 2}), [](NodeRecordHeader& h) { h.flags |= 8; }, kAbsent},
      {"payload past the buffer", VectorRepr::f32({1, 2}),
       [](NodeRecordHeader& h) { h.vector_len = 0x7FFFFFFF; }, kDamaged},
      {"binary off an 8-byte boundary", VectorRepr::binary({1}),
       [](NodeRecordHeader& h) { h.vector_offset += 4; }, kAbsent},
      {"8-bit with a NaN scale", VectorRepr::sq8(nan, {1, 2}), [](NodeRecordHeader&) {}, kAbsent},
      {"another node's record", VectorRepr::f32({1, 2}),
       [](NodeRecordHeader& h) { h.node_id += 1000; }, kDamaged},
      {"unknown kind", VectorRepr::f32({1, 2}),
       [](NodeRecordHeader& h) { h.flags = (h.flags & ~kVectorKindMask) | (9u << 10); }, kPresent},
  };
  for (const Case& c : cases) {
    // A fresh engine for each row keeps one row's damage out of the next row's scan, which would
    // otherwise fail on it.
    auto e = memory_engine();
    const uint64_t off = store_node(*e, test_node(5, c.vector));
    patch_header(*e, off, c.edit);
    auto got = e->read_stored_node(5);
    auto many = e->get_many(std::vector<NodeId>{5});
    // One damaged record fails the whole batch instead of being left out of the result, so a
    // caller can tell damage from a node that does not exist.
    if (c.outcome == kDamaged) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().kind(), ZolvaErrorKind::kIncompatibleFormat) << c.name;
      ASSERT_FALSE(many.ok()) << c.name;
      EXPECT_EQ(many.error().kind(), ZolvaErrorKind::kIncompatibleFormat) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->has_value(), c.outcome == kPresent) << c.name;
      ASSERT_TRUE(many.ok());
      EXPECT_EQ(many->size(), c.outcome == kPresent ? 1u : 0u) << c.name;
    }
    auto page = e->scan_all_nodes();
    ASSERT_EQ(page.ok(), c.outcome != kDamaged) << c.name;
    if (page.ok()) {
      EXPECT_EQ(page->size(), c.outcome == kPresent ? 1u : 0u) << c.name;
    }
  }
}

TEST(ReadStoredNode, HeaderOutsideCapacityAndSegmentOutOfRange) {
  auto e = memory_engine();
  store_node(*e, test_node(5));
  const uint64_t cap = seg0(*e).capacity();
  ASSERT_TRUE(e->vector_index()->set_storage_offset(5, cap - 32 - 32));  // header would end past
  auto past = e->read_stored_node(5);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), ZolvaErrorKind::kIncompatibleFormat);
  // The low bits of a storage offset name the segment and the rest gives the position, so 64 | 3
  // means position 64 in segment 3, which this engine does not have.
  ASSERT_TRUE(e->vector_index()->set_storage_offset(5, 64 | 3));
  for (auto r : {e->read_stored_node(5), e->get(5)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Generic error: corrupt storage: segment 3 out of range for node 5");
  }
  // Node 5 is the only node here, yet the batch and the scan must report the error too, not answer
  // with an empty list.
  auto many = e->get_many(std::vector<NodeId>{5});
  ASSERT_FALSE(many.ok());
  auto scan = e->scan_all_nodes();
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().message(), "Generic error: corrupt storage: segment 3 out of range for node 5");
}

TEST(ReadStoredNode, EmptyStoredVectorTakesTheIndexsQuantizedCopy) {
  auto e = memory_engine();
  // Stored without a vector (kind 0, length 0); the index holds an 8-bit copy.
  store_node(*e, test_node(5, VectorRepr::none()));
  // Adding to the index also sets the storage offset, so the call has to name the record's real
  // place again. That is 64 for the first record of a new segment; with another value the reads
  // below would not find the record.
  ASSERT_TRUE(e->vector_index()->add(5, FilterBitset(), VectorRepr::sq8(0.5f, {1, 2}), 64).ok());
  EXPECT_EQ((*e->read_stored_node(5))->vector, VectorRepr::sq8(0.5f, {1, 2}));
  EXPECT_EQ((*e->get_many(std::vector<NodeId>{5}))[0].vector, VectorRepr::sq8(0.5f, {1, 2}));
  // The scan returns the stored form: an empty f32 vector.
  EXPECT_EQ((*e->scan_all_nodes())[0].vector, VectorRepr::f32({}));
  // Only a code (binary, turbo or 8-bit) may stand in for a missing stored vector. The index now
  // holds plain floats, so the read answers with no vector at all.
  ASSERT_TRUE(e->vector_index()->add(5, FilterBitset(), VectorRepr::f32({1, 2}), 64).ok());
  EXPECT_TRUE((*e->read_stored_node(5))->vector.is_none());
}

// A batch mixing nodes whose index copy is a code with nodes that have none,
// a stored vector, or no record: each node gets its own copy, in any order,
// and a single read of the node gets the same.
TEST(ReadStoredNode, BatchAndSingleReadsTakeEachNodesOwnQuantizedCopy) {
  auto e = memory_engine();
  const VectorRepr sq8 = VectorRepr::sq8(0.5f, {1, 2});
  const VectorRepr binary = VectorRepr::binary({5});
  const VectorRepr turbo = VectorRepr::turbo({7, 8});
  struct Node {
    NodeId id;
    VectorRepr stored, indexed, read;
  };
  // Nodes 1, 3 and 6 take their code from the index. Node 4 keeps its stored floats although the
  // index has a code for it, and nodes 2 and 5 end up with no vector, since the index has nothing
  // or only floats.
  const Node nodes[] = {
      {1, VectorRepr::none(), sq8, sq8},
      {2, VectorRepr::none(), VectorRepr::none(), VectorRepr::none()},
      {3, VectorRepr::none(), binary, binary},
      {4, VectorRepr::f32({3, 4}), sq8, VectorRepr::f32({3, 4})},
      {5, VectorRepr::none(), VectorRepr::f32({1, 1}), VectorRepr::none()},
      {6, VectorRepr::none(), turbo, turbo},
  };
  for (const Node& n : nodes) {
    const uint64_t offset = store_node(*e, test_node(n.id, n.stored));
    // Replaces the index entry that store_node left, passing the same offset so that the record
    // can still be found.
    ASSERT_TRUE(e->vector_index()->add(n.id, FilterBitset(), n.indexed, offset).ok());
  }
  // Id 99 was never stored, so seven ids give six nodes. Its place between the others shows that a
  // gap does not shift a copy to the wrong node, and the second pass repeats this in reverse
  // order.
  std::vector<NodeId> ids{6, 99, 5, 4, 3, 2, 1};
  for (int order = 0; order < 2; ++order) {
    auto many = e->get_many(ids);
    ASSERT_TRUE(many.ok());
    ASSERT_EQ(many->size(), 6u);
    for (const EngineNode& got : *many) {
      // The ids run from 1 to 6 in table order, so the row of a node is its id minus one. The
      // table must keep that numbering.
      EXPECT_EQ(got.vector, nodes[static_cast<size_t>(got.id) - 1].read) << node_id_to_string(got.id);
    }
    std::reverse(ids.begin(), ids.end());
  }
  for (const Node& n : nodes) {
    auto one = e->read_stored_node(n.id);
    ASSERT_TRUE(one.ok() && one->has_value()) << node_id_to_string(n.id);
    EXPECT_EQ((*one)->vector, n.read) << node_id_to_string(n.id);
  }
  EXPECT_FALSE(e->read_stored_node(99)->has_value());
}

TEST(ReadStoredNode, UndecodableAndOversizedValues) {
  auto e = memory_engine();
  store_node(*e, test_node(5));
  store_node(*e, test_node(6));
  // A single byte is not decodable metadata. The two read styles differ here: get reports a
  // serialization error, while the batch and the scan leave node 5 out and still return node 6.
  ASSERT_TRUE(e->backend->put(Partition::kDefault, node_key(5), std::string("\x01", 1)).ok());
  auto g = e->get(5);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(g.error().is(ZolvaErrorKind::kSerialization));
  auto many = e->get_many(std::vector<NodeId>{5, 6});
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ((*many)[0].id, NodeId{6});
  EXPECT_EQ(e->scan_all_nodes()->size(), 1u);

  // One byte over the limit: 134217728 + 1 gives the 134217729 named in the message below.
  std::string huge(kMaxStoredValueBytes + 1, '\0');
  ASSERT_TRUE(e->backend->put(Partition::kDefault, node_key(6), huge).ok());
  // Clearing a string keeps its capacity, so shrink_to_fit is needed to give up this copy of more
  // than 128 MiB before the read.
  huge.clear();
  huge.shrink_to_fit();
  auto big = e->get(6);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(),
            "Serialization error: node metadata payload of 134217729 bytes exceeds 134217728 byte cap");
}

// The single read done the plain way, one piece after another in the order
// the read decides them, for the read's fast path to agree with.
ZolvaResult<std::optional<EngineNode>> plain_read(StorageEngine& e, NodeId id) {
  using Out = std::optional<EngineNode>;
  // The order of these steps decides which problem is reported when a node has several.
  // Undecodable metadata comes before a bad offset, and a missing value means an absent node
  // whatever state its record is in.
  auto value = e.backend->get(Partition::kDefault, node_key(id));
  if (!value.ok()) return make_unexpected(value.error());
  if (!*value) return Out();
  auto metadata = decode_node_metadata(**value);
  if (!metadata.ok()) return make_unexpected(metadata.error());
  // Metadata without an index entry counts as an absent node, not as damage.
  const auto offset = e.vector_index()->storage_offset(id);
  if (!offset) return Out();
  auto seg = e.segment_for(*offset, id);
  if (!seg.ok()) return make_unexpected(seg.error());
  NodeRecordHeader h;
  VectorRepr v;
  // A false result covers both a record that is deleted or has an unreadable payload and one that
  // is damaged. The second check separates them: damage becomes an error, the rest an absent node.
  if (!read_live_record(**seg, *offset, id, h, &v)) {
    if (record_damaged(**seg, *offset, id)) return make_unexpected(damaged_record_error(**seg, *offset, id));
    return Out();
  }
  // The index is asked only for kind 0 with an empty vector. A record with its own payload keeps
  // it, even when the index holds a code for the same node.
  if (h.kind() == 0 && (v.is_none() || v.as_f32()->empty())) {
    auto copy = e.vector_index()->vector(id);
    v = copy && (copy->as_binary() || copy->as_turbo() || copy->as_sq8()) ? *copy : VectorRepr::none();
  }
  EngineNode n;
  assemble_stored_node(n, id, h, std::move(v), std::move(*metadata), h.flags, 0);
  return Out(std::move(n));
}

std::string node_bytes(const EngineNode& n) {
  std::string out;
  BinaryWriter w(&out);
  encode_node(w, n);
  return out;
}

TEST(NodeGet, AgreesWithAPlainReadOnDamagedNodes) {
  // The fixed seed makes each run build the same nodes and the same damage. Adding or moving a
  // draw shifts the draws after it, which can change how many nodes end up in each outcome counted
  // below.
  std::mt19937_64 rng(27);
  auto pick = [&](uint64_t n) { return rng() % n; };  // n > 0
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Draws each of the five stored forms with equal chance and 1 to 40 elements. The float values
  // stay between 1 and about 143.7, so a NaN can only come from the damage done later.
  auto random_vector = [&]() -> VectorRepr {
    const size_t n = 1 + pick(40);
    switch (pick(5)) {
      case 0: return VectorRepr::none();
      case 1: {
        std::vector<float> v(n);
        for (float& x : v) x = 1.0f + static_cast<float>(rng() % 1000) / 7.0f;
        return VectorRepr::f32(std::move(v));
      }
      case 2: return VectorRepr::binary(std::vector<uint64_t>(n, rng() | 1));
      case 3: return VectorRepr::turbo(std::vector<uint8_t>(n, static_cast<uint8_t>(rng() | 1)));
      default: return VectorRepr::sq8(0.5f, std::vector<int8_t>(n, 3));
    }
  };
  auto e = memory_engine();
  constexpr NodeId kNodes = 400;
  // Holds the true record position of node id at index id - 1. The damage loop needs it because
  // the index's own offset may already have been changed by an earlier round.
  std::vector<uint64_t> offsets;
  for (NodeId id = 1; id <= kNodes; ++id) {
    EngineNode n = test_node(id, random_vector());
    // Field text with the bytes a careless decoder trips on.
    n.set_field("quote", FieldValue::string(std::string("a\0\"\\\n\xc3\xa9", 7) + node_id_to_string(id)));
    n.set_field("tags", FieldValue::list_string({"", std::string(pick(300), 'x')}));
    n.set_field("n", FieldValue::integer(static_cast<int64_t>(rng())));
    // Half of the nodes get a zero second word, so both the one-word and the two-word form of the
    // filter are read back.
    n.bitset = {rng(), pick(2) ? rng() : 0};
    n.add_edge(id + 1, static_cast<uint32_t>(pick(4)), 0.5f);
    n.edges.push_back(NodeEdge{id + 2, 1, 0.25f, true, 5});  // a mirror entry
    n.edges.push_back(NodeEdge{id + 3, 2, 0.75f, false, 6});
    offsets.push_back(store_node(*e, n));
  }
  // A direct view of the segment's bytes, taken after the last record was appended. The loop below
  // changes bytes in place and does not append.
  std::span<uint8_t> bytes = *seg0(*e).bytes_mut();
  // Up to two kinds of damage per node, so that the order in which a read
  // decides between them shows.
  for (NodeId id = 1; id <= kNodes; ++id) {
    const uint64_t off = offsets[id - 1];
    // Zero, one or two rounds per node, so about a third stay whole. In the switch, break leads to
    // the put after it, which stores the changed value, while continue skips that put because the
    // case has already done its damage elsewhere.
    for (int d = 0, damages = static_cast<int>(pick(3)); d < damages; ++d) {
      // An earlier round may have deleted the value; the empty string then stands in for it, and
      // cases 0 to 2 write a value back.
      std::string value = e->backend->get(Partition::kDefault, node_key(id))->value_or("");
      switch (pick(11)) {
        // The + 1 lets the cut keep the whole value and also keeps pick from dividing by zero when
        // the value is empty.
        case 0: value.resize(pick(value.size() + 1)); break;
        // Appending a byte first ensures there is one to change, as pick needs an argument above
        // zero. The mask is 1 to 255 and never 0, so the chosen byte does change.
        case 1: value += random_bytes(1); value[pick(value.size())] ^= static_cast<char>(1 + pick(255)); break;
        case 2: value = random_bytes(pick(64)); break;
        case 3: ASSERT_TRUE(e->backend->del(Partition::kDefault, node_key(id)).ok()); continue;
        // An index that no longer holds the id refuses a new offset too.
        case 4: (void)e->vector_index()->set_storage_offset(id, off | (1 + pick(63))); continue;
        // Usually the place of another node's record, so the read has to notice that the id in the
        // header is not the one it asked for.
        case 5: (void)e->vector_index()->set_storage_offset(id, offsets[pick(kNodes)]); continue;
        // Points exactly at the end of the segment or 64 or 128 bytes before it, where a header or
        // its payload may not fit.
        case 6: (void)e->vector_index()->set_storage_offset(id, bytes.size() - 64 * pick(3)); continue;
        case 10: (void)e->vector_index()->remove(id); continue;
        // Flips bits in one byte from 16 to 63 past the record's start and leaves the first 16
        // bytes as they were.
        case 7: bytes[off + 16 + pick(48)] ^= static_cast<uint8_t>(1 + pick(255)); continue;
        case 8: {  // a payload length or position far past the segment
          NodeRecordHeader h = *seg0(*e).node_header_at(off);
          // The shift spreads the positions over all sizes: by 0 it leaves a huge number, by 63 it
          // leaves 0 or 1. The values therefore fall inside the segment as well as far beyond it.
          if (pick(2)) h.vector_len = 0xFFFFFFFF; else h.vector_offset = (rng() & ~uint64_t{3}) >> pick(64);
          ASSERT_TRUE(seg0(*e).write_node_header(off, h).ok());
          continue;
        }
        // Reached for a draw of 9 only, since case 10 stands further up. It marks the record
        // deleted, which a read answers with an absent node.
        default: {
          NodeRecordHeader h = *seg0(*e).node_header_at(off);
          h.flags |= kRecordDeletedFlag;
          ASSERT_TRUE(seg0(*e).write_node_header(off, h).ok());
          continue;
        }
      }
      ASSERT_TRUE(e->backend->put(Partition::kDefault, node_key(id), value).ok());
    }
  }
  size_t present = 0, failed = 0;
  // Runs one id past the last stored node, so that an id without any value or record is compared
  // too.
  for (NodeId id = 1; id <= kNodes + 1; ++id) {
    const auto want = plain_read(*e, id);
    for (auto got : {e->get(id), e->read_stored_node(id)}) {
      ASSERT_EQ(got.ok(), want.ok()) << node_id_to_string(id);
      if (!want.ok()) {
        EXPECT_EQ(got.error().kind(), want.error().kind()) << node_id_to_string(id);
        EXPECT_EQ(got.error().message(), want.error().message()) << node_id_to_string(id);
        continue;
      }
      ASSERT_EQ(got->has_value(), want->has_value()) << node_id_to_string(id);
      if (!want->has_value()) continue;
      // A real read stamps the time of access. The stamp must be set, and it is then cleared
      // because it depends on the clock and would spoil the byte comparison.
      EXPECT_GT((*got)->last_accessed, 0u);
      (*got)->last_accessed = 0;
      // Bitwise, so that a damaged payload read as NaN values compares too.
      EXPECT_EQ(node_bytes(**got), node_bytes(**want)) << node_id_to_string(id);
    }
    present += want.ok() && want->has_value();
    failed += !want.ok();
  }
  // The damage left every outcome common: read, absent and failed.
  EXPECT_GT(present, kNodes / 5);
  // With 400 nodes the floors are more than 80 present, 40 failed and 80 absent, the absent ones
  // being what remains of the 401 ids read. Without these floors the comparison could pass on
  // nodes that nearly all end the same way.
  EXPECT_GT(failed, kNodes / 10);
  EXPECT_GT(kNodes + 1 - present - failed, kNodes / 5);
  // The batch read of entries alone decides every node as the whole batch
  // read does (batches of neighbours, an id twice): the same error, or the
  // same nodes in the same order, each with the entries its filter keeps.
  const EdgeFilter outgoing = [](const NodeEdge& x) { return !x.direction; };
  for (NodeId id = 1; id <= kNodes; ++id) {
    // The repeated id must appear twice in the answer if it is present, and for the last node id +
    // 1 was never stored.
    const std::vector<NodeId> batch{id, id + 1, id};
    const auto whole = e->get_many(batch);
    const auto edges = e->get_many_edges(batch, outgoing);
    ASSERT_EQ(edges.ok(), whole.ok()) << node_id_to_string(id);
    if (!whole.ok()) {
      EXPECT_EQ(edges.error().kind(), whole.error().kind()) << node_id_to_string(id);
      EXPECT_EQ(edges.error().message(), whole.error().message()) << node_id_to_string(id);
      continue;
    }
    ASSERT_EQ(edges->size(), whole->size()) << node_id_to_string(id);
    for (size_t i = 0; i < whole->size(); ++i) {
      const EngineNode& n = (*whole)[i];
      EXPECT_EQ(edges->ids[i], n.id);
      std::vector<NodeEdge> kept;
      for (const NodeEdge& x : n.edges)
        if (outgoing(x)) kept.push_back(x);
      // The entries of all nodes lie in one flat list, and edges_of(i) gives the slice that
      // belongs to the node at ids[i].
      const auto got = edges->edges_of(i);
      EXPECT_EQ(std::vector<NodeEdge>(got.begin(), got.end()), kept) << node_id_to_string(n.id);
    }
  }
}

// Records read straight from their stored bytes are the records the read
// nodes make, for single and batch reads, over memory records of many
// namespaces with hostile texts, deleted, expired and quarantined records,
// cached copies, and damaged values, offsets and headers.
TEST(NodeGet, RecordsReadAsTheNodesMakeThem) {
  std::mt19937_64 rng(73);
  auto pick = [&](uint64_t n) { return rng() % n; };
  auto e = memory_engine();
  constexpr NodeId kNodes = 300;
  std::vector<NodeId> ids;
  std::vector<uint64_t> offsets;
  for (NodeId i = 1; i <= kNodes; ++i) {
    MemoryRecord r;
    r.ns = "ns" + std::to_string(pick(7));
    r.key = std::string("k\0\"\\\n", 5) + node_id_to_string(i);
    r.payload = std::string("\xc3\xa9\x01 \0", 5) + std::string(pick(200), 'p');
    r.created_at_ms = 1 + pick(5);
    r.updated_at_ms = 2;
    r.version = 1 + pick(3);
    r.valid_at_ms = pick(3);
    // The id is derived from namespace and key, so both must be set before this line.
    r.node_id = record_node_id(r.ns, r.key);
    r.metadata = {{"topic", FieldValue::string(std::string("t\0x", 3))},
                  {"n", FieldValue::integer(static_cast<int64_t>(rng()))},
                  {"__zolva_user", FieldValue::list_string({"a", ""})}};
    if (pick(2)) r.vector = std::vector<float>{1.0f, static_cast<float>(pick(9))};
    if (pick(4) == 0) r.expires_at_ms = 1;  // long expired
    if (pick(4) == 0) {
      r.quarantined_at_ms = 5;
      r.quarantine_reason = "unreviewed";
      r.quarantined_by = "test";
    }
    EngineNode n = r.into_node();
    // Takes one field of the record away from about one node in six, so the two ways of building a
    // record must also agree when it is missing.
    if (pick(6) == 0) n.fields.erase(std::string(kZolvaVersion));
    ids.push_back(n.id);
    offsets.push_back(store_node(*e, n));
    // About one node in five is also cached. Cases 1 to 3 below change storage without touching
    // the cache, so a cached node can differ from its stored bytes, and both reads must then make
    // the same choice between them.
    if (pick(5) == 0) e->node_cache.put(n);
  }
  for (size_t k = 0; k < ids.size(); ++k) {
    const NodeId id = ids[k];
    // Half of the draws, 4 to 7, leave the node as it is. The others delete it through the engine,
    // cut its value short, mark its record deleted or clear its alive flag.
    switch (pick(8)) {
      case 0: ASSERT_TRUE(e->delete_node(id, "test").ok()); break;
      case 1: {
        std::string value = e->backend->get(Partition::kDefault, node_key(id))->value_or("");
        value.resize(pick(value.size() + 1));
        ASSERT_TRUE(e->backend->put(Partition::kDefault, node_key(id), value).ok());
        break;
      }
      case 2: patch_header(*e, offsets[k], [](NodeRecordHeader& h) { h.flags |= kRecordDeletedFlag; }); break;
      case 3: patch_header(*e, offsets[k], [](NodeRecordHeader& h) { h.flags &= ~kNodeFlagAlive; }); break;
      default: break;
    }
  }
  auto record_of = [](const EngineNode& n, bool exclude) { return MemoryRecord::from_node(n, exclude); };
  size_t records = 0, failed = 0;
  for (NodeId id : ids) {
    for (bool exclude : {false, true}) {
      const auto want = e->get(id);
      const auto got = e->get_record(id, exclude);
      ASSERT_EQ(got.ok(), want.ok()) << node_id_to_string(id);
      if (!want.ok()) {
        EXPECT_EQ(got.error().message(), want.error().message());
        ++failed;
        continue;
      }
      // There is no record either because the node is absent or because from_node makes none of
      // it. get_record must answer both with an empty optional, not an error.
      const std::optional<MemoryRecord> made = *want ? record_of(**want, exclude) : std::nullopt;
      EXPECT_EQ(*got, made) << node_id_to_string(id) << " " << exclude;
      records += made.has_value();
    }
  }
  // Each id is read twice, with and without exclude, so the count can reach 600 and must pass 150.
  EXPECT_GT(records, kNodes / 2);
  EXPECT_GT(failed, 0u);
  // Each batch holds three ids and the first one again, so duplicates are covered. The condition k
  // + 3 < 300 makes 294 the last start, which leaves the final three ids out of the batches.
  for (size_t k = 0; k + 3 < ids.size(); k += 3) {
    const std::vector<NodeId> batch{ids[k], ids[k + 1], ids[k + 2], ids[k]};
    const auto whole = e->get_many(batch);
    const auto stored = e->get_many_stored(batch);
    ASSERT_EQ(stored.ok(), whole.ok());
    if (!whole.ok()) continue;
    ASSERT_EQ(stored->size(), whole->size());
    for (size_t i = 0; i < whole->size(); ++i) {
      for (bool exclude : {false, true}) {
        EXPECT_EQ(stored->record(i, exclude), record_of((*whole)[i], exclude))
            << node_id_to_string((*whole)[i].id);
      }
    }
  }
}

TEST(NodeGet, NeverStoredIdIsCountedAndAbsent) {
  auto e = memory_engine();
  auto r = e->get(77);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(e->access_tracker->entry(77).has_value());
  // A miss is counted like a hit, so an entry can exist for an id that has no node. forget removes
  // such an entry again.
  EXPECT_EQ(e->access_tracker->entry(77)->count, 1u);
  e->access_tracker->forget(77);
  EXPECT_FALSE(e->access_tracker->entry(77).has_value());
}

TEST(NodeGet, EveryPathCountsOneAccess) {
  auto e = memory_engine();
  store_node(*e, test_node(1));
  store_node(*e, test_node(2));
  ASSERT_TRUE(e->backend->put(Partition::kDefault, node_key(2), std::string("\x01", 1)).ok());
  store_node(*e, test_node(3));
  ASSERT_TRUE(e->vector_index()->set_storage_offset(3, 64 | 5));
  e->node_cache.put(test_node(4));
  EngineNode deleted = test_node(5);
  deleted.flags |= kNodeFlagDeleted;
  e->node_cache.put(deleted);
  // The six ways through get: read from storage, undecodable value, segment out of range (64 | 5
  // names segment 5), cached, cached but deleted, and never stored. Errors and misses must count
  // one access just as hits do.
  struct Case {
    NodeId id;
    bool ok, present;
  } cases[] = {{1, true, true}, {2, false, false}, {3, false, false},
               {4, true, true}, {5, true, false}, {6, true, false}};
  for (const Case& c : cases) {
    auto r = e->get(c.id);
    ASSERT_EQ(r.ok(), c.ok) << node_id_to_string(c.id);
    if (r.ok()) {
      EXPECT_EQ(r->has_value(), c.present) << node_id_to_string(c.id);
    }
    ASSERT_TRUE(e->access_tracker->entry(c.id).has_value()) << node_id_to_string(c.id);
    EXPECT_EQ(e->access_tracker->entry(c.id)->count, 1u) << node_id_to_string(c.id);
  }
  // Turning the tracker off stops counting but keeps what was counted: the node is still returned
  // and its entry stays at 1.
  e->access_tracker->enabled = false;
  EXPECT_TRUE(e->get(1)->has_value());
  EXPECT_EQ(e->access_tracker->entry(1)->count, 1u);
}

TEST(NodeGet, CachedNodeCountersBumpOnlyWhenTheCacheIsFree) {
  auto e = memory_engine();
  EngineNode n = test_node(5);
  n.last_accessed = 1;
  e->node_cache.put(n);
  ASSERT_TRUE(e->get(5)->has_value());
  ASSERT_TRUE(e->get(5)->has_value());
  EXPECT_EQ(e->node_cache.find(5)->hits, 2u);
  EXPECT_GT(e->node_cache.find(5)->last_accessed, 1u);
  std::promise<void> held, release;
  // Holds the cache's mutex in shared mode. Other readers can still look up the node, but nobody
  // can get the exclusive access that changing its counters takes.
  std::thread reader([&] {
    std::shared_lock lock(e->node_cache.mutex());
    held.set_value();
    release.get_future().wait();
  });
  // Waits until the lock is really held; otherwise get might run first and bump the counters.
  held.get_future().wait();
  // This must return while the lock is held. The read gives up its bump instead of waiting for the
  // lock, so the node still shows 2 hits, here and after the release.
  auto r = e->get(5);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->hits, 2u);
  // The reader waits for this before it ends, so it has to come before the join.
  release.set_value();
  reader.join();
  EXPECT_EQ(e->node_cache.find(5)->hits, 2u);
}

TEST(NodeGet, CachedDeletedNodeIsAbsentWithoutReadingStorage) {
  auto e = memory_engine();
  EngineNode n = test_node(5);
  store_node(*e, n);
  // The flag is set after storing, so the cached copy is deleted while the stored one is alive.
  // get and get_many go by the cache; read_stored_node does not look there and still finds the
  // node.
  n.flags |= kNodeFlagDeleted;
  e->node_cache.put(n);
  EXPECT_FALSE(e->get(5)->has_value());
  EXPECT_TRUE(e->get_many(std::vector<NodeId>{5})->empty());
  EXPECT_TRUE(e->read_stored_node(5)->has_value());
}

TEST(NodeGet, PrefetchWarmsTheStrongestCompanionsOneLevelDeep) {
  auto e = memory_engine();
  for (NodeId id : {1, 2, 3, 4, 5, 6}) store_node(*e, test_node(id));
  auto report = [&](NodeId a, NodeId b, int times) {
    for (int i = 0; i < times; ++i) e->cache_warmer.record_access(std::vector<NodeId>{a, b});
  };
  // Companions 2, 3 and 4, with counts 5, 4 and 3, are warmed and 5, with count 2, is not. Node 6
  // has the highest count of all but belongs to node 2, and reading 2 during a prefetch must not
  // start another one.
  report(1, 2, 5);
  report(1, 3, 4);
  report(1, 4, 3);
  report(1, 5, 2);
  report(2, 6, 9);  // a companion of a companion: not warmed
  auto r = e->get(1);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_TRUE(e->node_cache.find(2).has_value());
  EXPECT_TRUE(e->node_cache.find(3).has_value());
  EXPECT_TRUE(e->node_cache.find(4).has_value());
  EXPECT_FALSE(e->node_cache.find(5).has_value());
  // The node that was asked for is not cached by its own read; only its companions are.
  EXPECT_FALSE(e->node_cache.find(1).has_value());
  EXPECT_FALSE(e->node_cache.find(6).has_value());
  EXPECT_EQ(e->cache_warmer.prefetched.load(), 3u);
  EXPECT_EQ(e->access_tracker->entry(2)->count, 1u);  // the nested read counted
}

TEST(NodeCacheGeneration, AWriterBetweenReadAndInsertVoidsTheInsert) {
  NodeCache cache;
  // A reader notes the generation before it reads storage and hands it back with the insert. The
  // remove below advances it although node 9 was not cached, so the writer is noticed even when
  // there was no entry to drop.
  const uint64_t seen = cache.generation();
  cache.remove(9);  // a writer deleted node 9 while it was being read
  EXPECT_FALSE(cache.insert_if_unchanged(test_node(9), seen));
  EXPECT_FALSE(cache.find(9).has_value());
  const uint64_t now = cache.generation();
  EXPECT_TRUE(cache.insert_if_unchanged(test_node(9), now));
  EngineNode newer = test_node(9);
  newer.importance = 0.9f;
  cache.put(newer);
  // The generation is current here, so the refusal comes from the entry that exists. Node 9 keeps
  // the importance of 0.9 and is not replaced by the older copy.
  EXPECT_FALSE(cache.insert_if_unchanged(test_node(9), cache.generation()));  // present already
  EXPECT_EQ(cache.find(9)->importance, 0.9f);
}

TEST(NodeGet, PrefetchDropsACopyThatAWriterReplacedDuringTheRead) {
  EngineParts parts = StorageEngine::memory_mode_parts(Config{});
  auto backend = std::make_shared<testing::HookedBackend>();
  parts.backend = backend;
  auto e = StorageEngine::assemble(std::move(parts));
  store_node(*e, test_node(1));
  EngineNode old = test_node(2);
  store_node(*e, old);
  // Three reports of the pair are enough for a read of node 1 to prefetch node 2.
  for (int i = 0; i < 3; ++i) e->cache_warmer.record_access(std::vector<NodeId>{1, 2});
  // While prefetch reads node 2, a writer replaces it and clears its entry.
  backend->on_get_key = node_key(2);
  // The new value goes to the inner backend first, and the cache entry is removed after it. That
  // removal advances the cache generation, which makes the insert of the copy read by prefetch
  // fail.
  backend->on_get = [&] {
    EngineNode fresh = test_node(2);
    fresh.set_field("k", FieldValue::string("new"));
    ASSERT_TRUE(backend->inner.put(Partition::kDefault, node_key(2),
                                   encode_node_metadata(node_metadata_of(fresh, 1))).ok());
    e->node_cache.remove(2);
  };
  ASSERT_TRUE(e->get(1)->has_value());
  EXPECT_FALSE(backend->on_get);  // the hook ran inside the prefetch
  EXPECT_FALSE(e->node_cache.find(2).has_value());
  EXPECT_EQ(*(*e->get(2))->get_field("k")->if_string(), "new");
  // Without a writer in between, the companion is warmed.
  e->node_cache.remove(1);
  ASSERT_TRUE(e->get(1)->has_value());
  EXPECT_TRUE(e->node_cache.find(2).has_value());
}

TEST(NodeGetMany, OrderCachedFirstAndWhatIsReported) {
  auto e = memory_engine();
  const NodeId a = 1, b = 2, c = 3;
  for (NodeId id : {a, b, c}) store_node(*e, test_node(id));
  EXPECT_TRUE(e->get_many(std::vector<NodeId>{})->empty());
  // Caches node 2 through read_stored_node, which keeps this setup step out of the access
  // tracker's expected counts further down.
  e->node_cache.put(*e->read_stored_node(b).value());
  auto got = e->get_many(std::vector<NodeId>{a, b, c});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, b);
  EXPECT_EQ((*got)[1].id, a);
  EXPECT_EQ((*got)[2].id, c);
  // The pairs follow the order of the result, not of the request: b was cached and came first, so
  // b is followed by a, and a by c. The pair (a, b) is never reported.
  EXPECT_EQ(e->cache_warmer.count(b, a), 1u);
  EXPECT_EQ(e->cache_warmer.count(a, c), 1u);
  EXPECT_FALSE(e->cache_warmer.count(a, b).has_value());

  auto all = memory_engine();
  for (NodeId id : {a, b, c}) {
    store_node(*all, test_node(id));
    all->node_cache.put(*all->read_stored_node(id).value());
  }
  auto cached = all->get_many(std::vector<NodeId>{a, b, c});
  ASSERT_EQ(cached->size(), 3u);
  EXPECT_EQ((*cached)[0].id, a);
  EXPECT_EQ((*cached)[2].id, c);
  // With every node served from the cache the request order is kept and nothing is reported to the
  // warmer.
  EXPECT_EQ(all->cache_warmer.calls(), 0u);

  // An id asked for twice is returned twice. The missing 99 adds no node but is still counted as
  // an access.
  auto twice = e->get_many(std::vector<NodeId>{c, c, 99});
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[0].id, c);
  EXPECT_EQ((*twice)[1].id, c);
  EXPECT_EQ(e->access_tracker->entry(99)->count, 1u);

  // The batch read of entries alone: the same order, counts, cache bumps
  // and report.
  EngineNode with_edges = test_node(b);
  with_edges.edges = {NodeEdge{a, 0, 1.0f, false, 1}, NodeEdge{c, 0, 1.0f, true, 1}};
  e->node_cache.put(with_edges);
  const uint32_t hits = e->node_cache.find(b)->hits;
  const EdgeFilter every = [](const NodeEdge&) { return true; };
  auto edges = e->get_many_edges(std::vector<NodeId>{a, b, c, 99}, every);
  ASSERT_TRUE(edges.ok());
  EXPECT_EQ(edges->ids, (std::vector<NodeId>{b, a, c}));
  // ends[i] is where the entries of node i stop in the flat list. Node b has two, at 0 and 1; a
  // and c have none, so their ends stay at 2.
  EXPECT_EQ(edges->ends, (std::vector<size_t>{2, 2, 2}));
  EXPECT_EQ(edges->edges, with_edges.edges);
  EXPECT_EQ(e->node_cache.find(b)->hits, hits + 1);
  EXPECT_EQ(e->cache_warmer.count(b, a), 2u);
  EXPECT_EQ(e->cache_warmer.count(a, c), 2u);
  // One access from the earlier batch {c, c, 99} and one from this call, so a missing id is
  // counted here too.
  EXPECT_EQ(e->access_tracker->entry(99)->count, 2u);
  EXPECT_EQ(e->access_tracker->entry(a)->count, 2u);
  EXPECT_TRUE(e->get_many_edges(std::vector<NodeId>{}, every)->ids.empty());
  auto one = e->get_many_edges(std::vector<NodeId>{a}, every);
  EXPECT_EQ(one->ids, std::vector<NodeId>{a});
  EXPECT_EQ(e->cache_warmer.count(b, a), 2u);  // one node: nothing reported
}

TEST(NodeGetMany, KindBitsKeptBySingleReadsClearedByBatchReads) {
  auto e = memory_engine();
  store_node(*e, test_node(5, VectorRepr::sq8(1.0f, {1, 2})));
  const uint32_t single = (*e->get(5))->flags;
  // The kind takes four bits starting at bit 10, and 4 is the 8-bit code. Code that compares flags
  // from a single and a batch read has to mask these bits first.
  EXPECT_EQ((single >> 10) & 0xF, 4u);
  const uint32_t batch = (*e->get_many(std::vector<NodeId>{5}))[0].flags;
  EXPECT_EQ(batch & kVectorKindMask, 0u);
  EXPECT_EQ(batch, single & ~kVectorKindMask);
}

TEST(NodeGetMany, MalformedBackendKeyFailsTheCall) {
  EngineParts parts = StorageEngine::memory_mode_parts(Config{});
  auto backend = std::make_shared<testing::HookedBackend>();
  // Makes the backend hand back keys one byte short, 15 instead of 16. Such a key cannot be
  // matched to an id, so the whole call fails, unlike an undecodable value, which only drops its
  // own node.
  backend->truncate_multi_get_key = true;
  parts.backend = backend;
  auto e = StorageEngine::assemble(std::move(parts));
  store_node(*e, test_node(5));
  auto r = e->get_many(std::vector<NodeId>{5});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Backend error: corrupt backend: key length 15 != 16");
  auto edges = e->get_many_edges(std::vector<NodeId>{5}, [](const NodeEdge&) { return true; });
  ASSERT_FALSE(edges.ok());
  EXPECT_EQ(edges.error().message(), r.error().message());
}

// A batch read that began under one index while another was swapped in and a
// layout rewrite moved a record: the record is read again where the index
// now places it. The old place holds another node's record, and the index
// the read began with names that place on every pass.
TEST(NodeGetMany, ARecordMovedUnderASwappedInIndexIsReadAtItsNewPlace) {
  EngineParts parts = StorageEngine::memory_mode_parts(Config{});
  auto backend = std::make_shared<testing::HookedBackend>();
  parts.backend = backend;
  // Shared ownership lets the detached thread below keep the engine alive, even if the test gives
  // up and returns first.
  std::shared_ptr<StorageEngine> e = StorageEngine::assemble(std::move(parts));
  const EngineNode moved = test_node(1, VectorRepr::f32({3.0f, 4.0f}));
  const EngineNode other = test_node(2);
  const uint64_t old_place = store_node(*e, moved);
  const uint64_t other_place = store_node(*e, other);
  backend->on_multi_get = [&] {
    uint64_t new_place = 0;
    {
      // The new copy is appended under the segment lock, and its place is carried out of the block
      // for the new index.
      auto lock = e->lock_segment0();
      ASSERT_TRUE(lock.ok());
      auto p = seg0(*e).append_node(moved);
      ASSERT_TRUE(p.ok());
      new_place = *p;
    }
    auto h = seg0(*e).node_header_at(old_place);
    ASSERT_TRUE(h.has_value());
    // The old place now carries the id of node 2, so a read that still goes there for node 1 finds
    // a record that is not its own and has to ask the index again.
    h->node_id = other.id;
    ASSERT_TRUE(seg0(*e).write_node_header(old_place, *h).ok());
    std::shared_ptr<VectorIndexPort> fresh = e->vector_index()->empty_like("");
    // Both nodes are added before the swap. A node left out of the new index would have no place
    // after it and would read as absent.
    ASSERT_TRUE(fresh->add(other.id, FilterBitset(other.bitset), other.vector, other_place).ok());
    ASSERT_TRUE(fresh->add(moved.id, FilterBitset(moved.bitset), moved.vector, new_place).ok());
    e->swap_vector_index(std::move(fresh));
  };
  // On a thread of its own, holding its own references: a read that never
  // ends fails the test rather than hanging the run.
  auto done = std::make_shared<std::promise<ZolvaResult<std::vector<EngineNode>>>>();
  // The future is taken before the thread starts, and waiting on it with a limit turns an endless
  // retry into a failure after 30 seconds.
  std::future<ZolvaResult<std::vector<EngineNode>>> result = done->get_future();
  std::thread([e, done] { done->set_value(e->get_many(std::vector<NodeId>{1, 2})); }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the read kept looking for node 1 at its old place";
  EXPECT_FALSE(backend->on_multi_get);  // the rewrite ran inside the read
  ZolvaResult<std::vector<EngineNode>> got = result.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  for (const EngineNode& n : *got) {
    SCOPED_TRACE(node_id_to_string(n.id));
    EXPECT_EQ(n.vector, n.id == moved.id ? moved.vector : other.vector);
    // Checks the metadata along with the vector: test_node gives each node the text "v" and its
    // own id in field k, so pieces of two nodes mixed together would show.
    const FieldValue* k = n.get_field("k");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(*k->if_string(), "v" + node_id_to_string(n.id));
  }
}

}  // namespace
}  // namespace zv
