// Test helper for readers of stored node metadata: the bytes of a metadata
// value whose field entries are written exactly as listed, in any order and
// with repeats (bytes no encoder of ours writes), then no edges, the given
// stamp and no aux stamp. Test-only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/record/binary_form.h"
#include "src/record/field_value.h"
#include "src/record/node_codec.h"

namespace zv::testing {

inline std::string metadata_with_entries(const std::vector<std::pair<std::string, FieldValue>>& entries,
                                         uint64_t stamp) {
  std::string out;
  BinaryWriter w(&out);
  w.varint(entries.size());
  for (const auto& [name, value] : entries) {
    w.str(name);
    encode_field_value(w, value);
  }
  w.varint(0);
  w.varint(stamp);
  w.option(false);
  return out;
}

}  // namespace zv::testing
