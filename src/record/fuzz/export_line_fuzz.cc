// Feeds arbitrary text to the export-line reader. It may not crash or
// over-allocate and every refusal carries a position. A line it accepts is
// written again; when that text reads back (it does unless some float is
// not finite, which the writer turns into null), writing it once more gives
// the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/record/export_line.h"
#include "src/record/fuzz/json_fuzz_input.h"

namespace {

bool all_finite(const zv::MemoryExportLine& l) {
  if (!std::isfinite(l.confidence)) return false;
  if (l.vector) {
    for (float x : *l.vector) {
      if (!std::isfinite(x)) return false;
    }
  }
  if (l.sparse_vector) {
    for (const auto& [dim, w] : *l.sparse_vector) {
      if (!std::isfinite(w)) return false;
    }
  }
  for (const auto& [name, v] : l.metadata) {
    if (const double* f = v.if_float(); f != nullptr && !std::isfinite(*f)) return false;
    if (const auto* fs = v.if_list_float()) {
      for (double x : *fs) {
        if (!std::isfinite(x)) return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = zv::fuzzing::json_fuzz_text(data, size);
  auto l = zv::MemoryExportLine::read_json_line(text);
  if (!l.ok()) {
    zv::fuzzing::expect_positioned(l.error());
    return 0;
  }
  std::string written;
  l->append_json(&written);
  auto back = zv::MemoryExportLine::read_json_line(written);
  if (!back.ok()) {
    if (all_finite(*l)) std::abort();
    zv::fuzzing::expect_positioned(back.error());
    return 0;
  }
  std::string again;
  back->append_json(&again);
  if (again != written) std::abort();
  return 0;
}
