// Client's query methods: the text argument checked before the gate, one
// core call on a handle clone with the lock released; query renders its text
// there too, query_structured builds its dict once the lock is back but
// before the gate is left, so a concurrent close waits for it.

#include "python/src/query_methods.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "python/src/args.h"
#include "python/src/call_frame.h"
#include "python/src/client.h"
#include "python/src/graph_dict.h"
#include "python/src/instance.h"

namespace zv::py {

namespace {

constexpr const char* const kQueryParams[] = {"vov_query"};

// Two decimals of the exact value, ties to even as printf does.
void append_fixed2(std::string& out, float value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(value));
  out += buf;
}

void append_read_text(std::string& out, const QueryRead<GraphNode>& read) {
  out += '[';
  for (size_t i = 0; i < read.nodes.size(); ++i) {
    const GraphNode& node = read.nodes[i];
    if (i > 0) out += ", ";
    out += "{id: ";
    out += node_id_to_string(node.id);
    out += ", tier: ";
    out += tier_text(node.tier);
    out += ", confidence: ";
    append_fixed2(out, node.confidence_score);
    out += ", hits: ";
    out += std::to_string(node.hits);
    out += '}';
  }
  out += ']';
}

PyObject* node_id_text_to_py(NodeId id) { return text_to_py(node_id_to_string(id)); }

PyResult<PyRef> read_to_dict(const QueryRead<GraphNode>& read) {
  PyRef nodes = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(read.nodes.size())));
  if (!nodes) return py_fail_fetch();
  for (size_t i = 0; i < read.nodes.size(); ++i) {
    const GraphNode& node = read.nodes[i];
    PyRef item = PyRef::steal(PyDict_New());
    if (!item) return py_fail_fetch();
    ZV_TRY(set_new_item(item.get(), "id", node_id_text_to_py(node.id)));
    ZV_TRY(set_new_item(item.get(), "tier", text_to_py(tier_text(node.tier))));
    ZV_TRY(set_new_item(item.get(), "confidence",
                        PyFloat_FromDouble(static_cast<double>(node.confidence_score))));
    ZV_TRY(set_new_item(item.get(), "hits", PyLong_FromUnsignedLong(node.hits)));
    PyList_SetItem(nodes.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_fail_fetch();
  ZV_TRY(set_new_item(dict.get(), "kind", text_to_py("read")));
  ZV_TRY(set_new_item(dict.get(), "nodes", nodes.release()));
  return dict;
}

PyResult<PyRef> result_to_dict(const GraphQueryResult& result) {
  if (const QueryRead<GraphNode>* read = result.read()) return read_to_dict(*read);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_fail_fetch();
  PyObject* d = dict.get();
  if (const QueryWrite* write = result.write()) {
    ZV_TRY(set_new_item(d, "kind", text_to_py("write")));
    ZV_TRY(set_new_item(d, "affected_nodes", PyLong_FromUnsignedLongLong(write->affected_nodes)));
    ZV_TRY(set_new_item(d, "message", text_to_py(write->message)));
    if (write->node_id) {
      ZV_TRY(set_new_item(d, "node_id", node_id_text_to_py(*write->node_id)));
    } else if (PyDict_SetItemString(d, "node_id", Py_None) < 0) {
      return py_fail_fetch();
    }
    return dict;
  }
  const QueryStaleContext* stale = result.stale_context();
  ZV_TRY(set_new_item(d, "kind", text_to_py("stale_context")));
  ZV_TRY(set_new_item(d, "node_id", node_id_text_to_py(stale->node_id)));
  return dict;
}

// The argument, read before the gate so that a wrong one is refused even on
// a closing client, then copied: the core gets its own text.
PyResult<std::string> extract_query_text(const char* function, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  ZV_TRY(parse_fastcall(ParamList{function, kQueryParams, 1}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(std::string_view text, extract_str(a[0], "vov_query"));
  return std::string(text);
}

}  // namespace

std::string query_result_text(const GraphQueryResult& result) {
  std::string out;
  if (const QueryRead<GraphNode>* read = result.read()) {
    append_read_text(out, *read);
  } else if (const QueryWrite* write = result.write()) {
    out += "{affected: ";
    out += std::to_string(write->affected_nodes);
    out += ", message: \"";
    out += write->message;
    out += "\", node_id: ";
    if (write->node_id) {
      out += "Some(";
      out += node_id_to_string(*write->node_id);
      out += ')';
    } else {
      out += "None";
    }
    out += '}';
  } else {
    out += "{stale_context: ";
    out += node_id_to_string(result.stale_context()->node_id);
    out += ", action: \"rehydration_required\"}";
  }
  return out;
}

PyResult<PyRef> client_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  ZV_ASSIGN_OR_RETURN(std::string text, extract_query_text("query", args, nargs, kwnames));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  // The text is rendered with the lock still released; a large read does
  // not hold up other Python threads.
  ZV_ASSIGN_OR_RETURN(std::string rendered,
                      (call_core<std::string>(client->db, [&](const EmbeddedDb& db) -> ZolvaResult<std::string> {
                        ZV_ASSIGN_OR_RETURN(GraphQueryResult result, db.query(text));
                        return query_result_text(result);
                      })));
  guard.reset();
  PyObject* out = text_to_py(rendered);
  if (out == nullptr) return py_fail_fetch();
  return PyRef::steal(out);
}

PyResult<PyRef> client_query_structured(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  ZV_ASSIGN_OR_RETURN(std::string text,
                      extract_query_text("query_structured", args, nargs, kwnames));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_ASSIGN_OR_RETURN(GraphQueryResult result,
                      (call_core<GraphQueryResult>(client->db, [&](const EmbeddedDb& db) {
                        return db.query(text);
                      })));
  // Built before the gate is left, so close waits for the dict.
  return result_to_dict(result);
}

}  // namespace zv::py
