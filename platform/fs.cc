/*
 * Wraps POSIX calls on paths, turning a failing errno into an IoError, and adds compound
 * operations on top. Directory chains are checked whole before the first folder is made, then
 * created from the top down. Atomic writes run through TempFile: an exclusive create beside the
 * target, the write, then persist(), which syncs, closes, renames and syncs the directory. The
 * done_ flag tells whether a TempFile still has a file to remove, so a failure on the way is
 * cleaned up by the destructor.
 */
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/random.h"

namespace zv::fs {

namespace {
IoStatus errno_status() { return make_unexpected(IoError::from_errno(errno)); }
}  // namespace

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool names_file(const std::string& path, const File& file) {
  struct stat at_path;
  struct stat open;
  if (::stat(path.c_str(), &at_path) != 0 || ::fstat(file.fd(), &open) != 0) return false;
  // An inode number is unique only within one device, so both must match; stat follows links, so a
  // link to the open file counts as naming it.
  return at_path.st_dev == open.st_dev && at_path.st_ino == open.st_ino;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

IoStatus create_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return errno_status();
  return {};
}

IoStatus check_dir_creatable(const std::string& path, size_t inner_reserve) {
  if (path.empty()) return {};
  // +1 for the separator before the inner name, +1 for the terminating NUL.
  const size_t reserve = inner_reserve == 0 ? 0 : inner_reserve + 1;
  // With a 10-byte path and an inner_reserve of 20, the sum is 10 + 21 + 1 = 32 bytes.
  if (path.size() + reserve + 1 > PATH_MAX) return make_unexpected(IoError::from_errno(ENAMETOOLONG));
  // The missing components, deepest first, up to the nearest existing
  // ancestor (the current directory for a relative path missing whole).
  std::vector<std::string> missing;
  std::string at = path;
  bool root_reached = false;
  // For "a/b/c" where only "a" exists, this collects "c", then "b", and stops with `at` = "a"; for
  // a bare missing "x" the parent is empty, and the current directory stands in as the ancestor.
  while (!exists(at)) {
    missing.push_back(file_name(at));
    std::string up = parent(at);
    if (up.empty() || up == at) {
      root_reached = true;
      break;
    }
    at.swap(up);
  }
  if (missing.empty()) return {};
  const std::string ancestor = root_reached ? std::string(".") : at;
  if (!is_dir(ancestor)) return make_unexpected(IoError::from_errno(ENOTDIR));
  long name_max = ::pathconf(ancestor.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 on an error or when there is no fixed limit; NAME_MAX then serves.
  if (name_max <= 0) name_max = NAME_MAX;
  for (const std::string& name : missing) {
    if (name.size() > static_cast<size_t>(name_max)) {
      return make_unexpected(IoError::from_errno(ENAMETOOLONG));
    }
  }
  return {};
}

namespace {

IoStatus make_dir_chain(const std::string& path) {
  if (path.empty() || is_dir(path)) return {};
  std::string p = parent(path);
  // Parents come first, as mkdir makes one level. With "a/b/" the recursion makes "a/b"; the mkdir
  // below then reports EEXIST, which counts as success because the folder is there.
  if (!p.empty() && p != path) ZV_TRY(make_dir_chain(p));
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int e = errno;
    // Another creator may have won the race; a file of that name is a failure.
    if (e == EEXIST && is_dir(path)) return {};
    return make_unexpected(IoError::from_errno(e));
  }
  return {};
}

}  // namespace

IoStatus create_dir_all(const std::string& path) {
  if (path.empty() || is_dir(path)) return {};
  ZV_TRY(check_dir_creatable(path, 0));
  return make_dir_chain(path);
}

IoStatus remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errno_status();
  return {};
}

IoStatus remove_dir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return errno_status();
  return {};
}

IoStatus remove_dir_all(const std::string& path) {
  struct stat st;
  // lstat, not stat: a link to a directory is unlinked itself and its target's content is left
  // alone.
  if (::lstat(path.c_str(), &st) != 0) return errno_status();
  if (!S_ISDIR(st.st_mode)) return remove_file(path);
  ZV_ASSIGN_OR_RETURN(auto names, list_dir(path));
  // rmdir needs an empty directory, so the entries go first; the first failure stops the walk,
  // with earlier entries already gone.
  for (const auto& n : names) ZV_TRY(remove_dir_all(join(path, n)));
  return remove_dir(path);
}

IoStatus rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_status();
  return {};
}

IoStatus sync_dir(const std::string& path) {
  // parent() of a bare name is empty, which means the current directory here.
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_status();
  int r = ::fsync(fd);
  // Kept before close, which may change errno.
  int e = errno;
  ::close(fd);
  if (r != 0) return make_unexpected(IoError::from_errno(e));
  return {};
}

IoResult<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return make_unexpected(IoError::from_errno(errno));
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error; only errno, cleared first, tells them
  // apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return make_unexpected(IoError::from_errno(e));
  std::sort(out.begin(), out.end());
  return out;
}

IoResult<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return make_unexpected(IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

IoResult<uint64_t> allocated_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return make_unexpected(IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
}

IoResult<std::string> read_file(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(File f, File::open_read(path));
  ZV_ASSIGN_OR_RETURN(uint64_t n, f.size());
  std::string out(n, '\0');
  ZV_ASSIGN_OR_RETURN(size_t got, f.read_at(out.data(), n, 0));
  out.resize(got);
  return out;
}

IoStatus write_file(const std::string& path, std::string_view bytes) {
  ZV_ASSIGN_OR_RETURN(File f, File::create(path));
  return f.write_all(bytes);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parent(const std::string& path) {
  auto pos = path.find_last_of('/');
  // Results by case: "a" gives "", "/a" gives "/", "a/b" gives "a", and "a/b/" gives "a/b".
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string file_name(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return path;
  return join(buf, path);
}

std::string unique_temp_path(const std::string& dir, const std::string& prefix) {
  char name[32];
  std::snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(os_random_u64()));
  return join(dir, prefix + name + ".tmp");
}

IoResult<TempFile> TempFile::create_in(const std::string& dir,
                                       const std::string& prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = unique_temp_path(dir, prefix);
    auto f = File::create_new(path);
    if (f.ok()) return TempFile(std::move(f).value(), path);
    if (f.error().kind() != IoErrorKind::kAlreadyExists)
      return make_unexpected(std::move(f).error());
  }
  return make_unexpected(IoError(IoErrorKind::kAlreadyExists,
                                 "could not create a unique temporary file"));
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file this object still owns is removed first, or it would be left behind once path_ is
    // overwritten.
    if (!done_ && !path_.empty()) ::unlink(path_.c_str());
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    done_ = other.done_;
    other.done_ = true;
  }
  return *this;
}

TempFile::~TempFile() {
  if (!done_ && !path_.empty()) {
    (void)file_.close();
    ::unlink(path_.c_str());
  }
}

IoStatus TempFile::persist(const std::string& target) {
  ZV_TRY(file_.sync_all());
  ZV_TRY(file_.close());
  ZV_TRY(rename(path_, target));
  // From here the temporary name is gone, so the destructor must not unlink it, even if the
  // directory sync fails. When an earlier step fails, the flag stays false and the file is
  // removed.
  done_ = true;
  return sync_dir(parent(target));
}

IoStatus write_file_atomic(const std::string& path, std::string_view bytes) {
  // Built by append: g++ 12 at -O3 warns falsely on "." + std::string&&.
  std::string prefix(".");
  prefix.append(file_name(path)).append(".");
  // For "dir/data" the name is "dir/.data." followed by 16 hex digits and ".tmp"; staying in the
  // target's directory keeps the rename within one file system, which rename requires.
  ZV_ASSIGN_OR_RETURN(TempFile tmp, TempFile::create_in(parent(path), prefix));
  ZV_TRY(tmp.file().write_all(bytes));
  return tmp.persist(path);
}

}  // namespace zv::fs
