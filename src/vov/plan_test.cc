/*
 * Checks plans built from parsed statement text against trees assembled by hand, and checks kind
 * names, copy independence and very deep nesting. Small helpers build one operator or plan each,
 * so an expected tree reads in the same nested shape as the plan. Most checks rely on the plans'
 * own equality operator, with dump supplying failure text and before-and-after snapshots.
 */
#include "src/vov/plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "src/vov/parser.h"

namespace zv::vov {
namespace {

using Op = FilterOp;

Statement parse(const std::string& text) {
  auto r = parse_statement(text);
  EXPECT_TRUE(r.ok()) << text;
  // The parser returns what it did not consume, so an empty rest shows that the whole text was
  // understood and not just a leading part.
  EXPECT_EQ(r->rest, "") << text;
  return std::move(r->value);
}

// Accepts MATCH and SELECT texts. Any other statement kind makes std::get throw, which fails the
// calling test.
LogicalPlan plan_of(const std::string& text) {
  Statement s = parse(text);
  if (auto* q = std::get_if<Query>(&s)) return LogicalPlan::from_query(std::move(*q));
  return LogicalPlan::from_select(std::move(std::get<SelectStatement>(s)));
}

LogicalOperator p_scan(std::string e) { return {ScanOp{std::move(e)}}; }
LogicalOperator p_rel(std::string f, Op op, FieldValue v) {
  return {FilterRelationalOp{std::move(f), op, std::move(v)}};
}
LogicalOperator p_text_filter(std::string f, std::string q) {
  return {TextFilterOp{std::move(f), std::move(q)}};
}
LogicalOperator p_vector_search(std::string f, std::string q, float min) {
  return {VectorSearchOp{std::move(f), std::move(q), min}};
}
LogicalOperator p_project(std::vector<std::string> f) { return {ProjectOp{std::move(f)}}; }
// Sets operators and temperature; role and profile stay absent unless the caller adds them.
// Operators given in a braced list are copied into the vector, so expected plans with joins or
// subqueries also pass through the deep copy.
LogicalPlan p_plan(std::vector<LogicalOperator> ops, float temperature = 0.0f) {
  LogicalPlan p;
  p.operators = std::move(ops);
  p.temperature = temperature;
  return p;
}
LogicalOperator p_join(LogicalPlan l, LogicalPlan r, std::string lf, std::string rf) {
  return {JoinOp{NestedPlan(std::move(l)), NestedPlan(std::move(r)), std::move(lf), std::move(rf)}};
}
LogicalOperator p_subquery(std::string f, Op op, LogicalPlan sub) {
  return {SubqueryFilterOp{std::move(f), op, NestedPlan(std::move(sub))}};
}

// The expected plan is a function so that each case can build it in several steps, as the one with
// a role and a profile does.
struct PlanCase {
  std::string text;
  std::function<LogicalPlan()> want;
};

TEST(LogicalPlanTest, StatementsGiveTheirOperatorsAndSettings) {
  const PlanCase cases[] = {
      {"MATCH Person", [] { return p_plan({p_scan("Person")}); }},
      {"MATCH Person SIGUE 1..3 \"knows\" TYPE City AS c p WHERE age > 3 AND bio ~ \"paris\" "
       "AND e ~ \"q\", min = 0.5 AND name = \"a\" FETCH name, age RANK BY age DESC "
       "WITH TEMPERATURE 0.7 ROLE \"admin\" PROFILE hybrid rrf_k 60",
       [] {
         // The statement names the traversal before WHERE and FETCH before RANK BY, yet the plan
         // has the filters before Traverse and Sort before Project. The four conditions keep their
         // written order.
         LogicalPlan p = p_plan({p_scan("Person"), p_rel("age", Op::kGt, FieldValue::integer(3)),
                               p_text_filter("bio", "paris"), p_vector_search("e", "q", 0.5f),
                               p_rel("name", Op::kEq, FieldValue::string("a")),
                               {TraverseOp{1, 3, "knows"}}, {SortOp{"age", true}},
                               p_project({"name", "age"})},
                              0.7f);
         p.enforce_role = "admin";
         p.search_profile = SearchProfileConfig{SearchMode::kHybrid, 60, std::nullopt};
         return p;
       }},
      {"SELECT * FROM Person", [] { return p_plan({p_scan("Person")}); }},
      {"SELECT name, p.age FROM Person p WHERE a ~ \"x\" WITH TEMPERATURE 0.25",
       [] { return p_plan({p_scan("Person"), p_text_filter("a", "x"), p_project({"name", "p.age"})}, 0.25f); }},
      {"SELECT name FROM Person p JOIN Company c ON p.company_id = c.id",
       [] {
         // Aliases disappear from the scans but stay in the join fields as written, and the
         // projection belongs to the outer plan.
         return p_plan({p_join(p_plan({p_scan("Person")}), p_plan({p_scan("Company")}), "p.company_id", "c.id"),
                      p_project({"name"})});
       }},
      {"SELECT * FROM Person p JOIN Company c ON p.company_id = c.id JOIN City t ON c.city = t.id",
       [] {
         // Joins group to the left: Person with Company forms the left plan of the outer join, and
         // City alone is its right plan.
         return p_plan({p_join(p_plan({p_join(p_plan({p_scan("Person")}), p_plan({p_scan("Company")}),
                                      "p.company_id", "c.id")}),
                           p_plan({p_scan("City")}), "c.city", "t.id")});
       }},
      {"SELECT * FROM T WHERE a = 1 AND b = (SELECT id FROM U WHERE c != (SELECT x FROM V)) "
       "AND d < 2.5 WITH TEMPERATURE 1.5",
       [] {
         // The condition on d is written after the subquery but lands before it. The temperature
         // 1.5 belongs to the outer plan, while both subquery plans keep 0, and inside U the
         // filter on c precedes the projection of id.
         return p_plan({p_scan("T"), p_rel("a", Op::kEq, FieldValue::integer(1)),
                      p_rel("d", Op::kLt, FieldValue::floating(2.5)),
                      p_subquery("b", Op::kEq,
                               p_plan({p_scan("U"), p_subquery("c", Op::kNeq,
                                                         p_plan({p_scan("V"), p_project({"x"})})),
                                     p_project({"id"})}))},
                     1.5f);
       }},
  };
  for (const PlanCase& c : cases) {
    const LogicalPlan got = plan_of(c.text);
    const LogicalPlan want = c.want();
    // The dumps are built on failure only, as gtest does not evaluate the streamed message of a
    // passing check.
    EXPECT_TRUE(got == want) << c.text << "\n got:  " << dump(got) << "\n want: " << dump(want);
  }
}

TEST(LogicalPlanTest, BuildersNeverEmitLimitOrDedupAndSubPlansCarryNoSettings) {
  const LogicalPlan p = plan_of(
      "SELECT * FROM A a JOIN B b ON a.x = b.y WHERE k = (SELECT v FROM C) WITH TEMPERATURE 0.9");
  EXPECT_EQ(p.temperature, 0.9f);
  EXPECT_FALSE(p.enforce_role);
  EXPECT_FALSE(p.search_profile);
  // The source operator comes first, so index 0 is the join. The only condition is a subquery and
  // "*" adds no projection, which puts the subquery filter at index 1.
  const JoinOp* j = p.operators[0].as<JoinOp>();
  ASSERT_NE(j, nullptr);
  for (const LogicalPlan* sub : {j->left_plan.get(), j->right_plan.get()}) {
    EXPECT_EQ(sub->temperature, 0.0f);
    EXPECT_FALSE(sub->enforce_role);
    EXPECT_FALSE(sub->search_profile);
    EXPECT_EQ(sub->operators.size(), 1u);
  }
  const SubqueryFilterOp* sq = p.operators[1].as<SubqueryFilterOp>();
  ASSERT_NE(sq, nullptr);
  EXPECT_FALSE(sq->subquery_plan->enforce_role);
  EXPECT_FALSE(sq->subquery_plan->search_profile);
  for (const LogicalOperator& op : p.operators) {
    EXPECT_NE(op.kind(), LogicalKind::kLimit);
    EXPECT_NE(op.kind(), LogicalKind::kDedup);
  }
  // A MATCH without temperature still has one: 0.0.
  EXPECT_EQ(plan_of("MATCH P WHERE a = 1").temperature, 0.0f);
}

TEST(LogicalPlanTest, KindNamesByTag) {
  const char* names[] = {"scan",  "traverse", "filter_relational", "vector_search",
                         "text_filter", "project", "sort", "limit", "dedup", "join",
                         "subquery_filter"};
  // Walks the whole range of kinds, so a name out of step with the enum shows up at its index.
  for (uint32_t i = 0; i < kLogicalKindCount; ++i)
    EXPECT_EQ(logical_kind_name(static_cast<LogicalKind>(i)), names[i]);
  EXPECT_EQ(LogicalOperator{LimitOp{3}}.kind_name(), "limit");
  EXPECT_EQ(LogicalOperator{DedupOp{"x"}}.kind(), LogicalKind::kDedup);
}

TEST(LogicalPlanTest, DeepCopySharesNothing) {
  LogicalPlan original = plan_of(
      "SELECT * FROM A a JOIN B b ON a.x = b.y WHERE s = \"v\" AND k = (SELECT v FROM C WHERE n = 1)");
  LogicalPlan copy = original;
  ASSERT_TRUE(copy == original);
  // A text snapshot shares no memory with the plan, so it would reveal a change that leaked from
  // the copy into the original.
  const std::string before = dump(original);

  // Change a nested plan, a filter value and a join side in the copy.
  copy.operators[1].as<FilterRelationalOp>()->value.if_string()->assign("changed");
  // In the copy, operators 0, 1 and 2 are the join, the filter on s and the subquery. The subquery
  // plan holds scan C, the filter on n and the projection of v, so its index 1 is the filter.
  LogicalPlan& sub = *copy.operators[2].as<SubqueryFilterOp>()->subquery_plan;
  sub.operators[1].as<FilterRelationalOp>()->value = FieldValue::integer(2);
  sub.operators.push_back({LimitOp{1}});
  copy.operators[0].as<JoinOp>()->left_plan->operators[0].as<ScanOp>()->entity = "Z";
  EXPECT_FALSE(copy == original);
  EXPECT_EQ(dump(original), before);

  // Assignment copies as deeply.
  LogicalPlan assigned;
  assigned = original;
  assigned.operators[2].as<SubqueryFilterOp>()->subquery_plan->temperature = 3.0f;
  EXPECT_EQ(dump(original), before);
}

TEST(LogicalPlanTest, LongJoinChainsBuildCopyCompareAndReleaseWithoutRecursion) {
  // A left-deep chain far deeper than any recursion could take.
  constexpr int kDepth = 200000;
  // Each turn wraps the source so far as the left side of a new join. 200000 entities give 199999
  // joins, with T0 at the bottom.
  FromClause from = SingleFrom{"T0", "a"};
  for (int i = 1; i < kDepth; ++i) {
    JoinFrom j{std::make_unique<FromClause>(std::move(from)),
               std::make_unique<FromClause>(SingleFrom{"T" + std::to_string(i), "a"}), "l", "r"};
    from = FromClause(std::move(j));
  }
  // The builder consumes the syntax tree here. Releasing both plans has no check of its own: it
  // happens when the test body ends, and a recursive destructor would exhaust the stack there.
  LogicalPlan p = LogicalPlan::from_source(std::move(from));
  LogicalPlan copy = p;
  EXPECT_TRUE(copy == p);
  int depth = 0;
  const LogicalPlan* at = &copy;
  // Goes down the left sides until the first operator is no longer a join, which happens at the
  // scan of T0.
  while (const JoinOp* j = at->operators[0].as<JoinOp>()) {
    ++depth;
    at = j->left_plan.get();
  }
  EXPECT_EQ(depth, kDepth - 1);
  EXPECT_EQ(at->operators[0].as<ScanOp>()->entity, "T0");
}

}  // namespace
}  // namespace zv::vov
