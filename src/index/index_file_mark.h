// What an index knows of its file: which file (path and identity) held the
// index exactly as it stood at which count of its changes, once it was read
// from that file or written to it. A write of an index that the mark shows
// current would produce what the file already holds, so it can be skipped;
// any change of the index, or of the file, ends that. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_identity.h"

namespace zv {

class IndexFileMark {
 public:
  // The file at `path`, whose identity was `id` (taken before it was read,
  // or after it was written), holds the index as it stood at `changes`. No
  // identity leaves no mark.
  void set(const std::string& path, std::optional<FileIdentity> id, uint64_t changes) {
    std::scoped_lock lock(mu_);
    if (!id) {
      mark_.reset();
      return;
    }
    mark_ = Mark{path, *id, changes};
  }
  void clear() {
    std::scoped_lock lock(mu_);
    mark_.reset();
  }
  // Whether `path` still names the very file marked and the index has not
  // changed since (`changes` is its count now).
  bool current(const std::string& path, uint64_t changes) const {
    std::optional<Mark> m;
    {
      std::scoped_lock lock(mu_);
      m = mark_;
    }
    if (!m || m->path != path || m->changes != changes) return false;
    const std::optional<FileIdentity> now = file_identity(path);
    return now && *now == m->identity;
  }

 private:
  struct Mark {
    std::string path;
    FileIdentity identity;
    uint64_t changes = 0;
  };
  mutable std::mutex mu_;  // guards mark_
  std::optional<Mark> mark_;
};

}  // namespace zv
