// Asking the processor ahead of time for the cache lines of a range of
// memory: scans that know their next reads start them before they wait.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv {

// Asks for the line holding `p`. A function that does nothing but a bare
// __builtin_prefetch looks free of effects to the optimizer, which then
// drops every call to it, the prefetch with it; the empty volatile asm is an
// effect it keeps, at no cost in the code.
inline void prefetch_line(const void* p) {
  __builtin_prefetch(p);
  asm volatile("");
}

// The same, for a line about to be written.
inline void prefetch_line_for_write(const void* p) {
  __builtin_prefetch(p, 1);
  asm volatile("");
}

// Every 64-byte line that [p, p + bytes) touches; no load waits for them.
inline void prefetch_lines(const void* p, size_t bytes) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  for (uintptr_t b = at & ~uintptr_t{63}; b < at + bytes; b += 64) {
    prefetch_line(reinterpret_cast<const void*>(b));
  }
}

}  // namespace zv
