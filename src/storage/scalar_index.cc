#include "src/storage/scalar_index.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <type_traits>

#include "src/record/node_key.h"

namespace zv {

ScalarIndex::FieldMapByName::value_type& ScalarIndex::field_of(Shard& s, std::string_view field) {
  auto it = s.fields.find(field);
  if (it == s.fields.end()) it = s.fields.emplace(std::string(field), ValueMap{}).first;
  return *it;
}

HeldValue* ScalarIndex::list_in(Shard& s, HeldValue& held, NodeId id) {
  ValueSlot& slot = held.second;
  if (slot.list().empty()) {
    if (const int64_t* v = ordered_int(slot.field(), held.first)) s.ordered.insert(*v);
  }
  slot.list().add(id);
  slot.hold();
  return &held;
}

HeldValue* ScalarIndex::add_to(Shard& s, FieldMapByName::value_type& field, const FieldValue& value,
                               uint32_t hash, NodeId id) {
  return list_in(s, field.second.find_or_add(value, &field.first, hash), id);
}

HeldValue* ScalarIndex::add_given(Shard& s, FieldMapByName::value_type& field, FieldValue&& value,
                                  uint32_t hash, NodeId id) {
  return list_in(s, field.second.find_or_take(std::move(value), &field.first, hash), id);
}

HeldValue* ScalarIndex::remove_from(Shard& s, std::string_view field, const FieldValue& value,
                                    uint32_t hash, NodeId id) {
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return nullptr;
  HeldValue* v = it->second.find(value, hash);
  if (v == nullptr) return nullptr;
  // A hidden element lists nothing.
  v->second.list().remove(id);
  if (v->second.list().empty()) {
    if (const int64_t* at = ordered_int(field, value)) s.ordered.erase(*at);
  }
  return v;
}

template <class Visit>
void ScalarIndex::in_field_shards(std::span<const HeldValue* const> entries, Visit&& visit) {
  std::vector<std::pair<uint8_t, const HeldValue*>> order;
  order.reserve(entries.size());
  for (const HeldValue* e : entries) order.emplace_back(static_cast<uint8_t>(shard_index(e->second.field())), e);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = 0; k < order.size();) {
    Shard& s = shards_[order[k].first];
    std::scoped_lock lock(s.mu);
    for (const uint8_t at = order[k].first; k < order.size() && order[k].first == at; ++k) {
      // The index's own element, reached through an entry: writable under
      // its shard's lock.
      visit(s, *const_cast<HeldValue*>(order[k].second));
    }
  }
}

void ScalarIndex::release(std::span<const HeldValue* const> released) {
  in_field_shards(released, [](Shard& s, HeldValue& held) {
    if (!held.second.release() || !held.second.hidden()) return;
    auto f = s.fields.find(held.second.field());
    if (f != s.fields.end()) f->second.erase(&held);
  });
}

void ScalarIndex::edit_entries(NodeShard& n, NodeId id, bool removing,
                               std::span<const HeldValue* const> removed,
                               std::span<const HeldValue* const> added,
                               std::vector<const HeldValue*>& released) const {
  // A change that adds fields takes the node's slot at once (one probe for
  // a node new to the index); an empty one reads as absent below.
  HeldLifeTable::Slot* slot = added.empty() ? n.nodes.find(id) : &n.nodes.slot_of(id);
  uint32_t kept = 0;
  if (slot != nullptr) {
    kept = slot->entry_count;
    if (removing) {
      // The entries of each removed (field, value) leave, however many.
      const HeldValue** entries = slot->entries.get();
      kept = 0;
      for (uint32_t i = 0; i < slot->entry_count; ++i) {
        if (std::find(removed.begin(), removed.end(), entries[i]) != removed.end())
          released.push_back(entries[i]);
        else
          entries[kept++] = entries[i];
      }
      slot->entry_count = kept;
      slot->state = HeldLifeTable::kChanged;
      if (kept == 0) {
        // A node left without entries leaves the index, with its marks.
        if (added.empty()) {
          n.nodes.erase(id);
          return;
        }
        slot->mixed = false;
      }
    }
  }
  if (added.empty()) return;
  // Entries left after the removals belong to a version this change did
  // not name as replaced.
  if (kept != 0) slot->mixed = true;
  auto entries = std::make_unique<const HeldValue*[]>(kept + added.size());
  std::copy_n(slot->entries.get(), kept, entries.get());
  std::copy(added.begin(), added.end(), entries.get() + kept);
  slot->set_entries(std::move(entries), static_cast<uint32_t>(kept + added.size()));
  // Worked out now, while the fields are at hand: the open's fill leaves
  // every node's verdict ready for the first count.
  if (slot->mixed)
    slot->state = HeldLifeTable::kChanged;
  else
    work_out(*slot);
}

void ScalarIndex::insert(std::string_view field, const FieldValue& value, NodeId id) {
  std::shared_lock edits(edits_mu_);
  HeldValue* held;
  {
    Shard& s = shard_of(field);
    std::scoped_lock lock(s.mu);
    held = add_to(s, field_of(s, field), value, ValueMap::hash(value), id);
  }
  NodeShard& n = node_shard_of(id);
  std::scoped_lock nl(n.mu);
  HeldLifeTable::Slot& slot = n.nodes.slot_of(id);
  slot.state = HeldLifeTable::kChanged;
  const HeldFields entries = slot.held();
  if (std::any_of(entries.begin(), entries.end(), [&](const HeldValue* e) { return e->second.field() == field; }))
    slot.mixed = true;
  auto grown = std::make_unique<const HeldValue*[]>(entries.size() + 1);
  std::copy(entries.begin(), entries.end(), grown.get());
  grown[entries.size()] = held;
  slot.set_entries(std::move(grown), static_cast<uint32_t>(entries.size() + 1));
}

void ScalarIndex::remove(std::string_view field, const FieldValue& value, NodeId id) {
  std::shared_lock edits(edits_mu_);
  const HeldValue* held;
  {
    Shard& s = shard_of(field);
    std::scoped_lock lock(s.mu);
    held = remove_from(s, field, value, ValueMap::hash(value), id);
    if (held == nullptr || held->second.hidden()) return;
  }
  std::vector<const HeldValue*> released;
  {
    NodeShard& n = node_shard_of(id);
    std::scoped_lock nl(n.mu);
    edit_entries(n, id, true, {&held, 1}, {}, released);
  }
  release(released);
}

void ScalarIndex::apply(std::span<const NodeChange> changes, ApplyScratch* scratch) {
  // The list edits sorted by shard, keeping their order within each shard
  // (a counting sort): edits of one (field, value) list share a shard, so
  // each list sees them in the order the changes give. The changes are
  // walked once, each distinct field name hashed once: a node's fields come
  // in name order and the nodes of a store mostly share their names, so the
  // name at the same place in the map walked before is tried first.
  static_assert(kShards <= 256);
  std::optional<ApplyScratch> own;
  ApplyScratch& w = scratch != nullptr ? *scratch : own.emplace();
  std::array<uint32_t, kShards + 1> start{};
  std::vector<Edit>& walked = w.walked;
  std::vector<CallName>& names = w.names;
  auto& numbers = w.numbers;
  // The names' numbers of the map walked before, and of this one.
  std::vector<uint32_t>& before = w.before;
  std::vector<uint32_t>& now = w.now;
  walked.clear();
  names.clear();
  numbers.clear();
  before.clear();
  now.clear();
  // The few names of one node's change are found by a scan, without a map
  // node allocated per name; past kScannedNames the map takes over.
  constexpr size_t kScannedNames = 16;
  auto add_name = [&](std::string_view field) {
    names.push_back(CallName{field, static_cast<uint8_t>(shard_index(field)), nullptr});
    return static_cast<uint32_t>(names.size() - 1);
  };
  auto name_of = [&](std::string_view field, size_t j) -> uint32_t {
    // Names given as views of one holder's strings (a fill's decoder) are
    // mostly the very same bytes: equal without reading them.
    if (j < before.size()) {
      const std::string_view last = names[before[j]].text;
      if (last.size() == field.size() && (last.data() == field.data() || last == field)) return before[j];
    }
    if (numbers.empty()) {
      for (uint32_t k = 0; k < names.size(); ++k) {
        if (names[k].text == field) return k;
      }
      if (names.size() < kScannedNames) return add_name(field);
      for (uint32_t k = 0; k < names.size(); ++k) numbers.emplace(names[k].text, k);
    }
    auto [it, fresh] = numbers.try_emplace(field, static_cast<uint32_t>(names.size()));
    if (fresh) add_name(field);
    return it->second;
  };
  // `fields` is a const map, or one the caller gave up.
  auto take = [&](auto& fields, NodeId id, bool add) {
    now.clear();
    for (auto& [field, value] : fields) {
      const uint32_t name = name_of(field, now.size());
      now.push_back(name);
      const uint8_t shard = names[name].shard;
      FieldValue* given = nullptr;
      // Only an add takes a value over; a removal reads it wherever it lies.
      if constexpr (!std::is_const_v<std::remove_reference_t<decltype(value)>>) {
        if (add) given = &value;
      }
      walked.push_back(Edit{id, &value, given, name, static_cast<uint32_t>(walked.size()),
                            ValueMap::hash(value), add, shard});
      ++start[shard + 1];
    }
    before.swap(now);
  };
  size_t edit_count = 0;
  size_t widest = 0;
  for (const NodeChange& c : changes) {
    for (size_t n : {c.removed != nullptr ? c.removed->size() : 0, c.added_count()}) {
      edit_count += n;
      widest = std::max(widest, n);
    }
  }
  walked.reserve(edit_count);
  names.reserve(std::min(edit_count, kScannedNames));
  before.reserve(widest);
  now.reserve(widest);
  for (const NodeChange& c : changes) {
    if (c.removed) take(*c.removed, c.id, false);
    if (c.given) {
      take(*c.given, c.id, true);
    } else if (c.added) {
      take(*c.added, c.id, true);
    } else if (!c.given_fields.empty()) {
      take(c.given_fields, c.id, true);
    }
  }
  for (size_t i = 0; i < kShards; ++i) start[i + 1] += start[i];
  // Every place is written below: nothing to clear first.
  if (w.sorted_room < walked.size()) {
    w.sorted = std::make_unique_for_overwrite<Edit[]>(walked.size());
    w.sorted_room = walked.size();
  }
  Edit* const edits = w.sorted.get();
  std::array<uint32_t, kShards> fill{};
  std::copy_n(start.begin(), kShards, fill.begin());
  for (const Edit& e : walked) edits[fill[e.shard]++] = e;

  // Per edit, in the changes' order: the element its list is kept under
  // (null for a removal from a value not listed).
  std::vector<const HeldValue*>& held = w.held;
  held.assign(walked.size(), nullptr);
  // Without removals no list lets its long record go during the call.
  const bool adds_only = std::all_of(changes.begin(), changes.end(),
                                     [](const NodeChange& c) { return c.removed == nullptr; });
  std::shared_lock edits_lock(edits_mu_);
  for (size_t i = 0; i < kShards; ++i) {
    if (start[i] == start[i + 1]) continue;
    Shard& s = shards_[i];
    std::scoped_lock lock(s.mu);
    // Each name's field is looked up in the shard's map once per call, at
    // its first add (the value maps stay where they are while the map
    // grows).
    auto field_for = [&](uint32_t name) -> FieldMapByName::value_type& {
      CallName& n = names[name];
      if (n.field == nullptr) {
        n.field = &field_of(s, n.text);
        if (expected_nodes_ != 0) size_for_expected(n.field->second, changes.size());
      }
      return *n.field;
    };
    // An add asks ahead for the table line its value probes first: in a
    // fill nearly every value is new and its line a cache miss. A call
    // that only adds (a fill) asks further along the way to where the id
    // goes: the value's element, its long list's record, the list's end,
    // each step reading only the lines the one before asked for (a value
    // held by many nodes but not by the last few has all three cold).
    constexpr uint32_t kAhead = 12;
    constexpr uint32_t kElementAhead = 8;
    constexpr uint32_t kListAhead = 5;
    constexpr uint32_t kEndAhead = 2;
    const uint32_t end = start[i + 1];
    auto add_at = [&](uint32_t k) -> const Edit* {
      return k < end && edits[k].add ? &edits[k] : nullptr;
    };
    // The elements found ahead, by edit position modulo the ring's size;
    // empty at each shard's first edits, which nothing found ahead.
    std::array<const HeldValue*, 16> likely{};
    for (uint32_t k = start[i]; k < end; ++k) {
      if (const Edit* next = add_at(k + kAhead)) field_for(next->name).second.prefetch(next->hash);
      if (adds_only) {
        if (const Edit* next = add_at(k + kElementAhead)) {
          const HeldValue* h = field_for(next->name).second.likely(next->hash);
          likely[(k + kElementAhead) % likely.size()] = h;
          if (h != nullptr) prefetch_line(&h->second.list());
        }
        if (add_at(k + kListAhead) != nullptr) {
          if (const HeldValue* h = likely[(k + kListAhead) % likely.size()]) h->second.list().prefetch_long();
        }
        if (add_at(k + kEndAhead) != nullptr) {
          if (const HeldValue* h = likely[(k + kEndAhead) % likely.size()]) h->second.list().prefetch_end();
        }
      }
      const Edit& e = edits[k];
      if (e.given != nullptr) {
        held[e.at] = add_given(s, field_for(e.name), std::move(*e.given), e.hash, e.id);
      } else if (e.add) {
        held[e.at] = add_to(s, field_for(e.name), *e.value, e.hash, e.id);
      } else {
        held[e.at] = remove_from(s, names[e.name].text, *e.value, e.hash, e.id);
      }
    }
  }

  // The per-node entries, each node shard locked once, changes in order.
  // Each change's edits are a run of `held`: its removals, then its adds.
  std::vector<uint32_t>& first = w.first;
  first.assign(changes.size() + 1, 0);
  for (size_t c = 0, at = 0; c < changes.size(); ++c) {
    first[c] = static_cast<uint32_t>(at);
    at += (changes[c].removed ? changes[c].removed->size() : 0) + changes[c].added_count();
    first[c + 1] = static_cast<uint32_t>(at);
  }
  std::vector<const HeldValue*>& released = w.released;
  std::vector<const HeldValue*>& removed = w.removed;
  released.clear();
  auto edit = [&](NodeShard& n, size_t c) {
    const NodeChange& change = changes[c];
    const size_t gone = change.removed ? change.removed->size() : 0;
    removed.clear();
    for (size_t k = first[c]; k < first[c] + gone; ++k)
      if (held[k] != nullptr) removed.push_back(held[k]);
    const std::span<const HeldValue* const> added(held.data() + first[c] + gone,
                                                  first[c + 1] - first[c] - gone);
    edit_entries(n, change.id, change.removed != nullptr, removed, added, released);
  };
  if (changes.size() == 1) {
    NodeShard& n = node_shard_of(changes[0].id);
    std::scoped_lock nl(n.mu);
    edit(n, 0);
  } else {
    std::array<std::vector<uint32_t>, kShards>& by_node = w.by_node;
    for (std::vector<uint32_t>& mine : by_node) mine.clear();
    for (size_t c = 0; c < changes.size(); ++c)
      by_node[node_shard_index(changes[c].id)].push_back(static_cast<uint32_t>(c));
    for (size_t i = 0; i < kShards; ++i) {
      if (by_node[i].empty()) continue;
      NodeShard& n = node_shards_[i];
      std::scoped_lock nl(n.mu);
      const std::vector<uint32_t>& mine = by_node[i];
      constexpr size_t kAhead = 8;
      // The first slots are asked for together, not each met cold.
      for (size_t k = 0; k < std::min(kAhead, mine.size()); ++k) n.nodes.prefetch(changes[mine[k]].id);
      for (size_t k = 0; k < mine.size(); ++k) {
        if (k + kAhead < mine.size()) n.nodes.prefetch(changes[mine[k + kAhead]].id);
        edit(n, mine[k]);
      }
    }
  }
  release(released);
  if (expected_nodes_ != 0) filled_.fetch_add(changes.size(), std::memory_order_relaxed);
}

void ScalarIndex::expect_nodes(size_t nodes) {
  expected_nodes_ = nodes;
  filled_.store(0, std::memory_order_relaxed);
  const size_t per_shard = nodes / kShards;
  for (NodeShard& n : node_shards_) {
    std::scoped_lock nl(n.mu);
    n.nodes.reserve(per_shard);
  }
}

void ScalarIndex::size_for_expected(ValueMap& values, size_t calling) const {
  // Judged once the field holds enough values to tell a field of distinct
  // values (a key, a payload, a time) from one of a few: its share of the
  // nodes seen so far (this call's included) scales to the nodes expected,
  // with an eighth more for the share the first nodes understate.
  constexpr size_t kJudgedAt = 4096;
  if (values.size() < kJudgedAt) return;
  const size_t seen = filled_.load(std::memory_order_relaxed) + calling;
  const size_t expected = expected_nodes_;
  if (seen >= expected) return;
  const size_t estimate =
      std::min(expected, static_cast<size_t>(static_cast<double>(values.size()) * 1.125 *
                                             static_cast<double>(expected) / static_cast<double>(seen)));
  if (estimate > values.capacity()) values.reserve(estimate);
}

void ScalarIndex::remove_node(NodeId id) {
  std::shared_lock edits(edits_mu_);
  std::unique_ptr<const HeldValue*[]> entries;
  uint32_t count = 0;
  {
    NodeShard& n = node_shard_of(id);
    std::scoped_lock nl(n.mu);
    HeldLifeTable::Slot* slot = n.nodes.find(id);
    if (slot == nullptr) return;
    entries = std::move(slot->entries);
    count = slot->entry_count;
    n.nodes.erase(id);
  }
  in_field_shards({entries.get(), count}, [&](Shard& s, HeldValue& held) {
    ValueSlot& v = held.second;
    const bool was_empty = v.list().empty();
    v.list().remove(id);
    const bool unheld = v.release();
    if (!v.list().empty()) return;
    if (!was_empty) {
      if (const int64_t* value = ordered_int(v.field(), held.first)) s.ordered.erase(*value);
    }
    // An emptied list leaves its field; kept hidden while other entries
    // still point at it.
    if (unheld) {
      auto f = s.fields.find(v.field());
      if (f != s.fields.end()) f->second.erase(&held);
    } else {
      v.hide();
    }
  });
}

std::vector<NodeId> ScalarIndex::lookup(std::string_view field, const FieldValue& value) const {
  const Shard& s = shard_of(field);
  std::shared_lock lock(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return {};
  const HeldValue* v = it->second.find(value);
  return v == nullptr ? std::vector<NodeId>{} : v->second.list().ids();
}

std::optional<std::vector<std::pair<FieldValue, std::vector<NodeId>>>> ScalarIndex::field_values(
    std::string_view field) const {
  const Shard& s = shard_of(field);
  std::shared_lock lock(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return std::nullopt;
  std::vector<std::pair<FieldValue, std::vector<NodeId>>> out;
  out.reserve(it->second.size());
  it->second.for_each([&](const HeldValue& v) {
    if (!v.second.hidden()) out.emplace_back(v.first, v.second.list().ids());
  });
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
      if (const HeldValue* list = it->second.find(FieldValue::integer(*v))) list->second.list().append_ids(&out);
    }
    return out;
  }
  it->second.for_each([&](const HeldValue& held) {
    const int64_t* v = held.first.if_int();
    if (v != nullptr && *v <= limit) held.second.list().append_ids(&out);
  });
  return out;
}

namespace {

// in_node_shards without its first round.
struct NoAsk {
  template <typename Shard>
  void operator()(const Shard&, NodeId) const {}
};

// The most ids a verdict call asks for all at once (a page of hits and
// more); a longer list's early lines would leave the cache before their turn.
constexpr size_t kAskedAtOnce = 64;

}  // namespace

template <typename Visit>
void ScalarIndex::in_node_shards(std::span<const NodeId> ids, Visit&& visit) const {
  in_node_shards(ids, NoAsk{}, std::forward<Visit>(visit));
}

template <typename Ask, typename Visit>
void ScalarIndex::in_node_shards(std::span<const NodeId> ids, Ask&& ask, Visit&& visit) const {
  // Positions grouped by node shard (a counting sort), each shard locked once.
  std::array<uint32_t, kShards + 1> start{};
  for (NodeId id : ids) ++start[node_shard_index(id) + 1];
  for (size_t i = 0; i < kShards; ++i) start[i + 1] += start[i];
  std::vector<uint32_t> order(ids.size());
  std::array<uint32_t, kShards> fill{};
  std::copy_n(start.begin(), kShards, fill.begin());
  for (size_t i = 0; i < ids.size(); ++i) order[fill[node_shard_index(ids[i])]++] = static_cast<uint32_t>(i);
  if constexpr (!std::is_same_v<std::decay_t<Ask>, NoAsk>) {
    for (size_t s = 0; s < kShards; ++s) {
      if (start[s] == start[s + 1]) continue;
      const NodeShard& n = node_shards_[s];
      std::scoped_lock nl(n.mu);
      for (uint32_t k = start[s]; k < start[s + 1]; ++k) ask(n, ids[order[k]]);
    }
  }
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
    const HeldLifeTable::Slot* slot = n.nodes.find(ids[i]);
    if (slot == nullptr || slot->mixed) {
      visit(i, nullptr);
      return;
    }
    const Entries entries = slot->held();
    visit(i, &entries);
  });
}

uint32_t ScalarIndex::ns_number(const std::string& ns) const {
  std::scoped_lock lock(ns_mu_);
  auto it = ns_numbers_.find(ns);
  if (it == ns_numbers_.end()) it = ns_numbers_.emplace(ns, static_cast<uint32_t>(ns_numbers_.size())).first;
  return it->second;
}

void ScalarIndex::work_out(HeldLifeTable::Slot& slot) const {
  const HeldRecordLife life = held_record_life(slot.held());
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
  // A page's ids have their slots asked for before the first verdict waits
  // on one: they spread over the shards, one or two to each, and a
  // read-ahead within a shard left each lookup waiting on its own line
  // after the one before. A long list reads ahead within each shard.
  constexpr size_t kAhead = 8;
  const auto verdict = [&](const NodeShard& n, std::span<const uint32_t> rest) {
    if (rest.size() > kAhead) n.nodes.prefetch(ids[rest[kAhead]]);
    const size_t i = rest[0];
    HeldLifeTable::Slot* slot = n.nodes.find(ids[i]);
    if (slot == nullptr || slot->mixed) {
      verdicts[i] = -1;
      return;
    }
    if (slot->state == HeldLifeTable::kChanged) work_out(*slot);
    const bool live = slot->state == HeldLifeTable::kRecord && slot->ns == want &&
                      (slot->expires_at_ms == 0 || now_ms <= slot->expires_at_ms);
    verdicts[i] = live ? 1 : 0;
  };
  if (ids.size() <= kAskedAtOnce) {
    in_node_shards(ids, [](const NodeShard& n, NodeId id) { n.nodes.prefetch(id); }, verdict);
  } else {
    in_node_shards(ids, verdict);
  }
}

ScalarIndex::HeldCount ScalarIndex::count_held_records(std::string_view ns, uint64_t now_ms) const {
  HeldCount out;
  const uint32_t want = ns_number(std::string(ns));
  for (const NodeShard& n : node_shards_) {
    std::scoped_lock nl(n.mu);
    n.nodes.for_each([&](HeldLifeTable::Slot& slot) {
      if (out.foreign) return;
      if (slot.mixed) {
        out.undecided.push_back(slot.id);
        return;
      }
      if (slot.state == HeldLifeTable::kChanged) work_out(slot);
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
  // No edit runs meanwhile, here or in `fresh`: every entry points into
  // the maps its node's lists were edited in.
  std::unique_lock edits(edits_mu_);
  std::unique_lock fresh_edits(fresh.edits_mu_);
  // The maps replaced stay until the entries pointing into them are gone
  // too: a reader of a node's entries holds only its node shard.
  std::array<FieldMapByName, kShards> retired;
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
    retired[i] = std::move(moved);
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
    HeldLifeTable moved;
    {
      std::scoped_lock g(fresh.node_shards_[i].mu);
      moved.swap(fresh.node_shards_[i].nodes);
    }
    if (!keep_verdicts) moved.mark_all_changed();
    std::scoped_lock g(node_shards_[i].mu);
    node_shards_[i].nodes.swap(moved);
  }
}

}  // namespace zv
