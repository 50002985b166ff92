#include "src/storage/filtered_records.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/runtime/operational_counters.h"
#include "src/storage/drop_repeats.h"
#include "src/storage/field_stats.h"
#include "src/storage/scalar_index.h"
#include "src/text/derived_index.h"
#include "src/text/derived_lookup.h"

namespace zv {
namespace {

ZolvaResult<text::DerivedLookup> candidate_ids(StorageBackend& backend, std::string_view ns,
                                               const FieldMap& filters) {
  if (!filters.empty()) {
    const auto& [field, value] = *filters.begin();
    // A list value is refused by the payload lookup itself.
    if (text::payload_lookup_usable(ns, field, value)) {
      return text::payload_index_ids(backend, ns, field, value, 0, std::nullopt);
    }
  }
  return text::namespace_index_ids(backend, ns, 0, std::nullopt);
}

void keep_matching(const std::vector<EngineNode>& nodes, std::string_view ns,
                   const FieldMap& filters, std::vector<MemoryRecord>* out) {
  for (const EngineNode& node : nodes) {
    std::optional<MemoryRecord> r = MemoryRecord::from_node(node, /*exclude_expired=*/true);
    if (!r || r->ns != ns || !matches_equality_filters(r->metadata, filters)) continue;
    out->push_back(std::move(*r));
  }
}

void sort_by_key(std::vector<MemoryRecord>& records) {
  std::sort(records.begin(), records.end(), [](const MemoryRecord& a, const MemoryRecord& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.node_id < b.node_id;
  });
}

}  // namespace

ZolvaResult<text::DerivedLookup> filtered_candidate_ids(StorageEngine& engine, std::string_view ns,
                                                        const FieldMap& filters) {
  ZV_ASSIGN_OR_RETURN(text::DerivedLookup lookup, candidate_ids(*engine.backend, ns, filters));
  OperationalCounters::global().derived_prefix_scans.add(1);
  drop_repeated_ids(lookup.ids, [](NodeId id) { return id; });
  return lookup;
}

ZolvaResult<std::vector<MemoryRecord>> list_filtered_records(StorageEngine& engine,
                                                             std::string_view ns,
                                                             const FieldMap& filters) {
  ZV_ASSIGN_OR_RETURN(const text::DerivedLookup lookup, filtered_candidate_ids(engine, ns, filters));
  std::vector<MemoryRecord> records;
  {
    ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.get_many(lookup.ids));
    keep_matching(nodes, ns, filters, &records);
  }
  if (records.empty() && !lookup.state_exists) return scan_filtered_records(engine, ns, filters);
  sort_by_key(records);
  return records;
}

namespace {

// Whether the records of `ns` make at least half of the nodes, by the
// statistics of the namespace field: the scalar index's list of a value
// then holds at most about twice the ids of the namespace's own. Statistics
// that may leave namespaces out (a field at its bound of texts, or dropped)
// say no.
bool namespace_holds_most(const StorageEngine& engine, std::string_view ns) {
  std::shared_lock lock(engine.field_stats.mu);
  const FieldStats::ValueCounts* counts = engine.field_stats.value.field(std::string(kZolvaNamespace));
  if (counts == nullptr || counts->size() >= FieldStats::kMaxValuesPerField) return false;
  uint64_t all = 0;
  for (const auto& [text, n] : *counts) all += n;
  auto it = counts->find(std::string(ns));
  return it != counts->end() && it->second * 2 >= all;
}

}  // namespace

std::shared_ptr<const CandidateHandles> held_filter_candidates(StorageEngine& engine,
                                                              std::string_view ns,
                                                              const FieldMap& filters) {
  const std::shared_ptr<ScalarIndex> scalars = engine.scalar_index;
  if (filters.empty() || !scalars || !scalars->in_step()) return nullptr;
  const auto& [field, value] = *filters.begin();
  // Kinds whose scalar index equality is the filters' and whose payload
  // index text names one value: no float (0.0 and -0.0), no date.
  if (value.if_string() == nullptr && value.if_int() == nullptr && value.if_bool() == nullptr)
    return nullptr;
  if (!text::payload_lookup_usable(ns, field, value) || !namespace_holds_most(engine, ns))
    return nullptr;
  // The payload index's lookup fails on a state record that does not read.
  if (!text::DerivedIndexState::read(*engine.backend).ok()) return nullptr;
  // The key only picks the entry; the entry itself is checked against the
  // list (and the index) before it is used.
  ZolvaResult<std::string> key = text::scalar_index_key(ns, field, value);
  if (!key.ok()) return nullptr;
  return engine.candidate_handles.get(engine.vector_index(), *key, scalars->lookup(field, value));
}

bool payload_index_lists(StorageEngine& engine, std::string_view ns, const FieldMap& filters,
                         std::span<const std::pair<std::string_view, NodeId>> records) {
  if (filters.empty()) return false;
  const auto& [field, value] = *filters.begin();
  ZolvaResult<std::string> prefix = text::scalar_index_key(ns, field, value);
  if (!prefix.ok()) return false;
  std::string key;
  for (const auto& [record_key, id] : records) {
    key.assign(*prefix).append(record_key);
    ZolvaResult<std::optional<std::string>> got = engine.backend->get(Partition::kPayloadIndex, key);
    if (!got.ok() || !*got || node_id_from_key(**got) != id) return false;
  }
  return true;
}

ZolvaResult<std::vector<MemoryRecord>> scan_filtered_records(StorageEngine& engine,
                                                             std::string_view ns,
                                                             const FieldMap& filters) {
  OperationalCounters::global().derived_full_scan_fallbacks.add(1);
  std::vector<MemoryRecord> records;
  {
    ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.scan_all_nodes());
    keep_matching(nodes, ns, filters, &records);
  }
  sort_by_key(records);
  return records;
}

}  // namespace zv
