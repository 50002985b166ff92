#include "platform/phase_fair_lock.h"

namespace zv {

void PhaseFairRwLock::lock() {
  std::unique_lock l(mu_);
  ++exclusive_waiting_;
  cv_.wait(l, [&] { return !exclusive_ && shared_ == 0 && shared_turn_ == 0; });
  --exclusive_waiting_;
  exclusive_ = true;
}

void PhaseFairRwLock::unlock() {
  {
    std::lock_guard l(mu_);
    exclusive_ = false;
    ++releases_;
    shared_turn_ = shared_waiting_;
  }
  cv_.notify_all();
}

void PhaseFairRwLock::lock_shared() {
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
  ++shared_;
}

void PhaseFairRwLock::unlock_shared() {
  bool last = false;
  {
    std::lock_guard l(mu_);
    last = --shared_ == 0;
  }
  if (last) cv_.notify_all();
}

bool PhaseFairRwLock::try_lock() {
  std::lock_guard l(mu_);
  if (exclusive_ || shared_ != 0 || shared_turn_ != 0) return false;
  exclusive_ = true;
  return true;
}

bool PhaseFairRwLock::try_lock_shared() {
  std::lock_guard l(mu_);
  if (exclusive_ || exclusive_waiting_ != 0) return false;
  ++shared_;
  return true;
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
