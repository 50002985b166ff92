#include "src/storage/cache_warmer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace zv {
namespace {

void report(CacheWarmer& w, std::vector<NodeId> ids) { w.record_access(ids); }

TEST(CacheWarmer, ReportsOfFewerThanTwoIdsChangeNothing) {
  CacheWarmer w;
  report(w, {});
  report(w, {1});
  EXPECT_EQ(w.calls(), 0u);
  EXPECT_FALSE(w.has_outer(1));
}

TEST(CacheWarmer, PairsInReportOrderWithAnOuterEntryForTheLast) {
  CacheWarmer w;
  report(w, {1, 2, 3});
  EXPECT_EQ(w.count(1, 2), 1u);
  EXPECT_EQ(w.count(1, 3), 1u);
  EXPECT_EQ(w.count(2, 3), 1u);
  EXPECT_FALSE(w.count(2, 1).has_value());
  EXPECT_TRUE(w.has_outer(3));
  EXPECT_FALSE(w.count(3, 1).has_value());
  EXPECT_EQ(w.total_entries(), 3u);
  report(w, {4, 4});
  EXPECT_EQ(w.count(4, 4), 1u);
  EXPECT_EQ(w.total_entries(), 4u);
}

TEST(CacheWarmer, DecayRunsOnTheThousandAndFirstReport) {
  CacheWarmer w;
  for (int i = 0; i < 4; ++i) report(w, {1, 2});
  report(w, {5, 6});  // a pair at 1, and an outer entry 6 without pairs
  for (int i = 5; i < 1000; ++i) report(w, {10, 11});
  EXPECT_EQ(w.count(1, 2), 4u);  // the 1000th report did not decay
  EXPECT_EQ(w.count(10, 11), 995u);
  report(w, {20, 21});  // the 1001st decays first
  EXPECT_EQ(w.count(1, 2), 2u);
  EXPECT_FALSE(w.count(5, 6).has_value());
  EXPECT_FALSE(w.has_outer(5));
  EXPECT_FALSE(w.has_outer(6));
  EXPECT_EQ(w.count(10, 11), 497u);
  EXPECT_EQ(w.count(20, 21), 1u);
  EXPECT_EQ(w.total_entries(), 3u);
}

TEST(CacheWarmer, EntryLimitAppliesInsideAReportAndDecayResumes) {
  CacheWarmer w;
  NodeId next = 1000;
  // 496 reports of 64 new ids: 2,016 pairs each.
  for (int r = 0; r < 496; ++r) {
    std::vector<NodeId> ids;
    for (int i = 0; i < 64; ++i) ids.push_back(next++);
    w.record_access(ids);
  }
  auto fresh_report = [&](int n) {
    std::vector<NodeId> ids;
    for (int i = 0; i < n; ++i) ids.push_back(next++);
    w.record_access(ids);
  };
  fresh_report(11);  // 55
  fresh_report(4);   // 6
  fresh_report(2);   // 1
  fresh_report(2);   // 1
  ASSERT_EQ(w.total_entries(), 999999u);
  EXPECT_FALSE(w.paused());
  // p->q exists; p->r and q->r would be new: only the first is made.
  const NodeId p = 1, q = 2, r = 3;
  report(w, {p, q});
  ASSERT_EQ(w.total_entries(), 1000000u);
  EXPECT_TRUE(w.paused());
  report(w, {p, q, r});
  EXPECT_EQ(w.count(p, q), 2u);
  EXPECT_FALSE(w.count(p, r).has_value());
  EXPECT_FALSE(w.count(q, r).has_value());
  // Paused: existing pairs grow, nothing new appears.
  const uint64_t calls = w.calls();
  for (uint64_t c = calls; c < 1000; ++c) report(w, {p, q});
  EXPECT_TRUE(w.paused());
  report(w, {q, r});  // the 1001st: decay drops the pairs at 1, then records
  EXPECT_FALSE(w.paused());
  EXPECT_EQ(w.count(q, r), 1u);
  EXPECT_EQ(w.total_entries(), 2u);
}

TEST(CacheWarmer, OnlyTheFirst64IdsArePaired) {
  CacheWarmer w;
  std::vector<NodeId> ids;
  for (NodeId i = 1; i <= 10000; ++i) ids.push_back(i);
  w.record_access(ids);
  EXPECT_EQ(w.total_entries(), 64u * 63 / 2);
  EXPECT_TRUE(w.has_outer(64));
  EXPECT_FALSE(w.has_outer(65));
  EXPECT_FALSE(w.count(1, 65).has_value());
}

// One node with hundreds of companions whose ids differ in one word only:
// every count stays reachable through the table's growth and its rebuild by
// decay.
TEST(CacheWarmer, ManyCompanionsOfOneNodeSurviveGrowthAndDecay) {
  CacheWarmer w;
  const NodeId a = make_node_id(7, 7);
  std::vector<NodeId> others;
  for (uint64_t k = 1; k <= 150; ++k) {
    others.push_back(make_node_id(k, 0));
    others.push_back(make_node_id(0, k << 40));
  }
  for (int round = 0; round < 2; ++round)
    for (NodeId o : others) report(w, {a, o});
  ASSERT_EQ(w.total_entries(), others.size());
  for (NodeId o : others) ASSERT_EQ(w.count(a, o), 2u);
  EXPECT_TRUE(w.companions(a).empty());  // below the minimum of 3
  while (w.calls() < 1000) report(w, {1, 2});
  // The 1001st report decays first: every count of 2 halves to 1 and stays.
  report(w, {a, others[0]});
  for (NodeId o : others) ASSERT_EQ(w.count(a, o), o == others[0] ? 2u : 1u);
  EXPECT_EQ(w.total_entries(), others.size() + 1);
  EXPECT_FALSE(w.count(others[0], a).has_value());
}

// Hundreds of outer entries, half of which a decay empties: the table of
// outer entries loses slots inside its probe runs, and every entry left
// (and no dropped one) must still be found, and grow again afterwards.
TEST(CacheWarmer, OuterEntriesLeftByADecayStayFound) {
  CacheWarmer w;
  const NodeId b = make_node_id(9, 9);
  std::vector<NodeId> outers;
  for (uint64_t k = 1; k <= 300; ++k) {
    outers.push_back(k % 2 ? make_node_id(k, 0) : make_node_id(0, k << 40));
  }
  for (size_t k = 0; k < outers.size(); ++k) {
    for (size_t times = 0; times < (k % 2 ? 1 : 2); ++times) report(w, {outers[k], b});
  }
  while (w.calls() < 1000) report(w, {1, 2});
  report(w, {3, 4});  // the 1001st: decay first
  for (size_t k = 0; k < outers.size(); ++k) {
    ASSERT_EQ(w.has_outer(outers[k]), k % 2 == 0) << k;
    if (k % 2 == 0) {
      ASSERT_EQ(w.count(outers[k], b), 1u);
    }
  }
  for (size_t k = 0; k < outers.size(); ++k) report(w, {outers[k], b});
  for (size_t k = 0; k < outers.size(); ++k) ASSERT_EQ(w.count(outers[k], b), k % 2 ? 1u : 2u) << k;
}

// Random reports over several decays against a plain map of the pairs:
// tables that keep their size through a decay and take new pairs after it
// must hold the same counts and outer entries as the model.
TEST(CacheWarmer, MatchesAMapOfPairsThroughSeveralDecays) {
  CacheWarmer w;
  std::map<std::pair<NodeId, NodeId>, uint32_t> pairs;
  std::set<NodeId> outer;
  std::mt19937 rng(5);
  for (int r = 0; r < 3500; ++r) {
    if (r > 0 && r % 1000 == 0) {
      std::map<std::pair<NodeId, NodeId>, uint32_t> kept;
      for (const auto& [pair, n] : pairs)
        if (n > 1) kept[pair] = n / 2;
      pairs.swap(kept);
      outer.clear();
      for (const auto& [pair, n] : pairs) outer.insert(pair.first);
    }
    // Early reports draw from many ids, so tables grow; later ones from few.
    const uint64_t span = r < 1500 ? 200 : 12;
    std::vector<NodeId> ids(2 + rng() % 7);
    for (NodeId& id : ids) id = make_node_id(rng() % 2, 1 + rng() % span);
    w.record_access(ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      outer.insert(ids[i]);
      for (size_t j = i + 1; j < ids.size(); ++j) ++pairs[{ids[i], ids[j]}];
    }
  }
  EXPECT_EQ(w.total_entries(), pairs.size());
  for (uint64_t hi = 0; hi < 2; ++hi) {
    for (uint64_t lo = 1; lo <= 200; ++lo) {
      const NodeId a = make_node_id(hi, lo);
      ASSERT_EQ(w.has_outer(a), outer.count(a) != 0) << lo;
      for (const auto& [pair, n] : pairs) {
        if (pair.first == a) {
          ASSERT_EQ(w.count(a, pair.second), n);
        }
      }
    }
  }
  for (const auto& [pair, n] : pairs) ASSERT_TRUE(w.count(pair.first, pair.second).has_value());
}

TEST(CacheWarmer, CountsStopAtTheU32Maximum) {
  uint32_t c = UINT32_MAX - 1;
  coaccess_increment(c);
  EXPECT_EQ(c, UINT32_MAX);
  coaccess_increment(c);
  EXPECT_EQ(c, UINT32_MAX);
}

TEST(CacheWarmer, CompanionsBelowTheMinimumAreNotOffered) {
  CacheWarmer w;
  for (int i = 0; i < 3; ++i) report(w, {1, 2});
  for (int i = 0; i < 2; ++i) report(w, {1, 3});
  auto c = w.companions(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].first, NodeId{2});
  EXPECT_EQ(c[0].second, 3u);
}

}  // namespace
}  // namespace zv
