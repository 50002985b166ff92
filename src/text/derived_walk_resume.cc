/*
 * Keeps a small fixed table of places where page walks stopped, shared by all callers under one
 * mutex. One call stores a place after a full page, and the other hands it back when the next page
 * asks.
 */
#include "src/text/derived_walk_resume.h"

namespace zv::text {

std::optional<std::string> DerivedWalkResume::find(Partition partition, std::string_view prefix,
                                                   uint64_t position, uint64_t generation) const {
  // Position 0 marks an unused slot, so it must not be looked up.
  if (position == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.position == position && e.generation == generation && e.partition == partition &&
        e.prefix == prefix) {
      return e.last_key;
    }
  }
  return std::nullopt;
}

void DerivedWalkResume::remember(Partition partition, std::string_view prefix, uint64_t position,
                                 std::string last_key, uint64_t generation) {
  if (position == 0) return;
  std::lock_guard lock(mu_);
  // The page just served is the one this listing will not ask for again:
  // its entry, if any, is the slot to reuse.
  Entry* slot = nullptr;
  for (Entry& e : entries_) {
    if (e.partition == partition && e.prefix == prefix && e.generation == generation &&
        e.position < position && e.position != 0) {
      // Takes the furthest earlier place: with entries at 10 and 20, storing 30 replaces 20.
      if (slot == nullptr || e.position > slot->position) slot = &e;
    }
  }
  if (slot == nullptr) {
    slot = &entries_[next_];
    // Advances only for a new listing, going from slot 7 back to 0.
    next_ = (next_ + 1) % kEntries;
  }
  slot->partition = partition;
  slot->prefix.assign(prefix);
  slot->position = position;
  slot->generation = generation;
  slot->last_key = std::move(last_key);
}

}  // namespace zv::text
