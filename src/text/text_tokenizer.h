// The index tokenizer "lowercase-ascii-alnum", version 1, and what is built
// on it: token statistics with positions, term counts and distinct tokens.
// Tokens are runs of a-z and 0-9 after lower-casing; every other character
// (non-ASCII letters included) separates. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zv::text {

inline constexpr std::string_view kTokenizerName = "lowercase-ascii-alnum";
inline constexpr uint32_t kTokenizerVersion = 1;

// One document's token statistics; maps ordered by the token bytes.
struct TextTokenStats {
  std::map<std::string, uint32_t, std::less<>> term_frequencies;
  std::map<std::string, std::vector<uint32_t>, std::less<>> positions;
  uint32_t doc_len = 0;

  bool operator==(const TextTokenStats&) const = default;
};

namespace tokenizer_detail {
// Lower-cased byte of an ASCII letter or digit, 0 for any other byte.
struct AsciiTable {
  char map[256];
  constexpr AsciiTable() : map() {
    for (int c = 0; c < 256; ++c) {
      map[c] = 0;
      if (c >= '0' && c <= '9') map[c] = static_cast<char>(c);
      if (c >= 'a' && c <= 'z') map[c] = static_cast<char>(c);
      if (c >= 'A' && c <= 'Z') map[c] = static_cast<char>(c + 32);
    }
  }
};
inline constexpr AsciiTable kAscii{};
// Of each byte: 0 when it separates, 1 for a token byte that lower-casing
// leaves as it is, 2 for an upper-case ASCII letter.
struct AsciiClass {
  uint8_t of[256];
  constexpr AsciiClass() : of() {
    for (int c = 0; c < 256; ++c) {
      of[c] = 0;
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) of[c] = 1;
      if (c >= 'A' && c <= 'Z') of[c] = 2;
    }
  }
};
inline constexpr AsciiClass kClass{};

// Texts up to this length are split through bit masks of their bytes;
// longer ones byte by byte.
inline constexpr size_t kMaskedText = 4096;
inline constexpr size_t kMaskWords = kMaskedText / 64;
// The masks of text s[0, n), n <= kMaskedText, one word per 64 bytes: bit j
// of tokens[k] is set when byte 64k + j is an ASCII letter or digit, of
// upper[k] when it is an upper-case ASCII letter. False, with the masks
// unfinished, when a byte is not ASCII (such texts are split byte by byte).
bool ascii_masks(const unsigned char* s, size_t n, uint64_t* tokens, uint64_t* upper);
// Whether a bit of the masks is set in [from, to).
inline bool any_bit(const uint64_t* mask, size_t from, size_t to) {
  for (size_t w = from / 64; w * 64 < to; ++w) {
    uint64_t m = mask[w];
    if (w == from / 64) m &= ~uint64_t{0} << (from % 64);
    if (to < (w + 1) * 64) m &= (uint64_t{1} << (to % 64)) - 1;
    if (m != 0) return true;
  }
  return false;
}

// for_each_token over a text whose every byte is ASCII, from its masks:
// the tokens are the runs of set bits, each found by a count of trailing
// zeros rather than a test of every byte.
template <class Fn>
void for_each_masked_token(std::string_view text, const uint64_t* tokens, const uint64_t* upper,
                           Fn&& fn) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string cur;
  // Most texts have no upper-case letter at all: no token then looks.
  uint64_t upper_seen = 0;
  for (size_t w = 0; w * 64 < n; ++w) upper_seen |= upper[w];
  auto emit = [&](size_t from, size_t to) {
    if (upper_seen == 0 || !any_bit(upper, from, to)) {
      fn(text.substr(from, to - from));
      return;
    }
    cur.resize(to - from);
    for (size_t k = from; k < to; ++k) cur[k - from] = kAscii.map[s[k]];
    fn(std::string_view(cur));
  };
  constexpr size_t kNone = ~size_t{0};
  size_t start = kNone;
  uint64_t carry = 0;  // the last byte of the word before was a token byte
  for (size_t w = 0; w * 64 < n; ++w) {
    const uint64_t t = tokens[w];
    // A set bit where a run of token bytes starts or ends.
    uint64_t edges = t ^ ((t << 1) | carry);
    carry = t >> 63;
    while (edges != 0) {
      const size_t at = w * 64 + static_cast<size_t>(__builtin_ctzll(edges));
      edges &= edges - 1;
      if (start == kNone) {
        start = at;
      } else {
        emit(start, at);
        start = kNone;
      }
    }
  }
  if (start != kNone) emit(start, n);
}
}  // namespace tokenizer_detail

// for_each_token over any text, one byte at a time (below).
template <class Fn>
void for_each_token_bytewise(std::string_view text, Fn&& fn);

// Calls fn(std::string_view token) for every index token in text order. The
// view is valid only during the call. One pass; the buffer grows to the
// longest token. Only two non-ASCII characters lower-case to a token
// character: U+212A (Kelvin sign) to 'k', U+0130 to 'i' followed by a
// combining dot, which separates.
template <class Fn>
void for_each_token(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n <= tokenizer_detail::kMaskedText) {
    uint64_t tokens[tokenizer_detail::kMaskWords];
    uint64_t upper[tokenizer_detail::kMaskWords];
    if (tokenizer_detail::ascii_masks(s, n, tokens, upper)) {
      tokenizer_detail::for_each_masked_token(text, tokens, upper, fn);
      return;
    }
  }
  for_each_token_bytewise(text, fn);
}

template <class Fn>
void for_each_token_bytewise(std::string_view text, Fn&& fn) {
  std::string cur;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      const char c = tokenizer_detail::kAscii.map[b];
      if (c != 0) {
        // A run of token bytes is appended in one go.
        size_t j = i + 1;
        uint8_t classes = tokenizer_detail::kClass.of[b];
        for (; j < n; ++j) {
          const uint8_t k = tokenizer_detail::kClass.of[s[j]];
          if (k == 0) break;
          classes |= k;
        }
        // A whole token already in lower case, which no character after it
        // can extend (only the two lead bytes tested below may): handed
        // over in place, uncopied.
        if (classes == 1 && cur.empty() && (j == n || (s[j] != 0xE2 && s[j] != 0xC4))) {
          fn(std::string_view(text.data() + i, j - i));
          i = j;
          continue;
        }
        const size_t start = cur.size();
        cur.resize(start + (j - i));
        for (size_t k = i; k < j; ++k) cur[start + (k - i)] = tokenizer_detail::kAscii.map[s[k]];
        i = j;
        continue;
      }
      ++i;
    } else if (b == 0xE2 && i + 2 < n && s[i + 1] == 0x84 && s[i + 2] == 0xAA) {
      cur.push_back('k');  // U+212A KELVIN SIGN
      i += 3;
      continue;
    } else if (b == 0xC4 && i + 1 < n && s[i + 1] == 0xB0) {
      cur.push_back('i');  // U+0130: 'i', then U+0307 ends the token
      i += 2;
    } else {
      ++i;  // any other non-ASCII byte separates
    }
    if (!cur.empty()) {
      fn(std::string_view(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) fn(std::string_view(cur));
}

// The index tokens of the text in order, with repeats.
std::vector<std::string> tokenize(std::string_view text);

// Term frequencies, ascending positions per token, and the token count.
TextTokenStats token_stats(std::string_view text);

// Occurrences per token, saturating at 4,294,967,295.
std::map<std::string, uint32_t, std::less<>> term_counts(std::string_view text);

// The distinct tokens, sorted by bytes.
std::set<std::string, std::less<>> distinct_tokens(std::string_view text);

}  // namespace zv::text
