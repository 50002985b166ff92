// The document lengths the engine holds for keyword scoring follow every
// write that changes them: scores with the held lengths equal the scores
// of a query that reads them afresh, bit for bit, after each change.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/sdk/index_rebuild.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/search/keyword_stage.h"
#include "src/search/testing/hits.h"

namespace zv::search {
namespace {

using Ranked = search_testing::RankedBits;

// The limit of 100 exceeds the number of records stored here, so the whole ranking is compared. A
// failed query is reported and yields an empty ranking.
Ranked ranked(StorageEngine& engine, std::string_view query) {
  auto hits = text_query(engine, "ns", query, {}, 100);
  EXPECT_TRUE(hits.ok()) << hits.error().message();
  return hits.ok() ? search_testing::ranked_bits(*hits) : Ranked{};
}

// The query with the lengths held, then with every cache dropped.
void expect_fresh(StorageEngine& engine, std::string_view query, const std::string& where) {
  const Ranked held = ranked(engine, query);
  // Dropped after the held ranking is taken; the other way round both queries would read afresh
  // and agree whatever the held lengths were.
  engine.text_stats.clear();
  EXPECT_EQ(held, ranked(engine, query)) << where;
  // Two empty rankings would compare equal and prove nothing, so an empty one fails as well.
  EXPECT_FALSE(held.empty()) << where;
}

class KeywordDocLens : public sdk_testing::DbFixture {
 protected:
  void put(StorageEngine& engine, const std::string& key, const std::string& payload) {
    ASSERT_TRUE(sdk_testing::put_indexed(engine, sdk_testing::make_record("ns", key, payload)).ok());
  }
};

TEST_F(KeywordDocLens, HeldLengthsFollowRewritesDeletesRebuildsAndReopen) {
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  for (int i = 0; i < 12; ++i) {
    put(*engine, "r" + std::to_string(i), "common " + std::string(static_cast<size_t>(i), 'x') + " word");
  }
  // "common" is in every record: the query holds the namespace's lengths.
  ASSERT_FALSE(ranked(*engine, "common word").empty());
  ASSERT_EQ(engine->text_stats.doc_len.entries(), 12u);

  // The steps run in list order on the state the earlier ones left: r5, for example, is deleted
  // before it is stored again.
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"rewrite longer", [&] { put(*engine, "r3", "common word a b c d e f g h"); }},
      {"rewrite shorter", [&] { put(*engine, "r3", "common"); }},
      {"delete", [&] {
         auto gone = sdk_testing::delete_indexed(*engine, sdk_testing::make_record("ns", "r5", "").node_id);
         ASSERT_TRUE(gone.ok() && *gone);
       }},
      {"store again", [&] { put(*engine, "r5", "word common common"); }},
      {"other namespace", [&] {
         // The key r1 exists in "ns" too; a write to its namesake elsewhere must leave the "ns"
         // scores alone.
         ASSERT_TRUE(sdk_testing::put_indexed(*engine, sdk_testing::make_record("other", "r1", "common"))
                         .ok());
       }},
      {"rebuild after an unindexed write", [&] {
         // r7 grows from 3 words to 6 in the stored record alone, so a length held across the
         // rebuild would be stale.
         ASSERT_TRUE(
             sdk_testing::put_node_only(*engine, sdk_testing::make_record("ns", "r7", "common word y y y y"))
                 .ok());
         ASSERT_TRUE(rebuild_text_index(db).ok());
       }},
  };
  for (const Step& step : steps) {
    // Fills the lengths before the change, so that the write meets held values; with none held, a
    // missed update could not show.
    ASSERT_FALSE(ranked(*engine, "common").empty());
    ASSERT_GT(engine->text_stats.doc_len.entries(), 0u) << step.name << ": no lengths held";
    step.change();
    expect_fresh(*engine, "common word", step.name);
  }

  const Ranked before = ranked(*engine, "common word");
  // The test's own reference goes before the close, so that it does not keep the old engine alive
  // past the reopen.
  engine.reset();
  ASSERT_TRUE(db.close().ok());
  db = open_ok();
  engine = engine_of(db);
  EXPECT_EQ(engine->text_stats.doc_len.entries(), 0u);
  EXPECT_EQ(ranked(*engine, "common word"), before);
  ASSERT_GT(engine->text_stats.doc_len.entries(), 0u);
  // The query above has filled the new engine's lengths, so this rewrite of r0 from 2 words to 12
  // meets a held one.
  put(*engine, "r0", "common word z z z z z z z z z z");
  expect_fresh(*engine, "common word", "rewrite after reopen");
}

}  // namespace
}  // namespace zv::search
