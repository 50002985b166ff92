// Replay of the write-ahead log at open: the records after the stored
// checkpoint, in the order their appends were acknowledged and with
// uncommitted transactions left out, re-applied to the vector store's
// segment 0, the vector index and partition 0 before the log is opened for
// appending. Runs on the opening thread, before the engine is shared; the
// caller owns every part it passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "src/backends/storage_backend.h"
#include "src/foundation/error.h"
#include "src/index/vector_index_port.h"
#include "src/storage/vfile.h"
#include "src/wal/wal_records.h"

namespace zv {

struct ReplayFigures {
  // Records after the checkpoint (fillers are not records), applied or
  // found already held.
  uint64_t replayed = 0;
  // Of those, the records of ids whose last write store and partition 0
  // held already: not applied again (the node only entered the index).
  uint64_t already_held = 0;
  uint64_t duration_ms = 0;
  uint64_t checkpoint_seq = 0;
};

// The parts a replay writes to.
struct ReplayTarget {
  std::vector<VFile>& segments;
  VectorIndexPort& index;
  StorageBackend& backend;
};

// Reads the log at `wal_path` (any shard count it was written with) after
// `checkpoint_seq` and applies every record, but for the records of an id
// whose last write store and partition 0 already hold as its replay would
// leave them: those only bring the node into the index where it is missing
// (and count in `replayed` all the same). The first failure stops it and
// what was applied stays (the next open applies it again). `log_options`
// are the ones the log is opened with: their file layer, and whether every
// append is synced, which (the engine appending one call at a time) lets
// the read tell a shard cut short from the appends a crash interrupted.
ZolvaResult<ReplayFigures> replay_wal(const std::string& wal_path, uint64_t configured_shards,
                                      uint64_t checkpoint_seq, ReplayTarget target,
                                      const wal::ShardedWalOptions& log_options);

// The same in two steps, for a caller with work to settle between reading
// the log and changing anything: the records after the checkpoint, read
// (and the log's damage found) but not applied, then applied.
struct LogTail {
  std::vector<wal::EncodedRecord> records;
  uint64_t checkpoint_seq = 0;
  std::chrono::steady_clock::time_point started;
  // Each shard file as the read left it: where the records' payloads are
  // read again as they are applied, and what the log's writers open.
  std::vector<wal::ScannedFile> scanned;
  FileSystem* fs = nullptr;  // null: the operating system's files
};
ZolvaResult<LogTail> read_log_tail(const std::string& wal_path, uint64_t configured_shards,
                                   uint64_t checkpoint_seq, const wal::ShardedWalOptions& log_options);
ZolvaResult<ReplayFigures> apply_log_tail(LogTail tail, ReplayTarget target);

// One record applied (Insert, Update, Delete; the others change nothing).
ZolvaStatus apply_wal_record(const WalRecord& record, ReplayTarget target);

}  // namespace zv
