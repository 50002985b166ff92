/*
 * Converts the core's report structs into plain Python dicts, one function per report type. Each
 * starts from new_report_dict and fills it through the dict_set_* helpers, which settle reference
 * ownership and turn a Python error into a failed status. The first failure returns early, and the
 * PyRef holding the partly filled dict releases it. Nested reports are built as complete objects
 * before they are stored in their parent. All of this needs the interpreter lock.
 */
#include "python/src/report_dicts.h"

#include "python/src/list_conversions.h"
#include "src/sdk/admin.h"

namespace zv::py {

// Consumes the reference to value whether or not the insertion succeeds. It also accepts null, as
// the sign that creating the value failed, so callers can pass the result of a C API constructor
// directly and check only the returned status.
PyStatus dict_set_new(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return py_fail_fetch();
  // PyDict_SetItemString adds its own reference instead of taking ours. The PyRef drops ours on
  // both paths; without it each stored value would leak.
  PyRef owned = PyRef::steal(value);
  if (PyDict_SetItemString(dict, key, owned.get()) < 0) return py_fail_fetch();
  return {};
}

PyStatus dict_set_u64(PyObject* dict, const char* key, uint64_t value) {
  return dict_set_new(dict, key, PyLong_FromUnsignedLongLong(value));
}

// An absent value is stored as None and not left out, so the key is there either way and a 0 stays
// distinct from no value.
PyStatus dict_set_opt_u64(PyObject* dict, const char* key, std::optional<uint64_t> value) {
  if (!value) {
    if (PyDict_SetItemString(dict, key, Py_None) < 0) return py_fail_fetch();
    return {};
  }
  return dict_set_u64(dict, key, *value);
}

PyStatus dict_set_bool(PyObject* dict, const char* key, bool value) {
  // Py_True and Py_False are borrowed here, so they must not go through dict_set_new, which would
  // release a reference this function does not own.
  if (PyDict_SetItemString(dict, key, value ? Py_True : Py_False) < 0) return py_fail_fetch();
  return {};
}

PyStatus dict_set_f32(PyObject* dict, const char* key, float value) {
  // The float is widened without rounding, so 0.1f appears in Python as 0.10000000149011612.
  return dict_set_new(dict, key, PyFloat_FromDouble(static_cast<double>(value)));
}

PyStatus dict_set_str(PyObject* dict, const char* key, std::string_view value) {
  // If text_to_py returns null, dict_set_new reports the pending error.
  return dict_set_new(dict, key, text_to_py(value));
}

PyStatus dict_set_opt_str(PyObject* dict, const char* key, const std::optional<std::string>& value) {
  if (!value) {
    // None is borrowed as well, so it is set directly and not through dict_set_new.
    if (PyDict_SetItemString(dict, key, Py_None) < 0) return py_fail_fetch();
    return {};
  }
  return dict_set_str(dict, key, *value);
}

namespace {

PyResult<PyRef> new_report_dict() {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_fail_fetch();
  return dict;
}

PyResult<PyRef> bm25_term_to_dict(const Bm25TermExplanation& term) {
  ZV_ASSIGN_OR_RETURN(PyRef dict, new_report_dict());
  // A borrowed pointer for the calls below; dict stays the owner until it is moved into the
  // result.
  PyObject* d = dict.get();
  ZV_TRY(dict_set_str(d, "token", term.token));
  ZV_TRY(dict_set_u64(d, "tf", term.tf));
  ZV_TRY(dict_set_u64(d, "df", term.df));
  ZV_TRY(dict_set_u64(d, "doc_len", term.doc_len));
  ZV_TRY(dict_set_f32(d, "contribution", term.contribution));
  return dict;
}

PyResult<PyRef> hit_explanation_to_dict(const HitExplanation& hit) {
  ZV_ASSIGN_OR_RETURN(PyRef dict, new_report_dict());
  PyObject* d = dict.get();
  ZV_TRY(dict_set_str(d, "identity", hit.identity));
  ZV_TRY(dict_set_f32(d, "score", hit.score));
  ZV_TRY(dict_set_opt_str(d, "snippet", hit.snippet));
  ZV_ASSIGN_OR_RETURN(PyRef tokens, str_list_to_py(hit.matched_tokens));
  // release() hands the list to dict_set_new, which drops that reference even on failure, so
  // tokens must not keep it.
  ZV_TRY(dict_set_new(d, "matched_tokens", tokens.release()));
  ZV_ASSIGN_OR_RETURN(PyRef phrases, str_list_to_py(hit.matched_phrases));
  ZV_TRY(dict_set_new(d, "matched_phrases", phrases.release()));
  // Created at its final length with null slots, which the loop fills by index. It is stored in
  // the dict only when complete, so no caller sees a null slot.
  PyRef terms = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(hit.bm25_terms.size())));
  if (!terms) return py_fail_fetch();
  for (size_t i = 0; i < hit.bm25_terms.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(PyRef term, bm25_term_to_dict(hit.bm25_terms[i]));
    // Takes over the reference to term. The index stays below the length given to PyList_New.
    PyList_SetItem(terms.get(), static_cast<Py_ssize_t>(i), term.release());
  }
  ZV_TRY(dict_set_new(d, "bm25_terms", terms.release()));
  // A rank that is absent in the report becomes None, not 0.
  ZV_TRY(dict_set_opt_u64(d, "rrf_text_rank", hit.rrf_text_rank));
  ZV_TRY(dict_set_opt_u64(d, "rrf_vector_rank", hit.rrf_vector_rank));
  return dict;
}

}  // namespace

PyResult<PyRef> rebuild_report_to_dict(const sdk::RebuildReport& report) {
  ZV_ASSIGN_OR_RETURN(PyRef dict, new_report_dict());
  PyObject* d = dict.get();
  ZV_TRY(dict_set_u64(d, "scanned_nodes", report.scanned_nodes));
  ZV_TRY(dict_set_u64(d, "indexed_vectors", report.indexed_vectors));
  ZV_TRY(dict_set_u64(d, "skipped_tombstones", report.skipped_tombstones));
  ZV_TRY(dict_set_u64(d, "duration_ms", report.duration_ms));
  ZV_TRY(dict_set_u64(d, "derived_rebuild_ms", report.derived_rebuild_ms));
  ZV_TRY(dict_set_str(d, "index_path", report.index_path));
  ZV_TRY(dict_set_bool(d, "success", report.success));
  return dict;
}

PyResult<PyRef> metrics_to_dict(const sdk::OperationalMetrics& metrics) {
  ZV_ASSIGN_OR_RETURN(PyRef dict, new_report_dict());
  // Keys and their order come from metrics_fields, so a field added there shows up here with no
  // change to this function. A metric without a value is stored as None.
  for (const MetricsField& field : metrics_fields(metrics)) {
    // The names are literals of the core, NUL-terminated.
    ZV_TRY(dict_set_opt_u64(dict.get(), field.name.data(), field.value));
  }
  return dict;
}

PyResult<PyRef> explain_to_dict(const SearchExplanation& report) {
  ZV_ASSIGN_OR_RETURN(PyRef dict, new_report_dict());
  PyObject* d = dict.get();
  ZV_TRY(dict_set_str(d, "route", report.route));
  PyRef hits = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(report.hits.size())));
  if (!hits) return py_fail_fetch();
  // Keeps the order of report.hits. A hit that fails to convert drops both the list and the outer
  // dict.
  for (size_t i = 0; i < report.hits.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(PyRef hit, hit_explanation_to_dict(report.hits[i]));
    PyList_SetItem(hits.get(), static_cast<Py_ssize_t>(i), hit.release());
  }
  ZV_TRY(dict_set_new(d, "hits", hits.release()));
  // The key is set in either case: None without a fusion report, otherwise a nested dict with four
  // counters. Callers can read it without testing for the key first.
  if (!report.fusion_report) {
    if (PyDict_SetItemString(d, "fusion_report", Py_None) < 0) return py_fail_fetch();
    return dict;
  }
  ZV_ASSIGN_OR_RETURN(PyRef fusion, new_report_dict());
  // Refers into the optional checked above, so it is valid only after that check and while report
  // lives.
  const fusion::FusionReport& f = *report.fusion_report;
  ZV_TRY(dict_set_u64(fusion.get(), "text_candidates", f.text_candidates));
  ZV_TRY(dict_set_u64(fusion.get(), "vector_candidates", f.vector_candidates));
  ZV_TRY(dict_set_u64(fusion.get(), "fused_candidates", f.fused_candidates));
  ZV_TRY(dict_set_u64(fusion.get(), "rrf_k", f.rrf_k));
  // Stored last, once its entries are in; an earlier failure releases the fusion dict and the
  // outer one separately.
  ZV_TRY(dict_set_new(d, "fusion_report", fusion.release()));
  return dict;
}

PyResult<PyRef> audit_report_to_dict(const TextIndexAuditReport& r) {
  ZV_ASSIGN_OR_RETURN(PyRef dict, new_report_dict());
  PyObject* d = dict.get();
  ZV_TRY(dict_set_u64(d, "schema_version", r.schema_version));
  ZV_TRY(dict_set_str(d, "tokenizer", r.tokenizer));
  ZV_TRY(dict_set_u64(d, "tokenizer_version", r.tokenizer_version));
  ZV_TRY(dict_set_str(d, "key_format", r.key_format));
  // None when the report has no filter; the namespaces actually listed in the report follow as
  // their own entry.
  ZV_TRY(dict_set_opt_str(d, "namespace_filter", r.namespace_filter));
  ZV_ASSIGN_OR_RETURN(PyRef audited, str_list_to_py(r.namespaces_audited));
  ZV_TRY(dict_set_new(d, "namespaces_audited", audited.release()));
  // Pairs each key with its counter so that one loop sets them all. A dict keeps insertion order,
  // so the order of this table is the order Python code sees when it iterates.
  const std::pair<const char*, uint64_t> counts[] = {
      {"records_scanned", r.records_scanned},   {"expected_entries", r.expected_entries},
      {"actual_entries", r.actual_entries},     {"missing_entries", r.missing_entries},
      {"unexpected_entries", r.unexpected_entries}, {"value_mismatches", r.value_mismatches},
      {"unreadable_entries", r.unreadable_entries}, {"mismatches", r.mismatches},
  };
  for (const auto& [key, value] : counts) {
    ZV_TRY(dict_set_u64(d, key, value));
  }
  ZV_TRY(dict_set_bool(d, "deep_audit", r.deep_audit));
  // A second table, so that deep_audit lands between the two groups. These counters are written
  // even when deep_audit is false; a reader has to look at that flag before taking a 0 here as a
  // result.
  const std::pair<const char*, uint64_t> deep_counts[] = {
      {"position_errors", r.position_errors}, {"tf_errors", r.tf_errors},
      {"df_errors", r.df_errors},             {"doc_len_errors", r.doc_len_errors},
      {"logical_corruptions", r.logical_corruptions},
  };
  for (const auto& [key, value] : deep_counts) {
    ZV_TRY(dict_set_u64(d, key, value));
  }
  ZV_TRY(dict_set_bool(d, "state_valid", r.state_valid));
  ZV_TRY(dict_set_str(d, "state_status", r.state_status));
  ZV_TRY(dict_set_u64(d, "duration_ms", r.duration_ms));
  ZV_TRY(dict_set_bool(d, "passed", r.passed));
  ZV_TRY(dict_set_str(d, "status", r.status));
  return dict;
}

PyResult<PyRef> repair_report_to_dict(const TextIndexRepairReport& r) {
  ZV_ASSIGN_OR_RETURN(PyRef dict, new_report_dict());
  PyObject* d = dict.get();
  // The keys are string literals and the counters are copied into the table, so it holds nothing
  // that needs releasing when the loop returns early.
  const std::pair<const char*, uint64_t> counts[] = {
      {"record_count", r.record_count},
      {"posting_entries", r.posting_entries},
      {"doc_stats_entries", r.doc_stats_entries},
      {"term_stats_entries", r.term_stats_entries},
      {"namespace_stats_entries", r.namespace_stats_entries},
      {"duration_ms", r.duration_ms},
  };
  for (const auto& [key, value] : counts) {
    ZV_TRY(dict_set_u64(d, key, value));
  }
  ZV_TRY(dict_set_bool(d, "success", r.success));
  return dict;
}

PyResult<PyRef> export_report_to_dict(const ExportReport& r) {
  ZV_ASSIGN_OR_RETURN(PyRef dict, new_report_dict());
  PyObject* d = dict.get();
  ZV_TRY(dict_set_u64(d, "records_exported", r.records_exported));
  // The list is built before it is handed over; if that fails, the dict with records_exported
  // already in it is dropped.
  ZV_ASSIGN_OR_RETURN(PyRef names, str_list_to_py(r.namespaces));
  ZV_TRY(dict_set_new(d, "namespaces", names.release()));
  ZV_TRY(dict_set_str(d, "path", r.path));
  ZV_TRY(dict_set_u64(d, "duration_ms", r.duration_ms));
  return dict;
}

PyResult<PyRef> import_report_to_dict(const ImportReport& r) {
  ZV_ASSIGN_OR_RETURN(PyRef dict, new_report_dict());
  // The number of errors is an ordinary entry: a report with errors above 0 still converts
  // successfully, and the caller has to check it.
  const std::pair<const char*, uint64_t> counts[] = {
      {"inserted", r.inserted}, {"updated", r.updated},         {"skipped", r.skipped},
      {"errors", r.errors},     {"duration_ms", r.duration_ms},
  };
  for (const auto& [key, value] : counts) {
    ZV_TRY(dict_set_u64(dict.get(), key, value));
  }
  return dict;
}

PyResult<PyRef> bulk_import_report_to_dict(const BulkImportReport& r) {
  ZV_ASSIGN_OR_RETURN(PyRef dict, new_report_dict());
  PyObject* d = dict.get();
  ZV_TRY(dict_set_u64(d, "total_records", r.total_records));
  ZV_TRY(dict_set_u64(d, "batches_committed", r.batches_committed));
  ZV_TRY(dict_set_u64(d, "duration_ms", r.duration_ms));
  // Moves dict into the result, since PyRef cannot be copied; the caller becomes the only owner.
  return dict;
}

}  // namespace zv::py
