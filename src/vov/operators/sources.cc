/*
 * Produces rows from the storage engine by scan or id list, from several children merged by rank,
 * or by pairing two children on equal fields. Scan and fetch load their candidates in open and
 * check each for a tombstone when next reaches it. The fused source drains and closes its children
 * in open; the join does so with its right side only and streams its left. Storage and child
 * errors end the call and are handed up.
 */
#include "src/vov/operators/sources.h"

#include <algorithm>
#include <unordered_map>

#include "platform/debug_quote.h"
#include "platform/stable_merge_sort.h"
#include "src/index/node_table.h"
#include "src/record/memory_record.h"
#include "src/record/node_key.h"
#include "src/vov/operators/row_rules.h"

namespace zv::vov {
namespace {

// The tombstone check: whether partition 3 holds an entry under the id's
// 16-byte key (the node is deleted even while its record is still stored);
// the read's error as it is.
ZolvaResult<bool> is_tombstoned(StorageEngine& engine, NodeId id) {
  char key[kNodeKeyLen];
  write_node_key(id, key);
  auto entry = engine.backend->get(Partition::kTombstones, std::string_view(key, kNodeKeyLen));
  if (!entry.ok()) return make_unexpected(std::move(entry).error());
  return entry->has_value();
}

}  // namespace

// --- ScanOperator ---

ScanOperator::ScanOperator(std::shared_ptr<StorageEngine> engine, std::string entity)
    : entity_(std::move(entity)),
      engine_(std::move(engine)),
      has_hash_(entity_.find('#') != std::string::npos) {}

ZolvaStatus ScanOperator::open() {
  buffer_.clear();
  const size_t hash = entity_.find('#');
  // The direct lookup needs exactly one "#" with a readable id after it. A second "#", or text
  // that does not parse, falls through to the key scan.
  if (hash != std::string::npos && entity_.find('#', hash + 1) == std::string::npos) {
    if (std::optional<NodeId> id = parse_node_id_text(std::string_view(entity_).substr(hash + 1))) {
      ZV_ASSIGN_OR_RETURN(buffer_.rows, engine_->get_many(std::span<const NodeId>(&*id, 1)));
      return {};
    }
  }
  // Only the keys of partition 0 are needed: the nodes come from get_many.
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> keys,
                      engine_->scan_prefix_keys(Partition::kDefault, ""));
  std::vector<NodeId> ids;
  ids.reserve(keys.size());
  for (const std::string& k : keys)
    if (std::optional<NodeId> id = node_id_from_key(k)) ids.push_back(*id);
  // Frees the key strings before the rows are loaded, so that both are not held at once.
  keys = {};
  ZV_ASSIGN_OR_RETURN(buffer_.rows, engine_->get_many(ids));
  return {};
}

bool ScanOperator::entity_matches(const EngineNode& row) const {
  if (has_hash_ || entity_ == "*") return true;
  // The type is compared as it stands, the namespace only after sanitising: namespace "my-app"
  // matches entity "my_app". A value that is not a string matches neither way.
  if (const FieldValue* type = row.get_field("type"))
    if (const std::string* s = type->if_string(); s && *s == entity_) return true;
  if (const FieldValue* ns = row.get_field(kZolvaNamespace))
    if (const std::string* s = ns->if_string(); s && sanitized_namespace(*s) == entity_)
      return true;
  return false;
}

// Rows are moved out: the cursor never comes back, and a reopen reloads.
RowResult ScanOperator::next() {
  while (EngineNode* row = buffer_.advance_to_take()) {
    // The cursor is already past this row, so a call made after a read error goes on with the
    // following one.
    ZV_ASSIGN_OR_RETURN(const bool deleted, is_tombstoned(*engine_, row->id));
    if (deleted || !entity_matches(*row)) continue;
    return std::optional<EngineNode>(std::move(*row));
  }
  return std::optional<EngineNode>();
}

ZolvaStatus ScanOperator::close() {
  buffer_.clear();
  // clear alone keeps the vector's capacity; this asks for the memory back as well.
  buffer_.rows.shrink_to_fit();
  return {};
}

std::string ScanOperator::describe() const { return "Scan(entity: " + debug_quote(entity_) + ")"; }

// --- NodeFetchOperator ---

NodeFetchOperator::NodeFetchOperator(std::shared_ptr<StorageEngine> engine,
                                     std::vector<NodeId> ids, std::string query_vec,
                                     float min_score)
    : ids_(std::move(ids)),
      query_vec_(std::move(query_vec)),
      min_score_(min_score),
      engine_(std::move(engine)) {}

ZolvaStatus NodeFetchOperator::open() {
  buffer_.clear();
  ZV_ASSIGN_OR_RETURN(buffer_.rows, engine_->get_many(ids_));
  return {};
}

RowResult NodeFetchOperator::next() {
  while (const EngineNode* row = buffer_.advance()) {
    ZV_ASSIGN_OR_RETURN(const bool deleted, is_tombstoned(*engine_, row->id));
    // The row stays in the buffer and the caller receives a copy, unlike in the scan.
    if (!deleted) return std::optional<EngineNode>(*row);
  }
  return std::optional<EngineNode>();
}

ZolvaStatus NodeFetchOperator::close() {
  ids_.clear();
  buffer_.clear();
  return {};
}

std::string NodeFetchOperator::describe() const {
  std::string ids;
  for (size_t i = 0; i < ids_.size(); ++i) ids += (i ? ", " : "") + node_id_to_string(ids_[i]);
  return "NodeFetch(ids: [" + ids + "], query_vec: " + debug_quote(query_vec_) +
         ", min_score: " + std::to_string(min_score_) + ")";
}

// --- FusedSourceOperator ---

FusedSourceOperator::FusedSourceOperator(std::vector<PhysicalOperatorPtr> children, float k)
    : children_(std::move(children)), k_(k) {}

ZolvaStatus FusedSourceOperator::open() {
  buffer_.clear();
  // Both maps are keyed by id: a row found by several children adds up its scores but is kept
  // once.
  std::unordered_map<NodeId, float, NodeIdHash> scores;
  std::unordered_map<NodeId, EngineNode, NodeIdHash> rows;
  for (PhysicalOperatorPtr& child : children_) {
    ZV_TRY(child->open());
    for (uint64_t rank = 0;; ++rank) {
      ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> row, child->next());
      if (!row) break;
      // A new id starts from 0, and rank restarts at 0 for each child. A row first in one child
      // and third in another scores rank_score(0, k_) + rank_score(2, k_).
      scores[row->id] += rank_score(rank, k_);
      rows.try_emplace(row->id, std::move(*row));  // the first copy wins
    }
    // Closed as soon as it is drained, which is why this operator's own close touches only the
    // buffer.
    ZV_TRY(child->close());
  }
  struct Scored {
    NodeId id;
    float score;
  };
  // The hash map yields ids in no useful order, so they are listed here and sorted by falling
  // score, then rising id, to make ties repeatable.
  std::vector<Scored> order;
  order.reserve(scores.size());
  for (const auto& [id, score] : scores) order.push_back({id, score});
  // Equal or incomparable scores (NaN) fall back to the id; the merge sort
  // stays well defined for that order.
  stable_merge_sort(order, [](const Scored& a, const Scored& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.id < b.id;
  });
  buffer_.rows.reserve(order.size());
  for (const Scored& s : order) buffer_.rows.push_back(std::move(rows.at(s.id)));
  return {};
}

RowResult FusedSourceOperator::next() {
  if (const EngineNode* row = buffer_.advance()) return std::optional<EngineNode>(*row);
  return std::optional<EngineNode>();
}

ZolvaStatus FusedSourceOperator::close() {
  buffer_.clear();
  return {};
}

std::string FusedSourceOperator::describe() const {
  return "FusedSource(k: " + std::to_string(k_) + ", children: " +
         std::to_string(children_.size()) + ")";
}

std::vector<const PhysicalOperator*> FusedSourceOperator::children() const {
  std::vector<const PhysicalOperator*> out;
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

void FusedSourceOperator::detach_children(std::vector<PhysicalOperator*>& out) {
  for (auto& c : children_) detach_into(c, out);
  // detach_into leaves null pointers behind; dropping them keeps children() from listing nulls.
  children_.clear();
}

// --- JoinOperator ---

JoinOperator::JoinOperator(PhysicalOperatorPtr left, PhysicalOperatorPtr right,
                           std::string left_field, std::string right_field)
    : left_(std::move(left)),
      right_(std::move(right)),
      left_field_(std::move(left_field)),
      right_field_(std::move(right_field)) {}

// A chain of joins nests its left sides as deep as it is long, and open and
// next recurse through them: the work with whole rows stays in helpers out of
// the recursive frames.
ZolvaStatus JoinOperator::open() {
  ZV_TRY(left_->open());
  return load_right();
}

// Holds the whole right side in memory, because each left row that has the join field is compared
// with it, and closes it once read. The left side stays open.
ZolvaStatus JoinOperator::load_right() {
  ZV_TRY(right_->open());
  right_rows_.clear();
  while (true) {
    ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> row, right_->next());
    if (!row) break;
    right_rows_.push_back(std::move(*row));
  }
  ZV_TRY(right_->close());
  right_index_ = 0;
  // With no current left row, the first next call begins by pulling one instead of pairing a row
  // kept from an earlier open.
  current_left_.reset();
  return {};
}

// Resumes at right_index_, one past the last match, so several matches for one left row come out
// over several calls. Left key 2 against right keys 2, 3, 2 returns entries 0 and 2, then null.
// The pointer leads into right_rows_ and is valid until that is cleared.
const EngineNode* JoinOperator::next_match() {
  if (!current_left_) return nullptr;
  const FieldValue* lv = current_left_->get_field(field_key(left_field_));
  const std::string_view right_key = field_key(right_field_);
  // A left row without the field skips the loop and so joins nothing, not even a right row that
  // also lacks it.
  while (lv && right_index_ < right_rows_.size()) {
    const EngineNode& right = right_rows_[right_index_++];
    const FieldValue* rv = right.get_field(right_key);
    if (rv && join_equal(*lv, *rv)) return &right;
  }
  return nullptr;
}

RowResult JoinOperator::paired_row(const EngineNode& right) const {
  // Takes the left id and fields, then adds right fields whose names are still free. Left {n: 2,
  // a: 1} with right {n: 2, a: 9, b: 3} gives n = 2, a = 1, b = 3.
  EngineNode out = EngineNode::create(current_left_->id);
  out.fields = current_left_->fields;
  for (const auto& [name, value] : right.fields) out.fields.try_emplace(name, value);
  return std::optional<EngineNode>(std::move(out));
}

RowResult JoinOperator::next() {
  while (true) {
    if (const EngineNode* right = next_match()) return paired_row(*right);
    // Dropped before the pull, so an end or an error leaves no finished left row behind, and a
    // further call pulls again.
    current_left_.reset();
    RowResult left = left_->next();
    if (!left.ok()) return left;
    if (!*left) return left;
    current_left_ = std::move(*left);
    right_index_ = 0;
  }
}

ZolvaStatus JoinOperator::close() {
  // Only the left side is still open here; load_right has closed the right one.
  ZV_TRY(left_->close());
  right_rows_.clear();
  current_left_.reset();
  return {};
}

std::string JoinOperator::describe() const {
  return "Join(left_field: " + debug_quote(left_field_) +
         ", right_field: " + debug_quote(right_field_) + ")";
}

std::vector<const PhysicalOperator*> JoinOperator::children() const {
  return {left_.get(), right_.get()};
}

void JoinOperator::detach_children(std::vector<PhysicalOperator*>& out) {
  // Right is pushed last and the deleter pops from the back, so with single operators on the right
  // a left-nested chain keeps at most two entries pending.
  detach_into(left_, out);
  detach_into(right_, out);
}

}  // namespace zv::vov
