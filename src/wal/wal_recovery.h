// Recovery read of a (sharded) log at database open, before the log is opened
// for appending: every record of every shard file that exists, in position
// order (the order in which the appends were acknowledged), skipping the
// positions below the stored checkpoint. Runs on the opening thread; reads
// only, repairs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/foundation/error.h"
#include "platform/file_system.h"
#include "src/wal/wal_format.h"
#include "src/wal/wal_repair.h"

namespace zv::wal {

struct RecoveredPayload {
  uint64_t seq = 0;  // global position
  std::string payload;
  // Where the payload lies: its shard's index, its offset in that file and
  // its length.
  uint64_t shard = 0;
  uint64_t at = 0;
  uint64_t size = 0;
};

// Bytes at the start of a payload that hold its kind and the id it leads
// with (a 5-byte kind and a 19-byte id at most).
inline constexpr size_t kPayloadHeadBytes = 24;

struct RecoveryOptions {
  PayloadValidator validator = nullptr;
  FileSystem* fs = nullptr;  // null: the operating system's files
  // The writer appended one call at a time, each synced before it returned
  // (a database's log). Then a crash leaves every position written up to the
  // call in flight, whose parts reach the shards in increasing shard order:
  // a shard holding fewer records than a later shard lost records it had.
  bool serial_synced_appends = false;
  // When given, receives the size and valid end of each shard file read to
  // its end (for WalWriter::open on the unchanged file).
  std::vector<ScannedFile>* scanned = nullptr;
  // Keep of each payload only its first kPayloadHeadBytes: a caller that
  // reads each payload again from its place when it applies it holds the
  // log's places, not its bytes.
  bool heads_only = false;
};

// The payloads at positions >= checkpoint_seq, fillers left out, sorted by
// position. The shard count is the one the files imply, else the configured
// one (0 is fine: a log that exists is replayed whatever the setting). A
// missing, 0-byte or zero-filled shard holds nothing: the read fails (Wal,
// naming the shard's file and the count) when the other shards show it held
// positions at or past the checkpoint; with serial_synced_appends, so does
// a readable shard holding fewer records than a later shard. A shard whose
// header is short or
// invalid fails with "Failed to open WAL shard {i} ({file}) during recovery:
// {...}".
ZolvaResult<std::vector<RecoveredPayload>> recover_payloads(const std::string& wal_path,
                                                            uint64_t configured_shards,
                                                            uint64_t checkpoint_seq,
                                                            const RecoveryOptions& options = {});

}  // namespace zv::wal
