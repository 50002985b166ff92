/*
 * Builds pipelines from hand-made logical plans and compares their text dump, parent first and
 * children indented, with the exact tree expected. The fixture fills the engine's field statistics
 * so that each filter's estimate is known, which fixes both the order of the filters and the
 * source shape. Small helpers make single operators, plan_of joins them into a plan, and built
 * turns the plan into its dump. No pipeline is opened or run, so the checks cover structure alone.
 */
#include "src/vov/planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/storage/testing/engine_fixture.h"

namespace zv::vov::planner {
namespace {

// 100 indexed nodes, and field statistics counting chosen values: estimates
// of Eq filters are count / 100, ordered filters 0.33.
class PlannerTest : public ::testing::Test {
 protected:
  // The estimates that follow are name 0.01, a 0.5, b 0.2, c and d 0.4, e 0.3, one 1.0 and over
  // 1.5. The cases rely on products of these falling on either side of kFilterFirstThreshold, so a
  // changed count can change the expected shape.
  void SetUp() override {
    engine = zv::testing::memory_engine();
    for (NodeId id = 1; id <= 100; ++id) zv::testing::store_node(*engine, zv::testing::test_node(id));
    count("name", "n1", 1);
    count("a", "x", 50);
    count("b", "y", 20);
    count("c", "z", 40);
    count("d", "z", 40);
    count("e", "w", 30);
    count("one", "v", 100);
    count("over", "v", 150);
  }
  // Feeds the nodes to the statistics only and never stores them, so the engine keeps its 100
  // nodes as the divisor. The exclusive lock ends with the call, before a build needs the read
  // lock.
  void count(const std::string& field, const std::string& value, int times) {
    std::unique_lock lock(engine->field_stats.mu);
    for (int i = 0; i < times; ++i) {
      EngineNode n = EngineNode::create(1000 + i);
      n.set_field(field, FieldValue::string(value));
      engine->field_stats.value.add_node(n);
    }
  }
  // A failed build is reported here and gives an empty string, so the failed result is never
  // dereferenced and the caller's other checks still run.
  std::string built(const LogicalPlan& plan) {
    auto root = build_pipeline(plan, engine);
    EXPECT_TRUE(root.ok()) << (root.ok() ? "" : root.error().message());
    return root.ok() ? dump_pipeline(**root) : "";
  }

  std::shared_ptr<StorageEngine> engine;
};

LogicalOperator scan(std::string e) { return {ScanOp{std::move(e)}}; }
LogicalOperator eq(std::string f, std::string v) {
  return {FilterRelationalOp{std::move(f), FilterOp::kEq, FieldValue::string(std::move(v))}};
}
LogicalOperator gt(std::string f, int64_t v) {
  return {FilterRelationalOp{std::move(f), FilterOp::kGt, FieldValue::integer(v)}};
}
LogicalOperator vec() { return {VectorSearchOp{"emb", "q", 0.5f}}; }
LogicalOperator text(std::string f) { return {TextFilterOp{std::move(f), "fox"}}; }
LogicalPlan plan_of(std::vector<LogicalOperator> ops) {
  LogicalPlan p;
  p.operators = std::move(ops);
  return p;
}

TEST_F(PlannerTest, ShapesAndOrder) {
  struct Case {
    const char* name;
    LogicalPlan plan;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"lone scan", plan_of({scan("*")}), R"(Scan(entity: "*")
)"});
  // Without a ScanOp the source is still a scan, over the entity "*".
  cases.push_back({"no scan", plan_of({{SortOp{"k", false}}}), R"(Sort(field: "k", desc: false)
  Scan(entity: "*")
)"});
  cases.push_back({"most selective innermost", plan_of({scan("Person"), gt("age", 30), eq("name", "n1")}), R"(FilterRelational(field: "age", op: Gt, value: Int(30))
  FilterRelational(field: "name", op: Eq, value: String("n1"))
    Scan(entity: "Person")
)"});
  // The plan names a first, yet b with 0.2 goes beneath a with 0.5.
  cases.push_back({"0.5 then 0.2", plan_of({scan("P"), eq("a", "x"), eq("b", "y")}), R"(FilterRelational(field: "a", op: Eq, value: String("x"))
  FilterRelational(field: "b", op: Eq, value: String("y"))
    Scan(entity: "P")
)"});
  cases.push_back({"equal estimates keep plan order", plan_of({scan("P"), gt("q", 1), gt("r", 2)}), R"(FilterRelational(field: "r", op: Gt, value: Int(2))
  FilterRelational(field: "q", op: Gt, value: Int(1))
    Scan(entity: "P")
)"});
  // 0.5 * 0.4 * 0.4 = 0.08 is below 0.1, so the vector search sits over the filtered scan. c and d
  // tie at 0.4, and c, written first, stays innermost.
  cases.push_back({"filter-first at p 0.08", plan_of({scan("P"), vec(), eq("a", "x"), eq("c", "z"), eq("d", "z")}), R"(VectorSearch(query_vec: "q", min_score: 0.500000)
  FilterRelational(field: "a", op: Eq, value: String("x"))
    FilterRelational(field: "d", op: Eq, value: String("z"))
      FilterRelational(field: "c", op: Eq, value: String("z"))
        Scan(entity: "P")
)"});
  // 0.5 * 0.3 = 0.15 is not below 0.1, so the vector search becomes the NodeFetch source and the
  // filters go above it.
  cases.push_back({"node fetch at p 0.15", plan_of({scan("P"), vec(), eq("a", "x"), eq("e", "w")}), R"(FilterRelational(field: "a", op: Eq, value: String("x"))
  FilterRelational(field: "e", op: Eq, value: String("w"))
    NodeFetch(ids: [], query_vec: "q", min_score: 0.500000)
)"});
  // over is written before one but ends above it, which shows that 1.5 is not capped at 1.0: a tie
  // would leave over beneath. The product counts a, c and d alone and stays 0.08.
  cases.push_back({"estimates 1.0 and 1.5 kept above", plan_of({scan("P"), eq("over", "v"), vec(), eq("one", "v"),
                                                              eq("a", "x"), eq("c", "z"), eq("d", "z")}), R"(VectorSearch(query_vec: "q", min_score: 0.500000)
  FilterRelational(field: "over", op: Eq, value: String("v"))
    FilterRelational(field: "one", op: Eq, value: String("v"))
      FilterRelational(field: "a", op: Eq, value: String("x"))
        FilterRelational(field: "d", op: Eq, value: String("z"))
          FilterRelational(field: "c", op: Eq, value: String("z"))
            Scan(entity: "P")
)"});
  cases.push_back({"keyword drops the vector search", [] {
    LogicalPlan p = plan_of({scan("P"), vec(), text("body"), eq("a", "x")});
    p.search_profile = SearchProfileConfig{SearchMode::kKeyword, std::nullopt, std::nullopt};
    return p;
  }(), R"(TextFilter(field: "body", query: "fox")
  FilterRelational(field: "a", op: Eq, value: String("x"))
    Scan(entity: "P")
)"});
  // Both text filters form one stacked branch over its own scan, hence two children and not three.
  // The relational filter is applied once, above the fusion.
  cases.push_back({"hybrid fuses with k 60", [] {
    LogicalPlan p = plan_of({scan("P"), vec(), text("body"), text("title"), eq("a", "x")});
    p.search_profile = SearchProfileConfig{SearchMode::kHybrid, std::nullopt, std::nullopt};
    return p;
  }(), R"(FilterRelational(field: "a", op: Eq, value: String("x"))
  FusedSource(k: 60.000000, children: 2)
    NodeFetch(ids: [], query_vec: "q", min_score: 0.500000)
    TextFilter(field: "title", query: "fox")
      TextFilter(field: "body", query: "fox")
        Scan(entity: "P")
)"});
  for (const Case& c : cases) EXPECT_EQ(built(c.plan), c.want) << c.name;
}

TEST_F(PlannerTest, StagesStackInFixedOrder) {
  LogicalPlan sub = plan_of({scan("U"), {ProjectOp{{"id"}}}});
  // Written out of stage order and with two sorts, of which the dump keeps the later one, on t.
  // Dedup is a registry operator and so ends above the limit, and the subquery's pipeline appears
  // as the second child of its filter.
  LogicalPlan plan = plan_of({scan("P"), {TraverseOp{1, 3, "k"}}, {DedupOp{"a"}}, text("body"),
                              {SubqueryFilterOp{"a", FilterOp::kEq, NestedPlan(sub)}}, {LimitOp{5}},
                              {SortOp{"s", true}}, {ProjectOp{{"a"}}}, eq("b", "y"), {SortOp{"t", false}}});
  EXPECT_EQ(built(plan), R"(Dedup(field: "a")
  Limit(top_k: 5)
    Project(fields: ["a"])
      Sort(field: "t", desc: false)
        TextFilter(field: "body", query: "fox")
          SubqueryFilter(field: "a", op: Eq)
            FilterRelational(field: "b", op: Eq, value: String("y"))
              Scan(entity: "P")
            Project(fields: ["id"])
              Scan(entity: "U")
)");
  // A vector search with text filters but no profile is not fused; a join
  // ignores the vector search and keeps its filters; rrf_k 20 gives 20.
  LogicalPlan unfused = plan_of({scan("P"), vec(), text("body")});
  EXPECT_EQ(built(unfused), R"(TextFilter(field: "body", query: "fox")
  NodeFetch(ids: [], query_vec: "q", min_score: 0.500000)
)");
  LogicalPlan joined = plan_of({{JoinOp{NestedPlan(plan_of({scan("L")})), NestedPlan(plan_of({scan("R")})), "l.k", "r.k"}},
                                vec(), eq("b", "y")});
  EXPECT_EQ(built(joined), R"(FilterRelational(field: "b", op: Eq, value: String("y"))
  Join(left_field: "l.k", right_field: "r.k")
    Scan(entity: "L")
    Scan(entity: "R")
)");
  LogicalPlan fused = plan_of({scan("P"), vec(), text("body")});
  fused.search_profile = SearchProfileConfig{SearchMode::kHybrid, 20, std::nullopt};
  EXPECT_NE(built(fused).find("FusedSource(k: 20.000000"), std::string::npos);
  LogicalPlan vector_only = plan_of({scan("P"), vec(), text("body")});
  vector_only.search_profile = SearchProfileConfig{SearchMode::kVector, std::nullopt, std::nullopt};
  // An empty dump would pass this check too, but built has by then reported the failed build.
  EXPECT_EQ(built(vector_only).find("TextFilter"), std::string::npos);
}

TEST_F(PlannerTest, NestingPastTheBoundIsRefused) {
  LogicalPlan plan = plan_of({scan("P")});
  // The inclusive bound runs 2049 times and so nests one subquery more than the 2048 allowed.
  for (uint32_t i = 0; i <= kMaxPlanNesting; ++i) {
    LogicalPlan outer = plan_of({scan("P")});
    outer.operators.push_back({SubqueryFilterOp{"a", FilterOp::kEq, NestedPlan(std::move(plan))}});
    plan = std::move(outer);
  }
  auto root = build_pipeline(plan, engine);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().kind(), ZolvaErrorKind::kVov);
}

}  // namespace
}  // namespace zv::vov::planner
