/*
 * Runs the shared version-history suite twice over BackendKvService: once directly, and once
 * behind a wrapper that does not override the keys-only scan. The second run makes the suite's
 * comparison of keys-only and full scans exercise the base class's fallback.
 */
#include <gtest/gtest.h>

#include "src/backends/backend_kv_service.h"
#include "src/backends/testing/version_history_suite.h"

namespace zv::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(BackendKvService, VersionHistoryTest,
                         ::testing::Values([](std::shared_ptr<StorageBackend> b, bool ro) {
                           return std::shared_ptr<KvService>(
                               std::make_shared<BackendKvService>(std::move(b), ro));
                         }));

// A service that leaves the keys-only scan to KvService's own fallback, as
// a test double would.
class ThreeMethodKvService final : public KvService {
 public:
  // The read-only flag goes straight to inner_; this class checks nothing itself, so refusals come
  // from there.
  ThreeMethodKvService(std::shared_ptr<StorageBackend> b, bool ro) : inner_(std::move(b), ro) {}
  ZolvaStatus kv_put(Partition p, std::string_view k, std::string_view v) override {
    return inner_.kv_put(p, k, v);
  }
  ZolvaStatus kv_write_batch(std::vector<BatchOp> ops) override {
    return inner_.kv_write_batch(std::move(ops));
  }
  ZolvaResult<std::vector<KvPair>> scan_prefix(Partition p, std::string_view prefix) override {
    return inner_.scan_prefix(p, prefix);
  }

 private:
  BackendKvService inner_;
};

// Both instantiations share VersionHistoryTest, so their prefixes must differ to keep the test
// names unique.
INSTANTIATE_TEST_SUITE_P(DefaultKeysScan, VersionHistoryTest,
                         ::testing::Values([](std::shared_ptr<StorageBackend> b, bool ro) {
                           return std::shared_ptr<KvService>(
                               std::make_shared<ThreeMethodKvService>(std::move(b), ro));
                         }));

}  // namespace
}  // namespace zv::testing
