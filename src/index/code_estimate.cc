#include "src/index/code_estimate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "src/vector/distance_metric.h"

namespace zv {

// The bound: the exact form sums the same n products, each rounded twice, in
// n adds, so it lies within 2 gamma(n + 4) x 255 x sum |qw| of their real
// sum (gamma(k) = k u / (1 - k u), u = 2^-24); the words stand for qw within
// 255 x sum |qw[j] - step words[j]|; and the estimate is rounded twice more
// from at most step x 255 x sum |words[j]|. Each term gets slack, and a
// floor covers underflow.
// The sums run in four interleaved partial sums each (their order does not
// matter beside the slack), so the adds do not wait on one another.
std::optional<CodeEstimate> CodeEstimate::for_query(std::span<const float> qw) {
  const size_t n = qw.size();
  double peak4[4] = {}, abs4[4] = {};
  bool finite = true;
  for (size_t j = 0; j < n; ++j) {
    const double a = std::fabs(static_cast<double>(qw[j]));
    finite = finite && std::isfinite(qw[j]);
    peak4[j % 4] = std::max(peak4[j % 4], a);
    abs4[j % 4] += a;
  }
  if (!finite) return std::nullopt;
  const double peak = std::max(std::max(peak4[0], peak4[1]), std::max(peak4[2], peak4[3]));
  const double sum_abs = (abs4[0] + abs4[1]) + (abs4[2] + abs4[3]);
  const double ku = static_cast<double>(n + 4) * 0x1p-24;
  if (peak == 0.0 || ku >= 0.5) return std::nullopt;
  const double qmax = std::min(32767.0, std::floor(2147483647.0 / (255.0 * static_cast<double>(n))));
  if (qmax < 1.0) return std::nullopt;
  CodeEstimate out;
  out.step = static_cast<float>(peak / qmax);
  if (!(out.step >= std::numeric_limits<float>::min())) return std::nullopt;
  out.words.resize(n);
  // Any integer words give a sound bound (it measures their own rounding);
  // the reciprocal of the step gives the nearest or next to it.
  const double step = out.step, inverse = 1.0 / step;
  double rounding4[4] = {}, words4[4] = {};
  for (size_t j = 0; j < n; ++j) {
    // Rounded to an integer, ties to even, as nearbyint does in the default
    // rounding mode (|x| is far below 2^51), without a library call.
    const double x = static_cast<double>(qw[j]) * inverse;
    const double w = std::clamp((x + 0x1.8p52) - 0x1.8p52, -qmax, qmax);
    out.words[j] = static_cast<int16_t>(w);
    rounding4[j % 4] += std::fabs(static_cast<double>(qw[j]) - w * step);
    words4[j % 4] += std::fabs(w);
  }
  const double rounding = (rounding4[0] + rounding4[1]) + (rounding4[2] + rounding4[3]);
  const double words = (words4[0] + words4[1]) + (words4[2] + words4[3]);
  const double bound =
      (2.0 * ku / (1.0 - ku) * 255.0 * sum_abs + 255.0 * rounding + 0x1p-22 * 255.0 * out.step * words) * 1.01 +
      1e-30;
  if (!(bound < 1e30)) return std::nullopt;
  out.bound = static_cast<float>(bound * (1.0 + 1e-6));
  return out;
}

// upper = (est + offset + bound + 1e-6 |est + offset|) / (norm x query_norm):
// the relative slack covers the roundings of the estimate's offset and of the
// division, which the exact score goes through as well. Not (upper < floor)
// keeps NaN. Four rows per pass, the last few alone.
size_t CodeEstimate::may_reach(const int32_t* sums, const float* norms, size_t count, float offset,
                               float query_norm, float floor, uint32_t first, uint32_t* out) const {
  size_t kept = 0, i = 0;
  const __m128 vfloor = _mm_set1_ps(floor), slack = _mm_set1_ps(bound), c = _mm_set1_ps(offset),
               vstep = _mm_set1_ps(step), qn = _mm_set1_ps(query_norm), eps = _mm_set1_ps(kNormEpsilon),
               rel = _mm_set1_ps(1e-6f), magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  for (; i + 4 <= count; i += 4) {
    const __m128 v = _mm_loadu_ps(norms + i);
    const __m128 est = _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i))), vstep);
    const __m128 num = _mm_add_ps(est, c);
    const __m128 upper =
        _mm_div_ps(_mm_add_ps(num, _mm_add_ps(slack, _mm_mul_ps(rel, _mm_and_ps(num, magnitude)))), _mm_mul_ps(v, qn));
    const int keep = _mm_movemask_ps(_mm_or_ps(_mm_cmpnlt_ps(upper, vfloor), _mm_cmpnge_ps(v, eps)));
    if (keep == 0) continue;
    for (uint32_t j = 0; j < 4; ++j)
      if (keep & (1 << j)) out[kept++] = first + static_cast<uint32_t>(i) + j;
  }
  for (; i < count; ++i) {
    const float num = static_cast<float>(sums[i]) * step + offset;
    const float upper = (num + (bound + 1e-6f * std::fabs(num))) / (norms[i] * query_norm);
    if (!(upper < floor) || !(norms[i] >= kNormEpsilon)) out[kept++] = first + static_cast<uint32_t>(i);
  }
  return kept;
}

}  // namespace zv
