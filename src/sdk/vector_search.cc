// The handle's direct dense-vector queries: search_vector asks the current
// vector index for the nearest node ids and turns the index's scores into
// distances; similar_to_key searches with a stored record's own vector and
// keeps the live neighbours of the record's namespace.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "platform/log.h"
#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/runtime/filter_bitset.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/query_vector_check.h"
#include "src/sdk/span_fields.h"

namespace zv {

namespace {

constexpr const char* kVectorSearchLogTarget = "zolva::sdk::vector_search";

// The distance behind an index score (larger scores are nearer): cosine
// 1 - similarity; Euclidean the distance, from a negated distance or a
// negated squared distance as the route scored; sparse dot the negated score.
float score_to_distance(float score, DistanceMetric metric, EuclideanScale scale) {
  switch (metric) {
    case DistanceMetric::kCosine:
      return 1.0f - score;
    case DistanceMetric::kEuclidean:
      return scale == EuclideanScale::kSquaredDistance ? std::sqrt(std::max(0.0f, -score))
                                                       : -score;
    case DistanceMetric::kSparseDot:
      break;
  }
  return -score;
}

template <class T>
ZolvaResult<T> report_failure(ZolvaResult<T> result) {
  if (!result.ok()) {
    ZV_ERROR(kVectorSearchLogTarget, "operation failed", {"error", result.error().message()});
  }
  return result;
}

}  // namespace

ZolvaResult<std::vector<std::pair<NodeId, float>>> EmbeddedDb::search_vector(
    std::span<const float> query, uint64_t top_k) const {
  log::Span span("search_vector", span_fields([&] {
                   return log::Fields{{"top_k", std::to_string(top_k)}};
                 }));
  using Pairs = std::vector<std::pair<NodeId, float>>;
  if (query.empty() || top_k == 0) return Pairs{};
  return report_failure([&]() -> ZolvaResult<Pairs> {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    // Held to the end: a rebuild swapping in a new index affects later calls.
    const std::shared_ptr<VectorIndexPort> index = engine->vector_index();
    const DistanceMetric metric = index->metric();
    ZV_TRY(check_query_vector(query, metric));
    ScaledNearest found;
    {
      ZV_ASSIGN_OR_RETURN(std::shared_lock<std::shared_mutex> segment,
                          engine->lock_segment0_shared());
      found = index->search_nearest_scaled(query, std::nullopt, std::nullopt,
                                           FilterBitset::unfiltered(), top_k,
                                           &engine->segments[0]->file);
    }
    Pairs out;
    out.reserve(found.hits.size());
    for (const ScoredCandidate& c : found.hits) {
      out.emplace_back(c.id, score_to_distance(c.score, metric, found.euclidean_scale));
    }
    return out;
  }());
}

ZolvaResult<std::vector<SearchHit>> EmbeddedDb::similar_to_key(std::string_view ns,
                                                               std::string_view key,
                                                               uint64_t top_k) const {
  log::Span span("similar_to_key", span_fields([&] {
                   return log::Fields{{"namespace", std::string(ns)},
                                      {"key", std::string(key)},
                                      {"top_k", std::to_string(top_k)}};
                 }));
  return report_failure([&]() -> ZolvaResult<std::vector<SearchHit>> {
    ZV_TRY(validate_namespace(ns));
    ZV_TRY(validate_key(key));
    ZV_ASSIGN_OR_RETURN(std::optional<MemoryRecord> source, get(ns, key));
    const auto identity = [&] { return std::string(ns) + "/" + std::string(key); };
    if (!source) return make_unexpected(ZolvaError::not_found("memory record", identity()));
    if (!source->vector) return make_unexpected(ZolvaError::no_vector_for_key(identity()));
    const uint64_t asked = top_k == UINT64_MAX ? top_k : top_k + 1;
    ZV_ASSIGN_OR_RETURN(auto candidates, search_vector(*source->vector, asked));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    std::vector<NodeId> ids;
    ids.reserve(candidates.size());
    for (const auto& c : candidates) ids.push_back(c.first);
    // get_many leaves out missing nodes and reorders the rest: nodes are
    // matched to candidates by id.
    ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine->get_many(ids));
    std::sort(nodes.begin(), nodes.end(),
              [](const EngineNode& a, const EngineNode& b) { return a.id < b.id; });
    std::vector<SearchHit> hits;
    for (const auto& [id, distance] : candidates) {
      if (hits.size() >= top_k) break;
      auto it = std::lower_bound(nodes.begin(), nodes.end(), id,
                                 [](const EngineNode& n, NodeId want) { return n.id < want; });
      if (it == nodes.end() || it->id != id) continue;
      std::optional<MemoryRecord> record = MemoryRecord::from_node(std::move(*it), true);
      if (!record || record->ns != ns || record->key == key) continue;
      hits.push_back(SearchHit{std::move(*record), std::nullopt, 1.0f - distance});
    }
    return hits;
  }());
}

}  // namespace zv
