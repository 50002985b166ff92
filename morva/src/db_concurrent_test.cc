// Single writes and batch commits from several threads with readers beside
// them, while the workers rotate memtables and journals, flush and compact.
// The flushes of one keyspace are held back until it has enough sealed
// memtables to stall its writers, so that the stall is seen to happen. Every
// write is read back at the end. Sized for the thread checker.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morva/src/db.h"
#include "morva/src/flush.h"
#include "morva/src/testing/test_db.h"
#include "platform/fs.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

TEST(DatabaseConcurrent, WritesBatchesReadsAndMaintenance) {
  constexpr int kWriters = 3;
  constexpr int kOps = 3'000;
  zv::testing::TempDir dir;
  // Held flushes each occupy a worker; the others must still seal memtables.
  DatabaseConfig config = testing::small_config(zv::fs::join(dir.path(), "db"), 6);
  config.journal_preallocated_size = 256 << 10;
  config.journal_rotation_threshold = 64 << 10;
  config.journal_size_limit = 1 << 20;
  testing::with_memtable_limit(config, 16 << 10);
  std::atomic<int> flushes{0};
  std::atomic<bool> released{false};
  Keyspace a, b;  // set before any write, so before any flush
  config.hooks.before_flush = [&](std::string_view name) {
    ++flushes;
    if (name != "a") return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!released) {
      if (a.tree().index().sealed_memtable_count() >= kStallSealedMemtables ||
          std::chrono::steady_clock::now() > give_up) {
        // Long enough for a writer of "a" to sleep through a round.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        released = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  Database db = testing::create_db(std::move(config));
  a = testing::open_keyspace(db, "a");
  b = testing::open_keyspace(db, "b");

  std::atomic<bool> done{false};
  std::vector<std::map<std::string, std::string>> last(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Writers go on until the held flush is let go: under load the sealed
      // memtables may pile up only after kOps writes, and the stall must
      // find writers still writing.
      for (int op = 0; op < kOps || !released; ++op) {
        const std::string key = "w" + std::to_string(w) + "-" + std::to_string(op % 300);
        const std::string value = std::to_string(op) + std::string(30, 'v');
        if (op % 10 == 0) {
          // Eight entries over both keyspaces: their paths are walked in one
          // go while the tiny memtables rotate under the writers.
          Batch batch = db.batch();
          for (int j = 0; j < 4; ++j) {
            const std::string k = j == 0 ? key : key + "#" + std::to_string(j);
            batch.insert(a, k, value).insert(b, k, value);
            last[w][k] = value;
          }
          ASSERT_TRUE(batch.commit().ok());
        } else {
          ASSERT_TRUE(a.insert(key, value).ok());
          ASSERT_TRUE(b.insert(key, value).ok());
        }
        last[w][key] = value;
      }
    });
  }
  threads.emplace_back([&] {
    uint64_t i = 0;
    while (!done) {
      auto v = a.get("w0-" + std::to_string(i++ % 300));
      ASSERT_TRUE(v.ok());
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  threads.back().join();
  EXPECT_FALSE(db.is_poisoned());
  EXPECT_GE(flushes.load(), 2);
  // A writer was held back by the sealed memtables: one round of that stall
  // sleeps 100 ms.
  EXPECT_GE(a.inner()->stall_nanos.load(), 100'000'000u);
  for (int w = 0; w < kWriters; ++w) {
    for (const auto& [key, value] : last[w]) {
      ASSERT_EQ(a.get(key).value(), value);
      ASSERT_EQ(b.get(key).value(), value);
    }
  }
}

// Installs of new tree versions (a keyspace creation's ingestion into the
// meta tree, a flush's registration) draw a sequence number and raise the
// visible one past it. A writer holding the journal lock stands here between
// taking its number and raising the visible number, one of its two entries
// in place: until it is done, no reader at the visible number may see that
// half, whichever install runs meanwhile.
TEST(DatabaseConcurrent, InstallsNeverExposeAWriteInProgress) {
  struct Case {
    const char* name;
    std::function<void(const Database&, const Keyspace& sealed)> install;
  };
  const Case cases[] = {
      {"keyspace creation",
       [](const Database& db, const Keyspace&) { EXPECT_TRUE(db.keyspace("new").ok()); }},
      {"flush",
       [](const Database& db, const Keyspace& sealed) {
         const WorkerContext& ctx = *db.state()->ctx;
         EXPECT_TRUE(flush_sealed_memtables(sealed, *ctx.write_buffer_size, *ctx.snapshots).ok());
         EXPECT_EQ(sealed.tree().index().sealed_memtable_count(), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv::testing::TempDir dir;
    Database db = testing::create_db(testing::small_config(zv::fs::join(dir.path(), "db"), 0));
    Keyspace a = testing::open_keyspace(db, "a");
    Keyspace sealed = testing::open_keyspace(db, "sealed");
    ASSERT_TRUE(sealed.insert("x", "v").ok());
    testing::seal(sealed);
    DatabaseState& state = *db.state();
    const tervik::Tree& tree = a.tree().index();

    std::optional<Journal::Locked> writer(state.ctx->journal->lock().value());
    const tervik::SeqNo s = state.seqno.next();
    tree.append_entry(tervik::InternalValue::new_value(tervik::Slice("k1"), tervik::Slice("v"), s));

    std::atomic<bool> installed{false};
    std::thread installer([&] {
      c.install(db, sealed);
      installed = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!installed && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(db.visible_seqno(), s);
    EXPECT_EQ(a.get("k1", db.visible_seqno()).value(), std::nullopt);

    tree.append_entry(tervik::InternalValue::new_value(tervik::Slice("k2"), tervik::Slice("v"), s));
    state.visible_seqno.raise_to(s + 1);
    writer.reset();
    installer.join();
    ASSERT_TRUE(installed);
    const tervik::SeqNo visible = db.visible_seqno();
    EXPECT_GT(visible, s + 1);  // the install's number came after the write's
    EXPECT_EQ(a.get("k1", visible).value(), "v");
    EXPECT_EQ(a.get("k2", visible).value(), "v");
    EXPECT_EQ(sealed.get("x").value(), "v");
  }
}

// Writers that never pause keep taking the journal lock that a rotation also
// needs; the write stall holds them back once the active memtable is overdue,
// so it stays near its limit instead of growing without bound.
TEST(DatabaseConcurrent, WritersThatNeverPauseKeepTheActiveMemtableNearItsLimit) {
  constexpr uint64_t kLimit = 16 << 10;
  zv::testing::TempDir dir;
  DatabaseConfig config = testing::small_config(zv::fs::join(dir.path(), "db"), 2);
  testing::with_memtable_limit(config, kLimit);
  Database db = testing::create_db(std::move(config));
  Keyspace ks = testing::open_keyspace(db, "a");
  std::atomic<uint64_t> largest{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      const std::string value(100, 'v');
      for (int i = 0; i < 3'000; ++i) {
        ASSERT_TRUE(ks.insert("w" + std::to_string(w) + "-" + std::to_string(i), value).ok());
        const uint64_t size = ks.tree().index().active_memtable()->size();
        uint64_t seen = largest.load();
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(db.is_poisoned());
  // Twice the limit, and one entry of each writer that passed the check.
  EXPECT_LT(largest.load(), 3 * kLimit);
}

}  // namespace
}  // namespace morva
