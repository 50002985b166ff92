#include "src/search/dense_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/record/datetime.h"
#include "src/record/node_key.h"
#include "src/search/hit_order.h"
#include "src/search/testing/counting_allocator.h"
#include "src/search/testing/hits.h"
#include "src/search/testing/vector_records.h"
#include "src/storage/filtered_records.h"
#include "src/storage/shred_record.h"
#include "src/vector/kernel_call.h"

namespace zv::search {
namespace {

using search_testing::AllocationScope;
using search_testing::fields;
using search_testing::IndexCall;
using search_testing::keys_of;
using search_testing::vector_record;
using search_testing::VectorFixture;

using Vec = std::vector<float>;

std::vector<SearchHit> run(VectorFixture& f, std::string_view ns, const Vec& q,
                           const FieldMap& filters, uint64_t c,
                           DistanceMetric metric = DistanceMetric::kCosine, uint8_t method = 0) {
  auto r = dense_candidates(f.engine(), ns, q, filters, c, metric, method);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(*r) : std::vector<SearchHit>{};
}

std::vector<float> scores_of(const std::vector<SearchHit>& hits) {
  std::vector<float> out;
  for (const SearchHit& h : hits) out.push_back(h.score);
  return out;
}

Vec random_vec(std::mt19937& rng, size_t d = 4) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  Vec v(d);
  for (float& x : v) x = n(rng);
  return v;
}

// Any bytes, NUL and invalid UTF-8 among them.
std::string hostile_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(rng() % 256);
  return s;
}

void put_random(VectorFixture& f, std::string_view ns, int count, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    f.records.put(vector_record(std::string(ns), "k" + std::to_string(1000 + i), random_vec(rng)));
  }
}

// What the models of the index route read: the index's candidates at the
// fetch the route asks for a page of `c`, and the records they make, all
// read in one batch.
struct ModelReads {
  NearestResult cands;
  std::unordered_map<NodeId, MemoryRecord, NodeIdHash> rows;
};

ModelReads model_reads(VectorFixture& f, const Vec& q, uint64_t c) {
  ModelReads out;
  const uint64_t fetch = std::min<uint64_t>(std::max<uint64_t>(c, std::min<uint64_t>(10 * c, 500)),
                                            f.index->len());
  auto cands = f.index->search_by_method(0, q, FilterBitset::all_ones(), fetch,
                                         DistanceMetric::kCosine);
  EXPECT_TRUE(cands.ok());
  if (!cands.ok()) return out;
  out.cands = std::move(*cands);
  std::vector<NodeId> all;
  for (const auto& cand : out.cands) all.push_back(cand.id);
  auto nodes = f.engine().get_many(all);
  EXPECT_TRUE(nodes.ok());
  if (!nodes.ok()) return out;
  for (const EngineNode& n : *nodes) {
    if (auto rec = MemoryRecord::from_node(n, true)) out.rows.emplace(n.id, std::move(*rec));
  }
  return out;
}

TEST(DenseStage, FetchCountsAndMethods) {
  VectorFixture f;
  put_random(f, "ns", 30, 1);
  const Vec q = {1, 0.5f, -0.25f, 0};
  f.index->set_reported_len(1000000);
  for (auto [c, asked] : std::vector<std::pair<uint64_t, uint64_t>>{{10, 100}, {60, 500}, {600, 600}}) {
    f.index->clear_calls();
    EXPECT_EQ(run(f, "ns", q, {}, c).size(), std::min<uint64_t>(c, 30));
    auto calls = f.index->calls();
    ASSERT_EQ(calls.size(), 1u) << c;
    EXPECT_EQ(calls[0].top_k, asked) << c;
    EXPECT_EQ(calls[0].filter_words, 1u);
  }
  // The fetch never exceeds what the loaded index holds.
  f.index->set_reported_len(std::nullopt);
  for (uint64_t c : {10u, 600u}) {
    f.index->clear_calls();
    run(f, "ns", q, {}, c);
    ASSERT_EQ(f.index->calls().size(), 1u);
    EXPECT_EQ(f.index->calls()[0].top_k, 30u);
  }
  f.index->clear_calls();
  run(f, "ns", q, {}, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(f.index->calls().at(0).top_k, 30u);

  for (uint8_t method = 0; method <= 5; ++method) {
    f.index->clear_calls();
    auto r = dense_candidates(f.engine(), "ns", q, {}, 5, DistanceMetric::kCosine, method);
    ASSERT_TRUE(r.ok()) << int(method) << ": " << r.error().message();
    auto calls = f.index->calls();
    ASSERT_EQ(calls.size(), 1u);
    if (method == 5) {
      EXPECT_EQ(calls[0].kind, IndexCall::kNearestWithMetric);
    } else {
      EXPECT_EQ(calls[0].kind, IndexCall::kByMethod);
      EXPECT_EQ(calls[0].method, method);
    }
  }
  // An IVF search under another metric: the index's refusal, unchanged.
  auto refused = dense_candidates(f.engine(), "ns", q, {}, 5, DistanceMetric::kEuclidean, 1);
  ASSERT_FALSE(refused.ok());
  auto direct = f.index->search_by_method(1, q, FilterBitset::all_ones(), 5, DistanceMetric::kEuclidean);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(refused.error().message(), direct.error().message());
}

TEST(DenseStage, EmptyQueryTakesNoEngine) {
  int taken = 0;
  EngineSource closed = [&]() -> ZolvaResult<std::shared_ptr<StorageEngine>> {
    ++taken;
    return make_unexpected(ZolvaError::not_initialized());
  };
  auto r = dense_candidates(closed, "ns", {}, {}, 10, DistanceMetric::kCosine, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(taken, 0);
  const Vec q = {1.0f};
  EXPECT_FALSE(dense_candidates(closed, "ns", q, {}, 10, DistanceMetric::kCosine, 0).ok());
  EXPECT_EQ(taken, 1);
}

// Three records tagged x among a reported index of 600: an estimate of
// 0.005, the exact route.
struct ExactCase : ::testing::Test {
  VectorFixture f;
  const FieldMap tag = fields("tag", FieldValue::string("x"));
  ExactCase() {
    f.records.put(vector_record("ns", "k1", Vec{1, 0, 0, 0}, tag));
    f.records.put(vector_record("ns", "k2", Vec{0, 0, 0, 0}, tag), /*index_vector=*/false);
    f.records.put(vector_record("ns", "k3", Vec{1, 1}, tag), /*index_vector=*/false);
    f.records.put(vector_record("ns", "k4", Vec{4, 0, 0, 0}, tag));
    f.records.put(vector_record("ns", "k5", std::nullopt, tag));
    f.records.put(vector_record("ns", "k6", Vec{1, 0, 0, 0}, fields("tag", FieldValue::string("y"))));
    f.records.put(vector_record("other", "k7", Vec{1, 0, 0, 0}, tag));
    f.index->set_reported_len(1200);  // 6 tagged records of 1200
    EXPECT_EQ(filter_selectivity(f.engine(), tag), 0.005f);
  }
};

TEST_F(ExactCase, ScoresByMetric) {
  const Vec q = {1, 0, 0, 0};
  auto euclid = run(f, "ns", q, tag, 10, DistanceMetric::kEuclidean);
  EXPECT_EQ(keys_of(euclid), (std::vector<std::string>{"k1", "k2", "k4"}));
  EXPECT_EQ(scores_of(euclid), (std::vector<float>{0.0f, -1.0f, -3.0f}));
  auto cosine = run(f, "ns", q, tag, 10);
  EXPECT_EQ(keys_of(cosine), (std::vector<std::string>{"k1", "k4", "k2"}));
  EXPECT_EQ(scores_of(cosine), (std::vector<float>{1.0f, 1.0f, 0.0f}));
  auto sparse = run(f, "ns", q, tag, 10, DistanceMetric::kSparseDot);
  EXPECT_EQ(keys_of(sparse), (std::vector<std::string>{"k1", "k2", "k4"}));
  EXPECT_EQ(scores_of(sparse), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  // A query norm below 2^-23: every score 0.0, key order.
  auto tiny = run(f, "ns", Vec{1e-8f, 0, 0, 0}, tag, 10);
  EXPECT_EQ(keys_of(tiny), (std::vector<std::string>{"k1", "k2", "k4"}));
  EXPECT_EQ(scores_of(tiny), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(keys_of(run(f, "ns", q, tag, 2)), (std::vector<std::string>{"k1", "k4"}));
  EXPECT_TRUE(f.index->calls().empty());
}

TEST_F(ExactCase, NanScoresSortWithoutFault) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  f.records.put(vector_record("ns", "k0", Vec{nan, 0, 0, 0}, tag), /*index_vector=*/false);
  f.index->set_reported_len(1000);
  for (int round = 0; round < 3; ++round) {
    auto hits = run(f, "ns", Vec{1, 0, 0, 0}, tag, 10);
    EXPECT_EQ(hits.size(), 4u);
    EXPECT_TRUE(f.index->calls().empty());
  }
}

TEST(DenseStage, PostFilterSkipsAndKeepsIndexOrder) {
  VectorFixture f;
  std::mt19937 rng(7);
  const FieldMap red = fields("color", FieldValue::string("red"));
  for (int i = 0; i < 40; ++i) {
    MemoryRecord r = vector_record(i % 4 == 3 ? "b" : "a", "k" + std::to_string(100 + i),
                                   random_vec(rng),
                                   fields("color", FieldValue::string(i % 2 ? "red" : "blue")));
    if (i % 5 == 0) r.expires_at_ms = 5;  // long expired
    f.records.put(std::move(r));
  }
  const Vec q = random_vec(rng);
  ASSERT_GE(filter_selectivity(f.engine(), red), 0.1f);
  auto hits = run(f, "a", q, red, 5);
  // The model: the index's candidates in its order, filtered.
  auto cands = f.index->search_by_method(0, q, FilterBitset::all_ones(), f.index->len(),
                                         DistanceMetric::kCosine);
  ASSERT_TRUE(cands.ok());
  std::vector<std::string> want;
  std::vector<float> want_scores;
  for (const ScoredCandidate& c : *cands) {
    auto node = f.engine().get(c.id);
    ASSERT_TRUE(node.ok() && node->has_value());
    auto rec = MemoryRecord::from_node(**node, true);
    if (!rec || rec->ns != "a" || rec->metadata.at("color") != FieldValue::string("red")) continue;
    if (want.size() < 5) {
      want.push_back(rec->key);
      want_scores.push_back(c.score);
    }
  }
  EXPECT_EQ(keys_of(hits), want);
  EXPECT_EQ(scores_of(hits), want_scores);
}

TEST(DenseStage, AllCandidatesDroppedGivesExactRoute) {
  VectorFixture f;
  put_random(f, "a", 20, 3);
  f.records.put(vector_record("z", "z1", Vec{0, 1, 0, 0}), /*index_vector=*/false);
  f.records.put(vector_record("z", "z2", Vec{1, 0, 0, 0}), /*index_vector=*/false);
  auto hits = run(f, "z", Vec{1, 0, 0, 0}, {}, 10);
  EXPECT_EQ(keys_of(hits), (std::vector<std::string>{"z2", "z1"}));
  EXPECT_EQ(f.index->calls().size(), 1u);
}

// A namespace holding few of a large index's vectors: the fetch of 10 x c
// reaches only one of them, and the page would be short.
TEST(DenseStage, ShortPostFilteredPageTakesExactRoute) {
  VectorFixture f;
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    Vec v = random_vec(rng);
    v[0] = std::abs(v[0]) + 3.0f;  // near the query
    f.records.put(vector_record("big", "b" + std::to_string(1000 + i), v));
  }
  f.records.put(vector_record("small", "s0", Vec{5, 0.1f, 0, 0}));
  for (int i = 1; i <= 4; ++i) {
    f.records.put(vector_record("small", "s" + std::to_string(i), Vec{-1, float(i), 0, 0}));
  }
  auto hits = run(f, "small", Vec{1, 0, 0, 0}, {}, 10);
  EXPECT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits.front().record.key, "s0");
  // A page the walk fills is the index's.
  auto full = run(f, "big", Vec{1, 0, 0, 0}, {}, 10);
  EXPECT_EQ(full.size(), 10u);
}

// Five tagged records of a reported 100: an estimate of 0.05, the pre-filter.
struct PrefilterCase : ::testing::Test {
  VectorFixture f;
  const FieldMap tag = fields("tag", FieldValue::string("x"));
  std::vector<NodeId> ids;
  PrefilterCase() {
    for (int i = 0; i < 5; ++i) {
      ids.push_back(f.records.put(
          vector_record("ns", "k" + std::to_string(i), Vec{1, float(i), 0, 0}, tag)));
    }
    f.records.put(vector_record("ns", "k9", Vec{1, 0, 0, 0}, fields("tag", FieldValue::string("y"))));
    f.index->set_reported_len(100);
    EXPECT_EQ(filter_selectivity(f.engine(), tag), 0.05f);
  }
  void put_shred(NodeId id, const FieldMap& m) {
    ASSERT_TRUE(shred_record::put(id, m, *f.engine().backend).ok());
  }
};

TEST_F(PrefilterCase, PassingIdsGiveExactRoute) {
  const Vec q = {1, 0.5f, 0, 0};
  auto hits = run(f, "ns", q, tag, 3);
  auto exact = exact_dense_candidates(f.engine(), "ns", q, tag, 3, DistanceMetric::kCosine);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(keys_of(hits), keys_of(*exact));
  EXPECT_EQ(scores_of(hits), scores_of(*exact));
  EXPECT_EQ(hits.size(), 3u);
  EXPECT_TRUE(f.index->calls().empty());
}

TEST_F(PrefilterCase, ShredRecordsDecide) {
  // Every shred record now says y: no id passes, nothing is returned
  // (although the records themselves match), and the index is not asked.
  for (NodeId id : ids) put_shred(id, fields("tag", FieldValue::string("y")));
  EXPECT_TRUE(run(f, "ns", Vec{1, 0, 0, 0}, tag, 3).empty());
  EXPECT_TRUE(f.index->calls().empty());
  // One record without a shred record: the filtered list decides for all.
  ASSERT_TRUE(shred_record::del(ids[2], *f.engine().backend).ok());
  EXPECT_EQ(run(f, "ns", Vec{1, 0, 0, 0}, tag, 3).size(), 3u);
  EXPECT_TRUE(f.index->calls().empty());
  // A namespace without ids.
  EXPECT_TRUE(run(f, "empty", Vec{1, 0, 0, 0}, tag, 3).empty());
}

TEST(DenseStage, DateFilterFindsItsRecordInEveryBand) {
  VectorFixture f;
  const FieldValue when = FieldValue::date_time(*DateTime::from_unix(1700000000, 0));
  put_random(f, "ns", 10, 5);
  f.records.put(vector_record("ns", "dated", Vec{-1, -1, -1, -1}, fields("when", when)));
  for (uint64_t len : {200u, 20u, 5u}) {  // estimates 0.005, 0.05, 0.2
    f.index->set_reported_len(len);
    auto hits = run(f, "ns", Vec{1, 1, 1, 1}, fields("when", when), 5);
    EXPECT_EQ(keys_of(hits), std::vector<std::string>{"dated"}) << len;
  }
}

TEST(DenseStage, PrefilterMemoryStaysSmall) {
  VectorFixture f;
  const FieldMap tag = fields("tag", FieldValue::string("x"));
  std::mt19937 rng(9);
  for (int i = 0; i < 1000; ++i) {
    f.records.put(vector_record("ns", "k" + std::to_string(10000 + i), random_vec(rng), tag));
  }
  f.index->set_reported_len(20000);
  ASSERT_EQ(filter_selectivity(f.engine(), tag), 0.05f);
  AllocationScope scope;
  auto r = dense_candidates(f.engine(), "ns", random_vec(rng), tag, 10, DistanceMetric::kCosine, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 10u);
  EXPECT_LT(scope.peak(), 4u << 20);
}

// Batched reads in the index's order give the hits of reading every
// candidate at once, over records some of which are expired, deleted or of
// another namespace.
TEST(DenseStage, BatchedReadsMatchReadingAll) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    VectorFixture f;
    std::mt19937 rng(seed);
    std::vector<NodeId> ids;
    for (int i = 0; i < 120; ++i) {
      MemoryRecord r = vector_record(rng() % 3 ? "a" : "b", "k" + std::to_string(1000 + i),
                                     random_vec(rng));
      if (rng() % 5 == 0) r.expires_at_ms = 5;
      ids.push_back(f.records.put(std::move(r)));
    }
    for (int i = 0; i < 10; ++i) f.records.delete_node(ids[rng() % ids.size()]);
    for (uint64_t c : {1u, 3u, 10u, 25u}) {
      const Vec q = random_vec(rng);
      auto hits = run(f, "a", q, {}, c);
      // The model: every candidate read in one batch, walked in order.
      const auto [cands, rows] = model_reads(f, q, c);
      std::vector<std::string> want;
      for (const auto& cand : cands) {
        if (want.size() >= c) break;
        auto it = rows.find(cand.id);
        if (it != rows.end() && it->second.ns == "a") want.push_back(it->second.key);
      }
      if (want.size() == c || want.empty()) {
        EXPECT_EQ(keys_of(hits), want) << seed << " c=" << c;
      } else {
        EXPECT_GE(hits.size(), want.size());
      }
    }
  }
}

// The exact route reads its candidates as stored bytes and builds records
// only for the page; a model builds every filtered record, scores it and
// sorts all by the hit order. Over records of several namespaces, some
// expired, deleted, cached whole or read from storage, without a vector or
// with one of another length, with repeated vectors (equal scores, ordered
// by key) and hostile payload and metadata bytes, both give the same hits
// with the same scores, in every band of the filter's selectivity.
TEST(DenseStage, ExactRouteMatchesModelOverMixedRecords) {
  for (uint32_t seed = 21; seed <= 24; ++seed) {
    VectorFixture f;
    std::mt19937 rng(seed);
    auto hostile = [&](size_t n) { return hostile_bytes(rng, n); };
    const Vec shared = random_vec(rng, 8);
    std::vector<NodeId> ids;
    for (int i = 0; i < 300; ++i) {
      std::optional<Vec> v = random_vec(rng, 8);
      if (rng() % 9 == 0) v = shared;
      if (rng() % 17 == 0) v = random_vec(rng, 4);
      if (rng() % 19 == 0) v.reset();
      MemoryRecord r = vector_record("n" + std::to_string(rng() % 3), "k" + std::to_string(rng() % 1000),
                                     v, fields("tag", FieldValue::string(rng() % 2 ? "x" : "y")));
      r.payload = hostile(1 + rng() % 64);
      r.metadata.emplace("h", FieldValue::string(hostile(rng() % 16)));
      if (rng() % 6 == 0) r.expires_at_ms = 5;
      const bool indexed = r.vector && r.vector->size() == 8 && rng() % 4 != 0;
      ids.push_back(f.records.put(std::move(r), indexed));
    }
    // Ties across the exact route's read batches: more equal vectors than
    // its first batch reads.
    for (int i = 0; i < 150; ++i) {
      ids.push_back(f.records.put(vector_record("t", "t" + std::to_string(rng() % 1000), shared,
                                                fields("tag", FieldValue::string("x")))));
    }
    for (int i = 0; i < 30; ++i) f.records.delete_node(ids[rng() % ids.size()]);
    for (int i = 0; i < 60; ++i) f.engine().node_cache.remove(ids[rng() % ids.size()]);
    const FieldMap tag = fields("tag", FieldValue::string("x"));
    for (uint64_t len : {100000u, 6000u, 300u}) {
      f.index->set_reported_len(len);  // the exact, pre-filter and index bands
      for (uint64_t c : {1u, 7u, 40u, 500u}) {
        const std::string ns = rng() % 4 == 0 ? "t" : "n" + std::to_string(rng() % 3);
        const Vec q = rng() % 5 == 0 ? shared : random_vec(rng, 8);
        auto listed = list_filtered_records(f.engine(), ns, tag);
        ASSERT_TRUE(listed.ok());
        std::vector<SearchHit> want;
        for (const MemoryRecord& r : *listed) {
          if (!r.vector || r.vector->size() != q.size()) continue;
          const auto [dot, norm2] = kern::dot_norm(q, *r.vector);
          const float qn = std::sqrt(kern::dot_norm(q, q).second);
          want.push_back(SearchHit{r, std::nullopt, dot / (std::sqrt(norm2) * qn)});
        }
        const std::string where = "seed " + std::to_string(seed) + " c " + std::to_string(c);
        auto exact = exact_dense_candidates(f.engine(), ns, q, tag, c, DistanceMetric::kCosine);
        ASSERT_TRUE(exact.ok()) << exact.error().message();
        std::stable_sort(want.begin(), want.end(), [](const SearchHit& a, const SearchHit& b) {
          if (a.score != b.score) return a.score > b.score;
          if (a.record.key != b.record.key) return a.record.key < b.record.key;
          return a.record.node_id < b.record.node_id;
        });
        if (want.size() > c) want.resize(c);
        ASSERT_EQ(exact->size(), want.size()) << where;
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_TRUE((*exact)[i].record == want[i].record) << where << " at " << i;
          EXPECT_EQ((*exact)[i].score, want[i].score) << where << " at " << i;
        }
        if (len != 300u) {
          EXPECT_EQ(keys_of(run(f, ns, q, tag, c)), keys_of(*exact)) << where << " len " << len;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zv::search

namespace zv::search {
namespace {

// The index route's rank-order reads in growing batches against a plain
// model over whole records: every candidate the index returns read in one
// batch, walked in the index's order, the first `c` live, unexpired records
// of the namespace kept with the index's scores. Records spread over eight
// namespaces (the searched one holds about an eighth, so the reads take
// several batches), some expired, deleted or quarantined (a stage keeps
// those: the driver decides on them), some overwritten with a new vector,
// payload or expiry after all were stored, with hostile payload and metadata
// bytes. They are stored in two orders: namespaces interleaved, so that each
// namespace's records lie among the others' in the graph, and one namespace
// after another. A page the fetch left short is answered by the exact route.
void check_rank_order_reads(uint32_t seed, bool grouped) {
  VectorFixture f;
  std::mt19937 rng(seed);
  auto hostile = [&](size_t n) { return hostile_bytes(rng, n); };
  std::vector<MemoryRecord> made;
  for (int i = 0; i < 400; ++i) {
    MemoryRecord r = vector_record("n" + std::to_string(rng() % 8), "k" + std::to_string(i),
                                   random_vec(rng, 8));
    r.payload = hostile(1 + rng() % 64);
    r.metadata.emplace("f", FieldValue::string(hostile(rng() % 16)));
    if (rng() % 6 == 0) r.expires_at_ms = 5;
    if (rng() % 7 == 0) {
      r.quarantined_at_ms = 7;
      r.quarantine_reason = hostile(8);
    }
    made.push_back(std::move(r));
  }
  if (grouped) {
    std::stable_sort(made.begin(), made.end(),
                     [](const MemoryRecord& a, const MemoryRecord& b) { return a.ns < b.ns; });
  }
  std::vector<NodeId> ids;
  for (const MemoryRecord& r : made) ids.push_back(f.records.put(r));
  // Overwrites of stored records: the index moves the vector, the node
  // takes the new bytes, and a record may expire or come back.
  for (int i = 0; i < 60; ++i) {
    MemoryRecord r = made[rng() % made.size()];
    r.node_id = 0;
    switch (rng() % 3) {
      case 0: r.vector = random_vec(rng, 8); break;
      case 1: r.payload = hostile(1 + rng() % 64); break;
      default: r.expires_at_ms = r.expires_at_ms ? std::nullopt : std::optional<uint64_t>(5);
    }
    f.records.put(std::move(r));
  }
  for (int i = 0; i < 40; ++i) f.records.delete_node(ids[rng() % ids.size()]);
  for (uint64_t c : {1u, 5u, 10u, 30u}) {
    const Vec q = random_vec(rng, 8);
    const std::string ns = "n" + std::to_string(rng() % 8);
    const std::vector<SearchHit> hits = run(f, ns, q, {}, c);
    const auto [cands, rows] = model_reads(f, q, c);
    std::vector<SearchHit> want;
    for (const auto& cand : cands) {
      if (want.size() >= c) break;
      auto it = rows.find(cand.id);
      if (it != rows.end() && it->second.ns == ns) {
        want.push_back(SearchHit{it->second, std::nullopt, cand.score});
      }
    }
    auto same = [](const std::vector<SearchHit>& a, const std::vector<SearchHit>& b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].record == b[i].record) || a[i].score != b[i].score) return false;
      }
      return true;
    };
    const std::string where = "seed " + std::to_string(seed) + " c " + std::to_string(c) +
                              (grouped ? " grouped" : " interleaved");
    if (want.size() == c) {
      EXPECT_TRUE(same(hits, want)) << where;
    } else {
      auto exact = exact_dense_candidates(f.engine(), ns, q, {}, c, DistanceMetric::kCosine);
      ASSERT_TRUE(exact.ok());
      EXPECT_TRUE(same(hits, *exact) || (!want.empty() && same(hits, want))) << where;
    }
  }
}

TEST(DenseStage, RankOrderReadsMatchModelOverMixedRecords) {
  for (uint32_t seed = 11; seed <= 16; ++seed) {
    for (const bool grouped : {false, true}) check_rank_order_reads(seed, grouped);
  }
}

// The exact route over the scalar index's candidates, asked again and
// again while every kind of write changes the records between searches:
// the pages must stay those of a brute-force scan of the filtered records,
// with the same score bits, whatever the engine kept from earlier searches.
// The filtered records' cosine top `c`, by (score, key, id).
std::vector<SearchHit> filtered_brute_force(StorageEngine& engine, const std::string& ns, const Vec& q,
                                   const FieldMap& filters, uint64_t c) {
  auto listed = list_filtered_records(engine, ns, filters);
  EXPECT_TRUE(listed.ok());
  std::vector<SearchHit> want;
  if (!listed.ok()) return want;
  const float qn = std::sqrt(kern::dot_norm(q, q).second);
  for (const MemoryRecord& r : *listed) {
    if (!r.vector || r.vector->size() != q.size()) continue;
    const auto [dot, norm2] = kern::dot_norm(q, *r.vector);
    want.push_back(SearchHit{r, std::nullopt, dot / (std::sqrt(norm2) * qn)});
  }
  std::stable_sort(want.begin(), want.end(), [](const SearchHit& a, const SearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.record.key != b.record.key) return a.record.key < b.record.key;
    return a.record.node_id < b.record.node_id;
  });
  if (want.size() > c) want.resize(c);
  return want;
}

// The exact route's page against filtered_brute_force: the same records
// in the same order, with the same score bits.
void expect_brute_force_page(StorageEngine& engine, const std::string& ns, const Vec& q,
                             const FieldMap& filters, uint64_t c, const std::string& where) {
  const std::vector<SearchHit> want = filtered_brute_force(engine, ns, q, filters, c);
  auto got = exact_dense_candidates(engine, ns, q, filters, c, DistanceMetric::kCosine);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE((*got)[i].record == want[i].record) << where << " at " << i;
    EXPECT_EQ((*got)[i].score, want[i].score) << where << " at " << i;
  }
}

// At 64 values a scan may leave most vectors partly unread: a third of the
// records lie close to the shared vector the queries often are, some of
// those in another namespace whose records the scalar index lists too (they
// score best, then fail the check, so that the page's last scores lower
// than the best scores the scan saw), and exact copies of it tie.
TEST(DenseStageHeld, RepeatedFiltersMatchBruteForceOverEveryWrite) {
  constexpr int kKeys = 240;
  constexpr int kTopics = 4;
  for (const auto& [dim, desc] : {std::pair{size_t{8}, false}, std::pair{size_t{8}, true},
                                   std::pair{size_t{64}, false}, std::pair{size_t{64}, true}}) {
    // Plain copies: lambdas below use them, and not every compiler lets a
    // lambda capture a structured binding.
    const size_t kDim = dim;
    const bool descending = desc;
    VectorFixture f;
    std::mt19937 rng(uint32_t(kDim) + (descending ? 77 : 76));
    const Vec shared = random_vec(rng, kDim);
    auto near_shared = [&] {
      Vec v = shared;
      for (float& x : v) x += 0.05f * random_vec(rng, 1)[0];
      return v;
    };
    const std::string odd_topic = std::string("t\0\xff", 3) + hostile_bytes(rng, 5);
    auto topic_of = [&](int t) { return t == kTopics - 1 ? odd_topic : "t" + std::to_string(t); };
    auto record = [&](int key, int topic) {
      std::optional<Vec> v = rng() % 6 == 0 ? shared : random_vec(rng, kDim);
      if (rng() % 3 == 0) v = near_shared();
      if (rng() % 15 == 0) v = random_vec(rng, 4);
      if (rng() % 15 == 0) v.reset();
      MemoryRecord r = vector_record("n", "k" + std::to_string(key), v,
                                     fields("topic", FieldValue::string(topic_of(topic))));
      r.payload = hostile_bytes(rng, 1 + rng() % 40);
      return r;
    };
    // The fixture writes nodes around the scalar index: every id written
    // under a topic is listed under it (and stays listed, as a wider list
    // may), so that the lists grow with repeats and with ids that moved.
    auto put = [&](MemoryRecord r, bool index_vector = true) {
      const FieldValue topic = r.metadata.at("topic");
      f.engine().scalar_index->insert("topic", topic, f.records.put(std::move(r), index_vector));
    };
    for (int i = 0; i < kKeys; ++i) {
      const int key = descending ? kKeys - 1 - i : i;
      put(record(key, int(rng() % kTopics)));
      if (i % 3 == 0) {
        MemoryRecord other = record(key, int(rng() % kTopics));
        other.ns = "o";
        other.vector = near_shared();
        put(std::move(other));
      }
    }
    // The writes between searches, each kind in turn.
    auto write = [&](int step) {
      const int key = int(rng() % (kKeys + 20));
      const std::string k = "k" + std::to_string(key);
      switch (step % 8) {
        case 0: put(record(key, int(rng() % kTopics))); break;  // new, or moved
        case 1: {  // the same topic and fields, other values
          MemoryRecord r = record(key, key % kTopics);
          r.vector = random_vec(rng, kDim);
          put(std::move(r));
          break;
        }
        case 2: f.records.remove("n", k); break;
        case 3: {  // expired
          MemoryRecord r = record(key, key % kTopics);
          r.expires_at_ms = 5;
          put(std::move(r));
          break;
        }
        case 4: {  // a new record kept out of the index, with the queries' favourite values
          MemoryRecord r = record(kKeys + 20 + step, step % kTopics);
          r.vector = shared;
          put(std::move(r), /*index_vector=*/false);
          break;
        }
        case 5:
          if (auto id = f.records.id_of("n", k)) f.engine().node_cache.remove(*id);
          break;
        case 6:
          if (auto id = f.records.id_of("n", k)) f.records.delete_node(*id);
          break;
        case 7: {  // the stored node alone moved to another namespace
          if (f.records.id_of("n", k)) {
            MemoryRecord r = record(key, key % kTopics);
            r.ns = "other";
            r.node_id = *f.records.id_of("n", k);
            f.records.overwrite_node(r);
            f.engine().scalar_index->insert("topic", r.metadata.at("topic"), r.node_id);
          }
          break;
        }
      }
    };
    size_t held_searches = 0;
    for (int step = 0; step < 64; ++step) {
      if (step > 0) write(step);
      for (int ask = 0; ask < 3; ++ask) {  // the same filter again: the kept candidates
        const FieldMap filters = fields("topic", FieldValue::string(topic_of(step % kTopics)));
        const Vec q = ask == 1 ? shared : ask == 0 && kDim > 8 ? near_shared() : random_vec(rng, kDim);
        const uint64_t c = ask == 2 ? 40 : 5;
        const std::string where = std::string(descending ? "descending" : "ascending") + " dim " +
                                  std::to_string(kDim) + " step " +
                                  std::to_string(step) + " ask " + std::to_string(ask);
        const auto held = held_filter_candidates(f.engine(), "n", filters);
        if (held && !held->listed.empty()) ++held_searches;
        expect_brute_force_page(f.engine(), "n", q, filters, c, where);
      }
    }
    EXPECT_GT(held_searches, 100u);
  }
}

// The scan's best scores but one belong to records of another namespace
// (listed by the scalar index, refused when read): the bar that let it
// leave most vectors partly unread was above the page's last, so the
// records it skipped must be scored after all, and the page is the
// brute-force one.
TEST(DenseStageHeld, SkippedVectorsReturnWhenTheBestFailTheirCheck) {
  constexpr size_t kDim = 64;
  for (const bool others_first : {true, false}) {
    VectorFixture f;
    std::mt19937 rng(others_first ? 91 : 92);
    const Vec q = random_vec(rng, kDim);
    const FieldMap topic = fields("topic", FieldValue::string("t"));
    auto put = [&](const std::string& ns, const std::string& key, const Vec& v) {
      f.engine().scalar_index->insert("topic", FieldValue::string("t"),
                                      f.records.put(vector_record(ns, key, v, topic)));
    };
    // Nearly the query, short of the one exact copy of it in "n".
    auto others = [&] {
      for (int i = 0; i < 40; ++i) {
        Vec v = q;
        for (float& x : v) x += 0.01f * random_vec(rng, 1)[0];
        put("o", "o" + std::to_string(i), v);
      }
    };
    put("n", "copy", q);
    if (others_first) others();
    for (int i = 0; i < 200; ++i) {
      Vec v = random_vec(rng, kDim);
      if (i % 40 == 7) {  // a few leaning towards the query: the page
        for (size_t d = 0; d < kDim; ++d) v[d] = 0.4f * v[d] + q[d];
      }
      put("n", "n" + std::to_string(i), v);
    }
    if (!others_first) others();
    for (const uint64_t c : {1u, 3u, 8u}) {
      EXPECT_EQ(filtered_brute_force(f.engine(), "n", q, topic, c).size(), c);
      expect_brute_force_page(f.engine(), "n", q, topic, c, "count " + std::to_string(c));
    }
  }
}

}  // namespace
}  // namespace zv::search
