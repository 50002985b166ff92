// OperationGate: the per-client count of running calls and the `closing` flag
// (never cleared) that lets `close` wait until no call is inside. A call that
// runs Python code while inside the gate (a conversion, a finaliser) can call
// `close` on the same client from that thread; such a closer does not wait for
// its own calls, only for the calls of threads that are not themselves
// waiting in `close`. Free of the Python headers so that its tests run under
// ThreadSanitizer. Thread-safe; entering and leaving are one atomic step
// each (every call of every thread passes here), the mutex is taken only
// once closing has begun.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace zv::py {

class GateGuard;
class GateHold;

class OperationGate : public std::enable_shared_from_this<OperationGate> {
 public:
  static std::shared_ptr<OperationGate> create();

  OperationGate(const OperationGate&) = delete;
  OperationGate& operator=(const OperationGate&) = delete;

  // A guard counting one running call, or none once closing has begun.
  std::unique_ptr<GateGuard> enter();

  // Sets `closing` and waits, without a time limit, until every running call
  // belongs to a thread that is itself waiting here (the calling thread's own
  // calls included). Returns with the mutex released.
  void begin_close();

  // Snapshot for tests and diagnostics.
  uint64_t active() const;
  bool closing() const;

 private:
  friend class GateGuard;
  friend class GateHold;
  OperationGate() = default;
  // Counts one running call of this thread; false once closing has begun.
  bool try_enter();
  void leave();

  // The running calls in the low bits, and kClosing (set under mu_, never
  // cleared): a call enters only while the flag is clear, in one step.
  static constexpr uint64_t kClosing = uint64_t{1} << 63;
  std::atomic<uint64_t> state_{0};
  mutable std::mutex mu_;        // orders closers' waits with the leaves that wake them
  std::condition_variable cv_;
  uint64_t closers_inside_ = 0;  // guarded by mu_: calls held by threads waiting in begin_close
};

// One entered call: leaves the gate exactly once, when destroyed, on every
// path out of the call (errors and panics included). Holds a reference to the
// gate so the gate outlives the call.
class GateGuard {
 public:
  ~GateGuard();
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;

 private:
  friend class OperationGate;
  explicit GateGuard(std::shared_ptr<OperationGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<OperationGate> gate_;
};

// One entered call kept on the caller's stack: a GateGuard without the
// allocation and without its reference to the gate, for a caller that keeps
// the gate alive for the hold's whole life itself (a shared borrow of its
// client does). Leaves the gate when destroyed, or earlier through leave().
class GateHold {
 public:
  explicit GateHold(OperationGate& gate) : gate_(gate.try_enter() ? &gate : nullptr) {}
  ~GateHold() { leave(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

  // False when the gate was closing: the call was not entered.
  bool entered() const { return gate_ != nullptr; }
  // Leaves the gate now; later calls, and the destructor, do nothing.
  void leave() {
    if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave();
  }

 private:
  OperationGate* gate_;
};

}  // namespace zv::py
