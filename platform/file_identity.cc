/*
 * Fills the identity of a regular file from a single stat call.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace zv {

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link is judged by its target.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  // For example, 2 s and 5 ns give 2000000005.
  id.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return id;
}

}  // namespace zv
