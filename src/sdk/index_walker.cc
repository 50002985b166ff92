/*
 * Chooses the index that supplies candidate node ids for a listing and reads the ids from it. The
 * choice is a CandidateSource: with a payload it means one field and value in the payload index,
 * without one the whole namespace index. The same source then drives either lookup_candidates,
 * which reads one page by skip and limit, or an IndexIdWalker, which keeps an iterator open and
 * returns ids in groups. At most one equality condition narrows the candidates, so a caller still
 * has to apply its other filters to the records.
 */
#include "src/sdk/index_walker.h"

#include <algorithm>

#include "src/record/node_key.h"
#include "src/runtime/operational_counters.h"
#include "src/text/derived_index.h"

namespace zv {

namespace {

// Kinds not listed, such as lists, give false and so fall back to the namespace index.
bool is_scalar(const FieldValue& v) {
  switch (v.kind()) {
    case FieldKind::kString:
    case FieldKind::kInt:
    case FieldKind::kFloat:
    case FieldKind::kBool:
    case FieldKind::kDateTime:
    case FieldKind::kNull:
      return true;
    default:
      return false;
  }
}

CandidateSource source_for(std::string_view ns, const std::string& field, const FieldValue& value) {
  if (!is_scalar(value) || !text::payload_lookup_usable(ns, field, value)) return {};
  return CandidateSource{CandidateSource::Payload{field, value}};
}

// The closing NUL ends the namespace name, so a walk of "ab" does not also take in the entries of
// "abc".
ZolvaResult<std::string> source_prefix(std::string_view ns, const CandidateSource& source) {
  if (source.payload) return text::scalar_index_key(ns, source.payload->field, source.payload->value);
  std::string prefix(ns);
  prefix.push_back('\0');
  return prefix;
}

// Has to branch on the same condition as source_prefix, or a prefix of one index would be searched
// in the other's partition.
Partition source_partition(const CandidateSource& source) {
  return source.payload ? Partition::kPayloadIndex : Partition::kNamespaceIndex;
}

}  // namespace

// When filter_ops is set, `filters` is not consulted, even if no equality is found. Only the first
// equality is tried: for a > 1, b = 2, c = 3 the source is b = 2, and if b's value cannot be
// looked up, the namespace index is used rather than c.
CandidateSource choose_candidate_source(std::string_view ns, const MemoryListOptions& options) {
  if (options.filter_ops) {
    const auto& items = *options.filter_ops;
    auto eq = std::find_if(items.begin(), items.end(),
                           [](const MemoryFilterItem& i) { return i.op == FilterOp::kEq; });
    if (eq == items.end()) return {};
    return source_for(ns, eq->field, eq->value);
  }
  if (options.filters.empty()) return {};
  const auto& [field, value] = *options.filters.begin();
  return source_for(ns, field, value);
}

ZolvaResult<text::DerivedLookup> lookup_candidates(StorageBackend& backend, std::string_view ns,
                                                   const CandidateSource& source, uint64_t skip,
                                                   uint64_t limit, text::DerivedWalkResume* resume) {
  CounterCell* scans = &OperationalCounters::global().derived_prefix_scans;
  if (source.payload) {
    return text::payload_index_ids(backend, ns, source.payload->field, source.payload->value, skip,
                                   limit, scans, resume);
  }
  return text::namespace_index_ids(backend, ns, skip, limit, scans, resume);
}

ZolvaResult<IndexIdWalker> IndexIdWalker::open(StorageBackend& backend, std::string_view ns,
                                               const CandidateSource& source,
                                               uint64_t group_size) {
  ZV_ASSIGN_OR_RETURN(std::string prefix, source_prefix(ns, source));
  // The iteration first, then the state, as the page lookups read them.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> it,
                      backend.prefix_iter(source_partition(source), prefix));
  ZV_ASSIGN_OR_RETURN(std::optional<text::DerivedIndexState> state,
                      text::DerivedIndexState::read(backend));
  // A group size of 0 is raised to 1, as next_group would otherwise return an empty group at once,
  // which reads as the end.
  return IndexIdWalker(std::move(it), state.has_value(), std::max<uint64_t>(group_size, 1));
}

// An empty group marks the end. Five entries in groups of two come as 2, 2, 1 and then 0; four
// come as 2, 2 and 0, because a full group does not look ahead.
ZolvaResult<std::vector<NodeId>> IndexIdWalker::next_group() {
  OperationalCounters::global().derived_prefix_scans.add(1);
  std::vector<NodeId> ids;
  if (!it_) return ids;
  // The reservation is capped, so a very large group size does not allocate memory for ids that
  // may not exist.
  ids.reserve(static_cast<size_t>(std::min<uint64_t>(group_size_, 4096)));
  while (ids.size() < group_size_) {
    // Read in place: only the 16 id bytes of each entry are needed.
    std::optional<ZolvaResult<PrefixIter::View>> item = it_->next_view();
    if (!item) {
      it_.reset();
      break;
    }
    // The ids already gathered for this group are dropped with the error. The iterator is gone
    // too, so a further call returns an empty group, not the error again; callers must stop here.
    if (!item->ok()) {
      it_.reset();
      return make_unexpected(std::move(*item).error());
    }
    // A value that does not parse as an id is skipped without counting towards the group, so a
    // short group still means the entries ran out.
    if (std::optional<NodeId> id = node_id_from_key((*item)->value)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace zv
