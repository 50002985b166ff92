// The driver over the real stages and a small corpus: fusion, explanations,
// paging and huge counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/search/cursor.h"
#include "src/search/dense_stage.h"
#include "src/search/driver.h"
#include "src/search/fingerprint.h"
#include "src/search/fusion.h"
#include "src/search/keyword_stage.h"
#include "src/search/testing/counting_allocator.h"
#include "src/search/testing/hits.h"
#include "src/search/testing/vector_records.h"
#include "src/storage/filtered_records.h"
#include "src/vector/kernel_call.h"

namespace zv::search {
namespace {

using search_testing::AllocationScope;
using search_testing::keys_of;
using search_testing::RecordFixture;
using search_testing::vector_record;

struct DriverCorpus {
  RecordFixture records;
  SearchContext ctx{[this]() -> ZolvaResult<std::shared_ptr<StorageEngine>> {
                      return records.shared_engine();
                    },
                    std::nullopt};

  DriverCorpus() {
    // Thirteen records holding "apple", eight of them with vectors; three
    // vectors without the word; the sparse dimension 4 on every third.
    for (int i = 0; i < 16; ++i) {
      std::optional<std::vector<float>> v;
      if (i % 2 == 0 || i >= 13) v = std::vector<float>{1.0f, float(i) * 0.1f, 0.5f};
      MemoryRecord r = vector_record("ns", "r" + std::to_string(10 + i), v);
      r.payload = i < 13 ? "apple " + std::string(size_t(i % 4 + 1), 'x') + " pie" : "plum";
      if (i % 3 == 0) r.sparse_vector = SparseVector{{4, float(i)}};
      records.put(std::move(r));
    }
  }
  SearchRequest keyword(uint64_t top_k) const {
    SearchRequest r;
    r.ns = "ns";
    r.text_query = "apple";
    r.top_k = top_k;
    r.include_quarantined = true;
    return r;
  }
  SearchResponse page(const SearchRequest& r, uint8_t method = 0) {
    auto out = search_impl(ctx, r, method);
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? std::move(*out) : SearchResponse{};
  }
};

uint64_t offset_of(const std::string& cursor) { return read_cursor_token(cursor)->offset; }

TEST(SearchEndToEnd, HybridFusionAndExplanations) {
  DriverCorpus c;
  SearchRequest req = c.keyword(10);
  req.query_vector = {1.0f, 0.3f, 0.5f};
  const SearchResponse page = c.page(req);
  // The model: the two stage lists at the widened count, fused by RRF.
  auto kw = text_query(c.records.engine(), "ns", "apple", {}, 40);
  auto dense = dense_candidates(c.records.engine(), "ns", req.query_vector, {}, 40,
                                DistanceMetric::kCosine, 0);
  ASSERT_TRUE(kw.ok() && dense.ok());
  std::map<std::string, float> want;
  for (size_t i = 0; i < kw->size(); ++i) want[(*kw)[i].record.key] += 1.0f / (60.0f + float(i + 1));
  for (size_t i = 0; i < dense->size(); ++i) {
    want[(*dense)[i].record.key] += 1.0f / (60.0f + float(i + 1));
  }
  auto fused = fusion::fuse_rrf(*kw, *dense, 60.0f).first;
  fused.resize(10);
  ASSERT_EQ(keys_of(page.hits), keys_of(fused));
  for (const SearchHit& h : page.hits) {
    EXPECT_EQ(h.score, want.at(h.record.key)) << h.record.key;
    EXPECT_FALSE(h.explanation);
  }
  // A record without a vector (r11) carries its keyword share alone.
  bool seen_without_vector = false;
  for (const SearchHit& h : page.hits) seen_without_vector |= !h.record.vector.has_value();
  EXPECT_TRUE(seen_without_vector);

  req.explain = true;
  const SearchResponse explained = c.page(req);
  ASSERT_EQ(keys_of(explained.hits), keys_of(page.hits));
  for (size_t i = 0; i < page.hits.size(); ++i) {
    EXPECT_EQ(explained.hits[i].score, page.hits[i].score);
    ASSERT_TRUE(explained.hits[i].explanation);
  }
}

TEST(SearchEndToEnd, Paging) {
  DriverCorpus c;
  SearchRequest req = c.keyword(5);
  const SearchResponse p1 = c.page(req);
  ASSERT_TRUE(p1.next_cursor);
  EXPECT_EQ(offset_of(*p1.next_cursor), 5u);
  req.cursor = p1.next_cursor;
  const SearchResponse p2 = c.page(req, /*method=*/2);  // another method: still valid
  ASSERT_TRUE(p2.next_cursor);
  EXPECT_EQ(offset_of(*p2.next_cursor), 10u);
  req.cursor = p2.next_cursor;
  const SearchResponse p3 = c.page(req);
  EXPECT_EQ(p3.hits.size(), 3u);
  EXPECT_FALSE(p3.next_cursor);
  std::vector<std::string> joined = keys_of(p1.hits);
  for (const auto* p : {&p2, &p3}) {
    for (const std::string& k : keys_of(p->hits)) joined.push_back(k);
  }
  EXPECT_EQ(joined, keys_of(c.page(c.keyword(15)).hits));

  // Another page size continues the same search.
  SearchRequest other = c.keyword(4);
  other.cursor = p1.next_cursor;
  EXPECT_EQ(keys_of(c.page(other).hits),
            std::vector<std::string>(joined.begin() + 5, joined.begin() + 9));

  // The last hit of a page deleted: the offset is used instead.
  const std::string last = p1.hits.back().record.key;
  ASSERT_TRUE(c.records.remove("ns", last));
  SearchRequest after_delete = c.keyword(5);
  after_delete.cursor = p1.next_cursor;
  EXPECT_EQ(keys_of(c.page(after_delete).hits),
            std::vector<std::string>(joined.begin() + 6, joined.begin() + 11));

  // A page of exactly top_k hits: a cursor, then an empty page.
  SearchRequest twelve = c.keyword(12);
  const SearchResponse full = c.page(twelve);
  ASSERT_EQ(full.hits.size(), 12u);
  ASSERT_TRUE(full.next_cursor);
  twelve.cursor = full.next_cursor;
  const SearchResponse empty = c.page(twelve);
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_FALSE(empty.next_cursor);

  // No cursor with MMR or grouping.
  SearchRequest mmr = c.keyword(3);
  mmr.mmr = MmrOptions{};
  EXPECT_FALSE(c.page(mmr).next_cursor);
  SearchRequest grouped = c.keyword(3);
  grouped.group_by = GroupByOptions{"none", 1};
  EXPECT_FALSE(c.page(grouped).next_cursor);
}

// The page without its cursor is search_impl's page, hit for hit and score
// for score, on every route, after a cursor, under MMR and grouping; and
// its errors are search_impl's errors.
TEST(SearchEndToEnd, HitsAloneMatchThePage) {
  DriverCorpus c;
  using search_testing::ranked_bits;
  std::vector<SearchRequest> requests;
  SearchRequest text = c.keyword(5);
  requests.push_back(text);
  SearchRequest dense = text;
  dense.text_query.reset();
  dense.query_vector = {1.0f, 0.2f, 0.5f};
  requests.push_back(dense);
  SearchRequest sparse = text;
  sparse.text_query.reset();
  sparse.query_sparse = SparseVector{{4, 1.0f}};
  requests.push_back(sparse);
  SearchRequest hybrid = text;
  hybrid.query_vector = dense.query_vector;
  requests.push_back(hybrid);
  SearchRequest resumed = text;
  resumed.cursor = c.page(text).next_cursor;
  requests.push_back(resumed);
  SearchRequest mmr = dense;
  mmr.mmr = MmrOptions{};
  requests.push_back(mmr);
  SearchRequest grouped = text;
  grouped.group_by = GroupByOptions{"none", 1};
  requests.push_back(grouped);
  SearchRequest none = dense;
  none.top_k = 0;
  requests.push_back(none);
  SearchRequest filtered = dense;
  filtered.include_quarantined = false;
  filtered.min_confidence = 0.5f;
  requests.push_back(filtered);
  for (const SearchRequest& req : requests) {
    for (uint8_t method : {uint8_t{0}, kMethodNone}) {
      auto page = search_impl(c.ctx, req, method);
      auto hits = search_hits(c.ctx, req, method);
      ASSERT_TRUE(page.ok() && hits.ok());
      EXPECT_EQ(ranked_bits(*hits), ranked_bits(page->hits));
    }
  }
  SearchRequest bad_cursor = text;
  bad_cursor.cursor = "not a cursor";
  SearchRequest bad_vector = dense;
  bad_vector.query_vector = {1.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
  SearchRequest bad_ns = dense;
  bad_ns.ns = "";
  for (const SearchRequest& req : {bad_cursor, bad_vector, bad_ns}) {
    auto page = search_impl(c.ctx, req, 0);
    auto hits = search_hits(c.ctx, req, 0);
    ASSERT_FALSE(page.ok());
    ASSERT_FALSE(hits.ok());
    EXPECT_EQ(hits.error().message(), page.error().message());
  }
}

// Counts near 2^64 from a crafted cursor or the request itself: an empty
// page (or a full one) promptly, allocating nothing in proportion.
TEST(SearchEndToEnd, HugeCountsStayCheap) {
  DriverCorpus c;
  std::vector<SearchRequest> routes;
  SearchRequest text = c.keyword(5);
  routes.push_back(text);
  SearchRequest dense = text;
  dense.text_query.reset();
  dense.query_vector = {1.0f, 0.2f, 0.5f};
  routes.push_back(dense);
  SearchRequest sparse = text;
  sparse.text_query.reset();
  sparse.query_sparse = SparseVector{{4, 1.0f}};
  routes.push_back(sparse);
  SearchRequest all = text;
  all.query_vector = dense.query_vector;
  all.query_sparse = sparse.query_sparse;
  routes.push_back(all);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (SearchRequest req : routes) {
    CursorToken t{1, plan_fingerprint(req), kMax, "gone", "999"};
    req.cursor = write_cursor(t);
    AllocationScope scope;
    const SearchResponse page = c.page(req);
    EXPECT_TRUE(page.hits.empty());
    EXPECT_FALSE(page.next_cursor);
    EXPECT_LT(scope.peak(), 2u << 20);
  }
  for (SearchRequest req : routes) {
    req.top_k = kMax;
    req.search_profile = SearchProfileConfig{SearchMode::kHybrid, std::nullopt, kMax};
    AllocationScope scope;
    auto page = search_impl(c.ctx, req, 0);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_FALSE(page->hits.empty());
    EXPECT_LT(scope.peak(), 2u << 20);
  }
}

}  // namespace
}  // namespace zv::search

namespace zv::search {
namespace {

// A vector of `d` standard normal values.
std::vector<float> gaussian(std::mt19937& rng, size_t d) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(d);
  for (float& x : v) x = n(rng);
  return v;
}

// One record as a filtered search's model sees it: as written, and whether
// it is still stored.
struct Modelled {
  MemoryRecord record;
  bool live = true;
};

// The exact answer, by brute force: the stored records of `ns` whose topic
// is `topic`, unexpired at `now_ms`, quarantined only when asked for, with a
// vector of the query's length, scored by cosine and ordered by score, then
// key.
std::vector<SearchHit> brute_force(const std::vector<Modelled>& all, const std::string& ns,
                                   const std::vector<float>& q, const std::string& topic,
                                   bool quarantined, uint64_t now_ms) {
  std::vector<SearchHit> want;
  const float qn = std::sqrt(kern::dot_norm(q, q).second);
  for (const Modelled& w : all) {
    const MemoryRecord& r = w.record;
    if (!w.live || r.ns != ns || !r.vector || r.vector->size() != q.size()) continue;
    if (r.expires_at_ms && now_ms > *r.expires_at_ms) continue;
    if (r.quarantined_at_ms && !quarantined) continue;
    auto t = r.metadata.find("topic");
    if (t == r.metadata.end() || !(t->second == FieldValue::string(topic))) continue;
    const auto [dot, norm2] = kern::dot_norm(q, *r.vector);
    want.push_back(SearchHit{r, std::nullopt, dot / (std::sqrt(norm2) * qn)});
  }
  std::sort(want.begin(), want.end(), [](const SearchHit& x, const SearchHit& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.record.key < y.record.key;
  });
  return want;
}

// Whether `got` is the first n of `want`: the same keys and scores in order.
bool same_hits(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want, size_t n) {
  if (got.size() != std::min(n, want.size())) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].record.key != want[i].record.key || got[i].score != want[i].score) return false;
  }
  return true;
}

// The driver's page of the top k, and the pages of four a cursor walks
// through, held against the model.
void expect_model_pages(const SearchContext& ctx, SearchRequest req, const std::vector<SearchHit>& want,
                        uint64_t top_k, const std::string& where) {
  req.top_k = top_k;
  req.cursor.reset();
  auto page = search_impl(ctx, req, 0);
  ASSERT_TRUE(page.ok()) << where << ": " << page.error().message();
  EXPECT_TRUE(same_hits(page->hits, want, top_k)) << where;
  std::vector<SearchHit> walked;
  req.top_k = 4;
  for (int pages = 0; pages < 40; ++pages) {
    auto p = search_impl(ctx, req, 0);
    ASSERT_TRUE(p.ok()) << where << ": " << p.error().message();
    walked.insert(walked.end(), p->hits.begin(), p->hits.end());
    if (!p->next_cursor) break;
    req.cursor = p->next_cursor;
  }
  EXPECT_TRUE(same_hits(walked, want, want.size())) << where << " walked";
}

// A vector search under a filter that leaves a small share of the records
// is answered exactly. A brute-force model looks at every record written
// (its namespace, filter value, vector, expiry, deletion and quarantine)
// and scores and orders them itself; the driver's page, and the pages a
// cursor walks through, give the same hits with the same scores. Filters
// match none, one, k-1, k and k+1 of the records a page may show and more;
// each group also holds expired, deleted, quarantined and vector-less
// records and records of other namespaces, with tied vectors and hostile
// payload bytes, and the estimate puts the filters in both selective bands.
TEST(SearchEndToEnd, SelectiveFiltersMatchBruteForce) {
  constexpr uint64_t kTop = 10;
  for (uint32_t seed = 41; seed <= 43; ++seed) {
    search_testing::VectorFixture f;
    SearchContext ctx{[&f]() -> ZolvaResult<std::shared_ptr<StorageEngine>> {
                        return f.records.shared_engine();
                      },
                      std::nullopt};
    std::mt19937 rng(seed);
    auto vec = [&](size_t d) { return gaussian(rng, d); };
    const std::vector<float> shared = vec(8);
    std::vector<Modelled> all;
    int serial = 0;
    auto write = [&](const std::string& ns, const std::string& topic, bool extras) {
      MemoryRecord r = vector_record(ns, "k" + std::to_string(100000 + serial++), vec(8),
                                     search_testing::fields("topic", FieldValue::string(topic)));
      if (rng() % 5 == 0) r.vector = shared;  // ties, ordered by key
      // Hostile but valid text: NULs, controls, quotes and multi-byte runs.
      static const std::string_view kPieces[] = {std::string_view("\0", 1), "\x01", "\"", "\\", "\xC3\xA9",
                                                  "\xE6\xBC\xA2", "\xF0\x9F\x98\x80", " ", "topic"};
      r.payload.clear();
      for (size_t n = 1 + rng() % 12; n > 0; --n) {
        r.payload.append(kPieces[rng() % std::size(kPieces)]);
      }
      if (extras) {
        switch (rng() % 5) {
          case 0: r.expires_at_ms = 5; break;
          case 1: r.quarantined_at_ms = 7; break;
          case 2: r.vector.reset(); break;
          case 3: r.vector = vec(4); break;
          default: break;
        }
      }
      r.node_id = f.records.put(r);
      all.push_back(Modelled{std::move(r), true});
    };
    const std::vector<int> sizes = {0, 1, int(kTop) - 1, int(kTop), int(kTop) + 1, 30};
    for (size_t g = 0; g < sizes.size(); ++g) {
      const std::string topic = "g" + std::to_string(g);
      for (int i = 0; i < sizes[g]; ++i) write("a", topic, false);
      for (int i = 0; i < 6; ++i) write("a", topic, true);
      for (int i = 0; i < 4; ++i) write(rng() % 2 ? "b" : "c", topic, rng() % 2 == 0);
    }
    for (int i = 0; i < 120; ++i) write("b", "other", false);
    // Deleted records: some through the record path, some nodes alone (the
    // derived indexes still name them).
    for (int i = 0; i < 12; ++i) {
      Modelled& w = all[rng() % all.size()];
      if (!w.live) continue;
      w.live = false;
      if (i % 2 == 0) {
        ASSERT_TRUE(f.records.remove(w.record.ns, w.record.key));
      } else {
        f.records.delete_node(w.record.node_id);
      }
    }
    for (const uint64_t len : {uint64_t{100000}, uint64_t{600}}) {
      f.index->set_reported_len(len);
      for (size_t g = 0; g < sizes.size(); ++g) {
        const std::string topic = "g" + std::to_string(g);
        const std::vector<float> q = rng() % 4 == 0 ? shared : vec(8);
        SearchRequest req;
        req.ns = "a";
        req.query_vector = q;
        req.filters = search_testing::fields("topic", FieldValue::string(topic));
        const std::string where = "seed " + std::to_string(seed) + " len " + std::to_string(len) +
                                  " " + topic;
        ASSERT_LT(filter_selectivity(f.engine(), req.filters), 0.1f) << where;
        for (const bool quarantined : {false, true}) {
          req.include_quarantined = quarantined;
          expect_model_pages(ctx, req, brute_force(all, "a", q, topic, quarantined, now_ms()), kTop,
                             where + " q " + std::to_string(quarantined));
        }
      }
    }
  }
}


// The same model over a database on the key-value engine's backend written
// through the handle, where the namespace searched holds most records and
// the scalar index, which every write keeps, names the candidates: after
// puts, batch puts, deletes, moves of records between filter values,
// expiries, quarantines and supersedes, after a reopen and in the image of
// a handle that never closed. Nodes carrying record fields written around
// the record writers (the scalar index lists them, the payload index does
// not) score best and must stay out of the pages, as the payload index
// leaves them out. The candidates' vectors come both from the index's
// resident copy and from the store (vectors rewritten, of another length),
// also after a layout compaction has moved the stored records.
TEST(SearchEndToEnd, SelectiveFiltersMatchBruteForceOverWritePaths) {
  constexpr uint64_t kTop = 10;
  constexpr int kTopics = 20;
  zv::testing::TempDir dir;
  sdk_testing::TestClock clock(sdk_testing::kTestNowMs);
  uint64_t now = sdk_testing::kTestNowMs;
  Config config;
  config.storage_path = fs::join(dir.path(), "db");
  config.backend = BackendKind::kMorva;
  config.memory_pressure_ratio = 0;
  std::mt19937 rng(53);
  auto vec = [&](size_t d) { return gaussian(rng, d); };
  const std::vector<float> shared = vec(8);
  std::map<std::string, Modelled> stored;  // by namespace and key
  auto topic_of = [](int t) { return "t" + std::to_string(t); };
  auto input = [&](const std::string& ns, int key, int topic) {
    MemoryInput in = sdk_testing::make_input(ns, "k" + std::to_string(key), "p",
                                             search_testing::fields("topic", FieldValue::string(topic_of(topic))));
    in.vector = rng() % 6 == 0 ? shared : vec(8);
    switch (rng() % 9) {
      case 0: in.ttl_ms = 1000; break;
      case 1: in.quarantine = true; break;
      case 2: in.vector.reset(); break;
      case 3: in.vector = vec(4); break;
      default: break;
    }
    return in;
  };
  auto keep = [&](const MemoryRecord& r) { stored[r.ns + "/" + r.key] = Modelled{r, true}; };
  int serial = 0;
  // Ghosts written since the last open: the open's index check finds the
  // derived index short of them and rebuilds it from the stored nodes, after
  // which the payload index lists them as records.
  std::vector<MemoryRecord> ghosts;
  auto reindexed = [&] {
    for (MemoryRecord& r : ghosts) keep(r);
    ghosts.clear();
  };
  // Every topic of namespace "a" searched, as pages and as cursor walks.
  auto check = [&](const EmbeddedDb& db, const std::string& phase) {
    auto engine = db.engine();
    ASSERT_TRUE(engine.ok());
    SearchContext ctx{[&db]() { return db.engine(); }, std::nullopt};
    std::vector<Modelled> all;
    for (const auto& [k, m] : stored) all.push_back(m);
    size_t resident = 0, candidates = 0;
    for (int t = 0; t < kTopics; t += 3) {
      SearchRequest req;
      req.ns = "a";
      req.query_vector = rng() % 4 == 0 ? shared : vec(8);
      req.filters = search_testing::fields("topic", FieldValue::string(topic_of(t)));
      const std::string where = phase + " " + topic_of(t);
      ASSERT_LT(filter_selectivity(**engine, req.filters), 0.1f) << where;
      const std::shared_ptr<const CandidateHandles> held = held_filter_candidates(**engine, "a", req.filters);
      ASSERT_TRUE(held != nullptr) << where;
      std::vector<const float*> values(held->listed.size());
      (*engine)->vector_index()->resident_values_many(held->listed, values);
      resident += size_t(std::count_if(values.begin(), values.end(), [](const float* v) { return v != nullptr; }));
      candidates += held->listed.size();
      for (const bool quarantined : {false, true}) {
        req.include_quarantined = quarantined;
        expect_model_pages(ctx, req, brute_force(all, "a", req.query_vector, topic_of(t), quarantined, now),
                           kTop, where + " q " + std::to_string(quarantined));
      }
    }
    EXPECT_GT(resident, 0u) << phase;
    EXPECT_LT(resident, candidates) << phase;
  };
  // A node holding a record of "a" under a topic, written around the record
  // writers: its vector is the shared one, which the queries often are.
  auto ghost = [&](const EmbeddedDb& db, int topic) {
    MemoryRecord r = vector_record("a", "ghost" + std::to_string(serial++), shared,
                                   search_testing::fields("topic", FieldValue::string(topic_of(topic))));
    r.node_id = 0xC0FFEE00 + serial;
    r.created_at_ms = r.updated_at_ms = r.valid_at_ms = now;
    auto engine = db.engine();
    ASSERT_TRUE(engine.ok());
    ASSERT_TRUE((*engine)->insert(r.into_node()).ok());
    ghosts.push_back(std::move(r));
  };
  {
    auto opened = EmbeddedDb::open_with_config(config);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const EmbeddedDb db = std::move(*opened);
    for (int i = 0; i < 260; ++i) {
      auto r = db.put(input(i % 7 == 0 ? "b" : "a", serial++, int(rng() % kTopics)));
      ASSERT_TRUE(r.ok()) << r.error().message();
      keep(*r);
    }
    std::vector<MemoryInput> batch;
    for (int i = 0; i < 200; ++i) batch.push_back(input(i % 5 == 0 ? "b" : "a", serial++, int(rng() % kTopics)));
    auto many = db.put_batch(std::move(batch));
    ASSERT_TRUE(many.ok()) << many.error().message();
    for (const MemoryRecord& r : *many) keep(r);
    check(db, "written");
    // Deletes; records moved to another topic, by put and in a batch; the
    // clock past the first time to live; supersedes; ghosts.
    std::vector<std::string> keys;
    for (const auto& [k, m] : stored) keys.push_back(k);
    for (int i = 0; i < 30; ++i) {
      Modelled& m = stored[keys[rng() % keys.size()]];
      if (!m.live) continue;
      ASSERT_TRUE(db.del(m.record.ns, m.record.key).ok());
      m.live = false;
    }
    batch.clear();
    for (int i = 0; i < 60; ++i) {
      const Modelled& m = stored[keys[rng() % keys.size()]];
      const int key = std::stoi(m.record.key.substr(1));
      if (i % 2 == 0) {
        auto r = db.put(input(m.record.ns, key, int(rng() % kTopics)));
        ASSERT_TRUE(r.ok()) << r.error().message();
        keep(*r);
      } else {
        batch.push_back(input(m.record.ns, key, int(rng() % kTopics)));
      }
    }
    many = db.put_batch(std::move(batch));
    ASSERT_TRUE(many.ok()) << many.error().message();
    for (const MemoryRecord& r : *many) keep(r);
    now += 5000;
    clock.set(now);
    for (int i = 0; i < 10; ++i) {
      const Modelled& a = stored[keys[rng() % keys.size()]];
      const Modelled& b = stored[keys[rng() % keys.size()]];
      if (!a.live || !b.live || a.record.ns != b.record.ns || a.record.key == b.record.key ||
          a.record.expires_at_ms || b.record.expires_at_ms) {
        continue;
      }
      ASSERT_TRUE(db.supersede(a.record.ns, a.record.key, b.record.key).ok());
      auto r = db.get(a.record.ns, a.record.key);
      ASSERT_TRUE(r.ok() && *r);
      keep(**r);
    }
    for (int t = 0; t < kTopics; ++t) ghost(db, t);
    check(db, "changed");
    ASSERT_TRUE(db.compact_layout().ok());
    check(db, "compacted");
    ASSERT_TRUE(db.close().ok());
  }
  {
    auto opened = EmbeddedDb::open_with_config(config);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const EmbeddedDb db = std::move(*opened);
    reindexed();
    check(db, "reopened");
    // More changes, then the folder as a handle that never closed leaves it.
    for (int i = 0; i < 40; ++i) {
      auto r = db.put(input("a", serial++, int(rng() % kTopics)));
      ASSERT_TRUE(r.ok()) << r.error().message();
      keep(*r);
    }
    for (int t = 0; t < kTopics; t += 2) ghost(db, t);
    std::filesystem::copy(config.storage_path, fs::join(dir.path(), "image"),
                          std::filesystem::copy_options::recursive);
  }
  config.storage_path = fs::join(dir.path(), "image");
  auto opened = EmbeddedDb::open_with_config(config);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  reindexed();
  check(*opened, "after an unclean end");
}

}  // namespace
}  // namespace zv::search
