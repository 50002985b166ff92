// The field map reader (the bulk of a node's metadata record) builds each
// entry in place and decodes its value straight into it. These tests hold it
// to a model of the plain reader (every name and value read into its own
// result, then moved into the map) on generated records with hostile
// contents, on every truncation and on damaged bytes: the same map or the
// same error kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "src/record/node_codec.h"

namespace zv {
namespace {

using K = BinaryFormatErrorKind;
using FV = FieldValue;

// The plain reader, as it was before entries were built in place.
BinResult<FieldValue> model_value(BinaryReader& r) {
  ZV_ASSIGN_OR_RETURN(uint32_t tag, r.varint_u32());
  if (tag >= kFieldKindCount) return bin_error(K::kDecodeCustom);
  auto list = [&](auto elem) -> BinResult<std::vector<typename decltype(elem())::value_type>> {
    using T = typename decltype(elem())::value_type;
    ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
    std::vector<T> out;
    for (uint64_t i = 0; i < n; ++i) {
      ZV_ASSIGN_OR_RETURN(T v, elem());
      out.push_back(std::move(v));
    }
    return out;
  };
  switch (static_cast<FieldKind>(tag)) {
    case FieldKind::kString: {
      ZV_ASSIGN_OR_RETURN(std::string s, r.str());
      return FV::string(std::move(s));
    }
    case FieldKind::kInt: {
      ZV_ASSIGN_OR_RETURN(int64_t x, r.zigzag());
      return FV::integer(x);
    }
    case FieldKind::kFloat: {
      ZV_ASSIGN_OR_RETURN(double x, r.f64());
      return FV::floating(x);
    }
    case FieldKind::kBool: {
      ZV_ASSIGN_OR_RETURN(bool b, r.boolean());
      return FV::boolean(b);
    }
    case FieldKind::kDateTime: {
      ZV_ASSIGN_OR_RETURN(DateTime t, r.datetime());
      return FV::date_time(t);
    }
    case FieldKind::kListString: {
      ZV_ASSIGN_OR_RETURN(auto v, list([&] { return r.str(); }));
      return FV::list_string(std::move(v));
    }
    case FieldKind::kListInt: {
      ZV_ASSIGN_OR_RETURN(auto v, list([&] { return r.zigzag(); }));
      return FV::list_int(std::move(v));
    }
    case FieldKind::kListFloat: {
      ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
      if (n > r.remaining() / 8) return bin_error(K::kUnexpectedEnd);
      std::vector<double> v;
      for (uint64_t i = 0; i < n; ++i) v.push_back(*r.f64());
      return FV::list_float(std::move(v));
    }
    case FieldKind::kListBool: {
      ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
      if (n > r.remaining()) return bin_error(K::kUnexpectedEnd);
      std::vector<bool> v;
      for (uint64_t i = 0; i < n; ++i) {
        ZV_ASSIGN_OR_RETURN(bool b, r.boolean());
        v.push_back(b);
      }
      return FV::list_bool(std::move(v));
    }
    case FieldKind::kListDateTime: {
      ZV_ASSIGN_OR_RETURN(auto v, list([&] { return r.datetime(); }));
      return FV::list_date_time(std::move(v));
    }
    case FieldKind::kNull: return FV::null();
  }
  return bin_error(K::kDecodeCustom);
}

BinResult<FieldMap> model_field_map(BinaryReader& r) {
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.count());
  FieldMap out;
  for (uint64_t i = 0; i < n; ++i) {
    ZV_ASSIGN_OR_RETURN(std::string name, r.str());
    ZV_ASSIGN_OR_RETURN(FieldValue value, model_value(r));
    out.insert_or_assign(std::move(name), std::move(value));  // a later duplicate wins
  }
  return out;
}

// Both readers agree: the same map (compared by its encoding, so that a NaN
// equals itself and -0.0 differs from 0.0) and the same bytes left for the
// rest of the record, or the same error.
void expect_same(std::string_view bytes, const std::string& what) {
  BinaryReader fast(bytes), plain(bytes);
  auto got = decode_field_map(fast);
  auto want = model_field_map(plain);
  ASSERT_EQ(got.ok(), want.ok()) << what;
  if (!got.ok()) {
    EXPECT_EQ(got.error(), want.error()) << what;
    return;
  }
  std::string got_bytes, want_bytes;
  BinaryWriter gw(&got_bytes), ww(&want_bytes);
  encode_field_map(gw, *got);
  encode_field_map(ww, *want);
  EXPECT_EQ(got_bytes, want_bytes) << what;
  EXPECT_EQ(fast.rest().size(), plain.rest().size()) << what;
  // The whole record reads as its map and its unchanged tail.
  auto m = decode_node_metadata(bytes);
  if (m.ok()) {
    std::string m_bytes;
    BinaryWriter mw(&m_bytes);
    encode_field_map(mw, m->fields);
    EXPECT_EQ(m_bytes, got_bytes) << what;
  }
}

// Names and values that break careless readers: empty and NUL-holding
// strings, texts around the short-string size, non-ASCII, long texts, the
// extremes of every number, NaN and -0.0, empty and long lists.
struct Hostile {
  std::mt19937_64 rng;
  explicit Hostile(uint64_t seed) : rng(seed) {}

  size_t below(size_t n) { return static_cast<size_t>(rng() % n); }

  std::string text() {
    static const std::string pool[] = {"", std::string("\0", 1), std::string("a\0b", 3), "a",
                                       std::string(15, 'n'), std::string(16, 'n'), "\xC3\xA9t\xC3\xA9",
                                       "__zolva_namespace", std::string(300, 'x'), "\xF0\x9F\x98\x80"};
    if (below(12) == 0) return std::string(70'000, static_cast<char>('a' + below(26)));
    return pool[below(std::size(pool))];
  }

  FieldValue value() {
    const double doubles[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), -1e308, 5e-324};
    const int64_t ints[] = {0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    const DateTime times[] = {DateTime(), *DateTime::from_civil(2024, 2, 29, 23, 59, 59, 999'999'999)};
    const size_t n = below(3) == 0 ? 0 : below(5) + 1;
    switch (below(kFieldKindCount)) {
      case 0: return FV::string(text());
      case 1: return FV::integer(ints[below(std::size(ints))]);
      case 2: return FV::floating(doubles[below(std::size(doubles))]);
      case 3: return FV::boolean(below(2) == 1);
      case 4: return FV::date_time(times[below(std::size(times))]);
      case 5: {
        std::vector<std::string> v;
        for (size_t i = 0; i < n; ++i) v.push_back(text());
        return FV::list_string(std::move(v));
      }
      case 6: return FV::list_int(std::vector<int64_t>(n, ints[below(std::size(ints))]));
      case 7: return FV::list_float(std::vector<double>(n, doubles[below(std::size(doubles))]));
      case 8: return FV::list_bool(std::vector<bool>(n, below(2) == 1));
      case 9: return FV::list_date_time(std::vector<DateTime>(n, times[below(std::size(times))]));
      default: return FV::null();
    }
  }

  // A metadata record whose entries come in any order, names repeated at
  // times, as no encoder writes them but a damaged or foreign value may.
  std::string record() {
    std::string out;
    BinaryWriter w(&out);
    const size_t fields = below(12);
    w.varint(fields);
    std::vector<std::string> names;
    for (size_t i = 0; i < fields; ++i) {
      names.push_back(!names.empty() && below(5) == 0 ? names[below(names.size())] : text());
      if (below(2) == 0) std::sort(names.begin(), names.end());  // often in order, as encoders write
    }
    for (const std::string& name : names) {
      w.str(name);
      encode_field_value(w, value());
    }
    std::vector<NodeEdge> edges(below(3));
    for (NodeEdge& e : edges) e = NodeEdge{make_node_id(rng(), rng()), static_cast<uint32_t>(rng()), 0.5f, below(2) == 1, rng()};
    encode_edges(w, edges);
    w.varint(rng());
    w.option(below(2) == 1);
    if (below(2) == 0) w.varint(rng() >> below(64));
    return out;
  }
};

TEST(NodeMetadataModel, GeneratedRecordsDecodeAsThePlainReaderDoes) {
  Hostile gen(27);
  for (int i = 0; i < 400; ++i) {
    const std::string rec = gen.record();
    expect_same(rec, "record " + std::to_string(i));
    if (HasFailure()) return;
  }
}

TEST(NodeMetadataModel, EveryTruncationAndDamagedByteFailsAlike) {
  Hostile gen(72);
  const char damage[] = {'\x00', '\x01', '\x0A', '\x0B', '\x7F', '\x80', '\xC3', '\xFF'};
  for (int i = 0; i < 150; ++i) {
    const std::string rec = gen.record();
    if (rec.size() > 4096) continue;  // long texts only stretch the loops below
    for (size_t len = 0; len < rec.size(); ++len)
      expect_same(std::string_view(rec).substr(0, len), "record " + std::to_string(i) + " cut at " + std::to_string(len));
    for (size_t at = 0; at < rec.size(); ++at) {
      std::string bad = rec;
      bad[at] = damage[gen.below(std::size(damage))];
      expect_same(bad, "record " + std::to_string(i) + " damaged at " + std::to_string(at));
    }
    if (HasFailure()) return;
  }
}

TEST(NodeMetadataModel, AStringFillingTheValueCapIsBuiltInPlace) {
  // One field "s" whose text fills the record up to the cap: count, name,
  // tag, 4-byte length, the text, then no edges, stamp 0 and no aux stamp.
  std::string rec;
  BinaryWriter w(&rec);
  w.varint(1);
  w.str("s");
  encode_field_value(w, FV::string(std::string(kMaxStoredValueBytes - 11, '\0')));
  rec.append(3, '\0');
  ASSERT_EQ(rec.size(), kMaxStoredValueBytes);
  auto m = decode_node_metadata(rec);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->fields.size(), 1u);
  const std::string* text = m->fields.at("s").if_string();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->size(), kMaxStoredValueBytes - 11);
  EXPECT_EQ(text->find_first_not_of('\0'), std::string::npos);
  rec.push_back('\0');
  auto over = decode_node_metadata(rec);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "Serialization error: node metadata payload of 134217729 bytes exceeds 134217728 byte cap");
}

}  // namespace
}  // namespace zv
