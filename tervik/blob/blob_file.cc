#include "tervik/blob/blob_file.h"

#include "platform/fs.h"
#include "platform/log.h"

namespace tervik {

BlobFile::~BlobFile() {
  if (!is_deleted()) return;
  const std::string id = std::to_string(parts_.id);
  ZV_LOG(zv::log::Level::kTrace, kBlobLogTarget,
         "Cleanup deleted blob file " + id + " at " + parts_.path);
  // Past a close of its tree the next open may have removed the file and
  // given its name to a new one: that one is not ours to remove.
  const std::shared_ptr<const zv::File> pinned = this->pinned();
  if (pinned && zv::fs::exists(parts_.path) && !zv::fs::names_file(parts_.path, *pinned)) {
    ZV_LOG(zv::log::Level::kDebug, kBlobLogTarget,
           "Not removing " + parts_.path + " of deleted blob file " + id + ": it names a newer file");
  } else if (auto st = zv::fs::remove_file(parts_.path); !st.ok()) {
    ZV_WARN(kBlobLogTarget, "Failed to cleanup deleted blob file " + id + " at " + parts_.path +
                                ": " + st.error().to_string());
  }
  if (parts_.descriptor_cache) {
    parts_.descriptor_cache->remove(parts_.tree_id, parts_.id, FileKind::kBlob);
  }
}

void BlobFile::pin_file() const {
  std::lock_guard<std::mutex> guard(pin_mu_);
  if (pinned_set_.load(std::memory_order_relaxed)) return;
  auto file = keepable_handle(parts_.handle, parts_.descriptor_cache.get(), parts_.tree_id, parts_.id,
                              FileKind::kBlob, parts_.path);
  if (!file.ok()) {
    ZV_WARN(kBlobLogTarget, "Failed to keep a handle of blob file at " + parts_.path + ": " + file.error().to_string());
    return;
  }
  pinned_ = std::move(file).value();
  pinned_set_.store(true, std::memory_order_release);
}

}  // namespace tervik
