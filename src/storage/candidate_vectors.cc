#include "src/storage/candidate_vectors.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "src/storage/storage_engine.h"
#include "src/storage/stored_node.h"

namespace zv {
namespace {

// Candidates whose values are asked for ahead of their scoring: far enough
// for a whole vector's lines to arrive, near enough that they are still
// cached when scored.
constexpr size_t kAhead = 6;

// Asks the processor for every line of `bytes` bytes from `p`.
void prefetch_values(const float* p, size_t bytes) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  for (uintptr_t b = at & ~uintptr_t{63}; b < at + bytes; b += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(b));
  }
}

}  // namespace

ZolvaStatus for_each_candidate_vector(const StorageEngine& engine, std::span<const NodeId> ids,
                                      const std::function<void(size_t k, const F32View* values)>& visit) {
  const std::shared_ptr<VectorIndexPort> index = engine.vector_index();
  std::vector<const float*> resident(ids.size(), nullptr);
  const size_t dim = index->resident_values_many(ids, resident);
  const size_t bytes = dim * sizeof(float);
  // The positions of the resident values in order, then scored with the
  // next ones' lines already on their way.
  std::vector<uint32_t> held;
  std::vector<NodeId> rest_ids;
  std::vector<uint32_t> rest;
  held.reserve(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    if (resident[k] != nullptr) {
      held.push_back(static_cast<uint32_t>(k));
    } else {
      rest.push_back(static_cast<uint32_t>(k));
      rest_ids.push_back(ids[k]);
    }
  }
  for (size_t j = 0; j < held.size() && j < kAhead; ++j) prefetch_values(resident[held[j]], bytes);
  for (size_t j = 0; j < held.size(); ++j) {
    if (j + kAhead < held.size()) prefetch_values(resident[held[j + kAhead]], bytes);
    const F32View values(resident[held[j]], dim);
    visit(held[j], &values);
  }
  if (rest.empty()) return {};
  return for_each_stored_vector(engine, rest_ids,
                                [&](size_t k, const F32View* values) { visit(rest[k], values); });
}

ZolvaStatus for_each_candidate_vector(const StorageEngine& engine, const CandidateHandles& held,
                                      const std::function<void(size_t k, const F32View* values)>& visit) {
  const std::shared_ptr<VectorIndexPort> index = engine.vector_index();
  // Positions whose values the pass does not give, visited afterwards.
  std::vector<uint32_t> rest(held.unplaced);
  std::vector<NodeId> rest_ids;
  if (held.index.lock() == index) {
    // The values' length, fixed once the index holds any (values seen
    // while it read as 0 are left to the lookup).
    const size_t dim = index->resident_values_many({}, {});
    index->visit_resident_values(held.handles, [&](size_t j, const float* values) {
      if (values == nullptr || dim == 0) {
        rest.push_back(held.at[j]);
        return;
      }
      const F32View view(values, dim);
      visit(held.at[j], &view);
    });
  } else {
    rest.insert(rest.end(), held.at.begin(), held.at.end());
  }
  if (rest.empty()) return {};
  rest_ids.reserve(rest.size());
  for (uint32_t k : rest) rest_ids.push_back(held.listed[k]);
  return for_each_candidate_vector(engine, rest_ids,
                                   [&](size_t k, const F32View* values) { visit(rest[k], values); });
}

}  // namespace zv
