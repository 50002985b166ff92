#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "src/index/hnsw_index.h"
#include "src/index/testing/flat_model.h"
#include "src/index/testing/vector_data.h"

namespace zv {
namespace {

using testing::model_score;
using testing::score_bits;

// Flat searches run without a pause while writers remove nodes, re-add them
// and move them to other values (which sends the scan from the nodes'
// search views to their records). Every list a search returns is in the
// candidate order without repeats, and each score is, bit for bit, that of
// one of the node's vectors, never of a mix; once the writers stop, the
// whole list is the model's over the current values.
TEST(FlatScanConcurrentTest, ScansBesideWriters) {
  constexpr size_t kNodes = 300, kDim = 24;
  const auto data = testing::gaussian_vectors(kNodes, kDim, 17);
  HnswConfig cfg;
  cfg.flat_threshold = std::nullopt;
  cfg.m = 8;
  cfg.m_max0 = 16;
  cfg.ef_construction = 16;
  HnswIndex index(cfg, IndexBacking::in_memory());
  auto vec = [&](size_t i) { return testing::row_of(data, kDim, i); };
  auto negated = [&](size_t i) { return testing::negated_row_of(data, kDim, i); };
  for (size_t i = 0; i < kNodes; ++i)
    ASSERT_TRUE(index.add(i + 1, FilterBitset(), VectorRepr::f32(vec(i)), i).ok());

  const auto queries = testing::gaussian_vectors(4, kDim, 18);
  auto query = [&](size_t q) {
    return std::vector<float>(queries.begin() + q * kDim, queries.begin() + (q + 1) * kDim);
  };
  std::atomic<bool> stop{false};
  std::atomic<size_t> bad_lists{0}, bad_scores{0}, searches{0};
  auto check = [&](const NearestResult& hits, const std::vector<float>& q,
                   DistanceMetric metric) {
    if (!std::is_sorted(hits.begin(), hits.end(), BestFirst{})) bad_lists.fetch_add(1);
    std::vector<NodeId> ids;
    for (const auto& h : hits) ids.push_back(h.id);
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) bad_lists.fetch_add(1);
    for (const auto& h : hits) {
      if (h.id < 1 || h.id > kNodes) {
        bad_lists.fetch_add(1);
        continue;
      }
      const size_t i = static_cast<size_t>(h.id) - 1;
      const uint32_t got = score_bits(h.score);
      if (got != score_bits(*model_score(q, vec(i), metric)) &&
          got != score_bits(*model_score(q, negated(i), metric)))
        bad_scores.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (size_t t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (size_t round = t; !stop.load() || round < t + 8; ++round) {
        const auto q = query(round % 4);
        const DistanceMetric metric =
            round % 2 == 0 ? DistanceMetric::kCosine : DistanceMetric::kEuclidean;
        const FilterBitset every({0});  // passes every node, through the records
        const FilterBitset& filter = round % 3 == 0 ? every : FilterBitset::unfiltered();
        check(index.flat_search(q, filter, round % 5 == 0 ? kNodes : 7, metric), q, metric);
        searches.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (size_t t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int pass = 0; pass < 3; ++pass) {
        for (size_t i = t; i < kNodes; i += 3) {
          index.remove(i + 1);
          (void)index.add(i + 1, FilterBitset(), VectorRepr::f32(vec(i)), i);
          (void)index.add(i + 1, FilterBitset(), VectorRepr::f32(pass % 2 ? vec(i) : negated(i)),
                          i);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(bad_lists.load(), 0u);
  EXPECT_EQ(bad_scores.load(), 0u);

  // The last pass left every node on its negated values.
  std::map<NodeId, testing::ModelNode> model;
  for (size_t i = 0; i < kNodes; ++i) model[i + 1] = {negated(i), {}};
  for (size_t q = 0; q < 4; ++q) {
    for (DistanceMetric metric : {DistanceMetric::kCosine, DistanceMetric::kEuclidean}) {
      const auto want = testing::model_list(model, query(q), FilterBitset::unfiltered(), metric);
      const auto got = index.flat_search(query(q), FilterBitset::unfiltered(), kNodes, metric);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].id, want[k].id) << "query " << q << " rank " << k;
        EXPECT_EQ(score_bits(got[k].score), score_bits(want[k].score))
            << "query " << q << " rank " << k;
      }
    }
  }
}

}  // namespace
}  // namespace zv
