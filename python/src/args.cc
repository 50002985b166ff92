/*
 * Turns Python call arguments into C++ values, with failures reported as Python exceptions. Both
 * parse functions feed one slot filler, which leaves borrowed pointers in the caller's array, null
 * meaning omitted; the extraction functions then convert one slot each. The versions without a
 * note do the conversion, and the named versions wrap them and attach the parameter name to a
 * failure. Interpreter calls that fail leave a pending exception, so each such path either fetches
 * it into the result or clears it before going on.
 */
#include "python/src/args.h"

#include <cstring>

#include "platform/panic.h"
#include "python/src/py_ref.h"

namespace zv::py {

namespace {

// The explicit length keeps embedded NUL characters. Text that has no UTF-8 form, such as a lone
// surrogate, becomes "?" and the pending error is cleared, because callers are usually in the
// middle of building another error.
std::string utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(p, static_cast<size_t>(n));
}

PyErr arg_error(const ParamList& params, const std::string& text) {
  return PyErr::lazy(PyExc_TypeError, std::string(params.function) + "() " + text);
}

// Positional values first, then keywords by name.
template <class KeywordAt>
PyStatus fill_slots(const ParamList& params, PyObject* const* positional, size_t npos,
                    size_t nkw, KeywordAt keyword_at, PyObject** out) {
  const size_t n = params.names.size();
  // Null marks a free slot for the checks below, so the whole array is cleared first. The caller
  // must provide room for as many entries as there are names.
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  // Only positional values are tested against the limit, but the message counts keywords too: two
  // names with three positional values and one keyword give "takes at most 2 arguments (4 given)".
  // Surplus keywords are caught later as unknown or doubled names.
  if (npos > n) {
    return py_fail(arg_error(params, "takes at most " + std::to_string(n) + " arguments (" +
                                         std::to_string(npos + nkw) + " given)"));
  }
  for (size_t i = 0; i < npos; ++i) out[i] = positional[i];
  for (size_t k = 0; k < nkw; ++k) {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    keyword_at(k, &name, &value);
    if (!PyUnicode_Check(name)) return py_fail(arg_error(params, "keywords must be strings"));
    std::string key = utf8_of(name);
    // The value n is no valid slot, so it still stands after the search when the name matched
    // nothing.
    size_t slot = n;
    for (size_t i = 0; i < n; ++i) {
      if (key == params.names[i]) {
        slot = i;
        break;
      }
    }
    if (slot == n) {
      return py_fail(PyErr::lazy(PyExc_TypeError, "'" + key + "' is an invalid keyword argument for " +
                                                      params.function + "()"));
    }
    // A filled slot means the parameter was already given, by position or by an earlier keyword.
    // For names (records), a call with one positional value and records=x stops here.
    if (out[slot] != nullptr) {
      return py_fail(arg_error(params, "got multiple values for argument '" + key + "'"));
    }
    out[slot] = value;
  }
  // Required parameters come first in the list, so checking the leading slots is enough. The
  // reported position counts from 1. On failure the array may be partly filled and must not be
  // used.
  for (size_t i = 0; i < params.required; ++i) {
    if (out[i] == nullptr) {
      return py_fail(arg_error(params, "missing required argument '" + std::string(params.names[i]) +
                                           "' (pos " + std::to_string(i + 1) + ")"));
    }
  }
  return {};
}

// Recognises the NumPy scalar by its type's module and name, so NumPy need not be imported or
// linked. Lookup errors are cleared and count as "no", leaving no exception pending.
bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  // NumPy releases differ in which of the two names the type reports. Python's own bool is also
  // called "bool", but the module test above has already ruled it out.
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

// In a fast call the keyword values follow the positional ones in the same array, and kwnames
// holds only their names. For f(v, top_k=5), nargs is 1, kwnames is ("top_k",) and args[1] is 5,
// hence the index npos + k.
PyStatus parse_fastcall(const ParamList& params, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** out) {
  const size_t npos = static_cast<size_t>(nargs);
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_Size(kwnames)) : 0;
  return fill_slots(params, args, npos, nkw,
                    [&](size_t k, PyObject** name, PyObject** value) {
                      *name = PyTuple_GetItem(kwnames, static_cast<Py_ssize_t>(k));
                      *value = args[npos + k];
                    },
                    out);
}

PyStatus parse_varargs(const ParamList& params, PyObject* args, PyObject* kwargs,
                       PyObject** out) {
  const size_t npos = static_cast<size_t>(PyTuple_Size(args));
  PyObject* positional[16];
  // Must come before the copy, since the local array holds 16 pointers. Smaller surpluses are left
  // to fill_slots.
  if (npos > 16) {
    return py_fail(arg_error(params, "takes at most " + std::to_string(params.names.size()) +
                                         " arguments (" + std::to_string(npos) + " given)"));
  }
  for (size_t i = 0; i < npos; ++i) positional[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  PyRef items;
  size_t nkw = 0;
  if (kwargs != nullptr) {
    // A list of pairs gives the keywords an index, which fill_slots needs. The list is released on
    // return; the borrowed values in the slots are then kept alive by the caller's dict.
    items = PyRef::steal(PyDict_Items(kwargs));
    if (!items) return py_fail_fetch();
    nkw = static_cast<size_t>(PyList_Size(items.get()));
  }
  return fill_slots(params, positional, npos, nkw,
                    [&](size_t k, PyObject** name, PyObject** value) {
                      PyObject* pair = PyList_GetItem(items.get(), static_cast<Py_ssize_t>(k));
                      *name = PyTuple_GetItem(pair, 0);
                      *value = PyTuple_GetItem(pair, 1);
                    },
                    out);
}

std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "unknown";
  }
  return utf8_of(name.get());
}

PyErr type_error(PyObject* obj, std::string_view expected) {
  // None is handled apart because its type name would read "NoneType". Passing 5 where a str is
  // expected gives "'int' object is not an instance of 'str'".
  std::string text = obj == Py_None ? "'None' is not an instance of '"
                                    : "'" + type_name(obj) + "' object is not an instance of '";
  text.append(expected);
  text.push_back('\'');
  return PyErr::lazy(PyExc_TypeError, std::move(text));
}

// The exception has to exist as an object before a note can be attached, so it is made here. A
// failure to build or add the note is cleared, and the original error is returned without it.
PyErr with_note(PyErr err, std::string_view name) {
  PyRef instance = std::move(err).into_instance();
  std::string note = "while processing '" + std::string(name) + "'";
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
  if (text) {
    PyRef r = PyRef::steal(PyObject_CallMethod(instance.get(), "add_note", "O", text.get()));
    // An exception without notes keeps its own text.
    if (!r) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  return PyErr::from_instance(std::move(instance));
}

PyResult<std::string_view> str_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return py_fail(type_error(obj, "str"));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  // A str can still fail here when it holds a lone surrogate; the interpreter's encoding error is
  // passed on.
  if (p == nullptr) return py_fail_fetch();
  return std::string_view(p, static_cast<size_t>(n));
}

PyResult<std::string_view> extract_str(PyObject* obj, const char* name) {
  PyResult<std::string_view> text = str_view(obj);
  if (!text.ok()) return py_fail(with_note(std::move(text).error(), name));
  return text.value();
}

PyResult<std::optional<std::string_view>> extract_opt_str(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::string_view>();
  ZV_ASSIGN_OR_RETURN(std::string_view s, extract_str(obj, name));
  return std::optional<std::string_view>(s);
}

PyResult<uint64_t> index_to_u64(PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return py_fail_fetch();
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones result is both the error marker and the valid value 2^64-1, so only a pending
  // exception tells them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_fail_fetch();
  return static_cast<uint64_t>(v);
}

PyResult<uint64_t> extract_u64(PyObject* obj, const char* name) {
  // Tested first so that None gets the binding's own wording rather than the interpreter's message
  // about integers.
  if (obj == Py_None) return py_fail(with_note(type_error(obj, "int"), name));
  PyResult<uint64_t> v = index_to_u64(obj);
  if (!v.ok()) return py_fail(with_note(std::move(v).error(), name));
  return std::move(v).value();
}

PyResult<std::optional<uint64_t>> extract_opt_u64(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::optional<uint64_t>();
  ZV_ASSIGN_OR_RETURN(uint64_t v, extract_u64(obj, name));
  return std::optional<uint64_t>(v);
}

PyResult<NodeId> node_id_from_py(PyObject* item) {
  PyRef index = PyRef::steal(PyNumber_Index(item));
  if (!index) return py_fail_fetch();
  // Masking keeps the low 64 bits of any int; the sign and the upper bound
  // are checked on the high part, which must itself fit 64 unsigned bits.
  const uint64_t low = PyLong_AsUnsignedLongLongMask(index.get());
  if (low == static_cast<uint64_t>(-1) && PyErr_Occurred()) return py_fail_fetch();
  PyRef shift = PyRef::steal(PyLong_FromLong(64));
  if (!shift) return py_fail_fetch();
  // The shift keeps the sign. For 2^64+5 low is 5 and high is 1; for -1 low is all ones and high
  // is -1, which the unsigned conversion refuses; for 2^128 high is 2^64, one too large.
  PyRef high_obj = PyRef::steal(PyNumber_Rshift(index.get(), shift.get()));
  if (!high_obj) return py_fail_fetch();
  const uint64_t high = PyLong_AsUnsignedLongLong(high_obj.get());
  if (high == static_cast<uint64_t>(-1) && PyErr_Occurred()) return py_fail_fetch();
  return (static_cast<NodeId>(high) << 64) | low;
}

PyResult<NodeId> extract_node_id(PyObject* obj, const char* name) {
  PyResult<NodeId> id = node_id_from_py(obj);
  if (!id.ok()) return py_fail(with_note(std::move(id).error(), name));
  return id;
}

bool is_bool_like(PyObject* obj) { return PyBool_Check(obj) || is_numpy_bool(obj); }

PyResult<bool> bool_value(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return py_fail_fetch();
    return truth == 1;
  }
  return py_fail(type_error(obj, "bool"));
}

PyResult<bool> extract_bool(PyObject* obj, const char* name, bool fallback) {
  // Only an omitted argument takes the fallback; an explicit None goes on to bool_value and is
  // refused.
  if (obj == nullptr) return fallback;
  PyResult<bool> v = bool_value(obj);
  if (!v.ok()) return py_fail(with_note(std::move(v).error(), name));
  return v.value();
}

PyResult<std::optional<double>> extract_opt_f64(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::optional<double>();
  double v = PyFloat_AsDouble(obj);
  // -1.0 is a legal value as well as the error marker, so the pending exception decides.
  if (v == -1.0 && PyErr_Occurred()) return py_fail(with_note(PyErr::fetch(), name));
  return std::optional<double>(v);
}

PyErr key_error(const std::string& message) {
  PyRef text = PyRef::steal(text_to_py(message));
  if (!text) return PyErr::fetch();
  PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_KeyError, text.get(), nullptr));
  if (!exc) return PyErr::fetch();
  return PyErr::from_instance(std::move(exc));
}

PyResult<PyObject*> extract_opt_dict(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return static_cast<PyObject*>(nullptr);
  if (!PyDict_Check(obj)) return py_fail(with_note(type_error(obj, "dict"), name));
  return obj;
}

// Unlike utf8_of this takes any object, and str() may run Python code. The text is copied because
// the temporary str is released on return.
std::string str_text(PyObject* obj) {
  PyRef s = PyRef::steal(PyObject_Str(obj));
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (p == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(p, static_cast<size_t>(n));
}

// walk_dict calls this after fn has returned: if fn deletes one of three entries, the walk stops
// right after that item.
void dict_changed_during_walk() { panic("dictionary changed size during iteration"); }
// walk_dict calls this before fn sees the surplus entry: with three entries at the start, a fourth
// one yielded lands here although the size is still three.
void dict_keys_changed_during_walk() { panic("dictionary keys changed during iteration"); }

}  // namespace zv::py
