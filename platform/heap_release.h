// Hands the pages of freed heap memory back to the system. The allocator
// keeps freed memory for reuse, resident, wherever live blocks sit above
// it; after a step that frees far more than the process goes on holding (a
// database open's passes over its stores), those pages would stay counted
// against the process for its whole life. Safe to call from any thread; a
// no-op where the allocator offers no such call. Also the heap's size in
// use, which shows whether a step gave back what it took.
#pragma once

#include <cstddef>
#include <optional>

namespace zv {

void release_free_heap_pages();

// Bytes of heap the allocator has handed out and not had back; none where
// the allocator cannot tell.
std::optional<size_t> heap_bytes_in_use();

}  // namespace zv
