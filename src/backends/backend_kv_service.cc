/*
 * Puts a read-only check in front of a backend's writes and gathers the keys under a prefix. The
 * write methods test the flag before calling the backend, so a refused batch writes nothing.
 */
#include "src/backends/backend_kv_service.h"

namespace zv {

ZolvaError read_only_error() {
  return ZolvaError::validation(std::string(kReadOnlyField), std::string(kReadOnlyReason));
}

ZolvaResult<std::vector<std::string>> prefix_keys(StorageBackend& backend, Partition p,
                                                  std::string_view prefix) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> it, backend.prefix_iter(p, prefix));
  std::vector<std::string> keys;
  while (std::optional<ZolvaResult<PrefixIter::View>> item = it->next_view()) {
    // An error midway discards the keys gathered so far, so callers never get a partial list.
    if (!item->ok()) return make_unexpected(std::move(*item).error());
    // Copied because the iterator behind the view is destroyed on return.
    keys.emplace_back(item->value().key);
  }
  return keys;
}

ZolvaStatus BackendKvService::kv_put(Partition p, std::string_view key, std::string_view value) {
  if (read_only_) return make_unexpected(read_only_error());
  return backend_->put(p, key, value);
}

ZolvaStatus BackendKvService::kv_write_batch(std::vector<BatchOp> ops) {
  if (read_only_) return make_unexpected(read_only_error());
  return backend_->write_batch(std::move(ops));
}

ZolvaStatus BackendKvService::kv_write_packed(const PackedBatch& batch) {
  if (read_only_) return make_unexpected(read_only_error());
  return backend_->write_packed(batch);
}

}  // namespace zv
