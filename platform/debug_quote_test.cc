#include "platform/debug_quote.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace zv {
namespace {

using namespace std::string_literals;

TEST(DebugQuote, EscapesInBothModesAndInvalidBytesOnlyWhenAsked) {
  struct Case {
    std::string in;
    std::string pass;  // kPassThrough
    std::string hex;   // kEscapeHex
  } cases[] = {
      {"", R"("")", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t"s + '\0', R"("\n\r\t\0")", R"("\n\r\t\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")"},
      // U+0085 (C1) is escaped; U+00E9, U+FFFD and a 4-byte character are kept.
      {"\xC2\x85\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80", "\"\\u{85}\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80\"",
       "\"\\u{85}\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      // A lone continuation byte, a cut sequence, an overlong form, a surrogate.
      {"a\x80z", "\"a\x80z\"", R"("a\x80z")"},
      {"\xE2\x82", "\"\xE2\x82\"", R"("\xe2\x82")"},
      {"\xC0\xAF", "\"\xC0\xAF\"", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", "\"\xED\xA0\x80\"", R"("\xed\xa0\x80")"},
      // A bad lead byte does not swallow the C1 control after it.
      {"\xE2\xC2\x85", "\"\xE2\\u{85}\"", R"("\xe2\u{85}")"},
      {"\xFF\"", "\"\xFF\\\"\"", R"("\xff\"")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.pass) << c.hex;
    EXPECT_EQ(debug_quote(c.in, InvalidUtf8::kPassThrough), c.pass) << c.hex;
    const std::string hex = debug_quote(c.in, InvalidUtf8::kEscapeHex);
    EXPECT_EQ(hex, c.hex);
    EXPECT_TRUE(is_valid_utf8(hex)) << c.hex;
  }
}

TEST(DebugQuote, HexModeIsValidUtf8ForEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_TRUE(is_valid_utf8(debug_quote(all, InvalidUtf8::kEscapeHex)));
  EXPECT_FALSE(is_valid_utf8(debug_quote(all)));
}

}  // namespace
}  // namespace zv
