/*
 * Checks that an index written to its file answers the same when loaded again, copied or mapped,
 * and that a failed or interrupted write leaves a file that still loads. Indexes are built from
 * seeded vectors, persisted into a temporary directory, loaded back and compared through a fixed
 * set of queries. Unusual files are laid out field by field with the layout helpers, failing disk
 * operations come from a faulty file system, and a crash is a child process killed around the time
 * of its write.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_dir.h"
#include "src/index/index_file.h"
#include "src/index/index_persistence.h"
#include "src/index/testing/index_fixture.h"
#include "src/index/testing/index_file_layout.h"
#include "src/index/testing/vector_data.h"

namespace zv {
namespace {

constexpr size_t kDim = 16;

// Ids run from 1 to n and storage offsets from 0 to n - 1, with filters cycling through three
// values. Failures are reported with EXPECT, since ASSERT needs a function returning void.
std::unique_ptr<HnswIndex> build(size_t n, uint64_t seed, std::optional<uint64_t> flat = {}) {
  auto index = testing::make_index(testing::euclidean_config(flat));
  const auto data = testing::clustered_vectors(n, kDim, 10, 0.2f, seed, seed + 1);
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(data.begin() + i * kDim, data.begin() + (i + 1) * kDim);
    EXPECT_TRUE(index->add(NodeId{i + 1}, FilterBitset({i % 3}), VectorRepr::f32(v), i).ok());
  }
  return index;
}

// Two results per query, 80 in all: the 10 nearest unfiltered and the 5 nearest under a filter.
// The seeds are fixed, so results from different indexes line up pairwise and can be compared with
// ==.
std::vector<NearestResult> answers(const VectorIndexPort& index) {
  const auto queries = testing::clustered_vectors(40, kDim, 10, 0.2f, 5, 99);
  std::vector<NearestResult> out;
  for (size_t i = 0; i < 40; ++i) {
    std::span<const float> q(queries.data() + i * kDim, kDim);
    out.push_back(index.search_nearest(q, std::nullopt, std::nullopt, FilterBitset::unfiltered(),
                                       10, nullptr));
    out.push_back(index.search_nearest(q, std::nullopt, std::nullopt, FilterBitset({1}), 5,
                                       nullptr));
  }
  return out;
}

// `tmp` has to stay first: members are initialised in declaration order and both paths are built
// from it. The temporary name is spelled out instead of taken from temp_index_path, so a change
// there shows up here.
struct Dir {
  testing::TempDir tmp;
  std::string path = fs::join(tmp.path(), kIndexFileName);
  std::string temp = fs::join(tmp.path(), "vector_index.bin.tmp");
};

TEST(IndexPersistenceTest, TempPath) {
  EXPECT_EQ(temp_index_path("/d/vector_index.bin"), "/d/vector_index.bin.tmp");
  EXPECT_EQ(temp_index_path("/d.x/index"), "/d.x/index.bin.tmp");
  EXPECT_EQ(temp_index_path("a.old.bin"), "a.old.bin.tmp");
}

TEST(IndexPersistenceTest, RoundTripCopiedAndMapped) {
  Dir d;
  auto index = build(3000, 1);
  const auto want = answers(*index);
  ASSERT_TRUE(index->persist(d.path).ok());
  EXPECT_FALSE(fs::exists(d.temp));
  for (bool mapped : {false, true}) {
    auto loaded = load_vector_index(d.path, mapped);
    ASSERT_NE(loaded, nullptr) << mapped;
    EXPECT_EQ(loaded->len(), 3000u);
    EXPECT_EQ(loaded->entry_point(), index->entry_point());
    EXPECT_EQ(loaded->is_mmap_backed(), mapped);
    if (mapped) {
      EXPECT_EQ(loaded->backing().state(), IndexBacking::State::kMapped);
      EXPECT_EQ(loaded->backing_path(), d.path);
      EXPECT_TRUE(loaded->mmap_resident_bytes());
    }
    EXPECT_EQ(answers(*loaded), want) << mapped;
    EXPECT_FALSE(loaded->integrity_violations());
    EXPECT_EQ(loaded->reverse_link_count(1), index->reverse_link_count(1));
    // Written again, the loaded index gives the same bytes (the order of the
    // records does not depend on how slots were numbered).
    std::string a = *serialize_index(*index), b = *serialize_index(*loaded);
    // Bytes 8 to 15 hold the time of writing, which may differ between the two calls, so b takes
    // a's before the comparison.
    b.replace(8, 8, a.substr(8, 8));
    EXPECT_TRUE(a == b) << mapped;
  }
}

// Inserts, updates of values the loaded views hold, and removals after a
// load answer as on the index that wrote the file, and survive the next
// write and load.
TEST(IndexPersistenceTest, WritesAfterALoadAnswerAsOnTheWriter) {
  Dir d;
  auto index = build(3000, 1);
  ASSERT_TRUE(index->persist(d.path).ok());
  const auto more = testing::clustered_vectors(300, kDim, 10, 0.2f, 7, 8);
  auto vec = [&](size_t i) {
    return VectorRepr::f32(std::vector<float>(more.begin() + i * kDim, more.begin() + (i + 1) * kDim));
  };
  // Applies the same 300 changes to whichever index it gets. Levels are passed in, 1 for every
  // seventh new node and otherwise 0, so that they are the same on both indexes. The removals also
  // hit updated nodes: id 324 is both 1 + 17 * 19 and 2 + 23 * 14.
  auto write = [&](HnswIndex& x) {
    for (size_t i = 0; i < 100; ++i)  // new nodes
      ASSERT_TRUE(x.add_at_level(NodeId{5001 + i}, FilterBitset({i % 3}), vec(i), 5001 + i, i % 7 == 0).ok());
    for (size_t i = 0; i < 100; ++i)  // new values for loaded nodes
      ASSERT_TRUE(x.add_at_level(NodeId{1 + 17 * i}, FilterBitset({i % 3}), vec(100 + i), i, 0).ok());
    for (size_t i = 0; i < 100; ++i) x.remove(NodeId{2 + 23 * i});  // loaded and updated ones
  };
  // The file was written before this call, so each load below starts from the state the writer had
  // then.
  write(*index);
  const auto want = answers(*index);
  for (bool mapped : {false, true}) {
    auto loaded = load_vector_index(d.path, mapped);
    ASSERT_NE(loaded, nullptr);
    write(*loaded);
    EXPECT_EQ(answers(*loaded), want) << mapped;
    // Removals leave their ids in lists as on the writer (in another order,
    // as slots are numbered in the file's order).
    auto sorted_violations = [](const HnswIndex& x) {
      auto v = x.integrity_violations().value_or(std::vector<std::string>{});
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted_violations(*loaded), sorted_violations(*index)) << mapped;
    const std::string again = fs::join(d.tmp.path(), "again.bin");
    ASSERT_TRUE(loaded->persist(again).ok());
    auto reloaded = load_vector_index(again, mapped);
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(answers(*reloaded), want) << mapped;
    EXPECT_EQ(reloaded->len(), index->len()) << mapped;
  }
}

// An index knows its file holds it exactly while neither has changed since
// it was read from that file or written to it; every kind of change ends it.
TEST(IndexPersistenceTest, FileIsCurrentOnlyUntilEitherChanges) {
  Dir d;
  auto index = build(200, 3);
  EXPECT_FALSE(index->file_current(d.path)) << "never written";
  ASSERT_TRUE(index->persist(d.path).ok());
  EXPECT_TRUE(index->file_current(d.path));
  EXPECT_FALSE(index->file_current(d.path + ".other"));
  using Change = std::function<void(HnswIndex&)>;
  // The changes pile up on one index in this order, so the last threshold set is 3, which the
  // repeated call after the loop relies on.
  const std::pair<const char*, Change> changes[] = {
      {"add", [](HnswIndex& x) { ASSERT_TRUE(x.add(900, FilterBitset(), VectorRepr::f32(std::vector<float>(kDim, 0.5f)), 9).ok()); }},
      {"remove", [](HnswIndex& x) { x.remove(5); }},
      {"offset", [](HnswIndex& x) { x.set_storage_offset(6, 77); }},
      {"entry point", [](HnswIndex& x) { x.set_entry_point(7); }},
      {"flat threshold", [](HnswIndex& x) { x.set_flat_threshold(3); }},
      {"lists", [](HnswIndex& x) { x.store_layer_list(8, 0, std::vector<NodeId>{9, 10}); }},
  };
  for (const auto& [name, change] : changes) {
    change(*index);
    EXPECT_FALSE(index->file_current(d.path)) << name;
    // Persisting makes the file current again, so the next pass sees the effect of one change
    // alone.
    ASSERT_TRUE(index->persist(d.path).ok()) << name;
    EXPECT_TRUE(index->file_current(d.path)) << name;
  }
  index->set_flat_threshold(3);
  EXPECT_TRUE(index->file_current(d.path)) << "the same threshold again changes nothing";
  for (bool mapped : {false, true}) {
    auto loaded = load_vector_index(d.path, mapped);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->file_current(d.path)) << mapped;
    // The file written in place (here one byte longer) is another file.
    const std::string bytes = fs::read_file(d.path).value();
    // This write bypasses both indexes, so it can be noticed only by comparing the file itself
    // with what was recorded at load or persist.
    ASSERT_TRUE(fs::write_file(d.path, bytes + '\0').ok());
    EXPECT_FALSE(loaded->file_current(d.path)) << mapped;
    EXPECT_FALSE(index->file_current(d.path)) << mapped;
    ASSERT_TRUE(index->persist(d.path).ok());
  }
  std::string bad = fs::read_file(d.path).value();
  bad[0] = 'X';
  ASSERT_TRUE(fs::write_file(d.path, bad).ok());
  EXPECT_EQ(load_vector_index(d.path, false), nullptr) << "a damaged file is no index at all";
}

TEST(IndexPersistenceTest, LoadFailuresGiveNoIndex) {
  Dir d;
  log::CaptureSink sink(log::Level::kWarn);
  EXPECT_EQ(load_vector_index(d.path, false), nullptr);
  EXPECT_EQ(load_vector_index(d.path, true), nullptr);
  EXPECT_TRUE(sink.events().empty()) << "a missing file is silent";

  testing::LayoutBytes v1;
  // A version 1 header without nodes takes 49 bytes. The mapped load refuses anything under 64
  // before decoding, while the copied load has no such floor and leaves the decision to
  // deserialize_index.
  testing::layout_header(v1, 1, HnswConfig(), 0, std::nullopt, 0);
  ASSERT_TRUE(fs::write_file(d.path, v1.str()).ok());
  EXPECT_NE(load_vector_index(d.path, false), nullptr) << "the reader decides";
  EXPECT_EQ(load_vector_index(d.path, true), nullptr);
  EXPECT_TRUE(sink.contains("HNSW index file too small (49 bytes) \xE2\x80\x94 will rebuild"));

  std::string bad = *serialize_index(*build(10, 2));
  bad[0] = 'X';
  ASSERT_TRUE(fs::write_file(d.path, bad).ok());
  for (bool mapped : {false, true}) EXPECT_EQ(load_vector_index(d.path, mapped), nullptr);
  EXPECT_TRUE(sink.contains("Corrupt vector_index.bin \xE2\x80\x94 will rebuild and overwrite"));
  EXPECT_EQ(fs::read_file(d.path).value(), bad) << "loading never touches the file";
}

// A file of more than the reader's release step (tens of megabytes), whose
// last record names the first record's id again: the reader goes back to
// the values of every record, over pages the copied load has let go.
TEST(IndexPersistenceTest, LargeFileLoadsAsItsBytesReadWhole) {
  // 2400 records of 4096 floats are 2400 * 16384 = 39,321,600 bytes of values alone, above the 36
  // MiB (37,748,736 bytes) asserted below.
  constexpr uint64_t kRecords = 2400;
  constexpr size_t kWide = 4096;
  auto values = [](uint64_t i) {
    std::vector<float> v(kWide);
    // Whole numbers from 1 to 1009, exact in a float: i = 1, k = 2 gives 45 % 1009 + 1 = 46. None
    // is zero, so each vector has a length to divide by in the cosine metric.
    for (size_t k = 0; k < kWide; ++k) v[k] = static_cast<float>((i * 31 + k * 7) % 1009) + 1.0f;
    return v;
  };
  testing::LayoutBytes b;
  testing::layout_header(b, 8, HnswConfig(), 0, NodeId{1}, kRecords + 1);
  // The lists form a ring: node 1 links to 2, and the last one, i = 2399, gives 2400 % 2400 + 1 =
  // 1.
  for (uint64_t i = 0; i < kRecords; ++i)
    testing::layout_f32_node(b, 8, NodeId{i + 1}, {}, i, values(i), {{NodeId{(i + 1) % kRecords + 1}}});
  testing::layout_f32_node(b, 8, NodeId{1}, {}, 7, values(kRecords), {{NodeId{2}}});
  b.u8(0);
  const std::string bytes = b.str();
  ASSERT_GT(bytes.size(), size_t{36} << 20);

  std::vector<size_t> told;
  auto whole = deserialize_index(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(whole.ok());
  auto hooked = deserialize_index(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      IndexBacking::in_memory(), nullptr, [&](size_t at) { told.push_back(at); });
  ASSERT_TRUE(hooked.ok());
  ASSERT_FALSE(told.empty());
  // The offsets told to the hook must not go back, since the copied load releases the whole pages
  // below each one.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_LT(told.back(), bytes.size());

  Dir d;
  ASSERT_TRUE(fs::write_file(d.path, bytes).ok());
  auto loaded = load_vector_index(d.path, false);
  ASSERT_NE(loaded, nullptr);
  // The load lets go of the mapped pages it has passed: the file reads back
  // the same, and a second load from it gives the same index.
  EXPECT_TRUE(fs::read_file(d.path).value() == bytes);
  auto again = load_vector_index(d.path, false);
  ASSERT_NE(again, nullptr);
  // The image with its save time aside.
  auto image = [](const HnswIndex& index) { return serialize_index(index)->replace(8, 8, 8, '\0'); };
  const std::string want = image(**whole);
  for (const HnswIndex* got : {hooked->get(), loaded.get(), again.get()}) {
    // Not EXPECT_EQ: a diff of images this large would take gigabytes.
    const std::string back = image(*got);
    const auto differ = std::mismatch(back.begin(), back.end(), want.begin(), want.end());
    EXPECT_TRUE(differ.first == back.end() && differ.second == want.end())
        << "images differ from byte " << (differ.first - back.begin()) << " of " << want.size();
    // values(0) belongs to the first record and values(kRecords) to the one that repeats its id,
    // so the queries touch both sides of the duplicate.
    for (uint64_t q : {uint64_t{0}, uint64_t{5}, kRecords - 1, kRecords}) {
      const NearestResult a = got->flat_search(values(q), FilterBitset::unfiltered(), 3,
                                               DistanceMetric::kCosine);
      const NearestResult e = (*whole)->flat_search(values(q), FilterBitset::unfiltered(), 3,
                                                    DistanceMetric::kCosine);
      ASSERT_EQ(a.size(), e.size());
      for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].id, e[k].id);
        EXPECT_EQ(a[k].score, e[k].score);
      }
    }
  }

  // Cut or damaged past several release steps: no index, the same error as
  // from the bytes read whole, and the file as it was.
  std::string damaged = bytes;
  // Counting back from the end, 1 byte of cache flag, 16 of neighbour id, 8 of list length and 8
  // of layer count make 33. The low byte 0x7f turns 1 layer into 127, more than the 25 bytes left
  // can hold.
  damaged[bytes.size() - 33] = '\x7f';  // the last record's layer count
  for (const std::string& bad : {bytes.substr(0, bytes.size() - 5000), damaged}) {
    auto direct = deserialize_index(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
    ASSERT_FALSE(direct.ok());
    ASSERT_TRUE(fs::write_file(d.path, bad).ok());
    log::CaptureSink sink(log::Level::kWarn);
    EXPECT_EQ(load_vector_index(d.path, false), nullptr);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    const log::Fields want{{"path", d.path}, {"error", direct.error().message()}};
    EXPECT_EQ(events[0].fields, want);
    EXPECT_TRUE(fs::read_file(d.path).value() == bad);
  }
}

TEST(IndexPersistenceTest, IntegrityViolationsAreReportedNotFatal) {
  Dir d;
  testing::LayoutBytes b;
  testing::layout_header(b, 8, HnswConfig(), 0, NodeId{1}, 1);
  testing::layout_f32_node(b, 8, 1, {}, 0, {1, 0}, {{1, 77}});
  b.u8(0);
  ASSERT_TRUE(fs::write_file(d.path, b.str()).ok());
  log::CaptureSink sink(log::Level::kWarn);
  auto index = load_vector_index(d.path, false);
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(sink.contains("HNSW index has integrity violations after deserialization"));
  size_t each = 0;
  // Counted by message, because the summary warning is captured too.
  for (const auto& e : sink.events()) each += e.message == "HNSW integrity violation";
  EXPECT_EQ(each, 2u);  // the self-loop and the missing neighbour
  EXPECT_EQ(index->search_nearest(std::vector<float>{1, 0}, std::nullopt, std::nullopt,
                                  FilterBitset::unfiltered(), 1, nullptr)
                .size(),
            1u);
}

TEST(IndexPersistenceTest, BackingMovesOfEachWriter) {
  Dir d;
  auto mem = build(50, 3);
  ASSERT_TRUE(mem->sync_mmap().ok());
  EXPECT_FALSE(fs::exists(d.path)) << "sync_mmap of an in-memory index writes nothing";

  // Starts out knowing its path without a mapping: persist writes the file but leaves that state,
  // and sync_mmap is what moves it to mapped.
  HnswIndex unmapped(testing::euclidean_config(), IndexBacking::unmapped(d.path));
  ASSERT_TRUE(unmapped.add(1, {}, VectorRepr::f32({1, 2}), 5).ok());
  ASSERT_TRUE(unmapped.persist(d.path).ok());
  EXPECT_EQ(unmapped.backing().state(), IndexBacking::State::kUnmapped);
  ASSERT_TRUE(unmapped.add(2, {}, VectorRepr::f32({3, 4}), 6).ok());
  ASSERT_TRUE(unmapped.sync_mmap().ok());
  EXPECT_EQ(unmapped.backing().state(), IndexBacking::State::kMapped);
  EXPECT_FALSE(fs::exists(d.temp));
  // Two nodes show that sync_mmap wrote the file again, since node 2 was added after persist.
  EXPECT_EQ(load_vector_index(d.path, false)->len(), 2u);
  ASSERT_TRUE(unmapped.sync_mmap().ok()) << "a mapped index remaps";

  // Replaces the file that `unmapped` still maps. The rename gives the path a new file, and the
  // old mapping keeps the pages of the former one.
  auto remapped = mem->persist_and_remap(d.path);
  ASSERT_TRUE(remapped.ok()) << remapped.error().message();
  EXPECT_TRUE((*remapped)->is_mmap_backed());
  EXPECT_EQ((*remapped)->backing_path(), d.path);
  EXPECT_EQ((*remapped)->len(), 50u);
  EXPECT_FALSE(mem->is_mmap_backed()) << "the index it was called on is unchanged";
  EXPECT_FALSE(fs::exists(d.temp));
  EXPECT_EQ(answers(**remapped), answers(*mem));
}

TEST(IndexPersistenceTest, FailedWriteLeavesTheOldFile) {
  Dir d;
  auto old_index = build(20, 4);
  ASSERT_TRUE(old_index->persist(d.path).ok());
  const std::string before = fs::read_file(d.path).value();
  // The temporary name is taken by a directory: every writer fails early.
  ASSERT_TRUE(fs::create_dir(d.temp).ok());
  auto other = build(30, 5);
  EXPECT_FALSE(other->persist(d.path).ok());
  EXPECT_FALSE(other->persist_and_remap(d.path).ok());
  EXPECT_EQ(fs::read_file(d.path).value(), before);
  EXPECT_FALSE(other->persist(fs::join(d.tmp.path(), "missing/vector_index.bin")).ok());
}

// A failure at each step of each writer: before the rename the old file stays
// byte for byte and the temporary file is gone; a failed directory sync comes
// after the rename, so the new file is in place. Every failure is reported,
// the file always loads, and the next attempt succeeds.
TEST(IndexPersistenceTest, InjectedFailureAtEachStepOfEachWriter) {
  using zv::testing::FaultOp;
  using Writer = std::function<IoStatus(const HnswIndex&, const std::string&, FileSystem&)>;
  struct NamedWriter {
    const char* name;
    bool streams;     // many writes, else one write of the whole image
    bool reads_back;  // reads the written file before the rename
    Writer write;
  };
  const std::vector<NamedWriter> writers = {
      {"persist", true, false,
       [](const HnswIndex& i, const std::string& p, FileSystem& f) {
         return persist_index(i, p, f);
       }},
      {"persist_and_remap", false, false,
       [](const HnswIndex& i, const std::string& p, FileSystem& f) -> IoStatus {
         ZV_TRY(persist_and_remap_index(i, p, f));
         return {};
       }},
      {"verified remap", false, true,
       [](const HnswIndex& i, const std::string& p, FileSystem& f) -> IoStatus {
         ZV_ASSIGN_OR_RETURN(std::string image, serialize_index(i));
         ZV_TRY(replace_and_map(image, p, true, f));
         return {};
       }},
  };
  struct Step {
    FaultOp op;
    uint64_t nth;
    const char* name;
  };
  const Step steps[] = {
      {FaultOp::kOpen, 1, "open"},       {FaultOp::kWrite, 1, "first write"},
      {FaultOp::kWrite, 4, "late write"}, {FaultOp::kSyncAll, 1, "sync"},
      {FaultOp::kRead, 1, "read back"},   {FaultOp::kRename, 1, "rename"},
      {FaultOp::kSyncDir, 1, "directory sync"},
  };
  auto old_index = build(20, 8);
  // Must be large enough for persist to make at least four writes, counting the buffer flushes,
  // the patch of the node count and the last flush; otherwise the late fault never fires and the
  // assertion on failures() stops the test.
  auto new_index = build(400, 9);
  for (const auto& [writer_name, streams, reads_back, write] : writers) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(writer_name) + " failing at " + step.name);
      // The read exists only for the verifying writer and the fourth write only for the streaming
      // one: persist_and_remap writes its image in one call, so with nth = 4 the fault stays
      // unused and the write must succeed.
      const bool has_step = (step.op != FaultOp::kRead || reads_back) &&
                            (step.op != FaultOp::kWrite || step.nth == 1 || streams);
      // A fresh directory and old file for each combination, as a failed directory sync or a
      // successful retry leaves the new file behind.
      Dir d;
      ASSERT_TRUE(old_index->persist(d.path).ok());
      const std::string before = fs::read_file(d.path).value();
      zv::testing::FaultyFileSystem faulty;
      faulty.fail_nth(step.op, step.nth);
      const IoStatus failed = write(*new_index, d.path, faulty);
      if (!has_step) {
        EXPECT_EQ(faulty.failures(), 0u);
        EXPECT_TRUE(failed.ok()) << failed.error().message();
        continue;
      }
      ASSERT_EQ(faulty.failures(), 1u);
      ASSERT_FALSE(failed.ok());
      EXPECT_FALSE(failed.error().message().empty());
      EXPECT_FALSE(fs::exists(d.temp));
      // Of these steps only the directory sync comes after the rename, so only there does the path
      // hold 400 nodes instead of 20.
      const bool renamed = step.op == FaultOp::kSyncDir;
      if (!renamed) {
        EXPECT_EQ(fs::read_file(d.path).value(), before);
      }
      for (bool mapped : {false, true}) {
        // The fault has already fired, so these loads through the same file system succeed and
        // show what the disk holds.
        auto loaded = load_vector_index(d.path, mapped, faulty);
        ASSERT_NE(loaded, nullptr) << mapped;
        EXPECT_EQ(loaded->len(), renamed ? 400u : 20u) << mapped;
      }
      faulty.clear();
      const IoStatus again = write(*new_index, d.path, faulty);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_FALSE(fs::exists(d.temp));
      auto loaded = load_vector_index(d.path, false, faulty);
      ASSERT_NE(loaded, nullptr);
      EXPECT_EQ(answers(*loaded), answers(*new_index));
    }
  }
}

// Loading reads through the given file system: a failed read is no index,
// never a half-read one.
TEST(IndexPersistenceTest, FailedReadWhileLoadingGivesNoIndex) {
  Dir d;
  ASSERT_TRUE(build(50, 10)->persist(d.path).ok());
  zv::testing::FaultyFileSystem faulty;
  // A file system other than the operating system's makes the copied load use read_whole_file
  // instead of a mapping, which is what lets the fault reach it. It fires once, so the second load
  // gets all 50 nodes.
  faulty.fail_nth(zv::testing::FaultOp::kRead, 1);
  EXPECT_EQ(load_vector_index(d.path, false, faulty), nullptr);
  EXPECT_EQ(faulty.failures(), 1u);
  EXPECT_EQ(load_vector_index(d.path, false, faulty)->len(), 50u);
}

TEST(IndexPersistenceTest, CrashDuringPersistLeavesOldOrNewFile) {
  Dir d;
  auto old_index = build(1500, 6);
  auto new_index = build(4000, 7);
  ASSERT_TRUE(old_index->persist(d.path).ok());
  const std::string old_bytes = fs::read_file(d.path).value();
  uint64_t t0 = monotonic_ns();
  ASSERT_TRUE(new_index->persist(fs::join(d.tmp.path(), "probe.bin")).ok());
  // One undisturbed persist sets the scale for the delays below; the floor of 200 microseconds
  // keeps the modulus above zero when the write is very quick.
  const uint64_t persist_us = std::max<uint64_t>((monotonic_ns() - t0) / 1000, 200);
  std::mt19937_64 rng(2024);
  size_t saw_old = 0, saw_new = 0;
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(fs::write_file_atomic(d.path, old_bytes).ok());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child works on its forked copy of the index. _exit skips exit handlers and inherited
    // output buffers and never returns into the test, so the child doesn't run the destructors of
    // the parent's objects.
    if (pid == 0) _exit(new_index->persist(d.path).ok() ? 0 : 1);
    // The delay spans up to twice the measured time: with 3000 microseconds it falls in 0 to 5999,
    // so a kill can land before, during or after the write.
    usleep(static_cast<useconds_t>(rng() % (2 * persist_us)));
    kill(pid, SIGKILL);
    int status = 0;
    // A child that has already exited stays a zombie until this call, so the kill above hits no
    // other process. Once it returns, the child can no longer write to the path.
    waitpid(pid, &status, 0);
    for (bool mapped : {false, true}) {
      auto loaded = load_vector_index(d.path, mapped);
      ASSERT_NE(loaded, nullptr) << "round " << round;
      const uint64_t n = loaded->len();
      ASSERT_TRUE(n == 1500 || n == 4000) << n;
      // Counted in the copied pass alone, so a round adds one and the two sums make 30.
      if (!mapped) (n == 1500 ? saw_old : saw_new)++;
    }
  }
  RecordProperty("old_files", static_cast<int>(saw_old));
  RecordProperty("new_files", static_cast<int>(saw_new));
  EXPECT_GT(saw_old + saw_new, 0u);
}

}  // namespace
}  // namespace zv
