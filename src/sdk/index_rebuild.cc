/*
 * Rebuilds the derived, sparse and text indexes from the stored nodes, one at a time or all in
 * turn, and tells whether their state records can be relied on. Each rebuild resolves the engine
 * from the handle, takes the rebuild lock, and only then scans the nodes, unless the caller
 * supplies them. The index writing itself is done by the text layer's functions, which receive the
 * nodes and the start time. The lock is taken per rebuild, so record writers can run between two
 * steps of a rebuild of all indexes.
 */
#include "src/sdk/index_rebuild.h"

#include "platform/clock.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/record_index.h"
#include "src/text/derived_index.h"
#include "src/text/index_locks.h"
#include "src/text/sparse_index.h"
#include "src/text/text_index_state.h"

namespace zv {

namespace {

// Runs `rebuild` (engine, nodes, started_ns) under the rebuild lock over
// `given`, else over a fresh scan of every node.
template <class Rebuild>
auto rebuild_under_lock(const EmbeddedDb& db, const std::vector<EngineNode>* given, Rebuild rebuild)
    -> decltype(rebuild(std::declval<StorageEngine&>(), std::declval<const std::vector<EngineNode>&>(),
                        uint64_t{})) {
  // Read before the lock is requested, so a duration measured from it includes the wait for
  // running writers and the scan.
  const uint64_t started_ns = monotonic_ns();
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, db.engine());
  // Must come before the scan: a write landing between scan and rebuild would be missing from the
  // new index. It is held until `rebuild` has returned.
  text::RebuildLock lock(engine->index_locks);
  if (given != nullptr) return rebuild(*engine, *given, started_ns);
  ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine->scan_all_nodes());
  return rebuild(*engine, nodes, started_ns);
}

}  // namespace

ZolvaResult<text::DerivedRebuildStats> rebuild_derived_index(const EmbeddedDb& db,
                                                            const std::vector<EngineNode>* nodes) {
  return rebuild_under_lock(db, nodes, [](StorageEngine& e, const std::vector<EngineNode>& nodes,
                                   uint64_t started_ns) {
    OperationalCounters& c = OperationalCounters::global();
    return text::rebuild_derived_index_from_nodes(
        *e.backend, e, nodes, started_ns,
        text::RebuildCounters{&c.derived_rebuild_ms, &c.derived_payload_keys_skipped});
  });
}

ZolvaResult<text::SparseRebuildStats> rebuild_sparse_index(const EmbeddedDb& db,
                                                          const std::vector<EngineNode>* nodes) {
  return rebuild_under_lock(db, nodes, [](StorageEngine& e, const std::vector<EngineNode>& nodes,
                                   uint64_t started_ns) {
    return text::rebuild_sparse_index_from_nodes(*e.backend, e, nodes, started_ns);
  });
}

// Repeats the steps of rebuild_under_lock because that helper hands the nodes on as const, while
// this rebuild moves them out of the vector.
ZolvaResult<text::TextRebuildStats> rebuild_text_index(const EmbeddedDb& db,
                                                      std::vector<EngineNode>* nodes) {
  const uint64_t started_ns = monotonic_ns();
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, db.engine());
  text::RebuildLock lock(engine->index_locks);
  // Declared outside the branch because `nodes` may point to it until the rebuild below has
  // consumed it.
  std::vector<EngineNode> scanned;
  if (nodes == nullptr) {
    ZV_ASSIGN_OR_RETURN(scanned, engine->scan_all_nodes());
    nodes = &scanned;
  }
  return text::rebuild_text_index_from_nodes(index_target(*engine), std::move(*nodes), started_ns);
}

ZolvaResult<text::DerivedRebuildStats> rebuild_all_indexes(const EmbeddedDb& db,
                                                           StorageEngine& engine) {
  // Example: a writer that sets the mark between the text and the sparse rebuild makes it differ
  // from this snapshot, so the mark survives and the need for repair is not lost.
  const text::RepairMark::Snapshot before = engine.index_locks.repair_mark.snapshot();
  ZV_ASSIGN_OR_RETURN(text::DerivedRebuildStats derived, rebuild_derived_index(db));
  ZV_TRY(rebuild_text_index(db));
  ZV_TRY(rebuild_sparse_index(db));
  engine.index_locks.repair_mark.clear_if_unchanged(before);
  return derived;
}

// Looks at formats only: a state of the current format whose counts disagree with the records
// still passes. For each index the checks run in the order read succeeded, state present, version,
// since each one dereferences what the one before has proven.
bool index_states_current(StorageEngine& engine) {
  auto derived = text::DerivedIndexState::read(*engine.backend);
  if (!derived.ok() || !*derived || (*derived)->schema_version != text::kDerivedIndexSchemaVersion) {
    return false;
  }
  auto text_state = text::TextIndexState::read(*engine.backend);
  if (!text_state.ok() || !*text_state || !(*text_state)->is_compatible()) return false;
  auto sparse = text::SparseIndexState::read(*engine.backend);
  return sparse.ok() && *sparse && (*sparse)->schema_version == text::kSparseIndexSchemaVersion;
}

}  // namespace zv
