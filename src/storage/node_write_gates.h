// Lets a reader tell whether a node's two stored halves (its record in
// partition 0 and the vector-store offset the index holds) changed while it
// read them: a writer replaces them one after the other, so a reader between
// the two would pair one version's payload with the next version's vector.
// Writers count a stripe of ids in before the first half changes and out
// after the second; a reader notes its stripe before reading and reads again
// when the stripe saw a writer meanwhile. Neither side takes a lock; a
// reader waits only while a writer of its stripe is inside. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/foundation/node_id.h"

namespace zv {

class NodeWriteGates {
 public:
  static constexpr size_t kStripeCount = 4096;

  NodeWriteGates() : stripes_(std::make_unique<Stripe[]>(kStripeCount)) {}

  static size_t stripe_of(NodeId id) {
    return static_cast<size_t>(node_id_low(id) ^ node_id_high(id)) & (kStripeCount - 1);
  }

  // Counts the stripes of the ids in (each once) for its lifetime.
  class WriteScope {
   public:
    WriteScope(NodeWriteGates& gates, NodeId id);
    WriteScope(NodeWriteGates& gates, std::span<const NodeId> ids);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

   private:
    NodeWriteGates& gates_;
    std::vector<size_t> held_;
  };

  // A reader's mark for `id`, taken before its first read: waits (yielding)
  // until no writer of the stripe is inside.
  uint64_t read_mark(NodeId id) const;
  // After the reads: true when no writer of the stripe entered since the mark.
  bool unchanged_since(NodeId id, uint64_t mark) const;

 private:
  struct Stripe {
    std::atomic<uint64_t> entered{0};  // writers counted in
    std::atomic<uint64_t> left{0};     // writers counted out
  };
  std::unique_ptr<Stripe[]> stripes_;
};

}  // namespace zv
