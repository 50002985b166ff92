// Client's diagnostics of the search pipeline: explain_memory_search (every
// argument converted before the gate, the dict built inside it),
// generate_snippet, and the text-index audit and repair.

#include <string>

#include "python/src/admin_methods.h"
#include "python/src/args.h"
#include "python/src/call_frame.h"
#include "python/src/client.h"
#include "python/src/field_values.h"
#include "python/src/instance.h"
#include "python/src/report_dicts.h"
#include "python/src/search_args.h"
#include "python/src/vectors.h"
#include "src/search/handle_search.h"
#include "src/search/request.h"

namespace zv::py {

namespace {

// The order fixes the indexes read from `a` in client_explain_memory_search; a new name in the
// middle would shift them.
constexpr const char* const kExplainParams[] = {
    "namespace", "query_vector", "filters", "text_query", "top_k", "distance_metric", "query_sparse",
};
constexpr const char* const kSnippetParams[] = {"payload", "text_query", "with_highlighting"};
constexpr const char* const kAuditParams[] = {"namespace", "deep"};
constexpr uint64_t kExplainDefaultTopK = 10;

}  // namespace

// Fills one SearchRequest from the arguments and moves it into the core. The first argument that
// fails to convert returns its error, so the order of the lines below decides which of several bad
// arguments is reported.
PyResult<PyRef> client_explain_memory_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  PyObject* a[7];
  ZV_TRY(parse_fastcall(ParamList{"explain_memory_search", kExplainParams, 2}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::string_view ns, extract_str(a[0], "namespace"));
  ZV_ASSIGN_OR_RETURN(PyObject * filters, extract_opt_dict(a[2], "filters"));
  ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> text_query, extract_opt_str(a[3], "text_query"));
  uint64_t top_k = kExplainDefaultTopK;
  // Null means the argument was omitted and the default stands. An explicit None is not null and
  // goes to extract_u64 like any other object.
  if (a[4] != nullptr) {
    ZV_ASSIGN_OR_RETURN(top_k, extract_u64(a[4], "top_k"));
  }
  ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> metric_name, extract_opt_str(a[5], "distance_metric"));
  ZV_ASSIGN_OR_RETURN(PyObject * query_sparse, extract_opt_dict(a[6], "query_sparse"));

  // Unlike search, every conversion happens before the gate, so a closing
  // client reports bad arguments first.
  SearchRequest req;
  ZV_ASSIGN_OR_RETURN(req.distance_metric, parse_distance_metric(metric_name));
  // `ns` is only a view, so the request takes its own copy of the text; text_query is copied below
  // for the same reason.
  req.ns = std::string(ns);
  ZV_ASSIGN_OR_RETURN(req.query_vector, extract_vector(a[1]));
  ZV_ASSIGN_OR_RETURN(req.query_sparse, sparse_vector_from_py(query_sparse));
  ZV_ASSIGN_OR_RETURN(req.filters, metadata_from_py(filters));
  req.top_k = lib::clamp_top_k(top_k);
  if (text_query) req.text_query = std::string(*text_query);
  req.explain = true;

  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  // The callback moves `req` away, so it can run only once and the request must not be read
  // afterwards.
  ZV_ASSIGN_OR_RETURN(SearchExplanation report,
                      (call_core<SearchExplanation>(client->db, [&](const EmbeddedDb& db) {
                        return db.explain_memory_search(std::move(req));
                      })));
  return explain_to_dict(report);
}

// Does the work of a core call itself instead of using call_core: it copies the texts, releases
// the interpreter lock and runs on a clone of the database handle.
PyResult<PyRef> client_generate_snippet(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  PyObject* a[3];
  ZV_TRY(parse_fastcall(ParamList{"generate_snippet", kSnippetParams, 2}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::string_view payload_view, extract_str(a[0], "payload"));
  ZV_ASSIGN_OR_RETURN(std::string_view query_view, extract_str(a[1], "text_query"));
  ZV_ASSIGN_OR_RETURN(bool highlight, extract_bool(a[2], "with_highlighting", false));

  // Declared outside the block because turning it into a Python object needs the interpreter lock,
  // which is held again only after the block ends.
  std::optional<std::string> snippet;
  {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
    // Both texts are copied while the lock is still held, so the unlocked work below does not read
    // memory of Python strings. At the end of the block the locals go in reverse order: first the
    // clone, then the unlocked state, and the gate guard last.
    std::string payload(payload_view);
    std::string query(query_view);
    ReleaseGil unlocked;
    EmbeddedDb clone = client->db.clone();
    snippet = clone.generate_snippet(payload, query, highlight);
  }
  // No snippet is returned as None, which callers can tell from an empty string.
  if (!snippet) return PyRef::borrow(Py_None);
  PyObject* out = text_to_py(*snippet);
  if (out == nullptr) return py_fail_fetch();
  return PyRef::steal(out);
}

// Both arguments are optional. `deep` picks one of two core calls that give the same report type,
// so a single dict conversion serves both.
PyResult<PyRef> client_audit_text_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  PyObject* a[2];
  ZV_TRY(parse_fastcall(ParamList{"audit_text_index", kAuditParams, 0}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> ns_view, extract_opt_str(a[0], "namespace"));
  ZV_ASSIGN_OR_RETURN(bool deep, extract_bool(a[1], "deep", false));

  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  // Owns the namespace text during the core call; `filter` is a view into it and stays unset when
  // no namespace was given.
  std::optional<std::string> ns;
  if (ns_view) ns.emplace(*ns_view);
  ZV_ASSIGN_OR_RETURN(TextIndexAuditReport report,
                      (call_core<TextIndexAuditReport>(client->db, [&](const EmbeddedDb& db) {
                        std::optional<std::string_view> filter;
                        if (ns) filter = *ns;
                        return deep ? db.audit_text_index_deep(filter) : db.audit_text_index(filter);
                      })));
  return audit_report_to_dict(report);
}

// Takes no arguments, so there is nothing to parse before the gate. The guard is declared after
// `client` and is therefore destroyed first, while the client is still borrowed.
PyResult<PyRef> client_repair_text_index(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_ASSIGN_OR_RETURN(TextIndexRepairReport report,
                      (call_core<TextIndexRepairReport>(
                          client->db, [](const EmbeddedDb& db) { return db.repair_text_index(); })));
  return repair_report_to_dict(report);
}

}  // namespace zv::py
