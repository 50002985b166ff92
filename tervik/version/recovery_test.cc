/*
 * Exercises version recovery on real folders: which version gets opened, which damage is refused
 * with which error, and above all which files are still there afterwards. Most tests persist or
 * craft a version, plant leftovers such as unlisted tables or older version files, damage one
 * thing, recover, and check the outcome, the captured log and the folder. Leftovers must vanish
 * after a verified recovery and stay after a failed or unverified one. Tests that loop over damage
 * build a fresh folder per case or rewrite the damaged file before each one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "archive/src/testing/archive_files.h"
#include "platform/coding.h"
#include "platform/fs.h"
#include "platform/fs_links.h"
#include "platform/log.h"
#include "platform/testing/temp_dir.h"
#include "tervik/blob/testing/blob_files.h"
#include "tervik/version/recovery.h"
#include "tervik/version/testing/sync_recorder.h"
#include "tervik/version/testing/version_builders.h"
#include "tervik/version/testing/version_fixture.h"

namespace tervik {
namespace {

using testing::IdRuns;
using testing::ids_of;

// Gives each test its own temporary tree folder. tree_ writes table files into it and supplies the
// configuration, and recover() runs the recovery on it.
class RecoveryTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return zv::fs::join(dir_.path(), name); }
  std::string table_path(const std::string& name) const { return zv::fs::join(tree_.tables(), name); }
  TervikResult<Version> recover() { return recover_version(dir_.path(), testing::kTestTreeId, tree_.config()); }
  void persist(const Version& v) { ASSERT_TRUE(v.persist(dir_.path()).ok()); }
  void touch(const std::string& p) { ASSERT_TRUE(zv::fs::write_file(p, "x").ok()); }

  // A version file "v<id>" of the given sections, named by "current".
  void write_crafted(uint64_t id, const zv::archive::testing::Sections& sections) {
    // The pointer gets the true checksum of the crafted bytes, so recovery judges the sections
    // themselves and would delete leftovers if it accepted them.
    const std::string bytes = zv::archive::testing::build_archive(sections);
    (void)zv::archive::testing::store(dir_.path(), "v" + std::to_string(id), bytes);
    ASSERT_TRUE(zv::fs::write_file(path("current"), encode_current(id, Checksum::of(bytes))).ok());
  }
  // A version that recovers with nothing in it: seven empty levels, zero blob files, zero
  // statistics entries and tree type byte 0. Tests swap or drop one section at a time.
  static zv::archive::testing::Sections good_sections() {
    return {{"tables", *encode_tables_section(std::vector<PersistedLevel>(7))},
            {"blob_files", std::string(4, '\0')},
            {"blob_gc_stats", std::string(4, '\0')},
            {"tree_type", std::string(1, '\0')}};
  }

  zv::testing::TempDir dir_;
  // Declared after dir_ because its initialiser reads the path of dir_; members are built in
  // declaration order.
  testing::TreeFolder tree_{dir_.path()};
};

TEST_F(RecoveryTest, RoundTripOfTablesBlobFilesAndStats) {
  std::vector<testing::BlobValue> values = {{"k", "value"}};
  ASSERT_TRUE(zv::fs::create_dir_all(tree_.blobs()).ok());
  auto blob = testing::write_blob_file(tree_.blobs(), 4, testing::kTestTreeId, &values);
  const auto t = std::vector<Table>{tree_.table(1, "a", "c"), tree_.table(2, "b", "d"),
                                    tree_.table(3, "e", "f"), tree_.table(4, "x", "z")};
  // Tables 1 (a-c) and 2 (b-d) overlap, so level 0 holds them as two runs; 3 and 4 are disjoint
  // and share a run in level 2.
  const Version v = testing::version_of(8, {{{1}, {2}}, {}, {{3, 4}}}, t, {blob},
                                        FragmentationMap({{4, {(1ull << 32) + 3, 7, 6}}}));
  persist(v);
  auto r = recover();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->id(), 8u);
  EXPECT_EQ(ids_of(*r), ids_of(v));
  ASSERT_TRUE(r->blob_files().contains(4));
  EXPECT_EQ(r->blob_files().at(4)->checksum(), blob->checksum());
  // The stored len keeps only its low 32 bits, so 2^32 + 3 comes back as 3 while the byte amounts
  // are unchanged.
  EXPECT_EQ(r->gc_stats(), FragmentationMap({{4, {3, 7, 6}}}));
  EXPECT_EQ(r->find_table(2)->checksum(), t[1].checksum());
  // Pinning follows the per-level policies: filters pinned in level 0 only.
  EXPECT_TRUE(r->find_table(1)->has_pinned_filter());
  EXPECT_FALSE(r->find_table(3)->has_pinned_filter());
}

TEST_F(RecoveryTest, MissingTablesFolderIsCreatedDurably) {
  persist(Version::create(0, TreeType::kStandard));
  ASSERT_TRUE(zv::fs::remove_dir_all(tree_.tables()).ok());
  std::optional<testing::SyncRecorder> recorder;
  // Started after the version is persisted, so a sync of the folder seen here comes from the
  // recovery. Where no recorder is available, only the folder's creation is checked.
  if (testing::SyncRecorder::available()) recorder.emplace();
  auto r = recover();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(zv::fs::is_dir(tree_.tables()));
  if (recorder) {
    const auto events = recorder->events();
    EXPECT_NE(std::find(events.begin(), events.end(), "sync " + zv::fs::absolute(dir_.path())), events.end());
  }
}

TEST_F(RecoveryTest, FolderCleanup) {
  const Table t1 = tree_.table(1, "a", "b");
  persist(Version::create(3, TreeType::kStandard));
  // Persisted last, so "current" names v12 and v3 is an older version file.
  persist(testing::version_of(12, {{{1}}}, {t1}));
  (void)tree_.table(17, "c", "d");  // written, never listed
  // vfoo and values are no version files but start with v, which is enough for the clean-up;
  // .DS_Store does not and stays.
  for (const char* name : {"vfoo", "values", ".DS_Store"}) touch(path(name));
  touch(table_path(".DS_Store"));
  touch(table_path("._17"));
  ASSERT_TRUE(zv::fs::create_dir(path("vdir")).ok());
  ASSERT_TRUE(zv::fs::create_symlink(path("vdir"), path("vlink")).ok());  // a link to a folder
  touch(path("v13.tmp"));  // an interrupted version write

  zv::log::CaptureSink logs(zv::log::Level::kError);
  auto r = recover();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(logs.events().empty()) << "a verified version recovers without complaint";
  struct Case {
    std::string path;
    bool present;
  };
  // vlink must go while vdir, the folder it points to, stays: the link itself is removed, not its
  // target.
  const Case cases[] = {
      {path("v12"), true},        {path("v3"), false},           {path("vfoo"), false},
      {path("values"), false},    {path("vdir"), true},          {path(".DS_Store"), true},
      {path("vlink"), false},     {path("v13.tmp"), false},
      {table_path("1"), true},    {table_path("17"), false},     {table_path(".DS_Store"), true},
      {table_path("._17"), true}, {path("current"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(zv::fs::exists(c.path), c.present) << c.path;
}

// The version file's bytes, and the offset of the id of the table listed
// `index`-th (walk order) in its "tables" section.
size_t table_id_offset(const std::string& file, const Version& v, size_t index) {
  const std::string section = *encode_tables_section(v.persisted_form().levels);
  // Searches for the encoded section as raw bytes inside the file, so no knowledge of the
  // container layout is needed.
  const size_t start = file.find(section);
  EXPECT_NE(start, std::string::npos);
  // Steps over the single byte of the level count; then each level adds a byte for its run count,
  // each run its header, and each table a fixed-size record that begins with the id.
  size_t pos = start + 1;
  size_t seen = 0;
  for (const PersistedLevel& level : v.persisted_form().levels) {
    pos += 1;
    for (const PersistedRun& run : level) {
      pos += kRunHeaderSize;
      for (size_t i = 0; i < run.size(); ++i, ++seen, pos += kPersistedTableSize) {
        if (seen == index) return pos;
      }
    }
  }
  ADD_FAILURE() << "no table " << index;
  return 0;
}

TEST_F(RecoveryTest, DamagedTableIdNeverDeletesAListedTable) {
  struct Case {
    const char* name;
    uint8_t flipped_to;  // the low byte of table 7's stored id
    bool refused;
  };
  // In the first case the version stays well-formed but names table 6 instead of 7, so 7 looks
  // like an orphan. In the second the ids become 5 and 5, which the shape check refuses.
  const Case cases[] = {
      {"7 becomes an unlisted leftover 6", 6, false},
      {"7 becomes 5, listed twice", 5, true},
  };
  for (const Case& c : cases) {
    zv::testing::TempDir fresh;
    testing::TreeFolder tree(fresh.path());
    const Table t5 = tree.table(5, "a", "b");
    const Table t7 = tree.table(7, "c", "d");
    (void)tree.table(6, "e", "f");  // left by a compaction that installed nothing
    const Version v = testing::version_of(2, {{{5}}, {{7}}}, {t5, t7});
    ASSERT_TRUE(Version::create(1, TreeType::kStandard).persist(fresh.path()).ok());
    ASSERT_TRUE(v.persist(fresh.path()).ok());
    const std::string vpath = zv::fs::join(fresh.path(), "v2");
    std::string bytes = *zv::fs::read_file(vpath);
    // Walk order is table 5 in level 0, then table 7 in level 1, so index 1 is table 7.
    const size_t at = table_id_offset(bytes, v, 1);
    // Confirms that the offset really hits the id: its low byte comes first and must still be 7.
    ASSERT_EQ(static_cast<uint8_t>(bytes[at]), 7u) << c.name;
    bytes[at] = static_cast<char>(c.flipped_to);
    // Only v2 is rewritten; "current" keeps the checksum of the undamaged bytes, which is how
    // recovery notices the change.
    ASSERT_TRUE(zv::fs::write_file(vpath, bytes).ok());

    zv::log::CaptureSink logs(zv::log::Level::kError);
    auto r = recover_version(fresh.path(), testing::kTestTreeId, tree.config());
    EXPECT_EQ(!r.ok(), c.refused) << c.name;
    if (r.ok()) {
      // What the file truly lists, and every file kept.
      EXPECT_EQ(ids_of(*r), (std::vector<IdRuns>{{{5}}, {{6}}, {}, {}, {}, {}, {}})) << c.name;
    } else {
      EXPECT_EQ(r.error().kind(), TervikErrorKind::kUnrecoverable) << c.name;
      EXPECT_TRUE(logs.contains("lists table 5 twice")) << c.name;
    }
    EXPECT_FALSE(logs.events().empty()) << c.name;
    for (const char* name : {"5", "6", "7"}) {
      EXPECT_TRUE(zv::fs::exists(zv::fs::join(tree.tables(), name))) << c.name << ": table " << name;
    }
    EXPECT_TRUE(zv::fs::exists(zv::fs::join(fresh.path(), "v1"))) << c.name;
  }
}

TEST_F(RecoveryTest, ChecksumMismatchInCurrentRecoversAndKeepsEveryFile) {
  const Table t1 = tree_.table(1, "a", "b");
  persist(Version::create(3, TreeType::kStandard));
  persist(testing::version_of(12, {{{1}}}, {t1}));
  (void)tree_.table(17, "c", "d");
  touch(path("v13.tmp"));
  // Only the checksum part of "current" is damaged: the version still opens.
  auto current = zv::fs::read_file(path("current"));
  ASSERT_TRUE(current.ok());
  // The first eight bytes are the id and the other 17 the checksum. One variant overwrites the
  // checksum with 0x5a bytes, the other cuts it off, leaving nothing to compare with.
  for (const std::string& damaged :
       {current->substr(0, 8) + std::string(17, '\x5a'), current->substr(0, 8)}) {
    ASSERT_TRUE(zv::fs::write_file(path("current"), damaged).ok());
    zv::log::CaptureSink logs(zv::log::Level::kError);
    auto r = recover();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(ids_of(*r)[0], IdRuns{{1}});
    EXPECT_TRUE(logs.contains("keeping every file"));
    for (const std::string& p : {path("v3"), path("v13.tmp"), table_path("17")}) {
      EXPECT_TRUE(zv::fs::exists(p)) << p;
    }
  }
}

TEST_F(RecoveryTest, WrongLevelCountOrDuplicateIdsAreRefusedBeforeAnyDelete) {
  const Table t1 = tree_.table(1, "a", "b");
  (void)tree_.table(17, "c", "d");  // an orphan
  touch(path("v3"));
  auto levels_with_table = [](size_t n) {
    std::vector<PersistedLevel> levels(n);
    // The default checksum need not match the file of table 1, since every case is refused before
    // a table is opened.
    levels[0].push_back(PersistedRun{{1, Checksum(), 0}});
    return *encode_tables_section(levels);
  };
  // Two entries follow the count, both with id 4: eight id bytes, then 17 zero bytes for the
  // checksum.
  std::string dup_blob = std::string("\x02\0\0\0", 4);
  for (int i = 0; i < 2; ++i) dup_blob += std::string("\x04", 1) + std::string(7, '\0') + std::string(17, '\0');
  struct Case {
    const char* name;
    zv::archive::testing::Sections sections;
  };
  auto with = [](std::string tables, std::string blob_files, std::optional<uint8_t> level_count) {
    zv::archive::testing::Sections s = {{"tables", std::move(tables)},
                                        {"blob_files", std::move(blob_files)},
                                        {"blob_gc_stats", std::string(4, '\0')},
                                        {"tree_type", std::string(1, '\0')}};
    // The section is added only when a count is given, which covers version files without it as
    // well as a count that disagrees with the levels.
    if (level_count) s.push_back({"level_count", std::string(1, static_cast<char>(*level_count))});
    return s;
  };
  const std::string no_blobs(4, '\0');
  std::vector<PersistedLevel> dup_levels(7);
  dup_levels[0].push_back(PersistedRun{{1, Checksum(), 0}});
  // The repeat sits in another level, so a check within single levels or runs would miss it.
  dup_levels[2].push_back(PersistedRun{{1, Checksum(), 0}});
  const Case cases[] = {
      {"1 level", with(levels_with_table(1), no_blobs, std::nullopt)},
      {"3 levels", with(levels_with_table(3), no_blobs, std::nullopt)},
      {"9 levels", with(levels_with_table(9), no_blobs, std::nullopt)},
      {"3 levels under level_count 7", with(levels_with_table(3), no_blobs, 7)},
      {"7 levels under level_count 8", with(levels_with_table(7), no_blobs, 8)},
      {"a table listed twice", with(*encode_tables_section(dup_levels), no_blobs, std::nullopt)},
      {"a blob file listed twice", with(levels_with_table(7), dup_blob, std::nullopt)},
  };
  for (const Case& c : cases) {
    // Rewrites v9 and "current" together for each case; the files planted above carry over, so one
    // wrong delete would also show in later cases.
    write_crafted(9, c.sections);
    zv::log::CaptureSink logs(zv::log::Level::kError);
    auto r = recover();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), TervikErrorKind::kUnrecoverable) << c.name << ": " << r.error().to_string();
    EXPECT_FALSE(logs.events().empty()) << c.name;
    for (const std::string& p : {table_path("1"), table_path("17"), path("v3")}) {
      EXPECT_TRUE(zv::fs::exists(p)) << c.name << ": " << p;
    }
  }
  (void)t1;
}

TEST_F(RecoveryTest, FailuresDeleteNothing) {
  using Damage = std::function<void(const std::string& tables)>;
  auto write = [](const std::string& name) {
    // name is captured by value, because the string passed to write is gone by the time the damage
    // is applied.
    return [name](const std::string& tables) { (void)zv::fs::write_file(zv::fs::join(tables, name), "x"); };
  };
  struct Case {
    const char* name;
    Damage damage;
    std::string log;
  };
  // Table 7 is listed, so removing it leaves one opened table against two expected. The other
  // cases add an entry that does not parse as an id or is a folder; 18446744073709551616 is 2^64,
  // one above the largest u64.
  const Case cases[] = {
      {"a listed table is missing",
       [](const std::string& tables) { (void)zv::fs::remove_file(zv::fs::join(tables, "7")); },
       kLogRecoveredLessTables},
      {"a .tmp name", write("17.tmp"), "invalid table file name 17.tmp: invalid digit found in string"},
      {"a non-numeric name", write("abc"), "invalid table file name abc"},
      {"an empty number", write("+"), "invalid table file name +: cannot parse integer from empty string"},
      {"a number beyond u64", write("18446744073709551616"), "number too large to fit in target type"},
      {"a folder", [](const std::string& tables) { (void)zv::fs::create_dir(zv::fs::join(tables, "5")); },
       kLogTableFolderIsDir},
  };
  for (const Case& c : cases) {
    zv::testing::TempDir fresh;
    testing::TreeFolder tree(fresh.path());
    const Table a = tree.table(3, "a", "b");
    const Table b = tree.table(7, "c", "d");
    ASSERT_TRUE(Version::create(1, TreeType::kStandard).persist(fresh.path()).ok());
    ASSERT_TRUE(testing::version_of(2, {{{3}, {7}}}, {a, b}).persist(fresh.path()).ok());
    (void)tree.table(17, "x", "y");  // an orphan
    // Applied after everything is persisted, so the version and its checksum are intact and only
    // the tables folder is wrong.
    c.damage(tree.tables());

    zv::log::CaptureSink logs(zv::log::Level::kError);
    auto r = recover_version(fresh.path(), testing::kTestTreeId, tree.config());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), TervikErrorKind::kUnrecoverable) << c.name;
    EXPECT_TRUE(logs.contains(c.log)) << c.name;
    EXPECT_TRUE(zv::fs::exists(zv::fs::join(tree.tables(), "17"))) << c.name << ": orphan kept";
    EXPECT_TRUE(zv::fs::exists(zv::fs::join(fresh.path(), "v1"))) << c.name << ": old version kept";
  }
}

TEST_F(RecoveryTest, LessTablesLogNamesEveryExpectedId) {
  const Table t3 = tree_.table(3, "a", "b");
  const Table t7 = tree_.table(7, "c", "d");
  persist(testing::version_of(1, {{{3, 7}}}, {t3, t7}));
  ASSERT_TRUE(zv::fs::remove_file(table_path("7")).ok());
  zv::log::CaptureSink logs;
  ASSERT_FALSE(recover().ok());
  // Table 3 was found, yet the message lists every id of the version. Either order is right, since
  // the ids come from a hash map.
  EXPECT_TRUE(logs.contains("Recovered less tables than expected: [3, 7]") ||
              logs.contains("Recovered less tables than expected: [7, 3]"));
}

TEST_F(RecoveryTest, DamagedVersionFiles) {
  auto replaced = [](zv::archive::testing::Sections s, const std::string& name, std::string bytes) {
    for (auto& [n, b] : s) {
      if (n == name) b = std::move(bytes);
    }
    return s;
  };
  auto without = [](zv::archive::testing::Sections s, const std::string& name) {
    std::erase_if(s, [&](const auto& kv) { return kv.first == name; });
    return s;
  };
  // This section and zero_run below hold a single level, yet their cases expect the decoder's
  // errors and not a level-count refusal: decoding comes before the shape check.
  std::string bad_checksum_type = *encode_tables_section(
      std::vector<PersistedLevel>{PersistedLevel{PersistedRun{{1, Checksum(), 0}}}});
  // Offset 14 is the checksum type of the first table: one byte of level count, one of run count,
  // four of table count and eight of id come before it.
  bad_checksum_type[1 + 1 + 4 + 8] = 1;
  std::string zero_run(1, '\x01');
  zero_run += '\x01';
  zero_run += std::string(4, '\0');
  std::string bad_blob_type(4, '\0');
  zv::coding::put_u32_le(&bad_blob_type, 0);
  // One blob file: a count of 1, a zero id, then checksum type byte 3 and 16 more checksum bytes.
  bad_blob_type = std::string("\x01\0\0\0", 4) + std::string(8, '\0') + "\x03" + std::string(16, '\0');

  struct Case {
    const char* name;
    zv::archive::testing::Sections sections;
    TervikErrorKind kind;
    std::string log;
  };
  const Case cases[] = {
      {"no tables", without(good_sections(), "tables"), TervikErrorKind::kUnrecoverable,
       "tables section not found in version #9 - maybe the file is corrupted?"},
      {"no blob_files", without(good_sections(), "blob_files"), TervikErrorKind::kUnrecoverable,
       "blob_files section not found in version #9 - maybe the file is corrupted?"},
      {"no blob_gc_stats", without(good_sections(), "blob_gc_stats"), TervikErrorKind::kUnrecoverable,
       "blob_gc_stats section not found in version #9 - maybe the file is corrupted?"},
      {"no tree_type", without(good_sections(), "tree_type"), TervikErrorKind::kUnrecoverable,
       "tree_type section not found in version #9 - maybe the file is corrupted?"},
      {"tree type 2", replaced(good_sections(), "tree_type", "\x02"), TervikErrorKind::kInvalidHeader, ""},
      {"table checksum type 1", replaced(good_sections(), "tables", bad_checksum_type),
       TervikErrorKind::kInvalidTag, ""},
      {"blob checksum type 3", replaced(good_sections(), "blob_files", bad_blob_type),
       TervikErrorKind::kInvalidTag, ""},
      {"zero-table run", replaced(good_sections(), "tables", zero_run), TervikErrorKind::kUnrecoverable,
       kFatalPersistedRunEmpty},
      {"truncated tables", replaced(good_sections(), "tables", "\x07\x00"), TervikErrorKind::kIo, ""},
  };
  touch(table_path("17"));  // an orphan that no failed recovery may delete
  for (const Case& c : cases) {
    write_crafted(9, c.sections);
    zv::log::CaptureSink logs(zv::log::Level::kError);
    auto r = recover();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.name;
    }
    EXPECT_TRUE(zv::fs::exists(table_path("17"))) << c.name;
  }
  write_crafted(9, replaced(good_sections(), "tables", bad_checksum_type));
  auto tag = recover();
  EXPECT_EQ(tag.error().tag_name(), "ChecksumType");

  // The same folder with intact sections recovers and deletes table 17, which shows that the
  // failures above were what kept it.
  write_crafted(9, good_sections());
  auto ok = recover();
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_FALSE(zv::fs::exists(table_path("17")));
  ASSERT_TRUE(zv::fs::remove_file(path("current")).ok());
  auto without_current = recover();
  ASSERT_TRUE(without_current.ok()) << without_current.error().to_string();
  EXPECT_EQ(without_current->id(), 9u);
}

// A lost "current" (missing, cut short, zero-filled) gives way to the newest
// version file that reads, keeping every file; with none that reads, the
// recovery fails naming "current" and deletes nothing.
TEST_F(RecoveryTest, LostCurrentRecoversTheNewestIntactVersion) {
  const Table t1 = tree_.table(1, "a", "b");
  const Table t2 = tree_.table(2, "c", "d");
  persist(testing::version_of(4, {{{1}}}, {t1}));
  // Keeps the pointer to v4, as persisting v5 replaces it.
  const std::string v4_current = zv::fs::read_file(path("current")).value();
  persist(testing::version_of(5, {{{1, 2}}}, {t1, t2}));
  // Has the highest id but does not read, so the search has to go on to v5.
  ASSERT_TRUE(zv::fs::write_file(path("v6"), "not a version").ok());  // torn newer one
  struct Case {
    const char* name;
    std::function<void()> lose;
  };
  const Case cases[] = {
      {"missing", [&] { (void)zv::fs::remove_file(path("current")); }},
      {"cut short", [&] { ASSERT_TRUE(zv::fs::write_file(path("current"), "\x05\x00").ok()); }},
      {"zero-filled", [&] { ASSERT_TRUE(zv::fs::write_file(path("current"), std::string(25, '\0')).ok()); }},
  };
  for (const Case& c : cases) {
    // Starts every case from a pointer to v4, so recovering v5 proves that the newest intact file
    // is chosen and not the last one named.
    ASSERT_TRUE(zv::fs::write_file(path("current"), v4_current).ok());
    c.lose();
    zv::log::CaptureSink logs(zv::log::Level::kError);
    auto r = recover();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->id(), 5u) << c.name;
    EXPECT_EQ(ids_of(*r)[0], (IdRuns{{1, 2}})) << c.name;
    EXPECT_TRUE(logs.contains("recovering the newest intact version #5")) << c.name;
    // The recovered version has no checksum to be verified against, so even the older v4 and the
    // torn v6 stay.
    for (const std::string& p : {path("v4"), path("v6")}) EXPECT_TRUE(zv::fs::exists(p)) << c.name;
  }
  // Only v6 is left after this, and it does not read, so the search ends without a candidate.
  for (const char* v : {"v4", "v5"}) ASSERT_TRUE(zv::fs::remove_file(path(v)).ok());
  ASSERT_TRUE(zv::fs::remove_file(path("current")).ok());
  zv::log::CaptureSink logs(zv::log::Level::kError);
  auto none = recover();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), TervikErrorKind::kUnrecoverable);
  EXPECT_TRUE(logs.contains(path("current") + " is missing and no version file of the tree reads"));
  EXPECT_TRUE(zv::fs::exists(table_path("2")));
}

}  // namespace
}  // namespace tervik
