#include "src/vov/statement.h"

namespace zv::vov {
namespace {

// Both absent, or both present and equal.
template <class T>
bool same_owned(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

bool JoinFrom::operator==(const JoinFrom& o) const {
  return same_owned(left, o.left) && same_owned(right, o.right) && left_field == o.left_field &&
         right_field == o.right_field;
}

FromClause& FromClause::operator=(FromClause&& o) {
  // The old value goes through a temporary, whose destructor unwinds it.
  FromClause old(std::move(*this));
  node = std::move(o.node);
  return *this;
}

FromClause::~FromClause() {
  // Detach the left-deep chain and release it one join at a time: each node
  // is destroyed with its left already taken, so no destructor recurses.
  auto take_left = [](FromClause& f) {
    JoinFrom* j = std::get_if<JoinFrom>(&f.node);
    return j ? std::move(j->left) : std::unique_ptr<FromClause>();
  };
  std::unique_ptr<FromClause> next = take_left(*this);
  while (next) {
    std::unique_ptr<FromClause> after = take_left(*next);
    next = std::move(after);
  }
}

bool FromClause::operator==(const FromClause& o) const {
  // Walk both left chains side by side instead of recursing.
  const FromClause* a = this;
  const FromClause* b = &o;
  while (true) {
    const JoinFrom* ja = a->if_join();
    const JoinFrom* jb = b->if_join();
    if (!ja || !jb) {
      if (ja || jb) return false;
      return *a->if_single() == *b->if_single();
    }
    if (ja->left_field != jb->left_field || ja->right_field != jb->right_field ||
        !same_owned(ja->right, jb->right))
      return false;
    if (!ja->left || !jb->left) return !ja->left && !jb->left;
    a = ja->left.get();
    b = jb->left.get();
  }
}

bool SelectStatement::operator==(const SelectStatement& o) const {
  return projections == o.projections && from == o.from && where_clause == o.where_clause &&
         subquery_conditions == o.subquery_conditions && temperature == o.temperature &&
         as_of_ms == o.as_of_ms;
}

bool SubqueryCondition::operator==(const SubqueryCondition& o) const {
  return field == o.field && op == o.op && same_owned(subquery, o.subquery);
}

}  // namespace zv::vov
