#include "python/src/gate.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zv::py {

namespace {

// The calls the current thread is inside, per gate. A thread is inside few
// clients at once, so a short list searched in order serves; entries go when
// their count returns to zero, so no entry outlives its gate's calls.
struct ThreadCalls {
  std::vector<std::pair<const OperationGate*, uint64_t>> entries;

  uint64_t count(const OperationGate* gate) const {
    for (const auto& e : entries) {
      if (e.first == gate) return e.second;
    }
    return 0;
  }
  void add(const OperationGate* gate) {
    for (auto& e : entries) {
      if (e.first == gate) {
        ++e.second;
        return;
      }
    }
    entries.emplace_back(gate, 1);
  }
  void remove(const OperationGate* gate) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [gate](const auto& e) { return e.first == gate; });
    if (it == entries.end()) return;
    if (--it->second == 0) entries.erase(it);
  }
};

ThreadCalls& thread_calls() {
  thread_local ThreadCalls calls;
  return calls;
}

}  // namespace

std::shared_ptr<OperationGate> OperationGate::create() {
  return std::shared_ptr<OperationGate>(new OperationGate());
}

bool OperationGate::try_enter() {
  uint64_t s = state_.load(std::memory_order_acquire);
  do {
    if (s & kClosing) return false;
  } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  thread_calls().add(this);
  return true;
}

std::unique_ptr<GateGuard> OperationGate::enter() {
  if (!try_enter()) return nullptr;
  return std::unique_ptr<GateGuard>(new GateGuard(shared_from_this()));
}

void OperationGate::leave() {
  thread_calls().remove(this);
  const uint64_t before = state_.fetch_sub(1, std::memory_order_acq_rel);
  // Every closer re-checks; several may wait at once. The flag was set under
  // the mutex: taken here, a closer is either waiting or has yet to test
  // the count it will see lowered.
  if (before & kClosing) {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
}

void OperationGate::begin_close() {
  const uint64_t mine = thread_calls().count(this);
  std::unique_lock<std::mutex> lock(mu_);
  state_.fetch_or(kClosing, std::memory_order_acq_rel);
  closers_inside_ += mine;
  // A closer that itself is inside calls makes the others' predicate true.
  if (mine > 0) cv_.notify_all();
  cv_.wait(lock, [this] { return active() == closers_inside_; });
  closers_inside_ -= mine;
}

uint64_t OperationGate::active() const {
  return state_.load(std::memory_order_acquire) & ~kClosing;
}

bool OperationGate::closing() const { return (state_.load(std::memory_order_acquire) & kClosing) != 0; }

GateGuard::~GateGuard() { gate_->leave(); }

}  // namespace zv::py
