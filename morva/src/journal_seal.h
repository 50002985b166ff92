// Sealing of the active journal: the file is listed in the journal manager
// with, for every keyspace whose memtables hold data, the highest sequence
// number those memtables hold (what the keyspace must have in tables before
// the file may go), and writing continues in the next file. Used by the
// workers' journal rotation and by the flush of every memtable.
#pragma once

#include "morva/src/error.h"
#include "morva/src/journal/manager.h"
#include "morva/src/journal/writer.h"
#include "morva/src/worker_context.h"

namespace morva {

// The caller holds the journal writer lock, then the manager's write lock;
// the keyspace map's lock is taken and released inside.
MorvaStatus seal_active_journal(const WorkerContext& ctx, JournalWriter& writer,
                                JournalManager& manager);

}  // namespace morva
