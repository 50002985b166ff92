/*
 * Flattens a filter dict into one list of conditions with two nested walks, the outer over fields
 * and the inner over a field's operators. Each condition carries its own copy of the field name,
 * and the first error in either walk ends the conversion.
 */
#include "python/src/filters.h"

#include <string>
#include <string_view>

#include "python/src/args.h"
#include "python/src/field_values.h"

namespace zv::py {

namespace {

struct OperatorName {
  std::string_view key;
  FilterOp op;
};

constexpr OperatorName kOperators[] = {
    {"$eq", FilterOp::kEq},   {"$neq", FilterOp::kNeq}, {"$gt", FilterOp::kGt},
    {"$gte", FilterOp::kGte}, {"$lt", FilterOp::kLt},   {"$lte", FilterOp::kLte},
};

PyResult<FilterOp> parse_operator(std::string_view key, std::string_view field) {
  // The match is exact and case-sensitive: "eq" and "$EQ" are both refused.
  for (const OperatorName& o : kOperators) {
    if (o.key == key) return o.op;
  }
  return py_fail(PyErr::lazy(PyExc_ValueError, "Unknown filter operator '" + std::string(key) +
                                                   "' for field '" + std::string(field) +
                                                   "'. Supported: $eq, $neq, $gt, $gte, $lt, $lte"));
}

}  // namespace

PyResult<std::vector<MemoryFilterItem>> filters_from_py(PyObject* dict) {
  std::vector<MemoryFilterItem> items;
  if (dict == nullptr) return items;
  ZV_TRY(walk_dict(dict, [&](PyObject* key, PyObject* value) -> PyStatus {
    ZV_ASSIGN_OR_RETURN(std::string_view field, str_view(key));
    // A dict is taken as operators and never as a value to compare with, so {"a": {"b": 1}} fails
    // with unknown operator 'b'.
    if (!PyDict_Check(value)) {
      ZV_ASSIGN_OR_RETURN(FieldValue v, field_value_from_py(value));
      items.push_back(MemoryFilterItem{std::string(field), FilterOp::kEq, std::move(v)});
      return {};
    }
    return walk_dict(value, [&](PyObject* op_key, PyObject* operand) -> PyStatus {
      ZV_ASSIGN_OR_RETURN(std::string_view op_text, str_view(op_key));
      ZV_ASSIGN_OR_RETURN(FilterOp op, parse_operator(op_text, field));
      ZV_ASSIGN_OR_RETURN(FieldValue v, field_value_from_py(operand));
      items.push_back(MemoryFilterItem{std::string(field), op, std::move(v)});
      return {};
    });
  }));
  return items;
}

}  // namespace zv::py
