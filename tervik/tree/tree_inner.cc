#include "tervik/tree/tree_inner.h"

#include "platform/log.h"

namespace tervik {

TreeShared::TreeShared(TreeConfig cfg, Version version, VersionFs& version_fs)
    : versions(std::move(version)), config(std::move(cfg)), fs(version_fs) {}

TreeInner::TreeInner(TreeConfig cfg, Version version, uint64_t tree_id, uint64_t table_id_start,
                     VersionFs& version_fs)
    : shared(std::make_shared<TreeShared>(std::move(cfg), std::move(version), version_fs)),
      table_id_counter(table_id_start),
      id(tree_id) {}

TreeInner::~TreeInner() {
  ZV_LOG(zv::log::Level::kDebug, kTreeInnerTarget, "Dropping TreeInner");
  // Read views may outlive the tree. The next open of its folder owns the
  // files from then on and may compact them away and remove them, or sweep
  // them as orphans, while a view still reads them: each table a view can
  // reach, and each blob file, keeps a handle of its own. Those dropped
  // before now pinned theirs when they were dropped; those of the kept
  // versions pin theirs here.
  // A poisoned list is left as it is: a destructor must not panic.
  if (!version_history.is_poisoned()) {
    auto read = version_history.read();
    for (size_t i = 0; i < versions.size(); ++i) {
      const Version& v = versions.at(i).version;
      for (const Table& t : v.tables()) t.pin_file();
      for (const auto& [id, blob] : v.blob_files()) blob->pin_file();
    }
  }
  ZV_LOG(zv::log::Level::kTrace, kTreeInnerTarget, "Sending stop signal to compactors");
  stop_signal->store(true, std::memory_order_release);
}

uint64_t next_tree_id() {
  // Process-wide by definition: tree ids qualify table ids in caches that
  // every tree of the process shares.
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tervik
