// Point reads of one table: snapshot visibility with the global seqno,
// versions spanning blocks, the filter forms, and reads that must end
// without touching the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "tervik/block/bloom_filter.h"
#include "tervik/table/table.h"
#include "tervik/table/testing/table_builder.h"

namespace tervik {
namespace {

// An answer as text: "<none>" or "key@seqno/type=value".
std::string text_of(const std::optional<InternalValue>& v) {
  if (!v) return "<none>";
  return std::string(v->key.user_key.view()) + "@" + std::to_string(v->key.seqno) + "/" +
         std::to_string(static_cast<int>(v->key.value_type)) + "=" + std::string(v->value.view());
}

struct Opened {
  zv::testing::TempDir dir;
  std::string path = zv::fs::join(dir.path(), "t");
  std::optional<Table> table;

  Opened(const std::vector<InternalValue>& items, testing::TableOptions o, SeqNo global_seqno,
         bool pin_filter, bool pin_index, uint64_t cache_bytes = 1 << 20) {
    EXPECT_TRUE(testing::write_table(path, 1, items, o).ok());
    auto t = Table::recover(path, Checksum(), global_seqno, 1, BlockCache::with_capacity_bytes(cache_bytes),
                            nullptr, pin_filter, pin_index);
    EXPECT_TRUE(t.ok());
    table.emplace(std::move(*t));
  }
  // Also checks that a batched read of the key, asked twice, answers as the
  // single read does (an error for an error).
  TervikResult<std::optional<InternalValue>> get(std::string_view key, SeqNo snapshot) const {
    auto one = table->get(key, snapshot, BloomFilter::key_hash(key));
    const std::string_view keys[] = {key, key};
    const uint64_t hashes[] = {BloomFilter::key_hash(key), BloomFilter::key_hash(key)};
    std::optional<InternalValue> many[2];
    const TervikStatus batched = table->multi_get(keys, hashes, snapshot, many);
    EXPECT_EQ(batched.ok(), one.ok()) << key << "@" << snapshot;
    if (batched.ok() && one.ok()) {
      EXPECT_EQ(text_of(many[0]), text_of(*one)) << key << "@" << snapshot;
      EXPECT_EQ(text_of(many[1]), text_of(*one)) << key << "@" << snapshot;
    }
    return one;
  }
  // From here on every read of the file fails.
  void empty_the_file() { ASSERT_TRUE(zv::fs::write_file(path, "").ok()); }
};

std::vector<InternalValue> plain(size_t n, SeqNo seqno) {
  std::vector<InternalValue> out;
  for (size_t k = 0; k < n; ++k) {
    out.push_back(InternalValue::new_value(UserKey(std::string_view(testing::numbered_key(2 * k))),
                                           UserValue(std::string(16, 'v')), seqno + k % 3));
  }
  return out;
}

TEST(TableGetTest, SnapshotsAtOrBelowWhatTheTableHoldsReadNothing) {
  struct Case {
    const char* name;
    SeqNo global;
    SeqNo snapshot;
  };
  const Case cases[] = {
      {"snapshot below the global seqno", 100, 50},
      {"snapshot equal to the global seqno", 100, 100},
      {"snapshot equal to the smallest seqno", 0, 5},
      {"snapshot equal to the smallest seqno plus the global one", 100, 105},
  };
  for (const auto& c : cases) {
    for (bool pin : {false, true}) {
      Opened t(plain(50, 5), {}, c.global, pin, pin);
      t.empty_the_file();
      auto g = t.get(testing::numbered_key(0), c.snapshot);
      ASSERT_TRUE(g.ok()) << c.name << ": " << g.error().debug_string();
      EXPECT_FALSE(g->has_value()) << c.name;
    }
  }
  Opened t(plain(50, 5), {}, 100, true, true);
  auto g = t.get(testing::numbered_key(0), 106);
  ASSERT_TRUE(g.ok() && g->has_value());
  EXPECT_EQ((*g)->key.seqno, 105u);
}

TEST(TableGetTest, NewestVisibleVersionInTheSecondOfTwoBlocks) {
  std::vector<InternalValue> items;
  items.push_back(InternalValue::new_value(UserKey("a"), UserValue("x"), 1));
  for (SeqNo s = 30; s >= 1; --s) {
    items.push_back(InternalValue::new_value(UserKey("k"), UserValue(std::string(60, 'a' + s % 26)), s));
  }
  testing::TableOptions o;
  o.block_size = 200;
  for (bool pin_index : {false, true}) {
    for (bool partitioned : {false, true}) {
      o.partitioned_index = partitioned;
      Opened t(items, o, 0, false, pin_index);
      ASSERT_GE(t.table->meta().data_block_count, 3u);
      for (SeqNo snapshot : {31, 20, 9, 2}) {
        auto g = t.get("k", snapshot);
        ASSERT_TRUE(g.ok());
        ASSERT_TRUE(g->has_value()) << snapshot;
        EXPECT_EQ((*g)->key.seqno, snapshot - 1);
        EXPECT_EQ((*g)->value, items[1 + 30 - (snapshot - 1)].value);
      }
      auto none = t.get("k", 1);
      ASSERT_TRUE(none.ok());
      EXPECT_FALSE(none->has_value());
    }
  }
}

// Keys of many versions (tombstones among them) over blocks a few items
// long, so that a key's versions run across block ends, read at every
// snapshot that tells them apart: each index form, whole or partitioned,
// pinned or through the cache, answers as a walk of the items does.
TEST(TableGetTest, VersionsAcrossBlockEndsMatchAWalkOfTheItems) {
  std::mt19937_64 rng(4409);
  static const char kBytes[] = {'\0', 'k', '\x7f', '\x80', '\xff'};
  std::map<std::string, int> keyset;
  while (keyset.size() < 120) {
    std::string k(1 + rng() % 6, '\0');
    for (char& c : k) c = kBytes[rng() % sizeof(kBytes)];
    keyset[k] = 0;
  }
  std::vector<InternalValue> items;
  for (const auto& [key, unused] : keyset) {
    for (SeqNo s = 1 + rng() % 12 * 3; s >= 1; s -= 1 + rng() % 3) {
      const UserKey k{std::string_view(key)};
      items.push_back(rng() % 4 == 0 ? InternalValue::new_tombstone(k, s)
                                     : InternalValue::new_value(k, UserValue(key + std::to_string(s)), s));
      if (s <= 3) break;
    }
  }
  auto walk = [&](std::string_view key, SeqNo snapshot) -> std::optional<InternalValue> {
    for (const InternalValue& v : items) {
      if (v.key.user_key == key && v.key.seqno < snapshot) return v;
    }
    return std::nullopt;
  };
  for (uint32_t block_size : {64u, 200u}) {
    for (bool partitioned : {false, true}) {
      for (bool pin_index : {false, true}) {
        testing::TableOptions o;
        o.block_size = block_size;
        o.partitioned_index = partitioned;
        Opened t(items, o, 0, true, pin_index);
        for (const auto& [key, unused] : keyset) {
          for (const std::string& asked : {key, key + '\0'}) {
            for (SeqNo snapshot = 1; snapshot <= 40; ++snapshot) {
              auto g = t.get(asked, snapshot);
              ASSERT_TRUE(g.ok()) << g.error().debug_string();
              ASSERT_EQ(text_of(*g), text_of(walk(asked, snapshot)))
                  << block_size << " " << partitioned << " " << pin_index << " @" << snapshot;
            }
          }
        }
      }
    }
  }
}

// Batched reads keep where they found a key and go there the next time;
// the entry kept must be the key's newest in the table, whatever snapshot
// found it. The versions of "k" span blocks (some blocks open with them);
// each snapshot is the first read of a table just opened, and every
// snapshot is read after it.
TEST(TableGetTest, KeptPlacesAnswerAsTheSearchWhateverReadCameFirst) {
  std::vector<InternalValue> items;
  items.push_back(InternalValue::new_value(UserKey("a"), UserValue("x"), 1));
  for (SeqNo s = 30; s >= 1; --s) {
    if (s % 7 == 0) {
      items.push_back(InternalValue::new_tombstone(UserKey("k"), s));
    } else {
      items.push_back(InternalValue::new_value(UserKey("k"), UserValue(std::string(60, 'a' + s % 26)), s));
    }
  }
  items.push_back(InternalValue::new_value(UserKey("m"), UserValue("y"), 3));
  struct Layout {
    uint32_t block_size;
    uint8_t restart_interval;
    float hash_ratio;
  };
  const Layout layouts[] = {{200, 16, 0.0f}, {200, 1, 0.0f}, {400, 4, 0.75f}, {4096, 3, 0.0f}};
  for (const Layout& l : layouts) {
    testing::TableOptions o;
    o.block_size = l.block_size;
    o.restart_interval = l.restart_interval;
    o.hash_ratio = l.hash_ratio;
    for (SeqNo first = 1; first <= 32; ++first) {
      Opened t(items, o, 0, false, false);
      ASSERT_TRUE(t.get("k", first).ok());
      for (SeqNo snapshot = 1; snapshot <= 32; ++snapshot) {
        const std::string at = std::to_string(first) + " then " + std::to_string(snapshot);
        auto g = t.get("k", snapshot);
        ASSERT_TRUE(g.ok());
        ASSERT_EQ(g->has_value(), snapshot > 1) << at;
        if (snapshot == 1) continue;
        // A tombstone is the answer when it is the newest visible entry.
        const SeqNo newest = std::min<SeqNo>(snapshot - 1, 30);
        EXPECT_EQ((*g)->key.seqno, newest) << at;
        EXPECT_EQ((*g)->is_tombstone(), newest % 7 == 0) << at;
        auto m = t.get("m", snapshot);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->has_value(), snapshot > 3) << at;
      }
    }
  }
}

TEST(TableGetTest, AbsentKeysWithoutFilter) {
  testing::TableOptions o;
  o.bits_per_key = 0;
  o.block_size = 128;
  for (bool pin_index : {false, true}) {
    Opened t(plain(100, 1), o, 0, true, pin_index);
    EXPECT_FALSE(t.table->regions().filter.has_value());
    for (const std::string& key : {testing::numbered_key(1), testing::numbered_key(99), testing::numbered_key(1001), std::string("zzz"), std::string("a")}) {
      auto g = t.get(key, 1000);
      ASSERT_TRUE(g.ok()) << key;
      EXPECT_FALSE(g->has_value()) << key;
    }
    for (size_t k = 0; k < 100; k += 7) {
      auto g = t.get(testing::numbered_key(2 * k), 1000);
      ASSERT_TRUE(g.ok() && g->has_value()) << k;
    }
  }
}

// A negative filter answer ends the read: with the file emptied, any read
// past the filter fails, so every clean "none" proves the index was skipped.
TEST(TableGetTest, NegativeFilterEndsTheReadBeforeTheIndex) {
  testing::TableOptions o;
  o.block_size = 128;
  Opened t(plain(300, 1), o, 0, /*pin_filter=*/true, /*pin_index=*/false);
  ASSERT_TRUE(t.table->has_pinned_filter());
  t.empty_the_file();
  size_t clean = 0, failed = 0;
  for (size_t k = 0; k < 300; ++k) {
    auto g = t.get(testing::numbered_key(2 * k + 1), 1000);
    if (g.ok()) {
      EXPECT_FALSE(g->has_value());
      ++clean;
    } else {
      ++failed;
    }
  }
  EXPECT_GT(clean, 280u);
  // A present key passes the filter and must reach the (now empty) file.
  auto present = t.get(testing::numbered_key(0), 1000);
  EXPECT_FALSE(present.ok());
}

TEST(TableGetTest, FilterForms) {
  struct Case {
    const char* name;
    bool partitioned_filter;
    bool pin_filter;
  };
  const Case cases[] = {
      {"whole filter, pinned", false, true},
      {"whole filter, loaded on demand", false, false},
      {"partitioned filter", true, false},
  };
  testing::TableOptions o;
  o.block_size = 128;
  const auto items = plain(2000, 1);
  for (const auto& c : cases) {
    o.partitioned_filter = c.partitioned_filter;
    Opened t(items, o, 0, c.pin_filter, true);
    EXPECT_EQ(t.table->has_pinned_filter_index(), c.partitioned_filter) << c.name;
    for (size_t k = 0; k < items.size(); k += 3) {
      auto g = t.get(items[k].key.user_key.view(), 1000);
      ASSERT_TRUE(g.ok()) << c.name;
      ASSERT_TRUE(g->has_value()) << c.name << " " << k;
      EXPECT_EQ((*g)->key.seqno, items[k].key.seqno) << c.name;
    }
    for (const std::string& key : {testing::numbered_key(1), testing::numbered_key(2001), testing::numbered_key(9999), std::string("zz")}) {
      auto g = t.get(key, 1000);
      ASSERT_TRUE(g.ok()) << c.name << " " << key;
      EXPECT_FALSE(g->has_value()) << c.name << " " << key;
    }
  }
}

// Batched reads answer as single reads over hostile keys: random bytes with
// zeros and 0xFF, long shared heads (equal eight-byte fences in runs),
// several versions and tombstones per key, at several snapshots; batches of
// every size up to past a lookup slice, in any order, with repeats and
// absent keys, through pinned and loaded indexes and a cache warm or cold.
TEST(TableGetTest, BatchedReadsMatchSingleReadsOverHostileKeys) {
  std::mt19937_64 rng(7311);
  static const char kBytes[] = {'\0', '\x01', 'k', '\x7f', '\x80', '\xff'};
  for (const std::string& head : {std::string(), std::string("node:"), std::string(12, '\0')}) {
    std::map<std::string, int> keyset;
    while (keyset.size() < 600) {
      std::string k = head;
      // A third of the keys share eight more bytes: long runs of one fence.
      if (rng() % 3 == 0) k += std::string("\xff\0shared", 8);
      const size_t n = 1 + rng() % 10;
      for (size_t i = 0; i < n; ++i) k.push_back(kBytes[rng() % sizeof(kBytes)]);
      keyset[k] = 0;
    }
    std::vector<InternalValue> items;
    std::vector<std::string> keys;
    for (const auto& [key, unused] : keyset) {
      keys.push_back(key);
      // Newest first: the versions of one key in descending seqno order.
      for (SeqNo s = 1 + rng() % 3 * 10; s >= 1; s -= 10) {
        if (rng() % 4 == 0) {
          items.push_back(InternalValue::new_tombstone(UserKey(std::string_view(key)), s));
        } else {
          items.push_back(InternalValue::new_value(UserKey(std::string_view(key)),
                                                   UserValue(key + std::to_string(s)), s));
        }
        if (s <= 10) break;
      }
    }
    testing::TableOptions o;
    o.block_size = 256;
    // A small cache drops blocks whose places the table keeps.
    for (auto [pin_index, cache_bytes] : {std::pair{true, 1 << 20}, std::pair{false, 1 << 20},
                                          std::pair{false, 2048}}) {
      Opened t(items, o, 0, true, pin_index, cache_bytes);
      for (int round = 0; round < 60; ++round) {
        std::vector<std::string> asked(1 + rng() % 70);
        for (std::string& a : asked) {
          const int pick = static_cast<int>(rng() % 5);
          a = pick < 3 ? keys[rng() % keys.size()] : pick == 3 ? keys[rng() % keys.size()] + '\0' : head + "\x80";
        }
        const SeqNo snapshot = std::vector<SeqNo>{1, 2, 11, 15, 22, 1000}[rng() % 6];
        std::vector<std::string_view> views(asked.begin(), asked.end());
        std::vector<uint64_t> hashes;
        for (std::string_view v : views) hashes.push_back(BloomFilter::key_hash(v));
        std::vector<std::optional<InternalValue>> many(views.size());
        ASSERT_TRUE(t.table->multi_get(views, hashes, snapshot, many).ok());
        for (size_t i = 0; i < views.size(); ++i) {
          auto one = t.table->get(views[i], snapshot, hashes[i]);
          ASSERT_TRUE(one.ok());
          ASSERT_EQ(text_of(many[i]), text_of(*one)) << "round " << round << " key " << i << " of " << views.size();
        }
      }
    }
  }
}

}  // namespace
}  // namespace tervik
