// Client.put_batch: the records read from a list of dicts (dict item lookups
// only, every record converted before anything is written), one core call
// for the whole batch, the stored records back in input order.

#include <string>
#include <utility>
#include <vector>

#include "python/src/args.h"
#include "python/src/call_frame.h"
#include "python/src/client.h"
#include "python/src/field_values.h"
#include "python/src/instance.h"
#include "python/src/list_conversions.h"
#include "python/src/record_type.h"
#include "python/src/vectors.h"
#include "src/record/memory_input.h"

namespace zv::py {

// For metadata that is present and not None but no dict. The message names the field itself, so no
// note is added.
PyErr put_batch_metadata_type_error() {
  return PyErr::lazy(PyExc_TypeError, "put_batch: record 'metadata' must be a dict");
}

PyErr put_batch_sparse_vector_type_error() {
  return PyErr::lazy(PyExc_TypeError, "put_batch: record 'sparse_vector' must be a dict");
}

namespace {

constexpr const char* const kPutBatchParams[] = {"records"};
constexpr const char* kNotADict =
    "put_batch: each record must be a dict, e.g. {\"namespace\": \"ns\", \"key\": \"k\", \"payload\": \"p\"}";
constexpr const char* kMissingKey = "put_batch: record is missing required key 'key'";

// record[name], borrowed; null when absent or None. A lookup that raises
// (a key whose comparison fails) ends the call with that error.
PyResult<PyObject*> lookup(PyObject* record, const char* name) {
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key) return py_fail_fetch();
  // Null means either an absent key or a failed lookup; the pending exception separates the two.
  // The value stays owned by the record, so it must not be used after the record drops it.
  PyObject* value = PyDict_GetItemWithError(record, key.get());
  if (value == nullptr && PyErr_Occurred()) return py_fail_fetch();
  return value == Py_None ? nullptr : value;
}

// Copies the text, because the view is tied to the Python object while the input outlives the
// reference to its record.
PyResult<std::string> text_of(PyObject* obj) {
  ZV_ASSIGN_OR_RETURN(std::string_view text, str_view(obj));
  return std::string(text);
}

// Converts one record field by field; the first bad field in this order decides the error. Keys it
// doesn't look up are ignored.
PyResult<MemoryInput> record_input(PyObject* record) {
  if (!PyDict_Check(record)) return py_fail(PyErr::lazy(PyExc_TypeError, kNotADict));
  MemoryInput input;
  {
    PyRef key_name = PyRef::steal(PyUnicode_FromString("key"));
    if (!key_name) return py_fail_fetch();
    // Doesn't go through lookup, which would treat None as absent. An absent key gives the
    // ValueError, while {"key": None} reaches text_of and gives the TypeError "'None' is not an
    // instance of 'str'".
    PyObject* key = PyDict_GetItemWithError(record, key_name.get());
    if (key == nullptr) {
      if (PyErr_Occurred()) return py_fail_fetch();
      return py_fail(PyErr::lazy(PyExc_ValueError, kMissingKey));
    }
    ZV_ASSIGN_OR_RETURN(input.key, text_of(key));
  }
  ZV_ASSIGN_OR_RETURN(PyObject * ns, lookup(record, "namespace"));
  if (ns != nullptr) {
    ZV_ASSIGN_OR_RETURN(input.ns, text_of(ns));
  } else {
    // Applies when the namespace is absent or None. An empty string is a given value and is kept.
    input.ns = "default";
  }
  ZV_ASSIGN_OR_RETURN(PyObject * payload, lookup(record, "payload"));
  if (payload != nullptr) {
    ZV_ASSIGN_OR_RETURN(input.payload, text_of(payload));
  }
  ZV_ASSIGN_OR_RETURN(PyObject * metadata, lookup(record, "metadata"));
  if (metadata != nullptr) {
    if (!PyDict_Check(metadata)) return py_fail(put_batch_metadata_type_error());
    ZV_ASSIGN_OR_RETURN(input.metadata, metadata_from_py(metadata));
  }
  ZV_ASSIGN_OR_RETURN(PyObject * vector, lookup(record, "vector"));
  // Unlike put, an empty vector is passed on as given.
  if (vector != nullptr) {
    ZV_ASSIGN_OR_RETURN(input.vector, extract_vector(vector));
  }
  ZV_ASSIGN_OR_RETURN(PyObject * ttl, lookup(record, "ttl_ms"));
  if (ttl != nullptr) {
    // The version without a note, so an out-of-range value raises the plain interpreter error. A
    // ttl_ms of 0 counts as given; absent or None leaves the field as it was initialised.
    ZV_ASSIGN_OR_RETURN(input.ttl_ms, index_to_u64(ttl));
  }
  ZV_ASSIGN_OR_RETURN(PyObject * sparse, lookup(record, "sparse_vector"));
  if (sparse != nullptr) {
    if (!PyDict_Check(sparse)) return py_fail(put_batch_sparse_vector_type_error());
    ZV_ASSIGN_OR_RETURN(input.sparse_vector, sparse_vector_from_py(sparse));
  }
  return input;
}

}  // namespace

PyResult<PyRef> client_put_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  PyObject* a[1];
  ZV_TRY(parse_fastcall(ParamList{"put_batch", kPutBatchParams, 1}, args, nargs, kwnames, a));
  // The list holds its own references, so the records stay alive even if converting one runs
  // Python code that changes the caller's list. The note covers only this step; errors inside a
  // record carry none.
  PyResult<std::vector<PyRef>> listed = extract_object_list(a[0]);
  if (!listed.ok()) return py_fail(with_note(std::move(listed).error(), "records"));
  std::vector<PyRef> records = std::move(listed).value();
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));

  // The gate is entered before the records are converted. The guard is an owning pointer, so an
  // early return on a bad record destroys it as well.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  std::vector<MemoryInput> inputs;
  inputs.reserve(records.size());
  for (const PyRef& record : records) {
    ZV_ASSIGN_OR_RETURN(MemoryInput input, record_input(record.get()));
    inputs.push_back(std::move(input));
  }
  // The inputs now hold what the core needs, so the references to the records are dropped before
  // the core call.
  records.clear();
  ZV_ASSIGN_OR_RETURN(std::vector<MemoryRecord> stored,
                      (call_core<std::vector<MemoryRecord>>(client->db, [&](const EmbeddedDb& db) {
                        // Moves the whole batch into the core, so this callable can run only once
                        // and inputs must not be read afterwards.
                        return db.put_batch(std::move(inputs));
                      })));
  // The guard is given up as soon as the core call is done, before the Python list is built from
  // the stored records.
  guard.reset();
  return records_to_py_list(std::move(stored));
}

}  // namespace zv::py
