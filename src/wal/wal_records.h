// The log over WalRecord values: the payload check that makes a frame count
// as valid (it decodes as a WalRecord), record-level appends on ShardedWal,
// the sharded log's settings from the configuration, and recovery with the
// transaction filter, returning the records the storage engine replays.
// Stateless functions; the ShardedWal calls are as thread-safe as ShardedWal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/wal_record.h"
#include "src/runtime/config.h"
#include "src/wal/wal_repair.h"
#include "src/wal/sharded_wal.h"
#include "src/wal/wal_recovery.h"

namespace zv::wal {

// True when the payload decodes as a WalRecord.
bool wal_record_payload_valid(std::string_view payload);

// The database's settings: sync mode, ZIVIROR_WAL_BUFFER_SIZE (65,536 when
// unset), ZIVIROR_FLUSH_THRESHOLD, and the WalRecord payload check.
ShardedWalOptions sharded_wal_options(const Config& config);

ZolvaStatus append_record(ShardedWal& wal, const WalRecord& record);
// The Insert of `node` stamped with `last_accessed`, encoded from the node in
// place rather than from a stamped copy of it.
// `while_syncing`, when given, runs beside the record's sync (see
// ShardedWal::append). `encoded_fields`, when given, are the node's fields as
// encode_field_map wrote them, copied rather than encoded again.
ZolvaStatus append_insert(ShardedWal& wal, const EngineNode& node, uint64_t last_accessed,
                          const std::function<void()>& while_syncing = nullptr,
                          std::optional<std::string_view> encoded_fields = std::nullopt);
// One Insert, Delete, ... per element, at consecutive positions; all or none.
ZolvaStatus append_records(ShardedWal& wal, std::span<const WalRecord> records);
// The same for one Insert per node, encoded from the nodes in place (no
// record holding a copy of each node).
ZolvaStatus append_inserts(ShardedWal& wal, std::span<const EngineNode> nodes);

struct SequencedRecord {
  uint64_t seq = 0;
  WalRecord record;
};

// The records to replay after `checkpoint_seq`, in acknowledgement order,
// with transactions that were aborted or never committed left out.
// `serial_synced_appends` as in RecoveryOptions.
ZolvaResult<std::vector<SequencedRecord>> recover(const std::string& wal_path,
                                                  uint64_t configured_shards,
                                                  uint64_t checkpoint_seq,
                                                  FileSystem* fs = nullptr,
                                                  bool serial_synced_appends = false);

// A record to replay still encoded, with the id its replay changes (none
// for records that change no node): a replay decodes the records a few at
// a time, so the log's tail is never held decoded all at once.
struct EncodedRecord {
  uint64_t seq = 0;
  std::string payload;  // empty when read with heads_only: see `at`
  std::optional<NodeId> id;
  uint64_t shard = 0;  // where the payload lies: its shard, offset and length
  uint64_t at = 0;
  uint64_t size = 0;
};
// The records recover() gives, encoded. Each payload decodes (the read
// checks it).
ZolvaResult<std::vector<EncodedRecord>> recover_encoded(const std::string& wal_path,
                                                        uint64_t configured_shards,
                                                        uint64_t checkpoint_seq,
                                                        FileSystem* fs = nullptr,
                                                        bool serial_synced_appends = false,
                                                        std::vector<ScannedFile>* scanned = nullptr,
                                                        bool heads_only = false);
// The record of a payload recovery returned (which decodes).
WalRecord decode_recovered(std::string_view payload);

}  // namespace zv::wal
