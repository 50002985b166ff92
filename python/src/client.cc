/*
 * Builds the Python `Client` type and the `connect` function: their doc texts, the method and
 * getter tables, and the code that opens and closes a client. Both ways in parse their arguments
 * into OpenArgs and meet in lib::open_client, which opens the engine with the interpreter lock
 * released and stores the handle beside a fresh gate in a new instance. `close` and `__exit__`
 * meet in close_client, which must shut the gate before it closes the handle, because running
 * calls still use that handle. The tables at the end tie C++ bodies to Python names through stub
 * templates, and the type cell and the connect definition point at these static tables.
 */
#include "python/src/client.h"

#include <string>

#include "python/src/admin_methods.h"
#include "python/src/args.h"
#include "python/src/call_frame.h"
#include "python/src/error_mapping.h"
#include "python/src/facades.h"
#include "python/src/graph_methods.h"
#include "python/src/instance.h"
#include "python/src/query_methods.h"
#include "python/src/trampoline.h"
#include "src/runtime/config.h"

namespace zv::py {

namespace {

// CPython splits such a text at the "--" line: what comes before becomes `__text_signature__`, the
// rest `__doc__`. This works only while the text starts with the type's own name and an opening
// parenthesis, so renaming the class means changing this line too. The defaults shown are plain
// text and must be kept in step with extract_open_args by hand.
constexpr const char* kClientDoc =
    "Client(db_path, memory_limit_bytes=None, read_only=False, backend=None)\n--\n\n"
    "Python-accessible embedded ZivirOR engine.\n\n"
    "Args:\n"
    "    db_path: the database directory (created when missing, unless read-only).\n"
    "    memory_limit_bytes: a memory budget in bytes, or None for no limit.\n"
    "    read_only: open without writing; writes raise ValidationError.\n"
    "    backend: None for the default engine, \"memory\" for an in-memory\n"
    "        database, or \"rocksdb\".\n\n"
    "Use as a context manager to close at the end of a block:\n"
    "    with Client(path) as db: ...";

// The rule for the empty path belongs to `connect` alone: connect_body swaps the path, while the
// constructor hands an empty path on unchanged.
constexpr const char* kConnectDoc =
    "connect(path, memory_limit=None, read_only=False, backend=None)\n--\n\n"
    "Connect to a ZivirOR database.\n\n"
    "Returns a Client; the empty path opens \":memory:\". See Client for the\n"
    "arguments.";

// `$self` marks the bound first parameter, which inspect.signature leaves out when the method is
// looked up on an instance.
constexpr const char* kCloseDoc =
    "close($self)\n--\n\n"
    "Flush and close the embedded engine handle.\n\n"
    "Waits until every running call of this client has returned; later calls\n"
    "raise RuntimeError(\"database is closing\"). Closing twice is harmless.";
constexpr const char* kEnterDoc =
    "__enter__($self)\n--\n\nEnter the synchronous context manager.";
constexpr const char* kExitDoc =
    "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
    "Exit the synchronous context manager, closing the database for durability.\n\n"
    "Returns None, so an exception raised in the block propagates.";
constexpr const char* kPutDoc =
    "put($self, namespace, key, payload, metadata=None, vector=None, ttl_ms=None, sparse_vector=None)\n--\n\n"
    "Put or update a namespace-scoped persistent memory record.\n\n"
    "Args:\n"
    "    namespace, key, payload: str.\n"
    "    metadata: a dict of str to str, int, float, bool or None.\n"
    "    vector: a list of floats or a NumPy array; empty means no vector.\n"
    "    ttl_ms: the record's lifetime in milliseconds.\n"
    "    sparse_vector: a dict {dimension id: weight}.\n\n"
    "Returns:\n    The stored Record (version 1, or one more than before).";
constexpr const char* kPutBatchDoc =
    "put_batch($self, records)\n--\n\n"
    "Insert or update multiple namespace-scoped records from a list of dicts.\n\n"
    "Args:\n"
    "    records: a sequence of dicts with the keys \"key\" (required), \"namespace\"\n"
    "        (default \"default\"), \"payload\" (default \"\"), \"metadata\", \"vector\",\n"
    "        \"ttl_ms\" and \"sparse_vector\", as the arguments of put. Other keys are\n"
    "        ignored. A record that cannot be read stores nothing of the batch.\n\n"
    "Returns:\n    The stored Records, in input order.";
constexpr const char* kFlushDoc =
    "flush($self)\n--\n\n"
    "Flush WAL and HNSW index to disk for durability.\n\n"
    "Raises:\n    ValidationError: the database was opened read-only.";
constexpr const char* kCapabilitiesDoc =
    "capabilities($self)\n--\n\n"
    "Introspect the stable runtime capabilities exposed by the SDK boundary.\n\n"
    "Returns:\n"
    "    A dict with \"profile\", \"read_only\", \"persistence\", \"vector_search\"\n"
    "    and \"vov_queries\". Also answers after close.";
// Getter texts carry no signature line, since an attribute is not callable. The escaped bytes are
// the UTF-8 form of a dash; the space after them matters, because a hex escape swallows every hex
// digit that follows it directly.
constexpr const char* kGraphGetterDoc =
    "Grouped graph operations (``db.graph.*``) \xE2\x80\x94 node/edge CRUD + traversals.";
constexpr const char* kSystemGetterDoc =
    "Catch-all system operations (``db.system.*``): lifecycle, metrics,\n"
    "VOV, index maintenance, import/export.";
constexpr const char* kWikiGetterDoc = "Wiki summary-archive recovery (``db.wiki.*``).";
// The signature is spread over several literals that the compiler joins, so each piece ends in a
// space and not in a newline. A blank line before the "--" marker would make CPython take the
// whole text as plain documentation and drop the signature.
constexpr const char* kSearchDoc =
    "search($self, namespace, query_vector, filters=None, text_query=None, top_k=10, "
    "distance_metric=None, method=None, explain=False, exclude_superseded=False, "
    "query_sparse=None, min_confidence=None, as_of_ms=None, valid_window=None, "
    "include_quarantined=False)\n--\n\n"
    "Search namespace-scoped persistent memory records by vector + filters.\n\n"
    "An empty query_vector with a text_query is a keyword search; a vector alone\n"
    "a vector search; both a hybrid search. query_sparse adds a sparse route.\n"
    "filters narrow every route by metadata equality. top_k is capped at 10000.\n\n"
    "Returns:\n    A list of SearchHit, best first.";

constexpr const char* kSearchMultiDoc =
    "search_multi($self, namespaces, query_vector, filters=None, text_query=None, top_k=10, "
    "distance_metric=None, explain=False, exclude_superseded=False, query_sparse=None, "
    "min_confidence=None, as_of_ms=None, valid_window=None, include_quarantined=False)\n--\n\n"
    "Hybrid memory search across multiple namespaces in a single call.\n\n"
    "Each namespace is searched as ``search`` would with the default route; a\n"
    "namespace name the database refuses is skipped. The hits are merged by\n"
    "score (equal scores keep namespace order) and cut to top_k.\n\n"
    "Returns:\n    A list of SearchHit, best first.";
constexpr const char* kCountDoc =
    "count($self, namespace, filters=None)\n--\n\n"
    "Count memory records in a namespace, optionally filtered by metadata.\n\n"
    "filters maps a field to a value (equality) or to an operator dict with\n"
    "$eq, $neq, $gt, $gte, $lt, $lte. Expired records are not counted.\n\n"
    "Returns:\n    The number of matching records.";
constexpr const char* kListNamespacesDoc =
    "list_namespaces($self)\n--\n\n"
    "List all namespaces currently registered in the database.\n\n"
    "Returns:\n    A list of str, ascending, each namespace once.";
constexpr const char* kDeleteByFilterDoc =
    "delete_by_filter($self, namespace, filters)\n--\n\n"
    "Delete all memory records in a namespace matching a metadata filter.\n\n"
    "filters takes the form ``count`` takes and must hold at least one\n"
    "condition. Records are deleted one at a time; should one fail, those\n"
    "deleted before it stay deleted.\n\n"
    "Returns:\n    The number of records deleted.";

constexpr const char* kPutBatchRawDoc =
    "put_batch_raw($self, vectors, keys, payloads=None, metadatas=None, namespaces=None, ttls=None)\n--\n\n"
    "Insert or update multiple namespace-scoped records using a 2D NumPy array\n\n"
    "Args:\n"
    "    vectors: a 2D array of shape [N, D] of float32 (read in place when\n"
    "        C-ordered) or float64 (each value rounded to float32), or any\n"
    "        object exposing such a buffer. D may be 0: records without vectors.\n"
    "    keys: a list of N str.\n"
    "    payloads, namespaces: lists of N str (default \"\" and \"default\").\n"
    "    metadatas: a list of N dicts or None; ttls: a list of N ints or None.\n\n"
    "A batch with a bad row or column stores nothing.\n\n"
    "Returns:\n    The stored Records, in row order.";
constexpr const char* kSimilarToKeyDoc =
    "similar_to_key($self, namespace, key, top_k=10)\n--\n\n"
    "Search namespace-scoped memory records by vector similarity from an\n"
    "existing key, without supplying a query vector.\n\n"
    "The hits are other live records of the same namespace, scored 1 - distance\n"
    "(under cosine, the similarity), best first; at most top_k of them.\n\n"
    "Raises:\n"
    "    NotFoundError: no record is stored under the key.\n"
    "    NoVectorError: the record has no vector.";
// The promised number is the raw distance, where smaller is better, whereas similar_to_key
// promises 1 - distance, where larger is better: a distance of 0.2 here corresponds to a score of
// 0.8 there.
constexpr const char* kSearchVectorDoc =
    "search_vector($self, vector, top_k=10)\n--\n\n"
    "K-NN vector search. Returns a list of (node_id, distance) tuples.\n\n"
    "node_id is the record's full 128-bit id; distance is smaller for nearer\n"
    "vectors (under cosine, 1 - similarity). An empty vector or top_k 0 gives [].";
constexpr const char* kSearchBatchDoc =
    "search_batch($self, vectors, top_k=10)\n--\n\n"
    "K-NN vector search for a batch of vectors.\n\n"
    "Runs one search_vector per vector in parallel, with the interpreter lock\n"
    "released once for the batch. Fails as a whole on the first failing search.\n\n"
    "Returns:\n    One list of (node_id, distance) tuples per vector, in input order.";
constexpr const char* kSearchBatchRequestsDoc =
    "search_batch_requests($self, requests, top_k=10)\n--\n\n"
    "Hybrid memory search for a batch of full search requests.\n\n"
    "Each request is a dict or an object with the attributes namespace\n"
    "(required), query_vector, filters, query_sparse, text_query, top_k (else\n"
    "this call's), distance_metric, explain, method, exclude_superseded,\n"
    "include_quarantined, as_of_ms, valid_window and min_confidence, taken as\n"
    "search takes its arguments. The searches run in parallel; the first\n"
    "failing one fails the batch.\n\n"
    "Returns:\n    One list of SearchHit per request, in input order.";

constexpr const char* kPurgeExpiredDoc =
    "purge_expired($self)\n--\n\n"
    "Scan all memory records and physically delete expired ones.\n\n"
    "Expired records are hidden from reads at once; this removes them, with\n"
    "their history and index entries, from storage.\n\n"
    "Returns:\n    The number of records deleted (0 when none had expired).";
constexpr const char* kSupersedeDoc =
    "supersede($self, namespace, old_key, new_key)\n--\n\n"
    "Mark an existing record as superseded by another existing record\n\n"
    "The old record keeps its data and gains superseded_by and\n"
    "superseded_at_ms; searches and listings with exclude_superseded=True\n"
    "leave it out. Both records must exist, the keys must differ and the old\n"
    "record must not be superseded already.\n\n"
    "Returns:\n    None.";

// The position of a name is the index of its slot, and extract_open_args reads the slots by
// number. This list and kNewParams may therefore differ in spelling but not in order or length.
constexpr const char* const kConnectParams[] = {"path", "memory_limit", "read_only", "backend"};
constexpr const char* const kNewParams[] = {"db_path", "memory_limit_bytes", "read_only", "backend"};
// Python passes these three by position when a `with` block ends; the names serve callers that
// invoke `__exit__` by hand.
constexpr const char* const kExitParams[] = {"_exc_type", "_exc_val", "_exc_tb"};

// The arguments of connect and the constructor, in parameter order.
struct OpenArgs {
  // A view that owns nothing: the text must outlive this struct. That holds here because the
  // call's arguments stay alive until the body returns, and open_client copies the text before it
  // lets go of the lock.
  std::string_view path;
  // No value means no limit, which is not the same as a limit of 0.
  std::optional<uint64_t> memory_limit;
  bool read_only = false;
  // No value selects the default engine; an empty string does not, and is refused by open_client
  // as an unknown name.
  std::optional<std::string_view> backend;
};

// Serves both entry points, with `names` giving each its own spelling for the extractors. The
// slots are read in parameter order and the first failure returns, so when several arguments are
// bad the leftmost one decides the error.
PyResult<OpenArgs> extract_open_args(PyObject** slots, const char* const* names) {
  OpenArgs out;
  ZV_ASSIGN_OR_RETURN(out.path, extract_str(slots[0], names[0]));
  ZV_ASSIGN_OR_RETURN(out.memory_limit, extract_opt_u64(slots[1], names[1]));
  ZV_ASSIGN_OR_RETURN(out.read_only, extract_bool(slots[2], names[2], false));
  ZV_ASSIGN_OR_RETURN(out.backend, extract_opt_str(slots[3], names[3]));
  return out;
}

// Runs as the type's tp_new, so a failed open yields an exception and no instance: a Client object
// without a handle never reaches Python code.
PyResult<PyRef> client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One slot per entry of the name list; adding a parameter means growing this array, the list and
  // extract_open_args together.
  PyObject* slots[4];
  ZV_TRY(parse_varargs(ParamList{"Client", kNewParams, 1}, args, kwargs, slots));
  ZV_ASSIGN_OR_RETURN(OpenArgs a, extract_open_args(slots, kNewParams));
  // The type comes from the interpreter's call, unlike in connect_body, which has none at hand and
  // takes it from g_client_cell.
  return lib::open_client(type, a.path, a.memory_limit, a.read_only, a.backend);
}

PyResult<PyRef> connect_body(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  PyObject* slots[4];
  ZV_TRY(parse_fastcall(ParamList{"connect", kConnectParams, 1}, args, nargs, kwnames, slots));
  ZV_ASSIGN_OR_RETURN(OpenArgs a, extract_open_args(slots, kConnectParams));
  // Only the path is replaced. The backend stays as the caller gave it, so connect("") reaches
  // open_client with the path ":memory:" and no backend name, which keeps the default kind.
  std::string_view path = a.path.empty() ? std::string_view(":memory:") : a.path;
  return lib::open_client(g_client_cell.get(), path, a.memory_limit, a.read_only, a.backend);
}

// Shuts the gate (waiting for running calls with the lock released), then
// closes a clone of the handle: a flush, then the shared engine slot emptied.
void close_client(const ClientState& client) {
  // Takes its own reference while the lock is still held, so the gate stays alive through the wait
  // below whatever happens to other references.
  std::shared_ptr<OperationGate> gate = client.gate;
  {
    // Running calls need the interpreter lock to map their results and leave the gate. Waiting for
    // them with the lock held would deadlock.
    ReleaseGil unlocked;
    // From here on enter_gate finds the gate closing and refuses new calls, so once this returns
    // no gated call is using the handle.
    gate->begin_close();
  }
  {
    // The flush can take long, so other Python threads run meanwhile. The clone is declared after
    // this scope object and is thus destroyed before the lock is taken back.
    ReleaseGil unlocked;
    EmbeddedDb clone = client.db.clone();
    // Never fails: a failed flush only warns, a second close succeeds.
    (void)clone.close();
  }
}

// Does not enter the gate itself: a guard held here would count as a running call, and begin_close
// would wait for its own caller. The borrow is a shared one because the calls being waited for
// hold borrows of the same client.
PyResult<PyRef> client_close(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  close_client(*client);
  return PyRef::borrow(Py_None);
}

// The borrow serves only as a check on `self`. The gate is not consulted, so entering a closed
// client succeeds and the first gated call inside the block raises. Returning `self` makes the
// name after `as` the same object, not a second handle.
PyResult<PyRef> client_enter(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  return PyRef::borrow(self);
}

// The three arguments are parsed only to enforce the call's shape; their values are not read, so
// the database is closed the same way after success and after an exception. Parsing comes first,
// so a malformed call closes nothing.
PyResult<PyRef> client_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  ZV_TRY(parse_fastcall(ParamList{"__exit__", kExitParams, 3}, args, nargs, kwnames, slots));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  close_client(*client);
  return PyRef::borrow(Py_None);
}

// Lower-case words, unlike Python's own True and False; client_repr puts them into its text.
const char* flag(bool b) { return b ? "true" : "false"; }

// Asks the handle without entering the gate, so a closing client does not refuse it. The profile
// is fixed text, the three flags are read from the handle. A writable client with the other two
// flags set gives "Client(profile=PERFORMANCE, read_only=false, vector_search=true,
// persistence=true)".
PyResult<PyRef> client_repr(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  Capabilities caps = client->db.capabilities();
  std::string text = std::string("Client(profile=PERFORMANCE, read_only=") + flag(caps.read_only) +
                     ", vector_search=" + flag(caps.vector_search) + ", persistence=" +
                     flag(caps.persistence) + ")";
  // Null means that creating the string failed with a Python exception pending; py_fail_fetch
  // carries that exception into the result.
  PyObject* out = text_to_py(text);
  if (out == nullptr) return py_fail_fetch();
  return PyRef::steal(out);
}

// A fastcall function takes more parameters than PyCFunction declares. The interpreter picks the
// real signature from the METH flags, so the flags and the stub must change together; the step
// through `void (*)()` keeps compilers from warning about the mismatched cast. Each body is a
// template argument, which gives every method a plain C function of its own.
#define ZV_FASTCALL_METHOD(name, body, doc)                                                     \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_stub<&body>)), \
   METH_FASTCALL | METH_KEYWORDS, doc}
// METH_NOARGS functions already have the PyCFunction signature, so no cast is needed, and the
// interpreter itself rejects calls that pass arguments.
#define ZV_NOARGS_METHOD(name, body, doc) {name, &unary_stub<&body>, METH_NOARGS, doc}

// The fixed public order of the Client methods (vars(Client) shows it);
// methods that other groups add take their places between these.
PyMethodDef g_client_methods[] = {
    ZV_FASTCALL_METHOD("insert_node", client_insert_node, kInsertNodeDoc),
    ZV_FASTCALL_METHOD("put_batch", client_put_batch, kPutBatchDoc),
    ZV_FASTCALL_METHOD("put_batch_raw", client_put_batch_raw, kPutBatchRawDoc),
    ZV_FASTCALL_METHOD("put", client_put, kPutDoc),
    ZV_FASTCALL_METHOD("delete_by_filter", client_delete_by_filter, kDeleteByFilterDoc),
    ZV_FASTCALL_METHOD("count", client_count, kCountDoc),
    ZV_FASTCALL_METHOD("similar_to_key", client_similar_to_key, kSimilarToKeyDoc),
    ZV_FASTCALL_METHOD("search", client_search, kSearchDoc),
    ZV_FASTCALL_METHOD("search_multi", client_search_multi, kSearchMultiDoc),
    ZV_NOARGS_METHOD("rebuild_index", client_rebuild_index, kRebuildIndexDoc),
    ZV_FASTCALL_METHOD("reindex_hnsw_from_text", client_reindex_hnsw_from_text, kReindexHnswFromTextDoc),
    ZV_FASTCALL_METHOD("export_namespace", client_export_namespace, kExportNamespaceDoc),
    ZV_FASTCALL_METHOD("export_all", client_export_all, kExportAllDoc),
    ZV_FASTCALL_METHOD("import_file", client_import_file, kImportFileDoc),
    ZV_FASTCALL_METHOD("bulk_import", client_bulk_import, kBulkImportDoc),
    ZV_FASTCALL_METHOD("bulk_import_bytes", client_bulk_import_bytes, kBulkImportBytesDoc),
    ZV_FASTCALL_METHOD("audit_text_index", client_audit_text_index, kAuditTextIndexDoc),
    ZV_NOARGS_METHOD("repair_text_index", client_repair_text_index, kRepairTextIndexDoc),
    ZV_NOARGS_METHOD("operational_metrics", client_operational_metrics, kOperationalMetricsDoc),
    ZV_FASTCALL_METHOD("get_node", client_get_node, kGetNodeDoc),
    ZV_FASTCALL_METHOD("delete_node", client_delete_node, kDeleteNodeDoc),
    ZV_FASTCALL_METHOD("search_vector", client_search_vector, kSearchVectorDoc),
    ZV_FASTCALL_METHOD("search_batch", client_search_batch, kSearchBatchDoc),
    ZV_FASTCALL_METHOD("search_batch_requests", client_search_batch_requests, kSearchBatchRequestsDoc),
    ZV_FASTCALL_METHOD("query", client_query, kQueryDoc),
    ZV_FASTCALL_METHOD("query_structured", client_query_structured, kQueryStructuredDoc),
    ZV_NOARGS_METHOD("flush", client_flush, kFlushDoc),
    ZV_NOARGS_METHOD("compact_wal", client_compact_wal, kCompactWalDoc),
    ZV_NOARGS_METHOD("purge_expired", client_purge_expired, kPurgeExpiredDoc),
    ZV_FASTCALL_METHOD("supersede", client_supersede, kSupersedeDoc),
    ZV_NOARGS_METHOD("capabilities", client_capabilities, kCapabilitiesDoc),
    ZV_NOARGS_METHOD("hardware_profile", client_hardware_profile, kHardwareProfileDoc),
    ZV_FASTCALL_METHOD("add_edge", client_add_edge, kAddEdgeDoc),
    ZV_NOARGS_METHOD("close", client_close, kCloseDoc),
    ZV_NOARGS_METHOD("__enter__", client_enter, kEnterDoc),
    ZV_FASTCALL_METHOD("__exit__", client_exit, kExitDoc),
    ZV_FASTCALL_METHOD("graph_bfs", client_graph_bfs, kGraphBfsDoc),
    ZV_FASTCALL_METHOD("graph_bfs_filtered", client_graph_bfs_filtered, kGraphBfsFilteredDoc),
    ZV_FASTCALL_METHOD("graph_dfs", client_graph_dfs, kGraphDfsDoc),
    ZV_FASTCALL_METHOD("graph_topological_sort", client_graph_topological_sort, kGraphTopologicalSortDoc),
    ZV_FASTCALL_METHOD("graph_is_dag", client_graph_is_dag, kGraphIsDagDoc),
    ZV_FASTCALL_METHOD("graph_page_rank", client_graph_page_rank, kGraphPageRankDoc),
    ZV_FASTCALL_METHOD("graph_degree_centrality", client_graph_degree_centrality, kGraphDegreeCentralityDoc),
    ZV_NOARGS_METHOD("compact_layout", client_compact_layout, kCompactLayoutDoc),
    ZV_FASTCALL_METHOD("recover_archived_nodes", client_recover_archived_nodes, kRecoverArchivedNodesDoc),
    ZV_NOARGS_METHOD("list_namespaces", client_list_namespaces, kListNamespacesDoc),
    ZV_FASTCALL_METHOD("generate_snippet", client_generate_snippet, kGenerateSnippetDoc),
    ZV_FASTCALL_METHOD("explain_memory_search", client_explain_memory_search, kExplainMemorySearchDoc),
    {nullptr, nullptr, 0, nullptr},
};

#undef ZV_NOARGS_METHOD
#undef ZV_FASTCALL_METHOD

// The null in the third field is the missing setter: assigning to `db.graph` and the like raises
// AttributeError. The all-null entry ends the table, and CPython reads past the array without it.
PyGetSetDef g_client_getset[] = {
    {"memory", &getter_stub<&client_memory>, nullptr, nullptr, nullptr},
    {"graph", &getter_stub<&client_graph>, nullptr, kGraphGetterDoc, nullptr},
    {"system", &getter_stub<&client_system>, nullptr, kSystemGetterDoc, nullptr},
    {"wiki", &getter_stub<&client_wiki>, nullptr, kWikiGetterDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no tp_init slot: tp_new does all the opening, so calling `__init__` again does not
// reopen anything. Deallocation releases the instance without passing through close_client, hence
// without waiting at the gate. The entry with slot 0 ends the list.
PyType_Slot g_client_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClientDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&new_stub<&client_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_stub<&release_instance<ClientState>>)},
    {Py_tp_repr, reinterpret_cast<void*>(&self_stub<&client_repr>)},
    {Py_tp_methods, g_client_methods},
    {Py_tp_getset, g_client_getset},
    {0, nullptr},
};
// CPython takes the part before the last dot as `__module__` and the rest as the class name. The
// size must be that of the whole Instance wrapper, not of ClientState, since the interpreter
// allocates this many bytes per object.
PyType_Spec g_client_spec = {"builtins.Client", sizeof(Instance<ClientState>), 0, kClassFlags,
                             g_client_slots};

// The function object keeps a pointer to this definition and does not copy it, so it must have
// static storage.
PyMethodDef g_connect_def = {
    "connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_stub<&connect_body>)),
    METH_FASTCALL | METH_KEYWORDS, kConnectDoc};

}  // namespace

// Stands outside the unnamed namespace because client.h declares it for other sources; the spec
// and tables it leads to stay private to this one.
TypeCell g_client_cell("Client", &g_client_spec);

// PyCFunction_NewEx takes its own references to the module and the name, so the local name
// reference may end with this function. The name becomes `connect.__module__`, and the module
// arrives as the first argument of connect_body, which ignores it.
PyResult<PyRef> make_connect_function(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return py_fail_fetch();
  PyObject* fn = PyCFunction_NewEx(&g_connect_def, module, module_name.get());
  if (fn == nullptr) return py_fail_fetch();
  return PyRef::steal(fn);
}

}  // namespace zv::py

namespace zv::py::lib {

namespace {

// Begins with the closing quote of the name inserted before it: for "foo" the message starts with:
// Unknown backend "foo".
constexpr const char* kUnknownBackendTail =
    "\" \xE2\x80\x94 known values: rocksdb, memory (or None for the default, morva)";

}  // namespace

// Every step that touches Python objects or exceptions happens before or after the unlocked block,
// never inside it; the block sees only the owned Config and the two optionals.
PyResult<PyRef> open_client(PyTypeObject* type, std::string_view path,
                            std::optional<uint64_t> memory_limit, bool read_only,
                            std::optional<std::string_view> backend) {
  BackendKind kind = BackendKind::kMorva;
  // Names are compared exactly, so "Memory" is refused. The default engine has no accepted name:
  // even "morva" fails, and only leaving the argument out or passing None selects it.
  if (backend) {
    if (*backend == "rocksdb") {
      kind = BackendKind::kRocksDb;
    } else if (*backend == "memory") {
      kind = BackendKind::kInMemory;
    } else {
      // Returns before anything is opened, so a misspelt name leaves no trace on disk.
      return py_fail(PyErr::lazy(PyExc_ValueError,
                                 "Unknown backend \"" + std::string(*backend) + kUnknownBackendTail));
    }
  }
  // The environment supplies the base and the assignments below win. They are unconditional, so a
  // missing memory limit also replaces one that came from the environment instead of falling back
  // to it.
  Config config = Config::from_env();
  config.memory_limit = memory_limit;
  // Makes an owned copy, because the view points at text belonging to the caller and the
  // configuration is used after the lock is released.
  config.storage_path = std::string(path);
  config.read_only = read_only;
  config.backend = kind;
  // Carry the outcome out of the unlocked block. Exactly one of the two is filled, which is what
  // makes dereferencing `db` valid once `failure` has been ruled out.
  std::optional<EmbeddedDb> db;
  std::optional<ZolvaError> failure;
  {
    // Opening can be slow, and other Python threads keep running during it.
    ReleaseGil unlocked;
    // The configuration is moved away here and must not be read afterwards.
    ZolvaResult<EmbeddedDb> opened = EmbeddedDb::open_with_config(std::move(config));
    if (opened.ok()) {
      db.emplace(std::move(opened).value());
    } else {
      failure.emplace(std::move(opened).error());
    }
  }
  // Building a Python exception needs the interpreter lock, so the error is mapped only now that
  // the block has ended.
  if (failure) return py_fail(core_error(std::move(*failure)));
  // Each instance gets its own gate: closing one client waits for and refuses only the calls made
  // through that object, not those of another Client opened separately.
  return new_instance<ClientState>(type, ClientState{std::move(*db), OperationGate::create()});
}

}  // namespace zv::py::lib
