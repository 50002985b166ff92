#include <gtest/gtest.h>

#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "tervik/cache/block_cache.h"

namespace tervik {
namespace {

// Runs `body(thread, &faults)` on n threads at once; the faults each counted.
template <class Body>
std::vector<int> faults_of_threads(int n, Body body) {
  std::vector<int> faults(n, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back([&, t] { body(t, &faults[t]); });
  for (auto& th : threads) th.join();
  return faults;
}

// Readers that miss the same blocks insert them concurrently while others
// evict; every value read must be the one stored under its key.
TEST(BlockCacheConcurrent, MissingThreadsInsertAndReadConsistently) {
  auto cache = BlockCache::with_shards(64 * 1024, 4);
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  const std::vector<int> bad = faults_of_threads(kThreads, [&](int t, int* faults) {
    for (int round = 0; round < 20; ++round) {
      for (int k = 0; k < kKeys; ++k) {
        const uint64_t key = static_cast<uint64_t>((k * 7 + t) % kKeys);
        const std::string expect(100 + key, static_cast<char>('a' + key % 26));
        if (auto hit = cache->get_blob(1, 1, key)) {
          if (hit->view() != expect) ++*faults;
        } else {
          cache->insert_blob(1, 1, key, Slice(expect));
        }
        if (auto b = cache->get_block(1, 2, key)) {
          if (b->data.size() != key + 1) ++*faults;
        } else {
          Block block;
          block.data = Slice(std::string(key + 1, 'k'));
          // Half the threads keep blocks only where there is room, as a
          // walk at open does, among the others' evicting inserts.
          if (t % 2 == 0) {
            cache->insert_block(1, 2, key, std::move(block));
          } else {
            (void)cache->insert_block_if_room(1, 2, key, std::move(block));
          }
        }
        if (k % 50 == 0) {
          // A batched lookup across the shards, among the inserts and evictions.
          std::vector<uint64_t> offsets;
          for (int j = 0; j < 40; ++j) offsets.push_back(static_cast<uint64_t>((k + j * 13 + t) % kKeys));
          std::vector<std::optional<Block>> got(offsets.size());
          cache->get_blocks(1, 2, offsets, got);
          for (size_t j = 0; j < offsets.size(); ++j) {
            if (got[j] && got[j]->data.size() != offsets[j] + 1) ++*faults;
          }
        }
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_LE(cache->weight(),
            cache->shard_capacity() * cache->shard_count() + cache->large_shard_capacity());
}

// Removals and replacements of entries in the middle of a shard's queue
// race inserts that evict from its front and lookups that mark entries;
// the queue must stay whole: every read sees its own key's bytes and the
// weight stays within the capacity.
TEST(BlockCacheConcurrent, RemovalsAndReplacementsRaceEvictions) {
  auto cache = BlockCache::with_shards(8 * 1024, 2);
  constexpr int kThreads = 6;
  constexpr uint64_t kKeys = 300;
  const std::vector<int> bad = faults_of_threads(kThreads, [&](int t, int* faults) {
    uint64_t x = 0x9E3779B97F4A7C15ull * (t + 1);
    for (int step = 0; step < 20000; ++step) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const uint64_t key = x % kKeys;
      const size_t size = 20 + key % 50;  // beyond the inline bytes of a slice
      switch (x >> 60) {
        case 0: cache->remove({CacheKind::kTableBlock, 1, 5, key}); break;
        case 1:
        case 2: {
          Block block;
          block.data = Slice(std::string(size, static_cast<char>(key)));
          cache->insert_block(1, 5, key, std::move(block));
          break;
        }
        default:
          if (auto b = cache->get_block(1, 5, key)) {
            if (b->data.view() != std::string(size, static_cast<char>(key))) ++*faults;
          }
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_LE(cache->weight(), cache->capacity());
  for (uint64_t key = 0; key < kKeys; ++key) cache->remove({CacheKind::kTableBlock, 1, 5, key});
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->weight(), 0u);
}

}  // namespace
// Heavy entries, which take room back from the ordinary shards as they go
// in, race small inserts that fill those shards, removals and lookups: every
// read sees its own key's bytes, and the cache ends within its capacity with
// its weight accounted to the byte.
TEST(BlockCacheConcurrent, HeavyEntriesTakeRoomBackWhileSmallOnesFill) {
  auto cache = BlockCache::with_shards(8 * 1024, 8);
  ASSERT_EQ(cache->shard_capacity(), 768u);
  constexpr int kThreads = 6;
  constexpr uint64_t kKeys = 400;
  auto size_of = [](uint64_t key) -> size_t { return key % 16 == 0 ? 800 + key : 20 + key % 50; };
  const std::vector<int> bad = faults_of_threads(kThreads, [&](int t, int* faults) {
    uint64_t x = 0xD1B54A32D192ED03ull * (t + 1);
    for (int step = 0; step < 20000; ++step) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const uint64_t key = x % kKeys;
      switch (x >> 60) {
        case 0: cache->remove({CacheKind::kTableBlock, 1, 5, key}); break;
        case 1:
        case 2:
        case 3: {
          Block block;
          block.data = Slice(std::string(size_of(key), static_cast<char>(key)));
          cache->insert_block(1, 5, key, std::move(block));
          break;
        }
        default:
          if (auto b = cache->get_block(1, 5, key)) {
            if (b->data.view() != std::string(size_of(key), static_cast<char>(key))) ++*faults;
          }
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_LE(cache->weight(), cache->capacity());
  uint64_t held = 0;
  for (uint64_t key = 0; key < kKeys; ++key) {
    if (cache->get_block(1, 5, key)) held += size_of(key);
  }
  EXPECT_EQ(cache->weight(), held);
  for (uint64_t key = 0; key < kKeys; ++key) cache->remove({CacheKind::kTableBlock, 1, 5, key});
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->weight(), 0u);
}

}  // namespace tervik
