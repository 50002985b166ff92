// A pass over the stored nodes that hands each one over as its scanned
// field entries (as scan_node_metadata lists them, borrowed from the stored
// value) with its flags and confidence score, never decoding a field: a
// reader that needs a few values of every record copies none.
#pragma once

#include <functional>
#include <span>

#include "src/foundation/error.h"
#include "src/record/node_codec.h"

namespace zv {

class StorageEngine;

// The nodes scan_all_nodes returns, in its order, vectors unread; the
// entries are valid only during the call. Fails as that scan fails.
using StoredEntriesVisit =
    std::function<void(NodeId id, uint32_t flags, float confidence_score,
                       std::span<const FieldEntryView> fields)>;
ZolvaStatus for_each_stored_entries(StorageEngine& engine, const StoredEntriesVisit& visit);

}  // namespace zv
