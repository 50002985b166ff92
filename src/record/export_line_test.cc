/*
 * Checks the JSON line of a record in both directions, and its conversion to a record for import.
 * The writer tests compare whole lines byte for byte, the reader tests feed hand-built JSON and
 * compare the value or the exact refusal text, and a round trip over random records joins the two.
 * A sparse vector's own JSON reader has a table of its own. The import test starts each row from
 * one complete version 2 line and changes a few fields. The hand-built lines come from small
 * builders whose member order matters, since some tests replace members by place.
 */
#include "src/record/export_line.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/record/node_key.h"
#include "src/record/testing/json_outcome.h"

namespace zv::export_line_test {
namespace {

using FV = FieldValue;
// JSON has no number for either value, so the writer tests expect null wherever they stand.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The day is fixed, so only the hour and the fraction tell two results apart. The fraction is in
// nanoseconds: 250'000'000 is a quarter second.
DateTime at(unsigned h, uint32_t nanos) { return DateTime::from_civil(2024, 5, 1, h, 0, 0, nanos).value(); }

// Passing the const record copies it into from_record, which takes over what it is given. The
// caller's record stays whole and can be changed and written again.
std::string line_of(const MemoryRecord& r) {
  std::string out;
  MemoryExportLine::from_record(r).append_json(&out);
  return out;
}

// Any change in member order, spacing, escaping or number text fails here. Each value below is
// picked for one formatting rule.
TEST(ExportLineWriter, GoldenBytesOfAFullRecord) {
  MemoryRecord r;
  r.ns = "ns";
  r.key = "k\"\\";
  r.payload = "a\"b\\c\b\f\n\r\t\x01\x7F/\xC3\xA9";
  // Each kind is written as an object of one member named for the kind, except null, which is the
  // bare string "Null". Times use no fraction or the shortest of 3, 6 or 9 digits that loses
  // nothing: 7'000 nanoseconds give .000007, while 1'500 need .000001500. Names are escaped like
  // other text, as the one with a quote and a line feed shows.
  r.metadata = {
      {"a", FV::string("s")},
      {"b", FV::integer(-5)},
      {"c", FV::floating(1e300)},
      {"d", FV::boolean(true)},
      {"e", FV::date_time(at(12, 0))},
      {"f", FV::list_string({"x", "y"})},
      {"g", FV::list_int({1, -2})},
      {"h", FV::list_float({0.1, std::nan(""), -HUGE_VAL, -0.0})},
      {"i", FV::list_bool({true, false})},
      {"j", FV::list_date_time({at(12, 250'000'000), at(12, 7'000), at(12, 1'500)})},
      {"k", FV::null()},
      // Read from a leap second: the next minute's first second.
      {"l", FV::date_time(parse_datetime("2016-12-31T23:59:60Z").value())},
      {"q\"\n", FV::integer(1)},
      {"\xC3\xA9", FV::floating(HUGE_VAL)},
  };
  // The shortest text that reads back as the same float is wanted: 0.1f gives 0.1, where going
  // through double would give 0.10000000149011612. Negative zero keeps its sign, 0.0001 stays
  // plain and 1e-7 takes an exponent.
  r.vector = std::vector<float>{1.0f, 0.1f, 1e-7f, 3.4028235e38f, -0.0f, kNaN, 1e16f, 0.0001f};
  // Index 42 is given first but 7 is written first. The order is by number; sorted as text, "42"
  // would precede "7".
  r.sparse_vector = SparseVector{{42, kInf}, {7, 0.5f}};
  r.created_at_ms = 1;
  r.updated_at_ms = 2;
  r.version = 3;
  // Set to a value that is not zero, though no member of the expected line carries it.
  r.node_id = 99;
  r.expires_at_ms = 4;
  r.superseded_by = "s";
  r.superseded_at_ms = 5;
  r.valid_at_ms = 6;
  r.invalid_at_ms = 7;
  r.confidence_class = ConfidenceClass::kDerived;
  r.confidence = 0.1f;
  r.last_validated_at_ms = 8;
  r.derived_from = {"p1", "p2"};
  r.quarantined_at_ms = 9;
  r.quarantine_reason = "r";
  r.quarantined_by = "u";
  // The largest 64-bit value. Writing it by way of a double would change its digits.
  r.quarantine_review_due_ms = 18446744073709551615ull;
  // Raw literals keep the backslashes of the JSON escapes as they stand. Bytes that need a C++
  // escape, 0x7F and the two-byte character, therefore sit in ordinary literals between them.
  const std::string want =
      R"({"schema_version":2,"namespace":"ns","key":"k\"\\","payload":"a\"b\\c\b\f\n\r\t\u0001)"
      "\x7F"
      R"(/)"
      "\xC3\xA9"
      R"(","metadata":{"a":{"String":"s"},"b":{"Int":-5},"c":{"Float":1e300},"d":{"Bool":true},)"
      R"("e":{"DateTime":"2024-05-01T12:00:00Z"},"f":{"ListString":["x","y"]},"g":{"ListInt":[1,-2]},)"
      R"("h":{"ListFloat":[0.1,null,null,-0.0]},"i":{"ListBool":[true,false]},)"
      R"("j":{"ListDateTime":["2024-05-01T12:00:00.250Z","2024-05-01T12:00:00.000007Z",)"
      R"("2024-05-01T12:00:00.000001500Z"]},"k":"Null","l":{"DateTime":"2017-01-01T00:00:00Z"},)"
      R"("q\"\n":{"Int":1},")"
      "\xC3\xA9"
      R"(":{"Float":null}},"vector":[1.0,0.1,1e-7,3.4028235e38,-0.0,null,1e16,0.0001],)"
      R"("sparse_vector":{"7":0.5,"42":null},"created_at_ms":1,"updated_at_ms":2,"version":3,)"
      R"("expires_at_ms":4,"superseded_by":"s","superseded_at_ms":5,"valid_at_ms":6,"invalid_at_ms":7,)"
      R"("confidence_class":"Derived","confidence":0.1,"last_validated_at_ms":8,"derived_from":["p1","p2"],)"
      R"("quarantined_at_ms":9,"quarantine_reason":"r","quarantined_by":"u",)"
      R"("quarantine_review_due_ms":18446744073709551615})";
  EXPECT_EQ(line_of(r), want);
}

// A member without a value is still written, as null, and an empty container as [] or {}, so the
// line has the same members as a full one.
TEST(ExportLineWriter, GoldenBytesOfAnEmptyRecord) {
  MemoryRecord r;
  r.ns = "n";
  r.key = "k";
  EXPECT_EQ(line_of(r),
            R"({"schema_version":2,"namespace":"n","key":"k","payload":"","metadata":{},"vector":null,)"
            R"("sparse_vector":null,"created_at_ms":0,"updated_at_ms":0,"version":0,"expires_at_ms":null,)"
            R"("superseded_by":null,"superseded_at_ms":null,"valid_at_ms":0,"invalid_at_ms":null,)"
            R"("confidence_class":"Asserted","confidence":1.0,"last_validated_at_ms":null,"derived_from":[],)"
            R"("quarantined_at_ms":null,"quarantine_reason":null,"quarantined_by":null,)"
            R"("quarantine_review_due_ms":null})");
  // Present but empty must differ from absent: the same two members that were null above now give
  // [] and {}.
  r.vector = std::vector<float>{};
  r.sparse_vector = SparseVector{};
  const std::string l = line_of(r);
  EXPECT_NE(l.find(R"("vector":[],"sparse_vector":{},)"), std::string::npos) << l;
}

// A line from members given as name and JSON text.
std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // A length above 1 means a member already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ",";
    // The name is not escaped and the value is pasted as given, so a string value must bring its
    // own quotes.
    out += "\"" + name + "\":" + value;
  }
  return out + "}";
}

// The members the object form cannot do without; the others have defaults. They stand in declared
// order, and later code relies on schema_version at place 0 and metadata at place 4.
std::vector<std::pair<std::string, std::string>> required_eight() {
  return {{"schema_version", "2"}, {"namespace", "\"n\""}, {"key", "\"k\""},
          {"payload", "\"p\""},    {"metadata", "{}"},     {"created_at_ms", "1"},
          {"updated_at_ms", "2"},  {"version", "3"}};
}

// Appends without looking for the name, so adding one that is already there makes a duplicate
// member.
std::string with(std::vector<std::pair<std::string, std::string>> members, const std::string& name,
                 const std::string& value) {
  members.emplace_back(name, value);
  return object(members);
}

// Drops the named members and keeps the rest in their order. The order of the names passed in has
// no effect.
std::string without(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& m : required_eight()) {
    bool drop = false;
    for (const auto& n : names) drop |= m.first == n;
    if (!drop) kept.push_back(m);
  }
  return object(kept);
}

// Folds a read into one string a table can compare: "ok", or the message without its position.
// That a refusal has a position is checked here for every caller, but not its value.
std::string outcome(const std::string& text) {
  auto r = MemoryExportLine::read_json_line(text);
  if (r.ok()) return "ok";
  const testing::JsonFailure f = testing::json_failure(r.error());
  EXPECT_TRUE(f.has_position) << text;
  return f.message;
}

// What reading the eight required members should give. The other fields keep the struct's own
// defaults, so comparing against this also covers what the reader fills in.
MemoryExportLine eight_read() {
  MemoryExportLine l;
  l.schema_version = 2;
  l.ns = "n";
  l.key = "k";
  l.payload = "p";
  l.created_at_ms = 1;
  l.updated_at_ms = 2;
  l.version = 3;
  return l;
}

// The texts are compared in full. When several members are missing, the first in declared order is
// named: dropping version, metadata and key reports key. Null is accepted for an optional member
// but refused for one that merely has a default, such as confidence.
TEST(ExportLineReader, RefusalsCarryTheExactText) {
  // The number put before this is the place of the first member that is needed but absent. Arrays
  // of 6 and of 7 elements both report 7: place 6, sparse_vector, may be left out, while place 7,
  // created_at_ms, may not. Ten elements stop at expires_at_ms, and with eleven the rest take
  // defaults.
  const std::string kLen = ", expected struct MemoryExportLine with 23 elements";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"eight required", object(required_eight()), "ok"},
      {"no schema_version", without({"schema_version"}), "missing field `schema_version`"},
      {"no namespace", without({"namespace"}), "missing field `namespace`"},
      {"no key", without({"key"}), "missing field `key`"},
      {"no payload", without({"payload"}), "missing field `payload`"},
      {"no metadata", without({"metadata"}), "missing field `metadata`"},
      {"no created_at_ms", without({"created_at_ms"}), "missing field `created_at_ms`"},
      {"no updated_at_ms", without({"updated_at_ms"}), "missing field `updated_at_ms`"},
      {"no version", without({"version"}), "missing field `version`"},
      {"several missing", without({"version", "metadata", "key"}), "missing field `key`"},
      {"duplicate", with(required_eight(), "schema_version", "2"), "duplicate field `schema_version`"},
      {"unknown node_id", with(required_eight(), "node_id", "123"), "ok"},
      {"member in other case", with(required_eight(), "Vector", "[1]"), "ok"},
      {"confidence null", with(required_eight(), "confidence", "null"), "invalid type: null, expected f32"},
      {"class null", with(required_eight(), "confidence_class", "null"), "expected value"},
      {"derived_from null", with(required_eight(), "derived_from", "null"),
       "invalid type: null, expected a sequence"},
      {"vector null", with(required_eight(), "vector", "null"), "ok"},
      {"expires null", with(required_eight(), "expires_at_ms", "null"), "ok"},
      {"valid_at null", with(required_eight(), "valid_at_ms", "null"), "invalid type: null, expected u64"},
      {"vector element null", with(required_eight(), "vector", "[1,null]"), "invalid type: null, expected f32"},
      {"trailing spaces", object(required_eight()) + "  \t ", "ok"},
      {"second object", object(required_eight()) + " {}", "trailing characters"},
      {"not an object", "5", "invalid type: integer `5`, expected struct MemoryExportLine"},
      {"blank", "  ", "EOF while parsing a value"},
      {"positional 10", R"([2,"n","k","p",{},null,null,1,2,3])", "invalid length 10" + kLen},
      {"positional 7", R"([2,"n","k","p",{},null,null])", "invalid length 7" + kLen},
      {"positional 6", R"([2,"n","k","p",{},null])", "invalid length 7" + kLen},
      {"positional 11", R"([2,"n","k","p",{},null,null,1,2,3,null])", "ok"},
      {"positional 24",
       R"([2,"n","k","p",{},null,null,1,2,3,null,null,null,0,null,"Asserted",1,null,[],null,null,null,null,5])",
       "trailing characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.name << ": " << c.text;

  std::vector<std::pair<std::string, std::string>> big = required_eight();
  // One more than the largest 32-bit value, so it is an integer of the right type but out of
  // range.
  big[0].second = "4294967296";
  EXPECT_EQ(outcome(object(big)), "invalid value: integer `4294967296`, expected u32");
  // A number written with a fraction is refused for an integer member even when its value is
  // whole.
  big[0].second = "2.0";
  EXPECT_EQ(outcome(object(big)), "invalid type: floating point `2.0`, expected u32");
  big[0].second = "7";
  EXPECT_EQ(outcome(object(big)), "ok");  // refused later, by the import
  big = required_eight();
  // The writer puts null for a metadata float that is not finite, and the reader does not take
  // that null back. The random records of the round trip therefore hold finite floats only.
  big[4].second = R"({"x":{"Float":null}})";
  EXPECT_EQ(outcome(object(big)), "invalid type: null, expected f64");
}

TEST(ExportLineReader, DefaultsOrderAndForms) {
  auto eight = MemoryExportLine::read_json_line(object(required_eight()));
  // Stops the test on a refusal, because the lines below use the value.
  ASSERT_TRUE(eight.ok()) << eight.error().message();
  EXPECT_EQ(*eight, eight_read());
  // Stated one by one because both sides of the comparison above start from the struct's defaults.
  // A default changed in the struct would pass there and fail here.
  EXPECT_EQ(eight->vector, std::nullopt);
  EXPECT_EQ(eight->valid_at_ms, 0u);
  EXPECT_EQ(eight->confidence_class, ConfidenceClass::kAsserted);
  EXPECT_EQ(eight->confidence, 1.0f);

  // Reversed order reads the same, as does the positional form.
  std::vector<std::pair<std::string, std::string>> members = required_eight();
  // Both added values differ from the defaults, so they show that the members were really read.
  // 0.5 is exact as a float.
  members.emplace_back("confidence", "0.5");
  members.emplace_back("quarantined_by", "\"q\"");
  MemoryExportLine want = eight_read();
  want.confidence = 0.5f;
  want.quarantined_by = "q";
  auto forward = MemoryExportLine::read_json_line(object(members));
  std::reverse(members.begin(), members.end());
  auto reversed = MemoryExportLine::read_json_line(object(members));
  ASSERT_TRUE(forward.ok() && reversed.ok());
  EXPECT_EQ(*forward, want);
  EXPECT_EQ(*reversed, want);
  // Here 22 values are given by place, with null, 0, [] or "Asserted" for members the object left
  // out. Only the last member is absent and takes its default.
  auto positional = MemoryExportLine::read_json_line(
      R"([2,"n","k","p",{},null,null,1,2,3,null,null,null,0,null,"Asserted",0.5,null,[],null,null,"q"])");
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  EXPECT_EQ(*positional, want);
}

// Random records of every field kind with finite floats.
MemoryRecord random_record(std::mt19937_64& rng) {
  // Gives 0 to n - 1; n must not be zero.
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Joins up to seven pieces, possibly none. Multi-byte characters are whole pieces, so the text
  // is valid UTF-8 however they fall, and the others mix bytes that need escaping with bytes that
  // do not.
  auto text = [&]() {
    static const std::vector<std::string> kPieces = {"a", "\"", "\\", "/", "\n", "\t", "\x01", "\x1F",
                                                     "\x7F", "\xC3\xA9", "\xF0\x9F\x98\x80", " ", "z9"};
    std::string s;
    for (uint64_t i = pick(8); i > 0; --i) s += kPieces[pick(kPieces.size())];
    return s;
  };
  // A value from -1000 to 1000 in steps of a thousandth, scaled by a power of two from -40 to 39,
  // so it stays finite while its size varies widely. One in ten is replaced by negative zero.
  auto f32 = [&]() {
    const float v = std::ldexp(static_cast<float>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 1e3f,
                               static_cast<int>(pick(80)) - 40);
    return pick(10) == 0 ? -0.0f : v;
  };
  // Random bits read as a double reach very large and very small values alike. Infinities and NaN
  // are drawn again.
  auto f64 = [&]() {
    double v;
    do {
      uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
    } while (!std::isfinite(v));
    return v;
  };
  // Seconds run from one billion before 1970 to almost four billion after it. About one time in
  // four also has a fraction of up to nine digits.
  auto when = [&]() { return DateTime::from_unix(static_cast<int64_t>(pick(5'000'000'000)) - 1'000'000'000,
                                                 static_cast<uint32_t>(pick(4) == 0 ? pick(1'000'000'000) : 0))
                          .value(); };
  auto opt_u64 = [&]() { return pick(2) ? std::optional<uint64_t>(rng()) : std::nullopt; };
  // The text may be present and empty, which must not come back as absent.
  auto opt_text = [&]() { return pick(2) ? std::optional<std::string>(text()) : std::nullopt; };
  MemoryRecord r;
  r.ns = text();
  r.key = text();
  r.payload = text();
  for (uint64_t i = pick(6); i > 0; --i) {
    FV v;
    // Eleven outcomes for ten cases: the last leaves the value as constructed, which is null.
    switch (pick(11)) {
      case 0: v = FV::string(text()); break;
      case 1: v = FV::integer(static_cast<int64_t>(rng())); break;
      case 2: v = FV::floating(f64()); break;
      case 3: v = FV::boolean(pick(2)); break;
      case 4: v = FV::date_time(when()); break;
      case 5: v = FV::list_string({text(), text()}); break;
      case 6: v = FV::list_int({static_cast<int64_t>(rng()), -1}); break;
      case 7: v = FV::list_float({f64(), -0.0, 1.0}); break;
      case 8: v = FV::list_bool({true, pick(2) == 1}); break;
      case 9: v = FV::list_date_time({when(), when()}); break;
      default: break;  // Null
    }
    // A name drawn twice replaces the earlier value, so the map may hold fewer fields than were
    // drawn.
    r.metadata[text()] = std::move(v);
  }
  if (pick(2)) {
    r.vector.emplace();
    for (uint64_t i = pick(20); i > 0; --i) r.vector->push_back(f32());
  }
  if (pick(2)) {
    r.sparse_vector.emplace();
    for (uint64_t i = pick(5); i > 0; --i) (*r.sparse_vector)[static_cast<uint32_t>(rng())] = f32();
  }
  // Times and versions use all 64 bits and need not make sense together. The line reader does not
  // compare them; the interval check belongs to into_import_record.
  r.created_at_ms = rng();
  r.updated_at_ms = rng();
  r.version = rng();
  r.expires_at_ms = opt_u64();
  r.superseded_by = opt_text();
  r.superseded_at_ms = opt_u64();
  r.valid_at_ms = rng();
  r.invalid_at_ms = opt_u64();
  r.confidence_class = pick(2) ? ConfidenceClass::kDerived : ConfidenceClass::kAsserted;
  r.confidence = f32();
  r.last_validated_at_ms = opt_u64();
  for (uint64_t i = pick(3); i > 0; --i) r.derived_from.push_back(text());
  r.quarantined_at_ms = opt_u64();
  r.quarantine_reason = opt_text();
  r.quarantined_by = opt_text();
  r.quarantine_review_due_ms = opt_u64();
  return r;
}

TEST(ExportLineRoundTrip, EveryWrittenLineReadsBackAndRewritesTheSameBytes) {
  // The fixed seed lets a failing record come up again on the next run.
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 2000; ++i) {
    const MemoryRecord r = random_record(rng);
    const MemoryExportLine want = MemoryExportLine::from_record(r);
    std::string text;
    want.append_json(&text);
    // A line feed ends a line in an export file, so one inside a text has to be written as an
    // escape.
    ASSERT_EQ(text.find('\n'), std::string::npos) << text;
    auto got = MemoryExportLine::read_json_line(text);
    ASSERT_TRUE(got.ok()) << got.error().message() << "\n" << text;
    EXPECT_EQ(*got, want) << text;
    std::string again;
    got->append_json(&again);
    // Zero and negative zero compare equal as floats, so the comparison above cannot see a lost
    // sign in the vector. The rewritten bytes can.
    EXPECT_EQ(again, text);
  }
}

// Null is a success without a value, unlike a refusal, and {} is a success with an empty vector. A
// repeated index keeps its later value, 2 for index 7, whereas a repeated schema_version in a line
// is refused. Indexes reach 4294967295.
TEST(SparseVectorText, ReadsAsTheStoredFormAlwaysDid) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<SparseVector> want;
  } cases[] = {
      {"null", true, std::nullopt},
      {" {} ", true, SparseVector{}},
      {R"({"7": 1.5, "2": 3, "7": 2})", true, SparseVector{{2, 3.0f}, {7, 2.0f}}},
      {R"({"0": -0.5, "4294967295": 1e-3})", true, SparseVector{{0, -0.5f}, {4294967295u, 1e-3f}}},
      {R"({"x": 1})", false, std::nullopt},
      {R"({"1": "2"})", false, std::nullopt},
      {R"({"1": {"2": 3}})", false, std::nullopt},
      {"{", false, std::nullopt},
      {"[1]", false, std::nullopt},
      {"{} {}", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_sparse_vector_json(c.text);
    // Has to stop the test on a mismatch, since the value is read next.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

// A version 2 line holding every field, times 1000..1009.
MemoryExportLine full_v2_line() {
  // The time fields all differ, so a value copied into the wrong field shows up. The line must
  // convert as it stands, or the rows that edit it would fail for a reason other than their own.
  MemoryExportLine l;
  l.schema_version = 2;
  l.ns = "ns";
  l.key = "k";
  l.payload = "p";
  l.metadata = {{"color", FV::string("red")}};
  l.vector = std::vector<float>{1.0f, 2.0f};
  l.sparse_vector = SparseVector{{3, 0.5f}};
  l.created_at_ms = 1000;
  l.updated_at_ms = 1001;
  l.version = 4;
  l.expires_at_ms = 9000;
  l.superseded_by = "k2";
  // Kept apart from invalid_at_ms, 1004, so the version 1 rows can tell which of the two ended the
  // record's validity.
  l.superseded_at_ms = 1003;
  l.valid_at_ms = 1002;
  l.invalid_at_ms = 1004;
  // A derived record needs at least one parent: the row that clears derived_from expects a
  // refusal.
  l.confidence_class = ConfidenceClass::kDerived;
  l.confidence = 0.5f;
  l.last_validated_at_ms = 1005;
  l.derived_from = {"parent"};
  l.quarantined_at_ms = 1006;
  l.quarantine_reason = "why";
  l.quarantined_by = "who";
  l.quarantine_review_due_ms = 1007;
  return l;
}

// Covers both the fields carried over and the order of the steps: defaults are filled in before
// the checks run.
TEST(IntoImportRecord, ConvertsOrRefusesEachLine) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the rows cannot capture anything.
    void (*edit)(MemoryExportLine&);
    // Looked for within the message, so a row may give just the part it cares about.
    std::string error;  // empty: converts
    // Null in the rows that expect a refusal; a row that converts must supply one, as it is called
    // without a test.
    void (*check)(const MemoryRecord&);
  } cases[] = {
      {"v2 keeps every field", [](MemoryExportLine&) {}, "",
       [](const MemoryRecord& r) {
         // The line holds no node id, so it has to come from the namespace and key.
         EXPECT_EQ(r.node_id, record_node_id("ns", "k"));
         EXPECT_EQ(r.valid_at_ms, 1002u);
         EXPECT_EQ(r.invalid_at_ms, 1004u);
         EXPECT_EQ(r.confidence_class, ConfidenceClass::kDerived);
         EXPECT_EQ(r.confidence, 0.5f);
         EXPECT_EQ(r.derived_from, std::vector<std::string>{"parent"});
         EXPECT_EQ(r.last_validated_at_ms, 1005u);
         EXPECT_EQ(r.quarantined_at_ms, 1006u);
         EXPECT_EQ(r.quarantine_reason, "why");
         EXPECT_EQ(r.quarantined_by, "who");
         EXPECT_EQ(r.quarantine_review_due_ms, 1007u);
         EXPECT_EQ(r.version, 4u);
         EXPECT_EQ(r.created_at_ms, 1000u);
         EXPECT_EQ(r.updated_at_ms, 1001u);
         EXPECT_EQ(r.expires_at_ms, 9000u);
         EXPECT_EQ(r.superseded_by, "k2");
         EXPECT_EQ(r.superseded_at_ms, 1003u);
         EXPECT_EQ(r.sparse_vector, (SparseVector{{3, 0.5f}}));
         EXPECT_EQ(r.metadata.size(), 1u);
       }},
      {"schema 0", [](MemoryExportLine& l) { l.schema_version = 0; },
       "Validation error on schema_version: unsupported memory export schema_version 0; supported: 1..=2", nullptr},
      {"schema 3", [](MemoryExportLine& l) { l.schema_version = 3; },
       "Validation error on schema_version: unsupported memory export schema_version 3; supported: 1..=2", nullptr},
      {"valid_at 0 is created_at", [](MemoryExportLine& l) { l.valid_at_ms = 0; }, "",
       [](const MemoryRecord& r) { EXPECT_EQ(r.valid_at_ms, 1000u); }},
      {"invalid_at below valid_at",
       [](MemoryExportLine& l) {
         // Zero is replaced by created_at_ms before the interval is checked, so the refusal speaks
         // of 1000, not 0.
         l.valid_at_ms = 0;
         l.invalid_at_ms = 999;
       },
       "Validation error on invalid_at_ms: valid_at_ms (1000) must be <= invalid_at_ms (999)", nullptr},
      {"invalid_at equal to valid_at", [](MemoryExportLine& l) { l.invalid_at_ms = 1002; }, "",
       [](const MemoryRecord& r) { EXPECT_EQ(r.invalid_at_ms, 1002u); }},
      {"v2 derived without parents", [](MemoryExportLine& l) { l.derived_from.clear(); },
       "Validation error on", nullptr},
      {"v2 confidence out of range", [](MemoryExportLine& l) { l.confidence = 1.5f; },
       "confidence must be a finite number in [0,1]", nullptr},
      {"v1 takes the defaults", [](MemoryExportLine& l) { l.schema_version = 1; }, "",
       [](const MemoryRecord& r) {
         // The line still carries kDerived, 0.5 and a parent. For version 1 they are dropped, not
         // carried over.
         EXPECT_EQ(r.confidence_class, ConfidenceClass::kAsserted);
         EXPECT_EQ(r.confidence, 1.0f);
         EXPECT_TRUE(r.derived_from.empty());
         EXPECT_FALSE(r.last_validated_at_ms || r.quarantined_at_ms || r.quarantine_reason ||
                      r.quarantined_by || r.quarantine_review_due_ms);
         EXPECT_EQ(r.invalid_at_ms, 1003u);  // superseded_at_ms: it names a successor
         EXPECT_EQ(r.superseded_by, "k2");
       }},
      {"v1 without successor has no end",
       [](MemoryExportLine& l) {
         // With no successor named, neither superseded_at_ms, 1003, nor the line's own
         // invalid_at_ms, 1004, becomes the end.
         l.schema_version = 1;
         l.superseded_by.reset();
       },
       "", [](const MemoryRecord& r) { EXPECT_FALSE(r.invalid_at_ms); }},
      {"v1 ignores a bad confidence",
       [](MemoryExportLine& l) {
         // Version 2 would refuse a NaN confidence or a derived record without parents. For
         // version 1 the defaults take their place before the check.
         l.schema_version = 1;
         l.confidence = kNaN;
         l.derived_from.clear();
       },
       "", [](const MemoryRecord& r) { EXPECT_EQ(r.confidence, 1.0f); }},
      {"v1 superseded before valid",
       [](MemoryExportLine& l) {
         // The 5 becomes invalid_at_ms because a successor is named, and only then is it compared
         // with valid_at_ms, which version 1 lines keep.
         l.schema_version = 1;
         l.superseded_at_ms = 5;
       },
       "valid_at_ms (1002) must be <= invalid_at_ms (5)", nullptr},
  };
  for (const Case& c : cases) {
    // Built anew for each row, since the edit changes it and the conversion takes it over.
    MemoryExportLine line = full_v2_line();
    c.edit(line);
    auto got = std::move(line).into_import_record();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      c.check(*got);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().kind(), ZolvaErrorKind::kValidation) << c.name;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos)
          << c.name << ": " << got.error().message();
    }
  }
}

}  // namespace
}  // namespace zv::export_line_test
