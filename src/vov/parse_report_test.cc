/*
 * Checks the report of a failed parse from hand-made errors, without running the parser. A table
 * pairs a text and an error offset with the expected position, line, column and message, and a
 * second test follows one report into the ZolvaError that callers receive.
 */
#include "src/vov/parse_report.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace zv::vov {
namespace {

using namespace std::string_literals;

// An error whose input starts `at` bytes into the text.
ParseError at(std::string_view text, size_t at, ParseCode code, bool fatal = false) {
  // The input has to be a suffix of the text, because the report derives the position from its
  // length. An offset equal to the text's size gives an empty input, the error at the end; a
  // larger one would make substr throw.
  return fatal ? ParseError::failure(text.substr(at), code) : ParseError::error(text.substr(at), code);
}

TEST(VovParseReport, PositionLineColumnAndMessage) {
  // The text is an owning string, since one case has a NUL in its middle and needs the s literal
  // to keep the bytes after it.
  struct Case {
    std::string text;
    size_t at;
    ParseCode code;
    bool fatal;
    ParseReport want;
  } cases[] = {
      {"MATCH", 5, ParseCode::kTag, false, {5, 1, 5, R"(Parsing Error: Error { input: "", code: Tag })"}},
      {"select * from Person", 0, ParseCode::kTag, false,
       {0, 1, 1, R"(Parsing Error: Error { input: "select * from Person", code: Tag })"}},
      {"ab", 1, ParseCode::kChar, false, {1, 1, 1, R"(Parsing Error: Error { input: "b", code: Char })"}},
      {"0123456789", 7, ParseCode::kDigit, false, {7, 1, 7, R"(Parsing Error: Error { input: "789", code: Digit })"}},
      {"A\nBC", 3, ParseCode::kTag, false, {3, 2, 1, R"(Parsing Error: Error { input: "C", code: Tag })"}},
      {"A\nBC", 2, ParseCode::kTag, false, {2, 2, 1, R"(Parsing Error: Error { input: "BC", code: Tag })"}},
      {"A\nBCD", 4, ParseCode::kTag, false, {4, 2, 2, R"(Parsing Error: Error { input: "D", code: Tag })"}},
      // Carriage returns are no line ends, but count as bytes of the line.
      {"A\r\nB\rCD", 6, ParseCode::kMapRes, false,
       {6, 2, 3, R"(Parsing Error: Error { input: "D", code: MapRes })"}},
      {"\n\nx", 2, ParseCode::kNot, false, {2, 3, 1, R"(Parsing Error: Error { input: "x", code: Not })"}},
      {"MATCH Person WHERE age = e5", 13, ParseCode::kEof, false,
       {13, 1, 13, R"(Parsing Error: Error { input: "WHERE age = e5", code: Eof })"}},
      {"x = 1e", 4, ParseCode::kFloat, true, {4, 1, 4, R"(Parsing Failure: Error { input: "1e", code: Float })"}},
      {"MATCH P AS OF 5 AS OF 6", 16, ParseCode::kVerify, true, {16, 1, 16, std::string(kAsOfTwiceMessage)}},
      // Only a fatal Verify at the five bytes "AS OF" is the AS OF message.
      {"MATCH P AS OF 5", 8, ParseCode::kVerify, false,
       {8, 1, 8, R"(Parsing Error: Error { input: "AS OF 5", code: Verify })"}},
      {"MATCH P AS OF 5", 8, ParseCode::kTag, true,
       {8, 1, 8, R"(Parsing Failure: Error { input: "AS OF 5", code: Tag })"}},
      {"MATCH P AS  OF 5", 8, ParseCode::kVerify, true,
       {8, 1, 8, R"(Parsing Failure: Error { input: "AS  OF 5", code: Verify })"}},
      {"x (SELECT", 2, ParseCode::kVerify, true,
       {2, 1, 2, R"(Parsing Failure: Error { input: "(SELECT", code: Verify })"}},
      // The quoted input: the Part's escapes, \0, \u{..} and \x.. for bytes
      // outside valid UTF-8.
      {"a\"b\\c\n\r\t\x01\x7f\xc2\x85\xc3\xa9\xff\0z"s, 0, ParseCode::kTag, false,
       {0, 1, 1,
        "Parsing Error: Error { input: \"a\\\"b\\\\c\\n\\r\\t\\u{1}\\u{7f}\\u{85}\xc3\xa9\\xff\\0z\", code: Tag }"}},
  };
  for (const auto& c : cases) {
    // The error's input is a view into c.text, which outlives both calls.
    const ParseReport got = parse_report(c.text, at(c.text, c.at, c.code, c.fatal));
    EXPECT_EQ(got.pos, c.want.pos) << c.text;
    EXPECT_EQ(got.line, c.want.line) << c.text;
    EXPECT_EQ(got.col, c.want.col) << c.text;
    EXPECT_EQ(got.msg, c.want.msg) << c.text;
    // Holds for the case with the stray byte 0xff as well, because the message shows it as the
    // four characters \xff.
    EXPECT_TRUE(is_valid_utf8(got.msg)) << c.text;
  }
}

TEST(VovParseReport, BecomesTheVovParseError) {
  const std::string text = "MATCH";
  // The view is made before substr, so the error's input points into text. Calling substr on the
  // string itself would return a temporary and leave the view dangling once this statement ends.
  const ZolvaError e = parse_report_error(text, ParseError::error(std::string_view(text).substr(5), ParseCode::kTag));
  const auto* v = e.as<ZolvaError::VovParse>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->line, 1u);
  EXPECT_EQ(v->col, 5u);
  EXPECT_EQ(v->msg, R"(Parsing Error: Error { input: "", code: Tag })");
  // The full message puts line and column in front of the report's own text.
  EXPECT_EQ(e.message(), R"(VOV parse error at line 1, col 5: Parsing Error: Error { input: "", code: Tag })");
}

}  // namespace
}  // namespace zv::vov
