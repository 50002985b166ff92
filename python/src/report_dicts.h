// The dicts that the maintenance, diagnostics and file methods of Client
// return, built from the core's reports with keys in report order, and the
// small setters they share. Each needs the interpreter lock; a failure
// releases the partial dict and leaves the Python exception in the PyErr.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "python/src/py_err.h"
#include "python/src/py_ref.h"
#include "python/src/python.h"
#include "src/sdk/admin_reports.h"
#include "src/sdk/export.h"
#include "src/sdk/import_reports.h"
#include "src/search/explain_report.h"
#include "src/search/text_audit.h"

namespace zv::py {

// dict[key] = value; each setter fails only when the interpreter does.
PyStatus dict_set_u64(PyObject* dict, const char* key, uint64_t value);
PyStatus dict_set_opt_u64(PyObject* dict, const char* key, std::optional<uint64_t> value);
PyStatus dict_set_bool(PyObject* dict, const char* key, bool value);
PyStatus dict_set_f32(PyObject* dict, const char* key, float value);
PyStatus dict_set_str(PyObject* dict, const char* key, std::string_view value);
PyStatus dict_set_opt_str(PyObject* dict, const char* key, const std::optional<std::string>& value);
// Takes the new reference `value` (null: the pending exception).
PyStatus dict_set_new(PyObject* dict, const char* key, PyObject* value);

PyResult<PyRef> rebuild_report_to_dict(const sdk::RebuildReport& report);
// The 37 metrics keys in report order.
PyResult<PyRef> metrics_to_dict(const sdk::OperationalMetrics& metrics);
PyResult<PyRef> explain_to_dict(const SearchExplanation& report);
PyResult<PyRef> audit_report_to_dict(const TextIndexAuditReport& report);
PyResult<PyRef> repair_report_to_dict(const TextIndexRepairReport& report);
PyResult<PyRef> export_report_to_dict(const ExportReport& report);
// The quarantined counts stay out of both import dicts.
PyResult<PyRef> import_report_to_dict(const ImportReport& report);
PyResult<PyRef> bulk_import_report_to_dict(const BulkImportReport& report);

}  // namespace zv::py
