// A buffer exported by a Python object (a NumPy array, array.array, a
// memoryview), held for the scope and released with it, with the tests the
// vector readers make on it: native float item format, alignment, C order.
// Needs the interpreter lock; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "python/src/python.h"

namespace zv::py {

class BufferView {
 public:
  // Requests strides and the item format (read-only); holds nothing when the
  // object exports no such buffer (the interpreter's error is cleared).
  explicit BufferView(PyObject* obj, int flags = PyBUF_RECORDS_RO) {
    if (PyObject_CheckBuffer(obj) && PyObject_GetBuffer(obj, &view_, flags) == 0) {
      held_ = true;
    } else {
      PyErr_Clear();
    }
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  bool held() const { return held_; }
  const Py_buffer& view() const { return view_; }
  // Native (little-endian) float of this item size: "f"/"d" with an
  // optional "<", "=" or "@" order mark.
  bool is_float(Py_ssize_t itemsize, char code) const {
    if (!held_ || view_.itemsize != itemsize || view_.format == nullptr) return false;
    const char* f = view_.format;
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    return f[0] == code && f[1] == '\0';
  }
  // The start address is a multiple of `alignment`.
  bool aligned(size_t alignment) const {
    return held_ && reinterpret_cast<uintptr_t>(view_.buf) % alignment == 0;
  }
  size_t count() const { return static_cast<size_t>(view_.len / view_.itemsize); }
  bool c_contiguous() const { return view_.buf != nullptr && PyBuffer_IsContiguous(&view_, 'C'); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace zv::py
