// The k-th largest of a list of scores, as std::nth_element with
// std::greater<float> leaves it at position k - 1, found with a heap of the
// k largest seen: past the first few scores most fail one predictable
// comparison, where nth_element's partitions branch at random. The keyword
// stage takes it to place its cut among thousands of candidate sums. Pure
// function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "src/index/bounded_best.h"

namespace zv::search {

// Past this many kept, the heap's sifts cost more than nth_element saves.
inline constexpr size_t kKthHeapMax = 256;

// The scores checked at once against the smallest kept, from score
// kSkipAfter * k on.
inline constexpr size_t kSkipBlock = 8;
inline constexpr size_t kSkipAfter = 4;

// The value nth_element would put at `k - 1` of a copy of `scores` ordered
// by std::greater<float>; 1 <= k <= scores.size(). A NaN makes that order no
// order: the copy is then handed to nth_element itself, as before.
inline float kth_largest(std::span<const float> scores, size_t k) {
  if (k <= kKthHeapMax) {
    // A heap whose front is the smallest score kept.
    std::vector<float> heap(scores.begin(), scores.begin() + static_cast<ptrdiff_t>(k));
    bool nan = false;
    for (const float s : heap) nan |= s != s;
    if (!nan) {
      std::make_heap(heap.begin(), heap.end(), std::greater<float>());
      size_t i = k;
      bool stopped = false;  // at a NaN: i is left at it
      while (i < scores.size() && !stopped) {
        // A block with no score above the smallest kept, and no NaN, leaves
        // the heap as it is: one check a block, which the compiler makes a
        // few vector compares, instead of a branch per score. A block that
        // does change it is taken score by score, as a tail is.
        size_t end = scores.size();
        if (i < kSkipAfter * k) {
          // The first scores change the heap often: a block check there
          // would mostly be paid on top.
          end = std::min(scores.size(), kSkipAfter * k);
        } else if (i + kSkipBlock <= scores.size()) {
          const float front = heap.front();
          const float* block = scores.data() + i;
          unsigned acts = 0;
          for (size_t b = 0; b < kSkipBlock; ++b) {
            acts |= static_cast<unsigned>(!(block[b] <= front));
          }
          if (acts == 0) {
            i += kSkipBlock;
            continue;
          }
          end = i + kSkipBlock;
        }
        for (; i < end; ++i) {
          const float s = scores[i];
          if (s <= heap.front()) continue;
          if (s != s) {
            stopped = true;
            break;
          }
          replace_heap_top_inline(heap.begin(), heap.end(), s, std::greater<float>());
        }
      }
      if (i == scores.size()) return heap.front();
    }
  }
  std::vector<float> copy(scores.begin(), scores.end());
  std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(k - 1), copy.end(),
                   std::greater<float>());
  return copy[k - 1];
}

}  // namespace zv::search
