#include "src/storage/candidate_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/index/hnsw_index.h"
#include "src/storage/storage_engine.h"
#include "src/storage/stored_node.h"
#include "src/storage/testing/engine_fixture.h"

namespace zv {
namespace {

std::vector<float> ramp_values(float seed, size_t dim) {
  std::vector<float> v(dim);
  for (size_t i = 0; i < dim; ++i) v[i] = seed + 0.25f * float(i);
  return v;
}

// What a visit saw of one id: its values' bytes, or none.
using SeenValues = std::optional<std::string>;

std::vector<SeenValues> visits_of(std::span<const NodeId> ids,
                          const std::function<ZolvaStatus(
                              std::span<const NodeId>,
                              const std::function<void(size_t, const F32View*)>&)>& each) {
  std::vector<SeenValues> seen(ids.size());
  std::vector<int> visits(ids.size(), 0);
  const ZolvaStatus st = each(ids, [&](size_t k, const F32View* v) {
    ++visits[k];
    if (v != nullptr) seen[k] = std::string(reinterpret_cast<const char*>(v->bytes()), v->size() * 4);
  });
  EXPECT_TRUE(st.ok());
  for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(visits[k], 1) << "id at " << k;
  return seen;
}

// Every kind of node an exact scan meets reads the same values (or none)
// from the index's resident copy as from the vector store, and only nodes
// whose values never changed since the index first held them are served
// from that copy.
TEST(CandidateVectors, SameValuesAsTheStoreForEveryKindOfNode) {
  auto e = testing::memory_engine();
  struct Case {
    const char* name;
    std::vector<VectorRepr> writes;  // written in turn through the writer
    bool deleted;                    // then deleted
    std::optional<VectorRepr> again; // then written once more
    bool resident;
  };
  const std::vector<Case> cases = {
      {"written once", {VectorRepr::f32(ramp_values(1, 8))}, false, std::nullopt, true},
      {"rewritten with the same values",
       {VectorRepr::f32(ramp_values(2, 8)), VectorRepr::f32(ramp_values(2, 8))}, false, std::nullopt, true},
      {"rewritten with other values",
       {VectorRepr::f32(ramp_values(3, 8)), VectorRepr::f32(ramp_values(4, 8))}, false, std::nullopt, false},
      {"rewritten back to its first values",
       {VectorRepr::f32(ramp_values(5, 8)), VectorRepr::f32(ramp_values(6, 8)), VectorRepr::f32(ramp_values(5, 8))},
       false, std::nullopt, false},
      {"another length", {VectorRepr::f32(ramp_values(7, 4))}, false, std::nullopt, false},
      {"a code", {VectorRepr::sq8(2.0f, std::vector<int8_t>(8, 3))}, false, std::nullopt, false},
      {"a code over values",
       {VectorRepr::f32(ramp_values(8, 8)), VectorRepr::sq8(1.0f, std::vector<int8_t>(8, 1))}, false,
       std::nullopt, false},
      {"no vector", {VectorRepr::none()}, false, std::nullopt, false},
      {"deleted", {VectorRepr::f32(ramp_values(9, 8))}, true, std::nullopt, false},
      {"deleted, then written with the same values", {VectorRepr::f32(ramp_values(10, 8))}, true,
       VectorRepr::f32(ramp_values(10, 8)), true},
      {"deleted, then written with other values", {VectorRepr::f32(ramp_values(11, 8))}, true,
       VectorRepr::f32(ramp_values(12, 8)), false},
      {"never written", {}, false, std::nullopt, false},
  };
  // Handles taken before anything was written (no id has a place yet) and
  // before the second round of writes: the visits by handle must see what
  // the store holds after all of them.
  std::vector<NodeId> all_ids;
  for (size_t c = 0; c < cases.size(); ++c) all_ids.push_back(100 + c);
  std::vector<NodeId> listed = all_ids;
  listed.insert(listed.end(), all_ids.rbegin(), all_ids.rend());
  const auto before_writes = CandidateHandles::build(e->vector_index(), listed);
  std::shared_ptr<const CandidateHandles> mid_writes;
  // The first write fixes the resident length at 8.
  std::vector<NodeId> ids;
  for (size_t c = 0; c < cases.size(); ++c) {
    const NodeId id = 100 + c;
    ids.push_back(id);
    for (const VectorRepr& v : cases[c].writes) {
      ASSERT_TRUE(e->insert(testing::test_node(id, v)).ok()) << cases[c].name;
    }
    if (c + 1 == cases.size()) mid_writes = CandidateHandles::build(e->vector_index(), listed);
    if (cases[c].deleted) {
      ASSERT_TRUE(e->delete_node(id, "test").ok()) << cases[c].name;
    }
    if (cases[c].again) {
      ASSERT_TRUE(e->insert(testing::test_node(id, *cases[c].again)).ok()) << cases[c].name;
    }
  }
  // Each id more than once, and in both orders.
  std::vector<NodeId> asked = ids;
  asked.insert(asked.end(), ids.rbegin(), ids.rend());

  std::vector<const float*> resident(asked.size());
  e->vector_index()->resident_values_many(asked, resident);
  const std::vector<SeenValues> from_store = visits_of(asked, [&](auto ids_, const auto& visit) {
    return for_each_stored_vector(*e, ids_, visit);
  });
  const std::vector<SeenValues> chosen = visits_of(asked, [&](auto ids_, const auto& visit) {
    return for_each_candidate_vector(*e, ids_, visit);
  });
  for (size_t k = 0; k < asked.size(); ++k) {
    const Case& c = cases[k < ids.size() ? k : asked.size() - 1 - k];
    EXPECT_EQ(chosen[k], from_store[k]) << c.name;
    EXPECT_EQ(resident[k] != nullptr, c.resident) << c.name;
  }
  // By handle: each id once, at its first position, with the same values.
  const auto after_writes = CandidateHandles::build(e->vector_index(), listed);
  EXPECT_TRUE(before_writes->handles.empty());
  EXPECT_EQ(after_writes->handles.size() + after_writes->unplaced.size(), ids.size());
  EXPECT_TRUE(std::is_sorted(after_writes->handles.begin(), after_writes->handles.end()));
  for (const auto& held : {before_writes, mid_writes, after_writes}) {
    std::vector<int> visits(listed.size(), 0);
    std::vector<SeenValues> seen(listed.size());
    ASSERT_TRUE(for_each_candidate_vector(*e, *held, [&](size_t k, const F32View* v) {
                  ++visits[k];
                  if (v != nullptr) seen[k] = std::string(reinterpret_cast<const char*>(v->bytes()), v->size() * 4);
                }).ok());
    for (size_t k = 0; k < listed.size(); ++k) {
      const Case& c = cases[k < ids.size() ? k : listed.size() - 1 - k];
      EXPECT_EQ(visits[k], k < ids.size() ? 1 : 0) << c.name;
      if (k < ids.size()) {
        EXPECT_EQ(seen[k], from_store[k]) << c.name;
      }
    }
  }
  // The ids written once are served from the index, with the store's bits.
  EXPECT_TRUE(from_store[0].has_value());
  EXPECT_EQ(std::memcmp(resident[0], from_store[0]->data(), from_store[0]->size()), 0);
}

// Before the index has held any values nothing is resident, and a node
// stored without values reads as the store holds it: an empty run.
TEST(CandidateVectors, BeforeAnyValuesEveryIdIsReadFromTheStore) {
  auto e = testing::memory_engine();
  std::vector<NodeId> ids = {1, 2, 3};
  // Kind 0 without values, then values: no block is written before the first values.
  ASSERT_TRUE(e->insert(testing::test_node(1, VectorRepr::none())).ok());
  std::vector<const float*> resident(ids.size());
  EXPECT_EQ(e->vector_index()->resident_values_many(ids, resident), 0u);
  for (const float* p : resident) EXPECT_EQ(p, nullptr);
  ASSERT_TRUE(e->insert(testing::test_node(2, VectorRepr::f32(ramp_values(1, 4)))).ok());
  const std::vector<SeenValues> from_store = visits_of(ids, [&](auto ids_, const auto& visit) {
    return for_each_stored_vector(*e, ids_, visit);
  });
  const std::vector<SeenValues> chosen = visits_of(ids, [&](auto ids_, const auto& visit) {
    return for_each_candidate_vector(*e, ids_, visit);
  });
  EXPECT_EQ(chosen, from_store);
  EXPECT_EQ(chosen[0], SeenValues(std::string()));  // kind 0 without values: an empty run
  EXPECT_TRUE(chosen[1].has_value());
  EXPECT_FALSE(chosen[2].has_value());
}

// The cache hands out an entry only for the very list and index it was
// built from, and keeps the most recently used lists within its bound.
TEST(CandidateHandleCache, EntriesStandForTheirListAndIndexOnly) {
  auto e = testing::memory_engine();
  for (NodeId id = 1; id <= 6; ++id) {
    ASSERT_TRUE(e->insert(testing::test_node(id, VectorRepr::f32(ramp_values(float(id), 4)))).ok());
  }
  CandidateHandleCache cache(8);
  const std::vector<NodeId> a = {3, 1, 3, 2};
  const auto first = cache.get(e->vector_index(), "a", a);
  EXPECT_EQ(cache.get(e->vector_index(), "a", a), first);
  EXPECT_EQ(first->handles.size(), 3u);
  EXPECT_EQ(first->unplaced.size(), 0u);
  struct Case {
    const char* name;
    std::vector<NodeId> listed;
  };
  for (const Case& c : {Case{"another order", {1, 3, 3, 2}}, Case{"one id fewer", {3, 1, 3}},
                        Case{"one id more", {3, 1, 3, 2, 9}}, Case{"one repeat fewer", {3, 1, 2}}}) {
    const auto other = cache.get(e->vector_index(), "a", c.listed);
    EXPECT_NE(other, first) << c.name;
    EXPECT_EQ(other->listed, c.listed) << c.name;
  }
  // Another index instance (a rebuild swaps one in): the handles are not its.
  const auto before_swap = cache.get(e->vector_index(), "a", a);
  EXPECT_EQ(cache.get(e->vector_index(), "a", a), before_swap);
  auto copy = CandidateHandles::build(e->vector_index(), a);
  e->swap_vector_index(std::make_shared<HnswIndex>(HnswConfig{}, IndexBacking::in_memory()));
  EXPECT_FALSE(copy->stands_for(*e->vector_index(), a));
  EXPECT_NE(cache.get(e->vector_index(), "a", a), before_swap);
  // The bound: 8 listed ids in all; the least recently used go first, and a
  // list beyond the bound is never kept.
  const auto b = cache.get(e->vector_index(), "b", {1, 2, 3});
  const auto c = cache.get(e->vector_index(), "c", {4, 5, 6});
  EXPECT_EQ(cache.listed_ids(), 6u);  // "a" (4) went for "c"
  EXPECT_EQ(cache.get(e->vector_index(), "b", {1, 2, 3}), b);
  const auto big = cache.get(e->vector_index(), "d", {1, 2, 3, 4, 5, 6, 1, 2, 3});
  EXPECT_NE(cache.get(e->vector_index(), "d", big->listed), big);
  EXPECT_EQ(cache.get(e->vector_index(), "c", {4, 5, 6}), c);
  EXPECT_LE(cache.listed_ids(), 8u);
}

}  // namespace
}  // namespace zv
