/*
 * Reads one value or token off the front of the query text and hands back what is left, so a
 * caller chains calls by passing each rest to the next. Numbers take two stages: a scan decides
 * how many bytes belong to the number, and a conversion then sees exactly those bytes, so the
 * accepted spellings are settled here and not by the conversion routine. Leading whitespace is
 * dropped before anything is tested, and that position is kept for the errors. The rest and the
 * error input are views into the caller's text.
 */
#include "src/vov/lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zv::vov {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_identifier_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '#' || c == '.';
}

size_t count_digits(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i - from;
}

// The word must be lower-case, as only the letters of s are folded. Text may go on after the
// match: nanx matches nan.
bool starts_with_ignoring_case(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

template <class T>
Parsed<T> parsed_then_space(T value, std::string_view rest) {
  return Parsed<T>{std::move(value), skip_whitespace(rest)};
}

// The length of the float form at the start of `s` (whitespace already
// skipped): a signed decimal with an optional exponent, or one of the
// unsigned words nan, infinity and inf in any letter case.
Result<size_t, ParseError> scan_float_form(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  bool mantissa = false;
  if (const size_t whole = count_digits(s, i); whole > 0) {
    mantissa = true;
    i += whole;
    // The point belongs to the number even when no digit follows it: 5. has length 2, and 5.e1
    // goes on to its exponent.
    if (i < n && s[i] == '.') i += 1 + count_digits(s, i + 1);
  } else if (i + 1 < n && s[i] == '.' && is_digit(s[i + 1])) {
    mantissa = true;
    i += 1 + count_digits(s, i + 1);
  }
  if (mantissa) {
    // After a mantissa an e commits to an exponent, so 3ex ends the parse instead of reading 3 and
    // leaving ex. The error stands at the start of the number, not at the e.
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      size_t j = i + 1;
      if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
      const size_t exp_digits = count_digits(s, j);
      if (exp_digits == 0) return make_unexpected(ParseError::failure(s, ParseCode::kFloat));
      i = j + exp_digits;
    }
    return i;
  }
  // infinity comes before inf, which would otherwise match first and leave inity unread. The words
  // are compared from the start of s, sign included, so -inf finds no match.
  for (std::string_view word : {"infinity", "inf", "nan"}) {
    if (starts_with_ignoring_case(s, word)) return word.size();
  }
  return make_unexpected(ParseError::error(s, ParseCode::kFloat));
}

// Whether a decimal that the conversion found out of range is too large
// (rather than too small): the power of ten of its first non-zero digit plus
// its exponent is positive. Out-of-range values lie far from 1 either way.
bool decimal_overflows(std::string_view num) {
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) num.remove_prefix(1);
  const size_t exp_at = std::min(num.find_first_of("eE"), num.size());
  const std::string_view mant = num.substr(0, exp_at);
  const size_t point = std::min(mant.find('.'), mant.size());
  // The lowest int64 marks a mantissa without a non-zero digit; a real magnitude is bounded by the
  // text length and cannot reach it.
  int64_t magnitude = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < mant.size(); ++i) {
    if (mant[i] == '.' || mant[i] == '0') continue;
    // The power of ten of this digit: in 123.4 it is 3 - 0 - 1 = 2, in 0.00001 it is -(6 - 1) =
    // -5. With e-60 the latter sums to -65, so the value is too small rather than too large.
    magnitude = i < point ? static_cast<int64_t>(point - i - 1) : -static_cast<int64_t>(i - point);
    break;
  }
  if (magnitude == std::numeric_limits<int64_t>::min()) return false;  // zero
  int64_t exponent = 0;
  if (exp_at < num.size()) {
    size_t j = exp_at + 1;
    // Reading num[j] is in bounds because scan_float_form accepts an exponent only with at least
    // one digit.
    const bool negative = num[j] == '-';
    if (num[j] == '+' || num[j] == '-') ++j;
    constexpr int64_t kSaturated = int64_t{1} << 50;  // far past any text length
    // Clamping at each step keeps exponent * 10 within int64 however many digits there are.
    for (; j < num.size(); ++j) exponent = std::min(exponent * 10 + (num[j] - '0'), kSaturated);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// The bytes of a float form as the nearest value of F, rounded once; beyond
// the range an infinity of the sign, below the smallest denormal a zero.
template <class F>
F convert_float_form(std::string_view num) {
  const bool negative = !num.empty() && num[0] == '-';
  std::string_view body = num;
  // from_chars takes a minus sign but no plus.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (!body.empty() && !is_digit(body[0]) && body[0] != '.' && body[0] != '-') {
    // The words, which are unsigned.
    return (body[0] == 'n' || body[0] == 'N') ? std::numeric_limits<F>::quiet_NaN()
                                               : std::numeric_limits<F>::infinity();
  }
  F value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched when out of range, so the result is chosen here and the
    // sign put back: -1e39 as a float gives -infinity, and -1e-50 gives -0.0.
    const F magnitude = decimal_overflows(body) ? std::numeric_limits<F>::infinity() : F{0};
    return negative ? -magnitude : magnitude;
  }
  return value;
}

// Decimal digits for an unsigned primitive: the digits, or "Digit" where
// none start.
Result<std::string_view, ParseError> digit_run(std::string_view t) {
  const size_t n = count_digits(t, 0);
  if (n == 0) return make_unexpected(ParseError::error(t, ParseCode::kDigit));
  return t.substr(0, n);
}

template <class U>
ParseResult<U> unsigned_number(std::string_view text) {
  const std::string_view t = skip_whitespace(text);
  ZV_ASSIGN_OR_RETURN(const std::string_view digits, digit_run(t));
  U value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  (void)end;
  // Only digits were passed, so the one possible failure is a value too large for U, such as
  // 4294967296 for uint32_t. The error stands at the first digit.
  if (ec != std::errc()) return make_unexpected(ParseError::error(t, ParseCode::kMapRes));
  return parsed_then_space(value, t.substr(digits.size()));
}

}  // namespace

std::string_view parse_code_name(ParseCode code) {
  switch (code) {
    case ParseCode::kTag: return "Tag";
    case ParseCode::kChar: return "Char";
    case ParseCode::kDigit: return "Digit";
    case ParseCode::kMapRes: return "MapRes";
    case ParseCode::kNot: return "Not";
    case ParseCode::kFloat: return "Float";
    case ParseCode::kVerify: return "Verify";
    case ParseCode::kEof: return "Eof";
  }
  return "Tag";
}

bool is_reserved_word(std::string_view word) {
  // The binary search holds only while kReservedWords stays in byte order; a word put out of place
  // could be missed.
  return std::binary_search(kReservedWords.begin(), kReservedWords.end(), word);
}

std::string_view skip_whitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_vov_space(text[i])) ++i;
  return text.substr(i);
}

TokenResult exact_token(std::string_view text, std::string_view token) {
  const std::string_view t = skip_whitespace(text);
  if (!t.starts_with(token)) return make_unexpected(ParseError::error(t, ParseCode::kTag));
  return skip_whitespace(t.substr(token.size()));
}

TokenResult char_token(std::string_view text, char c) {
  const std::string_view t = skip_whitespace(text);
  if (t.empty() || t[0] != c) return make_unexpected(ParseError::error(t, ParseCode::kChar));
  return skip_whitespace(t.substr(1));
}

ParseResult<std::string> identifier(std::string_view text) {
  const std::string_view t = skip_whitespace(text);
  if (t.empty() || !(is_letter(t[0]) || t[0] == '_'))
    return make_unexpected(ParseError::error(t, ParseCode::kTag));
  size_t i = 1;
  while (i < t.size() && is_identifier_char(t[i])) ++i;
  return parsed_then_space(std::string(t.substr(0, i)), t.substr(i));
}

ParseResult<std::string> alias_name(std::string_view text) {
  // Skipped here too so that the error for a reserved word stands at the word; identifier has by
  // then moved its rest past it.
  const std::string_view t = skip_whitespace(text);
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> name, identifier(t));
  if (is_reserved_word(name.value)) return make_unexpected(ParseError::error(t, ParseCode::kVerify));
  return name;
}

ParseResult<std::string> string_literal(std::string_view text) {
  if (text.empty() || text[0] != '"') return make_unexpected(ParseError::error(text, ParseCode::kChar));
  const std::string_view body = text.substr(1);
  std::string value;
  size_t i = 0;
  while (true) {
    const size_t stop = body.find_first_of("\"\\", i);
    if (stop == std::string_view::npos) break;
    value.append(body.substr(i, stop - i));
    if (body[stop] == '"') return Parsed<std::string>{std::move(value), body.substr(stop + 1)};
    if (stop + 1 == body.size()) {  // a backslash that ends the text is kept
      value.push_back('\\');
      i = body.size();
      break;
    }
    switch (const char e = body[stop + 1]) {
      case '\\': value.push_back('\\'); break;
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 't': value.push_back('\t'); break;
      case '"': value.push_back('"'); break;
      // An unknown escape keeps both bytes, so a\qb stays a\qb.
      default: value.push_back('\\'); value.push_back(e); break;
    }
    // Steps over the escaped byte so that an escaped quote cannot close the literal. i may now
    // equal the size, where the next search finds nothing and the loop ends.
    i = stop + 2;
  }
  return make_unexpected(ParseError::error(body, ParseCode::kTag));
}

ParseResult<std::string> quoted_text(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> s, string_literal(skip_whitespace(text)));
  s.rest = skip_whitespace(s.rest);
  return s;
}

ParseResult<uint32_t> u32_number(std::string_view text) { return unsigned_number<uint32_t>(text); }

ParseResult<uint64_t> timestamp_number(std::string_view text) {
  const std::string_view t = skip_whitespace(text);
  ZV_ASSIGN_OR_RETURN(const std::string_view digits, digit_run(t));
  const std::string_view after = t.substr(digits.size());
  // Tested before the conversion, so an overlong run of digits followed by .5 gives kNot rather
  // than kMapRes. The error stands behind the digits: position 2 for 12.5.
  if (!after.empty() && (after[0] == '.' || after[0] == 'e' || after[0] == 'E'))
    return make_unexpected(ParseError::error(after, ParseCode::kNot));
  return unsigned_number<uint64_t>(t);
}

ParseResult<NodeId> node_id_number(std::string_view text) {
  const std::string_view t = skip_whitespace(text);
  ZV_ASSIGN_OR_RETURN(const std::string_view digits, digit_run(t));
  const std::optional<NodeId> id = parse_node_id_text(digits);
  if (!id) return make_unexpected(ParseError::error(t, ParseCode::kMapRes));
  return parsed_then_space(*id, t.substr(digits.size()));
}

ParseResult<float> f32_number(std::string_view text) {
  const std::string_view t = skip_whitespace(text);
  ZV_ASSIGN_OR_RETURN(const size_t len, scan_float_form(t));
  return parsed_then_space(convert_float_form<float>(t.substr(0, len)), t.substr(len));
}

ParseResult<FieldValue> field_value(std::string_view text) {
  const std::string_view t = skip_whitespace(text);
  // A failed literal is dropped and the later forms are tried, so an unterminated string is
  // reported as kFloat at its opening quote.
  if (auto s = string_literal(t)) return parsed_then_space(FieldValue::string(std::move(s->value)), s->rest);
  if (t.starts_with("true")) return parsed_then_space(FieldValue::boolean(true), t.substr(4));
  if (t.starts_with("false")) return parsed_then_space(FieldValue::boolean(false), t.substr(5));
  if (t.starts_with("null")) return parsed_then_space(FieldValue::null(), t.substr(4));
  // An integer: "-"?, digits, not followed by ".", "e" or "E", and within
  // the signed 64-bit range; otherwise the float form decides.
  const size_t sign = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (const size_t digits = count_digits(t, sign); digits > 0) {
    const size_t end = sign + digits;
    const bool floaty = end < t.size() && (t[end] == '.' || t[end] == 'e' || t[end] == 'E');
    int64_t v = 0;
    // Too many digits for int64 are no error: 9223372036854775808 falls through and becomes a
    // float, while -0 is the integer 0.
    if (!floaty && std::from_chars(t.data(), t.data() + end, v).ec == std::errc())
      return parsed_then_space(FieldValue::integer(v), t.substr(end));
  }
  ZV_ASSIGN_OR_RETURN(const size_t len, scan_float_form(t));
  return parsed_then_space(FieldValue::floating(convert_float_form<double>(t.substr(0, len))),
                           t.substr(len));
}

ParseResult<FilterOp> compare_op(std::string_view text) {
  // Each two-byte spelling must stand before its first byte alone: with < ahead of <=, the text <=
  // 3 would give kLt and leave = 3.
  static constexpr std::pair<std::string_view, FilterOp> kOps[] = {
      {"==", FilterOp::kEq},  {"!=", FilterOp::kNeq}, {">=", FilterOp::kGte}, {"<=", FilterOp::kLte},
      {"<", FilterOp::kLt},   {"=", FilterOp::kEq},   {">", FilterOp::kGt}};
  const std::string_view t = skip_whitespace(text);
  for (const auto& [spelling, op] : kOps) {
    if (t.starts_with(spelling)) return parsed_then_space(op, t.substr(spelling.size()));
  }
  return make_unexpected(ParseError::error(t, ParseCode::kTag));
}

}  // namespace zv::vov
