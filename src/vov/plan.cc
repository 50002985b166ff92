/*
 * Turns parsed statements into logical plans, and copies, compares, prints and releases those
 * plans with explicit work lists, so nesting depth costs heap memory instead of stack. A builder
 * adds a plan's own operators first, giving each join or subquery operator empty nested plans, and
 * queues jobs that point at those plans to be filled later. Copying, comparing and printing walk
 * the same tree with pointers to plans still to visit. The destructor completes the scheme by
 * detaching nested plans from their owners before they are freed.
 */
#include "src/vov/plan.h"

#include <array>
#include <utility>

#include "platform/debug_quote.h"
#include "src/record/filter_debug.h"

namespace zv::vov {
namespace {

// Indexed by the numeric value of LogicalKind, which is also the index in LogicalOperator's
// variant. The enum, the variant and this table must keep one order, or an operator is reported
// under another's name.
constexpr std::array<std::string_view, kLogicalKindCount> kLogicalKindNames = {
    "scan",    "traverse", "filter_relational", "vector_search", "text_filter",    "project",
    "sort",    "limit",    "dedup",             "join",          "subquery_filter"};

// The plans an operator owns, in field order.
template <class Fn>
void for_each_nested(LogicalOperator& op, Fn&& fn) {
  // An operator type that gains a nested plan needs a branch here, since the destructor finds
  // nested plans through this function. Without one, releasing a deep plan would recurse through
  // the members' own destructors.
  if (auto* j = op.as<JoinOp>()) {
    fn(j->left_plan);
    fn(j->right_plan);
  } else if (auto* s = op.as<SubqueryFilterOp>()) {
    fn(s->subquery_plan);
  }
}

// Takes the condition by value and moves its strings out. The last alternative is fetched with
// std::get, which throws for any other type, so a new kind of condition needs its own branch above
// it.
LogicalOperator filter_of(Condition c) {
  if (auto* r = std::get_if<RelationalCondition>(&c))
    return {FilterRelationalOp{std::move(r->field), r->op, std::move(r->value)}};
  if (auto* v = std::get_if<VectorSimCondition>(&c))
    return {VectorSearchOp{std::move(v->field), std::move(v->text), v->min_score}};
  auto& t = std::get<TextMatchCondition>(c);
  return {TextFilterOp{std::move(t.field), std::move(t.text)}};
}

// The builders' work items: a plan still to fill from a SELECT or a FROM
// source. Nested statements are taken over one at a time, so neither a
// long join chain nor deep subqueries recurse.
struct SelectJob {
  std::unique_ptr<SelectStatement> stmt;  // may be null: an empty plan
  // Points at a plan owned by an operator that was already appended. That plan must stay alive and
  // in place until the job has run.
  LogicalPlan* dst;
};
struct SourceJob {
  std::unique_ptr<FromClause> from;  // may be null: an empty plan
  LogicalPlan* dst;
};
using BuildJob = std::variant<SelectJob, SourceJob>;

// Appends the source operator of `from` to dst, queueing a join's sides.
void add_source(FromClause& from, LogicalPlan& dst, std::vector<BuildJob>& jobs) {
  if (SingleFrom* s = std::get_if<SingleFrom>(&from.node)) {
    dst.operators.push_back({ScanOp{std::move(s->entity)}});
    return;
  }
  JoinFrom& j = std::get<JoinFrom>(from.node);
  // The join goes in with two empty plans before anything is queued, because the jobs below need
  // their final addresses. For "A JOIN B", dst gets one join operator and the two queued jobs
  // later put scan A and scan B into its sides.
  dst.operators.push_back({JoinOp{NestedPlan(), NestedPlan(), std::move(j.left_field),
                                  std::move(j.right_field)}});
  JoinOp& op = *dst.operators.back().as<JoinOp>();
  // Nested plans live on the heap, so these stay valid as operators grow.
  jobs.push_back(SourceJob{std::move(j.left), op.left_plan.get()});
  jobs.push_back(SourceJob{std::move(j.right), op.right_plan.get()});
}

// Fixes the operator order of a SELECT: source, plain filters, subquery filters, projection.
// Subqueries go after the plain filters even when written between them: "a = 1 AND b = (SELECT
// ...) AND d < 2.5" gives a, d, b.
void fill_select(SelectStatement& s, LogicalPlan& dst, std::vector<BuildJob>& jobs) {
  add_source(s.from, dst, jobs);
  if (s.where_clause)
    for (Condition& c : *s.where_clause) dst.operators.push_back(filter_of(std::move(c)));
  for (SubqueryCondition& c : s.subquery_conditions) {
    dst.operators.push_back({SubqueryFilterOp{std::move(c.field), c.op, NestedPlan()}});
    // The pointer is read from the operator just appended, after the push. Later pushes may move
    // the operator, but the nested plan it owns keeps its address.
    jobs.push_back(SelectJob{std::move(c.subquery),
                             dst.operators.back().as<SubqueryFilterOp>()->subquery_plan.get()});
  }
  if (!s.projections.empty()) dst.operators.push_back({ProjectOp{std::move(s.projections)}});
  // An absent temperature and an explicit 0 give the same plan. A nested SELECT passes through
  // here too and gets its own value, while a plan filled by add_source alone keeps the default 0.
  dst.temperature = s.temperature.value_or(0.0f);
}

// Works until the list is empty, while the jobs themselves append more. The last job added runs
// first, but the order has no effect on the result, since each job fills a different plan.
void run_build_jobs(std::vector<BuildJob> jobs) {
  while (!jobs.empty()) {
    // The job is moved out before the pop because filling its plan pushes onto the same vector,
    // which could reallocate under a reference. It also owns its syntax node, which is freed at
    // the end of this turn with its nested nodes already moved away.
    BuildJob job = std::move(jobs.back());
    jobs.pop_back();
    if (auto* sj = std::get_if<SelectJob>(&job)) {
      if (sj->stmt) fill_select(*sj->stmt, *sj->dst, jobs);
    } else {
      auto& src = std::get<SourceJob>(job);
      if (src.from) add_source(*src.from, *src.dst, jobs);
    }
  }
}

// Copies the operator without its nested plans, which stay empty.
LogicalOperator shallow_copy(const LogicalOperator& op) {
  // The two nested kinds are rebuilt by hand because copying them whole would call NestedPlan's
  // copy constructor and start a separate deep copy at each level. The fresh NestedPlan() values
  // give deep_copy plans to fill.
  if (const auto* j = op.as<JoinOp>())
    return {JoinOp{NestedPlan(), NestedPlan(), j->left_field, j->right_field}};
  if (const auto* s = op.as<SubqueryFilterOp>())
    return {SubqueryFilterOp{s->field, s->op, NestedPlan()}};
  return op;
}

// Copies src into dst (whose operators are replaced), nested plans by a
// work list instead of recursion.
void deep_copy(const LogicalPlan& src, LogicalPlan& dst) {
  // Holds pairs of a source plan and the plan that receives its contents. The pointers lead to the
  // top plans or to heap plans, so growing either operator vector leaves them valid.
  std::vector<std::pair<const LogicalPlan*, LogicalPlan*>> work{{&src, &dst}};
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    d->temperature = s->temperature;
    d->enforce_role = s->enforce_role;
    d->search_profile = s->search_profile;
    d->operators.clear();
    d->operators.reserve(s->operators.size());
    for (const LogicalOperator& op : s->operators) {
      d->operators.push_back(shallow_copy(op));
      LogicalOperator& copy = d->operators.back();
      if (const auto* j = op.as<JoinOp>()) {
        // The original and its copy have the same kind, so the as<JoinOp>() on the copy cannot be
        // null here.
        work.emplace_back(j->left_plan.get(), copy.as<JoinOp>()->left_plan.get());
        work.emplace_back(j->right_plan.get(), copy.as<JoinOp>()->right_plan.get());
      } else if (const auto* q = op.as<SubqueryFilterOp>()) {
        work.emplace_back(q->subquery_plan.get(), copy.as<SubqueryFilterOp>()->subquery_plan.get());
      }
    }
  }
}

// Both absent (a plan taken during release) or both equal: queued.
bool queue_pair(const NestedPlan& a, const NestedPlan& b,
                std::vector<std::pair<const LogicalPlan*, const LogicalPlan*>>& work) {
  // With one side missing the plans differ at once; with both missing they match and there is
  // nothing to queue. A true result for two present plans means only that their comparison is
  // still to come.
  if (!a.get() || !b.get()) return !a.get() && !b.get();
  work.emplace_back(a.get(), b.get());
  return true;
}

std::string plan_quoted(std::string_view s) { return debug_quote(s); }

}  // namespace

std::string_view logical_kind_name(LogicalKind kind) {
  const auto i = static_cast<uint32_t>(kind);
  // The range check also covers a variant left without a value by an exception: its index narrows
  // to 255 in kind(), which gives "unknown" instead of a read past the table.
  return i < kLogicalKindCount ? kLogicalKindNames[i] : std::string_view("unknown");
}

NestedPlan::NestedPlan() : p_(std::make_unique<LogicalPlan>()) {}
NestedPlan::NestedPlan(LogicalPlan plan) : p_(std::make_unique<LogicalPlan>(std::move(plan))) {}
// A source whose plan was taken away copies as an empty plan, so a copied holder is never null.
// Otherwise LogicalPlan's copy constructor does the work, without recursion.
NestedPlan::NestedPlan(const NestedPlan& o)
    : p_(o.p_ ? std::make_unique<LogicalPlan>(*o.p_) : std::make_unique<LogicalPlan>()) {}
NestedPlan& NestedPlan::operator=(const NestedPlan& o) {
  // The copy is complete before the old plan is replaced, so a failed allocation leaves this
  // holder unchanged.
  if (this != &o) *this = NestedPlan(o);
  return *this;
}
NestedPlan::NestedPlan(NestedPlan&&) noexcept = default;
NestedPlan& NestedPlan::operator=(NestedPlan&&) noexcept = default;
NestedPlan::~NestedPlan() = default;

// The members start at their defaults, and deep_copy then fills this plan and everything below it.
LogicalPlan::LogicalPlan(const LogicalPlan& o) { deep_copy(o, *this); }

LogicalPlan& LogicalPlan::operator=(const LogicalPlan& o) {
  if (this != &o) {
    // Copying into a local first keeps this plan intact if an allocation throws. It also allows o
    // to be a plan nested inside this one, as nothing is released until its contents have been
    // copied.
    LogicalPlan copy(o);
    *this = std::move(copy);
  }
  return *this;
}

LogicalPlan& LogicalPlan::operator=(LogicalPlan&& o) noexcept {
  if (this != &o) {
    // Holds the previous operators until the end of the block. If o is nested inside this plan, it
    // therefore stays alive while its members are moved out below.
    LogicalPlan old(std::move(*this));  // released by its own destructor
    operators = std::move(o.operators);
    temperature = o.temperature;
    enforce_role = std::move(o.enforce_role);
    search_profile = std::move(o.search_profile);
  }
  return *this;
}

LogicalPlan::~LogicalPlan() {
  // Take every nested plan out before its owner goes, one level at a time:
  // each plan is destroyed with no nested plan left in it, so the
  // destructors never recurse.
  std::vector<std::unique_ptr<LogicalPlan>> pending;
  auto take_all = [&pending](LogicalPlan& p) {
    for (LogicalOperator& op : p.operators)
      for_each_nested(op, [&pending](NestedPlan& n) {
        // Plans that were already taken leave a null holder, which is skipped. This is what ends
        // the work: when an emptied plan is destroyed, its own destructor finds nothing to
        // collect.
        if (n.get()) pending.push_back(n.take());
      });
  };
  take_all(*this);
  while (!pending.empty()) {
    std::unique_ptr<LogicalPlan> p = std::move(pending.back());
    pending.pop_back();
    // Must run before p goes out of scope. In a chain of joins, the outer plan's sides are moved
    // to pending first, then the outer plan is freed, and the same happens one level down.
    take_all(*p);
  }
}

// Needs no job list, because none of the operators it appends owns a nested plan. Filters come
// before the traversal and the sort before the projection, whatever order the clauses had in the
// text.
LogicalPlan LogicalPlan::from_query(Query q) {
  LogicalPlan plan;
  plan.operators.push_back({ScanOp{std::move(q.from_entity)}});
  if (q.where_clause)
    for (Condition& c : *q.where_clause) plan.operators.push_back(filter_of(std::move(c)));
  if (q.traversal)
    plan.operators.push_back({TraverseOp{q.traversal->min_depth, q.traversal->max_depth,
                                         std::move(q.traversal->edge_label)}});
  if (q.rank_by) plan.operators.push_back({SortOp{std::move(q.rank_by->field), q.rank_by->desc}});
  if (q.fetch) plan.operators.push_back({ProjectOp{std::move(*q.fetch)}});
  plan.temperature = q.temperature.value_or(0.0f);
  plan.enforce_role = std::move(q.owner_role);
  plan.search_profile = std::move(q.search_profile);
  return plan;
}

LogicalPlan LogicalPlan::from_select(SelectStatement s) {
  LogicalPlan plan;
  std::vector<BuildJob> jobs;
  // The top statement is filled directly and may leave jobs for its join sides and subqueries.
  // Those jobs point into heap plans and not at the local plan, so returning it by value does not
  // disturb them.
  fill_select(s, plan, jobs);
  run_build_jobs(std::move(jobs));
  return plan;
}

LogicalPlan LogicalPlan::from_source(FromClause f) {
  LogicalPlan plan;
  std::vector<BuildJob> jobs;
  add_source(f, plan, jobs);
  run_build_jobs(std::move(jobs));
  return plan;
}

bool LogicalPlan::operator==(const LogicalPlan& o) const {
  std::vector<std::pair<const LogicalPlan*, const LogicalPlan*>> work{{this, &o}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    // Equal sizes are checked before the loop because it indexes both vectors with i. Temperatures
    // compare as floats, so a plan holding NaN is unequal even to its own copy.
    if (a->operators.size() != b->operators.size() || a->temperature != b->temperature ||
        a->enforce_role != b->enforce_role || a->search_profile != b->search_profile)
      return false;
    for (size_t i = 0; i < a->operators.size(); ++i) {
      const LogicalOperator& x = a->operators[i];
      const LogicalOperator& y = b->operators[i];
      // Equal kinds are what make the as<>() calls on y below non-null.
      if (x.kind() != y.kind()) return false;
      if (const auto* jx = x.as<JoinOp>()) {
        const auto* jy = y.as<JoinOp>();
        if (jx->left_field != jy->left_field || jx->right_field != jy->right_field ||
            !queue_pair(jx->left_plan, jy->left_plan, work) ||
            !queue_pair(jx->right_plan, jy->right_plan, work))
          return false;
      } else if (const auto* sx = x.as<SubqueryFilterOp>()) {
        const auto* sy = y.as<SubqueryFilterOp>();
        if (sx->field != sy->field || sx->op != sy->op ||
            !queue_pair(sx->subquery_plan, sy->subquery_plan, work))
          return false;
      } else if (!std::visit(
                     [&y](const auto& xv) {
                       using T = std::decay_t<decltype(xv)>;
                       // The visitor must compile for each alternative, and these two have no
                       // operator==. They were handled in the branches above, so this result is
                       // not reached at run time.
                       if constexpr (std::is_same_v<T, JoinOp> ||
                                     std::is_same_v<T, SubqueryFilterOp>) {
                         return false;
                       } else {
                         return xv == *y.as<T>();
                       }
                     },
                     x.node)) {
        return false;
      }
    }
  }
  return true;
}

std::string dump(const LogicalPlan& plan) {
  // A stack of pieces still to write, each a text or a plan; a plan expands
  // into its own pieces, so nesting never recurses.
  using Piece = std::variant<std::string, const LogicalPlan*>;
  std::vector<Piece> stack{&plan};
  std::string out;
  while (!stack.empty()) {
    Piece piece = std::move(stack.back());
    stack.pop_back();
    if (auto* text = std::get_if<std::string>(&piece)) {
      out += *text;
      continue;
    }
    const LogicalPlan* p = std::get<const LogicalPlan*>(piece);
    if (!p) {
      out += "<released>";
      continue;
    }
    // Collected in reading order first. A nested plan is stored as a pointer between its label and
    // the text that follows, and is expanded when it reaches the top of the stack.
    std::vector<Piece> pieces{std::string("[")};
    for (size_t i = 0; i < p->operators.size(); ++i) {
      const LogicalOperator& op = p->operators[i];
      std::string head = std::string(i ? ", " : "") + std::string(op.kind_name()) + "(";
      if (const auto* s = op.as<ScanOp>()) {
        pieces.push_back(head + "entity: " + plan_quoted(s->entity) + ")");
      } else if (const auto* t = op.as<TraverseOp>()) {
        pieces.push_back(head + "min_depth: " + std::to_string(t->min_depth) +
                         ", max_depth: " + std::to_string(t->max_depth) +
                         ", edge_label: " + plan_quoted(t->edge_label) + ")");
      } else if (const auto* f = op.as<FilterRelationalOp>()) {
        pieces.push_back(head + "field: " + plan_quoted(f->field) + ", op: " +
                         std::string(filter_op_name(f->op)) + ", value: " +
                         f->value.debug_string() + ")");
      } else if (const auto* v = op.as<VectorSearchOp>()) {
        pieces.push_back(head + "field: " + plan_quoted(v->field) + ", query_vec: " +
                         plan_quoted(v->query_vec) + ", min_score: " + std::to_string(v->min_score) +
                         ")");
      } else if (const auto* x = op.as<TextFilterOp>()) {
        pieces.push_back(head + "field: " + plan_quoted(x->field) + ", query: " + plan_quoted(x->query) +
                         ")");
      } else if (const auto* pr = op.as<ProjectOp>()) {
        std::string list;
        for (size_t k = 0; k < pr->fields.size(); ++k)
          list += (k ? ", " : "") + plan_quoted(pr->fields[k]);
        pieces.push_back(head + "fields: [" + list + "])");
      } else if (const auto* so = op.as<SortOp>()) {
        pieces.push_back(head + "field: " + plan_quoted(so->field) +
                         ", desc: " + (so->desc ? "true" : "false") + ")");
      } else if (const auto* l = op.as<LimitOp>()) {
        pieces.push_back(head + "top_k: " + std::to_string(l->top_k) + ")");
      } else if (const auto* d = op.as<DedupOp>()) {
        pieces.push_back(head + "field: " + plan_quoted(d->field) + ")");
      } else if (const auto* j = op.as<JoinOp>()) {
        pieces.push_back(head + "left_plan: ");
        pieces.push_back(j->left_plan.get());
        pieces.push_back(std::string(", right_plan: "));
        pieces.push_back(j->right_plan.get());
        pieces.push_back(", left_field: " + plan_quoted(j->left_field) +
                         ", right_field: " + plan_quoted(j->right_field) + ")");
      } else if (const auto* q = op.as<SubqueryFilterOp>()) {
        pieces.push_back(head + "field: " + plan_quoted(q->field) + ", op: " +
                         std::string(filter_op_name(q->op)) + ", subquery_plan: ");
        pieces.push_back(q->subquery_plan.get());
        pieces.push_back(std::string(")"));
      }
    }
    // std::to_string prints six decimals, so a temperature of 0.5 reads "0.500000". Nested plans
    // print their own tail inside the operator that owns them.
    std::string tail = "] temperature: " + std::to_string(p->temperature);
    if (p->enforce_role) tail += ", enforce_role: " + plan_quoted(*p->enforce_role);
    if (p->search_profile) tail += ", search_profile: " + p->search_profile->debug_string();
    pieces.push_back(std::move(tail));
    // Pushed in reverse because the stack gives back the last piece first. Pieces "[", scan, tail
    // are pushed as tail, scan, "[" and so come out in reading order, ahead of whatever the
    // enclosing plan still has waiting.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

}  // namespace zv::vov
