// Expired records leaving storage. EmbeddedDb::purge_expired (declared in
// embedded_db.h) finds every record whose time to live has run out through
// the engine's scalar index, deletes their nodes and version histories, and
// removes their namespace, payload, text and sparse index entries with the
// statistics and state records in one batched record change. A writer of a
// key whose stored node is such a record purges that one record the same
// way first (stored_record_for_write), so an expired key can be written
// again. Thread-safe: the purge holds the engine's index gate exclusively
// from its candidate lookup to its last state update; a writer purging its
// own key holds the key's stripe and the gate shared, as every record write
// does, which excludes the purge and every other writer of the key.
#pragma once

#include <optional>
#include <string_view>

#include "src/foundation/error.h"
#include "src/record/engine_node.h"
#include "src/record/memory_record.h"
#include "src/storage/storage_engine.h"

namespace zv {

// The node deletes' reason (it labels their diagnostic spans).
inline constexpr std::string_view kPurgeReason = "purge_expired";
// Where a purge pauses, when a test asks, after each node delete.
inline constexpr std::string_view kPurgeNodeDeletedStep = "purge_expired: node deleted";

namespace memory {

// The record a writer of (ns, key) builds on, from the node it read under
// the key's id while holding the key's write stripe and the index gate
// shared: the stored record when it is a live, unexpired record of that
// namespace and key; none when the node held an expired record of that
// namespace and key, which is purged first (node, version history, index
// entries and statistics) so that the write stores a new record; any other
// node is a NodeIdCollision. An error of the purge is returned (the repair
// mark is set when the node went but its index entries may have stayed).
ZolvaResult<std::optional<MemoryRecord>> stored_record_for_write(StorageEngine& engine,
                                                                 std::string_view ns,
                                                                 std::string_view key,
                                                                 EngineNode node);

}  // namespace memory
}  // namespace zv
