// The result of one query-language statement, generic over the node type it
// carries: engine nodes from the executor, graph node views from the
// handle's query. A read gives rows, a write its count, message and node;
// the stale-context kind names a node whose context must be rehydrated.
// Plain values, copied freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/foundation/node_id.h"

namespace zv {

struct QueryWrite {
  uint64_t affected_nodes = 0;
  std::string message;
  std::optional<NodeId> node_id;

  bool operator==(const QueryWrite&) const = default;
};

struct QueryStaleContext {
  NodeId node_id = 0;

  bool operator==(const QueryStaleContext&) const = default;
};

template <class Node>
struct QueryRead {
  std::vector<Node> nodes;

  bool operator==(const QueryRead&) const = default;
};

template <class Node>
struct QueryResultOf {
  std::variant<QueryRead<Node>, QueryWrite, QueryStaleContext> value;

  const QueryRead<Node>* read() const { return std::get_if<QueryRead<Node>>(&value); }
  QueryRead<Node>* read() { return std::get_if<QueryRead<Node>>(&value); }
  const QueryWrite* write() const { return std::get_if<QueryWrite>(&value); }
  const QueryStaleContext* stale_context() const { return std::get_if<QueryStaleContext>(&value); }
};

}  // namespace zv
