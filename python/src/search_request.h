// One element of search_batch_requests (a dict or any object with the same
// attributes, such as a dataclass) read into the core's search request and
// index method, and the field reader it uses. Need the interpreter lock.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "python/src/py_err.h"
#include "python/src/py_ref.h"
#include "python/src/python.h"
#include "src/record/memory_record.h"
#include "src/search/request.h"

namespace zv::py {

// A converted request: the options and the core's method byte.
struct BatchSearchRequest {
  SearchRequest options;
  uint8_t method;
};

// Reads, in order: namespace (required), query_vector, filters, query_sparse,
// text_query, top_k (else `fallback_top_k`; clamped), distance_metric,
// explain, method, then exclude_superseded, include_quarantined, as_of_ms,
// valid_window and min_confidence as `search` takes them. Absent or None
// keeps each default; the first failing field ends the read with its error.
PyResult<BatchSearchRequest> extract_search_request(PyObject* request, uint64_t fallback_top_k);

// Hits reduced to (record, score), the form SearchHit lists are built from.
std::vector<std::pair<MemoryRecord, float>> hit_pairs(std::vector<SearchHit> hits);

}  // namespace zv::py

namespace zv::py::lib {

// One field of a request: a new reference, or null when absent (a missing
// key or attribute, or None). A dict (or subclass) is read by a plain item
// lookup (no __missing__), whose error is returned. Any other object by an
// attribute read, whose failure reads as absent when it is an Exception
// other than MemoryError; anything else (KeyboardInterrupt, SystemExit,
// MemoryError) is returned.
PyResult<PyRef> request_field(PyObject* request, const char* name);

}  // namespace zv::py::lib
