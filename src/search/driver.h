// The search driver: one search from a request to a page of hits. It checks
// the request and its cursor, runs the candidate stages the inputs and the
// mode select (with widened counts on fused routes), fuses their lists,
// attaches explanations when asked, applies the lifecycle, confidence and
// score filters, MMR and grouping, resumes after the cursor, and searches
// again with twice the candidates (up to 10000) when filters left the page
// short. The stages are reached through a narrow seam, so that tests can
// record what each stage was asked. Thread-safe; holds no lock of its own and
// changes nothing shared but the process-wide counters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/field_value.h"
#include "src/record/validation.h"
#include "src/search/engine_source.h"
#include "src/search/fusion.h"
#include "src/search/lean_hits.h"
#include "src/search/request.h"
#include "src/search/search_hit.h"
#include "src/vector/distance_metric.h"

namespace zv::search {

// The candidate stages as the driver calls them. Each returns its hits in
// its own rank order, filtered by the equality filters, at most `count`.
class StageSeam {
 public:
  virtual ~StageSeam() = default;
  virtual ZolvaResult<std::vector<SearchHit>> keyword(std::string_view ns, std::string_view text,
                                                      const FieldMap& filters, uint64_t count) = 0;
  virtual ZolvaResult<std::vector<SearchHit>> dense(std::string_view ns,
                                                    std::span<const float> query,
                                                    const FieldMap& filters, uint64_t count,
                                                    DistanceMetric metric, uint8_t method) = 0;
  virtual ZolvaResult<std::vector<SearchHit>> sparse(std::string_view ns, const SparseVector& query,
                                                     const FieldMap& filters, uint64_t count) = 0;
  // The keyword and dense stages of a fused route, which needs records only
  // for the hits that survive its cut: their hits may be lean, with the
  // nodes kept in `lean` (lean_hits.h). By default the stages above.
  virtual ZolvaResult<std::vector<SearchHit>> keyword_lean(std::string_view ns,
                                                           std::string_view text,
                                                           const FieldMap& filters,
                                                           uint64_t count, NodeReads& lean) {
    (void)lean;
    return keyword(ns, text, filters, count);
  }
  virtual ZolvaResult<std::vector<SearchHit>> dense_lean(std::string_view ns,
                                                         std::span<const float> query,
                                                         const FieldMap& filters, uint64_t count,
                                                         DistanceMetric metric, uint8_t method,
                                                         NodeReads& lean) {
    (void)lean;
    return dense(ns, query, filters, count, metric, method);
  }
};

// The real stages; each takes the engine from the source itself.
class EngineStages final : public StageSeam {
 public:
  explicit EngineStages(EngineSource source) : source_(std::move(source)) {}
  ZolvaResult<std::vector<SearchHit>> keyword(std::string_view ns, std::string_view text,
                                              const FieldMap& filters, uint64_t count) override;
  ZolvaResult<std::vector<SearchHit>> dense(std::string_view ns, std::span<const float> query,
                                            const FieldMap& filters, uint64_t count,
                                            DistanceMetric metric, uint8_t method) override;
  ZolvaResult<std::vector<SearchHit>> sparse(std::string_view ns, const SparseVector& query,
                                             const FieldMap& filters, uint64_t count) override;
  ZolvaResult<std::vector<SearchHit>> keyword_lean(std::string_view ns, std::string_view text,
                                                   const FieldMap& filters, uint64_t count,
                                                   NodeReads& lean) override;
  ZolvaResult<std::vector<SearchHit>> dense_lean(std::string_view ns, std::span<const float> query,
                                                 const FieldMap& filters, uint64_t count,
                                                 DistanceMetric metric, uint8_t method,
                                                 NodeReads& lean) override;

 private:
  EngineSource source_;
};

// What a search takes from the handle: its engine slot and the confidence
// threshold of its configuration.
struct SearchContext {
  EngineSource engine;
  std::optional<float> confidence_threshold;
};

// One search: the page and its continuation cursor. `method` is the index
// method byte handed to the dense stage.
ZolvaResult<SearchResponse> search_impl(const SearchContext& ctx, SearchRequest req,
                                        uint8_t method, StageSeam& stages);
// The same over the real stages.
ZolvaResult<SearchResponse> search_impl(const SearchContext& ctx, SearchRequest req,
                                        uint8_t method);
// search_impl's page alone over the real stages, for callers that never
// hand a cursor on: no continuation cursor is written.
ZolvaResult<std::vector<SearchHit>> search_hits(const SearchContext& ctx,
                                                const SearchRequest& req, uint8_t method);
// search_impl with the index method "none" (5): hits and cursor.
ZolvaResult<SearchResponse> search_page(const SearchContext& ctx, SearchRequest req);

// The stage inputs of a request: its text trimmed of Unicode white space
// (present when not empty), a non-empty vector, a non-empty sparse query,
// with what the profile's mode drops dropped. `text` views the request.
struct StageInputs {
  std::string_view text;
  bool has_text = false;
  bool has_dense = false;
  bool has_sparse = false;
};
StageInputs select_stage_inputs(const SearchRequest& req);

// The fusion constant: the profile's rrf_k as f32, else 60.
float rrf_k_of(const std::optional<SearchProfileConfig>& profile);

// Sets each hit's keyword explanation, ranked by its 1-based positions in
// the keyword and dense lists (none: no rank); the first error is returned.
ZolvaStatus explain_hits(StorageEngine& engine, const StageInputs& in,
                         const std::vector<SearchHit>* keyword_list,
                         const std::vector<SearchHit>* dense_list, std::vector<SearchHit>& hits);

// One route's result: the working list (fused lists cut to the count), the
// keyword and dense lists as their stages returned them (kept only when the
// request asks for explanations), the route's name ("hybrid", "text-only",
// "vector-only", "sparse-only" or "empty") and, on the route fusing exactly
// a keyword and a dense list, its fusion report.
struct RouteResult {
  std::vector<SearchHit> hits;
  std::optional<std::vector<SearchHit>> keyword_list;
  std::optional<std::vector<SearchHit>> dense_list;
  std::string route;
  std::optional<fusion::FusionReport> fusion_report;
};

// Runs the stages the inputs select (fused routes with the widened count of
// c, single-stage routes with c), fuses and cuts to c. Counts the route in
// the planner and fusion counters unless the request asks for explanations.
ZolvaResult<RouteResult> run_route(const SearchRequest& copy, const StageInputs& in, uint64_t c,
                                   uint8_t method, StageSeam& stages);

// The widened per-stage count of a fused route for candidate count c.
uint64_t widened_count(uint64_t c, const std::optional<SearchProfileConfig>& profile);

}  // namespace zv::search
