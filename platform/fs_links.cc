/*
 * Wraps the POSIX link calls, returning errno as an IoError. The entry tests use lstat so that a
 * link is judged by itself, and report false when lstat fails.
 */
#include "platform/fs_links.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::fs {

bool is_dir_entry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink_entry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

IoResult<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    // readlink cuts silently and adds no NUL: a 255-byte target fits the first buffer, while one
    // of 256 fills it and is read again with 512.
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return make_unexpected(IoError::from_errno(errno));
    // A full buffer may mean a cut target: try again with room to spare.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

IoResult<std::string> canonical_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return make_unexpected(IoError::from_errno(errno));
  return std::string(resolved.get());
}

IoStatus create_symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return make_unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace zv::fs
