// The query-language methods of Client (query, query_structured), their
// docstrings, which the Client method table lists at their places, and the
// one-line text rendering of a query result that query returns. Bodies in
// query_methods.cc; each follows the common call frame (call_frame.h). The
// rendering needs no interpreter lock and is safe from any thread.
#pragma once

#include <string>

#include "python/src/py_err.h"
#include "python/src/py_ref.h"
#include "python/src/python.h"
#include "src/graph/query.h"

namespace zv::py {

PyResult<PyRef> client_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyResult<PyRef> client_query_structured(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);

// "[{id: 5, tier: Hot, confidence: 0.50, hits: 3}, ...]" for a read;
// "{affected: N, message: \"...\", node_id: None|Some(ID)}" for a write;
// "{stale_context: ID, action: \"rehydration_required\"}". Texts unescaped.
std::string query_result_text(const GraphQueryResult& result);

inline constexpr const char* kQueryDoc =
    "query($self, vov_query)\n--\n\n"
    "Execute an VOV query string and return a formatted result string.\n\n"
    "VOV is the only accepted query syntax; a text in the retired LISP form\n"
    "(beginning with \"(\") is refused.\n\n"
    "Returns:\n"
    "    A read as \"[{id: 5, tier: Hot, confidence: 0.50, hits: 3}, ...]\", a\n"
    "    write as \"{affected: 1, message: \\\"...\\\", node_id: Some(7)}\", a stale\n"
    "    context as \"{stale_context: 42, action: \\\"rehydration_required\\\"}\".\n\n"
    "Raises:\n    ValidationError: the text does not parse or is not VOV.";
inline constexpr const char* kQueryStructuredDoc =
    "query_structured($self, vov_query)\n--\n\n"
    "Execute an VOV query string and return a structured dict instead of a\n"
    "formatted string, so that callers can consume the result as data.\n\n"
    "VOV is the only accepted query syntax.\n\n"
    "Returns:\n"
    "    {\"kind\": \"read\", \"nodes\": [{\"id\", \"tier\", \"confidence\", \"hits\"}, ...]},\n"
    "    {\"kind\": \"write\", \"affected_nodes\", \"message\", \"node_id\"} or\n"
    "    {\"kind\": \"stale_context\", \"node_id\"}; node ids are decimal strings.\n\n"
    "Raises:\n    ValidationError: the text does not parse or is not VOV.";

}  // namespace zv::py
