// The logical plan of a read statement (MATCH or SELECT): a flat list of
// operators plus the statement's temperature, role and search profile, built
// from the syntax tree and later turned into a pipeline of physical
// operators. A pure data value with no engine reference: copied deeply, and
// built, copied, compared and released without recursion, so plans nested to
// any depth (long join chains) never deepen the stack. Not synchronised: one
// thread mutates a plan at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/record/field_value.h"
#include "src/record/validation.h"
#include "src/search/request.h"
#include "src/vov/statement.h"

namespace zv::vov {

struct LogicalPlan;

// The variant order of LogicalOperator; indexes the kind-name table.
enum class LogicalKind : uint8_t {
  kScan = 0,
  kTraverse = 1,
  kFilterRelational = 2,
  kVectorSearch = 3,
  kTextFilter = 4,
  kProject = 5,
  kSort = 6,
  kLimit = 7,
  kDedup = 8,
  kJoin = 9,
  kSubqueryFilter = 10,
};
inline constexpr uint32_t kLogicalKindCount = 11;

// "scan", "traverse", ... "subquery_filter".
std::string_view logical_kind_name(LogicalKind kind);

// An owned nested plan, copied deeply with its owner. Never null once built
// (a default one holds an empty plan).
class NestedPlan {
 public:
  NestedPlan();
  explicit NestedPlan(LogicalPlan plan);
  NestedPlan(const NestedPlan& o);
  NestedPlan& operator=(const NestedPlan& o);
  NestedPlan(NestedPlan&&) noexcept;
  NestedPlan& operator=(NestedPlan&&) noexcept;
  ~NestedPlan();

  LogicalPlan& operator*() const { return *p_; }
  LogicalPlan* operator->() const { return p_.get(); }
  LogicalPlan* get() const { return p_.get(); }
  // Hands the plan over (the holder then holds nothing); used to release
  // nested plans one at a time.
  std::unique_ptr<LogicalPlan> take() { return std::move(p_); }
  void reset(std::unique_ptr<LogicalPlan> p) { p_ = std::move(p); }

 private:
  std::unique_ptr<LogicalPlan> p_;
};

// The eleven operators; field names and order are the ones a plan dump prints.
struct ScanOp {
  std::string entity;  // an entity name, or "*" for every node
  bool operator==(const ScanOp&) const = default;
};
struct TraverseOp {
  uint32_t min_depth = 0;
  uint32_t max_depth = 0;
  std::string edge_label;
  bool operator==(const TraverseOp&) const = default;
};
struct FilterRelationalOp {
  std::string field;
  FilterOp op = FilterOp::kEq;
  FieldValue value;
  bool operator==(const FilterRelationalOp&) const = default;
};
struct VectorSearchOp {
  std::string field;
  std::string query_vec;  // the condition's query text
  float min_score = 0;
  bool operator==(const VectorSearchOp&) const = default;
};
struct TextFilterOp {
  std::string field;
  std::string query;
  bool operator==(const TextFilterOp&) const = default;
};
struct ProjectOp {
  std::vector<std::string> fields;
  bool operator==(const ProjectOp&) const = default;
};
struct SortOp {
  std::string field;
  bool desc = false;
  bool operator==(const SortOp&) const = default;
};
struct LimitOp {
  uint64_t top_k = 0;
  bool operator==(const LimitOp&) const = default;
};
struct DedupOp {
  std::string field;
  bool operator==(const DedupOp&) const = default;
};
// Nested plans are compared by LogicalPlan's operator==, not here.
struct JoinOp {
  NestedPlan left_plan;
  NestedPlan right_plan;
  std::string left_field;
  std::string right_field;
};
struct SubqueryFilterOp {
  std::string field;
  FilterOp op = FilterOp::kEq;
  NestedPlan subquery_plan;
};

struct LogicalOperator {
  std::variant<ScanOp, TraverseOp, FilterRelationalOp, VectorSearchOp, TextFilterOp, ProjectOp,
               SortOp, LimitOp, DedupOp, JoinOp, SubqueryFilterOp>
      node;

  LogicalKind kind() const { return static_cast<LogicalKind>(node.index()); }
  std::string_view kind_name() const { return logical_kind_name(kind()); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }
};

struct LogicalPlan {
  std::vector<LogicalOperator> operators;
  float temperature = 0.0f;
  std::optional<std::string> enforce_role;            // MATCH's owner role only
  std::optional<SearchProfileConfig> search_profile;  // MATCH's PROFILE only

  LogicalPlan() = default;
  LogicalPlan(const LogicalPlan& o);
  LogicalPlan& operator=(const LogicalPlan& o);
  LogicalPlan(LogicalPlan&&) noexcept = default;
  LogicalPlan& operator=(LogicalPlan&& o) noexcept;
  ~LogicalPlan();

  // Scan, the WHERE filters in written order, Traverse, Sort, Project.
  static LogicalPlan from_query(Query q);
  // The source (Scan or Join), the WHERE filters, one SubqueryFilter per
  // subquery condition, and Project unless the projection is "*".
  static LogicalPlan from_select(SelectStatement s);
  // A one-operator plan: Scan of the entity, or Join of both sides' plans.
  static LogicalPlan from_source(FromClause f);

  // Field by field, nested plans included; floats by IEEE equality.
  bool operator==(const LogicalPlan& o) const;
};

// A readable rendering for diagnostics and test failures, e.g.
// "[scan(entity: \"*\"), sort(field: \"age\", desc: true)] temperature: 0".
std::string dump(const LogicalPlan& plan);

}  // namespace zv::vov
