/*
 * A caller hands over a file by setting job_ under mu_ and signalling wake_; the thread syncs it
 * with mu_ released, then stores result_ and signals done_. busy_ stays true until that caller has
 * taken the result, so a single result slot is enough. Syncs on either thread feed smoothed_ns_,
 * which helps decide where the next one runs and whether its wait polls.
 */
#include "src/wal/sync_worker.h"

#include <chrono>
#include <system_error>

#include "platform/spin_pause.h"
#include "platform/sysinfo.h"
#include "platform/thread_name.h"

namespace zv::wal {

SyncWorker::~SyncWorker() {
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool SyncWorker::start_locked() {
  if (thread_.joinable()) return true;
  if (failed_start_) return false;
  // Thread creation reports its failure by exception; the caller then syncs
  // on its own thread.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    failed_start_ = true;
    return false;
  }
  return true;
}

IoStatus SyncWorker::timed_sync(FsFile& file) {
  const auto start = std::chrono::steady_clock::now();
  IoStatus st = file.sync();
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  const uint64_t was = smoothed_ns_.load(std::memory_order_relaxed);
  // Moves the average an eighth of the way to the new time: from 1,000,000 ns, a sync of 2,000,000
  // gives 875,000 + 250,000 = 1,125,000.
  smoothed_ns_.store(was - was / 8 + static_cast<uint64_t>(took.count()) / 8,
                     std::memory_order_relaxed);
  return st;
}

IoStatus SyncWorker::sync_during(FsFile& file, const std::function<void()>& work) {
  {
    std::unique_lock lock(mu_);
    if (smoothed_ns_.load(std::memory_order_relaxed) < kWorthAThreadNs || busy_ ||
        !start_locked()) {
      // Released before the work and the sync, or other callers would block on mu_ for as long as
      // both take.
      lock.unlock();
      if (work) work();
      return timed_sync(file);
    }
    busy_ = true;
    job_ = &file;
    result_.reset();
  }
  wake_.notify_one();
  if (work) work();
  poll_until_ready();
  std::unique_lock lock(mu_);
  // Polling may have been skipped or run out of time, so result_, checked under mu_, decides when
  // the wait ends.
  done_.wait(lock, [this] { return result_.has_value(); });
  ready_.store(false, std::memory_order_relaxed);
  IoStatus out = std::move(*result_);
  result_.reset();
  busy_ = false;
  return out;
}

void SyncWorker::poll_until_ready() {
  const uint64_t smoothed = smoothed_ns_.load(std::memory_order_relaxed);
  if (smoothed > kPollAtMostNs || usable_processor_count() == 1) return;
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(2 * smoothed + kPollSlackNs);
  while (!ready_.load(std::memory_order_acquire)) {
    for (int i = 0; i < 16; ++i) spin_pause();
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() > limit) return;
  }
}

void SyncWorker::run() {
  (void)set_current_thread_name("zolva:walsync");
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
    // Reached without a job only when stopping; a job still pending at stop is synced first.
    if (job_ == nullptr) return;
    FsFile* file = job_;
    job_ = nullptr;
    lock.unlock();
    IoStatus st = timed_sync(*file);
    lock.lock();
    result_ = std::move(st);
    ready_.store(true, std::memory_order_release);
    done_.notify_one();
  }
}

}  // namespace zv::wal
