// The open's pass over the stored nodes (partition 0): the fill of the
// scalar index and the field statistics from their values, and the check of
// the nodes against the vector index (the recorded nodes it lacks, and a
// caller's pass over the stored entries). Used by StorageEngine::open, on
// the opening thread and, for an early fill, on the data-parallel pool
// beside it; each pass's parts belong to one call.
#pragma once

#include <cstdint>
#include <vector>

#include "src/foundation/error.h"
#include "src/storage/field_stats.h"
#include "src/storage/run_together.h"
#include "src/storage/scalar_index.h"
#include "src/storage/stored_entries_scan.h"

namespace zv {

class StorageBackend;
class StorageEngine;
class VectorIndexPort;

// What the open's pass over the node records finds.
struct RecordPass {
  FieldStats stats;
  // Every stored node's fields, filled aside and swapped in at the end of
  // the open.
  ScalarIndex scalars;
  std::vector<NodeId> unindexed;  // recorded nodes the index lacks
};

// The field values of every stored node counted and entered into the
// scalar index, sized for `expected_nodes`. A failed read fails it.
ZolvaStatus fill_from_records(StorageBackend& backend, uint64_t expected_nodes, RecordPass& out);

// The fill of the scalar index and the statistics, made on the pool from
// the start of the open, beside the index load (it needs neither the index
// nor the store, only partition 0 and the node count the index file
// states). It stands for the record pass's own fill when partition 0 is
// unchanged since (no log record was replayed: nothing else in the open
// writes it) and the index holds the count it was sized for; otherwise it
// is dropped and the pass fills as usual.
struct EarlyFill {
  explicit EarlyFill(uint64_t nodes) : expected_nodes(nodes) {}
  uint64_t expected_nodes;
  RecordPass pass;
  ZolvaStatus walked;
};

// The open's pass over partition 0: the field values of every stored node
// are counted and entered into the scalar index (or taken from `early`);
// with `index`, the recorded nodes it lacks are noted in key order; with
// `entries`, each node goes to its visit as for_each_stored_entries would
// give it, up to a damaged record, which ends the visits and is kept in
// `entries_failed` (the open fails with it only where the scan would have:
// after the recorded nodes the index lacks entered it). A
// failed read fails the pass (the scalar index cannot be filled without
// it). On a pool of more than one thread the fill and the check walk the
// partition each on its own, at once, and `background` (the early fill
// with the caller's partition reads) is waited for here; on one thread a
// single walk feeds both.
// `filled` names the pass that holds the statistics and the scalar index:
// `out` or the early fill's.
ZolvaStatus pass_over_records(StorageEngine& engine, uint64_t expected_nodes,
                              const VectorIndexPort* index, const StoredEntriesVisit* entries,
                              RecordPass& out, ZolvaStatus& entries_failed, bool split,
                              EarlyFill* early, BackgroundTask& background, RecordPass*& filled);

}  // namespace zv
