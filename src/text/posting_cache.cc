/*
 * Keeps posting lists in memory in a compact form, in a least-recently-used cache with a byte
 * budget. A list is filled by add or add_held and then sealed; it either owns its ids, keys and
 * lengths or refers by ordinal to a shared DocLenTable. One mutex guards the cache: namespaces_
 * finds a list by namespace and token, lru_ owns the nodes, and tables_ counts the lists on each
 * table. A fill must take generation() before it reads the store, since insert_if_unchanged
 * refuses a list whose namespace was stamped by forget or clear after that.
 */
#include "src/text/posting_cache.h"

#include <algorithm>
#include <utility>

#include "platform/coding.h"
#include "platform/utf8.h"
#include "src/record/node_key.h"
#include "src/text/text_codecs.h"
#include "src/text/text_keys.h"
#include "src/text/text_stats_cache.h"

namespace zv::text {
namespace {

// Past this many namespaces with a stamp and no list, their stamps fold into
// the floor: the map stays bounded by the namespaces that hold lists.
constexpr size_t kMaxNamespaceStamps = 4096;

}  // namespace

// An entry given by value may not be in the table, so a held list is first widened to own its
// columns. size_ grows only after append_positions, which takes it as the number of postings
// already encoded.
void PostingList::add(NodeId id, std::string_view record_key, uint32_t term_frequency,
                      std::span<const uint32_t> positions, uint32_t doc_len) {
  if (held()) widen();
  ids_.push_back(id);
  doc_lens_.push_back(doc_len);
  keys_.append(record_key);
  key_ends_.push_back(static_cast<uint32_t>(keys_.size()));
  add_frequency(term_frequency);
  append_positions(positions, term_frequency);
  ++size_;
  max_term_frequency_ = std::max(max_term_frequency_, term_frequency);
  min_doc_len_ = std::min(min_doc_len_, doc_len);
}

// Once the list has been widened, the ordinal is resolved through source_ and stored by value.
// seal drops source_, so entries must be added before it.
void PostingList::add_held(uint32_t ordinal, uint32_t term_frequency,
                           std::span<const uint32_t> positions) {
  if (!held()) {
    add(source_->id(ordinal), source_->key(ordinal), term_frequency, positions,
        source_->doc_len(ordinal));
    return;
  }
  ordinals_.push_back(ordinal);
  add_frequency(term_frequency);
  append_positions(positions, term_frequency);
  ++size_;
  max_term_frequency_ = std::max(max_term_frequency_, term_frequency);
  min_doc_len_ = std::min(min_doc_len_, table_->doc_len(ordinal));
}

namespace {

// Reads a varint coding::put_varint wrote. The bytes are the list's own,
// written whole, so the hot decode of phrase queries checks no bounds.
uint64_t get_varint(const std::string& in, size_t* at) {
  uint64_t v = 0;
  // Seven bits a byte, lowest first, until a byte without the high bit: 0xAC 0x02 gives 44 + (2 <<
  // 7) = 300.
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<uint8_t>(in[(*at)++]);
    v |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}

}  // namespace

// Frequencies take one byte each until the first above 255, which moves all earlier ones to 32
// bits for good: after 3, a 300 leaves 3 and 300 both in frequencies_.
void PostingList::add_frequency(uint32_t term_frequency) {
  if (narrow_frequencies_ && term_frequency > UINT8_MAX) {
    narrow_frequencies_ = false;
    frequencies_.reserve(frequencies8_.capacity());
    frequencies_.assign(frequencies8_.begin(), frequencies8_.end());
    frequencies8_ = std::vector<uint8_t>();
  }
  if (narrow_frequencies_) {
    frequencies8_.push_back(static_cast<uint8_t>(term_frequency));
  } else {
    frequencies_.push_back(term_frequency);
  }
}

// Positions are stored as zigzag varints of the difference from the one before, starting at 0 in
// each posting: 5, 9, 7 become 5, 4, -2 and are written as 10, 8, 3. While each posting has as
// many positions as its frequency, no count is stored.
void PostingList::append_positions(std::span<const uint32_t> positions, uint32_t term_frequency) {
  if (counts_follow_frequencies_ && positions.size() != term_frequency) {
    // The first count that differs: the postings before get their counts
    // written, and every posting from now on.
    counts_follow_frequencies_ = false;
    std::string with_counts;
    with_counts.reserve(positions_.size() + size_ + 8);
    size_t at = 0;
    for (size_t i = 0; i < size_; ++i) {
      coding::put_varint(&with_counts, this->term_frequency(i));
      // The encoded differences are copied as they are, since each posting starts again from 0 and
      // a count in front does not change them.
      for (uint32_t k = 0; k < this->term_frequency(i); ++k) {
        coding::put_varint(&with_counts, get_varint(positions_, &at));
      }
    }
    positions_.swap(with_counts);
  }
  // A posting's few positions are written into a buffer and appended at
  // once: a fill appends for every posting of a long list, and a string's
  // append checks its room per call.
  constexpr size_t kBuffered = 16;
  // Room for the count and 16 positions at the longest varint length.
  char buf[(kBuffered + 1) * coding::kMaxVarintLen];
  const bool buffered = positions.size() <= kBuffered;
  char* w = buf;
  const auto put = [&](uint64_t v) {
    if (buffered) {
      w = coding::put_varint_at(w, v);
    } else {
      coding::put_varint(&positions_, v);
    }
  };
  if (!counts_follow_frequencies_) put(positions.size());
  int64_t last = 0;
  for (const uint32_t p : positions) {
    put(coding::zigzag_encode(static_cast<int64_t>(p) - last));
    last = p;
  }
  if (buffered) positions_.append(buf, static_cast<size_t>(w - buf));
}

// Postings have no stored offsets, so a reader decodes them in order from the first, one call
// each; at_ is left at the start of the next. The caller's vector is resized and overwritten,
// which lets it be reused between calls.
void PostingList::PositionReader::next(std::vector<uint32_t>* out) {
  const PostingList& l = list_;
  const uint64_t count = l.counts_follow_frequencies_ ? l.term_frequency(posting_)
                                                      : get_varint(l.positions_, &at_);
  ++posting_;
  out->resize(count);
  int64_t last = 0;
  for (uint64_t k = 0; k < count; ++k) {
    last += coding::zigzag_decode(get_varint(l.positions_, &at_));
    (*out)[k] = static_cast<uint32_t>(last);
  }
}

// Turns a held list into one that owns its data, copying each entry out of the table in the same
// order. The local pointer keeps the table alive during the copy.
void PostingList::widen() {
  const std::shared_ptr<const DocLenTable> table = std::move(table_);
  table_ = nullptr;
  ids_.reserve(ordinals_.capacity());
  doc_lens_.reserve(ordinals_.capacity());
  key_ends_.reserve(ordinals_.capacity());
  for (size_t i = 0; i < size_; ++i) {
    // seal calls this with sealed_ still false after packing failed, when the ordinals are still
    // whole; a list sealed earlier has only bases and offsets.
    const uint32_t o = sealed_ ? block_bases_[i >> kBlockShift] + offsets_[i] : ordinals_[i];
    ids_.push_back(table->id(o));
    doc_lens_.push_back(table->doc_len(o));
    keys_.append(table->key(o));
    key_ends_.push_back(static_cast<uint32_t>(keys_.size()));
  }
  ordinals_ = std::vector<uint32_t>();
  block_bases_ = std::vector<uint32_t>();
  offsets_ = std::vector<uint16_t>();
}

// Stores each block's smallest ordinal once and the others as 16-bit offsets from it: 70000 and
// 70005 become base 70000 with offsets 0 and 5. A block that spans more than 65535 makes it return
// false before any member changes, so widen can still read ordinals_.
bool PostingList::pack_ordinals() {
  constexpr size_t kBlock = size_t{1} << kBlockShift;
  std::vector<uint32_t> bases;
  bases.reserve((size_ + kBlock - 1) / kBlock);
  for (size_t b = 0; b < size_; b += kBlock) {
    const size_t e = std::min(size_, b + kBlock);
    const auto [lo, hi] = std::minmax_element(ordinals_.begin() + b, ordinals_.begin() + e);
    if (*hi - *lo > UINT16_MAX) return false;
    bases.push_back(*lo);
  }
  offsets_.resize(size_);
  for (size_t i = 0; i < size_; ++i) {
    offsets_[i] = static_cast<uint16_t>(ordinals_[i] - bases[i >> kBlockShift]);
  }
  block_bases_ = std::move(bases);
  ordinals_ = std::vector<uint32_t>();
  return true;
}

void PostingList::seal(std::string_view ns) {
  // This must come before sealed_ is set, because widen picks the form of the ordinals by that
  // flag.
  if (held() && !pack_ordinals()) widen();
  sealed_ = true;
  source_ = nullptr;
  ids_.shrink_to_fit();
  doc_lens_.shrink_to_fit();
  key_ends_.shrink_to_fit();
  keys_.shrink_to_fit();
  frequencies_.shrink_to_fit();
  frequencies8_.shrink_to_fit();
  positions_.shrink_to_fit();
  // Entries of a table whose keys ascend ascend as their numbers do, and
  // its ids follow their keys when all of them do.
  ids_follow_keys_ = true;
  // Each loop stops at its first mismatch. A list that holds no entries keeps both flags true.
  if (!held() || !table_->ids_follow_keys()) {
    for (size_t i = 0; i < size_ && ids_follow_keys_; ++i) {
      ids_follow_keys_ = id(i) == record_node_id(ns, key(i));
    }
  }
  keys_ascending_ = true;
  if (held() && table_->keys_ascending()) {
    for (size_t i = 1; i < size_ && keys_ascending_; ++i) keys_ascending_ = ordinal(i - 1) < ordinal(i);
  } else {
    // The comparison is strict, so a repeated key clears the flag.
    for (size_t i = 1; i < size_ && keys_ascending_; ++i) keys_ascending_ = key(i - 1) < key(i);
  }
}

// A lower-bound search, right only when the keys ascend. An absent key gives size(): with keys a
// and c, a search for b stops at c, which differs, and returns 2.
size_t PostingList::find_key(std::string_view record_key) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (key(mid) < record_key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < size() && key(lo) == record_key ? lo : size();
}

// Returns the first index at or after `from` whose ordinal is at least `target`, or size_ if there
// is none. It reads block_bases_ and offsets_ directly, so the list must be held, sealed and in
// ascending order of ordinals.
size_t PostingList::seek_entry(size_t from, uint32_t target) const {
  if (from >= size_ || ordinal(from) >= target) return from;
  // Entries ascend, so a block's base is its first entry: the block that
  // holds the answer is the last whose base is not past `target`, found by
  // galloping from `from`'s block (a merge mostly moves a short way), then
  // bisection.
  const size_t blocks = block_bases_.size();
  size_t lo = from >> kBlockShift;
  size_t hi = lo + 1;
  // The probes lie 1, 2, 4, 8 blocks on from the start. Throughout, block lo has a base not past
  // `target`, and hi is either past it or the end, which is what the bisection needs.
  for (size_t step = 1; hi < blocks && block_bases_[hi] <= target; step *= 2) {
    lo = hi;
    hi = std::min(blocks, hi + step);
  }
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (block_bases_[mid] <= target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // If the whole block is below `target`, the scan ends at the next block's first entry, whose
  // base is already known to be past it, or at size_.
  size_t i = std::max(from, lo << kBlockShift);
  const size_t end = std::min(size_, (lo + 1) << kBlockShift);
  const uint32_t base = block_bases_[lo];
  while (i < end && base + offsets_[i] < target) ++i;
  return i;
}

void PostingList::reserve(size_t postings) {
  if (narrow_frequencies_) {
    frequencies8_.reserve(postings);
  } else {
    frequencies_.reserve(postings);
  }
  // A position or two a posting, mostly a byte each.
  positions_.reserve(postings + postings / 2);
  if (held()) {
    ordinals_.reserve(postings);
    return;
  }
  ids_.reserve(postings);
  doc_lens_.reserve(postings);
  key_ends_.reserve(postings);
}

// Counts capacity, not size, as that is what the list occupies. The shared table is left out: the
// cache charges it once through tables_, however many lists use it.
size_t PostingList::bytes() const {
  return sizeof(*this) + ids_.capacity() * sizeof(NodeId) +
         (doc_lens_.capacity() + key_ends_.capacity() + frequencies_.capacity() +
          ordinals_.capacity() + block_bases_.capacity()) *
             sizeof(uint32_t) +
         offsets_.capacity() * sizeof(uint16_t) + frequencies8_.capacity() + keys_.capacity() +
         positions_.capacity();
}

// Compares what the lists say, not how they store it, so a packed list can equal one that owns its
// columns. Both readers must advance at every posting to stay in step with i.
bool PostingList::operator==(const PostingList& other) const {
  if (size_ != other.size_ || ids_follow_keys_ != other.ids_follow_keys_ ||
      keys_ascending_ != other.keys_ascending_ ||
      max_term_frequency_ != other.max_term_frequency_ || min_doc_len_ != other.min_doc_len_) {
    return false;
  }
  PositionReader mine(*this), theirs(other);
  std::vector<uint32_t> a, b;
  for (size_t i = 0; i < size_; ++i) {
    if (id(i) != other.id(i) || key(i) != other.key(i) || doc_len(i) != other.doc_len(i) ||
        term_frequency(i) != other.term_frequency(i)) {
      return false;
    }
    mine.next(&a);
    theirs.next(&b);
    if (a != b) return false;
  }
  return true;
}

uint64_t PostingCache::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::shared_ptr<const PostingList> PostingCache::find(std::string_view ns, std::string_view token) {
  std::lock_guard lock(mu_);
  auto state = namespaces_.find(ns);
  if (state != namespaces_.end()) {
    auto it = state->second.lists.find(token);
    if (it != state->second.lists.end()) {
      ++hits_;
      // Moves the node to the front without copying it, so the iterator kept in the namespace's
      // map stays good.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->list;
    }
  }
  ++misses_;
  return nullptr;
}

// A namespace with no state of its own answers with the floor, which is at least as high as any
// stamp folded into it.
uint64_t PostingCache::stamp_of(std::string_view ns) const {
  auto it = namespaces_.find(ns);
  return it == namespaces_.end() ? floor_ : it->second.stamp;
}

// Folding can only raise a namespace's stamp: if stamps 7 and 12 fold, both namespaces now answer
// 12, and a fill that saw generation 10 is refused for the first as well. That costs a fill but
// never admits a stale list. States with lists stay, because nodes point to them through owner.
PostingCache::NamespaceState& PostingCache::state_of(std::string_view ns) {
  auto it = namespaces_.find(ns);
  if (it != namespaces_.end()) return it->second;
  if (namespaces_.size() >= kMaxNamespaceStamps) {
    for (auto at = namespaces_.begin(); at != namespaces_.end();) {
      if (at->second.lists.empty()) {
        floor_ = std::max(floor_, at->second.stamp);
        at = namespaces_.erase(at);
      } else {
        ++at;
      }
    }
  }
  return namespaces_.emplace(std::string(ns), NamespaceState{floor_, {}}).first->second;
}

// Takes a node out of the index and the byte count, and with its last list the table too. The node
// moves to `out` instead of being destroyed here, so that the caller can free the list after
// unlocking.
void PostingCache::unlink(Lru::iterator at, Lru* out) {
  bytes_ -= at->bytes;
  at->owner->lists.erase(std::string_view(at->token));
  if (const DocLenTable* table = at->list->table().get()) {
    auto use = tables_.find(table);
    if (--use->second.lists == 0) {
      if (use->second.counted) bytes_ -= use->second.bytes;
      tables_.erase(use);
    }
  }
  out->splice(out->begin(), lru_, at);
}

// A table counts toward the budget unless held_ reports that it holds it, and that can change
// between calls, so each table is checked again. Eviction waits until the loop is over because
// unlink erases from tables_.
void PostingCache::settle(Lru* out) {
  for (auto& [table, use] : tables_) {
    const bool counted = held_ == nullptr || !held_->holds(use.ns, table);
    if (counted == use.counted) continue;
    use.counted = counted;
    if (counted) {
      bytes_ += use.bytes;
    } else {
      bytes_ -= use.bytes;
    }
  }
  while (bytes_ > budget_ && !lru_.empty()) unlink(std::prev(lru_.end()), out);
}

// Refuses a list above a quarter of the budget, so that one token cannot push out most of the
// others. Returns whether the list is cached at the end.
bool PostingCache::insert_if_unchanged(std::string_view ns, std::string_view token,
                                       std::shared_ptr<const PostingList> list,
                                       uint64_t seen_generation) {
  const size_t bytes = list->bytes();
  if (bytes > budget_ / 4) return false;
  Lru fresh;  // the node is built before the lock is taken
  fresh.push_back(Node{std::string(token), nullptr, bytes, std::move(list)});
  Lru evicted;  // the lists leave after the lock is released
  std::lock_guard lock(mu_);
  // If a forget raised the stamp to 6, a fill that saw 5 may have read older postings and is
  // refused, while one that saw 6 passes. Changes in other namespaces do not move this stamp.
  if (stamp_of(ns) > seen_generation) return false;
  NamespaceState& state = state_of(ns);
  if (state.lists.count(token) != 0) return false;  // another reader filled it first
  while (bytes_ + bytes > budget_ && !lru_.empty()) unlink(std::prev(lru_.end()), &evicted);
  fresh.front().owner = &state;
  lru_.splice(lru_.begin(), fresh);
  state.lists.emplace(std::string_view(lru_.front().token), lru_.begin());
  bytes_ += bytes;
  if (const std::shared_ptr<const DocLenTable>& table = lru_.front().list->table()) {
    // Only the first list on a table records its size; whether those bytes count is left to
    // settle.
    TableUse& use = tables_[table.get()];
    if (use.lists++ == 0) {
      use.ns = std::string(ns);
      use.bytes = table->bytes();
    }
  }
  settle(&evicted);
  // Charging the table may have evicted the new list itself, so its presence is looked up again.
  return state.lists.count(token) != 0;
}

// The stamp moves even when none of the tokens is cached, because a fill for one of them may be
// under way. It covers the whole namespace, so fills of its other tokens are refused too.
void PostingCache::forget(std::string_view ns, const IndexedTokens& tokens) {
  Lru dropped;
  std::lock_guard lock(mu_);
  NamespaceState& state = state_of(ns);
  state.stamp = ++generation_;
  for (const IndexedTokens::Term& t : tokens.terms) {
    if (state.lists.empty()) break;
    auto it = state.lists.find(tokens.token(t));
    if (it != state.lists.end()) unlink(it->second, &dropped);
  }
  settle(&dropped);
}

void PostingCache::clear() {
  Lru dropped;
  // Declared after `dropped` and before the lock, so on return the mutex is released first, then
  // the index goes, then the nodes it refers to.
  Namespaces namespaces;
  std::lock_guard lock(mu_);
  // With all states gone, every namespace answers with this floor, which refuses the fills that
  // began before the clear.
  floor_ = ++generation_;
  namespaces.swap(namespaces_);
  dropped.swap(lru_);
  tables_.clear();
  bytes_ = 0;
}

PostingCache::Counts PostingCache::counts() const {
  std::lock_guard lock(mu_);
  return Counts{hits_, misses_, lru_.size(), bytes_};
}

// Copies the shared pointers under the lock, so the caller can read the lists at leisure while the
// cache evicts them. The order of use and the hit counts are untouched.
std::vector<PostingCache::Entry> PostingCache::entries() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(lru_.size());
  for (const auto& [ns, state] : namespaces_) {
    for (const auto& [token, at] : state.lists) out.push_back(Entry{ns, std::string(token), at->list});
  }
  return out;
}

// Builds each cached list again from the stored postings and document statistics and fails at the
// first difference. The snapshot comes before the scans, so a write in between can show up as a
// difference; run it with writers at rest.
ZolvaStatus check_posting_cache(StorageBackend& backend, const PostingCache& cache) {
  for (const PostingCache::Entry& e : cache.entries()) {
    const std::string prefix = posting_prefix(e.ns, e.token);
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> iter,
                        backend.prefix_iter(Partition::kTextIndex, prefix));
    PostingList fresh;
    while (auto item = iter->next_view()) {
      if (!item->ok()) return make_unexpected(std::move(*item).error());
      const PrefixIter::View kv = **item;
      if (kv.key.starts_with(kStatsMarker)) continue;
      if (!kv.key.starts_with(prefix) || !is_valid_utf8(kv.key.substr(prefix.size()))) continue;
      const std::string_view record_key = kv.key.substr(prefix.size());
      ZV_ASSIGN_OR_RETURN(TextPosting posting, decode_text_posting(kv.value));
      ZV_ASSIGN_OR_RETURN(std::optional<TextDocStats> stats, text_doc_stats(backend, e.ns, record_key));
      // The lengths come from the document statistics, so a posting without them, or with those of
      // another node, cannot be compared and ends the check.
      if (!stats || stats->node_id != posting.node_id) {
        return make_unexpected(ZolvaError::search("posting without its document statistics: " +
                                                  std::string(record_key)));
      }
      fresh.add(posting.node_id, record_key, posting.term_frequency, posting.positions,
                stats->doc_len);
    }
    // Sealing sets the two ordering flags, which the comparison includes.
    fresh.seal(e.ns);
    if (!(fresh == *e.list)) {
      const auto ids = [](const PostingList& l) {
        std::string s;
        for (size_t i = 0; i < l.size(); ++i) {
          s += std::string(l.key(i)) + ":" + std::to_string(l.doc_len(i)) + " ";
        }
        return s;
      };
      return make_unexpected(ZolvaError::search("cached list of '" + e.token + "' in '" + e.ns +
                                                "' differs from a fresh scan: cached " +
                                                ids(*e.list) + "fresh " + ids(fresh)));
    }
  }
  return {};
}

}  // namespace zv::text
