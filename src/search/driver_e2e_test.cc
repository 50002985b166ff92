// The driver over the real stages and a small corpus: fusion, explanations,
// paging and huge counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/search/cursor.h"
#include "src/search/dense_stage.h"
#include "src/search/driver.h"
#include "src/search/fingerprint.h"
#include "src/search/fusion.h"
#include "src/search/keyword_stage.h"
#include "src/search/testing/counting_allocator.h"
#include "src/search/testing/hits.h"
#include "src/search/testing/vector_records.h"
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
    auto vec = [&](size_t d) {
      std::normal_distribution<float> n(0.0f, 1.0f);
      std::vector<float> v(d);
      for (float& x : v) x = n(rng);
      return v;
    };
    const std::vector<float> shared = vec(8);
    struct Written {
      MemoryRecord record;
      bool live = true;
    };
    std::vector<Written> all;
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
      all.push_back(Written{std::move(r), true});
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
      Written& w = all[rng() % all.size()];
      if (!w.live) continue;
      w.live = false;
      if (i % 2 == 0) {
        ASSERT_TRUE(f.records.remove(w.record.ns, w.record.key));
      } else {
        f.records.delete_node(w.record.node_id);
      }
    }
    auto model = [&](const std::vector<float>& q, const std::string& topic, bool quarantined) {
      std::vector<SearchHit> want;
      const float qn = std::sqrt(kern::dot_norm(q, q).second);
      for (const Written& w : all) {
        const MemoryRecord& r = w.record;
        if (!w.live || r.ns != "a" || r.expires_at_ms || !r.vector || r.vector->size() != q.size()) continue;
        if (r.quarantined_at_ms && !quarantined) continue;
        if (!(r.metadata.at("topic") == FieldValue::string(topic))) continue;
        const auto [dot, norm2] = kern::dot_norm(q, *r.vector);
        want.push_back(SearchHit{r, std::nullopt, dot / (std::sqrt(norm2) * qn)});
      }
      std::sort(want.begin(), want.end(), [](const SearchHit& x, const SearchHit& y) {
        if (x.score != y.score) return x.score > y.score;
        return x.record.key < y.record.key;
      });
      return want;
    };
    auto same = [](const std::vector<SearchHit>& got, const std::vector<SearchHit>& want, size_t n) {
      if (got.size() != std::min(n, want.size())) return false;
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].record.key != want[i].record.key || got[i].score != want[i].score) return false;
      }
      return true;
    };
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
          const std::vector<SearchHit> want = model(q, topic, quarantined);
          req.top_k = kTop;
          req.cursor.reset();
          auto page = search_impl(ctx, req, 0);
          ASSERT_TRUE(page.ok()) << page.error().message();
          EXPECT_TRUE(same(page->hits, want, kTop)) << where << " q " << quarantined;
          // Pages of four through the cursor: the whole model, in order.
          std::vector<SearchHit> walked;
          req.top_k = 4;
          for (int pages = 0; pages < 20; ++pages) {
            auto p = search_impl(ctx, req, 0);
            ASSERT_TRUE(p.ok()) << p.error().message();
            walked.insert(walked.end(), p->hits.begin(), p->hits.end());
            if (!p->next_cursor) break;
            req.cursor = p->next_cursor;
          }
          EXPECT_TRUE(same(walked, want, want.size())) << where << " walked, q " << quarantined;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zv::search
