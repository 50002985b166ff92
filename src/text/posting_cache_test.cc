#include "src/text/posting_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <string>

#include "src/record/node_key.h"

namespace zv::text {
namespace {

std::shared_ptr<const PostingList> list_of(size_t n, size_t positions_each = 1) {
  auto l = std::make_shared<PostingList>();
  std::vector<uint32_t> positions(positions_each, 7);
  for (size_t i = 0; i < n; ++i) {
    l->add(NodeId(i + 1), "key" + std::to_string(i), 1, positions, 3);
  }
  l->seal("");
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

// `n` entries in key order, with made-up ids or the ids of their keys in
// "ns".
std::shared_ptr<const DocLenTable> table_of(size_t n, bool real_ids = false) {
  auto t = std::make_shared<DocLenTable>(n);
  char key[32];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "k%07zu", i);
    const NodeId id = real_ids ? record_node_id("ns", key) : make_node_id(0x9E3779B97F4A7C15ull * (i + 1), i);
    t->add(id, key, static_cast<uint32_t>(3 + i % 50));
  }
  t->note_order("ns");
  return t;
}

struct Posting {
  uint32_t ordinal;
  uint32_t term_frequency;
  std::vector<uint32_t> positions;
  bool full = false;  // added with its columns, as a record the table does not name
};

// The postings as read back, one line each.
std::vector<std::string> read_back(const PostingList& l) {
  std::vector<std::string> out;
  PostingList::PositionReader reader(l);
  std::vector<uint32_t> at;
  for (size_t i = 0; i < l.size(); ++i) {
    reader.next(&at);
    std::string line = std::string(l.key(i)) + " " + std::to_string(node_id_low(l.id(i))) + " " +
                       std::to_string(l.term_frequency(i)) + " " + std::to_string(l.doc_len(i)) + ":";
    for (uint32_t p : at) line += " " + std::to_string(p);
    out.push_back(line);
  }
  return out;
}

// Every posting read back from a list that names its records by entry
// equals the one read back from a list holding every column, whatever the
// positions, frequencies and spread of entries.
TEST(PostingList, ListsNamingEntriesReadAsListsHoldingColumns) {
 for (const bool real_ids : {false, true}) {
  SCOPED_TRACE(real_ids ? "ids of their keys" : "made-up ids");
  const auto table = table_of(80000, real_ids);
  std::vector<Posting> descending = {{9, 1, {1}}, {4, 1, {2}}, {4, 1, {3}}, {0, 1, {}}};
  std::vector<Posting> empty, dense, hostile, wide_frequency, spread, mixed, counts_later;
  for (uint32_t i = 0; i < 300; ++i) dense.push_back({i * 3, 1 + i % 4, {}});
  for (Posting& p : dense) {
    for (uint32_t k = 0; k < p.term_frequency; ++k) p.positions.push_back(k * 7 + p.ordinal % 5);
  }
  // Descending, repeated, zero and the largest positions, and counts that
  // differ from the frequency from the start.
  hostile = {{0, 2, {UINT32_MAX, 0}}, {1, 1, {}}, {2, 3, {5, 5, 5}},
             {5, 1, {UINT32_MAX - 1, UINT32_MAX, 1, 0x80000000u}}, {9, 2, {128, 127}}};
  for (uint32_t i = 0; i < 100; ++i) {
    wide_frequency.push_back({i, i == 50 ? 70000u : i == 7 ? 300u : 1u, {i}});
  }
  // A block of 64 postings spanning more than 16 bits of entries.
  for (uint32_t i = 0; i < 70; ++i) spread.push_back({i * 1050, 1, {i}});
  // A record the table does not name, halfway through.
  for (uint32_t i = 0; i < 80; ++i) mixed.push_back({i, 1, {i}, i == 40});
  // Counts that first follow the frequencies, then do not.
  for (uint32_t i = 0; i < 80; ++i) counts_later.push_back({i, 2, i < 60 ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{3}});
  // Gaps of one to a few hundred entries over many blocks, for the seeks.
  std::vector<Posting> gaps;
  for (uint32_t i = 0, at = 0; i < 3000; ++i, at += 1 + (i * i) % 13 + (i % 97 == 0 ? 400 : 0)) {
    gaps.push_back({at, 1, {}});
  }

  const struct {
    const char* name;
    const std::vector<Posting>& postings;
    bool names_by_entry;
  } cases[] = {{"dense", dense, true},          {"hostile", hostile, true},
               {"wide frequency", wide_frequency, true}, {"spread", spread, false},
               {"mixed", mixed, false},         {"counts later", counts_later, true},
               {"descending", descending, true}, {"empty", empty, true},
               {"gaps", gaps, true}};
  for (const auto& c : cases) {
    PostingList full;
    PostingList held(table);
    held.reserve(c.postings.size());
    for (const Posting& p : c.postings) {
      full.add(table->id(p.ordinal), table->key(p.ordinal), p.term_frequency, p.positions,
               table->doc_len(p.ordinal));
      if (p.full) {
        held.add(table->id(p.ordinal), table->key(p.ordinal), p.term_frequency, p.positions,
                 table->doc_len(p.ordinal));
      } else {
        held.add_held(p.ordinal, p.term_frequency, p.positions);
      }
    }
    full.seal("ns");
    held.seal("ns");
    EXPECT_EQ(held.names_by_entry(), c.names_by_entry) << c.name;
    EXPECT_EQ(held.table() != nullptr, c.names_by_entry) << c.name;
    EXPECT_TRUE(held == full) << c.name;
    EXPECT_EQ(read_back(held), read_back(full)) << c.name;
    ASSERT_EQ(held.size(), c.postings.size()) << c.name;
    bool ascending = true;
    for (size_t i = 1; i < c.postings.size(); ++i) {
      ascending &= c.postings[i - 1].ordinal < c.postings[i].ordinal;
    }
    PostingList::PositionReader reader(held);
    std::vector<uint32_t> at;
    for (size_t i = 0; i < c.postings.size(); ++i) {
      reader.next(&at);
      EXPECT_EQ(at, c.postings[i].positions) << c.name << " " << i;
      EXPECT_EQ(held.term_frequency(i), c.postings[i].term_frequency) << c.name << " " << i;
      if (ascending) {
        EXPECT_EQ(held.find_key(table->key(c.postings[i].ordinal)), i) << c.name;
      }
    }
    if (held.names_by_entry() && ascending) {
      // A seek from any posting to any entry stops where a walk would.
      std::vector<uint32_t> entries;
      for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held.entry(i), c.postings[i].ordinal) << c.name << " " << i;
        entries.push_back(held.entry(i));
      }
      std::vector<uint32_t> targets = {0, UINT32_MAX};
      for (const uint32_t e : entries) targets.insert(targets.end(), {e, e + 1, e == 0 ? 0 : e - 1});
      for (size_t from = 0; from <= entries.size(); from += 1 + from % 29) {
        for (const uint32_t target : targets) {
          const size_t want = static_cast<size_t>(
              std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end(), target) -
              entries.begin());
          ASSERT_EQ(held.seek_entry(from, target), want) << c.name << " from " << from << " to " << target;
        }
      }
    }
    EXPECT_EQ(held.max_term_frequency(), full.max_term_frequency()) << c.name;
    EXPECT_EQ(held.min_doc_len(), full.min_doc_len()) << c.name;
    EXPECT_EQ(held.keys_ascending(), ascending) << c.name;
    EXPECT_EQ(held.ids_follow_keys(), real_ids || c.postings.empty()) << c.name;
  }
 }
  // One differing posting makes the lists differ.
  const auto table = table_of(16);
  PostingList a(table), b(table);
  a.add_held(1, 1, std::vector<uint32_t>{4});
  b.add_held(1, 1, std::vector<uint32_t>{5});
  a.seal("ns");
  b.seal("ns");
  EXPECT_FALSE(a == b);
}

TEST(PostingList, APostingNamedByEntryCostsAboutFourBytes) {
  const auto table = table_of(100000);
  PostingList l(table);
  const size_t n = 50000;
  for (uint32_t i = 0; i < n; ++i) l.add_held(i * 2, 1, std::vector<uint32_t>{i % 40});
  l.seal("ns");
  ASSERT_TRUE(l.names_by_entry());
  // Two bytes of entry number, one of frequency, one of position, and a
  // base per 64 postings.
  const size_t per_posting_x100 = (l.bytes() - sizeof(PostingList)) * 100 / n;
  EXPECT_LE(per_posting_x100, 410u);
  // The same postings in columns: id, key, length and positions each.
  PostingList full;
  for (uint32_t i = 0; i < n; ++i) {
    full.add(table->id(i * 2), table->key(i * 2), 1, std::vector<uint32_t>{i % 40}, table->doc_len(i * 2));
  }
  full.seal("ns");
  EXPECT_GE((full.bytes() - sizeof(PostingList)) / n, 30u);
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

// Lists naming a table the length cache has dropped count its bytes once,
// until the last of them leaves.
TEST(PostingCache, ATableDroppedByTheLengthCacheCountsWhileListsNameIt) {
  DocLenCache held;
  const auto table = table_of(5000);
  ASSERT_TRUE(held.insert_if_unchanged("a", table, held.lookup("a").generation));
  const auto list_naming = [&](uint32_t from) {
    auto l = std::make_shared<PostingList>(table);
    for (uint32_t i = from; i < from + 100; ++i) l->add_held(i, 1, std::vector<uint32_t>{1});
    l->seal("a");
    return std::shared_ptr<const PostingList>(std::move(l));
  };
  const size_t one = list_naming(0)->bytes();
  PostingCache cache(table->bytes() + 3 * one + one / 2, &held);
  for (uint32_t w = 0; w < 3; ++w) {
    ASSERT_TRUE(cache.insert_if_unchanged("a", "w" + std::to_string(w), list_naming(w * 100),
                                          cache.generation()));
  }
  EXPECT_EQ(cache.counts().bytes, 3 * one);  // the length cache counts the table

  held.forget("a");
  cache.forget("a", tokens_of({"w0"}));
  EXPECT_EQ(cache.counts().lists, 2u);
  EXPECT_EQ(cache.counts().bytes, 2 * one + table->bytes());  // once for both lists
  // A list of another namespace pushes the older lists out, and with the
  // last of them the table's bytes.
  ASSERT_TRUE(cache.insert_if_unchanged("b", "x", list_of(100), cache.generation()));
  ASSERT_TRUE(cache.insert_if_unchanged("b", "y", list_of(100), cache.generation()));
  EXPECT_LE(cache.counts().bytes, cache.budget());
  EXPECT_EQ(cache.find("a", "w1"), nullptr);
  EXPECT_EQ(cache.counts().bytes, cache.find("a", "w2") == nullptr
                                      ? 2 * list_of(100)->bytes()
                                      : 2 * list_of(100)->bytes() + one + table->bytes());

  // Without a length cache every named table counts.
  PostingCache alone(size_t{64} << 20);
  ASSERT_TRUE(alone.insert_if_unchanged("a", "w", list_naming(0), alone.generation()));
  EXPECT_EQ(alone.counts().bytes, one + table->bytes());
  alone.clear();
  EXPECT_EQ(alone.counts().bytes, 0u);
}

}  // namespace
}  // namespace zv::text

