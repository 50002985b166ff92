// Where the last few page lookups of the derived indexes stopped, so that
// the next page of the same listing starts there instead of walking every
// entry before its cursor again (which made paging through a namespace
// quadratic in its size). An entry is kept for one index prefix: the
// position the walk reached (the next page's cursor, in counted entries),
// the last key it took and the backend's visible generation read before the
// walk. It serves only a lookup of that prefix at that position while the
// generation is unchanged: then no write has become visible since, and the
// entries before that key are still exactly the ones counted. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/record/kv_service.h"

namespace zv::text {

class DerivedWalkResume {
 public:
  // The key to start after, when a walk of `prefix` reached `position`
  // under `generation`.
  std::optional<std::string> find(Partition partition, std::string_view prefix, uint64_t position,
                                  uint64_t generation) const;
  // Records that a walk of `prefix` under `generation` counted `position`
  // entries, the last of them at `last_key`. The oldest entry makes room.
  void remember(Partition partition, std::string_view prefix, uint64_t position,
                std::string last_key, uint64_t generation);

 private:
  struct Entry {
    Partition partition{};
    std::string prefix;
    uint64_t position = 0;  // 0: unused (a walk from the start needs none)
    uint64_t generation = 0;
    std::string last_key;
  };
  // A few listings page at once at most; each holds one entry.
  static constexpr size_t kEntries = 8;

  mutable std::mutex mu_;
  std::array<Entry, kEntries> entries_;
  size_t next_ = 0;  // the slot the next new entry takes
};

}  // namespace zv::text
