// The summed products of one sparse stage call, keyed by node id. The
// postings of every query dimension are gathered first (id, product, record
// key), then summed into one flat open-addressing table sized once from
// their count, its slots holding the ids in place and probed a few postings
// ahead. A call sums over a hundred thousand postings that land on random
// slots; growing the table as they come and chasing a slot per probe made
// the summing cost more than reading the postings. Owned by one call: not
// safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/foundation/node_id.h"

namespace zv::search {

class SparseScores {
 public:
  // One summed record: its id, its sum and the record key of its first
  // gathered posting.
  struct Entry {
    NodeId id;
    float score;
    std::string_view key;
  };

  // Keeps one posting. Postings of one id are summed in the order gathered.
  void gather(NodeId id, float product, std::string_view record_key) {
    postings_.push_back(Posting{node_id_low(id), node_id_high(id), product,
                                static_cast<uint32_t>(record_key.size())});
    keys_.append(record_key);
  }

  // Sums the gathered postings per id; call once, after the last gather.
  void sum();

  // The number of distinct ids summed.
  size_t size() const { return distinct_; }
  bool empty() const { return distinct_ == 0; }

  // Calls `f(const Entry&)` for every summed id, in no particular order.
  // Keys stay valid while this table lives.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.key_size_plus_one == 0) continue;
      f(Entry{make_node_id(s.hi, s.lo), s.score,
              std::string_view(keys_).substr(s.key_offset, s.key_size_plus_one - 1)});
    }
  }

 private:
  struct Posting {
    uint64_t lo;
    uint64_t hi;
    float product;
    uint32_t key_size;
  };
  // 32 bytes: a probe touches one cache line.
  struct Slot {
    uint64_t lo = 0;
    uint64_t hi = 0;
    uint64_t key_offset = 0;
    float score = 0.0f;
    uint32_t key_size_plus_one = 0;  // 0: empty
  };

  size_t home(uint64_t lo, uint64_t hi) const {
    return static_cast<size_t>(((lo ^ (hi * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull) >>
                               shift_);
  }

  std::vector<Posting> postings_;
  std::string keys_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t distinct_ = 0;
};

}  // namespace zv::search
