#include "src/text/doc_len_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/short_bytes.h"
#include "platform/zeroed_pages.h"
#include "src/record/node_key.h"

namespace zv::text {
namespace {

// Room for `n` elements, advised to huge pages before anything is written
// to it: a table of a large namespace spans tens of megabytes, read by
// entry number at random, and on small pages most of those reads would
// first walk the page tables. Only advice; nothing changes without it.
template <class T>
void reserve_huge(std::vector<T>& v, size_t n) {
  v.reserve(n);
  (void)advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace

DocLenTable::DocLenTable(size_t expected) {
  reset_index(std::bit_ceil(std::max<size_t>(expected * 2, 64)));
  reserve_huge(entries_, expected);
  reserve_huge(tags_, expected);
}

void DocLenTable::reset_index(size_t capacity) {
  index_ = std::vector<uint32_t>();
  reserve_huge(index_, capacity);
  index_.assign(capacity, 0);
  mask_ = capacity - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
}

DocLenTable::Entry DocLenTable::entry_of(NodeId id, std::string_view record_key, uint32_t doc_len) {
  Entry e{id, 0, static_cast<uint32_t>(record_key.size()), doc_len};
  if (record_key.size() <= kInlineKey) {
    std::memcpy(&e.key, record_key.data(), record_key.size());
  } else {
    e.key = keys_.size();
    keys_.append(record_key);
  }
  return e;
}

void DocLenTable::add(NodeId id, std::string_view record_key, uint32_t doc_len) {
  if ((entries_.size() + 1) * 2 > index_.size()) {
    // More than the builder expected: a larger index, every entry again.
    reset_index(index_.size() * 2);
    for (size_t s = 0; s < entries_.size(); ++s) {
      size_t at = home(entries_[s].id);
      while (index_[at] != 0) at = (at + 1) & mask_;
      index_[at] = static_cast<uint32_t>(s + 1);
    }
  }
  size_t at = home(id);
  for (; index_[at] != 0; at = (at + 1) & mask_) {
    Entry& e = entries_[index_[at] - 1];
    if (e.id == id) {
      e.key_size = kAmbiguous;
      return;
    }
  }
  index_[at] = static_cast<uint32_t>(entries_.size() + 1);
  entries_.push_back(entry_of(id, record_key, doc_len));
  tags_.push_back(tag_of(id));
}

void DocLenTable::index_appended() {
  const size_t first_capacity = index_.size();
  // The size add() would have grown the index to.
  size_t capacity = first_capacity;
  while (entries_.size() * 2 > capacity) capacity *= 2;
  if (capacity != first_capacity) reset_index(capacity);
  if (place_all()) return;
  // An id came twice (a damaged index): add() keeps the first entry, marked
  // as held twice, and drops the later one, so the entries are added again.
  std::vector<Entry> appended;
  appended.swap(entries_);
  std::string keys;
  keys.swap(keys_);
  tags_.clear();
  reset_index(first_capacity);
  entries_.reserve(appended.size());
  for (const Entry& e : appended) {
    const char* bytes = e.key_size <= kInlineKey ? reinterpret_cast<const char*>(&e.key) : keys.data() + e.key;
    add(e.id, std::string_view(bytes, e.key_size), e.doc_len);
  }
}

bool DocLenTable::place_all() {
  // The entries go in by the range of the index their home slot falls in, a
  // range at a time, so that the index is written a few lines at a time
  // rather than a line per entry anywhere in it. A slot's tag is kept beside
  // it while placing: a slot taken is checked for the same id by its tag
  // first, not by the entry it names.
  const unsigned slot_bits = static_cast<unsigned>(std::countr_zero(index_.size()));
  const unsigned range_bits = std::min(slot_bits, 11u);
  const unsigned range_shift = slot_bits - range_bits;
  struct Placing {
    uint32_t slot;
    uint32_t ordinal;
    uint32_t tag;
  };
  std::vector<uint32_t> starts((size_t{1} << range_bits) + 1, 0);
  for (const Entry& e : entries_) ++starts[(home(e.id) >> range_shift) + 1];
  for (size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
  std::vector<Placing> order(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto slot = static_cast<uint32_t>(home(entries_[i].id));
    order[starts[slot >> range_shift]++] = Placing{slot, static_cast<uint32_t>(i), tags_[i]};
  }
  std::vector<uint32_t> slot_tags(index_.size(), 0);
  for (const Placing& p : order) {
    size_t at = p.slot;
    for (; index_[at] != 0; at = (at + 1) & mask_) {
      if (slot_tags[at] == p.tag && entries_[index_[at] - 1].id == entries_[p.ordinal].id) return false;
    }
    index_[at] = p.ordinal + 1;
    slot_tags[at] = p.tag;
  }
  return true;
}

void DocLenTable::note_order(std::string_view ns) {
  // An id held twice has no key of its own here: no order is claimed.
  bool ambiguous = false;
  for (const Entry& e : entries_) ambiguous |= e.key_size == kAmbiguous;
  keys_ascending_ = !ambiguous;
  for (size_t i = 1; i < entries_.size() && keys_ascending_; ++i) {
    keys_ascending_ = compare_short(key(static_cast<uint32_t>(i - 1)), key(static_cast<uint32_t>(i))) < 0;
  }
  ids_follow_keys_ = !ambiguous;
  for (size_t i = 0; i < entries_.size() && ids_follow_keys_; ++i) {
    ids_follow_keys_ = entries_[i].id == record_node_id(ns, key(static_cast<uint32_t>(i)));
  }
}

DocLenCache::Lookup DocLenCache::lookup(std::string_view ns) const {
  std::lock_guard lock(mu_);
  Lookup out;
  out.generation = generation_;
  auto it = tables_.find(ns);
  if (it != tables_.end()) out.table = it->second;
  return out;
}

bool DocLenCache::holds(std::string_view ns, const DocLenTable* table) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(ns);
  return it != tables_.end() && it->second.get() == table;
}

bool DocLenCache::insert_if_unchanged(std::string_view ns, std::shared_ptr<const DocLenTable> table,
                                      uint64_t seen_generation) {
  if (table == nullptr || table->size() > kDocLenCacheMaxEntries) return false;
  std::shared_ptr<const DocLenTable> dropped;  // released after the lock
  std::map<std::string, std::shared_ptr<const DocLenTable>, std::less<>> others;
  std::lock_guard lock(mu_);
  if (generation_ != seen_generation) return false;
  auto it = tables_.find(ns);
  if (it != tables_.end()) {
    entries_ -= it->second->size();
    dropped = std::move(it->second);
    tables_.erase(it);
  }
  if (entries_ + table->size() > kDocLenCacheMaxEntries) {
    others.swap(tables_);
    entries_ = 0;
  }
  entries_ += table->size();
  tables_.emplace(std::string(ns), std::move(table));
  return true;
}

void DocLenCache::forget(std::string_view ns) {
  std::shared_ptr<const DocLenTable> dropped;
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = tables_.find(ns);
  if (it == tables_.end()) return;
  entries_ -= it->second->size();
  dropped = std::move(it->second);
  tables_.erase(it);
}

void DocLenCache::clear() {
  std::map<std::string, std::shared_ptr<const DocLenTable>, std::less<>> dropped;
  std::lock_guard lock(mu_);
  ++generation_;
  dropped.swap(tables_);
  entries_ = 0;
}

size_t DocLenCache::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace zv::text
