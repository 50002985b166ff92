// query of the SDK handle: one query-language text through a fresh executor
// over the handle's engine, a read's nodes turned into views, each under the
// label-table lock alone. No read-only check of its own: the engine refuses
// the writes of a read-only database.
#include "src/graph/query.h"

#include <mutex>
#include <string>
#include <utility>

#include "src/graph/handle_call.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/span_fields.h"
#include "src/vov/executor.h"

namespace zv {

ZolvaResult<GraphQueryResult> EmbeddedDb::query(std::string_view text) const {
  log::Span span("query", span_fields([&] { return log::Fields{{"query", std::string(text)}}; }));
  auto result = [&]() -> ZolvaResult<GraphQueryResult> {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    ZV_ASSIGN_OR_RETURN(vov::QueryResult result, vov::Executor(engine).execute_hybrid(text));
    if (const QueryWrite* w = result.write()) return GraphQueryResult{*w};
    if (const QueryStaleContext* s = result.stale_context()) return GraphQueryResult{*s};
    QueryRead<GraphNode> read;
    std::vector<EngineNode>& nodes = result.read()->nodes;
    read.nodes.reserve(nodes.size());
    for (EngineNode& node : nodes) {
      std::lock_guard<std::mutex> labels(engine->labels.mu);
      read.nodes.push_back(GraphNode::from_engine_node(std::move(node), engine->labels.value));
    }
    return GraphQueryResult{std::move(read)};
  }();
  if (!result.ok()) ZV_ERROR(graph::kGraphLogTarget, "operation failed", {"error", result.error().message()});
  return result;
}

}  // namespace zv
