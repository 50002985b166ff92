/*
 * Runs check_finite_vector over a table of stored vectors in several forms, from absent to
 * overflowing, and compares the outcome, plus the error's kind and message on a refusal. The
 * float-span overload is then checked once for carrying the caller's field name into the message.
 */
#include "src/vector/finite_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv {
namespace {

TEST(FiniteVector, RefusesWhatGivesNaNScores) {
  const float inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  // The finite rows sit around the f32 limit of about 3.4e38: 1.8e19 squared is 3.24e38 and
  // passes, while 64 squares of 1e19 are 1e38 each but add up to 6.4e39.
  struct Case {
    const char* name;
    VectorRepr v;
    bool ok;
  } cases[] = {
      {"none", VectorRepr::none(), true},
      {"empty", VectorRepr::f32({}), true},
      {"plain", VectorRepr::f32({1.0f, -2.0f, 0.0f}), true},
      {"squared norm just finite", VectorRepr::f32({1.8e19f}), true},
      {"largest float", VectorRepr::f32({big}), false},
      {"squared norm overflows", VectorRepr::f32({3e38f, 3e38f, 3e38f, 3e38f}), false},
      {"sum of squares overflows", VectorRepr::f32(std::vector<float>(64, 1e19f)), false},
      {"inf", VectorRepr::f32({1.0f, inf}), false},
      {"minus inf", VectorRepr::f32({-inf, 1.0f}), false},
      {"nan in a long vector", [] {
         // Of 37 values, index 35 lies beyond the last full block of 8 or 16, so the NaN is seen
         // only if leftover elements are summed too.
         std::vector<float> v(37, 1.0f);
         v[35] = std::nanf("");
         return VectorRepr::f32(std::move(v));
       }(), false},
      {"sq8 finite", VectorRepr::sq8(2.0f, {127, -127}), true},
      {"sq8 inf scale", VectorRepr::sq8(inf, {1}), false},
      {"binary", VectorRepr::binary({~uint64_t{0}}), true},
      {"turbo", VectorRepr::turbo({0xFF}), true},
  };
  for (const Case& c : cases) {
    ZolvaStatus s = check_finite_vector(c.v);
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind(), ZolvaErrorKind::kValidation) << c.name;
      EXPECT_NE(s.error().message().find(kNonFiniteVector), std::string::npos) << c.name;
    }
  }
  const std::vector<float> q = {1.0f, inf};
  ZolvaStatus s = check_finite_vector(std::span<const float>(q), kFieldQueryVector);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("query_vector"), std::string::npos);
}

}  // namespace
}  // namespace zv
