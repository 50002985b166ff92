#include "src/storage/candidate_vectors.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/prefetch.h"
#include "src/storage/storage_engine.h"
#include "src/storage/stored_node.h"

namespace zv {
namespace {

// Candidates whose values are asked for ahead of their scoring: far enough
// for a whole vector's lines to arrive, near enough that they are still
// cached when scored.
constexpr size_t kAhead = 6;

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
  for (size_t j = 0; j < held.size() && j < kAhead; ++j) prefetch_lines(resident[held[j]], bytes);
  for (size_t j = 0; j < held.size(); ++j) {
    if (j + kAhead < held.size()) prefetch_lines(resident[held[j + kAhead]], bytes);
    const F32View values(resident[held[j]], dim);
    visit(held[j], &values);
  }
  if (rest.empty()) return {};
  return for_each_stored_vector(engine, rest_ids,
                                [&](size_t k, const F32View* values) { visit(rest[k], values); });
}

ZolvaStatus for_each_candidate_vector(const StorageEngine& engine, const CandidateHandles& held,
                                      const std::function<void(size_t k, const F32View* values)>& visit,
                                      const HeadSkip* skip) {
  const std::shared_ptr<VectorIndexPort> index = engine.vector_index();
  // Positions whose values the pass does not give, visited afterwards.
  std::vector<uint32_t> rest(held.unplaced);
  if (held.index.lock() == index) {
    // The values' length, fixed once the index holds any (values seen
    // while it read as 0 are left to the lookup).
    const size_t dim = index->resident_values_many({}, {});
    const size_t head =
        skip != nullptr && skip->dim == dim && skip->head < dim ? skip->head : dim;
    // The walk goes in parts; while most of a part's candidates are
    // skipped, the next part fetches ahead only the values a skip reads.
    constexpr size_t kPart = 2048;
    size_t ahead = dim;
    for (size_t from = 0; from < held.handles.size(); from += kPart) {
      const size_t n = std::min(kPart, held.handles.size() - from);
      size_t skipped = 0;
      index->visit_resident_values(
          std::span<const uint32_t>(held.handles).subspan(from, n), ahead,
          [&](size_t j, const float* values, float sq_norm) {
            const uint32_t k = held.at[from + j];
            if (values == nullptr || dim == 0) {
              rest.push_back(k);
              return;
            }
            if (head < dim && sq_norm > 0.0f && skip->skip(k, F32View(values, head), sq_norm)) {
              ++skipped;
              return;
            }
            const F32View view(values, dim);
            visit(k, &view);
          });
      ahead = head < dim && skipped * 2 > n ? head : dim;
    }
  } else {
    rest.insert(rest.end(), held.at.begin(), held.at.end());
  }
  if (rest.empty()) return {};
  std::vector<NodeId> rest_ids;
  rest_ids.reserve(rest.size());
  for (uint32_t k : rest) rest_ids.push_back(held.listed[k]);
  return for_each_candidate_vector(engine, rest_ids,
                                   [&](size_t k, const F32View* values) { visit(rest[k], values); });
}

}  // namespace zv
