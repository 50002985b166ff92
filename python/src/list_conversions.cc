/*
 * Converts between Python lists and native vectors. Reading goes through walk_sequence, which
 * refuses unsuitable objects, reserves room and hands each item to the caller's lambda; the first
 * failing item ends the walk and the partly filled vector is dropped. Writing creates a list at
 * its final length and fills the slots in order, giving the list ownership of each item. An early
 * return there releases the partly filled list, whose unfilled slots are still null.
 */
#include "python/src/list_conversions.h"

#include "python/src/args.h"
#include "python/src/record_fields.h"

namespace zv::py {

namespace {

// Walks a sequence (not a str) item by item: fn(item) -> PyStatus; the
// sequence's length, when it has one, is passed to `reserve` first.
template <class Reserve, class Fn>
PyStatus walk_sequence(PyObject* obj, Reserve reserve, Fn fn) {
  // A str passes PySequence_Check, so it is refused first; otherwise 'ab' would be walked as the
  // items 'a' and 'b'.
  if (PyUnicode_Check(obj)) {
    return py_fail(PyErr::lazy(PyExc_TypeError, "Can't extract `str` to `Vec`"));
  }
  if (!PySequence_Check(obj)) return py_fail(type_error(obj, "Sequence"));
  // The length is just a hint for reserve; the iterator decides how many items are read. A failing
  // __len__ gives -1 with an exception set.
  Py_ssize_t n = PySequence_Size(obj);
  if (n >= 0) {
    reserve(static_cast<size_t>(n));
  } else {
    // The pending exception has to go, or the PyErr_Occurred check after the loop would take it
    // for a failure of the iteration.
    PyErr_Clear();
  }
  PyRef it = PyRef::steal(PyObject_GetIter(obj));
  if (!it) return py_fail_fetch();
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) ZV_TRY(fn(std::move(item)));
  // PyIter_Next returns null both at the end and on an error; the error indicator alone tells them
  // apart.
  if (PyErr_Occurred()) return py_fail_fetch();
  return {};
}

}  // namespace

PyResult<std::vector<float>> extract_f32_list(PyObject* obj) {
  std::vector<float> out;
  ZV_TRY(walk_sequence(
      obj, [&](size_t n) { out.reserve(n); },
      [&](PyRef item) -> PyStatus {
        double v = PyFloat_AsDouble(item.get());
        // -1.0 is also a legitimate item, so it counts as a failure only with an exception set.
        if (v == -1.0 && PyErr_Occurred()) return py_fail_fetch();
        out.push_back(static_cast<float>(v));
        return {};
      }));
  return out;
}

PyResult<std::vector<PyRef>> extract_object_list(PyObject* obj) {
  std::vector<PyRef> out;
  ZV_TRY(walk_sequence(
      obj, [&](size_t n) { out.reserve(n); },
      [&](PyRef item) -> PyStatus {
        // The reference from the iterator moves into the vector, which keeps the object alive
        // after the walk.
        out.push_back(std::move(item));
        return {};
      }));
  return out;
}

PyResult<std::vector<std::string>> extract_str_list(PyObject* obj) {
  std::vector<std::string> out;
  ZV_TRY(walk_sequence(
      obj, [&](size_t n) { out.reserve(n); },
      [&](PyRef item) -> PyStatus {
        if (!PyUnicode_Check(item.get())) return py_fail(type_error(item.get(), "str"));
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &len);
        if (text == nullptr) return py_fail_fetch();
        // The text belongs to the str, which may go away with `item`, so it is copied. The
        // explicit length keeps embedded NUL characters.
        out.emplace_back(text, static_cast<size_t>(len));
        return {};
      }));
  return out;
}

PyResult<std::vector<NodeId>> extract_node_ids(PyObject* obj) {
  std::vector<NodeId> out;
  // The status is kept rather than passed to ZV_TRY, so that one place below adds the note to
  // refusals of the whole sequence and of single items alike.
  PyStatus walked = walk_sequence(
      obj, [&](size_t n) { out.reserve(n); },
      [&](PyRef item) -> PyStatus {
        ZV_ASSIGN_OR_RETURN(NodeId id, node_id_from_py(item.get()));
        out.push_back(id);
        return {};
      });
  if (!walked.ok()) return py_fail(with_note(std::move(walked).error(), "roots"));
  return out;
}

PyResult<PyRef> node_ids_to_py_list(const std::vector<NodeId>& ids) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return py_fail_fetch();
  for (size_t i = 0; i < ids.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(PyRef item, node_id_to_py(ids[i]));
    // PyList_SetItem takes over the reference, hence release(): a PyRef still owning it would drop
    // it a second time.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<PyRef> neighbors_to_py_list(const std::vector<std::pair<NodeId, float>>& neighbors) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(neighbors.size())));
  if (!list) return py_fail_fetch();
  for (size_t i = 0; i < neighbors.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(PyRef id, node_id_to_py(neighbors[i].first));
    // Widening to double is exact, so the Python value shows the float's rounding: 0.1f reads back
    // as 0.10000000149011612.
    PyRef distance = PyRef::steal(PyFloat_FromDouble(static_cast<double>(neighbors[i].second)));
    if (!distance) return py_fail_fetch();
    // PyTuple_Pack takes references of its own, so `id` and `distance` still release theirs; the
    // tuple itself goes to the list in the next step.
    PyObject* pair = PyTuple_Pack(2, id.get(), distance.get());
    if (pair == nullptr) return py_fail_fetch();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

PyResult<PyRef> f32_list_to_py(const std::vector<float>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return py_fail_fetch();
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) return py_fail_fetch();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyResult<PyRef> str_list_to_py(const std::vector<std::string>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return py_fail_fetch();
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = text_to_py(values[i]);
    if (item == nullptr) return py_fail_fetch();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace zv::py
