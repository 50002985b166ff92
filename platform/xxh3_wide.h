// XXH3 of long inputs (table blocks, journal batches, files) through the
// library's dispatcher, which picks the widest vector loop the processor
// runs (AVX-512, AVX2 or SSE2) once per process. The values are those of the
// default loop; only the speed differs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/checksum.h"

namespace zv::xxh3_wide {

// Above this many bytes XXH3 takes its long loop, where the wider vectors
// pay; shorter inputs are hashed inline, where a call would cost more.
inline constexpr size_t kLongInputBytes = 240;

uint64_t hash64(const void* data, size_t len);
Hash128 hash128(const void* data, size_t len);

}  // namespace zv::xxh3_wide
