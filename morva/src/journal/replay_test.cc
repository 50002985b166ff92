/*
 * Exercises journal recovery through whole database opens: a fixture creates a database with two
 * keyspaces and closes it, then a test swaps in hand-encoded journal files and opens it again. The
 * highest-numbered file plays the active journal and lower ones the sealed journals. Results are
 * checked through key reads, memtable counts, the sequence-number counter, the journal manager's
 * watermarks and the bytes left on disk. Journals must be written while no database is open, since
 * replay happens during the open; this is why databases live in inner scopes when a test opens
 * more than one.
 */
#include "morva/src/journal/replay.h"

#include <gtest/gtest.h>

#include "morva/src/db.h"
#include "morva/src/flush.h"
#include "morva/src/testing/journal_bytes.h"
#include "morva/src/testing/test_db.h"
#include "morva/src/version_marker.h"
#include "platform/fs.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

using testing::raw_batch;
using testing::RawItem;
using tervik::ValueType;

// These ids follow from the order in which SetUp creates the keyspaces, and it asserts them; the
// batches below refer to keyspaces by id alone.
constexpr uint64_t kA = 1;
constexpr uint64_t kB = 2;
// No keyspace has this id, so the resolver gives null and its items are skipped without an error.
constexpr uint64_t kNoSuchKeyspace = 99;

// Encodes a batch whose single entry is a clear. The body is built apart from the start marker
// because the checksum in the end marker covers the body only.
std::string clear_batch(uint64_t seqno, uint64_t keyspace_id) {
  std::string out, body;
  encode_journal_clear(&body, keyspace_id);
  encode_journal_start(&out, 1, seqno);
  out += body;
  encode_journal_end(&out, zv::xxh3_64(body.data(), body.size()));
  return out;
}

// A database with keyspaces "a" (id 1) and "b" (id 2) whose journal files
// the tests then write by hand.
struct Replay : ::testing::Test {
  zv::testing::TempDir dir;
  const std::string folder = zv::fs::join(dir.path(), "db");

  // The database closes when this returns, leaving the folder free for a test to rewrite its
  // journals.
  void SetUp() override {
    Database db = testing::create_db(testing::small_config(folder, 0));
    ASSERT_EQ(testing::open_keyspace(db, "a").id(), kA);
    ASSERT_EQ(testing::open_keyspace(db, "b").id(), kB);
  }
  std::string journal(uint64_t n) const { return zv::fs::join(folder, std::to_string(n) + ".jnl"); }
  // Replaces every journal file: contents[i] becomes "<i>.jnl".
  void write_journals(const std::vector<std::string>& contents) {
    // Journals left by SetUp or by an earlier open have to go first, or they would be replayed
    // beside the hand-written ones.
    const auto names = zv::fs::list_dir(folder);
    for (const std::string& name : *names) {
      if (name.ends_with(".jnl")) {
        ASSERT_TRUE(zv::fs::remove_file(zv::fs::join(folder, name)).ok());
      }
    }
    // The last element becomes the active journal, so {x} tests active replay, while {x, ""} makes
    // x a sealed journal followed by an empty active one.
    for (size_t i = 0; i < contents.size(); ++i) testing::write_all(journal(i), contents[i]);
  }
  // A given file system replaces only the config's journal_fs; null keeps the default.
  MorvaResult<Database> open(zv::FileSystem* fs = nullptr) {
    DatabaseConfig c = testing::small_config(folder, 0);
    if (fs != nullptr) c.journal_fs = fs;
    return Database::open(std::move(c));
  }
  // Opening a keyspace by name creates it if it is absent. A failed get also returns nullopt, but
  // the expectation has already failed the test by then.
  static std::optional<std::string> read(const Database& db, std::string_view ks, std::string_view key) {
    auto v = testing::open_keyspace(db, ks).get(key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }
};

TEST_F(Replay, ActiveJournalGoesBackIntoTheActiveMemtables) {
  // The sequence numbers 5, 6, 8, 9 and 41 have gaps, which replay must accept. k1 is written at 5
  // and deleted at 6, d is written twice within batch 8, and the clear at 9 removes the x that
  // keyspace "b" received at 5. The explicit length 7 keeps the zero byte inside the value.
  const std::string good =
      raw_batch(5, {{kA, "k1", "v1"}, {kA, "k2", "v2"}, {kB, "x", "1"}, {kNoSuchKeyspace, "z", "z"}}) +
      raw_batch(6, {{kA, "k1", "", ValueType::kTombstone}, {kA, "w", "", ValueType::kWeakTombstone}}) +
      raw_batch(8, {{kA, "d", "first"}, {kA, "d", std::string("se\0c\xffnd", 7)}}) + clear_batch(9, kB) +
      raw_batch(41, {{kA, "k3", std::string(300, 'v'), ValueType::kValue, true}});
  // A batch cut off after the first of its two items.
  std::string torn;
  encode_journal_start(&torn, 2, 50);
  torn += testing::raw_item({kA, "lost", "lost"});
  write_journals({good + torn});
  {
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(*zv::fs::file_size(journal(0)), good.size());
    // One past the highest complete batch, 41. The torn batch's 50 must not count.
    EXPECT_EQ(db->seqno(), 42u);
    EXPECT_EQ(read(*db, "a", "k1"), std::nullopt);
    EXPECT_EQ(read(*db, "a", "k2"), "v2");
    EXPECT_EQ(read(*db, "a", "k3"), std::string(300, 'v'));
    EXPECT_EQ(read(*db, "a", "d"), std::string("se\0c\xffnd", 7));
    EXPECT_EQ(read(*db, "a", "lost"), std::nullopt);
    EXPECT_EQ(read(*db, "b", "x"), std::nullopt);
    // A missing key could also be the work of a tombstone; having no sequence number at all shows
    // that the clear emptied the tree.
    EXPECT_EQ(testing::open_keyspace(*db, "b").tree().index().get_highest_seqno(), std::nullopt);
    ASSERT_TRUE(testing::open_keyspace(*db, "a").insert("k4", "v4").ok());
  }
  // The new write went after the cut, not over the replayed batches.
  auto db = open();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(read(*db, "a", "k3"), std::string(300, 'v'));
  EXPECT_EQ(read(*db, "a", "k4"), "v4");
  // The insert of k4 took 42, so the counter moves on by one.
  EXPECT_EQ(db->seqno(), 43u);
}

TEST_F(Replay, AlteredChecksum) {
  const std::string good = raw_batch(1, {{kA, "good", "1"}});
  const std::string bad = raw_batch(2, {{kA, "bad", "2"}}, -1, 1);
  struct Case {
    const char* name;
    std::vector<std::string> journals;
    bool opens;
  };
  // The first case's bad batch is also the last of its file, yet the open fails: only at the end
  // of the active journal is a mismatch treated as a torn tail and cut. A verified batch after it
  // rules that out too.
  for (const Case& c : {Case{"sealed journal", {bad, good}, false},
                        Case{"active, a verified batch after it", {good + bad + raw_batch(3, {{kA, "c", "3"}})}, false},
                        Case{"last batch of the active journal", {good + bad}, true}}) {
    SCOPED_TRACE(c.name);
    write_journals(c.journals);
    auto db = open();
    if (!c.opens) {
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(db.error().to_string(), "MorvaError: JournalRecovery(ChecksumMismatch)");
      // A failed open must leave the journals byte for byte as they were.
      for (size_t i = 0; i < c.journals.size(); ++i) EXPECT_EQ(testing::read_all(journal(i)), c.journals[i]);
      continue;
    }
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(testing::read_all(journal(0)), good);
    EXPECT_EQ(read(*db, "a", "good"), "1");
    EXPECT_EQ(read(*db, "a", "bad"), std::nullopt);
  }
}

TEST_F(Replay, ReadErrorFailsTheOpenAndCutsNothing) {
  // The trailing zeros are not a batch, so a read error mistaken for the end of the journal would
  // show up as a shortened file.
  const std::string bytes = raw_batch(1, {{kA, "k", "v"}}) + std::string(100, '\0');
  // One journal tests the active path; two put a sealed journal ahead of it.
  for (uint64_t journals : {1, 2}) {
    SCOPED_TRACE(journals);
    write_journals(std::vector<std::string>(journals, bytes));
    zv::testing::FaultyFileSystem fs;
    ASSERT_TRUE(read_version_marker(fs, folder).ok());
    // Every read after the marker's fails.
    fs.fail_nth(zv::testing::FaultOp::kRead, 1, 1'000'000);
    auto db = open(&fs);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind(), MorvaErrorKind::kIo) << db.error().to_string();
    for (uint64_t i = 0; i < journals; ++i) EXPECT_EQ(testing::read_all(journal(i)), bytes);
  }
}

TEST_F(Replay, SealedJournalBecomesASealedMemtableUntilItsTablesHoldIt) {
  write_journals({raw_batch(3, {{kA, "k", "v"}, {kNoSuchKeyspace, "z", "z"}}) + raw_batch(4, {{kA, "j", "w"}}), ""});
  {
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    Keyspace a = testing::open_keyspace(*db, "a");
    EXPECT_EQ(a.tree().index().sealed_memtable_count(), 1u);
    EXPECT_EQ(testing::open_keyspace(*db, "b").tree().index().sealed_memtable_count(), 0u);
    EXPECT_EQ(db->seqno(), 5u);
    JournalManagerCell& cell = *db->state()->ctx->journal_manager;
    ASSERT_EQ(cell.manager.sealed_journal_count(), 1u);
    const SealedJournal& sealed = cell.manager.sealed_journals().front();
    EXPECT_EQ(sealed.path, journal(0));
    // Keyspace 99 did not resolve and so raised no watermark. The one for "a" is 4, the higher of
    // batches 3 and 4, and the counter stands at 4 + 1.
    ASSERT_EQ(sealed.watermarks.size(), 1u);
    EXPECT_EQ(sealed.watermarks[0].keyspace->name(), "a");
    EXPECT_EQ(sealed.watermarks[0].seqno, 4u);
    EXPECT_GT(db->write_buffer_size(), 0u);
    // Puts sequence number 4 into tables, so the next open finds persisted 4 >= watermark 4 and
    // drops the journal's entries. The journal file itself stays, as no maintenance has run yet.
    ASSERT_TRUE(flush_sealed_memtables(a, *db->state()->ctx->write_buffer_size, *db->state()->ctx->snapshots).ok());
  }
  // Its keyspace has persisted past the watermark: no sealed memtable, but
  // the journal is listed again and goes at the next maintenance.
  auto db = open();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  Keyspace a = testing::open_keyspace(*db, "a");
  EXPECT_EQ(a.tree().index().sealed_memtable_count(), 0u);
  EXPECT_TRUE(a.tree().index().active_memtable()->is_empty());
  EXPECT_EQ(read(*db, "a", "j"), "w");
  // A skipped keyspace does not raise the counter in the sealed replay, so this checks that the
  // open restores it by another route.
  EXPECT_EQ(db->seqno(), 5u);
  JournalManagerCell& cell = *db->state()->ctx->journal_manager;
  ASSERT_EQ(cell.manager.sealed_journal_count(), 1u);
  ASSERT_TRUE(cell.manager.maintenance().ok());
  EXPECT_FALSE(zv::fs::exists(journal(0)));
}

// A sealed journal most of whose entries are in tables already: keyspace
// "a" has persisted past every batch that names it, "b" has no tables. Only
// "b"'s items come back (as the plain replay leaves them: versions, deletes,
// the later of two writes of a key in one batch), "a" reads what its tables
// hold, and a torn tail is cut as before. A clear of a keyspace in the
// journal, an item no writer journals and a bad checksum keep the plain
// replay's outcome.
TEST_F(Replay, KeyspacesWhoseTablesHoldTheJournalComeBackFromTheirTables) {
  tervik::SeqNo p = 0;
  {
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    Keyspace a = testing::open_keyspace(*db, "a");
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.insert("k" + std::to_string(i), "table").ok());
    // The flush takes sealed memtables only, so the active one has to be sealed first.
    testing::seal(a);
    ASSERT_TRUE(flush_sealed_memtables(a, *db->state()->ctx->write_buffer_size, *db->state()->ctx->snapshots).ok());
    ASSERT_TRUE(a.tree().index().get_highest_persisted_seqno().has_value());
    p = *a.tree().index().get_highest_persisted_seqno();
    // Leaves room for the p - 3 used below without reaching zero.
    ASSERT_GE(p, 10u);
  }
  const std::string hostile("se\0c\xffnd", 7);
  // The watermarks come to p for "a", which its tables reach, and p + 5 for "b", which has none.
  // The first two batches mix both keyspaces, so entries have to be filtered by item and not by
  // batch.
  const std::string good =
      raw_batch(p - 3, {{kA, "k1", "journal"}, {kB, "x", "1"}, {kB, "y", "1"}, {kNoSuchKeyspace, "z", "z"}}) +
      raw_batch(p - 2, {{kB, "x", "", ValueType::kTombstone}, {kA, "k2", "", ValueType::kTombstone}}) +
      raw_batch(p - 1, {{kB, "d", "first"}, {kB, "d", hostile}}) + raw_batch(p, {{kA, "k3", "journal"}}) +
      raw_batch(p + 5, {{kB, "z", std::string(300, 'z'), ValueType::kValue, true}});
  std::string torn;
  encode_journal_start(&torn, 2, p + 6);
  torn += testing::raw_item({kB, "lost", "lost"});
  {
    write_journals({good + torn, ""});
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(*zv::fs::file_size(journal(0)), good.size());
    const tervik::Tree& a = testing::open_keyspace(*db, "a").tree().index();
    const tervik::Tree& b = testing::open_keyspace(*db, "b").tree().index();
    EXPECT_EQ(a.sealed_memtable_count(), 0u);
    EXPECT_TRUE(a.active_memtable()->is_empty());
    EXPECT_EQ(b.sealed_memtable_count(), 1u);
    EXPECT_EQ(b.get_highest_memtable_seqno(), p + 5);
    // The journal's versions are newer than the table's, so one applied by mistake would read as
    // "journal", or as missing for k2.
    for (const char* k : {"k1", "k2", "k3"}) EXPECT_EQ(read(*db, "a", k), "table") << k;
    EXPECT_EQ(read(*db, "b", "x"), std::nullopt);
    EXPECT_EQ(read(*db, "b", "y"), "1");
    EXPECT_EQ(read(*db, "b", "d"), hostile);
    EXPECT_EQ(read(*db, "b", "z"), std::string(300, 'z'));
    EXPECT_EQ(read(*db, "b", "lost"), std::nullopt);
    EXPECT_EQ(db->seqno(), p + 6);
    const JournalManager& manager = db->state()->ctx->journal_manager->manager;
    ASSERT_EQ(manager.sealed_journal_count(), 1u);
    const std::vector<JournalWatermark>& marks = manager.sealed_journals().front().watermarks;
    // A dropped keyspace keeps its watermark in the requeued journal. The order is by keyspace id,
    // as the marks come from a std::map.
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].keyspace->name(), "a");
    EXPECT_EQ(marks[0].seqno, p);
    EXPECT_EQ(marks[1].keyspace->name(), "b");
    EXPECT_EQ(marks[1].seqno, p + 5);
  }
  {
    // A clear is replayed where it stands, between the items around it.
    write_journals({raw_batch(p - 3, {{kA, "k1", "journal"}, {kB, "x", "1"}}) + clear_batch(p - 1, kB) +
                        raw_batch(p + 1, {{kB, "w", "2"}}),
                    ""});
    // The watermark pass stops at the clear, so the whole journal gets the plain replay. The entry
    // for "a" is then applied and dropped again, because p - 3 is below what its tables hold.
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(read(*db, "a", "k1"), "table");
    EXPECT_EQ(read(*db, "b", "x"), std::nullopt);
    EXPECT_EQ(read(*db, "b", "w"), "2");
    EXPECT_EQ(testing::open_keyspace(*db, "a").tree().index().sealed_memtable_count(), 0u);
  }
  struct Failing {
    const char* name;
    std::string journal;
    const char* error;
  };
  // In both journals the fault sits in an entry of "a", whose items would be dropped. The
  // watermark pass still checks them, so the error surfaces before any tree changes.
  for (const Failing& c :
       {Failing{"an indirection of a keyspace whose tables hold the journal",
                raw_batch(p - 1, {{kB, "x", "1"}, {kA, "k1", std::string(20, 'i'), ValueType::kIndirection}}),
                "MorvaError: Unrecoverable"},
        Failing{"a bad checksum after a batch of each keyspace",
                raw_batch(p - 2, {{kA, "k1", "journal"}, {kB, "x", "1"}}) + raw_batch(p - 1, {{kA, "k2", "2"}}, -1, 1),
                "MorvaError: JournalRecovery(ChecksumMismatch)"}}) {
    SCOPED_TRACE(c.name);
    write_journals({c.journal, ""});
    auto db = open();
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().to_string(), c.error);
    EXPECT_EQ(testing::read_all(journal(0)), c.journal);
  }
}

TEST_F(Replay, ItemsOfAKeyspaceNotOpenAreSkippedAndRaiseNoWatermark) {
  // "b" keeps its name entry but its folder goes at the open (no tree).
  testing::drop_tree_files(zv::fs::join(folder, "keyspaces/2"));
  write_journals({raw_batch(1, {{kB, "x", "1"}}), raw_batch(2, {{kB, "y", "2"}}) + raw_batch(3, {{kA, "k", "3"}})});
  auto db = open();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  const JournalManager& manager = db->state()->ctx->journal_manager->manager;
  ASSERT_EQ(manager.sealed_journal_count(), 1u);
  // The journal is queued even with no watermarks to wait for.
  EXPECT_TRUE(manager.sealed_journals().front().watermarks.empty());
  EXPECT_EQ(read(*db, "a", "k"), "3");
  Keyspace b = testing::open_keyspace(*db, "b");
  // The name gets a new id, so journal entries under id 2 cannot reappear in the new keyspace.
  EXPECT_NE(b.id(), kB);
  EXPECT_EQ(read(*db, "b", "x"), std::nullopt);
  EXPECT_EQ(read(*db, "b", "y"), std::nullopt);
}

TEST_F(Replay, IndirectionItemIsUnrecoverable) {
  // As the only journal this is the active one, so the type check is reached through apply_batch,
  // without a watermark pass.
  const std::string bytes = raw_batch(1, {{kA, "k", std::string(20, 'i'), ValueType::kIndirection}});
  write_journals({bytes});
  auto db = open();
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().to_string(), "MorvaError: Unrecoverable");
  EXPECT_EQ(testing::read_all(journal(0)), bytes);
}

}  // namespace
}  // namespace morva
