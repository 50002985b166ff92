// Digests of what the derived (namespace and payload), sparse and text
// indexes must hold, taken one stored record at a time, and of what their
// partitions do hold: each an order-independent sum of a digest of every
// (key, value) entry. After a crash, counts cannot tell a lost index change
// that kept the number of entries from none; equal sums show, but for a
// 2^-64 chance, that the partition holds exactly the entries its records
// imply, so the check at open rebuilds only an index whose sums differ. Not
// thread-safe (one digester per pass); the partition reads are as
// thread-safe as the backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/backends/storage_backend.h"
#include "src/foundation/error.h"
#include "src/record/memory_record.h"
#include "src/text/namespace_map.h"
#include "src/text/string_hash.h"

namespace zv::text {

// The digest of one index entry; sums of it over a set of entries stand
// for the set.
uint64_t index_entry_digest(std::string_view key, std::string_view value);

// One sum per index partition the check proves.
struct IndexDigests {
  uint64_t ns = 0;
  uint64_t payload = 0;
  uint64_t sparse = 0;
  uint64_t text = 0;
  bool operator==(const IndexDigests&) const = default;
};

// An entry of an expired record: its index may hold it or not (entries
// outlive their record's expiry until a purge or a rebuild drops them).
struct OptionalEntry {
  Partition partition = Partition::kNamespaceIndex;
  std::string key;
  std::string value;
};

// What the records imply. An index marked unprovable (a record whose
// entries could not be built, or more expired entries than are kept) is
// never taken as current.
struct ExpectedIndexDigests {
  IndexDigests live;
  std::vector<OptionalEntry> optional;
  bool derived_unprovable = false;
  bool sparse_unprovable = false;
};
inline constexpr size_t kMaxOptionalEntries = 100000;

// Takes records as MemoryRecord::from_node gives them with expired records
// included; `now_ms` decides which have expired, as the rebuilds decide.
class ExpectedIndexDigester {
 public:
  explicit ExpectedIndexDigester(uint64_t now_ms) : now_ms_(now_ms) {}
  ExpectedIndexDigester(const ExpectedIndexDigester&) = delete;
  ExpectedIndexDigester& operator=(const ExpectedIndexDigester&) = delete;
  void add(const MemoryRecord& r);
  // Adds the term and namespace statistics summed over the records.
  ExpectedIndexDigests finish() const;

 private:
  // The text statistics of one namespace: its documents and, per token,
  // the documents that hold it.
  struct NamespaceTally {
    uint64_t doc_count = 0;
    uint64_t total_doc_len = 0;
    std::unordered_map<std::string, uint64_t, StringViewHash, std::equal_to<>> df;
  };
  void add_text(const MemoryRecord& r);
  void add_derived(const MemoryRecord& r, bool expired);
  void add_sparse(const MemoryRecord& r, bool expired);
  void add_entries(std::vector<BatchOp>& ops, bool expired);

  uint64_t now_ms_;
  ExpectedIndexDigests out_;
  NamespaceMap<NamespaceTally> namespaces_;
  std::string key_, value_;  // reused per entry
};

// The number of pairs of a partition and their digest sum, streamed.
struct PartitionDigest {
  uint64_t entries = 0;
  uint64_t digest = 0;
};
ZolvaResult<PartitionDigest> digest_partition(StorageBackend& backend, Partition p);

// Whether a partition whose entries sum to `held` holds exactly the live
// entries the records imply (summing to `live`) plus any of the records'
// optional entries of that partition, each read when the sums differ. A
// failed read answers false.
bool digest_proves(StorageBackend& backend, Partition p, uint64_t live, uint64_t held,
                   const std::vector<OptionalEntry>& optional);

}  // namespace zv::text
