#include "src/index/ivf_list_codes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/thread_scratch.h"
#include "src/vector/kernel_call.h"

namespace zv {

IvfListCodes IvfListCodes::build(const std::vector<std::vector<float>>& packed, const std::vector<size_t>& dims,
                                 size_t dim) {
  IvfListCodes out;
  if (dim == 0) return out;
  const size_t lists = packed.size();
  std::vector<double> step(dim, 0.0), error(dim, 0.0), peak(dim, 0.0);
  out.lows_.assign(lists, {});
  for (size_t i = 0; i < lists; ++i) {
    if (dims[i] != dim || packed[i].empty()) continue;
    const std::vector<float>& rows = packed[i];
    std::vector<float> lo(rows.begin(), rows.begin() + dim), hi = lo;
    bool finite = true;
    for (size_t r = 0; r < rows.size(); r += dim)
      for (size_t j = 0; j < dim; ++j) {
        const float v = rows[r + j];
        finite = finite && std::isfinite(v);
        lo[j] = std::min(lo[j], v);
        hi[j] = std::max(hi[j], v);
      }
    if (!finite) return IvfListCodes{};
    for (size_t j = 0; j < dim; ++j)
      peak[j] = std::max({peak[j], std::fabs(static_cast<double>(lo[j])), std::fabs(static_cast<double>(hi[j]))});
    for (size_t j = 0; j < dim; ++j)
      step[j] = std::max(step[j], (static_cast<double>(hi[j]) - static_cast<double>(lo[j])) / 255.0);
    out.lows_[i] = std::move(lo);
  }
  out.dim_ = dim;
  out.step_.resize(dim);
  for (size_t j = 0; j < dim; ++j) out.step_[j] = static_cast<float>(step[j]);
  // Any codes are sound (the error is measured from the codes given): the
  // step's reciprocal and rounding by an add and subtract of 1.5 x 2^52
  // give the nearest or next to it.
  std::vector<double> inverse(dim, 0.0);
  for (size_t j = 0; j < dim; ++j)
    if (out.step_[j] > 0.0f) inverse[j] = 1.0 / static_cast<double>(out.step_[j]);
  out.codes_.assign(lists, {});
  for (size_t i = 0; i < lists; ++i) {
    if (out.lows_[i].empty()) continue;
    const std::vector<float>& rows = packed[i];
    const std::vector<float>& lo = out.lows_[i];
    std::vector<uint8_t>& codes = out.codes_[i];
    codes.resize(rows.size());
    for (size_t r = 0; r < rows.size(); r += dim)
      for (size_t j = 0; j < dim; ++j) {
        const double above = static_cast<double>(rows[r + j]) - static_cast<double>(lo[j]);
        const double c = std::clamp((above * inverse[j] + 0x1.8p52) - 0x1.8p52, 0.0, 255.0);
        codes[r + j] = static_cast<uint8_t>(c);
        error[j] = std::max(error[j], std::fabs(above - static_cast<double>(out.step_[j]) * c));
      }
  }
  out.error_.resize(dim);
  out.peak_.resize(dim);
  for (size_t j = 0; j < dim; ++j) {
    // Rounded up: the residuals above were formed in double from floats.
    out.error_[j] = static_cast<float>(error[j] * (1.0 + 1e-9) + peak[j] * 1e-12);
    out.peak_[j] = static_cast<float>(peak[j] * (1.0 + 1e-9));
  }
  return out;
}

// A row's exact dot product is sum q[j] v[j] rounded in the kernel's order;
// v[j] = low[j] + step[j] code[j] + e[j] with |e[j]| <= error[j]. So it lies
// within the words' own bound (of sum qw[j] code[j], qw[j] = q[j] step[j]
// rounded) of the estimate plus offset(), widened by: sum |q[j]| error[j]
// for the codes; gamma(n + 4) sum |q[j]| peak[j] twice, for the roundings of
// the exact dot product and of offset() (each sums n products of at most
// those magnitudes); 255 x 2^-24 sum |qw[j]| for the rounding of qw. The
// total takes 1% slack, and a floor covers underflow.
std::optional<CodeEstimate> IvfListCodes::estimate(F32View q) const {
  if (dim_ == 0 || q.size() != dim_) return std::nullopt;
  thread_local std::vector<float> qw_tls;
  std::vector<float>& qw = thread_scratch(qw_tls);
  qw.resize(dim_);
  // Four interleaved partial sums each, so the adds do not wait on one
  // another (their order does not matter beside the slack).
  double error4[4] = {}, magnitude4[4] = {}, scaled4[4] = {};
  for (size_t j = 0; j < dim_; ++j) {
    qw[j] = q[j] * step_[j];
    const double a = std::fabs(static_cast<double>(q[j]));
    error4[j % 4] += a * error_[j];
    magnitude4[j % 4] += a * peak_[j];
    scaled4[j % 4] += std::fabs(static_cast<double>(qw[j]));
  }
  auto total = [](const double* x) { return (x[0] + x[1]) + (x[2] + x[3]); };
  const double codes_error = total(error4), magnitude = total(magnitude4), scaled = total(scaled4);
  std::optional<CodeEstimate> out = CodeEstimate::for_query(qw);
  if (!out) return std::nullopt;
  const double ku = static_cast<double>(dim_ + 4) * 0x1p-24;
  const double bound = (static_cast<double>(out->bound) + codes_error + 2.0 * ku / (1.0 - ku) * magnitude +
                        255.0 * 0x1p-24 * scaled) *
                           1.01 +
                       1e-30;
  if (!(bound < 1e30)) return std::nullopt;
  out->bound = static_cast<float>(bound * (1.0 + 1e-6));
  return out;
}

float IvfListCodes::offset(size_t i, F32View q) const { return kern::dot(q, F32View(lows_[i])); }

}  // namespace zv
