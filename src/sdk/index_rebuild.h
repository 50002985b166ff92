// The full rebuilds of the derived (namespace and payload), sparse and text
// indexes of a handle's database: each takes the engine, holds its index
// gate exclusively (so no record write is between its engine write and its
// record change) and the text-index mutex, reads every stored node and
// replaces the index in one batch followed by a new state record. A thread
// holding the gate shared must not call them. Thread-safe otherwise.
#pragma once

#include "src/foundation/error.h"
#include "src/sdk/embedded_db.h"
#include "src/text/index_rebuild.h"
#include "src/text/text_rebuild.h"

namespace zv {

// `nodes`, when given, are every stored node (their vectors unread), taken
// where no record write can run before the rebuild (the open); else the
// rebuild scans them under its lock.
ZolvaResult<text::DerivedRebuildStats> rebuild_derived_index(
    const EmbeddedDb& db, const std::vector<EngineNode>* nodes = nullptr);
ZolvaResult<text::SparseRebuildStats> rebuild_sparse_index(
    const EmbeddedDb& db, const std::vector<EngineNode>* nodes = nullptr);
// Also counts text_index_rebuild_ms and text_postings_written. Given nodes
// are taken: the rebuild leaves `*nodes` empty.
ZolvaResult<text::TextRebuildStats> rebuild_text_index(const EmbeddedDb& db,
                                                      std::vector<EngineNode>* nodes = nullptr);

// The derived, text and sparse rebuilds in this order, then the repair mark
// cleared unless a writer set it again meanwhile (its snapshot is taken
// before the first rebuild). The first failure is returned at once and keeps
// the mark; the rebuilds before it stay done. Returns the derived rebuild's
// report. `engine` is the handle's engine, taken by the caller.
ZolvaResult<text::DerivedRebuildStats> rebuild_all_indexes(const EmbeddedDb& db,
                                                           StorageEngine& engine);

// Whether the three state records let per-record changes keep the derived,
// text and sparse indexes: each present, decodable and of the current
// format. A failing read counts as untrustworthy (a rebuild will report it).
bool index_states_current(StorageEngine& engine);

}  // namespace zv
