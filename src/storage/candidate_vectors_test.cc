#include "src/storage/candidate_vectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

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
  // The first write fixes the resident length at 8.
  std::vector<NodeId> ids;
  for (size_t c = 0; c < cases.size(); ++c) {
    const NodeId id = 100 + c;
    ids.push_back(id);
    for (const VectorRepr& v : cases[c].writes) {
      ASSERT_TRUE(e->insert(testing::test_node(id, v)).ok()) << cases[c].name;
    }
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

}  // namespace
}  // namespace zv
