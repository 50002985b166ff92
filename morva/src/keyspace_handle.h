// What the engine's background parts know of a keyspace: its name (worker
// messages, logs) and the lowest sequence number its memtables still hold
// (journal maintenance). The keyspace implements it; tests implement it too. An
// implementation must be thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morva {

class KeyspaceHandle {
 public:
  virtual ~KeyspaceHandle() = default;
  virtual std::string name() const = 0;
  // The lowest sequence number of an entry still in a memtable of the
  // keyspace tree (active or sealed); none when every entry written reached
  // a table (or was dropped by compaction since).
  virtual std::optional<uint64_t> lowest_memtable_seqno() const = 0;
};

// Whether the keyspace holds nothing at or below `seqno` outside its tables:
// a journal whose entries for it end at `seqno` is no longer needed for it,
// whether or not the keyspace still has a table.
inline bool persisted_through(const KeyspaceHandle& keyspace, uint64_t seqno) {
  const std::optional<uint64_t> lowest = keyspace.lowest_memtable_seqno();
  return !lowest || *lowest > seqno;
}

}  // namespace morva
