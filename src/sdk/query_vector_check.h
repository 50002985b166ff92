// The one check of a dense query vector before a search, shared by the
// handle's direct vector search and the search pipeline so that both refuse
// the same queries with the same text. Pure; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "src/foundation/error.h"
#include "src/vector/distance_metric.h"

namespace zv {

// The smallest cosine query norm searched: the f32 machine epsilon, 2^-23.
inline constexpr float kMinCosineQueryNorm = 1.1920929e-7f;
inline constexpr std::string_view kZeroNormQueryMessage =
    "zero-norm cosine query vector is undefined; use a non-zero vector or the euclidean "
    "distance metric (AUDREP-55, ERR-028)";

// Refuses a query with a non-finite component or a squared norm that is not
// finite in f32 (Validation on "query_vector"); then, with InvalidInput, a
// cosine query whose Euclidean norm is below
// kMinCosineQueryNorm (strictly: a norm equal to it is searched). Under the
// other metrics, and for an empty query, nothing is refused.
ZolvaStatus check_query_vector(std::span<const float> query, DistanceMetric metric);

}  // namespace zv
