#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/testing/temp_dir.h"
#include "src/index/adaptive_ef.h"
#include "src/index/bounded_best.h"
#include "src/index/hnsw_index.h"
#include "src/index/testing/index_fixture.h"
#include "src/index/testing/vector_data.h"
#include "src/runtime/hardware.h"

namespace zv {
namespace {

using testing::add_at;
using testing::euclidean_config;
using testing::ids_of;
using testing::make_index;

const float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(ScoredCandidateTest, TotalOrder) {
  struct Case {
    ScoredCandidate a, b;
    bool a_better;
  };
  const Case cases[] = {
      {{1, 2.0f}, {2, 1.0f}, true},
      {{2, 1.0f}, {1, 2.0f}, false},
      {{5, 1.0f}, {3, 1.0f}, false},  // equal scores: smaller id first
      {{3, 1.0f}, {5, 1.0f}, true},
      {{9, 0.0f}, {1, -0.0f}, true},  // +0 before -0
      {{1, -1e30f}, {2, kNan}, true},  // NaN after every number
      {{2, kNan}, {1, -1e30f}, false},
      {{1, kNan}, {2, kNan}, true},    // two NaNs: smaller id first
      {{1, -std::numeric_limits<float>::infinity()}, {0, kNan}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(better(c.a, c.b), c.a_better)
        << uint64_t(c.a.id) << " " << c.a.score << " vs " << uint64_t(c.b.id) << " " << c.b.score;
  }
}

TEST(HnswSearchTest, DispatchByFlatThresholdAndUnits) {
  // A point at distance 3: the flat scan reports -9, the graph search -3.
  struct Case {
    std::optional<uint64_t> threshold;
    size_t nodes;
    float want;
  };
  const Case cases[] = {{3, 3, -9.0f}, {3, 4, -3.0f}, {std::nullopt, 1, -3.0f}};
  for (const Case& c : cases) {
    auto index = make_index(euclidean_config(c.threshold));
    for (size_t i = 0; i < c.nodes; ++i) add_at(*index, i + 1, {3.0f + 10.0f * i, 0});
    auto hits = index->search_nearest(std::vector<float>{0, 0}, std::nullopt, std::nullopt,
                                      FilterBitset::unfiltered(), 1, nullptr);
    ASSERT_EQ(hits.size(), 1u) << c.nodes;
    EXPECT_EQ(hits[0].id, NodeId{1});
    EXPECT_FLOAT_EQ(hits[0].score, c.want) << c.nodes;
  }
}

TEST(HnswSearchTest, ZeroCosineQuery) {
  HnswConfig cfg;  // cosine, flat threshold 10000
  auto index = make_index(cfg);
  add_at(*index, 1, {1, 0});
  add_at(*index, 2, {0, 1});
  const std::vector<float> zero = {0, 0};
  log::CaptureSink sink(log::Level::kWarn);
  EXPECT_TRUE(index->search_nearest(zero, std::nullopt, std::nullopt, FilterBitset::unfiltered(),
                                    5, nullptr)
                  .empty());
  EXPECT_TRUE(sink.contains("zero-norm cosine query is undefined; returning no results"));
  auto flat = index->search_by_method(2, zero, FilterBitset::unfiltered(), 5,
                                      DistanceMetric::kCosine);
  ASSERT_TRUE(flat.ok());
  ASSERT_EQ(flat->size(), 2u);
  for (const auto& c : *flat) EXPECT_EQ(c.score, 0.0f);
}

TEST(HnswSearchTest, MethodDispatch) {
  HnswConfig cfg;  // cosine
  cfg.flat_threshold = std::nullopt;
  auto index = make_index(cfg);
  add_at(*index, 1, {1, 0});
  add_at(*index, 2, {0, 2});
  const std::vector<float> q = {0, 1};
  struct Case {
    uint8_t method;
    DistanceMetric metric;
    std::optional<std::string> error;
    float top_score;
  };
  const Case cases[] = {
      {1, DistanceMetric::kEuclidean,
       "Invalid input: distance_metric Euclidean requested but the ivf backend is metric-bound to "
       "the configured metric Cosine (built at lazy-cache time). Use method=hnsw or method=flat "
       "for a per-request metric, or configure the engine with Euclidean",
       0},
      {4, DistanceMetric::kEuclidean,
       "Invalid input: distance_metric Euclidean requested but the scann backend is metric-bound "
       "to the configured metric Cosine (built at lazy-cache time). Use method=hnsw or "
       "method=flat for a per-request metric, or configure the engine with Euclidean",
       0},
      {1, DistanceMetric::kCosine, std::nullopt, 1.0f},
      {4, DistanceMetric::kCosine, std::nullopt, 1.0f},
      {2, DistanceMetric::kEuclidean, std::nullopt, -1.0f},  // flat: squared distance
      {0, DistanceMetric::kEuclidean, std::nullopt, -1.0f},  // graph: distance
      {3, DistanceMetric::kCosine, std::nullopt, 1.0f},
  };
  for (const Case& c : cases) {
    auto r = index->search_by_method(c.method, q, FilterBitset::unfiltered(), 1, c.metric);
    ASSERT_EQ(r.ok(), !c.error) << int(c.method);
    if (c.error) {
      EXPECT_EQ(r.error().message(), *c.error);
      continue;
    }
    ASSERT_EQ(r->size(), 1u) << int(c.method);
    EXPECT_EQ((*r)[0].id, NodeId{2}) << int(c.method);
    EXPECT_FLOAT_EQ((*r)[0].score, c.top_score) << int(c.method);
  }
}

TEST(HnswSearchTest, ScaledSearchTellsTheScaleOfItsRoute) {
  // Node 2 lies at distance 3 from the query: -3 on the graph route, -9 on
  // the routes that score by squared distance.
  struct Case {
    const char* name;
    std::optional<uint64_t> flat_threshold;
    IndexKind kind;
    EuclideanScale scale;
    float top_score;
  };
  const Case cases[] = {
      {"graph", std::nullopt, IndexKind::kHnsw, EuclideanScale::kDistance, -3.0f},
      {"flat", 1000, IndexKind::kHnsw, EuclideanScale::kSquaredDistance, -9.0f},
      {"ivf", std::nullopt, IndexKind::kIvf, EuclideanScale::kSquaredDistance, -9.0f},
      {"scann", std::nullopt, IndexKind::kScann, EuclideanScale::kSquaredDistance, -9.0f},
  };
  for (const Case& c : cases) {
    HnswConfig cfg = euclidean_config(c.flat_threshold);
    cfg.index_type = static_cast<uint8_t>(c.kind);
    auto index = make_index(cfg);
    add_at(*index, 1, {10, 10});
    add_at(*index, 2, {0, 3});
    const std::vector<float> q = {0, 0};
    const ScaledNearest got = index->search_nearest_scaled(q, std::nullopt, std::nullopt,
                                                           FilterBitset::unfiltered(), 1, nullptr);
    EXPECT_EQ(got.euclidean_scale, c.scale) << c.name;
    ASSERT_EQ(got.hits.size(), 1u) << c.name;
    EXPECT_EQ(got.hits[0].id, NodeId{2}) << c.name;
    EXPECT_FLOAT_EQ(got.hits[0].score, c.top_score) << c.name;
    EXPECT_EQ(index->search_nearest(q, std::nullopt, std::nullopt, FilterBitset::unfiltered(), 1,
                                    nullptr),
              got.hits)
        << c.name;
  }
}

TEST(HnswSearchTest, ConfiguredAlternativeKindKeepsItsMetric) {
  HnswConfig cfg;  // cosine
  cfg.index_type = static_cast<uint8_t>(IndexKind::kIvf);
  auto index = make_index(cfg);
  add_at(*index, 1, {3, 4});
  auto hits = index->search_nearest_with_metric(std::vector<float>{3, 4},
                                                FilterBitset::unfiltered(), 1, nullptr,
                                                DistanceMetric::kEuclidean);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f) << "cosine score, not a distance";
}

TEST(HnswSearchTest, FiltersOnEveryPath) {
  // Node i carries filter words {i}; filters select by their bits.
  struct Case {
    const char* name;
    std::vector<uint64_t> filter;
    std::vector<NodeId> want;  // ascending
  };
  const Case cases[] = {
      {"one all-ones word filters nothing", {~0ull}, {1, 2, 3, 4, 5, 6, 7}},
      {"two all-ones words", {~0ull, ~0ull}, {}},
      {"bits 0 and 2", {0b101}, {5, 7}},
      {"bit 2", {0b100}, {4, 5, 6, 7}},
      {"empty filter", {}, {1, 2, 3, 4, 5, 6, 7}},
      {"second word", {0, 1}, {}},
  };
  for (std::optional<uint64_t> threshold : {std::optional<uint64_t>(1000), std::optional<uint64_t>()}) {
    auto index = make_index(euclidean_config(threshold));
    for (NodeId id = 1; id <= 7; ++id)
      add_at(*index, id, {float(id), float(id % 3)}, 0, FilterBitset({uint64_t(id)}));
    for (const Case& c : cases) {
      auto hits = index->search_nearest(std::vector<float>{0, 0}, std::nullopt, std::nullopt,
                                        FilterBitset(c.filter), 10, nullptr);
      auto got = ids_of(hits);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.want) << c.name << (threshold ? " flat" : " graph");
    }
  }
}

TEST(HnswSearchTest, EqualScoresComeBackInIdOrder) {
  auto index = make_index(euclidean_config());
  for (NodeId id : {9, 4, 7, 1}) add_at(*index, id, {id % 2 ? 1.0f : -1.0f, 0});
  auto hits = index->search_nearest(std::vector<float>{0, 0}, std::nullopt, std::nullopt,
                                    FilterBitset::unfiltered(), 4, nullptr);
  EXPECT_EQ(ids_of(hits), (std::vector<NodeId>{1, 4, 7, 9}));
}

TEST(HnswSearchTest, IncomparableVectorsAreNeverRanked) {
  // Under Euclidean an incomparable pair used to score 0, the best score.
  for (std::optional<uint64_t> threshold : {std::optional<uint64_t>(1000), std::optional<uint64_t>()}) {
    auto index = make_index(euclidean_config(threshold));
    for (NodeId id = 1; id <= 30; ++id) add_at(*index, id, {float(id), 1, 2, 3});
    add_at(*index, 100, {0, 1, 2});  // another length
    ASSERT_TRUE(index->add(101, FilterBitset(), VectorRepr::binary({1}), 0).ok());
    ASSERT_TRUE(index->add(102, FilterBitset(), VectorRepr::turbo({1}), 0).ok());
    ASSERT_TRUE(index->add(103, FilterBitset(), VectorRepr::mmap_full(std::nullopt), 0).ok());
    ASSERT_TRUE(index->add(104, FilterBitset(), VectorRepr::sq8(1, {1, 2, 3}), 0).ok());
    ASSERT_TRUE(index->add(105, FilterBitset(), VectorRepr::none(), 0).ok());
    const std::vector<float> q = {100, 1, 2, 3};
    for (uint8_t method : {0, 1, 2, 4}) {
      auto r = index->search_by_method(method, q, FilterBitset::unfiltered(), 50,
                                       DistanceMetric::kEuclidean);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->size(), 30u) << int(method);
      for (const auto& c : *r) EXPECT_LE(c.id, NodeId{30}) << int(method);
      EXPECT_EQ((*r)[0].id, NodeId{30}) << int(method);
    }
  }
}

TEST(HnswSearchTest, CosineAndEuclideanFlatScores) {
  auto index = make_index(euclidean_config(1000));
  add_at(*index, 1, {1, 0});
  add_at(*index, 2, {0, 1});
  auto cos = index->flat_search(std::vector<float>{1, 0}, FilterBitset::unfiltered(), 10,
                                DistanceMetric::kCosine);
  ASSERT_EQ(cos.size(), 2u);
  EXPECT_EQ(cos[0], (ScoredCandidate{1, 1.0f}));
  EXPECT_EQ(cos[1], (ScoredCandidate{2, 0.0f}));
  auto euc = index->flat_search(std::vector<float>{1, 2}, FilterBitset::unfiltered(), 1,
                                DistanceMetric::kEuclidean);
  ASSERT_EQ(euc.size(), 1u);
  EXPECT_EQ(euc[0], (ScoredCandidate{2, -2.0f}));
}

TEST(HnswSearchLayerTest, EdgeCases) {
  auto index = make_index(euclidean_config());
  for (NodeId id = 1; id <= 6; ++id) add_at(*index, id, {float(id), 0});
  const std::vector<float> q = {6, 0};
  const LayerQuery qp = LayerQuery::for_metric(F32View(q), DistanceMetric::kEuclidean);
  VisitedSet visited;
  auto run = [&](std::vector<NodeId> entry, uint64_t ef, const FilterBitset& filter) {
    visited.clear();
    auto r = index->search_layer(qp, entry, ef, 0, filter, false, nullptr,
                                 DistanceMetric::kEuclidean, visited);
    std::sort(r.begin(), r.end(), BestFirst{});
    return r;
  };
  const FilterBitset& all = FilterBitset::unfiltered();
  EXPECT_TRUE(run({77, 78}, 3, all).empty()) << "entries without records";
  auto one = run({1}, 1, all);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, NodeId{6});
  auto none = run({1}, 3, FilterBitset({0, 1}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(visited.size(), 6u) << "a filter nothing passes walks the whole layer";
  auto zero = run({1, 2}, 0, all);
  EXPECT_EQ(zero.size(), 2u) << "ef 0 keeps what the entry phase put in";
}

// A walk that ends at node 1 is judged against node 1's reach: its
// distance to its second nearest neighbour, so that a near copy of it
// (node 2, a hair away in a direction of its own) does not make every
// query that is not itself a stored vector count as landing outside (which
// costs each such search a second, wide search of layer 1).
TEST(HnswSearchTest, WalkEndsOutsideRegionByTheSecondNearestNeighbour) {
  struct Case {
    DistanceMetric metric;
    bool near_copy;
    size_t others;  // neighbours at the region's distance
    float reach;    // factor of that distance at which the walk ended
    bool outside;
  };
  const Case cases[] = {
      {DistanceMetric::kEuclidean, true, 4, 2.0f, false},
      {DistanceMetric::kEuclidean, true, 4, 5.0f, true},
      {DistanceMetric::kEuclidean, false, 4, 2.0f, false},
      {DistanceMetric::kEuclidean, false, 4, 5.0f, true},
      {DistanceMetric::kEuclidean, false, 1, 2.0f, false},  // one neighbour decides alone
      {DistanceMetric::kEuclidean, false, 1, 5.0f, true},
      {DistanceMetric::kCosine, true, 4, 2.0f, false},
      {DistanceMetric::kCosine, true, 4, 5.0f, true},
      {DistanceMetric::kCosine, false, 4, 2.0f, false},
      {DistanceMetric::kCosine, false, 4, 5.0f, true},
  };
  // Node 1 at the origin (Euclidean) or on the first axis (cosine); the
  // others around it in the first three dimensions, none dominating
  // another; the copy off in the fourth.
  const std::vector<std::vector<float>> around = {
      {1, 0, 0, 0}, {-1, 0, 0, 0}, {0, 1, 0, 0}, {0, -1, 0, 0}};
  for (const Case& c : cases) {
    const bool cosine = c.metric == DistanceMetric::kCosine;
    HnswConfig cfg;
    cfg.metric = c.metric;
    cfg.flat_threshold = std::nullopt;
    auto index = make_index(cfg);
    const std::vector<float> centre = cosine ? std::vector<float>{1, 0, 0, 0}
                                             : std::vector<float>{0, 0, 0, 0};
    add_at(*index, 1, centre);
    if (c.near_copy) {
      std::vector<float> copy = centre;
      copy[3] = 1e-3f;
      add_at(*index, 2, copy);
    }
    for (size_t k = 0; k < c.others; ++k) {
      std::vector<float> v = around[k];
      // Cosine: (1, +-0.5, 0, 0) and (1, 0, +-0.5, 0).
      if (cosine) v = {1, 0.5f * around[k][0], 0.5f * around[k][1], 0};
      add_at(*index, 10 + k, v);
    }
    const float region = cosine ? 1.0f - 1.0f / std::sqrt(1.25f) : 1.0f;
    const float far = c.reach * region;
    const float score = cosine ? 1.0f - far : -far;
    EXPECT_EQ(index->ends_outside_region(1, score, c.metric), c.outside)
        << metric_name(c.metric) << (c.near_copy ? ", near copy" : "") << ", " << c.others
        << " neighbours, " << c.reach << " times their distance";
  }
  auto index = make_index(euclidean_config());
  add_at(*index, 1, {0, 0, 0, 0});
  EXPECT_FALSE(index->ends_outside_region(99, -1e6f, DistanceMetric::kEuclidean)) << "unknown id";
}

// The graph search scores views four at a time (a short group with rows
// repeated) and requests their lines by width; each score must have the bits
// the plain scan gives the same node. Widths: a tail the kernels finish one
// value at a time, views requested whole, views requested by their heads.
TEST(HnswSearchTest, ViewScoresEqualTheFlatScan) {
  for (size_t dim : {20, 128, 384}) {
    HnswConfig cfg;
    cfg.flat_threshold = std::nullopt;
    auto index = make_index(cfg);
    constexpr size_t kNodes = 300;
    const std::vector<float> values = testing::gaussian_vectors(kNodes, dim, dim);
    for (size_t i = 0; i < kNodes; ++i)
      add_at(*index, NodeId{i + 1}, {values.begin() + i * dim, values.begin() + (i + 1) * dim});
    const std::vector<float> queries = testing::gaussian_vectors(5, dim, dim + 1);
    for (size_t q = 0; q < 5; ++q) {
      const std::span<const float> query(queries.data() + q * dim, dim);
      std::map<NodeId, uint32_t> plain;
      for (const auto& c : index->flat_search(query, FilterBitset::unfiltered(), kNodes,
                                              DistanceMetric::kCosine)) {
        uint32_t bits;
        std::memcpy(&bits, &c.score, sizeof bits);
        plain[c.id] = bits;
      }
      const auto hits = index->search_nearest(query, std::nullopt, std::nullopt,
                                              FilterBitset::unfiltered(), kNodes, nullptr);
      EXPECT_EQ(hits.size(), kNodes) << "dim " << dim << " query " << q;
      for (const auto& c : hits) {
        uint32_t bits;
        std::memcpy(&bits, &c.score, sizeof bits);
        EXPECT_EQ(bits, plain.at(c.id)) << "dim " << dim << " query " << q << " id "
                                        << uint64_t(c.id);
      }
    }
  }
}

// The flat search keeps only the best top_k while it scans: its list must be
// the head of the whole sorted list, bit for bit, for every top_k, with or
// without a filter, over nodes in every state: live, removed, replaced by
// other values, equal to another node (ties go by id), and re-added after a
// removal.
TEST(HnswSearchTest, FlatTopKIsTheHeadOfTheWholeList) {
  for (size_t dim : {3, 128}) {
    HnswConfig cfg;
    cfg.flat_threshold = std::nullopt;
    auto index = make_index(cfg);
    constexpr size_t kNodes = 200;
    const std::vector<float> values = testing::gaussian_vectors(kNodes, dim, dim + 7);
    auto row = [&](size_t i) {
      return std::vector<float>(values.begin() + i * dim, values.begin() + (i + 1) * dim);
    };
    for (size_t i = 0; i < kNodes; ++i) {
      // Every fifth node shares the values of the one before it.
      add_at(*index, NodeId{i + 1}, row(i % 5 == 4 ? i - 1 : i));
    }
    std::set<NodeId> live;
    for (NodeId id = 1; id <= kNodes; ++id) live.insert(id);
    for (NodeId id = 3; id <= kNodes; id += 17) {
      index->remove(id);
      live.erase(id);
    }
    for (NodeId id = 5; id <= kNodes; id += 23) {
      add_at(*index, id, row(size_t(id) % 7));
      live.insert(id);
    }
    for (NodeId id = 20; id <= kNodes; id += 40) {
      add_at(*index, id, row(size_t(id) - 1));
      live.insert(id);
    }

    const std::vector<float> queries = testing::gaussian_vectors(4, dim, dim + 8);
    const FilterBitset every({0});  // no bit required: every node passes
    for (size_t q = 0; q < 4; ++q) {
      const std::span<const float> query(queries.data() + q * dim, dim);
      const NearestResult all = index->flat_search(query, every, kNodes + 10,
                                                   DistanceMetric::kCosine);
      // The whole list: every live node once, best first.
      const std::vector<NodeId> ids = ids_of(all);
      ASSERT_EQ(std::set<NodeId>(ids.begin(), ids.end()), live) << "dim " << dim;
      ASSERT_EQ(ids.size(), live.size());
      ASSERT_TRUE(std::is_sorted(all.begin(), all.end(), BestFirst{}));
      for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{4}, uint64_t{10}, uint64_t{kNodes + 10}}) {
        const FilterBitset& filter = k % 2 == 0 ? FilterBitset::unfiltered() : every;
        const NearestResult top = index->flat_search(query, filter, k, DistanceMetric::kCosine);
        ASSERT_EQ(top.size(), std::min<size_t>(k, all.size())) << "dim " << dim << " k " << k;
        for (size_t i = 0; i < top.size(); ++i) {
          uint32_t got, want;
          std::memcpy(&got, &top[i].score, sizeof got);
          std::memcpy(&want, &all[i].score, sizeof want);
          EXPECT_EQ(top[i].id, all[i].id) << "dim " << dim << " k " << k << " at " << i;
          EXPECT_EQ(got, want) << "dim " << dim << " k " << k << " at " << i;
        }
      }
    }
  }
}

// The marks carry an epoch that wraps after 65,535 clears: a slot marked
// long ago, in the search whose epoch comes round again, must read as new.
TEST(VisitedSetTest, ClearsAcrossTheEpochWrap) {
  VisitedSet visited;
  EXPECT_TRUE(visited.insert(3));
  for (uint32_t round = 1; round <= 70000; ++round) {
    visited.clear();
    ASSERT_FALSE(visited.contains(3)) << "after " << round << " clears";
    // One mark per search keeps clear() from short-cutting an empty set.
    ASSERT_TRUE(visited.insert(round % 2 == 0 ? 5 : 7)) << "round " << round;
  }
  EXPECT_TRUE(visited.insert(3));
  EXPECT_FALSE(visited.insert(3));
}

// The best k of a stream, kept through heap-top replacement, equal the first
// k of the sorted stream for every k: scores drawn from a few values so that
// ties (decided by id) are common, and streams in rising order so that
// nearly every item replaces the top.
TEST(BoundedBestTest, KeepsWhatSortingKeeps) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 60;
    std::vector<ScoredCandidate> items;
    for (size_t i = 0; i < n; ++i)
      items.push_back({NodeId{i}, static_cast<float>(rng() % 5)});
    if (round % 3 == 0)
      std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return !better(a, b); });
    std::vector<ScoredCandidate> sorted = items;
    std::sort(sorted.begin(), sorted.end(), BestFirst{});
    for (size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, n}) {
      BoundedBest<ScoredCandidate, BestFirst> best(k);
      for (const auto& c : items) best.push(c);
      const std::vector<ScoredCandidate> want(sorted.begin(), sorted.begin() + std::min(k, n));
      ASSERT_EQ(std::move(best).take_sorted(), want) << "round " << round << ", k " << k;
    }
  }
}

// A vector store in memory: 64-byte headers at offsets, vectors anywhere.
class FakeStore final : public DiskNodeReader {
 public:
  explicit FakeStore(size_t size) : bytes_(size, 0) {}
  void put(uint64_t offset, uint64_t data_offset, std::vector<float> v, uint32_t flags = 0) {
    headers_[offset] = DiskNodeHeader{data_offset, uint32_t(v.size()), flags | (1u << 10)};
    std::memcpy(bytes_.data() + data_offset, v.data(), v.size() * 4);
  }
  void raw_header(uint64_t offset, DiskNodeHeader h) { headers_[offset] = h; }
  std::optional<DiskNodeHeader> disk_node_header_at(uint64_t offset) const override {
    auto it = headers_.find(offset);
    if (it == headers_.end()) return std::nullopt;
    return it->second;
  }
  std::span<const uint8_t> bytes() const override { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  std::map<uint64_t, DiskNodeHeader> headers_;
};

TEST(HnswSearchTest, StoreReaderPath) {
  HnswConfig cfg = euclidean_config();
  auto index = make_index(cfg);
  // Records hold decoys (on a circle, so that the graph is a ring and the
  // node the store skips does not cut it); the store holds the values that
  // count.
  for (NodeId id = 1; id <= 5; ++id) {
    const float a = 1.2566371f * static_cast<float>(id);
    add_at(*index, id, {50.0f * std::cos(a), 50.0f * std::sin(a)});
  }
  FakeStore store(4096);
  store.put(1, 1001, {1, 0});                    // misaligned: read in place
  store.put(2, 2000, {2, 0});
  store.put(3, 3000, {0.5f, 0}, DiskNodeHeader::kDeletedFlag);  // deleted in the store
  // 4 has no header: skipped. 5's values lie past the store: its record counts.
  store.raw_header(5, DiskNodeHeader{4090, 2, 1u << 10});
  auto hits = index->search_nearest(std::vector<float>{0, 0}, std::nullopt, std::nullopt,
                                    FilterBitset::unfiltered(), 10, &store);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (ScoredCandidate{1, -1.0f}));
  EXPECT_EQ(hits[1], (ScoredCandidate{2, -2.0f}));
  EXPECT_EQ(hits[2].id, 5u);
  EXPECT_NEAR(hits[2].score, -50.0f, 1e-3f);
}

// A store over a real mapping, so that prefetch requests reach the OS.
class MappedStore final : public DiskNodeReader {
 public:
  explicit MappedStore(std::shared_ptr<MemoryMap> map) : map_(std::move(map)) {}
  std::optional<DiskNodeHeader> disk_node_header_at(uint64_t offset) const override {
    return DiskNodeHeader{offset * 64, 4, 1u << 10};
  }
  std::span<const uint8_t> bytes() const override { return {map_->data(), map_->size()}; }
  const MemoryMap* mapping() const override { return map_.get(); }

 private:
  std::shared_ptr<MemoryMap> map_;
};

TEST(HnswSearchTest, PrefetchingReaderGivesTheSameResults) {
  testing::TempDir dir;
  const std::string path = fs::join(dir.path(), "store.bin");
  std::string bytes(200 * 64, '\0');
  auto index = make_index(euclidean_config());
  for (NodeId id = 1; id <= 200; ++id) {
    const float v[4] = {float(id % 17), float(id % 5), float(id / 10), 1};
    std::memcpy(bytes.data() + id * 64 - 64 + 64 * 0, v, 16);
    std::memmove(bytes.data() + (id - 1) * 64, v, 16);
    ASSERT_TRUE(index->add_at_level(id, FilterBitset(), VectorRepr::f32({v, v + 4}), id - 1, 0).ok());
  }
  ASSERT_TRUE(fs::write_file(path, bytes).ok());
  auto file = File::open_read(path);
  ASSERT_TRUE(file.ok());
  auto map = MemoryMap::map_file(*file, false);
  ASSERT_TRUE(map.ok());
  MappedStore store(std::make_shared<MemoryMap>(std::move(*map)));
  init_global_prefetch_mode(PrefetchMode::kEnabled);
  const std::vector<float> q = {3, 2, 7, 1};
  auto with = index->search_nearest(q, std::nullopt, std::nullopt, FilterBitset::unfiltered(), 5,
                                    &store);
  auto without = index->search_nearest(q, std::nullopt, std::nullopt, FilterBitset::unfiltered(),
                                       5, nullptr);
  EXPECT_EQ(ids_of(with), ids_of(without));
}

TEST(AdaptiveEfTest, Rule) {
  reset_adaptive_ef();
  EXPECT_EQ(adaptive_ef(), 50u);
  record_adaptive_search(false);
  EXPECT_EQ(adaptive_ef(), 75u);
  for (int i = 0; i < 11; ++i) record_adaptive_search(true);  // halves after the 11th
  EXPECT_EQ(adaptive_ef(), 37u);
  for (int i = 0; i < 100; ++i) record_adaptive_search(true);
  EXPECT_EQ(adaptive_ef(), 10u);
  for (int i = 0; i < 30; ++i) record_adaptive_search(false);
  EXPECT_EQ(adaptive_ef(), 2000u);
  reset_adaptive_ef();
}

}  // namespace
}  // namespace zv
