/*
 * Turns a request into a page of hits by searching, filtering and, if the page is short, searching
 * again with more candidates. run_search admits the request and builds one Plan, whose cursor,
 * threshold decision and clock reading hold for all attempts. Each attempt clones the request,
 * sends it through run_route, then filters, reranks, groups and resumes on the returned list, in
 * that order. run_route reaches the candidate stages only through the StageSeam, whose real form
 * here takes its engine from the context's source. search_impl adds the continuation cursor to the
 * finished page, while search_hits returns the page alone.
 */
#include "src/search/driver.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/clock.h"
#include "platform/elapsed_ms.h"
#include "platform/saturating.h"
#include "platform/unicode_space.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/query_vector_check.h"
#include "src/search/cursor.h"
#include "src/search/dense_stage.h"
#include "src/search/explain_hit.h"
#include "src/search/fingerprint.h"
#include "src/search/fusion.h"
#include "src/search/grouping.h"
#include "src/search/keyword_stage.h"
#include "src/search/mmr.h"
#include "src/search/paging.h"
#include "src/search/rank_map.h"
#include "src/search/sparse_stage.h"

namespace zv::search {
namespace {

// Bounds the doubling, not the first attempt: a plan that already starts at 10000 or more runs
// once at its full count and is not repeated.
constexpr uint64_t kMaxRetryCount = 10000;

using Hits = std::vector<SearchHit>;
using Inputs = StageInputs;

// What one search fixes before its first attempt.
struct Plan {
  // The page size as requested. Each attempt overwrites top_k in its own copy with the candidate
  // count, so later steps must read the page size from here.
  uint64_t top_k = 0;
  uint64_t count = 0;  // the first attempt's candidate count
  std::optional<CursorPosition> cursor;
  bool threshold_in_force = false;
  bool post_filter = false;
  uint64_t now = 0;  // read only under exclude_superseded
};

// Decides whether a short page may lead to another attempt; nothing but the loop in run_search
// depends on it. Leaving quarantined records out, which happens unless include_quarantined is set,
// is enough to make it true.
bool post_filter_flag(const SearchRequest& req, bool threshold_in_force) {
  if (req.cursor || (req.range && req.range->max_score) || req.group_by || req.valid_window ||
      req.as_of_ms) {
    return true;
  }
  return !req.include_quarantined || req.min_confidence || threshold_in_force;
}

void cut(Hits& hits, uint64_t count) {
  // Without the size test, resize would pad a short list with default-built hits.
  if (hits.size() > count) hits.resize(count);
}

// The fused list of a route pairing one stage with the sparse stage, cut to
// the candidate count.
Hits fuse_with_sparse(Hits other, Hits sparse, float k, uint64_t c) {
  std::vector<Hits> lists;
  lists.push_back(std::move(other));
  lists.push_back(std::move(sparse));
  Hits fused = fusion::fuse_rrf_lists(std::move(lists), k);
  // Two lists that share few hits can fuse into more than c entries, so the cut has to follow the
  // fusion.
  cut(fused, c);
  return fused;
}

ZolvaStatus attach_explanations(const SearchContext& ctx, const Inputs& in, RouteResult& route) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, ctx.engine());
  // A list the route did not keep is passed as null, which explain_hits turns into an empty rank
  // map.
  return explain_hits(*engine, in, route.keyword_list ? &*route.keyword_list : nullptr,
                      route.dense_list ? &*route.dense_list : nullptr, route.hits);
}

// The lifecycle, confidence and score filters, in order, keeping the order
// of the hits that survive.
void apply_filters(const SearchRequest& req, const Plan& plan,
                   const std::optional<float>& threshold, Hits& hits) {
  std::erase_if(hits, [&](const SearchHit& h) {
    const MemoryRecord& r = h.record;
    if (!req.include_quarantined && r.quarantined_at_ms) return true;
    // A record that ends exactly now is already out: with now at 1000, invalid_at_ms of 1000 is
    // dropped and 1001 stays.
    if (req.exclude_superseded &&
        (r.superseded_by || (r.invalid_at_ms && *r.invalid_at_ms <= plan.now))) {
      return true;
    }
    if (req.as_of_ms) {
      const uint64_t t = *req.as_of_ms;
      // Validity is half-open, from valid_at_ms up to but not including invalid_at_ms. A record
      // valid from 100 to 200 is kept for t = 100 and t = 199 and dropped for t = 200. Without an
      // invalid_at_ms it has no end.
      if (r.valid_at_ms > t || (r.invalid_at_ms && *r.invalid_at_ms <= t)) return true;
    }
    if (req.valid_window) {
      // Keeps records whose validity overlaps the half-open window. For a record valid from 100 to
      // 200, the window 200 to 300 drops it, as does 50 to 100, while 199 to 300 keeps it.
      if (r.valid_at_ms >= req.valid_window->to_ms ||
          (r.invalid_at_ms && *r.invalid_at_ms <= req.valid_window->from_ms)) {
        return true;
      }
    }
    // Written as a negated >= so that a NaN confidence fails the test and the hit is dropped; a
    // plain < would let it through.
    if (req.min_confidence && !(r.confidence >= *req.min_confidence)) return true;
    // The dereference relies on the plan: threshold_in_force is true only when the context's
    // threshold has a value, and run_search passes that same threshold.
    if (plan.threshold_in_force && !(r.confidence >= *threshold)) return true;
    if (req.range && (req.range->min_score || req.range->max_score)) {
      // NaN compares false against both bounds and would otherwise pass them. It is dropped only
      // when a bound is set; the bounds themselves are inclusive.
      if (std::isnan(h.score)) return true;
      if (req.range->min_score && h.score < *req.range->min_score) return true;
      if (req.range->max_score && h.score > *req.range->max_score) return true;
    }
    return false;
  });
}

ZolvaResult<Plan> make_plan(const SearchContext& ctx, const SearchRequest& req) {
  Plan plan;
  plan.top_k = req.top_k;
  if (req.cursor) {
    ZV_ASSIGN_OR_RETURN(plan.cursor, parse_cursor(*req.cursor, plan_fingerprint(req)));
  }
  plan.count = req.top_k;
  if (req.mmr) plan.count = mmr_candidate_count(req.top_k, req.mmr->fetch_k);
  // A later page needs the earlier pages' hits among its candidates: offset 40 with top_k 10 asks
  // for at least 50. The addition saturates instead of wrapping to a small count, and max keeps a
  // larger MMR count.
  if (plan.cursor) plan.count = std::max(plan.count, sat_add_u64(plan.cursor->offset, req.top_k));
  const std::optional<float>& t = ctx.confidence_threshold;
  // A threshold that is NaN, infinite or outside 0 to 1 is ignored and raises no error, so 1.5
  // filters nothing.
  plan.threshold_in_force = t && std::isfinite(*t) && *t >= 0.0f && *t <= 1.0f;
  plan.post_filter = post_filter_flag(req, plan.threshold_in_force);
  // Read once per search, so that a repeated attempt judges records against the same moment as the
  // first.
  if (req.exclude_superseded) plan.now = now_ms();
  return plan;
}

}  // namespace

StageInputs select_stage_inputs(const SearchRequest& req) {
  StageInputs in;
  in.text = trim_unicode_white_space(req.text_query ? std::string_view(*req.text_query) : "");
  in.has_text = !in.text.empty();
  in.has_dense = !req.query_vector.empty();
  in.has_sparse = req.query_sparse && !req.query_sparse->empty();
  const SearchMode mode = req.search_profile ? req.search_profile->mode : SearchMode::kHybrid;
  // The mode can leave no input at all: a request with only a vector in keyword mode takes the
  // "empty" route and gets no hits, not an error. Vector mode drops only the text, so a sparse
  // query still runs.
  if (mode == SearchMode::kKeyword) in.has_dense = in.has_sparse = false;
  if (mode == SearchMode::kVector) in.has_text = false;
  return in;
}

float rrf_k_of(const std::optional<SearchProfileConfig>& profile) {
  constexpr float kDefaultRrfK = 60.0f;
  return profile && profile->rrf_k ? static_cast<float>(*profile->rrf_k) : kDefaultRrfK;
}

ZolvaStatus explain_hits(StorageEngine& engine, const StageInputs& in,
                         const std::vector<SearchHit>* keyword_list,
                         const std::vector<SearchHit>* dense_list, std::vector<SearchHit>& hits) {
  const RankMap text_ranks = keyword_list ? rank_map(*keyword_list) : RankMap{};
  const RankMap vector_ranks = dense_list ? rank_map(*dense_list) : RankMap{};
  const std::optional<std::string_view> query =
      in.has_text ? std::optional<std::string_view>(in.text) : std::nullopt;
  for (SearchHit& hit : hits) {
    // An error returns at once, with the hits before this one already explained and the rest
    // unchanged.
    ZV_ASSIGN_OR_RETURN(HitExplanation e, explain_text_match(*engine.backend, engine.text_stats,
                                                             hit, query, text_ranks, vector_ranks));
    hit.explanation = std::move(e);
  }
  return {};
}

// The branches go from more inputs to fewer, and each returns, so a later one can rely on what the
// earlier ones ruled out. The text-only branch, for instance, is reached only when there is
// neither a dense nor a sparse query. Moving a single-input branch up would silently skip stages.
ZolvaResult<RouteResult> run_route(const SearchRequest& copy, const StageInputs& in, uint64_t c,
                                   uint8_t method, StageSeam& stages) {
  OperationalCounters& counters = OperationalCounters::global();
  const bool count_it = !copy.explain;
  const uint64_t w = widened_count(c, copy.search_profile);
  const float k = rrf_k_of(copy.search_profile);
  const std::string_view ns = copy.ns;
  const FieldMap& filters = copy.filters;
  const DistanceMetric metric = copy.distance_metric;
  RouteResult out;
  out.route = "hybrid";

  if (in.has_text && in.has_dense) {
    if (count_it) counters.planner_hybrid_queries.add(1);
    const uint64_t start = monotonic_ns();
    // Without explanations or a third list, only the records of the hits
    // that survive the cut are built.
    const bool lean = !copy.explain && !in.has_sparse;
    // These hold the nodes behind the lean hits and must live until complete_hits has run.
    NodeReads keyword_reads;
    NodeReads dense_reads;
    Hits keyword;
    Hits dense;
    if (lean) {
      ZV_ASSIGN_OR_RETURN(keyword, stages.keyword_lean(ns, in.text, filters, w, keyword_reads));
      ZV_ASSIGN_OR_RETURN(dense, stages.dense_lean(ns, copy.query_vector, filters, w, metric,
                                                   method, dense_reads));
    } else {
      ZV_ASSIGN_OR_RETURN(keyword, stages.keyword(ns, in.text, filters, w));
      ZV_ASSIGN_OR_RETURN(dense, stages.dense(ns, copy.query_vector, filters, w, metric, method));
    }
    if (copy.explain) {
      // Copied here because fusion below consumes both lists by move.
      out.keyword_list = keyword;
      out.dense_list = dense;
    }
    if (in.has_sparse) {
      ZV_ASSIGN_OR_RETURN(Hits sparse, stages.sparse(ns, *copy.query_sparse, filters, w));
      std::vector<Hits> lists;
      lists.push_back(std::move(keyword));
      lists.push_back(std::move(dense));
      lists.push_back(std::move(sparse));
      out.hits = fusion::fuse_rrf_lists(std::move(lists), k);
    } else {
      auto [fused, report] = fusion::fuse_rrf(std::move(keyword), std::move(dense), k);
      out.hits = std::move(fused);
      out.fusion_report = report;
    }
    // Taken before the cut, so the counter adds the size of the whole fused list and not just the
    // c hits kept.
    const uint64_t fused = out.hits.size();
    cut(out.hits, c);
    // Runs after the cut to spare work on dropped hits, and before the return because
    // apply_filters reads each hit's record.
    if (lean) ZV_TRY(complete_hits(out.hits, {&keyword_reads, &dense_reads}));
    if (count_it) {
      // The time covers the stages, the fusion and the completion of records. A failure in any of
      // them returns earlier and records neither figure.
      counters.hybrid_query_ms.max(whole_ms_since(start));
      counters.hybrid_candidates_fused.add(fused);
    }
    return out;
  }
  if (in.has_text && in.has_sparse) {
    if (count_it) counters.planner_hybrid_queries.add(1);
    ZV_ASSIGN_OR_RETURN(Hits keyword, stages.keyword(ns, in.text, filters, w));
    if (copy.explain) out.keyword_list = keyword;
    ZV_ASSIGN_OR_RETURN(Hits sparse, stages.sparse(ns, *copy.query_sparse, filters, w));
    out.hits = fuse_with_sparse(std::move(keyword), std::move(sparse), k, c);
    return out;
  }
  if (in.has_text) {
    out.route = "text-only";
    if (count_it) counters.planner_text_only_queries.add(1);
    // Nothing is fused here, so the stage is asked for c itself, and its promise to return at most
    // that many makes a cut needless.
    ZV_ASSIGN_OR_RETURN(out.hits, stages.keyword(ns, in.text, filters, c));
    if (copy.explain) out.keyword_list = out.hits;
    return out;
  }
  if (in.has_dense && in.has_sparse) {
    if (count_it) counters.planner_hybrid_queries.add(1);
    // Without explanations this route searches the index's default path,
    // whatever method the caller named.
    const uint8_t dense_method = copy.explain ? method : kMethodNone;
    ZV_ASSIGN_OR_RETURN(Hits dense, stages.dense(ns, copy.query_vector, filters, w, metric,
                                                 dense_method));
    if (copy.explain) out.dense_list = dense;
    ZV_ASSIGN_OR_RETURN(Hits sparse, stages.sparse(ns, *copy.query_sparse, filters, w));
    out.hits = fuse_with_sparse(std::move(dense), std::move(sparse), k, c);
    return out;
  }
  if (in.has_dense) {
    out.route = "vector-only";
    if (count_it) counters.planner_vector_only_queries.add(1);
    ZV_ASSIGN_OR_RETURN(out.hits, stages.dense(ns, copy.query_vector, filters, c, metric, method));
    if (copy.explain) out.dense_list = out.hits;
    return out;
  }
  if (in.has_sparse) {
    out.route = "sparse-only";
    if (count_it) counters.planner_sparse_only_queries.add(1);
    ZV_ASSIGN_OR_RETURN(out.hits, stages.sparse(ns, *copy.query_sparse, filters, c));
    return out;
  }
  // No input is left, so no stage runs and no counter moves. Zero delivered hits fall below any
  // non-zero c, which keeps run_search from trying again.
  out.route = "empty";
  return out;
}

uint64_t widened_count(uint64_t c, const std::optional<SearchProfileConfig>& profile) {
  // The profile can raise the count but not push it below c: candidate_k 20 with c = 50 gives 50.
  if (profile && profile->candidate_k) return std::max(*profile->candidate_k, c);
  // From 2^62 on, 4 * c would overflow 64 bits.
  if (c >= (uint64_t{1} << 62)) return c;
  // Four times c, held between 32 and 256 but not below c: 5 gives 32, 20 gives 80, 100 gives 256
  // and 300 stays 300.
  return std::max(c, std::min<uint64_t>(256, std::max<uint64_t>(32, 4 * c)));
}

ZolvaResult<std::vector<SearchHit>> EngineStages::keyword(std::string_view ns,
                                                          std::string_view text,
                                                          const FieldMap& filters,
                                                          uint64_t count) {
  // The shared pointer keeps the engine alive until text_query returns. The dense and sparse calls
  // below pass the source on instead.
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, source_());
  return text_query(*engine, ns, text, filters, count);
}

ZolvaResult<std::vector<SearchHit>> EngineStages::dense(std::string_view ns,
                                                        std::span<const float> query,
                                                        const FieldMap& filters, uint64_t count,
                                                        DistanceMetric metric, uint8_t method) {
  return dense_candidates(source_, ns, query, filters, count, metric, method);
}

ZolvaResult<std::vector<SearchHit>> EngineStages::keyword_lean(std::string_view ns,
                                                               std::string_view text,
                                                               const FieldMap& filters,
                                                               uint64_t count, NodeReads& lean) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, source_());
  return text_query_lean(*engine, ns, text, filters, count, lean);
}

ZolvaResult<std::vector<SearchHit>> EngineStages::dense_lean(std::string_view ns,
                                                             std::span<const float> query,
                                                             const FieldMap& filters,
                                                             uint64_t count, DistanceMetric metric,
                                                             uint8_t method, NodeReads& lean) {
  return dense_candidates_lean(source_, ns, query, filters, count, metric, method, lean);
}

ZolvaResult<std::vector<SearchHit>> EngineStages::sparse(std::string_view ns,
                                                         const SparseVector& query,
                                                         const FieldMap& filters,
                                                         uint64_t count) {
  return sparse_candidates(source_, ns, query, filters, count);
}

namespace {

// One search up to its page, before any cursor is written: the page cut to
// top_k, how many hits were listed before the cut, and the plan.
struct Searched {
  Hits hits;
  // Compared with the size of hits, this shows whether the cut left anything over: 25 listed with
  // top_k 10 leaves 10 hits and 15 beyond the page.
  uint64_t listed = 0;
  Plan plan;
};

// `answered` is set instead when the request is answered without a search.
ZolvaResult<Searched> run_search(const SearchContext& ctx, const SearchRequest& req,
                                 uint8_t method, StageSeam& stages,
                                 std::optional<SearchResponse>& answered) {
  ZV_ASSIGN_OR_RETURN(answered, admit_search_request(req));
  // The empty result is only a placeholder; callers must test `answered` before they use it.
  if (answered) return Searched{};
  ZV_ASSIGN_OR_RETURN(Plan plan, make_plan(ctx, req));

  uint64_t c = plan.count;
  Hits hits;
  while (true) {
    // A fresh clone for each attempt, since its top_k and cursor are overwritten. The untouched
    // req still supplies the filters, MMR and grouping settings here and the cursor in
    // search_impl.
    SearchRequest copy = req.clone();
    copy.top_k = c;
    copy.cursor.reset();
    ZV_TRY(validate_namespace(copy.ns));
    ZV_TRY(validate_metadata_keys(&copy.filters));
    // The text in `in` points into `copy`, so `copy` must stay alive and unmoved until the
    // explanations are attached.
    const Inputs in = select_stage_inputs(copy);
    ZV_TRY(check_query_vector(copy.query_vector, copy.distance_metric));
    ZV_ASSIGN_OR_RETURN(RouteResult route, run_route(copy, in, c, method, stages));
    // Measured before filtering: fewer than c means the stages had no more to give, so a larger
    // count would not fill the page.
    const uint64_t delivered = route.hits.size();
    // Has to come before the hits are moved out of the route, so hits that the filters later drop
    // are explained too.
    if (copy.explain) ZV_TRY(attach_explanations(ctx, in, route));
    hits = std::move(route.hits);
    // Filtering comes first so that dropped records take no place in the MMR or group selection.
    // Resuming comes last because it works on the list in its final order.
    apply_filters(req, plan, ctx.confidence_threshold, hits);
    if (req.mmr) hits = mmr_rerank(std::move(hits), plan.top_k, *req.mmr);
    if (req.group_by) hits = group_hits(std::move(hits), plan.top_k, *req.group_by);
    if (plan.cursor) resume_after(hits, *plan.cursor);
    // With top_k 10 and c = 10, ten delivered hits of which four are filtered out leave 6, so the
    // search repeats with 20. If only 8 had been delivered, it would stop with the short page.
    const bool again = hits.size() < plan.top_k && delivered >= c && c < kMaxRetryCount &&
                       plan.post_filter;
    if (!again) break;
    // c is below 10000 here, so doubling cannot overflow; 6000 becomes 10000, and that attempt is
    // the last. The next attempt replaces the hits and adds nothing to the old ones.
    c = std::min(2 * c, kMaxRetryCount);
  }
  Searched out;
  // Must be read before the cut, or it could not exceed the page size.
  out.listed = hits.size();
  cut(hits, plan.top_k);
  out.hits = std::move(hits);
  out.plan = std::move(plan);
  return out;
}

}  // namespace

ZolvaResult<SearchResponse> search_impl(const SearchContext& ctx, SearchRequest req,
                                        uint8_t method, StageSeam& stages) {
  std::optional<SearchResponse> answered;
  ZV_ASSIGN_OR_RETURN(Searched searched, run_search(ctx, req, method, stages, answered));
  if (answered) return std::move(*answered);
  SearchResponse out;
  // Needs the page's hits, so it must run before they are moved into the response.
  out.next_cursor = next_cursor(req, searched.plan.cursor, searched.listed, searched.hits);
  out.hits = std::move(searched.hits);
  return out;
}

ZolvaResult<std::vector<SearchHit>> search_hits(const SearchContext& ctx,
                                                const SearchRequest& req, uint8_t method) {
  EngineStages stages(ctx.engine);
  std::optional<SearchResponse> answered;
  ZV_ASSIGN_OR_RETURN(Searched searched, run_search(ctx, req, method, stages, answered));
  if (answered) return std::move(answered->hits);
  return std::move(searched.hits);
}

ZolvaResult<SearchResponse> search_impl(const SearchContext& ctx, SearchRequest req,
                                        uint8_t method) {
  // Lives on this frame, which is enough because the search finishes before the call returns.
  EngineStages stages(ctx.engine);
  return search_impl(ctx, std::move(req), method, stages);
}

ZolvaResult<SearchResponse> search_page(const SearchContext& ctx, SearchRequest req) {
  return search_impl(ctx, std::move(req), kMethodNone);
}

}  // namespace zv::search
