/*
 * Picks the key walk by the backend's runtime type, with a fallback that turns a pull iterator
 * into visitor calls.
 */
#include "src/backends/key_scan.h"

#include "src/backends/morva_backend.h"

namespace zv {

ZolvaStatus for_each_key(StorageBackend& backend, Partition p, std::string_view prefix,
                         const std::function<bool(std::string_view)>& visit) {
  if (const auto* morva = dynamic_cast<const MorvaBackend*>(&backend))
    return morva->for_each_key(p, prefix, visit);
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> it, backend.prefix_iter(p, prefix));
  while (std::optional<ZolvaResult<PrefixIter::View>> item = it->next_view()) {
    if (!item->ok()) return make_unexpected(std::move(*item).error());
    // Stopping early still returns success, so the status alone cannot tell a caller whether the
    // walk finished.
    if (!visit((*item)->key)) break;
  }
  return {};
}

}  // namespace zv
