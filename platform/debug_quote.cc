/*
 * Builds the quoted text in one pass from left to right: bytes below 0x80 are handled by a switch,
 * and the rest go through decode_utf8_at, whose length and code point decide between copying and
 * escaping.
 */
#include "platform/debug_quote.h"

#include <cstdio>

#include "platform/utf8.h"

namespace zv {

std::string debug_quote(std::string_view s, InvalidUtf8 invalid) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  char buf[16];
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out.append(buf, static_cast<size_t>(n));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const Utf8Char ch = decode_utf8_at(s, i);
    if (ch.len == 1) {
      // A byte outside any well-formed sequence (a lone U+FFFD is three).
      if (invalid == InvalidUtf8::kEscapeHex) {
        const int n = std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out.append(buf, static_cast<size_t>(n));
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else if (ch.cp >= 0x80 && ch.cp <= 0x9F) {
      const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(ch.cp));
      out.append(buf, static_cast<size_t>(n));
    } else {
      out.append(s.substr(i, ch.len));
    }
    i += ch.len;
  }
  out.push_back('"');
  return out;
}

}  // namespace zv
