// The flush of every memtable on the caller's thread, which lets the
// journals go without waiting for the memtables to fill.
#include <vector>

#include "morva/src/db.h"
#include "morva/src/flush.h"
#include "morva/src/journal_seal.h"
#include "morva/src/lock.h"

namespace morva {

MorvaStatus Database::flush_memtables() const {
  if (state_->poisoned->load()) return zv::make_unexpected(MorvaError::poisoned());
  const WorkerContext& ctx = *state_->ctx;
  std::vector<Keyspace> keyspaces;
  {
    // Under the writer lock no write lands between sealing the memtables
    // and sealing the journal, so the sealed journal's watermarks cover
    // exactly what the sealed memtables hold.
    ZV_ASSIGN_OR_RETURN(Journal::Locked writer, ctx.journal->lock());
    {
      auto map_guard = read_unpoisoned(ctx.keyspaces->lock);
      for (const auto& [name, keyspace] : ctx.keyspaces->map) keyspaces.push_back(keyspace);
    }
    bool sealed = false;
    for (const Keyspace& k : keyspaces) sealed = k.tree().index().rotate_memtable() != nullptr || sealed;
    if (sealed) {
      auto manager_guard = write_unpoisoned(ctx.journal_manager->lock);
      ZV_TRY(seal_active_journal(ctx, *writer, ctx.journal_manager->manager));
    }
  }
  for (const Keyspace& k : keyspaces)
    ZV_TRY(flush_sealed_memtables(k, *ctx.write_buffer_size, *ctx.snapshots));
  release_version_history(ctx);
  auto manager_guard = write_unpoisoned(ctx.journal_manager->lock);
  return ctx.journal_manager->manager.maintenance();
}

}  // namespace morva
