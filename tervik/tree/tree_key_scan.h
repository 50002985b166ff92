// Key-only walks of a tree at a snapshot: the user keys a TreeIter over the
// same super version, range and snapshot would yield (the newest visible
// version of each key, deletions left out), handed out in order as views
// without building an entry for each. Counting scans (which keys exist,
// how many) use it; a view is valid only during its visit. Reads one fixed
// super version, which the caller holds. Thread-safe as TreeIter is: one
// walk per call.
#pragma once

#include <functional>
#include <string_view>

#include "tervik/core/error.h"
#include "tervik/core/seqno.h"
#include "tervik/version/super_version.h"

namespace tervik {

// The keys from `start` on in ascending order, each at its newest version
// below `seqno`, tombstones dropped; `visit` returns false to stop. Tables
// are read block by block over their stored bytes, each key assembled in a
// buffer reused for the next; memtable entries are read in place. The
// first read error ends the walk and is returned.
TervikStatus scan_keys(const SuperVersion& state, std::string_view start, SeqNo seqno,
                       const std::function<bool(std::string_view)>& visit);

}  // namespace tervik
