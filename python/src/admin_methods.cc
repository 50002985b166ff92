// Client's maintenance and metrics methods: compact_wal, compact_layout,
// rebuild_index, reindex_hnsw_from_text, operational_metrics and
// hardware_profile, each one administration call of the handle.

#include <string>

#include "python/src/admin_methods.h"
#include "python/src/args.h"
#include "python/src/call_frame.h"
#include "python/src/client.h"
#include "python/src/instance.h"
#include "python/src/report_dicts.h"

namespace zv::py {

namespace {

// In the order of the slots that parse_fastcall fills: a[0] is the namespace, a[1] the page size.
constexpr const char* const kReindexParams[] = {"namespace", "page_size"};
constexpr uint64_t kDefaultReindexPageSize = 1000;

// The memory keys that hardware_profile copies from the metrics dict.
constexpr const char* kHardwareMemoryKeys[] = {
    "process_rss_bytes",  "process_virtual_bytes",  "hnsw_nodes_count",        "hnsw_logical_bytes",
    "mmap_resident_bytes", "volatile_cache_entries", "volatile_cache_cap_bytes",
};

// Enters the gate, takes the snapshot with the lock released and builds its
// dict before leaving the gate.
PyResult<PyRef> metrics_dict(const ClientState& client) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(client));
  // Empty until the unlocked block fills it; declared out here so that the snapshot outlives the
  // block and is read with the lock held again.
  std::optional<sdk::OperationalMetrics> metrics;
  {
    // Declared before the clone and so destroyed after it: the clone is dropped while the lock is
    // still released.
    ReleaseGil unlocked;
    EmbeddedDb clone = client.db.clone();
    metrics.emplace(clone.operational_metrics());
  }
  return metrics_to_dict(*metrics);
}

}  // namespace

PyResult<PyRef> client_compact_wal(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  // Declared after the borrow, so the gate is left before the borrow ends, on early returns too.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_TRY(call_core_status(client->db, [](const EmbeddedDb& db) { return db.compact_wal(); }));
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> client_compact_layout(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_ASSIGN_OR_RETURN(uint64_t compacted, (call_core<uint64_t>(client->db, [](const EmbeddedDb& db) {
                        return db.compact_layout();
                      })));
  // Only a plain integer is left to convert, so the gate is left before the Python object is made.
  // The methods that return a dict stay inside until it is built.
  guard.reset();
  PyObject* out = PyLong_FromUnsignedLongLong(compacted);
  if (out == nullptr) return py_fail_fetch();
  return PyRef::steal(out);
}

PyResult<PyRef> client_rebuild_index(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  ZV_ASSIGN_OR_RETURN(sdk::RebuildReport report,
                      (call_core<sdk::RebuildReport>(
                          client->db, [](const EmbeddedDb& db) { return db.rebuild_index(); })));
  return rebuild_report_to_dict(report);
}

PyResult<PyRef> client_reindex_hnsw_from_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  PyObject* a[2];
  ZV_TRY(parse_fastcall(ParamList{"reindex_hnsw_from_text", kReindexParams, 1}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(std::string_view ns_view, extract_str(a[0], "namespace"));
  uint64_t page_size = kDefaultReindexPageSize;
  // A null slot means that page_size was left out, and the default stands.
  if (a[1] != nullptr) {
    ZV_ASSIGN_OR_RETURN(page_size, extract_u64(a[1], "page_size"));
  }
  // Entered only once the arguments have been read, so a bad one returns without touching the
  // gate.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  std::string ns(ns_view);
  ZV_ASSIGN_OR_RETURN(sdk::RebuildReport report,
                      (call_core<sdk::RebuildReport>(client->db, [&](const EmbeddedDb& db) {
                        // ns and page_size are captured by reference; both outlive the call, whose
                        // result is used in this frame. page_size goes on as read, with no clamp
                        // here.
                        return db.reindex_hnsw_from_text(ns, page_size);
                      })));
  return rebuild_report_to_dict(report);
}

// Takes only the borrow: metrics_dict enters the gate itself, so entering it here as well would
// nest the two.
PyResult<PyRef> client_operational_metrics(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  return metrics_dict(*client);
}

PyResult<PyRef> client_hardware_profile(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(PyRef caps, capabilities_dict(client->db));
  ZV_ASSIGN_OR_RETURN(PyRef metrics, metrics_dict(*client));
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return py_fail_fetch();
  // Copied in first, so that the capabilities come before the memory keys: a dict keeps insertion
  // order.
  if (PyDict_Update(out.get(), caps.get()) < 0) return py_fail_fetch();
  for (const char* key : kHardwareMemoryKeys) {
    PyObject* value = PyDict_GetItemString(metrics.get(), key);  // borrowed
    // A key that the metrics dict lacks is left out of the result. PyDict_GetItemString leaves no
    // exception set for a missing key, so there is nothing to clear.
    if (value == nullptr) continue;
    // The dict takes its own reference, so the value stays alive when metrics is dropped on
    // return.
    if (PyDict_SetItemString(out.get(), key, value) < 0) return py_fail_fetch();
  }
  return out;
}

}  // namespace zv::py
