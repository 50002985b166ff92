/*
 * Checks the four source operators, the scan and the fetch against a fixture graph and the fusion
 * and the join against stub children. The fixture's backend can be told to fail coming reads, and
 * a stub can be told to fail at a given row. Where a whole run is wanted, run drains the operator
 * and ids_of reduces the rows to ids, so their order is compared too. The error tests call open
 * and next by hand, since which of the two fails is part of what they check.
 */
#include "src/vov/operators/sources.h"

#include <gtest/gtest.h>

#include "src/vov/testing/fixture_graph.h"

namespace zv::vov {
namespace {

using optest::ids_of;
using optest::row;
using optest::run;
using optest::stub;

// GoogleTest builds a new fixture object for each test, so nodes stored and failures injected by
// one test do not reach the next.
class SourcesTest : public ::testing::Test {
 protected:
  optest::FixtureGraph g = optest::make_fixture_graph();

  // A failed run is reported here with the entity's name and then gives an empty list. The
  // explicit check matters for cases that want no ids, which the empty list alone would satisfy.
  std::vector<NodeId> scan_ids(const std::string& entity) {
    ScanOperator scan(g.engine, entity);
    auto rows = run(scan);
    EXPECT_TRUE(rows.ok()) << entity;
    return rows.ok() ? ids_of(*rows) : std::vector<NodeId>{};
  }
};

// The "#" cases show two paths. A suffix that reads as a number, "+7" included, names one node;
// one that does not ("", "7a", "b#7", or 2^128, which is too large) falls back to the full scan,
// where every loaded row matches. Without "#", a namespace matches in its sanitised form alone:
// "a_b_c" finds node 1, "a-b/c" finds nothing.
TEST_F(SourcesTest, ScanMatchesEntitiesAndSkipsTombstones) {
  const std::vector<NodeId> every = {3, 1, 2, 4, 7};  // cached node 3 first, then key order
  const struct {
    std::string entity;
    std::vector<NodeId> want;
  } cases[] = {
      {"*", every},
      {"Person#7", {7}},
      {"x#+7", {7}},
      {"x#5", {}},   // tombstoned
      {"x#99", {}},  // absent
      {"x#", every},
      {"x#7a", every},
      {"a#b#7", every},
      {"x#340282366920938463463374607431768211456", every},  // 2^128
      {"Person", {1, 2}},
      {"Office", {3}},
      {"a_b_c", {1}},
      {"a-b/c", {}},
      {"_9x", {2}},
      {"9x", {}},
      {"_", {3}},
      {"people", {4}},
      {"Robot", {7}},
      {"Nobody", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_ids(c.entity), c.want) << c.entity;
}

TEST_F(SourcesTest, ScanReopenReloadsAndUnopenedReportsTheEnd) {
  ScanOperator scan(g.engine, "Person");
  auto never_opened = scan.next();
  ASSERT_TRUE(never_opened.ok());
  EXPECT_FALSE(*never_opened);
  ASSERT_EQ(ids_of(*run(scan)), (std::vector<NodeId>{1, 2}));
  // Stored between two runs of the same operator: node 9 shows up in the second, so open must load
  // again and not reuse the old buffer.
  zv::testing::store_node(*g.engine, optest::graph_node(9, "Person", std::nullopt));
  ASSERT_EQ(ids_of(*run(scan)), (std::vector<NodeId>{1, 2, 9}));
}

TEST_F(SourcesTest, ScanPassesStorageErrorsUnchanged) {
  {
    g.backend->fail_scans = 1;
    ScanOperator scan(g.engine, "*");
    auto opened = scan.open();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "Backend error: injected scan failure");
  }
  {
    // A "name#id" entity is loaded through the batch read, so that is the call to fail here, not
    // the scan.
    g.backend->fail_multi_gets = 1;
    ScanOperator scan(g.engine, "Person#7");
    auto opened = scan.open();
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message().find("injected batch read failure"), std::string::npos);
  }
  {
    ScanOperator scan(g.engine, "*");
    ASSERT_TRUE(scan.open().ok());
    // Set after open has succeeded: tombstones are read row by row in next, not while loading.
    g.backend->fail_gets = 1;  // the tombstone read of the first row
    auto r = scan.next();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("injected get failure"), std::string::npos);
    // One failed tombstone read does not end the scan; the next call still yields a row.
    auto after = scan.next();
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(*after);
  }
}

TEST_F(SourcesTest, NodeFetchYieldsListedLiveIds) {
  NodeFetchOperator empty(g.engine, {}, "q", 0.5f);
  EXPECT_TRUE(run(empty)->empty());
  // Node 5 is tombstoned and 99 absent; the other two keep the order of the list, 7 before 1, not
  // key order.
  NodeFetchOperator listed(g.engine, {7, 5, 1, 99}, "q", 0.5f);
  EXPECT_EQ(ids_of(*run(listed)), (std::vector<NodeId>{7, 1}));
  // The injected failure survives open and hits next, which shows that the fetch also checks
  // tombstones lazily.
  g.backend->fail_gets = 1;
  NodeFetchOperator failing(g.engine, {7}, "q", 0.5f);
  ASSERT_TRUE(failing.open().ok());
  EXPECT_FALSE(failing.next().ok());
}

// The tag tells copies of one id apart, so a test can see which copy was kept.
EngineNode tagged(NodeId id, std::string tag) { return row(id, {{"tag", FieldValue::string(tag)}}); }

TEST(FusedSourceTest, OrdersByFusedScoreThenIdAndKeepsTheFirstCopy) {
  std::vector<PhysicalOperatorPtr> children;
  // Id 1 occurs twice in this child, and both ranks, 0 and 2, count towards its score.
  children.push_back(stub({tagged(1, "a0"), tagged(5, "a1"), tagged(1, "a2")}));
  children.push_back(stub({tagged(1, "b0"), tagged(4, "b1")}));
  children.push_back(stub({tagged(2, "c0")}));
  FusedSourceOperator fused(std::move(children), 60.0f);
  auto rows = run(fused);
  ASSERT_TRUE(rows.ok());
  // 1: 1/61 + 1/63 + 1/61; 2: 1/61; 4 and 5 tie at 1/62 and go by id.
  EXPECT_EQ(ids_of(*rows), (std::vector<NodeId>{1, 2, 4, 5}));
  EXPECT_EQ(*(*rows)[0].get_field("tag")->if_string(), "a0");

  // Rank 0 in both children (2/61) before rank 0 in one (1/61).
  EXPECT_EQ(FusedSourceOperator::rank_score(0, 60.0f) + FusedSourceOperator::rank_score(0, 60.0f),
            0.032786883f);
  // Id 8 gathers 1/61 from each of two children and so passes id 3, which has a single 1/61
  // although it comes first and has the smaller id.
  std::vector<PhysicalOperatorPtr> two;
  two.push_back(stub({row(3)}));
  two.push_back(stub({row(8)}));
  two.push_back(stub({row(8)}));
  FusedSourceOperator pair(std::move(two), 60.0f);
  EXPECT_EQ(ids_of(*run(pair)), (std::vector<NodeId>{8, 3}));
}

TEST(FusedSourceTest, AChildErrorStopsTheOpenWithTheBufferEmpty) {
  auto counts = std::make_shared<optest::StubCounts>();
  std::vector<PhysicalOperatorPtr> children;
  children.push_back(stub({row(1), row(2)}));
  auto failing = std::make_unique<optest::StubOperator>(std::vector<EngineNode>{row(3)}, counts);
  failing->fail_next_at = 0;
  children.push_back(PhysicalOperatorPtr(failing.release()));
  FusedSourceOperator fused(std::move(children), 60.0f);
  auto opened = fused.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "Backend error: stub next failure");
  // The first child was drained before the second failed, yet none of its rows may come out: after
  // a failed open, next reports the end.
  auto r = fused.next();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

// The left row gets a vector and an edge to prove that neither is carried into the joined rows.
TEST(JoinOperatorTest, JoinsOnFieldKeysInRightOrder) {
  EngineNode left = row(1, {{"k", FieldValue::integer(1)}, {"name", FieldValue::string("l")}});
  left.vector = VectorRepr::f32({1.0f});
  left.add_edge(2, 0, 1.0f);
  std::vector<EngineNode> right = {
      row(11, {{"k", FieldValue::integer(1)}, {"name", FieldValue::string("r")},
               {"extra", FieldValue::string("e")}}),
      row(12, {{"k", FieldValue::integer(1)}}),
      row(13, {{"k", FieldValue::floating(1.0)}}),
      row(14, {{"k", FieldValue::integer(1)}, {"more", FieldValue::boolean(true)}}),
      row(15, {}),
  };
  // Rows 11, 12 and 14 join. Row 13 holds the float 1.0, which does not equal the integer 1, and
  // left row 3 and right row 15 both lack "k" but are not paired. The prefixes "p." and "c." are
  // not part of the field key.
  JoinOperator join(stub({left, row(2, {{"k", FieldValue::integer(2)}}), row(3)}), stub(right),
                    "p.k", "c.k");
  auto rows = run(join);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  for (const EngineNode& r : *rows) {
    EXPECT_EQ(r.id, 1u);
    EXPECT_TRUE(r.edges.empty());
    EXPECT_TRUE(r.vector.is_none());
    EXPECT_EQ(*r.get_field("name")->if_string(), "l");  // left wins
  }
  EXPECT_EQ(*(*rows)[0].get_field("extra")->if_string(), "e");
  EXPECT_EQ((*rows)[1].fields.size(), 2u);
  EXPECT_TRUE(*(*rows)[2].get_field("more")->if_bool());
}

// Values join within one variant: 0.0 equals -0.0, NaN does not equal itself, and two nulls do
// join. Date-times and lists do not, even when identical.
TEST(JoinOperatorTest, JoinEqualityByVariant) {
  const struct {
    FieldValue left, right;
    bool joins;
  } cases[] = {
      {FieldValue::integer(1), FieldValue::integer(1), true},
      {FieldValue::integer(1), FieldValue::floating(1.0), false},
      {FieldValue::floating(0.0), FieldValue::floating(-0.0), true},
      {FieldValue::floating(NAN), FieldValue::floating(NAN), false},
      {FieldValue::string("a"), FieldValue::string("a"), true},
      {FieldValue::string("a"), FieldValue::string("A"), false},
      {FieldValue::boolean(true), FieldValue::boolean(true), true},
      {FieldValue::null(), FieldValue::null(), true},
      {FieldValue::date_time(*DateTime::from_unix(5, 0)), FieldValue::date_time(*DateTime::from_unix(5, 0)), false},
      {FieldValue::list_int({1}), FieldValue::list_int({1}), false},
  };
  for (const auto& c : cases) {
    JoinOperator join(stub({row(1, {{"x", c.left}})}), stub({row(2, {{"y", c.right}})}), "x", "y");
    auto rows = run(join);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), c.joins ? 1u : 0u) << c.left.debug_string() << " " << c.right.debug_string();
  }
}

// The right side is drained at open, so its error shows there; the left side is pulled row by row,
// so its error waits until next.
TEST(JoinOperatorTest, ErrorsOfEitherSidePassUnchanged) {
  auto right = std::make_unique<optest::StubOperator>(std::vector<EngineNode>{row(2)});
  right->fail_next_at = 0;
  JoinOperator bad_right(stub({row(1)}), PhysicalOperatorPtr(right.release()), "x", "y");
  EXPECT_EQ(bad_right.open().error().message(), "Backend error: stub next failure");

  auto left = std::make_unique<optest::StubOperator>(std::vector<EngineNode>{row(1)});
  left->fail_next_at = 0;
  JoinOperator bad_left(PhysicalOperatorPtr(left.release()), stub({row(2)}), "x", "y");
  ASSERT_TRUE(bad_left.open().ok());
  EXPECT_EQ(bad_left.next().error().message(), "Backend error: stub next failure");
}

}  // namespace
}  // namespace zv::vov
