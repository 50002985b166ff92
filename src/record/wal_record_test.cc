/*
 * Tests the payload encoding of log records against fixed bytes, and the narrower readers against
 * the full decoder. Most tests encode a record, read it back one way and compare the result with
 * the record they began with. Others cut, alter or hand-build payloads to fix which input is
 * refused, and some of them also fix the error given. Nodes are filled with values at the ends of
 * their ranges, since varint widths and lengths are where the readers could drift apart.
 */
#include "src/record/wal_record.h"

#include <gtest/gtest.h>

#include <memory>

#include "src/record/node_codec.h"

namespace zv::wal_record_test {
namespace {

using K = BinaryFormatErrorKind;

// Takes ints so that a 0x00 byte stays in the string; a plain literal turned into a std::string
// would end at it.
std::string b(std::initializer_list<int> xs) {
  std::string s;
  for (int x : xs) s.push_back(static_cast<char>(x));
  return s;
}

// Fixes the exact bytes of each kind, since logs already written must stay readable. A change that
// alters both encoder and decoder alike would pass a round trip but fail here.
TEST(WalRecordTest, GoldenBytesAndRoundTrip) {
  EngineNode node = EngineNode::create(1);
  node.last_accessed = 5;
  // The node's own bytes come from encode_node, so this test fixes only what the record puts in
  // front of them.
  std::string node_bytes;
  {
    BinaryWriter w(&node_bytes);
    encode_node(w, node);
  }
  // Worked varints: 300 is AC 02, the low seven bits 2C with the continuation bit set, then 2. The
  // widest node id needs 18 full bytes for 126 bits and a last byte of 3 for the other two. The
  // widest u64 needs nine full bytes for 63 bits and a last byte of 1.
  struct Case {
    const char* name;
    WalRecord rec;
    std::string want;
  } cases[] = {
      {"insert", WalInsert{node}, b({0x00}) + node_bytes},
      {"update", WalUpdate{300, node}, b({0x01, 0xAC, 0x02}) + node_bytes},
      {"delete 1", WalDelete{1}, b({0x02, 0x01})},
      {"delete max", WalDelete{kMaxNodeId}, b({0x02}) + std::string(18, '\xFF') + b({0x03})},
      {"reserved3 empty", WalReserved3{7, std::nullopt, std::nullopt}, b({0x03, 0x07, 0x00, 0x00})},
      {"reserved3 full", WalReserved3{7, 8, 9}, b({0x03, 0x07, 0x01, 0x08, 0x01, 0x09})},
      {"begin 300", WalTxnBegin{300}, b({0x04, 0xAC, 0x02})},
      {"reserved5", WalReserved5{1, 2}, b({0x05, 0x01, 0x02})},
      {"commit", WalTxnCommit{0}, b({0x06, 0x00})},
      {"abort", WalTxnAbort{~uint64_t{0}}, b({0x07}) + std::string(9, '\xFF') + b({0x01})},
  };
  for (const Case& c : cases) {
    const std::string bytes = encode_wal_record(c.rec);
    EXPECT_EQ(bytes, c.want) << c.name;
    // The added byte shows that the decoder stops at the end of the record and ignores what
    // follows.
    auto back = decode_wal_record(bytes + "\xFF");
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(back.value(), c.rec) << c.name;
  }
  EXPECT_EQ(wal_record_kind(decode_wal_record(b({0x02, 0x01, 0xFF})).value()),
            WalRecordKind::kDelete);

  // Two direct encoders share one writer, so this also shows that they append and put nothing
  // between the records.
  std::string direct;
  BinaryWriter w(&direct);
  encode_wal_insert(w, node);
  encode_wal_delete(w, 1);
  EXPECT_EQ(direct, b({0x00}) + node_bytes + b({0x02, 0x01}));
}

// The stamped Insert a write logs must be byte for byte the Insert of a copy
// stamped by hand, whatever the node holds and however wide the stamp's
// varint is against the node's own.
TEST(WalRecordTest, StampedInsertIsTheInsertOfAStampedCopy) {
  // Names and text must be UTF-8; byte field values may hold anything.
  const std::string text = b({0x00, '"', '\n', 0xF4, 0x8F, 0xBF, 0xBF, 0x7F}) + std::string(300, 'w');
  // C3 28 is a broken UTF-8 pair, which a byte field must carry unchanged. The 300 further bytes
  // push the length past what a one-byte varint holds.
  const std::string raw = b({0x00, 0xFF, 0xC3, 0x28, 0x80}) + std::string(300, '\xFE');
  EngineNode full = EngineNode::create(kMaxNodeId);
  full.bitset = {0, ~uint64_t{0}, 1};
  full.vector = VectorRepr::f32({0.5f, -0.0f, 3e38f});
  full.add_edge(7, 3, 0.25f);
  full.set_field("payload", FieldValue::string(text));
  full.set_field(text, FieldValue::list_string({text, ""}));
  full.set_field("year", FieldValue::integer(-1));
  full.byte_fields.emplace(text, raw);
  full.tier = Tier::kHot;
  full.last_accessed = 300;
  // The bare node's own stamp is the widest there is and the full node's is 300, so the stamps
  // below are narrower, equal and wider than the stamp they replace.
  EngineNode bare = EngineNode::create(1);
  bare.last_accessed = ~uint64_t{0};

  // 127 is the last one-byte varint and 128 the first of two bytes; the last two values take ten
  // bytes each.
  const uint64_t stamps[] = {0, 127, 128, 300, uint64_t{1} << 63, ~uint64_t{0}};
  const std::pair<const char*, const EngineNode*> nodes[] = {{"bare", &bare}, {"full", &full}};
  for (const auto& [name, node] : nodes) {
    for (uint64_t t : stamps) {
      // The copy stamped by hand is the reference; the node itself keeps its own stamp throughout.
      EngineNode copy = *node;
      copy.last_accessed = t;
      std::string stamped;
      BinaryWriter w(&stamped);
      encode_wal_insert(w, *node, t);
      EXPECT_EQ(stamped, encode_wal_record(WalInsert{copy})) << name << " at " << t;
      // The field bytes of the node's stored value (appended after what the
      // buffer held), handed in, give the same Insert.
      std::string value = "held";
      // The value already holds the four bytes of "held", and encode_node_metadata_of appends
      // after them and returns the length of the field bytes. Hence the substr from 4 below, which
      // would pick up wrong bytes if the call returned an offset counted from the start of the
      // string.
      const size_t fields = encode_node_metadata_of(*node, 1, &value);
      std::string handed;
      BinaryWriter h(&handed);
      encode_wal_insert(h, *node, t, std::string_view(value).substr(4, fields));
      EXPECT_EQ(handed, stamped) << name << " at " << t;
      auto back = decode_wal_record(stamped);
      ASSERT_TRUE(back.ok()) << name << " at " << t;
      // Equal bytes alone would not show that the stamp is read back, so the decoded record is
      // compared as well.
      EXPECT_EQ(back.value(), WalRecord(WalInsert{copy})) << name << " at " << t;
    }
  }
}

// A vector that refers to mapped memory is logged by its values, so after decoding it is an
// ordinary f32 vector that no longer needs the mapping.
TEST(WalRecordTest, InsertKeepsAMappedVectorsValues) {
  auto floats = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, -2.0f});
  EngineNode node = EngineNode::create(9);
  node.vector = VectorRepr::mmap_full(
      MappedVector(floats, reinterpret_cast<const unsigned char*>(floats->data()), 8));
  auto back = decode_wal_record(encode_wal_record(WalInsert{node}));
  ASSERT_TRUE(back.ok());
  const auto& got = std::get<WalInsert>(back.value()).node.vector;
  // Stops the test here if the vector came back in another form, because the next line
  // dereferences the pointer.
  ASSERT_NE(got.as_f32(), nullptr);
  EXPECT_EQ(*got.as_f32(), (std::vector<float>{0.5f, -2.0f}));
}

// The head names what the whole record names, for every kind and for ids
// at the widths' ends; a payload cut inside its id has no head.
TEST(WalRecordTest, HeadAgreesWithTheRecord) {
  EngineNode full = EngineNode::create(kMaxNodeId);
  full.set_field("k\0ey", FieldValue::string(std::string("v\0\xFF", 3)));
  // The expected id is written out for each case rather than taken from the record. The Update
  // shows why: it is filed under 7 while its node holds the widest id, and the head must give 7.
  const struct {
    const char* name;
    WalRecord rec;
    NodeId id;
  } cases[] = {
      {"insert", WalInsert{EngineNode::create(1)}, 1},
      {"insert of the widest id", WalInsert{full}, kMaxNodeId},
      {"update filed under another id", WalUpdate{7, full}, 7},
      {"delete", WalDelete{kMaxNodeId}, kMaxNodeId},
      {"reserved3", WalReserved3{9, 3, 4}, 0},
      {"begin", WalTxnBegin{UINT64_MAX}, UINT64_MAX},
      {"reserved5", WalReserved5{1, 2}, 0},
      {"commit", WalTxnCommit{0}, 0},
      {"abort", WalTxnAbort{300}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = encode_wal_record(c.rec);
    auto head = decode_wal_record_head(payload);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(*head, (WalRecordHead{wal_record_kind(c.rec), c.id}));
    // Two bytes are the kind and the first byte of the id. For 300 that leaves 07 AC, whose
    // continuation bit promises a byte that is gone. Ids up to 127 fit in one byte, so the same
    // cut would leave them whole.
    if (c.id > 127) {  // an id of more than one byte, cut after its first
      EXPECT_FALSE(decode_wal_record_head(payload.substr(0, 2)).ok());
    }
  }
  EXPECT_FALSE(decode_wal_record_head("").ok());
  // 8 is the first value past the last kind, 7.
  EXPECT_FALSE(decode_wal_record_head(b({0x08})).ok());
}

// The index part is the node's id, bitset and vector. Each is compared with the node that went in,
// for several vector forms and for a node without a vector.
TEST(WalRecordTest, IndexPartAgreesWithTheRecord) {
  EngineNode wide = EngineNode::create(kMaxNodeId);
  wide.bitset = {0, ~uint64_t{0}, 5};
  wide.vector = VectorRepr::f32({0.5f, -0.0f, 3.0e38f});
  wide.set_field("k\0ey", FieldValue::string(std::string("v\0\xFF", 3)));
  EngineNode binary = EngineNode::create(2);
  binary.vector = VectorRepr::binary({1, ~uint64_t{0}});
  EngineNode sq8 = EngineNode::create(3);
  sq8.bitset = {9};
  sq8.vector = VectorRepr::sq8(0.25f, {-128, 0, 127});
  const struct {
    const char* name;
    WalRecord rec;
    // A reference, yet the temporary node in the last case stays alive: brace initialisation of an
    // aggregate extends its life to that of the array.
    const EngineNode& node;
  } cases[] = {
      {"insert", WalInsert{wide}, wide},
      {"update filed under another id", WalUpdate{7, wide}, wide},
      {"binary vector", WalInsert{binary}, binary},
      {"sq8 vector", WalUpdate{3, sq8}, sq8},
      {"no vector", WalInsert{EngineNode::create(1)}, EngineNode::create(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = encode_wal_record(c.rec);
    auto part = decode_wal_written_index_part(payload);
    ASSERT_TRUE(part.ok());
    // The node's own id, so the Update filed under 7 must still give the id of its node here,
    // unlike the head.
    EXPECT_EQ(part->id, c.node.id);
    EXPECT_EQ(part->bitset, c.node.bitset);
    EXPECT_EQ(part->vector, c.node.vector);
    // A cut payload is refused, or read up to its vector alike: the part
    // never takes bytes past what it reads.
    bool refused = false;
    // Runs over each proper prefix, from the empty string to one byte short of the whole. Cuts
    // behind the vector may still be read, and must then give the same part.
    for (size_t cut = 0; cut < payload.size(); ++cut) {
      auto got = decode_wal_written_index_part(payload.substr(0, cut));
      if (!got.ok()) {
        refused = true;
        continue;
      }
      EXPECT_EQ(got->id, part->id) << cut;
      EXPECT_EQ(got->bitset, part->bitset) << cut;
      EXPECT_EQ(got->vector, part->vector) << cut;
    }
    EXPECT_TRUE(refused);
  }
  // Kinds that write no node have no index part.
  for (const WalRecord& rec : {WalRecord(WalDelete{1}), WalRecord(WalTxnBegin{1}),
                               WalRecord(WalReserved5{1, 2})}) {
    // A valid record of the wrong kind is refused by its kind alone, before anything behind it is
    // read.
    auto part = decode_wal_written_index_part(encode_wal_record(rec));
    ASSERT_FALSE(part.ok());
    EXPECT_EQ(part.error(), K::kDecodeCustom);
  }
  EXPECT_FALSE(decode_wal_written_index_part("").ok());
  EXPECT_FALSE(decode_wal_written_index_part(b({0x08})).ok());
}

// Fixes which error each kind of damage gives, so that callers can tell a payload that ends early
// from one that holds bad values.
TEST(WalRecordTest, MalformedPayloads) {
  // Index 256 is 80 02, which would become 0 if cut to a byte. In FF FF FF FF 10 the last byte is
  // shifted by 28 bits and sets bit 32, one past a u32, so the varint itself is refused before the
  // kind is looked at.
  struct Case {
    const char* name;
    std::string in;
    K want;
  } cases[] = {
      {"empty", "", K::kUnexpectedEnd},
      {"index 8", b({0x08}), K::kDecodeCustom},
      {"index 256", b({0x80, 0x02}), K::kDecodeCustom},
      {"index too wide", b({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), K::kBadVarint},
      {"delete without id", b({0x02}), K::kUnexpectedEnd},
      {"reserved3 option 2", b({0x03, 0x07, 0x02}), K::kBadOption},
      {"reserved3 second option 2", b({0x03, 0x07, 0x00, 0x02}), K::kBadOption},
      {"reserved5 u32 too wide", b({0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}), K::kBadVarint},
      {"update without node", b({0x01, 0x05}), K::kUnexpectedEnd},
      {"insert tier 2", b({0x00, 0x01, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x02}),
       K::kDecodeCustom},
  };
  for (const Case& c : cases) {
    auto r = decode_wal_record(c.in);
    // The error may be read only from a failed result, so a payload that decodes ends the test
    // here.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

// The check the log's reader runs on every frame accepts exactly what the
// decoder accepts: over records of every kind and every value kind, each cut
// short at every length, each byte replaced by values that break varints,
// tags, booleans, UTF-8 and lengths, and a byte inserted at every place.
TEST(WalRecordTest, TheDecodeCheckAcceptsWhatTheDecoderAccepts) {
  // Fills the node with every field type the test can build, as check_node has a branch to agree
  // on for each. A new field or value kind belongs here too.
  EngineNode full = EngineNode::create(kMaxNodeId);
  full.bitset = {0, ~uint64_t{0}, 300};
  full.aux_u32 = 70000;
  full.flags = 8;
  full.vector = VectorRepr::f32({0.5f, -0.0f, 3.0e38f});
  full.epoch = 3;
  full.edges = {NodeEdge{5, 2, 0.5f, true, 1700000000000}, NodeEdge{kMaxNodeId, 0, -1.0f, false, 0}};
  full.label_index[2] = {5, kMaxNodeId};
  full.label_index[0] = {};
  full.set_field("k\0ey", FieldValue::string(std::string("v\0\xC3\xBF", 4)));
  full.set_field("i", FieldValue::integer(-5));
  full.set_field("f", FieldValue::floating(2.5));
  full.set_field("b", FieldValue::boolean(true));
  full.set_field("t", FieldValue::date_time(*parse_datetime("2026-12-16T18:00:00Z")));
  full.set_field("ls", FieldValue::list_string({"a", "\xE2\x82\xAC", ""}));
  full.set_field("li", FieldValue::list_int({0, -1, INT64_MAX}));
  full.set_field("lf", FieldValue::list_float({1.0, -2.0}));
  full.set_field("lb", FieldValue::list_bool({true, false}));
  full.set_field("lt", FieldValue::list_date_time({*parse_datetime("2020-01-01T00:00:00Z")}));
  full.set_field("n", FieldValue::null());
  full.tier = Tier::kCold;
  full.hits = 9;
  full.confidence_score = 0.75f;
  full.importance = 0.25f;
  full.byte_fields["raw"] = std::string("\0\xFF", 2);
  // The small nodes that follow each hold another vector form, so their encodings are covered
  // without repeating the full node's fields.
  EngineNode binary = EngineNode::create(2);
  binary.vector = VectorRepr::binary({1, ~uint64_t{0}});
  EngineNode sq8 = EngineNode::create(3);
  sq8.vector = VectorRepr::sq8(0.25f, {-128, 0, 127});
  EngineNode turbo = EngineNode::create(4);
  turbo.vector = VectorRepr::turbo({1, 2, 3});
  // Each of the eight kinds appears at least once, and the optional values of the reserved kind
  // both present and absent.
  const WalRecord records[] = {
      WalInsert{full}, WalUpdate{7, full}, WalInsert{binary}, WalUpdate{3, sq8},
      WalInsert{turbo}, WalInsert{EngineNode::create(1)}, WalDelete{kMaxNodeId},
      WalReserved3{9, 3, 4}, WalReserved3{9, std::nullopt, std::nullopt}, WalTxnBegin{UINT64_MAX},
      WalReserved5{1, 2}, WalTxnCommit{0}, WalTxnAbort{300},
  };
  // 7F is the widest one-byte varint and 80 a continuation without value bits; C0 and FF occur
  // nowhere in valid UTF-8.
  const unsigned char replacements[] = {0x00, 0x01, 0x02, 0x05, 0x0B, 0x7F, 0x80, 0xC0, 0xFF};
  size_t accepted = 0, refused = 0;
  // The full decoder is the reference and the check must match it, whichever way it goes. A failed
  // ASSERT inside a lambda leaves only the lambda, so the loops run on and report further
  // mismatches.
  auto agree = [&](const std::string& p, const char* how, size_t at) {
    const bool ok = decode_wal_record(p).ok();
    ASSERT_EQ(wal_record_decodes(p), ok) << how << " at " << at;
    ++(ok ? accepted : refused);
  };
  for (const WalRecord& rec : records) {
    const std::string payload = encode_wal_record(rec);
    SCOPED_TRACE(payload.size());
    ASSERT_TRUE(wal_record_decodes(payload));
    // The upper bound is included, so the last cut is the whole payload.
    for (size_t cut = 0; cut <= payload.size(); ++cut) agree(payload.substr(0, cut), "cut", cut);
    for (size_t at = 0; at < payload.size(); ++at) {
      for (unsigned char c : replacements) {
        std::string p = payload;
        p[at] = static_cast<char>(c);
        agree(p, "replaced", at);
        // Goes into the copy already replaced at this place, so the byte stands there twice: 02 01
        // with 80 at index 1 becomes 02 80, then 02 80 80. The shift also moves each later byte
        // out of its field.
        p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(c));
        agree(p, "inserted", at);
      }
    }
  }
  // Both outcomes were met often: the check is not trivially one way.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace zv::wal_record_test
