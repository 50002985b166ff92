/*
 * Finds where a log file's usable frames end and saves the bytes past that point before they are
 * cut off. find_valid_end scans the file for the end offset, which quarantine_corrupt_tail takes
 * to copy the rest into a free backup name. Nothing here shortens the log, so the copy has to be
 * made while the tail is still in place. is_zero_filled stands apart and tells a file of nothing
 * but zeros from one with content.
 */
#include "src/wal/wal_repair.h"

#include <algorithm>
#include <string_view>

#include "platform/log.h"
#include "src/wal/wal_frame_scanner.h"

namespace zv::wal {
namespace {

constexpr const char* kWalRepairLog = "zolva::wal";
constexpr const char* kQuarantinedEvent = "Quarantined corrupt WAL tail before truncation";
constexpr const char* kQuarantineFailedEvent =
    "Failed to quarantine corrupt WAL tail; truncating anyway";
constexpr const char* kCorruptSuffix = ".corrupt";
constexpr int kMaxQuarantineNumber = 999;
constexpr size_t kScanWindow = 1 << 16;
constexpr size_t kCopyChunk = 1 << 20;

// Copies bytes [from, to) to the start of the backup: with from 104 and to 107, three bytes land
// at offsets 0 to 2.
IoStatus copy_tail(FileSystem& fs, const std::string& path, uint64_t from, uint64_t to,
                   const std::string& backup) {
  ZV_ASSIGN_OR_RETURN(auto src, fs.open(path, FsOpenMode::kRead));
  ZV_ASSIGN_OR_RETURN(auto dst, fs.open(backup, FsOpenMode::kCreateTruncate));
  std::string chunk;
  for (uint64_t pos = from; pos < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, to - pos));
    chunk.resize(n);
    ZV_TRY(read_exact_at(*src, chunk.data(), n, pos));
    ZV_TRY(dst->write_at(chunk.data(), n, pos - from));
    pos += n;
  }
  // The tail must survive the truncation that follows.
  ZV_TRY(dst->sync());
  // Syncing the file alone may not keep its new directory entry through a crash.
  return fs.sync_dir(dir_of(backup));
}

}  // namespace

IoResult<ValidEnd> find_valid_end(FileSystem& fs, const std::string& path,
                                  uint64_t file_size, size_t trailer,
                                  PayloadValidator validator) {
  ZV_ASSIGN_OR_RETURN(auto file, fs.open(path, FsOpenMode::kRead));
  FrameScanner scanner(file.get(), kScanWindow, trailer, validator, path);
  std::string payload;
  for (;;) {
    // Payloads are discarded; only the scanner's totals matter. A read error is returned, since
    // taking it for the end would cut good records.
    ZV_ASSIGN_OR_RETURN(const bool got, scanner.next(file_size, &payload));
    if (!got) break;
  }
  // The count is of slots, so a damaged middle frame with an intact length still counts: three
  // frames give 3.
  return ValidEnd{scanner.counted_end(), scanner.slots(), scanner.record_end()};
}

std::string quarantine_path(FileSystem& fs, const std::string& path) {
  const std::string plain = path + kCorruptSuffix;
  if (!fs.exists(plain)) return plain;
  for (int i = 1; i <= kMaxQuarantineNumber; ++i) {
    std::string numbered = plain + "." + std::to_string(i);
    if (!fs.exists(numbered)) return numbered;
  }
  // With every name taken, the plain one is reused and copy_tail overwrites its contents.
  return plain;
}

IoResult<bool> is_zero_filled(FsFile& file, uint64_t size) {
  // The header first: a file that has one is answered by one small read.
  constexpr size_t kChunk = 65'536;
  std::string buf(kChunk, '\0');
  for (uint64_t at = 0; at < size;) {
    const uint64_t want = at == 0 ? kHeaderSize : kChunk;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want, size - at));
    ZV_TRY(read_exact_at(file, buf.data(), n, at));
    if (std::string_view(buf.data(), n).find_first_not_of('\0') != std::string_view::npos) return false;
    at += n;
  }
  return true;
}

// Returns an empty string both when there is no tail and when the copy failed; only the failure
// logs a warning.
std::string quarantine_corrupt_tail(FileSystem& fs, const std::string& path,
                                    uint64_t valid_end, uint64_t file_size) {
  if (valid_end >= file_size) return {};
  const std::string backup = quarantine_path(fs, path);
  IoStatus st = copy_tail(fs, path, valid_end, file_size, backup);
  if (!st.ok()) {
    ZV_WARN(kWalRepairLog, kQuarantineFailedEvent, {"error", st.error().message()},
            {"backup", backup});
    return {};
  }
  ZV_WARN(kWalRepairLog, kQuarantinedEvent, {"backup", backup},
          {"bytes", std::to_string(file_size - valid_end)});
  return backup;
}

}  // namespace zv::wal
