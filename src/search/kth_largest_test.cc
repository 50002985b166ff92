/*
 * Checks kth_largest against a direct std::nth_element over a copy of the same scores, once on
 * lists without a NaN and once with a NaN at each position in turn. The helper takes its list by
 * value, because nth_element reorders what it is given and the caller's list serves again for the
 * next k. The lists run past kKthHeapMax, so both the heap and the plain fallback answer.
 */
#include "src/search/kth_largest.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::search {
namespace {

float by_nth_element(std::vector<float> v, size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k - 1), v.end(),
                   std::greater<float>());
  return v[k - 1];
}

// Every k over lists whose ties, order and signs a cut meets: the value
// equals nth_element's (a zero's sign aside, which no comparison sees).
TEST(KthLargest, MatchesNthElement) {
  struct Case {
    std::string name;
    std::vector<float> scores;
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> real(0.0f, 20.0f);
  std::uniform_int_distribution<int> few(0, 3);
  // With 700 scores, the block check is reached for k up to 173 (4 * 173 + 8 = 700), and k from
  // 257 on skips the heap.
  std::vector<float> random(700), tied(700), ascending(300), descending(300);
  for (float& x : random) x = real(rng);
  for (float& x : tied) x = static_cast<float>(few(rng)) * 0.5f;
  // Ascending scores make every block change the heap; the reversed list never does after its
  // first k.
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<float>(i) * 0.25f;
  descending.assign(ascending.rbegin(), ascending.rend());
  const std::vector<Case> cases = {
      {"one", {3.5f}},
      {"random", random},
      {"tied", tied},
      {"ascending", ascending},
      {"descending", descending},
      {"signed zeros and infinities",
       {0.0f, -0.0f, 1.0f, std::numeric_limits<float>::infinity(), -2.0f, 0.0f,
        -std::numeric_limits<float>::infinity(), 1.0f}},
  };
  for (const Case& c : cases) {
    for (size_t k = 1; k <= c.scores.size(); ++k) {
      const float want = by_nth_element(c.scores, k);
      const float got = kth_largest(c.scores, k);
      ASSERT_EQ(got, want) << c.name << " k=" << k;
    }
  }
}

// A NaN anywhere hands the list to nth_element: the same value as it gives.
TEST(KthLargest, NanTakesNthElement) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (size_t at = 0; at < 40; ++at) {
    std::vector<float> v(40);
    // 17 shares no factor with 40, so the scores are 0 to 39, each once, in scattered order.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 17) % 40);
    v[at] = nan;
    // With k = 1 a NaN can sit in the first heap, the early scores, a block or the tail; with k =
    // 40 it is always in the first heap.
    for (size_t k : {size_t{1}, size_t{5}, size_t{20}, size_t{40}}) {
      const float want = by_nth_element(v, k);
      const float got = kth_largest(v, k);
      ASSERT_TRUE(std::isnan(want) ? std::isnan(got) : got == want) << "at=" << at << " k=" << k;
    }
  }
}

}  // namespace
}  // namespace zv::search
