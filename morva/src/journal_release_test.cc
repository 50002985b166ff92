// Journals are released once no memtable needs them, tables or not: a
// keyspace that a last-level compaction left without any table stops no
// journal, so steady writes to another keyspace keep the journal count
// within the size limit, before and after a reopen, and nothing the emptied
// keyspace deleted comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "morva/src/db.h"
#include "morva/src/flush.h"
#include "morva/src/testing/test_db.h"
#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "tervik/compaction/strategy.h"

namespace morva {
namespace {

// Merges every table into the last level, where tombstones are evicted.
class MergeAllIntoLastLevel final : public tervik::compaction::CompactionStrategy {
 public:
  std::string_view name() const override { return "MergeAllIntoLastLevel"; }
  std::vector<tervik::compaction::ConfigEntry> config() const override { return {}; }
  tervik::compaction::Choice choose(const tervik::Version& version, const tervik::TreeConfig& config,
                const tervik::HiddenTableSet& hidden) const override {
    std::vector<uint64_t> ids;
    for (const tervik::Table& t : version.tables()) {
      if (hidden.count(t.id())) return tervik::compaction::DoNothing{};
      ids.push_back(t.id());
    }
    if (ids.empty()) return tervik::compaction::DoNothing{};
    tervik::compaction::Input input;
    input.table_ids = tervik::compaction::make_id_set(std::move(ids));
    input.dest_level = static_cast<uint8_t>(config.level_count - 1);
    input.canonical_level = input.dest_level;
    input.target_size = 64 << 20;
    return tervik::compaction::Merge{input};
  }
};

constexpr uint64_t kJournalLimit = 48 << 10;
// The sealed journals the limit allows (rotated past 12 KiB), the active
// one and two more that maintenance may not have reached yet.
constexpr size_t kMaxJournals = kJournalLimit / (12 << 10) + 3;

// Busy journals and memtables, except for "gone", whose memtable the test
// alone seals, so that no worker flushes it or runs maintenance meanwhile.
DatabaseConfig release_config(const std::string& folder) {
  DatabaseConfig c = testing::busy_config(folder, 2);
  c.journal_size_limit = kJournalLimit;
  c.hooks.keyspace_options = [](std::string_view name) {
    KeyspaceCreateOptions o;
    o.max_memtable_size = name == "gone" ? 64 << 20 : 3000;
    return std::optional<KeyspaceCreateOptions>(o);
  };
  return c;
}

// Writes `count` values to `busy`; the most journal files seen meanwhile.
size_t steady_writes(const Database& db, const Keyspace& busy, const std::string& folder, int count) {
  size_t most = 0;
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(busy.insert("b" + std::to_string(i % 500), std::string(100, 'b')).ok());
    if (i % 50 == 0) most = std::max(most, testing::journal_file_count(folder));
  }
  return most;
}

TEST(JournalRelease, AKeyspaceEmptiedByCompactionHoldsNoJournal) {
  zv::testing::TempDir dir;
  const std::string folder = zv::fs::join(dir.path(), "db");
  {
    Database db = testing::create_db(release_config(folder));
    Keyspace gone = testing::open_keyspace(db, "gone");
    Keyspace busy = testing::open_keyspace(db, "busy");
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(gone.insert("g" + std::to_string(i), std::string(100, 'g')).ok());
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(gone.remove("g" + std::to_string(i)).ok());
    // A sealed journal that needs "gone" (its entries are only in the
    // memtable), then "gone" flushed and compacted away before any
    // maintenance looks at that journal.
    testing::rotate_journal_now(db);
    ASSERT_EQ(db.state()->ctx->journal_manager->manager.sealed_journal_count(), 1u);
    const tervik::Tree& tree = gone.tree().index();
    // Flush whatever the memtables hold, then merge every table into the
    // last level until none is left (the workers may hold some meanwhile).
    for (int attempt = 0; attempt < 200; ++attempt) {
      testing::seal(gone);
      ASSERT_TRUE(flush_sealed_memtables(gone, *db.state()->ctx->write_buffer_size, *db.state()->ctx->snapshots).ok());
      ASSERT_TRUE(tree.compact(std::make_shared<MergeAllIntoLastLevel>(), db.seqno()).ok());
      if (tree.current_version().table_count() == 0 && !tree.get_lowest_memtable_seqno()) break;
    }
    ASSERT_EQ(tree.current_version().table_count(), 0u);
    ASSERT_FALSE(tree.get_highest_persisted_seqno());

    EXPECT_LE(steady_writes(db, busy, folder, 4'000), kMaxJournals);
    EXPECT_LE(testing::journal_file_count(folder), kMaxJournals);
  }
  auto db = Database::open(release_config(folder));
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_LE(testing::journal_file_count(folder), kMaxJournals) << "after the reopen";
  Keyspace gone = testing::open_keyspace(*db, "gone");
  for (int i = 0; i < 300; i += 7) {
    auto v = gone.get("g" + std::to_string(i));
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(*v) << "a deleted key came back";
  }
  Keyspace busy = testing::open_keyspace(*db, "busy");
  EXPECT_LE(steady_writes(*db, busy, folder, 2'000), kMaxJournals) << "after the reopen";
}

TEST(JournalRelease, FlushingEveryMemtableLeavesOnlyTheActiveJournal) {
  zv::testing::TempDir dir;
  const std::string folder = zv::fs::join(dir.path(), "db");
  // Journals rotate every 12 KiB while no memtable ever fills: without the
  // flush every journal would stay.
  DatabaseConfig config = testing::small_config(folder, 2);
  config.journal_preallocated_size = 32 << 10;
  config.journal_rotation_threshold = 12 << 10;
  std::map<std::string, std::map<std::string, std::optional<std::string>>> model;
  {
    Database db = testing::create_db(config);
    Keyspace a = testing::open_keyspace(db, "a");
    Keyspace b = testing::open_keyspace(db, "b");
    for (int i = 0; i < 3000; ++i) {
      const std::string k = std::to_string(i % 700);
      ASSERT_TRUE(a.insert("a" + k, std::string(60 + i % 50, char('a' + i % 26))).ok());
      model["a"]["a" + k] = std::string(60 + i % 50, char('a' + i % 26));
      if (i % 3 == 0) {
        ASSERT_TRUE(b.insert("b" + k, "v" + std::to_string(i)).ok());
        model["b"]["b" + k] = "v" + std::to_string(i);
      }
      if (i % 5 == 0) {
        ASSERT_TRUE(a.remove("a" + std::to_string(i % 300)).ok());
        model["a"]["a" + std::to_string(i % 300)] = std::nullopt;
      }
      if (i % 200 == 0) testing::rotate_journal_now(db);
    }
    ASSERT_GT(testing::journal_file_count(folder), 5u);
    ASSERT_TRUE(db.flush_memtables().ok());
    EXPECT_EQ(testing::journal_file_count(folder), 1u);
    EXPECT_FALSE(a.tree().index().get_highest_memtable_seqno());
    EXPECT_FALSE(b.tree().index().get_highest_memtable_seqno());
    // The journal left is the active one: later writes come back from it.
    ASSERT_TRUE(b.insert("late", "after").ok());
    model["b"]["late"] = "after";
    ASSERT_TRUE(db.persist(PersistMode::kSyncAll).ok());
    // A second flush takes that write into the tables as well.
    ASSERT_TRUE(db.flush_memtables().ok());
    EXPECT_EQ(testing::journal_file_count(folder), 1u);
  }
  auto db = Database::open(config);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  for (const auto& [name, pairs] : model) {
    Keyspace ks = testing::open_keyspace(*db, name);
    for (const auto& [key, value] : pairs) {
      auto got = ks.get(key);
      ASSERT_TRUE(got.ok()) << key;
      EXPECT_EQ(*got, value) << name << "/" << key;
    }
  }
}

}  // namespace
}  // namespace morva
