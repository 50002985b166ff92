// Blob garbage collection: the counting of dropped blob values, the choice of
// blob files to relocate, the relocating compaction (values copied, pointers
// rewritten, old files dropped) and its refusal of damaged stored data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/log.h"
#include "tervik/blob/blob_file_multi_writer.h"
#include "tervik/tree/relocation_choice.h"
#include "tervik/tree/table_openers.h"
#include "tervik/tree/testing/blob_fixture.h"
#include "tervik/tree/testing/compaction_fixture.h"
#include "tervik/tree/testing/run_builder.h"

namespace tervik {
namespace blob_relocation_test {

using compaction::Merge;
using testing::blob_ingest;
using testing::blob_options;
using testing::input_of;
using testing::open_blob_tree;
using testing::Pairs;
using testing::pointer_of;
using testing::scripted;

// Hand-made pointers use this number both as stored length and as plain length. That holds because
// the blob writers in these tests are left without compression.
constexpr uint32_t kValue = 1000;

// Blob files of one 1,000-byte value each, ids from the tree's counter.
std::vector<BlobFileHandle> one_value_files(const BlobTree& t, size_t n) {
  auto w = BlobFileMultiWriter::create(t.blobs_folder(), t.index().inner()->blob_file_id_counter, t.index().id(),
                                       nullptr);
  if (!w.ok()) zv::panic("blob writer");
  // With a target of one byte each entry already reaches the target, and the writer rotates after
  // the entry that does so. n writes therefore give n files, with consecutive ids as long as
  // nothing else draws from the counter meanwhile.
  w->set_target_size(1);
  for (size_t i = 0; i < n; ++i) {
    // The blob keys "v0", "v1" and so on do not match the keys of the pointers made by
    // pointers_to. That is enough for testing the choice, which works from links and statistics,
    // but a relocating compaction over these files would be refused for the key mismatch.
    if (!w->write("v" + std::to_string(i), 1, std::string(kValue, 'v')).ok()) zv::panic("blob write");
  }
  auto files = std::move(*w).finish();
  if (!files.ok()) zv::panic("blob finish");
  return *files;
}

// A table entry to be written by hand. Key and indirection are set independently of the blob
// files, so a test can make a pointer that disagrees with what its file holds.
struct Pointer {
  std::string key;
  BlobIndirection indirection;
};

// One table holding `pointers` (ascending keys), installed as a level-0 run
// together with `files` and `diff`; returns its id.
// `unlinked`: pointers written without linking the table to their file, as
// damaged pointer bytes that kept their checksum would be.
uint64_t pointer_table(const BlobTree& t, const std::vector<Pointer>& pointers,
                       std::optional<std::vector<BlobFileHandle>> files = std::nullopt,
                       std::optional<FragmentationMap> diff = std::nullopt,
                       const std::vector<std::string>& unlinked = {}) {
  const Tree& tree = t.index();
  auto w = MultiWriter::create(tree.tables_folder(), tree.inner()->table_id_counter, 64ull << 20, 0);
  if (!w.ok()) zv::panic("table writer");
  for (const Pointer& p : pointers) {
    if (!w->write(InternalValue::new_indirection(UserKey(p.key), p.indirection.encode(), 1)).ok()) zv::panic("w");
    // Writing the pointer does not by itself record which blob file the table refers to; this call
    // does. The choice of files and the check for links from other tables rest on that record, so
    // leaving it out gives a table whose entry names a file that its links do not mention.
    if (std::find(unlinked.begin(), unlinked.end(), p.key) == unlinked.end()) w->register_blob(p.indirection);
  }
  auto written = std::move(*w).finish();
  if (!written.ok()) zv::panic("table finish");
  auto tables = tree::open_flushed_table(*written, tree.config(), tree.id());
  if (!tables.ok()) zv::panic("table open");
  if (!tree.register_tables(*tables, std::move(files), std::move(diff), {}, 0).ok()) zv::panic("register");
  // The 64 MiB target keeps these few pointers in a single table, so the first id stands for all
  // of them. front() needs a table to exist, so `pointers` must hold at least one entry.
  return tables->front().id();
}

// Pointers "<prefix><id>" to the one value of each listed file.
std::vector<Pointer> pointers_to(const std::vector<uint64_t>& ids, const std::string& prefix) {
  // Adding 100 keeps the keys at three digits and so in ascending order, which the table writer
  // needs: ids 4 and 13 give "a104" and "a113", whereas plain "a13" would sort before "a4". The
  // offset is 0 because each file holds a single value.
  std::vector<Pointer> out;
  for (uint64_t id : ids) out.push_back({prefix + std::to_string(100 + id), {{id, 0, kValue}, kValue}});
  return out;
}

// Statistics that count one dropped value of `bytes` bytes in each listed file. Against a file of
// one 1,000-byte value, 600 means a stale share of 0.6.
FragmentationMap stale(const std::vector<uint64_t>& ids, uint64_t bytes) {
  FragmentationMap m;
  for (uint64_t id : ids) m.add(id, FragmentationEntry{1, bytes, bytes});
  return m;
}

std::vector<uint64_t> ids_of(const TervikResult<std::vector<BlobFileHandle>>& r) {
  std::vector<uint64_t> out;
  // An error turns into an id that no case expects. Returning an empty list instead would let a
  // failed choice pass in the cases that expect nothing to be chosen.
  if (!r.ok()) return {999999};
  for (const BlobFileHandle& b : *r) out.push_back(b->id());
  return out;
}

// Both ends are included: range(4, 13) gives ten ids.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(RelocationChoice, AgeCutoffKeepsTheOldestCandidatesBeforeExclusions) {
  struct Case {
    float cutoff;
    bool outside_links_4;
    std::vector<uint64_t> expected;
  };
  const float nan = std::nanf("");
  // Ten files are stale enough. A cutoff of 0.25 gives 2.5, rounded down to the two oldest, 4 and
  // 5. When a table outside the input also links 4, only 5 is left and 6 does not move up, which
  // shows that the cutoff is applied before the exclusion. Zero, negative and NaN cutoffs choose
  // nothing, and values above 1 act like 1.
  for (const Case& c : {Case{0.25f, false, {4, 5}}, Case{0.25f, true, {5}}, Case{0.0f, false, {}},
                        Case{-1.0f, false, {}}, Case{nan, false, {}}, Case{1.0f, false, range(4, 13)},
                        Case{1.5f, false, range(4, 13)}, Case{1.0f, true, range(5, 13)}}) {
    testing::TreeDir dir;
    const BlobTree t = open_blob_tree(dir, blob_options(100));
    // Uses up ids 0 to 3, so that the ten files get the ids 4 to 13 that the cases name.
    for (int i = 0; i < 4; ++i) t.index().inner()->blob_file_id_counter.next();
    const uint64_t input = pointer_table(t, pointers_to(range(4, 13), "a"), one_value_files(t, 10),
                                         stale(range(4, 13), 600));
    // This table is not passed as input. Its pointer to file 4 would not be rewritten by the
    // compaction, so moving the file's values away would leave that pointer without a target. No
    // files are registered here, because the version already lists file 4.
    if (c.outside_links_4) pointer_table(t, pointers_to({4}, "b"));
    KvSeparationOptions o = blob_options(100);
    o.staleness_threshold = 0.5f;
    o.age_cutoff = c.cutoff;
    EXPECT_EQ(ids_of(compaction::pick_blob_files_for_relocation({input}, t.index().current_version(), o)),
              c.expected)
        << c.cutoff << " " << c.outside_links_4;
  }
}

TEST(RelocationChoice, StalenessDecidesAndEachFileCountsOnce) {
  struct Case {
    std::optional<uint64_t> stale_bytes;  // none: no statistics entry
    bool other_file_stale;                // an entry for an unlinked file only
    bool twice;                           // linked by two input tables
    bool chosen;
  };
  // The file holds 1,000 bytes and the threshold is 0.5: 500 stale bytes are just enough and 499
  // are not. At 1,000 nothing is live any more, so there is nothing to copy and the file is left
  // for dropping. A missing entry counts as not stale, and a stale file that no input table links
  // is not considered.
  for (const Case& c : {Case{500, false, false, true}, Case{499, false, false, false},
                        Case{1000, false, false, false}, Case{std::nullopt, true, false, false},
                        Case{std::nullopt, false, false, false}, Case{500, false, true, true}}) {
    testing::TreeDir dir;
    const BlobTree t = open_blob_tree(dir, blob_options(100));
    std::vector<BlobFileHandle> files = one_value_files(t, 2);
    const uint64_t linked = files[0]->id(), other = files[1]->id();
    FragmentationMap diff;
    if (c.stale_bytes) diff.add(linked, FragmentationEntry{1, *c.stale_bytes, *c.stale_bytes});
    if (c.other_file_stale) diff.add(other, FragmentationEntry{1, 600, 600});
    // Both files are registered although only the first is pointed to, so that statistics for the
    // second belong to a file the version really holds.
    std::vector<uint64_t> inputs = {pointer_table(t, pointers_to({linked}, "a"), files, diff)};
    // The second table links the same file under another key. The expected list still has the id
    // once, since a file listed twice would be scanned and copied twice.
    if (c.twice) inputs.push_back(pointer_table(t, pointers_to({linked}, "b")));
    KvSeparationOptions o = blob_options(100);
    o.staleness_threshold = 0.5f;
    const std::vector<uint64_t> expected = c.chosen ? std::vector<uint64_t>{linked} : std::vector<uint64_t>{};
    EXPECT_EQ(ids_of(compaction::pick_blob_files_for_relocation(inputs, t.index().current_version(), o)),
              expected)
        << c.stale_bytes.value_or(0) << " " << c.other_file_stale << " " << c.twice;
  }
}

TEST(RelocationChoice, ALinkToAMissingBlobFileIsUnrecoverable) {
  testing::TreeDir dir;
  const BlobTree t = open_blob_tree(dir, blob_options(100));
  std::vector<BlobFileHandle> files = one_value_files(t, 1);
  // The table links two ids, but the version receives only the first file. The link to 99 must end
  // in an error: passing over it would let a compaction go on with a pointer that cannot be
  // resolved.
  const uint64_t id = pointer_table(t, pointers_to({files[0]->id(), 99}, "a"), files, stale({files[0]->id()}, 600));
  zv::log::CaptureSink sink;
  auto r = compaction::pick_blob_files_for_relocation({id}, t.index().current_version(), blob_options(100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TervikError::unrecoverable().kind());
  EXPECT_TRUE(sink.contains("Blob file 99 should exist"));
}

// Taking each table of the current version as input makes the merge see all versions of a key at
// once. The ids change with each merge, so callers ask again every time.
std::vector<uint64_t> table_ids(const Tree& t) {
  std::vector<uint64_t> out;
  for (const Table& table : t.current_version().tables()) out.push_back(table.id());
  return out;
}

// The number at the end makes the values of two keys differ, so a pointer resolved to its
// neighbour's entry shows up. With 300 letters in front the value is above the threshold of 100
// used in these tests.
std::string value_of(char c, int i, size_t n = 300) { return std::string(n, c) + std::to_string(i); }

// The leading zero keeps string order equal to number order below 100, as the ingestion panics on
// a key that is not greater than the one before.
std::string key_of(const std::string& prefix, int i) { return prefix + (i < 10 ? "0" : "") + std::to_string(i); }

Pairs pairs_of(const std::string& prefix, int n, char c) {
  Pairs out;
  for (int i = 0; i < n; ++i) out.emplace_back(key_of(prefix, i), value_of(c, i));
  return out;
}

// One more merge whose watermark lets the tree collect every super version
// older than the latest, and so release their blob files.
void release_old_versions(const BlobTree& t, const testing::TreeDir& dir) {
  const Tree& tree = t.index();
  if (!tree.compact(scripted(Merge{input_of(table_ids(tree), 4)}), dir.seqno.get()).ok()) zv::panic("merge");
}

TEST(BlobRelocation, DroppedValuesCountAsGarbageAndStaleFilesAreRelocated) {
  for (CompressionType compression : {CompressionType::kNone, CompressionType::kLz4}) {
    testing::TreeDir dir;
    const BlobTree t = open_blob_tree(dir, blob_options(100, 64ull << 20, compression));
    const Tree& tree = t.index();
    ASSERT_TRUE(blob_ingest(t, pairs_of("k", 20, 'a')).ok());
    const uint64_t a = tree.current_version().blob_files().begin()->first;
    // This handle keeps the first file alive past the compaction that drops it, so that its
    // deleted flag and the moment its path disappears can be checked separately.
    BlobFileHandle a_file = tree.current_version().blob_files().begin()->second;
    const std::string a_path = a_file->path();
    ASSERT_TRUE(blob_ingest(t, pairs_of("k", 10, 'b')).ok());
    const SeqNo snap = dir.seqno.get();
    const BlobIndirection b_pointer = *pointer_of(tree, "k00", snap);

    // The merge drops the overwritten halves of A: 10 values counted.
    FragmentationEntry expected;
    for (int i = 0; i < 10; ++i) {
      // Snapshot 2 lies between the two ingestions and shows the pointers that the second one has
      // overwritten. They have to be read now, because the merge below removes them from the
      // tables.
      const BlobIndirection old = *pointer_of(tree, key_of("k", i), 2);
      expected.len += 1;
      expected.bytes += old.size;
      expected.on_disk_bytes += old.vhandle.on_disk_size;
    }
    // Blob files are chosen from the statistics of the version the merge starts from, and those
    // are still empty. This merge only adds the ten dropped values to them; it takes a second
    // merge to act on the result.
    ASSERT_TRUE(tree.compact(scripted(Merge{input_of(table_ids(tree), 1)}), snap).ok());
    ASSERT_NE(tree.current_version().gc_stats().find(a), nullptr);
    EXPECT_EQ(*tree.current_version().gc_stats().find(a), expected);
    EXPECT_EQ(tree.current_version().blob_files().size(), 2u) << "the choice saw no statistics yet";

    zv::log::CaptureSink sink;
    // Half of the first file is now counted as stale, so this merge copies its ten live values,
    // k10 to k19, into a new file and points the tables there. The second ingestion's file has no
    // garbage and its pointers pass through.
    ASSERT_TRUE(tree.compact(scripted(Merge{input_of(table_ids(tree), 2)}), snap).ok());
    EXPECT_TRUE(sink.contains("Relocate blob files: [" + std::to_string(a) + "]"));
    const SeqNo now = dir.seqno.get();
    const Version v = tree.current_version();
    EXPECT_EQ(v.blob_files().count(a), 0u);
    EXPECT_EQ(v.blob_files().size(), 2u) << "B and the relocation's file";
    EXPECT_EQ(v.gc_stats().find(a), nullptr) << "pruned with the file";
    EXPECT_EQ(*pointer_of(tree, "k00", now), b_pointer) << "not relocated: unchanged";
    const BlobIndirection moved = *pointer_of(tree, "k15", now);
    EXPECT_NE(moved.vhandle.blob_file_id, a);
    // Being flagged does not remove the file yet. It goes when the last handle is released, and
    // older super versions as well as `a_file` still hold one.
    EXPECT_TRUE(a_file->is_deleted());
    // The new tables record their references: to B (passed through) and to
    // the relocation's file, no longer to A.
    std::set<uint64_t> linked;
    for (const Table& table : v.tables()) {
      auto records = table.linked_blob_files();
      ASSERT_TRUE(records.ok() && records->has_value());
      for (const LinkedBlobFile& r : **records) linked.insert(r.blob_file_id);
    }
    std::set<uint64_t> listed;
    for (const auto& [id, file] : v.blob_files()) listed.insert(id);
    EXPECT_EQ(linked, listed);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(testing::read_resolved(t, key_of("k", i), now), value_of(i < 10 ? 'b' : 'a', i)) << i;
    }
    release_old_versions(t, dir);
    EXPECT_TRUE(zv::fs::exists(a_path)) << "still held here";
    // The relocated value was copied in its stored form.
    if (compression == CompressionType::kLz4) {
      // A value of 300 equal letters shrinks under LZ4, so a relocated copy that kept its
      // compressed bytes takes less room on disk than its plain size.
      EXPECT_LT(moved.vhandle.on_disk_size, moved.size);
    } else {
      EXPECT_EQ(moved.vhandle.on_disk_size, moved.size);
    }
    // The old versions have let go of the file above, which leaves this handle as the last one;
    // releasing it removes the file from disk.
    a_file.reset();
    EXPECT_FALSE(zv::fs::exists(a_path));

    const BlobTree reopened = open_blob_tree(dir, blob_options(100, 64ull << 20, compression));
    std::map<std::string, std::string> all;
    for (int i = 0; i < 20; ++i) all[key_of("k", i)] = value_of(i < 10 ? 'b' : 'a', i);
    EXPECT_EQ(testing::scan_resolved(reopened, dir.seqno.get()), all);
  }
}

TEST(BlobRelocation, AWhollyStaleFileIsDroppedNotRelocated) {
  testing::TreeDir dir;
  const BlobTree t = open_blob_tree(dir, blob_options(100));
  const Tree& tree = t.index();
  ASSERT_TRUE(blob_ingest(t, pairs_of("k", 5, 'a')).ok());
  BlobFileHandle a = tree.current_version().blob_files().begin()->second;
  const std::string path = a->path();
  ASSERT_TRUE(blob_ingest(t, pairs_of("k", 5, 'b')).ok());
  const SeqNo snap = dir.seqno.get();
  ASSERT_TRUE(tree.compact(scripted(Merge{input_of(table_ids(tree), 1)}), snap).ok());
  // All five values of the first file have been overwritten, so its garbage equals its whole
  // content, 5 times 301 bytes. The file is still listed, because this merge started before the
  // statistics existed.
  ASSERT_EQ(tree.current_version().gc_stats().find(a->id())->bytes, a->meta().uncompressed_size);
  // Gives level 0 a table that has nothing to do with the stale file. The value is stored inline,
  // so no further blob file comes into play.
  ASSERT_TRUE(testing::blob_ingest(t, {{"z", "small"}}).ok());
  zv::log::CaptureSink sink;
  // The input is the new level-0 table alone, with no link to the stale file. The file still
  // leaves the version, so dropping a wholly stale file does not depend on which tables are
  // merged.
  ASSERT_TRUE(tree.compact(scripted(Merge{input_of(testing::level_ids(tree, 0).front(), 1)}), snap).ok());
  EXPECT_FALSE(sink.contains("Relocate blob files"));
  EXPECT_EQ(tree.current_version().blob_files().count(a->id()), 0u);
  EXPECT_TRUE(a->is_deleted());
  a.reset();
  release_old_versions(t, dir);
  EXPECT_FALSE(zv::fs::exists(path));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(testing::read_resolved(t, key_of("k", i), dir.seqno.get()), value_of('b', i));
  }
}

// A read view held past its tree's close still resolves its values from a
// blob file that the next open drops and removes.
TEST(BlobRelocation, AReadViewOutlivesItsTreeAndTheBlobFileTheNextOpenDrops) {
  testing::TreeDir dir;
  std::optional<SuperVersion> reader;
  std::shared_ptr<BlockCache> cache;
  std::string path;
  // The tree is a temporary and closes at the end of this statement, so the next block opens the
  // blob file from disk instead of going on with what the writing tree held.
  ASSERT_TRUE(blob_ingest(open_blob_tree(dir, blob_options(100)), pairs_of("k", 5, 'a')).ok());
  {
    // Reopened, the tree reads the file through its descriptor cache, which
    // holds no handle of it yet.
    const BlobTree t = open_blob_tree(dir, blob_options(100));
    path = t.index().current_version().blob_files().begin()->second->path();
    // The view and the cache are copied out before the closing brace ends the tree; from then on
    // nothing but `reader` and `cache` remains of it.
    reader = t.index().latest_super_version();
    cache = t.index().config().cache;
  }
  {
    const BlobTree t = open_blob_tree(dir, blob_options(100));
    const Tree& tree = t.index();
    ASSERT_TRUE(blob_ingest(t, pairs_of("k", 5, 'b')).ok());
    const SeqNo snap = dir.seqno.get();
    ASSERT_TRUE(tree.compact(scripted(Merge{input_of(table_ids(tree), 1)}), snap).ok());
    ASSERT_TRUE(testing::blob_ingest(t, {{"z", "small"}}).ok());
    ASSERT_TRUE(tree.compact(scripted(Merge{input_of(testing::level_ids(tree, 0).front(), 1)}), snap).ok());
    release_old_versions(t, dir);
    ASSERT_FALSE(zv::fs::exists(path)) << "the next open removed the dropped file";
  }
  // A snapshot above anything in the view, so that each lookup finds the newest entry the view
  // has, which is the 'a' value.
  const SeqNo at = reader->seqno + 100;
  for (int i = 0; i < 5; ++i) {
    auto item = Tree::get_from_version(*reader, key_of("k", i), at);
    ASSERT_TRUE(item.ok() && item->has_value());
    // The tree is closed and cannot be asked for its id, so the id is taken from the view's blob
    // file. The path no longer exists at this point, so the value cannot be reached by opening the
    // file by name.
    auto kv = vlog::resolve_indirection(reader->version.blob_files().begin()->second->tree_id(),
                                        reader->version.blob_files(), reader->version.id(), *cache, **item);
    ASSERT_TRUE(kv.ok()) << kv.error().to_string();
    EXPECT_EQ(std::string(kv->second.view()), value_of('a', i));
  }
}

// Two versions of each key live in two blob files, both relocated by one
// compaction that keeps every version (watermark 0). Their blob entries all
// carry seqno 0, so only each file's own order matches the pointers.
TEST(BlobRelocation, TwoVersionsOfAKeyInTwoRelocatedFilesAtWatermarkZero) {
  testing::TreeDir dir;
  const BlobTree t = open_blob_tree(dir, blob_options(100));
  const Tree& tree = t.index();
  // Ids of the tables that have appeared since `before` was taken. The merges below need this to
  // name their inputs, because each ingestion and each merge creates tables with new ids.
  auto new_tables = [&](const std::vector<uint64_t>& before) {
    std::vector<uint64_t> out;
    for (uint64_t id : table_ids(tree)) {
      if (std::find(before.begin(), before.end(), id) == before.end()) out.push_back(id);
    }
    return out;
  };
  Pairs first = pairs_of("k", 10, 'a');
  for (auto& p : pairs_of("x", 10, 'x')) first.push_back(p);
  ASSERT_TRUE(blob_ingest(t, first).ok());
  // A snapshot that sees the first ingestion and not the second; the older versions of the k keys
  // are read at it in the end.
  const SeqNo after_first = dir.seqno.get();
  const std::vector<uint64_t> a_tables = table_ids(tree);
  Pairs second = pairs_of("k", 10, 'b');
  for (auto& p : pairs_of("y", 10, 'y')) second.push_back(p);
  ASSERT_TRUE(blob_ingest(t, second).ok());
  const std::vector<uint64_t> b_tables = new_tables(a_tables);
  ASSERT_EQ(tree.current_version().blob_files().size(), 2u);

  // The x values of the first file and the y values of the second become
  // garbage, each through a merge that does not see the other file's tables.
  Pairs x_small, y_small;
  for (int i = 0; i < 10; ++i) x_small.emplace_back(key_of("x", i), "x");
  for (int i = 0; i < 10; ++i) y_small.emplace_back(key_of("y", i), "y");
  std::vector<uint64_t> seen = table_ids(tree);
  ASSERT_TRUE(blob_ingest(t, x_small).ok());
  // The input is the first ingestion's tables plus the inline x values, without the second
  // ingestion. The ten x blobs are dropped and counted, while the older k versions survive, since
  // the merge does not see the entries that shadow them.
  std::vector<uint64_t> merge1 = a_tables;
  for (uint64_t id : new_tables(seen)) merge1.push_back(id);
  ASSERT_TRUE(tree.compact(scripted(Merge{input_of(merge1, 1)}), dir.seqno.get()).ok());
  // Taken again, because the merge has replaced tables; with the old list its output would count
  // as new and wrongly join the second merge.
  seen = table_ids(tree);
  ASSERT_TRUE(blob_ingest(t, y_small).ok());
  std::vector<uint64_t> merge2 = b_tables;
  for (uint64_t id : new_tables(seen)) merge2.push_back(id);
  ASSERT_TRUE(tree.compact(scripted(Merge{input_of(merge2, 2)}), dir.seqno.get()).ok());
  ASSERT_EQ(tree.current_version().gc_stats().size(), 2u);

  std::vector<uint64_t> files;
  for (const auto& [id, file] : tree.current_version().blob_files()) files.push_back(id);
  ASSERT_EQ(files.size(), 2u);
  zv::log::CaptureSink sink;
  // The merged tables yield both versions of a key in turn, the newer first: k00 from the second
  // file, k00 from the first, then k01 from the second. With the same key and seqno 0 on both
  // sides, a joint order of the two files could not tell which entry belongs to which pointer, so
  // each file has to be read at its own pace.
  const auto st = tree.compact(scripted(Merge{input_of(table_ids(tree), 3)}), 0);
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_TRUE(sink.contains("Relocate blob files: [" + std::to_string(files[0]) + ", " + std::to_string(files[1]) + "]"));
  // Both versions of each key are in the new tables and resolve from the
  // relocated copies, the older one at a snapshot between the ingestions.
  auto at = [&](SeqNo snapshot) {
    BlobTreeIter it(TreeIter::create_range(tree.latest_super_version(), KeyRange::all(), snapshot), tree.inner(),
                    std::make_shared<const std::string>(t.blobs_folder()));
    std::map<std::string, std::string> out;
    while (std::optional<BlobTreeGuard> g = it.next()) {
      auto kv = std::move(*g).into_kv();
      // An error replaces the whole result, so the lookups by key below throw and the test fails
      // instead of comparing a partial scan.
      if (!kv.ok()) return std::map<std::string, std::string>{{"<error>", kv.error().to_string()}};
      out[std::string(kv->first.view())] = std::string(kv->second.view());
    }
    return out;
  };
  const auto newest = at(dir.seqno.get());
  const auto older = at(after_first);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(newest.at(key_of("k", i)), value_of('b', i));
    EXPECT_EQ(older.at(key_of("k", i)), value_of('a', i)) << "the older version";
    // The x keys are checked at the newest snapshot only, because the first merge has already
    // dropped their older values.
    EXPECT_EQ(newest.at(key_of("x", i)), "x");
  }
  for (const auto& [id, file] : tree.current_version().blob_files()) {
    EXPECT_EQ(tree.current_version().gc_stats().find(id), nullptr) << "only live values were copied";
  }
}

// The compaction fails with Unrecoverable, logged, and leaves the tree as it was.
void expect_refused(const Tree& tree, const std::vector<uint64_t>& ids, const std::string& message) {
  const uint64_t version = tree.current_version().id();
  const size_t files = tree.current_version().blob_files().size();
  zv::log::CaptureSink sink;
  // The watermark lies above every sequence number used in these tests, so shadowed versions are
  // dropped and not kept for a snapshot. The undecodable pointer is reached only through such a
  // drop.
  auto st = tree.compact(scripted(Merge{input_of(ids, 1)}), 1u << 30);
  ASSERT_FALSE(st.ok()) << message;
  EXPECT_EQ(st.error().kind(), TervikError::unrecoverable().kind());
  EXPECT_TRUE(sink.contains(message)) << message;
  EXPECT_EQ(tree.current_version().id(), version);
  EXPECT_EQ(tree.current_version().blob_files().size(), files);
  // The compaction hides its input tables while it runs. A failure has to show them again, or
  // later compactions could not pick them.
  EXPECT_TRUE(tree.inner()->hidden.empty());
  // A flagged file is removed once its last handle goes. A flag left behind by the failed run
  // would therefore delete data that the current version still needs.
  for (const auto& [id, file] : tree.current_version().blob_files()) EXPECT_FALSE(file->is_deleted());
  for (const Table& table : tree.current_version().tables()) EXPECT_FALSE(table.is_deleted());
}

TEST(BlobRelocation, PointersTheirFileDoesNotHoldAreRefused) {
  // A file of two entries, "a" at 0 and "b" after it.
  constexpr uint64_t kSecond = 4 + 16 + 8 + 2 + 4 + 4 + 1 + kValue;
  // `other_file`: the second pointer names a file the version does not
  // hold and is written without linking the table to it, as damaged pointer
  // bytes that kept their checksum would be; carried through as it is, no
  // read could resolve it.
  struct Case {
    std::string second_key;
    uint64_t second_offset;
    const char* message;
    bool other_file = false;
  };
  // The second entry starts at 1,039. A pointer to 6,039 makes the scanner pass it and run out of
  // entries. One to 1,038 stops at 1,039, the first entry not below it, and finds another offset.
  // The right offset under key "c" finds another key. In the last case the file id itself is
  // unknown to the version.
  for (const Case& c : {Case{"b", kSecond + 5000, "vptr was not matched with blob (scanner is unexpectedly exhausted)"},
                        Case{"c", kSecond, "matched blob has different key than vptr"},
                        Case{"b", kSecond - 1, "matched blob has different offset than vptr"},
                        Case{"b", kSecond, "vptr names no blob file of the version", true}}) {
    testing::TreeDir dir;
    const BlobTree t = open_blob_tree(dir, blob_options(100));
    auto w = BlobFileMultiWriter::create(t.blobs_folder(), t.index().inner()->blob_file_id_counter, t.index().id(),
                                         nullptr);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write("a", 1, std::string(kValue, 'a')).ok());
    auto second = w->write("b", 1, std::string(kValue, 'b'));
    ASSERT_TRUE(second.ok());
    // Confirms the hand-computed entry size. If the layout changed, the cases would no longer hit
    // the offsets they are meant for.
    ASSERT_EQ(second->offset, kSecond);
    auto files = std::move(*w).finish();
    ASSERT_TRUE(files.ok());
    const uint64_t f = files->front()->id();
    // The statistics matter here: a file without a garbage entry is not chosen, and without a
    // relocation the pointers would not be compared with the blob entries at all.
    const uint64_t id = pointer_table(t,
                                      {{"a", {{f, 0, kValue}, kValue}},
                                       {c.second_key, {{c.other_file ? f + 1000 : f, c.second_offset, kValue}, kValue}}},
                                      *files, stale({f}, 600), c.other_file ? std::vector<std::string>{"b"}
                                                                            : std::vector<std::string>{});
    expect_refused(t.index(), {id}, c.message);
  }
}

TEST(BlobRelocation, AnUndecodableDroppedPointerIsRefused) {
  testing::TreeDir dir;
  const BlobTree t = open_blob_tree(dir, blob_options(100));
  const Tree& tree = t.index();
  // An older version of "k" that claims to be a pointer but ends inside a varint.
  testing::add_run(tree, {{InternalValue::new_indirection(UserKey("k"), std::string("\xff\xff", 2), 1)}});
  // The newer entry shadows the pointer, so the merge drops the pointer and must decode it to
  // count its bytes as garbage. Both of its bytes have the varint continuation bit set, so the
  // number never ends.
  testing::add_run(tree, {{testing::value_entry("k", "new", 5)}});
  expect_refused(tree, table_ids(tree), "should parse BlobIndirection");
}

TEST(BlobRelocation, APersistFailureLeavesTheListAndEveryFlag) {
  testing::TreeDir dir;
  testing::CreateFailingFs fs;
  const BlobTree t = open_blob_tree(dir, blob_options(100), fs);
  const Tree& tree = t.index();
  ASSERT_TRUE(blob_ingest(t, pairs_of("k", 20, 'a')).ok());
  ASSERT_TRUE(blob_ingest(t, pairs_of("k", 10, 'b')).ok());
  const SeqNo snap = dir.seqno.get();
  // Run while files can still be created: it records the garbage of the first file, without which
  // the next merge would have nothing to relocate.
  ASSERT_TRUE(tree.compact(scripted(Merge{input_of(table_ids(tree), 1)}), snap).ok());
  const size_t versions = tree.super_version_count();
  fs.fail_from = 1;
  zv::log::CaptureSink sink;
  EXPECT_FALSE(tree.compact(scripted(Merge{input_of(table_ids(tree), 2)}), snap).ok());
  fs.fail_from = 0;
  // Shows that the relocation had begun before the failure, so the checks below cover a run that
  // had already planned to drop the old file.
  EXPECT_TRUE(sink.contains("Relocate blob files"));
  EXPECT_EQ(tree.super_version_count(), versions);
  for (const auto& [id, file] : tree.current_version().blob_files()) EXPECT_FALSE(file->is_deleted());
  for (const Table& table : tree.current_version().tables()) EXPECT_FALSE(table.is_deleted());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(testing::read_resolved(t, key_of("k", i), dir.seqno.get()), value_of(i < 10 ? 'b' : 'a', i));
  }
}

}  // namespace blob_relocation_test
}  // namespace tervik
