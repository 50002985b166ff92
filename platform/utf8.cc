#include "platform/utf8.h"

#include <cstring>

namespace zv {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

uint64_t load_word(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Whether every byte is below 0x80: a short text as the inline check reads
// it, a longer one by words ORed together, four at a time, the last word
// overlapping the one before it. Most texts are ASCII and leave here
// without the walk that would place a fault.
bool all_ascii(const uint8_t* s, size_t n) {
  if (n <= 32) return utf8_detail::short_ascii(reinterpret_cast<const char*>(s), n);
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    any |= load_word(s + i) | load_word(s + i + 8) | load_word(s + i + 16) | load_word(s + i + 24);
  }
  for (; i + 8 <= n; i += 8) any |= load_word(s + i);
  any |= load_word(s + n - 8);
  return (any & kHighBits) == 0;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  if (all_ascii(s, n)) return std::nullopt;
  size_t i = 0;
  while (i < n) {
    // ASCII runs, thirty-two bytes at a time (four words or-ed: one test
    // and branch for a line of stored text), then eight.
    while (i + 32 <= n) {
      uint64_t w[4];
      std::memcpy(w, s + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & kHighBits) break;
      i += 32;
    }
    while (i + 8 <= n) {
      if (load_word(s + i) & kHighBits) break;
      i += 8;
    }
    if (i >= n) break;
    // Fewer than eight bytes left (a name's or a key's tail): one word that
    // ends with the text, overlapping bytes already checked, settles them.
    if (i + 8 > n && n >= 8) {
      uint64_t word;
      std::memcpy(&word, s + n - 8, 8);
      if (!(word & kHighBits)) break;
    }
    // The ASCII bytes before the first that is not, here rather than a turn
    // of the outer loop each.
    while (i < n && s[i] < 0x80) ++i;
    if (i >= n) break;
    const uint8_t b = s[i];
    size_t width;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      return Utf8Fault{i, 1};
    }
    // Count the continuation bytes that are valid; a bad one ends the sequence.
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      const uint8_t c = s[i + k];
      const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return Utf8Fault{i, static_cast<uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace zv
