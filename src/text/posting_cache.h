// The decoded posting lists the engine holds for keyword scoring, one per
// (namespace, token): a query that meets a word again scores it from memory
// instead of reading and decoding every posting and document length anew.
// A `PostingList` is immutable once filled and shared read-only; the
// `PostingCache` keeps lists within one byte budget (least recently used
// lists leave first) and drops the lists of every token a record change
// touches once its batch is in. A per-namespace generation, advanced by
// every such upkeep, lets a reader insert a list it filled only when no
// upkeep of that namespace ran meanwhile. Never persisted. Thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/backends/storage_backend.h"
#include "src/foundation/error.h"
#include "src/foundation/node_id.h"
#include "src/text/doc_len_cache.h"
#include "src/text/string_hash.h"
#include "src/text/text_postings.h"

namespace zv::text {

// The bytes all cached lists may take together.
inline constexpr size_t kPostingCacheBudget = size_t{64} << 20;

// One token's postings in one namespace, in posting key order: node id,
// the record key taken from the posting key, term frequency, positions and
// the record's document length. Filled by one reader, sealed, then
// read-only.
//
// A list filled beside its namespace's held document lengths names each
// posting's record by its entry number in that table, which already holds
// the id, the key and the length: the numbers go in blocks of 64 (a 32-bit
// base, then 16 bits a posting), the frequencies in a byte when they fit,
// and the positions, read only by phrase queries, as variable-length
// deltas. A posting then costs about four bytes where the columns of id,
// key, length and positions cost about 45. A list holding a posting the
// table does not name (a record stored since, or an id it holds twice)
// keeps every column itself, as does a list filled without a table.
class PostingList {
 public:
  // `table`: the held lengths the postings added by add_held name; null
  // when there are none.
  explicit PostingList(std::shared_ptr<const DocLenTable> table = nullptr)
      : table_(table), source_(std::move(table)) {}

  void add(NodeId id, std::string_view record_key, uint32_t term_frequency,
           std::span<const uint32_t> positions, uint32_t doc_len);
  // A posting of the table's entry `ordinal` (its id, key and length).
  void add_held(uint32_t ordinal, uint32_t term_frequency, std::span<const uint32_t> positions);
  // Room for `postings` postings, so that a fill told its term's document
  // count grows the columns once.
  void reserve(size_t postings);
  // Once filled: notes what the scoring roads ask below and packs the
  // columns, giving back the room the fill reserved beyond what it used.
  // A table the list names must have noted its order for `ns`.
  void seal(std::string_view ns);

  size_t size() const { return size_; }
  // The largest term frequency and the shortest document length of the
  // list (0 and UINT32_MAX when empty): what bounds a posting's score.
  uint32_t max_term_frequency() const { return max_term_frequency_; }
  uint32_t min_doc_len() const { return min_doc_len_; }
  // Whether every posting's node id is the id of its record key in the
  // sealed namespace, as every record stored through the engine has: no id
  // then appears under two keys.
  bool ids_follow_keys() const { return ids_follow_keys_; }
  // Whether the keys strictly ascend, as a fill in key order leaves them: a
  // key is then found by bisection.
  bool keys_ascending() const { return keys_ascending_; }
  // The number of the posting under `record_key`, or size() when none; the
  // keys must ascend.
  size_t find_key(std::string_view record_key) const;
  // Read per posting on every scoring road: no range check is made.
  NodeId id(size_t i) const { return held() ? table_->id(ordinal(i)) : ids_[i]; }
  uint32_t term_frequency(size_t i) const {
    return narrow_frequencies_ ? frequencies8_[i] : frequencies_[i];
  }
  uint32_t doc_len(size_t i) const { return held() ? table_->doc_len(ordinal(i)) : doc_lens_[i]; }
  std::string_view key(size_t i) const {
    if (held()) return table_->key(ordinal(i));
    const uint32_t begin = i == 0 ? 0 : key_ends_[i - 1];
    return std::string_view(keys_.data() + begin, key_ends_[i] - begin);
  }
  // Whether the list names its records through held lengths.
  bool names_by_entry() const { return held(); }
  // The table entry posting `i` names, for a sealed list that names_by_entry().
  uint32_t entry(size_t i) const { return ordinal(i); }
  // The first posting from `from` on whose entry is at least `target`, or
  // size(), for such a list whose keys ascend (its entries then ascend too).
  size_t seek_entry(size_t from, uint32_t target) const;

  // The positions of each posting in list order.
  class PositionReader {
   public:
    explicit PositionReader(const PostingList& list) : list_(list) {}
    // The positions of the next posting, in place of `out`'s.
    void next(std::vector<uint32_t>* out);

   private:
    const PostingList& list_;
    size_t posting_ = 0;
    size_t at_ = 0;  // in list_.positions_
  };

  // The bytes the list holds, counted against the cache's budget (the held
  // lengths it names are the table's own, counted apart).
  size_t bytes() const;
  const std::shared_ptr<const DocLenTable>& table() const { return table_; }

  // Equal postings, however each list holds them.
  bool operator==(const PostingList& other) const;

 private:
  static constexpr size_t kBlockShift = 6;  // 64 postings a block of entry numbers

  bool held() const { return table_ != nullptr; }
  uint32_t ordinal(size_t i) const {
    return sealed_ ? block_bases_[i >> kBlockShift] + offsets_[i] : ordinals_[i];
  }
  void add_frequency(uint32_t term_frequency);
  void append_positions(std::span<const uint32_t> positions, uint32_t term_frequency);
  // Stops naming postings by entry: every column is then held here.
  void widen();
  // The entry numbers as bases and 16-bit offsets; false when a block spans
  // more entries than that holds.
  bool pack_ordinals();

  std::shared_ptr<const DocLenTable> table_;   // null once widened
  std::shared_ptr<const DocLenTable> source_;  // the fill's table, until sealed
  size_t size_ = 0;
  // Held postings: entry numbers while filling, then a base per block and
  // an offset per posting.
  std::vector<uint32_t> ordinals_;
  std::vector<uint32_t> block_bases_;
  std::vector<uint16_t> offsets_;
  // Postings held in full.
  std::vector<NodeId> ids_;
  std::vector<uint32_t> doc_lens_;
  std::vector<uint32_t> key_ends_;
  std::string keys_;
  // Frequencies: a byte each while all fit, else 32 bits.
  std::vector<uint32_t> frequencies_;
  std::vector<uint8_t> frequencies8_;
  // Per posting: its count of positions when not all counts equal the
  // frequencies, then each position as a zigzag delta from the previous
  // one (from 0), all as LEB128.
  std::string positions_;
  bool counts_follow_frequencies_ = true;
  uint32_t max_term_frequency_ = 0;
  uint32_t min_doc_len_ = UINT32_MAX;
  bool narrow_frequencies_ = true;
  bool sealed_ = false;
  bool ids_follow_keys_ = false;
  bool keys_ascending_ = false;
};

// The held lengths a cached list names by entry number stay alive with it.
// While `held` (the engine's length tables) still holds such a table, it is
// counted there; once dropped (a write in its namespace, or room for
// another namespace) the lists still naming it count its bytes against this
// budget too, once for all of them, until the last of them leaves. That is
// settled at every insert and upkeep.
class PostingCache {
 public:
  explicit PostingCache(size_t budget = kPostingCacheBudget, const DocLenCache* held = nullptr)
      : budget_(budget), held_(held) {}
  PostingCache(const PostingCache&) = delete;
  PostingCache& operator=(const PostingCache&) = delete;

  // The generation a reader reads before it starts filling lists (and
  // before it looks up the document lengths it fills them from).
  uint64_t generation() const;
  // The list of (ns, token), or null; counts a hit or a miss.
  std::shared_ptr<const PostingList> find(std::string_view ns, std::string_view token);
  // A reader's insert after a miss: only when no upkeep of `ns` ran since
  // `seen_generation` and the list takes at most a quarter of the budget.
  // Older lists leave until the budget holds. Returns whether it was kept.
  bool insert_if_unchanged(std::string_view ns, std::string_view token,
                           std::shared_ptr<const PostingList> list, uint64_t seen_generation);

  // After a batch holding the postings of `tokens` in `ns` was accepted:
  // drops their lists and keeps fills begun earlier out.
  void forget(std::string_view ns, const IndexedTokens& tokens);
  // After a batch that may have changed any posting.
  void clear();

  // For tests and benchmarks.
  struct Counts {
    uint64_t hits = 0;
    uint64_t misses = 0;
    size_t lists = 0;
    size_t bytes = 0;
  };
  Counts counts() const;
  size_t budget() const { return budget_; }
  // Test only: every cached list with its namespace and token.
  struct Entry {
    std::string ns;
    std::string token;
    std::shared_ptr<const PostingList> list;
  };
  std::vector<Entry> entries() const;

 private:
  struct NamespaceState;
  struct Node {
    std::string token;
    NamespaceState* owner = nullptr;  // stable: a namespace holding lists stays listed
    size_t bytes = 0;
    std::shared_ptr<const PostingList> list;
  };
  using Lru = std::list<Node>;
  // The generation of a namespace's last upkeep and its lists by token, so
  // that an upkeep finds a namespace once and then each token by its bytes
  // alone.
  struct NamespaceState {
    uint64_t stamp = 0;
    std::unordered_map<std::string_view, Lru::iterator> lists;  // views Node::token
  };
  using Namespaces = std::unordered_map<std::string, NamespaceState, StringViewHash, std::equal_to<>>;

  uint64_t stamp_of(std::string_view ns) const;  // under mu_
  NamespaceState& state_of(std::string_view ns);  // under mu_
  // Unlinks one list, handing its node to *out (freed after the lock).
  void unlink(Lru::iterator at, Lru* out);  // under mu_
  // Counts the tables the length cache no longer holds, then evicts the
  // least recent lists until the budget holds.
  void settle(Lru* out);  // under mu_

  // A table named by cached lists: how many, and whether its bytes count.
  struct TableUse {
    std::string ns;
    size_t lists = 0;
    size_t bytes = 0;
    bool counted = false;
  };

  const size_t budget_;
  const DocLenCache* const held_;  // null: every named table counts here
  mutable std::mutex mu_;
  uint64_t generation_ = 0;  // guarded by mu_: advanced by every upkeep
  uint64_t floor_ = 0;       // guarded by mu_: the stamp of namespaces no longer listed
  size_t bytes_ = 0;         // guarded by mu_
  uint64_t hits_ = 0;        // guarded by mu_
  uint64_t misses_ = 0;      // guarded by mu_
  Lru lru_;                  // guarded by mu_: most recently used first
  Namespaces namespaces_;    // guarded by mu_
  std::unordered_map<const DocLenTable*, TableUse> tables_;  // guarded by mu_
};

// Test only: compares every cached list with a fresh read of its postings
// and its records' document statistics; an error names the first list that
// differs.
ZolvaStatus check_posting_cache(StorageBackend& backend, const PostingCache& cache);

}  // namespace zv::text
