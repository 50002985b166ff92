// Key-only walks of a partition for the scans that only count or classify
// keys: the keys prefix_iter would hand out, without their values. The
// key-value engine's backend reads them over the stored bytes without an
// entry per key; any other backend through its prefix iterator. Thread-safe
// as the backend is.
#pragma once

#include <functional>
#include <string_view>

#include "src/backends/storage_backend.h"
#include "src/foundation/error.h"

namespace zv {

// `visit` gets each key whose bytes start with `prefix`, ascending, as a
// view valid during the call; it returns false to stop. The first read
// error ends the walk and is returned.
ZolvaStatus for_each_key(StorageBackend& backend, Partition p, std::string_view prefix,
                         const std::function<bool(std::string_view)>& visit);

}  // namespace zv
