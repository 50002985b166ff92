/*
 * Forwards the file-layer interface to the operating system and builds a few helpers on top of it.
 * The forwarding classes hold no state beyond the open file and pass errors through unchanged. The
 * helpers do their I/O through the FileSystem or FsFile they are given, so an implementation that
 * injects failures sees each of their steps. create_unique_temp draws names from platform code
 * directly, but still creates the file through the interface.
 */
#include "platform/file_system.h"

#include "platform/file.h"
#include "platform/fs.h"

namespace zv {
namespace {

class OsFsFile final : public FsFile {
 public:
  explicit OsFsFile(File file) : file_(std::move(file)) {}
  IoResult<size_t> read_at(void* buf, size_t n, uint64_t offset) override {
    return file_.read_at(buf, n, offset);
  }
  IoStatus write_at(const void* buf, size_t n, uint64_t offset) override {
    return file_.write_all_at(buf, n, offset);
  }
  IoStatus set_len(uint64_t len) override { return file_.set_len(len); }
  IoStatus sync() override { return file_.sync_data(); }
  IoStatus sync_all() override { return file_.sync_all(); }
  IoResult<uint64_t> size() override { return file_.size(); }

 private:
  File file_;
};

class OsFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<FsFile>> open(const std::string& path, FsOpenMode mode) override {
    if (mode == FsOpenMode::kCreateNew) {
      ZV_ASSIGN_OR_RETURN(File f, File::create_new(path));
      return std::unique_ptr<FsFile>(std::make_unique<OsFsFile>(std::move(f)));
    }
    OpenOptions o;
    o.read = true;
    o.write = mode != FsOpenMode::kRead;
    // Creation is allowed for kReadWriteCreate and kCreateTruncate only, as kCreateNew has
    // returned above; kReadWriteCreate thus ends as read, write and create without truncate, which
    // keeps existing content.
    o.create = mode != FsOpenMode::kRead && mode != FsOpenMode::kReadWrite;
    o.truncate = mode == FsOpenMode::kCreateTruncate;
    ZV_ASSIGN_OR_RETURN(File f, File::open(path, o));
    return std::unique_ptr<FsFile>(std::make_unique<OsFsFile>(std::move(f)));
  }
  bool exists(const std::string& path) override { return fs::exists(path); }
  IoStatus rename(const std::string& from, const std::string& to) override {
    return fs::rename(from, to);
  }
  IoStatus remove_file(const std::string& path) override { return fs::remove_file(path); }
  IoStatus sync_dir(const std::string& path) override { return fs::sync_dir(path); }
  IoResult<std::vector<std::string>> list_dir(const std::string& path) override {
    return fs::list_dir(path);
  }
};

}  // namespace

FileSystem& FileSystem::os() {
  static OsFileSystem fs;  // stateless
  return fs;
}

IoStatus read_exact_at(FsFile& file, void* buf, size_t n, uint64_t offset) {
  ZV_ASSIGN_OR_RETURN(size_t got, file.read_at(buf, n, offset));
  if (got != n) return make_unexpected(IoError(IoErrorKind::kUnexpectedEof, kShortReadMessage));
  return {};
}

IoResult<std::string> read_whole_file(FileSystem& fs, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(auto file, fs.open(path, FsOpenMode::kRead));
  ZV_ASSIGN_OR_RETURN(const uint64_t size, file->size());
  std::string out(static_cast<size_t>(size), '\0');
  // The size may be out of date by now: a file that shrank gives a shorter string, and bytes
  // appended since the size call are left out.
  ZV_ASSIGN_OR_RETURN(size_t got, file->read_at(out.data(), out.size(), 0));
  out.resize(got);
  return out;
}

IoStatus replace_file_durably(FileSystem& fs, const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  {
    ZV_ASSIGN_OR_RETURN(auto file, fs.open(tmp, FsOpenMode::kCreateTruncate));
    ZV_TRY(file->write_at(bytes.data(), bytes.size(), 0));
    // The bytes must reach the disk before the rename: in the other order, a power loss could
    // leave `path` naming an incomplete file.
    ZV_TRY(file->sync());
  }
  ZV_TRY(fs.rename(tmp, path));
  // An error here comes after the rename, so `path` already names the new content although the
  // caller sees a failure.
  return fs.sync_dir(dir_of(path));
}

IoResult<std::unique_ptr<FsFile>> create_unique_temp(FileSystem& fs, const std::string& dir,
                                                     const std::string& prefix, std::string* path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = fs::unique_temp_path(dir, prefix);
    auto f = fs.open(name, FsOpenMode::kCreateNew);
    if (f.ok()) {
      *path = std::move(name);
      return f;
    }
    // Only a taken name is worth another draw; other errors, such as a missing directory, are
    // returned at once.
    if (f.error().kind() != IoErrorKind::kAlreadyExists) return f;
  }
  return make_unexpected(IoError(IoErrorKind::kAlreadyExists, "could not create a unique temporary file"));
}

std::string dir_of(const std::string& path) {
  std::string dir = fs::parent(path);
  return dir.empty() ? "." : dir;
}

}  // namespace zv
