// The flush of a keyspace's sealed memtables: one merged, garbage-collected
// stream of all of them into level-0 tables (large values of a blob tree into
// blob files behind indirections), registered in a new version that drops
// the flushed memtables, then the write-buffer size lowered. One flush per
// tree at a time (the tree's flush lock); runs on worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "morva/src/error.h"
#include "morva/src/keyspace.h"
#include "morva/src/snapshot_tracker.h"
#include "morva/src/worker_context.h"

namespace morva {

inline constexpr const char* kFlushLogTarget = "morva::flush";

// Flushes every sealed memtable of `keyspace`. Nothing sealed: nothing is
// written. A tree error is logged "Flush error: ..." and returned as
// Storage; the sealed memtables then stay and the counter is unchanged.
MorvaStatus flush_sealed_memtables(const Keyspace& keyspace, std::atomic<uint64_t>& write_buffer_size,
                                   const SnapshotTracker& snapshots);

// Lets every keyspace's history drop the super versions no snapshot can read
// through any more. An install collects below the watermark it found, which
// trails the install itself, so the super version before it (which holds
// the memtables a flush just wrote, or the tables a compaction replaced)
// stays until a later install: after a reopen's journal replay, every
// recovered memtable, for as long as nothing more is written. A number drawn
// past the installs under the journal lock (no batch is in flight, none
// holds a number) lets the watermark pass them where no snapshot holds it
// back. Like an install's own collection, it only logs what fails ("Version
// history GC failed ..."): the flush or compaction before it stands, a
// failing tree keeps its history for the next call, and the others are
// still collected.
void release_version_history(const WorkerContext& ctx);
// The same for the trees of `keyspaces` alone. The journal replay calls it
// holding the keyspace map's lock, which is safe only there: no worker runs
// yet, so no install can be waiting for the journal meanwhile.
void release_version_history(const WorkerContext& ctx, const std::vector<Keyspace>& keyspaces);

}  // namespace morva
