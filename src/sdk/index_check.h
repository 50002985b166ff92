// The check of a writable database's indexes at open: the derived, text and
// sparse index state records are compared with what the stored records imply
// and what the index partitions hold, and each index whose state is missing
// (with data present), unreadable, of another format or out of count is
// rebuilt; when the open replayed log records (a crash may have lost index
// changes that leave the counts intact) an index is also rebuilt unless the
// digests of its entries equal those its stored records imply; an empty
// database gets three zero states. Its only traces are the
// text_index_repairs counter, the rebuilds' own counters and the engine's
// mark that its namespace index is proven to name every record (besides the
// vector store's pages its pass read, which it lets go from the process's
// resident set). Runs on the opening thread before the handle is handed out.
#pragma once

#include <functional>
#include <string_view>

#include "src/foundation/error.h"
#include "src/sdk/embedded_db.h"
#include "src/storage/stored_entries_scan.h"
#include "src/text/index_check.h"
#include "src/text/index_digest.h"

namespace zv {

// The steps of the check at which the open's test pause is called: the pass
// over the stored nodes done, then each of the derived, sparse and text
// checks (and its rebuild) done, in this order.
inline constexpr std::string_view kOpenIndexesScannedStep = "open_indexes_scanned";
inline constexpr std::string_view kOpenDerivedCheckedStep = "open_derived_checked";
inline constexpr std::string_view kOpenSparseCheckedStep = "open_sparse_checked";
inline constexpr std::string_view kOpenTextCheckedStep = "open_text_checked";

// What the index partitions hold, read before the checks (the reads are
// independent of one another and of the pass over the stored nodes). Each
// check reads only the counts of its own partitions, which no other check's
// rebuild writes, so a rebuild leaves the later checks' counts as read.
struct HeldIndexCounts {
  ZolvaResult<uint64_t> ns_entries{uint64_t{0}};
  uint64_t ns_digest = 0;  // namespace_entry_digest summed over those entries
  ZolvaResult<uint64_t> payload_entries{uint64_t{0}};
  ZolvaResult<text::StoredTextCounts> text{text::StoredTextCounts{}};
  ZolvaResult<uint64_t> sparse_postings{uint64_t{0}};
  // With `digests` asked of the read (after a replay): the index_entry_digest
  // sums of the partitions.
  text::IndexDigests digests;
};

// Reads the counts of the four index partitions, at once on the
// data-parallel pool; with `digests`, also their digests.
void read_held_index_counts(StorageBackend& backend, bool digests, HeldIndexCounts& out);

// The check's passes that the open makes within its own: the pass over the
// stored nodes within its walk of them, and the reads of the index
// partitions beside its steps. Made before the open, handed to it through
// its seams, then to the check, which makes what the open could not.
class OpenRecordCount {
 public:
  OpenRecordCount();
  OpenRecordCount(const OpenRecordCount&) = delete;
  OpenRecordCount& operator=(const OpenRecordCount&) = delete;
  OpenEntriesPass* pass() { return &pass_; }
  bool done() const { return pass_.done; }
  text::ExpectedIndexCounter& counter() { return counter_; }
  // The open's read of the index partitions (without digests).
  std::function<void(StorageBackend&)> held_reads();
  // The counts, once the open read them.
  const HeldIndexCounts* held() const { return held_read_ ? &held_ : nullptr; }

 private:
  text::ExpectedIndexCounter counter_;
  OpenEntriesPass pass_;
  HeldIndexCounts held_;
  bool held_read_ = false;
};

// The first error (a backend read, a rebuild, a refused write) ends the
// check; unreadable state records are rebuilt, never an error. `counted`:
// the open's pass, taken when it covered every stored node.
ZolvaStatus ensure_derived_indexes(const EmbeddedDb& db, OpenRecordCount* counted = nullptr);

}  // namespace zv
