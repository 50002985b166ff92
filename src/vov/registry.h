// The operator registry: the planner's extension point that maps a logical
// operator's kind name to a compiler (logical operator + child pipeline ->
// physical operator) and a cost estimator. The built-in registry has the one
// entry "dedup". Built per use and never shared between threads; no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "src/foundation/error.h"
#include "src/vov/operators/physical_operator.h"
#include "src/vov/plan.h"

namespace zv::vov {

// Compiles one logical operator over a child pipeline. Takes the child in
// every case and releases it on failure.
class OperatorCompiler {
 public:
  virtual ~OperatorCompiler() = default;
  virtual std::string_view name() const = 0;
  virtual ZolvaResult<PhysicalOperatorPtr> compile(const LogicalOperator& op,
                                                   PhysicalOperatorPtr child) const = 0;
};

// (cost, estimated output rows) of one operator over an input row estimate.
using CostEstimate = std::pair<uint64_t, double>;

class OperatorCostEstimator {
 public:
  virtual ~OperatorCostEstimator() = default;
  virtual std::string_view name() const = 0;
  virtual CostEstimate estimate_cost(const LogicalOperator& op, double input_rows) const = 0;
};

// 1024 per input row, converted to u64 with saturation (NaN and negatives
// give 0); rows pass through. The dedup estimate and the registry's default.
CostEstimate default_operator_cost(double input_rows);

class DedupCompiler final : public OperatorCompiler {
 public:
  std::string_view name() const override { return "dedup"; }
  // A DedupOperator over the child with fresh hash keys; any other kind is
  // the Schema error "dedup compiler cannot compile '<kind>'".
  ZolvaResult<PhysicalOperatorPtr> compile(const LogicalOperator& op,
                                           PhysicalOperatorPtr child) const override;
};

class DedupCostEstimator final : public OperatorCostEstimator {
 public:
  std::string_view name() const override { return "dedup"; }
  CostEstimate estimate_cost(const LogicalOperator&, double input_rows) const override {
    return default_operator_cost(input_rows);
  }
};

class OperatorRegistry {
 public:
  // Adds or replaces the entry of a kind name.
  void register_operator(std::string kind_name, std::unique_ptr<OperatorCompiler> compiler,
                         std::unique_ptr<OperatorCostEstimator> estimator);
  bool contains(std::string_view kind_name) const { return entries_.count(kind_name) != 0; }
  size_t size() const { return entries_.size(); }

  // The entry's compile; without an entry the child is released and the
  // Schema error "SCHEMA_UNKNOWN_OPERATOR: '<kind>' has no registered
  // compiler" returned.
  ZolvaResult<PhysicalOperatorPtr> compile(const LogicalOperator& op,
                                           PhysicalOperatorPtr child) const;
  // The entry's estimate, or default_operator_cost without one.
  CostEstimate estimate(const LogicalOperator& op, double input_rows) const;

 private:
  struct Entry {
    std::unique_ptr<OperatorCompiler> compiler;
    std::unique_ptr<OperatorCostEstimator> estimator;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

namespace planner {
// A new registry holding "dedup" -> (DedupCompiler, DedupCostEstimator).
OperatorRegistry default_operator_registry();
}  // namespace planner

}  // namespace zv::vov
