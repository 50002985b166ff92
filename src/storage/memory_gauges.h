// The process-wide memory gauges of the operational metrics that the open and
// every flush overwrite: process working set and committed bytes, index node
// count and logical bytes, resident bytes of the store and index mappings,
// and the node cache's entry count.
#pragma once

#include <cstdint>

#include "platform/io_error.h"
#include "platform/sysinfo.h"

namespace zv {

class StorageEngine;

// Measures and stores the six gauges (each a plain store).
void refresh_memory_gauges(StorageEngine& engine);

// The platform reads of the two process figures (tests make them fail).
struct ProcessMemoryReads {
  IoResult<uint64_t> (*working_set)() = process_working_set_bytes;
  IoResult<uint64_t> (*committed)() = process_committed_bytes;
};

// Stores process_rss_bytes (the working set) and process_virtual_bytes (the
// committed bytes), each 0 when its read fails.
void set_process_memory_gauges(const ProcessMemoryReads& reads = {});

}  // namespace zv
