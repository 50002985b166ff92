/*
 * Pages through a made-up ranked list by rebuilding it for every page, as a re-run search would,
 * and checks that the pages join without gaps or repeats. page_of chains the two functions under
 * test: it resumes after the request's cursor, cuts to top_k and asks for the next cursor. Other
 * tests call each function alone for lost positions, refused cursors and offset overflow.
 */
#include "src/search/paging.h"

#include <gtest/gtest.h>

#include "src/search/fingerprint.h"
#include "src/search/testing/hits.h"

namespace zv::search {
namespace {

using search_testing::hit;
using search_testing::keys_of;

// Already in rank order: hit i has key r00, r01 and so on, score 100 - i and node id 1000 + i, so
// a position can be written by hand.
std::vector<SearchHit> corpus(size_t n) {
  std::vector<SearchHit> out;
  for (size_t i = 0; i < n; ++i) {
    char key[24];
    std::snprintf(key, sizeof key, "r%02zu", i);
    out.push_back(hit(key, 100.0f - static_cast<float>(i), 1000 + i));
  }
  return out;
}

// One page the way a search pages: the whole list again, resumed after the
// cursor, cut to top_k, and the next cursor.
struct Page {
  std::vector<std::string> keys;
  std::optional<std::string> cursor;
};
Page page_of(std::vector<SearchHit> list, const SearchRequest& req) {
  std::optional<CursorPosition> pos;
  if (req.cursor) {
    auto parsed = parse_cursor(*req.cursor, plan_fingerprint(req));
    EXPECT_TRUE(parsed.ok());
    pos = *parsed;
    resume_after(list, *pos);
  }
  // Counted after resuming but before the cut: next_cursor compares it with top_k to tell a full
  // page from the last, short one.
  const uint64_t before = list.size();
  if (list.size() > req.top_k) list.resize(req.top_k);
  return Page{keys_of(list), next_cursor(req, pos, before, list)};
}

uint64_t offset_of(const std::string& cursor) { return read_cursor_token(cursor)->offset; }

// 13 hits split into 5, 5 and 3. The third list holds only 3 hits after resuming, fewer than
// top_k, so paging ends there.
TEST(Paging, ThreePagesEqualOneLongPage) {
  SearchRequest req;
  req.ns = "ns";
  req.text_query = "w";
  req.top_k = 5;
  Page p1 = page_of(corpus(13), req);
  ASSERT_TRUE(p1.cursor);
  EXPECT_EQ(offset_of(*p1.cursor), 5u);
  req.cursor = p1.cursor;
  Page p2 = page_of(corpus(13), req);
  ASSERT_TRUE(p2.cursor);
  EXPECT_EQ(offset_of(*p2.cursor), 10u);
  req.cursor = p2.cursor;
  Page p3 = page_of(corpus(13), req);
  EXPECT_EQ(p3.keys.size(), 3u);
  EXPECT_FALSE(p3.cursor);

  SearchRequest all = req;
  all.cursor.reset();
  // More than the 13 hits, so one page takes them all.
  all.top_k = 15;
  std::vector<std::string> joined = p1.keys;
  joined.insert(joined.end(), p2.keys.begin(), p2.keys.end());
  joined.insert(joined.end(), p3.keys.begin(), p3.keys.end());
  EXPECT_EQ(joined, page_of(corpus(13), all).keys);
}

// The offset counts hits delivered, not pages: 4 + 2 = 6.
TEST(Paging, PageSizeMayChangeBetweenPages) {
  SearchRequest req;
  req.ns = "ns";
  req.top_k = 4;
  Page p1 = page_of(corpus(13), req);
  req.cursor = p1.cursor;
  req.top_k = 2;
  Page p2 = page_of(corpus(13), req);
  EXPECT_EQ(p2.keys, (std::vector<std::string>{"r04", "r05"}));
  EXPECT_EQ(offset_of(*p2.cursor), 6u);
}

// A list of exactly top_k hits can't be told from a longer one that was cut, so a cursor is still
// given and the following page comes back empty.
TEST(Paging, AnExactlyFullPageHasACursorAndTheNextIsEmpty) {
  SearchRequest req;
  req.ns = "ns";
  req.top_k = 5;
  Page p1 = page_of(corpus(5), req);
  ASSERT_TRUE(p1.cursor);
  req.cursor = p1.cursor;
  Page p2 = page_of(corpus(5), req);
  EXPECT_TRUE(p2.keys.empty());
  EXPECT_FALSE(p2.cursor);
}

// With r04 gone, offset 5 drops r00 to r03 and r05, so the page starts at r06.
TEST(Paging, AGoneLastHitFallsBackToTheOffset) {
  SearchRequest req;
  req.ns = "ns";
  req.top_k = 5;
  Page p1 = page_of(corpus(13), req);
  req.cursor = p1.cursor;
  std::vector<SearchHit> without = corpus(13);
  without.erase(without.begin() + 4);  // r04, the last hit of page one
  EXPECT_EQ(page_of(std::move(without), req).keys.front(), "r06");
  // A record with the same key but another node id is not the position.
  std::vector<SearchHit> replaced = corpus(13);
  replaced[4].record.node_id = 1;
  // The inserted hit takes one of the 5 dropped places, along with r00 to r03, which leaves the
  // replaced r04 in front.
  replaced.insert(replaced.begin(), hit("new", 200.0f, 7));
  EXPECT_EQ(page_of(std::move(replaced), req).keys.front(), "r04");
}

TEST(Paging, ResumeDropsByPositionOrOffset) {
  std::vector<SearchHit> hits = corpus(6);
  // The match at index 3 drops four hits; the offset of 1 is not used.
  resume_after(hits, CursorPosition{1, "r03", 1003});
  EXPECT_EQ(keys_of(hits), (std::vector<std::string>{"r04", "r05"}));
  hits = corpus(6);
  resume_after(hits, CursorPosition{2, "gone", 9});
  EXPECT_EQ(keys_of(hits), (std::vector<std::string>{"r02", "r03", "r04", "r05"}));
  hits = corpus(6);
  // The largest offset is clamped to the 6 hits present.
  resume_after(hits, CursorPosition{18446744073709551615ULL, "gone", 9});
  EXPECT_TRUE(hits.empty());
}

// Only the first call meets every condition; each later one breaks a single condition.
TEST(Paging, NoCursorForShortPagesMmrOrGrouping) {
  SearchRequest req;
  req.ns = "ns";
  req.top_k = 5;
  std::vector<SearchHit> page = corpus(5);
  EXPECT_TRUE(next_cursor(req, std::nullopt, 5, page));
  EXPECT_FALSE(next_cursor(req, std::nullopt, 4, corpus(4)));
  EXPECT_FALSE(next_cursor(req, std::nullopt, 5, {}));
  SearchRequest m = req;
  m.mmr = MmrOptions{};
  EXPECT_FALSE(next_cursor(m, std::nullopt, 50, page));
  SearchRequest g = req;
  g.group_by = GroupByOptions{"f", 1};
  EXPECT_FALSE(next_cursor(g, std::nullopt, 50, page));
}

// 2^64 - 2 plus a page of 2 would wrap to 0 and restart the paging; it stops at 2^64 - 1 instead.
TEST(Paging, OffsetSaturates) {
  SearchRequest req;
  req.ns = "ns";
  req.top_k = 2;
  CursorPosition at_top{18446744073709551614ULL, "x", 1};
  auto c = next_cursor(req, at_top, 2, corpus(2));
  ASSERT_TRUE(c);
  EXPECT_EQ(offset_of(*c), 18446744073709551615ULL);
  auto t = read_cursor_token(*c);
  EXPECT_EQ(t->key, "r01");
  EXPECT_EQ(t->node_id, "1001");
  EXPECT_EQ(t->fp, plan_fingerprint(req));
}

}  // namespace
}  // namespace zv::search
