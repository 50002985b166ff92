// Copying and comparing a few bytes of a length known only at run time
// without a library call: scans that assemble, order and match keys or hold
// a posting's bytes for a moment do it for every entry, and the call cost
// more than the rest of their step.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zv {

namespace short_bytes_detail {

// The first and the last sizeof(Word) bytes of the `n` at `src` (Word <= n
// <= 2 x Word) loaded before either is stored: two fixed-size moves cover
// every byte, overlapping in the middle.
template <class Word>
[[gnu::always_inline]] inline void copy_ends(unsigned char* d, const unsigned char* s, size_t n) {
  Word head;
  Word tail;
  std::memcpy(&head, s, sizeof head);
  std::memcpy(&tail, s + n - sizeof tail, sizeof tail);
  std::memcpy(d, &head, sizeof head);
  std::memcpy(d + n - sizeof tail, &tail, sizeof tail);
}

// Sixteen bytes as one fixed-size unit.
struct Bytes16 {
  unsigned char b[16];
};

}  // namespace short_bytes_detail

// Copies the `n` bytes at `src` to `dst` (the ranges do not overlap). Up to
// 32 bytes are moved by two overlapping fixed-size loads, which read only
// the source's own bytes; longer runs go to memcpy.
[[gnu::always_inline]] inline void copy_short(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (n > 16 && n <= 32) {
    short_bytes_detail::copy_ends<short_bytes_detail::Bytes16>(d, s, n);
  } else if (n >= 8 && n <= 16) {
    short_bytes_detail::copy_ends<uint64_t>(d, s, n);
  } else if (n >= 4 && n < 8) {
    short_bytes_detail::copy_ends<uint32_t>(d, s, n);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    std::memcpy(d, s, n);
  }
}

namespace short_bytes_detail {

// The eight bytes at `p` as a number that orders as the bytes do.
[[gnu::always_inline]] inline uint64_t ordered_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// The first and the last four of the 4 to 8 bytes at `p`, one number
// that orders as the bytes do.
[[gnu::always_inline]] inline uint64_t ordered_halves(const char* p, size_t n) {
  uint32_t head;
  uint32_t tail;
  std::memcpy(&head, p, sizeof head);
  std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
  if constexpr (std::endian::native == std::endian::little) {
    head = __builtin_bswap32(head);
    tail = __builtin_bswap32(tail);
  }
  return (uint64_t{head} << 32) | tail;
}

// The first, middle and last of the 1 to 3 bytes at `p`, the same way.
[[gnu::always_inline]] inline uint64_t ordered_bytes(const char* p, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint64_t{u[0]} << 16) | (uint64_t{u[n / 2]} << 8) | u[n - 1];
}

}  // namespace short_bytes_detail

// The bytewise order of `a` and `b` as std::string_view::compare gives it
// (unsigned bytes, a proper prefix first): negative, zero or positive.
// Eight bytes at a time: keys taken one after another share long heads.
// The bytes past the last whole word are read as one more word that ends
// where the shorter key does, overlapping bytes already found equal, and
// fewer than eight as two halves that overlap the same way (fewer than four
// as the first, middle and last byte), so no compare walks bytes one by one.
[[gnu::always_inline]] inline int compare_short(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  uint64_t x = 0;
  uint64_t y = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      x = short_bytes_detail::ordered_word(a.data() + i);
      y = short_bytes_detail::ordered_word(b.data() + i);
      if (x != y) return x < y ? -1 : 1;
    }
    x = short_bytes_detail::ordered_word(a.data() + n - 8);
    y = short_bytes_detail::ordered_word(b.data() + n - 8);
  } else if (n >= 4) {
    x = short_bytes_detail::ordered_halves(a.data(), n);
    y = short_bytes_detail::ordered_halves(b.data(), n);
  } else if (n > 0) {
    x = short_bytes_detail::ordered_bytes(a.data(), n);
    y = short_bytes_detail::ordered_bytes(b.data(), n);
  }
  if (x != y) return x < y ? -1 : 1;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Whether `s` begins with `prefix`, as std::string_view::starts_with. Only
// equality is asked, so words are compared as loaded, the last ones
// overlapping the ones before: a scan checks every key it visits against
// its prefix, and a bytewise order or a bounds-checked substring cost more
// than the check.
[[gnu::always_inline]] inline bool starts_with_short(std::string_view s, std::string_view prefix) {
  const size_t n = prefix.size();
  if (s.size() < n) return false;
  const char* a = s.data();
  const char* b = prefix.data();
  const auto same = [&]<class Word>(size_t at, Word) {
    Word x;
    Word y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x == y;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!same(i, uint64_t{})) return false;
    }
    return same(n - 8, uint64_t{});
  }
  if (n >= 4) return same(0, uint32_t{}) && same(n - 4, uint32_t{});
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace zv
