// An in-memory backend for the search tests whose point reads of keys
// starting with a chosen prefix fail (a damaged or unreachable store).
// Test-only; the prefix is set before use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/backends/in_memory_backend.h"
#include "src/backends/storage_backend.h"

namespace zv::search_testing {

class FaultyBackend final : public StorageBackend {
 public:
  std::string fail_prefix;

  ZolvaResult<std::vector<KvPair>> scan_all(Partition p) override { return inner.scan_all(p); }
  ZolvaResult<std::unique_ptr<PrefixIter>> prefix_iter(Partition p, std::string_view x) override {
    return inner.prefix_iter(p, x);
  }
  ZolvaStatus put(Partition p, std::string_view k, std::string_view v) override {
    return inner.put(p, k, v);
  }
  ZolvaResult<std::optional<std::string>> get(Partition p, std::string_view k) override {
    if (!fail_prefix.empty() && k.starts_with(fail_prefix)) return make_unexpected(ZolvaError::backend("read failed"));
    return inner.get(p, k);
  }
  ZolvaResult<std::vector<KvPair>> multi_get(Partition p, std::span<const std::string> k) override {
    return inner.multi_get(p, k);
  }
  ZolvaStatus del(Partition p, std::string_view k) override { return inner.del(p, k); }
  ZolvaStatus write_batch(std::vector<BatchOp> ops) override { return inner.write_batch(std::move(ops)); }
  ZolvaStatus flush() override { return {}; }
  uint64_t limit_hint() const override { return inner.limit_hint(); }

  InMemoryBackend inner;
};

}  // namespace zv::search_testing
