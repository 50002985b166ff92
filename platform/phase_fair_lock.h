// The phase-fair reader-writer lock under every reader-writer lock of the
// system that readers may hold without pause (the LSM tree's and the
// key-value engine's locks, the index gate).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zv {

// A phase-fair reader-writer lock. Once an exclusive holder waits, new shared
// holders wait behind it, so shared holders that never pause cannot starve
// an exclusive one; and when an exclusive holder leaves, the shared holders
// that were waiting for it go before the next exclusive holder, so exclusive
// holders that never pause cannot starve shared ones either. Meets the
// standard SharedMutex requirements (use it with std::shared_lock and
// std::unique_lock). Thread-safe.
class PhaseFairRwLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  bool try_lock();
  bool try_lock_shared();

  // Whether an exclusive / a shared holder is waiting (tests force
  // interleavings).
  bool exclusive_waiting() const;
  bool shared_waiting() const;

 private:
  // The count of shared holders (in steps of kOneReader) and kGate, set while
  // an exclusive holder holds the lock or waits for it. While kGate is clear
  // a shared holder comes and goes by one atomic step, without the mutex.
  static constexpr uint64_t kGate = 1;
  static constexpr uint64_t kOneReader = 2;
  std::atomic<uint64_t> state_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // All guarded by mu_.
  uint64_t exclusive_waiting_ = 0;
  uint64_t shared_waiting_ = 0;
  // Shared waiters let in by the last exclusive unlock that have not taken
  // the lock yet; no exclusive holder enters while any remain.
  uint64_t shared_turn_ = 0;
  // Counts exclusive unlocks: a shared waiter that saw one go by has its turn.
  uint64_t releases_ = 0;
  bool exclusive_ = false;
};

}  // namespace zv
