// The document lengths of whole namespaces held in memory for keyword
// scoring: a query scoring a common word needs the length of most records of
// its namespace, and a backend read per record cost more than the scoring.
// A `DocLenTable` is an immutable copy of one namespace's document
// statistics (record key, node id, length), built by a reader from one pass
// over them; the `DocLenCache` keeps such tables per namespace and drops a
// namespace's table after every batch that changes its document statistics
// (record changes, rebuilds). A generation, advanced by every drop under the
// lock, lets a reader insert the table it built only when no change ran
// meanwhile, so a table never outlives a newer write. Never persisted: an
// opened engine starts without tables. Thread-safe; tables are shared
// read-only and need no lock.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/prefetch.h"
#include "src/foundation/node_id.h"

namespace zv::text {

// The most document lengths held over all namespaces; a namespace with more
// records than this is never held, and an insert that would pass it drops
// the other tables first.
inline constexpr size_t kDocLenCacheMaxEntries = size_t{1} << 20;

// One namespace's document lengths by node id, each with the record key its
// statistics are stored under. Filled once by its builder, then read-only.
class DocLenTable {
 public:
  explicit DocLenTable(size_t expected);

  // Keeps the statistics stored under `record_key`. Each node id once; a
  // second entry for an id (a damaged index) makes the id unknown here, so
  // readers take the backend's word for it.
  void add(NodeId id, std::string_view record_key, uint32_t doc_len);

  // A builder with many entries appends them all, then indexes them in one
  // go: an index placed entry by entry is read out of cache for every entry
  // of a large table. A table is filled by add() or by append() and
  // index_appended(), never both, and is read only once indexed.
  void append(NodeId id, std::string_view record_key, uint32_t doc_len) {
    entries_.push_back(entry_of(id, record_key, doc_len));
    tags_.push_back(tag_of(id));
  }
  // Indexes the entries appended. The table then holds what add() would
  // have left for them in the same order, an id appended twice included.
  void index_appended();

  // The length of `id` when its statistics are stored under `record_key`;
  // none when the table holds no such entry.
  std::optional<uint32_t> find(NodeId id, std::string_view record_key) const {
    const std::optional<uint32_t> at = ordinal(id);
    if (!at || !key_is(*at, record_key)) return std::nullopt;
    return entries_[*at].doc_len;
  }

  // The entry number of `id`: dense, below size(), in the order the entries
  // were added, so a reader can keep per-record state in flat arrays. None
  // for an id the table does not hold or holds twice.
  std::optional<uint32_t> ordinal(NodeId id) const {
    for (size_t at = home(id);; at = (at + 1) & mask_) {
      const uint32_t s = index_[at];
      if (s == 0) return std::nullopt;
      const Entry& e = entries_[s - 1];
      if (e.id != id) continue;
      if (e.key_size == kAmbiguous) return std::nullopt;
      return s - 1;
    }
  }

  // Whether entry `ordinal` is stored under `record_key`.
  bool key_is(uint32_t ordinal, std::string_view record_key) const {
    const Entry& e = entries_[ordinal];
    if (e.key_size != record_key.size()) return false;
    const char* stored = key_bytes(e);
    // Record keys are mostly short: two overlapping words compare them
    // without a library call.
    if (record_key.size() >= 8 && record_key.size() <= 16) {
      const size_t tail = record_key.size() - 8;
      return load8(stored) == load8(record_key.data()) &&
             load8(stored + tail) == load8(record_key.data() + tail);
    }
    return std::string_view(stored, e.key_size) == record_key;
  }

  // The low 32 bits of `id`, as tag() holds them for its entry.
  static uint32_t tag_of(NodeId id) { return static_cast<uint32_t>(node_id_low(id)); }
  // The tag of entry `ordinal`'s id: a reader stepping over entries in order
  // compares these, sixteen to a cache line, before a whole entry.
  uint32_t tag(uint32_t ordinal) const { return tags_[ordinal]; }
  // The first entry in [from, end) whose tag is `tag`, or none; `end` at
  // most size(). Sixteen tags a step where the target allows it: a reader
  // following a word's postings steps over a few dozen entries a posting.
  std::optional<uint32_t> first_tag(size_t from, size_t end, uint32_t tag) const {
    const uint32_t* tags = tags_.data();
    size_t k = from;
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi32(static_cast<int>(tag));
    const auto matches = [&](size_t at) {
      const auto* p = reinterpret_cast<const __m128i*>(tags + at);
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(p), want)));
    };
    for (; k + 16 <= end; k += 16) {
      const uint64_t m = uint64_t{matches(k)} | (uint64_t{matches(k + 4)} << 16) |
                         (uint64_t{matches(k + 8)} << 32) | (uint64_t{matches(k + 12)} << 48);
      // Four mask bits a tag: the lowest set bit names the first match.
      if (m != 0) return static_cast<uint32_t>(k + static_cast<size_t>(std::countr_zero(m)) / 4);
    }
#endif
    for (; k < end; ++k) {
      if (tags[k] == tag) return static_cast<uint32_t>(k);
    }
    return std::nullopt;
  }

  // The length, id and key of entry `ordinal`; an id held twice has no key
  // of its own (empty).
  uint32_t doc_len(uint32_t ordinal) const { return entries_[ordinal].doc_len; }
  NodeId id(uint32_t ordinal) const { return entries_[ordinal].id; }
  std::string_view key(uint32_t ordinal) const {
    const Entry& e = entries_[ordinal];
    if (e.key_size == kAmbiguous) return {};
    return std::string_view(key_bytes(e), e.key_size);
  }
  // Whether entry `ordinal`'s id is held twice (no key of its own).
  bool ambiguous(uint32_t ordinal) const { return entries_[ordinal].key_size == kAmbiguous; }

  size_t size() const { return entries_.size(); }
  // Starts loading entry `ordinal` ahead of its use: every line it touches,
  // as the entries need not start on a line.
  void prefetch(uint32_t ordinal) const { zv::prefetch_lines(&entries_[ordinal], sizeof(Entry)); }
  // The first entry along `id`'s run of the index whose tag is `id`'s:
  // where ordinal(id) most likely ends, found from the index and the tags
  // without loading an entry. None when the run holds no such tag (the
  // table then does not hold `id`).
  std::optional<uint32_t> tagged(NodeId id) const {
    const uint32_t tag = tag_of(id);
    for (size_t at = home(id);; at = (at + 1) & mask_) {
      const uint32_t s = index_[at];
      if (s == 0) return std::nullopt;
      if (tags_[s - 1] == tag) return s - 1;
    }
  }

  // Once built: notes whether the keys strictly ascend in entry order and
  // whether every id is the id of its key in `ns`, so that a list naming
  // entries of this table learns both from its entry numbers alone.
  void note_order(std::string_view ns);
  bool keys_ascending() const { return keys_ascending_; }
  bool ids_follow_keys() const { return ids_follow_keys_; }
  // The bytes the table holds.
  size_t bytes() const {
    return sizeof(*this) + (index_.capacity() + tags_.capacity()) * sizeof(uint32_t) +
           entries_.capacity() * sizeof(Entry) + keys_.capacity();
  }

 private:
  // The key size of an id seen twice; keys are far shorter.
  static constexpr uint32_t kAmbiguous = UINT32_MAX;
  // Keys up to this long are held in their entry: a reader checking a
  // posting's key against its entry then loads one line, not two.
  static constexpr uint32_t kInlineKey = 8;

  // `key` holds the key's bytes when it is short enough, else its offset in
  // keys_.
  struct Entry {
    NodeId id = 0;
    uint64_t key = 0;
    uint32_t key_size = 0;
    uint32_t doc_len = 0;
  };

  const char* key_bytes(const Entry& e) const {
    return e.key_size <= kInlineKey ? reinterpret_cast<const char*>(&e.key) : keys_.data() + e.key;
  }

  static uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // A new entry, its key held in place or appended to keys_.
  Entry entry_of(NodeId id, std::string_view record_key, uint32_t doc_len);
  // An empty index of `capacity` slots (a power of two).
  void reset_index(size_t capacity);
  // Places every entry in the empty index; false when an id comes twice.
  bool place_all();

  size_t home(NodeId id) const {
    const uint64_t lo = node_id_low(id), hi = node_id_high(id);
    return static_cast<size_t>(((lo ^ (hi * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull) >>
                               shift_);
  }

  std::vector<uint32_t> index_;  // 0 empty, else entry number + 1; fixed size
  std::vector<Entry> entries_;
  std::vector<uint32_t> tags_;  // by entry: tag_of its id
  std::string keys_;  // the keys longer than kInlineKey
  size_t mask_ = 0;
  unsigned shift_ = 64;
  bool keys_ascending_ = false;
  bool ids_follow_keys_ = false;
};

class DocLenCache {
 public:
  DocLenCache() = default;
  DocLenCache(const DocLenCache&) = delete;
  DocLenCache& operator=(const DocLenCache&) = delete;

  struct Lookup {
    std::shared_ptr<const DocLenTable> table;  // null on a miss
    uint64_t generation = 0;                   // to hand to insert_if_unchanged
  };

  Lookup lookup(std::string_view ns) const;
  // Whether `table` is the one held for `ns`.
  bool holds(std::string_view ns, const DocLenTable* table) const;

  // A reader's insert after a miss: only when no drop ran since its lookup
  // and the table fits the bound. Returns whether it was inserted.
  bool insert_if_unchanged(std::string_view ns, std::shared_ptr<const DocLenTable> table,
                           uint64_t seen_generation);

  // After a batch that changed `ns`'s document statistics was accepted.
  void forget(std::string_view ns);
  // After a batch that may have changed any namespace's.
  void clear();

  size_t entries() const;

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;  // guarded by mu_
  size_t entries_ = 0;       // guarded by mu_: the tables' sizes summed
  std::map<std::string, std::shared_ptr<const DocLenTable>, std::less<>> tables_;  // guarded by mu_
};

}  // namespace zv::text
