/*
 * Defines the Python type SearchHit and builds lists of it. Each instance holds a HitValue, a
 * record with its score, and every getter takes a shared borrow of that value and hands back a
 * Python object made from it. Both search_hits_to_py_list overloads take their hits by value and
 * give hit_list two accessors, so one loop serves both input shapes. The records are moved into
 * the instances, not copied.
 */
#include "python/src/instance.h"
#include "python/src/record_fields.h"
#include "python/src/record_type.h"
#include "python/src/trampoline.h"
#include "python/src/vectors.h"

namespace zv::py {

namespace {

struct HitValue {
  MemoryRecord record;
  float score = 0.0f;
};

constexpr const char* kSearchHitDoc =
    "A Python-accessible search hit returned by `search`.\n\n"
    "The record's fields as typed properties, the hit's ``score`` and ``id``\n"
    "(the record's node id); NumPy reads the hit's vector through\n"
    "``__array_interface__``.";

// The field is a template parameter because the getter table needs a separate function address for
// each attribute.
template <RecordField F>
PyResult<PyRef> hit_get(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto h, SharedBorrow<HitValue>::take(self));
  return record_field_to_py(h->record, F);
}

PyResult<PyRef> hit_score(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto h, SharedBorrow<HitValue>::take(self));
  // Widening is exact, so Python sees the stored float itself: 0.1f reads as 0.10000000149011612.
  PyObject* out = PyFloat_FromDouble(static_cast<double>(h->score));
  if (out == nullptr) return py_fail_fetch();
  return PyRef::steal(out);
}

PyResult<PyRef> hit_array_interface(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto h, SharedBorrow<HitValue>::take(self));
  if (!h->record.vector) return py_fail(PyErr::lazy(PyExc_RuntimeError, "SearchHit has no vector"));
  return array_interface(*h->record.vector);
}

PyResult<PyRef> hit_repr(PyObject* self) {
  ZV_ASSIGN_OR_RETURN(auto h, SharedBorrow<HitValue>::take(self));
  const size_t dim = h->record.vector ? h->record.vector->size() : 0;
  PyObject* out = text_to_py("SearchHit(namespace=" + h->record.ns + ", key=" + h->record.key +
                             ", score=" + fixed4_text(h->score) + ", dim=" + std::to_string(dim) + ")");
  if (out == nullptr) return py_fail_fetch();
  return PyRef::steal(out);
}

// The null after the getter is the setter slot, which makes the attribute read-only in Python.
#define ZV_HIT_GETTER(F) \
  {const_cast<char*>(record_field_name(RecordField::F)), &getter_stub<&hit_get<RecordField::F>>, nullptr, nullptr, nullptr}

// The id entry and the kNodeId entry read the same field. The entry of nulls at the end tells
// Python where the table stops.
PyGetSetDef g_hit_getset[] = {
    ZV_HIT_GETTER(kNamespace),
    ZV_HIT_GETTER(kKey),
    ZV_HIT_GETTER(kPayload),
    ZV_HIT_GETTER(kMetadata),
    ZV_HIT_GETTER(kVector),
    {"score", &getter_stub<&hit_score>, nullptr, nullptr, nullptr},
    {"id", &getter_stub<&hit_get<RecordField::kNodeId>>, nullptr, nullptr, nullptr},
    ZV_HIT_GETTER(kCreatedAtMs),
    ZV_HIT_GETTER(kUpdatedAtMs),
    ZV_HIT_GETTER(kVersion),
    ZV_HIT_GETTER(kNodeId),
    ZV_HIT_GETTER(kExpiresAtMs),
    ZV_HIT_GETTER(kSupersededBy),
    ZV_HIT_GETTER(kSupersededAtMs),
    ZV_HIT_GETTER(kConfidenceClass),
    ZV_HIT_GETTER(kConfidence),
    ZV_HIT_GETTER(kLastValidatedAtMs),
    ZV_HIT_GETTER(kDerivedFrom),
    ZV_HIT_GETTER(kValidAtMs),
    ZV_HIT_GETTER(kInvalidAtMs),
    ZV_HIT_GETTER(kQuarantinedAtMs),
    ZV_HIT_GETTER(kQuarantineReason),
    ZV_HIT_GETTER(kQuarantinedBy),
    ZV_HIT_GETTER(kQuarantineReviewDueMs),
    {"__array_interface__", &getter_stub<&hit_array_interface>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSearchHitDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_stub<&release_instance<HitValue>>)},
    {Py_tp_repr, reinterpret_cast<void*>(&self_stub<&hit_repr>)},
    {Py_tp_getset, g_hit_getset},
    {0, nullptr},
};
// Python code cannot call SearchHit() itself, so instances come from hit_list with their value
// already in place.
PyType_Spec g_hit_spec = {"builtins.SearchHit", sizeof(Instance<HitValue>), 0,
                          kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_hit_slots};

}  // namespace

TypeCell g_search_hit_cell("SearchHit", &g_hit_spec);

namespace {

// A new list of SearchHit, the i-th holding the record record_at(i) lends
// (moved out) and the score score_at(i); each record is moved once, into
// its hit.
template <class RecordAt, class ScoreAt>
PyResult<PyRef> hit_list(size_t n, RecordAt&& record_at, ScoreAt&& score_at) {
  PyTypeObject* type = g_search_hit_cell.get();
  // The new list has n empty slots. If a hit fails midway, the early return frees the list, and
  // list deallocation accepts slots still unfilled.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return py_fail_fetch();
  for (size_t i = 0; i < n; ++i) {
    ZV_ASSIGN_OR_RETURN(PyRef hit, emplace_instance<HitValue>(type, std::move(record_at(i)), score_at(i)));
    // PyList_SetItem takes over the reference, hence release(); dropping hit as well would free an
    // object still in the list.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), hit.release());
  }
  return list;
}

}  // namespace

// hits is owned by this function, so the references the first accessor returns stay valid until
// hit_list is done.
PyResult<PyRef> search_hits_to_py_list(std::vector<std::pair<MemoryRecord, float>> hits) {
  return hit_list(
      hits.size(), [&](size_t i) -> MemoryRecord& { return hits[i].first; },
      [&](size_t i) { return hits[i].second; });
}

PyResult<PyRef> search_hits_to_py_list(std::vector<SearchHit> hits) {
  return hit_list(
      hits.size(), [&](size_t i) -> MemoryRecord& { return hits[i].record; },
      [&](size_t i) { return hits[i].score; });
}

}  // namespace zv::py
