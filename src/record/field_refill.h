// Decoding a node's scanned field entries into a field map that is kept
// from one node to the next: passes over many stored nodes (the open's
// record pass) reuse the entries whose names recur instead of building a
// map per node. Pure; one map per thread.
#pragma once

#include <span>

#include "src/record/field_value.h"
#include "src/record/node_codec.h"

namespace zv {

// Sets `map` to what decoding the entries builds (a repeated name keeps its
// last entry), whatever `map` held before; the entries of names that recur
// are kept and their values replaced. False when an entry's value fails to
// decode, leaving `map` unspecified.
bool refill_field_map(FieldMap& map, std::span<const FieldEntryView> entries);

}  // namespace zv
