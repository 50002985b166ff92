// Hands the pages of freed heap memory back to the system. A phase that frees
// many small blocks (a large container of decoded records) leaves them
// resident in the allocator's free lists, where the next phase's large
// buffers, mapped afresh, cannot reuse them: called between such phases it
// keeps the process's peak near what is live. Safe from any thread.
#pragma once

namespace zv {

void return_free_heap_pages();

}  // namespace zv
