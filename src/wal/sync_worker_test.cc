#include "src/wal/sync_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zv::wal {
namespace {

// A file whose sync notes the thread it ran on and takes a set time.
class TimedSyncFile final : public FsFile {
 public:
  std::chrono::microseconds sync_time{0};
  std::thread::id synced_on;

  IoResult<size_t> read_at(void*, size_t, uint64_t) override { return size_t{0}; }
  IoStatus write_at(const void*, size_t, uint64_t) override { return {}; }
  IoStatus set_len(uint64_t) override { return {}; }
  IoStatus sync() override {
    synced_on = std::this_thread::get_id();
    if (sync_time.count() > 0) std::this_thread::sleep_for(sync_time);
    return {};
  }
  IoStatus sync_all() override { return sync(); }
  IoResult<uint64_t> size() override { return uint64_t{0}; }
};

// Syncs as slow as a disk's run on the worker; a long run of syncs quicker
// than waking a thread moves them to the caller, and slow syncs move them
// back. The work runs on the caller, once per call, either way.
TEST(SyncWorker, SlowSyncsRunBesideTheWorkQuickOnesOnTheCaller) {
  SyncWorker worker;
  TimedSyncFile file;
  const std::thread::id caller = std::this_thread::get_id();
  int runs = 0;
  auto sync_once = [&] {
    std::thread::id worked_on;
    const int before = runs;
    ASSERT_TRUE(worker.sync_during(file, [&] {
                         worked_on = std::this_thread::get_id();
                         ++runs;
                       })
                    .ok());
    EXPECT_EQ(runs, before + 1);
    EXPECT_EQ(worked_on, caller);
  };

  file.sync_time = std::chrono::microseconds(2000);
  sync_once();
  EXPECT_NE(file.synced_on, caller);

  file.sync_time = std::chrono::microseconds(0);
  for (int i = 0; i < 60; ++i) sync_once();
  EXPECT_EQ(file.synced_on, caller);

  file.sync_time = std::chrono::microseconds(2000);
  for (int i = 0; i < 3; ++i) sync_once();
  sync_once();
  EXPECT_NE(file.synced_on, caller);
}

}  // namespace
}  // namespace zv::wal
