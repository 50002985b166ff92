// Client's graph methods: ids, roots and the other plain arguments converted
// before the gate (so a wrong argument is refused even on a closing client),
// the vector and fields of insert_node inside it, one core call on a handle
// clone with the lock released, and the Python result built afterwards.

#include "python/src/graph_methods.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "python/src/args.h"
#include "python/src/call_frame.h"
#include "python/src/client.h"
#include "python/src/direction.h"
#include "python/src/field_values.h"
#include "python/src/graph_dict.h"
#include "python/src/instance.h"
#include "python/src/list_conversions.h"
#include "python/src/record_fields.h"
#include "python/src/vectors.h"
#include "src/graph/graph_node.h"

namespace zv::py {

namespace {

// The position of a name is its slot in the method's array a: "weight" is fourth in kAddEdgeParams
// and is read from a[3]. Reordering a list needs the same change in the method that reads it.
constexpr const char* const kInsertNodeParams[] = {"id", "content", "vector", "fields"};
constexpr const char* const kIdParams[] = {"id"};
constexpr const char* const kDeleteNodeParams[] = {"id", "reason"};
constexpr const char* const kAddEdgeParams[] = {"source_id", "target_id", "label", "weight",
                                                "created_at_ms"};
constexpr const char* const kTraversalParams[] = {"roots", "max_depth", "direction"};
constexpr const char* const kFilteredParams[] = {"roots", "max_depth", "direction", "labels",
                                                 "time_range"};
constexpr const char* const kRootsParams[] = {"roots"};
constexpr const char* const kPageRankParams[] = {"roots", "max_iterations", "damping", "tolerance"};
constexpr const char* const kRecoverParams[] = {"summary_id"};

// These defaults apply only to omitted arguments. The docstrings in graph_methods.h spell out the
// same numbers as text, so both have to be changed together.
constexpr uint64_t kDefaultMaxDepth = 999999;
constexpr uint64_t kDefaultMaxIterations = 100;
constexpr double kDefaultDamping = 0.85;
constexpr double kDefaultTolerance = 1e-6;

// A null obj means the argument was left out. None is an object, so it goes on to extract_u64
// instead of selecting the fallback.
PyResult<uint64_t> u64_or(PyObject* obj, const char* name, uint64_t fallback) {
  if (obj == nullptr) return fallback;
  return extract_u64(obj, name);
}

// The interpreter's float conversion; None is refused by it like any other
// object without __float__.
PyResult<double> f64_or(PyObject* obj, const char* name, double fallback) {
  if (obj == nullptr) return fallback;
  double v = PyFloat_AsDouble(obj);
  // PyFloat_AsDouble returns -1.0 both on failure and for a real -1.0, so the pending exception
  // decides: an argument of -1.0 passes, a str fails with the parameter name as its note.
  if (v == -1.0 && PyErr_Occurred()) return py_fail(with_note(PyErr::fetch(), name));
  return v;
}

// The returned view owns nothing. Both callers turn it into a Direction before they enter the
// gate, so no text is carried into the core call.
PyResult<std::string_view> direction_text(PyObject* obj) {
  if (obj == nullptr) return std::string_view("Forward");
  return extract_str(obj, "direction");
}

// Label ids are 32-bit in the core: each item is read as an unsigned 64-bit
// integer and then narrowed, so 2^32..2^64-1 has an error of its own.
PyResult<std::vector<uint32_t>> extract_label_ids(PyObject* obj) {
  std::vector<uint32_t> out;
  // Omitted and None both give an empty vector, which the core call receives as "no label filter".
  if (obj == nullptr || obj == Py_None) return out;
  PyResult<std::vector<PyRef>> items = extract_object_list(obj);
  if (!items.ok()) return py_fail(with_note(std::move(items).error(), "labels"));
  out.reserve(items->size());
  for (const PyRef& item : *items) {
    ZV_ASSIGN_OR_RETURN(uint64_t v, extract_u64(item.get(), "labels"));
    // 4294967295 is the largest id let through; 4294967296 fails here, where the bare cast below
    // would turn it into 0.
    if (v > std::numeric_limits<uint32_t>::max()) {
      return py_fail(with_note(
          PyErr::lazy(PyExc_OverflowError, "out of range integral type conversion attempted"),
          "labels"));
    }
    out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

// Omitted and None give an empty optional. Otherwise obj must be a tuple, or an instance of a
// subclass such as a named tuple, with exactly two items: (5, 9) becomes from_ms 5 and to_ms 9,
// while the list [5, 9] is a type error.
PyResult<std::optional<TimeRange>> extract_time_range(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::optional<TimeRange>();
  if (!PyTuple_Check(obj)) return py_fail(with_note(type_error(obj, "tuple"), "time_range"));
  const Py_ssize_t n = PyTuple_Size(obj);
  if (n != 2) {
    return py_fail(with_note(PyErr::lazy(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " +
                                                               std::to_string(n)),
                             "time_range"));
  }
  TimeRange range;
  // PyTuple_GetItem returns a borrowed reference that the tuple keeps alive, so there is nothing
  // to release. The length check above makes indexes 0 and 1 valid.
  ZV_ASSIGN_OR_RETURN(range.from_ms, extract_u64(PyTuple_GetItem(obj, 0), "time_range"));
  ZV_ASSIGN_OR_RETURN(range.to_ms, extract_u64(PyTuple_GetItem(obj, 1), "time_range"));
  return std::optional<TimeRange>(range);
}

// The frame of the methods that take only roots: convert them, call the core
// inside the gate, and make the Python result once the gate is left.
template <class T, class Call, class Convert>
PyResult<PyRef> roots_only(const char* function, PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames, Call call, Convert convert) {
  // T is what the core call yields, call picks the core method and convert builds the Python
  // object. A failed step returns early, so convert sees only a successful result.
  PyObject* a[1];
  ZV_TRY(parse_fastcall(ParamList{function, kRootsParams, 1}, args, nargs, kwnames, a));
  // The borrow is declared before the guard and so destroyed after it: the client state given to
  // enter_gate stays borrowed for as long as the guard exists, on early returns too.
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::vector<NodeId> roots, extract_node_ids(a[0]));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_ASSIGN_OR_RETURN(T result, (call_core<T>(client->db, [&](const EmbeddedDb& db) {
                        return call(db, std::span<const NodeId>(roots));
                      })));
  // result is a local value by now, so close need not wait while a long list or dict is built from
  // it.
  guard.reset();
  return convert(result);
}

// BFS and DFS share their arguments and result.
template <class Call>
PyResult<PyRef> traversal(const char* function, PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, Call call) {
  PyObject* a[3];
  ZV_TRY(parse_fastcall(ParamList{function, kTraversalParams, 1}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::vector<NodeId> roots, extract_node_ids(a[0]));
  // Slots 1 and 2 may be null, and their helpers then supply 999999 and "Forward". Slot 0 is
  // required, as the count 1 in ParamList says.
  ZV_ASSIGN_OR_RETURN(uint64_t max_depth, u64_or(a[1], "max_depth", kDefaultMaxDepth));
  ZV_ASSIGN_OR_RETURN(std::string_view text, direction_text(a[2]));
  ZV_ASSIGN_OR_RETURN(Direction direction, parse_direction(text));
  // From here on no Python argument is read: roots, max_depth and direction are C++ values, usable
  // while the interpreter lock is released.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_ASSIGN_OR_RETURN(std::vector<NodeId> ids,
                      (call_core<std::vector<NodeId>>(client->db, [&](const EmbeddedDb& db) {
                        return call(db, std::span<const NodeId>(roots), max_depth, direction);
                      })));
  guard.reset();
  return node_ids_to_py_list(ids);
}

// Builds {id: score}, inserting the keys in the order in which scores is iterated.
PyResult<PyRef> page_rank_to_py(const PageRankScores& scores) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_fail_fetch();
  for (const auto& [id, score] : scores) {
    ZV_ASSIGN_OR_RETURN(PyRef key, node_id_to_py(id));
    PyRef value = PyRef::steal(PyFloat_FromDouble(score));
    // Unlike PyList_SetItem, PyDict_SetItem adds references of its own, so key and value still
    // release theirs each round. The || keeps a null value from reaching it.
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return py_fail_fetch();
  }
  return dict;
}

// Works like page_rank_to_py with a pair as the value: a node with two incoming edges and one
// outgoing edge is stored as (2, 1).
PyResult<PyRef> degrees_to_py(const DegreeCounts& counts) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_fail_fetch();
  for (const auto& [id, degree] : counts) {
    ZV_ASSIGN_OR_RETURN(PyRef key, node_id_to_py(id));
    PyRef in = PyRef::steal(PyLong_FromUnsignedLongLong(degree.in_degree));
    PyRef out = PyRef::steal(PyLong_FromUnsignedLongLong(degree.out_degree));
    // One test covers both numbers; if just one of them was made, its PyRef releases it.
    if (!in || !out) return py_fail_fetch();
    PyRef pair = PyRef::steal(PyTuple_Pack(2, in.get(), out.get()));
    if (!pair || PyDict_SetItem(dict.get(), key.get(), pair.get()) < 0) return py_fail_fetch();
  }
  return dict;
}

}  // namespace

// Gathers the arguments into one NodeInput. The count 3 in ParamList makes id, content and vector
// required, so only a[3] may be left out. The content text and the fields travel in separate
// members and are not merged here.
PyResult<PyRef> client_insert_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  PyObject* a[4];
  ZV_TRY(parse_fastcall(ParamList{"insert_node", kInsertNodeParams, 3}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(NodeId id, extract_node_id(a[0], "id"));
  ZV_ASSIGN_OR_RETURN(std::string_view content, extract_str(a[1], "content"));
  // fields is still a Python object at this point. Its entries are converted inside the gate, so a
  // wrong entry is reported later than a wrong id.
  ZV_ASSIGN_OR_RETURN(PyObject * fields, extract_opt_dict(a[3], "fields"));

  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  NodeInput input;
  input.id = id;
  input.content = std::string(content);
  // None is no "absent" here: the converter refuses it like any non-vector.
  ZV_ASSIGN_OR_RETURN(std::vector<float> values, extract_vector(a[2]));
  // An empty vector leaves input.vector unset, so the core is told "no vector" and not given one
  // of zero length.
  if (!values.empty()) input.vector = std::move(values);
  ZV_ASSIGN_OR_RETURN(input.fields, metadata_from_py(fields));
  // The lambda moves input out, so it can do its work only once and input must not be read after
  // this call.
  ZV_TRY(call_core_status(client->db, [&](const EmbeddedDb& db) { return db.insert_node(std::move(input)); }));
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> client_get_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  PyObject* a[1];
  ZV_TRY(parse_fastcall(ParamList{"get_node", kIdParams, 1}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(NodeId id, extract_node_id(a[0], "id"));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  // There are two layers here: the macro returns a core failure, while an empty optional means
  // that the lookup worked but found no node.
  ZV_ASSIGN_OR_RETURN(std::optional<GraphNode> node,
                      (call_core<std::optional<GraphNode>>(client->db, [&](const EmbeddedDb& db) {
                        return db.get_node(id);
                      })));
  // The dict is made before the gate is left, so close waits for it.
  if (!node) return PyRef::borrow(Py_None);
  // The return value is built before the locals are destroyed, so guard is still held while the
  // dict is made. That is why there is no guard.reset() as in the traversals.
  return graph_node_to_dict(*node);
}

PyResult<PyRef> client_delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  PyObject* a[2];
  ZV_TRY(parse_fastcall(ParamList{"delete_node", kDeleteNodeParams, 1}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(NodeId id, extract_node_id(a[0], "id"));
  // Used only when the argument is omitted; an explicit None is not null and goes to extract_str.
  std::string_view reason_text = "manual deletion";
  if (a[1] != nullptr) {
    ZV_ASSIGN_OR_RETURN(reason_text, extract_str(a[1], "reason"));
  }
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  // reason_text is only a view, so the core call gets a copy that this method owns.
  std::string reason(reason_text);
  ZV_TRY(call_core_status(client->db, [&](const EmbeddedDb& db) { return db.delete_node(id, reason); }));
  return PyRef::borrow(Py_None);
}

// An omitted weight or created_at_ms is passed on as an empty optional, which leaves the default
// to the core, whereas max_depth gets its default in this file.
PyResult<PyRef> client_add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  PyObject* a[5];
  ZV_TRY(parse_fastcall(ParamList{"add_edge", kAddEdgeParams, 3}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(NodeId source, extract_node_id(a[0], "source_id"));
  ZV_ASSIGN_OR_RETURN(NodeId target, extract_node_id(a[1], "target_id"));
  ZV_ASSIGN_OR_RETURN(std::string_view label_text, extract_str(a[2], "label"));
  ZV_ASSIGN_OR_RETURN(std::optional<double> weight, extract_opt_f64(a[3], "weight"));
  ZV_ASSIGN_OR_RETURN(std::optional<uint64_t> created_at_ms, extract_opt_u64(a[4], "created_at_ms"));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  std::string label(label_text);
  // Narrowed to the stored 32-bit float: beyond its range is infinite.
  std::optional<float> stored_weight;
  // The test keeps an omitted weight empty instead of reading an unset optional. A weight of 0.1
  // becomes the nearest float, which widens back to 0.10000000149011612.
  if (weight) stored_weight = static_cast<float>(*weight);
  ZV_TRY(call_core_status(client->db, [&](const EmbeddedDb& db) {
    return db.add_edge(source, target, label, stored_weight, created_at_ms);
  }));
  return PyRef::borrow(Py_None);
}

// All argument handling is in traversal; the lambda only selects the core method and captures
// nothing.
PyResult<PyRef> client_graph_bfs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return traversal("graph_bfs", self, args, nargs, kwnames,
                   [](const EmbeddedDb& db, std::span<const NodeId> roots, uint64_t depth, Direction d) {
                     return db.graph_bfs(roots, depth, d);
                   });
}

PyResult<PyRef> client_graph_dfs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return traversal("graph_dfs", self, args, nargs, kwnames,
                   [](const EmbeddedDb& db, std::span<const NodeId> roots, uint64_t depth, Direction d) {
                     return db.graph_dfs(roots, depth, d);
                   });
}

// Repeats the steps of traversal with two more arguments, for which that template's three slots
// have no room.
PyResult<PyRef> client_graph_bfs_filtered(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  PyObject* a[5];
  ZV_TRY(parse_fastcall(ParamList{"graph_bfs_filtered", kFilteredParams, 1}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::vector<NodeId> roots, extract_node_ids(a[0]));
  ZV_ASSIGN_OR_RETURN(uint64_t max_depth, u64_or(a[1], "max_depth", kDefaultMaxDepth));
  ZV_ASSIGN_OR_RETURN(std::string_view text, direction_text(a[2]));
  ZV_ASSIGN_OR_RETURN(std::vector<uint32_t> labels, extract_label_ids(a[3]));
  ZV_ASSIGN_OR_RETURN(std::optional<TimeRange> time_range, extract_time_range(a[4]));
  // Parsed after labels and time_range, which settles which error wins: direction="Up" together
  // with labels=[2**32] raises the OverflowError for the label.
  ZV_ASSIGN_OR_RETURN(Direction direction, parse_direction(text));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_ASSIGN_OR_RETURN(std::vector<NodeId> ids,
                      (call_core<std::vector<NodeId>>(client->db, [&](const EmbeddedDb& db) {
                        return db.graph_bfs_filtered(roots, max_depth, direction, labels, time_range);
                      })));
  guard.reset();
  return node_ids_to_py_list(ids);
}

// A cycle comes back as a failed core call, so roots_only returns that error and the list
// conversion is not reached.
PyResult<PyRef> client_graph_topological_sort(PyObject* self, PyObject* const* args,
                                              Py_ssize_t nargs, PyObject* kwnames) {
  return roots_only<std::vector<NodeId>>(
      "graph_topological_sort", self, args, nargs, kwnames,
      [](const EmbeddedDb& db, std::span<const NodeId> roots) { return db.graph_topological_sort(roots); },
      [](const std::vector<NodeId>& ids) { return node_ids_to_py_list(ids); });
}

// The result is one of Python's two bool singletons, wrapped with borrow because neither is a
// newly made reference.
PyResult<PyRef> client_graph_is_dag(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return roots_only<bool>(
      "graph_is_dag", self, args, nargs, kwnames,
      [](const EmbeddedDb& db, std::span<const NodeId> roots) { return db.graph_is_dag(roots); },
      [](bool dag) -> PyResult<PyRef> { return PyRef::borrow(dag ? Py_True : Py_False); });
}

PyResult<PyRef> client_graph_degree_centrality(PyObject* self, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames) {
  return roots_only<DegreeCounts>(
      "graph_degree_centrality", self, args, nargs, kwnames,
      [](const EmbeddedDb& db, std::span<const NodeId> roots) { return db.graph_degree_centrality(roots); },
      [](const DegreeCounts& counts) { return degrees_to_py(counts); });
}

// Omitted settings become 100, 0.85 and 1e-6. No range is applied here: a damping of 1.5 is handed
// to the core unchanged.
PyResult<PyRef> client_graph_page_rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  PyObject* a[4];
  ZV_TRY(parse_fastcall(ParamList{"graph_page_rank", kPageRankParams, 1}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::vector<NodeId> roots, extract_node_ids(a[0]));
  ZV_ASSIGN_OR_RETURN(uint64_t max_iterations, u64_or(a[1], "max_iterations", kDefaultMaxIterations));
  ZV_ASSIGN_OR_RETURN(double damping, f64_or(a[2], "damping", kDefaultDamping));
  ZV_ASSIGN_OR_RETURN(double tolerance, f64_or(a[3], "tolerance", kDefaultTolerance));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_ASSIGN_OR_RETURN(PageRankScores scores, (call_core<PageRankScores>(client->db, [&](const EmbeddedDb& db) {
                        return db.graph_page_rank(roots, max_iterations, damping, tolerance);
                      })));
  guard.reset();
  return page_rank_to_py(scores);
}

PyResult<PyRef> client_recover_archived_nodes(PyObject* self, PyObject* const* args,
                                              Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  ZV_TRY(parse_fastcall(ParamList{"recover_archived_nodes", kRecoverParams, 1}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::string_view text, extract_str(a[0], "summary_id"));
  std::optional<NodeId> summary_id = parse_node_id_text(text);
  // parse_node_id_text reports bad text as an empty optional and not as an error, so the exception
  // is made here, before *summary_id is read.
  if (!summary_id) {
    return py_fail(core_error(ZolvaError::invalid_input("Invalid summary_id: " + std::string(text))));
  }
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_ASSIGN_OR_RETURN(std::vector<GraphNode> nodes,
                      (call_core<std::vector<GraphNode>>(client->db, [&](const EmbeddedDb& db) {
                        return db.recover_archived_nodes(*summary_id);
                      })));
  // The dicts exist before the gate is left, so close waits for them.
  std::vector<PyRef> dicts;
  dicts.reserve(nodes.size());
  for (const GraphNode& node : nodes) {
    // If one node fails to convert, the early return destroys dicts and with it the ones already
    // made, so no partial list reaches Python.
    ZV_ASSIGN_OR_RETURN(PyRef dict, graph_node_to_dict(node));
    dicts.push_back(std::move(dict));
  }
  // The dicts hold Python objects of their own, so the node copies can go before the gate is left.
  nodes.clear();
  guard.reset();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(dicts.size())));
  if (!list) return py_fail_fetch();
  for (size_t i = 0; i < dicts.size(); ++i) {
    // PyList_SetItem takes over the reference, hence release(). Slot i gets dict i, which keeps
    // the order the core returned.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dicts[i].release());
  }
  return list;
}

}  // namespace zv::py
