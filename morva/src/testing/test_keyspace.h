// A keyspace stand-in for journal maintenance and worker tests: a name and a settable
// lowest sequence number left in memtables. Test-only; not thread-safe.
#pragma once

#include <optional>
#include <string>

#include "morva/src/keyspace_handle.h"

namespace morva::testing {

class TestKeyspace final : public KeyspaceHandle {
 public:
  explicit TestKeyspace(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::optional<uint64_t> lowest_memtable_seqno() const override { return unflushed; }
  std::optional<uint64_t> unflushed;

 private:
  std::string name_;
};

}  // namespace morva::testing
