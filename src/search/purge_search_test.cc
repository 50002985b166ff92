// Searches after records leave storage by expiry: a keyword query that met
// the purged records ranks with the held document lengths exactly as with
// everything read afresh, and a key written again after its record expired
// is found for its new words and sparse dimensions only.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/sdk/testing/memory_fixture.h"
#include "src/search/keyword_stage.h"
#include "src/search/sparse_stage.h"
#include "src/search/testing/hits.h"

namespace zv::search {
namespace {

using sdk_testing::kTestNowMs;
using sdk_testing::make_input;
using sdk_testing::TestClock;

using PurgeRanked = search_testing::RankedBits;

// A failed search is reported as a test failure and gives an empty ranking, so the caller can go
// on without reading a missing result.
PurgeRanked purge_keyword(StorageEngine& engine, std::string_view query) {
  auto hits = text_query(engine, "ns", query, {}, 100);
  EXPECT_TRUE(hits.ok()) << hits.error().message();
  return hits.ok() ? search_testing::ranked_bits(*hits) : PurgeRanked{};
}

// Only the keys matter to the sparse checks, so scores are left out.
std::vector<std::string> purge_sparse_keys(StorageEngine& engine, const SparseVector& query) {
  auto hits = sparse_candidates(engine, "ns", query, {}, 100);
  EXPECT_TRUE(hits.ok()) << hits.error().message();
  return hits.ok() ? search_testing::keys_of(*hits) : std::vector<std::string>{};
}

// An absent ttl leaves the record without an expiry of its own; the tests pair such records with
// ones that expire.
MemoryInput expiring_input(std::string key, std::string payload, std::optional<uint64_t> ttl,
                     std::optional<SparseVector> sparse = std::nullopt) {
  MemoryInput in = make_input("ns", std::move(key), std::move(payload));
  in.ttl_ms = ttl;
  in.sparse_vector = std::move(sparse);
  return in;
}

class PurgeSearch : public sdk_testing::DbFixture {};

// Compares two rankings of the surviving records: one made with the lengths held since the purge,
// one made after those lengths are cleared.
TEST_F(PurgeSearch, KeywordScoresAfterAPurgeEqualTheUncachedStage) {
  TestClock clock(kTestNowMs);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  for (int i = 0; i < 12; ++i) {
    // Records 0, 3, 6 and 9 get 10 ms to live, so 4 of the 12 expire and 8 stay. The run of x
    // characters gives each payload a different length in characters.
    const std::optional<uint64_t> ttl = i % 3 == 0 ? std::optional<uint64_t>(10) : std::nullopt;
    ASSERT_TRUE(db.put(expiring_input("r" + std::to_string(i),
                                "common " + std::string(static_cast<size_t>(i), 'x') + " word", ttl))
                    .ok());
  }
  // This query has to run before the purge, because it fills the held lengths that the purge must
  // then drop.
  ASSERT_EQ(purge_keyword(*engine, "common word").size(), 12u);
  ASSERT_GT(engine->text_stats.doc_len.entries(), 0u);
  // One millisecond beyond the 10 ms lifetime.
  clock.set(kTestNowMs + 11);
  auto purged = db.purge_expired();
  ASSERT_TRUE(purged.ok()) << purged.error().message();
  EXPECT_EQ(*purged, 4u);
  EXPECT_EQ(engine->text_stats.doc_len.lookup("ns").table, nullptr);
  const PurgeRanked held = purge_keyword(*engine, "common word");
  EXPECT_EQ(held.size(), 8u);
  for (const auto& [key, score] : held) EXPECT_NE(std::stoi(key.substr(1)) % 3, 0) << key;
  // Shows that the query above filled the lengths again; otherwise both rankings would come from
  // fresh reads and the comparison would prove nothing.
  ASSERT_GT(engine->text_stats.doc_len.entries(), 0u);
  // Clearing makes the next query read the lengths again, so held must be taken before this.
  engine->text_stats.clear();
  EXPECT_EQ(purge_keyword(*engine, "common word"), held);
}

// Covers single and batch writes on both backends. The key expires and is written again without a
// purge call in between, so the write itself has to leave the old word and the old sparse
// dimension unfindable.
TEST_F(PurgeSearch, AnExpiredKeyWrittenAgainIsFoundForItsNewContentOnly) {
  for (const bool batch : {false, true}) {
    for (const BackendKind backend : {BackendKind::kInMemory, BackendKind::kMorva}) {
      const std::string name = std::string(batch ? "batch" : "put") +
                               (backend == BackendKind::kInMemory ? "_memory" : "_dir");
      SCOPED_TRACE(name);
      TestClock clock(kTestNowMs);
      Config cfg = config;
      cfg.backend = backend;
      // A path of its own for each combination keeps records of one from showing up in another.
      cfg.storage_path = fs::join(dir.path(), name);
      EmbeddedDb db = open_ok(cfg);
      ASSERT_TRUE(db.put(expiring_input("k", "oldword shared", 10, SparseVector{{1, 1.0f}})).ok());
      ASSERT_TRUE(db.put(expiring_input("other", "shared filler", std::nullopt, SparseVector{{3, 1.0f}})).ok());
      clock.set(kTestNowMs + 20);
      MemoryInput fresh = expiring_input("k", "newword shared", std::nullopt, SparseVector{{2, 1.0f}});
      if (batch) {
        ASSERT_TRUE(db.put_batch({fresh}).ok());
      } else {
        ASSERT_TRUE(db.put(fresh).ok());
      }
      // The second round repeats the checks on a reopened database, so they also hold for what was
      // stored; the in-memory backend gets one round.
      for (int round = 0; round < (backend == BackendKind::kMorva ? 2 : 1); ++round) {
        auto engine = engine_of(db);
        EXPECT_TRUE(purge_keyword(*engine, "oldword").empty());
        ASSERT_EQ(purge_keyword(*engine, "newword").size(), 1u);
        EXPECT_EQ(purge_keyword(*engine, "newword")[0].first, "k");
        // Both k and other hold this word, so the expired version of k must not add a third hit.
        EXPECT_EQ(purge_keyword(*engine, "shared").size(), 2u);
        EXPECT_TRUE(purge_sparse_keys(*engine, SparseVector{{1, 1.0f}}).empty());
        EXPECT_EQ(purge_sparse_keys(*engine, SparseVector{{2, 1.0f}}), std::vector<std::string>{"k"});
        // The test's handle on the engine is released before the database closes.
        engine.reset();
        ASSERT_TRUE(db.close().ok());
        if (backend == BackendKind::kMorva) db = open_ok(cfg);
      }
    }
  }
}

}  // namespace
}  // namespace zv::search
