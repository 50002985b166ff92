// Client.put_batch_raw: records from one two-dimensional float buffer and
// parallel columns. The columns are read before the gate; the buffer is
// taken inside it and held until the single core put_batch has returned, so
// the exporter cannot resize it meanwhile.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "python/src/args.h"
#include "python/src/buffer_view.h"
#include "python/src/call_frame.h"
#include "python/src/client.h"
#include "python/src/columnar.h"
#include "python/src/field_values.h"
#include "python/src/instance.h"
#include "python/src/list_conversions.h"
#include "python/src/record_type.h"

namespace zv::py {

namespace {

// The order fixes the indexes read from `a` below: 0 is the buffer, 1 the keys and 2 to 5 the
// optional columns.
constexpr const char* const kPutBatchRawParams[] = {"vectors", "keys", "payloads", "metadatas", "namespaces",
                                                    "ttls"};
constexpr const char* kNotA2dFloatBuffer = "Expected a 2D NumPy array (buffer protocol)";
constexpr const char* kNot2d = "vectors must be a 2D array (shape [N, D])";

PyErr column_length_error(const char* name, size_t len, size_t keys) {
  return PyErr::lazy(PyExc_ValueError, std::string(name) + ".len() (" + std::to_string(len) +
                                           ") must equal keys.len() (" + std::to_string(keys) + ")");
}

// A str list column, or none when the argument is omitted or None.
PyResult<std::optional<std::vector<std::string>>> optional_str_column(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::vector<std::string>>();
  PyResult<std::vector<std::string>> listed = extract_str_list(obj);
  if (!listed.ok()) return py_fail(with_note(std::move(listed).error(), name));
  return std::optional<std::vector<std::string>>(std::move(listed).value());
}

// The items stay Python objects, so their types are checked later: those of ttls in read_columns,
// those of metadatas in rows_to_memory_inputs.
PyResult<std::optional<std::vector<PyRef>>> optional_object_column(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::vector<PyRef>>();
  PyResult<std::vector<PyRef>> listed = extract_object_list(obj);
  if (!listed.ok()) return py_fail(with_note(std::move(listed).error(), name));
  return std::optional<std::vector<PyRef>>(std::move(listed).value());
}

// Converts everything except a[0], in argument order, so the first bad column decides the error.
// Lengths are not compared here; client_put_batch_raw does that once the buffer's row count is
// known.
PyResult<lib::BatchColumns> read_columns(PyObject* const* a) {
  lib::BatchColumns c;
  PyResult<std::vector<std::string>> keys = extract_str_list(a[1]);
  if (!keys.ok()) return py_fail(with_note(std::move(keys).error(), "keys"));
  c.keys = std::move(keys).value();
  ZV_ASSIGN_OR_RETURN(c.payloads, optional_str_column(a[2], "payloads"));
  ZV_ASSIGN_OR_RETURN(c.metadatas, optional_object_column(a[3], "metadatas"));
  ZV_ASSIGN_OR_RETURN(c.namespaces, optional_str_column(a[4], "namespaces"));
  ZV_ASSIGN_OR_RETURN(std::optional<std::vector<PyRef>> ttls, optional_object_column(a[5], "ttls"));
  // An entry without a TTL still takes up its place in `values`, so the column keeps its length
  // for the later check and entry i stays with row i.
  if (ttls) {
    std::vector<std::optional<uint64_t>> values;
    values.reserve(ttls->size());
    for (const PyRef& item : *ttls) {
      ZV_ASSIGN_OR_RETURN(std::optional<uint64_t> ttl, extract_opt_u64(item.get(), "ttls"));
      values.push_back(ttl);
    }
    c.ttls = std::move(values);
  }
  return c;
}

// The N x D floats of the buffer in C order: the exporter's memory when it
// is C-contiguous float32, else `copy` filled with a C-order copy (float64
// narrowed to the nearest float32 in one pass).
PyResult<const float*> row_major_floats(const BufferView& buffer, bool f32, std::vector<float>* copy) {
  const Py_buffer& view = buffer.view();
  const size_t count = buffer.count();
  if (f32) {
    // This pointer belongs to the exporter and is valid only while `buffer` holds the view. With a
    // count of 0 no float is read, so the layout does not matter.
    if (buffer.c_contiguous() || count == 0) return static_cast<const float*>(view.buf);
    copy->resize(count);
    // The call fails unless the length equals the view's total byte count: a 2 x 3 float32 array
    // needs 2 * 3 * 4 = 24 bytes.
    if (PyBuffer_ToContiguous(copy->data(), const_cast<Py_buffer*>(&view),
                              static_cast<Py_ssize_t>(count * sizeof(float)), 'C') != 0) {
      return py_fail_fetch();
    }
    return static_cast<const float*>(copy->data());
  }
  // Holds a C-order copy of the doubles only until the narrowing loop is done; the result never
  // points into it.
  std::vector<double> wide;
  const double* src = static_cast<const double*>(view.buf);
  if (!buffer.c_contiguous() && count != 0) {
    wide.resize(count);
    if (PyBuffer_ToContiguous(wide.data(), const_cast<Py_buffer*>(&view),
                              static_cast<Py_ssize_t>(count * sizeof(double)), 'C') != 0) {
      return py_fail_fetch();
    }
    src = wide.data();
  }
  // Doubles end up in `copy` even when the source is contiguous, because the result must be
  // float32. The caller's vector therefore has to outlive the returned pointer.
  copy->resize(count);
  for (size_t i = 0; i < count; ++i) (*copy)[i] = static_cast<float>(src[i]);
  return static_cast<const float*>(copy->data());
}

}  // namespace

// Absent columns are skipped, but a given empty list counts as length 0 and fails unless there are
// no keys either. The array order below decides which mismatch is reported.
PyStatus check_batch_column_lengths(size_t keys, std::optional<size_t> payloads,
                                    std::optional<size_t> metadatas, std::optional<size_t> namespaces,
                                    std::optional<size_t> ttls) {
  const std::pair<const char*, std::optional<size_t>> columns[] = {
      {"payloads", payloads}, {"metadatas", metadatas}, {"namespaces", namespaces}, {"ttls", ttls}};
  for (const auto& [name, len] : columns) {
    if (len && *len != keys) return py_fail(column_length_error(name, *len, keys));
  }
  return {};
}

// Converts the columns, enters the gate, checks the buffer and then the lengths, builds the inputs
// and hands them to the core. A failure at any step returns before the core call, so nothing is
// stored for bad arguments.
PyResult<PyRef> client_put_batch_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  PyObject* a[6];
  ZV_TRY(parse_fastcall(ParamList{"put_batch_raw", kPutBatchRawParams, 2}, args, nargs, kwnames, a));
  ZV_ASSIGN_OR_RETURN(auto client, SharedBorrow<ClientState>::take(self));
  ZV_ASSIGN_OR_RETURN(lib::BatchColumns columns, read_columns(a));

  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GateGuard> guard, enter_gate(*client));
  // Declared outside the block because the records are needed after the buffer has been given
  // back.
  std::vector<MemoryRecord> stored;
  {
    // Full strides with the item format; suboffsets are copied by the
    // interpreter's own C-order copy.
    BufferView buffer(a[0], PyBUF_FULL_RO);
    // Alignment is part of the test because the floats are read through typed pointers. The item
    // type is judged before the shape, so a buffer that passes neither test gets the TypeError
    // whatever its dimensions.
    const bool f32 = buffer.is_float(4, 'f') && buffer.aligned(4);
    const bool f64 = !f32 && buffer.is_float(8, 'd') && buffer.aligned(8);
    if (!f32 && !f64) return py_fail(PyErr::lazy(PyExc_TypeError, kNotA2dFloatBuffer));
    if (buffer.view().ndim != 2) return py_fail(PyErr::lazy(PyExc_ValueError, kNot2d));
    // shape[0] and shape[1] may be read only now that ndim is known to be 2.
    const size_t n = static_cast<size_t>(buffer.view().shape[0]);
    const size_t d = static_cast<size_t>(buffer.view().shape[1]);
    if (n != columns.keys.size()) {
      return py_fail(PyErr::lazy(PyExc_ValueError, "vectors.shape[0] (" + std::to_string(n) +
                                                       ") must equal keys.len() (" +
                                                       std::to_string(columns.keys.size()) + ")"));
    }
    auto len_of = [](const auto& column) {
      return column ? std::optional<size_t>(column->size()) : std::nullopt;
    };
    // The row count was just found equal to the number of keys, so `n` is the right figure for the
    // "keys.len()" part of the message.
    ZV_TRY(check_batch_column_lengths(n, len_of(columns.payloads), len_of(columns.metadatas),
                                      len_of(columns.namespaces), len_of(columns.ttls)));
    // Must live as long as `rows`, which may point into it.
    std::vector<float> copy;
    ZV_ASSIGN_OR_RETURN(const float* rows, row_major_floats(buffer, f32, &copy));
    // Row i starts at rows + i * d: with d = 3, row 2 covers floats 6 to 8. Each input gets its
    // own vector, so the inputs do not refer to the buffer.
    ZV_ASSIGN_OR_RETURN(std::vector<MemoryInput> inputs,
                        lib::rows_to_memory_inputs(n, columns, [&](size_t i) {
                          const float* row = rows + i * d;
                          return std::vector<float>(row, row + d);
                        }));
    // The inputs are moved into the core, so this callback is good for one call only.
    ZV_ASSIGN_OR_RETURN(stored, (call_core<std::vector<MemoryRecord>>(client->db, [&](const EmbeddedDb& db) {
                          return db.put_batch(std::move(inputs));
                        })));
  }
  // The gate is left before the Python list is built, which needs only `stored`.
  guard.reset();
  // Frees the column strings and drops the references to the metadata objects before the result
  // list takes up memory.
  columns = lib::BatchColumns();
  return records_to_py_list(std::move(stored));
}

}  // namespace zv::py

namespace zv::py::lib {

// The size checks let a short column fall back to the default for its missing rows instead of
// reading past its end. After client_put_batch_raw's length check they always hold.
PyResult<std::vector<MemoryInput>> rows_to_memory_inputs(size_t n, const BatchColumns& columns,
                                                         const std::function<std::vector<float>(size_t)>& row) {
  std::vector<MemoryInput> inputs;
  inputs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    MemoryInput input;
    input.ns = columns.namespaces && i < columns.namespaces->size() ? (*columns.namespaces)[i] : "default";
    if (i < columns.keys.size()) input.key = columns.keys[i];
    if (columns.payloads && i < columns.payloads->size()) input.payload = (*columns.payloads)[i];
    if (columns.metadatas && i < columns.metadatas->size()) {
      PyObject* metadata = (*columns.metadatas)[i].get();
      if (metadata != Py_None) {
        // Checked here so that the error names dict before the conversion looks at the object.
        // None skips both and leaves the metadata at its default.
        if (!PyDict_Check(metadata)) return py_fail(type_error(metadata, "dict"));
        ZV_ASSIGN_OR_RETURN(input.metadata, metadata_from_py(metadata));
      }
    }
    if (columns.ttls && i < columns.ttls->size()) input.ttl_ms = (*columns.ttls)[i];
    // Fetched last, so a row refused for its metadata costs no copy of its floats.
    input.vector = row(i);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

}  // namespace zv::py::lib
