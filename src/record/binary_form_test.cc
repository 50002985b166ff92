/*
 * Pins the binary form from both sides: writers are compared with exact bytes, and readers are fed
 * limit values, malformed input and the writers' own output. Most tests are tables whose rows
 * carry a name that is printed on failure, with one fresh writer or reader per row. A second
 * encoder, written in the simplest way, checks the varint writers at many more values than the
 * tables list. The expected bytes stand for data already persisted, so a change to them is a
 * change of the stored form.
 */
#include "src/record/binary_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace zv {
namespace {

using K = BinaryFormatErrorKind;

// Takes ints, so that values above 0x7F can stand in the braces without a narrowing error.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}
std::string repeat(int byte, size_t n) { return std::string(n, static_cast<char>(byte)); }

// In the 300 row the low seven bits are 0x2C, which become 0xAC with the continuation bit, and the
// remaining bits give 0x02. Zigzag maps -65 to 129, hence the two bytes 0x81 0x01, while 63 maps
// to 126 and still fits in one.
TEST(BinaryFormTest, WritesShortestVarintsAndZigzag) {
  const NodeId max128 = kMaxNodeId;
  struct Case {
    const char* name;
    std::function<void(BinaryWriter&)> write;
    std::string want;
  } cases[] = {
      {"0", [](BinaryWriter& w) { w.varint(0); }, bytes({0x00})},
      {"127", [](BinaryWriter& w) { w.varint(127); }, bytes({0x7F})},
      {"128", [](BinaryWriter& w) { w.varint(128); }, bytes({0x80, 0x01})},
      {"300", [](BinaryWriter& w) { w.varint(300); }, bytes({0xAC, 0x02})},
      {"16384", [](BinaryWriter& w) { w.varint(16384); }, bytes({0x80, 0x80, 0x01})},
      {"u32 max", [](BinaryWriter& w) { w.varint(4294967295u); },
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"u64 max", [](BinaryWriter& w) { w.varint(~uint64_t{0}); }, repeat(0xFF, 9) + bytes({0x01})},
      {"u128 max", [&](BinaryWriter& w) { w.varint_u128(max128); },
       repeat(0xFF, 18) + bytes({0x03})},
      {"zz 0", [](BinaryWriter& w) { w.zigzag(0); }, bytes({0x00})},
      {"zz -1", [](BinaryWriter& w) { w.zigzag(-1); }, bytes({0x01})},
      {"zz 1", [](BinaryWriter& w) { w.zigzag(1); }, bytes({0x02})},
      {"zz -2", [](BinaryWriter& w) { w.zigzag(-2); }, bytes({0x03})},
      {"zz 63", [](BinaryWriter& w) { w.zigzag(63); }, bytes({0x7E})},
      {"zz 64", [](BinaryWriter& w) { w.zigzag(64); }, bytes({0x80, 0x01})},
      {"zz -65", [](BinaryWriter& w) { w.zigzag(-65); }, bytes({0x81, 0x01})},
      {"zz min", [](BinaryWriter& w) { w.zigzag(std::numeric_limits<int64_t>::min()); },
       repeat(0xFF, 9) + bytes({0x01})},
      {"zz max", [](BinaryWriter& w) { w.zigzag(std::numeric_limits<int64_t>::max()); },
       bytes({0xFE}) + repeat(0xFF, 8) + bytes({0x01})},
      {"f32 1.0", [](BinaryWriter& w) { w.f32(1.0f); }, bytes({0x00, 0x00, 0x80, 0x3F})},
      {"f32s as f32 each",
       [](BinaryWriter& w) {
         // Negative zero and NaN show that the bit patterns survive: comparing floats would take
         // -0.0 for 0.0 and find NaN unequal to itself.
         w.f32s(std::vector<float>{1.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()});
       },
       bytes({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0xC0, 0x7F})},
      {"f32s empty", [](BinaryWriter& w) { w.f32s({}); }, bytes({})},
      {"f64 1.0", [](BinaryWriter& w) { w.f64(1.0); },
       bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"str", [](BinaryWriter& w) { w.str("ab"); }, bytes({0x02, 'a', 'b'})},
      {"options", [](BinaryWriter& w) { w.option(false); w.option(true); w.boolean(true); },
       bytes({0x00, 0x01, 0x01})},
      {"datetime", [](BinaryWriter& w) { w.datetime(DateTime()); },
       bytes({20}) + "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    BinaryWriter w(&out);
    c.write(w);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The last byte allowed at a width holds only the bits left over. Four groups carry 28 bits, so a
// fifth byte of a u32 may hold 4 more (0x0F); nine carry 63, leaving 1 bit for u64 (0x01);
// eighteen carry 126, leaving 2 for u128 (0x03). One more in that byte is an overflow, not a
// truncation. An overlong zero is accepted.
TEST(BinaryFormTest, VarintLimitsByWidth) {
  struct Case {
    const char* name;
    int width;
    std::string in;
    std::optional<NodeId> want;
    K err;
  } cases[] = {
      {"u32 max", 32, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 4294967295u, K::kUnsupported},
      {"u32 5th byte too big", 32, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), std::nullopt, K::kBadVarint},
      {"u32 ends early", 32, bytes({0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt, K::kUnexpectedEnd},
      {"u32 empty", 32, "", std::nullopt, K::kUnexpectedEnd},
      {"u64 max", 64, repeat(0xFF, 9) + bytes({0x01}), ~uint64_t{0}, K::kUnsupported},
      {"u64 10th byte 02", 64, repeat(0xFF, 9) + bytes({0x02}), std::nullopt, K::kBadVarint},
      {"u64 ten continuation bytes", 64, repeat(0xFF, 10), std::nullopt, K::kBadVarint},
      {"u128 max", 128, repeat(0xFF, 18) + bytes({0x03}), kMaxNodeId, K::kUnsupported},
      {"u128 19th byte 04", 128, repeat(0xFF, 18) + bytes({0x04}), std::nullopt, K::kBadVarint},
      {"u128 ends early", 128, repeat(0xFF, 18), std::nullopt, K::kUnexpectedEnd},
      {"overlong zero", 64, bytes({0x80, 0x00}), 0, K::kUnsupported},
  };
  for (const Case& c : cases) {
    BinaryReader r(c.in);
    std::optional<NodeId> got;
    // kUnsupported serves here as the mark for no error, so the rows that succeed must list it.
    K err = K::kUnsupported;
    // Generic because the three reads return different result types; each value widens to NodeId
    // for one comparison.
    auto take = [&](auto res) {
      if (res.ok()) got = res.value(); else err = res.error();
    };
    if (c.width == 32) take(r.varint_u32());
    else if (c.width == 64) take(r.varint_u64());
    else take(r.varint_u128());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

// The lambdas call error() without testing ok(), so a row belongs here only if its read fails. The
// huge length decodes to 2^63 - 1 with one byte left; take() compares it with remaining() before
// moving the pointer. In the UTF-8 row the length is right, but 0xC3 needs a continuation byte and
// 0x28 is none.
TEST(BinaryFormTest, ReaderRefusesMalformedScalars) {
  struct Case {
    const char* name;
    std::string in;
    std::function<K(BinaryReader&)> read;
    K want;
  } cases[] = {
      {"bool 02", bytes({0x02}), [](BinaryReader& r) { return r.boolean().error(); }, K::kBadBool},
      {"option 02", bytes({0x02}), [](BinaryReader& r) { return r.option().error(); }, K::kBadOption},
      {"bool at end", "", [](BinaryReader& r) { return r.boolean().error(); }, K::kUnexpectedEnd},
      {"string short", bytes({0x05, 'a', 'b', 'c'}), [](BinaryReader& r) { return r.str().error(); },
       K::kUnexpectedEnd},
      {"string not utf8", bytes({0x02, 0xC3, 0x28}), [](BinaryReader& r) { return r.str().error(); },
       K::kBadUtf8},
      {"f32 short", bytes({0x00, 0x00, 0x80}), [](BinaryReader& r) { return r.f32().error(); },
       K::kUnexpectedEnd},
      {"f64 short", repeat(0, 7), [](BinaryReader& r) { return r.f64().error(); }, K::kUnexpectedEnd},
      {"huge length", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'x'}),
       [](BinaryReader& r) { return r.bytes().error(); }, K::kUnexpectedEnd},
      {"datetime text", bytes({0x03}) + "abc", [](BinaryReader& r) { return r.datetime().error(); },
       K::kDecodeCustom},
  };
  for (const Case& c : cases) {
    BinaryReader r(c.in);
    EXPECT_EQ(c.read(r), c.want) << c.name;
  }
}

// Four bytes remain and no call consumes them. A count of 2^40 exceeds them and gives 0, 3 passes
// unchanged, and 4 fits the input but is cut to the cap of 2.
TEST(BinaryFormTest, ReservationIsBoundedByRemainingInput) {
  const std::string in = bytes({1, 2, 3, 4});
  BinaryReader r(in);
  EXPECT_EQ(r.reserve_hint(uint64_t{1} << 40, kCapU64), 0u);
  EXPECT_EQ(r.reserve_hint(3, kCapU64), 3u);
  EXPECT_EQ(r.reserve_hint(4, 2), 2u);
}

// The varint writers against LEB128 written one group at a time, at every
// width's edges (where a writer that takes several groups at once would
// slip) and at random values, each read back too.
TEST(BinaryFormTest, VarintsMatchGroupByGroupEncoding) {
  // The loop tests at its end, so that zero still produces one byte, 0x00.
  auto reference = [](unsigned __int128 v) {
    std::string out;
    do {
      const auto group = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
      out.push_back(static_cast<char>(v != 0 ? group | 0x80 : group));
    } while (v != 0);
    return out;
  };
  std::vector<unsigned __int128> values = {0, kMaxNodeId};
  // For each bit width this adds the smallest value that needs it, both neighbours and the largest
  // value that fits: 8 bits give 127, 128, 129 and 255. At 128 bits the shift drops the top bit
  // and leaves 0, and subtracting 1 wraps to the maximum, which is defined for unsigned types.
  for (int bits = 1; bits <= 128; ++bits) {
    const unsigned __int128 edge = static_cast<unsigned __int128>(1) << (bits - 1);
    values.insert(values.end(), {edge - 1, edge, edge + 1, (edge << 1) - 1});
  }
  // A fixed seed, so that a failing value comes up again on the next run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    // The random shift spreads the values over all lengths; unshifted 128-bit values would nearly
    // all need 19 bytes.
    const int shift = static_cast<int>(rng() % 128);
    values.push_back(((static_cast<unsigned __int128>(rng()) << 64) | rng()) >> shift);
  }
  for (const unsigned __int128 v : values) {
    std::string wide;
    BinaryWriter(&wide).varint_u128(v);
    // Printed as two halves because standard streams have no output operator for 128-bit integers.
    ASSERT_EQ(wide, reference(v)) << static_cast<uint64_t>(v >> 64) << ":" << static_cast<uint64_t>(v);
    BinaryReader r(wide);
    EXPECT_TRUE(r.varint_u128().value() == v);
    // The 64-bit writer and reader can only be compared on values that fit them.
    if (v >> 64 != 0) continue;
    std::string narrow;
    BinaryWriter(&narrow).varint(static_cast<uint64_t>(v));
    ASSERT_EQ(narrow, reference(v)) << static_cast<uint64_t>(v);
    EXPECT_EQ(BinaryReader(narrow).varint_u64().value(), static_cast<uint64_t>(v));
  }
}

TEST(BinaryFormTest, ScalarsRoundTrip) {
  std::string out;
  BinaryWriter w(&out);
  // Year 10000 forces the signed year form and 600 ns the nine-digit fraction, so the text written
  // is "+10000-01-02T03:04:05.000000600Z".
  const DateTime t = *DateTime::from_civil(10000, 1, 2, 3, 4, 5, 600);
  w.zigzag(-123456789);
  w.f32(-0.0f);
  w.f64(std::numeric_limits<double>::denorm_min());
  w.str("h\xC3\xA9");
  w.datetime(t);
  w.varint_u128(NodeId{1} << 100);
  // The form carries no field tags, so the reads must follow the order of the writes exactly.
  BinaryReader r(out);
  EXPECT_EQ(r.zigzag().value(), -123456789);
  // Checks the sign bit, since -0.0 == 0.0 would hide a lost sign.
  EXPECT_TRUE(std::signbit(r.f32().value()));
  EXPECT_EQ(r.f64().value(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(r.str().value(), "h\xC3\xA9");
  EXPECT_EQ(r.datetime().value(), t);
  EXPECT_TRUE(r.varint_u128().value() == (NodeId{1} << 100));
  // Nothing left over shows that each read consumed just what its writer produced.
  EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace zv
