// Whole dump files through the dump parse: header checks, the body reader
// and the count check, nothing stored. No crash, and no allocation in
// proportion to a declared count (the fuzz stage caps allocations).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/sdk/dump_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto dump = zv::parse_dump(bytes);
  if (dump.ok() && dump->records.size() != dump->record_count) __builtin_trap();
  return 0;
}
