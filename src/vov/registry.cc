/*
 * Looks up an operator's kind name in a map and passes the call to the entry's compiler or cost
 * estimator, with a schema error or a default cost when there is no entry. The child pipeline is
 * owned along the whole path: it moves from the registry to the compiler and into the new
 * operator, or is released before an error is returned.
 */
#include "src/vov/registry.h"

#include "src/storage/memory_budget.h"
#include "src/vov/operators/shaping.h"

namespace zv::vov {

// 10 rows cost 10240 and 0.5 rows cost 512; the row estimate is returned as given, even when it is
// NaN or negative.
CostEstimate default_operator_cost(double input_rows) {
  return {saturating_u64(1024.0 * input_rows), input_rows};
}

ZolvaResult<PhysicalOperatorPtr> DedupCompiler::compile(const LogicalOperator& op,
                                                        PhysicalOperatorPtr child) const {
  const DedupOp* dedup = op.as<DedupOp>();
  // The kind is checked here as well because a compiler can be called directly or registered under
  // another name.
  if (!dedup) {
    child.reset();
    return make_unexpected(ZolvaError::schema("dedup compiler cannot compile '" +
                                              std::string(op.kind_name()) + "'"));
  }
  return make_operator<DedupOperator>(dedup->field, std::move(child));
}

// Neither pointer may be null, because compile and estimate use them unchecked.
void OperatorRegistry::register_operator(std::string kind_name,
                                         std::unique_ptr<OperatorCompiler> compiler,
                                         std::unique_ptr<OperatorCostEstimator> estimator) {
  entries_[std::move(kind_name)] = Entry{std::move(compiler), std::move(estimator)};
}

ZolvaResult<PhysicalOperatorPtr> OperatorRegistry::compile(const LogicalOperator& op,
                                                           PhysicalOperatorPtr child) const {
  auto it = entries_.find(op.kind_name());
  if (it == entries_.end()) {
    child.reset();
    return make_unexpected(ZolvaError::schema("SCHEMA_UNKNOWN_OPERATOR: '" +
                                              std::string(op.kind_name()) +
                                              "' has no registered compiler"));
  }
  return it->second.compiler->compile(op, std::move(child));
}

CostEstimate OperatorRegistry::estimate(const LogicalOperator& op, double input_rows) const {
  auto it = entries_.find(op.kind_name());
  if (it == entries_.end()) return default_operator_cost(input_rows);
  return it->second.estimator->estimate_cost(op, input_rows);
}

namespace planner {

OperatorRegistry default_operator_registry() {
  OperatorRegistry r;
  r.register_operator("dedup", std::make_unique<DedupCompiler>(),
                      std::make_unique<DedupCostEstimator>());
  return r;
}

}  // namespace planner
}  // namespace zv::vov
