/*
 * Runs the shaping operators, and pipelines built around them, over stub rows and a fixture graph.
 * Single-operator tests compare the ids that come out with the expected order or selection, and
 * count pulls on the stub where that matters. Protocol tests cover what operators share: the end
 * before open, storage errors passing upward, descriptions and the release of very deep trees.
 * Injected failures are armed before the step that is meant to fail.
 */
#include "src/vov/operators/shaping.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/vov/operators/filters.h"
#include "src/vov/operators/sources.h"
#include "src/vov/testing/fixture_graph.h"

namespace zv::vov {
namespace {

using optest::ids_of;
using optest::row;
using optest::run;
using optest::stub;

FieldValue int_v(int64_t v) { return FieldValue::integer(v); }
FieldValue float_v(double v) { return FieldValue::floating(v); }
FieldValue str_v(std::string s) { return FieldValue::string(std::move(s)); }

// Sorts by field k through a full run and returns only the ids, so an order can be compared as a
// short list.
std::vector<NodeId> sorted_ids(std::vector<EngineNode> rows, bool desc) {
  SortOperator sort("k", stub(std::move(rows)), desc);
  auto out = run(sort);
  EXPECT_TRUE(out.ok());
  return ids_of(*out);
}

TEST(SortOperatorTest, OrdersByTheFieldWithMissingFirstAndStableTies) {
  const std::vector<EngineNode> rows = {row(1, {{"k", int_v(3)}}), row(2), row(3, {{"k", int_v(1)}})};
  // Row 2 has no k and leads; then come key 1 (row 3) and key 3 (row 1).
  EXPECT_EQ(sorted_ids(rows, false), (std::vector<NodeId>{2, 3, 1}));
  EXPECT_EQ(sorted_ids(rows, true), (std::vector<NodeId>{1, 3, 2}));

  // Ids are numbered in input order, so an expected {1, 2} means that nothing moved.
  const struct {
    std::vector<EngineNode> rows;
    std::vector<NodeId> asc;
  } cases[] = {
      // Equal keys keep input order.
      {{row(1, {{"k", int_v(2)}}), row(2, {{"k", int_v(1)}}), row(3, {{"k", int_v(2)}}), row(4, {{"k", int_v(1)}})},
       {2, 4, 1, 3}},
      {{row(1, {{"k", str_v("b")}}), row(2, {{"k", str_v("ab")}}), row(3, {{"k", str_v("a")}})}, {3, 2, 1}},
      {{row(1, {{"k", float_v(2.0)}}), row(2, {{"k", float_v(-1.5)}}), row(3, {{"k", float_v(0.0)}})}, {2, 3, 1}},
      {{row(1, {{"k", FieldValue::boolean(true)}}), row(2, {{"k", FieldValue::boolean(false)}})}, {2, 1}},
      {{row(1, {{"k", int_v(-9)}}), row(2, {{"k", int_v(-10)}})}, {2, 1}},
      // DateTime, lists and Null compare equal: input order stays.
      {{row(1, {{"k", FieldValue::null()}}), row(2, {{"k", FieldValue::null()}})}, {1, 2}},
      {{row(1, {{"k", FieldValue::list_int({2})}}), row(2, {{"k", FieldValue::list_int({1})}})}, {1, 2}},
      {{row(1, {{"k", FieldValue::date_time(*DateTime::from_unix(9, 0))}}),
        row(2, {{"k", FieldValue::date_time(*DateTime::from_unix(1, 0))}})},
       {1, 2}},
      // Mixed variants compare equal.
      {{row(1, {{"k", str_v("z")}}), row(2, {{"k", int_v(1)}})}, {1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_ids(c.rows, false), c.asc);
}

TEST(SortOperatorTest, MixedVariantsAndNaNStayWithinTheBuffer) {
  // Not a strict weak order; the sort must still return every row once.
  std::vector<EngineNode> rows;
  for (int i = 0; i < 200; ++i) {
    // The remainder by 4 cycles through Int, Float, String and Null. Where i % 8 is 1 the Float is
    // NaN, which makes 25 of the 200 keys NaN.
    FieldValue v = i % 4 == 0 ? int_v(200 - i) : i % 4 == 1 ? float_v(i % 8 == 1 ? NAN : i) : i % 4 == 2 ? str_v(std::to_string(i)) : FieldValue::null();
    rows.push_back(row(i, {{"k", v}}));
  }
  std::vector<NodeId> ids = sorted_ids(rows, false);
  ASSERT_EQ(ids.size(), 200u);
  // The resulting order is not pinned; sorting the ids shows that each one from 0 to 199 came back
  // exactly once.
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ids[i], static_cast<NodeId>(i));
}

TEST(ProjectOperatorTest, KeepsListedFieldsOnly) {
  EngineNode r = row(1, {{"a", int_v(1)}, {"b", int_v(2)}, {"c", int_v(3)}});
  // The parts outside the field map get values too, so that the checks below can tell that they
  // survive.
  r.vector = VectorRepr::f32({1.0f});
  r.add_edge(5, 1, 0.5f);
  r.hits = 4;
  // The list names c before a, one field the row lacks, and a twice, which covers order, a miss
  // and a duplicate in one run.
  ProjectOperator p({"c", "a", "missing", "a"}, stub({r}));
  auto rows = run(p);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const EngineNode& got = (*rows)[0];
  EXPECT_EQ(got.fields, (zv::FieldMap{{"a", int_v(1)}, {"c", int_v(3)}}));
  EXPECT_EQ(got.id, r.id);
  EXPECT_EQ(got.vector, r.vector);
  EXPECT_EQ(got.edges, r.edges);
  EXPECT_EQ(got.hits, 4u);
}

TEST(LimitOperatorTest, PullsExactlyTopK) {
  const std::vector<EngineNode> five = {row(1), row(2), row(3), row(4), row(5)};
  auto counts = std::make_shared<optest::StubCounts>();
  LimitOperator two(stub(five, counts), 2);
  EXPECT_EQ(ids_of(*run(two)), (std::vector<NodeId>{1, 2}));
  // Two, not three: the limit ends on its own count without asking the stub again.
  EXPECT_EQ(counts->pulls, 2);
  auto zero_counts = std::make_shared<optest::StubCounts>();
  LimitOperator zero(stub(five, zero_counts), 0);
  EXPECT_TRUE(run(zero)->empty());
  EXPECT_EQ(zero_counts->pulls, 0);
  // Reopening resets the counter.
  EXPECT_EQ(run(two)->size(), 2u);
}

TEST(DedupOperatorTest, FirstRowOfEachKeyWithIeeeEquality) {
  const std::vector<EngineNode> rows = {
      row(1),                                  // absent key
      row(2, {{"k", int_v(1)}}),
      row(3),                                  // absent again: dropped
      row(4, {{"k", int_v(1)}}),                   // dropped
      row(5, {{"k", float_v(NAN)}}),
      row(6, {{"k", float_v(NAN)}}),                 // NaN never equals: passes
      row(7, {{"k", float_v(0.0)}}),
      row(8, {{"k", float_v(-0.0)}}),                // 0.0 == -0.0: dropped
      row(9, {{"k", FieldValue::list_float({1.0, NAN})}}),
      row(10, {{"k", FieldValue::list_float({1.0, NAN})}}),
      row(11, {{"k", float_v(1.0)}}),                // Float 1.0 is not Int 1
      row(12),
      row(13, {{"k", FieldValue::null()}}),
      row(14, {{"k", FieldValue::null()}}),
  };
  DedupOperator d("k", stub(rows));
  // Rows 3, 4, 8, 12 and 14 repeat an earlier key, which leaves 9 of 14. Rows 9 and 10 both pass
  // because a list holding NaN does not equal itself. Row 13 passes because Null is a present
  // value, distinct from the absent key of row 1.
  EXPECT_EQ(ids_of(*run(d)), (std::vector<NodeId>{1, 2, 5, 6, 7, 9, 10, 11, 13}));
  // Reopening empties the set.
  EXPECT_EQ(run(d)->size(), 9u);
}

TEST(DedupOperatorTest, EachOperatorHashesWithItsOwnKeys) {
  DedupOperator a("k", stub({}));
  DedupOperator b("k", stub({}));
  EXPECT_FALSE(a.hash().k0 == b.hash().k0 && a.hash().k1 == b.hash().k1);
  const std::optional<FieldValue> v = int_v(42);
  // One value under different keys should hash differently; a chance collision is possible but
  // very unlikely.
  EXPECT_NE(a.hash()(v), b.hash()(v));
  // 0.0 and -0.0 are equal as keys, so one operator must hash them alike, or dedup would miss the
  // duplicate.
  EXPECT_EQ(a.hash()(std::optional<FieldValue>(float_v(0.0))), a.hash()(std::optional<FieldValue>(float_v(-0.0))));
}

TEST(OperatorProtocolTest, BufferedOperatorsNeverOpenedReportTheEnd) {
  // The stub holds a row, yet the sort reports the end, because only open fills its buffer.
  SortOperator sort("k", stub({row(1)}), false);
  FusedSourceOperator fused({}, 60.0f);
  for (PhysicalOperator* op : std::initializer_list<PhysicalOperator*>{&sort, &fused}) {
    auto r = op->next();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
}

// Every operator over a scan passes the scan's storage errors unchanged.
TEST(OperatorProtocolTest, StorageErrorsPassThroughEveryOperator) {
  optest::FixtureGraph g = optest::make_fixture_graph();
  // Builds a fresh tree on each call. Every step moves the previous operator in as a child, so the
  // scan ends up at the bottom and the join on top.
  auto pipeline = [&g] {
    PhysicalOperatorPtr op = make_operator<ScanOperator>(g.engine, "*");
    op = make_operator<VectorSearchOperator>("q", std::move(op), 0.1f);
    op = make_operator<FilterRelationalOperator>("n", int_v(0), std::move(op), FilterOp::kGt);
    op = make_operator<TextFilterOperator>("type", "", std::move(op));
    op = make_operator<SubqueryFilterOperator>("n", std::move(op), stub({row(1, {{"v", int_v(0)}})}),
                                               FilterOp::kGt);
    op = make_operator<ProjectOperator>(std::vector<std::string>{"n"}, std::move(op));
    op = make_operator<DedupOperator>("n", std::move(op));
    op = make_operator<LimitOperator>(std::move(op), 10);
    op = make_operator<JoinOperator>(std::move(op), stub({row(70, {{"n", int_v(2)}})}), "n", "n");
    return op;
  };
  {
    PhysicalOperatorPtr op = pipeline();
    // This run without failures shows that the pipeline does yield a row, so the errors below come
    // from the injection.
    auto rows = run(*op);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(ids_of(*rows), (std::vector<NodeId>{2}));
  }
  {
    PhysicalOperatorPtr op = pipeline();
    ASSERT_TRUE(op->open().ok());
    // Armed after open has loaded the candidates, so it hits the single get of the tombstone check
    // in the scan's next.
    g.backend->fail_gets = 1;
    auto r = op->next();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Backend error: injected get failure");
  }
  {
    // The key scan runs in the scan's open, so this error surfaces from open rather than next.
    g.backend->fail_scans = 1;
    PhysicalOperatorPtr op = pipeline();
    auto opened = op->open();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "Backend error: injected scan failure");
  }
  {
    // Sort drains its child in open, so a failed get in the scan's next already shows there.
    g.backend->fail_gets = 1;
    SortOperator sort("n", make_operator<ScanOperator>(g.engine, "*"), false);
    EXPECT_EQ(sort.open().error().message(), "Backend error: injected get failure");
  }
  {
    std::vector<PhysicalOperatorPtr> kids;
    kids.push_back(make_operator<ScanOperator>(g.engine, "*"));
    FusedSourceOperator fused(std::move(kids), 60.0f);
    // The fused source opens its child inside its own open, so the child's batch read fails there.
    // Only the injected text is looked for within the message.
    g.backend->fail_multi_gets = 1;
    EXPECT_NE(fused.open().error().message().find("injected batch read failure"), std::string::npos);
  }
}

TEST(OperatorProtocolTest, DescriptionsAndTheChildWalk) {
  PhysicalOperatorPtr op = make_operator<JoinOperator>(
      make_operator<SortOperator>("age", stub({}), true),
      make_operator<LimitOperator>(stub({}), 3), "p.id", "c.id");
  EXPECT_EQ(dump_pipeline(*op),
            "Join(left_field: \"p.id\", right_field: \"c.id\")\n"
            "  Sort(field: \"age\", desc: true)\n"
            "    Stub(rows: 0)\n"
            "  Limit(top_k: 3)\n"
            "    Stub(rows: 0)\n");
}

TEST(OperatorProtocolTest, DeepTreesReleaseWithoutRecursion) {
  auto counts = std::make_shared<optest::StubCounts>();
  PhysicalOperatorPtr op = stub({}, counts);
  // Each pass nests the previous tree on the left and adds one stub on the right: 300000 joins
  // over 300001 stubs, and only the stubs are counted.
  for (int i = 0; i < 300000; ++i)
    op = make_operator<JoinOperator>(std::move(op), stub({}, counts), "a", "b");
  // Runs the iterative deleter; nested destructors would need stack frames for every level of the
  // chain.
  op.reset();
  EXPECT_EQ(counts->destroyed, 300001);
}

}  // namespace
}  // namespace zv::vov
