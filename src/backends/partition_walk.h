// Walks of a partition for the scans that read each pair once in key
// order (counting scans, the open's passes): the pairs prefix_iter would
// hand out, given to a visitor as views. The key-value engine's backend
// reads them over the stored bytes without an entry per pair; any other
// backend through its prefix iterator. Thread-safe as the backend is.
#pragma once

#include <string_view>

#include "platform/function_ref.h"
#include "src/backends/storage_backend.h"
#include "src/foundation/error.h"

namespace zv {

// `visit` gets each pair whose key starts with `prefix`, ascending, as
// views valid during the call; it returns false to stop. The first read
// error ends the walk and is returned. With `keep_blocks` the key-value
// engine keeps the blocks it reads in its block cache while the cache has
// room beside what it holds (for a pass at open, whose reads would
// otherwise leave the cache empty for the first searches).
ZolvaStatus for_each_pair(StorageBackend& backend, Partition p, std::string_view prefix,
                          FunctionRef<bool(std::string_view, std::string_view)> visit,
                          bool keep_blocks = false);
// The same for the keys alone: no value is read.
ZolvaStatus for_each_key(StorageBackend& backend, Partition p, std::string_view prefix,
                         FunctionRef<bool(std::string_view)> visit);

}  // namespace zv
