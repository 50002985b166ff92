#include "tervik/cache/block_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/sysinfo.h"

namespace tervik {
namespace {

Slice bytes(size_t n, char c = 'v') { return Slice(std::string(n, c)); }

Block block_of(size_t n) {
  Block b;
  b.header.data_length = static_cast<uint32_t>(n);
  b.header.uncompressed_length = static_cast<uint32_t>(n);
  b.data = bytes(n, 'b');
  return b;
}

TEST(BlockCacheShards, CountRule) {
  struct Case {
    uint64_t processors;
    uint64_t estimated;
    size_t shards;
  };
  const Case cases[] = {
      {0, kBlockCacheEstimatedItems, 4},     // no processor count: as one
      {1, kBlockCacheEstimatedItems, 4},
      {3, kBlockCacheEstimatedItems, 16},    // 12 rounds up to 16
      {8, kBlockCacheEstimatedItems, 32},
      {64, kBlockCacheEstimatedItems, 256},
      {100, kBlockCacheEstimatedItems, 256}, // 512 halved: 19 items per shard
      {8, 1000, 16},                         // 31 per shard in 32 is too few
      {8, 100, 2},
      {8, 10, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(block_cache_shard_count(c.processors, c.estimated), c.shards)
        << c.processors << " processors, " << c.estimated << " items";
  }
}

TEST(BlockCacheShards, CapacityIsSplitRoundingUp) {
  struct Case {
    uint64_t capacity;
    size_t shards;
    uint64_t per_shard;
    uint64_t large;
  };
  const Case cases[] = {
      {1000, 32, 24, 250}, {1024, 32, 24, 256}, {0, 4, 0, 0}, {1, 256, 1, 0}, {100, 1, 100, 0},
  };
  for (const Case& c : cases) {
    auto cache = BlockCache::with_shards(c.capacity, c.shards);
    EXPECT_EQ(cache->shard_capacity(), c.per_shard) << c.capacity << " / " << c.shards;
    EXPECT_EQ(cache->large_shard_capacity(), c.large) << c.capacity << " / " << c.shards;
    EXPECT_LE(cache->shard_capacity() * c.shards + c.large, c.capacity + c.shards);
    EXPECT_EQ(cache->capacity(), c.capacity);
  }
  auto dflt = BlockCache::with_capacity_bytes(BlockCache::kDefaultTreeCapacity);
  EXPECT_EQ(dflt->shard_count(), block_cache_shard_count(zv::logical_processor_count()));
  EXPECT_EQ(dflt->capacity(), 16u * 1024 * 1024);
}

TEST(BlockCache, EvictsByWeightSparingReferencedEntries) {
  auto cache = BlockCache::with_shards(100, 1);
  cache->insert_blob(1, 7, 0, bytes(40, 'a'));
  cache->insert_blob(1, 7, 100, bytes(40, 'b'));
  cache->insert_blob(1, 7, 200, bytes(40, 'c'));
  EXPECT_FALSE(cache->get_blob(1, 7, 0).has_value()) << "oldest entry must make room";
  EXPECT_EQ(cache->weight(), 80u);

  ASSERT_TRUE(cache->get_blob(1, 7, 100).has_value());  // b is now referenced
  cache->insert_blob(1, 7, 300, bytes(40, 'd'));
  EXPECT_TRUE(cache->get_blob(1, 7, 100).has_value());
  EXPECT_FALSE(cache->get_blob(1, 7, 200).has_value()) << "unreferenced c goes before b";
  EXPECT_EQ(cache->get_blob(1, 7, 300)->view(), std::string(40, 'd'));
  EXPECT_EQ(cache->weight(), 80u);
  EXPECT_EQ(cache->size(), 2u);

  // One heavy entry may push out everything else; one heavier than the shard is not kept.
  cache->insert_blob(1, 8, 0, bytes(100, 'e'));
  EXPECT_EQ(cache->size(), 1u);
  cache->insert_blob(1, 8, 1, bytes(101, 'f'));
  EXPECT_FALSE(cache->get_blob(1, 8, 1).has_value());
  EXPECT_LE(cache->weight(), 100u);
}

TEST(BlockCache, OneInsertEvictingManyEntriesKeepsTheClockOrder) {
  auto cache = BlockCache::with_shards(300, 1);
  std::optional<Block> kept;  // a reader's copy of an entry the insert evicts
  for (uint64_t off = 0; off < 10; ++off) {
    Block b = block_of(30);
    b.data = bytes(30, static_cast<char>('a' + off));
    if (off == 5) kept = b;
    cache->insert_block(1, 2, off, std::move(b));
  }
  ASSERT_TRUE(cache->get_block(1, 2, 3).has_value());  // referenced: passed over once
  // Room for 195 takes seven entries out in one insert, 3 moving to the back.
  cache->insert_block(1, 2, 100, block_of(195));
  for (uint64_t off : {0, 1, 2, 4, 5, 6, 7}) EXPECT_FALSE(cache->get_block(1, 2, off).has_value()) << off;
  for (uint64_t off : {3, 8, 9, 100}) EXPECT_TRUE(cache->get_block(1, 2, off).has_value()) << off;
  EXPECT_EQ(cache->size(), 4u);
  EXPECT_EQ(cache->weight(), 3u * 30 + 195);
  EXPECT_EQ(kept->data.view(), std::string(30, 'f'));
}

// Reads looping over more entries than the cache holds, each miss loaded
// and inserted: a single clock would push every entry out just before its
// turn came round, missing every read; entries read again must instead
// settle, so that most of each later loop hits. Reads once, as a walk's,
// pass through without pushing the settled entries out.
TEST(BlockCache, ALoopOverMoreEntriesThanFitKeepsASteadyPart) {
  auto cache = BlockCache::with_shards(1000, 1);  // room for 100 entries of 10
  auto loop = [&](uint64_t file, uint64_t first, uint64_t count) {
    size_t hits = 0;
    for (uint64_t off = first; off < first + count; ++off) {
      if (auto v = cache->get_blob(1, file, off)) {
        EXPECT_EQ(v->view(), std::string(10, static_cast<char>('a' + off % 26))) << off;
        ++hits;
      } else {
        cache->insert_blob(1, file, off, bytes(10, static_cast<char>('a' + off % 26)));
      }
      EXPECT_LE(cache->weight(), 1000u);
    }
    return hits;
  };
  for (int round = 0; round < 4; ++round) loop(1, 0, 120);
  EXPECT_GE(loop(1, 0, 120), 50u);
  // A walk over 500 entries read once each.
  EXPECT_EQ(loop(2, 0, 500), 0u);
  EXPECT_GE(loop(1, 0, 120), 50u);
}

TEST(BlockCache, EntriesHeavierThanAShardLiveInTheLargeEntryShard) {
  // 1000 bytes over 4 shards: 250 for large entries, 188 per ordinary shard.
  auto cache = BlockCache::with_shards(1000, 4);
  ASSERT_EQ(cache->shard_capacity(), 188u);
  cache->insert_block(1, 2, 0, block_of(200));  // a whole filter of a big table
  ASSERT_TRUE(cache->get_block(1, 2, 0).has_value());
  EXPECT_EQ(cache->get_block(1, 2, 0)->data.size(), 200u);
  cache->insert_block(1, 2, 1, block_of(251));  // beyond the large share
  EXPECT_FALSE(cache->get_block(1, 2, 1).has_value());
  // A second large entry evicts the first; small ones are untouched by it.
  for (uint64_t off = 10; off < 20; ++off) cache->insert_block(1, 3, off, block_of(10));
  cache->insert_block(1, 2, 2, block_of(190));
  EXPECT_FALSE(cache->get_block(1, 2, 0).has_value());
  EXPECT_TRUE(cache->get_block(1, 2, 2).has_value());
  for (uint64_t off = 10; off < 20; ++off) EXPECT_TRUE(cache->get_block(1, 3, off).has_value()) << off;
  EXPECT_EQ(cache->weight(), 10u * 10 + 190);
  // Replacing a key across the weight classes keeps one entry for it.
  cache->insert_block(1, 2, 2, block_of(20));
  EXPECT_EQ(cache->get_block(1, 2, 2)->data.size(), 20u);
  cache->insert_block(1, 3, 10, block_of(190));
  EXPECT_EQ(cache->get_block(1, 3, 10)->data.size(), 190u);
  EXPECT_EQ(cache->size(), 11u);
  EXPECT_EQ(cache->weight(), 20u + 9 * 10 + 190);
  // A batched lookup finds heavy and ordinary entries alike.
  const std::vector<uint64_t> offsets = {2, 11, 99, 12};
  std::vector<std::optional<Block>> got(offsets.size());
  cache->get_blocks(1, 2, offsets, got);
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(got[0]->data.size(), 20u);
  EXPECT_FALSE(got[1] || got[2] || got[3]);
  const std::vector<uint64_t> heavy_first = {10, 11, 12, 99};
  std::vector<std::optional<Block>> of_3(heavy_first.size());
  cache->get_blocks(1, 3, heavy_first, of_3);
  EXPECT_EQ(of_3[0]->data.size(), 190u);
  EXPECT_EQ(of_3[1]->data.size(), 10u);
  EXPECT_EQ(of_3[2]->data.size(), 10u);
  EXPECT_FALSE(of_3[3].has_value());
  cache->remove({CacheKind::kTableBlock, 1, 3, 10});
  EXPECT_FALSE(cache->get_block(1, 3, 10).has_value());
  EXPECT_LE(cache->weight(), cache->capacity());
}

// The large-entry shard's share is not held back while it is unused: the
// ordinary shards fill the whole capacity, give room back when a heavy entry
// comes, and take it again once the heavy entry is gone, the total never
// above the capacity.
TEST(BlockCache, OrdinaryShardsUseTheShareTheLargeEntryShardLeaves) {
  auto cache = BlockCache::with_shards(1000, 4);
  ASSERT_EQ(cache->shard_capacity(), 188u);
  auto fill = [&](uint64_t file) {
    for (uint64_t off = 0; off < 400; ++off) {
      cache->insert_block(1, file, off, block_of(10));
      ASSERT_LE(cache->weight(), 1000u) << file << " " << off;
    }
  };
  fill(5);
  EXPECT_EQ(cache->weight(), 1000u) << "each ordinary shard holds 250, not 188";
  cache->insert_block(1, 2, 0, block_of(200));
  ASSERT_TRUE(cache->get_block(1, 2, 0).has_value());
  EXPECT_EQ(cache->weight(), 1000u) << "200 each for the ordinary shards, 200 for the heavy entry";
  fill(6);
  EXPECT_EQ(cache->weight(), 1000u);
  EXPECT_TRUE(cache->get_block(1, 2, 0).has_value()) << "small inserts never push out a heavy entry";
  // A heavier entry replacing it takes more; below the ordinary shards'
  // floor the large-entry shard's share is still kept for it.
  cache->insert_block(1, 2, 0, block_of(250));
  EXPECT_EQ(cache->weight(), 4u * 180 + 250);
  EXPECT_EQ(cache->get_block(1, 2, 0)->data.size(), 250u);
  cache->remove({CacheKind::kTableBlock, 1, 2, 0});
  fill(7);
  EXPECT_EQ(cache->weight(), 1000u);
}

// Random inserts, replacements, removals and lookups against a plain map.
// With room for everything the cache must answer as the map does; with
// little room it may forget entries but never answers with another key's
// value or a replaced one, and stays within its capacity.
TEST(BlockCache, RandomOperationsMatchAMapModel) {
  for (uint64_t capacity : {uint64_t{1} << 30, uint64_t{4000}}) {
    SCOPED_TRACE(capacity);
    auto cache = BlockCache::with_shards(capacity, 4);
    std::map<std::pair<uint64_t, uint64_t>, size_t> model;  // (file, offset) -> size
    std::mt19937_64 rng(capacity);
    std::mt19937_64 batch_rng(capacity + 1);
    for (int op = 0; op < 40000; ++op) {
      const uint64_t file = rng() % 3;
      const uint64_t offset = rng() % 700;
      const auto key = std::make_pair(file, offset);
      switch (rng() % 4) {
        case 0:
        case 1: {
          const size_t n = 1 + (file * 1000 + offset) % 50 + 50 * (rng() % 2);
          cache->insert_block(7, file, offset, block_of(n));
          model[key] = n;
          break;
        }
        case 2:
          cache->remove({CacheKind::kTableBlock, 7, file, offset});
          model.erase(key);
          break;
        default: {
          auto got = cache->get_block(7, file, offset);
          auto want = model.find(key);
          if (want == model.end()) {
            ASSERT_FALSE(got.has_value()) << op;
          } else if (capacity > (1u << 20)) {
            ASSERT_TRUE(got.has_value()) << op;
          }
          if (got) {
            ASSERT_NE(want, model.end()) << op;
            ASSERT_EQ(got->data.size(), want->second) << op;
          }
        }
      }
      ASSERT_LE(cache->weight(), capacity);
      if (op % 8 == 0) {
        // A batched lookup, each answer as get_block's: repeats and offsets
        // of the other files' entries among them, sometimes more than one
        // slice of the batch.
        const uint64_t of = batch_rng() % 3;
        std::vector<uint64_t> offsets(1 + batch_rng() % 70);
        for (uint64_t& o : offsets) o = batch_rng() % 2 == 0 ? offset : batch_rng() % 700;
        std::vector<std::optional<Block>> got(offsets.size());
        cache->get_blocks(7, of, offsets, got);
        for (size_t i = 0; i < offsets.size(); ++i) {
          auto want = model.find({of, offsets[i]});
          if (want == model.end()) {
            ASSERT_FALSE(got[i].has_value()) << op << " " << i;
          } else if (capacity > (1u << 20)) {
            ASSERT_TRUE(got[i].has_value()) << op << " " << i;
          }
          if (got[i]) {
            ASSERT_EQ(got[i]->data.size(), want->second) << op << " " << i;
          }
        }
      }
    }
    if (capacity > (1u << 20)) {
      EXPECT_EQ(cache->size(), model.size());
      for (const auto& [key, n] : model) {
        auto got = cache->get_block(7, key.first, key.second);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->data.size(), n);
      }
    }
  }
}

TEST(BlockCache, ReplacingAnEntryReleasesItsWeight) {
  auto cache = BlockCache::with_shards(1000, 1);
  cache->insert_blob(1, 2, 3, bytes(300));
  cache->insert_blob(1, 2, 3, bytes(500, 'x'));
  EXPECT_EQ(cache->weight(), 500u);
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->get_blob(1, 2, 3)->view(), std::string(500, 'x'));
  cache->insert_blob(1, 2, 4, Slice());  // an empty value still counts
  EXPECT_EQ(cache->weight(), 501u);
  cache->remove({CacheKind::kBlob, 1, 2, 3});
  EXPECT_EQ(cache->weight(), 1u);
}

TEST(BlockCache, KindsTreesAndFilesAreSeparateKeys) {
  auto cache = BlockCache::with_shards(1 << 20, 4);
  cache->insert_block(1, 2, 3, block_of(64));
  cache->insert_blob(1, 2, 3, bytes(10, 'z'));
  auto block = cache->get_block(1, 2, 3);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->data.size(), 64u);
  EXPECT_EQ(cache->get_blob(1, 2, 3)->view(), std::string(10, 'z'));
  EXPECT_FALSE(cache->get_block(2, 2, 3).has_value());
  EXPECT_FALSE(cache->get_block(1, 3, 3).has_value());
  EXPECT_FALSE(cache->get_blob(1, 2, 4).has_value());
  EXPECT_EQ(cache->weight(), 74u);
}

TEST(BlockCache, TwoMissesOfOneBlockBothInsertAndTheLaterStays) {
  auto cache = BlockCache::with_shards(1 << 20, 8);
  // Both readers miss, both load the block and insert it.
  ASSERT_FALSE(cache->get_block(1, 9, 0).has_value());
  ASSERT_FALSE(cache->get_block(1, 9, 0).has_value());
  cache->insert_block(1, 9, 0, block_of(32));
  cache->insert_block(1, 9, 0, block_of(48));
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->weight(), 48u);
  EXPECT_EQ(cache->get_block(1, 9, 0)->data.size(), 48u);
}

// A block kept only while there is room pushes nothing out: not the
// entries already held (referenced or not), nor one held under its own key.
TEST(BlockCache, InsertIfRoomNeverEvicts) {
  auto cache = BlockCache::with_shards(100, 1);
  cache->insert_block(1, 1, 0, block_of(30));
  EXPECT_TRUE(cache->insert_block_if_room(1, 1, 100, block_of(30)));
  EXPECT_TRUE(cache->insert_block_if_room(1, 1, 200, block_of(40)));
  EXPECT_EQ(cache->weight(), 100u);
  EXPECT_FALSE(cache->insert_block_if_room(1, 1, 300, block_of(1)));
  EXPECT_FALSE(cache->get_block(1, 1, 300).has_value());
  // Held already: stays as it was, not replaced by the new bytes.
  EXPECT_TRUE(cache->insert_block_if_room(1, 1, 100, block_of(10)));
  EXPECT_EQ(cache->get_block(1, 1, 100)->data.size(), 30u);
  for (uint64_t off : {0u, 100u, 200u}) EXPECT_TRUE(cache->get_block(1, 1, off).has_value()) << off;
  EXPECT_EQ(cache->weight(), 100u);
  // Heavier than a shard, or no capacity at all: not kept.
  EXPECT_FALSE(BlockCache::with_shards(100, 1)->insert_block_if_room(1, 1, 0, block_of(101)));
  EXPECT_FALSE(BlockCache::with_capacity_bytes(0)->insert_block_if_room(1, 1, 0, block_of(1)));
}

TEST(BlockCache, ZeroCapacityKeepsNothing) {
  auto cache = BlockCache::with_capacity_bytes(0);
  cache->insert_blob(1, 1, 1, bytes(1));
  cache->insert_block(1, 1, 1, block_of(1));
  EXPECT_EQ(cache->size(), 0u);
}

}  // namespace
}  // namespace tervik
