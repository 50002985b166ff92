// A graph node view as the plain dict that get_node and
// recover_archived_nodes return: twelve keys in a fixed order, the fields by
// name, the edges as (peer id, label, weight) tuples in the node's order.
// Needs the interpreter lock.
#pragma once

#include "python/src/py_err.h"
#include "python/src/py_ref.h"
#include "src/graph/graph_node.h"

namespace zv::py {

// A new dict with "id", "confidence_score", "importance", "hits",
// "last_accessed", "epoch", "tier", "is_alive", "vector" (floats or None),
// "vector_dims", "fields", "edges"; the first failure drops it and raises.
PyResult<PyRef> graph_node_to_dict(const GraphNode& node);

// Sets dict[key] to `value`, a new reference (or null after a failed
// constructor, which then raises), released either way.
PyStatus set_new_item(PyObject* dict, const char* key, PyObject* value);

}  // namespace zv::py
