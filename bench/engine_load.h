// Loading a benchmark's records into an assembled engine as the record
// writers leave them: nodes by batch insert (no log, no existence check),
// their derived index entries and shred records written beside, and the
// derived index state record once all are in. Benchmark-only; one thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "src/record/memory_record.h"
#include "src/storage/shred_record.h"
#include "src/storage/storage_engine.h"
#include "src/text/derived_index.h"

namespace zv::bench {

// Adds the record's node, derived index entries and shred record to a
// pending batch.
inline void add_record(const MemoryRecord& r, std::vector<EngineNode>& nodes,
                       std::vector<BatchOp>& ops) {
  nodes.push_back(r.into_node());
  auto derived = text::derived_index_put_ops(r);
  for (auto& op : *derived) ops.push_back(std::move(op));
  ops.push_back(BatchOp::put(Partition::kInternalMetadata, shred_record::key(r.node_id),
                             shred_record::encode(r.metadata)));
}

// Writes the pending batch and empties it; false when a write failed.
inline bool store_records(StorageEngine& engine, std::vector<EngineNode>& nodes,
                          std::vector<BatchOp>& ops) {
  BatchInsertOptions opts;
  opts.skip_existing_check = true;
  opts.skip_wal = true;
  const bool ok = engine.batch_insert_with_opts(nodes, opts).ok() &&
                  engine.backend->write_batch(std::move(ops)).ok();
  nodes.clear();
  ops.clear();
  return ok;
}

// The state record of `n` records of `fields` metadata fields each.
inline void write_derived_state(StorageEngine& engine, uint64_t n, uint64_t fields) {
  const text::DerivedIndexState state = text::DerivedIndexState::create(n, n, fields * n);
  (void)engine.backend->put(Partition::kInternalMetadata, text::kDerivedIndexStateKey,
                            state.encode());
}

}  // namespace zv::bench
