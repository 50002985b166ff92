/*
 * Feeds JSON text to MemoryInput::read_json_list and checks what comes back, down to the exact
 * message and position of a refusal. The helpers put together small documents from raw JSON
 * pieces, so a piece may be broken on purpose. The result then goes one of two ways: outcome()
 * cuts it down to "ok" or a message for the tables of cases, while the other tests compare the
 * records themselves with values built by hand. A record may come as an object or as a positional
 * array, and both forms are held to the same expected values.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/record/memory_input.h"
#include "src/record/testing/json_outcome.h"

namespace zv::import_reader_test {
namespace {

using FV = FieldValue;

// One record object with the four required members and `extra` members
// after them.
std::string rec(const std::string& extra = "") {
  // `extra` is pasted in unchecked, which lets a case pass bad JSON such as `"extra":[1,}`. The
  // comma goes in only when there is something after it; otherwise the plain record would itself
  // fail with "trailing comma".
  return R"({"namespace":"n","key":"k","payload":"p","metadata":{})" +
         (extra.empty() ? std::string() : "," + extra) + "}";
}
std::string doc(const std::string& record) { return "[" + record + "]"; }
// A record whose metadata holds the one entry "m".
std::string meta(const std::string& value) {
  // The value is raw text too, and the closing braces end the metadata and then the record:
  // meta("3") ends in `"metadata":{"m":3}}]`.
  return doc(R"({"namespace":"n","key":"k","payload":"p","metadata":{"m":)" + value + "}}");
}

// The object that rec() should read as. Fields not set here keep the defaults of MemoryInput, so
// comparing with it also checks that absent members leave those defaults alone.
MemoryInput base_input() {
  MemoryInput in;
  in.ns = "n";
  in.key = "k";
  in.payload = "p";
  return in;
}

// Fields are in UTC: 14:00:00+02:00 is expected to equal at(2024, 5, 1, 12, 0, 0). The date must
// exist, because the value is taken without looking for an error.
DateTime at(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return DateTime::from_civil(y, mo, d, h, mi, s, 0).value();
}

// "ok" says only that the text was accepted; the records are dropped. Any refusal must also carry
// a position, checked here once for all the tables. That check is an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::string outcome(const std::string& text) {
  auto r = MemoryInput::read_json_list(text);
  if (r.ok()) return "ok";
  const testing::JsonFailure f = testing::json_failure(r.error());
  EXPECT_TRUE(f.has_position) << text;
  return f.message;
}

// The wording is compared whole, so changing a message in the reader means changing its row here.
// Some rows also fix which error wins: with namespace and key both missing, namespace is the one
// named, and an unknown member is skipped but its value must still be well-formed JSON.
TEST(ImportRecordReader, RefusalsCarryTheExactText) {
  // Both the object form and the bare string form of an unknown variant end in this list, so its
  // order and punctuation count.
  const std::string kElevenNames =
      "one of `String`, `Int`, `Float`, `Bool`, `DateTime`, `ListString`, `ListInt`, `ListFloat`, "
      "`ListBool`, `ListDateTime`, `Null`";
  // The positional rows fix where a short array is refused: four elements report length 4, five
  // and six both report length 6, and seven are enough. A thirteenth element is "trailing
  // characters", not a length error. Among the integer rows, a fraction or exponent makes a number
  // a float even when its value is whole, so 1e2 is refused for ttl_ms as `100.0`.
  struct Case {
    const char* name;
    // A std::string and not a char pointer, since most rows are put together by doc, rec and meta.
    std::string text;
    std::string want;  // "ok" or the message without position
  } cases[] = {
      // Document shape.
      {"empty array", "[]", "ok"},
      {"array in whitespace", " \n\t[ \r\n ] \n", "ok"},
      {"object document", "{}", "invalid type: map, expected a sequence"},
      {"empty text", "", "EOF while parsing a value"},
      {"text after the array", "[] x", "trailing characters"},
      {"number element", "[5]", "invalid type: integer `5`, expected struct MemoryInput"},
      // Object form.
      {"missing metadata", doc(R"({"namespace":"n","key":"k","payload":"p"})"), "missing field `metadata`"},
      {"missing namespace and key", doc(R"({"payload":"p","metadata":{}})"), "missing field `namespace`"},
      {"duplicate namespace", doc(R"({"namespace":"n","namespace":"n","key":"k","payload":"p","metadata":{}})"),
       "duplicate field `namespace`"},
      {"unknown member with nested array", doc(rec(R"("extra":[1,[2,{"a":null,"b":[]}],"x"])")), "ok"},
      {"unknown member with bad JSON", doc(rec(R"("extra":[1,})")), "expected value"},
      {"member in other case", doc(R"({"namespace":"n","key":"k","payload":"p","Metadata":{}})"),
       "missing field `metadata`"},
      // Positional form.
      {"positional 4", R"([["n","k","p",{}]])",
       "invalid length 4, expected struct MemoryInput with 12 elements"},
      {"positional 5", R"([["n","k","p",{},null]])",
       "invalid length 6, expected struct MemoryInput with 12 elements"},
      {"positional 6", R"([["n","k","p",{},null,null]])",
       "invalid length 6, expected struct MemoryInput with 12 elements"},
      {"positional 7", R"([["n","k","p",{},null,null,null]])", "ok"},
      {"positional 13", R"([["n","k","p",{},null,null,null,null,null,null,null,false,1]])",
       "trailing characters"},
      {"positional trailing comma", R"([["n","k","p",{},null,null,null,]])", "trailing comma"},
      // Integers.
      {"ttl 1.0", doc(rec(R"("ttl_ms":1.0)")), "invalid type: floating point `1.0`, expected u64"},
      {"ttl 1e2", doc(rec(R"("ttl_ms":1e2)")), "invalid type: floating point `100.0`, expected u64"},
      {"ttl -1", doc(rec(R"("ttl_ms":-1)")), "invalid value: integer `-1`, expected u64"},
      {"ttl -0", doc(rec(R"("ttl_ms":-0)")), "invalid type: floating point `-0.0`, expected u64"},
      {"ttl string", doc(rec(R"("ttl_ms":"5")")), "invalid type: string \"5\", expected u64"},
      {"number too large", doc(rec(R"("vector":[1e400])")), "number out of range"},
      {"integer too large for i64", meta(R"({"Int":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      // Sparse vectors.
      {"sparse name x", doc(rec(R"("sparse_vector":{"x":1})")),
       "invalid value: expected key to be a number in quotes"},
      {"sparse name 07", doc(rec(R"("sparse_vector":{"07":1})")), "invalid number"},
      {"sparse name -1", doc(rec(R"("sparse_vector":{"-1":1})")), "invalid value: integer `-1`, expected u32"},
      {"sparse name 1.5", doc(rec(R"("sparse_vector":{"1.5":1})")),
       "invalid type: floating point `1.5`, expected u32"},
      {"sparse name 2^32", doc(rec(R"("sparse_vector":{"4294967296":1})")),
       "invalid value: integer `4294967296`, expected u32"},
      {"sparse name 7x", doc(rec(R"("sparse_vector":{"7x":1})")), "expected `\"`"},
      {"sparse list", doc(rec(R"("sparse_vector":[1])")), "invalid type: sequence, expected a map"},
      // Tagged values.
      {"Int 3.5", meta(R"({"Int":3.5})"), "invalid type: floating point `3.5`, expected i64"},
      {"bare 3", meta("3"), "expected value"},
      {"bare Int", meta(R"("Int")"), "invalid type: unit variant, expected newtype variant"},
      {"two members", meta(R"({"Int":1,"Float":2})"), "expected value"},
      {"empty object", meta("{}"), "expected value"},
      {"member name not a string", meta(R"({5:1})"), "key must be a string"},
      {"unknown variant", meta(R"({"Integer":1})"), "unknown variant `Integer`, expected " + kElevenNames},
      {"unknown bare variant", meta(R"("Nil")"), "unknown variant `Nil`, expected " + kElevenNames},
      {"Null with content", meta(R"({"Null":1})"), "invalid type: integer `1`, expected unit"},
      {"Float null", meta(R"({"Float":null})"), "invalid type: null, expected f64"},
      {"ListBool element", meta(R"({"ListBool":[true,1]})"), "invalid type: integer `1`, expected a boolean"},
      {"metadata null", doc(R"({"namespace":"n","key":"k","payload":"p","metadata":null})"),
       "invalid type: null, expected a map"},
      // Strings.
      {"key byte 0xFF", doc("{\"namespace\":\"n\",\"key\":\"a\xFF\",\"payload\":\"p\",\"metadata\":{}}"),
       "invalid unicode code point"},
      {"cut UTF-8", doc("{\"namespace\":\"n\",\"key\":\"a\xC3\",\"payload\":\"p\",\"metadata\":{}}"),
       "invalid unicode code point"},
      {"namespace number", doc(R"({"namespace":5})"), "invalid type: integer `5`, expected a string"},
      // Date-times.
      {"DateTime number", meta(R"({"DateTime":5})"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"month 13", meta(R"({"DateTime":"2024-13-01T00:00:00Z"})"), "input is out of range"},
      {"February 30", meta(R"({"DateTime":"2024-02-30T00:00:00Z"})"), "input is out of range"},
      {"cut time", meta(R"({"DateTime":"2024-05-01T12:00"})"), "premature end of input"},
      {"bad separator", meta(R"({"DateTime":"2024-05-01X12:00:00Z"})"), "input contains invalid characters"},
      {"text after offset", meta(R"({"DateTime":"2024-05-01T12:00:00Zjunk"})"), "trailing input"},
      // Confidence classes and booleans.
      {"class lower case", doc(rec(R"("confidence_class":"asserted")")),
       "unknown variant `asserted`, expected `Asserted` or `Derived`"},
      {"class number", doc(rec(R"("confidence_class":1)")), "expected value"},
      {"class object with content", doc(rec(R"("confidence_class":{"Derived":1})")),
       "invalid type: integer `1`, expected unit"},
      {"quarantine null", doc(rec(R"("quarantine":null)")), "invalid type: null, expected a boolean"},
      // The JSON syntax messages.
      {"eof in list", "[", "EOF while parsing a list"},
      {"eof in object", "[{\"namespace\":\"n\"", "EOF while parsing an object"},
      {"eof in string", "[{\"namespace\":\"n", "EOF while parsing a string"},
      {"eof after comma", "[{\"namespace\":\"n\",", "EOF while parsing a value"},
      {"missing colon", R"([{"namespace" "n"}])", "expected `:`"},
      {"missing list comma", "[" + rec() + " " + rec() + "]", "expected `,` or `]`"},
      {"missing object comma", R"([{"namespace":"n" "key":"k"}])", "expected `,` or `}`"},
      {"misspelt true", doc(rec(R"("quarantine":tru})")), "expected ident"},
      {"misspelt null", doc(rec(R"("ttl_ms":nul)")), "expected ident"},
      {"invalid escape", doc(R"({"namespace":"\q"})"), "invalid escape"},
      {"bad hex escape", doc(R"({"namespace":"\u00G0"})"), "invalid escape"},
      {"invalid number", doc(rec(R"("vector":[01])")), "invalid number"},
      {"bare minus", doc(rec(R"("vector":[-])")), "invalid number"},
      {"empty fraction", doc(rec(R"("vector":[1.])")), "invalid number"},
      {"control character", doc("{\"namespace\":\"a\tb\"}"),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"key not a string", R"([{5:1}])", "key must be a string"},
      {"lone trailing surrogate", doc(R"({"namespace":"\uDC00"})"), "lone leading surrogate in hex escape"},
      {"surrogate pair broken", doc(R"({"namespace":"\uD800\u0041"})"), "lone leading surrogate in hex escape"},
      {"surrogate without pair", doc(R"({"namespace":"\uD800x"})"), "unexpected end of hex escape"},
      {"cut hex escape", "[{\"namespace\":\"\\u00", "EOF while parsing a string"},
      {"trailing comma in object", doc(R"({"namespace":"n",})"), "trailing comma"},
      {"trailing comma in list", doc(rec(R"("vector":[1,])")), "trailing comma"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all failing rows, each with its
  // name and input.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.name << ": " << c.text;
}

TEST(ImportRecordReader, ReadsEveryFieldForm) {
  // Reads a document that must hold exactly one record. On failure it records the error and hands
  // back a default MemoryInput, so the caller's comparison can still run without touching a result
  // that is not there.
  const auto read_one = [](const std::string& text) {
    auto r = MemoryInput::read_json_list(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
    EXPECT_EQ(r.ok() ? r->size() : 0u, 1u) << text;
    return r.ok() && r->size() == 1 ? (*r)[0] : MemoryInput{};
  };

  EXPECT_EQ(read_one(doc(rec())), base_input());

  MemoryInput full = base_input();
  // The entries "d" to "g" are four spellings of one instant: an offset of two hours, a space as
  // separator, a lower-case "t" with "utc", and "UTC". "b" and "c" are the bare and the object
  // form of Null. The text gives "m" twice and the later value wins, unlike a repeated namespace,
  // which is refused.
  full.metadata = {{"a", FV::integer(3)},
                   {"b", FV::null()},
                   {"c", FV::null()},
                   {"d", FV::date_time(at(2024, 5, 1, 12, 0, 0))},
                   {"e", FV::date_time(at(2024, 5, 1, 12, 0, 0))},
                   {"f", FV::date_time(at(2024, 5, 1, 12, 0, 0))},
                   {"g", FV::date_time(at(2024, 5, 1, 12, 0, 0))},
                   {"h", FV::list_bool({true, false})},
                   {"i", FV::floating(2)},
                   {"m", FV::string("later")}};
  // The text has 1e300, which fits a double but not a float, so narrowing it gives infinity. A
  // number beyond the double range, such as 1e400, is refused instead.
  full.vector = std::vector<float>{1.0f, 2.5f, std::numeric_limits<float>::infinity()};
  // The text lists 42 before 7 and gives 7 twice, with 1 and then 2: the later weight wins and the
  // order of the names does not matter.
  full.sparse_vector = SparseVector{{7, 2.0f}, {42, 0.5f}};
  // The largest u64, 2^64 - 1, which would lose its last digits if it passed through a double.
  full.ttl_ms = 18446744073709551615ull;
  full.valid_at_ms = 0;
  // Written as `{"Derived":null}` in the text: a class may be an object whose content is null, but
  // any other content is refused.
  full.confidence_class = ConfidenceClass::kDerived;
  // An integer in the text is accepted for a float field, and reading sets no upper limit of 1.
  full.confidence = 3.0f;
  full.derived_from = std::vector<std::string>{"x", "y\n"};
  full.quarantine = true;
  // `metadata_not` comes first to show that member names are matched whole: a name that merely
  // begins like a known one is skipped along with its value.
  const std::string full_text =
      R"([{"namespace":"n","key":"k","payload":"p","metadata_not":1,)"
      R"("metadata":{"m":{"String":"first"},"a":{"Int":3},"b":"Null",)"
      R"("c":{"Null":null},"d":{"DateTime":"2024-05-01T14:00:00+02:00"},)"
      R"("e":{"DateTime":"2024-05-01 12:00:00Z"},"f":{"DateTime":"2024-05-01t12:00:00utc"},)"
      R"("g":{"DateTime":"2024-05-01T12:00:00UTC"},"h":{"ListBool":[true,false]},"i":{"Float":2},)"
      R"("m":{"String":"later"}},)"
      R"("vector":[1,2.5,1e300],"sparse_vector":{"42":0.5,"7":1,"7":2},)"
      R"("ttl_ms":18446744073709551615,"valid_at_ms":0,"confidence_class":{"Derived":null},)"
      R"("confidence":3,"derived_from":["x","y\n"],"quarantine":true}])";
  EXPECT_EQ(read_one(full_text), full);

  // Nulls give none; the positional form with the optional tail left out.
  EXPECT_EQ(read_one(doc(rec(R"("vector":null,"ttl_ms":null,"confidence_class":null,"confidence":null)"))),
            base_input());
  EXPECT_EQ(read_one(R"([["n","k","p",{},null,null,null]])"), base_input());
  // All twelve places are filled here: ttl_ms is the seventh and quarantine the twelfth, and the
  // nulls between leave their fields at the defaults. A shift by one place in the reader would
  // show up in this comparison.
  MemoryInput positional = base_input();
  positional.ttl_ms = 5;
  positional.quarantine = true;
  EXPECT_EQ(read_one(R"([["n","k","p",{},null,null,5,null,null,null,null,true]])"), positional);

  // Escapes decode, surrogate pairs included; other text stays as it is.
  MemoryInput escaped = base_input();
  escaped.payload = "q\"b\\s/\b\f\n\r\t\x01 \xF0\x9F\x98\x80 caf\xC3\xA9";
  EXPECT_EQ(read_one(doc(R"({"namespace":"n","key":"k","metadata":{},)"
                         R"("payload":"q\"b\\s\/\b\f\n\r\t\u0001 \ud83d\ude00 caf\u00e9"})")),
            escaped);
}

// Among the floats, 9007199254740993 is 2^53 + 1, halfway between two doubles, so it tests the
// rounding of ties. 1e-400 is too small for a double and must still be accepted, whereas 1e400 is
// an error.
TEST(ImportRecordReader, NumbersReadAsTheirNearestValue) {
  // Floats: the correctly rounded double, on the fast path and off it.
  for (const char* text : {"0", "-0", "0.0", "1.5", "-2.25e-3", "0.000123", "123456789012345678",
                           "9007199254740993", "0.1e23", "1e22", "1e23", "4.9e-324", "2.2250738585072014e-308",
                           "1e-400", "0.12345678901234567890123", "123456789012345678901234567890",
                           "1.7976931348623157e308", "-1E+2", "3.4028235e38"}) {
    auto r = MemoryInput::read_json_list(meta(std::string(R"({"Float":)") + text + "}"));
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    // Null when the entry holds another kind, so this also checks that integer text such as "0"
    // under the Float tag is kept as a float. The assertion has to come before the bytes are
    // compared.
    const double* got = (*r)[0].metadata.at("m").if_float();
    ASSERT_NE(got, nullptr) << text;
    const double want = std::strtod(text, nullptr);
    // Comparing bytes tells -0 from 0, which == would call equal, and allows no rounding
    // difference at all.
    EXPECT_EQ(std::memcmp(got, &want, sizeof want), 0) << text << ": " << *got << " vs " << want;
  }
  // Integers at the ends of their ranges; beyond them a number is a float.
  struct Case {
    // -9223372036854775809 is one below the i64 minimum and is therefore reported as a float.
    // 18446744073709551615 still fits u64, so it is reported as an integer that i64 cannot hold;
    // one more and it too becomes a float.
    std::string value;
    std::string want;
  } cases[] = {
      {R"({"ListInt":[-9223372036854775808,9223372036854775807]})", "ok"},
      {R"({"Int":-9223372036854775809})", "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {R"({"Int":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"Int":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {R"({"Int":00})", "invalid number"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(meta(c.value)), c.want) << c.value;
  // The table showed only that these two limits are accepted; here they are read again to check
  // that both values survive exactly.
  auto ints = MemoryInput::read_json_list(meta(R"({"ListInt":[-9223372036854775808,9223372036854775807]})"));
  ASSERT_TRUE(ints.ok());
  EXPECT_EQ(*(*ints)[0].metadata.at("m").if_list_int(),
            (std::vector<int64_t>{INT64_MIN, INT64_MAX}));
}

TEST(ImportRecordReader, MixedFormsKeepTheirOrder) {
  // The array form sits between two object forms, so a reader that carried state from one record
  // to the next would show it. The last object puts its namespace at the end, since members may
  // come in any order.
  auto r = MemoryInput::read_json_list(
      R"([{"namespace":"a","key":"1","payload":"","metadata":{}},["b","2","",{},[0.5],null,7],)"
      R"({"key":"3","payload":"","metadata":{},"namespace":"c"}])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].ns, "a");
  EXPECT_EQ((*r)[1].ns, "b");
  EXPECT_EQ((*r)[1].vector, std::vector<float>{0.5f});
  EXPECT_EQ((*r)[1].ttl_ms, 7u);
  EXPECT_EQ((*r)[2].ns, "c");
}

TEST(ImportRecordReader, PositionCountsLinesAndBytes) {
  struct Case {
    std::string text;
    uint64_t line, column;
  } cases[] = {
      {"", 1, 0},
      {"[", 1, 1},
      {"[] x", 1, 4},
      {"[\n{\"namespace\": 5}]", 2, 15},
      {"[\n\n  x", 3, 3},
  };
  for (const Case& c : cases) {
    auto r = MemoryInput::read_json_list(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    const testing::JsonFailure f = testing::json_failure(r.error());
    EXPECT_EQ(f.line, c.line) << c.text;
    EXPECT_EQ(f.column, c.column) << c.text;
    // A substring search alone would accept column 15 where 1 is expected; the two checks above
    // hold the numbers exactly.
    EXPECT_NE(r.error().message().find(" at line " + std::to_string(c.line) + " column " +
                                       std::to_string(c.column)),
              std::string::npos)
        << r.error().message();
  }
}

TEST(ImportRecordReader, NestingStopsAtTheLimit) {
  // The outer array and the record object are two levels; the unknown
  // member adds the rest.
  const auto nested = [](int total) {
    // `total` must be at least 2, or the casts below would turn a negative count into a huge one.
    // For 127 levels this gives 125 inner arrays.
    const int inner = total - 2;
    // The brackets are balanced and the whole text is valid JSON, so depth is the only thing that
    // can be refused.
    return "[" + rec("\"deep\":" + std::string(static_cast<size_t>(inner), '[') +
                     std::string(static_cast<size_t>(inner), ']')) +
           "]";
  };
  EXPECT_EQ(outcome(nested(127)), "ok");
  EXPECT_EQ(outcome(nested(128)), "recursion limit exceeded");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_EQ(outcome(doc(rec("\"x\":" + std::string(1'000'000, '[')))), "recursion limit exceeded");
  // Objects must count towards the limit just as arrays do. These 200 are never closed, so the
  // limit has to stop the reader before it reaches the end of the text; otherwise the message
  // would be an EOF one.
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(outcome(doc(rec("\"x\":" + objects))), "recursion limit exceeded");
}

}  // namespace
}  // namespace zv::import_reader_test
