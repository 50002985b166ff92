// The version-history suite, shared by every KvService implementation: a
// test file instantiates it with a factory of its service over a counting
// backend. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "src/backends/in_memory_backend.h"
#include "src/record/kv_service.h"
#include "src/record/version_history.h"

namespace zv::testing {

// Counts the backend calls version history makes.
class CountingBackend final : public StorageBackend {
 public:
  ZolvaResult<std::vector<KvPair>> scan_all(Partition p) override { return inner.scan_all(p); }
  ZolvaResult<std::unique_ptr<PrefixIter>> prefix_iter(Partition p, std::string_view pre) override {
    // Only prefix iteration counts as a scan; scan_all() leaves the counter alone.
    ++scans;
    return inner.prefix_iter(p, pre);
  }
  ZolvaStatus put(Partition p, std::string_view k, std::string_view v) override {
    return inner.put(p, k, v);
  }
  ZolvaResult<std::optional<std::string>> get(Partition p, std::string_view k) override {
    return inner.get(p, k);
  }
  ZolvaResult<std::vector<KvPair>> multi_get(Partition p, std::span<const std::string> k) override {
    return inner.multi_get(p, k);
  }
  ZolvaStatus del(Partition p, std::string_view k) override { return inner.del(p, k); }
  ZolvaStatus write_batch(std::vector<BatchOp> ops) override {
    // Counted before forwarding, so a batch that fails or is empty counts as well.
    ++batches;
    return inner.write_batch(std::move(ops));
  }
  ZolvaStatus flush() override { return {}; }
  uint64_t limit_hint() const override { return inner.limit_hint(); }

  InMemoryBackend inner;
  int scans = 0;
  int batches = 0;
};

// The payload carries the version number, so records of different versions differ in their stored
// bytes.
inline MemoryRecord rec(std::string ns, std::string key, uint64_t version) {
  MemoryRecord r;
  r.ns = std::move(ns);
  r.key = std::move(key);
  r.version = version;
  r.payload = "v" + std::to_string(version);
  return r;
}

// Builds the KvService under test over a backend, writable or read-only.
using KvServiceFactory =
    std::function<std::shared_ptr<KvService>(std::shared_ptr<StorageBackend>, bool read_only)>;

class VersionHistoryTest : public ::testing::TestWithParam<KvServiceFactory> {
 protected:
  // Reads the history from the backend rather than through the service under test, and returns the
  // versions in scan order, so comparing with a list checks the order too.
  std::vector<uint64_t> versions(std::string_view ns, std::string_view key) {
    std::vector<uint64_t> out;
    auto pairs = backend->scan_prefix(Partition::kVersions, version_prefix(ns, key));
    EXPECT_TRUE(pairs.ok());
    for (const KvPair& p : pairs.value()) {
      // 16 is the fixed part of a key: two u32 lengths and the u64 version, 4 + 4 + 8.
      EXPECT_EQ(p.key.size(), ns.size() + key.size() + 16);
      uint64_t v = 0;
      // The last eight bytes hold the version, high byte first: an ending of 01 00 gives 1, then 1
      // * 256 + 0 = 256. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended.
      for (size_t i = p.key.size() - 8; i < p.key.size(); ++i)
        v = (v << 8) | static_cast<uint8_t>(p.key[i]);
      out.push_back(v);
    }
    return out;
  }
  // Declaration order matters: kv_ptr is built from backend, and kv refers to what kv_ptr owns.
  // Each test gets a new fixture, so the counters start at zero.
  std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
  std::shared_ptr<KvService> kv_ptr = GetParam()(backend, false);
  KvService& kv = *kv_ptr;
};

TEST_P(VersionHistoryTest, KeyLayout) {
  // The explicit 19 is needed because the literal contains zero bytes, at the first of which a
  // plain conversion would stop. It is 4 + 2 + 4 + 1 + 8.
  EXPECT_EQ(version_key("ns", "k", 1),
            std::string("\x02\x00\x00\x00ns\x01\x00\x00\x00k\x00\x00\x00\x00\x00\x00\x00\x01", 19));
  // Both pairs join to "abc"; only the length in front of each part tells them apart.
  EXPECT_NE(version_prefix("a", "bc"), version_prefix("ab", "c"));
  // 255 ends in 00 FF and 256 in 01 00, so byte order agrees with numeric order. Low byte first,
  // FF 00 would sort after 00 01.
  EXPECT_LT(version_key("n", "k", 255), version_key("n", "k", 256));
}

TEST_P(VersionHistoryTest, RecordAndPrune) {
  // With limit 3, writing version 4 drops 1 and writing version 5 drops 2.
  for (uint64_t v = 1; v <= 5; ++v) ASSERT_TRUE(record_version(kv, rec("n", "k", v), 3).ok());
  EXPECT_EQ(versions("n", "k"), (std::vector<uint64_t>{3, 4, 5}));
  // The stored value is the record's binary form.
  auto stored = backend->get(Partition::kVersions, version_key("n", "k", 5));
  EXPECT_EQ(stored.value(), rec("n", "k", 5).encode_binary());

  // Re-recording a version replaces it.
  ASSERT_TRUE(record_version(kv, rec("n", "k", 5), 3).ok());
  EXPECT_EQ(versions("n", "k"), (std::vector<uint64_t>{3, 4, 5}));

  // Big-endian versions: 255 is older than 256 and is pruned first.
  ASSERT_TRUE(record_version(kv, rec("n", "big", 256), std::nullopt).ok());
  // Age goes by version number, not by time of writing, so the record just written is the one
  // dropped.
  ASSERT_TRUE(record_version(kv, rec("n", "big", 255), 1).ok());
  EXPECT_EQ(versions("n", "big"), (std::vector<uint64_t>{256}));

  // Limit 0 drops everything, the new version included.
  ASSERT_TRUE(record_version(kv, rec("n", "zero", 1), 0).ok());
  EXPECT_TRUE(versions("n", "zero").empty());
}

// A key written many times, each version a whole record with its vector:
// every write prunes to the newest `limit` versions (a lowered limit drops
// many at once), the kept versions keep their bytes, the keys-only scan
// lists exactly what the full scan lists, and a neighbour's history stays.
TEST_P(VersionHistoryTest, LongHistoryKeepsTheNewestVersionsWithTheirBytes) {
  // Filling the 384 floats with the version makes each stored vector distinct, so bytes swapped
  // between versions would show.
  auto big = [](uint64_t v) {
    MemoryRecord r = rec("n", "k", v);
    r.vector = std::vector<float>(384, static_cast<float>(v));
    return r;
  };
  // "k2" starts with "k", so this neighbour would be caught by the scans and the delete below if
  // the prefix did not include the key's length.
  ASSERT_TRUE(record_version(kv, rec("n", "k2", 1), std::nullopt).ok());
  // Each pair is the last version to write and the limit in force. Version 41 is the first under
  // limit 8: it finds 9..40 stored, so 25 versions go at once and 34..41 stay. In the last phase
  // the history grows from 38..45 to 38..69 before pruning starts again.
  const std::vector<std::pair<uint64_t, uint64_t>> phases = {{40, 32}, {45, 8}, {80, 32}};
  uint64_t v = 0;
  for (const auto& [until, limit] : phases) {
    while (v < until) ASSERT_TRUE(record_version(kv, big(++v), limit).ok());
    // The newest `limit`: 9..40, then 38..45, then (refilled past 32) 49..80.
    std::vector<uint64_t> want;
    // The limit never exceeds v in these phases, so the unsigned subtraction does not wrap; the
    // first gives 40 - 32 + 1 = 9.
    for (uint64_t w = v - limit + 1; w <= v; ++w) want.push_back(w);
    EXPECT_EQ(versions("n", "k"), want) << "up to " << until;
    for (uint64_t w : want)
      EXPECT_EQ(backend->get(Partition::kVersions, version_key("n", "k", w)).value(),
                big(w).encode_binary()) << w;
    auto keys = kv.scan_prefix_keys(Partition::kVersions, version_prefix("n", "k"));
    auto pairs = kv.scan_prefix(Partition::kVersions, version_prefix("n", "k"));
    ASSERT_TRUE(keys.ok() && pairs.ok());
    ASSERT_EQ(keys.value().size(), pairs.value().size());
    for (size_t i = 0; i < keys.value().size(); ++i) EXPECT_EQ(keys.value()[i], pairs.value()[i].key);
  }
  ASSERT_TRUE(delete_versions(kv, "n", "k").ok());
  EXPECT_TRUE(versions("n", "k").empty());
  EXPECT_EQ(versions("n", "k2"), (std::vector<uint64_t>{1}));
}

TEST_P(VersionHistoryTest, HistoriesOfLookalikeRecordsStaySeparate) {
  // The two histories use different numbers, 1..3 and 10..30, so an entry that strayed into the
  // other one would be visible.
  for (uint64_t v = 1; v <= 3; ++v) {
    ASSERT_TRUE(record_version(kv, rec("a", "bc", v), 2).ok());
    ASSERT_TRUE(record_version(kv, rec("ab", "c", v * 10), 2).ok());
  }
  EXPECT_EQ(versions("a", "bc"), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(versions("ab", "c"), (std::vector<uint64_t>{20, 30}));
  ASSERT_TRUE(delete_versions(kv, "a", "bc").ok());
  EXPECT_TRUE(versions("a", "bc").empty());
  EXPECT_EQ(versions("ab", "c"), (std::vector<uint64_t>{20, 30}));
}

TEST_P(VersionHistoryTest, NoLimitNeverScansAndEmptyDeleteWritesNothing) {
  for (uint64_t v = 1; v <= 4; ++v)
    ASSERT_TRUE(record_version(kv, rec("n", "k", v), std::nullopt).ok());
  // Must come before versions(), which reads through the same counting backend.
  EXPECT_EQ(backend->scans, 0);
  EXPECT_EQ(versions("n", "k").size(), 4u);
  // Taken as a baseline, so the checks below hold however many batches the writes above needed.
  const int batches = backend->batches;
  ASSERT_TRUE(delete_versions(kv, "n", "none").ok());
  EXPECT_EQ(backend->batches, batches);
  // Exactly four versions are stored, so a limit of 4 leaves nothing to drop and no batch may be
  // sent.
  ASSERT_TRUE(prune_versions(kv, "n", "k", 4).ok());
  EXPECT_EQ(backend->batches, batches);
}

TEST_P(VersionHistoryTest, ReadOnlyRefusesWritesButScans) {
  ASSERT_TRUE(record_version(kv, rec("n", "k", 1), std::nullopt).ok());
  // Shares the backend with the writable kv, so version 1 is there for it to scan.
  std::shared_ptr<KvService> ro_ptr = GetParam()(backend, true);
  KvService& ro = *ro_ptr;
  const std::string refusal =
      "Validation error on read_only: StorageEngine is read-only; write operation rejected";
  auto put = record_version(ro, rec("n", "k", 2), 5);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message(), refusal);
  auto del = delete_versions(ro, "n", "k");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().message(), refusal);
  EXPECT_TRUE(prune_versions(ro, "n", "k", 5).ok());  // nothing to drop: scan only
  // Still only version 1: the refused put added nothing and the refused delete removed nothing.
  EXPECT_EQ(versions("n", "k"), (std::vector<uint64_t>{1}));
}

}  // namespace zv::testing
