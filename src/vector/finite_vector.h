// The refusal of a vector whose scores would be NaN: a component that is not
// finite in f32, or a squared norm that overflows f32. Such a vector, once in
// the vector index (as its entry point above all), makes the walk lose other
// nodes; as a query it ranks hits by NaN scores. Every write path (put,
// put_batch, the engine's insert and batch insert) and the search's query
// vector call it. Pure functions; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "src/foundation/error.h"
#include "src/vector/vector_repr.h"

namespace zv {

inline constexpr std::string_view kFieldVector = "vector";
inline constexpr std::string_view kFieldQueryVector = "query_vector";
inline constexpr std::string_view kNonFiniteVector =
    "vector components must be finite and their squared norm must be finite in f32 (a "
    "non-finite vector gives NaN scores)";

// Validation on `field` when the f32 squared norm of `values` is not finite
// (an infinite or NaN component makes it so). Empty passes.
ZolvaStatus check_finite_vector(std::span<const float> values, std::string_view field);
// The same for a stored form: f32 values (owned or mapped) and decoded 8-bit
// codes are checked; bit codes and 4-bit codes are always finite.
ZolvaStatus check_finite_vector(const VectorRepr& v, std::string_view field = kFieldVector);

}  // namespace zv
