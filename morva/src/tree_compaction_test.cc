// merge_tree_to_bottom: overwritten values and deletes leave the tables
// once no snapshot needs them, what an open snapshot reads stays until it
// is released, and a tree already merged is not rewritten.
#include "morva/src/tree_compaction.h"

#include <gtest/gtest.h>

#include <optional>

#include "morva/src/db.h"
#include "morva/src/testing/test_db.h"
#include "platform/fs.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

struct Held {
  uint64_t items = 0;
  uint64_t tombstones = 0;
  std::vector<std::pair<size_t, size_t>> level_runs;  // (level, runs) of non-empty levels
};

Held held(const tervik::Tree& tree) {
  Held h;
  const tervik::Version v = tree.current_version();
  for (size_t l = 0; l < v.level_count(); ++l)
    if (!v.levels()[l]->empty()) h.level_runs.emplace_back(l, v.levels()[l]->run_count());
  for (const tervik::Table& t : v.tables()) {
    h.items += t.meta().item_count;
    h.tombstones += t.meta().tombstone_count;
  }
  return h;
}

std::string key_of(int k) { return "key" + std::to_string(k); }

TEST(MergeTreeToBottom, DropsWhatNoSnapshotNeedsAndKeepsWhatOneReads) {
  zv::testing::TempDir dir;
  Database db = testing::create_db(testing::small_config(zv::fs::join(dir.path(), "db"), 0));
  Keyspace ks = testing::open_keyspace(db, "versions");
  const tervik::Tree& tree = ks.tree().index();
  SnapshotTracker& tracker = *db.state()->ctx->snapshots;
  auto merge = [&] {
    tracker.gc();
    ASSERT_TRUE(merge_tree_to_bottom(tree, tracker.watermark()).ok());
  };
  constexpr int kKeys = 60;
  // Three generations in three flushed tables: the first overwritten, the
  // second partly deleted.
  for (int gen = 0; gen < 3; ++gen) {
    for (int k = 0; k < kKeys; ++k) {
      if (gen == 2 && k % 3 == 0) {
        ASSERT_TRUE(ks.remove(key_of(k)).ok());
      } else if (gen < 2 || k % 3 == 1) {
        ASSERT_TRUE(ks.insert(key_of(k), "g" + std::to_string(gen) + std::string(k, 'v')).ok());
      }
    }
    ASSERT_TRUE(db.flush_memtables().ok());
  }
  // What the three generations leave, read at `seqno` (none: now).
  auto expect_generations = [&](std::optional<tervik::SeqNo> seqno) {
    for (int k = 0; k < kKeys; ++k) {
      auto got = seqno ? ks.get(key_of(k), *seqno) : ks.get(key_of(k));
      ASSERT_TRUE(got.ok());
      const std::string want = k % 3 == 0 ? "-" : (k % 3 == 1 ? "g2" : "g1") + std::string(k, 'v');
      EXPECT_EQ(got->value_or("-"), want) << k;
    }
  };
  // Later: every key rewritten, a third of them deleted again.
  auto expect_late = [&] {
    for (int k = 0; k < kKeys; ++k) {
      auto got = ks.get(key_of(k));
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->value_or("-"), k % 3 == 2 ? "-" : "late" + std::to_string(k)) << k;
    }
  };
  expect_generations(std::nullopt);
  {
    // A reader that pinned the three generations.
    Snapshot pinned = tracker.open();
    for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(ks.insert(key_of(k), "late" + std::to_string(k)).ok());
    for (int k = 2; k < kKeys; k += 3) ASSERT_TRUE(ks.remove(key_of(k)).ok());
    ASSERT_TRUE(db.flush_memtables().ok());
    merge();
    EXPECT_EQ(held(tree).level_runs, (std::vector<std::pair<size_t, size_t>>{{6, 1}}));
    expect_late();
    expect_generations(pinned.seqno());
  }
  merge();
  const Held merged = held(tree);
  EXPECT_EQ(merged.items, uint64_t(kKeys - kKeys / 3));
  EXPECT_EQ(merged.tombstones, 0u);
  EXPECT_EQ(merged.level_runs, (std::vector<std::pair<size_t, size_t>>{{6, 1}}));
  expect_late();
  // Nothing dead is left: the tables stay as they are.
  const uint64_t version = tree.current_version().id();
  merge();
  EXPECT_EQ(tree.current_version().id(), version);
}

}  // namespace
}  // namespace morva
