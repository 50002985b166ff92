#include "src/storage/stored_record.h"

#include <array>

#include "src/record/memory_record.h"
#include "src/record/node_codec.h"

namespace zv {

namespace {

// The reserved fields a lean check reads, by their number here.
constexpr std::array<std::string_view, 7> kLeanNames = {
    kZolvaNamespace, kZolvaKey,       kZolvaPayload,  kZolvaCreatedAt,
    kZolvaUpdatedAt, kZolvaVersion, kZolvaExpiresAt};
enum LeanField : size_t { kNs, kKey, kPayload, kCreated, kUpdated, kVersion, kExpires };

// The last entry of each name a lean check reads, found in one pass over a
// stored node's entries (decoding keeps the later of repeated names); only
// names under the reserved prefix are compared with them.
std::array<const FieldEntryView*, kLeanNames.size()> lean_entries(
    std::span<const FieldEntryView> entries) {
  std::array<const FieldEntryView*, kLeanNames.size()> out{};
  for (const FieldEntryView& e : entries) {
    if (!e.name.starts_with(kReservedPrefix)) continue;
    for (size_t i = 0; i < kLeanNames.size(); ++i) {
      if (e.name == kLeanNames[i]) {
        out[i] = &e;
        break;
      }
    }
  }
  return out;
}

// The last entry named `name`, or null.
const FieldEntryView* last_entry(std::span<const FieldEntryView> entries, std::string_view name) {
  const FieldEntryView* found = nullptr;
  for (const FieldEntryView& e : entries) {
    if (e.name == name) found = &e;
  }
  return found;
}

// reserved_time over a scanned entry: an Int of at least 0.
std::optional<uint64_t> entry_time(const FieldEntryView* e) {
  if (e == nullptr) return std::nullopt;
  const std::optional<int64_t> v = field_entry_int(*e);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<std::string_view> entry_text(const FieldEntryView* e) {
  return e != nullptr ? field_entry_text(*e) : std::nullopt;
}

// The items against the metadata fields they name, each value found by
// `value_of` (none: a missing, reserved or undecodable field, which fails
// every item): a map of those fields alone answers them as the whole
// metadata would.
template <typename ValueOf>
bool items_match(const std::vector<MemoryFilterItem>* items, ValueOf&& value_of) {
  if (items == nullptr || items->empty()) return true;
  FieldMap named;
  for (const MemoryFilterItem& item : *items) {
    if (named.count(item.field)) continue;
    std::optional<FieldValue> have = value_of(item.field);
    if (!have) return false;
    named.emplace(item.field, std::move(*have));
  }
  return matches_filter_items(named, *items);
}

// The lean checks of stored_record_key over values already decoded.
const std::string* held_text(const FieldValue* v) { return v != nullptr ? v->if_string() : nullptr; }
std::optional<uint64_t> held_time(const FieldValue* v) {
  const int64_t* t = v != nullptr ? v->if_int() : nullptr;
  if (t == nullptr || *t < 0) return std::nullopt;
  return static_cast<uint64_t>(*t);
}

}  // namespace

std::optional<std::string_view> stored_record_key(const StoredBatch& batch, size_t i,
                                                  std::string_view ns) {
  const std::span<const FieldEntryView> entries = batch.fields(i);
  if ((batch.flags(i) & kNodeLiveMask) != kNodeFlagAlive || entries.empty()) return std::nullopt;
  const auto fields = lean_entries(entries);
  const std::optional<std::string_view> node_ns = entry_text(fields[kNs]);
  if (!node_ns || *node_ns != ns) return std::nullopt;
  const std::optional<std::string_view> key = entry_text(fields[kKey]);
  if (!key || !entry_text(fields[kPayload])) return std::nullopt;
  if (!entry_time(fields[kCreated]) || !entry_time(fields[kUpdated]) ||
      !entry_time(fields[kVersion])) {
    return std::nullopt;
  }
  const std::optional<uint64_t> expires = entry_time(fields[kExpires]);
  if (expires && *expires != 0 && record_now_ms() > *expires) return std::nullopt;
  return key;
}

std::optional<FieldValue> stored_metadata_value(std::span<const FieldEntryView> entries,
                                                std::string_view field) {
  if (is_reserved_field_name(field)) return std::nullopt;
  const FieldEntryView* e = last_entry(entries, field);
  if (e == nullptr) return std::nullopt;
  auto value = decode_field_entry(*e);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

bool stored_record_matches(const StoredBatch& batch, size_t i, std::string_view ns,
                           const std::vector<MemoryFilterItem>* items) {
  if (const EngineNode* whole = batch.whole(i)) {
    const std::optional<MemoryRecord> r = MemoryRecord::from_node(*whole, /*exclude_expired=*/true);
    return r && r->ns == ns && (items == nullptr || matches_filter_items(r->metadata, *items));
  }
  if (!stored_record_key(batch, i, ns)) return false;
  return items_match(items, [&](std::string_view field) {
    return stored_metadata_value(batch.fields(i), field);
  });
}

HeldRecordLife held_record_life(HeldFields fields) {
  std::array<const FieldValue*, kLeanNames.size()> lean{};
  for (const HeldValue* held : fields) {
    const std::string_view name = held->second.field();
    const FieldValue& value = held->first;
    if (!name.starts_with(kReservedPrefix)) continue;
    for (size_t i = 0; i < kLeanNames.size(); ++i) {
      if (name == kLeanNames[i]) {
        lean[i] = &value;
        break;
      }
    }
  }
  HeldRecordLife life;
  const std::string* node_ns = held_text(lean[kNs]);
  if (node_ns == nullptr) return life;
  const std::string* key = held_text(lean[kKey]);
  if (key == nullptr || held_text(lean[kPayload]) == nullptr) return life;
  if (!held_time(lean[kCreated]) || !held_time(lean[kUpdated]) || !held_time(lean[kVersion]))
    return life;
  life.ns = node_ns;
  life.key = key;
  life.expires_at_ms = held_time(lean[kExpires]).value_or(0);
  return life;
}

bool held_record_matches(HeldFields fields,
                         std::string_view ns, const std::vector<MemoryFilterItem>* items,
                         uint64_t now_ms) {
  if (!held_record_life(fields).live_in(ns, now_ms)) return false;
  return items_match(items, [&](std::string_view field) -> std::optional<FieldValue> {
    if (is_reserved_field_name(field)) return std::nullopt;
    for (const HeldValue* held : fields)
      if (held->second.field() == field) return held->first;
    return std::nullopt;
  });
}

}  // namespace zv
