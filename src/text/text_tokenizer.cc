#include "src/text/text_tokenizer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv::text {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

uint32_t saturating_u32(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }

#if defined(__SSE2__)
// Bytes of v in [lo, lo + n), as 0xFF bytes: v - lo below n, compared
// unsigned through a signed compare of both sides shifted by 0x80.
__m128i in_range(__m128i v, char lo, char n) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  return _mm_cmplt_epi8(_mm_xor_si128(_mm_sub_epi8(v, _mm_set1_epi8(lo)), bias),
                        _mm_xor_si128(_mm_set1_epi8(n), bias));
}
#endif

}  // namespace

namespace tokenizer_detail {

bool ascii_masks(const unsigned char* s, size_t n, uint64_t* tokens, uint64_t* upper) {
  for (size_t w = 0; w * 64 < n; ++w) {
    uint64_t t = 0;
    uint64_t u = 0;
    for (size_t k = 0; k < 64 && w * 64 + k < n; k += 16) {
      const size_t at = w * 64 + k;
      // The last bytes are read from a copy padded with zero bytes, which
      // separate.
      unsigned char tail[16] = {};
      const unsigned char* p = s + at;
      const size_t len = std::min<size_t>(16, n - at);
      if (len < 16) {
        std::memcpy(tail, p, len);
        p = tail;
      }
#if defined(__SSE2__)
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if (_mm_movemask_epi8(v) != 0) return false;
      const __m128i up = in_range(v, 'A', 26);
      const __m128i tok = _mm_or_si128(_mm_or_si128(in_range(v, 'a', 26), in_range(v, '0', 10)), up);
      t |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(tok))} << k;
      u |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(up))} << k;
#else
      for (size_t j = 0; j < 16; ++j) {
        if (p[j] >= 0x80) return false;
        const uint8_t c = kClass.of[p[j]];
        if (c != 0) t |= uint64_t{1} << (k + j);
        if (c == 2) u |= uint64_t{1} << (k + j);
      }
#endif
    }
    tokens[w] = t;
    upper[w] = u;
  }
  return true;
}

}  // namespace tokenizer_detail

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

TextTokenStats token_stats(std::string_view text) {
  TextTokenStats stats;
  // The per-token statistics live in one map while counting and are split
  // into the two result maps at the end (each token looked up once per
  // occurrence instead of twice).
  struct Entry {
    uint64_t tf = 0;
    std::vector<uint32_t> positions;
  };
  std::map<std::string, Entry, std::less<>> acc;
  uint64_t index = 0;
  for_each_token(text, [&](std::string_view t) {
    auto it = acc.find(t);
    if (it == acc.end()) it = acc.emplace(std::string(t), Entry{}).first;
    ++it->second.tf;
    it->second.positions.push_back(saturating_u32(index));
    ++index;
  });
  stats.doc_len = saturating_u32(index);
  auto tf_hint = stats.term_frequencies.end();
  auto pos_hint = stats.positions.end();
  for (auto& [token, e] : acc) {
    tf_hint = stats.term_frequencies.emplace_hint(tf_hint, token, saturating_u32(e.tf));
    pos_hint = stats.positions.emplace_hint(pos_hint, token, std::move(e.positions));
  }
  return stats;
}

std::map<std::string, uint32_t, std::less<>> term_counts(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> acc;
  for_each_token(text, [&](std::string_view t) {
    auto it = acc.find(t);
    if (it == acc.end()) it = acc.emplace(std::string(t), 0).first;
    ++it->second;
  });
  std::map<std::string, uint32_t, std::less<>> out;
  for (auto& [token, n] : acc) out.emplace_hint(out.end(), token, saturating_u32(n));
  return out;
}

std::set<std::string, std::less<>> distinct_tokens(std::string_view text) {
  std::set<std::string, std::less<>> out;
  for_each_token(text, [&](std::string_view t) {
    if (out.find(t) == out.end()) out.emplace(t);
  });
  return out;
}

}  // namespace zv::text
