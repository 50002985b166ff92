#include "src/backends/partition_walk.h"

#include "src/backends/morva_backend.h"

namespace zv {

namespace {

// The walk of a backend other than the key-value engine's, through its
// prefix iterator; `visit` gets each item.
template <class Visit>
ZolvaStatus walk_iter(StorageBackend& backend, Partition p, std::string_view prefix, Visit&& visit) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> it, backend.prefix_iter(p, prefix));
  while (std::optional<ZolvaResult<PrefixIter::View>> item = it->next_view()) {
    if (!item->ok()) return make_unexpected(std::move(*item).error());
    if (!visit(**item)) break;
  }
  return {};
}

}  // namespace

// The callers' visitors are handed down as references, not wrapped: the
// key-value engine's walk reaches them from its own per-entry step, with
// no layer of calls in between.
ZolvaStatus for_each_pair(StorageBackend& backend, Partition p, std::string_view prefix,
                          FunctionRef<bool(std::string_view, std::string_view)> visit,
                          bool keep_blocks) {
  if (const auto* morva = dynamic_cast<const MorvaBackend*>(&backend))
    return morva->for_each_pair(p, prefix, visit, keep_blocks);
  return walk_iter(backend, p, prefix,
                   [&](const PrefixIter::View& item) { return visit(item.key, item.value); });
}

ZolvaStatus for_each_key(StorageBackend& backend, Partition p, std::string_view prefix,
                         FunctionRef<bool(std::string_view)> visit) {
  if (const auto* morva = dynamic_cast<const MorvaBackend*>(&backend))
    return morva->for_each_key(p, prefix, visit);
  return walk_iter(backend, p, prefix, [&](const PrefixIter::View& item) { return visit(item.key); });
}

}  // namespace zv
