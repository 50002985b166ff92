/*
 * Runs searches on loaded indexes while the main thread changes what they read, once by swapping
 * the whole index and once by writing into it. Reader threads loop until a stop flag is set and
 * count bad answers in atomics; the main thread makes the changes, sets the flag, joins the
 * readers and only then judges the counts. The first case can demand identical answers, the second
 * only sorted ones, since its contents move.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "src/index/index_file.h"
#include "src/index/index_persistence.h"
#include "src/index/testing/index_fixture.h"
#include "src/index/testing/vector_data.h"

namespace zv {
namespace {

TEST(IndexPersistenceConcurrentTest, RemapWhileSearchesRunOnTheOldMapping) {
  testing::TempDir dir;
  const std::string path = fs::join(dir.path(), kIndexFileName);
  constexpr size_t kDim = 8, kNodes = 600;
  auto built = testing::make_index(testing::euclidean_config());
  const auto data = testing::gaussian_vectors(kNodes, kDim, 3);
  for (size_t i = 0; i < kNodes; ++i)
    ASSERT_TRUE(built->add(NodeId{i + 1}, {}, VectorRepr::f32(std::vector<float>(
                                                   data.begin() + i * kDim,
                                                   data.begin() + (i + 1) * kDim)), i)
                    .ok());
  ASSERT_TRUE(built->persist(path).ok());
  // The engine's slot: replaced atomically, each reader keeps what it took.
  std::shared_ptr<const VectorIndexPort> slot(load_vector_index(path, true));
  ASSERT_NE(slot, nullptr);
  // The first stored vector is the query. Remaps don't change the contents, so this one answer
  // holds for each later index.
  const auto want = slot->search_nearest(std::span<const float>(data.data(), kDim), std::nullopt,
                                         std::nullopt, FilterBitset::unfiltered(), 5, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> searches{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Holding the shared pointer for the whole search keeps the old index alive after the slot
        // moves on.
        std::shared_ptr<const VectorIndexPort> held = std::atomic_load(&slot);
        auto got = held->search_nearest(std::span<const float>(data.data(), kDim), std::nullopt,
                                        std::nullopt, FilterBitset::unfiltered(), 5, nullptr);
        wrong += got != want;
        ++searches;
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    // Each mapping serves a few searches first, however the threads are
    // scheduled, so that every remap meets readers of the old one.
    const uint64_t want = searches.load() + 5;
    while (searches.load() < want) std::this_thread::yield();
    std::shared_ptr<const VectorIndexPort> held = std::atomic_load(&slot);
    auto fresh = held->persist_and_remap(path);
    // An ASSERT would return with the readers still joinable, and destroying a joinable
    // std::thread ends the process.
    EXPECT_TRUE(fresh.ok()) << fresh.error().message();
    if (!fresh.ok()) break;  // the readers are stopped below
    std::shared_ptr<const VectorIndexPort> next(std::move(*fresh));
    std::atomic_store(&slot, next);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_FALSE(fs::exists(temp_index_path(path)));
}

// Searches beside a writer that never pauses on an index just loaded: the
// writer gives loaded nodes new values (which their loaded views held),
// removes loaded nodes and inserts new ones while readers walk the views.
TEST(IndexPersistenceConcurrentTest, WritesOnALoadedIndexBesideSearches) {
  testing::TempDir dir;
  const std::string path = fs::join(dir.path(), kIndexFileName);
  constexpr size_t kDim = 8, kNodes = 600;
  auto built = testing::make_index(testing::euclidean_config());
  // The second half supplies the values for updates and inserts.
  const auto data = testing::gaussian_vectors(2 * kNodes, kDim, 3);
  auto vec = [&](size_t i) {
    return VectorRepr::f32(
        std::vector<float>(data.begin() + i * kDim, data.begin() + (i + 1) * kDim));
  };
  for (size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(built->add(NodeId{i + 1}, {}, vec(i), i).ok());
  ASSERT_TRUE(built->persist(path).ok());
  std::unique_ptr<HnswIndex> loaded = load_vector_index(path, false);
  ASSERT_NE(loaded, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> searches{0}, unsorted{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      // 7 and 600 share no factor, so a reader visits each of the 600 queries before repeating
      // one.
      for (size_t q = static_cast<size_t>(t); !stop.load(); q = (q + 7) % kNodes) {
        auto got = loaded->search_nearest(std::span<const float>(data.data() + q * kDim, kDim),
                                          std::nullopt, std::nullopt, FilterBitset::unfiltered(),
                                          5, nullptr);
        // Scores must not rise along the result; which ids come back depends on the writer's
        // progress and isn't checked.
        for (size_t k = 1; k < got.size(); ++k) unsorted += got[k - 1].score < got[k].score;
        ++searches;
      }
    });
  }
  for (size_t i = 0; i < kNodes; ++i) {
    const NodeId id{i + 1};
    // i = 0 gives id 1 the values of vector 600, i = 1 removes id 2, i = 2 inserts id 603 with
    // vector 602. Each case runs 200 times, and an update keeps the count, so the length ends at
    // 600 - 200 + 200.
    switch (i % 3) {
      case 0: EXPECT_TRUE(loaded->add(id, {}, vec(kNodes + i), i).ok()); break;
      case 1: loaded->remove(id); break;
      default: EXPECT_TRUE(loaded->add(NodeId{kNodes + i + 1}, {}, vec(kNodes + i), i).ok());
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(unsorted.load(), 0u);
  EXPECT_EQ(loaded->len(), kNodes);  // a third removed, a third added
}

}  // namespace
}  // namespace zv
