// The result of the handle's query (EmbeddedDb::query, defined in query.cc):
// the executor's result with every node of a read turned into a graph node
// view. The handle's header includes this one. Plain values, copied freely
// between threads.
#pragma once

#include "src/graph/graph_node.h"
#include "src/record/query_result.h"

namespace zv {

using GraphQueryResult = QueryResultOf<GraphNode>;

}  // namespace zv
