// The estimate the 8-bit cosine scan passes over rows with: the query times
// the code scale rounded to 16-bit words, whose exact integer products with
// a row's codes lie within a known margin of the row's exact float codes
// sum, so the scan computes that exact form only for rows whose estimate can
// reach the worst it keeps. Built per query by ScannIndex::search; a plain
// value read by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zv {

struct CodeEstimate {
  std::vector<int16_t> words;  // the estimate of a row is step * sum words[j] * code[j]
  float step = 0.0f;
  float bound = 0.0f;  // how far an estimate may lie from the exact form

  // For qw[j] = query[j] * scale[j]; none when a value is not finite, all
  // are zero, or the bound is not small beside the largest float. The words
  // keep every row's sum inside 32 bits.
  static std::optional<CodeEstimate> for_query(std::span<const float> qw);

  // Writes to out, in order, first + i for each of the `count` rows i whose
  // integer sum sums[i] may give a score (sum + offset) / (norms[i] x
  // query_norm) not below floor, or whose norm is below epsilon or NaN (its
  // score is 0); returns how many.
  size_t may_reach(const int32_t* sums, const float* norms, size_t count, float offset, float query_norm,
                   float floor, uint32_t first, uint32_t* out) const;
};

}  // namespace zv
