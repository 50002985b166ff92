// Test support for the maintenance tests over a record history: writes that
// overwrite records in a shuffled order with hostile payload bytes, deletes,
// vectors on some records, several namespaces, an expiring and a
// quarantined record; and everything a reader sees of a database (the live
// pairs of every partition, every get, a few vector searches) to compare
// before and after maintenance. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/debug_quote.h"
#include "src/record/version_history.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/testing/memory_fixture.h"

namespace zv::sdk_testing {

inline constexpr size_t kHistoryDims = 8;

inline std::vector<float> history_vector(uint64_t n) {
  std::vector<float> v(kHistoryDims);
  for (size_t i = 0; i < kHistoryDims; ++i) v[i] = static_cast<float>((n * 7 + i * 3) % 13) - 5.5f;
  return v;
}

// Bytes a careless encoder or scanner trips over: NUL, control bytes,
// quotes and escapes, line ends, multi-byte characters and a long run.
inline std::string hostile_payload(uint64_t n) {
  static const std::string pieces[] = {std::string("nul\0in", 6), "\x01\x02\x1f", "\"'\\",
                                       "line\nfeed\r", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                       std::string(300, 'z')};
  return "w" + std::to_string(n % 5) + " " + pieces[n % 6] + " tail" + std::to_string(n);
}

using RecordKeys = std::vector<std::pair<std::string, std::string>>;

// `rounds` passes over 36 keys in three namespaces, each in a fresh shuffled
// order, alternating single puts and batches, with about one delete in nine;
// then a record with `ttl_ms` to live and a quarantined one written twice.
// Returns every key written. `n` numbers the writes across calls.
inline RecordKeys write_history(const EmbeddedDb& db, uint64_t seed, int rounds, uint64_t& n,
                                uint64_t ttl_ms) {
  std::mt19937_64 rng(seed);
  RecordKeys keys;
  for (const char* ns : {"alpha", "beta.two", "g"})
    for (int k = 0; k < 12; ++k) keys.emplace_back(ns, "k" + std::to_string(k));
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<MemoryInput> batch;
    for (const auto& [ns, key] : keys) {
      ++n;
      if (rng() % 9 == 0) {
        EXPECT_TRUE(db.del(ns, key).ok());
        continue;
      }
      MemoryInput in = make_input(ns, key, hostile_payload(n), {{"n", FieldValue::integer(int64_t(n))}});
      if (key.back() % 2 == 0) in.vector = history_vector(n);
      if (round % 2 == 0) {
        EXPECT_TRUE(db.put(std::move(in)).ok());
      } else {
        batch.push_back(std::move(in));
      }
    }
    if (!batch.empty()) {
      EXPECT_TRUE(db.put_batch(std::move(batch)).ok());
    }
  }
  MemoryInput expiring = make_input("g", "expiring", "soon gone " + std::to_string(n));
  expiring.ttl_ms = ttl_ms;
  EXPECT_TRUE(db.put(expiring).ok());
  MemoryInput held = make_input("g", "held", "under review");
  held.quarantine = true;
  held.vector = history_vector(n + 5);
  EXPECT_TRUE(db.put(held).ok());
  EXPECT_TRUE(db.put(make_input("g", "held", "still under review " + std::to_string(n))).ok());
  keys.emplace_back("g", "expiring");
  keys.emplace_back("g", "held");
  return keys;
}

// What readers see: the live pairs of every partition (the log checkpoint
// aside, which compact_wal itself rewrites), the record of every key and the
// hits of four vector searches.
struct SeenState {
  std::vector<std::vector<KvPair>> pairs;
  std::map<std::string, std::optional<MemoryRecord>> records;
  std::vector<std::vector<std::pair<NodeId, float>>> searches;
};

inline SeenState seen_state(const EmbeddedDb& db, const RecordKeys& keys) {
  SeenState s;
  auto engine = db.engine();
  EXPECT_TRUE(engine.ok());
  if (!engine.ok()) return s;
  for (uint8_t p = 0; p < kPartitionCount; ++p) {
    auto pairs = (*engine)->backend->scan_all(static_cast<Partition>(p));
    EXPECT_TRUE(pairs.ok());
    s.pairs.push_back(pairs.ok() ? std::move(pairs).value() : std::vector<KvPair>());
    if (static_cast<Partition>(p) == Partition::kInternalMetadata)
      std::erase_if(s.pairs.back(), [](const KvPair& kv) { return kv.key == "checkpoint_seq"; });
  }
  for (const auto& [ns, key] : keys) {
    auto r = db.get(ns, key);
    EXPECT_TRUE(r.ok()) << ns << "/" << key;
    if (r.ok()) s.records[ns + "/" + key] = *r;
  }
  for (uint64_t q = 0; q < 4; ++q) {
    auto hits = db.search_vector(history_vector(q * 11 + 1), 10);
    EXPECT_TRUE(hits.ok());
    if (hits.ok()) s.searches.push_back(*hits);
  }
  return s;
}

// The first key (quoted) whose pair differs between two scans, or "".
inline std::string first_difference(const std::vector<KvPair>& a, const std::vector<KvPair>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
    const KvPair& at = i < a.size() ? a[i] : b[i];
    return debug_quote(at.key) + (i < a.size() && i < b.size() && a[i].key == b[i].key ? " (value)" : "");
  }
  return "";
}

inline void expect_same_state(const SeenState& a, const SeenState& b, const std::string& when) {
  ASSERT_EQ(a.pairs.size(), b.pairs.size()) << when;
  for (size_t p = 0; p < a.pairs.size(); ++p)
    EXPECT_EQ(first_difference(a.pairs[p], b.pairs[p]), "")
        << when << ": partition " << p << ", " << a.pairs[p].size() << " vs " << b.pairs[p].size() << " pairs";
  EXPECT_EQ(a.records, b.records) << when;
  EXPECT_EQ(a.searches, b.searches) << when;
}

// Every record keeps at most `limit` versions.
inline void expect_histories_within(const EmbeddedDb& db, const RecordKeys& keys, uint64_t limit) {
  auto engine = db.engine();
  ASSERT_TRUE(engine.ok());
  for (const auto& [ns, key] : keys) {
    auto history = (*engine)->backend->scan_prefix(Partition::kVersions, version_prefix(ns, key));
    ASSERT_TRUE(history.ok());
    EXPECT_LE(history->size(), limit) << ns << "/" << key;
  }
}

}  // namespace zv::sdk_testing
