/*
 * Reads JSON by moving one cursor, pos_, over the text s_, with typed readers that take one value
 * each and structure walks that step through arrays and objects. A method returns false once it
 * has recorded a failure, and callers pass that straight up; the line and column are worked out
 * later, in error(). Strings come back as views of the input or, if they held escapes, of the
 * shared buffer scratch_, so such a view lasts until the next escaped string is parsed. Opening
 * and closing containers keep depth_ in balance, and finish() comes last to refuse leftover text.
 */
#include "src/record/json_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/debug_quote.h"
#include "platform/utf8.h"
#include "src/foundation/boxed_error.h"
#include "src/record/float_text.h"
#include "src/record/json_messages.h"

namespace zv {

using namespace json_msg;

namespace {

// Bytes that end a run of plain string content: the quotation mark, the
// reverse solidus and the control characters.
constexpr std::array<bool, 256> make_string_stops() {
  // Built at compile time, so the string scan needs one lookup per byte. The index must be an
  // unsigned byte, since a plain char of 0x80 or above may be negative.
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStringStops = make_string_stops();

std::string cat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

// A found float as the messages write it: integral finite values keep ".0".
std::string float_found_text(double v) {
  // The display form drops the fraction of integral values, so 2.0 arrives as "2" and leaves as
  // "2.0", while 1.5 is unchanged. The finite test matters because infinity equals its own
  // truncation.
  std::string t = float_display(v);
  if (std::isfinite(v) && v == std::trunc(v)) t += ".0";
  return t;
}

// The nearest 32-bit float; magnitudes beyond its range become infinite.
float narrow_to_f32(double d) {
  // FLT_MAX plus half its unit in the last place: from there on the value
  // rounds to infinity (FLT_MAX's last bit is odd).
  constexpr double kF32Overflow = 3.4028235677973366e38;
  // The range is tested before the cast because C++ does not define the conversion of a double
  // that lies outside the target's range. For example 1e39 takes the infinity branch.
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d >= kF32Overflow) return std::numeric_limits<float>::infinity();
  if (d <= -kF32Overflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Returns -1 for a byte that is no hex digit; both letter cases are accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// --- Errors.

bool JsonDeserializer::fail_at(size_t offset, std::string msg) {
  // The first failure wins, so a later one met while unwinding cannot replace the message or
  // offset. The result is false in either case, which lets callers write `return fail_at(...)`.
  if (!failed_) {
    failed_ = true;
    err_msg_ = std::move(msg);
    err_off_ = offset;
  }
  return false;
}

ZolvaError JsonDeserializer::error() const {
  // Lines count from 1; the column counts bytes from the line's start
  // through the offending one (0 for an empty text).
  const size_t off = std::min(err_off_, s_.size());
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < off; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // A fault at the end of the text has no byte to include, so the column is then the length of the
  // last line.
  const size_t through = std::min(off + 1, s_.size());
  const uint64_t column = through >= line_start ? through - line_start : 0;
  return ZolvaError::serialization_boxed(box_error(JsonError(err_msg_, line, column)));
}

// Reads the value that is there so that the message can name it. If that value is itself
// malformed, its syntax error is reported instead of the type mismatch. For an array or object the
// opening bracket is enough, and the contents stay unread.
bool JsonDeserializer::fail_invalid_type(std::string_view want) {
  skip_ws();
  std::string found;
  switch (peek()) {
    case -1:
      return fail_here(std::string(kEofValue));
    case 'n':
      ++pos_;
      if (!read_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!read_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!read_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view v;
      if (!parse_string_at_quote(&v)) return false;
      found = cat("string ", debug_quote(v));
      break;
    }
    case '[':
      found = "sequence";
      ++pos_;
      break;
    case '{':
      found = "map";
      ++pos_;
      break;
    default: {
      const int c = peek();
      if (c != '-' && (c < '0' || c > '9')) return fail_here(std::string(kExpectedValue));
      Number n;
      if (!read_number(&n)) return false;
      switch (n.kind) {
        case Number::Kind::kUnsigned: found = "integer `" + std::to_string(n.u) + "`"; break;
        case Number::Kind::kNegative: found = "integer `" + std::to_string(n.i) + "`"; break;
        case Number::Kind::kFloat: found = "floating point `" + float_found_text(n.f) + "`"; break;
      }
    }
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += want;
  return fail_last(std::move(msg));
}

bool JsonDeserializer::fail_invalid_length(size_t index, std::string_view want) {
  return fail_last("invalid length " + std::to_string(index) + ", expected " + std::string(want));
}

bool JsonDeserializer::fail_missing_field(std::string_view name) {
  return fail_last("missing field `" + std::string(name) + "`");
}

bool JsonDeserializer::fail_duplicate_field(std::string_view name) {
  return fail_last("duplicate field `" + std::string(name) + "`");
}

// Reports a well-formed number that the integer readers cannot take. An integer has the right type
// but a wrong value, so 4294967296 for a 32-bit field is an "invalid value"; 1.5 is an "invalid
// type".
bool JsonDeserializer::number_want(const Number& n, std::string_view want) {
  std::string msg;
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      msg = "invalid value: integer `" + std::to_string(n.u) + "`, expected ";
      break;
    case Number::Kind::kNegative:
      msg = "invalid value: integer `" + std::to_string(n.i) + "`, expected ";
      break;
    case Number::Kind::kFloat:
      msg = "invalid type: floating point `" + float_found_text(n.f) + "`, expected ";
      break;
  }
  msg += want;
  return fail_last(std::move(msg));
}

// Call it after the outermost value has been read; whitespace may follow that value, but nothing
// else.
bool JsonDeserializer::finish() {
  skip_ws();
  if (!at_end()) return fail_here(std::string(kTrailingCharacters));
  return true;
}

// --- Tokens.

bool JsonDeserializer::read_ident(std::string_view rest) {
  // The caller has already consumed the first letter. The byte after the word is not looked at
  // here, so in `nullx` the `x` is left for the next step to refuse.
  for (char want : rest) {
    if (at_end()) return fail_here(std::string(kEofValue));
    if (s_[pos_] != want) return fail_here(std::string(kExpectedIdent));
    ++pos_;
  }
  return true;
}

bool JsonDeserializer::enter() {
  // Fails before counting, so depth_ stays within kJsonMaxDepth. Each successful call is matched
  // by leave() at the closing bracket.
  if (depth_ >= kJsonMaxDepth) return fail_here(std::string(kRecursionLimit));
  ++depth_;
  return true;
}

bool JsonDeserializer::expect_colon() {
  skip_ws();
  if (at_end()) return fail_here(std::string(kEofObject));
  if (s_[pos_] != ':') return fail_here(std::string(kExpectedColon));
  ++pos_;
  return true;
}

// Checks the grammar without computing a value, which is all skip_value needs. A skipped 1e400
// therefore passes, while read_number refuses it as out of range.
bool JsonDeserializer::scan_number(bool* is_float) {
  *is_float = false;
  if (peek() == '-') ++pos_;
  if (at_end()) return fail_here(std::string(kEofValue));
  const char first = s_[pos_];
  // A leading zero must stand alone before the fraction or exponent: 0.5 is a number, 05 is not.
  if (first == '0') {
    ++pos_;
    if (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail_here(std::string(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  } else {
    return fail_here(std::string(kInvalidNumber));
  }
  if (peek() == '.') {
    *is_float = true;
    ++pos_;
    if (at_end()) return fail_here(std::string(kEofValue));
    if (s_[pos_] < '0' || s_[pos_] > '9') return fail_here(std::string(kInvalidNumber));
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    *is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (at_end()) return fail_here(std::string(kEofValue));
    if (s_[pos_] < '0' || s_[pos_] > '9') return fail_here(std::string(kInvalidNumber));
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  }
  return true;
}

bool JsonDeserializer::read_number(Number* n) {
  // One pass over the digits; the value comes from the mantissa and the
  // decimal exponent directly when both are small enough for the result to
  // be exact (the usual case), else from the library's reader.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (at_end()) return fail_here(std::string(kEofValue));
  // Up to 19 digits always fit the mantissa; a longer one goes to the
  // library's reader.
  constexpr int kMantissaDigits = 19;
  const char* p = s_.data() + pos_;
  const char* const end = s_.data() + s_.size();
  auto is_digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
  uint64_t mant = 0;
  int ndigits = 0;
  const char first = *p;
  if (first == '0') {
    ++p;
    if (p < end && is_digit(*p)) {
      pos_ = static_cast<size_t>(p - s_.data());
      return fail_here(std::string(kInvalidNumber));
    }
  } else if (is_digit(first)) {
    // The count runs over all digits but the mantissa takes the first 19, which stay below 10^19
    // and so fit 64 bits. A count above 19 later marks the mantissa as incomplete.
    for (; p < end && is_digit(*p); ++p, ++ndigits) {
      if (ndigits < kMantissaDigits) mant = mant * 10 + static_cast<uint64_t>(*p - '0');
    }
  } else {
    return fail_here(std::string(kInvalidNumber));
  }
  bool is_float = false;
  int64_t exp10 = 0;
  if (p < end && *p == '.') {
    is_float = true;
    ++p;
    pos_ = static_cast<size_t>(p - s_.data());
    if (p == end) return fail_here(std::string(kEofValue));
    if (!is_digit(*p)) return fail_here(std::string(kInvalidNumber));
    // Leading zeros of a fraction add no digit to the mantissa.
    if (mant == 0) {
      // In 0.00012 the three zeros bring exp10 to -3, then the digits 1 and 2 give mantissa 12 and
      // exp10 -5, so the value is 12 / 1e5. The zeros use up none of the 19 digits.
      for (; p < end && *p == '0'; ++p) --exp10;
    }
    for (; p < end && is_digit(*p); ++p) {
      if (ndigits < kMantissaDigits) {
        mant = mant * 10 + static_cast<uint64_t>(*p - '0');
        --exp10;
      }
      ++ndigits;
    }
  }
  // The written exponent is added to the one from the fraction: 12.34e3 has mantissa 1234 and
  // exp10 -2 + 3 = 1, giving 12340.
  if (p < end && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    pos_ = static_cast<size_t>(p - s_.data());
    if (p == end) return fail_here(std::string(kEofValue));
    if (!is_digit(*p)) return fail_here(std::string(kInvalidNumber));
    int64_t e = 0;
    for (; p < end && is_digit(*p); ++p) {
      // Far beyond any double; the library's reader settles such numbers.
      if (e < 100'000) e = e * 10 + (*p - '0');
    }
    exp10 += exp_negative ? -e : e;
  }
  // The cursor must reach the number's end before the steps below, which use it to delimit the
  // text they convert again.
  pos_ = static_cast<size_t>(p - s_.data());
  const bool overflow = ndigits > kMantissaDigits;
  if (!is_float) {
    bool fits = true;
    if (overflow) {
      // Twenty digits may still fit 64 bits.
      const size_t from = start + (negative ? 1 : 0);
      // 18446744073709551615 has twenty digits and fits; 18446744073709551616 does not, and goes
      // on to be read as a float.
      auto r = std::from_chars(s_.data() + from, s_.data() + pos_, mant);
      fits = r.ec == std::errc();
    }
    if (fits && !negative) {
      n->kind = Number::Kind::kUnsigned;
      n->u = mant;
      return true;
    }
    // -0 stays a float, keeping its sign for the float kinds.
    if (fits && mant != 0 && mant <= uint64_t{1} << 63) {
      n->kind = Number::Kind::kNegative;
      // Negating in unsigned arithmetic avoids signed overflow for the lowest value: a mantissa of
      // 2^63 wraps to itself and converts to INT64_MIN.
      n->i = static_cast<int64_t>(0 - mant);
      return true;
    }
  }
  n->kind = Number::Kind::kFloat;
  // Integers up to 2^53 and powers of ten up to 1e22 are exact doubles, so the one multiplication
  // or division below is the only rounding and yields the nearest double. Dividing by 1e5 is exact
  // in its operands, whereas multiplying by 1e-5 would not be.
  if (!overflow && mant <= uint64_t{1} << 53 && exp10 >= -22 && exp10 <= 22) {
    double v = static_cast<double>(mant);
    v = exp10 < 0 ? v / kPow10[-exp10] : v * kPow10[exp10];
    n->f = negative ? -v : v;
    return true;
  }
  const std::string_view text = s_.substr(start, pos_ - start);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large, or too small for a normal double: only the first is an
    // error; the second reads as the nearest subnormal or zero.
    std::string copy(text);
    // strtod needs a terminated string, and the view into the input has no terminator, hence the
    // copy.
    v = std::strtod(copy.c_str(), nullptr);
  }
  if (std::isinf(v)) return fail_last(std::string(kNumberOutOfRange));
  n->f = v;
  return true;
}

bool JsonDeserializer::read_hex4(uint32_t* cp) {
  // With fewer than four bytes left the cursor moves to the end, so the error points at the end of
  // the text and not at the escape.
  if (s_.size() - pos_ < 4) {
    pos_ = s_.size();
    return fail_here(std::string(kEofString));
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s_[pos_]);
    if (h < 0) return fail_here(std::string(kInvalidEscape));
    v = v * 16 + static_cast<uint32_t>(h);
    ++pos_;
  }
  *cp = v;
  return true;
}

// Expects the cursor on the opening quotation mark. Text without escapes is returned in place,
// with no copy; the first escape switches to building the result in scratch_.
bool JsonDeserializer::parse_string_at_quote(std::string_view* out) {
  ++pos_;  // the opening quotation mark
  const size_t start = pos_;
  bool escaped = false;
  unsigned char high = 0;  // any byte of 0x80 and above
  // Marks the start of plain bytes not yet copied. In `a\nb` the "a" is copied when the escape is
  // met, the newline is added, and "b" is copied after the closing quotation mark is found.
  size_t run = pos_;
  for (;;) {
    while (pos_ < s_.size() && !kStringStops[static_cast<unsigned char>(s_[pos_])]) {
      high |= static_cast<unsigned char>(s_[pos_]);
      ++pos_;
    }
    if (at_end()) return fail_here(std::string(kEofString));
    const char c = s_[pos_];
    if (c == '"') break;
    if (c != '\\') return fail_here(std::string(kControlCharacter));
    // Clearing waits for the first escape, so a string without any leaves an earlier view of
    // scratch_ intact.
    if (!escaped) {
      escaped = true;
      scratch_.clear();
    }
    scratch_.append(s_.data() + run, pos_ - run);
    ++pos_;
    if (at_end()) return fail_here(std::string(kEofString));
    const char e = s_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!read_hex4(&cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_last(std::string(kLoneSurrogate));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end()) return fail_here(std::string(kEofString));
          if (s_[pos_] != '\\') return fail_here(std::string(kUnexpectedEndOfHex));
          ++pos_;
          if (at_end()) return fail_here(std::string(kEofString));
          if (s_[pos_] != 'u') return fail_here(std::string(kUnexpectedEndOfHex));
          ++pos_;
          uint32_t low = 0;
          if (!read_hex4(&low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_last(std::string(kLoneSurrogate));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(&scratch_, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail_last(std::string(kInvalidEscape));
    }
    run = pos_;
  }
  const std::string_view raw = s_.substr(start, pos_ - start);
  // Pure ASCII skips the check. Checking the raw bytes, not the unescaped text, keeps the fault's
  // offset usable as a position in the input.
  if (high & 0x80) {
    // Escapes are ASCII, so the raw bytes are UTF-8 exactly when the text is.
    if (std::optional<Utf8Fault> f = find_utf8_fault(raw)) {
      return fail_at(start + f->valid_up_to, std::string(kInvalidCodePoint));
    }
  }
  if (escaped) {
    scratch_.append(s_.data() + run, pos_ - run);
    *out = scratch_;
  } else {
    *out = raw;
  }
  ++pos_;  // the closing quotation mark
  return true;
}

// --- Structure walks.

bool JsonDeserializer::open_array() {
  // The caller has seen the bracket but not consumed it, so a depth failure points at the bracket
  // itself.
  if (!enter()) return false;
  ++pos_;
  return true;
}

// Start with *first true, and consume the element fully before each further call. When *more is
// true the cursor stands on the element's first byte. For `[,1]` the first call succeeds, and the
// element's reader refuses the comma.
bool JsonDeserializer::array_next(bool* first, bool* more) {
  skip_ws();
  if (at_end()) return fail_here(std::string(kEofList));
  char c = s_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    *more = false;
    return true;
  }
  if (!*first) {
    if (c != ',') return fail_here(std::string(kExpectedListCommaOrEnd));
    ++pos_;
    skip_ws();
    if (at_end()) return fail_here(std::string(kEofValue));
    if (s_[pos_] == ']') return fail_here(std::string(kTrailingComma));
  }
  *first = false;
  *more = true;
  return true;
}

bool JsonDeserializer::open_object() {
  if (!enter()) return false;
  ++pos_;
  return true;
}

// Also consumes the name and its colon, leaving the value next. The name may be a view of
// scratch_, so compare or copy it before reading a value that could contain escapes.
bool JsonDeserializer::object_next(bool* first, bool* more, std::string_view* name) {
  skip_ws();
  if (at_end()) return fail_here(std::string(kEofObject));
  char c = s_[pos_];
  if (c == '}') {
    ++pos_;
    leave();
    *more = false;
    return true;
  }
  if (!*first) {
    if (c != ',') return fail_here(std::string(kExpectedObjectCommaOrEnd));
    ++pos_;
    skip_ws();
    if (at_end()) return fail_here(std::string(kEofValue));
    c = s_[pos_];
    if (c == '}') return fail_here(std::string(kTrailingComma));
  }
  if (c != '"') return fail_here(std::string(kKeyMustBeString));
  *first = false;
  *more = true;
  if (!parse_string_at_quote(name)) return false;
  return expect_colon();
}

bool JsonDeserializer::skip_value() {
  // Iterative, so a deep value costs no stack; the depth limit bounds the
  // bracket stack.
  std::array<char, kJsonMaxDepth + 1> stack;
  // For `[1,{}]` sp goes to 1 at the bracket, stays there over the 1 and the comma, rises to 2 at
  // the brace, and falls to 0 as both containers close.
  size_t sp = 0;
  std::string_view ignored;
  for (;;) {
    // A value starts here.
    skip_ws();
    if (at_end()) return fail_here(std::string(kEofValue));
    const char c = s_[pos_];
    if (c == '[' || c == '{') {
      if (!enter()) return false;
      ++pos_;
      stack[sp++] = c;
      skip_ws();
      if (at_end()) return fail_here(std::string(c == '[' ? kEofList : kEofObject));
      const char d = s_[pos_];
      // The byte just seen begins the first element, so the outer loop takes it up as a value.
      if (c == '[' && d != ']') continue;
      if (c == '{' && d != '}') {
        if (d != '"') return fail_here(std::string(kKeyMustBeString));
        if (!parse_string_at_quote(&ignored) || !expect_colon()) return false;
        continue;
      }
      // Empty: closed below.
    } else if (c == '"') {
      // A skipped string is still checked in full, and one with escapes overwrites scratch_.
      if (!parse_string_at_quote(&ignored)) return false;
    } else if (c == 't') {
      ++pos_;
      if (!read_ident("rue")) return false;
    } else if (c == 'f') {
      ++pos_;
      if (!read_ident("alse")) return false;
    } else if (c == 'n') {
      ++pos_;
      if (!read_ident("ull")) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool is_float = false;
      if (!scan_number(&is_float)) return false;
    } else {
      return fail_here(std::string(kExpectedValue));
    }
    // After a value (or at an empty container's closing bracket): close
    // finished containers, or move to the next element.
    bool next_value = false;
    while (sp > 0 && !next_value) {
      skip_ws();
      const bool list = stack[sp - 1] == '[';
      if (at_end()) return fail_here(std::string(list ? kEofList : kEofObject));
      const char d = s_[pos_];
      if (d == (list ? ']' : '}')) {
        ++pos_;
        leave();
        --sp;
        continue;
      }
      if (d != ',') {
        return fail_here(std::string(list ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
      }
      ++pos_;
      skip_ws();
      if (at_end()) return fail_here(std::string(kEofValue));
      const char e = s_[pos_];
      if (e == (list ? ']' : '}')) return fail_here(std::string(kTrailingComma));
      if (!list) {
        if (e != '"') return fail_here(std::string(kKeyMustBeString));
        if (!parse_string_at_quote(&ignored) || !expect_colon()) return false;
      }
      next_value = true;
    }
    // Nothing is left open, so the outermost value is complete; a lone scalar gets here without
    // entering the loop above.
    if (sp == 0) return true;
  }
}

// Once the array has ended, further calls report an absent element and leave the cursor alone, so
// a caller can ask for every expected position in turn.
bool JsonDeserializer::positional_next(Positional* p, bool* present) {
  if (p->ended) {
    *present = false;
    return true;
  }
  bool more = false;
  if (!array_next(&p->first, &more)) return false;
  p->ended = !more;
  *present = more;
  return true;
}

// Call it after the last expected element. With one element expected, `[1,2]` fails on the 2 as
// trailing characters, while `[1,]` is reported as a trailing comma.
bool JsonDeserializer::positional_close(Positional* p) {
  if (p->ended) return true;
  skip_ws();
  if (at_end()) return fail_here(std::string(kEofList));
  const char c = s_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    p->ended = true;
    return true;
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (peek() == ']') return fail_here(std::string(kTrailingComma));
  }
  return fail_here(std::string(kTrailingCharacters));
}

// --- Value readers.

bool JsonDeserializer::read_null_if_present(bool* was_null) {
  // Success with *was_null false means the value is still unread and the caller must read it. The
  // end of the text also passes here, and is left to that next reader.
  skip_ws();
  *was_null = false;
  if (peek() != 'n') return true;
  ++pos_;
  if (!read_ident("ull")) return false;
  *was_null = true;
  return true;
}

bool JsonDeserializer::read_string_view(std::string_view* out) {
  skip_ws();
  if (peek() != '"') return fail_invalid_type(kJsonWantString);
  return parse_string_at_quote(out);
}

bool JsonDeserializer::read_string(std::string* out) {
  std::string_view v;
  if (!read_string_view(&v)) return false;
  // The copy frees the caller from the lifetime of scratch_ and of the input.
  out->assign(v.data(), v.size());
  return true;
}

bool JsonDeserializer::read_bool(bool* out) {
  skip_ws();
  const int c = peek();
  if (c == 't') {
    ++pos_;
    if (!read_ident("rue")) return false;
    *out = true;
    return true;
  }
  if (c == 'f') {
    ++pos_;
    if (!read_ident("alse")) return false;
    *out = false;
    return true;
  }
  return fail_invalid_type(kJsonWantBool);
}

bool JsonDeserializer::read_f64(double* out) {
  skip_ws();
  const int c = peek();
  if (c != '-' && (c < '0' || c > '9')) return fail_invalid_type(kJsonWantF64);
  Number n;
  if (!read_number(&n)) return false;
  switch (n.kind) {
    // Integers above 2^53 may round here. The text -0 arrives as a float and so keeps its sign.
    case Number::Kind::kUnsigned: *out = static_cast<double>(n.u); break;
    case Number::Kind::kNegative: *out = static_cast<double>(n.i); break;
    case Number::Kind::kFloat: *out = n.f; break;
  }
  return true;
}

bool JsonDeserializer::read_f32(float* out) {
  skip_ws();
  const int c = peek();
  if (c != '-' && (c < '0' || c > '9')) return fail_invalid_type(kJsonWantF32);
  Number n;
  if (!read_number(&n)) return false;
  // Integers convert directly; other numbers narrow from their double.
  switch (n.kind) {
    // Going through double would round twice. 2^60 + 2^36 + 1 lies just above the midpoint of two
    // floats and rounds up; a double drops the 1, and the tie then rounds down to 2^60.
    case Number::Kind::kUnsigned: *out = static_cast<float>(n.u); break;
    case Number::Kind::kNegative: *out = static_cast<float>(n.i); break;
    case Number::Kind::kFloat: *out = narrow_to_f32(n.f); break;
  }
  return true;
}

bool JsonDeserializer::read_i64(int64_t* out) {
  skip_ws();
  const int c = peek();
  if (c != '-' && (c < '0' || c > '9')) return fail_invalid_type(kJsonWantI64);
  Number n;
  if (!read_number(&n)) return false;
  if (n.kind == Number::Kind::kNegative) {
    *out = n.i;
    return true;
  }
  // Larger values, such as 9223372036854775808, fall through to the error, as do floats: 1.0 and
  // 1e3 are refused even though they are integral.
  if (n.kind == Number::Kind::kUnsigned && n.u <= uint64_t{INT64_MAX}) {
    *out = static_cast<int64_t>(n.u);
    return true;
  }
  return number_want(n, kJsonWantI64);
}

bool JsonDeserializer::read_u64(uint64_t* out) {
  skip_ws();
  const int c = peek();
  if (c != '-' && (c < '0' || c > '9')) return fail_invalid_type(kJsonWantU64);
  Number n;
  if (!read_number(&n)) return false;
  // Refuses negative integers and floats, and with them -0, which read_number classes as a float.
  if (n.kind != Number::Kind::kUnsigned) return number_want(n, kJsonWantU64);
  *out = n.u;
  return true;
}

bool JsonDeserializer::read_u32(uint32_t* out) {
  skip_ws();
  const int c = peek();
  if (c != '-' && (c < '0' || c > '9')) return fail_invalid_type(kJsonWantU32);
  Number n;
  if (!read_number(&n)) return false;
  // The kind is tested first because u holds the value for the unsigned kind alone.
  if (n.kind != Number::Kind::kUnsigned || n.u > UINT32_MAX) return number_want(n, kJsonWantU32);
  *out = static_cast<uint32_t>(n.u);
  return true;
}

}  // namespace zv
