// merge_tree_to_bottom beside writers that never pause and the workers'
// own flushes and compactions: three writers overwrite and delete a small
// key set of one keyspace, so that every merge finds tombstones over older
// values, while a fourth thread merges the tree to its last level again
// and again and a reader checks that a key it deleted and never wrote
// again stays deleted. Afterwards every key reads its writer's last value.
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "morva/src/db.h"
#include "morva/src/testing/test_db.h"
#include "morva/src/tree_compaction.h"
#include "platform/fs.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

TEST(MergeTreeToBottomConcurrent, WritersThatNeverPauseKeepTheirLastValues) {
  constexpr int kWriters = 3;
  constexpr int kOps = 40'000;
  constexpr int kKeys = 300;
  zv::testing::TempDir dir;
  Database db = testing::create_db(testing::busy_config(zv::fs::join(dir.path(), "db"), 2));
  Keyspace ks = testing::open_keyspace(db, "versions");
  const tervik::Tree& tree = ks.tree().index();
  SnapshotTracker& tracker = *db.state()->ctx->snapshots;
  auto key_of = [](int w, int k) { return "w" + std::to_string(w) + "-" + std::to_string(k); };
  // Deleted before the writers start and never written again.
  auto gone_key = [](int w) { return "gone" + std::to_string(w); };

  // The deleted values sit in a table, their tombstones in later ones.
  for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(ks.insert(gone_key(w), "old").ok());
  ASSERT_TRUE(db.flush_memtables().ok());
  for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(ks.remove(gone_key(w)).ok());

  std::vector<std::map<std::string, std::string>> last(kWriters);  // "" = deleted
  std::atomic<int> writing{kWriters};
  std::atomic<uint64_t> merges{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(w);
      for (int op = 0; op < kOps; ++op) {
        const std::string key = key_of(w, static_cast<int>(rng() % kKeys));
        if (rng() % 4 == 0) {
          ASSERT_TRUE(ks.remove(key).ok());
          last[w][key] = "";
        } else {
          const std::string value = "v" + std::to_string(op) + std::string(rng() % 64, 'x');
          ASSERT_TRUE(ks.insert(key, value).ok());
          last[w][key] = value;
        }
      }
      --writing;
    });
  }
  threads.emplace_back([&] {
    while (writing.load() > 0) {
      ASSERT_TRUE(db.flush_memtables().ok());
      tracker.gc();
      ASSERT_TRUE(merge_tree_to_bottom(tree, tracker.watermark()).ok());
      ++merges;
      for (int w = 0; w < kWriters; ++w) {
        auto got = ks.get(gone_key(w));
        ASSERT_TRUE(got.ok());
        ASSERT_FALSE(got->has_value()) << gone_key(w);
      }
    }
  });
  for (std::thread& t : threads) t.join();

  ASSERT_FALSE(db.is_poisoned());
  EXPECT_GT(merges.load(), 1u);
  auto check = [&](const std::string& when) {
    for (int w = 0; w < kWriters; ++w) {
      for (const auto& [key, value] : last[w]) {
        auto got = ks.get(key);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(got->value_or(""), value) << when << " " << key;
      }
    }
  };
  check("after the writers");
  ASSERT_TRUE(db.flush_memtables().ok());
  tracker.gc();
  ASSERT_TRUE(merge_tree_to_bottom(tree, tracker.watermark()).ok());
  check("after a last merge");
}

}  // namespace
}  // namespace morva
