/*
 * Pins the exact bytes that records turn into in the derived indexes, and the bookkeeping kept
 * about them. Fixed cases check value texts, keys and the put and delete operations first; a
 * randomized test then takes those one-by-one builders as the reference for the packed batch path.
 * The last tests store an index state through a key-value service and read it back from the
 * backend beneath it, following the counts as records come, change and go.
 */
#include "src/text/derived_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <memory>

#include "src/backends/backend_kv_service.h"
#include "src/backends/in_memory_backend.h"
#include "src/record/node_key.h"

namespace zv::text {
namespace {

using namespace std::string_literals;

// The node id is derived from namespace and key, so two records built from the same pair, such as
// a and a2 further down, stand for one node with different metadata.
MemoryRecord record(std::string ns, std::string key, FieldMap metadata) {
  MemoryRecord r;
  r.ns = std::move(ns);
  r.key = std::move(key);
  r.node_id = record_node_id(r.ns, r.key);
  r.metadata = std::move(metadata);
  return r;
}

TEST(DerivedIndex, ValueTexts) {
  struct Case {
    FieldValue value;
    std::string text;
  };
  // Floats are written as the hex of their bit pattern, which is why 0.0 and -0.0 get different
  // texts. Times are cut, not rounded, to microseconds: 123456789 ns ends in .123456. The string
  // case needs the s suffix on both sides, or the literal would end at its inner NUL.
  const Case cases[] = {
      {FieldValue::string("a\0b"s), "s:a\0b"s},
      {FieldValue::integer(-7), "i:-7"},
      {FieldValue::integer(0), "i:0"},
      {FieldValue::integer(std::numeric_limits<int64_t>::min()), "i:-9223372036854775808"},
      {FieldValue::boolean(true), "b:1"},
      {FieldValue::boolean(false), "b:0"},
      {FieldValue::null(), "n:"},
      {FieldValue::floating(1.0), "f:3ff0000000000000"},
      {FieldValue::floating(-0.0), "f:8000000000000000"},
      {FieldValue::floating(0.0), "f:0000000000000000"},
      {FieldValue::date_time(*DateTime::from_civil(2024, 5, 1, 12, 0, 0, 0)),
       "d:2024-05-01T12:00:00.000000Z"},
      {FieldValue::date_time(*DateTime::from_civil(2024, 5, 1, 12, 0, 0, 123456789)),
       "d:2024-05-01T12:00:00.123456Z"},
  };
  for (const auto& c : cases) {
    auto t = scalar_index_value_text(c.value);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(*t, c.text);
  }
  // A list has no single key, since each element gets an entry of its own, so asking for one is an
  // error.
  auto list = scalar_index_key("n", "f", FieldValue::list_int({1}));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(),
            "Validation error on value: Cannot encode list value as scalar index key");
  // The closing NUL keeps a prefix scan for 2 from also matching 20. A namespace key needs none,
  // because the record key is its last part.
  EXPECT_EQ(*scalar_index_key("n", "f", FieldValue::integer(2)), "n\0f\0i:2\0"s);
  EXPECT_EQ(namespace_index_key("n", "k"), "n\0k"s);
}

TEST(DerivedIndex, PutOpsOfAListAndAScalar) {
  MemoryRecord r = record("n", "k", {{"tags", FieldValue::list_string({"a", "b", "a"})},
                                     {"score", FieldValue::integer(2)},
                                     {"empty", FieldValue::list_int({})}});
  auto ops = derived_index_put_ops(r);
  ASSERT_TRUE(ops.ok());
  const std::string id = node_key(r.node_id);
  // Fields come out in name order, score before tags, not in the order written above. List
  // elements keep their own order with the repeated "a" included, and the empty list gives no
  // entry.
  const std::vector<BatchOp> expected = {
      BatchOp::put(Partition::kNamespaceIndex, "n\0k"s, id),
      BatchOp::put(Partition::kPayloadIndex, "n\0score\0i:2\0k"s, id),
      BatchOp::put(Partition::kPayloadIndex, "n\0tags\0s:a\0k"s, id),
      BatchOp::put(Partition::kPayloadIndex, "n\0tags\0s:b\0k"s, id),
      BatchOp::put(Partition::kPayloadIndex, "n\0tags\0s:a\0k"s, id),
  };
  EXPECT_EQ(*ops, expected);
  EXPECT_EQ(payload_entry_count(r), 3u);  // distinct keys: score, a, b
  // Of the five operations four are payload puts, and the two for "a" share a key, leaving three
  // distinct.
  EXPECT_EQ(payload_entry_count(std::span<const BatchOp>(*ops)), 3u);
  // Appending must keep what the vector already holds: one earlier operation plus five new ones.
  std::vector<BatchOp> appended = {BatchOp::del(Partition::kPayloadIndex, "other")};
  ASSERT_TRUE(append_derived_index_put_ops(r, &appended).ok());
  EXPECT_EQ(appended.size(), 1 + expected.size());

  auto dels = derived_index_delete_ops(r);
  ASSERT_TRUE(dels.ok());
  ASSERT_EQ(dels->size(), expected.size());
  // Each put needs a delete of the same partition and key, or removing the record would leave an
  // entry behind in the index.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*dels)[i], BatchOp::del(expected[i].partition, expected[i].key));
  }
}

TEST(DerivedIndex, OverLongPayloadKeysAreSkippedAndCounted) {
  // The text alone fills the limit, so a key that adds namespace, field and separators must pass
  // it.
  const std::string long_text(kMaxIndexKeyBytes, 'x');
  MemoryRecord r = record("n", "k", {{"big", FieldValue::string(long_text)},
                                     {"tags", FieldValue::list_string({long_text, "ok"})}});
  uint64_t skipped = 0;
  auto ops = derived_index_put_ops(r, &skipped);
  ASSERT_TRUE(ops.ok());
  // One skip for "big" and one for the long element of "tags"; its short neighbour "ok" is still
  // indexed.
  EXPECT_EQ(skipped, 2u);
  ASSERT_EQ(ops->size(), 2u);  // the namespace entry and tags = "ok"
  EXPECT_EQ((*ops)[1].key, "n\0tags\0s:ok\0k"s);
  for (const auto& op : *ops) EXPECT_LE(op.key.size(), kMaxIndexKeyBytes);
  EXPECT_EQ(payload_entry_count(r), 1u);
  // Deletes leave out the same over-long keys, since no put wrote them.
  EXPECT_EQ(derived_index_delete_ops(r)->size(), 2u);

  // A key of exactly the limit is kept.
  const std::string fits(kMaxIndexKeyBytes - std::string("n\0f\0s:\0k"s).size(), 'y');
  // The other parts of the key take 8 bytes, so a text of the limit less 8 lands exactly on it.
  MemoryRecord edge = record("n", "k", {{"f", FieldValue::string(fits)}});
  skipped = 0;
  auto edge_ops = derived_index_put_ops(edge, &skipped);
  EXPECT_EQ(skipped, 0u);
  ASSERT_EQ(edge_ops->size(), 2u);
  EXPECT_EQ((*edge_ops)[1].key.size(), kMaxIndexKeyBytes);
}

// Packed into a batch that already holds an entry, a record's derived
// operations are those built one by one, with the same count of distinct
// payload keys and of skipped ones, over random records: hostile bytes in
// every name and string, every value kind, lists with repeats, keys about
// the length limit.
TEST(DerivedIndex, PackedOperationsMatchTheBuiltOnes) {
  // The fixed seed draws the same records on every run, so a failing round can be repeated.
  std::mt19937_64 rng(11);
  auto bytes = [&](size_t max) {
    std::string s(rng() % (max + 1), '\0');
    // The literal holds seven characters and its terminator, so an index below 8 stays inside it.
    // NULs and the "s:" tag are mixed in to imitate the separators and type marks of real keys.
    for (char& c : s) c = "\0\xff\x01s:a\0"[rng() % 8];
    return s;
  };
  auto scalar = [&](int kind) -> FieldValue {
    switch (kind) {
      case 0: return FieldValue::string(bytes(6));
      // The random shift spreads the magnitudes: by 0 the full 64 bits remain, by 63 only 0 or -1.
      case 1: return FieldValue::integer(static_cast<int64_t>(rng()) >> (rng() % 64));
      // Any bit pattern can come up, NaNs and infinities included; the keys compare as bytes, so a
      // NaN does no harm here.
      case 2: return FieldValue::floating(std::bit_cast<double>(rng()));
      case 3: return FieldValue::boolean(rng() % 2 == 0);
      case 4:
        // Years run from -10000 to 19999, and days stop at 28 so that every month has them.
        return FieldValue::date_time(*DateTime::from_civil(static_cast<int64_t>(rng() % 30000) - 10000, 1 + rng() % 12,
                                                           1 + rng() % 28, rng() % 24, rng() % 60,
                                                           rng() % 60, rng() % 1000000000));
      default: return FieldValue::null();
    }
  };
  auto value = [&]() -> FieldValue {
    // Kinds 0 to 5 are scalars, null among them. Kinds 6 to 10 are lists of kinds 0 to 4, so a
    // list of nulls is not drawn.
    const int kind = static_cast<int>(rng() % 11);
    if (kind < 6) return scalar(kind);
    std::vector<FieldValue> items;
    // Between 0 and 3 elements, so empty lists occur as well.
    for (size_t n = rng() % 4; n > 0; --n) items.push_back(scalar(kind - 6));
    if (rng() % 2 == 0 && !items.empty()) items.push_back(items.front());  // a repeat
    // All items were drawn with the same kind, so the typed accessor used in each case finds its
    // value.
    switch (kind - 6) {
      case 0: { std::vector<std::string> v; for (auto& x : items) v.push_back(*x.if_string()); return FieldValue::list_string(v); }
      case 1: { std::vector<int64_t> v; for (auto& x : items) v.push_back(*x.if_int()); return FieldValue::list_int(v); }
      case 2: { std::vector<double> v; for (auto& x : items) v.push_back(*x.if_float()); return FieldValue::list_float(v); }
      case 3: { std::vector<bool> v; for (auto& x : items) v.push_back(*x.if_bool()); return FieldValue::list_bool(v); }
      default: { std::vector<DateTime> v; for (auto& x : items) v.push_back(*x.if_date_time()); return FieldValue::list_date_time(v); }
    }
  };
  for (int round = 0; round < 400; ++round) {
    FieldMap metadata;
    for (size_t n = rng() % 6; n > 0; --n) metadata.emplace(bytes(5), value());
    // Now and then a string that brings the payload key about to the limit.
    if (round % 5 == 0) {
      // The parts around this text take 9 to 21 bytes, depending on namespace and record key. With
      // its own length of the limit less 12 to 19, the whole key falls between 10 bytes under the
      // limit and 9 over, on both sides of the cut.
      metadata.emplace("near", FieldValue::string(std::string(kMaxIndexKeyBytes - 12 - rng() % 8, 'x')));
    }
    const MemoryRecord r = record(bytes(4), bytes(8), metadata);
    SCOPED_TRACE(round);
    uint64_t skipped = 0;
    auto built = derived_index_put_ops(r, &skipped);
    ASSERT_TRUE(built.ok());
    auto built_dels = derived_index_delete_ops(r);
    ASSERT_TRUE(built_dels.ok());

    PackedBatch batch;
    // An entry placed first shows that packing appends after it and leaves it out of the returned
    // count.
    batch.put(Partition::kDefault, "before", "x");
    uint64_t packed_skipped = 0;
    auto count = pack_derived_index_puts(r, &batch, &packed_skipped);
    ASSERT_TRUE(count.ok());
    // The count is of distinct keys, so repeated list elements make it smaller than the number of
    // payload puts.
    EXPECT_EQ(*count, payload_entry_count(r));
    EXPECT_EQ(packed_skipped, skipped);
    auto del_count = pack_derived_index_deletes(r, &batch);
    ASSERT_TRUE(del_count.ok());
    EXPECT_EQ(*del_count, *count);

    std::vector<BatchOp> expected = {BatchOp::put(Partition::kDefault, "before", "x")};
    expected.insert(expected.end(), built->begin(), built->end());
    expected.insert(expected.end(), built_dels->begin(), built_dels->end());
    // Compares the whole batch in order: the earlier entry, the puts, then the deletes.
    ASSERT_EQ(batch.to_ops(), expected);
  }
}

// The service wraps the same backend the tests read from, so a state written through kv is visible
// to a direct read. The backend is declared first because kv is built from it.
class DerivedStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryBackend> backend = std::make_shared<InMemoryBackend>();
  BackendKvService kv{backend, false};
  // Unwraps the result and then the optional, so call it only once a readable state has been
  // stored.
  DerivedIndexState stored() { return **DerivedIndexState::read(*backend); }
};

TEST_F(DerivedStateTest, RoundTripAndDecodeErrors) {
  // A missing state is a successful read with no value, unlike the undecodable ones below, which
  // are errors.
  EXPECT_FALSE(DerivedIndexState::read(*backend)->has_value());
  DerivedIndexState s = DerivedIndexState::create(3, 3, 7);
  ASSERT_TRUE(DerivedIndexState::write(kv, s).ok());
  EXPECT_EQ(stored(), s);
  EXPECT_EQ(DerivedIndexState{}.encode().size(), 5u);
  for (const std::string& bad : {""s, "\x01\x80"s, "\x01\x01\x01\x01"s}) {
    // Writes raw bytes under the state's own key, bypassing the encoder.
    ASSERT_TRUE(backend->put(Partition::kInternalMetadata, "derived_index_state", bad).ok());
    auto r = DerivedIndexState::read(*backend);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kSerialization);
  }
}

TEST_F(DerivedStateTest, UpdateFollowsRecordChanges) {
  MemoryRecord a = record("n", "a", {{"tags", FieldValue::list_string({"x", "y", "x"})}});
  MemoryRecord a2 = record("n", "a", {{"c", FieldValue::integer(1)}});
  // No state: nothing written.
  ASSERT_TRUE(update_derived_index_state(*backend, kv, nullptr, &a).ok());
  EXPECT_FALSE(DerivedIndexState::read(*backend)->has_value());

  ASSERT_TRUE(DerivedIndexState::write(kv, DerivedIndexState::create(0, 0, 0)).ok());
  // A null old record means an insert. The tags x, y, x count as two payload entries, because the
  // repeat shares a key.
  ASSERT_TRUE(update_derived_index_state(*backend, kv, nullptr, &a).ok());
  EXPECT_EQ(stored().record_count, 1u);
  EXPECT_EQ(stored().namespace_entries, 1u);
  EXPECT_EQ(stored().payload_entries, 2u);
  // A replacement takes off the old record's two entries and adds the new one's single entry,
  // while the record count stays at 1.
  ASSERT_TRUE(update_derived_index_state(*backend, kv, &a, &a2).ok());
  EXPECT_EQ(stored().record_count, 1u);
  EXPECT_EQ(stored().payload_entries, 1u);
  ASSERT_TRUE(update_derived_index_state(*backend, kv, &a2, nullptr).ok());
  // Deleting once more with all counts at zero must leave them there; an unsigned subtraction
  // would wrap to a huge number.
  ASSERT_TRUE(update_derived_index_state(*backend, kv, &a, nullptr).ok());
  EXPECT_EQ(stored().record_count, 0u);
  EXPECT_EQ(stored().payload_entries, 0u);

  DerivedIndexState v2 = DerivedIndexState::create(5, 5, 5);
  // A state of another schema version is left exactly as stored: its counts stay at 5 although a
  // record is inserted.
  v2.schema_version = 2;
  ASSERT_TRUE(DerivedIndexState::write(kv, v2).ok());
  ASSERT_TRUE(update_derived_index_state(*backend, kv, nullptr, &a).ok());
  EXPECT_EQ(stored(), v2);
}

}  // namespace
}  // namespace zv::text
