#include "platform/zeroed_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace zv {
namespace {

// The huge-page size of x86-64 and of most arm64 kernels. Regions below it
// gain nothing from the advice and go to the heap.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLine = 64;

}  // namespace

size_t zeroed_pages_step(size_t bytes) { return bytes < kHugePage ? 1 : kHugePage; }

size_t huge_page_size() { return kHugePage; }

void* advise_huge_pages(void* at, size_t bytes) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
  const uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  const uintptr_t end = (begin + bytes) / kHugePage * kHugePage;
  if (first >= end) return static_cast<char*>(at) + bytes;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(first);
}

std::shared_ptr<std::byte> allocate_zeroed_pages(size_t bytes) {
  if (bytes < kHugePage) {
    void* raw = std::calloc(bytes + kLine, 1);
    if (!raw) return nullptr;
    std::shared_ptr<void> owner(raw, [](void* p) { std::free(p); });
    const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + kLine - 1) / kLine * kLine;
    return std::shared_ptr<std::byte>(owner, reinterpret_cast<std::byte*>(at));
  }
  // One huge page more than asked for, so that the region can start on a
  // huge-page boundary: only whole, aligned huge pages can back it.
  const size_t len = bytes + kHugePage;
  void* raw = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  std::shared_ptr<void> owner(raw, [len](void* p) { ::munmap(p, len); });
  const uintptr_t at =
      (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) / kHugePage * kHugePage;
  // Only advice: a kernel without huge pages refuses it and the region
  // works as well with small ones.
  (void)::madvise(reinterpret_cast<void*>(at), bytes, MADV_HUGEPAGE);
  return std::shared_ptr<std::byte>(owner, reinterpret_cast<std::byte*>(at));
}

}  // namespace zv
