#include "src/storage/node_write_gates.h"

#include <algorithm>
#include <thread>

namespace zv {

NodeWriteGates::WriteScope::WriteScope(NodeWriteGates& gates, NodeId id) : gates_(gates) {
  held_.push_back(stripe_of(id));
  gates_.stripes_[held_.front()].entered.fetch_add(1, std::memory_order_seq_cst);
}

NodeWriteGates::WriteScope::WriteScope(NodeWriteGates& gates, std::span<const NodeId> ids)
    : gates_(gates) {
  held_.reserve(ids.size());
  for (NodeId id : ids) held_.push_back(stripe_of(id));
  std::sort(held_.begin(), held_.end());
  held_.erase(std::unique(held_.begin(), held_.end()), held_.end());
  for (size_t s : held_) gates_.stripes_[s].entered.fetch_add(1, std::memory_order_seq_cst);
}

NodeWriteGates::WriteScope::~WriteScope() {
  for (size_t s : held_) gates_.stripes_[s].left.fetch_add(1, std::memory_order_seq_cst);
}

uint64_t NodeWriteGates::read_mark(NodeId id) const {
  const Stripe& s = stripes_[stripe_of(id)];
  while (true) {
    // `left` first: when `entered` read after it is no larger, every writer
    // that had entered by then had also left.
    const uint64_t left = s.left.load(std::memory_order_seq_cst);
    const uint64_t entered = s.entered.load(std::memory_order_seq_cst);
    if (entered == left) return entered;
    std::this_thread::yield();
  }
}

bool NodeWriteGates::unchanged_since(NodeId id, uint64_t mark) const {
  // The halves were read under their own locks, after which this load sees
  // any writer that entered before changing what was read.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return stripes_[stripe_of(id)].entered.load(std::memory_order_seq_cst) == mark;
}

}  // namespace zv
