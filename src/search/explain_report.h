// The search explanation report: how one request's candidate stages arrive
// at its hits. It runs the stages the request's inputs and mode select, with
// the driver's widened counts on fused routes, fuses their lists and explains
// each final hit with its positions in the keyword and dense lists. It is a
// diagnostic twin of the driver, not a search: no lifecycle, confidence or
// score filter, no MMR, grouping or cursor, and no planner or fusion counter
// moves (the stages count as they always do). Thread-safe; holds no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/foundation/error.h"
#include "src/search/driver.h"
#include "src/search/engine_source.h"
#include "src/search/fusion.h"
#include "src/search/request.h"
#include "src/search/search_hit.h"

namespace zv {

// Fields in the order the Python layer presents them.
struct SearchExplanation {
  // "hybrid", "text-only", "vector-only", "sparse-only" or "empty".
  std::string route;
  std::vector<HitExplanation> hits;  // in final rank order
  // Only on the route that fuses exactly a keyword and a dense list.
  std::optional<fusion::FusionReport> fusion_report;

  bool operator==(const SearchExplanation&) const = default;
};

namespace search {

// The report over the given stages; the engine is taken (after the request's
// namespace and filter keys are checked) only when top_k is above 0.
ZolvaResult<SearchExplanation> explain_search(const EngineSource& engine, SearchRequest req,
                                              StageSeam& stages);
// The same over the real stages.
ZolvaResult<SearchExplanation> explain_search(const EngineSource& engine, SearchRequest req);

}  // namespace search
}  // namespace zv
