// The pipeline builder and its cost-based optimiser: turns a logical plan
// into a tree of physical operators over the storage engine. Operators are
// sorted into fixed stages (source, relational filters, vector filter,
// subquery filters, text filters, sort, projection, limit, registry
// operators); relational filters are ordered by estimated selectivity, and
// one of five source shapes is chosen. Stateless; any number of threads may
// build at once (estimates take the field statistics' read lock).
#pragma once

#include <cstdint>
#include <memory>

#include "src/foundation/error.h"
#include "src/storage/storage_engine.h"
#include "src/vov/operators/physical_operator.h"
#include "src/vov/plan.h"

namespace zv::vov::planner {

// A vector search is applied as a filter over the filtered scan when the
// product of the selective filters' estimates is below this.
inline constexpr float kFilterFirstThreshold = 0.1f;
// A filter estimated at this or more does not count towards that product
// nor the choice of shape; it is still applied, right above the others.
inline constexpr float kNonSelectiveEstimate = 1.0f;
inline constexpr float kDefaultRrfK = 60.0f;
// Join sides and subqueries are built by recursion; a plan nested deeper
// than this is refused (the parser never makes one).
inline constexpr uint32_t kMaxPlanNesting = 2048;

// The root of the plan's pipeline, nothing opened. Errors of a join side,
// a subquery or a registry compile are returned unchanged, with everything
// built so far released.
ZolvaResult<PhysicalOperatorPtr> build_pipeline(const LogicalPlan& plan,
                                                std::shared_ptr<StorageEngine> engine);

}  // namespace zv::vov::planner
