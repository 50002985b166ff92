#include "src/search/handle_search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "platform/fs.h"

#include "src/sdk/testing/indexed_writes.h"
#include "src/search/explain_report.h"
#include "src/search/testing/hits.h"

namespace zv::search {
namespace {

using search_testing::keys_of;
using search_testing::ranked_bits;

// The resident kilobytes of this process's mappings of `file`, from the
// kernel's account of its mappings; none where it gives none.
std::optional<uint64_t> mapped_resident_kb(const std::string& file) {
  std::ifstream in("/proc/self/smaps");
  std::optional<uint64_t> kb;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > file.size() && line.ends_with(" " + file)) {
      inside = true;
    } else if (inside && line.starts_with("Rss:")) {
      kb = kb.value_or(0) + std::stoull(line.substr(4));
      inside = false;
    }
  }
  return kb;
}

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

// The open's walks leave the vector store's pages mapped: a store within
// 1/256 of the memory budget keeps them, a larger one lets them go. Either
// way the vector searches after an open (one that replays the log of a
// handle dropped without a close, and a clean one) return what they did
// before, hit for hit and bit for bit, and that is the namespace's live
// records nearest the query: records of another namespace, expired,
// quarantined and deleted ones never come back, and hostile payload bytes
// come back whole.
TEST_F(HandleSearch, VectorSearchAfterAnOpenIsTheSameWhetherTheStoreKeepsItsPages) {
  constexpr size_t kDim = 16;
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  auto random_vector = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = g(rng);
    return v;
  };
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 6; ++q) queries.push_back(random_vector());
  for (const bool small : {true, false}) {
    const std::string shown = small ? "store within the share" : "store beyond it";
    Config cfg = config;
    cfg.storage_path = fs::join(dir.path(), small ? "small" : "large");
    std::map<std::string, std::vector<float>> live;  // the model: key -> vector
    std::vector<std::vector<SearchHit>> before;
    auto search_all = [&](const EmbeddedDb& db) {
      std::vector<std::vector<SearchHit>> out;
      for (const std::vector<float>& q : queries) {
        SearchRequest req;
        req.ns = "ns";
        req.query_vector = q;
        req.top_k = 10;
        auto hits = db.search(req, 0);
        EXPECT_TRUE(hits.ok()) << shown << ": " << hits.error().message();
        out.push_back(hits.ok() ? *hits : std::vector<SearchHit>{});
      }
      return out;
    };
    {
      EmbeddedDb db = open_ok(cfg);
      auto engine = engine_of(db);
      for (int i = 0; i < 300; ++i) {
        const std::string key = "k" + std::to_string(i);
        MemoryRecord r = sdk_testing::make_record(
            "ns", key, std::string("\x00\xC3\xA9\n\\", 5) + std::to_string(i));
        r.vector = random_vector();
        // Records that are no hits sit where the queries look.
        if (i % 25 == 1) {
          r.expires_at_ms = 2;
          r.vector = queries[i % queries.size()];
        }
        if (i % 25 == 2) {
          r.quarantined_at_ms = 5;
          r.quarantine_reason = "why";
          r.vector = queries[i % queries.size()];
        }
        ASSERT_TRUE(sdk_testing::put_indexed(*engine, r).ok()) << shown;
        if (i % 25 != 1 && i % 25 != 2) live[key] = *r.vector;
        if (i % 3 != 0) continue;
        MemoryRecord stranger = sdk_testing::make_record("other", key, "p");
        stranger.vector = queries[i % queries.size()];
        ASSERT_TRUE(sdk_testing::put_indexed(*engine, stranger).ok()) << shown;
      }
      for (int i = 0; i < 300; i += 20) {
        const std::string key = "k" + std::to_string(i);
        MemoryRecord r = sdk_testing::make_record("ns", key, "p");
        r.vector = queries[i % queries.size()];
        ASSERT_TRUE(sdk_testing::put_indexed(*engine, r).ok()) << shown;
        ASSERT_TRUE(db.del("ns", key).ok()) << shown;
        live.erase(key);
      }
      engine.reset();
      before = search_all(db);
    }  // dropped without a close: the next open replays the log
    // The model's ranking by cosine similarity.
    auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
      double ab = 0, aa = 0, bb = 0;
      for (size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
      return ab / std::sqrt(aa * bb);
    };
    for (size_t q = 0; q < queries.size(); ++q) {
      std::vector<std::pair<double, std::string>> ranked;
      for (const auto& [key, v] : live) ranked.emplace_back(-cosine(queries[q], v), key);
      std::sort(ranked.begin(), ranked.end());
      std::vector<std::string> want;
      for (size_t i = 0; i < 10; ++i) want.push_back(ranked[i].second);
      EXPECT_EQ(keys_of(before[q]), want) << shown << ", query " << q;
      for (const SearchHit& h : before[q]) {
        EXPECT_EQ(h.record.payload,
                  std::string("\x00\xC3\xA9\n\\", 5) + h.record.key.substr(1)) << shown;
        EXPECT_EQ(h.record.vector, live[h.record.key]) << shown;
      }
    }
    // Far beyond 1/256 of 4 MiB, well within 1/256 of 1 TiB.
    cfg.memory_limit = small ? uint64_t{1} << 40 : uint64_t{4} << 20;
    for (const char* open : {"after a replay", "after a close"}) {
      EmbeddedDb db = open_ok(cfg);
      auto engine = engine_of(db);
      const VFile& store = engine->segments[0]->file;
      const uint64_t records_kb = store.write_offset() / 1024;
      ASSERT_GT(records_kb, 64u) << shown;
      if (const std::optional<uint64_t> kb = mapped_resident_kb(store.path())) {
        if (small) {
          EXPECT_GE(*kb + 4, records_kb) << shown << ", " << open;
        } else {
          EXPECT_LT(*kb, records_kb / 2) << shown << ", " << open;
        }
      }
      engine.reset();
      const std::vector<std::vector<SearchHit>> after = search_all(db);
      for (size_t q = 0; q < queries.size(); ++q) {
        EXPECT_EQ(ranked_bits(after[q]), ranked_bits(before[q])) << shown << ", " << open;
        for (size_t i = 0; i < after[q].size() && i < before[q].size(); ++i) {
          EXPECT_EQ(after[q][i].record.payload, before[q][i].record.payload) << shown;
          EXPECT_EQ(after[q][i].record.vector, before[q][i].record.vector) << shown;
        }
      }
      ASSERT_TRUE(db.close().ok()) << shown;
    }
  }
}

}  // namespace
}  // namespace zv::search
