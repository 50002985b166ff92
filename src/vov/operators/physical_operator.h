// The pull-model operator interface that runs a read plan: open, then next
// until the end or an error, then close. A row is an EngineNode owned by its
// receiver. Every operator owns its children; a tree is released without
// recursion (the deleter takes each operator's children out before deleting
// it), so long join chains never deepen the stack. Each operator describes
// itself in one line and lists its children, for comparing pipelines in
// tests and dumping them in diagnostics. An operator tree belongs to one
// thread; it holds no lock between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/engine_node.h"

namespace zv::vov {

class PhysicalOperator;

// Deletes a whole operator tree iteratively.
struct PhysicalOperatorDeleter {
  void operator()(PhysicalOperator* op) const;
};
using PhysicalOperatorPtr = std::unique_ptr<PhysicalOperator, PhysicalOperatorDeleter>;

// next's outcome: a row, the end (none), or an error.
using RowResult = ZolvaResult<std::optional<EngineNode>>;

class PhysicalOperator {
 public:
  virtual ~PhysicalOperator() = default;

  virtual ZolvaStatus open() = 0;
  virtual RowResult next() = 0;
  virtual ZolvaStatus close() = 0;

  // One line: the operator's name and parameters, e.g.
  // "Sort(field: \"age\", desc: true)".
  virtual std::string describe() const = 0;
  // The children in a fixed order (a join's left, then right; a subquery
  // filter's child, then its subquery).
  virtual std::vector<const PhysicalOperator*> children() const { return {}; }

 protected:
  friend struct PhysicalOperatorDeleter;
  // Moves every owned child out (as raw pointers the caller then deletes),
  // leaving this operator without children.
  virtual void detach_children(std::vector<PhysicalOperator*>& /*out*/) {}
};

// Builds an operator; the pointer owns the tree below it.
template <class T, class... Args>
PhysicalOperatorPtr make_operator(Args&&... args) {
  return PhysicalOperatorPtr(new T(std::forward<Args>(args)...));
}

// The tree as lines of describe(), each child indented two blanks below its
// parent; walked with an explicit stack.
std::string dump_pipeline(const PhysicalOperator& root);

// A row buffer with its cursor, shared by the buffered operators (sources
// and sort).
struct RowBuffer {
  std::vector<EngineNode> rows;
  size_t cursor = 0;

  void clear() {
    rows.clear();
    cursor = 0;
  }
  // The next row without a copy, or null at the end; advances the cursor.
  const EngineNode* advance() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }
  // The same for a buffer that never revisits a row: the row may be moved out.
  EngineNode* advance_to_take() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }
};

// Moves a child pointer into `out` as a raw pointer (for detach_children).
inline void detach_into(PhysicalOperatorPtr& child, std::vector<PhysicalOperator*>& out) {
  if (child) out.push_back(child.release());
}

}  // namespace zv::vov
