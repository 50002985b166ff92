/*
 * Defines the Python type Record, whose instances own one MemoryRecord each, and the functions
 * that wrap core records in it. Attribute access and record[name] both borrow the record from the
 * instance and end in record_field_to_py, so the two give equal values. The type is described by
 * static tables that g_record_cell points to; the functions at the end take the type from that
 * cell to create instances.
 */
#include "python/src/record_type.h"

#include "python/src/args.h"
#include "python/src/instance.h"
#include "python/src/record_fields.h"
#include "python/src/trampoline.h"

namespace zv::py {

namespace {

constexpr const char* kRecordDoc =
    "A Python-accessible memory record with typed getter properties.\n\n"
    "Every property converts the stored field when read; ``record[name]`` gives\n"
    "the property of that name.";

// One instantiation per field: the field is fixed at compile time, so the getset entries need no
// closure to tell them apart.
template <RecordField F>
PyResult<PyRef> record_get(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto r, SharedBorrow<MemoryRecord>::take(self));
  return record_field_to_py(*r, F);
}

PyResult<PyRef> record_getitem(PyObject* self, PyObject* key) {
  ZV_ASSIGN_OR_RETURN(auto r, SharedBorrow<MemoryRecord>::take(self));
  // A key that extract_str refuses fails here, before any lookup; a string that names no field
  // gets the key error below.
  ZV_ASSIGN_OR_RETURN(std::string_view name, extract_str(key, "key"));
  std::optional<RecordField> field = record_field_by_name(name);
  if (!field) return py_fail(key_error("Record has no field '" + std::string(name) + "'"));
  return record_field_to_py(*r, *field);
}

PyResult<PyRef> record_repr(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto r, SharedBorrow<MemoryRecord>::take(self));
  // A record without a vector shows dim=0. Namespace and key go in unquoted, as in
  // Record(namespace=a, key=b, dim=3).
  const size_t dim = r->vector ? r->vector->size() : 0;
  PyObject* out = text_to_py("Record(namespace=" + r->ns + ", key=" + r->key + ", dim=" + std::to_string(dim) + ")");
  if (out == nullptr) return py_fail_fetch();
  return PyRef::steal(out);
}

// The null after the getter is the setter, which makes the property read-only; doc and closure are
// null too.
#define ZV_RECORD_GETTER(F) \
  {const_cast<char*>(record_field_name(RecordField::F)), &getter_stub<&record_get<RecordField::F>>, nullptr, nullptr, nullptr}

// Calls record_field_name during static initialization. That works in any order of source files
// because the name table is constexpr and so exists before dynamic initializers run. The all-null
// entry ends the table.
PyGetSetDef g_record_getset[] = {
    ZV_RECORD_GETTER(kNamespace),        ZV_RECORD_GETTER(kKey),
    ZV_RECORD_GETTER(kPayload),          ZV_RECORD_GETTER(kMetadata),
    ZV_RECORD_GETTER(kVector),           ZV_RECORD_GETTER(kCreatedAtMs),
    ZV_RECORD_GETTER(kUpdatedAtMs),      ZV_RECORD_GETTER(kVersion),
    ZV_RECORD_GETTER(kNodeId),           ZV_RECORD_GETTER(kExpiresAtMs),
    ZV_RECORD_GETTER(kSupersededBy),     ZV_RECORD_GETTER(kSupersededAtMs),
    ZV_RECORD_GETTER(kConfidenceClass),  ZV_RECORD_GETTER(kConfidence),
    ZV_RECORD_GETTER(kLastValidatedAtMs), ZV_RECORD_GETTER(kDerivedFrom),
    ZV_RECORD_GETTER(kValidAtMs),        ZV_RECORD_GETTER(kInvalidAtMs),
    ZV_RECORD_GETTER(kQuarantinedAtMs),  ZV_RECORD_GETTER(kQuarantineReason),
    ZV_RECORD_GETTER(kQuarantinedBy),    ZV_RECORD_GETTER(kQuarantineReviewDueMs),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_record_slots[] = {
    {Py_tp_doc, const_cast<char*>(kRecordDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_stub<&release_instance<MemoryRecord>>)},
    {Py_mp_subscript, reinterpret_cast<void*>(&subscript_stub<&record_getitem>)},
    {Py_tp_repr, reinterpret_cast<void*>(&self_stub<&record_repr>)},
    {Py_tp_getset, g_record_getset},
    {0, nullptr},
};
// Python code cannot call Record() to make an instance; they come from new_instance. The basic
// size must be that of Instance<MemoryRecord>, which the dealloc slot releases.
PyType_Spec g_record_spec = {"builtins.Record", sizeof(Instance<MemoryRecord>), 0,
                             kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_record_slots};

}  // namespace

TypeCell g_record_cell("Record", &g_record_spec);

PyResult<PyRef> record_into_py(MemoryRecord&& record) {
  return new_instance<MemoryRecord>(g_record_cell.get(), std::move(record));
}

PyResult<PyRef> record_into_py(const MemoryRecord& record) {
  MemoryRecord copy = record;
  // The std::move selects the rvalue overload; passing the copy as an lvalue would call this
  // function again without end.
  return record_into_py(std::move(copy));
}

PyResult<PyRef> records_to_py_list(std::vector<MemoryRecord> records) {
  PyTypeObject* type = g_record_cell.get();
  // The slots start out null and are filled in order. If a record fails to convert, dropping the
  // list also releases the ones already stored.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return py_fail_fetch();
  for (size_t i = 0; i < records.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(PyRef rec, new_instance<MemoryRecord>(type, std::move(records[i])));
    // PyList_SetItem takes over the reference, hence release(); keeping it in rec as well would
    // drop it twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), rec.release());
  }
  return list;
}

}  // namespace zv::py
