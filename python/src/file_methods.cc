// Client's export and import methods: the path (or the dump's bytes) and
// namespace are read before the gate, copied inside it, one core call runs
// without the interpreter lock and the report dict is built before the gate
// is left.

#include <string>

#include "python/src/admin_methods.h"
#include "python/src/args.h"
#include "python/src/call_frame.h"
#include "python/src/client.h"
#include "python/src/instance.h"
#include "python/src/report_dicts.h"

namespace zv::py {

namespace {

// The order of the names fixes the slots: a[0] receives the path and a[1] the namespace. The count
// given to ParamList and the size of `a` must match the array.
constexpr const char* const kExportNamespaceParams[] = {"path", "namespace"};
constexpr const char* const kExportAllParams[] = {"path"};
constexpr const char* const kImportPathParams[] = {"path"};
constexpr const char* const kBulkImportBytesParams[] = {"data"};

// The one-path-argument frame of import_file and bulk_import: `call` runs
// on the handle clone with an owned copy of the path.
template <class Report, class Call, class ToDict>
PyResult<PyRef> run_path_import(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames, Call&& call, ToDict&& to_dict) {
  PyObject* a[1];
  ZV_TRY(parse_fastcall(ParamList{method, kImportPathParams, 1}, args, nargs, kwnames, a));
  // Declared before the guard and therefore destroyed after it: the call leaves the gate while the
  // client is still borrowed.
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  // The argument is checked before the gate, so a path of the wrong type is reported as such even
  // when the client is closing.
  ZV_ASSIGN_OR_RETURN(std::string_view path_view, extract_str(a[0], "path"));
  // The guard is never read, but its lifetime counts this call as running: a close from another
  // thread waits until the guard is destroyed, after the report has been converted.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  std::string path(path_view);
  // Capturing by reference works because call_core hands back the finished report, so the path and
  // the callable outlive their use.
  ZV_ASSIGN_OR_RETURN(Report report, (call_core<Report>(client->db, [&](const EmbeddedDb& db) {
                        return call(db, path);
                      })));
  // Builds Python objects, so it must come after call_core, outside the stretch that runs without
  // the interpreter lock.
  return to_dict(report);
}

}  // namespace

PyResult<PyRef> client_export_namespace(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  PyObject* a[2];
  ZV_TRY(parse_fastcall(ParamList{"export_namespace", kExportNamespaceParams, 2}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::string_view path_view, extract_str(a[0], "path"));
  // Both arguments are read before the gate, the path first, so when both have a wrong type the
  // error names the path.
  ZV_ASSIGN_OR_RETURN(std::string_view ns_view, extract_str(a[1], "namespace"));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  std::string path(path_view);
  // Other threads can run Python code while the core works, so it reads these copies and not the
  // buffers of the Python strings.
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
  // Yields the same report type as the export of one namespace, so both methods share one dict
  // converter.
  ZV_ASSIGN_OR_RETURN(ExportReport report, (call_core<ExportReport>(client->db, [&](const EmbeddedDb& db) {
                        return db.export_all(path);
                      })));
  return export_report_to_dict(report);
}

PyResult<PyRef> client_import_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  // The report type is spelled out because it appears in no parameter of the template and cannot
  // be deduced; the two callables are deduced.
  return run_path_import<ImportReport>(
      "import_file", self, args, nargs, kwnames,
      [](const EmbeddedDb& db, const std::string& path) { return db.import_file(path); },
      [](const ImportReport& r) { return import_report_to_dict(r); });
}

PyResult<PyRef> client_bulk_import(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  // The same frame as import_file, with another core call and its own report type, so argument
  // checks and gate handling stay identical in both.
  return run_path_import<BulkImportReport>(
      "bulk_import", self, args, nargs, kwnames,
      [](const EmbeddedDb& db, const std::string& path) { return db.bulk_import(path); },
      [](const BulkImportReport& r) { return bulk_import_report_to_dict(r); });
}

// Only bytes (or a subclass) are taken, checked before the gate; their
// content is copied once inside it, so the lock can be released around the
// core's buffer form.
PyResult<PyRef> client_bulk_import_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  PyObject* a[1];
  ZV_TRY(parse_fastcall(ParamList{"bulk_import_bytes", kBulkImportBytesParams, 1}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  // bytearray and memoryview are not subclasses of bytes and are refused. The note attaches the
  // argument's name to the error.
  if (!PyBytes_Check(a[0])) return py_fail(with_note(type_error(a[0], "bytes"), "data"));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size makes embedded NUL bytes acceptable; with a null size pointer Python would
  // raise ValueError for them. The pointer refers to the object's own storage and must not be
  // freed.
  if (PyBytes_AsStringAndSize(a[0], &bytes, &size) < 0) return py_fail_fetch();
  std::string data(bytes, static_cast<size_t>(size));
  // The lambda refers to the local copy, which lives until the method returns.
  ZV_ASSIGN_OR_RETURN(BulkImportReport report,
                      (call_core<BulkImportReport>(client->db, [&](const EmbeddedDb& db) {
                        return db.bulk_import_bytes(data);
                      })));
  return bulk_import_report_to_dict(report);
}

}  // namespace zv::py
