/*
 * Compares the text with each accepted name in turn; when none matches, the text is copied into
 * the message, so the error does not depend on the caller's view.
 */
#include "python/src/direction.h"

#include <string>

namespace zv::py {

PyResult<Direction> parse_direction(std::string_view text) {
  if (text == "Forward") return Direction::kForward;
  if (text == "Reverse") return Direction::kReverse;
  if (text == "Both") return Direction::kBoth;
  return py_fail(PyErr::lazy(PyExc_ValueError, "invalid direction '" + std::string(text) +
                                                   "': expected 'Forward', 'Reverse', or 'Both'"));
}

}  // namespace zv::py
