#include "src/backends/key_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

namespace zv {
namespace {

// Keys built to defeat the leading-bytes shortcut: a long shared prefix,
// zero and 0xff bytes (zero pads a short key's head), lengths around the
// bytes the heads hold, and many repeats. The order must equal a plain
// stable sort's.
TEST(KeyOrder, MatchesAStableSortOverHostileKeys) {
  std::mt19937 rng(11);
  for (const size_t prefix : {0, 5, 40}) {
    std::vector<std::string> owned;
    for (int i = 0; i < 3000; ++i) {
      std::string k(prefix, 'p');
      const size_t len = rng() % 48;
      for (size_t j = 0; j < len; ++j) {
        const unsigned r = rng() % 4;
        k.push_back(r == 0 ? '\0' : r == 1 ? '\xff' : static_cast<char>('a' + rng() % 2));
      }
      owned.push_back(rng() % 5 == 0 && !owned.empty() ? owned[rng() % owned.size()] : k);
    }
    std::vector<std::string_view> keys(owned.begin(), owned.end());
    std::vector<uint32_t> want(keys.size());
    std::iota(want.begin(), want.end(), 0);
    std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    EXPECT_EQ(key_order(keys), want) << "prefix " << prefix;
  }
  EXPECT_TRUE(key_order({}).empty());
}

}  // namespace
}  // namespace zv
