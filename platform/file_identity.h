// What tells one version of a file from another without reading it: the file
// itself (device, inode), its size and its modification time. A file replaced
// by a rename, or written in place, no longer matches what it was before.
// Plain values; thread-safe (one system call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zv {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// None when the path names no regular file that can be examined.
std::optional<FileIdentity> file_identity(const std::string& path);

}  // namespace zv
