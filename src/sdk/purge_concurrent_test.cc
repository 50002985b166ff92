// Purges and supersedes beside writers that never pause: every statistic
// must equal a recount afterwards and no live record may lack its index
// entries; and two forced interleavings, a put of a key the purge is
// deleting and a put of a key a supersede has read, each of which must wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "src/record/node_key.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/purge.h"
#include "src/sdk/supersede.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/text/text_keys.h"

namespace zv {
namespace {

using sdk_testing::kTestNowMs;
using sdk_testing::make_input;
using sdk_testing::TestClock;

class PurgeConcurrentTest : public sdk_testing::DbFixture {
 protected:
  PurgeConcurrentTest() { config.wal_sync_mode = 0; }
};

// Pauses the first call at one step until released.
class StepPause {
 public:
  explicit StepPause(std::string_view step) : step_(step) {}
  void at(std::string_view step) {
    if (step != step_ || calls_++ != 0) return;
    std::unique_lock l(mu_);
    paused_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
  }
  void wait_paused() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return paused_; });
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string_view step_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false, released_ = false;
};

TEST_F(PurgeConcurrentTest, PurgesBesideWritersKeepEveryStatisticExact) {
  TestClock clock(kTestNowMs);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  constexpr int kWriters = 4;
  constexpr int kKeys = 10;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<uint64_t> purged{0};
  auto key_of = [](uint32_t n) { return "k" + std::to_string(n % kKeys); };
  auto input_of = [&](std::mt19937& rng) {
    std::string payload;
    for (int i = rng() % 5; i > 0; --i) payload += "w" + std::to_string(rng() % 7) + " ";
    MemoryInput in = make_input("ns", key_of(rng()), payload,
                                {{"tag", FieldValue::string("t" + std::to_string(rng() % 3))}});
    if (rng() % 2) in.sparse_vector = SparseVector{{rng() % 4, 0.5f}};
    if (rng() % 4 != 0) in.ttl_ms = rng() % 6;  // expires within a few ticks
    return in;
  };
  std::vector<std::thread> threads;
  // The clock moves on by a millisecond at a time.
  threads.emplace_back([&] {
    uint64_t now = kTestNowMs;
    while (writing) {
      set_now_ms_for_testing(++now);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  threads.emplace_back([&, handle = db.clone()] {
    while (writing) {
      auto n = handle.purge_expired();
      if (!n.ok()) {
        ++failures;
        ADD_FAILURE() << "purge: " << n.error().message();
        continue;
      }
      purged += *n;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t, handle = db.clone()] {
      std::mt19937 rng(t + 31);
      for (int op = 0; op < 150; ++op) {
        const uint32_t pick = rng() % 8;
        if (pick < 4) {
          auto r = handle.put(input_of(rng));
          if (!r.ok()) {
            ++failures;
            ADD_FAILURE() << "put: " << r.error().message();
          }
        } else if (pick < 6) {
          std::vector<MemoryInput> batch;
          for (int i = 0; i < 3; ++i) batch.push_back(input_of(rng));
          auto r = handle.put_batch(batch);
          if (!r.ok()) {
            ++failures;
            ADD_FAILURE() << "put_batch: " << r.error().message();
          }
        } else {
          const std::string old_key = key_of(rng());
          const std::string new_key = key_of(rng());
          ZolvaStatus s = handle.supersede("ns", old_key, new_key);
          // Absent, expired, equal or already superseded records are the
          // expected refusals of a race.
          if (!s.ok() && s.error().kind() != ZolvaErrorKind::kNotFound &&
              s.error().kind() != ZolvaErrorKind::kInvalidInput) {
            ++failures;
            ADD_FAILURE() << "supersede: " << s.error().message();
          }
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(purged.load(), 0u);
  // Whatever the last purge met expired, one more at the final time takes.
  auto last = db.purge_expired();
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_FALSE(sdk_testing::repair_marked(*engine));
  sdk_testing::expect_indexes_match_records(*engine);
  sdk_testing::expect_rebuild_writes_same(db, *engine);
}

// The purge has deleted the key's expired node; a put of the key waits for
// the whole purge, then stores version 1 with its own entries.
TEST_F(PurgeConcurrentTest, APutOfAKeyBeingPurgedWaitsForThePurge) {
  TestClock clock(kTestNowMs);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  MemoryInput old = make_input("ns", "k", "old words");
  old.ttl_ms = 5;
  ASSERT_TRUE(db.put(old).ok());
  ASSERT_TRUE(db.put(make_input("ns", "other", "old")).ok());
  clock.set(kTestNowMs + 10);
  StepPause pause(kPurgeNodeDeletedStep);
  engine->maintenance_seams.at_step = [&](std::string_view step) { pause.at(step); };
  ZolvaResult<uint64_t> purged = make_unexpected(ZolvaError::generic("not run"));
  std::thread purge([&, h = db.clone()] { purged = h.purge_expired(); });
  pause.wait_paused();
  std::atomic<bool> put_done{false};
  ZolvaResult<MemoryRecord> put = make_unexpected(ZolvaError::generic("not run"));
  std::thread writer([&, h = db.clone()] {
    put = h.put(make_input("ns", "k", "new text"));
    put_done = true;
  });
  while (!engine->index_locks.gate.shared_waiting()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(put_done.load());
  pause.release();
  purge.join();
  writer.join();
  engine->maintenance_seams.at_step = nullptr;
  ASSERT_TRUE(purged.ok()) << purged.error().message();
  EXPECT_EQ(*purged, 1u);
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(put->version, 1u);
  auto posting = engine->backend->get(Partition::kTextIndex, text::posting_key("ns", "new", "k"));
  ASSERT_TRUE(posting.ok());
  EXPECT_TRUE(posting->has_value());
  sdk_testing::expect_indexes_match_records(*engine);
}

// A supersede paused after its read of the old record holds the old key: a
// put or a delete of it waits. The record then holds the put's content and
// entries (the put clears the supersession), or stays deleted rather than
// coming back without its index entries.
TEST_F(PurgeConcurrentTest, WritersOfASupersededKeyWaitForTheSupersede) {
  struct Case {
    const char* name;
    bool del;
  };
  for (const Case c : {Case{"put", false}, Case{"delete", true}}) {
    SCOPED_TRACE(c.name);
    Config cfg = config;
    cfg.storage_path = fs::join(dir.path(), c.name);
    EmbeddedDb db = open_ok(cfg);
    auto engine = engine_of(db);
    ASSERT_TRUE(db.put(make_input("ns", "a", "alpha")).ok());
    ASSERT_TRUE(db.put(make_input("ns", "b", "beta")).ok());
    StepPause pause(kSupersedeReadStep);
    engine->maintenance_seams.at_step = [&](std::string_view step) { pause.at(step); };
    ZolvaStatus superseded = make_unexpected(ZolvaError::generic("not run"));
    std::thread supersede([&, h = db.clone()] { superseded = h.supersede("ns", "a", "b"); });
    pause.wait_paused();
    std::atomic<bool> written{false};
    ZolvaStatus write = make_unexpected(ZolvaError::generic("not run"));
    std::thread writer([&, h = db.clone()] {
      write = c.del ? sdk_testing::status_of(h.del("ns", "a"))
                    : sdk_testing::status_of(h.put(make_input("ns", "a", "gamma")));
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written.load());
    pause.release();
    supersede.join();
    writer.join();
    engine->maintenance_seams.at_step = nullptr;
    ASSERT_TRUE(superseded.ok()) << superseded.error().message();
    ASSERT_TRUE(write.ok()) << write.error().message();
    auto got = db.get("ns", "a");
    ASSERT_TRUE(got.ok());
    if (c.del) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->payload, "gamma");
      EXPECT_EQ((*got)->version, 3u);
      EXPECT_EQ((*got)->superseded_by, std::nullopt);
    }
    sdk_testing::expect_indexes_match_records(*engine);
  }
}

}  // namespace
}  // namespace zv
