/*
 * Pins down what each lexical primitive accepts, what it leaves unread and where its errors stand.
 * Most of it is one table: every row goes through a dispatcher that calls the primitive and
 * flattens the differently typed results into one shape, which a single loop compares with the
 * expected one. Two further tests cover what a table shows poorly: a sweep over all reserved words
 * with near misses of each, and float rounding on decimals computed at run time.
 */
#include "src/vov/lexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/debug_quote.h"
#include "src/record/filter_debug.h"
#include "src/record/float_text.h"

namespace zv::vov {
namespace {

using namespace std::string_literals;

// A primitive's outcome in one comparable shape: the value rendered as text
// (strings raw, numbers in decimal, floats by their shortest round-trip
// digits, values by their debug text) and the rest, or the error with its
// byte position in the text.
struct Outcome {
  // Only one half is filled: value and rest on success, the other three on an error. The unfilled
  // half keeps these defaults, and the table's loop does not compare it.
  bool ok = false;
  std::string value;
  std::string rest;
  ParseSeverity severity = ParseSeverity::kError;
  ParseCode code = ParseCode::kTag;
  size_t at = 0;
};

template <class T, class Render>
Outcome outcome(std::string_view text, const ParseResult<T>& r, Render render) {
  Outcome o;
  if (r) {
    o.ok = true;
    o.value = render(r->value);
    o.rest = std::string(r->rest);
  } else {
    o.severity = r.error().severity;
    o.code = r.error().code;
    // An error's input runs to the end of the text, so the difference of the sizes is its offset:
    // for two blanks and SEL, 5 - 3 = 2. A primitive that reported anything but a suffix would get
    // a meaningless position here.
    o.at = text.size() - r.error().input.size();
  }
  return o;
}

// A token has no value to render, so value stays empty and the table's token rows expect an empty
// string.
Outcome token_outcome(std::string_view text, const TokenResult& r) {
  Outcome o;
  if (r) {
    o.ok = true;
    o.rest = std::string(*r);
  } else {
    o.severity = r.error().severity;
    o.code = r.error().code;
    o.at = text.size() - r.error().input.size();
  }
  return o;
}

std::string raw(const std::string& s) { return s; }
template <class U>
std::string decimal(U v) {
  return std::to_string(v);
}

// Names the primitive as data, so that one table can hold rows for functions with different
// signatures.
enum class Prim {
  kExact, kChar, kIdentifier, kAlias, kString, kQuoted, kU32, kTimestamp, kNodeId, kF32, kValue, kOp
};

// Calls the primitive and flattens its result. The text behind t must stay alive for the call, as
// the result views it until the rest is copied.
Outcome run(Prim p, const std::string& arg, std::string_view t) {
  switch (p) {
    case Prim::kExact: return token_outcome(t, exact_token(t, arg));
    case Prim::kChar: return token_outcome(t, char_token(t, arg[0]));
    case Prim::kIdentifier: return outcome(t, identifier(t), raw);
    case Prim::kAlias: return outcome(t, alias_name(t), raw);
    case Prim::kString: return outcome(t, string_literal(t), raw);
    case Prim::kQuoted: return outcome(t, quoted_text(t), raw);
    case Prim::kU32: return outcome(t, u32_number(t), decimal<uint32_t>);
    case Prim::kTimestamp: return outcome(t, timestamp_number(t), decimal<uint64_t>);
    case Prim::kNodeId: return outcome(t, node_id_number(t), node_id_to_string);
    case Prim::kF32: return outcome(t, f32_number(t), float_debug_f32);
    case Prim::kValue:
      return outcome(t, field_value(t), [](const FieldValue& v) { return v.debug_string(); });
    case Prim::kOp: return outcome(t, compare_op(t), [](FilterOp op) { return std::string(filter_op_name(op)); });
  }
  return {};
}

struct Case {
  Prim prim;
  std::string arg;  // the token of kExact and kChar
  std::string text;
  Outcome want;
};

// arg comes last with a default because only the token primitives read it. The error members of
// want keep their defaults, which the comparison skips on success.
Case ok(Prim p, std::string text, std::string value, std::string rest, std::string arg = "") {
  return {p, std::move(arg), std::move(text), Outcome{true, std::move(value), std::move(rest)}};
}
// at counts bytes from the start of text, blanks included: 1 for a blank followed by x.
Case err(Prim p, std::string text, ParseCode code, size_t at, std::string arg = "") {
  return {p, std::move(arg), std::move(text), Outcome{false, "", "", ParseSeverity::kError, code, at}};
}
Case fatal(Prim p, std::string text, ParseCode code, size_t at, std::string arg = "") {
  return {p, std::move(arg), std::move(text), Outcome{false, "", "", ParseSeverity::kFailure, code, at}};
}

using C = ParseCode;
using P = Prim;

TEST(VovLexer, PrimitivesGiveValueAndRestOrSeverityCodeAndPosition) {
  // The largest id accepted. The table also tries the next number up, which must give kMapRes at
  // its first digit.
  const std::string kMaxId = "340282366920938463463374607431768211455";
  // Rows hold the text, then the value and the rest, or the code and the byte position. A text
  // with a zero byte inside needs the s suffix on its literal, as a plain literal would end at
  // that byte. Where two outcomes compete, the row fixes which one wins: an overlong timestamp
  // with a fraction gives kNot at 20, and 1e as a value is fatal, not the integer 1 with e left
  // over.
  const Case cases[] = {
      // Tokens: case-sensitive, no word boundary, fixed inner spelling.
      ok(P::kExact, "SELECT x", "", "x", "SELECT"),
      err(P::kExact, "select x", C::kTag, 0, "SELECT"),
      ok(P::kExact, "SELECTX", "", "X", "SELECT"),
      ok(P::kExact, "ANDb = 2", "", "b = 2", "AND"),
      ok(P::kExact, " \t\r\nSELECT\t\r\n x", "", "x", "SELECT"),
      err(P::kExact, "  SEL", C::kTag, 2, "SELECT"),
      err(P::kExact, "", C::kTag, 0, "SELECT"),
      err(P::kExact, "\xC2\xA0SELECT", C::kTag, 0, "SELECT"),  // a no-break space is no whitespace
      ok(P::kExact, "SELECT\xC2\xA0x", "", "\xC2\xA0x", "SELECT"),
      ok(P::kExact, "RANK BY age", "", "age", "RANK BY"),
      err(P::kExact, "RANK  BY age", C::kTag, 0, "RANK BY"),
      ok(P::kExact, "NODE# 7", "", "7", "NODE#"),
      err(P::kExact, "NODE #7", C::kTag, 0, "NODE#"),
      ok(P::kExact, " --\" knows", "", "knows", std::string(kEdgeOpenToken)),
      ok(P::kExact, "\"--> NODE#2", "", "NODE#2", std::string(kEdgeCloseToken)),
      err(P::kExact, "\"-> NODE#2", C::kTag, 0, std::string(kEdgeCloseToken)),
      ok(P::kChar, " ( x", "", "x", "("),
      err(P::kChar, " x", C::kChar, 1, "("),
      err(P::kChar, "", C::kChar, 0, "("),
      // Identifiers and aliases.
      ok(P::kIdentifier, "p.name", "p.name", ""),
      ok(P::kIdentifier, "_x", "_x", ""),
      ok(P::kIdentifier, "n#1", "n#1", ""),
      ok(P::kIdentifier, "a_b2", "a_b2", ""),
      ok(P::kIdentifier, "__x.y#z9 w", "__x.y#z9", "w"),
      ok(P::kIdentifier, "  SELECT  x", "SELECT", "x"),
      ok(P::kIdentifier, "ab\xC3\xA9", "ab", "\xC3\xA9"),
      err(P::kIdentifier, "2a", C::kTag, 0),
      err(P::kIdentifier, " #a", C::kTag, 1),
      err(P::kIdentifier, ".a", C::kTag, 0),
      err(P::kIdentifier, "", C::kTag, 0),
      err(P::kAlias, "AND", C::kVerify, 0),
      err(P::kAlias, "AS x", C::kVerify, 0),
      err(P::kAlias, "  TIPO", C::kVerify, 2),
      err(P::kAlias, "LIMIT", C::kVerify, 0),
      err(P::kAlias, "WHERE a = 1", C::kVerify, 0),
      ok(P::kAlias, "ANDY", "ANDY", ""),
      ok(P::kAlias, "Select", "Select", ""),
      ok(P::kAlias, "fromage x", "fromage", "x"),
      ok(P::kAlias, "BY", "BY", ""),
      ok(P::kAlias, "ASSISTANT", "ASSISTANT", ""),
      ok(P::kAlias, "AS.x", "AS.x", ""),
      err(P::kAlias, "2a", C::kTag, 0),
      // String literals: at the first byte, every escape, unterminated.
      ok(P::kString, "\"abc\" x", "abc", " x"),
      err(P::kString, " \"abc\"", C::kChar, 0),
      ok(P::kString, R"("a\qb")", "a\\qb", ""),
      ok(P::kString, R"("a\"b")", "a\"b", ""),
      ok(P::kString, "\"a\nb\"", "a\nb", ""),
      ok(P::kString, R"("\\ \n \r \t")", "\\ \n \r \t", ""),
      ok(P::kString, "\"\xC3\xA9\0\"z"s, "\xC3\xA9\0"s, "z"),
      ok(P::kString, R"("")", "", ""),
      err(P::kString, "\"abc", C::kTag, 1),
      err(P::kString, "\"", C::kTag, 1),
      err(P::kString, "\"abc\\", C::kTag, 1),   // a final lone backslash
      err(P::kString, "\"abc\\\"", C::kTag, 1),  // the only quote after it is escaped
      ok(P::kQuoted, " \"a b\" \n x", "a b", "x"),
      err(P::kQuoted, "  x", C::kChar, 2),
      // Unsigned integers.
      ok(P::kU32, "4294967295", "4294967295", ""),
      err(P::kU32, "4294967296", C::kMapRes, 0),
      err(P::kU32, " 99999999999", C::kMapRes, 1),
      ok(P::kU32, " 007 x", "7", "x"),
      ok(P::kU32, "12.5", "12", ".5"),
      err(P::kU32, "+5", C::kDigit, 0),
      err(P::kU32, "-5", C::kDigit, 0),
      err(P::kU32, " x", C::kDigit, 1),
      err(P::kU32, "", C::kDigit, 0),
      ok(P::kTimestamp, "1700000000000 WHERE", "1700000000000", "WHERE"),
      ok(P::kTimestamp, "18446744073709551615", "18446744073709551615", ""),
      err(P::kTimestamp, "18446744073709551616", C::kMapRes, 0),
      err(P::kTimestamp, "12.5", C::kNot, 2),
      err(P::kTimestamp, " 12e3", C::kNot, 3),
      err(P::kTimestamp, "12E", C::kNot, 2),
      err(P::kTimestamp, "99999999999999999999.5", C::kNot, 20),  // Not is checked before the width
      ok(P::kTimestamp, "12x", "12", "x"),
      err(P::kTimestamp, "x", C::kDigit, 0),
      ok(P::kNodeId, kMaxId + " x", kMaxId, "x"),
      ok(P::kNodeId, "0042", "42", ""),
      err(P::kNodeId, "340282366920938463463374607431768211456", C::kMapRes, 0),
      err(P::kNodeId, "+5", C::kDigit, 0),
      // The float form.
      fatal(P::kF32, "1e", C::kFloat, 0),
      fatal(P::kF32, "2.5E+", C::kFloat, 0),
      fatal(P::kF32, " 3ex", C::kFloat, 1),
      fatal(P::kF32, "-.5e-x", C::kFloat, 0),
      ok(P::kF32, "nan", "NaN", ""),
      ok(P::kF32, "NaN", "NaN", ""),
      ok(P::kF32, "INF", "inf", ""),
      ok(P::kF32, "infinity x", "inf", "x"),
      ok(P::kF32, "InFiNiTy", "inf", ""),
      ok(P::kF32, "infinit", "inf", "init"),
      ok(P::kF32, "nanx", "NaN", "x"),
      err(P::kF32, "-inf", C::kFloat, 0),
      err(P::kF32, "+nan", C::kFloat, 0),
      err(P::kF32, " x", C::kFloat, 1),
      err(P::kF32, ".", C::kFloat, 0),
      err(P::kF32, "-", C::kFloat, 0),
      err(P::kF32, "", C::kFloat, 0),
      ok(P::kF32, ".5", "0.5", ""),
      ok(P::kF32, "+.5e+1", "5.0", ""),
      ok(P::kF32, "5.", "5.0", ""),
      ok(P::kF32, "5.e1", "50.0", ""),
      ok(P::kF32, "+1.5 x", "1.5", "x"),
      ok(P::kF32, "-2.5e-3", "-0.0025", ""),
      ok(P::kF32, "0.2", "0.2", ""),
      ok(P::kF32, "3.4028235e38", "3.4028235e38", ""),
      ok(P::kF32, "1e39", "inf", ""),
      ok(P::kF32, "-1e39", "-inf", ""),
      ok(P::kF32, "1e999999999999999999999", "inf", ""),
      ok(P::kF32, "0.00001e-60", "0.0", ""),
      ok(P::kF32, "-1e-50", "-0.0", ""),
      ok(P::kF32, "1e-45", "1e-45", ""),
      ok(P::kF32, "123456789e-999999999999999999", "0.0", ""),
      ok(P::kF32, "0e999", "0.0", ""),
      // One rounding: a detour through a 64-bit float would give 1.0.
      ok(P::kF32, "1.000000059604644775390625001", "1.0000001", ""),
      ok(P::kF32, "1.000000059604644775390625", "1.0", ""),  // a tie goes to even
      // Literal values.
      ok(P::kValue, "12", "Int(12)", ""),
      ok(P::kValue, "-0", "Int(0)", ""),
      ok(P::kValue, "007", "Int(7)", ""),
      ok(P::kValue, "9223372036854775807", "Int(9223372036854775807)", ""),
      ok(P::kValue, "-9223372036854775808", "Int(-9223372036854775808)", ""),
      ok(P::kValue, "12.5", "Float(12.5)", ""),
      ok(P::kValue, "12.0", "Float(12.0)", ""),
      ok(P::kValue, "1e3", "Float(1000.0)", ""),
      ok(P::kValue, ".5", "Float(0.5)", ""),
      ok(P::kValue, "-.5", "Float(-0.5)", ""),
      ok(P::kValue, "-5.E-1", "Float(-0.5)", ""),
      ok(P::kValue, "5.", "Float(5.0)", ""),
      ok(P::kValue, "+5", "Float(5.0)", ""),
      ok(P::kValue, "9223372036854775808", "Float(9.223372036854776e18)", ""),
      ok(P::kValue, "-9223372036854775809", "Float(-9.223372036854776e18)", ""),
      ok(P::kValue, "99999999999999999999", "Float(1e20)", ""),
      ok(P::kValue, "1e400", "Float(inf)", ""),
      ok(P::kValue, "nan", "Float(NaN)", ""),
      ok(P::kValue, "INF", "Float(inf)", ""),
      ok(P::kValue, "nullx", "Null", "x"),
      ok(P::kValue, " true AND", "Bool(true)", "AND"),
      ok(P::kValue, "false", "Bool(false)", ""),
      err(P::kValue, "TRUE", C::kFloat, 0),
      ok(P::kValue, " \"a b\"  x", "String(\"a b\")", "x"),
      ok(P::kValue, "12 x", "Int(12)", "x"),
      ok(P::kValue, "5e3x", "Float(5000.0)", "x"),
      err(P::kValue, "-inf", C::kFloat, 0),
      err(P::kValue, " e5", C::kFloat, 1),
      err(P::kValue, "\"abc", C::kFloat, 0),
      err(P::kValue, "-", C::kFloat, 0),
      err(P::kValue, "", C::kFloat, 0),
      fatal(P::kValue, "1e", C::kFloat, 0),
      fatal(P::kValue, " -3ex", C::kFloat, 1),
      // Comparison operators in their order.
      ok(P::kOp, "<= 3", "Lte", "3"),
      ok(P::kOp, "<3", "Lt", "3"),
      ok(P::kOp, "<>3", "Lt", ">3"),
      ok(P::kOp, "==", "Eq", ""),
      ok(P::kOp, " = x", "Eq", "x"),
      ok(P::kOp, "=>", "Eq", ">"),
      ok(P::kOp, "!=", "Neq", ""),
      ok(P::kOp, ">=", "Gte", ""),
      ok(P::kOp, ">", "Gt", ""),
      err(P::kOp, " !", C::kTag, 1),
      err(P::kOp, "~", C::kTag, 0),
  };
  for (const Case& c : cases) {
    const Outcome got = run(c.prim, c.arg, c.text);
    const std::string name = "case " + debug_quote(c.text) + " arg " + debug_quote(c.arg);
    // A mismatch here ends the whole test, because the checks below read the half of the outcome
    // that ok selects. The cases after it do not run.
    ASSERT_EQ(got.ok, c.want.ok) << name << (got.ok ? " gave " + got.value : " failed");
    if (got.ok) {
      EXPECT_EQ(got.value, c.want.value) << name;
      EXPECT_EQ(got.rest, c.want.rest) << name;
    } else {
      EXPECT_EQ(got.severity, c.want.severity) << name;
      // Compared by name so that a failure prints words such as Digit. The names are distinct, so
      // this is as strict as comparing the codes.
      EXPECT_EQ(parse_code_name(got.code), parse_code_name(c.want.code)) << name;
      EXPECT_EQ(got.at, c.want.at) << name;
    }
  }
}

TEST(VovLexer, ReservedWordsAreExactlyTheTableInByteOrder) {
  // is_reserved_word searches by halving, which needs this order; the loop then confirms that each
  // word is found.
  EXPECT_TRUE(std::is_sorted(kReservedWords.begin(), kReservedWords.end()));
  for (std::string_view w : kReservedWords) {
    EXPECT_TRUE(is_reserved_word(w)) << w;
    // On its own each word reads as a valid identifier, so the refusal comes from the reserved
    // check: kVerify, not kTag.
    const auto r = alias_name(w);
    ASSERT_FALSE(r) << w;
    EXPECT_EQ(r.error().code, ParseCode::kVerify);
    // Any other spelling of the word is an alias.
    std::string lower(w);
    // Works because the table holds capital letters only: 'S' - 'A' + 'a' gives 's'. The reserved
    // check is case-sensitive, so select may be an alias although SELECT may not.
    for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
    EXPECT_TRUE(alias_name(lower)) << lower;
    // A longer word is free as well, since the whole identifier is compared: ANDS is no reserved
    // word.
    EXPECT_TRUE(alias_name(std::string(w) + "S")) << w;
    // The last letter gives way to an underscore, as in AN_ for AND, which keeps the length and
    // the beginning of the reserved word.
    EXPECT_TRUE(alias_name(std::string(w.substr(0, w.size() - 1)) + "_")) << w;
  }
  // Words that look like part of the language but may serve as aliases, among them BY, although
  // RANK is reserved.
  for (std::string_view w : {"BY", "NODE", "THREAD", "ASSISTANT", "keyword", "min", "null", "ANDY"})
    EXPECT_FALSE(is_reserved_word(w)) << w;
}

TEST(VovLexer, F32ConversionRoundsOnceAcrossTheRange) {
  // The exact midpoint of two adjacent floats (a double holds it exactly and
  // printf writes it out in full) goes to the even one; one more digit past
  // it goes to the upper one, where a 64-bit detour would round to the
  // midpoint first and then to even.
  for (float lo : {1.0f, 3.0f, 1e-30f, 1e30f, std::numeric_limits<float>::denorm_min(),
                   std::numeric_limits<float>::min(), std::numeric_limits<float>::max() / 2}) {
    // The next float up. The list stops at half the maximum, since for the maximum itself this
    // would be infinity and leave no midpoint.
    const float hi = std::nextafter(lo, std::numeric_limits<float>::infinity());
    char mid[256];
    // The midpoint needs one bit more than a float has, which a double can hold. 160 decimals
    // write these values out in full, and the text of under 170 bytes fits mid.
    std::snprintf(mid, sizeof mid, "%.160e", (static_cast<double>(lo) + static_cast<double>(hi)) / 2);
    const std::string text = mid;
    const size_t e = text.find('e');
    // The extra digit goes in front of the exponent, where it adds a tiny amount to the value: for
    // 1.0f the decimals 000000059604644775390625 and the zeros after them now end in a 1.
    const std::string above = text.substr(0, e) + "1" + text.substr(e);
    // The lowest bit of the pattern is the lowest bit of the mantissa. For 1.0f it is 0, so the
    // tie goes to lo; for denorm_min the pattern is 1, so it goes to hi.
    const float even = (std::bit_cast<uint32_t>(lo) % 2 == 0) ? lo : hi;
    auto at_mid = f32_number(text);
    auto past_mid = f32_number(above);
    ASSERT_TRUE(at_mid && past_mid) << text;
    EXPECT_EQ(at_mid->value, even) << text;
    // Just above the midpoint the nearest float is hi for every lo, whichever neighbour is even.
    EXPECT_EQ(past_mid->value, hi) << above;
    // The scan must take all the digits and the exponent, leaving nothing.
    EXPECT_EQ(past_mid->rest, "");
  }
}

}  // namespace
}  // namespace zv::vov
