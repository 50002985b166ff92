// The maintenance, diagnostics and file methods of Client (compaction,
// rebuilds, metrics, the search explanation and snippets, the text-index
// audit and repair, exports) and their docstrings, which the Client method
// table lists at their places. Bodies in admin_methods.cc,
// diagnostics_methods.cc and file_methods.cc; each follows the common call
// frame (call_frame.h).
#pragma once

#include "python/src/py_err.h"
#include "python/src/py_ref.h"
#include "python/src/python.h"

namespace zv::py {

// The methods declared with self alone have no arguments to parse. A failure comes back inside the
// PyResult, not as a null pointer.
PyResult<PyRef> client_compact_wal(PyObject* self);
// Gives the count as a Python int.
PyResult<PyRef> client_compact_layout(PyObject* self);
// Builds the report's dict while still inside the gate.
PyResult<PyRef> client_rebuild_index(PyObject* self);
// The fastcall form: args holds the positional values, then those of the keywords named in
// kwnames, and nargs counts the positional ones only.
PyResult<PyRef> client_reindex_hnsw_from_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames);
// Other Python threads can run while the snapshot is taken; the lock is held again to build the
// dict.
PyResult<PyRef> client_operational_metrics(PyObject* self);
// Takes a full metrics snapshot, even though it keeps just a few of its keys.
PyResult<PyRef> client_hardware_profile(PyObject* self);
PyResult<PyRef> client_explain_memory_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames);
PyResult<PyRef> client_generate_snippet(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);
PyResult<PyRef> client_audit_text_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);
// With no arguments it cannot be limited to one namespace, as the audit can.
PyResult<PyRef> client_repair_text_index(PyObject* self);
PyResult<PyRef> client_export_namespace(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);
PyResult<PyRef> client_export_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyResult<PyRef> client_import_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
PyResult<PyRef> client_bulk_import(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
PyResult<PyRef> client_bulk_import_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);

// CPython reads the part up to the "--" line as the signature, shown by help() and inspect, and
// strips it from __doc__. It does so only if the text opens with the method's own name and keeps
// the ")\n--\n\n" ending, so each docstring here follows that form.
inline constexpr const char* kCompactWalDoc =
    "compact_wal($self)\n--\n\n"
    "Compact the write-ahead log: flushes, then starts a fresh log.\n\n"
    "Raises:\n    ValidationError: the database was opened read-only.";
// A count of 0 is an ordinary result; failures raise.
inline constexpr const char* kCompactLayoutDoc =
    "compact_layout($self)\n--\n\n"
    "Compact the storage layout: reorders nodes in BFS order to improve\n"
    "locality and free unused pages. Returns the number of nodes compacted.\n\n"
    "Returns 0 when no record holds a vector.";
// reindex_hnsw_from_text makes its dict with the same rebuild_report_to_dict, so a change of keys
// there concerns both docstrings.
inline constexpr const char* kRebuildIndexDoc =
    "rebuild_index($self)\n--\n\n"
    "Rebuild ANN and derived memory indexes from canonical storage.\n\n"
    "Returns:\n"
    "    A dict with \"scanned_nodes\", \"indexed_vectors\", \"skipped_tombstones\",\n"
    "    \"duration_ms\", \"derived_rebuild_ms\", \"index_path\" and \"success\".";
// The 1000 in the signature repeats kDefaultReindexPageSize in admin_methods.cc by hand; change
// the two together.
inline constexpr const char* kReindexHnswFromTextDoc =
    "reindex_hnsw_from_text($self, namespace, page_size=1000)\n--\n\n"
    "Rebuild the HNSW vector index by paginating through text records.\n\n"
    "page_size is clamped to 1..1000. Returns the dict of rebuild_index, whose\n"
    "\"derived_rebuild_ms\" is the time the paging took.";
// hardware_profile takes a snapshot of its own, so its memory values may differ from those of a
// call made just before.
inline constexpr const char* kOperationalMetricsDoc =
    "operational_metrics($self)\n--\n\n"
    "Return operational metrics for startup, replay, rebuild, export, and import.\n\n"
    "The counters belong to the process: every database opened in it adds to\n"
    "them. The memory keys are a snapshot taken by this call.";
// The seven are the entries of kHardwareMemoryKeys in admin_methods.cc; a key added there makes
// this count wrong.
inline constexpr const char* kHardwareProfileDoc =
    "hardware_profile($self)\n--\n\n"
    "Return capabilities and system memory telemetry.\n\n"
    "The five keys of capabilities, then the seven memory keys of\n"
    "operational_metrics.";
// The two signature literals join without a newline, so the signature reads as one line. The
// escaped bytes are the UTF-8 form of U+2014; a hex digit placed right after the last escape would
// be read as part of it.
inline constexpr const char* kExplainMemorySearchDoc =
    "explain_memory_search($self, namespace, query_vector, filters=None, text_query=None, "
    "top_k=10, distance_metric=None, query_sparse=None)\n--\n\n"
    "Explain how a memory search arrives at its results \xE2\x80\x94 returns a detailed\n"
    "breakdown of the search route, fusion, and per-hit explanation.\n\n"
    "Returns:\n"
    "    A dict with \"route\", \"hits\" (one dict per hit) and \"fusion_report\"\n"
    "    (a dict, or None when the route fused nothing).";
// The payload is passed in by the caller, which is why the signature has no namespace or record
// key.
inline constexpr const char* kGenerateSnippetDoc =
    "generate_snippet($self, payload, text_query, with_highlighting=False)\n--\n\n"
    "Generate a text snippet from a payload, highlighting matched query terms.\n\n"
    "Returns:\n"
    "    The snippet, or None when the query holds no word. Reads no record.";
// Both parameters have defaults: a bare audit_text_index() covers every namespace and leaves out
// the check of stored values.
inline constexpr const char* kAuditTextIndexDoc =
    "audit_text_index($self, namespace=None, deep=False)\n--\n\n"
    "Run a read-only structural audit of the derived text index.\n\n"
    "namespace: audit one namespace, or every one when None. deep: also check\n"
    "every stored value. Returns the audit report as a dict.";
inline constexpr const char* kRepairTextIndexDoc =
    "repair_text_index($self)\n--\n\n"
    "Rebuild the text index from canonical storage as a repair primitive.\n\n"
    "Raises:\n    ValidationError: the database was opened read-only.";
// path comes first, as in export_all, and the namespace second; both are required.
inline constexpr const char* kExportNamespaceDoc =
    "export_namespace($self, path, namespace)\n--\n\n"
    "Export one namespace as JSONL.\n\n"
    "Returns:\n"
    "    A dict with \"records_exported\", \"namespaces\", \"path\" and \"duration_ms\".";
// Lists the same result keys as export_namespace, written out again, so the two texts need the
// same edits.
inline constexpr const char* kExportAllDoc =
    "export_all($self, path)\n--\n\n"
    "Export all namespaces as JSONL.\n\n"
    "Returns:\n"
    "    A dict with \"records_exported\", \"namespaces\", \"path\" and \"duration_ms\".";

// Unreadable lines show up in "errors", not as an exception, so a caller has to look at that
// count: with 2 such lines among 10 non-blank ones, the other 8 are still read.
inline constexpr const char* kImportFileDoc =
    "import_file($self, path)\n--\n\n"
    "Import records from a ZivirOR memory JSONL export.\n\n"
    "Blank lines are skipped; a line that cannot be read as a record counts as\n"
    "an error and later lines still import.\n\n"
    "Returns:\n"
    "    A dict with \"inserted\", \"updated\", \"skipped\", \"errors\" and \"duration_ms\".";
// Unlike import_file, the result has no count of errors or skipped records.
inline constexpr const char* kBulkImportDoc =
    "bulk_import($self, path)\n--\n\n"
    "Bulk-import records from a binary .zdbdump file.\n\n"
    "Returns:\n    A dict with \"total_records\", \"batches_committed\" and \"duration_ms\".";
// bytearray and memoryview are not subclasses of bytes, so this text does not promise them.
inline constexpr const char* kBulkImportBytesDoc =
    "bulk_import_bytes($self, data)\n--\n\n"
    "Bulk-import records from binary bytes (.zdbdump format).\n\n"
    "data: bytes (or a subclass). Returns the dict of bulk_import.";

}  // namespace zv::py
