#include "src/sdk/query_vector_check.h"

#include <cmath>
#include <string>

#include "src/vector/kernel_call.h"

namespace zv {

ZolvaStatus check_query_vector(std::span<const float> query, DistanceMetric metric) {
  if (query.empty()) return {};
  // QUERY FINITENESS CHECK GOES HERE: the refusal of a query with a
  // non-finite component, or whose squared norm is not finite in f32, belongs
  // in this function, before the norm test, so that every search path
  // refuses it alike.
  if (metric != DistanceMetric::kCosine) return {};
  const float norm = std::sqrt(kern::dot_norm(query, query).second);
  if (norm < kMinCosineQueryNorm) {  // a NaN norm passes
    return make_unexpected(ZolvaError::invalid_input(std::string(kZeroNormQueryMessage)));
  }
  return {};
}

}  // namespace zv
