// KvService, the narrow slice of the storage engine that version history
// writes through: reads, puts and atomic batches, with writes refused on a
// read-only database. Implementations must be safe to call from many threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/batch_op.h"
#include "src/record/packed_batch.h"

namespace zv {

// The field and reason of the refusal of a write on a read-only database.
inline constexpr std::string_view kReadOnlyField = "read_only";
inline constexpr std::string_view kReadOnlyReason =
    "StorageEngine is read-only; write operation rejected";

class KvService {
 public:
  virtual ~KvService() = default;
  // Puts one pair, replacing a stored value; refused when read-only.
  virtual ZolvaStatus kv_put(Partition p, std::string_view key, std::string_view value) = 0;
  // Applies the batch atomically, in list order; refused when read-only.
  virtual ZolvaStatus kv_write_batch(std::vector<BatchOp> ops) = 0;
  // The same for a packed batch, which the call only reads. By default
  // converted to BatchOps for kv_write_batch; a store that can take the
  // entries as views does so without a copy per entry.
  virtual ZolvaStatus kv_write_packed(const PackedBatch& batch);
  // Every pair whose key starts with `prefix`, ascending by unsigned bytes.
  // Runs on a read-only database too.
  virtual ZolvaResult<std::vector<KvPair>> scan_prefix(Partition p, std::string_view prefix) = 0;
  // The keys of scan_prefix alone, same order: for callers that only count or
  // delete, so a store can skip copying the values. By default the values
  // are read and dropped.
  virtual ZolvaResult<std::vector<std::string>> scan_prefix_keys(Partition p,
                                                                 std::string_view prefix);
};

}  // namespace zv
