// The `direction` argument of the traversals: the exact, case-sensitive
// names "Forward", "Reverse" and "Both" mapped onto the core's Direction.
// Pure; no interpreter state beyond raising the error.
#pragma once

#include <string_view>

#include "python/src/py_err.h"
#include "src/graph/graph_node.h"

namespace zv::py {

// ValueError "invalid direction '<text>': expected 'Forward', 'Reverse', or
// 'Both'" for any other text.
PyResult<Direction> parse_direction(std::string_view text);

}  // namespace zv::py
