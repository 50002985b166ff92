/*
 * Answers index lookups by walking the entries under one key prefix and turning their values into
 * node ids. The two public lookups differ only in the partition and prefix they build; both hand
 * over to the same walk, which applies skip and limit. Given a resume store, the walk first asks
 * it for a key to start after, and on a full page leaves its last key there for the next call.
 */
#include "src/text/derived_lookup.h"

#include "src/record/node_key.h"
#include "src/text/derived_index.h"

namespace zv::text {

namespace {

ZolvaResult<DerivedLookup> walk(StorageBackend& backend, Partition partition,
                                std::string_view prefix, uint64_t skip,
                                std::optional<uint64_t> limit, CounterCell* prefix_scans,
                                DerivedWalkResume* resume) {
  // The generation goes first: read before the walk, an unchanged one later
  // proves that nothing this walk could see has changed since.
  const std::optional<uint64_t> read = resume != nullptr ? backend.visible_generation() : std::nullopt;
  // A backend that reports no generation cannot prove that nothing changed, so the resume store is
  // then neither asked nor filled, and the 0 below goes unused.
  const bool resumable = read.has_value();
  const uint64_t generation = read.value_or(0);
  std::optional<std::string> after;
  if (resumable && skip > 0) after = resume->find(partition, prefix, skip, generation);
  // Kept apart from skip, which is counted down or zeroed below, because the resume entry needs
  // the position in the whole listing.
  const uint64_t position = skip;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> it,
                      after ? backend.prefix_iter_after(partition, prefix, *after)
                            : backend.prefix_iter(partition, prefix));
  if (after) skip = 0;  // every entry up to `after` was counted before
  // An undecodable state fails the lookup before it is counted as a scan.
  ZV_ASSIGN_OR_RETURN(std::optional<DerivedIndexState> state, DerivedIndexState::read(backend));
  if (prefix_scans != nullptr) prefix_scans->add(1);
  DerivedLookup out;
  out.state_exists = state.has_value();
  // The loop tests the limit only after adding an id, so without this a limit of 0 would return
  // one.
  if (limit && *limit == 0) return out;
  while (std::optional<ZolvaResult<PrefixIter::View>> item = it->next_view()) {
    if (!item->ok()) return make_unexpected(std::move(*item).error());
    const std::optional<NodeId> id = node_id_from_key((*item)->value);
    if (!id) continue;  // not 16 bytes: neither returned nor skipped
    if (skip > 0) {
      --skip;
      continue;
    }
    out.ids.push_back(*id);
    if (limit && out.ids.size() >= *limit) {
      // A full page: the next one starts after this key.
      if (resumable) {
        // With skip 10 and limit 5 this stores position 15, the skip the next page will ask with,
        // whether this walk started at the front or after a remembered key.
        resume->remember(partition, prefix, position + *limit, std::string((*item)->key),
                         generation);
      }
      break;
    }
  }
  return out;
}

}  // namespace

ZolvaResult<DerivedLookup> payload_index_ids(StorageBackend& backend, std::string_view ns,
                                             std::string_view field, const FieldValue& value,
                                             uint64_t skip, std::optional<uint64_t> limit,
                                             CounterCell* prefix_scans,
                                             DerivedWalkResume* resume) {
  // The prefix ends in a NUL, so "red" does not match entries of "redder". A list value fails
  // here, before the backend is touched.
  ZV_ASSIGN_OR_RETURN(std::string prefix, scalar_index_key(ns, field, value));
  return walk(backend, Partition::kPayloadIndex, prefix, skip, limit, prefix_scans, resume);
}

ZolvaResult<DerivedLookup> namespace_index_ids(StorageBackend& backend, std::string_view ns,
                                               uint64_t skip, std::optional<uint64_t> limit,
                                               CounterCell* prefix_scans,
                                               DerivedWalkResume* resume) {
  std::string prefix(ns);
  // Closes the namespace name, so that "n" does not take in the entries of "nn".
  prefix.push_back('\0');
  return walk(backend, Partition::kNamespaceIndex, prefix, skip, limit, prefix_scans, resume);
}

bool payload_lookup_usable(std::string_view ns, std::string_view field, const FieldValue& value) {
  // The comparison holds for -0.0 too, so both zeros are turned away.
  if (const double* f = value.if_float(); f != nullptr && *f == 0.0) return false;
  auto prefix = scalar_index_key(ns, field, value);
  if (!prefix.ok()) return true;  // a list: the lookup reports its own error
  // Assumes the longest record key, as the lookup cannot know which keys exist: a value is refused
  // if even one possible entry could have been too long to store.
  return prefix->size() + kMaxRecordKeyBytes <= kMaxIndexKeyBytes;
}

}  // namespace zv::text
