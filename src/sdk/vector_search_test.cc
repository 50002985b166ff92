// The handle's direct vector queries: refusals, distances on every metric and
// route, and what similar_to_key keeps and scores.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "src/index/hnsw_index.h"
#include "src/record/node_key.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/query_vector_check.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/storage/testing/fault_index.h"

namespace zv {
namespace {

using sdk_testing::DbFixture;
using sdk_testing::make_input;
using sdk_testing::make_record;
using sdk_testing::put_indexed;

constexpr size_t kDim = 8;

// Normally distributed components scaled to length 1. Between two such vectors the dot product is
// the cosine similarity, which the tests rely on for their expected values.
std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(kDim);
  float n = 0;
  for (float& x : v) x = g(rng), n += x * x;
  for (float& x : v) x /= std::sqrt(n);
  return v;
}

// Sums in double, so the expected value carries less rounding error than the index's float result.
double dot(const std::vector<float>& a, std::span<const float> b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

double euclid(const std::vector<float>& a, std::span<const float> b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return std::sqrt(s);
}

// A copy of the index over the same nodes with another metric and route.
std::shared_ptr<VectorIndexPort> reindexed(const VectorIndexPort& from, DistanceMetric metric,
                                           bool flat) {
  HnswConfig cfg;
  cfg.metric = metric;
  // The threshold of 1,000,000 lies far above the few dozen vectors stored here, so the copy takes
  // the flat route; without a threshold it searches the graph.
  cfg.flat_threshold = flat ? std::optional<uint64_t>(1'000'000) : std::nullopt;
  auto index = std::make_shared<HnswIndex>(cfg, IndexBacking::in_memory());
  for (NodeId id : from.node_ids()) {
    auto entry = from.vector_and_offset(id);
    // Ids without a stored vector are skipped and the result of the add is dropped, so a test that
    // needs a full copy has to check the number of hits. The second half of the entry is handed
    // over as the source index gave it.
    if (entry) (void)index->add(id, FilterBitset(), std::move(entry->second), entry->first);
  }
  return index;
}

class VectorSearchTest : public DbFixture {
 protected:
  // Stores `n` records of namespace "ns" with random unit vectors.
  void put_vectors(const EmbeddedDb& db, int n, uint32_t seed = 7) {
    // A fixed seed gives the same vectors on each run.
    std::mt19937 rng(seed);
    for (int i = 0; i < n; ++i) {
      MemoryInput in = make_input("ns", "k" + std::to_string(i));
      in.vector = unit_vector(rng);
      auto r = db.put(in);
      // A failed assertion ends this helper but not the calling test, which goes on with fewer
      // vectors.
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The vector is kept under the id that put returned, so a test can compute the expected
      // distance of a hit from its id. The input was not moved into put, so its vector is still
      // there.
      vectors[r->node_id] = *in.vector;
    }
  }
  std::map<NodeId, std::vector<float>> vectors;
};

TEST_F(VectorSearchTest, EmptyQueryOrTopKZeroIsEmptyEvenClosed) {
  EmbeddedDb db = open_ok();
  put_vectors(db, 5);
  const std::vector<float> q(kDim, 0.5f);
  // The first round runs on an open handle and closes it at its end; the second repeats the calls
  // on the closed handle. Both must succeed, because these arguments return before the engine is
  // looked up. The second close must succeed as well.
  for (int round = 0; round < 2; ++round) {
    auto a = db.search_vector({}, 10);
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->empty());
    auto b = db.search_vector(q, 0);
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->empty());
    ASSERT_TRUE(db.close().ok());
  }
  // With a usable query and a nonzero top_k the call does reach the engine lookup, and so reports
  // the closed handle.
  auto c = db.search_vector(q, 3);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ZolvaErrorKind::kNotInitialized);
}

// A query that would score every hit NaN is refused under both metrics with
// the search pipeline's own Validation error, before the zero-norm test.
TEST_F(VectorSearchTest, NonFiniteQueriesAreRefusedAsSearchRefusesThem) {
  EmbeddedDb db = open_ok();
  put_vectors(db, 6);
  std::shared_ptr<StorageEngine> engine = engine_of(db);
  std::vector<float> inf(kDim, 0.0f);
  inf[0] = std::numeric_limits<float>::infinity();
  std::vector<float> nan(kDim, 0.0f);
  nan[1] = std::numeric_limits<float>::quiet_NaN();
  // Every component finite, but the f32 squared norm overflows.
  const std::vector<float> huge(kDim, 3e38f);
  // Kept so that both passes copy from the index the puts filled and not from the previous pass's
  // copy.
  const auto original = engine->vector_index();
  for (DistanceMetric metric : {DistanceMetric::kCosine, DistanceMetric::kEuclidean}) {
    engine->swap_vector_index(reindexed(*original, metric, false));
    // The as_const calls give the three pointers one type; a braced list mixing const and
    // non-const pointers would not compile in this loop.
    for (const std::vector<float>* q : {&std::as_const(inf), &std::as_const(nan), &huge}) {
      auto r = db.search_vector(*q, 3);
      ASSERT_FALSE(r.ok());
      // This kind differs from the InvalidInput of a zero-norm query, so it shows which of the two
      // checks refused.
      EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kValidation);
      EXPECT_NE(r.error().message().find("query_vector"), std::string::npos) << r.error().message();
    }
  }
}

TEST_F(VectorSearchTest, ZeroNormRefusalUnderCosineOnly) {
  EmbeddedDb db = open_ok();
  put_vectors(db, 6);
  std::shared_ptr<StorageEngine> engine = engine_of(db);
  std::vector<float> at_epsilon(kDim, 0.0f);
  // With a single nonzero component, the vector's norm is that component, which puts the query
  // right on the limit.
  at_epsilon[0] = kMinCosineQueryNorm;
  std::vector<float> below = at_epsilon;
  // The next float towards zero, the largest norm that must still be refused. Together the two
  // vectors show that the limit itself is accepted.
  below[0] = std::nextafter(kMinCosineQueryNorm, 0.0f);
  const std::vector<float> zero(kDim, 0.0f);
  struct Case {
    const char* name;
    DistanceMetric metric;
    const std::vector<float>* query;
    bool refused;
  };
  // The zero vector appears under both metrics: it has no direction for cosine to compare, but its
  // Euclidean distance to a stored vector is well defined.
  const Case cases[] = {
      {"cosine zero", DistanceMetric::kCosine, &zero, true},
      {"cosine just below epsilon", DistanceMetric::kCosine, &below, true},
      {"cosine norm exactly epsilon", DistanceMetric::kCosine, &at_epsilon, false},
      {"euclidean zero", DistanceMetric::kEuclidean, &zero, false},
  };
  const auto original = engine->vector_index();
  for (const Case& c : cases) {
    engine->swap_vector_index(reindexed(*original, c.metric, false));
    auto r = db.search_vector(*c.query, 3);
    // The shared check is called directly too, so it and the handle must agree on each case.
    EXPECT_EQ(check_query_vector(*c.query, c.metric).ok(), !c.refused) << c.name;
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kInvalidInput) << c.name;
      EXPECT_EQ(r.error().message(),
                "Invalid input: zero-norm cosine query vector is undefined; use a non-zero vector "
                "or the euclidean distance metric (AUDREP-55, ERR-028)")
          << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      if (c.metric == DistanceMetric::kEuclidean) {
        // Six vectors are stored and three are asked for, so an accepted Euclidean query has to
        // fill the answer.
        EXPECT_EQ(r->size(), 3u) << c.name;
      }
    }
  }
}

TEST_F(VectorSearchTest, DistancesAreTrueDistancesInTheIndexOrder) {
  EmbeddedDb db = open_ok();
  put_vectors(db, 60);
  std::shared_ptr<StorageEngine> engine = engine_of(db);
  const auto original = engine->vector_index();
  std::mt19937 rng(99);
  struct Case {
    const char* name;
    DistanceMetric metric;
    bool flat;
  };
  // Graph and flat routes are both covered because the index may score Euclidean hits by a negated
  // distance or a negated squared one, and the handle has to undo whichever was used.
  const Case cases[] = {{"cosine graph", DistanceMetric::kCosine, false},
                        {"cosine flat", DistanceMetric::kCosine, true},
                        {"euclidean graph", DistanceMetric::kEuclidean, false},
                        {"euclidean flat", DistanceMetric::kEuclidean, true}};
  for (const Case& c : cases) {
    const auto index = reindexed(*original, c.metric, c.flat);
    // The test keeps its own pointer to the installed index, so the handle's search and the direct
    // search below run on the same object.
    engine->swap_vector_index(index);
    for (int q = 0; q < 5; ++q) {
      const std::vector<float> query = unit_vector(rng);
      auto got = db.search_vector(query, 10);
      ASSERT_TRUE(got.ok()) << c.name;
      // The direct search is the reference for ids and order: turning scores into distances must
      // not reorder or drop hits.
      const NearestResult direct = index->search_nearest(
          query, std::nullopt, std::nullopt, FilterBitset::unfiltered(), 10,
          &engine->segments[0]->file);
      ASSERT_EQ(got->size(), direct.size()) << c.name;
      // Sixty vectors are stored, so ten must be found; this also catches a copied index that came
      // out too small.
      ASSERT_EQ(got->size(), 10u) << c.name;
      for (size_t i = 0; i < got->size(); ++i) {
        const auto [id, distance] = (*got)[i];
        EXPECT_EQ(id, direct[i].id) << c.name << " rank " << i;
        const std::vector<float>& stored = vectors.at(id);
        // For unit vectors with a dot product of 0.25, the cosine distance is 1 - 0.25 = 0.75 and
        // the Euclidean one is sqrt(2 - 0.5), about 1.225. A squared distance returned by mistake
        // would be 1.5 and fail.
        const double want = c.metric == DistanceMetric::kCosine ? 1.0 - dot(stored, query)
                                                                : euclid(stored, query);
        EXPECT_NEAR(distance, want, 1e-5) << c.name << " rank " << i;
        if (i > 0) {
          // Equal neighbours are allowed, since ties may occur.
          EXPECT_LE((*got)[i - 1].second, distance) << c.name << " rank " << i;
        }
      }
    }
  }
}

TEST_F(VectorSearchTest, PassesTheUnfilteredMaskSegmentZeroAndNoQuantisedQuery) {
  EmbeddedDb db = open_ok();
  put_vectors(db, 4);
  std::shared_ptr<StorageEngine> engine = engine_of(db);
  // Wraps the real index, so the search still returns hits while the arguments it was given are
  // recorded.
  auto fault = std::make_shared<testing::FaultIndex>(engine->vector_index());
  engine->swap_vector_index(fault);
  auto r = db.search_vector(vectors.begin()->second, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(fault->last_mask_words.load(), 1u);
  // A single mask word with its 64 bits set is what the unfiltered mask looks like to the index.
  EXPECT_EQ(fault->last_mask_word0.load(), ~uint64_t{0});
  EXPECT_FALSE(fault->last_quantised.load());
  // The handle passes the file of segment zero, so the index must have been given a reader.
  EXPECT_TRUE(fault->last_reader.load());
}

TEST_F(VectorSearchTest, SimilarToKeyRefusalsInOrder) {
  EmbeddedDb db = open_ok();
  ASSERT_TRUE(db.put(make_input("ns", "plain")).ok());
  // Both names are invalid here, and the namespace's message must win because it is validated
  // first.
  auto bad_both = db.similar_to_key("", "", 3);
  ASSERT_FALSE(bad_both.ok());
  EXPECT_EQ(bad_both.error().message(), validate_namespace("").error().message());
  auto bad_key = db.similar_to_key("ns", "", 3);
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().message(), validate_key("").error().message());
  // The names are valid now, so the call gets as far as the record lookup, which finds nothing.
  auto missing = db.similar_to_key("ns", "k", 3);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ZolvaErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message(), "memory record not found: ns/k");
  // This record exists but was stored without a vector, the last refusal before the index is
  // searched.
  auto no_vector = db.similar_to_key("ns", "plain", 3);
  ASSERT_FALSE(no_vector.ok());
  EXPECT_EQ(no_vector.error().kind(), ZolvaErrorKind::kNoVectorForKey);
  EXPECT_EQ(no_vector.error().message(), "No vector stored for key: ns/plain");
}

TEST_F(VectorSearchTest, SimilarToKeyKeepsLiveNeighboursOfTheNamespace) {
  EmbeddedDb db = open_ok();
  put_vectors(db, 30);
  std::shared_ptr<StorageEngine> engine = engine_of(db);
  std::mt19937 rng(3);
  const std::vector<float> v = unit_vector(rng);
  // Writes through the engine and not the handle's put, so the lifecycle fields can be set
  // directly. Each record gets the same vector, which places them together at the front of the
  // source's neighbours.
  auto store = [&](MemoryRecord r) {
    r.vector = v;
    ASSERT_TRUE(put_indexed(*engine, r).ok());
  };
  store(make_record("ns", "source", "p"));
  store(make_record("ns", "twin", "p"));      // the same vector under another key
  store(make_record("other", "near", "p"));   // another namespace
  MemoryRecord expired = make_record("ns", "expired", "p");
  // One millisecond after the record's creation time of 1, and so long past when the search runs.
  expired.expires_at_ms = 2;
  store(expired);
  MemoryRecord superseded = make_record("ns", "superseded", "p");
  superseded.superseded_by = "twin";
  superseded.superseded_at_ms = 5;
  store(superseded);
  MemoryRecord quarantined = make_record("ns", "quarantined", "p");
  quarantined.quarantined_at_ms = 5;
  quarantined.quarantine_reason = "why";
  store(quarantined);
  MemoryRecord doubtful = make_record("ns", "doubtful", "p");
  doubtful.confidence = 0.01f;
  store(doubtful);

  // Even with a top_k of 0 the call asks the index for one candidate; the loop then stops before
  // taking a hit.
  auto zero = db.similar_to_key("ns", "source", 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->empty());

  auto hits = db.similar_to_key("ns", "source", 10);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  // similar_to_key asks for one candidate more than its top_k to make up for the source itself, so
  // 10 hits come from a search for 11. The same search here gives the distances behind the scores.
  auto pairs = db.search_vector(v, 11);
  ASSERT_TRUE(pairs.ok());
  std::map<NodeId, float> distance_of(pairs->begin(), pairs->end());
  std::set<std::string> keys;
  for (size_t i = 0; i < hits->size(); ++i) {
    const SearchHit& h = (*hits)[i];
    keys.insert(h.record.key);
    EXPECT_EQ(h.record.ns, "ns");
    EXPECT_FALSE(h.explanation.has_value());
    ASSERT_TRUE(distance_of.count(h.record.node_id));
    // Exact equality holds because the score is this same float subtraction on the same distance.
    EXPECT_EQ(h.score, 1.0f - distance_of[h.record.node_id]) << h.record.key;
    if (i > 0) {
      EXPECT_GE((*hits)[i - 1].score, h.score);
    }
  }
  // Being superseded, quarantined or of low confidence does not remove a neighbour. The seven
  // records sharing the vector fit within the 11 candidates, so these four must appear.
  for (const char* k : {"twin", "superseded", "quarantined", "doubtful"}) {
    EXPECT_TRUE(keys.count(k)) << k;
  }
  // The source is dropped by its key and the expired record when it is read from its node.
  for (const char* k : {"source", "expired"}) {
    EXPECT_FALSE(keys.count(k)) << k;
  }
  ASSERT_FALSE(hits->empty());
  // Under cosine the nearest hit's score is its similarity with the source.
  EXPECT_NEAR((*hits)[0].score, dot(v, *(*hits)[0].record.vector), 1e-5);
}

TEST_F(VectorSearchTest, SimilarToKeySkipsVanishedCandidatesAndMayReturnFewer) {
  EmbeddedDb db = open_ok();
  put_vectors(db, 30);
  std::shared_ptr<StorageEngine> engine = engine_of(db);
  std::mt19937 rng(11);
  const std::vector<float> v = unit_vector(rng);
  for (const auto& [ns, key] : std::vector<std::pair<std::string, std::string>>{
           {"ns", "source"}, {"other", "same"}, {"ns", "gone"}}) {
    MemoryRecord r = make_record(ns, key, "p");
    r.vector = v;
    ASSERT_TRUE(put_indexed(*engine, r).ok());
  }
  // The node leaves the store but stays in the index, as when it is deleted
  // between the index search and the node reads.
  const NodeId gone = record_node_id("ns", "gone");
  // The cached copy goes first, so that a later read cannot be answered from the cache after the
  // stored node is deleted.
  engine->node_cache.remove(gone);
  ASSERT_TRUE(engine->backend->del(Partition::kDefault, node_key(gone)).ok());
  // Four is the candidate count similar_to_key will use for a top_k of 3.
  auto pairs = db.search_vector(v, 4);
  ASSERT_TRUE(pairs.ok());
  std::map<NodeId, float> distance_of(pairs->begin(), pairs->end());
  // Confirms the setup: the index must still offer the deleted node, or the skip would not be
  // exercised.
  ASSERT_TRUE(distance_of.count(gone));
  // Four candidates: the source, the other namespace's twin and the vanished
  // node are skipped, so one hit of the three asked for.
  auto hits = db.similar_to_key("ns", "source", 3);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  const SearchHit& h = hits->front();
  // Three records share the query's vector and take ranks 0 to 2, so the surviving hit is the
  // candidate at rank 3, one of the 30 random vectors.
  EXPECT_EQ(h.record.node_id, (*pairs)[3].first);
  EXPECT_EQ(h.score, 1.0f - distance_of.at(h.record.node_id));
  EXPECT_NEAR(h.score, dot(vectors.at(h.record.node_id), v), 1e-5);
}

}  // namespace
}  // namespace zv
