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
#include "src/text/string_hash.h"
#include "src/text/text_postings.h"

namespace zv::text {

// The bytes all cached lists may take together.
inline constexpr size_t kPostingCacheBudget = size_t{64} << 20;

// One token's postings in one namespace, in posting key order: node id,
// the record key taken from the posting key, term frequency, positions and
// the record's document length. Columns, so a posting costs 32 bytes plus
// its key and 4 bytes per position. Filled by one reader, then read-only.
class PostingList {
 public:
  void add(NodeId id, std::string_view record_key, uint32_t term_frequency,
           std::span<const uint32_t> positions, uint32_t doc_len);
  // Room for `postings` postings in every column sized by the count, so
  // that a fill told its term's document count grows them once.
  void reserve(size_t postings);
  // Gives back the room the fill reserved beyond what it used.
  void shrink();

  size_t size() const { return ids_.size(); }
  // The largest term frequency and the shortest document length of the
  // list (0 and UINT32_MAX when empty): what bounds a posting's score.
  uint32_t max_term_frequency() const { return max_term_frequency_; }
  uint32_t min_doc_len() const { return min_doc_len_; }
  // Notes whether every posting's node id is the id of its record key in
  // `ns`, as every record stored through the engine has: no id then appears
  // under two keys. Called once the list is filled.
  // Also notes whether the keys strictly ascend, as a fill in key order
  // leaves them: a key is then found by bisection.
  void note_ids_of(std::string_view ns);
  bool ids_follow_keys() const { return ids_follow_keys_; }
  bool keys_ascending() const { return keys_ascending_; }
  // The number of the posting under `record_key`, or size() when none; the
  // keys must ascend.
  size_t find_key(std::string_view record_key) const;
  NodeId id(size_t i) const { return ids_[i]; }
  uint32_t term_frequency(size_t i) const { return frequencies_[i]; }
  uint32_t doc_len(size_t i) const { return doc_lens_[i]; }
  // Read per posting on every scoring road: the bounds are the list's own
  // key ends, so no range check is made.
  std::string_view key(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : key_ends_[i - 1];
    return std::string_view(keys_.data() + begin, key_ends_[i] - begin);
  }
  std::span<const uint32_t> positions(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : position_ends_[i - 1];
    return std::span<const uint32_t>(positions_).subspan(begin, position_ends_[i] - begin);
  }
  // The bytes the list holds, counted against the cache's budget.
  size_t bytes() const;

  bool operator==(const PostingList&) const = default;

 private:
  std::vector<NodeId> ids_;
  std::vector<uint32_t> frequencies_;
  std::vector<uint32_t> doc_lens_;
  std::vector<uint32_t> key_ends_;
  std::vector<uint32_t> position_ends_;
  std::string keys_;
  std::vector<uint32_t> positions_;
  uint32_t max_term_frequency_ = 0;
  uint32_t min_doc_len_ = UINT32_MAX;
  bool ids_follow_keys_ = false;
  bool keys_ascending_ = false;
};

class PostingCache {
 public:
  explicit PostingCache(size_t budget = kPostingCacheBudget) : budget_(budget) {}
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

  const size_t budget_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;  // guarded by mu_: advanced by every upkeep
  uint64_t floor_ = 0;       // guarded by mu_: the stamp of namespaces no longer listed
  size_t bytes_ = 0;         // guarded by mu_
  uint64_t hits_ = 0;        // guarded by mu_
  uint64_t misses_ = 0;      // guarded by mu_
  Lru lru_;                  // guarded by mu_: most recently used first
  Namespaces namespaces_;    // guarded by mu_
};

// Test only: compares every cached list with a fresh read of its postings
// and its records' document statistics; an error names the first list that
// differs.
ZolvaStatus check_posting_cache(StorageBackend& backend, const PostingCache& cache);

}  // namespace zv::text
