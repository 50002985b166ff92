#include "src/storage/scalar_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <random>

#include "src/backends/in_memory_backend.h"
#include "src/record/node_key.h"
#include "src/storage/shred_record.h"
#include "src/storage/stored_record.h"

namespace zv {
namespace {

TEST(ScalarIndex, ListsKeepRepeatsAndEmptiedEntriesStay) {
  ScalarIndex idx;
  idx.insert("n", FieldValue::integer(5), 1);
  idx.insert("n", FieldValue::integer(5), 1);
  idx.insert("n", FieldValue::integer(5), 2);
  EXPECT_EQ(idx.lookup("n", FieldValue::integer(5)), (std::vector<NodeId>{1, 1, 2}));
  idx.remove("n", FieldValue::integer(5), 1);
  EXPECT_EQ(idx.lookup("n", FieldValue::integer(5)), (std::vector<NodeId>{2}));
  idx.remove("n", FieldValue::integer(5), 2);
  auto values = idx.field_values("n");
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 1u);
  EXPECT_TRUE((*values)[0].second.empty());
  idx.remove("absent", FieldValue::integer(5), 2);
  EXPECT_FALSE(idx.has_field("absent"));
}

// A node's held entries stand for one version of it only: a change that
// adds fields without naming the version it replaces (a blind batch write,
// a field inserted twice) mixes versions until the node leaves the index.
TEST(ScalarIndex, NodeEntriesOfOneVersionOnly) {
  const FieldMap v1 = {{"a", FieldValue::integer(1)}, {"b", FieldValue::string("x")}};
  const FieldMap v2 = {{"a", FieldValue::integer(2)}};
  using Pairs = std::vector<std::pair<std::string, FieldValue>>;
  auto held = [](const ScalarIndex& idx, NodeId id) -> std::optional<Pairs> {
    std::optional<Pairs> out;
    const NodeId ids[1] = {id};
    idx.visit_node_entries(ids, [&](size_t, const ScalarIndex::Entries* e) {
      if (e == nullptr) return;
      out.emplace();
      for (const HeldValue* h : *e) out->emplace_back(h->second.field(), h->first);
    });
    return out;
  };
  const Pairs one = {{"a", FieldValue::integer(1)}, {"b", FieldValue::string("x")}};
  const Pairs two = {{"a", FieldValue::integer(2)}};
  ScalarIndex idx;
  EXPECT_FALSE(held(idx, 7));
  const ScalarIndex::NodeChange add1{7, nullptr, &v1};
  idx.apply({&add1, 1});
  EXPECT_EQ(held(idx, 7), one);
  const ScalarIndex::NodeChange replace{7, &v1, &v2};
  idx.apply({&replace, 1});
  EXPECT_EQ(held(idx, 7), two);
  const ScalarIndex::NodeChange blind{7, nullptr, &v1};
  idx.apply({&blind, 1});
  EXPECT_FALSE(held(idx, 7));
  const ScalarIndex::NodeChange named{7, &v1, &v1};  // the stale "a" = 2 stays
  idx.apply({&named, 1});
  EXPECT_FALSE(held(idx, 7));
  idx.remove_node(7);
  idx.apply({&add1, 1});
  EXPECT_EQ(held(idx, 7), one);
  idx.insert("c", FieldValue::integer(3), 8);
  idx.insert("c", FieldValue::integer(4), 8);
  EXPECT_FALSE(held(idx, 8));
  EXPECT_TRUE(idx.in_step());
  { ScalarStepGuard failed(&idx); }
  EXPECT_FALSE(idx.in_step());
}

// What a node's held fields decide of its record is kept until its entries
// change: after every kind of edit, in a random order, the kept verdicts
// are those worked out afresh from the entries, for every namespace and
// time asked.
TEST(ScalarIndex, HeldVerdictsFollowEveryEdit) {
  std::mt19937_64 rng(74);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto name = [](std::string_view n) { return std::string(n); };
  auto record_fields = [&] {
    FieldMap f = {{name(kZolvaNamespace), FieldValue::string(pick(2) == 0 ? "a" : "b")},
                  {name(kZolvaKey), FieldValue::string("k")},
                  {name(kZolvaPayload), FieldValue::string("p")},
                  {name(kZolvaCreatedAt), FieldValue::integer(1)},
                  {name(kZolvaUpdatedAt), FieldValue::integer(1)},
                  {name(kZolvaVersion), FieldValue::integer(1)},
                  {"m", FieldValue::integer(static_cast<int64_t>(pick(3)))}};
    switch (pick(7)) {
      case 0: f[name(kZolvaExpiresAt)] = FieldValue::integer(50); break;
      case 1: f[name(kZolvaExpiresAt)] = FieldValue::integer(500); break;
      case 2: f[name(kZolvaExpiresAt)] = FieldValue::integer(-1); break;  // no time: never
      case 3: f.erase(name(kZolvaKey)); break;
      case 4: f[name(kZolvaVersion)] = FieldValue::string("1"); break;
      case 5: f[name(kZolvaNamespace)] = FieldValue::integer(1); break;
      default: break;
    }
    return f;
  };
  constexpr NodeId kNodes = 6;
  std::vector<NodeId> ids;
  for (NodeId id = 0; id < kNodes; ++id) ids.push_back(id);
  ids.push_back(2);  // asked twice in one call
  std::vector<std::optional<FieldMap>> stored(kNodes);  // what each node's last full write gave
  auto idx = std::make_unique<ScalarIndex>();
  auto expect_fresh = [&](const std::string& after) {
    for (std::string_view ns : {"a", "b", "c"}) {
      for (uint64_t now : {uint64_t{10}, uint64_t{100}, uint64_t{1000}}) {
        std::vector<int8_t> want(ids.size(), -1);
        idx->visit_node_entries(ids, [&](size_t i, const ScalarIndex::Entries* e) {
          if (e != nullptr) want[i] = held_record_matches(*e, ns, nullptr, now) ? 1 : 0;
        });
        std::vector<int8_t> got(ids.size(), 7);
        idx->held_live_verdicts(ids, ns, now, got);
        ASSERT_EQ(got, want) << after << " ns " << ns << " now " << now;
        // A list longer than a page is read ahead otherwise: the same
        // verdicts for each id wherever it stands.
        std::vector<NodeId> many;
        std::vector<int8_t> want_many;
        for (int copy = 0; copy < 12; ++copy) {
          many.insert(many.end(), ids.begin(), ids.end());
          want_many.insert(want_many.end(), want.begin(), want.end());
        }
        std::vector<int8_t> got_many(many.size(), 7);
        idx->held_live_verdicts(many, ns, now, got_many);
        ASSERT_EQ(got_many, want_many) << after << " ns " << ns << " now " << now;
      }
    }
  };
  for (int step = 0; step < 400; ++step) {
    const NodeId id = pick(kNodes);
    FieldMap next = record_fields();
    std::string what;
    switch (pick(7)) {
      case 0: {  // a write naming the version it replaces
        const ScalarIndex::NodeChange c{id, stored[id] ? &*stored[id] : nullptr, &next};
        idx->apply({&c, 1});
        stored[id] = next;
        what = "replace";
        break;
      }
      case 1: {  // a blind write: versions mix
        const ScalarIndex::NodeChange c{id, nullptr, &next};
        idx->apply({&c, 1});
        stored[id] = next;
        what = "blind";
        break;
      }
      case 2:
        idx->remove_node(id);
        stored[id].reset();
        what = "remove_node";
        break;
      case 3: {  // one field replaced by hand
        const auto& [f, v] = *std::next(next.begin(), static_cast<ptrdiff_t>(pick(next.size())));
        if (stored[id] && stored[id]->count(f)) idx->remove(f, stored[id]->at(f), id);
        idx->insert(f, v, id);
        if (stored[id]) (*stored[id])[f] = v;
        what = "insert " + f;
        break;
      }
      case 4: {  // one field dropped
        if (!stored[id]) continue;
        const auto& [f, v] = *std::next(stored[id]->begin(), static_cast<ptrdiff_t>(pick(stored[id]->size())));
        idx->remove(f, v, id);
        stored[id]->erase(f);
        what = "remove";
        break;
      }
      case 5: {  // a fill from the last full writes swapped in
        ScalarIndex fresh;
        std::vector<ScalarIndex::NodeChange> changes;
        for (NodeId n = 0; n < kNodes; ++n)
          if (stored[n]) changes.push_back({n, nullptr, &*stored[n]});
        fresh.apply(changes);
        // Into an index never asked (as at the open) or into the one in use.
        if (pick(2) == 0) idx = std::make_unique<ScalarIndex>();
        idx->replace_with(std::move(fresh));
        what = "replace_with";
        break;
      }
      default: {  // several nodes in one call
        std::vector<FieldMap> maps;
        maps.reserve(3);
        std::vector<ScalarIndex::NodeChange> changes;
        for (int k = 0; k < 3; ++k) {
          const NodeId n = pick(kNodes);
          maps.push_back(record_fields());
          changes.push_back({n, stored[n] ? &*stored[n] : nullptr, &maps.back()});
        }
        idx->apply(changes);
        for (size_t k = 0; k < changes.size(); ++k) stored[changes[k].id] = maps[k];
        what = "batch";
        break;
      }
    }
    expect_fresh("step " + std::to_string(step) + " " + what);
    if (HasFatalFailure()) return;
  }
}

// The count over the whole index gives what the verdicts of every node it
// holds sum to, sends nodes whose entries may mix versions to a read, and
// gives up at a record of the namespace held at an id its namespace and
// key do not derive; a node whose entries changed is worked out again.
TEST(ScalarIndex, CountsHeldRecordsOverTheWholeIndex) {
  auto fields = [](std::string ns, std::string key, std::optional<int64_t> expires) {
    FieldMap f = {{std::string(kZolvaNamespace), FieldValue::string(std::move(ns))},
                  {std::string(kZolvaKey), FieldValue::string(std::move(key))},
                  {std::string(kZolvaPayload), FieldValue::string("p")},
                  {std::string(kZolvaCreatedAt), FieldValue::integer(1)},
                  {std::string(kZolvaUpdatedAt), FieldValue::integer(1)},
                  {std::string(kZolvaVersion), FieldValue::integer(1)}};
    if (expires) f[std::string(kZolvaExpiresAt)] = FieldValue::integer(*expires);
    return f;
  };
  ScalarIndex idx;
  std::vector<NodeId> ids;
  auto write = [&](NodeId id, const FieldMap& f) {
    const ScalarIndex::NodeChange c{id, nullptr, &f};
    idx.apply({&c, 1});
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  const NodeId live = record_node_id("a", "live");
  const FieldMap live_fields = fields("a", "live", std::nullopt);
  write(live, live_fields);
  write(record_node_id("a", "due"), fields("a", "due", 50));
  write(record_node_id("b", "other"), fields("b", "other", std::nullopt));
  FieldMap keyless = fields("a", "keyless", std::nullopt);
  keyless.erase(std::string(kZolvaKey));
  write(record_node_id("a", "keyless"), keyless);
  const NodeId mixed = record_node_id("a", "mixed");
  write(mixed, fields("a", "mixed", std::nullopt));
  write(mixed, fields("a", "mixed", 5));  // a blind second write: versions may mix
  const NodeId foreign = record_node_id("a", "foreign") ^ 1;
  write(foreign, fields("a", "foreign", std::nullopt));

  auto verdict_sum = [&](std::string_view ns, uint64_t now) {
    std::vector<int8_t> v(ids.size());
    idx.held_live_verdicts(ids, ns, now, v);
    return static_cast<uint64_t>(std::count(v.begin(), v.end(), 1));
  };
  EXPECT_TRUE(idx.count_held_records("a", 10).foreign);
  const ScalarIndex::HeldCount b = idx.count_held_records("b", 10);
  EXPECT_FALSE(b.foreign);
  EXPECT_EQ(b.live, 1u);
  EXPECT_EQ(b.undecided, std::vector<NodeId>{mixed});

  idx.remove_node(foreign);
  ids.erase(std::find(ids.begin(), ids.end(), foreign));
  for (uint64_t now : {uint64_t{10}, uint64_t{50}, uint64_t{51}}) {
    const ScalarIndex::HeldCount a = idx.count_held_records("a", now);
    EXPECT_FALSE(a.foreign);
    EXPECT_EQ(a.live, now <= 50 ? 2u : 1u) << now;
    EXPECT_EQ(a.live, verdict_sum("a", now)) << now;
    EXPECT_EQ(a.undecided, std::vector<NodeId>{mixed});
  }
  // One field edited: the node's verdict is worked out again.
  idx.insert(std::string(kZolvaExpiresAt), FieldValue::integer(7), live);
  EXPECT_EQ(idx.count_held_records("a", 10).live, 1u);
  EXPECT_EQ(idx.count_held_records("a", 6).live, 2u);
  EXPECT_EQ(idx.count_held_records("z", 6).live, 0u);
}

TEST(ScalarIndex, ValuesOfDifferentVariantsNeverMeetAndNanIsOneKey) {
  ScalarIndex idx;
  idx.insert("n", FieldValue::integer(5), 1);
  idx.insert("n", FieldValue::floating(5.0), 2);
  EXPECT_EQ(idx.lookup("n", FieldValue::integer(5)), (std::vector<NodeId>{1}));
  EXPECT_EQ(idx.lookup("n", FieldValue::floating(5.0)), (std::vector<NodeId>{2}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  idx.insert("x", FieldValue::floating(nan), 3);
  idx.insert("x", FieldValue::floating(-nan), 4);
  EXPECT_EQ(idx.field_values("x")->size(), 1u);
  idx.remove("x", FieldValue::floating(nan), 3);
  EXPECT_EQ(idx.lookup("x", FieldValue::floating(nan)), (std::vector<NodeId>{4}));
  idx.insert("z", FieldValue::floating(-0.0), 5);
  EXPECT_EQ(idx.lookup("z", FieldValue::floating(0.0)), (std::vector<NodeId>{5}));
  // Whole values are keys: a list is one entry.
  idx.insert("l", FieldValue::list_int({1, 2}), 6);
  EXPECT_EQ(idx.lookup("l", FieldValue::list_int({1, 2})), (std::vector<NodeId>{6}));
  EXPECT_TRUE(idx.lookup("l", FieldValue::integer(1)).empty());
}

// Random adds (with repeats) and removals against a plain vector: the live
// ids keep their order through chaining and compaction, whatever the length.
TEST(PostingList, MatchesAPlainListThroughGrowthAndCompaction) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    PostingList list;
    std::vector<NodeId> model;
    const NodeId span = seed == 1 ? 8 : 400;  // few ids: many repeats
    for (int step = 0; step < 6000; ++step) {
      const NodeId id = 1 + rng() % span;
      // Grow, then shrink to nothing, then grow again.
      const bool add = (step / 2000) % 2 == 0 ? rng() % 4 != 0 : rng() % 4 == 0;
      if (add) {
        list.add(id);
        model.push_back(id);
      } else {
        list.remove(id);
        std::erase(model, id);
      }
      ASSERT_EQ(list.size(), model.size()) << seed << " " << step;
      if (step % 97 == 0) {
        ASSERT_EQ(list.ids(), model) << seed << " " << step;
      }
    }
    EXPECT_EQ(list.ids(), model);
    EXPECT_EQ(list.empty(), model.empty());
  }
}

// The write paths' batched entry point against the per-field calls it
// replaces: random changes (an id repeated within a batch, replaced and
// partly overlapping fields, names spread over every shard) leave the same
// lists in the same order, and the same per-node entries, so removing each
// node afterwards leaves the same index too. Added fields come as a map,
// a map given up or a list given up.
TEST(ScalarIndex, AppliedChangesMatchPerFieldCalls) {
  // More names than shards hold a few each: a shard's edits take turns at
  // more names than a batch keeps at hand.
  std::vector<std::string> names;
  for (int i = 0; i < 80; ++i) names.push_back("field_" + std::to_string(i));
  names.push_back("a_field_name_longer_than_any_inline_string");
  names.emplace_back(ScalarIndex::kOrderedField);
  const std::vector<FieldValue> values = {
      FieldValue::integer(0), FieldValue::integer(1), FieldValue::floating(1.0),
      FieldValue::string("a"), FieldValue::string(std::string(40, 'b')),
      FieldValue::list_int({1, 2}), FieldValue::boolean(true),
      FieldValue::floating(std::nan("")), FieldValue::floating(-0.0), FieldValue::floating(0.0),
      FieldValue::string(""), FieldValue::string(std::string("\0\xFF\n\"", 4))};
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    auto random_fields = [&] {
      FieldMap m;
      for (size_t n = rng() % 14; n > 0; --n) m[names[rng() % names.size()]] = values[rng() % values.size()];
      return m;
    };
    ScalarIndex batched;
    ScalarIndex single;
    // Most calls work in the buffers the calls before them left, of more
    // or fewer changes and names.
    ScalarIndex::ApplyScratch scratch;
    std::vector<std::unique_ptr<FieldMap>> held;  // the maps the changes point at
    std::vector<std::unique_ptr<std::vector<NamedField>>> lists;  // the lists they give
    std::unordered_map<NodeId, const FieldMap*, NodeIdHash> current;
    for (int round = 0; round < 60; ++round) {
      std::vector<ScalarIndex::NodeChange> changes(1 + rng() % (round % 2 ? 40 : 3));
      for (ScalarIndex::NodeChange& c : changes) {
        c.id = 1 + rng() % 30;
        if (auto it = current.find(c.id); it != current.end() && rng() % 4 != 0) c.removed = it->second;
        if (rng() % 5 == 0) {
          held.push_back(std::make_unique<FieldMap>(random_fields()));
          c.removed = held.back().get();  // fields the node may not hold
        }
        if (rng() % 6 != 0) {
          held.push_back(std::make_unique<FieldMap>(random_fields()));
          c.added = held.back().get();
          current[c.id] = c.added;
          if (rng() % 2 == 0) {
            // Given up, as a map or as the flat list the open's fill
            // decodes: the index may move values out of it, so later
            // removals name an intact copy.
            if (rng() % 2 == 0) {
              held.push_back(std::make_unique<FieldMap>(*c.added));
              c.given = held.back().get();
              c.added = c.given;
            } else {
              lists.push_back(std::make_unique<std::vector<NamedField>>());
              for (const auto& [f, v] : *c.added) lists.back()->emplace_back(f, v);
              c.given_fields = *lists.back();
            }
          }
        }
        if (c.removed)
          for (const auto& [f, v] : *c.removed) single.remove(f, v, c.id);
        if (c.added)
          for (const auto& [f, v] : *c.added) single.insert(f, v, c.id);
        if (!c.given_fields.empty()) c.added = nullptr;
      }
      batched.apply(changes, round % 5 == 0 ? nullptr : &scratch);
    }
    auto expect_same = [&](const char* when) {
      for (const std::string& f : names) {
        ASSERT_EQ(batched.has_field(f), single.has_field(f)) << seed << " " << when << " " << f;
        if (!single.has_field(f)) continue;
        EXPECT_EQ(batched.field_values(f)->size(), single.field_values(f)->size()) << seed << " " << f;
        for (const FieldValue& v : values)
          ASSERT_EQ(batched.lookup(f, v), single.lookup(f, v)) << seed << " " << when << " " << f;
      }
      EXPECT_EQ(batched.ordered_value_count(), single.ordered_value_count()) << seed << " " << when;
      EXPECT_EQ(batched.ids_of_ints_at_most(ScalarIndex::kOrderedField, 1),
                single.ids_of_ints_at_most(ScalarIndex::kOrderedField, 1))
          << seed << " " << when;
    };
    expect_same("after the changes");
    for (NodeId id = 1; id <= 30; id += 2) {
      batched.remove_node(id);
      single.remove_node(id);
    }
    expect_same("after removing nodes");
  }
}

// A fill sized for a count of nodes, right, short or far over, gives what
// a fill left to grow gives, through the fill and the edits after it: fields
// of distinct values (sized once judged), one of a few thousand values that
// looks distinct at first, one of few values, and expiries.
TEST(ScalarIndex, FillSizedForANodeCountMatchesAGrownOne) {
  constexpr size_t kNodes = 12000;
  auto fields_of = [](size_t i, size_t version) {
    FieldMap m;
    m["key"] = FieldValue::string("k" + std::to_string(i));
    m["t"] = FieldValue::integer(static_cast<int64_t>(i * 3 + version));
    m["some"] = FieldValue::integer(static_cast<int64_t>((i * 7) % 5000));
    m["few"] = FieldValue::string(i % 3 ? "x" : "y");
    m[std::string(kZolvaExpiresAt)] = FieldValue::integer(static_cast<int64_t>(i % 900));
    return m;
  };
  std::vector<FieldMap> v1, v2;
  std::vector<NodeId> ids;
  for (size_t i = 0; i < kNodes; ++i) {
    ids.push_back(make_node_id(i * 0x9E3779B97F4A7C15ull, i));
    v1.push_back(fields_of(i, 0));
    v2.push_back(fields_of(i, 1));
  }
  // A sized fill also works in buffers kept from call to call, as the
  // open's does.
  auto fill = [&](ScalarIndex& idx, ScalarIndex::ApplyScratch* scratch) {
    std::vector<ScalarIndex::NodeChange> changes;
    for (size_t at = 0; at < kNodes; at += 512) {
      changes.clear();
      for (size_t i = at; i < std::min(kNodes, at + 512); ++i) changes.push_back({ids[i], nullptr, &v1[i]});
      idx.apply(changes, scratch);
    }
  };
  // Every third node rewritten, every seventh removed.
  auto edit = [&](ScalarIndex& idx) {
    for (size_t i = 0; i < kNodes; i += 3) {
      const ScalarIndex::NodeChange c{ids[i], &v1[i], &v2[i]};
      idx.apply({&c, 1});
    }
    for (size_t i = 0; i < kNodes; i += 7) idx.remove_node(ids[i]);
  };
  auto expect_same = [&](const ScalarIndex& a, const ScalarIndex& b, const std::string& where) {
    for (const char* f : {"key", "t", "some", "few", kZolvaExpiresAt.data()}) {
      ASSERT_EQ(a.field_values(f)->size(), b.field_values(f)->size()) << where << " " << f;
    }
    EXPECT_EQ(a.ordered_value_count(), b.ordered_value_count()) << where;
    EXPECT_EQ(a.ids_of_ints_at_most(kZolvaExpiresAt, 450), b.ids_of_ints_at_most(kZolvaExpiresAt, 450)) << where;
    for (size_t i = 0; i < kNodes; ++i) {
      for (const FieldMap* m : {&v1[i], &v2[i]})
        for (const auto& [f, v] : *m) ASSERT_EQ(a.lookup(f, v), b.lookup(f, v)) << where << " " << i << " " << f;
    }
    std::vector<std::vector<std::pair<std::string, FieldValue>>> ea(kNodes), eb(kNodes);
    auto gather = [&](const ScalarIndex& idx, auto& out) {
      idx.visit_node_entries(ids, [&](size_t i, const ScalarIndex::Entries* e) {
        if (e == nullptr) return;
        for (const HeldValue* h : *e) out[i].emplace_back(std::string(h->second.field()), h->first);
      });
    };
    gather(a, ea);
    gather(b, eb);
    EXPECT_EQ(ea, eb) << where;
  };
  ScalarIndex grown;
  fill(grown, nullptr);
  ScalarIndex::ApplyScratch scratch;
  for (const size_t hint : {size_t{1}, kNodes / 3, kNodes, kNodes * 40}) {
    ScalarIndex sized;
    sized.expect_nodes(hint);
    fill(sized, &scratch);
    expect_same(sized, grown, "filled, hint " + std::to_string(hint));
  }
  ScalarIndex sized;
  sized.expect_nodes(kNodes);
  fill(sized, &scratch);
  ScalarIndex grown_edited;
  fill(grown_edited, nullptr);
  edit(sized);
  edit(grown_edited);
  expect_same(sized, grown_edited, "edited");
}

// The per-node entries come along when a rebuilt index is swapped in, so a
// node removal afterwards still finds every list that names the node.
// The ids under Int values up to a bound are field_values() filtered, in
// its order: values of other kinds at the same number, repeated ids, lists
// long enough to chain with removed slots in them, bounds at the extremes.
TEST(ScalarIndex, IdsOfIntsAtMostAreTheFilteredFieldValues) {
  ScalarIndex idx;
  std::mt19937_64 rng(3);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<int64_t> values = {kMin, -7, 0, 1, 2, 40, 41, kMax};
  for (NodeId id = 1; id <= 400; ++id) {
    const int64_t v = values[rng() % values.size()];
    idx.insert("at", FieldValue::integer(v), id);
    if (id % 9 == 0) idx.insert("at", FieldValue::integer(v), id);  // a repeat
    if (id % 5 == 0) idx.insert("at", FieldValue::floating(static_cast<double>(v % 100)), id);
    if (id % 7 == 0) idx.insert("at", FieldValue::string("1"), id);
    idx.insert("other", FieldValue::integer(v), id + 1000);
  }
  for (NodeId id = 3; id <= 400; id += 4) idx.remove("at", FieldValue::integer(values[id % 3]), id);
  for (NodeId id = 2; id <= 400; id += 3) idx.remove_node(id);
  const auto listed = idx.field_values("at");
  ASSERT_TRUE(listed.has_value());
  for (const int64_t limit : {kMin, int64_t{-8}, int64_t{0}, int64_t{1}, int64_t{40}, kMax - 1, kMax}) {
    std::vector<NodeId> want;
    for (const auto& [value, ids] : *listed) {
      const int64_t* v = value.if_int();
      if (v != nullptr && *v <= limit) want.insert(want.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(idx.ids_of_ints_at_most("at", limit), want) << limit;
  }
  EXPECT_TRUE(idx.ids_of_ints_at_most("absent", kMax).empty());
}

// The ids of the expiry field's Int values up to a bound, from
// field_values(): lists in ascending value, each list's ids in order. Also
// checks that exactly the values with ids are kept in order.
void expect_ordered_expiries_match_lists(const ScalarIndex& idx, const std::string& where) {
  const std::string_view field = ScalarIndex::kOrderedField;
  const auto listed = idx.field_values(field);
  std::vector<std::pair<int64_t, std::vector<NodeId>>> ints;
  if (listed) {
    for (const auto& [value, ids] : *listed) {
      if (value.if_int() != nullptr && !ids.empty()) ints.emplace_back(*value.if_int(), ids);
    }
  }
  std::sort(ints.begin(), ints.end());
  EXPECT_EQ(idx.ordered_value_count(), ints.size()) << where;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (const int64_t limit : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0},
                              int64_t{3}, int64_t{10}, kMax}) {
    std::vector<NodeId> want;
    for (const auto& [v, ids] : ints)
      if (v <= limit) want.insert(want.end(), ids.begin(), ids.end());
    EXPECT_EQ(idx.ids_of_ints_at_most(field, limit), want) << where << " limit " << limit;
  }
}

// The expiry field's ordered values follow every edit: single inserts and
// removals (an emptied list stays but leaves the order; a list refilled
// comes back), batched changes that move a node from one expiry to another,
// node removals, values of other kinds at the same numbers, lists long
// enough to chain, a bulk-filled index swapped in; any mix of them.
TEST(ScalarIndex, OrderedExpiriesFollowEveryEdit) {
  const std::string field(ScalarIndex::kOrderedField);
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    ScalarIndex idx;
    auto value = [&]() -> FieldValue {
      const int64_t n = static_cast<int64_t>(rng() % 12) - 1;
      switch (rng() % 8) {
        case 0: return FieldValue::floating(static_cast<double>(n));
        case 1: return FieldValue::string(std::to_string(n));
        default: return FieldValue::integer(n);
      }
    };
    for (int step = 0; step < 400; ++step) {
      const NodeId id = 1 + rng() % 60;
      switch (rng() % 6) {
        case 0:
        case 1:
          idx.insert(field, value(), id);
          break;
        case 2:
          idx.remove(field, value(), id);
          break;
        case 3: {
          FieldMap before{{field, value()}, {"other", FieldValue::integer(1)}};
          FieldMap after{{field, value()}};
          const ScalarIndex::NodeChange changes[] = {{id, &before, nullptr}, {id, nullptr, &after},
                                                     {id + 100, nullptr, &after}};
          idx.apply(changes);
          break;
        }
        case 4:
          idx.remove_node(id);
          break;
        default:
          if (rng() % 20 == 0) {
            ScalarIndex fresh;
            for (NodeId n = 1; n <= 40; ++n) {
              const FieldMap fields{{field, value()}};
              const ScalarIndex::NodeChange added{n, nullptr, &fields};
              fresh.apply({&added, 1});
            }
            idx.replace_with(std::move(fresh));
          }
      }
      expect_ordered_expiries_match_lists(idx, "step " + std::to_string(step));
      if (HasFailure()) return;
    }
  }
}

TEST(ScalarIndex, ReplacedIndexKeepsItsPerNodeEntries) {
  ScalarIndex live;
  live.insert("old", FieldValue::integer(1), 9);
  ScalarIndex fresh;
  for (NodeId id = 1; id <= 40; ++id) {
    fresh.insert("k", FieldValue::string("shared"), id);
    fresh.insert("n", FieldValue::integer(static_cast<int64_t>(id)), id);
  }
  live.replace_with(std::move(fresh));
  EXPECT_FALSE(live.has_field("old"));
  live.remove_node(7);
  auto shared = live.lookup("k", FieldValue::string("shared"));
  EXPECT_EQ(shared.size(), 39u);
  EXPECT_EQ(std::count(shared.begin(), shared.end(), NodeId{7}), 0);
  EXPECT_TRUE(live.lookup("n", FieldValue::integer(7)).empty());
  EXPECT_EQ(live.field_values("n")->size(), 39u);  // the emptied list is dropped
  live.remove_node(9);  // listed before the swap only: nothing to do
}

TEST(ShredRecord, GoldenValueAndUnsupportedKinds) {
  FieldMap m;
  m.emplace("a", FieldValue::integer(1));
  m.emplace("b", FieldValue::string("x"));
  const std::string v = shred_record::encode(m);
  const std::string golden("\x01\0\0\0a\0\x01\0\0\0\0\0\0\0\x01\0\0\0b\x03\x01\0\0\0x", 25);
  EXPECT_EQ(v, golden);
  auto back = shred_record::decode(v);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(std::get<int64_t>((*back)[0].second.v), 1);
  EXPECT_EQ(std::get<std::string>((*back)[1].second.v), "x");
  EXPECT_EQ(shred_record::key(42), "shred::42");

  InMemoryBackend backend;
  FieldMap none;
  none.emplace("d", FieldValue::date_time(DateTime{}));
  none.emplace("l", FieldValue::list_int({1}));
  EXPECT_EQ(shred_record::encode(none), "");
  ASSERT_TRUE(shred_record::put(7, none, backend).ok());
  EXPECT_FALSE(backend.get(Partition::kInternalMetadata, "shred::7")->has_value());
  ASSERT_TRUE(shred_record::put(7, m, backend).ok());
  EXPECT_EQ(**backend.get(Partition::kInternalMetadata, "shred::7"), golden);
  ASSERT_TRUE(shred_record::del(7, backend).ok());
  EXPECT_FALSE(backend.get(Partition::kInternalMetadata, "shred::7")->has_value());
  // Truncated or hostile values do not decode.
  for (size_t cut = 1; cut < golden.size(); ++cut)
    if (cut != 14) {
      EXPECT_FALSE(shred_record::decode(golden.substr(0, cut)).has_value()) << cut;
    }
  EXPECT_FALSE(shred_record::decode(std::string("\xFF\xFF\xFF\xFF", 4)).has_value());
}

TEST(ShredRecord, MatchesTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto s = [](std::string x) { return ShredValue{std::move(x)}; };
  struct Case {
    ShredValue stored;
    FilterOp op;
    FieldValue filter;
    bool want;
  } cases[] = {
      {s("b"), FilterOp::kGt, FieldValue::string("a"), false},
      {s("a"), FilterOp::kEq, FieldValue::string("a"), true},
      {s("a"), FilterOp::kNeq, FieldValue::string("b"), true},
      {{int64_t{3}}, FilterOp::kLte, FieldValue::integer(3), true},
      {{int64_t{3}}, FilterOp::kLt, FieldValue::integer(3), false},
      {{int64_t{-1}}, FilterOp::kGt, FieldValue::integer(-2), true},
      {{int64_t{3}}, FilterOp::kEq, FieldValue::floating(3.0), false},
      {{3.0}, FilterOp::kEq, FieldValue::integer(3), false},
      {{3.0}, FilterOp::kGte, FieldValue::floating(3.0), true},
      {{nan}, FilterOp::kEq, FieldValue::floating(nan), false},
      {{nan}, FilterOp::kNeq, FieldValue::floating(nan), true},
      {{1.0}, FilterOp::kLt, FieldValue::floating(nan), false},
      {{1.0}, FilterOp::kNeq, FieldValue::floating(nan), true},
      {{true}, FilterOp::kEq, FieldValue::boolean(true), true},
      {{true}, FilterOp::kGt, FieldValue::boolean(false), false},
      {{true}, FilterOp::kNeq, FieldValue::integer(1), false},
      {s("1"), FilterOp::kEq, FieldValue::integer(1), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ShredValue::matches(cases[i].stored, cases[i].op, cases[i].filter), cases[i].want)
        << i;
}

}  // namespace
}  // namespace zv
