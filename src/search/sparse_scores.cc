#include "src/search/sparse_scores.h"

#include <algorithm>
#include <bit>

#include "platform/prefetch.h"

namespace zv::search {

void SparseScores::sum() {
  // At most two thirds full however few postings share an id, and fewer
  // than three slots a posting once past the smallest table.
  const size_t n = postings_.size();
  const size_t capacity = std::bit_ceil(std::max<size_t>(64, n + n / 2));
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  // Far enough ahead to cover a miss to memory, near enough that the line
  // is still cached when its posting comes.
  constexpr size_t kAhead = 12;
  uint64_t key_offset = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const Posting& ahead = postings_[i + kAhead];
      zv::prefetch_line_for_write(&slots_[home(ahead.lo, ahead.hi)]);
    }
    const Posting& p = postings_[i];
    for (size_t at = home(p.lo, p.hi);; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (s.key_size_plus_one == 0) {
        s = Slot{p.lo, p.hi, key_offset, p.product, p.key_size + 1};
        ++distinct_;
        break;
      }
      if (s.lo == p.lo && s.hi == p.hi) {
        s.score = s.score + p.product;
        break;
      }
    }
    key_offset += p.key_size;
  }
  postings_.clear();
  postings_.shrink_to_fit();
}

}  // namespace zv::search
