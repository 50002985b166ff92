#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tervik/tree/testing/tree_fixture.h"

namespace tervik {
namespace {

// Writers, readers at held snapshots and a thread that rotates and flushes
// under the flush lock, 8 threads in all: a read at a held snapshot gives
// the same answer before and after every flush.
TEST(TreeConcurrent, SnapshotReadsAreStableAcrossFlushes) {
  testing::TreeDir dir;
  Tree t = dir.open();
  constexpr int kWriters = 4;
  constexpr int kReaders = 3;
  constexpr int kKeys = 64;
  std::atomic<bool> stop{false};
  std::atomic<int> flushes{0};
  testing::InFlightWrites in_flight(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // At most kWritesPerFlush writes between two flushes: each flush then
      // writes a memtable of a few hundred KB, however the threads are
      // scheduled. A bound by time alone let the writers outrun a starved
      // flusher on a loaded two-core machine, each flush slower than the last.
      constexpr int kWritesPerFlush = 2000;
      int seen = flushes.load();
      int since = 0;
      for (int i = 0; !stop.load();) {
        if (const int now = flushes.load(); now != seen) {
          seen = now;
          since = 0;
        }
        if (since >= kWritesPerFlush) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        const std::string key = "k" + std::to_string((i * kWriters + w) % kKeys);
        in_flight.begin(w, dir.seqno);
        testing::put(t, key, key + ":" + std::to_string(i), dir.seqno.next());
        if (i % 7 == 0) t.remove(key, dir.seqno.next());
        in_flight.end(w);
        ++i;
        ++since;
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const SeqNo snapshot = in_flight.stable_snapshot(dir.seqno);
        std::vector<std::string> first;
        for (int k = 0; k < kKeys; ++k) first.push_back(testing::read(t, "k" + std::to_string(k), snapshot));
        // Batched reads of the keys (backwards, each twice) give the same
        // answers at the snapshot, before and after the flush.
        auto batched = [&](const char* when) {
          std::vector<std::string> keys;
          for (int k = kKeys - 1; k >= 0; --k) keys.push_back("k" + std::to_string(k));
          const std::vector<std::string> once = keys;
          keys.insert(keys.end(), once.begin(), once.end());
          std::vector<std::string_view> views(keys.begin(), keys.end());
          std::vector<std::optional<InternalValue>> got(views.size());
          ASSERT_TRUE(Tree::multi_get_from_version(t.get_version_for_snapshot(snapshot), views, snapshot, got).ok());
          for (size_t j = 0; j < keys.size(); ++j) {
            const int k = kKeys - 1 - static_cast<int>(j % kKeys);
            EXPECT_EQ(got[j] ? std::string(got[j]->value.view()) : "<none>", first[k]) << when << " key " << k;
          }
        };
        batched("before");
        const int seen = flushes.load();
        while (flushes.load() == seen && !stop.load()) std::this_thread::yield();
        for (int k = 0; k < kKeys; ++k) {
          EXPECT_EQ(testing::read(t, "k" + std::to_string(k), snapshot), first[k]) << "key " << k;
        }
        batched("after");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto guard = t.lock_flush();
      t.rotate_memtable();
      // Watermark 0: the flush keeps every version, as held snapshots need.
      auto r = t.flush_sealed_memtables(0);
      flushes.fetch_add(1);
      if (!r.ok()) {
        ADD_FAILURE() << r.error().to_string();
        break;
      }
    }
    stop.store(true);
  });
  for (auto& th : threads) th.join();
  EXPECT_GE(flushes.load(), 20);
}

}  // namespace
}  // namespace tervik
