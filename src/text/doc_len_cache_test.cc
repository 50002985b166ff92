#include "src/text/doc_len_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zv::text {
namespace {

TEST(DocLenTable, FindsByIdAndKeyOnly) {
  DocLenTable t(2);  // fewer than added: the index grows
  for (uint32_t i = 1; i <= 300; ++i) t.add(i * 7919, "k" + std::to_string(i), i);
  EXPECT_EQ(t.size(), 300u);
  EXPECT_EQ(t.find(7919, "k1"), 1u);
  EXPECT_EQ(t.find(300 * 7919, "k300"), 300u);
  EXPECT_EQ(t.find(7919, "k2"), std::nullopt);  // the id's statistics are under another key
  EXPECT_EQ(t.find(5, "k1"), std::nullopt);
  // An id stored under two keys (a damaged index) is left to the backend.
  t.add(2 * 7919, "other", 9);
  EXPECT_EQ(t.find(2 * 7919, "k2"), std::nullopt);
  EXPECT_EQ(t.find(2 * 7919, "other"), std::nullopt);
}

TEST(DocLenTable, EntriesAreNumberedInOrder) {
  DocLenTable t(2);
  t.add(11, "a", 3);
  t.add(12, "b", 4);
  EXPECT_EQ(t.ordinal(12), 1u);
  EXPECT_EQ(t.id(1), NodeId{12});
  EXPECT_EQ(t.key(1), "b");
  EXPECT_EQ(t.doc_len(0), 3u);
}

// The first entry of a run holding a tag, for every run of a table whose
// ids share a few tags (each tag repeated, at every place within a step of
// sixteen, and in the high bit): the same entry a walk one by one finds.
TEST(DocLenTable, FirstTagOfEveryRunIsTheFirstMatch) {
  constexpr uint32_t kTags[] = {0, 1, 0x80000000u, 0xFFFFFFFFu};
  constexpr size_t kEntries = 70;
  std::mt19937_64 rng(7);
  DocLenTable t(kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    t.add((NodeId{i + 1} << 64) | kTags[rng() % 4], "k" + std::to_string(i), 1);
  }
  for (uint32_t tag : kTags) {
    for (size_t from = 0; from <= kEntries; ++from) {
      for (size_t end = from; end <= kEntries; ++end) {
        std::optional<uint32_t> want;
        for (size_t k = from; k < end && !want; ++k) {
          if (t.tag(static_cast<uint32_t>(k)) == tag) want = static_cast<uint32_t>(k);
        }
        ASSERT_EQ(t.first_tag(from, end, tag), want) << "tag " << tag << " [" << from << ", " << end << ")";
      }
    }
  }
}

// Keys of every length around the size held in an entry, of bytes 0x00,
// 0xFF and others, each found under its own key only: a key that differs in
// its last byte or its length, or the key of a neighbour, finds nothing.
TEST(DocLenTable, KeysOfEveryLengthReadBackExactly) {
  std::vector<std::string> keys;
  for (size_t n = 0; n <= 20; ++n) {
    std::string k;
    for (size_t i = 0; i < n; ++i) k.push_back("\0\xFF" "a\x80"[(i * 7 + n) % 4]);
    keys.push_back(k);
  }
  DocLenTable t(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) t.add(1000 + i, keys[i], static_cast<uint32_t>(i * 3));
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE("key size " + std::to_string(i));
    const auto at = static_cast<uint32_t>(i);
    EXPECT_EQ(t.key(at), keys[i]);
    EXPECT_EQ(t.find(1000 + i, keys[i]), i * 3);
    EXPECT_TRUE(t.key_is(at, keys[i]));
    EXPECT_FALSE(t.key_is(at, keys[i] + "x"));
    if (!keys[i].empty()) {
      std::string other = keys[i];
      other.back() ^= 1;
      EXPECT_FALSE(t.key_is(at, other));
      EXPECT_EQ(t.find(1000 + i, other), std::nullopt);
      EXPECT_EQ(t.find(1000 + i, keys[i - 1]), std::nullopt);
    }
  }
  // An id added again under another key has no key of its own any more.
  t.add(1009, "again", 1);
  EXPECT_TRUE(t.ambiguous(9));
  EXPECT_EQ(t.key(9), "");
  EXPECT_EQ(t.find(1009, keys[9]), std::nullopt);
  EXPECT_FALSE(t.key_is(9, keys[9]));
  EXPECT_EQ(t.key(10), keys[10]);
}

// A table indexed in one go holds what one built entry by entry holds:
// the same entries in the same order, the same lookups, the same index.
// Cases: more entries than expected (the index grows), fewer, ids that
// share their low word (the tags match) or their whole value with an
// earlier entry (a damaged index: the first is held twice, the later one
// dropped), keys of hostile bytes and of every length around the size an
// entry holds in place.
TEST(DocLenTable, IndexedInOneGoHoldsWhatAddingHolds) {
  struct Case {
    const char* name;
    size_t expected;
    size_t entries;
    size_t same_low_every;  // 0: none
    size_t twice_every;     // 0: none
  };
  const Case cases[] = {
      {"fewer expected", 10, 5000, 0, 0},     {"as expected", 5000, 5000, 0, 0},
      {"more expected", 20000, 3000, 0, 0},   {"tags shared", 4000, 4000, 3, 0},
      {"ids twice", 4000, 4000, 0, 97},       {"both, grown", 1, 4000, 5, 13},
      {"empty", 100, 0, 0, 0},                {"one id twice in a row", 4, 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.entries * 31 + c.twice_every);
    std::vector<NodeId> ids;
    std::vector<std::string> keys;
    for (size_t i = 0; i < c.entries; ++i) {
      NodeId id = (NodeId{rng()} << 64) | rng();
      if (c.same_low_every && i > 0 && i % c.same_low_every == 0) {
        id = (id >> 64 << 64) | static_cast<uint64_t>(ids.back());
      }
      if (c.twice_every && i > 0 && i % c.twice_every == 0) id = ids[rng() % i];
      ids.push_back(id);
      std::string k;
      for (size_t n = rng() % 20; n > 0; --n) k.push_back("\0\xFF" "a\x80"[rng() % 4]);
      keys.push_back(k);
    }
    DocLenTable added(c.expected);
    DocLenTable appended(c.expected);
    for (size_t i = 0; i < ids.size(); ++i) {
      added.add(ids[i], keys[i], static_cast<uint32_t>(i));
      appended.append(ids[i], keys[i], static_cast<uint32_t>(i));
    }
    appended.index_appended();
    ASSERT_EQ(appended.size(), added.size());
    // Adding again after an id came twice reserves its columns otherwise.
    if (c.twice_every == 0) {
      EXPECT_EQ(appended.bytes(), added.bytes());
    }
    for (uint32_t at = 0; at < added.size(); ++at) {
      ASSERT_EQ(appended.id(at), added.id(at)) << at;
      ASSERT_EQ(appended.key(at), added.key(at)) << at;
      ASSERT_EQ(appended.doc_len(at), added.doc_len(at)) << at;
      ASSERT_EQ(appended.ambiguous(at), added.ambiguous(at)) << at;
      ASSERT_EQ(appended.tag(at), added.tag(at)) << at;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(appended.ordinal(ids[i]), added.ordinal(ids[i])) << i;
      ASSERT_EQ(appended.find(ids[i], keys[i]), added.find(ids[i], keys[i])) << i;
      const NodeId absent = ids[i] ^ (NodeId{1} << 100);
      ASSERT_EQ(appended.ordinal(absent), std::nullopt) << i;
    }
  }
}

TEST(DocLenCache, ChangesDropTablesAndRefuseOlderBuilds) {
  DocLenCache c;
  auto table = [] {
    auto t = std::make_shared<DocLenTable>(1);
    t->add(1, "a", 3);
    return std::shared_ptr<const DocLenTable>(std::move(t));
  };
  auto seen = c.lookup("ns");
  EXPECT_EQ(seen.table, nullptr);
  ASSERT_TRUE(c.insert_if_unchanged("ns", table(), seen.generation));
  ASSERT_TRUE(c.insert_if_unchanged("other", table(), c.lookup("other").generation));
  EXPECT_EQ(c.entries(), 2u);
  ASSERT_NE(c.lookup("ns").table, nullptr);

  // A build that began before a change is refused; other namespaces stay.
  seen = c.lookup("ns");
  c.forget("ns");
  EXPECT_EQ(c.lookup("ns").table, nullptr);
  EXPECT_NE(c.lookup("other").table, nullptr);
  EXPECT_FALSE(c.insert_if_unchanged("ns", table(), seen.generation));
  EXPECT_EQ(c.entries(), 1u);

  seen = c.lookup("ns");
  c.clear();
  EXPECT_FALSE(c.insert_if_unchanged("ns", table(), seen.generation));
  EXPECT_EQ(c.lookup("other").table, nullptr);
  EXPECT_EQ(c.entries(), 0u);
}

}  // namespace
}  // namespace zv::text
