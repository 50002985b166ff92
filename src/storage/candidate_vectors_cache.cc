/*
 * Turns a filter's id list into sorted index handles and reuses the result while list and index
 * stay the same. A lookup finds the key's entry under the lock, compares it unlocked, and on a
 * mismatch builds a replacement, also unlocked. The mutex guards the entries and their running id
 * total, which change together.
 */
#include "src/storage/candidate_vectors_cache.h"

#include <algorithm>

#include "src/index/vector_index_port.h"
#include "src/storage/drop_repeats.h"

namespace zv {

std::shared_ptr<const CandidateHandles> CandidateHandles::build(
    const std::shared_ptr<const VectorIndexPort>& index, std::vector<NodeId> listed) {
  auto out = std::make_shared<CandidateHandles>();
  out->index = index;
  out->listed = std::move(listed);
  const std::vector<NodeId>& ids = out->listed;
  std::vector<uint32_t> handles(ids.size());
  index->value_handles(ids, handles);
  // (handle, position) pairs in ascending order: repeats of an id share
  // its handle and lie side by side, its first position first.
  std::vector<uint64_t> placed;
  std::vector<uint32_t> unplaced;
  placed.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (handles[i] == VectorIndexPort::kNoValueHandle) {
      unplaced.push_back(static_cast<uint32_t>(i));
    } else {
      // Handle 5 at positions 0 and 2 gives 5<<32|0 and 5<<32|2; after the sort the loop keeps
      // position 0.
      placed.push_back(uint64_t{handles[i]} << 32 | i);
    }
  }
  std::sort(placed.begin(), placed.end());
  out->handles.reserve(placed.size());
  out->at.reserve(placed.size());
  for (uint64_t p : placed) {
    const auto h = static_cast<uint32_t>(p >> 32);
    if (!out->handles.empty() && out->handles.back() == h) continue;
    out->handles.push_back(h);
    out->at.push_back(static_cast<uint32_t>(p));
  }
  // These share one sentinel instead of a handle, so repeats are told apart by id.
  drop_repeated_ids(unplaced, [&](uint32_t p) { return ids[p]; });
  out->unplaced = std::move(unplaced);
  return out;
}

bool CandidateHandles::stands_for(const VectorIndexPort& current,
                                  const std::vector<NodeId>& other) const {
  // Locking keeps the held index alive while addresses are compared; an expired one gives null,
  // which matches no index.
  const std::shared_ptr<const VectorIndexPort> held = index.lock();
  return held.get() == &current && listed == other;
}

std::shared_ptr<const CandidateHandles> CandidateHandleCache::get(
    const std::shared_ptr<const VectorIndexPort>& index, const std::string& key,
    std::vector<NodeId> listed) {
  std::shared_ptr<const CandidateHandles> held;
  {
    std::scoped_lock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != key) continue;
      held = it->second;
      entries_.splice(entries_.begin(), entries_, it);
      break;
    }
  }
  // The comparison runs outside the lock: entries never change.
  if (held && held->stands_for(*index, listed)) return held;
  std::shared_ptr<const CandidateHandles> fresh = CandidateHandles::build(index, std::move(listed));
  // Kept, such a list would push out every entry, itself included.
  if (fresh->listed.size() > max_listed_ids_) return fresh;
  std::scoped_lock lock(mu_);
  // Searched again because another thread may have stored this key while the lock was free.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != key) continue;
    listed_ids_ -= it->second->listed.size();
    entries_.erase(it);
    break;
  }
  entries_.emplace_front(key, fresh);
  listed_ids_ += fresh->listed.size();
  // With a bound of 8, lists of 4 and 3 plus a new 3 make 10; dropping the oldest 4 leaves 6. The
  // new front entry fits alone, so it stays.
  while (listed_ids_ > max_listed_ids_) {
    listed_ids_ -= entries_.back().second->listed.size();
    entries_.pop_back();
  }
  return fresh;
}

size_t CandidateHandleCache::listed_ids() const {
  std::scoped_lock lock(mu_);
  return listed_ids_;
}

}  // namespace zv
