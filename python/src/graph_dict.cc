/*
 * Turns a GraphNode into Python objects. graph_node_to_dict fills a fresh dict one key at a time,
 * so the order of its statements is the key order callers see, and edges_to_py supplies the nested
 * edge list. A failed step returns at once, and the PyRef holders release what was built so far.
 */
#include "python/src/graph_dict.h"

#include "python/src/field_values.h"
#include "python/src/list_conversions.h"
#include "python/src/record_fields.h"
#include "python/src/report_dicts.h"

namespace zv::py {

namespace {

PyResult<PyRef> edges_to_py(const std::vector<GraphEdge>& edges) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(edges.size())));
  if (!list) return py_fail_fetch();
  for (size_t i = 0; i < edges.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(PyRef peer, node_id_to_py(edges[i].peer));
    PyRef label = PyRef::steal(text_to_py(edges[i].label));
    if (!label) return py_fail_fetch();
    PyRef weight = PyRef::steal(PyFloat_FromDouble(static_cast<double>(edges[i].weight)));
    if (!weight) return py_fail_fetch();
    // PyTuple_Pack takes references of its own, so the three PyRefs still release theirs at the
    // end of the round.
    PyObject* entry = PyTuple_Pack(3, peer.get(), label.get(), weight.get());
    if (entry == nullptr) return py_fail_fetch();
    // PyList_SetItem takes over entry, which is why it is a raw pointer and is not released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return list;
}

}  // namespace

PyStatus set_new_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return py_fail_fetch();
  PyRef owned = PyRef::steal(value);
  if (PyDict_SetItemString(dict, key, owned.get()) < 0) return py_fail_fetch();
  return {};
}

PyResult<PyRef> graph_node_to_dict(const GraphNode& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_fail_fetch();
  PyObject* d = dict.get();
  ZV_ASSIGN_OR_RETURN(PyRef id, node_id_to_py(node.id));
  // release() gives up this reference, because dict_set_new is handed new references throughout.
  ZV_TRY(dict_set_new(d, "id", id.release()));
  ZV_TRY(dict_set_new(d, "confidence_score", PyFloat_FromDouble(static_cast<double>(node.confidence_score))));
  ZV_TRY(dict_set_new(d, "importance", PyFloat_FromDouble(static_cast<double>(node.importance))));
  ZV_TRY(dict_set_new(d, "hits", PyLong_FromUnsignedLong(node.hits)));
  ZV_TRY(dict_set_new(d, "last_accessed", PyLong_FromUnsignedLongLong(node.last_accessed)));
  ZV_TRY(dict_set_new(d, "epoch", PyLong_FromUnsignedLong(node.epoch)));
  ZV_TRY(dict_set_new(d, "tier", text_to_py(tier_text(node.tier))));
  ZV_TRY(dict_set_new(d, "is_alive", PyBool_FromLong(node.is_alive ? 1 : 0)));
  if (node.vector) {
    ZV_ASSIGN_OR_RETURN(PyRef values, f32_list_to_py(*node.vector));
    ZV_TRY(dict_set_new(d, "vector", values.release()));
  } else {
    // Py_None is not a new reference here; PyDict_SetItemString adds its own, so nothing is handed
    // over.
    if (PyDict_SetItemString(d, "vector", Py_None) < 0) return py_fail_fetch();
  }
  ZV_TRY(dict_set_new(d, "vector_dims", PyLong_FromUnsignedLongLong(node.vector_dims)));
  ZV_ASSIGN_OR_RETURN(PyRef fields, metadata_to_py(node.fields));
  ZV_TRY(dict_set_new(d, "fields", fields.release()));
  ZV_ASSIGN_OR_RETURN(PyRef edges, edges_to_py(node.edges));
  ZV_TRY(dict_set_new(d, "edges", edges.release()));
  return dict;
}

}  // namespace zv::py
