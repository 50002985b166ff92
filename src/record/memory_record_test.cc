/*
 * Checks that a record survives its two stored forms: the compact bytes, compared with exact
 * golden strings, and the engine node with its reserved fields. The node readers are held against
 * each other. A slow reference reader with one lookup per field checks from_node, the copying and
 * taking overloads must agree, and from_node on the decoded node is in turn the reference for
 * building straight from stored entries and for the gist. Fixed and randomly damaged inputs go
 * through the same comparisons, so a change to one reader's rules must be made in the others as
 * well. Warnings are caught by a log sink, either to count them or to keep them out of the output.
 */
#include "src/record/memory_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/log.h"
#include "src/record/node_codec.h"
#include "src/record/node_key.h"
#include "src/record/record_gist.h"

namespace zv {
namespace {

using FV = FieldValue;

// Builds a byte string from ints, so zero bytes and values above 0x7F can be listed next to
// characters. A plain string literal passed as a C string would end at the first zero byte.
std::string b(std::initializer_list<int> xs) {
  std::string s;
  for (int x : xs) s.push_back(static_cast<char>(x));
  return s;
}

// The smallest record that reads back: the required fields and no optionals. The times and the
// version are the distinct values 1, 2, 3 and 4, so two swapped fields show up in a comparison.
MemoryRecord minimal() {
  MemoryRecord r;
  r.ns = "n";
  r.key = "k";
  r.created_at_ms = 1;
  r.updated_at_ms = 2;
  r.version = 3;
  r.node_id = 0;
  r.valid_at_ms = 4;
  return r;
}

// Sets every optional field, so that into_node writes all the reserved names. The floats (0.5, -1,
// 2, 0.25) are exact in binary, which lets round trips be compared with plain equality. The expiry
// must stay in the future, because some tests read this record with expired ones excluded.
MemoryRecord full() {
  MemoryRecord r = minimal();
  r.payload = "p";
  r.metadata = {{"topic", FV::string("x")}, {"n", FV::list_int({1})}};
  r.node_id = record_node_id("n", "k");
  r.vector = std::vector<float>{0.5f, -1.0f};
  r.sparse_vector = SparseVector{{3, 0.5f}, {70000, 2.0f}};
  r.expires_at_ms = 4102444800000;  // 2100-01-01
  r.superseded_by = "k2";
  r.superseded_at_ms = 6;
  r.invalid_at_ms = 7;
  r.confidence_class = ConfidenceClass::kDerived;
  r.confidence = 0.25f;
  r.last_validated_at_ms = 8;
  r.derived_from = {"p1", "p2"};
  r.quarantined_at_ms = 9;
  r.quarantine_reason = "unreviewed_import";
  r.quarantined_by = "system:put_batch";
  r.quarantine_review_due_ms = 10;
  return r;
}

TEST(MemoryRecordTest, BinaryFormGoldenBytes) {
  // Absent optionals take one zero byte each, and empty texts and lists a zero length. After
  // version 3 come the node id as the decimal text "0" with its length, five zero bytes (dense
  // vector, sparse vector, expiry, superseded by, superseded at), valid time 4, the absent invalid
  // time, class 0 and 1.0f in little-endian order (00 00 80 3F). The last six zero bytes run from
  // the last validation to the review due time.
  EXPECT_EQ(minimal().encode_binary(),
            b({0x01, 'n', 0x01, 'k', 0x00, 0x00, 0x01, 0x02, 0x03, 0x01, '0', 0x00, 0x00, 0x00,
               0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x00}));

  // A mix of present and absent optionals, each present one led by a 1 byte. Metadata is given as
  // b, a but written in name order, a first. Integers are varints of seven bits per byte, low bits
  // first: 300 is 0x2C with the continuation bit set (AC), then 02, and 128 is 80 01.
  MemoryRecord r = minimal();
  r.node_id = kMaxNodeId;
  r.metadata = {{"b", FV::boolean(true)}, {"a", FV::null()}};
  r.vector = std::vector<float>{};
  r.sparse_vector = SparseVector{{300, 1.0f}};
  r.expires_at_ms = 5;
  r.superseded_by = "x";
  r.invalid_at_ms = 128;
  r.confidence_class = ConfidenceClass::kDerived;
  r.derived_from = {"p"};
  r.quarantine_reason = "q";
  // The largest 128-bit value, 2^128 - 1, in decimal. It has 39 digits, hence the length byte 39
  // in front of it below.
  const std::string id = "340282366920938463463374607431768211455";
  EXPECT_EQ(r.encode_binary(),
            b({0x01, 'n', 0x01, 'k', 0x00, 0x02, 0x01, 'a', 0x0A, 0x01, 'b', 0x03, 0x01, 0x01,
               0x02, 0x03, 39}) +
                id +
                b({0x01, 0x00,                                // empty vector
                   0x01, 0x01, 0xAC, 0x02, 0x00, 0x00, 0x80, 0x3F,  // sparse
                   0x01, 0x05, 0x01, 0x01, 'x', 0x00,         // expiry, superseded
                   0x04, 0x01, 0x80, 0x01,                    // valid, invalid
                   0x01, 0x00, 0x00, 0x80, 0x3F, 0x00,        // class, confidence, last validated
                   0x01, 0x01, 'p', 0x00, 0x01, 0x01, 'q', 0x00, 0x00}));
}

TEST(MemoryRecordTest, NodeCarriesReservedFields) {
  const EngineNode n = minimal().into_node();
  std::vector<std::string> names;
  for (const auto& [name, v] : n.fields) names.push_back(name);
  // Absent optionals leave no field behind, so only eight names remain. They come out in the field
  // map's sorted order, not in the order in which into_node writes them.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "__zolva_confidence_class", "__zolva_created_at_ms", "__zolva_key",
                       "__zolva_namespace", "__zolva_payload", "__zolva_updated_at_ms",
                       "__zolva_valid_at_ms", "__zolva_version"}));
  EXPECT_EQ(n.fields.at("__zolva_confidence_class"), FV::string("Asserted"));
  EXPECT_EQ(n.flags, kNodeFlagAlive);
  EXPECT_TRUE(n.vector.is_none());

  const EngineNode f = full().into_node();
  // All 19 reserved fields plus the two user entries. The dense vector and the confidence are not
  // among them: they travel in the node's own vector and confidence_score, and the vector also
  // sets a flag.
  EXPECT_EQ(f.fields.size(), 19u + 2u);
  EXPECT_EQ(f.flags, kNodeFlagAlive | kNodeFlagHasVector);
  EXPECT_EQ(f.confidence_score, 0.25f);
  // Sparse entries are flattened to index, value, index, value, so a well-formed list has an even
  // length.
  EXPECT_EQ(f.fields.at("__zolva_sparse_vector"), FV::list_float({3, 0.5, 70000, 2}));
  EXPECT_EQ(f.fields.at("__zolva_derived_from"), FV::list_string({"p1", "p2"}));
  // A time of 2^63 or more is stored as a negative Int and reads as absent.
  MemoryRecord big = minimal();
  // The cast to a signed 64-bit Int turns 2^63 into the lowest negative value, which the reader
  // refuses as a time. With the expiry absent the record counts as never expiring, so it is still
  // returned although expired records are excluded.
  big.expires_at_ms = uint64_t{1} << 63;
  EXPECT_EQ(big.into_node().fields.at("__zolva_expires_at_ms"),
            FV::integer(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(MemoryRecord::from_node(big.into_node(), true)->expires_at_ms, std::nullopt);
}

TEST(MemoryRecordTest, RoundTripThroughNode) {
  EXPECT_EQ(MemoryRecord::from_node(full().into_node(), true), full());

  MemoryRecord r = minimal();
  // Two values do not survive the trip unchanged: a valid time of 0 reads back as the creation
  // time, here 1, and an empty dense vector reads back as none.
  r.valid_at_ms = 0;
  r.vector = std::vector<float>{};
  MemoryRecord want = r;
  want.valid_at_ms = r.created_at_ms;
  want.vector = std::nullopt;
  EXPECT_EQ(MemoryRecord::from_node(r.into_node(), false), want);

  // A vector the engine quantised reads back as absent.
  EngineNode q = full().into_node();
  q.vector = VectorRepr::sq8(1.0f, {1, 2});
  EXPECT_EQ(MemoryRecord::from_node(q, false)->vector, std::nullopt);

  // A user entry under the sparse name gives way to the record's own vector.
  MemoryRecord s = full();
  s.metadata["__zolva_sparse_vector"] = FV::string("user");
  EXPECT_EQ(s.into_node().fields.at("__zolva_sparse_vector"), FV::list_float({3, 0.5, 70000, 2}));
}

// The record a node holds read the plain way, one lookup per reserved field:
// the model of the reader, which finds them all in one walk.
std::optional<MemoryRecord> plain_read(const EngineNode& node) {
  // The conditions for a record at all: a live node that has fields and, further down, all six
  // required ones in the right kind. Failing any of them gives none rather than a partly filled
  // record.
  if (!node.is_live() || node.fields.empty()) return std::nullopt;
  const FieldMap& f = node.fields;
  auto text = [&](std::string_view name) { return metadata_string(f, name); };
  // A time is an Int of at least 0. A negative number or another kind counts as missing, which
  // drops the whole record for created, updated and version but only the one field for the
  // optional times.
  auto time = [&](std::string_view name) -> std::optional<uint64_t> {
    auto it = f.find(name);
    if (it == f.end() || !it->second.if_int() || *it->second.if_int() < 0) return std::nullopt;
    return static_cast<uint64_t>(*it->second.if_int());
  };
  auto ns = text(kZolvaNamespace), key = text(kZolvaKey), payload = text(kZolvaPayload);
  auto created = time(kZolvaCreatedAt), updated = time(kZolvaUpdatedAt);
  auto version = time(kZolvaVersion);
  if (!ns || !key || !payload || !created || !updated || !version) return std::nullopt;
  MemoryRecord r;
  r.ns = *ns;
  r.key = *key;
  r.payload = *payload;
  r.created_at_ms = *created;
  r.updated_at_ms = *updated;
  r.version = *version;
  r.expires_at_ms = time(kZolvaExpiresAt);
  r.superseded_by = text(kZolvaSupersededBy);
  r.superseded_at_ms = time(kZolvaSupersededAt);
  // A valid time that is missing, damaged or 0 falls back to the creation time: created 1 with
  // valid 0 gives 1, with valid 4 gives 4.
  r.valid_at_ms = time(kZolvaValidAt).value_or(0) > 0 ? *time(kZolvaValidAt) : *created;
  r.invalid_at_ms = time(kZolvaInvalidAt);
  // The node's score counts only if the valid time field exists, whatever kind of value it holds.
  // Without that field the confidence is 1.0, even if the node carries another score.
  r.confidence = f.contains(kZolvaValidAt) ? node.confidence_score : 1.0f;
  if (auto cls = text(kZolvaConfidenceClass)) {
    r.confidence_class = parse_confidence_class(*cls).value_or(ConfidenceClass::kAsserted);
  }
  if (auto it = f.find(kZolvaDerivedFrom); it != f.end() && it->second.if_list_string()) {
    r.derived_from = *it->second.if_list_string();
  }
  r.last_validated_at_ms = time(kZolvaLastValidatedAt);
  r.quarantined_at_ms = time(kZolvaQuarantinedAt);
  r.quarantine_reason = text(kZolvaQuarantineReason);
  r.quarantined_by = text(kZolvaQuarantinedBy);
  r.quarantine_review_due_ms = time(kZolvaQuarantineReviewDue);
  // This model reads only the float-list form. from_node also accepts a JSON object held as text,
  // so a test that compares against this model must not put valid sparse JSON in the field.
  if (auto it = f.find(kZolvaSparseVector); it != f.end() && it->second.if_list_float()) {
    r.sparse_vector = decode_sparse_pairs(*it->second.if_list_float());
  }
  // Membership in the list of reserved names decides, not the prefix: a user entry such as
  // "__zolva_m" stays in the metadata.
  for (const auto& [name, value] : f) {
    if (std::find(kReservedFieldNames.begin(), kReservedFieldNames.end(), name) ==
        kReservedFieldNames.end())
      r.metadata.emplace(name, value);
  }
  if (const auto* v = node.vector.as_f32()) r.vector = *v;
  r.node_id = node.id;
  return r;
}

// Every reserved field missing or holding each kind of value, beside user
// names that sort before, among and after the reserved ones: the reader
// agrees with the plain model, copying and taking alike.
TEST(MemoryRecordTest, ReaderAgreesWithPlainLookups) {
  MemoryRecord base = full();
  // In byte order "A" and "__zolva_" come before all reserved names, "__zolva_m" falls between the
  // last validation and namespace fields, and "zz" comes after them. A reader that walks fields
  // and reserved names side by side has to step over user entries in each of these places.
  base.metadata = {{"A", FV::integer(1)}, {"__zolva_m", FV::string("among")},
                   {"__zolva_", FV::boolean(true)}, {"zz", FV::list_string({"z"})}};
  // The first entry stands for a missing field. The others are right for some reserved names and
  // wrong for the rest: 5 is a good time but no text, and {1, 2} is a good sparse vector with 2.0
  // at index 1. The text "s" is neither a known class nor valid JSON, so the plain model and the
  // reader agree on it.
  const std::optional<FV> values[] = {std::nullopt,        FV::integer(5),
                                      FV::integer(-1),     FV::string("s"),
                                      FV::list_string({"p"}), FV::list_float({1, 2})};
  for (std::string_view name : kReservedFieldNames) {
    for (const std::optional<FV>& value : values) {
      log::CaptureSink quiet(log::Level::kWarn);
      EngineNode node = base.into_node();
      if (value) {
        node.fields.insert_or_assign(std::string(name), *value);
      } else {
        node.fields.erase(std::string(name));
      }
      const std::optional<MemoryRecord> want = plain_read(node);
      EXPECT_EQ(MemoryRecord::from_node(node, false), want) << name;
      // The temporary copy selects the taking overload and leaves node intact for the next use.
      EXPECT_EQ(MemoryRecord::from_node(EngineNode(node), false), want) << name;
    }
  }
}

// Taking a node apart reads the same record as copying from it, whatever
// the node holds: user names around and inside the reserved prefix, damaged
// and quantised fields, an expired record.
TEST(MemoryRecordTest, TakingANodeReadsWhatCopyingReads) {
  std::vector<EngineNode> nodes = {minimal().into_node(), full().into_node()};
  MemoryRecord wide = full();
  wide.metadata = {{"A", FV::string("upper")},           {"_", FV::integer(1)},
                   {"__zolva_", FV::string("prefix")},   {"__zolva_unknown", FV::boolean(true)},
                   {"__zolvb", FV::list_string({"x"})}, {"zz", FV::string(std::string(100, 'z'))}};
  nodes.push_back(wide.into_node());
  EngineNode damaged = full().into_node();
  // Fields of the wrong kind, a sparse vector in its JSON text form and a quantised dense vector:
  // both overloads must take the same fallback for each.
  damaged.fields["__zolva_superseded_by"] = FV::integer(3);
  damaged.fields["__zolva_derived_from"] = FV::string("p");
  damaged.fields["__zolva_sparse_vector"] = FV::string("{\"7\": 1.5}");
  damaged.vector = VectorRepr::sq8(1.0f, {1, 2});
  nodes.push_back(damaged);
  MemoryRecord expired = full();
  // One millisecond after the epoch is long past, so this node gives a record when expired ones
  // are kept and none when they are excluded.
  expired.expires_at_ms = 1;
  nodes.push_back(expired.into_node());
  nodes.push_back(EngineNode::create(5));
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (bool exclude : {false, true}) {
      const EngineNode& node = nodes[i];
      EXPECT_EQ(MemoryRecord::from_node(EngineNode(node), exclude),
                MemoryRecord::from_node(node, exclude))
          << i << " " << exclude;
    }
  }
}

// The record read from a node record's stored entries is the one the
// decoded node reads, over random records: hostile texts (NUL, controls,
// multi-byte), user names around and inside the reserved prefix, reserved
// fields missing or of the wrong kind, expired records, nodes that are not
// live, quantised vectors, and values whose names are out of order or
// repeated (which decoding settles by keeping the later one).
// The gist of stored entries names the record from_stored builds (expired
// included), or none when it builds none; it may only defer to the build.
void expect_gist_agrees(std::span<const FieldEntryView> entries, uint32_t flags,
                        const std::optional<MemoryRecord>& built, const std::string& where) {
  StoredRecordGist gist;
  // Deferring to the full build is accepted without a check, so a gist that always deferred would
  // pass here. The other two outcomes are firm claims: no record means the build made none, and a
  // record must match it in namespace, key, payload and expiry.
  switch (stored_record_gist(entries, flags, &gist)) {
    case GistOutcome::kBuild:
      return;
    case GistOutcome::kNoRecord:
      EXPECT_FALSE(built) << where;
      return;
    case GistOutcome::kRecord:
      ASSERT_TRUE(built) << where;
      EXPECT_EQ(gist.ns, built->ns) << where;
      EXPECT_EQ(gist.key, built->key) << where;
      EXPECT_EQ(gist.payload, built->payload) << where;
      EXPECT_EQ(gist.expires_at_ms, built->expires_at_ms) << where;
      // A gist may not claim a record that has a sparse vector; such a record has to be left to
      // the full build.
      EXPECT_FALSE(built->sparse_vector) << where;
      return;
  }
}

TEST(MemoryRecordTest, StoredEntriesReadWhatTheDecodedNodeReads) {
  // The fixed seed makes the generator repeat the same numbers on each run, so a failing round can
  // be reproduced. pick(n) gives 0 to n - 1 and needs n above 0.
  std::mt19937_64 rng(73);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string pieces[] = {std::string("\0", 1), "\x01\x1f", "é", "漢字", "🙂", "a", " ",
                                "\"", "\\", "__zolva_", "\x7f"};
  auto text = [&] {
    std::string out;
    for (size_t i = pick(12); i > 0; --i) out += pieces[pick(std::size(pieces))];
    return out;
  };
  auto value = [&]() -> FV {
    switch (pick(8)) {
      case 0: return FV::string(text());
      // The shift by 0 to 63 bits spreads the magnitudes, from full 64-bit values down to 0 or -1,
      // with both signs, so varints of many lengths are met.
      case 1: return FV::integer(static_cast<int64_t>(rng()) >> pick(64));
      case 2: return FV::floating(-1.5);
      case 3: return FV::boolean(pick(2) == 1);
      case 4: return FV::list_string({text(), text()});
      case 5: return FV::list_float({3, 0.5, 70000, 2});
      case 6: return FV::list_int({1, -2});
      default: return FV::null();
    }
  };
  // Names that order apart only past eight shared bytes, on a NUL or on a
  // byte above 0x7f, so that every step of the order check is met.
  const std::string names[] = {"A",     "_",      "__zolva_",          "__zolva_unknown",
                               "__zolvb", "topic", std::string("topic\0", 6), "topic\x7f",
                               "topicé", "é",     "__zolva_unknown_é", "zz"};
  for (int round = 0; round < 400; ++round) {
    log::CaptureSink quiet(log::Level::kWarn);
    MemoryRecord r = pick(2) ? full() : minimal();
    r.payload = text();
    r.key = text();
    if (pick(3) == 0) r.expires_at_ms = 1;
    for (size_t i = pick(5); i > 0; --i) r.metadata[names[pick(std::size(names))]] = value();
    EngineNode node = r.into_node();
    // Erases or overwrites up to two reserved fields. Damage to a required one usually makes the
    // expected result none, and damage to an optional one tests its fallback.
    for (size_t i = pick(3); i > 0; --i) {
      const std::string_view name = kReservedFieldNames[pick(kReservedFieldNames.size())];
      if (pick(2)) {
        node.fields.erase(std::string(name));
      } else {
        node.fields.insert_or_assign(std::string(name), value());
      }
    }
    const uint32_t flag_choices[] = {kNodeFlagAlive, kNodeFlagAlive | kNodeFlagHasVector,
                                     kNodeFlagAlive | kNodeFlagDeleted, 0};
    const uint32_t flags = flag_choices[pick(std::size(flag_choices))];
    // Chosen apart from the flags, so a flag set may disagree with the vector. That is fine here,
    // since both readers are given the same pair.
    const VectorRepr vector = pick(4) == 0 ? VectorRepr::sq8(1.0f, {1, 2}) : node.vector;
    const float confidence = 0.125f * static_cast<float>(pick(8));

    // The stored value: the field map as encoded, or its entries out of
    // order with one repeated.
    std::string stored;
    // Writes the layout by hand, because a field map can hold neither unsorted nor repeated names.
    // The repeated entry goes last with a new value, and that is the value decoding keeps. The
    // empty edges, the zero and the absent option after the fields match the NodeMetadata encoded
    // in the other branch.
    if (pick(4) == 0) {
      std::vector<std::pair<std::string, FV>> entries(node.fields.begin(), node.fields.end());
      std::shuffle(entries.begin(), entries.end(), rng);
      if (!entries.empty()) entries.push_back({entries[0].first, value()});
      BinaryWriter w(&stored);
      w.varint(entries.size());
      for (const auto& [name, v] : entries) {
        w.str(name);
        encode_field_value(w, v);
      }
      encode_edges(w, {});
      w.varint(0);
      w.option(false);
    } else {
      encode_node_metadata(NodeMetadata{node.fields, {}, 0, std::nullopt}, &stored);
    }
    ZolvaResult<NodeMetadata> decoded = decode_node_metadata(stored);
    ASSERT_TRUE(decoded.ok());
    std::vector<FieldEntryView> entries;
    ASSERT_TRUE(scan_node_metadata(stored, &entries).ok());
    // The reference node takes its fields from decoding the same bytes the entries were scanned
    // from, not from node, whose map lacks the repeated entry's later value.
    EngineNode read;
    read.id = node.id;
    read.flags = flags;
    read.confidence_score = confidence;
    read.vector = vector;
    read.fields = decoded->fields;
    for (bool exclude : {false, true}) {
      const std::optional<MemoryRecord> want = MemoryRecord::from_node(read, exclude);
      EXPECT_EQ(MemoryRecord::from_stored(entries, node.id, flags, confidence, vector, exclude),
                want)
          << "round " << round << " exclude " << exclude;
      // Taking the vector over builds the same record.
      VectorRepr taken = vector;
      EXPECT_EQ(MemoryRecord::from_stored(entries, node.id, flags, confidence, std::move(taken),
                                          exclude),
                want)
          << "round " << round << " exclude " << exclude << " (vector taken)";
      // Built in place over a record left from an earlier read, which must
      // not show through when this one makes none.
      std::optional<MemoryRecord> kept(std::in_place);
      kept->payload = "left from before";
      VectorRepr moved = vector;
      MemoryRecord::from_stored_into(kept, entries, node.id, flags, confidence, std::move(moved),
                                     exclude);
      EXPECT_EQ(kept, want) << "round " << round << " exclude " << exclude << " (in place)";
    }
    // Compared with the read that keeps expired records, because the gist reports those too, along
    // with their expiry.
    expect_gist_agrees(entries, flags, MemoryRecord::from_node(read, false),
                       "round " + std::to_string(round));
  }
}

// A stored reader that picks a field's reader by its kind's first byte
// must still read a kind tag written in more bytes than it needs (no
// encoder writes one, hostile bytes may) as the decoded node reads it.
TEST(MemoryRecordTest, StoredEntriesWithLongKindTagsReadAsDecoded) {
  const MemoryRecord r = full();
  const EngineNode node = r.into_node();
  struct Case {
    std::string_view field;
    std::string tag;  // the kind's tag as written
  };
  // Varints padded with continuation bytes that add nothing: 81 00 and 81 80 00 both mean 1 (Int),
  // 80 00 and 80 80 00 both mean 0 (String). All four fields are required ones, so a reader that
  // misjudged the kind would lose the whole record.
  const Case cases[] = {
      {kZolvaCreatedAt, std::string("\x81\x00", 2)},   // Int in two bytes
      {kZolvaKey, std::string("\x80\x00", 2)},         // String in two bytes
      {kZolvaNamespace, std::string("\x80\x80\x00", 3)},
      {kZolvaVersion, std::string("\x81\x80\x00", 3)},
  };
  for (const Case& c : cases) {
    std::string stored;
    BinaryWriter w(&stored);
    w.varint(node.fields.size());
    for (const auto& [name, value] : node.fields) {
      w.str(name);
      std::string encoded;
      BinaryWriter v(&encoded);
      encode_field_value(v, value);
      // The encoder writes these tags in one byte, so dropping the first byte leaves just the
      // value to put behind the longer tag. The result is appended to the string that w also
      // writes to, which keeps name and value in order only as long as w writes straight through.
      if (name == c.field) encoded = c.tag + encoded.substr(1);
      stored += encoded;
    }
    encode_edges(w, {});
    w.varint(0);
    w.option(false);
    std::vector<FieldEntryView> entries;
    ZolvaResult<NodeMetadata> decoded = decode_node_metadata(stored);
    // Whether such tags are accepted is left open, but the scanner and the decoder must decide
    // alike. If both refuse, there is nothing left to compare.
    ASSERT_EQ(scan_node_metadata(stored, &entries).ok(), decoded.ok()) << c.field;
    if (!decoded.ok()) continue;
    EngineNode read = node;
    read.fields = decoded->fields;
    const std::optional<MemoryRecord> want = MemoryRecord::from_node(read, false);
    EXPECT_EQ(MemoryRecord::from_stored(entries, node.id, node.flags, node.confidence_score,
                                        node.vector, false),
              want)
        << c.field;
    expect_gist_agrees(entries, node.flags, want, std::string(c.field));
  }
}

TEST(MemoryRecordTest, LenientReading) {
  const EngineNode base = minimal().into_node();
  // Copies the base node with one field set, or erased when no value is given. Erasing "x", which
  // the base lacks, changes nothing, so those cases differ in their flags alone.
  auto with = [&](std::string name, std::optional<FV> v, uint32_t flags = kNodeFlagAlive) {
    EngineNode n = base;
    n.flags = flags;
    if (v) n.fields.insert_or_assign(name, *v); else n.fields.erase(name);
    return n;
  };
  struct Case {
    const char* name;
    EngineNode node;
    bool present;
  } cases[] = {
      {"live", base, true},
      {"deleted flag", with("x", std::nullopt, 0x09), false},
      {"not alive", with("x", std::nullopt, 0x00), false},
      {"version float", with("__zolva_version", FV::floating(1.0)), false},
      {"created negative", with("__zolva_created_at_ms", FV::integer(-1)), false},
      {"payload missing", with("__zolva_payload", std::nullopt), false},
      {"namespace not string", with("__zolva_namespace", FV::list_string({"n"})), false},
      {"graph node", EngineNode::create(5), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MemoryRecord::from_node(c.node, false).has_value(), c.present) << c.name;

  // Other fields are user metadata; damaged optional fields read as absent.
  EngineNode n = with("type", FV::string("person"));
  n.fields["__zolva_superseded_by"] = FV::integer(3);
  n.fields["__zolva_invalid_at_ms"] = FV::integer(-4);
  n.fields["__zolva_derived_from"] = FV::string("p");
  n.fields["__zolva_valid_at_ms"] = FV::string("soon");
  n.confidence_score = 0.3f;
  auto r = MemoryRecord::from_node(n, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->metadata, (FieldMap{{"type", FV::string("person")}}));
  EXPECT_EQ(r->superseded_by, std::nullopt);
  EXPECT_EQ(r->invalid_at_ms, std::nullopt);
  EXPECT_TRUE(r->derived_from.empty());
  EXPECT_EQ(r->valid_at_ms, 1u);  // not an Int: the creation time
  EXPECT_EQ(r->confidence, 0.3f);  // the validity field exists

  // The counterpart of the case above: with the valid time field gone, the same score of 0.3 is
  // ignored and the confidence reads as 1.0.
  EngineNode no_valid = with("__zolva_valid_at_ms", std::nullopt);
  no_valid.confidence_score = 0.3f;
  EXPECT_EQ(MemoryRecord::from_node(no_valid, false)->confidence, 1.0f);
  EXPECT_EQ(MemoryRecord::from_node(no_valid, false)->valid_at_ms, 1u);
}

TEST(MemoryRecordTest, ExpiryExclusion) {
  // The reader consults the clock again later, so the cases keep well clear of this instant: one
  // second in the past and one hour ahead. An expiry of 0 means never, just like an absent one.
  const uint64_t now = record_now_ms();
  struct Case {
    std::optional<uint64_t> expires;
    bool exclude;
    bool present;
  } cases[] = {
      {std::nullopt, true, true},
      {0, true, true},
      {now - 1000, true, false},
      {now - 1000, false, true},
      {now + 3'600'000, true, true},
  };
  for (const Case& c : cases) {
    MemoryRecord r = minimal();
    r.expires_at_ms = c.expires;
    EXPECT_EQ(MemoryRecord::from_node(r.into_node(), c.exclude).has_value(), c.present)
        << c.expires.value_or(12345) << " " << c.exclude;
  }
}

TEST(MemoryRecordTest, SparseAndClassReadingWithWarnings) {
  // Text and malformed pairs that cannot be read give one warning and an absent vector, while JSON
  // null and values of an unexpected kind are passed over silently. For a repeated JSON name the
  // later value wins, so 7 ends as 2.0, and the result is sorted by index. The 200000 open
  // brackets must end in the ordinary warning, not in exhausted stack space.
  struct Case {
    const char* name;
    std::string field;
    FV value;
    std::optional<SparseVector> sparse;
    ConfidenceClass cls;
    const char* warning;  // null: no warning
  } cases[] = {
      {"pairs", "__zolva_sparse_vector", FV::list_float({7, 1.5}), SparseVector{{7, 1.5f}},
       ConfidenceClass::kAsserted, nullptr},
      {"odd pairs", "__zolva_sparse_vector", FV::list_float({1, 2, 3}), std::nullopt,
       ConfidenceClass::kAsserted, "malformed ListFloat pairs"},
      {"json null", "__zolva_sparse_vector", FV::string("null"), std::nullopt,
       ConfidenceClass::kAsserted, nullptr},
      {"json object", "__zolva_sparse_vector", FV::string("{\"7\": 1.5, \"2\": 3, \"7\": 2}"),
       SparseVector{{2, 3.0f}, {7, 2.0f}}, ConfidenceClass::kAsserted, nullptr},
      {"json bad name", "__zolva_sparse_vector", FV::string("{\"x\": 1}"), std::nullopt,
       ConfidenceClass::kAsserted, "corrupt sparse vector payload ignored"},
      {"json garbage", "__zolva_sparse_vector", FV::string("{"), std::nullopt,
       ConfidenceClass::kAsserted, "corrupt sparse vector payload ignored"},
      {"deeply nested json", "__zolva_sparse_vector", FV::string(std::string(200000, '[')),
       std::nullopt, ConfidenceClass::kAsserted, "corrupt sparse vector payload ignored"},
      {"json nested value", "__zolva_sparse_vector", FV::string("{\"1\": {\"2\": 3}}"), std::nullopt,
       ConfidenceClass::kAsserted, "corrupt sparse vector payload ignored"},
      {"other variant", "__zolva_sparse_vector", FV::integer(1), std::nullopt,
       ConfidenceClass::kAsserted, nullptr},
      {"derived", "__zolva_confidence_class", FV::string("Derived"), std::nullopt,
       ConfidenceClass::kDerived, nullptr},
      {"lower-case class", "__zolva_confidence_class", FV::string("derived"), std::nullopt,
       ConfidenceClass::kAsserted, "unknown confidence_class"},
      {"class not string", "__zolva_confidence_class", FV::integer(1), std::nullopt,
       ConfidenceClass::kAsserted, nullptr},
  };
  for (const Case& c : cases) {
    log::CaptureSink sink(log::Level::kWarn);
    EngineNode n = minimal().into_node();
    n.fields.insert_or_assign(c.field, c.value);
    auto r = MemoryRecord::from_node(n, false);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->sparse_vector, c.sparse) << c.name;
    EXPECT_EQ(r->confidence_class, c.cls) << c.name;
    // The sink is new for each case, so the count covers this read alone and also catches a
    // warning reported twice.
    EXPECT_EQ(sink.events().size(), c.warning ? 1u : 0u) << c.name;
    if (c.warning) {
      EXPECT_TRUE(sink.contains(c.warning)) << c.name;
    }
  }
}

TEST(MemoryRecordTest, NonzeroVectorAndMetadataString) {
  const float nan = std::nanf("");
  // Negative zero compares equal to zero, so this vector counts as all zero. NaN compares unequal
  // to everything and keeps its vector, and so does 1e-30, as the test is exact and has no
  // tolerance.
  EXPECT_EQ(nonzero_vector(std::vector<float>{0.0f, -0.0f}), std::nullopt);
  EXPECT_EQ(nonzero_vector(std::vector<float>{}), std::nullopt);
  EXPECT_EQ(nonzero_vector(std::nullopt), std::nullopt);
  EXPECT_TRUE(nonzero_vector(std::vector<float>{0.0f, nan}).has_value());
  EXPECT_EQ(nonzero_vector(std::vector<float>{0.0f, 1e-30f}), (std::vector<float>{0.0f, 1e-30f}));

  const FieldMap m = {{"s", FV::string("t")}, {"i", FV::integer(1)}};
  EXPECT_EQ(metadata_string(m, "s"), "t");
  EXPECT_EQ(metadata_string(m, "i"), std::nullopt);
  EXPECT_EQ(metadata_string(m, "missing"), std::nullopt);
}

}  // namespace
}  // namespace zv
