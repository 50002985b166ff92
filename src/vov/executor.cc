// The executor's entry and its read path: the list-syntax refusal, the parse
// with its unread-rest check, the dispatch, the plan run under the query
// memory guard and the row filters that follow it. The five writes are in
// executor_writes.cc.
#include "src/vov/executor.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "platform/log.h"
#include "platform/unicode_space.h"
#include "src/sdk/span_fields.h"
#include "src/storage/field_stats.h"
#include "src/storage/memory_budget.h"
#include "src/vov/operators/shaping.h"
#include "src/vov/parse_report.h"
#include "src/vov/parser.h"
#include "src/vov/planner.h"
#include "src/vov/query_memory.h"
#include "src/vov/registry.h"

namespace zv::vov {

namespace {

constexpr std::string_view kExecutorLogTarget = "zolva::vov::executor";
constexpr std::string_view kConflictPrefix = "Conflict#";
// The cap applies strictly above this value; a temperature equal to it leaves the plan alone.
constexpr float kTemperatureCap = 0.8f;
constexpr uint32_t kCappedDepth = 3;
constexpr float kSupervisedMinConfidence = 0.4f;

// Logs a failure and hands the result back unchanged. execute_hybrid and execute_statement both
// wrap their bodies in it, so a statement that fails below both is logged by each.
template <class T>
ZolvaResult<T> traced_error(ZolvaResult<T> result) {
  if (!result.ok()) ZV_ERROR(kExecutorLogTarget, "statement failed", {"error", result.error().message()});
  return result;
}

// The first VectorSearch that the plan, or any plan nested in it, keeps after
// its profile: nothing yet turns the condition's text into a query vector.
const VectorSearchOp* kept_vector_search(const LogicalPlan& root) {
  // An explicit stack replaces recursion. The pointers, including the one returned, refer into the
  // caller's plan and last only as long as it does.
  std::vector<const LogicalPlan*> todo{&root};
  while (!todo.empty()) {
    const LogicalPlan* plan = todo.back();
    todo.pop_back();
    // Keyword mode excuses the vector searches of this plan alone; each nested plan is judged by
    // its own profile.
    const bool dropped = plan->search_profile && plan->search_profile->mode == SearchMode::kKeyword;
    for (const LogicalOperator& op : plan->operators) {
      if (const VectorSearchOp* v = op.as<VectorSearchOp>(); v && !dropped) return v;
      if (const JoinOp* j = op.as<JoinOp>()) {
        // Plans taken from the stack are dereferenced without a null test, so a join must carry
        // both sides, and a subquery filter its plan.
        todo.push_back(j->left_plan.get());
        todo.push_back(j->right_plan.get());
      }
      if (const SubqueryFilterOp* q = op.as<SubqueryFilterOp>()) todo.push_back(q->subquery_plan.get());
    }
  }
  return nullptr;
}

bool role_passes(const EngineNode& row, const std::string& role) {
  if (role == "admin") return true;
  // For roles other than admin, a row without an owner field, or with one that is not a string, is
  // refused rather than shown.
  auto it = row.fields.find("_owner_role");
  if (it == row.fields.end()) return false;
  const std::string* s = it->second.if_string();
  return s && *s == role;
}

bool low_confidence_summary(const EngineNode& row) {
  auto it = row.fields.find("type");
  if (it == row.fields.end()) return false;
  const std::string* s = it->second.if_string();
  // The comparison is strict, so a summary at exactly the minimum confidence stays.
  return s && *s == "SemanticSummary" && row.confidence_score < kSupervisedMinConfidence;
}

// Null covers both a missing field and one that is not an integer. The pointer refers into the
// row, so it must be read before the row is moved away.
const int64_t* int_field(const EngineNode& row, const char* name) {
  auto it = row.fields.find(name);
  return it == row.fields.end() ? nullptr : it->second.if_int();
}

void project_all(std::vector<EngineNode>& rows, const std::optional<std::vector<std::string>>& fields) {
  // An absent list leaves rows whole, unlike a present list, which is applied to each row.
  if (!fields) return;
  for (EngineNode& row : rows) project_fields(row, *fields);
}

}  // namespace

Executor::Executor(std::shared_ptr<StorageEngine> engine, ExecutorSeams seams)
    : engine_(std::move(engine)), seams_(std::move(seams)) {}

ZolvaResult<QueryResult> Executor::execute_hybrid(std::string_view text) const {
  log::Span span("execute_hybrid",
                 span_fields([&] { return log::Fields{{"query_string", std::string(text)}}; }));
  // The body runs in a lambda so that each early return still passes through traced_error.
  return traced_error([&]() -> ZolvaResult<QueryResult> {
    // The body is a view into the caller's text, and parse errors are reported against this
    // trimmed view.
    const std::string_view body = trim_leading_unicode_white_space(text);
    if (!body.empty() && body.front() == '(') {
      return make_unexpected(ZolvaError::vov(std::string(kListSyntaxMessage)));
    }
    ParseResult<Statement> parsed = parse_statement(body);
    if (!parsed.ok()) return make_unexpected(parse_report_error(body, parsed.error()));
    // A clause that did not parse is left unread with all after it; running
    // the statement without it would answer a different question.
    if (!trim_unicode_white_space(parsed->rest).empty()) {
      // The error is placed where the unread text begins. Trailing white space alone passes.
      return make_unexpected(
          parse_report_error(body, ParseError::error(parsed->rest, ParseCode::kEof)));
    }
    return execute_statement(std::move(parsed->value));
  }());
}

ZolvaResult<QueryResult> Executor::execute_statement(Statement statement) const {
  log::Span span("execute_statement",
                 span_fields([&] { return log::Fields{{"statement", dump(statement)}}; }));
  return traced_error([&]() -> ZolvaResult<QueryResult> {
    switch (statement_kind(statement)) {
      case StatementKind::kQuery:
        return execute_query(std::get<Query>(std::move(statement)));
      case StatementKind::kSelect: {
        SelectStatement& select = std::get<SelectStatement>(statement);
        // The time is copied out first because the statement is moved into the plan on the next
        // step.
        const std::optional<uint64_t> as_of = select.as_of_ms;
        std::optional<std::vector<std::string>> projection;
        ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> rows,
                            run_plan(LogicalPlan::from_select(std::move(select)), projection));
        // Projection comes last: it could remove the time fields that this filter reads. Unlike
        // execute_query, this path does not drop low-confidence summaries.
        rows = apply_as_of(std::move(rows), as_of);
        project_all(rows, projection);
        return QueryResult{QueryRead<EngineNode>{std::move(rows)}};
      }
      case StatementKind::kInsert: return insert_node(std::get<InsertStatement>(std::move(statement)));
      case StatementKind::kUpdate: return update_node(std::get<UpdateStatement>(std::move(statement)));
      case StatementKind::kDelete: return delete_node(std::get<DeleteStatement>(std::move(statement)));
      case StatementKind::kRelate: return relate(std::get<RelateStatement>(std::move(statement)));
      case StatementKind::kInsertMessage:
        return insert_message(std::get<InsertMessageStatement>(std::move(statement)));
    }
    return make_unexpected(ZolvaError::vov("unknown statement kind"));
  }());
}

// Runs the plan, drops low-confidence summaries, applies the AS OF time and only then projects,
// since both filters read fields a projection might leave out.
ZolvaResult<QueryResult> Executor::execute_query(Query query) const {
  const std::optional<uint64_t> as_of = query.as_of_ms;
  std::optional<std::vector<std::string>> projection;
  ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> rows,
                      run_plan(LogicalPlan::from_query(std::move(query)), projection));
  std::vector<EngineNode> kept;
  kept.reserve(rows.size());
  for (EngineNode& row : rows) {
    if (low_confidence_summary(row)) {
      ZV_LOG(log::Level::kInfo, kExecutorLogTarget,
             "[Executor] Supervised mode: Low-confidence summary detected (ID " +
                 node_id_to_string(row.id) + "). Skipping.");
      continue;
    }
    kept.push_back(std::move(row));
  }
  kept = apply_as_of(std::move(kept), as_of);
  project_all(kept, projection);
  return QueryResult{QueryRead<EngineNode>{std::move(kept)}};
}

// Runs a ready-made plan with the role filter of run_plan and the projection, but without the AS
// OF and low-confidence filters, whose inputs belong to statements.
ZolvaResult<std::vector<EngineNode>> Executor::execute_plan(LogicalPlan plan) const {
  std::optional<std::vector<std::string>> projection;
  ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> rows, run_plan(std::move(plan), projection));
  project_all(rows, projection);
  return rows;
}

void Executor::apply_temperature(LogicalPlan& plan) {
  // At temperature 0.9 a traversal of depth 5 is cut to 3, while one of depth 2 keeps its depth. A
  // NaN temperature fails the comparison and caps nothing.
  if (!(plan.temperature > kTemperatureCap)) return;
  for (LogicalOperator& op : plan.operators) {
    if (TraverseOp* t = op.as<TraverseOp>(); t && t->max_depth > kCappedDepth) t->max_depth = kCappedDepth;
  }
}

// Walks the operators in order, carrying an estimated row count, and returns the largest single
// step rather than the sum. With 1000 indexed vectors, a scan costs 1,024,000 bytes, a depth-3
// traversal raises rows to 9000 and costs 9,216,000, and a limit of 10 costs 10,240; the answer is
// 9,216,000.
uint64_t Executor::estimate_plan_bytes(const LogicalPlan& plan, const StorageEngine& engine) {
  const std::shared_ptr<VectorIndexPort> index = engine.vector_index();
  const double n = index ? static_cast<double>(index->len()) : 0.0;
  double rows = 0.0;
  uint64_t largest = 0;
  for (const LogicalOperator& op : plan.operators) {
    uint64_t bytes = 0;
    switch (op.kind()) {
      case LogicalKind::kScan:
        rows = n;
        // The floor of one row applies to the byte figure only: with no index or an empty one, the
        // scan still costs 1024 bytes while the row count carried on is 0.
        bytes = saturating_u64(1024.0 * std::max(n, 1.0));
        break;
      case LogicalKind::kTraverse: {
        const double depth = op.as<TraverseOp>()->max_depth;
        rows = rows * depth * depth;
        bytes = saturating_u64(1024.0 * rows);
        break;
      }
      case LogicalKind::kFilterRelational: {
        const FilterRelationalOp* f = op.as<FilterRelationalOp>();
        rows = rows * FieldStats::selectivity(engine, f->field, f->op, f->value);
        bytes = saturating_u64(1024.0 * rows);
        break;
      }
      case LogicalKind::kVectorSearch:
        // Replaces the carried count instead of scaling it, with at most 100 rows whatever came
        // before.
        rows = std::min(n, 100.0);
        bytes = saturating_u64(512.0 * rows);
        break;
      case LogicalKind::kTextFilter:
        rows = rows * 0.1;
        bytes = saturating_u64(1024.0 * rows);
        break;
      case LogicalKind::kLimit:
        rows = std::min(rows, static_cast<double>(op.as<LimitOp>()->top_k));
        bytes = saturating_u64(1024.0 * rows);
        break;
      case LogicalKind::kDedup: {
        // The registry's estimate is a pair: bytes first, then the rows carried on.
        const CostEstimate cost = planner::default_operator_registry().estimate(op, rows);
        rows = cost.second;
        bytes = cost.first;
        break;
      }
      case LogicalKind::kProject:
      case LogicalKind::kSort:
      case LogicalKind::kJoin:
      case LogicalKind::kSubqueryFilter:
        // These steps leave the row count as it was. Joins and subquery filters are charged for
        // the incoming rows, without walking their nested plans.
        bytes = saturating_u64(1024.0 * rows);
        break;
    }
    largest = std::max(largest, bytes);
  }
  return largest;
}

// Caps, reserves, checks and runs one plan, returning unprojected rows. The field list goes out
// through the projection argument, which the caller must apply after its own filters; it stays
// untouched if the plan has no projection.
ZolvaResult<std::vector<EngineNode>> Executor::run_plan(
    LogicalPlan plan, std::optional<std::vector<std::string>>& projection) const {
  log::Span span("execute_plan", span_fields([&] { return log::Fields{{"plan", dump(plan)}}; }));
  // Must precede the estimate, which grows with the square of the depth: depth 5 multiplies rows
  // by 25, the capped depth 3 by 9.
  apply_temperature(plan);
  // The reservation is a local object, so it lasts through open, the row loop and close, and ends
  // when this function returns.
  ZV_ASSIGN_OR_RETURN(QueryMemoryReservation reservation,
                      QueryMemoryReservation::reserve(estimate_plan_bytes(plan, *engine_)));
  for (const LogicalOperator& op : plan.operators) {
    const ScanOp* scan = op.as<ScanOp>();
    if (scan && scan->entity.starts_with(kConflictPrefix)) {
      return make_unexpected(ZolvaError::vov(std::string(kConflictScanMessage)));
    }
  }
  if (const VectorSearchOp* v = kept_vector_search(plan)) {
    return make_unexpected(ZolvaError::vov(
        "vector similarity conditions are not supported: no query vector source for field '" +
        v->field + "'"));
  }
  // The role, supervised and AS OF filters judge rows as the source and
  // filters made them: the top-level projection is applied by the caller,
  // after them. Nested pipelines keep theirs.
  auto project = plan.operators.end();
  for (auto it = plan.operators.begin(); it != plan.operators.end(); ++it) {
    if (it->as<ProjectOp>()) project = it;  // the last one is the one built
  }
  if (project != plan.operators.end()) {
    // The field list is copied before the erase, which invalidates the iterator.
    projection = project->as<ProjectOp>()->fields;
    // Removes each projection at this level, not only the one saved, so no earlier one can strip
    // fields the later filters need.
    plan.operators.erase(std::remove_if(plan.operators.begin(), plan.operators.end(),
                                        [](const LogicalOperator& op) { return op.as<ProjectOp>() != nullptr; }),
                         plan.operators.end());
  }
  ZV_ASSIGN_OR_RETURN(PhysicalOperatorPtr root, planner::build_pipeline(plan, engine_));
  ZV_TRY(root->open());
  std::vector<EngineNode> rows;
  while (true) {
    RowResult next = root->next();
    // The close result is ignored here so that the error from next, which came first, is the one
    // reported.
    if (!next.ok()) {
      (void)root->close();
      return make_unexpected(std::move(next).error());
    }
    // A successful but empty result marks the end of the rows, as opposed to an error.
    if (!*next) break;
    if (plan.enforce_role && !role_passes(**next, *plan.enforce_role)) continue;
    rows.push_back(std::move(**next));
  }
  // A failed close fails the whole run, even though the rows have been collected.
  ZV_TRY(root->close());
  return rows;
}

// Keeps rows whose span contains the given time, with the start included and the end excluded. A
// row valid from 100 and invalid from 200 is kept at 100 and 199, and dropped at 99 and 200.
std::vector<EngineNode> Executor::apply_as_of(std::vector<EngineNode> rows,
                                              std::optional<uint64_t> as_of_ms) {
  if (!as_of_ms) return rows;
  const uint64_t time = *as_of_ms;
  std::vector<EngineNode> kept;
  kept.reserve(rows.size());
  for (EngineNode& row : rows) {
    const int64_t* valid = int_field(row, "__zolva_valid_at_ms");
    const int64_t* created = int_field(row, "__zolva_created_at_ms");
    std::optional<uint64_t> from;
    // A valid time of zero or less counts as unset and falls back to the creation time, for which
    // zero is accepted.
    if (valid && *valid > 0) {
      from = static_cast<uint64_t>(*valid);
    } else if (created && *created >= 0) {
      from = static_cast<uint64_t>(*created);
    }
    // A row with no usable start time is kept for any requested time, and its end time is not
    // consulted.
    if (from) {
      if (time < *from) continue;
      const int64_t* invalid = int_field(row, "__zolva_invalid_at_ms");
      // The sign is tested before the cast, since a negative value would turn into a huge unsigned
      // one. A negative end counts as no end.
      if (invalid && *invalid >= 0 && time >= static_cast<uint64_t>(*invalid)) continue;
    }
    kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace zv::vov
