#include "src/storage/scalar_index.h"

#include <algorithm>
#include <mutex>

#include "src/record/node_key.h"

namespace zv {

ScalarIndex::ValueMap& ScalarIndex::values_of(Shard& s, std::string_view field) {
  auto it = s.fields.find(field);
  if (it == s.fields.end()) it = s.fields.emplace(std::string(field), ValueMap{}).first;
  return it->second;
}

void ScalarIndex::add_to(Shard& s, std::string_view field, const FieldValue& value,
                         NodeId id) const {
  add_to(s, values_of(s, field), field, value, id);
}

void ScalarIndex::add_to(Shard& s, ValueMap& values, std::string_view field,
                         const FieldValue& value, NodeId id) const {
  PostingList& list = values[value];
  if (list.empty()) {
    if (const int64_t* v = ordered_int(field, value)) s.ordered.insert(*v);
  }
  list.add(id);
}

bool ScalarIndex::remove_from(Shard& s, std::string_view field, const FieldValue& value,
                              NodeId id) {
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return false;
  auto v = it->second.find(value);
  if (v == it->second.end()) return false;
  v->second.remove(id);
  if (v->second.empty()) {
    if (const int64_t* at = ordered_int(field, value)) s.ordered.erase(*at);
  }
  return true;
}

void ScalarIndex::erase_entry(NodeShard& n, std::string_view field, const FieldValue& value,
                              NodeId id) {
  auto e = n.entries.find(id);
  if (e == n.entries.end()) return;
  FieldValueKeyEq eq;
  std::erase_if(e->second, [&](const auto& fv) { return fv.first == field && eq(fv.second, value); });
  if (e->second.empty()) {
    n.entries.erase(e);
    n.mixed.erase(id);
    n.lives.erase(id);
  } else {
    n.lives.mark_changed(id);
  }
}

std::string_view ScalarIndex::held_name(std::string_view field) {
  std::scoped_lock lock(names_mu_);
  auto it = names_->find(field);
  if (it == names_->end()) it = names_->emplace(field).first;
  return *it;
}

std::string_view ScalarIndex::held_name_at(std::vector<std::string_view>& names, size_t at,
                                           std::string_view field) {
  if (at < names.size() && names[at] == field) return names[at];
  const std::string_view held = held_name(field);
  if (at >= names.size()) names.resize(at + 1);
  names[at] = held;
  return held;
}

void ScalarIndex::apply_entries(NodeShard& n, const NodeChange& c,
                                std::vector<std::string_view>& names) {
  if (c.removed)
    for (const auto& [field, value] : *c.removed) erase_entry(n, field, value, c.id);
  if (!c.added || c.added->empty()) return;
  Entries& entries = n.entries[c.id];
  // Entries left after the removals belong to a version this change did
  // not name as replaced.
  if (!entries.empty()) n.mixed.insert(c.id);
  entries.reserve(entries.size() + c.added->size());
  size_t at = 0;
  for (const auto& [field, value] : *c.added) entries.emplace_back(held_name_at(names, at++, field), value);
  // Worked out now, while the fields are at hand: the open's fill leaves
  // every node's verdict ready for the first count.
  HeldLifeTable::Slot& slot = n.lives.slot_of(c.id);
  if (n.mixed.contains(c.id))
    slot.state = HeldLifeTable::kChanged;
  else
    work_out(slot, entries);
}

void ScalarIndex::insert(std::string_view field, const FieldValue& value, NodeId id) {
  {
    Shard& s = shard_of(field);
    std::scoped_lock lock(s.mu);
    add_to(s, field, value, id);
  }
  const std::string_view name = held_name(field);
  NodeShard& n = node_shard_of(id);
  std::scoped_lock nl(n.mu);
  Entries& entries = n.entries[id];
  n.lives.mark_changed(id);
  if (std::any_of(entries.begin(), entries.end(), [&](const auto& fv) { return fv.first == field; }))
    n.mixed.insert(id);
  entries.emplace_back(name, value);
}

void ScalarIndex::remove(std::string_view field, const FieldValue& value, NodeId id) {
  {
    Shard& s = shard_of(field);
    std::scoped_lock lock(s.mu);
    if (!remove_from(s, field, value, id)) return;
  }
  NodeShard& n = node_shard_of(id);
  std::scoped_lock nl(n.mu);
  erase_entry(n, field, value, id);
}

void ScalarIndex::apply(std::span<const NodeChange> changes) {
  // The list edits sorted by shard, keeping their order within each shard
  // (a counting sort): edits of one (field, value) list share a shard, so
  // each list sees them in the order the changes give. The changes are
  // walked once, each field name hashed once.
  struct Edit {
    const std::string* field;
    const FieldValue* value;
    NodeId id;
    bool add;
    uint8_t shard;
  };
  static_assert(kShards <= 256);
  std::array<uint32_t, kShards + 1> start{};
  std::vector<Edit> walked;
  auto take = [&](const FieldMap& fields, NodeId id, bool add) {
    for (const auto& [field, value] : fields) {
      const auto shard = static_cast<uint8_t>(shard_index(field));
      walked.push_back(Edit{&field, &value, id, add, shard});
      ++start[shard + 1];
    }
  };
  for (const NodeChange& c : changes) {
    if (c.removed) take(*c.removed, c.id, false);
    if (c.added) take(*c.added, c.id, true);
  }
  for (size_t i = 0; i < kShards; ++i) start[i + 1] += start[i];
  std::vector<Edit> edits(walked.size());
  std::array<uint32_t, kShards> fill{};
  std::copy_n(start.begin(), kShards, fill.begin());
  for (const Edit& e : walked) edits[fill[e.shard]++] = e;

  for (size_t i = 0; i < kShards; ++i) {
    if (start[i] == start[i + 1]) continue;
    Shard& s = shards_[i];
    std::scoped_lock lock(s.mu);
    // A shard holds few field names, which its edits take turns at: each is
    // looked up in the shard's map once per call (the value maps stay where
    // they are while the map grows).
    constexpr size_t kNamesKept = 4;
    std::array<std::pair<std::string_view, ValueMap*>, kNamesKept> kept;
    size_t kept_count = 0, next_out = 0;
    auto values_for = [&](std::string_view field) -> ValueMap& {
      for (size_t j = 0; j < kept_count; ++j)
        if (kept[j].first == field) return *kept[j].second;
      ValueMap& values = values_of(s, field);
      const size_t at = kept_count < kNamesKept ? kept_count++ : next_out++ % kNamesKept;
      kept[at] = {field, &values};
      return values;
    };
    for (uint32_t k = start[i]; k < start[i + 1]; ++k) {
      const Edit& e = edits[k];
      if (e.add)
        add_to(s, values_for(*e.field), *e.field, *e.value, e.id);
      else
        remove_from(s, *e.field, *e.value, e.id);
    }
  }

  // The per-node entries, each node shard locked once, changes in order.
  std::vector<std::string_view> names;
  if (changes.size() == 1) {
    NodeShard& n = node_shard_of(changes[0].id);
    std::scoped_lock nl(n.mu);
    apply_entries(n, changes[0], names);
    return;
  }
  std::array<std::vector<const NodeChange*>, kShards> by_node;
  for (const NodeChange& c : changes) by_node[node_shard_index(c.id)].push_back(&c);
  for (size_t i = 0; i < kShards; ++i) {
    if (by_node[i].empty()) continue;
    NodeShard& n = node_shards_[i];
    std::scoped_lock nl(n.mu);
    for (const NodeChange* c : by_node[i]) apply_entries(n, *c, names);
  }
}

void ScalarIndex::remove_node(NodeId id) {
  Entries entries;
  {
    NodeShard& n = node_shard_of(id);
    std::scoped_lock nl(n.mu);
    auto e = n.entries.find(id);
    if (e == n.entries.end()) return;
    entries = std::move(e->second);
    n.entries.erase(e);
    n.mixed.erase(id);
    n.lives.erase(id);
  }
  for (const auto& [field, value] : entries) {
    Shard& s = shard_of(field);
    std::unique_lock lock(s.mu);
    auto it = s.fields.find(field);
    if (it == s.fields.end()) continue;
    auto v = it->second.find(value);
    if (v == it->second.end()) continue;
    v->second.remove(id);
    if (v->second.empty()) {
      if (const int64_t* at = ordered_int(field, value)) s.ordered.erase(*at);
      it->second.erase(v);
    }
  }
}

std::vector<NodeId> ScalarIndex::lookup(std::string_view field, const FieldValue& value) const {
  const Shard& s = shard_of(field);
  std::shared_lock lock(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return {};
  auto v = it->second.find(value);
  return v == it->second.end() ? std::vector<NodeId>{} : v->second.ids();
}

std::optional<std::vector<std::pair<FieldValue, std::vector<NodeId>>>> ScalarIndex::field_values(
    std::string_view field) const {
  const Shard& s = shard_of(field);
  std::shared_lock lock(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return std::nullopt;
  std::vector<std::pair<FieldValue, std::vector<NodeId>>> out;
  out.reserve(it->second.size());
  for (const auto& [value, list] : it->second) out.emplace_back(value, list.ids());
  return out;
}

std::vector<NodeId> ScalarIndex::ids_of_ints_at_most(std::string_view field, int64_t limit) const {
  std::vector<NodeId> out;
  const Shard& s = shard_of(field);
  std::shared_lock lock(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return out;
  if (field == kOrderedField) {
    for (auto v = s.ordered.begin(); v != s.ordered.end() && *v <= limit; ++v) {
      auto list = it->second.find(FieldValue::integer(*v));
      if (list != it->second.end()) list->second.append_ids(&out);
    }
    return out;
  }
  for (const auto& [value, list] : it->second) {
    const int64_t* v = value.if_int();
    if (v != nullptr && *v <= limit) list.append_ids(&out);
  }
  return out;
}

template <typename Visit>
void ScalarIndex::in_node_shards(std::span<const NodeId> ids, Visit&& visit) const {
  // Positions grouped by node shard (a counting sort), each shard locked once.
  std::array<uint32_t, kShards + 1> start{};
  for (NodeId id : ids) ++start[node_shard_index(id) + 1];
  for (size_t i = 0; i < kShards; ++i) start[i + 1] += start[i];
  std::vector<uint32_t> order(ids.size());
  std::array<uint32_t, kShards> fill{};
  std::copy_n(start.begin(), kShards, fill.begin());
  for (size_t i = 0; i < ids.size(); ++i) order[fill[node_shard_index(ids[i])]++] = static_cast<uint32_t>(i);
  for (size_t s = 0; s < kShards; ++s) {
    if (start[s] == start[s + 1]) continue;
    const NodeShard& n = node_shards_[s];
    std::scoped_lock nl(n.mu);
    for (uint32_t k = start[s]; k < start[s + 1]; ++k) visit(n, std::span(order).subspan(k, start[s + 1] - k));
  }
}

void ScalarIndex::visit_node_entries(
    std::span<const NodeId> ids, const std::function<void(size_t, const Entries*)>& visit) const {
  in_node_shards(ids, [&](const NodeShard& n, std::span<const uint32_t> rest) {
    const size_t i = rest[0];
    auto e = n.entries.find(ids[i]);
    const bool usable = e != n.entries.end() && (n.mixed.empty() || !n.mixed.contains(ids[i]));
    visit(i, usable ? &e->second : nullptr);
  });
}

uint32_t ScalarIndex::ns_number(const std::string& ns) const {
  std::scoped_lock lock(ns_mu_);
  auto it = ns_numbers_.find(ns);
  if (it == ns_numbers_.end()) it = ns_numbers_.emplace(ns, static_cast<uint32_t>(ns_numbers_.size())).first;
  return it->second;
}

void ScalarIndex::work_out(HeldLifeTable::Slot& slot, const Entries& entries) const {
  const HeldRecordLife life = held_record_life(entries);
  slot.state = life.ns != nullptr ? HeldLifeTable::kRecord : HeldLifeTable::kNoRecord;
  slot.ns = life.ns != nullptr ? ns_number(*life.ns) : 0;
  slot.expires_at_ms = life.expires_at_ms;
  slot.foreign_id = life.ns != nullptr && record_node_id(*life.ns, *life.key) != slot.id;
}

void ScalarIndex::held_live_verdicts(std::span<const NodeId> ids, std::string_view ns,
                                     uint64_t now_ms, std::span<int8_t> verdicts) const {
  // Numbered before any slot is worked out, so that a slot worked out
  // meanwhile, by this call or another, numbers the namespace alike.
  const uint32_t want = ns_number(std::string(ns));
  constexpr size_t kAhead = 8;
  in_node_shards(ids, [&](const NodeShard& n, std::span<const uint32_t> rest) {
    if (rest.size() > kAhead) n.lives.prefetch(ids[rest[kAhead]]);
    const size_t i = rest[0];
    const NodeId id = ids[i];
    HeldLifeTable::Slot* slot = n.lives.find(id);
    if (slot == nullptr || (!n.mixed.empty() && n.mixed.contains(id))) {
      verdicts[i] = -1;
      return;
    }
    if (slot->state == HeldLifeTable::kChanged) {
      auto e = n.entries.find(id);
      work_out(*slot, e != n.entries.end() ? e->second : Entries{});
    }
    const bool live = slot->state == HeldLifeTable::kRecord && slot->ns == want &&
                      (slot->expires_at_ms == 0 || now_ms <= slot->expires_at_ms);
    verdicts[i] = live ? 1 : 0;
  });
}

ScalarIndex::HeldCount ScalarIndex::count_held_records(std::string_view ns, uint64_t now_ms) const {
  HeldCount out;
  const uint32_t want = ns_number(std::string(ns));
  for (const NodeShard& n : node_shards_) {
    std::scoped_lock nl(n.mu);
    n.lives.for_each([&](HeldLifeTable::Slot& slot) {
      if (out.foreign) return;
      if (!n.mixed.empty() && n.mixed.contains(slot.id)) {
        out.undecided.push_back(slot.id);
        return;
      }
      if (slot.state == HeldLifeTable::kChanged) {
        auto e = n.entries.find(slot.id);
        work_out(slot, e != n.entries.end() ? e->second : Entries{});
      }
      if (slot.state != HeldLifeTable::kRecord || slot.ns != want) return;
      if (slot.foreign_id) {
        out.foreign = true;
        return;
      }
      out.live += slot.expires_at_ms == 0 || now_ms <= slot.expires_at_ms;
    });
    if (out.foreign) break;
  }
  return out;
}

bool ScalarIndex::has_field(std::string_view field) const {
  const Shard& s = shard_of(field);
  std::shared_lock lock(s.mu);
  return s.fields.contains(field);
}

size_t ScalarIndex::ordered_value_count() const {
  const Shard& s = shard_of(kOrderedField);
  std::shared_lock lock(s.mu);
  return s.ordered.size();
}

void ScalarIndex::replace_with(ScalarIndex&& fresh) {
  // The fresh entries view the fresh index's names: those are kept first.
  {
    std::scoped_lock lock(names_mu_, fresh.names_mu_);
    retired_names_.push_back(std::move(fresh.names_));
    fresh.names_ = std::make_unique<NameSet>();
  }
  for (size_t i = 0; i < kShards; ++i) {
    FieldMapByName moved;
    std::set<int64_t> ordered;
    {
      std::unique_lock<std::shared_mutex> g(fresh.shards_[i].mu);
      moved = std::move(fresh.shards_[i].fields);
      ordered = std::move(fresh.shards_[i].ordered);
    }
    std::unique_lock<std::shared_mutex> g(shards_[i].mu);
    shards_[i].fields.swap(moved);
    shards_[i].ordered.swap(ordered);
  }
  // The per-node entries move too, or a delete after the swap would find no
  // entries for the nodes the fresh index lists. Their verdicts stand when
  // this index has numbered no namespace yet (no verdict of its own was
  // worked out, as at the open): the fresh numbering is taken over.
  // Otherwise they are worked out again under this index's numbering.
  bool keep_verdicts = false;
  {
    std::scoped_lock lock(ns_mu_, fresh.ns_mu_);
    if (ns_numbers_.empty()) {
      ns_numbers_.swap(fresh.ns_numbers_);
      keep_verdicts = true;
    }
  }
  for (size_t i = 0; i < kShards; ++i) {
    decltype(NodeShard::entries) moved;
    decltype(NodeShard::mixed) moved_mixed;
    HeldLifeTable moved_lives;
    {
      std::scoped_lock g(fresh.node_shards_[i].mu);
      moved = std::move(fresh.node_shards_[i].entries);
      moved_mixed = std::move(fresh.node_shards_[i].mixed);
      moved_lives.swap(fresh.node_shards_[i].lives);
    }
    if (!keep_verdicts) moved_lives.mark_all_changed();
    std::scoped_lock g(node_shards_[i].mu);
    node_shards_[i].entries.swap(moved);
    node_shards_[i].mixed.swap(moved_mixed);
    node_shards_[i].lives.swap(moved_lives);
  }
}

}  // namespace zv
