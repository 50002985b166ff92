/*
 * Keeps the queue of sealed journal files and a running total of their sizes. Rotation appends a
 * file at the back; maintenance deletes from the front and stops at the first file that some
 * keyspace still needs. The total changes together with the queue and is clamped at both ends
 * instead of wrapping.
 */
#include "morva/src/journal/manager.h"

#include "platform/log.h"

namespace morva {
namespace {

constexpr const char* kJournalManagerLog = "morva::journal::manager";

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sub_saturating(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

}  // namespace

JournalManager::~JournalManager() {
  ZV_LOG(zv::log::Level::kTrace, kJournalManagerLog, "Dropping journal manager");
}

void JournalManager::enqueue(SealedJournal journal) {
  disk_space_ = add_saturating(disk_space_, journal.size);
  sealed_.push_back(std::move(journal));
}

void JournalManager::clear() {
  sealed_.clear();
  disk_space_ = 0;
}

MorvaStatus JournalManager::maintenance() {
  ZV_LOG(zv::log::Level::kDebug, kJournalManagerLog, "Running journal maintenance");
  while (!sealed_.empty()) {
    // This reference points into the queue, so its size must be read before pop_front() destroys
    // the entry.
    const SealedJournal& oldest = sealed_.front();
    for (const JournalWatermark& w : oldest.watermarks) {
      if (!persisted_through(*w.keyspace, w.seqno)) {
        ZV_LOG(zv::log::Level::kTrace, kJournalManagerLog,
               "Keyspace " + w.keyspace->name() + " not flushed enough to evict journal");
        // A journal that is still needed is a normal outcome, so the status is ok and newer
        // journals are not looked at.
        return {};
      }
    }
    ZV_LOG(zv::log::Level::kTrace, kJournalManagerLog, "Removing fully flushed journal at " + oldest.path);
    // The file goes before its entry does. If the delete fails, the entry and its size stay, and a
    // later run tries again.
    if (auto st = fs_->remove_file(oldest.path); !st.ok()) {
      ZV_ERROR(kJournalManagerLog, "Failed to clean up stale journal file at " + oldest.path + ": " +
                               st.error().to_string());
      return zv::make_unexpected(std::move(st).error());
    }
    disk_space_ = sub_saturating(disk_space_, oldest.size);
    sealed_.pop_front();
  }
  return {};
}

MorvaStatus rotate_journal(JournalWriter& writer, JournalManager& manager,
                           std::vector<JournalWatermark> watermarks) {
  // When the writer fails to rotate, this returns early and nothing is listed.
  ZV_ASSIGN_OR_RETURN(RotatedJournal sealed, writer.rotate());
  manager.enqueue(SealedJournal{std::move(sealed.path), std::move(watermarks), sealed.size});
  return {};
}

}  // namespace morva
