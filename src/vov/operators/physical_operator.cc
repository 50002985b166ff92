/*
 * Releases an operator tree and prints one, both with an explicit stack in place of recursion, so
 * depth costs heap memory rather than call stack.
 */
#include "src/vov/operators/physical_operator.h"

#include <utility>

namespace zv::vov {

void PhysicalOperatorDeleter::operator()(PhysicalOperator* op) const {
  std::vector<PhysicalOperator*> pending;
  if (op) pending.push_back(op);
  while (!pending.empty()) {
    PhysicalOperator* next = pending.back();
    pending.pop_back();
    next->detach_children(pending);
    delete next;
  }
}

std::string dump_pipeline(const PhysicalOperator& root) {
  std::vector<std::pair<const PhysicalOperator*, size_t>> stack{{&root, 0}};
  std::string out;
  while (!stack.empty()) {
    auto [op, depth] = stack.back();
    stack.pop_back();
    out.append(depth * 2, ' ');
    out += op->describe();
    out += '\n';
    std::vector<const PhysicalOperator*> kids = op->children();
    // Pushed in reverse so that the first child is popped next: for left and right, left and its
    // whole subtree print before right.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      if (*it) stack.emplace_back(*it, depth + 1);
  }
  return out;
}

}  // namespace zv::vov
