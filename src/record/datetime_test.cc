/*
 * Pins the text forms of DateTime to literal strings, then feeds the writers' output back to
 * parse_datetime, so that the two sides cannot drift apart unnoticed. Hand-written texts cover
 * further accepted forms, and refusals are compared by their reason text. Expected values come
 * from the civil helper, so most checks also rest on from_civil.
 */
#include "src/record/datetime.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// A refused date marks the test as failed and yields the epoch, so the case tables can still be
// built without dereferencing an empty optional.
DateTime civil(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
               uint32_t ns = 0) {
  auto t = DateTime::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value()) << y << "-" << mo << "-" << d;
  return t.value_or(DateTime());
}

// The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 250'000'000 ns gives
// .250, 7'000 ns is whole microseconds and gives .000007, and 1'500 ns needs all nine, .000001500.
// Years 9999 and 10000 stand on either side of the point where a sign appears.
TEST(DateTimeTest, WritesBothFormsWithTheFractionRule) {
  struct Case {
    DateTime t;
    const char* z;
    const char* offset;
  } cases[] = {
      {civil(2024, 5, 1, 12, 0, 0), "2024-05-01T12:00:00Z", "2024-05-01T12:00:00+00:00"},
      {civil(2024, 5, 1, 12, 0, 0, 250'000'000), "2024-05-01T12:00:00.250Z",
       "2024-05-01T12:00:00.250+00:00"},
      {civil(2024, 5, 1, 12, 0, 0, 1'500), "2024-05-01T12:00:00.000001500Z",
       "2024-05-01T12:00:00.000001500+00:00"},
      {civil(2024, 5, 1, 12, 0, 0, 7'000), "2024-05-01T12:00:00.000007Z",
       "2024-05-01T12:00:00.000007+00:00"},
      {civil(2024, 2, 29, 0, 0, 0), "2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
      {DateTime(), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {civil(1969, 12, 31, 23, 59, 59, 999'999'999), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999999+00:00"},
      {civil(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
      {civil(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
      {civil(10000, 1, 1, 0, 0, 0), "+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00+00:00"},
      {civil(-1, 3, 1, 0, 0, 0), "-0001-03-01T00:00:00Z", "-0001-03-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_datetime_z(c.t), c.z);
    EXPECT_EQ(format_datetime_offset(c.t), c.offset);
  }
}

TEST(DateTimeTest, ReaderAcceptsEveryFormTheWriterProduces) {
  // Extreme years included: a node holding them must stay readable.
  const DateTime samples[] = {
      DateTime(),
      civil(2024, 5, 1, 12, 0, 0, 250'000'000),
      civil(2024, 5, 1, 12, 0, 0, 1'500),
      civil(0, 1, 1, 0, 0, 0),
      civil(-1, 12, 31, 23, 59, 59, 1),
      civil(10000, 1, 1, 0, 0, 0),
      civil(DateTime::kMaxYear, 12, 31, 23, 59, 59, 999'999'999),
      civil(DateTime::kMinYear, 1, 1, 0, 0, 0),
  };
  for (const DateTime& t : samples) {
    const std::string z = format_datetime_z(t);
    // An optional equals a plain value only when it holds one, so a refusal fails here too.
    EXPECT_EQ(parse_datetime(z), t) << z;
    const std::string off = format_datetime_offset(t);
    EXPECT_EQ(parse_datetime(off), t) << off;
  }
}

// An offset is subtracted to reach UTC: 14:00 at +02:00 is 12:00, and 00:30 at +01:00 falls on the
// day before, at 23:30. A fraction of .25 scales to 250'000'000 ns, a tenth digit is dropped, and
// second 60 rolls over to the next midnight.
TEST(DateTimeTest, ParsesRfc3339Variants) {
  const DateTime noon = civil(2024, 5, 1, 12, 0, 0);
  struct Case {
    const char* text;
    std::optional<DateTime> want;
  } cases[] = {
      {"2024-05-01T14:00:00+02:00", noon},
      {"2024-05-01T10:30:00-01:30", noon},
      {"2024-05-01 12:00:00Z", noon},
      {"2024-05-01t12:00:00z", noon},
      {"2024-05-01T12:00:00UTC", noon},
      {"2024-05-01T12:00:00uTc", noon},
      {"2024-05-01T12:00:00Z   ", noon},
      {"2024-05-01T12:00:00.25Z", civil(2024, 5, 1, 12, 0, 0, 250'000'000)},
      {"2024-05-01T12:00:00.1234567891Z", civil(2024, 5, 1, 12, 0, 0, 123'456'789)},
      {"2016-12-31T23:59:60Z", civil(2017, 1, 1, 0, 0, 0)},
      {"2024-05-01T00:30:00+01:00", civil(2024, 4, 30, 23, 30, 0)},
      {"2024-05-01T12:00:00Z x", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01X12:00:00Z", std::nullopt},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2024-13-01T12:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00+24:00", std::nullopt},
      {"24-05-01T12:00:00Z", std::nullopt},
      {"12024-05-01T12:00:00Z", std::nullopt},  // five digits need a sign
      {"+1000000-01-01T00:00:00Z", std::nullopt},  // beyond the year range
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_datetime(c.text), c.want) << c.text;
}

// Separates a bad value from a bad shape. Month 13 is well formed but out of range, while an
// unsigned 12024 has a digit where the dash belongs. The offset +02 ends early because its minutes
// are required; +02:00:00 is complete after +02:00, so the rest is trailing input.
TEST(DateTimeTest, RefusalsNameTheirReason) {
  struct Case {
    const char* text;
    std::string_view reason;
  } cases[] = {
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"+1000000-01-01T00:00:00Z", "input is out of range"},
      {"", "premature end of input"},
      {"2024-05-01T12:00", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00+02", "premature end of input"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"12024-05-01T12:00:00Z", "input contains invalid characters"},
      {"24-05-01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00Z x", "trailing input"},
      {"2024-05-01T12:00:00+02:00:00", "trailing input"},
  };
  for (const Case& c : cases) {
    auto r = parse_datetime_with_reason(c.text);
    // Stops the test on an accepted text, which has no error to read below.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(datetime_parse_error_text(r.error()), c.reason) << c.text;
    EXPECT_EQ(parse_datetime(c.text), std::nullopt) << c.text;
  }
  auto ok = parse_datetime_with_reason("2024-05-01T14:00:00.5+02:00");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, civil(2024, 5, 1, 12, 0, 0, 500'000'000));
}

// Signed 64 bits hold about 292 years of nanoseconds on either side of 1970, so the year 2300 has
// no count although the date itself is valid.
TEST(DateTimeTest, NanosecondCountOverflowIsReported) {
  EXPECT_EQ(civil(2024, 5, 1, 12, 0, 0, 5).unix_nanos(), int64_t{1714564800'000'000'005});
  EXPECT_EQ(civil(1969, 12, 31, 23, 59, 59).unix_nanos(), int64_t{-1'000'000'000});
  EXPECT_EQ(civil(2300, 1, 1, 0, 0, 0).unix_nanos(), std::nullopt);
  // A full second of nanos is refused, not carried into the seconds.
  EXPECT_EQ(DateTime::from_unix(0, 1'000'000'000), std::nullopt);
}

}  // namespace
}  // namespace zv
