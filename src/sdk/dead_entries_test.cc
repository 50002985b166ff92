// compact_wal over the key-value engine backend drops what overwrites,
// pruned versions and deletes left in the tables: afterwards every
// partition's tables hold exactly its live pairs (no tombstone, no shadowed
// value, no version beyond the limit), and everything a reader sees is what
// it saw before: the live pairs of every partition (records, kept versions,
// text and derived indexes), every get and every vector search, also after
// compact_layout and a reopen. Beside writers that never pause, every
// record keeps its last write and a history within the limit whose newest
// entry is that write.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/backends/morva_backend.h"
#include "src/sdk/testing/history_state.h"

namespace zv::sdk_testing {
namespace {

constexpr uint64_t kLimit = 3;

// What the tables of each partition hold: entries and tombstones.
struct Stored {
  uint64_t items = 0;
  uint64_t tombstones = 0;
};

std::vector<Stored> stored(const MorvaBackend& b) {
  std::vector<Stored> out;
  for (uint8_t p = 0; p < kPartitionCount; ++p) {
    Stored s;
    const tervik::Tree& tree = b.keyspace(static_cast<Partition>(p)).tree().index();
    for (const tervik::Table& t : tree.current_version().tables()) {
      s.items += t.meta().item_count;
      s.tombstones += t.meta().tombstone_count + t.meta().weak_tombstone_count;
    }
    out.push_back(s);
  }
  return out;
}

class DeadEntriesTest : public DbFixture {
 protected:
  DeadEntriesTest() {
    seams = EngineOpenSeams{};  // the key-value engine itself
    config.version_history_limit = kLimit;
    config.memory_pressure_ratio = 0;
  }
};

TEST_F(DeadEntriesTest, CompactWalLeavesOnlyLivePairsAndChangesNoAnswer) {
  TestClock clock(kTestNowMs);
  for (uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    zv::testing::TempDir here;
    config.storage_path = here.path();
    clock.set(kTestNowMs);
    RecordKeys keys;
    SeenState before;
    uint64_t n = 0;
    {
      // Each close moves what its session wrote into tables, where the
      // later overwrites, prunes and deletes leave it dead.
      EmbeddedDb db = open_ok();
      write_history(db, seed, 4, n, 1000);
      ASSERT_TRUE(db.close().ok());
    }
    {
      EmbeddedDb db = open_ok();
      keys = write_history(db, seed + 100, 4, n, 1000);
      clock.set(kTestNowMs + 5000);  // "expiring" has expired, unpurged
      ASSERT_TRUE(db.close().ok());
    }
    {
      // Noted after an open, whose index check settles the expired record.
      EmbeddedDb db = open_ok();
      before = seen_state(db, keys);
      expect_histories_within(db, keys, kLimit);
      auto engine = engine_of(db);
      auto* morva = dynamic_cast<MorvaBackend*>(engine->backend.get());
      ASSERT_NE(morva, nullptr);
      const std::vector<Stored> written = stored(*morva);
      const auto versions = static_cast<size_t>(Partition::kVersions);
      // The fixture leaves dead versions in the tables.
      ASSERT_GT(written[versions].items, before.pairs[versions].size());

      ASSERT_TRUE(db.compact_wal().ok());
      const std::vector<Stored> after = stored(*morva);
      for (uint8_t p = 0; p < kPartitionCount; ++p) {
        const bool checkpoint = static_cast<Partition>(p) == Partition::kInternalMetadata;
        EXPECT_EQ(after[p].items, before.pairs[p].size() + (checkpoint ? 1 : 0))
            << "partition " << int(p) << ", " << written[p].items << " entries before";
        EXPECT_EQ(after[p].tombstones, 0u) << "partition " << int(p);
      }
      expect_same_state(before, seen_state(db, keys), "after compact_wal");
      ASSERT_TRUE(db.compact_layout().ok());
      expect_same_state(before, seen_state(db, keys), "after compact_layout");
      engine.reset();
      ASSERT_TRUE(db.close().ok());
    }
    EmbeddedDb again = open_ok();
    expect_same_state(before, seen_state(again, keys), "after reopen");
    ASSERT_TRUE(again.close().ok());
  }
}


TEST_F(DeadEntriesTest, WritersThatNeverPauseBesideCompactWal) {
  constexpr int kWriters = 3;
  constexpr int kKeys = 40;
  EmbeddedDb db = open_ok();
  // The last acknowledged write of each key: a record, or none after a delete.
  std::vector<std::map<std::string, std::optional<MemoryRecord>>> last(kWriters);
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w, handle = db.clone()] {
      // Counted out however the writer ends, a failed check included.
      struct Done {
        std::atomic<int>& writing;
        ~Done() { --writing; }
      } done{writing};
      std::mt19937_64 rng(w + 7);
      const std::string ns = "w" + std::to_string(w);
      for (uint64_t n = 0; n < 1500; ++n) {
        const std::string key = "k" + std::to_string(rng() % kKeys);
        if (rng() % 6 == 0) {
          ASSERT_TRUE(handle.del(ns, key).ok());
          last[w][key] = std::nullopt;
          continue;
        }
        MemoryInput in = make_input(ns, key, hostile_payload(n));
        if (n % 2 == 0) in.vector = history_vector(n);
        auto put = handle.put(std::move(in));
        ASSERT_TRUE(put.ok()) << put.error().message();
        last[w][key] = *put;
      }
    });
  }
  int compactions = 0;
  std::string compact_error;  // the writers are joined before the test may end
  while (writing.load() > 0) {
    auto st = db.compact_wal();
    if (!st.ok()) {
      compact_error = st.error().message();
      break;
    }
    ++compactions;
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(compact_error, "");
  if (HasFatalFailure()) return;
  EXPECT_GT(compactions, 1);
  ASSERT_TRUE(db.compact_wal().ok());
  auto engine = engine_of(db);
  for (int w = 0; w < kWriters; ++w) {
    const std::string ns = "w" + std::to_string(w);
    for (const auto& [key, want] : last[w]) {
      auto got = db.get(ns, key);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, want) << ns << "/" << key;
      auto history = engine->backend->scan_prefix(Partition::kVersions, version_prefix(ns, key));
      ASSERT_TRUE(history.ok());
      ASSERT_LE(history->size(), kLimit) << ns << "/" << key;
      if (!want) {
        EXPECT_TRUE(history->empty()) << ns << "/" << key;
        continue;
      }
      ASSERT_FALSE(history->empty()) << ns << "/" << key;
      EXPECT_EQ(history->back().key, version_key(ns, key, want->version)) << ns << "/" << key;
      EXPECT_EQ(history->back().value, want->encode_binary()) << ns << "/" << key;
    }
  }
  engine.reset();
  ASSERT_TRUE(db.close().ok());
}

}  // namespace
}  // namespace zv::sdk_testing
