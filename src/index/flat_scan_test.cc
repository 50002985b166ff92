#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "src/index/hnsw_index.h"
#include "src/index/testing/flat_model.h"
#include "src/index/testing/index_fixture.h"
#include "src/index/testing/vector_data.h"

namespace zv {
namespace {

using testing::model_list;
using testing::ModelNode;
using testing::score_bits;

// The flat search against an exhaustive model over random vectors, in a
// random order of adds, removals, re-adds with other values (their views go
// stale and the records are read instead) and re-adds of the same values;
// with zero vectors and repeated values (ties go by id), with and without a
// filter, for both metrics the search scores from views. Every top_k must be
// the model's head, bit for bit.
TEST(FlatScanTest, MatchesAnExhaustiveModel) {
  for (size_t dim : {5, 64, 384}) {
    for (uint64_t seed : {1, 2}) {
      std::mt19937_64 rng(seed * 1000 + dim);
      HnswConfig cfg;
      cfg.flat_threshold = std::nullopt;
      // A cosine index refuses zero vectors; a Euclidean one holds them (and
      // caches the same norms for the cosine scans).
      cfg.metric = seed == 1 ? DistanceMetric::kCosine : DistanceMetric::kEuclidean;
      cfg.m = 8;
      cfg.m_max0 = 16;
      cfg.ef_construction = 16;
      auto index = testing::make_index(cfg);
      constexpr size_t kPool = 40;
      const std::vector<float> pool = testing::gaussian_vectors(kPool, dim, seed + dim);
      auto draw = [&] {
        size_t i = rng() % (kPool + 2);
        if (i >= kPool) {
          if (cfg.metric == DistanceMetric::kEuclidean) return std::vector<float>(dim, 0.0f);
          i %= kPool;
        }
        return std::vector<float>(pool.begin() + i * dim, pool.begin() + (i + 1) * dim);
      };
      std::map<NodeId, ModelNode> model;
      for (int step = 0; step < 400; ++step) {
        const NodeId id = 1 + rng() % 150;
        const uint32_t op = rng() % 10;
        if (op < 2) {
          index->remove(id);
          model.erase(id);
          continue;
        }
        ModelNode n;
        auto it = model.find(id);
        n.values = (op == 2 && it != model.end()) ? it->second.values : draw();
        n.filter = {rng() & 0x7};
        ASSERT_TRUE(index->add(id, FilterBitset(n.filter), VectorRepr::f32(n.values), id).ok());
        model[id] = std::move(n);
      }
      const std::vector<float> queries = testing::gaussian_vectors(3, dim, seed + dim + 99);
      for (size_t qi = 0; qi < 3; ++qi) {
        const std::vector<float> q(queries.begin() + qi * dim, queries.begin() + (qi + 1) * dim);
        for (DistanceMetric metric : {DistanceMetric::kCosine, DistanceMetric::kEuclidean}) {
          for (const FilterBitset& filter :
               {FilterBitset::unfiltered(), FilterBitset({0}), FilterBitset({0x1}),
                FilterBitset({0x5})}) {
            const NearestResult want = model_list(model, q, filter, metric);
            for (uint64_t k : {0, 1, 3, 10, 1000}) {
              const NearestResult got = index->flat_search(q, filter, k, metric);
              const std::string at = "dim " + std::to_string(dim) + " seed " +
                                     std::to_string(seed) + " metric " +
                                     std::to_string(int(metric)) + " filter " +
                                     std::to_string(filter.words()[0]) + " k " +
                                     std::to_string(k);
              ASSERT_EQ(got.size(), std::min<size_t>(k, want.size())) << at;
              for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].id, want[i].id) << at << " rank " << i;
                EXPECT_EQ(score_bits(got[i].score), score_bits(want[i].score)) << at << " rank " << i;
              }
            }
          }
        }
      }
    }
  }
}

// Enough nodes that the scan crosses the view arena's chunk boundaries
// (1024 slots, then 2048 more), added in a shuffled order of ids with
// repeated values (ties go by id), the nodes at and around each boundary
// removed along with a random tenth, and some re-added with other values so
// their views go stale mid-run. Every top_k must be the model's head, bit
// for bit, whatever the remainder of the last run of four rows.
TEST(FlatScanTest, CrossesChunkBoundaries) {
  constexpr size_t kDim = 7;
  constexpr NodeId kNodes = 3500;
  // A small graph: the scan, not the links, is under test.
  HnswConfig cfg = testing::euclidean_config();
  cfg.m = 4;
  cfg.m_max0 = 8;
  cfg.ef_construction = 8;
  auto index = testing::make_index(cfg);
  const std::vector<float> pool = testing::gaussian_vectors(300, kDim, 7);
  std::mt19937_64 rng(11);
  auto draw = [&] {
    const size_t i = rng() % 300;
    return std::vector<float>(pool.begin() + i * kDim, pool.begin() + (i + 1) * kDim);
  };
  std::vector<NodeId> ids(kNodes);
  for (NodeId i = 0; i < kNodes; ++i) ids[i] = i + 1;
  std::shuffle(ids.begin(), ids.end(), rng);
  std::map<NodeId, ModelNode> model;
  for (NodeId id : ids) {
    ModelNode n;
    n.values = draw();
    n.filter = {0};
    ASSERT_TRUE(index->add(id, FilterBitset(n.filter), VectorRepr::f32(n.values), id).ok());
    model[id] = std::move(n);
  }
  // Slots follow the order of adds.
  for (size_t slot : {1022, 1023, 1024, 1025, 3070, 3071, 3072, 3073}) {
    index->remove(ids[slot]);
    model.erase(ids[slot]);
  }
  for (NodeId id : ids) {
    const uint32_t op = rng() % 20;
    if (op == 0) {
      index->remove(id);
      model.erase(id);
    } else if (op == 1 && model.count(id)) {
      model[id].values = draw();
      ASSERT_TRUE(
          index->add(id, FilterBitset(model[id].filter), VectorRepr::f32(model[id].values), id)
              .ok());
    }
  }
  const std::vector<float> queries = testing::gaussian_vectors(2, kDim, 99);
  for (size_t qi = 0; qi < 2; ++qi) {
    const std::vector<float> q(queries.begin() + qi * kDim, queries.begin() + (qi + 1) * kDim);
    for (DistanceMetric metric : {DistanceMetric::kCosine, DistanceMetric::kEuclidean}) {
      const NearestResult want = model_list(model, q, FilterBitset::unfiltered(), metric);
      for (uint64_t k : {1, 10, 5000}) {
        const NearestResult got = index->flat_search(q, FilterBitset::unfiltered(), k, metric);
        const std::string at =
            "query " + std::to_string(qi) + " metric " + std::to_string(int(metric)) + " k " +
            std::to_string(k);
        ASSERT_EQ(got.size(), std::min<size_t>(k, want.size())) << at;
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].id, want[i].id) << at << " rank " << i;
          ASSERT_EQ(score_bits(got[i].score), score_bits(want[i].score)) << at << " rank " << i;
        }
      }
    }
  }
}

// A query of another length than the nodes' values compares with none of
// them, and an index whose nodes hold no values yields nothing.
TEST(FlatScanTest, NothingComparable) {
  auto index = testing::make_index(HnswConfig{});
  testing::add_at(*index, 1, {1.0f, 2.0f, 3.0f});
  testing::add_at(*index, 2, {3.0f, 2.0f, 1.0f});
  for (DistanceMetric metric : {DistanceMetric::kCosine, DistanceMetric::kEuclidean}) {
    EXPECT_TRUE(index->flat_search(std::vector<float>{1.0f, 2.0f}, FilterBitset::unfiltered(), 5,
                                   metric).empty());
    EXPECT_TRUE(index->flat_search(std::vector<float>{}, FilterBitset::unfiltered(), 5, metric)
                    .empty());
  }
}

}  // namespace
}  // namespace zv
