/*
 * Turns a log path and a shard count into file names, and works back from the names on disk to the
 * count. The naming and detecting halves share one split of the log name and one infix, so a name
 * built by the first is parsed by the second. The effective count weighs the file names against
 * the count file, and the check for frames then walks the paths which that count gives. No state
 * is kept between calls, so each answer reflects the disk as it was read.
 */
#include "src/wal/wal_shard_files.h"

#include <algorithm>
#include <charconv>

#include "platform/fs.h"
#include "src/wal/wal_format.h"

namespace zv::wal {
namespace {

constexpr const char* kShardInfix = ".shard";

struct NameParts {
  std::string stem;
  std::string ext_part;  // "." + extension, or empty when there is none
};

// Splits at the last dot: "a.b.wal" gives "a.b" and ".wal". A name whose only dot is its first
// character stays whole, and ".." needs its own test because its last dot is at index 1.
NameParts split_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// An unsigned decimal number with at most one leading '+', nothing else.
std::optional<uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  // from_chars accepts no sign for an unsigned type, so "-3" and "++3" fail. It stops at the first
  // non-digit, hence the check of `end` that refuses "12x"; a number too big for 64 bits sets
  // `ec`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string shard_path(uint64_t n, const std::string& wal_path, uint64_t index) {
  if (n < 2) return wal_path;
  NameParts parts = split_name(fs::file_name(wal_path));
  return fs::join(fs::parent(wal_path),
                  parts.stem + kShardInfix + std::to_string(index) + parts.ext_part);
}

std::optional<uint64_t> detect_shard_count(FileSystem& fs, const std::string& wal_path) {
  if (fs.exists(wal_path)) return 1;
  auto names = fs.list_dir(dir_of(wal_path));
  if (!names.ok()) return std::nullopt;
  NameParts parts = split_name(fs::file_name(wal_path));
  const std::string prefix = parts.stem + kShardInfix;
  std::optional<uint64_t> largest;
  for (const std::string& name : *names) {
    // Leaves at least one character for the number and keeps the length computed below from
    // wrapping. For "zolva.wal" the fixed parts take 11 + 4 characters, so "zolva.shard0.wal" with
    // 16 is the shortest name to pass.
    if (name.size() <= prefix.size() + parts.ext_part.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - parts.ext_part.size(), parts.ext_part.size(),
                     parts.ext_part) != 0)
      continue;
    auto number = parse_count(std::string_view(name).substr(
        prefix.size(), name.size() - prefix.size() - parts.ext_part.size()));
    // The largest 64-bit value is left out because adding one to it below would wrap to 0.
    if (number && *number < UINT64_MAX) largest = std::max(largest.value_or(0), *number);
  }
  if (!largest) return std::nullopt;
  // Gaps count as shards: files numbered 0 and 3 give 4.
  return *largest + 1;
}

std::optional<uint64_t> read_shard_count(FileSystem& fs, const std::string& wal_path) {
  auto text = read_whole_file(fs, wal_path + kShardCountSuffix);
  if (!text.ok()) return std::nullopt;
  std::string_view v = *text;
  const char* ws = " \t\r\n\f\v";
  const size_t first = v.find_first_not_of(ws);
  if (first == std::string_view::npos) return std::nullopt;
  v = v.substr(first, v.find_last_not_of(ws) - first + 1);
  return parse_count(v);
}

ZolvaStatus write_shard_count(FileSystem& fs, const std::string& wal_path, uint64_t count) {
  ZV_TRY(replace_file_durably(fs, wal_path + kShardCountSuffix, std::to_string(count)));
  return {};
}

std::optional<std::string> check_round_robin_counts(const std::vector<uint64_t>& counts) {
  if (counts.empty()) return std::nullopt;
  const uint64_t m = *std::max_element(counts.begin(), counts.end());
  // Records dealt in turn leave every shard with m or m - 1 of them: 8 over 3 shards is 3, 3, 2.
  // Counts of 3, 1, 2 fail here at shard 1. The test adds one to the count rather than subtracting
  // from m.
  if (m > 1) {
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] + 1 < m) {
        return "WAL shard " + std::to_string(i) + " is truncated: " + std::to_string(counts[i]) +
               " durable records, but round-robin requires at least " + std::to_string(m - 1) +
               "; aborting recovery instead of silently dropping data";
      }
    }
  }
  // Counts of 2, 3, 2 pass the spread test, but shard 1 cannot be ahead of shard 0, which is dealt
  // to first.
  for (size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] > counts[i - 1]) {
      return "WAL shard " + std::to_string(i) + " has " + std::to_string(counts[i]) +
             " records, more than the " + std::to_string(counts[i - 1]) + " in shard " +
             std::to_string(i - 1) +
             "; round-robin order broken (truncated tail); aborting recovery instead of "
             "silently dropping data";
    }
  }
  return std::nullopt;
}

uint64_t effective_shard_count(FileSystem& fs, const std::string& wal_path, uint64_t configured) {
  // Returning here keeps a count file beside an existing W from raising the count above 1.
  if (fs.exists(wal_path)) return 1;
  const std::optional<uint64_t> found = detect_shard_count(fs, wal_path);
  const std::optional<uint64_t> stored = read_shard_count(fs, wal_path);
  // The count file is written before the shards are created, so when it
  // names more shards than are found the missing ones belong to the log.
  if (found && stored) return std::max(*found, *stored);
  if (found) return *found;
  if (stored) return *stored;
  return configured;
}

ZolvaError too_many_shards(uint64_t count) {
  return ZolvaError::wal("WAL shard count " + std::to_string(count) +
                         " exceeds the supported maximum of " + std::to_string(kMaxShardCount));
}

bool holds_no_frames(FileSystem& fs, const std::string& wal_path, uint64_t configured) {
  const uint64_t n = effective_shard_count(fs, wal_path, configured);
  for (uint64_t i = 0; i < n; ++i) {
    const std::string path = shard_path(n, wal_path, i);
    if (!fs.exists(path)) continue;
    auto file = fs.open(path, FsOpenMode::kRead);
    // A file that cannot be opened or measured counts as holding frames, so an error never passes
    // for an empty log; only an absent file is skipped.
    if (!file.ok()) return false;
    auto size = (*file)->size();
    if (!size.ok() || *size > kHeaderSize) return false;
  }
  return true;
}

}  // namespace zv::wal
