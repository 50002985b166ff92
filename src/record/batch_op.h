// The vocabulary of the key-value store: its fixed partitions, a stored
// pair and one operation of an atomic batch. Plain values, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zv {

// One fixed partition of the store; the numbers are stable.
enum class Partition : uint8_t {
  kDefault = 0,            // node records under 16-byte ids
  kTombstoneStorage = 1,   // archived nodes
  kCompressedArchive = 2,
  kTombstones = 3,
  kNamespaceIndex = 4,
  kPayloadIndex = 5,
  kTextIndex = 6,
  kSparseIndex = 7,
  kInternalMetadata = 8,
  kVersions = 9,
};
inline constexpr uint8_t kPartitionCount = 10;

// "default", "tombstone_storage", ... "versions": the keyspace names.
std::string_view partition_name(Partition p);

struct KvPair {
  std::string key;
  std::string value;
  bool operator==(const KvPair&) const = default;
};

// One operation of an atomic batch, owning its bytes.
struct BatchOp {
  enum class Kind : uint8_t { kPut, kDelete };
  Kind kind = Kind::kPut;
  Partition partition = Partition::kDefault;
  std::string key;
  std::string value;  // empty for a delete

  static BatchOp put(Partition p, std::string key, std::string value) {
    return BatchOp{Kind::kPut, p, std::move(key), std::move(value)};
  }
  static BatchOp del(Partition p, std::string key) {
    return BatchOp{Kind::kDelete, p, std::move(key), {}};
  }
  bool operator==(const BatchOp&) const = default;
};

}  // namespace zv
