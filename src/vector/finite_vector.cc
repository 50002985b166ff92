#include "src/vector/finite_vector.h"

#include <cmath>
#include <string>

#include "src/vector/kernel_call.h"

namespace zv {

namespace {

// The kernel the index computes its cached norms with: a vector passing here
// has a finite norm there too. NaN and infinity propagate through the sum of
// squares, so one test covers every component.
ZolvaStatus check_view(F32View view, std::string_view field) {
  if (view.empty() || std::isfinite(kern::dot_norm(view, view).second)) return {};
  return make_unexpected(ZolvaError::validation(std::string(field), std::string(kNonFiniteVector)));
}

}  // namespace

ZolvaStatus check_finite_vector(std::span<const float> values, std::string_view field) {
  return check_view(F32View(values), field);
}

ZolvaStatus check_finite_vector(const VectorRepr& v, std::string_view field) {
  if (std::optional<F32View> view = v.as_f32_slice()) return check_view(*view, field);
  if (v.as_sq8() != nullptr) {
    if (std::optional<std::vector<float>> decoded = v.to_f32_vec()) {
      return check_view(F32View(*decoded), field);
    }
  }
  return {};
}

}  // namespace zv
