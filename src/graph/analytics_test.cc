// PageRank and degree centrality over graphs made with add_edge, against
// the formula applied step by step in the test.
#include "src/graph/analytics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "src/graph/testing/graph_fixture.h"

namespace zv {
namespace {

using graph_testing::add_nodes;
using graph_testing::GraphDb;
using graph_testing::link;
using graph_testing::Setup;
using Ids = std::vector<NodeId>;

// Gives each test its own database. The helpers go through the public EmbeddedDb calls and report
// an error as a test failure, then return an empty map so that the comparison that follows can
// still run.
class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override { db = std::make_unique<EmbeddedDb>(rig.open()); }

  PageRankScores rank(const Ids& roots, uint64_t iterations, double tolerance = 1e-6,
                      double damping = 0.85) {
    auto r = db->graph_page_rank(roots, iterations, damping, tolerance);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : PageRankScores{};
  }
  DegreeCounts degrees(const Ids& roots) {
    auto r = db->graph_degree_centrality(roots);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : DegreeCounts{};
  }

  // Declared before db, so db is destroyed first, while the rig that opened it still exists.
  GraphDb rig{Setup::kMemory};
  std::unique_ptr<EmbeddedDb> db;
};

TEST_F(AnalyticsTest, EmptyAndUnstoredRootsGiveEmptyMaps) {
  EXPECT_TRUE(rank({}, 100).empty());
  EXPECT_TRUE(degrees({}).empty());
  // Nothing was added under 5 or 6, so the subgraph has no nodes and the functions return before
  // dividing by its size.
  EXPECT_TRUE(rank({5, 6}, 100).empty());
  EXPECT_TRUE(degrees({5, 6}).empty());
}

TEST_F(AnalyticsTest, SingleNodeAndThreeCycle) {
  add_nodes(*db, {1});
  EXPECT_EQ(rank({1}, 100), (PageRankScores{{1, 1.0}}));
  // The lone node has no targets and gets its own score back: (0 + 1) * 0.85 + 0.15 = 1.
  EXPECT_EQ(rank({1}, 1, 0.0), (PageRankScores{{1, 1.0}}));
  EXPECT_EQ(degrees({1}), (DegreeCounts{{1, {0, 0}}}));
  add_nodes(*db, {11, 12, 13});
  link(*db, 11, 12);
  link(*db, 12, 13);
  link(*db, 13, 11);
  // In a cycle each node has one source of out-degree 1, so 1/3 reproduces itself and only
  // rounding can move it.
  for (const auto& [id, score] : rank({11}, 100)) EXPECT_NEAR(score, 1.0 / 3.0, 1e-15) << node_id_to_string(id);
  EXPECT_EQ(degrees({12}), (DegreeCounts{{11, {1, 1}}, {12, {1, 1}}, {13, {1, 1}}}));
}

// The formula, in the Part's order, over A -> B.
std::vector<std::pair<double, double>> two_node_reference(int iterations, double d) {
  std::vector<std::pair<double, double>> out;
  double a = 0.5, b = 0.5;
  for (int i = 0; i < iterations; ++i) {
    const double share = b / 2.0;  // B is dangling
    // Both new values are computed from the old pair before either is stored, as page_rank does
    // with its two arrays.
    const double na = (0.0 + share) * d + (1 - d) / 2.0;
    const double nb = (a / 1.0 + share) * d + (1 - d) / 2.0;
    a = na;
    b = nb;
    out.emplace_back(a, b);
  }
  return out;
}

TEST_F(AnalyticsTest, TwoNodesFollowTheFormulaAndStopAfterSeventeenRounds) {
  add_nodes(*db, {1, 2});
  link(*db, 1, 2);
  const auto reference = two_node_reference(40, 0.85);
  double previous_a = 0.5, previous_b = 0.5;
  int stop = 0;
  for (int k = 1; k <= 40; ++k) {
    const PageRankScores exact = rank({1}, k, 0.0);  // exactly k rounds
    EXPECT_NEAR(exact.at(1), reference[k - 1].first, 1e-15) << k;
    EXPECT_NEAR(exact.at(2), reference[k - 1].second, 1e-15) << k;
    const double delta =
        std::fabs(reference[k - 1].first - previous_a) + std::fabs(reference[k - 1].second - previous_b);
    // Keeps the first round whose change is below the default tolerance of rank().
    if (stop == 0 && delta < 1e-6) stop = k;
    previous_a = reference[k - 1].first;
    previous_b = reference[k - 1].second;
  }
  EXPECT_EQ(stop, 17);
  const PageRankScores converged = rank({1}, 100);
  // Exact equality is fair here because both calls do the same arithmetic for the same number of
  // rounds. The next line shows that 16 rounds give another result, so the stop came no earlier.
  EXPECT_EQ(converged, rank({1}, 17, 0.0));
  EXPECT_NE(converged, rank({1}, 16, 0.0));
  // The fixed point: a = 0.425 * b + 0.075 with a + b = 1 gives a = 0.5 / 1.425 = 20/57.
  EXPECT_NEAR(converged.at(1), 20.0 / 57.0, 1e-6);
  EXPECT_NEAR(converged.at(2), 37.0 / 57.0, 1e-6);
  EXPECT_EQ(degrees({1}), (DegreeCounts{{1, {0, 1}}, {2, {1, 0}}}));
  // Repeated roots change nothing; zero rounds leave 1/N; a negative
  // tolerance runs every round.
  EXPECT_EQ(rank({1, 1, 1}, 100), converged);
  EXPECT_EQ(degrees({1, 1}), degrees({1}));
  EXPECT_EQ(rank({1}, 0), (PageRankScores{{1, 0.5}, {2, 0.5}}));
  // The summed absolute change is never below 0, so a tolerance of 0 and a negative one both run
  // all 25 rounds.
  EXPECT_EQ(rank({1}, 25, -1.0), rank({1}, 25, 0.0));
  EXPECT_NE(rank({1}, 25, -1.0), converged);
}

TEST_F(AnalyticsTest, DanglingTargetsParallelEdgesSelfLoopsAndUnreachedSources) {
  add_nodes(*db, {1, 2, 3, 4, 9});
  link(*db, 1, 2);
  link(*db, 1, 2);  // parallel
  link(*db, 2, 2);  // self-loop
  link(*db, 2, 3);
  link(*db, 9, 1);  // from a node the roots do not reach
  link(*db, 3, 4);
  ASSERT_TRUE(db->delete_node(4, "r").ok());  // 3 -> an id without a node
  const DegreeCounts d = degrees({1});
  // Node 2 has three incoming entries, two parallel ones from 1 and its own loop, and two
  // outgoing. The entry 9 -> 1 isn't counted because 9 is not reached, while the deleted 4 still
  // appears as the target of 3's entry.
  EXPECT_EQ(d, (DegreeCounts{{1, {0, 2}}, {2, {3, 2}}, {3, {1, 1}}, {4, {1, 0}}}));
  // One round by hand: out-degrees 2, 2, 1, 0 (4 dangling), N = 4.
  const PageRankScores one = rank({1}, 1, 0.0);
  // q is the starting score 1/4, share is node 4's score spread over four nodes (0.0625), and t is
  // the teleport part (0.0375). Node 2 thus gets (0.375 + 0.0625) * 0.85 + 0.0375 = 0.409375.
  const double q = 0.25, share = q / 4, t = 0.15 / 4;
  EXPECT_NEAR(one.at(1), (0.0 + share) * 0.85 + t, 1e-15);
  EXPECT_NEAR(one.at(2), (q / 2 + q / 2 + q / 2 + share) * 0.85 + t, 1e-15);
  EXPECT_NEAR(one.at(3), (q / 2 + share) * 0.85 + t, 1e-15);
  EXPECT_NEAR(one.at(4), (q / 1 + share) * 0.85 + t, 1e-15);
  double sum = 0;
  for (const auto& [id, s] : rank({1}, 100)) sum += s;
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

// A failed read at any level must fail the whole call, not yield scores for the part read so far.
// The chain 1 -> 2 -> 3 puts one node on each level, so the three passes fail the first, second
// and third batch read in turn.
TEST(AnalyticsFaultTest, FailedBatchReadIsReturned) {
  GraphDb rig(Setup::kFault);
  {
    EmbeddedDb db = rig.open();
    add_nodes(db, {1, 2, 3});
    link(db, 1, 2);
    link(db, 2, 3);
    ASSERT_TRUE(db.close().ok());
  }
  EmbeddedDb db = rig.open();
  for (int level = 1; level <= 3; ++level) {
    // The target is counted from the current total, because every earlier call has already
    // advanced it. It is set again before the degree call for the same reason.
    rig.fault->fail_multi_get_number = rig.fault->multi_gets.load() + level;
    auto r = db.graph_page_rank(Ids{1}, 100, 0.85, 1e-6);
    ASSERT_FALSE(r.ok()) << level;
    EXPECT_EQ(r.error().message(), "Backend error: injected batch read failure");
    rig.fault->fail_multi_get_number = rig.fault->multi_gets.load() + level;
    auto d = db.graph_degree_centrality(Ids{1});
    ASSERT_FALSE(d.ok()) << level;
  }
}

}  // namespace
}  // namespace zv
