// The values of a stored record that an index count needs (its namespace,
// key, payload and expiry), read in place from its scanned entries without
// building the record. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "src/record/node_codec.h"

namespace zv {

// Views into the entries the values came from.
struct StoredRecordGist {
  std::string_view ns;
  std::string_view key;
  std::string_view payload;
  std::optional<uint64_t> expires_at_ms;
};

enum class GistOutcome {
  kRecord,    // from_stored makes a record, of these values
  kNoRecord,  // from_stored makes none
  kBuild,     // only from_stored tells (a value it warns about, a sparse
              // vector, names out of order): build the record
};

// What MemoryRecord::from_stored (expired records included) would make of
// the entries (as scan_node_metadata lists them) and the node's flags.
GistOutcome stored_record_gist(std::span<const FieldEntryView> fields, uint32_t flags,
                               StoredRecordGist* out);

}  // namespace zv
