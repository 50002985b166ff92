// The 8-bit codes the IVF cosine scan passes over its lists with. Each value
// is a code between its list's lower bound for the component and 255 steps
// above it, the step of a component being shared by every list; with the
// largest error of any code and the largest magnitude of any value, a query
// gets an estimate of each row's dot product (CodeEstimate) whose distance
// from the scan's exact f32 score has a proven bound, so only rows whose
// estimate can reach the worst kept are scored exactly. Derived from the
// lists whenever the index is built or read (never persisted); immutable
// once built, read by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "src/index/code_estimate.h"
#include "src/vector/f32_view.h"

namespace zv {

class IvfListCodes {
 public:
  // Codes for the lists whose rows (packed[i], back to back) have `dim`
  // values each (dims[i] == dim); the other lists get none. No codes at all
  // when a value is not finite.
  static IvfListCodes build(const std::vector<std::vector<float>>& packed, const std::vector<size_t>& dims,
                            size_t dim);

  // The estimate for a query of `dim` values: its words, and a bound that
  // covers the codes' errors and the roundings of the exact f32 dot product
  // and of offset(); none when the query cannot be estimated.
  std::optional<CodeEstimate> estimate(F32View q) const;
  // What the query adds to every row of list i: its dot product with the
  // list's lower bounds.
  float offset(size_t i, F32View q) const;
  // The codes of list i, dim a row; null when it has none.
  const uint8_t* codes(size_t i) const { return i < codes_.size() && !codes_[i].empty() ? codes_[i].data() : nullptr; }
  bool operator==(const IvfListCodes&) const = default;

 private:
  size_t dim_ = 0;
  std::vector<float> step_;   // per component, shared by the lists
  std::vector<float> error_;  // the largest |value - (low + step x code)| per component
  std::vector<float> peak_;   // the largest |value| per component
  std::vector<std::vector<float>> lows_;
  std::vector<std::vector<uint8_t>> codes_;
};

}  // namespace zv
