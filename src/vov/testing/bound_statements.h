// Test support: the statements at the parser's bounds on subquery nesting
// and on conditions and joins, which the later stages must also run within a
// small stack. Test-only; pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace zv::vov::optest {

// A SELECT whose WHERE holds `conds` conditions and, below the innermost
// level, one subquery condition per level: `depth` subqueries in all.
inline std::string nested_select(uint32_t depth, uint32_t conds) {
  std::string open;
  for (uint32_t level = 0; level <= depth; ++level) {
    open += "SELECT id FROM T WHERE ";
    for (uint32_t c = 0; c < conds; ++c) open += "a" + std::to_string(c) + " = " + std::to_string(level) + " AND ";
    open += level < depth ? "s = (" : "z = 0";
  }
  return open + std::string(depth, ')');
}

inline std::string many_conditions(size_t n) {
  std::string t = "MATCH P WHERE ";
  for (size_t k = 0; k < n; ++k) t += (k ? " AND a" : "a") + std::to_string(k) + " > 1";
  return t;
}

inline std::string many_joins(size_t n, size_t conds = 0) {
  std::string t = "SELECT * FROM T t";
  for (size_t k = 0; k < n; ++k) t += " JOIN U u" + std::to_string(k) + " ON t.x = u.y";
  if (conds > 0) t += " WHERE " + many_conditions(conds).substr(14);
  return t;
}

}  // namespace zv::vov::optest
