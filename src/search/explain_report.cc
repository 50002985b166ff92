/*
 * Turns a search request into a report by validating it, running its candidate stages through
 * run_route and having explain_hits annotate the resulting hits. The explanations are then moved
 * out of the hits in their final order. The overload without stages builds EngineStages over the
 * same engine source and delegates to the first.
 */
#include "src/search/explain_report.h"

#include <utility>

#include "src/record/validation.h"
#include "src/search/dense_stage.h"

namespace zv::search {

ZolvaResult<SearchExplanation> explain_search(const EngineSource& engine, SearchRequest req,
                                              StageSeam& stages) {
  ZV_TRY(validate_namespace(req.ns));
  ZV_TRY(validate_metadata_keys(&req.filters));
  const StageInputs in = select_stage_inputs(req);
  SearchExplanation out;
  out.route = "empty";
  if (req.top_k == 0) return out;
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> shared, engine());
  // Tested after engine(), so a request without inputs still fails when the engine is unavailable.
  if (!in.has_text && !in.has_dense && !in.has_sparse) return out;

  // As the driver's explaining attempt: no planner or fusion counter moves,
  // the stage lists are kept, and the dense stage searches the index's
  // default path.
  req.explain = true;
  ZV_ASSIGN_OR_RETURN(RouteResult route, run_route(req, in, req.top_k, kMethodNone, stages));
  ZV_TRY(explain_hits(*shared, in, route.keyword_list ? &*route.keyword_list : nullptr,
                      route.dense_list ? &*route.dense_list : nullptr, route.hits));
  out.route = std::move(route.route);
  out.hits.reserve(route.hits.size());
  // Dereferenced unchecked, so explain_hits must have set an explanation on each hit.
  for (SearchHit& hit : route.hits) out.hits.push_back(std::move(*hit.explanation));
  out.fusion_report = route.fusion_report;
  return out;
}

ZolvaResult<SearchExplanation> explain_search(const EngineSource& engine, SearchRequest req) {
  EngineStages stages(engine);
  return explain_search(engine, std::move(req), stages);
}

}  // namespace zv::search
