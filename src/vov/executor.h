// The executor of the query language: refuses the archived list syntax,
// parses one statement, applies the five writes to the storage engine (each
// holding the write stripes of the nodes it reads and stores) and runs MATCH
// and SELECT as pipelines under the process-wide query memory guard, then
// filters their rows by role, supervised mode and AS OF time before the
// projection. Holds only the engine; several executors may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/query_result.h"
#include "src/storage/storage_engine.h"
#include "src/vov/plan.h"
#include "src/vov/statement.h"

namespace zv::vov {

using QueryResult = QueryResultOf<EngineNode>;

inline constexpr std::string_view kListSyntaxMessage =
    "LISP query execution is not supported (archived 2024-06). Use VOV syntax instead - see "
    "docs/api/VOV.md.";
inline constexpr std::string_view kConflictScanMessage =
    "Conflict# entity scans are not supported (governance framework archived 2024-06).";

// Replaceable clocks (tests): the wall clock in microseconds, read for
// message ids.
struct ExecutorSeams {
  std::function<uint64_t()> now_us;
};

class Executor {
 public:
  explicit Executor(std::shared_ptr<StorageEngine> engine, ExecutorSeams seams = {});

  // Trims leading White_Space, refuses the list syntax, parses and runs one
  // statement; a parse that leaves anything but White_Space unread is
  // refused ("Eof") and nothing runs.
  ZolvaResult<QueryResult> execute_hybrid(std::string_view text) const;
  ZolvaResult<QueryResult> execute_statement(Statement statement) const;
  // MATCH: the plan's rows, low-confidence summaries and rows outside the
  // AS OF time dropped, then projected.
  ZolvaResult<QueryResult> execute_query(Query query) const;
  // The plan's rows with its role enforced, projected.
  ZolvaResult<std::vector<EngineNode>> execute_plan(LogicalPlan plan) const;

  // The rows valid at `as_of_ms` (all of them without a time).
  static std::vector<EngineNode> apply_as_of(std::vector<EngineNode> rows,
                                             std::optional<uint64_t> as_of_ms);
  // The plan's byte estimate: the largest of its operators' estimates
  // (nested plans not walked), saturated to u64.
  static uint64_t estimate_plan_bytes(const LogicalPlan& plan, const StorageEngine& engine);
  // The plan after the temperature cap: above 0.8, traversals of depth 4 or
  // more (top level only) go 3 deep.
  static void apply_temperature(LogicalPlan& plan);

 private:
  // Rows as the pipeline gives them before the projection; `projection`
  // receives the plan's top-level Project fields, if any.
  ZolvaResult<std::vector<EngineNode>> run_plan(LogicalPlan plan,
                                                std::optional<std::vector<std::string>>& projection) const;
  ZolvaResult<QueryResult> insert_node(InsertStatement s) const;
  ZolvaResult<QueryResult> update_node(UpdateStatement s) const;
  ZolvaResult<QueryResult> delete_node(DeleteStatement s) const;
  ZolvaResult<QueryResult> relate(RelateStatement s) const;
  ZolvaResult<QueryResult> insert_message(InsertMessageStatement s) const;

  std::shared_ptr<StorageEngine> engine_;
  ExecutorSeams seams_;
};

}  // namespace zv::vov
