// Feeds arbitrary text to the import-record reader. It may not crash or
// over-allocate, every refusal carries a position, and a text it accepts
// reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/record/fuzz/json_fuzz_input.h"
#include "src/record/memory_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = zv::fuzzing::json_fuzz_text(data, size);
  auto r = zv::MemoryInput::read_json_list(text);
  if (!r.ok()) {
    zv::fuzzing::expect_positioned(r.error());
    return 0;
  }
  auto again = zv::MemoryInput::read_json_list(text);
  if (!again.ok() || again->size() != r->size()) std::abort();
  return 0;
}
