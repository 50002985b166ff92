/*
 * Collects a watermark for each keyspace that still has memtable data, then passes the list to
 * rotate_journal, which moves the writer on to the next file.
 */
#include "morva/src/journal_seal.h"

#include <vector>

#include "morva/src/lock.h"
#include "morva/src/worker.h"
#include "platform/log.h"

namespace morva {
MorvaStatus seal_active_journal(const WorkerContext& ctx, JournalWriter& writer,
                                JournalManager& manager) {
  std::vector<JournalWatermark> watermarks;
  {
    // This inner scope releases the map lock before rotate_journal runs.
    auto map_guard = write_unpoisoned(ctx.keyspaces->lock);
    for (const auto& [name, keyspace] : ctx.keyspaces->map) {
      if (auto seqno = keyspace.tree().index().get_highest_memtable_seqno()) {
        watermarks.push_back(JournalWatermark{keyspace.inner(), *seqno});
      }
    }
  }
  ZV_LOG(zv::log::Level::kDebug, kWorkerLogTarget, "Sealing active journal at " + writer.path());
  ZV_TRY(rotate_journal(writer, manager, std::move(watermarks)));
  // The rotation changed the writer in place, so path() now names the new file.
  ZV_LOG(zv::log::Level::kDebug, kWorkerLogTarget, "Rotating active journal to " + writer.path());
  return {};
}

}  // namespace morva
