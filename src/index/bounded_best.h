// The best k of a stream of items under a strict total order: a heap whose
// top is the worst item kept, so an item that cannot enter costs one
// comparison. Gives what sorting every item and keeping the first k gives.
// Plain value; one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zv {

// Replaces the top of the heap [first, last) (as std::push_heap orders it by
// `less`) with `value` and restores the heap: one sift down where a pop and
// a push would take two passes. The heap then holds the same items as
// after pop_heap, back() = value, push_heap. This form is compiled into its
// caller, for loops where the call would cost more than the sift.
template <class It, class T, class Less>
[[gnu::always_inline]] inline void replace_heap_top_inline(It first, It last, const T& value,
                                                           Less less) {
  const ptrdiff_t n = last - first;
  ptrdiff_t hole = 0;
  for (;;) {
    ptrdiff_t child = 2 * hole + 1;
    if (child >= n) break;
    if (child + 1 < n && less(first[child], first[child + 1])) ++child;
    if (!less(value, first[child])) break;
    first[hole] = first[child];
    hole = child;
  }
  first[hole] = value;
}
// The same, left to the compiler to inline.
template <class It, class T, class Less>
void replace_heap_top(It first, It last, const T& value, Less less) {
  replace_heap_top_inline(first, last, value, less);
}

template <class T, class Better>
class BoundedBest {
 public:
  BoundedBest(size_t k, Better better = Better{}) : k_(k), better_(better) {
    heap_.reserve(k_ < kReserveCap ? k_ : kReserveCap);
  }

  void push(const T& item) {
    if (heap_.size() < k_) {
      heap_.push_back(item);
      std::push_heap(heap_.begin(), heap_.end(), better_);
    } else if (k_ != 0 && better_(item, heap_.front())) {
      replace_heap_top(heap_.begin(), heap_.end(), item, better_);
    }
  }

  // The worst item kept once k are kept (what a new item must beat); none
  // before.
  const T* worst() const { return k_ != 0 && heap_.size() == k_ ? &heap_.front() : nullptr; }

  // The kept items, best first.
  std::vector<T> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), better_);
    return std::move(heap_);
  }

 private:
  // A caller's k may be far beyond what the stream holds.
  static constexpr size_t kReserveCap = 4096;
  size_t k_;
  Better better_;
  std::vector<T> heap_;
};

}  // namespace zv
