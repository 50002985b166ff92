#include "platform/xxh3_wide.h"

// The dispatcher lives in the shared library, which compiles each loop for
// its own instruction set and aligns its accumulators for it. It is kept out
// of the translation unit that inlines XXH3, where the two would clash.
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>

namespace zv::xxh3_wide {

uint64_t hash64(const void* data, size_t len) { return XXH3_64bits_dispatch(data, len); }

Hash128 hash128(const void* data, size_t len) {
  const XXH128_hash_t h = XXH3_128bits_dispatch(data, len);
  return Hash128{h.low64, h.high64};
}

}  // namespace zv::xxh3_wide
