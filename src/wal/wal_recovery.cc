#include "src/wal/wal_recovery.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/fs.h"
#include "platform/log.h"
#include "src/wal/wal_reader.h"
#include "src/wal/wal_repair.h"
#include "src/wal/wal_shard_files.h"

namespace zv::wal {
namespace {

constexpr const char* kWalRecoveryLog = "zolva::wal_sharded";
constexpr const char* kTooSmall = "WAL file is truncated or too small for header";
constexpr const char* kOrderEvent =
    "WAL shard counts are out of round-robin order; replaying every record in position order";
constexpr size_t kReadBuffer = 65'536;
constexpr const char* kLostMissing = "missing";
constexpr const char* kLostEmpty = "empty";
constexpr const char* kLostZeroed = "zero-filled";
constexpr const char* kUncertainEvent =
    "WAL shard damaged where its record count cannot be told; replaying its records after "
    "the damage whatever the checkpoint";

// A shard as the database folder names it: the log lives in the folder's
// data folder, so the last two components.
std::string shard_display(const std::string& path) {
  return fs::join(fs::file_name(fs::parent(path)), fs::file_name(path));
}

ZolvaError shard_open_error(uint64_t index, const std::string& path, const std::string& detail) {
  return ZolvaError::wal("Failed to open WAL shard " + std::to_string(index) + " (" +
                         shard_display(path) + ") during recovery: " + detail);
}

// One shard file as recovery finds it: its reader, or why it holds nothing.
struct ShardOpen {
  std::optional<WalReader> reader;
  uint64_t size = 0;           // the file's size: nothing writes it while recovery reads
  const char* lost = nullptr;  // "missing", "empty", "zero-filled"; null when readable
};

ZolvaResult<ShardOpen> open_shard(FileSystem& fs, const std::string& path, uint64_t index,
                                  PayloadValidator validator) {
  ShardOpen out;
  if (!fs.exists(path)) {
    out.lost = kLostMissing;
    return out;
  }
  auto file = fs.open(path, FsOpenMode::kRead);
  if (!file.ok()) return make_unexpected(shard_open_error(index, path, file.error().message()));
  auto size = (*file)->size();
  if (!size.ok()) return make_unexpected(shard_open_error(index, path, size.error().message()));
  // A crash between creating a file and writing its header leaves 0 bytes.
  if (*size == 0) {
    out.lost = kLostEmpty;
    return out;
  }
  auto zeroed = is_zero_filled(**file, *size);
  if (!zeroed.ok()) return make_unexpected(shard_open_error(index, path, zeroed.error().message()));
  if (*zeroed) {
    out.lost = kLostZeroed;
    return out;
  }
  if (*size < kHeaderSize) return make_unexpected(shard_open_error(index, path, kTooSmall));
  std::string header(kHeaderSize, '\0');
  auto read = read_exact_at(**file, header.data(), kHeaderSize, 0);
  if (!read.ok()) return make_unexpected(shard_open_error(index, path, read.error().message()));
  auto h = WalHeader::validate(header);
  if (!h.ok()) return make_unexpected(shard_open_error(index, path, h.error().message()));
  out.reader.emplace(std::move(file).value(), trailer_size(h->format_version), kReadBuffer,
                     validator, path);
  out.size = *size;
  return out;
}

// A shard that holds nothing although the other shards' records show it
// held positions at or past the checkpoint: acknowledged records whose only
// copy is gone. The positions the other shards prove written are counted
// (the shard's own last ones may lie beyond them).
ZolvaStatus check_lost_shards(const std::vector<uint64_t>& counts,
                              const std::vector<const char*>& lost, uint64_t checkpoint_seq,
                              const std::function<std::string(uint64_t)>& path_of) {
  const uint64_t n = counts.size();
  uint64_t written = 0;  // one past the highest position a shard holds
  for (uint64_t i = 0; i < n; ++i)
    if (counts[i] > 0) written = std::max(written, i + (counts[i] - 1) * n + 1);
  for (uint64_t i = 0; i < n; ++i) {
    if (lost[i] == nullptr) continue;
    uint64_t unreplayable = 0;
    for (uint64_t pos = i; pos < written; pos += n)
      if (pos >= checkpoint_seq) ++unreplayable;
    if (unreplayable == 0) continue;
    return make_unexpected(ZolvaError::wal(
        "WAL shard " + std::to_string(i) + " (" + shard_display(path_of(i)) + ") is " + lost[i] +
        ": " + std::to_string(unreplayable) +
        " acknowledged records after the checkpoint cannot be replayed; restore the file or "
        "accept their loss by removing the log"));
  }
  return {};
}

// Serial synced appends leave a shard at least as many records as any later
// shard holds (the call in flight writes its parts in increasing shard
// order). A readable shard short of that lost its last records: their
// positions at or past the checkpoint are acknowledged records gone.
ZolvaStatus check_short_shards(const std::vector<uint64_t>& counts,
                               const std::vector<const char*>& lost, uint64_t checkpoint_seq,
                               const std::function<std::string(uint64_t)>& path_of) {
  const uint64_t n = counts.size();
  uint64_t later = 0;  // the most records a shard after the current one holds
  std::optional<ZolvaError> first;  // the lowest shard's error
  for (uint64_t t = n; t-- > 0;) {
    if (lost[t] == nullptr && counts[t] < later) {
      uint64_t unreplayable = 0;
      for (uint64_t j = counts[t]; j < later; ++j)
        if (t + j * n >= checkpoint_seq) ++unreplayable;
      if (unreplayable > 0) {
        first = ZolvaError::wal(
            "WAL shard " + std::to_string(t) + " (" + shard_display(path_of(t)) + ") holds " +
            std::to_string(counts[t]) + " records where a later shard holds " +
            std::to_string(later) + ": " + std::to_string(unreplayable) +
            " acknowledged records after the checkpoint cannot be replayed; restore the file "
            "or accept their loss by removing the log");
      }
    }
    later = std::max(later, counts[t]);
  }
  if (first) return make_unexpected(std::move(*first));
  return {};
}

}  // namespace

ZolvaResult<std::vector<RecoveredPayload>> recover_payloads(const std::string& wal_path,
                                                            uint64_t configured_shards,
                                                            uint64_t checkpoint_seq,
                                                            const RecoveryOptions& options) {
  FileSystem& fs = options.fs ? *options.fs : FileSystem::os();
  const uint64_t raw = effective_shard_count(fs, wal_path, configured_shards);
  if (raw > kMaxShardCount) return make_unexpected(too_many_shards(raw));
  const uint64_t n = std::max<uint64_t>(raw, 1);
  const uint64_t q = checkpoint_seq / n;
  const uint64_t r = checkpoint_seq % n;
  std::vector<RecoveredPayload> out;
  std::vector<uint64_t> counts(n, 0);
  std::string payload;
  std::vector<const char*> lost(n, nullptr);
  for (uint64_t i = 0; i < n; ++i) {
    const std::string path = shard_path(raw, wal_path, i);
    ZV_ASSIGN_OR_RETURN(ShardOpen shard, open_shard(fs, path, i, options.validator));
    lost[i] = shard.lost;
    std::optional<WalReader>& reader = shard.reader;
    if (!reader) continue;
    const uint64_t skip = q + (i < r ? 1 : 0);
    bool reported = false;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(bool got, reader->next_within(shard.size, &payload));
      if (!got) break;
      const uint64_t j = reader->slot();
      counts[i] = j + 1;
      // Past damage of unknown extent the slots are a guess: skipping by the
      // checkpoint could drop a record it does not cover, while replaying
      // one it covers again is harmless (each sets or deletes a whole node).
      const bool uncertain = reader->uncertain_from().has_value();
      if (uncertain && !reported && checkpoint_seq > 0) {
        ZV_ERROR(kWalRecoveryLog, kUncertainEvent, {"shard", std::to_string(i)},
                 {"offset", std::to_string(*reader->uncertain_from())});
        reported = true;
      }
      if ((j < skip && !uncertain) || payload == kFillerPayload) continue;
      RecoveredPayload& p = out.emplace_back();
      p.seq = i + j * n;
      p.shard = i;
      p.at = reader->payload_offset();
      p.size = payload.size();
      p.payload = options.heads_only ? payload.substr(0, kPayloadHeadBytes) : payload;
    }
    if (options.scanned) options.scanned->push_back({path, i, shard.size, reader->valid_end()});
  }
  auto path_of = [&](uint64_t i) { return shard_path(raw, wal_path, i); };
  ZV_TRY(check_lost_shards(counts, lost, checkpoint_seq, path_of));
  if (options.serial_synced_appends) ZV_TRY(check_short_shards(counts, lost, checkpoint_seq, path_of));
  if (n > 1) {
    if (auto msg = check_round_robin_counts(counts)) ZV_WARN(kWalRecoveryLog, kOrderEvent, {"detail", *msg});
  }
  std::stable_sort(out.begin(), out.end(), [](const RecoveredPayload& a, const RecoveredPayload& b) {
    return a.seq < b.seq;
  });
  return out;
}

}  // namespace zv::wal
