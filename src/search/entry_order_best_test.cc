// The two roads that pick a query's best records from lists naming one held
// length table, merged in entry order or summed in an array over the
// entries, return the same records with the same score bits as scoring every
// posting and ranking them all, and refuse the same lists.
#include "src/search/entry_order_best.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "src/record/node_key.h"
#include "src/search/bm25.h"

namespace zv::search {
namespace {

using text::DocLenTable;
using text::PostingList;

// `n` records of "ns" in key order; lengths from a few values, so that
// records tie on their scores.
std::shared_ptr<const DocLenTable> table_of(size_t n, std::mt19937& rng) {
  auto t = std::make_shared<DocLenTable>(n);
  char key[32];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "k%07zu", i);
    t->add(record_node_id("ns", key), key, static_cast<uint32_t>(1 + rng() % 4));
  }
  t->note_order("ns");
  return t;
}

struct Query {
  std::vector<std::shared_ptr<PostingList>> lists;
  std::vector<float> idfs;
};

// Each term names each record with the term's own odds, a frequency from 1
// to 3; with `wide`, a quarter of them from around the frequencies whose
// bounds are computed once per query (63 and 64) and past a byte.
Query query_of(const std::shared_ptr<const DocLenTable>& table, size_t terms, std::mt19937& rng,
               bool wide = false) {
  Query q;
  for (size_t j = 0; j < terms; ++j) {
    auto list = std::make_shared<PostingList>(table);
    const uint32_t odds = 1 + rng() % 6;
    for (uint32_t e = 0; e < table->size(); ++e) {
      if (rng() % odds != 0) continue;
      uint32_t tf = 1 + rng() % 3;
      if (wide && rng() % 4 == 0) tf = rng() % 2 == 0 ? 62 + rng() % 4 : 250 + rng() % 10;
      list->add_held(e, tf, std::vector<uint32_t>{0});
    }
    list->seal("ns");
    q.lists.push_back(std::move(list));
    // Equal weights too, and a term weighing nothing.
    const float weights[] = {0.0f, 0.5f, 0.5f, 1.25f, 2.0f};
    q.idfs.push_back(weights[rng() % 5]);
  }
  return q;
}

// Every record the lists name, its score summed in ascending term order,
// ranked by score then entry, cut to `keep`.
std::vector<EntryScore> ranked_all(const Query& q, const DocLenTable& table, float avgdl,
                                   size_t keep) {
  std::map<uint32_t, float> sums;
  for (size_t j = 0; j < q.lists.size(); ++j) {
    const PostingList& list = *q.lists[j];
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t e = list.entry(i);
      const float share = bm25_contribution_normed(
          list.term_frequency(i), bm25_length_norm(table.doc_len(e), avgdl), q.idfs[j]);
      auto [at, added] = sums.try_emplace(e, share);
      if (!added) at->second = at->second + share;
    }
  }
  std::vector<EntryScore> all;
  for (const auto& [e, s] : sums) all.push_back(EntryScore{e, s});
  std::stable_sort(all.begin(), all.end(),
                   [](const EntryScore& a, const EntryScore& b) { return a.score > b.score; });
  if (all.size() > keep) all.resize(keep);
  return all;
}

std::string text_of(const std::optional<std::vector<EntryScore>>& best) {
  if (!best) return "none";
  std::string out;
  for (const EntryScore& e : *best) {
    out += std::to_string(e.entry) + ":" + std::to_string(std::bit_cast<uint32_t>(e.score)) + " ";
  }
  return out;
}

std::vector<const PostingList*> plain(const Query& q) {
  std::vector<const PostingList*> out;
  for (const auto& l : q.lists) out.push_back(l.get());
  return out;
}

TEST(EntryOrderBest, BothRoadsGiveTheBestOfScoringEveryPosting) {
  std::mt19937 rng(11);
  for (int round = 0; round < 800; ++round) {
    const auto table = table_of(1 + rng() % 300, rng);
    // The second half with a few high frequencies among the common ones.
    const Query q = query_of(table, 1 + rng() % 6, rng, round >= 400);
    const float avgdl = 0.5f + static_cast<float>(rng() % 7);
    const size_t keep = std::vector<size_t>{1, 2, 10, 20, 64, 1000}[rng() % 6];
    const std::vector<const PostingList*> lists = plain(q);
    const std::string want = text_of(ranked_all(q, *table, avgdl, keep));
    const std::string where = "round " + std::to_string(round) + " keep " + std::to_string(keep);
    EXPECT_EQ(text_of(best_by_entry_sums(lists, q.idfs, avgdl, keep)), want) << where;
    EXPECT_EQ(text_of(best_in_entry_order(lists, q.idfs, avgdl, keep)), want) << where;
  }
}

TEST(EntryOrderBest, BothRoadsRefuseTheSameLists) {
  std::mt19937 rng(5);
  const auto table = table_of(50, rng);
  const auto other = table_of(50, rng);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<void(Query&, float& avgdl, size_t& keep)> spoil;
  };
  const Case cases[] = {
      {"keep 0", [](Query&, float&, size_t& keep) { keep = 0; }},
      {"negative idf", [](Query& q, float&, size_t&) { q.idfs[1] = -0.5f; }},
      {"infinite idf", [&](Query& q, float&, size_t&) { q.idfs[0] = inf; }},
      {"zero average", [](Query&, float& avgdl, size_t&) { avgdl = 0.0f; }},
      {"NaN average", [](Query&, float& avgdl, size_t&) { avgdl = std::nanf(""); }},
      {"another table", [&](Query& q, float&, size_t&) {
         auto list = std::make_shared<PostingList>(other);
         list->add_held(3, 1, std::vector<uint32_t>{0});
         list->seal("ns");
         q.lists[1] = std::move(list);
       }},
      {"a list holding its own columns", [&](Query& q, float&, size_t&) {
         auto list = std::make_shared<PostingList>();
         list->add(table->id(3), table->key(3), 1, std::vector<uint32_t>{0}, table->doc_len(3));
         list->seal("ns");
         q.lists[0] = std::move(list);
       }},
      {"too many terms", [&](Query& q, float&, size_t&) {
         while (q.lists.size() <= kMaxMergedTerms) {
           q.lists.push_back(q.lists[0]);
           q.idfs.push_back(1.0f);
         }
       }},
  };
  for (const Case& c : cases) {
    Query q = query_of(table, 3, rng);
    float avgdl = 2.0f;
    size_t keep = 10;
    c.spoil(q, avgdl, keep);
    EXPECT_FALSE(best_by_entry_sums(plain(q), q.idfs, avgdl, keep)) << c.name;
    EXPECT_FALSE(best_in_entry_order(plain(q), q.idfs, avgdl, keep)) << c.name;
  }
}

}  // namespace
}  // namespace zv::search
