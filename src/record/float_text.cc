#include "src/record/float_text.h"

#include <charconv>
#include <cmath>

namespace zv {
namespace {

// The shortest digits that read back as v, and the decimal exponent of the
// first digit: v = 0.d1d2d3... * 10^(exp + 1). Held in place: the JSON
// writer formats every vector element through here.
struct Digits {
  bool negative = false;
  char digits[24];
  int n = 0;
  int exp = 0;
};

template <class F>
Digits shortest(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  Digits d;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.n++] = *p;
  }
  ++p;  // the 'e'
  const bool neg_exp = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) ++p;
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  d.exp = neg_exp ? -e : e;
  return d;
}

void append_special(double v, std::string* out) {
  if (std::isnan(v)) {
    out->append("NaN");
  } else {
    out->append(v < 0 ? "-inf" : "inf");
  }
}

// Fixed notation; `force_fraction` appends ".0" to integral values.
void append_fixed(const Digits& d, bool force_fraction, std::string* out) {
  if (d.negative) out->push_back('-');
  const int n = d.n;
  if (d.exp >= n - 1) {
    out->append(d.digits, static_cast<size_t>(n));
    out->append(static_cast<size_t>(d.exp - (n - 1)), '0');
    if (force_fraction) out->append(".0");
  } else if (d.exp >= 0) {
    out->append(d.digits, static_cast<size_t>(d.exp + 1));
    out->push_back('.');
    out->append(d.digits + d.exp + 1, static_cast<size_t>(n - d.exp - 1));
  } else {
    out->append("0.");
    out->append(static_cast<size_t>(-d.exp - 1), '0');
    out->append(d.digits, static_cast<size_t>(n));
  }
}

template <class F>
void append_display_of(F v, std::string* out) {
  if (!std::isfinite(v)) return append_special(v, out);
  append_fixed(shortest(v), false, out);
}

template <class F>
void append_debug_of(F v, std::string* out) {
  if (!std::isfinite(v)) return append_special(v, out);
  const Digits d = shortest(v);
  // Both bounds in the value's own width: 0.0001f lies just below the double
  // 1e-4 yet reads as 0.0001, so it shows as 0.0001.
  const F a = std::fabs(v);
  if (a == F(0) || (a >= static_cast<F>(1e-4) && a < static_cast<F>(1e16))) {
    return append_fixed(d, true, out);
  }
  if (d.negative) out->push_back('-');
  out->push_back(d.digits[0]);
  if (d.n > 1) {
    out->push_back('.');
    out->append(d.digits + 1, static_cast<size_t>(d.n - 1));
  }
  out->push_back('e');
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, d.exp);
  out->append(buf, static_cast<size_t>(res.ptr - buf));
}

template <class F, void (*Append)(F, std::string*)>
std::string as_string(F v) {
  std::string out;
  Append(v, &out);
  return out;
}

}  // namespace

std::string float_display(double v) { return as_string<double, append_display_of<double>>(v); }
std::string float_debug(double v) { return as_string<double, append_float_debug>(v); }
std::string float_display_f32(float v) { return as_string<float, append_display_of<float>>(v); }
std::string float_debug_f32(float v) { return as_string<float, append_float_debug_f32>(v); }

void append_float_debug(double v, std::string* out) { append_debug_of(v, out); }
void append_float_display(double v, std::string* out) { append_display_of(v, out); }
void append_float_debug_f32(float v, std::string* out) { append_debug_of(v, out); }

}  // namespace zv
