#include "src/index/index_persistence.h"

#include <algorithm>
#include <cstring>

#include "platform/fill_message.h"
#include "platform/file.h"
#include "platform/file_identity.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "src/index/index_file.h"

namespace zv {
namespace {

constexpr const char* kIndexPersistenceLog = "zolva::index::persist";
constexpr size_t kReportedViolations = 5;

std::span<const uint8_t> bytes_of(const MemoryMap& map) {
  return std::span<const uint8_t>(map.data(), map.size());
}

// A read-only mapping of a whole file, read ahead; none when the file is
// empty or cannot be mapped (the caller then reads it).
std::optional<MemoryMap> map_for_reading(const std::string& path) {
  auto file = File::open_read(path);
  if (!file.ok()) return std::nullopt;
  auto size = file->size();
  if (!size.ok() || *size == 0) return std::nullopt;
  auto map = MemoryMap::map_file(*file, false);
  if (!map.ok()) return std::nullopt;
  (void)map->advise(0, map->size(), MapAdvice::kSequential);
  (void)map->advise(0, map->size(), MapAdvice::kWillNeed);
  return std::move(*map);
}

void info(const char* message, log::Fields fields) {
  ZV_LOG(log::Level::kInfo, kIndexPersistenceLog, message, std::move(fields));
}

// Reads the whole written image back for the check before it replaces the
// old file.
IoStatus verify_written(FsFile& file, size_t size) {
  std::string back(size, '\0');
  ZV_TRY(read_exact_at(file, back.data(), back.size(), 0));
  ZV_TRY(deserialize_index(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(back.data()), back.size())));
  return {};
}

// Writes the temporary file with `fill`, syncs it and renames it over `path`,
// then syncs the directory. A failure before the rename removes the temporary
// file and leaves `path` as it was.
template <class Fill>
IoStatus replace_through_temp(FileSystem& fsys, const std::string& path, Fill&& fill) {
  const std::string tmp = temp_index_path(path);
  {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<FsFile> file, fsys.open(tmp, FsOpenMode::kCreateTruncate));
    IoStatus written = fill(*file);
    if (written.ok()) written = file->sync_all();
    if (!written.ok()) {
      file.reset();
      (void)fsys.remove_file(tmp);
      return written;
    }
  }
  if (IoStatus renamed = fsys.rename(tmp, path); !renamed.ok()) {
    (void)fsys.remove_file(tmp);
    return renamed;
  }
  return fsys.sync_dir(dir_of(path));
}

}  // namespace

std::string temp_index_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A leading dot starts a name, not an extension.
  const size_t stem_end = (dot == std::string::npos || dot <= name_at) ? path.size() : dot;
  std::string out(path, 0, stem_end);
  out.push_back('.');
  out.append(kIndexTempExtension);
  return out;
}

void report_integrity_violations(const std::vector<std::string>& violations) {
  if (violations.empty()) return;
  ZV_WARN(kIndexPersistenceLog, kIntegrityViolations,
          {"violation_count", std::to_string(violations.size())});
  for (size_t i = 0; i < violations.size() && i < kReportedViolations; ++i)
    ZV_WARN(kIndexPersistenceLog, kIntegrityViolation, {"violation", violations[i]});
}

std::optional<uint64_t> stored_index_node_count(const std::string& path) {
  auto file = File::open_read(path);
  if (!file.ok()) return std::nullopt;
  auto size = file->size();
  if (!size.ok()) return std::nullopt;
  uint8_t head[kIndexHeadBytes];
  const size_t got = static_cast<size_t>(std::min<uint64_t>(*size, sizeof(head)));
  if (!file->read_exact_at(head, got, 0).ok()) return std::nullopt;
  auto count = index_file_node_count(std::span<const uint8_t>(head, got));
  if (!count.ok()) return std::nullopt;
  return *count;
}

std::unique_ptr<HnswIndex> load_vector_index(const std::string& path, bool use_mmap,
                                             FileSystem& fsys) {
  if (!fsys.exists(path)) return nullptr;
  // Taken before the bytes are read: a file replaced meanwhile no longer
  // matches it, and is then written again rather than taken as current.
  const std::optional<FileIdentity> identity = file_identity(path);
  if (use_mmap) {
    auto file = File::open_read_write(path);
    if (!file.ok()) return nullptr;
    auto size = file->size();
    if (!size.ok() || *size < kMinMappedIndexBytes) {
      const std::string msg = fill(kLoadTooSmall, {std::to_string(size.ok() ? *size : 0)});
      ZV_WARN(kIndexPersistenceLog, msg, {"path", path});
      return nullptr;
    }
    auto map = MemoryMap::map_file(*file, true);
    if (!map.ok()) {
      ZV_WARN(kIndexPersistenceLog, kLoadMmapFailed, {"path", path}, {"error", map.error().message()});
      return nullptr;
    }
    auto shared = std::make_shared<MemoryMap>(std::move(*map));
    std::vector<std::string> violations;
    auto index =
        deserialize_index(bytes_of(*shared), IndexBacking::mapped(path, shared), &violations);
    if (!index.ok()) {
      ZV_WARN(kIndexPersistenceLog, kLoadCorrupt, {"path", path}, {"error", index.error().message()});
      return nullptr;
    }
    (*index)->mark_file(path, identity, (*index)->change_count());
    info(kLoadedMapped, {{"path", path}, {"nodes", std::to_string((*index)->len())}});
    report_integrity_violations(violations);
    return std::move(*index);
  }
  // The operating system's files are read through a mapping of their own,
  // let go once the index holds its copy: the bytes come from the page
  // cache without first being copied into fresh, zeroed memory.
  std::optional<MemoryMap> map;
  if (&fsys == &FileSystem::os()) map = map_for_reading(path);
  IoResult<std::string> bytes{std::string()};
  if (!map) bytes = read_whole_file(fsys, path);
  if (!bytes.ok()) return nullptr;
  std::vector<std::string> violations;
  // The mapped pages the reader has passed go as it goes: the whole file
  // would otherwise stay resident beside the index's copy until the end
  // (most of the open's peak memory at scale). A page read again is mapped
  // again from the page cache.
  size_t released = 0;
  auto release_read = [&](size_t up_to) {
    const size_t end = up_to / MemoryMap::page_size() * MemoryMap::page_size();
    if (end <= released) return;
    (void)map->advise(released, end - released, MapAdvice::kDontNeed);
    released = end;
  };
  auto index = deserialize_index(
      map ? bytes_of(*map)
          : std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()),
                                     bytes->size()),
      IndexBacking::in_memory(), &violations,
      map ? std::function<void(size_t)>(release_read) : std::function<void(size_t)>());
  map.reset();
  if (!index.ok()) {
    ZV_WARN(kIndexPersistenceLog, kLoadCorrupt, {"path", path}, {"error", index.error().message()});
    return nullptr;
  }
  (*index)->mark_file(path, identity, (*index)->change_count());
  info(kLoadedCopied, {{"path", path}, {"nodes", std::to_string((*index)->len())}});
  report_integrity_violations(violations);
  return std::move(*index);
}

IoStatus persist_index(const HnswIndex& index, const std::string& path, FileSystem& fsys) {
  // Read before the write: a change made meanwhile may be missing from the
  // file, and leaves the mark behind.
  const uint64_t changes = index.change_count();
  ZV_TRY(replace_through_temp(fsys, path, [&](FsFile& file) { return stream_index(index, file); }));
  index.mark_file(path, file_identity(path), changes);
  info(kPersisted, {{"path", path}, {"nodes", std::to_string(index.len())}});
  return {};
}

IoResult<std::shared_ptr<MemoryMap>> replace_and_map(const std::string& image,
                                                     const std::string& path, bool verify,
                                                     FileSystem& fsys) {
  ZV_TRY(replace_through_temp(fsys, path, [&](FsFile& file) -> IoStatus {
    ZV_TRY(file.write_at(image.data(), image.size(), 0));
    if (verify) return verify_written(file, image.size());
    return {};
  }));
  ZV_ASSIGN_OR_RETURN(File file, File::open_read_write(path));
  ZV_ASSIGN_OR_RETURN(MemoryMap map, MemoryMap::map_file(file, true));
  return std::make_shared<MemoryMap>(std::move(map));
}

IoResult<std::unique_ptr<HnswIndex>> persist_and_remap_index(const HnswIndex& index,
                                                             const std::string& path,
                                                             FileSystem& fsys) {
  ZV_ASSIGN_OR_RETURN(std::string image, serialize_index(index));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<MemoryMap> map,
                      replace_and_map(image, path, false, fsys));
  auto loaded = deserialize_index(bytes_of(*map), IndexBacking::mapped(path, map));
  if (!loaded.ok())
    return make_unexpected(IoError(IoErrorKind::kInvalidData, loaded.error().message()));
  (*loaded)->mark_file(path, file_identity(path), (*loaded)->change_count());
  return std::move(*loaded);
}

}  // namespace zv
