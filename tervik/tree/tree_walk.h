// Walks of a tree at a snapshot for scans that read each entry once: the
// entries a TreeIter over the same super version, range and snapshot would
// yield (the newest visible version of each key, deletions left out),
// handed out in order as views of the stored bytes without building an
// entry for each. Counting scans and the open's passes use it; a view is
// valid only during its visit. Reads one fixed super version, which the
// caller holds. Thread-safe as TreeIter is: one walk per call.
#pragma once

#include <string_view>

#include "platform/function_ref.h"
#include "tervik/core/error.h"
#include "tervik/core/seqno.h"
#include "tervik/core/value_type.h"
#include "tervik/version/super_version.h"

namespace tervik {

// One entry of a walk: its key, and its value as stored (for an
// indirection, the encoded pointer into the blob files).
struct EntryView {
  std::string_view key;
  std::string_view value;
  ValueType type = ValueType::kValue;
  SeqNo seqno = 0;
};

// The entries from `start` on in ascending key order, each at its newest
// version below `seqno`, tombstones dropped; `visit` returns false to stop.
// Tables are read block by block over their stored bytes, each key
// assembled in a buffer reused for the next and each value viewed in its
// block; memtable entries are read in place. The first read error ends the
// walk and is returned. The blocks read from table files are dropped after
// use, or with `keep_blocks` kept in the block cache while it has room
// beside what it holds (nothing is pushed out): a walk that finds the cache
// empty leaves it with blocks that later reads would fetch from the files.
TervikStatus scan_entries(const SuperVersion& state, std::string_view start, SeqNo seqno,
                          zv::FunctionRef<bool(const EntryView&)> visit,
                          bool keep_blocks = false);

}  // namespace tervik
