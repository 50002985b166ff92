/*
 * Converts between civil dates, seconds since 1970 and text. A DateTime holds whole seconds plus
 * nanoseconds that count forward from them, and both factories refuse values outside the year
 * range. Formatting splits the seconds into civil fields and appends them to the caller's string.
 * Parsing runs a cursor over the text, lets from_civil() check the fields, then applies the offset
 * and checks the range again through from_unix(). Offsets are not kept: the result is in UTC.
 */
#include "src/record/datetime.h"

#include <cstdio>

namespace zv {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // lands in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March; the formula yields the month starts 0, 31, 61 and so on up to 337 for
  // February.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146,097 days, and 719,468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date era is 4 and doe 135,080, so 584,388 + 135,080 - 719,468 = 0.
  return era * 146'097 + doe - 719'468;
}

// The inverse of days_from_civil(), with the same March-based years and eras; the two must change
// together.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: for doe 146,096 the sum is 145,999, which gives year 399, where 146,000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula: doy 306 gives mp 10, which is January, and day 1.
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Requires m in 1 to 12, as it indexes the table; from_civil() tests the month before calling.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Both bounds are inclusive; the upper one is the last second of the last day of kMaxYear.
constexpr int64_t kMinSeconds = days_from_civil(DateTime::kMinYear, 1, 1) * kSecondsPerDay;
constexpr int64_t kMaxSeconds =
    days_from_civil(DateTime::kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// Years outside 0 to 9999 need the sign to be read back: parse_year() accepts exactly four digits
// when there is none.
void append_year(int64_t year, std::string* out) {
  char buf[24];
  int n;
  if (year >= 0 && year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  } else {
    // Sign included, at least five characters: "-0001", "+10000".
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(year));
  }
  out->append(buf, static_cast<size_t>(n));
}

void append_fraction(uint32_t nanos, std::string* out) {
  if (nanos == 0) return;
  char buf[16];
  int n;
  // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 becomes ".500", and 600
  // becomes ".000000600".
  if (nanos % 1'000'000 == 0) {
    n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
  } else {
    n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
  }
  out->append(buf, static_cast<size_t>(n));
}

// Returns the number of bytes appended, not the string's size; BinaryWriter::datetime() stores it
// as the length.
size_t append_form(const DateTime& t, std::string_view suffix, std::string* out) {
  const size_t start = out->size();
  const DateTime::Civil c = t.civil();
  append_year(c.year, out);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", c.month, c.day,
                        c.hour, c.minute, c.second);
  out->append(buf, static_cast<size_t>(n));
  append_fraction(c.nanos, out);
  out->append(suffix);
  return out->size() - start;
}

// A cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  size_t pos = 0;
  bool at_end() const { return pos >= s.size(); }
  char peek() const { return at_end() ? '\0' : s[pos]; }
  bool take(char c) {
    // peek() yields '\0' at the end, so at_end() is tested too, or take('\0') would step past the
    // text.
    if (peek() != c || at_end()) return false;
    ++pos;
    return true;
  }
  // Exactly `count` decimal digits.
  bool digits(size_t count, unsigned* out) {
    // On failure pos rests on the offending character and *out is untouched; missing_at() relies
    // on that position to choose the reason.
    unsigned v = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = peek();
      if (at_end() || c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++pos;
    }
    *out = v;
    return true;
  }
};

bool ascii_ieq(char a, char lower) { return a == lower || a == lower - 'a' + 'A'; }

// Where an expected character is missing: the text ended, or something
// else stands there.
DateTimeParseError missing_at(const Cursor& c) {
  return c.at_end() ? DateTimeParseError::kTooShort : DateTimeParseError::kInvalid;
}

// The optional holds the error, so nullopt means success. With a sign, four to nine digits are
// accepted; without one, exactly four.
std::optional<DateTimeParseError> parse_year(Cursor* c, int64_t* year) {
  const char first = c->peek();
  int64_t sign = 1;
  const bool signed_form = first == '+' || first == '-';
  if (signed_form) {
    sign = first == '-' ? -1 : 1;
    ++c->pos;
  }
  int64_t v = 0;
  size_t n = 0;
  while (!c->at_end() && c->peek() >= '0' && c->peek() <= '9') {
    // Far beyond the representable years.
    if (n == 9) return DateTimeParseError::kOutOfRange;
    v = v * 10 + (c->peek() - '0');
    ++c->pos;
    ++n;
  }
  if (signed_form ? n < 4 : n != 4) {
    // Four digits then more: the separator was expected where a digit stands.
    return missing_at(*c);
  }
  *year = sign * v;
  return std::nullopt;
}

}  // namespace

std::optional<DateTime> DateTime::from_unix(int64_t seconds, uint32_t nanos) {
  if (nanos >= kNanosPerSecond || seconds < kMinSeconds || seconds > kMaxSeconds)
    return std::nullopt;
  return DateTime(seconds, nanos);
}

std::optional<DateTime> DateTime::from_civil(int64_t year, unsigned month, unsigned day,
                                             unsigned hour, unsigned minute,
                                             unsigned second, uint32_t nanos) {
  // The month is checked before days_in_month() uses it as an index; the order of these tests
  // matters.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59 ||
      nanos >= kNanosPerSecond)
    return std::nullopt;
  const int64_t secs = days_from_civil(year, month, day) * kSecondsPerDay +
                       int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return DateTime(secs, nanos);
}

std::optional<int64_t> DateTime::unix_nanos() const {
  int64_t scaled;
  int64_t total;
  // An int64 of nanoseconds reaches about 292 years either side of 1970; dates well beyond that
  // give nullopt.
  if (__builtin_mul_overflow(seconds_, int64_t{kNanosPerSecond}, &scaled) ||
      __builtin_add_overflow(scaled, int64_t{nanos_}, &total))
    return std::nullopt;
  return total;
}

DateTime::Civil DateTime::civil() const {
  int64_t days = seconds_ / kSecondsPerDay;
  int64_t rem = seconds_ % kSecondsPerDay;
  // Rounds the day down for times before 1970: -1 second gives day -1 and 86,399 seconds left,
  // that is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  Civil c{};
  civil_from_days(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.nanos = nanos_;
  return c;
}

size_t append_datetime_z(const DateTime& t, std::string* out) {
  return append_form(t, "Z", out);
}

std::string format_datetime_z(const DateTime& t) {
  std::string s;
  append_form(t, "Z", &s);
  return s;
}

std::string format_datetime_offset(const DateTime& t) {
  std::string s;
  append_form(t, "+00:00", &s);
  return s;
}

std::string_view datetime_parse_error_text(DateTimeParseError e) {
  switch (e) {
    case DateTimeParseError::kOutOfRange: return "input is out of range";
    case DateTimeParseError::kInvalid: return "input contains invalid characters";
    case DateTimeParseError::kTooShort: return "premature end of input";
    case DateTimeParseError::kTooLong: return "trailing input";
  }
  return "input contains invalid characters";
}

Result<DateTime, DateTimeParseError> parse_datetime_with_reason(std::string_view text) {
  using E = DateTimeParseError;
  Cursor c{text};
  int64_t year;
  unsigned month, day, hour, minute, second;
  if (std::optional<E> e = parse_year(&c, &year)) return make_unexpected(*e);
  // The chain stops at the first mismatch with the cursor still there, so missing_at() can tell an
  // ended text from a wrong character.
  if (!c.take('-') || !c.digits(2, &month) || !c.take('-') || !c.digits(2, &day))
    return make_unexpected(missing_at(c));
  if (!(c.take('T') || c.take('t') || c.take(' '))) return make_unexpected(missing_at(c));
  if (!c.digits(2, &hour) || !c.take(':') || !c.digits(2, &minute) || !c.take(':') ||
      !c.digits(2, &second))
    return make_unexpected(missing_at(c));
  uint32_t nanos = 0;
  if (c.take('.')) {
    size_t n = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits beyond the ninth are below the resolution and dropped.
      if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(c.peek() - '0');
      ++c.pos;
      ++n;
    }
    if (n == 0) return make_unexpected(missing_at(c));
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times to 500,000,000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset_seconds = 0;
  // The body is empty because take() has already consumed the letter.
  if (c.take('Z') || c.take('z')) {
  } else if (c.pos + 3 <= text.size() && ascii_ieq(text[c.pos], 'u') &&
             ascii_ieq(text[c.pos + 1], 't') && ascii_ieq(text[c.pos + 2], 'c')) {
    c.pos += 3;
  } else if (c.peek() == '+' || c.peek() == '-') {
    const int64_t sign = c.peek() == '-' ? -1 : 1;
    ++c.pos;
    unsigned oh, om;
    if (!c.digits(2, &oh) || !c.take(':') || !c.digits(2, &om)) return make_unexpected(missing_at(c));
    if (oh > 23 || om > 59) return make_unexpected(E::kOutOfRange);
    offset_seconds = sign * (int64_t{oh} * 3600 + int64_t{om} * 60);
  } else {
    // An offset is required; a text that stops after the seconds is reported as too short.
    return make_unexpected(missing_at(c));
  }
  while (c.take(' ')) {
  }
  if (!c.at_end()) return make_unexpected(E::kTooLong);
  // A leap second reads as the first second of the next minute.
  const bool leap = second == 60;
  // A second of 60 goes in as 59 and gets its second back below, so 23:59:60 becomes 00:00:00 of
  // the next day. Fields out of range, such as month 13 or second 61, are caught here.
  auto base = DateTime::from_civil(year, month, day, hour, minute, leap ? 59 : second, 0);
  if (!base) return make_unexpected(E::kOutOfRange);
  // Local time minus its offset is UTC: 10:00:00+02:00 becomes 08:00:00. The shift can cross the
  // first or last representable second, hence the second range check.
  const int64_t secs = base->unix_seconds() + (leap ? 1 : 0) - offset_seconds;
  std::optional<DateTime> t = DateTime::from_unix(secs, nanos);
  if (!t) return make_unexpected(E::kOutOfRange);
  return *t;
}

std::optional<DateTime> parse_datetime(std::string_view text) {
  Result<DateTime, DateTimeParseError> r = parse_datetime_with_reason(text);
  if (!r.ok()) return std::nullopt;
  return *r;
}

}  // namespace zv
