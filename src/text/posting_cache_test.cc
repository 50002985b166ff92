#include "src/text/posting_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::text {
namespace {

std::shared_ptr<const PostingList> list_of(size_t n, size_t positions_each = 1) {
  auto l = std::make_shared<PostingList>();
  std::vector<uint32_t> positions(positions_each, 7);
  for (size_t i = 0; i < n; ++i) {
    l->add(NodeId(i + 1), "key" + std::to_string(i), 1, positions, 3);
  }
  l->shrink();
  return l;
}

IndexedTokens tokens_of(std::initializer_list<std::string_view> words) {
  IndexedTokens t;
  for (std::string_view w : words) {
    t.terms.push_back(IndexedTokens::Term{t.text.size(), w.size(), 1, 0, 0});
    t.text.append(w);
  }
  return t;
}

TEST(PostingList, KeepsEachPostingsColumns) {
  PostingList l;
  const std::vector<uint32_t> none, some = {1, 4};
  l.add(5, "a", 1, none, 2);
  l.add(6, "bcd", 2, some, 9);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l.key(0), "a");
  EXPECT_EQ(l.key(1), "bcd");
  EXPECT_EQ(l.id(1), NodeId{6});
  EXPECT_EQ(l.term_frequency(1), 2u);
  EXPECT_EQ(l.doc_len(1), 9u);
  EXPECT_TRUE(l.positions(0).empty());
  EXPECT_EQ(std::vector<uint32_t>(l.positions(1).begin(), l.positions(1).end()), some);
  // 32 bytes a posting beside its key and positions, once shrunk (a short
  // string keeps its inline room).
  l.shrink();
  const size_t exact = sizeof(PostingList) + 2 * 32 + 4 + 2 * 4;
  EXPECT_GE(l.bytes(), exact);
  EXPECT_LE(l.bytes(), exact + 16);
}

TEST(PostingCache, GenerationsGuardFillsPerNamespace) {
  PostingCache cache;
  const uint64_t g = cache.generation();
  cache.forget("a", tokens_of({"x"}));
  EXPECT_FALSE(cache.insert_if_unchanged("a", "w", list_of(1), g));  // a changed meanwhile
  EXPECT_TRUE(cache.insert_if_unchanged("b", "w", list_of(1), g));   // b did not
  EXPECT_TRUE(cache.insert_if_unchanged("a", "w", list_of(1), cache.generation()));
  EXPECT_FALSE(cache.insert_if_unchanged("a", "w", list_of(2), cache.generation()));  // once

  const uint64_t before_clear = cache.generation();
  cache.clear();
  EXPECT_EQ(cache.counts().lists, 0u);
  EXPECT_FALSE(cache.insert_if_unchanged("c", "w", list_of(1), before_clear));

  // Stamps of namespaces without lists fold into one floor: older fills of
  // any of them stay out, newer ones go in.
  const uint64_t old = cache.generation();
  for (int i = 0; i < 5000; ++i) cache.forget("n" + std::to_string(i), tokens_of({"x"}));
  EXPECT_FALSE(cache.insert_if_unchanged("n7", "w", list_of(1), old));
  EXPECT_TRUE(cache.insert_if_unchanged("n7", "w", list_of(1), cache.generation()));
}

TEST(PostingCache, ForgetDropsOnlyTheNamedTokens) {
  PostingCache cache;
  const uint64_t g = cache.generation();
  for (const char* w : {"x", "y", "z"}) ASSERT_TRUE(cache.insert_if_unchanged("a", w, list_of(2), g));
  ASSERT_TRUE(cache.insert_if_unchanged("b", "x", list_of(2), g));
  cache.forget("a", tokens_of({"x", "z", "absent"}));
  EXPECT_EQ(cache.find("a", "x"), nullptr);
  EXPECT_EQ(cache.find("a", "z"), nullptr);
  EXPECT_NE(cache.find("a", "y"), nullptr);
  EXPECT_NE(cache.find("b", "x"), nullptr);
  const PostingCache::Counts c = cache.counts();
  EXPECT_EQ(c.lists, 2u);
  EXPECT_EQ(c.hits, 2u);
  EXPECT_EQ(c.misses, 2u);
  EXPECT_EQ(c.bytes, 2 * list_of(2)->bytes());
}

TEST(PostingCache, BudgetEvictsLeastRecentlyUsedWholeLists) {
  const size_t one = list_of(100)->bytes();
  PostingCache cache(4 * one + one / 2);  // room for four lists
  const uint64_t g = cache.generation();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(cache.insert_if_unchanged("ns" + std::to_string(i % 2), "w" + std::to_string(i),
                                          list_of(100), g));
  }
  ASSERT_NE(cache.find("ns0", "w0"), nullptr);  // now the most recent
  ASSERT_TRUE(cache.insert_if_unchanged("ns1", "w4", list_of(100), g));
  EXPECT_EQ(cache.counts().lists, 4u);
  EXPECT_LE(cache.counts().bytes, cache.budget());
  EXPECT_EQ(cache.find("ns1", "w1"), nullptr);  // the least recent left
  EXPECT_NE(cache.find("ns0", "w0"), nullptr);
  EXPECT_NE(cache.find("ns0", "w2"), nullptr);

  // A list over a quarter of the budget is never kept, nor evicts others.
  EXPECT_FALSE(cache.insert_if_unchanged("ns0", "big", list_of(150), g));
  EXPECT_EQ(cache.counts().lists, 4u);
  EXPECT_EQ(cache.find("ns0", "big"), nullptr);
}

}  // namespace
}  // namespace zv::text
