/*
 * Turns one Python search request, a dict or an object with attributes, into the core's
 * SearchRequest plus a method byte. Each field goes through request_field, which folds a missing
 * key, a missing attribute and None into one null reference, so a single null test means "not
 * given". Fields are read in a fixed order, and the first failure returns at once and drops the
 * partly filled result. Reading a field may run Python code, so the interpreter lock must be held
 * throughout.
 */
#include "python/src/search_request.h"

#include <string>

#include "python/src/args.h"
#include "python/src/field_values.h"
#include "python/src/search_args.h"
#include "python/src/vectors.h"

namespace zv::py {

namespace {

constexpr const char* kMissingNamespace = "search request missing required field 'namespace'";
// The escapes are the UTF-8 bytes of a right arrow. The last one ends at the "w" because that is
// no hex digit; a following word that began with a to f would be swallowed into it.
constexpr const char* kSparseNotADict = "search request 'query_sparse' must be a dict of dimension\xE2\x86\x92weight";

// The text of a request field that must be a str.
PyResult<std::string> request_text(PyObject* value) {
  ZV_ASSIGN_OR_RETURN(std::string_view text, str_view(value));
  // Copied, so that the result no longer depends on the Python object, whose reference the caller
  // drops at the end of its block.
  return std::string(text);
}

PyResult<std::optional<std::string>> optional_text(const PyRef& value) {
  // Null is a valid input here and gives an empty optional; anything else must convert as text or
  // its error is returned.
  if (!value) return std::optional<std::string>();
  ZV_ASSIGN_OR_RETURN(std::string text, request_text(value.get()));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// Takes the list by value so that each record can be moved out rather than copied; the order of
// the hits is kept.
std::vector<std::pair<MemoryRecord, float>> hit_pairs(std::vector<SearchHit> hits) {
  std::vector<std::pair<MemoryRecord, float>> pairs;
  pairs.reserve(hits.size());
  for (SearchHit& hit : hits) pairs.emplace_back(std::move(hit.record), hit.score);
  return pairs;
}

PyResult<BatchSearchRequest> extract_search_request(PyObject* request, uint64_t fallback_top_k) {
  // The method byte has no initializer and stays indeterminate until the method block below sets
  // it, which is before the only return that hands `out` over.
  BatchSearchRequest out;
  SearchRequest& req = out.options;
  {
    ZV_ASSIGN_OR_RETURN(PyRef ns, lib::request_field(request, "namespace"));
    // An explicit None ends here too, as does an attribute whose getter raised an ordinary
    // exception.
    if (!ns) return py_fail(PyErr::lazy(PyExc_ValueError, kMissingNamespace));
    ZV_ASSIGN_OR_RETURN(req.ns, request_text(ns.get()));
  }
  {
    ZV_ASSIGN_OR_RETURN(PyRef vector, lib::request_field(request, "query_vector"));
    if (vector) {
      ZV_ASSIGN_OR_RETURN(req.query_vector, extract_vector(vector.get()));
    }
  }
  {
    // Filters must be a dict, as search takes them: a mapping of another
    // kind is refused rather than searched without its conditions.
    ZV_ASSIGN_OR_RETURN(PyRef filters, lib::request_field(request, "filters"));
    if (filters) {
      if (!PyDict_Check(filters.get())) return py_fail(type_error(filters.get(), "dict"));
      ZV_ASSIGN_OR_RETURN(req.filters, metadata_from_py(filters.get()));
    }
  }
  {
    ZV_ASSIGN_OR_RETURN(PyRef sparse, lib::request_field(request, "query_sparse"));
    if (sparse) {
      if (!PyDict_Check(sparse.get())) return py_fail(PyErr::lazy(PyExc_TypeError, kSparseNotADict));
      ZV_ASSIGN_OR_RETURN(req.query_sparse, sparse_vector_from_py(sparse.get()));
    }
  }
  {
    ZV_ASSIGN_OR_RETURN(PyRef text, lib::request_field(request, "text_query"));
    ZV_ASSIGN_OR_RETURN(req.text_query, optional_text(text));
  }
  {
    ZV_ASSIGN_OR_RETURN(PyRef top_k, lib::request_field(request, "top_k"));
    uint64_t k = fallback_top_k;
    if (top_k) {
      ZV_ASSIGN_OR_RETURN(k, index_to_u64(top_k.get()));
    }
    // The clamp covers the caller's fallback as well as a value from the request.
    req.top_k = lib::clamp_top_k(k);
  }
  {
    ZV_ASSIGN_OR_RETURN(PyRef metric, lib::request_field(request, "distance_metric"));
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> name, optional_text(metric));
    // The view points into `name`, so `name` has to outlive this call. A field that was not given
    // reaches the parser as nullopt.
    ZV_ASSIGN_OR_RETURN(req.distance_metric,
                        parse_distance_metric(name ? std::optional<std::string_view>(*name) : std::nullopt));
  }
  {
    ZV_ASSIGN_OR_RETURN(PyRef explain, lib::request_field(request, "explain"));
    if (explain) {
      ZV_ASSIGN_OR_RETURN(req.explain, bool_value(explain.get()));
    }
  }
  {
    ZV_ASSIGN_OR_RETURN(PyRef method, lib::request_field(request, "method"));
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> name, optional_text(method));
    ZV_ASSIGN_OR_RETURN(std::optional<SearchMethod> parsed,
                        parse_search_method(name ? std::optional<std::string_view>(*name) : std::nullopt));
    out.method = parsed ? static_cast<uint8_t>(*parsed) : kNoSearchMethod;
  }
  // The lifecycle switches, read as search reads its arguments of the same
  // names; a request without them searches as before.
  for (auto [name, flag] : {std::pair{"exclude_superseded", &req.exclude_superseded},
                            std::pair{"include_quarantined", &req.include_quarantined}}) {
    ZV_ASSIGN_OR_RETURN(PyRef value, lib::request_field(request, name));
    if (value) {
      // Writes through the pointer into `req`, so a switch that is not given keeps its default.
      ZV_ASSIGN_OR_RETURN(*flag, bool_value(value.get()));
    }
  }
  {
    ZV_ASSIGN_OR_RETURN(PyRef as_of, lib::request_field(request, "as_of_ms"));
    if (as_of) {
      ZV_ASSIGN_OR_RETURN(req.as_of_ms, index_to_u64(as_of.get()));
    }
  }
  {
    ZV_ASSIGN_OR_RETURN(PyRef window, lib::request_field(request, "valid_window"));
    if (window) {
      if (!PyDict_Check(window.get())) return py_fail(type_error(window.get(), "dict"));
      ZV_ASSIGN_OR_RETURN(req.valid_window, extract_valid_window(window.get()));
    }
  }
  {
    ZV_ASSIGN_OR_RETURN(PyRef confidence, lib::request_field(request, "min_confidence"));
    if (confidence) {
      const double v = PyFloat_AsDouble(confidence.get());
      // -1.0 is both the error value and a legal result, so only a pending exception tells them
      // apart: a str field fails here, while a given -1.0 passes through.
      if (v == -1.0 && PyErr_Occurred()) return py_fail_fetch();
      req.min_confidence = static_cast<float>(v);
    }
  }
  return out;
}

}  // namespace zv::py

namespace zv::py::lib {

PyResult<PyRef> request_field(PyObject* request, const char* name) {
  // The check accepts subclasses too, so a dict subclass is read by key even if it has an
  // attribute of the same name.
  if (PyDict_Check(request)) {
    PyRef key = PyRef::steal(PyUnicode_FromString(name));
    if (!key) return py_fail_fetch();
    PyObject* item = PyDict_GetItemWithError(request, key.get());
    if (item == nullptr) {
      // This lookup returns null both for a missing key and for a failed comparison or hash; only
      // the latter leaves an exception set.
      if (PyErr_Occurred()) return py_fail_fetch();
      return PyRef();
    }
    if (item == Py_None) return PyRef();
    // The dict only lends the item, so the result takes its own reference and survives a later
    // change to the dict.
    return PyRef::borrow(item);
  }
  PyRef value = PyRef::steal(PyObject_GetAttrString(request, name));
  if (!value) {
    // A failing property reads as absent; an interrupt, an exit or running
    // out of memory is no answer about the field and ends the call.
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
      // A successful return must not leave an exception pending, or a later PyErr_Occurred test
      // would take it for its own.
      PyErr_Clear();
      return PyRef();
    }
    return py_fail_fetch();
  }
  if (value.get() == Py_None) return PyRef();
  return value;
}

}  // namespace zv::py::lib
