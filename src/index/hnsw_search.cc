// The nearest search: method dispatch, the graph search through the layers,
// the exact flat scan and the route to the lazily built alternative indexes.
#include <algorithm>
#include <cmath>

#include "platform/fill_message.h"
#include "platform/log.h"
#include "platform/prefetch.h"
#include "platform/thread_scratch.h"
#include "src/index/adaptive_ef.h"
#include "src/index/flat_scan.h"
#include "src/index/hnsw_index.h"
#include "src/vector/kernel_call.h"

namespace zv {
namespace {

constexpr const char* kZeroNormQueryWarning =
    "zero-norm cosine query is undefined; returning no results (AUDREP-55, was silently "
    "re-scored with euclidean)";
// The four placeholders are filled by position in metric_bound_error: requested metric, backend,
// configured metric, then the requested metric again as the suggested setting.
constexpr const char* kMetricBoundMessage =
    "distance_metric {} requested but the {} backend is metric-bound to the configured metric "
    "{} (built at lazy-cache time). Use method=hnsw or method=flat for a per-request metric, or "
    "configure the engine with {}";
constexpr const char* kScannMetricIgnored =
    "scann backend is metric-bound to the configured metric; per-request distance_metric "
    "ignored on this config-driven path (MCP-02)";
constexpr const char* kIvfMetricIgnored =
    "ivf backend is metric-bound to the configured metric; per-request distance_metric "
    "ignored on this config-driven path (MCP-02)";
constexpr const char* kHnswSearchLog = "zolva::index::search";
constexpr const char* kIvfBackend = "ivf";
constexpr const char* kScannBackend = "scann";

std::string metric_bound_error(DistanceMetric requested, const char* backend,
                               DistanceMetric configured) {
  return fill(kMetricBoundMessage, {metric_name(requested), backend, metric_name(configured),
                                    metric_name(requested)});
}

// An empty query counts as zero-norm and returns before the kernel is called. The kernel's second
// value is a squared norm, hence the root before the comparison with the epsilon.
bool zero_norm(std::span<const float> q) {
  if (q.empty()) return true;
  const F32View v(q);
  return std::sqrt(kern::dot_norm(v, v).second) < kNormEpsilon;
}

}  // namespace

// Drops the scale that search_nearest_scaled reports, so a caller that must know whether Euclidean
// scores are squared needs that method instead.
NearestResult HnswIndex::search_nearest(std::span<const float> query,
                                        std::optional<std::span<const uint64_t>> q_1bit,
                                        std::optional<alternate::TurboQuery> q_3bit,
                                        const FilterBitset& query_mask, uint64_t top_k,
                                        const DiskNodeReader* reader) const {
  return search_nearest_scaled(query, q_1bit, q_3bit, query_mask, top_k, reader).hits;
}

ScaledNearest HnswIndex::search_nearest_scaled(std::span<const float> query,
                                               std::optional<std::span<const uint64_t>> q_1bit,
                                               std::optional<alternate::TurboQuery> q_3bit,
                                               const FilterBitset& query_mask, uint64_t top_k,
                                               const DiskNodeReader* reader) const {
  // The quantised query forms are accepted and not used.
  std::optional<log::Span> span;
  // The field strings are built only when tracing is on. The span is declared outside this block
  // so that it stays open until the search returns.
  if (log::enabled(log::Level::kTrace)) {
    span.emplace("search_nearest",
                 log::Fields{{"_q_1bit", q_1bit ? "Some" : "None"},
                             {"_q_3bit", q_3bit ? "Some" : "None"},
                             {"query_mask", std::to_string(query_mask.words().size()) + " words"},
                             {"top_k", std::to_string(top_k)}});
  }
  return routed_search(query, query_mask, top_k, reader, config_.metric);
}

NearestResult HnswIndex::search_nearest_with_metric(std::span<const float> query,
                                                    const FilterBitset& query_mask,
                                                    uint64_t top_k,
                                                    const DiskNodeReader* reader,
                                                    DistanceMetric metric) const {
  return routed_search(query, query_mask, top_k, reader, metric).hits;
}

// Picks the route in a fixed order: a zero-norm cosine query ends with no results, a configured
// ivf or scann index answers next, then the flat scan for small indexes, and the graph last. The
// returned scale tells the caller which form Euclidean scores have on the route taken.
ScaledNearest HnswIndex::routed_search(std::span<const float> query,
                                       const FilterBitset& query_mask, uint64_t top_k,
                                       const DiskNodeReader* reader,
                                       DistanceMetric metric) const {
  if (metric == DistanceMetric::kCosine && zero_norm(query)) {
    ZV_WARN(kHnswSearchLog, kZeroNormQueryWarning, {"message", kZeroNormQueryWarning});
    return {};
  }
  const auto kind = static_cast<IndexKind>(config_.index_type);
  if (kind == IndexKind::kScann || kind == IndexKind::kIvf) {
    // These backends are bound to the configured metric, so a different request metric is dropped
    // with a warning and the scores follow the configured one. search_by_method turns the same
    // mismatch into an error.
    if (metric != config_.metric) {
      const char* text = kind == IndexKind::kScann ? kScannMetricIgnored : kIvfMetricIgnored;
      ZV_WARN(kHnswSearchLog, text, {"message", text},
              {"request_metric", std::string(metric_name(metric))},
              {"config_metric", std::string(metric_name(config_.metric))});
    }
    return {alternate_cache_search(kind, query, query_mask, top_k),
            EuclideanScale::kSquaredDistance};
  }
  // The threshold is inclusive: at 1000, an index of 1000 nodes is scanned and one of 1001 goes to
  // the graph. Without a threshold the scan is not chosen here.
  if (const auto threshold = flat_threshold(); threshold && len() <= *threshold)
    return {flat_search(query, query_mask, top_k, metric), EuclideanScale::kSquaredDistance};
  return {graph_search(query, query_mask, top_k, reader, metric), EuclideanScale::kDistance};
}

// An explicit ivf, scann or flat method overrides the configured index type. Any other value takes
// the default branch through routed_search, without a disk reader, and so follows the
// configuration.
ZolvaResult<NearestResult> HnswIndex::search_by_method(uint8_t method,
                                                       std::span<const float> query,
                                                       const FilterBitset& query_mask,
                                                       uint64_t top_k,
                                                       DistanceMetric metric) const {
  switch (static_cast<IndexKind>(method)) {
    case IndexKind::kIvf:
      if (metric != config_.metric)
        return make_unexpected(
            ZolvaError::invalid_input(metric_bound_error(metric, kIvfBackend, config_.metric)));
      return alternate_cache_search(IndexKind::kIvf, query, query_mask, top_k);
    case IndexKind::kScann:
      if (metric != config_.metric)
        return make_unexpected(
            ZolvaError::invalid_input(metric_bound_error(metric, kScannBackend, config_.metric)));
      return alternate_cache_search(IndexKind::kScann, query, query_mask, top_k);
    case IndexKind::kFlat:
      return flat_search(query, query_mask, top_k, metric);
    default:
      return search_nearest_with_metric(query, query_mask, top_k, nullptr, metric);
  }
}

// Walks down from the entry point to find good starting slots, searches layer 0 with width ef,
// then orders the survivors, cuts them to top_k and turns slots into ids.
NearestResult HnswIndex::graph_search(std::span<const float> query,
                                      const FilterBitset& query_mask, uint64_t top_k,
                                      const DiskNodeReader* reader,
                                      DistanceMetric metric) const {
  const uint32_t ep = entry_slot_.load(std::memory_order_acquire);
  // There is no entry slot until a node with linkable values is inserted, so an index holding only
  // unlinked nodes returns nothing here.
  if (ep == kNoSlot) return {};
  // Layer 0 keeps at most ef results, so ef must not be below top_k: ef_search 50 with top_k 100
  // gives 100. The adaptive value can only raise it.
  uint64_t ef = std::max(config_.ef_search, top_k);
  if (config_.adaptive_ef) ef = std::max(ef, adaptive_ef());
  const LayerQuery qp = LayerQuery::for_metric(F32View(query), metric);
  thread_local VisitedSet visited_tls;
  VisitedSet& visited = thread_scratch(visited_tls);
  thread_local std::vector<uint32_t> entry_tls;
  std::vector<uint32_t>& entry = thread_scratch(entry_tls);
  entry.assign(1, ep);
  const uint64_t top = max_level_.load(std::memory_order_acquire);
  // Leaves in entry the slots found on layer 1, or ep itself when the top level is 0 and there is
  // nothing to descend. The capped width serves only the second, wider search that descend may run
  // on layer 1.
  descend(qp, entry, top, 0, std::min(ef, kDescentWidth), reader, metric, visited);
  // The descent marked its slots as visited, and the layer search skips visited entry slots;
  // without this it could start with no candidates at all.
  visited.clear();
  // Under a filter, neighbours that fail it are expanded one hop further, so that the walk can
  // cross regions where few nodes match.
  const bool two_hop = !query_mask.is_unfiltered();
  std::vector<Cand> res = search_layer_slots(qp, entry, ef, 0, query_mask, two_hop, reader,
                                             metric, visited);
  // NaN has no place in an ordering, so such scores go before the sort; fewer than top_k results
  // may remain.
  std::erase_if(res, [](const Cand& c) { return std::isnan(c.score); });
  // top_k may be as large as 2^64 - 1; capping it by the results found also bounds the reserve and
  // the loops below.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(top_k, res.size()));
  auto better = [this](const Cand& a, const Cand& b) { return better_cand(a, b); };
  // The order is total (ties go by id), so either way gives the same list;
  // a heap selection costs about twice a sort when most results are kept.
  if (2 * keep >= res.size()) {
    std::sort(res.begin(), res.end(), better);
  } else {
    // With 100 results, keeping 49 comes here, while keeping 50 already takes the full sort.
    std::partial_sort(res.begin(), res.begin() + keep, res.end(), better);
  }
  // Each result's id lies in its own slot, far from the others: start them
  // all on their way before the first is read.
  for (size_t i = 0; i < keep; ++i) zv::prefetch_line(&table_.at(res[i].slot).id);
  NearestResult out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    float s = res[i].score;
    // Euclidean scores are negated squared distances, so that higher is better: -25 becomes -5.
    // The clamp keeps a score slightly above zero from giving the root of a negative number. The
    // root preserves the order, so it can wait until after the sort.
    if (metric == DistanceMetric::kEuclidean) s = -std::sqrt(std::max(0.0f, -s));
    out.push_back({table_.id_of(res[i].slot), s});
  }
  return out;
}

NearestResult HnswIndex::flat_search(std::span<const float> query, const FilterBitset& filter,
                                     uint64_t top_k, DistanceMetric metric) const {
  // The slot count bounds how many nodes a scan can return, so a huge top_k does not reach the
  // scan as a size.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(top_k, table_.slot_count()));
  return FlatScan(*this, query, filter, metric).best(keep);
}

NearestResult HnswIndex::alternate_cache_search(IndexKind kind, std::span<const float> query,
                                                const FilterBitset& query_mask,
                                                uint64_t top_k) const {
  // Every kind other than ivf goes to scann, so callers must pass one of these two.
  return kind == IndexKind::kIvf ? ivf_cache_search(query, query_mask, top_k)
                                 : scann_cache_search(query, query_mask, top_k);
}

}  // namespace zv
