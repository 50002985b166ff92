/*
 * Unpacks an open StorageEngine into the parts the text layer's functions take and hands their
 * results back unchanged, keeping no state of its own; both record-change overloads get those
 * parts through index_target, while the two lookups need only the backend and a counter.
 */
#include "src/sdk/record_index.h"

#include "src/runtime/operational_counters.h"

namespace zv {

text::TextIndexTarget index_target(StorageEngine& engine) {
  // Built afresh on each call from the engine's current members; backend is dereferenced here, so
  // it must be set.
  return text::TextIndexTarget{*engine.backend, engine, engine.text_stats, engine.index_locks};
}

ZolvaStatus apply_record_change(StorageEngine& engine, const MemoryRecord* old_record,
                                const MemoryRecord* new_record) {
  return text::apply_record_change(index_target(engine), old_record, new_record);
}

ZolvaStatus apply_record_change(StorageEngine& engine, const MemoryRecord* old_record,
                                const MemoryRecord* new_record, const PackedBatch& first) {
  return text::apply_record_change(index_target(engine), old_record, new_record, first);
}

ZolvaResult<text::DerivedLookup> payload_index_ids(StorageEngine& engine, std::string_view ns,
                                                   std::string_view field, const FieldValue& value,
                                                   uint64_t skip, std::optional<uint64_t> limit) {
  // The counter goes in by address and is process-wide, so lookups on different engines add to one
  // total.
  return text::payload_index_ids(*engine.backend, ns, field, value, skip, limit,
                                 &OperationalCounters::global().derived_prefix_scans);
}

ZolvaResult<text::DerivedLookup> namespace_index_ids(StorageEngine& engine, std::string_view ns,
                                                     uint64_t skip, std::optional<uint64_t> limit) {
  return text::namespace_index_ids(*engine.backend, ns, skip, limit,
                                   &OperationalCounters::global().derived_prefix_scans);
}

ZolvaResult<text::TextIndexExpectedEntries> collect_text_index_entries(
    StorageEngine& engine, std::optional<std::string_view> ns_filter) {
  // The scan takes in every namespace before ns_filter applies, so a filter narrows the result but
  // not the nodes read; a failed scan returns its error here.
  ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.scan_all_nodes());
  return text::collect_text_index_entries_from_nodes(nodes, ns_filter);
}

}  // namespace zv
