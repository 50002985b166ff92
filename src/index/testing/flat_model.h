// What the flat search must answer, derived from the nodes' values alone:
// each node's score against a query and the whole list of passing nodes in
// the candidate order. Test-only; plain functions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "src/index/hnsw_index.h"
#include "src/vector/kernel_call.h"

namespace zv::testing {

inline uint32_t score_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The cosine as the normalised dot product with the index's cached norms,
// or the negated squared distance; none when the lengths differ.
inline std::optional<float> model_score(const std::vector<float>& q, const std::vector<float>& v,
                                        DistanceMetric metric) {
  if (q.size() != v.size() || q.empty()) return std::nullopt;
  if (metric == DistanceMetric::kEuclidean) return -kern::l2_squared(q, v);
  const float inv_q = 1.0f / std::sqrt(kern::dot_norm(q, q).second);
  const float inv_v = cached_norms(v).inv_norm;
  return inv_v < kNormEpsilon ? 0.0f : inv_v * (inv_q * kern::dot(q, v));
}

struct ModelNode {
  std::vector<float> values;
  std::vector<uint64_t> filter;
};

// Every passing node scored by the model, best first.
inline NearestResult model_list(const std::map<NodeId, ModelNode>& nodes,
                                const std::vector<float>& q, const FilterBitset& filter,
                                DistanceMetric metric) {
  NearestResult out;
  for (const auto& [id, n] : nodes) {
    if (!FilterBitset::matches(n.filter, filter.words())) continue;
    if (auto s = model_score(q, n.values, metric)) out.push_back({id, *s});
  }
  std::sort(out.begin(), out.end(), BestFirst{});
  return out;
}

}  // namespace zv::testing
