/*
 * Defines four Python types that group a Client's methods under separate objects. Each instance
 * holds only a strong reference to its Client, and nearly all methods are generated forwarders
 * that look up the same name on that Client and pass the call through. The memory type adds three
 * methods with native bodies of their own. Method tables feed slot tables, slot tables feed type
 * specs, and a type cell builds the type from its spec on first use. The getters at the end wrap a
 * Client in a new instance of the matching type.
 */
#include "python/src/facades.h"

#include "python/src/instance.h"
#include "python/src/trampoline.h"

namespace zv::py {

namespace {

// The names the forwarders look up on the Client, one array per method so
// that each forwarder is its own instantiation.
constexpr char kPut[] = "put";
// These are named arrays because a string literal cannot be a template argument itself, while the
// address of a static array can.
constexpr char kPutBatch[] = "put_batch";
constexpr char kPutBatchRaw[] = "put_batch_raw";
constexpr char kSimilarToKey[] = "similar_to_key";
constexpr char kSearchVector[] = "search_vector";
constexpr char kSearchBatch[] = "search_batch";
constexpr char kSearchBatchRequests[] = "search_batch_requests";
constexpr char kSearch[] = "search";
constexpr char kSearchMulti[] = "search_multi";
constexpr char kCount[] = "count";
constexpr char kSupersede[] = "supersede";
constexpr char kPurgeExpired[] = "purge_expired";
constexpr char kDeleteByFilter[] = "delete_by_filter";
constexpr char kListNamespaces[] = "list_namespaces";
constexpr char kCapabilities[] = "capabilities";
constexpr char kFlush[] = "flush";
constexpr char kClose[] = "close";
constexpr char kInsertNode[] = "insert_node";
constexpr char kGetNode[] = "get_node";
constexpr char kDeleteNode[] = "delete_node";
constexpr char kAddEdge[] = "add_edge";
constexpr char kGraphBfs[] = "graph_bfs";
constexpr char kGraphBfsFiltered[] = "graph_bfs_filtered";
constexpr char kGraphDfs[] = "graph_dfs";
constexpr char kGraphTopologicalSort[] = "graph_topological_sort";
constexpr char kGraphIsDag[] = "graph_is_dag";
constexpr char kGraphPageRank[] = "graph_page_rank";
constexpr char kGraphDegreeCentrality[] = "graph_degree_centrality";
constexpr char kRecoverArchivedNodes[] = "recover_archived_nodes";
constexpr char kExplainMemorySearch[] = "explain_memory_search";
constexpr char kGenerateSnippet[] = "generate_snippet";
constexpr char kHardwareProfile[] = "hardware_profile";
constexpr char kOperationalMetrics[] = "operational_metrics";
constexpr char kCompactWal[] = "compact_wal";
constexpr char kCompactLayout[] = "compact_layout";
constexpr char kRebuildIndex[] = "rebuild_index";
constexpr char kReindexHnswFromText[] = "reindex_hnsw_from_text";
constexpr char kRepairTextIndex[] = "repair_text_index";
constexpr char kAuditTextIndex[] = "audit_text_index";
constexpr char kExportNamespace[] = "export_namespace";
constexpr char kExportAll[] = "export_all";
constexpr char kImportFile[] = "import_file";
constexpr char kBulkImport[] = "bulk_import";
constexpr char kBulkImportBytes[] = "bulk_import_bytes";
constexpr char kQuery[] = "query";
constexpr char kQueryStructured[] = "query_structured";

// Looks the method up on the Client again on every call and calls it with
// the caller's own argument tuple and keyword dict; its result or exception
// passes through untouched.
template <const char* Name>
PyResult<PyRef> forward(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The borrow lasts until this function returns, so the facade's state stays held during the
  // whole call into the Client.
  ZV_ASSIGN_OR_RETURN(auto facade, SharedBorrow<FacadeState>::take(self));
  // A normal attribute lookup, so an override in a Client subclass or a replaced attribute is
  // honoured. The result is already bound to the Client, which is why `self`, the facade, is not
  // passed on.
  PyRef method = PyRef::steal(PyObject_GetAttrString(facade->client.get(), Name));
  if (!method) return py_fail_fetch();
  // `kwargs` is null when the caller gave no keywords, and PyObject_Call accepts that.
  PyRef out = PyRef::steal(PyObject_Call(method.get(), args, kwargs));
  if (!out) return py_fail_fetch();
  return out;
}

// Builds one method table entry. `name` becomes the Python name and the docstring text, while `id`
// is the array the forwarder looks up, so the two must spell the same method. The cast goes
// through `void (*)()` because the stub takes three arguments and PyCFunction is declared with
// two; METH_KEYWORDS tells the interpreter to pass the third. The docstring part before `--` is
// what Python shows as the signature.
#define ZV_FORWARDER(name, id)                                                               \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&varargs_stub<&forward<id>>)), \
   METH_VARARGS | METH_KEYWORDS,                                                             \
   #name "($self, *args, **kwargs)\n--\n\nDelegates to ``Client." #name                      \
         "`` \xE2\x80\x94 same signature, same result."}

constexpr const char* kMemoryDoc =
    "Grouped memory-record operations (``db.memory.*``): namespace+key records,\n"
    "hybrid and pure-ANN search, supersede, snippets, TTL housekeeping.";
constexpr const char* kGraphDoc =
    "Grouped graph operations (``db.graph.*``): node/edge CRUD and traversals.\n\n"
    "Node operations are named ``insert_node``, ``get_node`` and ``delete_node``\n"
    "and address a node by its id, a 128-bit unsigned integer. Memory records\n"
    "are read and deleted by namespace and key through ``memory.get`` and\n"
    "``memory.delete``.";
constexpr const char* kSystemDoc =
    "Catch-all system operations (``db.system.*``): lifecycle, capabilities,\n"
    "hardware profile, metrics, VOV query engine, index maintenance, import/export.";
constexpr const char* kWikiDoc = "Wiki summary-archive recovery (``db.wiki.*``).";

// Python cuts the first line, up to `--` and the blank line, off the docstring and offers it as
// `__text_signature__`. It is plain text with no tie to the argument parsing, so a changed
// parameter must be changed here as well.
constexpr const char* kGetDoc =
    "get($self, namespace, key)\n--\n\n"
    "Get a namespace-scoped persistent memory record.\n\n"
    "Returns:\n    The Record, or None when no live record is stored under the key.";
constexpr const char* kDeleteDoc =
    "delete($self, namespace, key)\n--\n\n"
    "Delete a namespace-scoped persistent memory record.\n\n"
    "Returns:\n    True when a record was deleted, False when none existed.";
constexpr const char* kListDoc =
    "list($self, namespace, filters=None, limit=100, cursor=None, exclude_superseded=False, "
    "as_of_ms=None, valid_window=None, include_quarantined=False, min_confidence=None)\n--\n\n"
    "List namespace-scoped persistent memory records.\n\n"
    "filters selects by metadata equality. The cursor counts index entries, not\n"
    "records: pass a page's next_cursor as the cursor of the next call. A page\n"
    "may hold fewer than limit records (expired or filtered-out entries are\n"
    "dropped) and still carry a cursor; next_cursor is None only when no\n"
    "further entries follow.\n\n"
    "Returns:\n    A ListResult page; its records become Record objects when read.";

// Forwarders take a tuple and a dict because they hand both on unchanged; `get`, `delete` and
// `list` take the fastcall array and keyword names instead. The flags of each entry must match its
// stub's argument form, or the interpreter calls it with the wrong arguments. The null entry ends
// the table. The type and its method descriptors point into this array, so it must live as long as
// they do.
PyMethodDef g_memory_methods[] = {
    ZV_FORWARDER(put, kPut),
    ZV_FORWARDER(put_batch, kPutBatch),
    ZV_FORWARDER(put_batch_raw, kPutBatchRaw),
    ZV_FORWARDER(delete_by_filter, kDeleteByFilter),
    ZV_FORWARDER(count, kCount),
    ZV_FORWARDER(similar_to_key, kSimilarToKey),
    ZV_FORWARDER(search, kSearch),
    ZV_FORWARDER(search_multi, kSearchMulti),
    ZV_FORWARDER(search_vector, kSearchVector),
    ZV_FORWARDER(search_batch, kSearchBatch),
    ZV_FORWARDER(search_batch_requests, kSearchBatchRequests),
    ZV_FORWARDER(explain_memory_search, kExplainMemorySearch),
    ZV_FORWARDER(supersede, kSupersede),
    ZV_FORWARDER(generate_snippet, kGenerateSnippet),
    ZV_FORWARDER(purge_expired, kPurgeExpired),
    ZV_FORWARDER(list_namespaces, kListNamespaces),
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_stub<&memory_get>)),
     METH_FASTCALL | METH_KEYWORDS, kGetDoc},
    {"delete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_stub<&memory_delete>)),
     METH_FASTCALL | METH_KEYWORDS, kDeleteDoc},
    {"list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_stub<&memory_list>)),
     METH_FASTCALL | METH_KEYWORDS, kListDoc},
    {nullptr, nullptr, 0, nullptr},
};

// These act on the shared Client and not on the facade: `close` here calls the Client's own
// `close`, which affects whoever else holds that Client.
PyMethodDef g_system_methods[] = {
    ZV_FORWARDER(capabilities, kCapabilities),
    ZV_FORWARDER(hardware_profile, kHardwareProfile),
    ZV_FORWARDER(operational_metrics, kOperationalMetrics),
    ZV_FORWARDER(query, kQuery),
    ZV_FORWARDER(query_structured, kQueryStructured),
    ZV_FORWARDER(flush, kFlush),
    ZV_FORWARDER(compact_wal, kCompactWal),
    ZV_FORWARDER(compact_layout, kCompactLayout),
    ZV_FORWARDER(rebuild_index, kRebuildIndex),
    ZV_FORWARDER(reindex_hnsw_from_text, kReindexHnswFromText),
    ZV_FORWARDER(repair_text_index, kRepairTextIndex),
    ZV_FORWARDER(audit_text_index, kAuditTextIndex),
    ZV_FORWARDER(export_namespace, kExportNamespace),
    ZV_FORWARDER(export_all, kExportAll),
    ZV_FORWARDER(import_file, kImportFile),
    ZV_FORWARDER(bulk_import, kBulkImport),
    ZV_FORWARDER(bulk_import_bytes, kBulkImportBytes),
    ZV_FORWARDER(close, kClose),
    {nullptr, nullptr, 0, nullptr},
};

// The traversals keep the Client's `graph_` prefix, as a forwarder is registered under the name it
// looks up: `db.graph.graph_bfs(...)` calls `graph_bfs` on the Client.
PyMethodDef g_graph_methods[] = {
    ZV_FORWARDER(insert_node, kInsertNode),
    ZV_FORWARDER(get_node, kGetNode),
    ZV_FORWARDER(delete_node, kDeleteNode),
    ZV_FORWARDER(add_edge, kAddEdge),
    ZV_FORWARDER(graph_bfs, kGraphBfs),
    ZV_FORWARDER(graph_bfs_filtered, kGraphBfsFiltered),
    ZV_FORWARDER(graph_dfs, kGraphDfs),
    ZV_FORWARDER(graph_topological_sort, kGraphTopologicalSort),
    ZV_FORWARDER(graph_is_dag, kGraphIsDag),
    ZV_FORWARDER(graph_page_rank, kGraphPageRank),
    ZV_FORWARDER(graph_degree_centrality, kGraphDegreeCentrality),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_wiki_methods[] = {
    ZV_FORWARDER(recover_archived_nodes, kRecoverArchivedNodes),
    {nullptr, nullptr, 0, nullptr},
};

#undef ZV_FORWARDER

// Calling one of these types from Python raises TypeError. Instances come from new_facade only, so
// the forwarders can rely on a Client having been stored.
constexpr unsigned int kFacadeFlags = kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The four slot tables differ in docstring and methods but share the dealloc, since all instances
// hold a FacadeState. Releasing it drops the reference to the Client. The const_cast only
// satisfies the slot's `void*` field, and the zero slot ends the list.
PyType_Slot g_memory_slots[] = {
    {Py_tp_doc, const_cast<char*>(kMemoryDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_stub<&release_instance<FacadeState>>)},
    {Py_tp_methods, g_memory_methods},
    {0, nullptr},
};
PyType_Slot g_graph_slots[] = {
    {Py_tp_doc, const_cast<char*>(kGraphDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_stub<&release_instance<FacadeState>>)},
    {Py_tp_methods, g_graph_methods},
    {0, nullptr},
};
PyType_Slot g_system_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSystemDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_stub<&release_instance<FacadeState>>)},
    {Py_tp_methods, g_system_methods},
    {0, nullptr},
};
PyType_Slot g_wiki_slots[] = {
    {Py_tp_doc, const_cast<char*>(kWikiDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_stub<&release_instance<FacadeState>>)},
    {Py_tp_methods, g_wiki_methods},
    {0, nullptr},
};

// The interpreter splits the name at its last dot, giving `__module__` "builtins" and `__name__`
// "MemoryClient". The size covers the object header together with the state. It is the same for
// all four types, which lets one forwarder template serve each of them.
PyType_Spec g_memory_spec = {"builtins.MemoryClient", sizeof(Instance<FacadeState>), 0, kFacadeFlags,
                             g_memory_slots};
PyType_Spec g_graph_spec = {"builtins.GraphClient", sizeof(Instance<FacadeState>), 0, kFacadeFlags,
                            g_graph_slots};
PyType_Spec g_system_spec = {"builtins.SystemClient", sizeof(Instance<FacadeState>), 0, kFacadeFlags,
                             g_system_slots};
PyType_Spec g_wiki_spec = {"builtins.WikiClient", sizeof(Instance<FacadeState>), 0, kFacadeFlags,
                           g_wiki_slots};

// The type is made on first use; the client reference is taken first and
// dropped again should the allocation fail.
PyResult<PyRef> new_facade(TypeCell& cell, PyObject* client) {
  PyRef ref = PyRef::borrow(client);
  // On failure this returns the error at once, and the destructor of `ref` gives the Client
  // reference back.
  ZV_ASSIGN_OR_RETURN(PyTypeObject * type, cell.get_or_create());
  // Moving `ref` hands over the reference already counted, so each facade accounts for exactly one
  // on its Client.
  return new_instance<FacadeState>(type, FacadeState{std::move(ref)});
}

}  // namespace

// Outside the unnamed namespace because the header declares the cells extern. They hold the specs'
// addresses, so the specs must have static lifetime.
TypeCell g_memory_client_cell("MemoryClient", &g_memory_spec);
TypeCell g_graph_client_cell("GraphClient", &g_graph_spec);
TypeCell g_system_client_cell("SystemClient", &g_system_spec);
TypeCell g_wiki_client_cell("WikiClient", &g_wiki_spec);

// Nothing is cached, so `db.memory is db.memory` is false. A facade kept in a variable keeps its
// Client alive even after the caller has dropped `db`.
PyResult<PyRef> client_memory(PyObject* client) { return new_facade(g_memory_client_cell, client); }
PyResult<PyRef> client_graph(PyObject* client) { return new_facade(g_graph_client_cell, client); }
PyResult<PyRef> client_system(PyObject* client) { return new_facade(g_system_client_cell, client); }
PyResult<PyRef> client_wiki(PyObject* client) { return new_facade(g_wiki_client_cell, client); }

}  // namespace zv::py
