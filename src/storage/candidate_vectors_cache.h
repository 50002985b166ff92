// The candidates of recent equality filters, each with the index handles of
// the candidates' values sorted for one forward pass over the index's
// memory, so that a filter asked again over the same list of ids neither
// looks its ids up in the index nor drops their repeats again. An entry
// stands only for the exact list and the index instance it was built from:
// a list that differs in any id or in order, or another index, builds a
// new one. Thread-safe: entries are immutable and shared; the table of
// entries is behind one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/foundation/node_id.h"

namespace zv {

class VectorIndexPort;

// One filter value's candidates: `listed` as the list gave them (repeats
// included), each listed id once among `handles` (with its first position
// in `at`) or `unplaced`.
struct CandidateHandles {
  std::weak_ptr<const VectorIndexPort> index;  // whose handles these are
  std::vector<NodeId> listed;
  std::vector<uint32_t> handles;   // ascending, each once
  std::vector<uint32_t> at;        // at[j]: position in listed of handles[j]'s id
  std::vector<uint32_t> unplaced;  // positions of the ids without a handle, ascending

  // `listed`'s handles from `index`.
  static std::shared_ptr<const CandidateHandles> build(
      const std::shared_ptr<const VectorIndexPort>& index, std::vector<NodeId> listed);
  // Whether this entry stands for `listed` under `index`.
  bool stands_for(const VectorIndexPort& index, const std::vector<NodeId>& listed) const;
};

class CandidateHandleCache {
 public:
  // Ids all entries may list together by default before the least
  // recently used go.
  static constexpr size_t kMaxListedIds = size_t{1} << 21;

  explicit CandidateHandleCache(size_t max_listed_ids = kMaxListedIds)
      : max_listed_ids_(max_listed_ids) {}

  // The entry of `key` when it stands for `listed` under `index`, else one
  // built now (and kept when it fits).
  std::shared_ptr<const CandidateHandles> get(const std::shared_ptr<const VectorIndexPort>& index,
                                              const std::string& key, std::vector<NodeId> listed);
  // Ids the kept entries list.
  size_t listed_ids() const;

 private:
  const size_t max_listed_ids_;
  mutable std::mutex mu_;
  // Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<const CandidateHandles>>> entries_;
  size_t listed_ids_ = 0;
};

}  // namespace zv
