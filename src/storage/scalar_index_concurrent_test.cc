#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/record/memory_record.h"
#include "src/storage/scalar_index.h"
#include "src/storage/stored_record.h"

namespace zv {
namespace {

// Names over several shards, the expiry field among them; few values, so
// that writers of different nodes meet in the same lists and a list goes
// from one id to many and back while readers walk it.
const std::vector<std::string>& field_names() {
  static const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f",
                                                 std::string(ScalarIndex::kOrderedField)};
  return names;
}

FieldValue value_of(uint64_t r) {
  switch (r % 4) {
    case 0: return FieldValue::integer(static_cast<int64_t>(r % 5));
    case 1: return FieldValue::string(r % 8 < 4 ? "short" : std::string(40, static_cast<char>('a' + r % 3)));
    case 2: return FieldValue::floating(static_cast<double>(r % 3));
    default: return FieldValue::list_string({"x", std::to_string(r % 2)});
  }
}

FieldMap random_fields(std::mt19937_64& rng) {
  FieldMap m;
  for (const std::string& name : field_names())
    if (rng() % 3 != 0) m[name] = value_of(rng());
  return m;
}

// Every read a reader makes, the entries' values dereferenced.
size_t read_everything(const ScalarIndex& idx, std::span<const NodeId> ids, std::mt19937_64& rng) {
  size_t seen = 0;
  idx.visit_node_entries(ids, [&](size_t, const ScalarIndex::Entries* e) {
    if (e == nullptr) return;
    for (const HeldValue* h : *e) seen += h->second.field().size() + h->first.debug_string().size();
    (void)held_record_matches(*e, "ns", nullptr, 10);
  });
  std::vector<int8_t> verdicts(ids.size());
  idx.held_live_verdicts(ids, "ns", 10, verdicts);
  (void)idx.count_held_records("ns", 10);
  const std::string& name = field_names()[rng() % field_names().size()];
  seen += idx.lookup(name, value_of(rng())).size();
  if (auto values = idx.field_values(name)) seen += values->size();
  seen += idx.ids_of_ints_at_most(ScalarIndex::kOrderedField, 3).size();
  return seen;
}

// Two readers that read everything until the writers are done, at least
// once each; then every thread is joined.
void read_until_written(const ScalarIndex& idx, std::span<const NodeId> ids, const std::atomic<int>& writing,
                        uint64_t seed, std::vector<std::thread>& threads) {
  std::atomic<size_t> seen{0};
  for (uint64_t r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(seed + r);
      do {
        seen += read_everything(idx, ids, rng);
      } while (writing.load() > 0);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(seen.load(), 0u);  // the readers ran
}

// What one node's edits leave, kept by the one writer of the node: how many
// times the node is listed under each (field, value), and whether its
// entries may mix versions.
struct NodeModel {
  std::map<std::pair<std::string, std::string>, size_t> listed;  // debug_string of the value
  std::vector<std::pair<std::string, FieldValue>> entries;
  bool mixed = false;
  std::optional<FieldMap> last;  // the fields of its last full write

  void drop(const std::string& f, const FieldValue& v) {
    listed.erase({f, v.debug_string()});
    std::erase_if(entries, [&](const auto& e) { return e.first == f && FieldValueKeyEq{}(e.second, v); });
  }
  void add(const std::string& f, const FieldValue& v) {
    ++listed[{f, v.debug_string()}];
    entries.emplace_back(f, v);
  }
  void clear() { *this = NodeModel{}; }
};

// Writers that never pause, each the only writer of its own nodes but all
// of them meeting in the same lists and shards, beside readers that walk
// every node's entries and the lists: at the end the lists and entries are
// exactly what each node's edits, replayed alone, give.
TEST(ScalarIndexConcurrent, WritersOfTheirOwnNodesMatchAModel) {
  constexpr int kWriters = 4;
  constexpr NodeId kNodesEach = 12;
  constexpr int kSteps = 1500;
  ScalarIndex idx;
  std::vector<NodeId> all;
  for (NodeId id = 1; id <= kWriters * kNodesEach; ++id) all.push_back(id);
  std::vector<std::map<NodeId, NodeModel>> models(kWriters);
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(100 + w);
      std::map<NodeId, NodeModel>& model = models[w];
      auto pick = [&] { return 1 + static_cast<NodeId>(w) * kNodesEach + rng() % kNodesEach; };
      std::vector<FieldMap> keep;
      std::vector<FieldMap> olds;
      for (int step = 0; step < kSteps; ++step) {
        const NodeId id = pick();
        NodeModel& m = model[id];
        switch (rng() % 6) {
          case 0:
          case 1: {  // a write naming the fields it replaces (stale or not)
            FieldMap next = random_fields(rng);
            const FieldMap* removed = m.last ? &*m.last : nullptr;
            const ScalarIndex::NodeChange c{id, removed, &next};
            idx.apply({&c, 1});
            if (removed)
              for (const auto& [f, v] : *removed) m.drop(f, v);
            const bool left = !m.entries.empty();
            if (m.entries.empty()) m.mixed = false;
            for (const auto& [f, v] : next) m.add(f, v);
            if (left && !next.empty()) m.mixed = true;
            if (m.entries.empty()) m.clear();
            m.last = next;
            break;
          }
          case 2: {  // a blind write
            FieldMap next = random_fields(rng);
            const ScalarIndex::NodeChange c{id, nullptr, &next};
            idx.apply({&c, 1});
            if (!m.entries.empty() && !next.empty()) m.mixed = true;
            for (const auto& [f, v] : next) m.add(f, v);
            m.last = next;
            break;
          }
          case 3:
            idx.remove_node(id);
            m.clear();
            break;
          case 4: {  // one field by hand
            const std::string& f = field_names()[rng() % field_names().size()];
            const FieldValue v = value_of(rng());
            if (rng() % 2 == 0) {
              if (std::any_of(m.entries.begin(), m.entries.end(), [&](const auto& e) { return e.first == f; }))
                m.mixed = true;
              idx.insert(f, v, id);
              m.add(f, v);
            } else {
              idx.remove(f, v, id);
              m.drop(f, v);
              if (m.entries.empty()) m.clear();
            }
            break;
          }
          default: {  // several of its nodes in one call, one of them twice
            keep.clear();
            keep.reserve(3);
            olds.clear();
            olds.reserve(3);
            std::vector<ScalarIndex::NodeChange> changes;
            std::vector<NodeId> ids = {pick(), pick()};
            ids.push_back(ids[0]);
            for (NodeId n : ids) {
              keep.push_back(random_fields(rng));
              NodeModel& nm = model[n];
              const FieldMap* removed = nullptr;
              if (nm.last) {
                olds.push_back(*nm.last);
                removed = &olds.back();
              }
              changes.push_back({n, removed, &keep.back()});
              if (removed)
                for (const auto& [f, v] : *removed) nm.drop(f, v);
              const bool left = !nm.entries.empty();
              if (nm.entries.empty()) nm.mixed = false;
              for (const auto& [f, v] : keep.back()) nm.add(f, v);
              if (left && !keep.back().empty()) nm.mixed = true;
              if (nm.entries.empty()) nm.clear();
              nm.last = keep.back();
            }
            idx.apply(changes);
            break;
          }
        }
      }
      writing.fetch_sub(1);
    });
  }
  read_until_written(idx, all, writing, 7, threads);

  std::map<std::pair<std::string, std::string>, std::vector<NodeId>> want;
  for (const auto& model : models)
    for (const auto& [id, m] : model)
      for (const auto& [fv, n] : m.listed) want[fv].insert(want[fv].end(), n, id);
  for (const std::string& f : field_names()) {
    for (uint64_t r = 0; r < 64; ++r) {
      const FieldValue v = value_of(r);
      std::vector<NodeId> got = idx.lookup(f, v);
      std::sort(got.begin(), got.end());
      std::vector<NodeId> expected = want[{f, v.debug_string()}];
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(got, expected) << f << " " << v.debug_string();
    }
  }
  for (const auto& model : models) {
    for (const auto& node : model) {
      const NodeId id = node.first;
      const NodeModel& m = node.second;
      const NodeId ids[1] = {id};
      idx.visit_node_entries(ids, [&](size_t, const ScalarIndex::Entries* e) {
        ASSERT_EQ(e == nullptr, m.entries.empty() || m.mixed) << "node " << static_cast<uint64_t>(id);
        if (e == nullptr) return;
        std::vector<std::string> got, expected;
        for (const HeldValue* h : *e) got.push_back(std::string(h->second.field()) + h->first.debug_string());
        for (const auto& [f, v] : m.entries) expected.push_back(f + v.debug_string());
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << "node " << static_cast<uint64_t>(id);
      });
    }
  }
}

// Writers that never pause, all on the same few nodes (their lists and
// entries then go out of step, as concurrent writes of one node may leave
// them), readers that dereference every entry, and fills swapped in
// meanwhile: nothing an entry points at is freed under it. Once quiet, a
// fill swapped in gives exact answers again.
TEST(ScalarIndexConcurrent, WritersOfTheSameNodesAndSwapsStaySafe) {
  constexpr NodeId kNodes = 4;
  constexpr int kSteps = 2000;
  ScalarIndex idx;
  std::vector<NodeId> all;
  for (NodeId id = 1; id <= kNodes; ++id) all.push_back(id);
  std::atomic<int> writing{4};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(200 + w);
      std::map<NodeId, FieldMap> last;
      for (int step = 0; step < kSteps; ++step) {
        const NodeId id = 1 + rng() % kNodes;
        FieldMap next = random_fields(rng);
        switch (rng() % 4) {
          case 0: {
            auto it = last.find(id);
            const ScalarIndex::NodeChange c{id, it != last.end() ? &it->second : nullptr, &next};
            idx.apply({&c, 1});
            break;
          }
          case 1: {  // a put: the old fields out, then the new in, apart
            auto it = last.find(id);
            if (it != last.end()) {
              const ScalarIndex::NodeChange gone{id, &it->second, nullptr};
              idx.apply({&gone, 1});
            }
            const ScalarIndex::NodeChange added{id, nullptr, &next};
            idx.apply({&added, 1});
            break;
          }
          case 2:
            idx.remove_node(id);
            break;
          default:
            idx.insert(field_names()[rng() % field_names().size()], value_of(rng()), id);
            break;
        }
        last[id] = std::move(next);
      }
      writing.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    std::mt19937_64 rng(3);
    while (writing.load() > 0) {
      ScalarIndex fresh;
      std::vector<FieldMap> maps;
      for (NodeId id = 1; id <= kNodes; ++id) maps.push_back(random_fields(rng));
      for (NodeId id = 1; id <= kNodes; ++id) {
        const ScalarIndex::NodeChange c{id, nullptr, &maps[id - 1]};
        fresh.apply({&c, 1});
      }
      idx.replace_with(std::move(fresh));
      std::this_thread::yield();
    }
  });
  read_until_written(idx, all, writing, 9, threads);

  ScalarIndex fresh;
  const FieldMap fields = {{"a", FieldValue::integer(1)}, {"b", FieldValue::string("short")}};
  for (NodeId id = 1; id <= kNodes; ++id) {
    const ScalarIndex::NodeChange c{id, nullptr, &fields};
    fresh.apply({&c, 1});
  }
  idx.replace_with(std::move(fresh));
  EXPECT_EQ(idx.lookup("a", FieldValue::integer(1)), all);
  idx.remove_node(2);
  EXPECT_EQ(idx.lookup("b", FieldValue::string("short")), (std::vector<NodeId>{1, 3, 4}));
  EXPECT_TRUE(idx.lookup("c", FieldValue::integer(0)).empty());
}

}  // namespace
}  // namespace zv
