/*
 * Exercises explain_search in two ways. Fake stages return lists made up by the test and record
 * each call, which pins the chosen route, the counts asked for, the ranks and the passing on of
 * errors. Real stages over a record fixture show the effects on counters, quarantined records,
 * zero vectors and query words. Engine sources are small lambdas, one of which only fails, so a
 * test can tell whether the engine was asked for at all.
 */
#include "src/search/explain_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/runtime/operational_counters.h"
#include "src/search/dense_stage.h"
#include "src/search/testing/fake_stages.h"
#include "src/search/testing/faulty_backend.h"
#include "src/text/text_keys.h"
#include "src/search/testing/hits.h"
#include "src/search/testing/vector_records.h"

namespace zv::search {
namespace {

using search_testing::FakeStages;
using search_testing::hit;
using search_testing::RecordFixture;
using search_testing::StageCall;
using search_testing::stage_request;
using search_testing::vector_record;

// Fails whenever it is called, so a successful report proves that the engine was not taken.
EngineSource closed_engine() {
  return []() -> ZolvaResult<std::shared_ptr<StorageEngine>> {
    return make_unexpected(ZolvaError::not_initialized());
  };
}

// The lambda holds a reference to the fixture, which must outlive the returned source.
EngineSource engine_of(RecordFixture& f) {
  return [&f]() -> ZolvaResult<std::shared_ptr<StorageEngine>> { return f.shared_engine(); };
}

SearchProfileConfig profile(SearchMode mode) {
  SearchProfileConfig p;
  p.mode = mode;
  return p;
}

// Scores fall by 1 from 10, so the list is already in rank order. Ids depend only on the index,
// while keys also carry the prefix: two lists with the same prefix share their records, and lists
// with different prefixes have no key in common.
std::vector<SearchHit> listed(std::string_view prefix, int n) {
  std::vector<SearchHit> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(hit(std::string(prefix) + std::to_string(i), 10.0f - float(i), NodeId(100 + i)));
  }
  return out;
}

TEST(ExplainReport, RouteTable) {
  RecordFixture f;
  // One row of the table: the inputs a request carries, an optional mode that narrows them, and
  // the route, stage calls and presence of a fusion report they must lead to.
  struct Case {
    const char* name;
    bool text, dense, sparse;
    std::optional<SearchMode> mode;
    std::string route;
    std::vector<StageCall> calls;
    bool report;
  };
  // A fused route asks each stage for 32 candidates, while a single-stage route asks for exactly
  // the 5 hits wanted. The last field is kMethodNone for the dense stage alone.
  const StageCall k32{'k', "ns", 32, 0}, d32{'d', "ns", 32, kMethodNone}, s32{'s', "ns", 32, 0};
  const StageCall k5{'k', "ns", 5, 0}, d5{'d', "ns", 5, kMethodNone}, s5{'s', "ns", 5, 0};
  const std::vector<Case> cases = {
      {"text+dense", true, true, false, {}, "hybrid", {k32, d32}, true},
      {"text+dense+sparse", true, true, true, {}, "hybrid", {k32, d32, s32}, false},
      {"text+sparse", true, false, true, {}, "hybrid", {k32, s32}, false},
      {"text", true, false, false, {}, "text-only", {k5}, false},
      {"dense+sparse", false, true, true, {}, "hybrid", {d32, s32}, false},
      {"dense", false, true, false, {}, "vector-only", {d5}, false},
      {"sparse", false, false, true, {}, "sparse-only", {s5}, false},
      {"nothing", false, false, false, {}, "empty", {}, false},
      {"keyword mode", true, true, true, SearchMode::kKeyword, "text-only", {k5}, false},
      {"vector mode", true, true, false, SearchMode::kVector, "vector-only", {d5}, false},
      {"hybrid mode", true, true, false, SearchMode::kHybrid, "hybrid", {k32, d32}, true},
  };
  for (const Case& c : cases) {
    FakeStages stages;
    // Each stage gets its own key prefix and 40 entries, more than the 32 asked for, so the counts
    // in the report show whether the lists were held to the requested size.
    stages.lists = [](char stage, std::string_view) {
      return listed(std::string(1, stage), 40);
    };
    SearchRequest req = stage_request(c.text, c.dense, c.sparse);
    // With no mode set the inputs alone select the route. In keyword mode a request with all three
    // inputs calls only the keyword stage.
    if (c.mode) req.search_profile = profile(*c.mode);
    auto out = explain_search(engine_of(f), req, stages);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->route, c.route) << c.name;
    EXPECT_EQ(stages.calls, c.calls) << c.name;
    EXPECT_EQ(out->fusion_report.has_value(), c.report) << c.name;
    // Fused routes gather more candidates than they return: the hits are cut back to 5 whatever
    // the stages were asked for.
    EXPECT_EQ(out->hits.size(), c.route == "empty" ? 0u : 5u) << c.name;
    if (c.report) {
      // Counts before the cut: 32 from each list, none shared.
      EXPECT_EQ(*out->fusion_report, (fusion::FusionReport{32, 32, 64, 60})) << c.name;
    }
  }
}

// The first loop checks how many candidates a fused route asks of each stage. Without candidate_k,
// 3 becomes 32 and 100 becomes 256, while 300 stays 300, so the upper bound does not push the
// count below top_k. A candidate_k of 4 is likewise raised to the top_k of 10, and 50 is taken as
// it is.
TEST(ExplainReport, FusedCountsAndProfileK) {
  RecordFixture f;
  struct Case {
    uint64_t top_k;
    std::optional<uint64_t> candidate_k;
    uint64_t asked;
  };
  for (const Case& c : {Case{3, {}, 32}, Case{100, {}, 256}, Case{300, {}, 300},
                        Case{10, 4, 10}, Case{10, 50, 50}}) {
    FakeStages stages;
    SearchRequest req = stage_request(true, true, false, c.top_k);
    if (c.candidate_k) {
      req.search_profile = profile(SearchMode::kHybrid);
      req.search_profile->candidate_k = c.candidate_k;
    }
    ASSERT_TRUE(explain_search(engine_of(f), req, stages).ok());
    ASSERT_EQ(stages.calls.size(), 2u);
    EXPECT_EQ(stages.calls[0].count, c.asked) << c.top_k;
    EXPECT_EQ(stages.calls[1].count, c.asked) << c.top_k;
  }
  FakeStages stages;
  // Both lists use the prefix x, so the keyword stage's x0 and x1 reappear among the dense stage's
  // x0, x1 and x2. The fused set therefore holds 3 records and not 5.
  stages.lists = [](char stage, std::string_view) { return listed("x", stage == 'k' ? 2 : 3); };
  SearchRequest req = stage_request(true, true, false, 1);
  req.search_profile = profile(SearchMode::kHybrid);
  req.search_profile->rrf_k = 7;
  auto out = explain_search(engine_of(f), req, stages);
  ASSERT_TRUE(out.ok());
  // List sizes 2 and 3, 3 distinct records, and the profile's rrf_k of 7 in place of the 60 seen
  // in the route table. The 3 is counted before the cut to one hit.
  EXPECT_EQ(*out->fusion_report, (fusion::FusionReport{2, 3, 3, 7}));
  EXPECT_EQ(out->hits.size(), 1u);
}

TEST(ExplainReport, RanksComeFromTheStageListsBeforeFusion) {
  RecordFixture f;
  FakeStages stages;
  // Only b is in two lists, second in the keyword list and first in the dense one, so its ranks
  // must come out as 2 and 1 even though fusion puts it at the top.
  stages.lists = [](char stage, std::string_view) {
    if (stage == 'k') return std::vector<SearchHit>{hit("a", 3, 1), hit("b", 2, 2)};
    if (stage == 'd') return std::vector<SearchHit>{hit("b", 9, 2), hit("c", 8, 3)};
    return std::vector<SearchHit>{hit("s", 1, 4)};
  };
  auto out = explain_search(engine_of(f), stage_request(true, true, true, 10), stages);
  ASSERT_TRUE(out.ok());
  std::map<std::string, std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> ranks;
  for (const HitExplanation& e : out->hits) {
    // The part of the identity after the zero byte is the record key, which is enough here because
    // all the hits share one namespace.
    ranks[e.identity.substr(e.identity.find('\0') + 1)] = {e.rrf_text_rank, e.rrf_vector_rank};
  }
  // Four entries from five listed hits: b is merged into one.
  ASSERT_EQ(ranks.size(), 4u);
  using R = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;
  EXPECT_EQ(ranks["a"], (R{1, std::nullopt}));
  EXPECT_EQ(ranks["b"], (R{2, 1}));
  EXPECT_EQ(ranks["c"], (R{std::nullopt, 2}));
  // Found by the sparse stage alone, and the explanation has no rank field for that list.
  EXPECT_EQ(ranks["s"], (R{std::nullopt, std::nullopt}));
  // The explicit length of 4 keeps the embedded zero byte; without it the string would end after
  // the namespace.
  EXPECT_EQ(out->hits.front().identity, std::string("ns\0b", 4));  // in both lists: first
}

TEST(ExplainReport, ChecksEngineAndErrors) {
  FakeStages stages;
  // top_k 0 needs no engine, but the namespace and filter keys are checked.
  auto empty = explain_search(closed_engine(), stage_request(true, true, false, 0), stages);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (SearchExplanation{"empty", {}, std::nullopt}));
  // A top_k of 0 on its own would give an empty report, so getting an error shows that validation
  // runs before that early return.
  SearchRequest bad = stage_request(true, false, false, 0);
  bad.ns = "bad ns";
  auto refused = explain_search(closed_engine(), bad, stages);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Validation error on namespace: namespace may contain only A-Z, a-z, 0-9, '.', '_', "
            "'/', '-'");
  SearchRequest reserved = stage_request(true, false, false, 0);
  reserved.filters.emplace("__zolva_x", FieldValue::string("v"));
  auto reserved_out = explain_search(closed_engine(), reserved, stages);
  ASSERT_FALSE(reserved_out.ok());
  EXPECT_EQ(reserved_out.error().message(),
            "Validation error on metadata: metadata key '__zolva_x' is reserved for ZivirOR "
            "internals");
  // With top_k above 0 the engine is asked for even when the request has no input, so both cases
  // give the engine's error and not an empty report.
  for (bool any_input : {true, false}) {
    auto closed = explain_search(closed_engine(), stage_request(any_input, false, false, 2), stages);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "Engine not initialized");
  }
  // The same fake served all the calls above, and none of them got as far as a stage.
  EXPECT_TRUE(stages.calls.empty());

  RecordFixture f;
  // The request carries all three inputs, so each stage runs in its turn and the failure of one is
  // enough to lose the whole report.
  for (char stage : {'k', 'd', 's'}) {
    FakeStages failing;
    failing.fail_stage = stage;
    failing.fail_in = ZolvaError::invalid_input("stage broke");
    auto out = explain_search(engine_of(f), stage_request(true, true, true), failing);
    ASSERT_FALSE(out.ok()) << stage;
    EXPECT_EQ(out.error().message(), "Invalid input: stage broke");
  }
}

TEST(ExplainReport, ExplanationErrorGivesNoReport) {
  auto backend = std::make_shared<search_testing::FaultyBackend>();
  RecordFixture f(backend);
  f.put("ns", "a", "words here");
  // Set after the record is stored, so that the write goes through. From here on the reads of text
  // statistics fail, while the fake stage still returns its hit.
  backend->fail_prefix = std::string(text::kStatsMarker);
  FakeStages stages;
  stages.lists = [](char, std::string_view) { return std::vector<SearchHit>{hit("a", 1, 1)}; };
  auto out = explain_search(engine_of(f), stage_request(true, false, false), stages);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ZolvaErrorKind::kBackend);
  // The stage did run, so the error comes from explaining its hit and not from finding it.
  EXPECT_EQ(stages.calls.size(), 1u);
}

TEST(ExplainReport, MovesNoPlannerOrFusionCounter) {
  RecordFixture f;
  f.put("ns", "a", "words and more words");
  f.put(vector_record("ns", "v", std::vector<float>{1.0f, 0.0f}));
  // The counters are shared by the whole process and other tests may have moved them, so only
  // differences from these readings are compared.
  OperationalCounters& c = OperationalCounters::global();
  const uint64_t fused = c.hybrid_candidates_fused.read();
  // One sum covers the four route counters, so an increment of whichever one the route belongs to
  // would show.
  const uint64_t planned = c.planner_hybrid_queries.read() + c.planner_text_only_queries.read() +
                           c.planner_vector_only_queries.read() +
                           c.planner_sparse_only_queries.read();
  const uint64_t lexical = c.text_lexical_queries.read();
  auto out = explain_search(engine_of(f), stage_request(true, true, false));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->route, "hybrid");
  EXPECT_EQ(out->hits.size(), 2u);
  EXPECT_EQ(c.hybrid_candidates_fused.read(), fused);
  EXPECT_EQ(c.planner_hybrid_queries.read() + c.planner_text_only_queries.read() +
                c.planner_vector_only_queries.read() + c.planner_sparse_only_queries.read(),
            planned);
  // The real keyword stage still counts its own query, which also proves that it ran.
  EXPECT_EQ(c.text_lexical_queries.read(), lexical + 1);
}

TEST(ExplainReport, RealStagesKeepQuarantinedZeroVectorsAndQueryWords) {
  RecordFixture f;
  // A single record carries a vector, a payload and a quarantine time, so it can be reached by
  // keyword as well as by vector and shows that neither path drops quarantined records.
  MemoryRecord q = vector_record("ns", "quarantined", std::vector<float>{1.0f, 0.0f});
  q.payload = "We met in Paris. It rained.";
  q.quarantined_at_ms = 5;
  f.put(q);
  f.put("ns", "other", "nothing to see");

  SearchRequest text = stage_request(false, false, false);
  // The question mark must not hinder the match: the query word is tokenized to paris, as the
  // payload word was.
  text.text_query = "Paris?";
  auto keyword = explain_search(engine_of(f), text);
  ASSERT_TRUE(keyword.ok()) << keyword.error().message();
  EXPECT_EQ(keyword->route, "text-only");
  ASSERT_EQ(keyword->hits.size(), 1u);
  const HitExplanation& e = keyword->hits[0];
  EXPECT_EQ(e.identity, std::string("ns\0quarantined", 14));
  EXPECT_EQ(e.matched_tokens, std::vector<std::string>{"paris"});
  ASSERT_TRUE(e.snippet);
  EXPECT_NE(e.snippet->find("Paris."), std::string::npos);
  EXPECT_EQ(e.rrf_text_rank, 1u);

  SearchRequest zero = stage_request(false, false, false);
  // A zero vector has no direction to compare, yet the request is answered: hits come back, each
  // with score 0.
  zero.query_vector = {0.0f, 0.0f};
  auto dense = explain_search(engine_of(f), zero);
  ASSERT_TRUE(dense.ok()) << dense.error().message();
  EXPECT_EQ(dense->route, "vector-only");
  ASSERT_FALSE(dense->hits.empty());
  for (const HitExplanation& h : dense->hits) EXPECT_EQ(h.score, 0.0f);

  SearchRequest vector_mode = stage_request(false, true, false);
  // This word does occur in the payload, so the empty term lists and the absent snippet below come
  // from vector mode leaving the text out, not from a failed match.
  vector_mode.text_query = "paris";
  vector_mode.search_profile = profile(SearchMode::kVector);
  auto v = explain_search(engine_of(f), vector_mode);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->route, "vector-only");
  ASSERT_EQ(v->hits.size(), 1u);
  EXPECT_TRUE(v->hits[0].bm25_terms.empty());
  EXPECT_TRUE(v->hits[0].matched_tokens.empty());
  EXPECT_FALSE(v->hits[0].snippet);
  EXPECT_EQ(v->hits[0].rrf_vector_rank, 1u);
}

}  // namespace
}  // namespace zv::search
