/*
 * Checks the HNSW vector index through its public calls: lookups, counters, graph upkeep, memory
 * reporting, backing and config limits. Each test builds its own index, so no state passes between
 * tests, and the memory check runs in a process of its own. Graph tests add nodes first and then
 * overwrite their neighbour lists with store_layer_list, so the expected results don't depend on
 * the links that adding makes. Removing a node leaves its id behind in other nodes' lists;
 * integrity_violations reports such ids and materialize_layers drops them.
 */
#include "src/index/hnsw_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "platform/zeroed_pages.h"
#include "src/index/index_file.h"
#include "src/index/testing/index_fixture.h"
#include "src/index/testing/resident.h"
#include "src/index/testing/vector_data.h"

namespace zv {
namespace {

using testing::add_at;
using testing::euclidean_config;
using testing::make_index;

TEST(HnswIndexTest, EmptyIndexAnswersEveryQueryEmpty) {
  auto index = make_index(euclidean_config());
  EXPECT_EQ(index->memory_usage(), 0u);
  EXPECT_FALSE(index->top_level_node());
  EXPECT_FALSE(index->integrity_violations());
  EXPECT_TRUE(index->bfs_order().empty());
  const MaterializeReport rep = index->materialize_layers();
  // The fields are unsigned counts, so one sum of zero shows that each of them is zero.
  EXPECT_EQ(rep.entries_examined + rep.lists_examined + rep.dangling_ids, 0u);
  EXPECT_EQ(index->len(), 0u);
  EXPECT_TRUE(index->is_empty());
  EXPECT_TRUE(index->node_ids().empty());
  EXPECT_TRUE(index->node_summaries().empty());
  EXPECT_FALSE(index->entry_point());
  const std::vector<float> q = {1, 2};
  // The metric comes with the query, so cosine is asked here of an index configured as Euclidean.
  for (auto metric : {DistanceMetric::kCosine, DistanceMetric::kEuclidean}) {
    EXPECT_TRUE(index->search_nearest_with_metric(q, FilterBitset::unfiltered(), 5, nullptr, metric)
                    .empty());
    for (uint8_t method : {0, 2, 3, 5}) {
      auto r = index->search_by_method(method, q, FilterBitset::unfiltered(), 5, metric);
      ASSERT_TRUE(r.ok());
      // A uint8_t would be streamed as a character, so the cast makes a failure print the method
      // as a number.
      EXPECT_TRUE(r->empty()) << int(method);
    }
  }
}

TEST(HnswIndexTest, UnknownIdsAnswerNone) {
  auto index = make_index(euclidean_config());
  // One known node makes the lookups below miss in an index that holds something, and gives the
  // layer 7 query a real node to ask about.
  add_at(*index, 1, {1, 0});
  const NodeId unknown = 99;
  EXPECT_FALSE(index->storage_offset(unknown));
  EXPECT_FALSE(index->vector(unknown));
  EXPECT_FALSE(index->vector_and_offset(unknown));
  EXPECT_FALSE(index->is_sq8(unknown));
  EXPECT_FALSE(index->contains(unknown));
  EXPECT_TRUE(index->neighbors(unknown, 0).empty());
  EXPECT_TRUE(index->node_layer_neighbors(unknown, 0).empty());
  EXPECT_TRUE(index->neighbors(1, 7).empty()) << "layer above the node's top";
  // Zero can't be mistaken for a node on the bottom layer: node_level counts layers, so a node
  // added at level 2 answers 3.
  EXPECT_EQ(index->node_level(unknown), 0u);
  EXPECT_FALSE(index->set_storage_offset(unknown, 5));
  EXPECT_FALSE(index->remove(unknown));
  EXPECT_EQ(index->len(), 1u);
}

// memory_usage() follows what the index really holds: the growth of the
// process while an index is built, and its fall when nodes go.
bool memory_usage_within_a_tenth_of_resident_growth() {
  // Failures are returned as false because the result goes back through the fresh-process check
  // that calls this function. Any change to the counts or the dimension also changes how much the
  // tolerances below let through.
  constexpr size_t kDim = 128, kNodes = 10000;
  const auto data = testing::gaussian_vectors(kNodes, kDim, 3);
  // The baseline is read after the input is generated; otherwise its 10000 * 128 * 4 = 5,120,000
  // bytes would count as growth of the index.
  const uint64_t before = testing::resident_bytes();
  auto index = make_index(euclidean_config());
  if (index->memory_usage() != 0) return false;
  for (size_t i = 0; i < kNodes; ++i) {
    std::vector<float> v(data.begin() + i * kDim, data.begin() + (i + 1) * kDim);
    // Random levels give some nodes upper layers, so their lists are part of what is measured.
    if (!index->add_at_level(i + 1, FilterBitset(), VectorRepr::f32(v), i, index->random_level())
             .ok())
      return false;
  }
  const double grown = static_cast<double>(testing::resident_bytes() - before);
  const double reported = static_cast<double>(index->memory_usage());
  std::fprintf(stderr, "reported %.0f, resident growth %.0f\n", reported, grown);
  // The report counts the written part of the last chunk rounded up to a
  // whole huge page, which backs it when the kernel has one to give; when
  // it has none at hand (memory fragmented by a busy machine) small pages
  // back only what was written, up to one huge page less.
  const double unbacked_tail = static_cast<double>(huge_page_size());
  // The bounds are lopsided on purpose: reporting too much may also include the unbacked tail,
  // reporting too little may not. With 10 MB of growth and a 2 MB huge page, reports from 9 MB to
  // 13 MB pass.
  if (reported - grown > 0.1 * grown + unbacked_tail || grown - reported > 0.1 * grown) return false;
  for (size_t i = 0; i < kNodes; ++i)
    if (!index->remove(i + 1)) return false;
  // Only a rise is refused here; removal need not bring the figure down to zero.
  if (static_cast<double>(index->memory_usage()) > reported) return false;
  // The values are held once, in the search views: the same nodes added
  // again take them back rather than a second copy.
  for (size_t i = 0; i < kNodes; ++i) {
    std::vector<float> v(data.begin() + i * kDim, data.begin() + (i + 1) * kDim);
    // Level 0 is used this time, so the second round asks for no new upper layers and the
    // comparison below is about the values.
    if (!index->add_at_level(i + 1, FilterBitset(), VectorRepr::f32(v), i, 0).ok()) return false;
  }
  const double again = static_cast<double>(index->memory_usage());
  std::fprintf(stderr, "after adding again %.0f\n", again);
  // The slack is 0.1 * 10000 * 128 * 4 = 512,000 bytes, while a second copy of the values would
  // add ten times that.
  return again < reported + 0.1 * kNodes * kDim * sizeof(float);
}

// memory_usage() follows what the index really holds: the growth of the
// process while an index is built, and its fall when nodes go.
TEST(HnswIndexTest, MemoryUsageFollowsResidentMemory) {
  // In a shared process, memory freed by earlier tests could be reused without the resident size
  // growing, which would make the measured growth too small.
  ZV_EXPECT_IN_FRESH_PROCESS(memory_usage_within_a_tenth_of_resident_growth());
}

// contains_many, storage_offset_many and offset_and_code_many answer as
// contains, storage_offset and offset_and_code do, id by id: known (some
// held as codes), removed and never seen ids, repeats, ids of every shard in
// any order, groups longer than the read-ahead and shorter.
TEST(HnswIndexTest, GroupLookupsAnswerAsOneByOne) {
  auto index = make_index(euclidean_config());
  // The fixed seed makes ids and groups the same on each run, so a failure can be repeated.
  std::mt19937_64 rng(3);
  std::vector<NodeId> ids;
  for (NodeId id = 1; id <= 600; ++id) {
    // Every seventh id gets a random first part, which spreads the ids widely; the rest keep 0
    // there.
    const NodeId wide = make_node_id(id % 7 == 0 ? rng() : 0, id);
    ids.push_back(wide);
    // The id is already in the list, so it still gets looked up. Of 600 ids, 120 are never added,
    // 160 are added as codes and 44 are removed again, which leaves 436 known.
    if (id % 5 == 0) continue;  // never added
    if (id % 3 == 0) {
      // The remainder stays within 0 to 99, so it fits in an int8_t, whose largest value is 127.
      ASSERT_TRUE(
          index->add(wide, FilterBitset(), VectorRepr::sq8(0.5f, {static_cast<int8_t>(id % 100), 1}), id)
              .ok());
    } else {
      add_at(*index, wide, {static_cast<float>(id), 1});
    }
    if (id % 11 == 0) index->remove(wide);
  }
  for (const size_t len : {size_t{0}, size_t{1}, size_t{9}, size_t{17}, ids.size()}) {
    std::vector<NodeId> group;
    // Drawing with replacement gives repeats and an arbitrary order, even in the group of 600.
    for (size_t k = 0; k < len; ++k) group.push_back(ids[rng() % ids.size()]);
    // The filler 7 is neither 0 nor 1, so a slot that contains_many fails to write can't pass as
    // an answer.
    std::vector<uint8_t> got(group.size(), 7);
    index->contains_many(group, got);
    for (size_t k = 0; k < group.size(); ++k)
      ASSERT_EQ(got[k], index->contains(group[k]) ? 1 : 0) << "len " << len << " at " << k;
    std::vector<std::optional<uint64_t>> offsets(group.size());
    index->storage_offset_many(group, offsets);
    for (size_t k = 0; k < group.size(); ++k)
      ASSERT_EQ(offsets[k], index->storage_offset(group[k])) << "len " << len << " at " << k;
    std::vector<std::optional<VectorIndexPort::OffsetAndCode>> entries(group.size());
    index->offset_and_code_many(group, entries);
    size_t coded = 0;
    for (size_t k = 0; k < group.size(); ++k) {
      const auto one = index->offset_and_code(group[k]);
      if (one && one->code) ++coded;
      // This has to be fatal and come before the dereferences: past it, either both answers hold a
      // value or neither does.
      ASSERT_EQ(entries[k].has_value(), one.has_value()) << "len " << len << " at " << k;
      if (!one) continue;
      EXPECT_EQ(entries[k]->offset, one->offset);
      EXPECT_EQ(entries[k]->code, one->code);
    }
    // Checked for the full-size group only, since a short one may happen to draw no coded node.
    if (len == ids.size()) {
      EXPECT_GT(coded, 0u) << "the group holds nodes kept as codes";
    }
  }
}

TEST(HnswIndexTest, LookupsAndCounters) {
  auto index = make_index(euclidean_config());
  add_at(*index, 1, {1, 0}, 2);
  add_at(*index, 2, {0, 1});
  ASSERT_TRUE(index->add(3, FilterBitset(), VectorRepr::sq8(1.0f, {1, 2}), 30).ok());
  EXPECT_EQ(index->storage_offset(1), 1u);
  EXPECT_EQ(index->vector_and_offset(2)->second, VectorRepr::f32({0, 1}));
  EXPECT_EQ(index->is_sq8(3), true);
  EXPECT_EQ(index->is_sq8(1), false);
  // Node 1 was added at level 2: node_level counts its layers 0, 1 and 2, whereas max_level gives
  // the highest layer number.
  EXPECT_EQ(index->node_level(1), 3u);
  EXPECT_EQ(index->max_level(), 2u);
  EXPECT_EQ(index->entry_point(), NodeId{1});
  EXPECT_TRUE(index->set_storage_offset(2, 77));
  EXPECT_EQ(index->storage_offset(2), 77u);
  EXPECT_EQ(index->node_summaries().size(), 3u);
  // The node counter is kept apart from the nodes themselves: subtracting 2 takes it from 3 to 1
  // while len() still finds 3.
  index->sub_node_count(2);
  EXPECT_EQ(index->node_count(), 1u);
  EXPECT_EQ(index->len(), 3u);
}

TEST(HnswIndexTest, RemovingTheEntryPointLeavesItToTheCaller) {
  auto index = make_index(euclidean_config());
  add_at(*index, 1, {1, 0}, 1);
  add_at(*index, 2, {0, 1});
  ASSERT_TRUE(index->remove(1));
  // remove() touches neither the entry point nor the node counter, so the caller has to repair
  // both; only len() drops.
  EXPECT_EQ(index->entry_point(), NodeId{1});
  EXPECT_EQ(index->node_count(), 2u);
  EXPECT_EQ(index->len(), 1u);
  auto v = index->integrity_violations();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->back(), "Entry point 1 does not exist in the node map");
  // The dereference relies on node 2 still being there, as an empty index has no top-level node.
  index->set_entry_point(*index->top_level_node());
  EXPECT_EQ(index->entry_point(), NodeId{2});
  // kMaxNodeId stands for no entry point, so it reads back as an empty optional.
  index->set_entry_point(kMaxNodeId);
  EXPECT_FALSE(index->entry_point());
}

// Nodes 3, 4, 7 and 9 on layer 0 with hand-written lists.
std::unique_ptr<HnswIndex> four_node_graph() {
  auto index = make_index(euclidean_config());
  for (NodeId id : {3, 4, 7, 9}) add_at(*index, id, {float(id), 0});
  const std::vector<NodeId> l7 = {3, 9, 4}, l3 = {9}, none = {};
  // Node 9 is listed by nodes 7 and 3 and by no other, and sits in the middle of node 7's list.
  // Tests that remove it count on these two links and on the order 3, 9, 4.
  index->store_layer_list(7, 0, l7);
  index->store_layer_list(3, 0, l3);
  index->store_layer_list(4, 0, none);
  index->store_layer_list(9, 0, none);
  return index;
}

TEST(HnswIndexTest, IntegrityMessages) {
  auto index = four_node_graph();
  EXPECT_FALSE(index->integrity_violations());
  const std::vector<NodeId> self = {4};
  index->store_layer_list(4, 0, self);
  ASSERT_TRUE(index->remove(9));
  auto v = index->integrity_violations();
  ASSERT_TRUE(v);
  // Messages are expected in ascending node id, and the whole vector is compared, so order and
  // wording both matter.
  const std::vector<std::string> want = {
      "Node 3 references non-existent neighbor 9 at layer 0",
      "Node 4 has a self-loop at layer 0",
      "Node 7 references non-existent neighbor 9 at layer 0",
  };
  EXPECT_EQ(*v, want);
}

// Violations on an upper layer and in a layer-0 list too long for the
// search view (held in the layer map instead) are found as on a short one.
TEST(HnswIndexTest, IntegrityMessagesOnEveryLayerAndListKind) {
  HnswConfig cfg = euclidean_config();
  cfg.m_max0 = 2;  // layer-0 lists of three stay out of the view
  auto index = make_index(cfg);
  add_at(*index, 3, {3, 0});
  add_at(*index, 4, {4, 0});
  add_at(*index, 7, {7, 0}, 1);
  add_at(*index, 9, {9, 0});
  const std::vector<NodeId> long3 = {4, 7, 9}, short7 = {3}, up7 = {9, 7, 3}, none = {};
  index->store_layer_list(3, 0, long3);
  index->store_layer_list(4, 0, none);
  index->store_layer_list(7, 0, short7);
  index->store_layer_list(7, 1, up7);
  index->store_layer_list(9, 0, none);
  // Taken before the removal to show that the self-loop is the only violation so far; removing
  // node 9 must then add exactly two more, one per layer.
  const auto before = index->integrity_violations();
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, std::vector<std::string>{"Node 7 has a self-loop at layer 1"});
  ASSERT_TRUE(index->remove(9));
  auto v = index->integrity_violations();
  ASSERT_TRUE(v);
  const std::vector<std::string> want = {
      "Node 3 references non-existent neighbor 9 at layer 0",
      "Node 7 references non-existent neighbor 9 at layer 1",
      "Node 7 has a self-loop at layer 1",
  };
  EXPECT_EQ(*v, want);
}

TEST(HnswIndexTest, MaterializeRemovesDanglingIds) {
  auto index = four_node_graph();
  EXPECT_EQ(index->reverse_link_count(9), 2u);
  ASSERT_TRUE(index->remove(9));
  const MaterializeReport rep = index->materialize_layers();
  EXPECT_EQ(rep.entries_examined, 4u);  // layer-count entries stay for removed nodes
  EXPECT_EQ(rep.lists_examined, 4u);
  // One dangling id from node 7's list and one from node 3's. Node 7 goes from 3, 9, 4 to 3, 4
  // with the order kept, and node 3 is left with an empty list.
  EXPECT_EQ(rep.dangling_ids, 2u);
  EXPECT_EQ(index->neighbors(7, 0), (std::vector<NodeId>{3, 4}));
  EXPECT_EQ(index->node_layer_neighbors(7, 0), (std::vector<NodeId>{3, 4}));
  EXPECT_TRUE(index->neighbors(3, 0).empty());
  EXPECT_EQ(index->reverse_link_count(9), 0u);
  EXPECT_FALSE(index->integrity_violations());
}

TEST(HnswIndexTest, BfsOrder) {
  auto index = make_index(euclidean_config());
  for (NodeId id : {5, 9, 1, 2}) add_at(*index, id, {float(id), 1});
  const std::vector<NodeId> l2 = {9, 1}, none = {};
  for (NodeId id : {5, 9, 1}) index->store_layer_list(id, 0, none);
  index->store_layer_list(2, 0, l2);
  index->set_entry_point(kMaxNodeId);
  // Without an entry point the order is plain ascending id, and links are ignored: following node
  // 2's list would have put 9 before 5.
  EXPECT_EQ(index->bfs_order(), (std::vector<NodeId>{1, 2, 5, 9}));
  index->set_entry_point(2);
  // The walk starts at 2, takes its neighbours in list order, 9 then 1, and appends node 5, which
  // no link reaches.
  EXPECT_EQ(index->bfs_order(), (std::vector<NodeId>{2, 9, 1, 5}));
}

TEST(HnswIndexTest, TopLevelNodeTieGoesToTheLastVisited) {
  auto index = make_index(euclidean_config());
  add_at(*index, 1, {1, 0}, 2);
  add_at(*index, 2, {0, 1}, 2);
  // A lower node added last shows that the level decides first and that position only breaks ties.
  add_at(*index, 3, {1, 1}, 0);
  EXPECT_EQ(index->top_level_node(), NodeId{2});
}

TEST(HnswIndexTest, MutationCounterCountsRecordChanges) {
  auto index = make_index(euclidean_config());
  uint64_t last = index->mutation_count();
  // Each call moves the baseline forward, so it reports only changes since the previous call;
  // skipping one would blend two steps together.
  auto changed = [&] {
    const uint64_t now = index->mutation_count();
    const bool moved = now > last;
    last = now;
    return moved;
  };
  add_at(*index, 1, {1, 0});
  EXPECT_TRUE(changed()) << "insert";
  // Id 1 is already present, so this add replaces its vector.
  ASSERT_TRUE(index->add(1, FilterBitset(), VectorRepr::f32({0, 1}), 1).ok());
  EXPECT_TRUE(changed()) << "update in place";
  (void)index->search_by_method(2, std::vector<float>{1, 0}, FilterBitset::unfiltered(), 1,
                                DistanceMetric::kEuclidean);
  EXPECT_FALSE(changed()) << "search";
  // The vectors and filters an IVF cache is built from stay as they were.
  EXPECT_TRUE(index->set_storage_offset(1, 9));
  EXPECT_FALSE(changed()) << "storage offset";
  EXPECT_TRUE(index->remove(1));
  EXPECT_TRUE(changed()) << "remove";
}

TEST(HnswIndexTest, BackingAndEmptyLike) {
  testing::TempDir dir;
  const std::string path = fs::join(dir.path(), "vector_index.bin");
  HnswConfig cfg = euclidean_config(123);
  // Several fields are set so that the comparison with the config of the empty copy covers more
  // than the metric.
  cfg.m = 7;
  cfg.ef_search = 55;
  cfg.adaptive_ef = true;
  cfg.index_type = static_cast<uint8_t>(IndexKind::kIvf);

  HnswIndex mem(cfg, IndexBacking::in_memory());
  EXPECT_FALSE(mem.is_mmap_backed());
  EXPECT_FALSE(mem.backing_path());
  EXPECT_FALSE(mem.mmap_resident_bytes());
  EXPECT_TRUE(mem.sync_mmap().ok());
  auto mem_like = mem.empty_like(path);
  // An in-memory index stays in memory even when empty_like is handed a path.
  EXPECT_FALSE(mem_like->is_mmap_backed());

  HnswIndex file(cfg, IndexBacking::unmapped(path));
  // Being file-backed depends on the chosen backing, not on the file, which has not been written
  // yet.
  EXPECT_TRUE(file.is_mmap_backed());
  EXPECT_EQ(file.backing_path(), path);
  EXPECT_FALSE(file.mmap_resident_bytes()) << "file does not exist yet";
  // Filler bytes are enough, because the resident size is asked of the file and not of an index
  // read from it.
  ASSERT_TRUE(fs::write_file(path, std::string(3 * 4096, 'x')).ok());
  EXPECT_TRUE(file.mmap_resident_bytes());
  const std::string other = fs::join(dir.path(), "other.bin");
  auto like = file.empty_like(other);
  // empty_like returns a base type, so the cast is needed to reach the config and the backing
  // state.
  auto* like_index = dynamic_cast<HnswIndex*>(like.get());
  ASSERT_NE(like_index, nullptr);
  EXPECT_EQ(like_index->config(), cfg);
  EXPECT_EQ(like_index->backing().state(), IndexBacking::State::kUnmapped);
  EXPECT_EQ(like->backing_path(), other);
  EXPECT_TRUE(like->is_empty());
}

TEST(HnswIndexTest, LevelsForBatchAreReproducible) {
  auto index = make_index(euclidean_config());
  const auto a = index->levels_for_batch(12345, 2000);
  EXPECT_EQ(a, index->levels_for_batch(12345, 2000));
  EXPECT_NE(a, index->levels_for_batch(12346, 2000));
  EXPECT_TRUE(index->levels_for_batch(1, 0).empty());
  // Level k has probability about 32^-k with ml = 1/ln 32.
  const size_t zeros = std::count(a.begin(), a.end(), 0u);
  // One node in 32 is expected above level 0, so about 1937 of the 2000 levels are zero, well
  // inside both bounds.
  EXPECT_GT(zeros, 1850u);
  EXPECT_LT(zeros, 1990u);
  // Reaching level 11 has a chance of about 32^-11, or 3 in 10^17, so the bound doesn't fail by
  // bad luck.
  EXPECT_LE(*std::max_element(a.begin(), a.end()), 10u);
  for (int i = 0; i < 100; ++i) EXPECT_LE(index->random_level(), 10u);
}

// Values the file reader would discard as corrupt are refused where they are
// set, so that no index writes a file its next load throws away.
TEST(HnswIndexTest, LimitsOfTheFileAreRefusedWhereTheyAreSet) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing. Each one spoils a
    // single field of a default config, so the refusal can be tied to that field.
    void (*change)(HnswConfig&);
    const char* field;
  };
  const Case cases[] = {
      {[](HnswConfig& c) { c.ef_construction = (uint64_t{1} << 20) + 1; }, "ef_construction"},
      {[](HnswConfig& c) { c.ef_search = ~uint64_t{0}; }, "ef_search"},
      {[](HnswConfig& c) { c.m = (uint64_t{1} << 16) + 1; }, "m"},
      {[](HnswConfig& c) { c.m_max0 = uint64_t{1} << 40; }, "m_max0"},
      {[](HnswConfig& c) { c.ml = std::nan(""); }, "ml"},
  };
  for (const Case& c : cases) {
    HnswConfig cfg;
    c.change(cfg);
    auto r = HnswIndex::create(cfg, IndexBacking::in_memory());
    ASSERT_FALSE(r.ok()) << c.field;
    EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kValidation) << c.field;
    EXPECT_NE(r.error().message().find(c.field), std::string::npos) << r.error().message();
  }
  HnswConfig edge;
  // The limit itself is allowed: 2^20 passes here, while 2^20 + 1 was refused above.
  edge.ef_construction = edge.ef_search = uint64_t{1} << 20;
  auto made = HnswIndex::create(edge, IndexBacking::in_memory());
  ASSERT_TRUE(made.ok());
  HnswIndex& index = **made;
  // Level 257 is one past the highest accepted level, and the refused add must leave no node
  // behind.
  auto high = index.add_at_level(1, FilterBitset(), VectorRepr::f32({1, 0}), 0, 257);
  ASSERT_FALSE(high.ok());
  EXPECT_EQ(high.error().kind(), ZolvaErrorKind::kValidation);
  EXPECT_FALSE(index.contains(1));
  ASSERT_TRUE(index.add_at_level(2, FilterBitset(), VectorRepr::f32({1, 0}), 0, 256).ok());
  // The image is kept in a local because the span below only points into it. Loading it back shows
  // that the largest accepted level and ef_search survive a round trip.
  const std::string image = *serialize_index(index);
  auto back = deserialize_index(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)->max_level(), 256u);
  EXPECT_EQ((*back)->config().ef_search, uint64_t{1} << 20);
}

}  // namespace
}  // namespace zv
