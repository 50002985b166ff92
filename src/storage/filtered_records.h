// The records of one namespace that satisfy an equality filter map, found
// through the derived indexes: the payload index of the first filter (the
// namespace index without filters, or when the payload index cannot answer
// that value), every candidate read and checked against all filters. Thread-
// safe as the engine is; reads only.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/memory_record.h"
#include "src/storage/storage_engine.h"
#include "src/text/derived_lookup.h"

namespace zv {

// Live, unexpired records of `ns` whose metadata equals every filter entry,
// sorted by key bytes, ties by node id. When the index gave nothing and no
// derived index state exists, every stored node is scanned instead. A list
// value in the first filter fails with the payload index's Validation error.
ZolvaResult<std::vector<MemoryRecord>> list_filtered_records(StorageEngine& engine,
                                                             std::string_view ns,
                                                             const FieldMap& filters);

// list_filtered_records' fallback alone: every stored node scanned (adds 1
// to derived_full_scan_fallbacks), the matching records in its order.
ZolvaResult<std::vector<MemoryRecord>> scan_filtered_records(StorageEngine& engine,
                                                             std::string_view ns,
                                                             const FieldMap& filters);

// The candidates list_filtered_records reads before the fallback: each id
// of the chosen index once, in index order, with whether the derived index
// state exists. Adds 1 to derived_prefix_scans.
ZolvaResult<text::DerivedLookup> filtered_candidate_ids(StorageEngine& engine, std::string_view ns,
                                                        const FieldMap& filters);

// The ids the scalar index lists under the first filter's value, in the
// order added (an id may repeat), with their index handles (the engine
// keeps them for the next search of the same value over the same list): records of every namespace, and every record of `ns`
// that the payload index lists under the value and that passes the filters
// among them, while the scalar index stands for the stored nodes. None when
// that list cannot stand in for the payload index's (a value other than a
// string, an int or a bool, a value the payload index does not answer, a
// scalar index out of step, a state record that does not read), or when
// most of the nodes it names would be of other namespaces (the statistics
// of the namespace field say so), which the payload index leaves out. A
// record found through it is the payload index's only once
// payload_index_lists says so.
std::shared_ptr<const CandidateHandles> held_filter_candidates(StorageEngine& engine,
                                                              std::string_view ns,
                                                              const FieldMap& filters);

// Whether the payload index holds, under the first filter's value, the entry
// of each record (its key, its id) naming that id. False on a read error.
bool payload_index_lists(StorageEngine& engine, std::string_view ns, const FieldMap& filters,
                         std::span<const std::pair<std::string_view, NodeId>> records);

}  // namespace zv
