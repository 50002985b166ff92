/*
 * Pins the compact binary form of nodes and node metadata from several sides. Literal byte strings
 * fix the layout, and round trips show that decoding and encoding again gives the same bytes.
 * Crafted, truncated and bit-flipped inputs check which error stops a decoder. The scans that read
 * metadata in place are held to decode_node_metadata as the reference. The tests share no state,
 * only the builders byte_list, encoded and full_node, so a change to full_node reaches the round
 * trips and the scan tests alike.
 */
#include "src/record/node_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace zv {
namespace {

using K = BinaryFormatErrorKind;
using FV = FieldValue;

// Taking ints lets a table mix characters with bytes above 0x7F, such as 0xFF, which a braced list
// of char would reject as narrowing where char is signed.
std::string byte_list(std::initializer_list<int> xs) {
  std::string s;
  for (int x : xs) s.push_back(static_cast<char>(x));
  return s;
}

// Runs `fn` on a writer over an empty string. No flush or finish call comes before the return, so
// callers count on the writer having put its bytes in `out` by the time `fn` is done.
template <class Fn>
std::string encoded(Fn&& fn) {
  std::string out;
  BinaryWriter w(&out);
  fn(w);
  return out;
}

DateTime codec_noon() { return *DateTime::from_civil(2024, 5, 1, 12, 0, 0, 0); }

// The same literal serves both directions, so an encoder and a decoder that drift together still
// fail. A value starts with its kind's tag, 0x00 to 0x0A. Integers are zigzag varints: -3 becomes
// 5, and {1, 2} becomes 2, 4. Strings and lists carry a count first, and a time is stored as its
// text, 20 bytes long here.
TEST(NodeCodecTest, FieldValueGoldenBytes) {
  struct Case {
    FV v;
    std::string want;
  } cases[] = {
      {FV::string("ab"), byte_list({0x00, 0x02, 'a', 'b'})},
      {FV::integer(-3), byte_list({0x01, 0x05})},
      {FV::floating(1.0), byte_list({0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {FV::boolean(true), byte_list({0x03, 0x01})},
      {FV::date_time(codec_noon()), byte_list({0x04, 20}) + "2024-05-01T12:00:00Z"},
      {FV::list_string({"a", ""}), byte_list({0x05, 0x02, 0x01, 'a', 0x00})},
      {FV::list_int({1, 2}), byte_list({0x06, 0x02, 0x02, 0x04})},
      {FV::list_float({-2.0}), byte_list({0x07, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xC0})},
      {FV::list_bool({true, false}), byte_list({0x08, 0x02, 0x01, 0x00})},
      {FV::list_date_time({DateTime()}), byte_list({0x09, 0x01, 20}) + "1970-01-01T00:00:00Z"},
      {FV::null(), byte_list({0x0A})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded([&](BinaryWriter& w) { encode_field_value(w, c.v); }), c.want)
        << c.v.debug_string();
    BinaryReader r(c.want);
    auto back = decode_field_value(r);
    ASSERT_TRUE(back.ok()) << c.v.debug_string();
    EXPECT_EQ(back.value(), c.v);
  }
}

TEST(NodeCodecTest, EdgeVectorAndMetadataGoldenBytes) {
  EXPECT_EQ(encoded([](BinaryWriter& w) { encode_edges(w, {NodeEdge{2, 0, 1.0f, false, 5}}); }),
            byte_list({0x01, 0x02, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x05}));

  auto floats = std::make_shared<std::vector<float>>(std::vector<float>{1.0f, 2.0f});
  const MappedVector region(floats, reinterpret_cast<const unsigned char*>(floats->data()), 8);
  struct Case {
    const char* name;
    VectorRepr v;
    std::string want;
  } cases[] = {
      {"binary", VectorRepr::binary({1, 300}), byte_list({0x00, 0x02, 0x01, 0xAC, 0x02})},
      {"turbo", VectorRepr::turbo({0xF7}), byte_list({0x01, 0x01, 0xF7})},
      {"sq8", VectorRepr::sq8(2.0f, {127, -1}), byte_list({0x02, 0x02, 0x7F, 0xFF, 0, 0, 0, 0x40})},
      {"f32", VectorRepr::f32({1.0f}), byte_list({0x03, 0x01, 0, 0, 0x80, 0x3F})},
      // A mapped vector keeps its values in the log.
      {"mapped", VectorRepr::mmap_full(region), byte_list({0x03, 0x02, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40})},
      {"mapped without view", VectorRepr::mmap_full(std::nullopt), byte_list({0x05})},
      {"none", VectorRepr::none(), byte_list({0x05})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encoded([&](BinaryWriter& w) { encode_vector(w, c.v); }), c.want) << c.name;

  // The bare mapped index of older writers reads as a mapped vector with no view.
  const std::string legacy = byte_list({0x04});
  BinaryReader r(legacy);
  auto v = decode_vector(r);
  ASSERT_TRUE(v.ok());
  // Reading and writing are not symmetric for this tag: a mapped vector without a view is written
  // as 0x05, so a legacy 0x04 does not survive being encoded again.
  EXPECT_EQ(v.value().kind(), VectorKind::kMmapFull);
  EXPECT_FALSE(v.value().as_f32_slice().has_value());

  // The parts are field count, edge count, stamp and option byte. With an aux stamp the option
  // byte is 01 and a varint follows: 300 is 0xAC 0x02, or 44 + 2 * 128.
  EXPECT_EQ(encode_node_metadata(NodeMetadata{{}, {}, 1, std::nullopt}), byte_list({0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(encode_node_metadata(NodeMetadata{{}, {}, 1, 300}),
            byte_list({0x00, 0x00, 0x01, 0x01, 0xAC, 0x02}));
}

// NodeDecoderErrorKinds patches single bytes of a new node's encoding by offset, so a change to
// the layout pinned here has to be carried over there.
TEST(NodeCodecTest, NewNodeGoldenBytes) {
  EngineNode n = EngineNode::create(1);
  EXPECT_TRUE(n.is_live());
  n.last_accessed = 300;
  const std::string want = byte_list({0x01, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                              0xAC, 0x02, 0x00, 0x00, 0x00, 0x3F, 0xCD, 0xCC, 0xCC, 0x3D, 0x00});
  EXPECT_EQ(encoded([&](BinaryWriter& w) { encode_node(w, n); }), want);
}

// Holds the extremes that a lossy codec would drop: an id near the maximum, an all-ones filter
// word, the smallest int64, -0.0, years outside the four-digit range, a single nanosecond, and raw
// bytes that are not UTF-8.
EngineNode full_node() {
  EngineNode n = EngineNode::create(kMaxNodeId - 7);
  n.bitset = {0, ~uint64_t{0}};
  n.aux_u32 = 0xFFFFFFFF;
  n.flags = 0x31;
  n.vector = VectorRepr::f32({0.25f, -1.5f, 3.0f});
  n.epoch = 9;
  n.add_edge(5, 2, 0.75f);
  n.add_edge(6, 2, 1.0f);
  n.edges.push_back(NodeEdge{7, 3, -1.0f, true, 123456789});
  n.set_field("b", FV::list_date_time({codec_noon(), *DateTime::from_civil(-5, 1, 1, 0, 0, 0, 1),
                                        *DateTime::from_civil(10000, 12, 31, 23, 59, 59, 0)}));
  n.set_field("a", FV::string("h\xC3\xA9"));
  n.set_field("i", FV::integer(std::numeric_limits<int64_t>::min()));
  n.set_field("f", FV::list_float({1e300, -0.0}));
  n.set_field("l", FV::list_bool({true, true, false}));
  n.set_field("n", FV::null());
  n.tier = Tier::kHot;
  n.hits = 42;
  n.confidence_score = 0.9f;
  n.importance = 0.2f;
  n.byte_fields["raw"] = std::string("\x00\xFF", 2);
  return n;
}

TEST(NodeCodecTest, NodesRoundTripBitExactly) {
  std::vector<EngineNode> nodes = {full_node(), EngineNode::create(0)};
  // Together with the f32 of full_node and the empty vector of a new node, these cover the kinds
  // that come back as written. Mapped vectors are left out, as they are stored as f32 or as none.
  for (VectorRepr v : {VectorRepr::binary({7}), VectorRepr::turbo({1, 2}),
                       VectorRepr::sq8(0.5f, {-127, 0, 127})}) {
    EngineNode n = full_node();
    n.vector = v;
    nodes.push_back(n);
  }
  for (const EngineNode& n : nodes) {
    SCOPED_TRACE(::testing::Message() << "vector kind " << static_cast<int>(n.vector.kind()));
    const std::string bytes = encoded([&](BinaryWriter& w) { encode_node(w, n); });
    const std::string input = bytes + "trailing garbage";
    BinaryReader r(input);
    auto back = decode_node(r);
    ASSERT_TRUE(back.ok()) << static_cast<int>(back.error());
    EXPECT_EQ(back.value(), n);
    // Encoding again tells -0.0 from 0.0, which a floating-point comparison of the two nodes would
    // let pass.
    EXPECT_EQ(encoded([&](BinaryWriter& w) { encode_node(w, back.value()); }), bytes);
  }
  // Field names are written in byte order whatever the insertion order.
  const std::string meta = encode_node_metadata(NodeMetadata{full_node().fields, {}, 0, {}});
  EXPECT_EQ(meta.substr(0, 3), byte_list({0x06, 0x01, 'a'}));
  auto m = decode_node_metadata(meta + "\x01\x02");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().fields, full_node().fields);
  // The in-place encoding of a node's record writes the copy's bytes.
  for (const EngineNode& n : nodes) {
    for (uint64_t stamp : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 40}) {
      // The prefix shows that the encoder appends and leaves earlier contents alone.
      std::string in_place = "kept";
      encode_node_metadata_of(n, stamp, &in_place);
      EXPECT_EQ(in_place, "kept" + encode_node_metadata(node_metadata_of(n, stamp)));
    }
  }
}

TEST(NodeCodecTest, MetadataReaderKeepsLaterDuplicateAndConvertsOffsets) {
  // Two entries named a hold the zigzag bytes 02 and 04, that is 1 and 2, and the map must end
  // with 2. A FieldMap cannot hold a name twice, so the bytes are written by hand.
  const std::string dup = byte_list({0x02, 0x01, 'a', 0x01, 0x02, 0x01, 'a', 0x01, 0x04, 0x00, 0x00, 0x00});
  auto m = decode_node_metadata(dup);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().fields, (FieldMap{{"a", FV::integer(2)}}));

  // Both texts name the instant 12:00:00Z, the first by its +02:00 offset, the second with a space
  // in place of the T. The decoded value keeps the instant and not the spelling.
  for (std::string text : {"2024-05-01T14:00:00+02:00", "2024-05-01 12:00:00Z"}) {
    std::string in = byte_list({0x01, 0x01, 'd', 0x04, static_cast<int>(text.size())}) + text + byte_list({0, 0, 0});
    auto t = decode_node_metadata(in);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(t.value().fields.at("d"), FV::date_time(codec_noon())) << text;
  }
}

// The varint that is too wide fails on its fifth byte: 0x10 there adds 16 * 2^28 = 2^32, beyond a
// 32-bit tag. The count 80 80 80 80 80 20 is 32 * 2^35 = 2^40 and must end as a plain
// kUnexpectedEnd; making room for that many integers first would ask for 8 TiB.
TEST(NodeCodecTest, EveryDecoderErrorKindFromCraftedInput) {
  // Metadata prefix holding one field "a" whose value follows.
  auto field = [](std::string value) { return byte_list({0x01, 0x01, 'a'}) + value + byte_list({0x00, 0x00, 0x00}); };
  // Opens with a whole valid timestamp, so only a parser that insists on using up the text refuses
  // it.
  std::string bad_dt = "2024-05-01T12:00:00Z x";
  struct Case {
    const char* name;
    std::string in;
    K want;
  } cases[] = {
      {"empty", "", K::kUnexpectedEnd},
      {"ends after txn_stamp", byte_list({0x00, 0x00, 0x01}), K::kUnexpectedEnd},
      {"option byte 2", byte_list({0x00, 0x00, 0x01, 0x02}), K::kBadOption},
      {"variant 11", field(byte_list({0x0B})), K::kDecodeCustom},
      {"variant index too wide", field(byte_list({0xFF, 0xFF, 0xFF, 0xFF, 0x10})), K::kBadVarint},
      {"bool byte 2", field(byte_list({0x03, 0x02})), K::kBadBool},
      {"list bool byte 2", field(byte_list({0x08, 0x01, 0x02})), K::kBadBool},
      {"name not utf8", byte_list({0x01, 0x02, 0xC3, 0x28, 0x0A, 0, 0, 0}), K::kBadUtf8},
      {"string not utf8", field(byte_list({0x00, 0x01, 0xFF})), K::kBadUtf8},
      {"datetime trailing text", field(byte_list({0x04, static_cast<int>(bad_dt.size())}) + bad_dt),
       K::kDecodeCustom},
      {"edge direction 2", byte_list({0x00, 0x01, 0x02, 0x00, 0, 0, 0x80, 0x3F, 0x02, 0x05, 0x01, 0x00}),
       K::kBadBool},
      {"count ten continuation bytes", std::string(10, '\xFF'), K::kBadVarint},
      {"list count 2^40 then two", field(byte_list({0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x02, 0x04})),
       K::kUnexpectedEnd},
      {"float list count beyond input", field(byte_list({0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20})),
       K::kUnexpectedEnd},
      {"string length beyond input", field(byte_list({0x00, 0x05, 'a'})), K::kUnexpectedEnd},
      {"float cut short", field(byte_list({0x02, 0x00, 0x00})), K::kUnexpectedEnd},
  };
  for (const Case& c : cases) {
    auto m = decode_node_metadata(c.in);
    ASSERT_FALSE(m.ok()) << c.name;
    const auto* s = m.error().as<ZolvaError::Serialization>();
    ASSERT_NE(s, nullptr) << c.name;
    const auto* fmt = dynamic_cast<const BinaryFormatError*>(s->error.get());
    ASSERT_NE(fmt, nullptr) << c.name;
    EXPECT_EQ(fmt->kind(), c.want) << c.name;
  }
}

// The in-place scans against the decoder: over every crafted error above,
// a duplicate name, every prefix of a full node's metadata (every kind of
// value, lists included) and every byte of it flipped, each scan succeeds
// exactly when decoding does (failing with its error and appending
// nothing), and then the field scan's entries, decoded either way and later
// names winning, are the decoded fields, and the edge scan's entries the
// decoded edges its filter keeps, in order.
TEST(NodeCodecTest, MetadataScansAcceptWhatTheDecoderAccepts) {
  std::vector<std::string> inputs = {
      "",
      byte_list({0x02, 0x01, 'a', 0x01, 0x02, 0x01, 'a', 0x01, 0x04, 0x00, 0x00, 0x00}),
      byte_list({0x01, 0x01, 'a', 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00}),
      byte_list({0x01, 0x01, 'a', 0x0B, 0x00, 0x00, 0x00}),
      byte_list({0x00, 0x00, 0x01, 0x02}),
      byte_list({0x01, 0x01, 'a', 0x03, 0x02, 0x00, 0x00, 0x00}),  // a flag of 2
      byte_list({0x01, 0x01, 'a', 0x02, 0x00, 0x00, 0x00}),        // a float cut short
  };
  EngineNode node = full_node();
  node.edges.push_back(NodeEdge{(NodeId{1} << 100) + 3, 300, 0.5f, false, 1'700'000'000'000});
  // Scalar floats and flags, which the scan reads in place, among the lists.
  node.set_field("g", FV::floating(-2.5));
  node.set_field("k", FV::boolean(true));
  node.set_field("s", FV::list_string({"x\xC3\xA9", "", std::string(1, '\0')}));
  node.set_field("m", FV::list_int({-1, std::numeric_limits<int64_t>::max(), 0}));
  const std::string full = encode_node_metadata(NodeMetadata{node.fields, node.edges, 9, 4});
  for (size_t len = 0; len <= full.size(); ++len) inputs.push_back(full.substr(0, len));
  for (size_t at = 0; at < full.size(); ++at) {
    std::string flipped = full;
    // Flipping the top bit turns a varint's last byte into a continuation byte or the reverse,
    // which can move the boundaries of what follows, and it turns an ASCII byte into a non-ASCII
    // one.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x80);
    inputs.push_back(flipped);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto m = decode_node_metadata(inputs[i]);
    std::vector<FieldEntryView> entries;
    ASSERT_EQ(scan_node_metadata(inputs[i], &entries).ok(), m.ok()) << "input " << i;
    // The list starts with an edge that `keep` itself would refuse, its direction being true. A
    // scan that cleared the list, or filtered all of it rather than what it read, would lose this
    // edge.
    const NodeEdge earlier{42, 1, 1.0f, true, 1};
    std::vector<NodeEdge> edges{earlier};
    const EdgeFilter keep = [](const NodeEdge& e) { return !e.direction && e.label != 2; };
    const ZolvaStatus scanned_edges = scan_node_edges(inputs[i], keep, &edges);
    ASSERT_EQ(scanned_edges.ok(), m.ok()) << "input " << i;
    if (!m.ok()) {
      EXPECT_TRUE(entries.empty()) << "input " << i;
      EXPECT_EQ(edges, std::vector<NodeEdge>{earlier}) << "input " << i;
      EXPECT_EQ(scanned_edges.error().message(), m.error().message()) << "input " << i;
      continue;
    }
    std::vector<NodeEdge> kept{earlier};
    for (const NodeEdge& e : m.value().edges)
      if (keep(e)) kept.push_back(e);
    EXPECT_EQ(edges, kept) << "input " << i;
    FieldMap scanned;
    for (const FieldEntryView& e : entries) {
      auto v = decode_field_entry(e);
      ASSERT_TRUE(v.ok()) << "input " << i;
      // Decoded in place over a value of another kind, trusting the scan.
      FieldValue in_place = FV::list_int({7});
      ASSERT_TRUE(decode_scanned_entry(e, in_place)) << "input " << i;
      EXPECT_EQ(in_place, *v) << "input " << i;
      // Overwriting on a repeated name mirrors the decoder's rule; a plain insert would keep the
      // first value. The value is moved out here, so the comparison with in_place has to come
      // before.
      scanned.insert_or_assign(std::string(e.name), std::move(*v));
    }
    EXPECT_EQ(scanned, m.value().fields) << "input " << i;
  }
}

TEST(NodeCodecTest, NodeDecoderErrorKinds) {
  const std::string good = encoded([](BinaryWriter& w) { encode_node(w, EngineNode::create(1)); });
  // Replaces the single byte at `at` by a string of any length, so a one-byte part can grow into a
  // longer varint while its neighbours stay.
  auto with = [&](size_t at, std::string repl) { return good.substr(0, at) + repl + good.substr(at + 1); };
  // Offsets into the new-node bytes: 3 flags, 4 vector index, 9 tier.
  struct Case {
    const char* name;
    std::string in;
    K want;
  } cases[] = {
      {"vector index 6", with(4, byte_list({0x06})), K::kDecodeCustom},
      {"tier 2", with(9, byte_list({0x02})), K::kDecodeCustom},
      {"flags beyond 32 bits", with(3, byte_list({0xFF, 0xFF, 0xFF, 0xFF, 0x1F})), K::kBadVarint},
      {"sq8 scale cut short", good.substr(0, 4) + byte_list({0x02, 0x01, 0x05, 0x00, 0x00, 0x80}),
       K::kUnexpectedEnd},
      {"id beyond 128 bits", std::string(18, '\xFF') + byte_list({0x04}), K::kBadVarint},
  };
  // In the id case, 18 bytes of seven bits give 126 bits, and 0x04 in the nineteenth sets bit 128,
  // the first one past the id's range.
  for (const Case& c : cases) {
    BinaryReader r(c.in);
    auto n = decode_node(r);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.error(), c.want) << c.name;
  }
  // Stops short of the full size, since the whole encoding decodes. The format has no optional
  // tail, so a cut at any point must report kUnexpectedEnd.
  for (size_t len = 0; len < good.size(); ++len) {
    BinaryReader r(std::string_view(good).substr(0, len));
    auto n = decode_node(r);
    ASSERT_FALSE(n.ok()) << len;
    EXPECT_EQ(n.error(), K::kUnexpectedEnd) << len;
  }
}

// Batch reads gather the entries of many nodes in one list: each scan adds
// exactly what a scan of its node alone gives, a failed scan leaves the list
// as it was, a count the bytes cannot hold reserves nothing, and the list
// grows geometrically however the scans size it.
TEST(NodeCodecTest, MetadataScansAppendToOneList) {
  const std::string full = encode_node_metadata(NodeMetadata{full_node().fields, {}, 9, 4});
  std::vector<std::string> values = {
      full,
      full.substr(0, full.size() / 2),
      byte_list({0x00, 0x00, 0x01, 0x02}),
      // Counts far beyond the bytes: 2^63 and 2^32 entries.
      byte_list({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01, 'a', 0x0B}),
      byte_list({0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 'a', 0x0B, 0x00, 0x00, 0x00}),
      byte_list({0x02, 0x01, 'a', 0x0B, 0x01, 'b', 0x01, 0x02, 0x00, 0x00, 0x00}),
  };
  for (size_t at = 0; at < full.size(); at += 3) {
    std::string flipped = full;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x80);
    values.push_back(flipped);
  }
  std::vector<FieldEntryView> gathered;
  std::vector<FieldEntryView> expected;
  size_t moves = 0;
  for (size_t round = 0; round < 2000; ++round) {
    // Bound by reference because the entries borrow their bytes: `gathered` and `expected` are
    // compared after the loop, when a copy made inside it would be gone.
    const std::string& value = values[(round * 7) % values.size()];
    std::vector<FieldEntryView> alone;
    const bool ok = scan_node_metadata(value, &alone).ok();
    const FieldEntryView* before = gathered.data();
    ASSERT_EQ(scan_node_metadata(value, &gathered).ok(), ok) << round;
    if (ok) expected.insert(expected.end(), alone.begin(), alone.end());
    if (gathered.data() != before) ++moves;
    ASSERT_EQ(gathered.size(), expected.size()) << round;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(gathered[i].name, expected[i].name) << i;
    EXPECT_EQ(gathered[i].value, expected[i].value) << i;
  }
  // Counts changes of the data pointer, that is, reallocations. Doubling passes 12,000 entries
  // (2000 scans of six) in 14 steps, so 40 leaves room for slower geometric growth, while
  // reserving each scan's exact size could move the list at every success.
  EXPECT_LE(moves, 40u);
  EXPECT_LT(gathered.capacity(), 4 * gathered.size());
}

TEST(NodeCodecTest, StoredValueCap) {
  // Zeros would decode as an empty record (no fields, no edges, stamp 0, no aux stamp), so in the
  // metadata case only the size can cause the refusal.
  std::string big(kMaxStoredValueBytes + 1, '\0');
  auto refused = decode_node_metadata(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Serialization error: node metadata payload of 134217729 bytes exceeds 134217728 byte cap");
  auto archived = decode_archived_node(big);
  ASSERT_FALSE(archived.ok());
  EXPECT_EQ(archived.error().message(),
            "Serialization error: archived node payload of 134217729 bytes exceeds 134217728 byte cap");

  // The cap is inclusive: the same buffer at exactly 134217728 bytes is accepted, and the non-zero
  // stamp shows that its contents were read.
  big.resize(kMaxStoredValueBytes);
  big[2] = 0x07;  // fields 00, edges 00, txn_stamp 07, aux absent, then padding
  auto at_cap = decode_node_metadata(big);
  ASSERT_TRUE(at_cap.ok());
  EXPECT_EQ(at_cap.value().txn_stamp, 7u);
}

}  // namespace
}  // namespace zv
