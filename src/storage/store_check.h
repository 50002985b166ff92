// The open's checks that the tier-0 vector store holds what the node records
// and the vector index say it must, and the error a damaged store gives on
// open and on read. A store that was deleted, emptied, zero-filled or cut
// short would otherwise open as an empty database (or lose records one by
// one) while the node records still name every node. Pure functions over
// the parts an open builds; run on the opening thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/backends/storage_backend.h"
#include "src/foundation/error.h"
#include "src/index/vector_index_port.h"
#include "src/storage/vfile.h"

namespace zv {

// The CorruptError of a damaged store file, its path shown relative to the
// database folder; the found magic is the file's first bytes (zeros when
// there are none).
ZolvaError store_damage_error(const VFile* file, std::string_view shown, std::string_view what);

// Before tier 0 is opened (which would create or initialise it): fails when
// the file at `path` is missing, shorter than its header or holds a zeroed
// header while partition 0 holds node records.
ZolvaStatus check_store_file_present(StorageBackend& backend, const std::string& path,
                                     std::string_view shown);

// After the index is loaded or rebuilt, before the log's replay appends to
// the store: fails when a segment-0 record the index names lies past the
// file's end (the store was cut short).
ZolvaStatus check_store_covers_index(const VFile& tier0, const VectorIndexPort& index,
                                     std::string_view shown);

// After the log's replay (or, on a read-only open, after the index was
// filled from the store): `unindexed`, nodes partition 0 holds records of
// that the index lacks. Each whose newest record in tier 0 is live is added
// to the index from that record (an index file older than the records it
// should cover); one with no record in tier 0 at all fails the open naming
// the store (cut short or damaged), instead of a node that vanishes while
// its record stays. A node whose newest store record is marked deleted is
// left as it is.
ZolvaStatus index_recorded_nodes(const std::vector<NodeId>& unindexed, VectorIndexPort& index,
                                 const VFile& tier0, std::string_view shown);

}  // namespace zv
