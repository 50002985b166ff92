// Runs a log file's sync on a thread of its own while the thread that wrote
// the bytes goes on with work that needs no disk, so that the two overlap.
// The thread starts on first use and ends with the object. One sync at a
// time: a caller that finds the thread busy (or unable to start) syncs
// itself, and so does every caller while the recent syncs have been quicker
// than handing one to the thread (a memory file system). Thread-safe.
//
// Once its work is done, the caller waits for the sync by polling rather
// than sleeping, for about as long as a sync takes: a core that idles
// through a sync comes back with cold caches (and, on a virtual machine,
// wakes only through the host), and the caller's work after the sync then
// ran about twice as long as after another put. It yields between polls, so
// that the sync thread runs at once when both share one core. Syncs slower
// than a fast disk's are waited for asleep: there the wait dwarfs the cold
// start, and polling would only burn the core. A caller that may run on one
// processor only waits asleep too: there the poller takes the core from the
// sync thread and from the key-value engine's compactions, and having spent
// every wait running it is the last to get the core back once they have work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/file_system.h"

namespace zv::wal {

class SyncWorker {
 public:
  SyncWorker() = default;
  ~SyncWorker();
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  // Forces `file` to disk while `work` runs on the calling thread; returns
  // the sync's result once both are done. `work` runs exactly once, whatever
  // the sync's outcome, and must not touch `file`; an empty `work` is none.
  IoStatus sync_during(FsFile& file, const std::function<void()>& work);

 private:
  // Below this smoothed sync time the caller syncs itself.
  static constexpr uint64_t kWorthAThreadNs = 50'000;
  // Polling waits only while the smoothed sync time is at most this and the
  // caller may use more than one processor; it stops at twice that time plus
  // the slack, then sleeps.
  static constexpr uint64_t kPollAtMostNs = 2'000'000;
  static constexpr uint64_t kPollSlackNs = 200'000;
  bool start_locked();
  void poll_until_ready();
  void run();
  IoStatus timed_sync(FsFile& file);

  std::mutex mu_;
  std::condition_variable wake_;  // a job arrived, or the worker must stop
  std::condition_variable done_;  // the job's result is in
  FsFile* job_ = nullptr;
  std::optional<IoStatus> result_;
  std::atomic<bool> ready_{false};  // result_ is in; read without the mutex
  bool busy_ = false;  // a caller owns the worker from submit to result
  bool stop_ = false;
  bool failed_start_ = false;
  // The syncs' durations, smoothed over about the last eight; it starts as
  // a disk's, so that only a run of quick syncs keeps them on the caller.
  std::atomic<uint64_t> smoothed_ns_{1'000'000};
  std::thread thread_;
};

}  // namespace zv::wal
