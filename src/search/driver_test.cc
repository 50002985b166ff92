/*
 * Runs search_impl and search_multi over FakeStages, which note every stage call and hand back
 * scripted lists, so a test sees both what the driver asked for and what it did with the answer.
 * Most searches use a context whose engine lookup fails, which shows that routing, fusion,
 * filtering and retries get by without an engine, while explanations do not. The operational
 * counters belong to the whole process, so tests compare readings taken before and after a search.
 * The filter cases also pin the clock.
 */
#include "src/search/driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "src/runtime/operational_counters.h"
#include "src/search/cursor.h"
#include "src/search/fingerprint.h"
#include "src/search/multi_namespace.h"
#include "src/search/testing/fake_stages.h"
#include "src/search/testing/hits.h"
#include "src/search/testing/record_fixture.h"

namespace zv::search {
namespace {

using search_testing::FakeStages;
using search_testing::hit;
using search_testing::keys_of;
using search_testing::StageCall;
using search_testing::stage_request;

// A context whose engine lookup fails. A search that succeeds with it has not depended on a
// storage engine, only on the fake stages passed beside it.
SearchContext no_engine() {
  return SearchContext{[]() -> ZolvaResult<std::shared_ptr<StorageEngine>> {
                         return make_unexpected(ZolvaError::not_initialized());
                       },
                       std::nullopt};
}

// Builds a list already in rank order: scores fall by one from `top`, and both keys and node ids
// count up from 1000. Two lists with different prefixes therefore share node ids but not keys.
std::vector<SearchHit> numbered(std::string_view prefix, int n, float top = 100.0f) {
  std::vector<SearchHit> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(hit(std::string(prefix) + std::to_string(1000 + i), top - float(i),
                      NodeId(1000 + i)));
  }
  return out;
}

// A reading of the planner counters. They only make sense as differences between two readings,
// since earlier tests in the same process have moved them too.
struct CounterSnapshot {
  uint64_t hybrid, text, vector, sparse, fused;
  static CounterSnapshot now() {
    auto& c = OperationalCounters::global();
    return {c.planner_hybrid_queries.read(), c.planner_text_only_queries.read(),
            c.planner_vector_only_queries.read(), c.planner_sparse_only_queries.read(),
            c.hybrid_candidates_fused.read()};
  }
};

// Each row gives a mode, the kinds of query present (text, dense, sparse), the exact stage calls
// in order, and the one planner counter that must move. A route with a single stage asks it for 5
// hits; a route that fuses several asks each for the widened 32.
TEST(SearchDriver, RouteTable) {
  struct Row {
    SearchMode mode;
    bool t, d, s;
    std::vector<StageCall> calls;
    char counter;  // 'h', 't', 'v', 's' or 0
  };
  auto k = [](uint64_t n) { return StageCall{'k', "ns", n, 0}; };
  // The method is part of the expected call. The searches pass 2, and the dense stage receives 2
  // except when it is paired with sparse alone, where it receives 5.
  auto d = [](uint64_t n, uint8_t m) { return StageCall{'d', "ns", n, m}; };
  auto s = [](uint64_t n) { return StageCall{'s', "ns", n, 0}; };
  using M = SearchMode;
  // The mode removes queries before the route is chosen. With all three present, the vector mode
  // drops the text and runs dense plus sparse, counted as hybrid; the keyword mode keeps only the
  // text. A mode left with no usable query calls no stage, moves no counter and still succeeds.
  const std::vector<Row> rows = {
      {M::kHybrid, 1, 1, 0, {k(32), d(32, 2)}, 'h'},
      {M::kHybrid, 1, 1, 1, {k(32), d(32, 2), s(32)}, 'h'},
      {M::kHybrid, 1, 0, 1, {k(32), s(32)}, 'h'},
      {M::kHybrid, 1, 0, 0, {k(5)}, 't'},
      {M::kHybrid, 0, 1, 1, {d(32, 5), s(32)}, 'h'},
      {M::kHybrid, 0, 1, 0, {d(5, 2)}, 'v'},
      {M::kHybrid, 0, 0, 1, {s(5)}, 's'},
      {M::kHybrid, 0, 0, 0, {}, 0},
      {M::kKeyword, 1, 1, 1, {k(5)}, 't'},
      {M::kKeyword, 1, 1, 0, {k(5)}, 't'},
      {M::kKeyword, 0, 1, 1, {}, 0},
      {M::kKeyword, 0, 1, 0, {}, 0},
      {M::kVector, 1, 1, 1, {d(32, 5), s(32)}, 'h'},
      {M::kVector, 1, 1, 0, {d(5, 2)}, 'v'},
      {M::kVector, 1, 0, 1, {s(5)}, 's'},
      {M::kVector, 1, 0, 0, {}, 0},
  };
  for (const Row& row : rows) {
    FakeStages stages;
    SearchRequest req = stage_request(row.t, row.d, row.s);
    req.search_profile = SearchProfileConfig{row.mode, std::nullopt, std::nullopt};
    const CounterSnapshot before = CounterSnapshot::now();
    auto r = search_impl(no_engine(), req, 2, stages);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->hits.empty());
    EXPECT_EQ(stages.calls, row.calls) << search_mode_name(row.mode) << row.t << row.d << row.s;
    const CounterSnapshot after = CounterSnapshot::now();
    // Exact differences: the matching counter rises by one and the other three stay put, so a
    // search counted under two routes would fail here.
    EXPECT_EQ(after.hybrid - before.hybrid, row.counter == 'h' ? 1u : 0u);
    EXPECT_EQ(after.text - before.text, row.counter == 't' ? 1u : 0u);
    EXPECT_EQ(after.vector - before.vector, row.counter == 'v' ? 1u : 0u);
    EXPECT_EQ(after.sparse - before.sparse, row.counter == 's' ? 1u : 0u);
    // With explanations the dense-plus-sparse route keeps the method; no
    // counter moves.
    if (row.d && row.s && !row.t && row.mode != M::kKeyword) {
      FakeStages explained;
      req.explain = true;
      // Explanations need an engine, so this search gets a real one from the fixture while its
      // stages stay fake.
      search_testing::RecordFixture fixture;
      SearchContext ctx{[&]() -> ZolvaResult<std::shared_ptr<StorageEngine>> {
                          return fixture.shared_engine();
                        },
                        std::nullopt};
      auto e = search_impl(ctx, req, 2, explained);
      ASSERT_TRUE(e.ok()) << e.error().message();
      EXPECT_EQ(explained.calls.at(0).method, 2u);
      const CounterSnapshot later = CounterSnapshot::now();
      // Compared with `after`, not `before`, because the unexplained search of this row has
      // already added its one.
      EXPECT_EQ(later.hybrid, after.hybrid);
    }
  }
}

// How many candidates a stage is asked for. A fused search for 5 asks for 32, one for 100 asks for
// 256, and one for 300 asks for 300, so the upper limit never cuts below top_k.
TEST(SearchDriver, CandidateCounts) {
  for (auto [top_k, asked] : std::vector<std::pair<uint64_t, uint64_t>>{{5, 32}, {100, 256}, {300, 300}}) {
    FakeStages stages;
    ASSERT_TRUE(search_impl(no_engine(), stage_request(true, true, false, top_k), 0, stages).ok());
    EXPECT_EQ(stages.calls.at(0).count, asked);
    EXPECT_EQ(stages.calls.at(1).count, asked);
  }
  // Huge counts must not wrap: four times 2^62 is 2^64, which is 0 in 64 bits. The widened count
  // stays at the requested one.
  EXPECT_EQ(widened_count(uint64_t{1} << 62, std::nullopt), uint64_t{1} << 62);
  EXPECT_EQ(widened_count(UINT64_MAX, std::nullopt), UINT64_MAX);
  {
    FakeStages stages;
    SearchRequest req = stage_request(true, true, false, 5);
    // A candidate count given in the profile replaces the widening: 10 is asked for, where top_k 5
    // alone would give 32.
    req.search_profile = SearchProfileConfig{SearchMode::kHybrid, std::nullopt, 10};
    ASSERT_TRUE(search_impl(no_engine(), req, 0, stages).ok());
    EXPECT_EQ(stages.calls.at(0).count, 10u);
  }
  {
    FakeStages stages;
    SearchRequest req = stage_request(true, false, false, 10);
    // MMR needs a pool to choose from, so even a text-only search is widened, here from 10 to 50.
    req.mmr = MmrOptions{};
    ASSERT_TRUE(search_impl(no_engine(), req, 0, stages).ok());
    EXPECT_EQ(stages.calls.at(0).count, 50u);
  }
  {
    FakeStages stages;
    SearchRequest req = stage_request(true, false, false, 5);
    req.include_quarantined = true;
    // The token carries the fingerprint of this very request, so it is made once the other fields
    // are set. Resuming at offset 20 with a page of 5 needs the first 20 + 5 = 25 hits from the
    // stage.
    CursorToken t{1, plan_fingerprint(req), 20, "k", "7"};
    req.cursor = write_cursor(t);
    ASSERT_TRUE(search_impl(no_engine(), req, 0, stages).ok());
    EXPECT_EQ(stages.calls.at(0).count, 25u);
  }
}

TEST(SearchDriver, FusedListCutAndCounters) {
  FakeStages stages;
  // Each list holds 40 hits, more than the 32 asked for, so the fused count below tells 2 x 32 =
  // 64 from 80. Keys k1000 and d1000 share a node id yet stay separate hits.
  stages.lists = [](char stage, std::string_view) {
    return numbered(stage == 'k' ? "k" : "d", 40);
  };
  SearchRequest req = stage_request(true, true, false, 5);
  req.include_quarantined = true;
  auto& counters = OperationalCounters::global();
  // Raises the running maximum to 2^30 ms, about twelve days, before the search. A much shorter
  // search must leave it there; a counter that stored the latest time would drop.
  counters.hybrid_query_ms.max(1u << 30);
  const CounterSnapshot before = CounterSnapshot::now();
  auto r = search_impl(no_engine(), req, 0, stages);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->hits.size(), 5u);
  // 32 of each list were asked for and fused; the fused 64 were cut to 5.
  EXPECT_EQ(CounterSnapshot::now().fused - before.fused, 64u);
  EXPECT_EQ(counters.hybrid_query_ms.read(), 1u << 30);
  // The fused score of the first of each list: one share of 1 / 61.
  EXPECT_EQ(r->hits[0].score, 1.0f / 61.0f);
}

TEST(SearchDriver, EmptyPagesAndTheZeroNormRefusal) {
  FakeStages stages;
  SearchRequest blank = stage_request(false, false, false);
  // Spaces, a tab and a no-break space count as no text at all: the result is an empty page
  // without any stage call, not an error.
  blank.text_query = " \t\u00a0 ";
  auto r = search_impl(no_engine(), blank, 0, stages);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->hits.empty());
  EXPECT_TRUE(stages.calls.empty());

  const std::string refusal =
      "Invalid input: zero-norm cosine query vector is undefined; use a non-zero vector or the "
      "euclidean distance metric (AUDREP-55, ERR-028)";
  // Keyword mode would never use the vector, yet the zero vector is refused, and before any stage
  // is called. The check therefore looks at the request as given, not at the chosen route.
  SearchRequest zero = stage_request(true, false, false);
  zero.query_vector = {0.0f, 0.0f};
  zero.search_profile = SearchProfileConfig{SearchMode::kKeyword, std::nullopt, std::nullopt};
  auto refused = search_impl(no_engine(), zero, 0, stages);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), refusal);
  EXPECT_TRUE(stages.calls.empty());
  // Euclidean distance is defined for a zero vector, so the same request now passes.
  zero.distance_metric = DistanceMetric::kEuclidean;
  EXPECT_TRUE(search_impl(no_engine(), zero, 0, stages).ok());
  // A NaN norm passes the zero-norm check; the finite check refuses it.
  SearchRequest nan = stage_request(false, true, false);
  nan.query_vector = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
  auto not_finite = search_impl(no_engine(), nan, 0, stages);
  ASSERT_FALSE(not_finite.ok());
  EXPECT_EQ(not_finite.error().kind(), ZolvaErrorKind::kValidation);
  EXPECT_NE(not_finite.error().message().find("query_vector"), std::string::npos);
}

// A hit valid since time 0 and with no end set here, so the as-of and window cases below turn only
// on what a case changes.
SearchHit lifecycle_hit(std::string key, float score) {
  SearchHit h = hit(std::move(key), score);
  h.record.valid_at_ms = 0;
  return h;
}

TEST(SearchDriver, Filters) {
  // Pins the clock, because the cases on exclude_superseded compare invalid_at_ms of 1000 and 1001
  // with the current time.
  set_now_ms_for_testing(1000);
  // `record` alters hit "a" and `req` alters the request; `kept` says whether "a" survives. The
  // threshold goes into the context, not the request.
  struct Case {
    const char* name;
    std::function<void(SearchHit&)> record;
    std::function<void(SearchRequest&)> req;
    bool kept;
    std::optional<float> threshold = std::nullopt;
  };
  auto none = [](SearchRequest&) {};
  // Valid from 100 up to but not including 200: as-of 100 and 199 find the record, 200 does not.
  auto validity = [](SearchHit& h) {
    h.record.valid_at_ms = 100;
    h.record.invalid_at_ms = 200;
  };
  auto as_of = [](uint64_t t) { return [t](SearchRequest& r) { r.as_of_ms = t; }; };
  // The window is half-open too, and a record is kept when the two spans share an instant. 50-100
  // ends just before the record starts, 50-101 shares the instant 100, and 200-300 starts when the
  // record has ended.
  auto window = [](uint64_t a, uint64_t b) {
    return [a, b](SearchRequest& r) { r.valid_window = ValidWindow{a, b}; };
  };
  auto quarantined = [](SearchHit& h) { h.record.quarantined_at_ms = 5; };
  // Two rules are easy to break here. The stricter of min_confidence and the context's threshold
  // wins, so 0.7 passes 0.5 but fails 0.8. NaN fails any bound that is set, though a comparison
  // such as `score < min` is false for it and would let it through; a range with no bounds keeps
  // it.
  const std::vector<Case> cases = {
      {"quarantined dropped", quarantined, none, false},
      {"quarantined kept", quarantined, [](SearchRequest& r) { r.include_quarantined = true; }, true},
      {"superseded", [](SearchHit& h) { h.record.superseded_by = "x"; },
       [](SearchRequest& r) { r.exclude_superseded = true; }, false},
      {"invalid at now", [](SearchHit& h) { h.record.invalid_at_ms = 1000; },
       [](SearchRequest& r) { r.exclude_superseded = true; }, false},
      {"invalid after now", [](SearchHit& h) { h.record.invalid_at_ms = 1001; },
       [](SearchRequest& r) { r.exclude_superseded = true; }, true},
      {"as of 100", validity, as_of(100), true},
      {"as of 199", validity, as_of(199), true},
      {"as of 200", validity, as_of(200), false},
      {"window 200-300", validity, window(200, 300), false},
      {"window 50-100", validity, window(50, 100), false},
      {"window 50-101", validity, window(50, 101), true},
      {"nan confidence", [](SearchHit& h) { h.record.confidence = NAN; },
       [](SearchRequest& r) { r.min_confidence = 0.5f; }, false},
      {"0.7 under threshold 0.8", [](SearchHit& h) { h.record.confidence = 0.7f; },
       [](SearchRequest& r) { r.min_confidence = 0.5f; }, false, 0.8f},
      {"0.8 at threshold 0.8", [](SearchHit& h) { h.record.confidence = 0.8f; },
       [](SearchRequest& r) { r.min_confidence = 0.5f; }, true, 0.8f},
      {"nan score min", [](SearchHit& h) { h.score = NAN; },
       [](SearchRequest& r) { r.range = ScoreRange{0.0f, std::nullopt}; }, false},
      {"nan score max", [](SearchHit& h) { h.score = NAN; },
       [](SearchRequest& r) { r.range = ScoreRange{std::nullopt, 10.0f}; }, false},
      {"nan score no bound", [](SearchHit& h) { h.score = NAN; },
       [](SearchRequest& r) { r.range = ScoreRange{}; }, true},
  };
  for (const Case& c : cases) {
    FakeStages stages;
    stages.lists = [&](char, std::string_view) {
      SearchHit h = lifecycle_hit("a", 1.0f);
      c.record(h);
      // The untouched "b" must come back in every case, which shows that a filter dropped "a"
      // alone and did not empty the page.
      return std::vector<SearchHit>{h, lifecycle_hit("b", 0.5f)};
    };
    SearchRequest req = stage_request(true, false, false);
    c.req(req);
    SearchContext ctx = no_engine();
    ctx.confidence_threshold = c.threshold;
    auto r = search_impl(ctx, req, 0, stages);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    const std::vector<std::string> want =
        c.kept ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"b"};
    EXPECT_EQ(keys_of(r->hits), want) << c.name;
  }
  // Without this the pinned 1000 would stay in force for tests that run later in the same process.
  set_now_ms_for_testing(0);
}

TEST(SearchDriver, Retries) {
  // Every hit is quarantined and the requests do not ask for those, so each page comes up empty
  // and the driver has to ask for more.
  auto quarantined_list = [](int n) {
    return [n](char, std::string_view) {
      auto hits = numbered("q", n);
      for (SearchHit& h : hits) h.record.quarantined_at_ms = 1;
      return hits;
    };
  };
  auto counts = [](const FakeStages& s) {
    std::vector<uint64_t> out;
    for (const StageCall& c : s.calls) out.push_back(c.count);
    return out;
  };
  {
    FakeStages stages;
    // The count doubles from 3. At 96 the stage can still fill the request from its 100 hits; at
    // 192 it cannot, so asking again would bring nothing new and the search stops.
    stages.lists = quarantined_list(100);
    ASSERT_TRUE(search_impl(no_engine(), stage_request(true, false, false, 3), 0, stages).ok());
    EXPECT_EQ(counts(stages), (std::vector<uint64_t>{3, 6, 12, 24, 48, 96, 192}));
  }
  {
    FakeStages stages;
    // A list that never runs dry, so only the cap ends the search: after 3 x 2^11 = 6144 the next
    // doubling, 12288, is cut to 10000.
    stages.lists = quarantined_list(20000);
    ASSERT_TRUE(search_impl(no_engine(), stage_request(true, false, false, 3), 0, stages).ok());
    EXPECT_EQ(counts(stages).back(), 10000u);
    EXPECT_EQ(counts(stages).size(), 13u);  // 3 x 2^0 .. 3 x 2^11, then 10000
  }
  // A short page under exclude_superseded alone or a min-score range, with
  // include_quarantined set, is returned as it is.
  auto superseded_list = [](char, std::string_view) {
    auto hits = numbered("s", 50);
    for (SearchHit& h : hits) h.record.superseded_by = "x";
    return hits;
  };
  // Variants 0 and 1 include quarantined records and stop after one call. Variant 2 has the same
  // range as variant 1 but leaves quarantined records out, and that alone brings the retries,
  // although no hit in the list is quarantined.
  for (int variant = 0; variant < 3; ++variant) {
    FakeStages stages;
    stages.lists = superseded_list;
    SearchRequest req = stage_request(true, false, false, 3);
    req.include_quarantined = variant != 2;
    if (variant == 0) {
      req.exclude_superseded = true;
    } else {
      // The scores start at 100 and fall, so a minimum of 1000 drops every hit.
      req.range = ScoreRange{1000.0f, std::nullopt};
    }
    ASSERT_TRUE(search_impl(no_engine(), req, 0, stages).ok());
    // 3, 6, ..., 96: the stage then delivers fewer than asked.
    EXPECT_EQ(stages.calls.size(), variant == 2 ? 6u : 1u) << variant;
  }
  // A grouped short page is searched again.
  FakeStages grouped;
  grouped.lists = [](char, std::string_view) { return numbered("g", 30); };
  SearchRequest req = stage_request(true, false, false, 3);
  req.include_quarantined = true;
  // One hit per group leaves the page short of 3 although the stage holds 30 hits, so the driver
  // searches deeper.
  req.group_by = GroupByOptions{"missing", 1};
  ASSERT_TRUE(search_impl(no_engine(), req, 0, grouped).ok());
  EXPECT_GT(grouped.calls.size(), 1u);
}

TEST(SearchDriver, ErrorsEndTheSearch) {
  FakeStages stages;
  SearchRequest bad_ns = stage_request(true, false, false);
  bad_ns.ns = "";
  EXPECT_FALSE(search_impl(no_engine(), bad_ns, 0, stages).ok());
  SearchRequest bad_key = stage_request(true, false, false);
  bad_key.filters.emplace("__zolva_key", FieldValue::string("x"));
  EXPECT_FALSE(search_impl(no_engine(), bad_key, 0, stages).ok());
  // Both the empty namespace and the filter on a reserved key are refused before any stage runs.
  EXPECT_TRUE(stages.calls.empty());
  stages.fail_in = ZolvaError::not_initialized();
  // Only the dense stage fails. A hybrid search then fails as a whole and does not fall back to
  // the keyword hits.
  stages.fail_stage = 'd';
  auto r = search_impl(no_engine(), stage_request(true, true, false), 0, stages);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Engine not initialized");
  // Explanations take the engine: a closed handle fails the search.
  FakeStages fine;
  fine.lists = [](char, std::string_view) { return numbered("k", 3); };
  SearchRequest explain = stage_request(true, false, false);
  explain.explain = true;
  EXPECT_FALSE(search_impl(no_engine(), explain, 0, fine).ok());
}

TEST(SearchMulti, MergesByScore) {
  FakeStages stages;
  // The fake answers every namespace other than "a" with the b list, the empty name included. Had
  // the empty name been searched, b1 would show up twice in the first merge.
  stages.lists = [](char, std::string_view ns) {
    if (ns == "a") return std::vector<SearchHit>{hit("a", "a1", 1, 0.9f), hit("a", "a2", 2, 0.5f)};
    return std::vector<SearchHit>{hit(std::string(ns), "b1", 3, 0.9f), hit(std::string(ns), "b2", 4, 0.7f),
                                  hit(std::string(ns), "b3", 5, 0.1f)};
  };
  SearchRequest req = stage_request(true, false, false, 4);
  req.include_quarantined = true;
  // The empty name is skipped here, although search_impl refuses it. The merged scores are 0.9,
  // 0.9, 0.7, 0.5 and 0.1; the page of 4 cuts b3, and a1 comes before b1 on the tie.
  auto r = search_multi(no_engine(), {"a", "", "b"}, req, stages);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"a1", "b1", "b2", "a2"}));
  // A namespace listed twice is searched twice and its hits are not merged into one.
  auto twice = search_multi(no_engine(), {"b", "b"}, req, stages);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(keys_of(*twice), (std::vector<std::string>{"b1", "b1", "b2", "b2"}));
  // The merges above have filled the call list. It is cleared so that the check below covers only
  // the zero top_k and the empty namespace list, neither of which may reach a stage.
  stages.calls.clear();
  req.top_k = 0;
  EXPECT_TRUE(search_multi(no_engine(), {"", "a"}, req, stages)->empty());
  req.top_k = 4;
  EXPECT_TRUE(search_multi(no_engine(), {}, req, stages)->empty());
  EXPECT_TRUE(stages.calls.empty());
  stages.fail_in = ZolvaError::invalid_input("boom");
  stages.fail_stage = 'k';
  // Namespace "a" still answers, but a failure in one namespace fails the whole merge.
  stages.fail_ns = "b";
  EXPECT_FALSE(search_multi(no_engine(), {"a", "b"}, req, stages).ok());
}

// NaN compares false both ways, so a plain comparison by score makes it tie with every number,
// which is not the consistent order a sort requires. The merge has to order such hits in a
// repeatable way.
TEST(SearchMulti, NanScoresKeepAStableOrder) {
  FakeStages stages;
  stages.lists = [](char, std::string_view ns) {
    std::vector<SearchHit> out;
    for (int i = 0; i < 4; ++i) {
      // Every score in "a" is NaN; in "b" hits 1 and 3 are NaN while 0 and 2 score 0 and 2.
      out.push_back(hit(std::string(ns), std::string(ns) + std::to_string(i), NodeId(i + 1),
                        ns == "a" || i % 2 ? NAN : float(i)));
    }
    return out;
  };
  SearchRequest req = stage_request(true, false, false, 8);
  req.include_quarantined = true;
  // With nothing but NaN the hits keep the order in which they were gathered, one namespace after
  // the other; top_k 8 leaves room for all of them.
  auto all_nan = search_multi(no_engine(), {"a", "a"}, req, stages);
  ASSERT_TRUE(all_nan.ok());
  EXPECT_EQ(keys_of(*all_nan),
            (std::vector<std::string>{"a0", "a1", "a2", "a3", "a0", "a1", "a2", "a3"}));
  // For NaN mixed with real scores no particular order is demanded, only the same one on every
  // run.
  auto first = search_multi(no_engine(), {"a", "b"}, req, stages);
  for (int i = 0; i < 3; ++i) {
    auto again = search_multi(no_engine(), {"a", "b"}, req, stages);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(keys_of(*again), keys_of(*first));
  }
}

}  // namespace
}  // namespace zv::search
