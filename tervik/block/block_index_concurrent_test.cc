#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tervik/block/block_index.h"

namespace tervik {
namespace {

// Point reads of one volatile index from many threads at once, from its very
// first use: the fences built by whichever read comes first serve all of them,
// and every answer is the one the entries give.
TEST(BlockIndexConcurrent, FirstReadsOfAVolatileIndexRaceSafely) {
  std::vector<IndexBlockEntry> entries;
  for (size_t i = 0; i < 400; ++i) {
    entries.push_back(IndexBlockEntry{Slice("record/" + std::to_string(100000 + 7 * i)), 1,
                                      BlockHandle{i * 4096, 4000}});
  }
  std::string bytes;
  ASSERT_TRUE(IndexBlock::encode_into(&bytes, entries).ok());
  const Block block{BlockHeader{}, Slice(bytes)};
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> fetches{0};
    const BlockIndex index = BlockIndex::full_volatile(
        BlockHandle{0, 1}, [&](const BlockHandle&) -> TervikResult<Block> {
          fetches.fetch_add(1, std::memory_order_relaxed);
          return block;  // a fresh copy of the same bytes each time
        });
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (size_t i = 1 + t; i < entries.size(); i += 3) {
          // Between stored keys: the next entry's block may hold the key.
          const std::string key = "record/" + std::to_string(100000 + 7 * i - 3);
          auto reader = index.full_reader(key, 5);
          if (!reader.ok() || !*reader) {
            wrong.fetch_add(1);
            continue;
          }
          auto e = (*reader)->next();
          if (!e.ok() || !*e || !(**e == entries[i])) wrong.fetch_add(1);
        }
      });
    }
    go.store(true, std::memory_order_release);
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    EXPECT_GT(fetches.load(), 0);
  }
}

}  // namespace
}  // namespace tervik
