// A one-off compaction choice: every table of the tree merged into one run
// of the last level, so that shadowed versions and tombstones that no
// snapshot needs are dropped rather than carried down level by level. Never
// a keyspace's stored strategy: an owner builds one for a single run and
// reads back whether the run could start. Safe to share while it runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "tervik/compaction/strategy.h"

namespace tervik::compaction {

class BottomMerge final : public CompactionStrategy {
 public:
  static constexpr std::string_view kName = "BottomMerge";

  // What the last choose decided.
  enum class Outcome : uint8_t { kNotAsked, kNothingToDo, kBlocked, kMerge };

  explicit BottomMerge(uint64_t target_size) : target_size_(target_size) {}

  std::string_view name() const override { return kName; }
  // Nothing is stored for a one-off choice.
  std::vector<ConfigEntry> config() const override { return {}; }
  // A merge of all tables into the last level; DoNothing for an empty tree,
  // for one run already in the last level without tombstones, and while any
  // table is hidden (kBlocked): a merge beside a running one could drop a
  // tombstone whose older entry sits in a table it does not see.
  Choice choose(const Version& version, const TreeConfig& config,
                const HiddenTableSet& hidden) const override;

  Outcome outcome() const { return outcome_.load(std::memory_order_acquire); }

 private:
  Choice decided(Outcome o, Choice c) const {
    outcome_.store(o, std::memory_order_release);
    return c;
  }

  uint64_t target_size_;
  mutable std::atomic<Outcome> outcome_{Outcome::kNotAsked};
};

}  // namespace tervik::compaction
