#include "src/backends/partition_walk.h"

#include "src/backends/morva_backend.h"

namespace zv {

namespace {

ZolvaStatus walk(StorageBackend& backend, Partition p, std::string_view prefix, bool values,
                 const std::function<bool(std::string_view, std::string_view)>& visit) {
  if (const auto* morva = dynamic_cast<const MorvaBackend*>(&backend))
    return morva->for_each_pair(p, prefix, values, visit);
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> it, backend.prefix_iter(p, prefix));
  while (std::optional<ZolvaResult<PrefixIter::View>> item = it->next_view()) {
    if (!item->ok()) return make_unexpected(std::move(*item).error());
    if (!visit((*item)->key, values ? (*item)->value : std::string_view())) break;
  }
  return {};
}

}  // namespace

ZolvaStatus for_each_pair(StorageBackend& backend, Partition p, std::string_view prefix,
                          const std::function<bool(std::string_view, std::string_view)>& visit) {
  return walk(backend, p, prefix, true, visit);
}

ZolvaStatus for_each_key(StorageBackend& backend, Partition p, std::string_view prefix,
                         const std::function<bool(std::string_view)>& visit) {
  return walk(backend, p, prefix, false,
              [&](std::string_view key, std::string_view) { return visit(key); });
}

}  // namespace zv
