// The dump file: a 17-byte header (the magic "ZDBJSON\n", a format version
// byte, the little-endian u64 record count) followed by one JSON array of
// write requests. parse_dump checks the header and reads the body whole,
// with no engine involved, for both bulk imports (from a file and from
// bytes). Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/memory_input.h"

namespace zv {

inline constexpr std::string_view kDumpMagic{"ZDBJSON\n", 8};
inline constexpr uint8_t kDumpFormatVersion = 1;
inline constexpr size_t kDumpHeaderBytes = 17;

struct ParsedDump {
  uint64_t record_count = 0;  // as declared, equal to records.size()
  std::vector<MemoryInput> records;
};

// The header checks in reading order (a short header is Io "failed to fill
// whole buffer"; Validation on "header", "version", then on "body" for a
// reader error and on "count" when the array's length differs from the
// declared count). Nothing is reserved from the declared count.
ZolvaResult<ParsedDump> parse_dump(std::string_view bytes);

}  // namespace zv
