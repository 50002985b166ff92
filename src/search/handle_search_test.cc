#include "src/search/handle_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "src/sdk/testing/indexed_writes.h"
#include "src/search/explain_report.h"
#include "src/search/testing/hits.h"

namespace zv::search {
namespace {

using search_testing::keys_of;

class HandleSearch : public sdk_testing::DbFixture {};

TEST_F(HandleSearch, HitsThroughTheHandleThenNotInitialized) {
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(sdk_testing::put_indexed(
                    *engine, sdk_testing::make_record("ns", "r" + std::to_string(i), "apple pie"))
                    .ok());
  }
  ASSERT_TRUE(sdk_testing::put_indexed(*engine, sdk_testing::make_record("b", "x", "apple")).ok());
  engine.reset();
  SearchRequest req;
  req.ns = "ns";
  req.text_query = "apple";
  req.top_k = 5;
  auto hits = db.search(req, 0);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  auto page = search_page(context_of(db), req);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(keys_of(*hits), keys_of(page->hits));
  EXPECT_EQ(hits->size(), 5u);
  EXPECT_TRUE(page->next_cursor);
  auto multi = db.search_multi({"ns", "b"}, req);
  ASSERT_TRUE(multi.ok());
  EXPECT_EQ(multi->size(), 5u);

  ASSERT_TRUE(db.close().ok());
  auto closed = db.search(req, 0);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "Engine not initialized");
  EXPECT_FALSE(db.search_multi({"ns"}, req).ok());
}

TEST_F(HandleSearch, ExplanationThroughTheHandle) {
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  ASSERT_TRUE(
      sdk_testing::put_indexed(*engine, sdk_testing::make_record("ns", "a", "apple pie")).ok());
  engine.reset();
  SearchRequest req;
  req.ns = "ns";
  req.text_query = "apple";
  req.top_k = 3;
  auto explained = db.explain_memory_search(req);
  ASSERT_TRUE(explained.ok()) << explained.error().message();
  EXPECT_EQ(explained->route, "text-only");
  ASSERT_EQ(explained->hits.size(), 1u);
  EXPECT_EQ(explained->hits[0].matched_tokens, std::vector<std::string>{"apple"});

  ASSERT_TRUE(db.close().ok());
  auto closed = db.explain_memory_search(req);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "Engine not initialized");
  req.top_k = 0;
  auto empty = db.explain_memory_search(req);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->route, "empty");
  req.ns = "";
  EXPECT_FALSE(db.explain_memory_search(req).ok());
}

// The nearest candidates belong to another namespace or are expired: the
// search returns the namespace's own records and never reads those nodes
// (the store's access counts of them stay as they were). The index holds
// few enough nodes that its candidates include the namespace's records.
TEST_F(HandleSearch, VectorSearchReadsNoCandidateOfAnotherNamespace) {
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  const std::vector<float> near = {1.0f, 0.0f, 0.0f, 0.0f};
  std::vector<NodeId> strangers;
  auto store = [&](MemoryRecord r, std::vector<float> v) {
    r.vector = std::move(v);
    EXPECT_TRUE(sdk_testing::put_indexed(*engine, r).ok());
    return r.node_id;
  };
  for (int i = 0; i < 20; ++i) {
    strangers.push_back(store(sdk_testing::make_record("other", "k" + std::to_string(i), "p"), near));
  }
  MemoryRecord expired = sdk_testing::make_record("ns", "expired", "p");
  expired.expires_at_ms = 2;
  strangers.push_back(store(expired, near));
  std::set<NodeId> mine;
  for (int i = 0; i < 3; ++i) {
    mine.insert(store(sdk_testing::make_record("ns", "k" + std::to_string(i), "p"),
                      {1.0f, 0.5f + float(i), 0.0f, 0.0f}));
  }
  std::vector<std::optional<AccessTracker::Entry>> before;
  for (NodeId id : strangers) before.push_back(engine->access_tracker->entry(id));

  SearchRequest req;
  req.ns = "ns";
  req.query_vector = near;
  req.top_k = 3;
  auto hits = db.search(req, 0);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  std::set<NodeId> got;
  for (const SearchHit& h : *hits) got.insert(h.record.node_id);
  EXPECT_EQ(got, mine);
  for (size_t i = 0; i < strangers.size(); ++i) {
    EXPECT_EQ(engine->access_tracker->entry(strangers[i]), before[i]) << i;
  }
}

}  // namespace
}  // namespace zv::search
