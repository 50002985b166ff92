/*
 * Implements four operators that wrap one child and change the order, fields or number of its
 * rows. Sort drains the child in open and then serves from its buffer; projection, limit and dedup
 * pull as next is called and keep at most a counter or a set of seen keys. Errors from the child
 * return at once. Dedup relies on its hash and its equality agreeing, since equal keys must hash
 * alike to be found.
 */
#include "src/vov/operators/shaping.h"

#include "platform/debug_quote.h"
#include "platform/random.h"
#include "platform/siphash.h"
#include "platform/stable_merge_sort.h"

namespace zv::vov {
namespace {

template <class T>
int order_of(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int compare_sort_keys(const FieldValue* a, const FieldValue* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  // This tie is what breaks transitivity: Int 2 ties String "a", which ties Int 1, yet 2 is above
  // 1.
  if (a->kind() != b->kind()) return 0;
  switch (a->kind()) {
    case FieldKind::kString: {
      const int c = a->if_string()->compare(*b->if_string());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case FieldKind::kInt: return order_of(*a->if_int(), *b->if_int());
    case FieldKind::kFloat: return order_of(*a->if_float(), *b->if_float());  // NaN: 0
    case FieldKind::kBool: return order_of(*a->if_bool(), *b->if_bool());
    default: return 0;
  }
}

// --- SortOperator ---

SortOperator::SortOperator(std::string field, PhysicalOperatorPtr child, bool desc)
    : field_(std::move(field)), child_(std::move(child)), desc_(desc) {}

ZolvaStatus SortOperator::open() {
  ZV_TRY(child_->open());
  // Rows left from an earlier open must go before new ones are appended; this also rewinds the
  // cursor.
  buffer_.clear();
  while (true) {
    ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> row, child_->next());
    if (!row) break;
    buffer_.rows.push_back(std::move(*row));
  }
  // Sort small (key, position) pairs, then move each row once.
  struct Keyed {
    // Borrowed from the row's get_field, null when the field is absent, so the rows stay untouched
    // until the sort is done.
    const FieldValue* key;
    size_t pos;
  };
  std::vector<Keyed> order;
  order.reserve(buffer_.rows.size());
  for (size_t i = 0; i < buffer_.rows.size(); ++i)
    order.push_back({buffer_.rows[i].get_field(field_), i});
  if (desc_) {
    // Descending flips the test instead of reversing an ascending result, so ties keep their input
    // order here too, and rows without the field come last.
    stable_merge_sort(order, [](const Keyed& x, const Keyed& y) {
      return compare_sort_keys(x.key, y.key) > 0;
    });
  } else {
    stable_merge_sort(order, [](const Keyed& x, const Keyed& y) {
      return compare_sort_keys(x.key, y.key) < 0;
    });
  }
  std::vector<EngineNode> sorted;
  sorted.reserve(order.size());
  // Each position occurs once in the order, so no row is moved from twice.
  for (const Keyed& k : order) sorted.push_back(std::move(buffer_.rows[k.pos]));
  buffer_.rows = std::move(sorted);
  return {};
}

RowResult SortOperator::next() {
  // Each buffered row is handed out once and never read again before close
  // or a new open empties the buffer, so it is moved out rather than copied.
  if (buffer_.cursor < buffer_.rows.size())
    return std::optional<EngineNode>(std::move(buffer_.rows[buffer_.cursor++]));
  return std::optional<EngineNode>();
}

ZolvaStatus SortOperator::close() {
  buffer_.clear();
  // The child was drained in open but stays open until this call.
  return child_->close();
}

std::string SortOperator::describe() const {
  return "Sort(field: " + debug_quote(field_) + ", desc: " + (desc_ ? "true" : "false") + ")";
}

// --- ProjectOperator ---

ProjectOperator::ProjectOperator(std::vector<std::string> fields, PhysicalOperatorPtr child)
    : fields_(std::move(fields)), child_(std::move(child)) {}

void project_fields(EngineNode& row, const std::vector<std::string>& fields) {
  zv::FieldMap kept;
  for (const std::string& name : fields) {
    auto it = row.fields.find(name);
    // Skips unknown names and also a name listed twice, because the first hit has already
    // extracted the entry from the row.
    if (it == row.fields.end()) continue;
    kept.insert(row.fields.extract(it));
  }
  row.fields = std::move(kept);
}

RowResult ProjectOperator::next() {
  ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> row, child_->next());
  if (!row) return row;
  project_fields(*row, fields_);
  return row;
}

std::string ProjectOperator::describe() const {
  std::string list;
  for (size_t i = 0; i < fields_.size(); ++i) list += (i ? ", " : "") + debug_quote(fields_[i]);
  return "Project(fields: [" + list + "])";
}

// --- LimitOperator ---

LimitOperator::LimitOperator(PhysicalOperatorPtr child, uint64_t top_k)
    : child_(std::move(child)), top_k_(top_k) {}

ZolvaStatus LimitOperator::open() {
  ZV_TRY(child_->open());
  count_ = 0;
  return {};
}

RowResult LimitOperator::next() {
  // Tested before the pull, so a top_k of 0 ends without calling the child's next.
  if (count_ >= top_k_) return std::optional<EngineNode>();
  ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> row, child_->next());
  // The end is not counted, so a further call below the limit asks the child again.
  if (row) ++count_;
  return row;
}

std::string LimitOperator::describe() const {
  return "Limit(top_k: " + std::to_string(top_k_) + ")";
}

// --- DedupOperator ---

size_t KeyedFieldHash::operator()(const std::optional<FieldValue>& v) const {
  SipHasher13 h(k0, k1);
  // An absent key hashes the word 0 alone; a present one hashes 1 followed by its value.
  const uint64_t present = v.has_value() ? 1 : 0;
  h.update(&present, sizeof(present));
  if (v) v->feed_hash([&h](const void* p, size_t n) { h.update(p, n); });
  return static_cast<size_t>(h.finish());
}

// The hash keys are drawn once here. Clearing the set keeps its hash function, so a reopened
// operator hashes as before.
DedupOperator::DedupOperator(std::string field, PhysicalOperatorPtr child)
    : field_(std::move(field)),
      child_(std::move(child)),
      seen_(0, KeyedFieldHash{os_random_u64(), os_random_u64()}, IeeeKeyEq{}) {}

ZolvaStatus DedupOperator::open() {
  ZV_TRY(child_->open());
  seen_.clear();
  return {};
}

RowResult DedupOperator::next() {
  while (true) {
    ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> row, child_->next());
    if (!row) return row;
    const FieldValue* v = row->get_field(field_);
    std::optional<FieldValue> key = v ? std::optional<FieldValue>(*v) : std::nullopt;
    // A key that does not equal itself could never be found again: it
    // passes without entering the set.
    if (key && !(*key == *key)) return row;
    // insert reports false for a key already held; the loop then drops the row and pulls another.
    if (seen_.insert(std::move(key)).second) return row;
  }
}

ZolvaStatus DedupOperator::close() {
  seen_.clear();
  return child_->close();
}

std::string DedupOperator::describe() const {
  return "Dedup(field: " + debug_quote(field_) + ")";
}

}  // namespace zv::vov
