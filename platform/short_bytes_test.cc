#include "platform/short_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace zv {
namespace {

// Every length from 0 to past the fixed-size cases, at unaligned source and
// destination offsets: exactly the n bytes move, and nothing beside them.
TEST(ShortBytes, CopyMovesExactlyTheBytesAsked) {
  std::mt19937_64 rng(7);
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t shift : {0u, 1u, 3u, 7u}) {
      std::string src(64, '\0');
      for (char& c : src) c = static_cast<char>(rng());
      std::string dst(64, '\x5A');
      std::string want = dst;
      want.replace(shift, n, src.substr(shift + 1, n));
      copy_short(dst.data() + shift, src.data() + shift + 1, n);
      EXPECT_EQ(dst, want) << "n " << n << " shift " << shift;
    }
  }
}

// The order of std::string_view::compare (unsigned bytes, a proper prefix
// first) over keys that share long heads and hold 0x00 and 0xFF bytes.
TEST(ShortBytes, CompareAndPrefixAgreeWithStringView) {
  std::mt19937_64 rng(11);
  const std::string heads[] = {"", std::string("\0\0", 2), "\xFF\xFF", "shared-head-of-keys-", std::string(17, 'k')};
  auto key = [&] {
    std::string k = heads[rng() % 5];
    for (size_t i = rng() % 12; i > 0; --i) k.push_back("\0a\x7F\x80\xFF"[rng() % 5]);
    return k;
  };
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = key();
    const std::string b = rng() % 4 == 0 ? a.substr(0, rng() % (a.size() + 1)) : key();
    EXPECT_EQ(sign(compare_short(a, b)), sign(std::string_view(a).compare(b)));
    EXPECT_EQ(starts_with_short(a, b), std::string_view(a).starts_with(b));
  }
}

// A prefix that differs from the key in one byte, at every place and at
// every length the word-wise check splits differently: only the place of
// the difference decides, never where the words overlap.
TEST(ShortBytes, PrefixCheckFindsADifferenceAnywhere) {
  std::string key("\x01\xFFprefix-of-forty-bytes\x80", 24);
  key.push_back('\0');
  key.append("-and-then-some-more");
  ASSERT_GT(key.size(), 40u);
  for (size_t n = 0; n <= 40; ++n) {
    const std::string prefix = key.substr(0, n);
    EXPECT_TRUE(starts_with_short(key, prefix)) << n;
    EXPECT_EQ(starts_with_short(key.substr(0, n ? n - 1 : 0), prefix), n == 0) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string other = prefix;
      other[at] = static_cast<char>(other[at] ^ 0x40);
      EXPECT_FALSE(starts_with_short(key, other)) << n << " at " << at;
    }
  }
}

// Two keys of every length up to 40 that first differ at every place, by
// each pair of the bytes 0x00, 0x7F, 0x80 and 0xFF, with the bytes after
// the difference leaning the other way (an order taken from a later byte,
// or from a word that is compared signed or padded, comes out wrong), and
// every key against each of its prefixes.
TEST(ShortBytes, CompareOrdersByTheFirstDifferenceAtEveryPlace) {
  const std::string base("\xFFshared-\x00head\x80of-the-keys-\x7F-and-more-bytes!", 41);
  const char marks[] = {'\x00', '\x7F', '\x80', '\xFF'};
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (size_t n = 0; n <= 40; ++n) {
    const std::string key = base.substr(0, n);
    for (size_t m = 0; m <= n; ++m) {
      const std::string prefix = base.substr(0, m);
      EXPECT_EQ(sign(compare_short(key, prefix)), m < n ? 1 : 0) << n << " prefix " << m;
      EXPECT_EQ(sign(compare_short(prefix, key)), m < n ? -1 : 0) << n << " prefix " << m;
    }
    for (size_t at = 0; at < n; ++at) {
      for (char x : marks) {
        for (char y : marks) {
          std::string a = key;
          std::string b = key;
          a[at] = x;
          b[at] = y;
          const bool a_first = static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
          for (size_t i = at + 1; i < n; ++i) {
            a[i] = a_first ? '\xFF' : '\x00';
            b[i] = a_first ? '\x00' : '\xFF';
          }
          // b also one byte shorter, the difference still in it.
          const std::string b_short = b.substr(0, std::max(at + 1, n - 1));
          EXPECT_EQ(sign(compare_short(a, b)), sign(std::string_view(a).compare(b))) << n << " at " << at;
          EXPECT_EQ(sign(compare_short(a, b_short)), sign(std::string_view(a).compare(b_short)))
              << n << " at " << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zv
