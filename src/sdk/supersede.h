// Superseding a record (EmbeddedDb::supersede, declared in embedded_db.h):
// the stored record of an old key is marked as replaced by the stored record
// of a new key of the same namespace and rewritten as its next version; its
// data and index entries stay as they are. Also the NotFound error every
// record operation gives for an absent record. Thread-safe: supersede calls
// serialise on the handle's supersede lock, and each holds the old key's
// write stripe and the index gate (shared) from its read to its rewrite, so
// no put, delete or purge of that key slips between them.
#pragma once

#include <string_view>

#include "src/foundation/error.h"

namespace zv {

inline constexpr std::string_view kSupersedeSameKeys =
    "supersede: old_key and new_key must be different";
// Where a supersede pauses, when a test asks, after its read of the old record.
inline constexpr std::string_view kSupersedeReadStep = "supersede: old record read";

namespace memory {

inline constexpr std::string_view kRecordKind = "memory record";

// NotFound, kind "memory record", id namespace + "/" + key.
ZolvaError record_not_found(std::string_view ns, std::string_view key);

}  // namespace memory
}  // namespace zv
