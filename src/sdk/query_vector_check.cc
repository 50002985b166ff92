#include "src/sdk/query_vector_check.h"

#include <cmath>
#include <string>

#include "src/vector/finite_vector.h"
#include "src/vector/kernel_call.h"

namespace zv {

ZolvaStatus check_query_vector(std::span<const float> query, DistanceMetric metric) {
  if (query.empty()) return {};
  // A non-finite query would rank every hit by a NaN score.
  ZV_TRY(check_finite_vector(query, kFieldQueryVector));
  if (metric != DistanceMetric::kCosine) return {};
  const float norm = std::sqrt(kern::dot_norm(query, query).second);
  if (norm < kMinCosineQueryNorm) {  // a NaN norm passes
    return make_unexpected(ZolvaError::invalid_input(std::string(kZeroNormQueryMessage)));
  }
  return {};
}

}  // namespace zv
