#include "platform/phase_fair_lock.h"

namespace zv {

void PhaseFairRwLock::lock() {
  std::unique_lock l(mu_);
  ++exclusive_waiting_;
  // From now on new shared holders take the slow path and queue behind.
  state_.fetch_or(kGate, std::memory_order_acq_rel);
  cv_.wait(l, [&] {
    return !exclusive_ && shared_turn_ == 0 && state_.load(std::memory_order_acquire) < kOneReader;
  });
  --exclusive_waiting_;
  exclusive_ = true;
}

void PhaseFairRwLock::unlock() {
  {
    std::lock_guard l(mu_);
    exclusive_ = false;
    ++releases_;
    shared_turn_ = shared_waiting_;
    if (exclusive_waiting_ == 0) state_.fetch_and(~kGate, std::memory_order_release);
  }
  cv_.notify_all();
}

void PhaseFairRwLock::lock_shared() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  while ((s & kGate) == 0) {
    if (state_.compare_exchange_weak(s, s + kOneReader, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  std::unique_lock l(mu_);
  if (exclusive_ || exclusive_waiting_ != 0) {
    const uint64_t seen = releases_;
    ++shared_waiting_;
    cv_.wait(l, [&] { return !exclusive_ && (exclusive_waiting_ == 0 || releases_ != seen); });
    --shared_waiting_;
    // Every unlock while this thread waited counted it into shared_turn_, and
    // no second unlock can come before it takes its turn.
    if (releases_ != seen) --shared_turn_;
  }
  // Counted under the mutex, together with the turn it used up: an
  // exclusive waiter sees both or neither.
  state_.fetch_add(kOneReader, std::memory_order_acq_rel);
}

void PhaseFairRwLock::unlock_shared() {
  const uint64_t s = state_.fetch_sub(kOneReader, std::memory_order_acq_rel) - kOneReader;
  // The last shared holder out wakes an exclusive waiter (taking the mutex,
  // so that a waiter that has just found holders left is already waiting).
  if (s == kGate) {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  }
}

bool PhaseFairRwLock::try_lock() {
  std::lock_guard l(mu_);
  if (exclusive_ || shared_turn_ != 0) return false;
  const uint64_t s = state_.fetch_or(kGate, std::memory_order_acq_rel);
  if (s >= kOneReader) {
    // Shared holders are in: reopen the gate unless a waiter needs it shut.
    // A shared holder that met it closed meanwhile takes the slow path and
    // finds nobody exclusive.
    if (exclusive_waiting_ == 0 && (s & kGate) == 0) state_.fetch_and(~kGate, std::memory_order_release);
    return false;
  }
  exclusive_ = true;
  return true;
}

bool PhaseFairRwLock::try_lock_shared() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  while ((s & kGate) == 0) {
    if (state_.compare_exchange_weak(s, s + kOneReader, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  return false;
}

bool PhaseFairRwLock::exclusive_waiting() const {
  std::lock_guard l(mu_);
  return exclusive_waiting_ != 0;
}

bool PhaseFairRwLock::shared_waiting() const {
  std::lock_guard l(mu_);
  return shared_waiting_ != 0;
}

}  // namespace zv
