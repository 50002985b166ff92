// Checks of a batch read's stored node against the rules that turn a node
// into a memory record, made on the stored bytes of the few fields they
// need: a read that keeps or counts a handful of records out of many
// builds none for the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "src/record/field_value.h"
#include "src/record/validation.h"
#include "src/storage/held_value.h"
#include "src/storage/stored_batch.h"

namespace zv {

// The key of stored node `i` of the batch when it makes an unexpired record
// of namespace `ns` (the checks of MemoryRecord::from_node with expired
// records excluded); none otherwise. Only for nodes the batch holds as
// stored bytes (whole(i) is null).
std::optional<std::string_view> stored_record_key(const StoredBatch& batch, size_t i,
                                                  std::string_view ns);

// The value of metadata field `field` among a stored node's entries (the
// later of repeated entries); none for a reserved name, a missing field or
// bytes that do not decode.
std::optional<FieldValue> stored_metadata_value(std::span<const FieldEntryView> entries,
                                                std::string_view field);

// Whether node `i` of the batch (stored or whole) makes an unexpired record
// of `ns` whose metadata passes the operator filter items (null: any
// metadata), as MemoryRecord::from_node and matches_filter_items decide.
bool stored_record_matches(const StoredBatch& batch, size_t i, std::string_view ns,
                           const std::vector<MemoryFilterItem>* items);

// What decides, from a node's held fields (one version's (name, value)
// pairs, each name once), whether a live node with them makes an unexpired
// record of a namespace, apart from the namespace itself and the time:
// `ns` is null when the fields make no record at all (a reserved field
// missing or of the wrong kind); `expires_at_ms` 0 means never.
// `ns` and `key` view the fields' own namespace and key values.
struct HeldRecordLife {
  const std::string* ns = nullptr;
  const std::string* key = nullptr;
  uint64_t expires_at_ms = 0;

  bool live_in(std::string_view want_ns, uint64_t now_ms) const {
    return ns != nullptr && *ns == want_ns && (expires_at_ms == 0 || now_ms <= expires_at_ms);
  }
};
HeldRecordLife held_record_life(HeldFields fields);

// The same decision made on a node's fields as the scalar index holds them
// (one version's (name, value) pairs, each name once), at time `now_ms`:
// whether a live node with those fields makes an unexpired record of `ns`
// passing the items. The caller vouches that the node is stored and live.
bool held_record_matches(HeldFields fields,
                         std::string_view ns, const std::vector<MemoryFilterItem>* items,
                         uint64_t now_ms);

}  // namespace zv
