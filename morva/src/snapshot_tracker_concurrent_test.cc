#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "morva/src/snapshot_tracker.h"

namespace morva {
namespace {

// Eight threads open, read and close snapshots while others collect, pull up
// and raise the visible number: the watermark never decreases and never
// reaches an open snapshot's sequence number.
TEST(SnapshotTrackerConcurrentTest, WatermarkNeverDecreasesNorPassesAnOpenSnapshot) {
  tervik::SeqNoCounter visible(1);
  auto tracker = SnapshotTracker::create(visible);
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 20000 && !failed; ++i) {
        Snapshot s = tracker->open();
        for (int k = 0; k < 3; ++k) {
          if (tracker->watermark() >= s.seqno()) failed = true;
        }
        if (rng() % 64 == 0) std::this_thread::yield();
      }
    });
  }
  threads.emplace_back([&] {
    uint64_t last = 0;
    while (!stop) {
      visible.next();
      tracker->gc();
      tracker->pullup();
      const uint64_t w = tracker->watermark();
      if (w < last) failed = true;
      last = w;
    }
  });
  for (int t = 0; t < 8; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  EXPECT_FALSE(failed.load());
  tracker->gc();
  EXPECT_EQ(tracker->watermark(), visible.get() - 1);
}

// Snapshots opened on one thread and closed on another are all counted, and
// the snapshots still open when the last handle of the tracker goes keep it
// alive until they close.
TEST(SnapshotTrackerConcurrentTest, SnapshotsCloseOnAnyThreadAndOutliveTheHandle) {
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;  // not a multiple of the groups closes are counted in
  tervik::SeqNoCounter visible(5);
  auto tracker = SnapshotTracker::create(visible);
  std::vector<std::vector<Snapshot>> opened(kThreads);
  auto on_threads = [](const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (auto& th : threads) th.join();
  };
  on_threads([&](int t) {
    for (int i = 0; i < kEach; ++i) opened[t].push_back(tracker->open());
  });
  EXPECT_EQ(tracker->open_count(5), uint64_t{kThreads * kEach});
  // Each thread closes half of its neighbour's snapshots.
  on_threads([&](int t) {
    auto& v = opened[(t + 1) % kThreads];
    v.erase(v.begin() + kEach / 2, v.end());
  });
  EXPECT_EQ(tracker->freed(), uint64_t{kThreads * kEach / 2});
  EXPECT_EQ(tracker->open_count(5), uint64_t{kThreads * kEach / 2});
  tracker.reset();
  on_threads([&](int t) { opened[(t + 3) % kThreads].clear(); });
}

}  // namespace
}  // namespace morva
