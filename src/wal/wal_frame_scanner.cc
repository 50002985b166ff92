/*
 * Steps through a log file frame by frame, returning valid payloads and choosing how to get past
 * damage. Each pass of next probes the frame at pos_; a damaged one is stepped over by its own
 * length if that leads to a valid frame or the file's end, and otherwise resync searches for the
 * next one. The slot count and the end offsets move along with pos_, so a caller can tell which
 * append a record came from and where counted content stops.
 */
#include "src/wal/wal_frame_scanner.h"

#include <algorithm>
#include <cstdio>

#include "platform/log.h"

namespace zv::wal {
namespace {

constexpr const char* kWalFrameScannerLog = "zolva::wal";
constexpr const char* kScanEvent =
    "Corrupt record detected in WAL. Entering Scan-Forward mode to locate next valid "
    "transaction...";
constexpr const char* kRecoveredEvent =
    "Scan-forward bypassed corrupt bytes and recovered next transaction.";
constexpr const char* kSkippedEvent =
    "Damaged WAL record skipped; the next record starts where its length says";
constexpr const char* kTornEvent = "Torn WAL record at the end of the file";

std::string hex_prefix(std::string_view payload) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < std::min<size_t>(payload.size(), 16); ++i) {
    // The cast matters: a negative char would widen to int and print as ffffffxx, cut short by the
    // 4-byte buffer.
    std::snprintf(b, sizeof(b), "%02x", static_cast<uint8_t>(payload[i]));
    out += b;
  }
  return out;
}

}  // namespace

// `trailer` must match the file's format version (0 or 64), since every frame end is computed from
// it.
FrameScanner::FrameScanner(FsFile* file, size_t window, size_t trailer,
                           PayloadValidator validator, std::string label)
    : in_(file, window), trailer_(trailer), validator_(validator), label_(std::move(label)) {}

// Reports pos_ as the damaged offset, so it has to run before the scanner moves on.
void FrameScanner::warn_damaged(const FrameProbe& probe, uint64_t file_size,
                                const std::string& payload) {
  if (probe.state == FrameState::kBadLength) {
    ZV_WARN(kWalFrameScannerLog,
            "WAL: Bounds check failed for record at pos " + std::to_string(pos_) +
                ": len=" + std::to_string(probe.length) + ", file_len=" +
                std::to_string(file_size),
            {"path", label_});
    return;
  }
  char crcs[64];
  std::snprintf(crcs, sizeof(crcs), "(stored=0x%x)", probe.stored_crc);
  // The payload check runs only after a matching CRC. A damaged frame with a good CRC was thus
  // refused by that check, while one with a bad CRC was never tried, hence "unknown".
  ZV_WARN(kWalFrameScannerLog,
          "WAL record at current_pos=" + std::to_string(pos_) + " is invalid. len=" +
              std::to_string(probe.length) + ", is_crc_valid=" +
              (probe.crc_ok ? "true " : "false ") + crcs +
              ", is_deser_ok=" + (probe.crc_ok ? "false" : "unknown") +
              ", payload_prefix=" + hex_prefix(payload),
          {"path", label_});
}

IoResult<bool> FrameScanner::next(uint64_t file_size, std::string* payload) {
  for (;;) {
    if (pos_ >= file_size) return false;
    ZV_ASSIGN_OR_RETURN(FrameProbe probe,
                        probe_frame(in_, pos_, file_size, trailer_, validator_, payload));
    switch (probe.state) {
      case FrameState::kValid:
        last_payload_at_ = pos_ + 4;  // after the frame's length
        pos_ = probe.end;
        ++slots_;
        // Damage stepped over by length advances counted_end_ alone, so record_end_ can lag behind
        // it.
        counted_end_ = record_end_ = pos_;
        return true;
      case FrameState::kShort:
        return false;
      case FrameState::kTorn:
        ZV_WARN(kWalFrameScannerLog, kTornEvent, {"path", label_}, {"offset", std::to_string(pos_)},
                {"len", std::to_string(probe.length)},
                {"file_len", std::to_string(file_size)});
        return false;
      case FrameState::kDamaged: {
        warn_damaged(probe, file_size, *payload);
        // No frame follows to confirm the length, but ending exactly at the file's end is taken as
        // proof enough. The slot counts, though no record is returned.
        if (probe.end == file_size) {
          ++slots_;
          pos_ = counted_end_ = probe.end;
          return false;
        }
        // Goes into scratch_ as a look ahead only; the next pass probes the same offset again to
        // fill *payload.
        ZV_ASSIGN_OR_RETURN(FrameProbe after, probe_frame(in_, probe.end, file_size, trailer_,
                                                          validator_, &scratch_));
        if (after.state == FrameState::kValid) {
          ZV_WARN(kWalFrameScannerLog, kSkippedEvent, {"path", label_}, {"offset", std::to_string(pos_)},
                  {"next_offset", std::to_string(probe.end)});
          ++slots_;
          pos_ = counted_end_ = probe.end;
          continue;
        }
        // Leaves the switch, not the loop, and so reaches the search below.
        break;
      }
      case FrameState::kBadLength:
        warn_damaged(probe, file_size, *payload);
        break;
    }
    // The frame's own length cannot be trusted: search byte by byte.
    ZV_ASSIGN_OR_RETURN(std::optional<uint64_t> found, resync(file_size));
    if (!found) return false;
    // Keeps the first such offset only, and must read pos_ before it jumps.
    if (!uncertain_from_) uncertain_from_ = pos_;
    // One slot however many frames were lost: if three were destroyed, later slots come out two
    // too low.
    ++slots_;
    pos_ = *found;
  }
}

IoResult<std::optional<uint64_t>> FrameScanner::resync(uint64_t file_size) {
  ZV_WARN(kWalFrameScannerLog, kScanEvent, {"path", label_}, {"offset", std::to_string(pos_)});
  // Starts one byte on, as pos_ itself has failed, and stops where the smallest frame no longer
  // fits: 73 bytes with a 64-byte trailer.
  for (uint64_t c = pos_ + 1; c + trailer_ + kFrameOverhead + 1 <= file_size; ++c) {
    ZV_ASSIGN_OR_RETURN(FrameProbe probe,
                        probe_frame(in_, c, file_size, trailer_, validator_, &scratch_));
    if (probe.state != FrameState::kValid) continue;
    ZV_WARN(kWalFrameScannerLog, kRecoveredEvent, {"corrupt_bytes_skipped", std::to_string(c - pos_)},
            {"recovered_offset", std::to_string(c)});
    return std::optional<uint64_t>(c);
  }
  return std::optional<uint64_t>();
}

}  // namespace zv::wal
