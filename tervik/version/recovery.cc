/*
 * Turns a tree folder back into a Version and removes leftovers only once that has worked.
 * recover_version asks choose_version which version file to follow, indexes the tables it lists by
 * id, matches that index against the tables folder, recovers the blob files and then builds the
 * Version. Files that are not listed are only collected along the way; they are deleted at the
 * very end, and only when the checksum in "current" matches the version file. Because of that
 * order, an error in any earlier step returns with those files still in place.
 */
#include "tervik/version/recovery.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/fs.h"
#include "platform/fs_links.h"
#include "platform/log.h"
#include "tervik/blob/recover_blob_files.h"
#include "tervik/core/file_id.h"
#include "tervik/core/utf8.h"
#include "tervik/version/version_file.h"

namespace tervik {

namespace {

using LogLevel = zv::log::Level;

// What the version file says about one table: checksum and global_seqno go to Table::recover, and
// the level picks the pinning policies.
struct ExpectedTable {
  Checksum checksum;
  size_t level = 0;
  uint64_t global_seqno = 0;
};

// The error met on `path`, carrying it: the open's failure says which file
// of the tree is damaged. Kind and payload unchanged.
TervikError naming(TervikError e, const std::string& path) { return std::move(e).in_file(path); }

TervikError logged_unrecoverable(const std::string& message) {
  return TervikError::logged_unrecoverable(kVersionRecoveryTarget, message);
}

// Refuses a version whose shape no writer produces: another level count
// than the tree's, or a table or blob file listed twice. Such a version
// would open the wrong files and delete the right ones as orphans.
TervikStatus check_version_shape(const VersionFileContents& contents, uint64_t version_id) {
  const std::string which = "version #" + std::to_string(version_id);
  // The level_count section is optional; when present it must agree with the levels decoded, so
  // seven levels under a stored count of 8 are refused.
  if (contents.levels.size() != kVersionLevelCount ||
      (contents.level_count && *contents.level_count != contents.levels.size())) {
    return zv::make_unexpected(logged_unrecoverable(
        which + " lists " + std::to_string(contents.levels.size()) + " levels, expected " +
        std::to_string(kVersionLevelCount) + " - maybe the file is corrupted?"));
  }
  // One set covers all levels, so a table in level 0 and again in level 2 is caught. Later code
  // relies on this: an index keyed by id would silently fold the two into one entry.
  std::unordered_set<uint64_t> seen;
  for (const PersistedLevel& level : contents.levels) {
    for (const PersistedRun& run : level) {
      for (const PersistedTable& t : run) {
        if (!seen.insert(t.id).second) {
          return zv::make_unexpected(logged_unrecoverable(
              which + " lists table " + std::to_string(t.id) + " twice - maybe the file is corrupted?"));
        }
      }
    }
  }
  // Tables and blob files are numbered apart here: table 4 and blob file 4 may both be listed.
  seen.clear();
  for (const PersistedBlobFile& b : contents.blob_files) {
    if (!seen.insert(b.id).second) {
      return zv::make_unexpected(logged_unrecoverable(
          which + " lists blob file " + std::to_string(b.id) + " twice - maybe the file is corrupted?"));
    }
  }
  return {};
}

// Spaces out the progress log: 20 tables give 1, 21 to 100 give 10, 101 give 100. It is never
// zero, which the modulo in recover_version needs.
uint64_t progress_interval(size_t expected) {
  if (expected <= 20) return 1;
  if (expected <= 100) return 10;
  return 100;
}

std::string id_list(const std::unordered_map<uint64_t, ExpectedTable>& index) {
  std::string out = "[";
  bool first = true;
  for (const auto& kv : index) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(kv.first);
  }
  return out + "]";
}

// Stops at the first file that cannot be removed and returns that error, leaving the rest of the
// list on disk.
TervikStatus delete_orphans(const std::vector<std::string>& paths, const char* what) {
  for (const std::string& path : paths) {
    ZV_LOG(LogLevel::kDebug, kVersionRecoveryTarget, std::string(what) + path);
    ZV_TRY(zv::fs::remove_file(path));
  }
  return {};
}

// Collects candidates for the fallback, newest first. A folder that cannot be listed counts as
// having none. Only the prefix followed by decimal digits qualifies, so v12 does and v13.tmp does
// not.
std::vector<uint64_t> version_ids_in(const std::string& folder) {
  std::vector<uint64_t> ids;
  auto names = zv::fs::list_dir(folder);
  if (!names.ok()) return ids;
  for (const std::string& name : *names) {
    if (!name.starts_with(kVersionFilePrefix) || name.size() == kVersionFilePrefix.size()) continue;
    const std::string_view digits = std::string_view(name).substr(kVersionFilePrefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so stoull cannot
    // throw for range.
    if (digits.size() > 19) continue;
    ids.push_back(std::stoull(std::string(digits)));
  }
  std::sort(ids.rbegin(), ids.rend());
  return ids;
}

// The version "current" names. When "current" itself is lost (missing,
// shorter than its id, or zero-filled) the newest version file that reads
// and has the tree's shape stands in, with no checksum to vouch for it, so
// every file is kept; with none of them the open fails naming "current". A
// readable "current" is followed as it is: its version's own errors stand.
struct ChosenVersion {
  CurrentPointer current;
  VersionFileContents contents;
};

// Splits into two paths: a usable pointer is followed and any error of its version returned, while
// a lost one only sets the reason and falls through to the search below.
TervikResult<ChosenVersion> choose_version(const std::string& folder) {
  const std::string current_path = zv::fs::join(folder, std::string(kCurrentFileName));
  std::string why;
  auto current = read_current(folder);
  if (!current.ok()) {
    if (zv::fs::exists(current_path)) {
      why = "unreadable (" + current.error().to_string() + ")";
    } else {
      why = "missing";
    }
  } else {
    auto bytes = zv::fs::read_file(current_path);
    // The pointer parsed, yet one of nothing but zero bytes counts as lost. If this second read
    // fails, the file is not taken for zeroed and the parsed pointer stands.
    const bool zeroed =
        bytes.ok() && std::all_of(bytes->begin(), bytes->end(), [](char c) { return c == 0; });
    if (!zeroed) {
      const uint64_t id = current->version_id;
      const std::string path = zv::fs::join(folder, version_file_name(id));
      auto contents = read_version_file(path, id);
      if (!contents.ok()) return zv::make_unexpected(naming(std::move(contents).error(), path));
      if (auto shape = check_version_shape(*contents, id); !shape.ok())
        return zv::make_unexpected(naming(std::move(shape).error(), path));
      return ChosenVersion{*current, std::move(contents).value()};
    }
    why = "zero-filled";
  }
  for (uint64_t id : version_ids_in(folder)) {
    auto contents = read_version_file(zv::fs::join(folder, version_file_name(id)), id);
    // Bad candidates are passed over rather than reported: with an unreadable v6 beside a good v5,
    // v5 is used.
    if (!contents.ok() || !check_version_shape(*contents, id).ok()) continue;
    ZV_ERROR(kVersionRecoveryTarget, "version pointer " + current_path + " is " + why +
                                         "; recovering the newest intact version #" +
                                         std::to_string(id) + " and keeping every file");
    // Its checksum stays unset, which makes recover_version treat the version as unverified and
    // skip all deletion.
    CurrentPointer stand_in;
    stand_in.version_id = id;
    return ChosenVersion{stand_in, std::move(contents).value()};
  }
  return zv::make_unexpected(naming(logged_unrecoverable("version pointer " + current_path + " is " +
                                                         why + " and no version file of the tree reads"),
                                    current_path));
}

}  // namespace

TervikResult<Version> recover_version(const std::string& folder, uint64_t tree_id,
                                      const TreeConfig& config) {
  ZV_ASSIGN_OR_RETURN(ChosenVersion chosen, choose_version(folder));
  // Refers into `chosen`, which must therefore live to the end of the function; only its contents
  // are moved out below.
  const CurrentPointer& current = chosen.current;
  const uint64_t version_id = current.version_id;
  const std::string version_path = zv::fs::join(folder, version_file_name(version_id));
  ZV_LOG(LogLevel::kInfo, kVersionRecoveryTarget, "Recovering current manifest at " + version_path);
  VersionFileContents contents = std::move(chosen.contents);

  // Deleting what the version does not name is safe only if the version is
  // the one "current" vouches for: a damaged id in it would turn a live table
  // into an "orphan". A mismatch still opens (the checksum part of "current"
  // may be what is damaged), but keeps every file.
  auto actual_sum = checksum_of_file(version_path);
  if (!actual_sum.ok()) return zv::make_unexpected(naming(std::move(actual_sum).error(), version_path));
  const Checksum actual = *actual_sum;
  const bool verified = current.checksum && *current.checksum == actual;
  if (!verified) {
    ZV_ERROR(kVersionRecoveryTarget,
             "version #" + std::to_string(version_id) + " has checksum " + actual.debug_string() +
                 ", current expects " +
                 (current.checksum ? current.checksum->debug_string() : std::string("none")) +
                 "; keeping every file of " + folder);
  }

  // check_version_shape has ruled out repeated ids, so the size of the index is the number of
  // tables listed.
  std::unordered_map<uint64_t, ExpectedTable> index;
  for (size_t l = 0; l < contents.levels.size(); ++l) {
    for (const PersistedRun& run : contents.levels[l]) {
      for (const PersistedTable& t : run) index[t.id] = {t.checksum, l, t.global_seqno};
    }
  }
  const size_t expected = index.size();
  ZV_LOG(LogLevel::kDebug, kVersionRecoveryTarget,
         "Recovering " + std::to_string(expected) + " tables from " + folder);
  const uint64_t interval = progress_interval(expected);

  const std::string tables_folder = zv::fs::join(folder, std::string(kTablesFolderName));
  if (!zv::fs::exists(tables_folder)) {
    ZV_TRY(zv::fs::create_dir_all(tables_folder));
    // The new folder's entry must survive a power loss like the files in it.
    ZV_TRY(zv::fs::sync_dir(folder));
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, zv::fs::list_dir(tables_folder));

  std::vector<Table> opened;
  opened.reserve(expected);
  std::unordered_set<uint64_t> opened_ids;
  std::vector<std::string> orphans;
  for (size_t pos = 0; pos < names.size(); ++pos) {
    const std::string& name = names[pos];
    // These names must be passed over before parsing, which would reject them and fail the open.
    if (name == kSkippedDsStoreName || name.starts_with(kSkippedAppleDoublePrefix)) continue;
    if (validate_utf8(name)) {
      return zv::make_unexpected(logged_unrecoverable("invalid table file name " + name));
    }
    const std::string path = zv::fs::join(tables_folder, name);
    if (zv::fs::is_dir(path)) return zv::make_unexpected(logged_unrecoverable(kLogTableFolderIsDir));
    uint64_t id = 0;
    if (auto err = parse_file_id(name, &id)) {
      return zv::make_unexpected(logged_unrecoverable("invalid table file name " + name + ": " + *err));
    }
    auto it = index.find(id);
    if (it == index.end()) {
      // Only noted here; at this point a later table may still fail to open.
      orphans.push_back(path);
      continue;
    }
    // Guards against two file names that parse to the same id. Counting both would hide a loss:
    // with 3 and 7 listed, 7 gone and 3 present twice, two opened tables would equal two expected.
    if (!opened_ids.insert(id).second) {
      return zv::make_unexpected(
          logged_unrecoverable("table " + std::to_string(id) + " exists twice, again as " + path));
    }
    const ExpectedTable& e = it->second;
    auto table = Table::recover(path, e.checksum, e.global_seqno, tree_id, config.cache,
                                config.descriptor_table,
                                config.filter_block_pinning_policy.get(e.level),
                                config.index_block_pinning_policy.get(e.level));
    if (!table.ok()) return zv::make_unexpected(naming(std::move(table).error(), path));
    opened.push_back(std::move(table).value());
    if (pos % interval == 0) {
      ZV_LOG(LogLevel::kDebug, kVersionRecoveryTarget,
             "Recovered " + std::to_string(pos) + "/" + std::to_string(expected) + " tables");
    }
  }
  // The opened ids are distinct and all come from the index, so a lower count means exactly that
  // some listed table had no file.
  if (opened.size() < expected) {
    // Named by the lowest id of a table the version lists that is not there.
    uint64_t lost = UINT64_MAX;
    for (const auto& [id, e] : index)
      if (!opened_ids.count(id)) lost = std::min(lost, id);
    return zv::make_unexpected(naming(logged_unrecoverable(kLogRecoveredLessTables + id_list(index)),
                                      zv::fs::join(tables_folder, std::to_string(lost))));
  }
  ZV_LOG(LogLevel::kDebug, kVersionRecoveryTarget,
         "Successfully recovered " + std::to_string(opened.size()) + " tables");

  std::vector<std::pair<uint64_t, Checksum>> blob_list;
  blob_list.reserve(contents.blob_files.size());
  for (const PersistedBlobFile& b : contents.blob_files) blob_list.emplace_back(b.id, b.checksum);
  ZV_ASSIGN_OR_RETURN(vlog::RecoveredBlobFiles blobs,
                      vlog::recover_blob_files(zv::fs::join(folder, std::string(vlog::kBlobsFolderName)),
                                               blob_list, tree_id, config.descriptor_table));

  ZV_ASSIGN_OR_RETURN(Version version,
                      Version::from_recovery(version_id, contents.tree_type, contents.levels, opened,
                                             blobs.blob_files, std::move(contents.gc_stats)));
  if (!verified) return version;
  // Everything opened and the checksum matched, so unlisted files can go. A failed removal fails
  // the whole open, although the version was built.
  ZV_TRY(cleanup_orphaned_versions(folder, version_id));
  ZV_TRY(delete_orphans(orphans, "Deleting orphaned table "));
  ZV_TRY(delete_orphans(blobs.orphans, "Deleting orphaned blob file "));
  return version;
}

// Digit-named version files count by themselves, so a folder that lost its "current" is still
// reported as a tree.
bool holds_tree(const std::string& folder) {
  return zv::fs::exists(zv::fs::join(folder, std::string(kCurrentFileName))) ||
         !version_ids_in(folder).empty();
}

// Broader than version_ids_in: any non-folder name with the prefix goes, such as vfoo or an
// interrupted v13.tmp. The caller must pass the id of the version in use, since that is the only
// such file spared.
TervikStatus cleanup_orphaned_versions(const std::string& folder, uint64_t current_id) {
  const std::string live = version_file_name(current_id);
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, zv::fs::list_dir(folder));
  for (const std::string& name : names) {
    if (name.empty() || !name.starts_with(kVersionFilePrefix) || name == live) continue;
    const std::string path = zv::fs::join(folder, name);
    // Links of any kind go like files: only a folder itself stays.
    if (zv::fs::is_dir_entry(path)) continue;
    ZV_LOG(LogLevel::kTrace, kVersionRecoveryTarget, "Cleanup orphaned version " + name);
    ZV_TRY(zv::fs::remove_file(path));
  }
  return {};
}

}  // namespace tervik
