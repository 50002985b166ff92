/*
 * Lists are changed by copying: adding or removing builds a new vector that shares the memtables
 * by pointer and leaves this list as it was for its holders. The other queries are linear scans
 * over the list.
 */
#include "tervik/version/sealed_memtables.h"

namespace tervik {

std::shared_ptr<const SealedMemtables> SealedMemtables::with_added(std::shared_ptr<Memtable> sealed) const {
  std::vector<std::shared_ptr<Memtable>> list;
  // Reserving before the copy leaves room for the extra element, so the append need not
  // reallocate.
  list.reserve(memtables_.size() + 1);
  list = memtables_;
  list.push_back(std::move(sealed));
  return std::make_shared<const SealedMemtables>(std::move(list));
}

std::shared_ptr<const SealedMemtables> SealedMemtables::without(uint64_t id) const {
  std::vector<std::shared_ptr<Memtable>> list;
  list.reserve(memtables_.size());
  for (const auto& m : memtables_) {
    if (m->id() != id) list.push_back(m);
  }
  return std::make_shared<const SealedMemtables>(std::move(list));
}

bool SealedMemtables::contains(uint64_t id) const {
  for (const auto& m : memtables_) {
    if (m->id() == id) return true;
  }
  return false;
}

uint64_t SealedMemtables::approximate_size() const {
  uint64_t n = 0;
  for (const auto& m : memtables_) n += m->size();
  return n;
}

std::optional<SeqNo> SealedMemtables::highest_seqno() const {
  std::optional<SeqNo> out;
  for (const auto& m : memtables_) {
    // A memtable without a sequence number is skipped, and the first one found is taken before out
    // is ever dereferenced.
    if (auto s = m->get_highest_seqno(); s && (!out || *s > *out)) out = s;
  }
  return out;
}

std::optional<SeqNo> SealedMemtables::lowest_seqno() const {
  std::optional<SeqNo> out;
  for (const auto& m : memtables_) {
    // Starting from none matters here: an initial 0 would beat every real minimum.
    if (auto s = m->get_lowest_seqno(); s && (!out || *s < *out)) out = s;
  }
  return out;
}

}  // namespace tervik
