// The counting side of the index check at open: what the stored records
// imply for the derived, text and sparse indexes, what the index partitions
// hold, and the classification of the text index state record that the
// check and the text index audits use. The check itself, which reads the
// nodes and rebuilds stale indexes, belongs to the SDK handle. Pure apart
// from the backend reads; thread-safe as the backend is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "src/backends/storage_backend.h"
#include "src/foundation/error.h"
#include "src/record/engine_node.h"
#include "src/record/memory_record.h"
#include "src/text/namespace_map.h"
#include "src/text/token_tally.h"
#include "src/text/text_index_state.h"

namespace zv::text {

// What the stored nodes imply, by the rules of the record change: live
// records exclude the expired ones, the text index keeps them, tokens too
// long for an index key are not counted.
struct ExpectedIndexCounts {
  uint64_t live_records = 0;
  uint64_t text_records = 0;
  uint64_t postings = 0;          // distinct indexed tokens per text record
  uint64_t term_stats = 0;        // distinct (namespace, token) pairs
  uint64_t namespace_stats = 0;   // distinct namespaces of the text records
  uint64_t sparse_postings = 0;   // sparse dimensions of the live records
  // The namespace index entries the records imply: the sum of
  // namespace_entry_digest over the live records, and the entries of the
  // expired ones (an entry may outlive its record's expiry), at most
  // kMaxExpiredEntries of them (`expired_overflow` when there were more).
  uint64_t live_entry_digest = 0;
  std::vector<std::pair<std::string, std::string>> expired_entries;
  bool expired_overflow = false;
};
inline constexpr size_t kMaxExpiredEntries = 100000;

// The digest of one namespace index entry (key, value), summed over a set
// of entries: two sets with equal sums hold, but for a 2^-64 chance, the
// same entries.
uint64_t namespace_entry_digest(std::string_view key, std::string_view value);
ExpectedIndexCounts count_expected_entries(const std::vector<EngineNode>& nodes, uint64_t now_ms);

// The same counts taken one node at a time, each node taken apart as it is
// counted (its vector is not read): a check that streams the stored nodes
// holds none of them.
class ExpectedIndexCounter {
 public:
  explicit ExpectedIndexCounter(uint64_t now_ms) : now_ms_(now_ms) {}
  ExpectedIndexCounter(const ExpectedIndexCounter&) = delete;
  ExpectedIndexCounter& operator=(const ExpectedIndexCounter&) = delete;
  void add(const EngineNode& node);
  // The same for the record MemoryRecord::from_node (expired records
  // included) gave for a node.
  void add(const MemoryRecord& record);
  // The same for a stored node read as its scanned entries (as
  // scan_node_metadata lists them), its flags and confidence score: the
  // record is built only when its values cannot be read in place.
  void add_stored(std::span<const FieldEntryView> fields, NodeId id, uint32_t flags,
                  float confidence_score);
  ExpectedIndexCounts finish() const;

 private:
  void add_values(std::string_view ns, std::string_view key, std::string_view payload,
                  NodeId id, const std::optional<uint64_t>& expires_at_ms, size_t sparse_dims);

  uint64_t now_ms_;
  ExpectedIndexCounts out_;
  // namespace -> its tokens, each with the last text record that counted
  // its posting (records are numbered from 1 as they are counted).
  NamespaceMap<TokenTally> terms_;
  // The namespace index key of the record being counted (namespace_index_key's
  // bytes), its room kept for the next.
  std::string entry_key_;
};

// The pairs of the text-index partition by kind of key.
struct StoredTextCounts {
  uint64_t postings = 0;
  uint64_t doc_stats = 0;
  uint64_t term_stats = 0;
  uint64_t namespace_stats = 0;
  uint64_t other_stats = 0;
};
// With `digest`, also the index_entry_digest sum of the pairs (values read).
ZolvaResult<StoredTextCounts> count_stored_text_entries(StorageBackend& backend,
                                                        uint64_t* digest = nullptr);
// The number of pairs of a partition, streamed.
ZolvaResult<uint64_t> count_pairs(StorageBackend& backend, Partition partition);
// The pairs of the namespace index, counted and summed by
// namespace_entry_digest in one streamed pass.
struct NamespaceEntryCounts {
  uint64_t entries = 0;
  uint64_t digest = 0;
};
ZolvaResult<NamespaceEntryCounts> count_namespace_entries(StorageBackend& backend);
// Whether the namespace index holds exactly the entries the stored records
// imply (digest: what count_namespace_entries summed): one per live record
// under its own key, naming its node, and nothing else but entries of
// expired records. Each listed expired record's entry is read when the
// sums differ. A failed read answers false.
bool namespace_index_names_records(StorageBackend& backend, const ExpectedIndexCounts& want,
                                   uint64_t digest);

struct TextIndexStatus {
  bool state_valid = false;
  // "decode_error: " + the error's text, "missing", "incompatible",
  // "count_mismatch" or "current".
  std::string state_status;
};

// The stored text state against the expected counts; with skip_counts (an
// audit of one namespace) a compatible state is current whatever it counts.
// Never fails: a read error becomes the status text.
TextIndexStatus text_index_state_status(StorageBackend& backend, const TextIndexCounts& expected,
                                        bool skip_counts);

}  // namespace zv::text
