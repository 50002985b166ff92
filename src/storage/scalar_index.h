// ScalarIndex: an in-memory index from a field name and a whole field value
// to the ids of the nodes that carry it, in the order added (an id may repeat).
// Rebuilt from the stored nodes at open; every node write keeps it in step;
// the expiry purge reads it, and an unfiltered count asks it, per node, for
// the verdict its fields give (kept packed beside them), or counts those
// verdicts over every node it holds. The Int values of
// the records' expiry field are also kept in order, so the ids of the expiries reached by a time cost what
// is due, not a walk over every live record's expiry. Thread-safe: the map is split into shards by the
// hash of the field name, each behind its own reader-writer lock, and no
// operation holds two shard locks. A node's entries point at the values
// the lists are kept under (each distinct value held once, with its field's
// name), and a list of one id holds it inline: a node costs its slot, one
// pointer per field and the values only it carries.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <set>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/phase_fair_lock.h"
#include "src/foundation/node_id.h"
#include "src/index/node_table.h"
#include "src/record/field_refill.h"
#include "src/record/field_value.h"
#include "src/record/memory_record.h"
#include "src/storage/held_life_table.h"
#include "src/storage/held_value.h"
#include "src/storage/posting_list.h"
#include "src/storage/stored_record.h"
#include "src/storage/value_map.h"

namespace zv {

class ScalarIndex {
 public:
  static constexpr size_t kShards = 16;
  // The field whose Int values with a non-empty list are kept in order.
  static constexpr std::string_view kOrderedField = kZolvaExpiresAt;

  // One node's change: its old fields leave the index, then its new ones
  // enter. Either map may be null.
  struct NodeChange {
    NodeId id = 0;
    const FieldMap* removed = nullptr;
    const FieldMap* added = nullptr;
    // When set, the map `added` points at, given up by the caller: a value
    // new to its field is moved into the index rather than copied, which
    // leaves it unspecified in the map.
    FieldMap* given = nullptr;
    // Without `added`: the new fields as a list in a map's order, given up
    // as `given` is (a fill that builds no map per node).
    std::span<NamedField> given_fields = {};
    // The fields the change adds.
    size_t added_count() const { return added != nullptr ? added->size() : given_fields.size(); }
  };

  ScalarIndex() = default;

  void insert(std::string_view field, const FieldValue& value, NodeId id);
  // Removes every occurrence of the id; emptied lists and fields stay.
  void remove(std::string_view field, const FieldValue& value, NodeId id);
  // The buffers an apply() call works in (defined below).
  class ApplyScratch;

  // The same as remove() of every removed field and insert() of every added
  // one, change by change in list order, but each shard is locked once for
  // the whole list: the write paths' entry point. With `scratch`, the call
  // works in the buffers the caller's last call left there.
  void apply(std::span<const NodeChange> changes, ApplyScratch* scratch = nullptr);
  // Removes the id from every list that holds it, through the per-node map
  // of its entries (no walk over the index); emptied lists are dropped.
  void remove_node(NodeId id);

  // The ids under (field, value), or none known: empty.
  std::vector<NodeId> lookup(std::string_view field, const FieldValue& value) const;
  // A copy of one field's value lists; none when the field was never seen.
  std::optional<std::vector<std::pair<FieldValue, std::vector<NodeId>>>> field_values(
      std::string_view field) const;
  // The ids listed under the field's Int values at most `limit`, each
  // list's ids in their order. For kOrderedField the values come in
  // ascending order and only those due are visited; for any other field in
  // the order field_values() gives them, after a walk over its values.
  std::vector<NodeId> ids_of_ints_at_most(std::string_view field, int64_t limit) const;
  bool has_field(std::string_view field) const;
  // How many kOrderedField values are kept in order: those whose lists are
  // not empty.
  size_t ordered_value_count() const;

  // The (field, value) entries of one node, as its last write gave them:
  // pointers to the index's own values, each with its field's name.
  using Entries = HeldFields;
  // Calls `visit(i, entries)` for each ids[i]: with the node's entries when
  // they are those of one version of the node, with null when the node has
  // none or they may mix versions (a write that added fields to a node
  // without removing the ones it replaced). Each node shard is locked once.
  void visit_node_entries(std::span<const NodeId> ids,
                          const std::function<void(size_t, const Entries*)>& visit) const;
  // Sets verdicts[i] for each ids[i] from the node's held fields, as
  // held_record_life decides them: 1 when they make a record of `ns`
  // unexpired at `now_ms`, 0 when they make none, -1 when they cannot tell
  // (no entries, or entries that may mix versions). What the fields decide
  // is kept per node until its entries change, so a repeated call costs a
  // slot lookup per id. Each node shard is locked once.
  void held_live_verdicts(std::span<const NodeId> ids, std::string_view ns, uint64_t now_ms,
                          std::span<int8_t> verdicts) const;
  // The nodes of the whole index whose held fields make a record of `ns`
  // unexpired at `now_ms` (those held_live_verdicts would give 1), counted
  // without a list of ids, and the ids it cannot decide (entries that may
  // mix versions). `foreign` is set, and the count left unfinished, at the
  // first such record held at an id other than the one its namespace and
  // key derive. Each node shard is locked once.
  struct HeldCount {
    uint64_t live = 0;
    std::vector<NodeId> undecided;
    bool foreign = false;
  };
  HeldCount count_held_records(std::string_view ns, uint64_t now_ms) const;
  // A write that failed after changing the index leaves it holding fields
  // the stored nodes may not have: from then on the entries no longer stand
  // for the stored nodes (until a fill from them replaces the index).
  void mark_out_of_step() { in_step_.store(false, std::memory_order_release); }
  bool in_step() const { return in_step_.load(std::memory_order_acquire); }
  // Sizes a fresh index, before a fill by one thread, for about `nodes`
  // nodes: the node tables at once, and each field whose values look
  // nearly all distinct once it holds a few thousand, so the fill does not
  // grow them step by step. Only a guess: the index grows past it as usual.
  void expect_nodes(size_t nodes);

  // Takes over the contents of `fresh` with its per-node entries, shard by
  // shard (each under its lock).
  void replace_with(ScalarIndex&& fresh);

 private:
  // Field names are looked up as views: no string is built for a field
  // already present.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // The names are the index's copies that values and entries view: a field
  // stays once seen, so its name lives as long as the map.
  using FieldMapByName = std::unordered_map<std::string, ValueMap, NameHash, std::equal_to<>>;
  struct Shard {
    mutable std::shared_mutex mu;  // guards `fields` and `ordered`
    FieldMapByName fields;
    // In the shard of kOrderedField only: its Int values whose lists are
    // not empty, ascending.
    std::set<int64_t> ordered;
  };
  // A field name met by one apply() call, with its shard and, once an add
  // of the call reached the shard, the field's entry there.
  struct CallName {
    std::string_view text;
    uint8_t shard;
    FieldMapByName::value_type* field;
  };
  // One edit of a list: an id added under, or removed from, (field, value).
  // Ordered for its size: a fill sorts thousands a call.
  struct Edit {
    NodeId id;
    const FieldValue* value;
    FieldValue* given;  // the same value when the caller gave it up, else null
    uint32_t name;      // the field's, among the call's names
    uint32_t at;        // the edit's place in the changes' order
    uint32_t hash;      // the value's, in its field's map
    bool add;
    uint8_t shard;
  };
  static_assert(sizeof(Edit) == 48);

 public:
  // Kept by a caller that applies many changes in a row (a fill of
  // thousands of nodes, a call per chunk), so that each call reuses the
  // memory the last one touched rather than fresh pages, which the system
  // clears on first touch. Holds nothing between calls that a call reads;
  // one call at a time.
  class ApplyScratch {
   private:
    friend class ScalarIndex;
    std::vector<Edit> walked;
    std::unique_ptr<Edit[]> sorted;  // room for `sorted_room` edits
    size_t sorted_room = 0;
    std::vector<CallName> names;
    std::unordered_map<std::string_view, uint32_t, NameHash, std::equal_to<>> numbers;
    std::vector<uint32_t> before, now;
    std::vector<const HeldValue*> held;
    std::vector<uint32_t> first;
    std::array<std::vector<uint32_t>, kShards> by_node;
    std::vector<const HeldValue*> released, removed;
  };

 private:
  static size_t shard_index(std::string_view field) { return NameHash{}(field) % kShards; }
  Shard& shard_of(std::string_view field) { return shards_[shard_index(field)]; }
  const Shard& shard_of(std::string_view field) const { return shards_[shard_index(field)]; }
  // The list edits, with the shard's lock held. add_to lists the id and
  // gives the value's element, held for one more entry; remove_from gives
  // the (field, value)'s element, hidden or not, or null. `hash` is the
  // value's ValueMap::hash.
  static HeldValue* add_to(Shard& s, FieldMapByName::value_type& field, const FieldValue& value,
                           uint32_t hash, NodeId id);
  // add_to of a value the caller gave up: moved in when new to the field.
  static HeldValue* add_given(Shard& s, FieldMapByName::value_type& field, FieldValue&& value,
                              uint32_t hash, NodeId id);
  // What both adds do once the value's element is found or made.
  static HeldValue* list_in(Shard& s, HeldValue& held, NodeId id);
  static HeldValue* remove_from(Shard& s, std::string_view field, const FieldValue& value,
                                uint32_t hash, NodeId id);
  // Reserves the field's values for the nodes expected, when the values
  // so far (`calling` nodes in the call under way) show it will need them.
  void size_for_expected(ValueMap& values, size_t calling) const;
  // Calls visit(shard, element) for the element of each entry, with its
  // field's shard locked: each shard once, its entries in their order.
  template <class Visit>
  void in_field_shards(std::span<const HeldValue* const> entries, Visit&& visit);
  // The field's entry in the shard, made when the field is new.
  static FieldMapByName::value_type& field_of(Shard& s, std::string_view field);
  // Lets go of entries taken out of nodes: each element is held by one
  // entry less, and a hidden one held by none is freed. Locks each shard
  // once.
  void release(std::span<const HeldValue* const> released);
  // The Int value of kOrderedField that `value` is, or null.
  static const int64_t* ordered_int(std::string_view field, const FieldValue& value) {
    const int64_t* v = value.if_int();
    return v != nullptr && field == kOrderedField ? v : nullptr;
  }
  std::array<Shard, kShards> shards_;
  // Node id -> its entries and what they decide.
  struct NodeShard {
    mutable std::mutex mu;  // guards `nodes`
    mutable HeldLifeTable nodes;
  };
  static size_t node_shard_index(NodeId id) { return NodeIdHash{}(id) % kShards; }
  NodeShard& node_shard_of(NodeId id) { return node_shards_[node_shard_index(id)]; }
  // Calls visit(n, rest) once per id with the id's node shard n locked:
  // rest[0] is the position in `ids` of the id visited, and the rest of
  // `rest` the positions of the shard's ids after it, so a visit can read
  // ahead.
  template <typename Visit>
  void in_node_shards(std::span<const NodeId> ids, Visit&& visit) const;
  // The same, after a first round over the shards, each locked in turn,
  // that calls ask(n, id) for every id of n: what the visits read can be
  // asked for all at once instead of shard by shard.
  template <typename Ask, typename Visit>
  void in_node_shards(std::span<const NodeId> ids, Ask&& ask, Visit&& visit) const;
  // The number of a namespace in the lives' slots, given on first sight.
  uint32_t ns_number(const std::string& ns) const;
  // Sets the slot to what its entries decide.
  void work_out(HeldLifeTable::Slot& slot) const;
  // One node's entry edits, with its node shard's lock held: the entries
  // of `removed` leave (to `released`), those of `added` come in.
  // `removing`: the change names fields it removes (whether or not any is
  // held), which sets the node's verdict back to changed.
  void edit_entries(NodeShard& n, NodeId id, bool removing, std::span<const HeldValue* const> removed,
                    std::span<const HeldValue* const> added,
                    std::vector<const HeldValue*>& released) const;
  std::array<NodeShard, kShards> node_shards_;
  // The namespaces' numbers in the lives' slots: every namespace a node
  // held or a count asked for, never released.
  mutable std::mutex ns_mu_;  // guards `ns_numbers_`; taken last
  mutable std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> ns_numbers_;
  std::atomic<bool> in_step_{true};
  // Set by expect_nodes; `filled_` counts the nodes added since, call by
  // call.
  size_t expected_nodes_ = 0;
  std::atomic<size_t> filled_{0};
  // Held shared by every edit from its first lock to its last, and alone by
  // replace_with: an edit's entries then point into the maps its lists
  // were edited in. Taken first.
  PhaseFairRwLock edits_mu_;
};

// Armed by a write once it has changed the scalar index: unless the write
// reaches its end and dismisses it, the index is marked out of step. Not
// shared between threads.
class ScalarStepGuard {
 public:
  explicit ScalarStepGuard(ScalarIndex* index) : index_(index) {}
  ScalarStepGuard(const ScalarStepGuard&) = delete;
  ScalarStepGuard& operator=(const ScalarStepGuard&) = delete;
  ~ScalarStepGuard() {
    if (index_ != nullptr) index_->mark_out_of_step();
  }
  void dismiss() { index_ = nullptr; }

 private:
  ScalarIndex* index_;
};

}  // namespace zv
