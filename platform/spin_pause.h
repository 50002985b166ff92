// The processor's hint for a thread that polls a flag in a loop.
#pragma once

namespace zv {

// Tells the processor the caller is spinning: it stops filling its pipeline
// with the loop's loads and leaves the core's shared parts to a sibling
// thread for a few dozen cycles.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace zv
