// Client's export methods: the path and namespace are read before the gate,
// copied inside it, one core export runs without the interpreter lock and
// the report dict is built before the gate is left.

#include <string>

#include "python/src/admin_methods.h"
#include "python/src/args.h"
#include "python/src/call_frame.h"
#include "python/src/client.h"
#include "python/src/instance.h"
#include "python/src/report_dicts.h"

namespace zv::py {

namespace {

constexpr const char* const kExportNamespaceParams[] = {"path", "namespace"};
constexpr const char* const kExportAllParams[] = {"path"};

}  // namespace

PyResult<PyRef> client_export_namespace(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  PyObject* a[2];
  ZV_TRY(parse_fastcall(ParamList{"export_namespace", kExportNamespaceParams, 2}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::string_view path_view, extract_str(a[0], "path"));
  ZV_ASSIGN_OR_RETURN(std::string_view ns_view, extract_str(a[1], "namespace"));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  std::string path(path_view);
  std::string ns(ns_view);
  ZV_ASSIGN_OR_RETURN(ExportReport report, (call_core<ExportReport>(client->db, [&](const EmbeddedDb& db) {
                        return db.export_namespace(path, ns);
                      })));
  return export_report_to_dict(report);
}

PyResult<PyRef> client_export_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  PyObject* a[1];
  ZV_TRY(parse_fastcall(ParamList{"export_all", kExportAllParams, 1}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::string_view path_view, extract_str(a[0], "path"));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  std::string path(path_view);
  ZV_ASSIGN_OR_RETURN(ExportReport report, (call_core<ExportReport>(client->db, [&](const EmbeddedDb& db) {
                        return db.export_all(path);
                      })));
  return export_report_to_dict(report);
}

}  // namespace zv::py
