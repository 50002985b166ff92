#include "src/wal/sync_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/sysinfo.h"
#include "platform/testing/one_processor.h"

namespace zv::wal {
namespace {

// A file whose sync notes the thread it ran on and takes a set time.
class TimedSyncFile final : public FsFile {
 public:
  std::chrono::microseconds sync_time{0};
  std::thread::id synced_on;
  bool fail = false;

  IoResult<size_t> read_at(void*, size_t, uint64_t) override { return size_t{0}; }
  IoStatus write_at(const void*, size_t, uint64_t) override { return {}; }
  IoStatus set_len(uint64_t) override { return {}; }
  IoStatus sync() override {
    synced_on = std::this_thread::get_id();
    if (sync_time.count() > 0) std::this_thread::sleep_for(sync_time);
    if (fail) return make_unexpected(IoError(IoErrorKind::kOther, "sync failed"));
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

// Syncs far shorter and far longer than the caller's polling lasts, failing
// or not, with work or none.
struct WaitCase {
  int sync_us;
  bool fail;
  bool with_work;
};
constexpr WaitCase kWaitCases[] = {
    {1000, false, false}, {1000, true, false}, {1000, false, true}, {1000, true, true},
    // Longer than the polling allows after quick syncs: the caller sleeps.
    {30000, false, false}, {30000, true, true},
    // Back to a disk's pace, then above the polling bound altogether.
    {800, true, false}, {800, false, false}, {5000, false, true}, {5000, true, false},
};

// Runs every case through one worker from the calling thread: each wait gets
// its own sync's outcome, once per call, the sync on the worker's thread.
void expect_each_wait_gets_its_outcome() {
  SyncWorker worker;
  TimedSyncFile file;
  const std::thread::id caller = std::this_thread::get_id();
  for (const WaitCase& c : kWaitCases) {
    file.sync_time = std::chrono::microseconds(c.sync_us);
    file.fail = c.fail;
    int runs = 0;
    std::function<void()> work;
    if (c.with_work) work = [&] { ++runs; };
    IoStatus st = worker.sync_during(file, work);
    EXPECT_EQ(st.ok(), !c.fail) << c.sync_us;
    EXPECT_EQ(runs, c.with_work ? 1 : 0);
    EXPECT_NE(file.synced_on, caller);
  }
}

// The caller polls for the worker's result for about a sync's time, then
// sleeps: either way it gets the sync's own outcome.
TEST(SyncWorker, EveryWaitGetsItsOwnSyncsOutcome) { expect_each_wait_gets_its_outcome(); }

// A caller that may run on one processor only never polls; it sleeps until
// the worker, on the same processor, hands over the outcome.
TEST(SyncWorker, ACallerOnOneProcessorSleepsAndGetsEachOutcome) {
  const bool pinned = zv::testing::run_on_one_processor([] {
    ASSERT_EQ(usable_processor_count(), 1u);
    // The worker's thread starts from this one and inherits its processor.
    expect_each_wait_gets_its_outcome();
  });
  ASSERT_TRUE(pinned);
}

}  // namespace
}  // namespace zv::wal
