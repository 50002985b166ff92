#include "morva/src/journal/replay.h"

#include <set>

#include "morva/src/db.h"
#include "morva/src/flush.h"
#include "morva/src/lock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/panic.h"

namespace morva {
namespace {

using zv::log::Level;
constexpr const char* kJournalReplayLog = "morva::journal::replay";

// A replayed item whose value type no writer journals (an indirection) is
// not applied: it makes the replay Unrecoverable.
MorvaStatus check_item_type(const Keyspace& keyspace, const JournalBatchItem& item, tervik::SeqNo seqno) {
  switch (item.value_type) {
    case tervik::ValueType::kValue:
    case tervik::ValueType::kTombstone:
    case tervik::ValueType::kWeakTombstone: return {};
    default: break;
  }
  ZV_ERROR(kJournalReplayLog, "Journal item of keyspace " + keyspace.name() + " at seqno " + std::to_string(seqno) +
                           " has value type " + std::to_string(static_cast<int>(item.value_type)) +
                           ", which no writer journals");
  return zv::make_unexpected(MorvaError::unrecoverable());
}

MorvaStatus apply_item(const Keyspace& keyspace, const JournalBatchItem& item, tervik::SeqNo seqno) {
  ZV_TRY(check_item_type(keyspace, item, seqno));
  const tervik::Tree& tree = keyspace.tree().index();
  switch (item.value_type) {
    case tervik::ValueType::kValue:
      tree.append_entry(tervik::InternalValue::new_value(tervik::Slice(item.key), tervik::Slice(item.value), seqno));
      break;
    case tervik::ValueType::kTombstone: tree.remove(item.key, seqno); break;
    default: tree.remove_weak(item.key, seqno); break;
  }
  return {};
}

template <class Visit>
MorvaStatus for_each_batch(JournalBatchReader& reader, Visit visit) {
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<JournalBatch> batch, reader.next());
    if (!batch) return {};
    ZV_TRY(visit(*batch));
  }
}

}  // namespace

MorvaResult<const Keyspace*> KeyspaceResolver::resolve(uint64_t id) {
  auto it = known_.find(id);
  if (it == known_.end()) {
    std::optional<Keyspace> keyspace;
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> name, db_.meta.get_keyspace_name(id));
    if (name) {
      if (auto found = db_.keyspaces->map.find(*name); found != db_.keyspaces->map.end()) keyspace = found->second;
    }
    it = known_.emplace(id, std::move(keyspace)).first;
  }
  return it->second ? &*it->second : nullptr;
}

MorvaStatus apply_batch(const JournalBatch& batch, KeyspaceResolver& resolver, bool clear_errors,
                        const std::function<void(const Keyspace&)>& on_keyspace) {
  for (const JournalBatchItem& item : batch.items) {
    ZV_ASSIGN_OR_RETURN(const Keyspace* keyspace, resolver.resolve(item.keyspace_id));
    if (keyspace == nullptr) continue;
    if (on_keyspace) on_keyspace(*keyspace);
    ZV_TRY(apply_item(*keyspace, item, batch.seqno));
  }
  for (uint64_t id : batch.cleared_keyspaces) {
    ZV_ASSIGN_OR_RETURN(const Keyspace* keyspace, resolver.resolve(id));
    if (keyspace == nullptr) continue;
    if (on_keyspace) on_keyspace(*keyspace);
    if (auto st = keyspace->tree().index().clear(); !st.ok() && clear_errors) {
      ZV_ERROR(kJournalReplayLog, "Keyspace clear failed during recovery: " + st.error().debug_string());
      return zv::make_unexpected(MorvaError::storage(std::move(st).error()));
    }
  }
  return {};
}

namespace {

// Keyspace id to (keyspace, highest sequence number a journal holds for it).
using Watermarks = std::map<uint64_t, std::pair<Keyspace, tervik::SeqNo>>;

void raise_watermark(Watermarks& watermarks, const Keyspace& keyspace, tervik::SeqNo seqno) {
  auto [it, fresh] = watermarks.try_emplace(keyspace.id(), keyspace, seqno);
  if (!fresh && it->second.second < seqno) it->second.second = seqno;
}

MorvaResult<JournalBatchReader> sealed_batches(zv::FileSystem& fs, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(JournalReader reader, JournalReader::open(fs, path));
  return JournalBatchReader(std::move(reader), JournalBatchReader::Mode::kSealed);
}

// Reads a sealed journal without changing any tree, for its watermarks:
// every check the replay makes before it applies a batch (the batches'
// structure and checksums, the keyspaces' names, the items' value types)
// in the same order, and the same cut of a torn tail. Stops at the first
// batch that clears a keyspace that resolves (false): a clear empties the
// tables, so whether they hold the journal's entries is known only once it
// has been replayed.
MorvaResult<bool> read_watermarks(JournalBatchReader& batches, KeyspaceResolver& resolver, Watermarks& out) {
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<JournalBatch> batch, batches.next());
    if (!batch) return true;
    for (const JournalBatchItem& item : batch->items) {
      ZV_ASSIGN_OR_RETURN(const Keyspace* keyspace, resolver.resolve(item.keyspace_id));
      if (keyspace == nullptr) continue;
      raise_watermark(out, *keyspace, batch->seqno);
      ZV_TRY(check_item_type(*keyspace, item, batch->seqno));
    }
    for (uint64_t id : batch->cleared_keyspaces) {
      ZV_ASSIGN_OR_RETURN(const Keyspace* keyspace, resolver.resolve(id));
      if (keyspace != nullptr) return false;
    }
  }
}

// Whether a keyspace's tables hold everything a journal holds for it, up to
// `watermark`: the replayed entries are then dropped.
bool persisted_past(const Keyspace& keyspace, tervik::SeqNo watermark) {
  const std::optional<tervik::SeqNo> persisted = keyspace.tree().index().get_highest_persisted_seqno();
  return persisted && *persisted >= watermark;
}

// Replays one sealed journal into the active memtables and gives its
// watermarks. Most of a sealed journal is usually in tables already (the
// keyspaces written most flush most often), and the plain replay builds
// those keyspaces' memtables only to drop them, holding as much memory as
// the journal for nothing. When some keyspace has tables, the journal is
// first read for its watermarks alone, and then read again for the items of
// the keyspaces whose tables do not hold them (not at all when there are
// none). The memtables come out as the plain replay leaves them, the
// dropped ones empty, with the plain replay's errors.
MorvaStatus replay_sealed_journal(const DatabaseState& db, zv::FileSystem& fs, const std::string& path,
                                  KeyspaceResolver& resolver, Watermarks& watermarks) {
  bool any_tables = false;
  for (const auto& [name, keyspace] : db.keyspaces->map)
    any_tables = any_tables || keyspace.tree().index().get_highest_persisted_seqno().has_value();
  if (any_tables) {
    ZV_ASSIGN_OR_RETURN(JournalBatchReader first, sealed_batches(fs, path));
    Watermarks read;
    ZV_ASSIGN_OR_RETURN(const bool no_clears, read_watermarks(first, resolver, read));
    std::set<uint64_t> dropped;
    for (const auto& [id, entry] : read)
      if (persisted_past(entry.first, entry.second)) dropped.insert(id);
    if (no_clears && !dropped.empty()) {
      if (dropped.size() < read.size()) {
        ZV_ASSIGN_OR_RETURN(JournalBatchReader again, sealed_batches(fs, path));
        ZV_TRY(for_each_batch(again, [&](const JournalBatch& batch) -> MorvaStatus {
          for (const JournalBatchItem& item : batch.items) {
            if (dropped.contains(item.keyspace_id)) continue;
            ZV_ASSIGN_OR_RETURN(const Keyspace* keyspace, resolver.resolve(item.keyspace_id));
            if (keyspace != nullptr) ZV_TRY(apply_item(*keyspace, item, batch.seqno));
          }
          return {};
        }));
      }
      watermarks = std::move(read);
      return {};
    }
  }
  ZV_ASSIGN_OR_RETURN(JournalBatchReader batches, sealed_batches(fs, path));
  return for_each_batch(batches, [&](const JournalBatch& batch) {
    return apply_batch(batch, resolver, true,
                       [&](const Keyspace& keyspace) { raise_watermark(watermarks, keyspace, batch.seqno); });
  });
}

// Flushes the sealed memtables of `holding` on the opening thread and lets
// the super versions that held them go. A failing flush is only logged:
// its memtables stay sealed, for the workers to flush once they start, as
// they would without this step (false: the replay stops flushing).
bool flush_recovered(const WorkerContext& ctx, std::vector<Keyspace>& holding) {
  bool flushed = true;
  for (const Keyspace& keyspace : holding) {
    if (auto st = flush_sealed_memtables(keyspace, *ctx.write_buffer_size, *ctx.snapshots); !st.ok()) {
      ZV_WARN(kJournalReplayLog, "Flush of recovered memtables failed for keyspace " + keyspace.name() + ": " +
                                     st.error().to_string());
      flushed = false;
      break;
    }
  }
  release_version_history(ctx, holding);
  holding.clear();
  return flushed;
}

}  // namespace

MorvaStatus recover_sealed_journals(DatabaseState& db, const std::vector<SealedJournalFile>& sealed) {
  WorkerContext& ctx = *db.ctx;
  auto manager_guard = write_unpoisoned(ctx.journal_manager->lock);
  auto map_guard = read_unpoisoned(db.keyspaces->lock);
  KeyspaceResolver resolver(db);
  zv::FileSystem& fs = *db.config.journal_fs;
  // The keyspaces holding recovered sealed memtables not yet flushed, and
  // their bytes.
  std::vector<Keyspace> holding;
  uint64_t held = 0;
  bool flushing = true;
  for (const SealedJournalFile& file : sealed) {
    ZV_LOG(Level::kDebug, kJournalReplayLog, "Recovering sealed journal: " + file.path);
    ZV_ASSIGN_OR_RETURN(uint64_t size, zv::fs::file_size(file.path));
    ZV_LOG(Level::kDebug, kJournalReplayLog, "Reading sealed journal at " + file.path);
    Watermarks watermarks;
    ZV_TRY(replay_sealed_journal(db, fs, file.path, resolver, watermarks));

    ZV_LOG(Level::kDebug, kJournalReplayLog, "Sealing recovered memtables");
    size_t recovered = 0;
    std::vector<JournalWatermark> listed;
    for (const auto& [id, entry] : watermarks) {
      const auto& [keyspace, watermark] = entry;
      listed.push_back(JournalWatermark{keyspace.inner(), watermark});
      const tervik::Tree& tree = keyspace.tree().index();
      const std::optional<tervik::SeqNo> persisted = tree.get_highest_persisted_seqno();
      if (persisted && *persisted >= watermark) {
        ZV_LOG(Level::kTrace, kJournalReplayLog,
               "Keyspace " + keyspace.name() + " has higher seqno (Some(" + std::to_string(*persisted) +
                   ")), skipping");
        tree.clear_active_memtable();
        continue;
      }
      std::shared_ptr<tervik::Memtable> memtable = tree.rotate_memtable();
      if (!memtable) continue;
      ZV_LOG(Level::kTrace, kJournalReplayLog, "Sealed active memtable of keyspace " + keyspace.name());
      if (memtable->get_highest_seqno() != watermark) {
        zv::panic("memtable lsn does not match what was recovered - this is a bug");
      }
      const tervik::SeqNo highest = std::max<tervik::SeqNo>(*memtable->get_highest_seqno(), persisted.value_or(0));
      db.seqno.raise_to(highest + 1);
      ZV_LOG(Level::kDebug, kJournalReplayLog, "Database seqno is now " + std::to_string(db.seqno.get()));
      ctx.write_buffer_size->fetch_add(memtable->size());
      held += memtable->size();
      bool listed_already = false;
      for (const Keyspace& k : holding) listed_already = listed_already || k.id() == keyspace.id();
      if (!listed_already) holding.push_back(keyspace);
      ++recovered;
    }
    ZV_LOG(Level::kDebug, kJournalReplayLog, "Recovered " + std::to_string(recovered) + " sealed memtables");
    ctx.journal_manager->manager.enqueue(SealedJournal{file.path, std::move(listed), size});
    ZV_LOG(Level::kDebug, kJournalReplayLog, "Requeued sealed journal at " + file.path);
    if (flushing && held >= db.config.recovery_flush_bytes) {
      flushing = flush_recovered(ctx, holding);
      held = 0;
    }
  }
  return {};
}

MorvaStatus recover_active_journal(DatabaseState& db) {
  ZV_LOG(Level::kTrace, kJournalReplayLog, "Recovering active memtables from active journal");
  ZV_ASSIGN_OR_RETURN(JournalBatchReader batches, db.ctx->journal->get_batch_reader());
  KeyspaceResolver resolver(db);
  return for_each_batch(batches, [&](const JournalBatch& batch) { return apply_batch(batch, resolver, false); });
}

}  // namespace morva
