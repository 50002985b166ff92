// thread_scratch: the address of a thread_local object, taken once.
//
// In position-independent code (the Python module), each use of a
// thread_local name may be compiled into a call to the runtime's TLS
// resolver, and the compiler prefers recomputing the address that way to
// keeping it in a register, even through a reference, inside loops too.
// Passing the address through an empty asm statement makes it a plain value
// the compiler cannot recompute, so a function resolves it once.
#pragma once

namespace zv {

template <class T>
inline T& thread_scratch(T& tls_object) {
  T* p = &tls_object;
  asm("" : "+r"(p));
  return *p;
}

}  // namespace zv
