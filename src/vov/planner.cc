/*
 * Compiles a logical plan into a tree of physical operators that pull from a storage engine. Each
 * plan is first sorted into slots by operator kind, so the order of the pipeline comes from fixed
 * stages and filter estimates more than from the plan's list. Left join sides are walked in a loop
 * and built from the deepest up, while right sides and subqueries recurse. At each level the
 * nested pipelines are built first, then the level's own stages around them, then the operators
 * compiled through the registry.
 */
#include "src/vov/planner.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "src/storage/field_stats.h"
#include "src/vov/operators/filters.h"
#include "src/vov/operators/shaping.h"
#include "src/vov/operators/sources.h"
#include "src/vov/registry.h"

namespace zv::vov::planner {

namespace {

// Borrows the filter from the plan, as the pointers in Slots do, so the plan must stay alive and
// unchanged while its pipeline is built.
struct EstimatedFilter {
  const FilterRelationalOp* filter;
  float estimate;
};

// The plan's operators sorted into the builder's stages. Held on the heap by
// each call, so the recursion into nested plans keeps small frames.
struct Slots {
  // A plan without a scan operator keeps "*", which stands for every node.
  std::string entity = "*";
  std::vector<const FilterRelationalOp*> relational;
  const VectorSearchOp* vector = nullptr;
  std::vector<const TextFilterOp*> text;
  const ProjectOp* project = nullptr;
  const SortOp* sort = nullptr;
  const LimitOp* limit = nullptr;
  std::vector<const LogicalOperator*> registry_ops;
  const JoinOp* join = nullptr;
  std::vector<const SubqueryFilterOp*> subqueries;
};

// Lists keep the plan's order, while a single slot keeps the last operator of its kind. The
// profile is applied after the loop because it removes what the loop gathered: vector mode drops
// the text filters and keyword mode drops the vector search.
void collect(const LogicalPlan& plan, Slots& s) {
  for (const LogicalOperator& op : plan.operators) {
    switch (op.kind()) {
      case LogicalKind::kScan: s.entity = op.as<ScanOp>()->entity; break;
      case LogicalKind::kTraverse: break;  // never part of a pipeline
      case LogicalKind::kFilterRelational: s.relational.push_back(op.as<FilterRelationalOp>()); break;
      case LogicalKind::kVectorSearch: s.vector = op.as<VectorSearchOp>(); break;
      case LogicalKind::kTextFilter: s.text.push_back(op.as<TextFilterOp>()); break;
      case LogicalKind::kProject: s.project = op.as<ProjectOp>(); break;
      case LogicalKind::kSort: s.sort = op.as<SortOp>(); break;
      case LogicalKind::kLimit: s.limit = op.as<LimitOp>(); break;
      case LogicalKind::kDedup: s.registry_ops.push_back(&op); break;
      case LogicalKind::kJoin: s.join = op.as<JoinOp>(); break;
      case LogicalKind::kSubqueryFilter: s.subqueries.push_back(op.as<SubqueryFilterOp>()); break;
    }
  }
  if (plan.search_profile) {
    if (plan.search_profile->mode == SearchMode::kVector) s.text.clear();
    if (plan.search_profile->mode == SearchMode::kKeyword) s.vector = nullptr;
  }
}

// Each operator takes the previous root as its input, so the first filter in the list sits nearest
// the source. With the list in ascending order, the one expected to pass the fewest nodes is
// applied first.
PhysicalOperatorPtr stack_filters(PhysicalOperatorPtr root, const std::vector<EstimatedFilter>& fs) {
  for (const EstimatedFilter& f : fs) {
    root = make_operator<FilterRelationalOperator>(f.filter->field, f.filter->value,
                                                   std::move(root), f.filter->op);
  }
  return root;
}

PhysicalOperatorPtr stack_text(PhysicalOperatorPtr root, const std::vector<const TextFilterOp*>& ts) {
  for (const TextFilterOp* t : ts) root = make_operator<TextFilterOperator>(t->field, t->query, std::move(root));
  return root;
}

// The nested pipelines of one plan, built before its own stages.
struct NestedPipelines {
  // Both sides stay null for a plan without a join.
  PhysicalOperatorPtr left;
  PhysicalOperatorPtr right;
  // One pipeline for each entry of Slots::subqueries, in the same order; build_slots pairs them by
  // index.
  std::vector<PhysicalOperatorPtr> subqueries;
};

// Everything but the recursion: kept out of build_at's frame, which is the
// one repeated per nesting level.
[[gnu::noinline]] PhysicalOperatorPtr build_slots(const LogicalPlan& plan, const Slots& s,
                                                  const std::shared_ptr<StorageEngine>& engine,
                                                  NestedPipelines nested) {
  // Estimate and order, ascending and stable. A filter estimated to pass
  // every node still runs (estimates count value texts, the test compares
  // variants), but stays out of the product that chooses the shape.
  std::vector<EstimatedFilter> selective;
  std::vector<EstimatedFilter> broad;
  {
    std::vector<EstimatedFilter> all;
    all.reserve(s.relational.size());
    for (const FilterRelationalOp* f : s.relational) {
      all.push_back({f, FieldStats::selectivity(*engine, f->field, f->op, f->value)});
    }
    std::stable_sort(all.begin(), all.end(), [](const EstimatedFilter& a, const EstimatedFilter& b) {
      return a.estimate < b.estimate;
    });
    for (const EstimatedFilter& f : all) {
      (f.estimate >= kNonSelectiveEstimate ? broad : selective).push_back(f);
    }
  }
  // Multiplying treats the filters as independent. Two selective filters estimated at 0.4 and 0.1
  // are stacked as 0.1 then 0.4 and give p = 0.04; with no selective filter p stays 1.
  float p = 1.0f;
  for (const EstimatedFilter& f : selective) p *= f.estimate;

  PhysicalOperatorPtr root;
  bool text_used = false;
  if (s.join) {
    // Both inputs arrive as finished pipelines, so this level makes no scan of its own and its
    // filters apply to the joined output.
    root = make_operator<JoinOperator>(std::move(nested.left), std::move(nested.right),
                                       s.join->left_field, s.join->right_field);
    root = stack_filters(stack_filters(std::move(root), selective), broad);
  } else if (!s.vector) {
    root = make_operator<ScanOperator>(engine, s.entity);
    root = stack_filters(stack_filters(std::move(root), selective), broad);
  } else if (plan.search_profile && !s.text.empty()) {
    // Reached when a profile is set and both vector and text parts survived collect, so the mode
    // is neither vector nor keyword. The two searches become separate sources whose results are
    // fused, and the relational filters apply to the fused output.
    const float k = plan.search_profile->rrf_k ? static_cast<float>(*plan.search_profile->rrf_k)
                                               : kDefaultRrfK;
    std::vector<PhysicalOperatorPtr> children;
    children.push_back(make_operator<NodeFetchOperator>(engine, std::vector<NodeId>{},
                                                        s.vector->query_vec, s.vector->min_score));
    children.push_back(stack_text(make_operator<ScanOperator>(engine, s.entity), s.text));
    // The text filters already serve as a source here. Without this flag they would be stacked
    // again below and remove nodes that only the vector source found.
    text_used = true;
    root = make_operator<FusedSourceOperator>(std::move(children), k);
    root = stack_filters(stack_filters(std::move(root), selective), broad);
  } else if (p < kFilterFirstThreshold && !selective.empty()) {
    // When few nodes are expected to pass, the filters run on the scan first and the vector search
    // works on what remains. Otherwise the last branch starts from the vector search and filters
    // its results.
    root = make_operator<ScanOperator>(engine, s.entity);
    root = stack_filters(stack_filters(std::move(root), selective), broad);
    root = make_operator<VectorSearchOperator>(s.vector->query_vec, std::move(root),
                                               s.vector->min_score);
  } else {
    root = make_operator<NodeFetchOperator>(engine, std::vector<NodeId>{}, s.vector->query_vec,
                                            s.vector->min_score);
    root = stack_filters(stack_filters(std::move(root), selective), broad);
  }

  for (size_t i = 0; i < s.subqueries.size(); ++i) {
    const SubqueryFilterOp* q = s.subqueries[i];
    root = make_operator<SubqueryFilterOperator>(q->field, std::move(root),
                                                 std::move(nested.subqueries[i]), q->op);
  }
  // From here on the order is fixed whatever the plan's list says: text filters, sort, projection,
  // limit. The limit comes last so that it counts rows which have passed every stage before it.
  if (!text_used) root = stack_text(std::move(root), s.text);
  if (s.sort) root = make_operator<SortOperator>(s.sort->field, std::move(root), s.sort->desc);
  if (s.project) root = make_operator<ProjectOperator>(s.project->fields, std::move(root));
  if (s.limit) root = make_operator<LimitOperator>(std::move(root), s.limit->top_k);
  return root;
}

ZolvaResult<PhysicalOperatorPtr> compile_registry_ops(const Slots& s, PhysicalOperatorPtr root) {
  // Returns before the registry is built, so a plan with no such operators does not pay for one.
  // Otherwise they wrap the finished root in plan order, outside the limit, and the first failure
  // ends the build.
  if (s.registry_ops.empty()) return root;
  const OperatorRegistry registry = default_operator_registry();
  for (const LogicalOperator* op : s.registry_ops) {
    ZV_ASSIGN_OR_RETURN(root, registry.compile(*op, std::move(root)));
  }
  return root;
}

// Joins nest to the left, as long as the statement has joins: that chain is
// walked with a loop, leaf first, and only right sides and subqueries (whose
// nesting the parser keeps shallow) are built by recursion. `depth` counts
// every level, so a hostile plan nested any way stops at the bound.
ZolvaResult<PhysicalOperatorPtr> build_at(const LogicalPlan& plan,
                                          const std::shared_ptr<StorageEngine>& engine,
                                          uint32_t depth) {
  std::vector<const LogicalPlan*> chain{&plan};
  std::vector<std::unique_ptr<Slots>> levels;
  while (true) {
    // The last plan in the chain lies chain.size() - 1 levels below this call's plan. Starting at
    // depth 0, a chain of three reaches depth 2, and a depth equal to the bound is still accepted.
    // Checking before collect stops an overlong chain early.
    if (depth + chain.size() - 1 > kMaxPlanNesting) {
      return make_unexpected(ZolvaError::vov("plan nests joins and subqueries more than " +
                                             std::to_string(kMaxPlanNesting) + " deep"));
    }
    levels.push_back(std::make_unique<Slots>());
    collect(*chain.back(), *levels.back());
    // The chain ends at the first plan without a join. The level was pushed before this test, so
    // chain and levels have equal length and share an index.
    if (!levels.back()->join) break;
    chain.push_back(levels.back()->join->left_plan.get());
  }
  PhysicalOperatorPtr built;  // the pipeline of the level below, then the root
  // Runs from the deepest left plan back to the top. The first turn has no join and ignores the
  // null built; each later turn has one and takes the previous result as its left input.
  for (size_t i = chain.size(); i-- > 0;) {
    const Slots& s = *levels[i];
    // Right sides and subqueries lie one level below the plan that owns them. For the plan at
    // index 2 of a chain started at depth 0, they are built at depth 3.
    const uint32_t nested_depth = depth + static_cast<uint32_t>(i) + 1;
    NestedPipelines nested;
    if (s.join) {
      nested.left = std::move(built);
      ZV_ASSIGN_OR_RETURN(nested.right, build_at(*s.join->right_plan, engine, nested_depth));
    }
    for (const SubqueryFilterOp* q : s.subqueries) {
      ZV_ASSIGN_OR_RETURN(PhysicalOperatorPtr sub, build_at(*q->subquery_plan, engine, nested_depth));
      nested.subqueries.push_back(std::move(sub));
    }
    ZV_ASSIGN_OR_RETURN(built, compile_registry_ops(s, build_slots(*chain[i], s, engine, std::move(nested))));
  }
  return built;
}

}  // namespace

// Estimates are read from the engine during this call, so the chosen shape reflects its statistics
// at build time. The plan is only read, and an error from any nested level is returned in place of
// a partial pipeline.
ZolvaResult<PhysicalOperatorPtr> build_pipeline(const LogicalPlan& plan,
                                                std::shared_ptr<StorageEngine> engine) {
  return build_at(plan, engine, 0);
}

}  // namespace zv::vov::planner
