// The graph methods of Client (node and edge writes and reads, traversals
// and analyses, archived-node recovery) and their docstrings, which the
// Client method table lists at their places. Bodies in graph_methods.cc;
// each follows the common call frame (call_frame.h).
#pragma once

#include "python/src/py_err.h"
#include "python/src/py_ref.h"
#include "python/src/python.h"

namespace zv::py {

// All the methods here have the signature of CPython's fastcall with keywords: args holds nargs
// positional values followed by one value for each name in kwnames, which is null when no keyword
// was passed. On success the result is a reference the caller owns, None included.
PyResult<PyRef> client_insert_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
// A missing node gives None, not an exception, so callers have to test the result.
PyResult<PyRef> client_get_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
// The reason is optional and has its default text in the method body, not in the core call.
PyResult<PyRef> client_delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
// Both end points must already be stored. The label is given as text here, while
// graph_bfs_filtered selects labels by number.
PyResult<PyRef> client_add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
// Takes the same arguments as client_graph_dfs and returns a list of ids; the two differ in the
// core search they run.
PyResult<PyRef> client_graph_bfs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyResult<PyRef> client_graph_bfs_filtered(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);
PyResult<PyRef> client_graph_dfs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
// With edges 1 to 2 and 2 to 1, sorting from root 1 raises, while client_graph_is_dag answers
// False for the same roots.
PyResult<PyRef> client_graph_topological_sort(PyObject* self, PyObject* const* args,
                                              Py_ssize_t nargs, PyObject* kwnames);
PyResult<PyRef> client_graph_is_dag(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
// Returns a dict and not a ranked list, so a caller who wants the top nodes has to sort by value.
PyResult<PyRef> client_graph_page_rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);
// With only the edges 1 to 2 and 1 to 3, root 1 gives {1: (0, 2), 2: (1, 0), 3: (1, 0)}.
PyResult<PyRef> client_graph_degree_centrality(PyObject* self, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames);
// Takes its id as a str, unlike the other methods here, which take ids as ints.
PyResult<PyRef> client_recover_archived_nodes(PyObject* self, PyObject* const* args,
                                              Py_ssize_t nargs, PyObject* kwnames);

inline constexpr const char* kInsertNodeDoc =
    "insert_node($self, id, content, vector, fields=None)\n--\n\n"
    "Insert a node with content and an optional embedding vector.\n\n"
    "Args:\n"
    "    id: the node id, an int from 0 to 2**128 - 1.\n"
    "    content: str, stored as the node's field \"content\".\n"
    "    vector: a list of floats or a NumPy array; an empty or all-zero\n"
    "        vector stores no vector.\n"
    "    fields: a dict of str to field values; a \"content\" entry replaces\n"
    "        the content text.\n\n"
    "A node already stored under the id is replaced.\n\n"
    "Raises:\n    ValidationError: the database was opened read-only.";
inline constexpr const char* kGetNodeDoc =
    "get_node($self, id)\n--\n\n"
    "Retrieve a node by ID. Returns a dict or None.\n\n"
    "The dict holds \"id\", \"confidence_score\", \"importance\", \"hits\",\n"
    "\"last_accessed\", \"epoch\", \"tier\", \"is_alive\", \"vector\", \"vector_dims\",\n"
    "\"fields\" and \"edges\" (a list of (peer id, label, weight) tuples; outgoing\n"
    "and incoming entries alike).";
// The default reason is repeated here as text; client_delete_node holds the value that is really
// used.
inline constexpr const char* kDeleteNodeDoc =
    "delete_node($self, id, reason=\"manual deletion\")\n--\n\n"
    "Delete a node by ID with an auditable reason (tombstone).\n\n"
    "Deleting an id under which no node is stored succeeds.";
// The None defaults in the signature match the empty optionals that client_add_edge passes on.
inline constexpr const char* kAddEdgeDoc =
    "add_edge($self, source_id, target_id, label, weight=None, created_at_ms=None)\n--\n\n"
    "Add a labeled edge between two nodes.\n\n"
    "Stores an outgoing entry on the source and its mirror on the target. The\n"
    "weight defaults to 1.0 (stored as a 32-bit float), the time to now.\n\n"
    "Raises:\n"
    "    NotFoundError: the source or the target node is missing; nothing is\n"
    "        stored then.";
// 999999 has to agree with kDefaultMaxDepth in graph_methods.cc, as in the two other traversal
// docstrings; nothing ties the text to the constant.
inline constexpr const char* kGraphBfsDoc =
    "graph_bfs($self, roots, max_depth=999999, direction=\"Forward\")\n--\n\n"
    "Breadth-First-Search starting from a designated set of root IDs,\n"
    "up to a maximum depth, returning the discovered distinct Node IDs.\n\n"
    "direction is \"Forward\" (outgoing edges), \"Reverse\" (incoming) or \"Both\".";
// The signature is split over two literals, which the compiler joins, so no newline may slip in
// before the "--" line.
inline constexpr const char* kGraphBfsFilteredDoc =
    "graph_bfs_filtered($self, roots, max_depth=999999, direction=\"Forward\", labels=None, "
    "time_range=None)\n--\n\n"
    "Breadth-First-Search with optional edge label and time filtering.\n\n"
    "labels: a list of label ids (ints counted from 0 in the order the label\n"
    "    texts were first used); None or [] follows every label.\n"
    "time_range: None or a tuple (from_ms, to_ms) of edge creation times, both\n"
    "    ends included.";
inline constexpr const char* kGraphDfsDoc =
    "graph_dfs($self, roots, max_depth=999999, direction=\"Forward\")\n--\n\n"
    "Depth-First-Search starting from a designated set of root IDs,\n"
    "up to a maximum depth, returning the discovered distinct Node IDs.";
inline constexpr const char* kGraphTopologicalSortDoc =
    "graph_topological_sort($self, roots)\n--\n\n"
    "Performs a topological sort on the subgraph reachable from the given roots.\n"
    "Returns an error if a cycle is detected.\n\n"
    "Raises:\n    ConflictError: a cycle is reachable from the roots.";
inline constexpr const char* kGraphIsDagDoc =
    "graph_is_dag($self, roots)\n--\n\n"
    "Checks if the subgraph reachable from the given roots is a Directed Acyclic Graph (DAG).";
// The three defaults repeat kDefaultMaxIterations, kDefaultDamping and kDefaultTolerance.
inline constexpr const char* kGraphPageRankDoc =
    "graph_page_rank($self, roots, max_iterations=100, damping=0.85, tolerance=1e-6)\n--\n\n"
    "Compute PageRank for the subgraph reachable from the given roots.\n\n"
    "Returns:\n    A dict {node id: score}. The parameters are used as given.";
inline constexpr const char* kGraphDegreeCentralityDoc =
    "graph_degree_centrality($self, roots)\n--\n\n"
    "Compute degree centrality (in/out degree counts) for the subgraph\n"
    "reachable from the given roots.\n\n"
    "Returns:\n    A dict {node id: (in_degree, out_degree)}.";
// As an example, "+500" and "500" name the same summary, while the int 500 is refused because the
// argument has to be a str.
inline constexpr const char* kRecoverArchivedNodesDoc =
    "recover_archived_nodes($self, summary_id)\n--\n\n"
    "Recover shadow-archived nodes that belonged to a summary node.\n\n"
    "Args:\n"
    "    summary_id: the summary node's id as decimal text (an optional \"+\"\n"
    "        and digits only).\n\n"
    "Returns:\n    A list of node dicts, as get_node returns them.\n\n"
    "Raises:\n"
    "    ValidationError: summary_id is not such a text, or the database was\n"
    "        opened read-only.";

}  // namespace zv::py
