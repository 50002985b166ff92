/*
 * Checks reciprocal rank fusion and the hit order that its results come in. Small lists with
 * scores worked out by hand pin the arithmetic, the report and the choice of the surviving record;
 * random lists are then compared with plain reference versions, a map of pairs for the fusion and
 * a direct sort of the hits for sort_hits. Random inputs come from fixed seeds, so a failing round
 * can be repeated.
 */
#include "src/search/fusion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "platform/stable_merge_sort.h"
#include "src/search/hit_order.h"
#include "src/search/testing/hits.h"

namespace zv {
namespace {

using search_testing::hit;
using search_testing::keys_of;

// Comparing bit patterns demands the exact f32 result and, unlike ==, tells -0.0 from 0.0 and lets
// a NaN equal itself.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(Fusion, ScoresAreReciprocalRanksSummedInF32) {
  std::vector<SearchHit> kw = {hit("both1", 9.0f), hit("kw_then_dense2", 8.0f), hit("kw_only", 7.0f)};
  // The dense scores rise while the ranks fall, so a fusion that looked at scores instead of
  // positions would give another result.
  std::vector<SearchHit> dense = {hit("both1", 0.1f), hit("kw_then_dense2", 0.2f)};
  auto [fused, report] = fusion::fuse_rrf(std::move(kw), std::move(dense), 60.0f);
  ASSERT_EQ(keys_of(fused), (std::vector<std::string>{"both1", "kw_then_dense2", "kw_only"}));
  EXPECT_EQ(bits(fused[0].score), bits(0.032786883f));  // 2/61
  // Position 1 in both lists gives 1 / ((1 + 60) + 1) twice.
  EXPECT_EQ(bits(fused[1].score), bits(1.0f / 62.0f + 1.0f / 62.0f));
  EXPECT_EQ(bits(fused[2].score), bits(1.0f / 63.0f));
  EXPECT_EQ(report, (fusion::FusionReport{3, 2, 3, 60}));

  // Rank 1 in one list and 2 in the other; rank 1 of one list alone.
  std::vector<SearchHit> a = {hit("x", 1), hit("y", 1)};
  // x gets 1/61 + 1/62 and y gets 1/62 + 1/61. Adding two floats gives the same sum in either
  // order, so they tie and the key puts x first.
  std::vector<SearchHit> b = {hit("y", 1), hit("x", 1)};
  auto [fx, rx] = fusion::fuse_rrf(std::move(a), std::move(b), 60.0f);
  EXPECT_EQ(bits(fx[0].score), bits(0.032522473f));
  std::vector<SearchHit> c = {hit("z", 1)};
  auto [fz, rz] = fusion::fuse_rrf(std::move(c), {}, 60.0f);
  EXPECT_EQ(bits(fz[0].score), bits(0.016393442f));
}

TEST(Fusion, EmptyInputsAndTheReportedConstant) {
  // The constant is reported even though there was nothing to fuse.
  auto [fused, report] = fusion::fuse_rrf({}, {}, 60.0f);
  EXPECT_TRUE(fused.empty());
  EXPECT_EQ(report, (fusion::FusionReport{0, 0, 0, 60}));
  EXPECT_TRUE(fusion::fuse_rrf_lists({}, 60.0f).empty());
  EXPECT_TRUE(fusion::fuse_rrf_lists({{}, {}}, 60.0f).empty());

  struct Case {
    float k;
    uint64_t want;
  } cases[] = {
      {1.5f, 1},
      {0.0f, 0},
      {-0.5f, 0},
      {-3.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {18446744073709551616.0f, std::numeric_limits<uint64_t>::max()},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<uint64_t>::max()},
      {1e19f, 9999999980506447872ULL},  // the float nearest 1e19
  };
  // Converting NaN, -3 or 2^64 to uint64_t is undefined in C++, so those rows depend on the checks
  // made before the cast. 1e19 is still below 2^64 and takes the ordinary conversion.
  for (const Case& c : cases) EXPECT_EQ(fusion::rrf_k_report_value(c.k), c.want) << c.k;
}

TEST(Fusion, FractionalConstantAndRepeatedPairs) {
  // A repeat still occupies its position: a collects shares for positions 0 and 2, about 0.4 +
  // 0.222, and b for position 1, about 0.286.
  std::vector<SearchHit> list = {hit("a", 0), hit("b", 0), hit("a", 0)};
  std::vector<SearchHit> fused = fusion::fuse_rrf_lists({std::move(list)}, 1.5f);
  ASSERT_EQ(keys_of(fused), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bits(fused[0].score), bits(1.0f / 2.5f + 1.0f / 4.5f));  // both contributions
  EXPECT_EQ(bits(fused[1].score), bits(1.0f / 3.5f));
}

TEST(Fusion, FirstOccurrenceKeepsItsRecordAndLosesItsExplanation) {
  SearchHit k = hit("r", 1.0f);
  k.record.payload = "keyword copy";
  k.explanation = HitExplanation{};
  SearchHit d = hit("r", 1.0f);
  d.record.payload = "dense copy";
  std::vector<SearchHit> kw, dense;
  kw.push_back(std::move(k));
  dense.push_back(std::move(d));
  // Both copies have the same stage score, so only the order of the lists, keyword before dense,
  // decides which payload survives.
  auto [fused, report] = fusion::fuse_rrf(std::move(kw), std::move(dense), 60.0f);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].record.payload, "keyword copy");
  EXPECT_FALSE(fused[0].explanation.has_value());
}

TEST(Fusion, NamespacesAreDistinctPairsButNeverOrderTies) {
  // The same key in two namespaces: two hits, equal scores, ordered by node id.
  std::vector<SearchHit> l1 = {hit("zz", "k", 5, 0.0f)};
  // Both k hits are first in their list and score 1/61. Node 5 goes before node 9, although "aa"
  // sorts before "zz" and the pairs enter the final sort in that order. j has the smaller key but
  // only 1/62.
  std::vector<SearchHit> l2 = {hit("aa", "k", 9, 0.0f), hit("mm", "j", 1, 0.0f)};
  std::vector<SearchHit> fused = fusion::fuse_rrf_lists({std::move(l1), std::move(l2)}, 60.0f);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].record.ns, "zz");  // k / node 5
  EXPECT_EQ(fused[1].record.ns, "aa");  // k / node 9
  EXPECT_EQ(fused[2].record.key, "j");  // rank 2
}

TEST(Fusion, StageScoresNeverReachTheFusedScore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<SearchHit> a = {hit("p", nan), hit("q", -1e30f)};
  std::vector<SearchHit> b = {hit("p", 5.0f), hit("q", nan)};
  // p is first in both lists and q second in both, so the sums are 2/61 and 2/62; a NaN stage
  // score that leaked into a sum would make it NaN.
  std::vector<SearchHit> fused = fusion::fuse_rrf_lists({std::move(a), std::move(b)}, 60.0f);
  ASSERT_EQ(keys_of(fused), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(bits(fused[0].score), bits(0.032786883f));
  EXPECT_FALSE(std::isnan(fused[1].score));
}

// The fusion as a map from (namespace, key) to the first hit, shares added
// in list order, drained in pair order into the stable hit-order sort.
std::vector<SearchHit> fuse_by_map(std::vector<std::vector<SearchHit>> lists, float k) {
  std::map<std::pair<std::string, std::string>, SearchHit> acc;
  for (auto& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      // Keeps the grouping of the fusion's own formula, (i + k) + 1, since regrouping could round
      // differently and break the bitwise comparison.
      const float c = 1.0f / ((static_cast<float>(i) + k) + 1.0f);
      // Stores the hit only when the pair is new; a later hit of the same pair leaves the stored
      // record alone and adds just its share.
      auto [it, added] = acc.try_emplace({list[i].record.ns, list[i].record.key}, list[i]);
      // The first share replaces the stage score, which try_emplace copied along with the hit.
      it->second.score = added ? c : it->second.score + c;
    }
  }
  std::vector<SearchHit> out;
  // std::string compares bytes as unsigned, so the map yields pairs in the byte-wise order that
  // the fusion sorts its shares into. Full ties in the hit order depend on this.
  for (auto& [pair, h] : acc) out.push_back(std::move(h));
  search::sort_hits(out);
  return out;
}

TEST(Fusion, MatchesAMapOfPairsOnRandomLists) {
  std::mt19937 rng(3);
  const char* namespaces[] = {"a", "ab", "b"};
  // The empty key, a 0xFF byte and an embedded zero byte exercise byte-wise comparison. Two of
  // these are joined per hit, so one key can arise in several ways, "k" from "" + "k" or "k" + "",
  // and pairs repeat often.
  const std::string keys[] = {"", "k", "k\xff", std::string("k\0z", 3), "ka", "kb", "l"};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::vector<SearchHit>> lists(1 + rng() % 3);
    for (auto& list : lists) {
      const size_t n = rng() % 12;
      for (size_t i = 0; i < n; ++i) {
        // Node ids repeat across pairs, so only the input order breaks some ties.
        list.push_back(hit(namespaces[rng() % 3], keys[rng() % 7] + keys[rng() % 7],
                           rng() % 3, 0.0f));
        list.back().record.payload = std::to_string(round) + "/" + std::to_string(i);
      }
    }
    const float k = round % 2 ? 60.0f : 0.5f;
    // The reference takes its lists by value and has to run first, because the next call moves
    // them away.
    std::vector<SearchHit> want = fuse_by_map(lists, k);
    std::vector<SearchHit> got = fusion::fuse_rrf_lists(std::move(lists), k);
    // Stops the test on a size mismatch, before the loop could index past the shorter result.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].record.ns, want[i].record.ns);
      EXPECT_EQ(got[i].record.key, want[i].record.key);
      EXPECT_EQ(got[i].record.payload, want[i].record.payload);  // the first occurrence
      EXPECT_EQ(bits(got[i].score), bits(want[i].score));
    }
  }
}

TEST(HitOrder, ScoreThenKeyBytesThenNodeId) {
  std::vector<SearchHit> hits = {
      hit("ns", "b", 1, 1.0f), hit("ns", "a", 2, 1.0f), hit("ns", "ab", 1, 1.0f),
      hit("ns", "\xff", 1, 1.0f), hit("zz", "a", 1, 1.0f), hit("ns", "c", 1, 2.0f),
  };
  search::sort_hits(hits);
  // "\xff" comes last because key bytes compare as unsigned; as signed chars it would come before
  // "a".
  EXPECT_EQ(keys_of(hits), (std::vector<std::string>{"c", "a", "a", "ab", "b", "\xff"}));
  EXPECT_EQ(hits[1].record.node_id, 1u);  // node id breaks the key tie, namespace ignored
  EXPECT_EQ(hits[2].record.node_id, 2u);
  EXPECT_EQ(search::compare_hits(hits[0], hits[0]), std::weak_ordering::equivalent);
  // Node ids compare as full 128-bit numbers.
  SearchHit hi = hit("ns", "k", make_node_id(1, 0), 0.0f);
  // Comparing the low halves alone, ~0 against 0, would order these two the other way round.
  SearchHit lo = hit("ns", "k", make_node_id(0, ~0ULL), 0.0f);
  EXPECT_EQ(search::compare_hits(lo, hi), std::weak_ordering::less);
}

TEST(HitOrder, NaNScoresFallBackToTheKey) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<SearchHit> hits = {hit("b", nan), hit("a", 3.0f), hit("c", nan)};
  std::vector<SearchHit> again = hits;
  // A NaN score leaves the decision to the key, which makes the order intransitive in general:
  // with a = 1, b = NaN and c = 2, a precedes b and b precedes c by key, yet c precedes a by
  // score. The test therefore asks for the same sequence twice, not for a particular one.
  search::sort_hits(hits);
  search::sort_hits(again);
  EXPECT_EQ(keys_of(hits), keys_of(again));
  EXPECT_EQ(search::compare_hits(hit("b", nan), hit("a", 3.0f)), std::weak_ordering::greater);
}

// sort_hits moves pointers and then the hits; the plain stable sort of the
// hits themselves must give the same sequence, NaN scores and full ties
// (told apart only by the payload) included, past the insertion runs.
TEST(HitOrder, MatchesSortingTheHitsThemselves) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float scores[] = {nan, 0.5f, 0.5f, -0.0f, 0.0f, 2.0f};
  const std::string keys[] = {"", "a", "a\xff", std::string("a\0b", 3), "ab", "b"};
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<SearchHit> hits;
    const size_t n = rng() % 70;
    for (size_t i = 0; i < n; ++i) {
      hits.push_back(hit("ns", keys[rng() % 6], rng() % 3, scores[rng() % 6]));
      // The input position is unique within a round, so it reveals two hits swapped despite equal
      // score, key and node id.
      hits.back().record.payload = std::to_string(i);
    }
    std::vector<SearchHit> want = hits;
    // With NaN among the scores the outcome can depend on which pairs a sort compares, so a
    // different stable algorithm here could disagree without either being wrong.
    stable_merge_sort(want, [](const SearchHit& a, const SearchHit& b) {
      return search::compare_hits(a, b) < 0;
    });
    search::sort_hits(hits);
    ASSERT_EQ(hits.size(), want.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].record.payload, want[i].record.payload) << "round " << round << " #" << i;
    }
  }
}

TEST(HitOrder, ScoreOnlyOrderKeepsTiesAndNaNInPlace) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<SearchHit> hits = {hit("n1", nan), hit("x", 1.0f), hit("y", 1.0f), hit("z", 2.0f)};
  // z has the highest score but stays behind n1, since a comparison with NaN favours neither side.
  search::sort_hits_by_score(hits);
  // z passes only the x/y run; NaN never moves past anything.
  EXPECT_EQ(keys_of(hits), (std::vector<std::string>{"n1", "z", "x", "y"}));
}

}  // namespace
}  // namespace zv
