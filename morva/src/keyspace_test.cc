/*
 * Tests the life of a keyspace through a real database in a temporary directory: creation and its
 * meta entries, the path of a write, and the conditions that hold a writer back. Creation tests
 * compare the in-memory map with the meta keyspace, also after a failure halfway. Write tests
 * count or fail the journal's file calls and compare sequence numbers before and after. The
 * rotation and stall tests play the worker themselves: they read the message channel, seal or
 * flush by hand, and in the stall tests set the count of running workers, since a writer is held
 * only while that count is above zero.
 */
#include "morva/src/keyspace.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "morva/src/flush.h"
#include "morva/src/keyspace_options_reader.h"
#include "morva/src/testing/test_db.h"
#include "platform/fs.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

using namespace std::chrono_literals;
using testing::create_db;
using testing::open_keyspace;
using testing::small_config;
using Clock = std::chrono::steady_clock;

// Created in this order, so the entry at index i gets id i + 1.
const char* const kBackendNames[] = {"default",   "tombstone_storage", "compressed_archive", "tombstones",
                                     "namespace_index", "payload_index", "text_index", "sparse_index",
                                     "internal_metadata", "versions"};

struct Fixture : ::testing::Test {
  zv::testing::TempDir dir;
  std::string folder = zv::fs::join(dir.path(), "db");
  // The journal's file layer, counting (and failing) its calls.
  zv::testing::FaultyFileSystem fs;
  Database create_on_fs(DatabaseConfig c) {
    // A raw pointer: fs is a fixture member and so outlives the database, which is a local of the
    // test body.
    c.journal_fs = &fs;
    return create_db(std::move(c));
  }
};

using KeyspaceCreate = Fixture;

TEST_F(KeyspaceCreate, IdsRiseAreNeverReusedAndNamesResolveOnce) {
  DatabaseConfig c = small_config(folder, 0);
  c.hooks.keyspace_creation = [](uint64_t id) -> MorvaStatus {
    // The id has been taken when the hook runs, so a failure here uses up id 3.
    if (id == 3) return zv::make_unexpected(MorvaError::io(zv::IoError(zv::IoErrorKind::kOther, "injected")));
    return {};
  };
  Database db = create_db(std::move(c));
  Keyspace a = open_keyspace(db, "a");
  EXPECT_EQ(a.id(), 1u);
  EXPECT_TRUE(zv::fs::is_dir(zv::fs::join(folder, "keyspaces/1")));
  // Opening a known name hands back the existing keyspace and takes no id, as "b" getting 2
  // confirms.
  EXPECT_TRUE(open_keyspace(db, "a") == a);
  EXPECT_EQ(open_keyspace(db, "b").id(), 2u);
  EXPECT_FALSE(db.keyspace("c").ok());
  // The name is free after the failed attempt, and the retry takes 4 instead of 3.
  EXPECT_EQ(open_keyspace(db, "c").id(), 4u);
}

TEST_F(KeyspaceCreate, TenBackendKeyspacesAreRecordedInTheMetaKeyspace) {
  Database db = create_db(small_config(folder, 0));
  for (const char* name : kBackendNames) open_keyspace(db, name);
  const MetaKeyspace& meta = db.state()->meta;
  for (uint64_t id = 1; id <= 10; ++id) {
    EXPECT_EQ(meta.get_keyspace_name(id).value(), kBackendNames[id - 1]);
    auto options = read_keyspace_options(meta, id);
    ASSERT_TRUE(options.ok()) << options.error().to_string();
    EXPECT_EQ(options->max_memtable_size, kDefaultMaxMemtableSize);
  }
  EXPECT_EQ(db.state()->keyspaces->map.size(), 10u);
}

TEST_F(KeyspaceCreate, MetaEntriesSurviveAReopenOfTheMetaTree) {
  {
    Database db = create_db(small_config(folder, 0));
    for (int i = 0; i < 5; ++i) open_keyspace(db, "ks" + std::to_string(i));
    // The maintenance compaction after each creation keeps level 0 short.
    EXPECT_LT(db.state()->meta_tree->tree().l0_run_count(), 5u);
  }
  // Opens the tree in keyspaces/0 directly, without keyspace recovery, to read what is on disk;
  // the block above has closed the database first.
  DatabaseConfig c = small_config(folder, 0);
  auto tree = tervik::Tree::open(meta_tree_config(c, zv::fs::join(folder, "keyspaces/0"), tervik::SeqNoCounter(0),
                                                  tervik::SeqNoCounter(0)));
  ASSERT_TRUE(tree.ok());
  MetaKeyspace meta(std::make_shared<TreeMetaTree>(*tree));
  for (uint64_t id = 1; id <= 5; ++id) {
    // Ids start at 1 and names at 0: id 1 is "ks0" and id 5 is "ks4".
    EXPECT_EQ(meta.get_keyspace_name(id).value(), "ks" + std::to_string(id - 1));
    EXPECT_TRUE(read_keyspace_options(meta, id).ok());
  }
  // An unknown id is a successful lookup with no name, not an error.
  EXPECT_EQ(meta.get_keyspace_name(6).value(), std::nullopt);
}

TEST_F(KeyspaceCreate, FailedMetaIngestionRegistersNothing) {
  Database db = create_db(small_config(folder, 0));
  open_keyspace(db, "first");
  // A folder where the next table file goes makes its creation fail.
  const tervik::Tree& meta_tree = db.state()->meta_tree->tree();
  // The path is built from the current value of the table id counter, so nothing may create a
  // table in the meta tree between here and the failing call.
  ASSERT_TRUE(zv::fs::create_dir_all(zv::fs::join(meta_tree.tables_folder(),
                                                  std::to_string(meta_tree.inner()->table_id_counter.get())))
                  .ok());
  auto failed = db.keyspace("second");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), MorvaErrorKind::kStorage);
  // Neither the map nor the meta keyspace may know "second"; id 2 is the one that follows "first".
  EXPECT_EQ(db.state()->keyspaces->map.count("second"), 0u);
  EXPECT_EQ(db.state()->meta.get_keyspace_name(2).value(), std::nullopt);
  EXPECT_EQ(db.state()->meta.get_keyspace_name(1).value(), "first");
}

// Keys may have 1 to 65,535 bytes and values up to 4,294,967,295. The function takes lengths, so a
// value of 2^32 bytes is tested without allocating it.
TEST(KeyspaceWrite, LengthsAreCheckedBeforeANumberIsTaken) {
  struct Case {
    size_t key;
    uint64_t value;
    bool ok;
  };
  const Case cases[] = {{1, 0, true},           {65'535, 0, true},          {0, 0, false},
                        {65'536, 0, false},     {1, 0xFFFF'FFFFull, true}, {1, 0x1'0000'0000ull, false}};
  for (const Case& c : cases) {
    auto st = check_write_lengths(c.key, c.value);
    EXPECT_EQ(st.ok(), c.ok) << c.key << " " << c.value;
    if (!st.ok()) {
      EXPECT_TRUE(st.error().is_io(zv::IoErrorKind::kInvalidInput));
      // The message must name the offending length: 65536 for the long key, but 4294967296 for the
      // long value, whose key is fine.
      EXPECT_NE(st.error().to_string().find(std::to_string(c.key == 0 || c.key > 65'535 ? c.key : c.value)),
                std::string::npos);
    }
  }
}

TEST_F(KeyspaceCreate, RefusedKeysLeaveNoTraceAndBoundaryKeysAreStored) {
  Database db = create_db(small_config(folder, 0));
  Keyspace ks = open_keyspace(db, "default");
  const uint64_t seqno = db.seqno();
  EXPECT_FALSE(ks.insert("", "v").ok());
  EXPECT_FALSE(ks.insert(std::string(65'536, 'k'), "v").ok());
  EXPECT_FALSE(ks.remove("").ok());
  // The valid "fine" comes before the empty key, so a batch that wrote as it went would leave a
  // record behind.
  EXPECT_FALSE(db.batch().insert(ks, "fine", "v").insert(ks, "", "v").commit().ok());
  // Refusals come before a sequence number is taken or the journal is touched, so unlike a failed
  // journal write they do not poison the database.
  EXPECT_EQ(db.seqno(), seqno);
  EXPECT_TRUE(testing::journal_batches(db).empty());
  EXPECT_FALSE(db.is_poisoned());
  ASSERT_TRUE(ks.insert("k", "one").ok());
  ASSERT_TRUE(ks.insert(std::string(65'535, 'k'), "long").ok());
  EXPECT_EQ(ks.get(std::string(65'535, 'k')).value(), "long");
}

TEST_F(KeyspaceCreate, RoadOfOnePut) {
  Database db = create_on_fs(small_config(folder, 0));
  Keyspace ks = open_keyspace(db, "default");
  // Counts are taken after the setup, so the checks below see the put's own calls.
  const uint64_t writes = fs.calls(zv::testing::FaultOp::kWrite);
  const uint64_t syncs = fs.calls(zv::testing::FaultOp::kSync) + fs.calls(zv::testing::FaultOp::kSyncAll);
  const tervik::SeqNo s = db.seqno();
  ASSERT_TRUE(ks.insert("key", "value").ok());
  EXPECT_EQ(fs.calls(zv::testing::FaultOp::kWrite), writes + 1);
  EXPECT_EQ(fs.calls(zv::testing::FaultOp::kSync) + fs.calls(zv::testing::FaultOp::kSyncAll), syncs);
  // The write takes number s and the visible number moves to s + 1. A read at s + 1 sees the entry
  // numbered s; a read at s does not.
  EXPECT_EQ(db.visible_seqno(), s + 1);
  EXPECT_EQ(ks.get("key", s + 1).value(), "value");
  EXPECT_EQ(ks.get("key", s).value(), std::nullopt);
  ASSERT_TRUE(ks.remove("key").ok());
  EXPECT_EQ(ks.get("key").value(), std::nullopt);
  const auto batches = testing::journal_batches(db);
  // One batch for the insert and one for the remove, in write order; the remove is recorded as a
  // tombstone.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].seqno, s);
  ASSERT_EQ(batches[0].items.size(), 1u);
  EXPECT_EQ(batches[0].items[0].keyspace_id, ks.id());
  EXPECT_EQ(batches[1].items[0].value_type, tervik::ValueType::kTombstone);
  EXPECT_GT(db.write_buffer_size(), 0u);
}

TEST_F(KeyspaceCreate, ManualJournalPersistMakesNoPersistCall) {
  DatabaseConfig c = small_config(folder, 0);
  c.hooks.keyspace_options = [](std::string_view) {
    KeyspaceCreateOptions o;
    o.manual_journal_persist = true;
    return std::optional<KeyspaceCreateOptions>(o);
  };
  Database db = create_on_fs(std::move(c));
  Keyspace ks = open_keyspace(db, "default");
  const uint64_t writes = fs.calls(zv::testing::FaultOp::kWrite);
  ASSERT_TRUE(ks.insert("key", "value").ok());
  // Without this option one insert makes one write call, as RoadOfOnePut shows. Here the journal's
  // file sees none, yet the key can be read at once.
  EXPECT_EQ(fs.calls(zv::testing::FaultOp::kWrite), writes);
  EXPECT_EQ(ks.get("key").value(), "value");
}

TEST_F(KeyspaceCreate, JournalFailurePoisonsEveryLaterWrite) {
  Database db = create_on_fs(small_config(folder, 0));
  Keyspace ks = open_keyspace(db, "default");
  ASSERT_TRUE(ks.insert("before", "v").ok());
  // Armed after "before" is stored, so the insert that follows is the one whose journal write
  // fails.
  fs.fail_nth(zv::testing::FaultOp::kWrite, 1);
  auto failed = ks.insert("k", "v");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), MorvaErrorKind::kIo);
  // Read after the failure, so the test leaves open whether the failed insert used a number and
  // checks that the refused writes do not.
  const tervik::SeqNo s = db.seqno();
  EXPECT_EQ(ks.insert("k2", "v").error().kind(), MorvaErrorKind::kPoisoned);
  EXPECT_EQ(ks.remove("k2").error().kind(), MorvaErrorKind::kPoisoned);
  EXPECT_EQ(db.seqno(), s);
  EXPECT_EQ(ks.get("before").value(), "v");
  // Reads go on in a poisoned database, and the write that failed in the journal is not visible.
  EXPECT_EQ(ks.get("k").value(), std::nullopt);
}

// Options whose memtable limit is exactly the size one entry leaves.
DatabaseConfig limited(const std::string& folder, uint64_t limit) {
  DatabaseConfig c = small_config(folder, 0);
  testing::with_memtable_limit(c, limit);
  return c;
}

TEST_F(KeyspaceCreate, RotationIsRequestedOnlyAboveTheLimitAndAgainAfterAFullChannel) {
  // One entry of key "k" and value "v" takes 1 + 1 + 64 bytes.
  Database db = create_db(limited(folder, 66));
  Keyspace ks = open_keyspace(db, "default");
  WorkerReceiver rx = db.state()->pool.receiver();
  ASSERT_TRUE(ks.insert("k", "v").ok());
  // A size exactly at the limit asks for nothing; the second insert brings it to 132, above 66,
  // and asks once.
  EXPECT_EQ(ks.tree().index().active_memtable()->size(), 66u);
  EXPECT_EQ(rx.len(), 0u);
  ASSERT_TRUE(ks.insert("k", "w").ok());
  ASSERT_EQ(rx.len(), 1u);
  EXPECT_EQ(rx.try_recv()->to_string(),
            "WorkerMessage:Rotate(default, " + std::to_string(ks.tree().index().active_memtable()->id()) + ")");
  WorkerSender tx = db.state()->pool.sender();
  // Fills the channel until a send is refused, so the rotation asked for by the next insert finds
  // no room, and the insert must still succeed. No worker counts as running, so the writer is not
  // held although the memtable then passes twice its limit (3 x 66 = 198).
  while (tx.try_send(WorkerMessage::flush())) {
  }
  EXPECT_TRUE(ks.insert("k", "x").ok());
  while (rx.try_recv()) {
  }
  // The memtable is still over its limit, so this write asks again and makes up for the request
  // that was lost.
  ASSERT_TRUE(ks.insert("k", "y").ok());
  ASSERT_EQ(rx.len(), 1u);
  EXPECT_EQ(rx.try_recv()->tag, WorkerMessageTag::kRotate);
}

// Adds `runs` level-0 runs, all over the same key range (disjoint runs
// would be joined into one).
void add_l0_runs(const Keyspace& ks, const Database& db, size_t runs) {
  for (size_t i = 0; i < runs; ++i) {
    // A failed assertion leaves this helper but not the calling test, so a test that depends on
    // the exact number of runs has to check it.
    ASSERT_TRUE(ks.insert("a", "v").ok());
    ASSERT_TRUE(ks.insert("z", "v").ok());
    testing::seal(ks);
    ASSERT_TRUE(flush_sealed_memtables(ks, *db.state()->ctx->write_buffer_size, *db.state()->ctx->snapshots).ok());
  }
}

// A stand-in worker counted as alive for a test's body, and counted out by
// release() or however the body ends: a database dropped while it counts a
// worker as alive waits for that worker for ever.
class StandInWorker {
 public:
  // Holds a reference into the database state, so it must be declared after the database and die
  // before it. It stores 1 instead of adding, which fits a database without running workers of its
  // own.
  explicit StandInWorker(DatabaseState& s) : running_(*s.running) { running_.store(1); }
  ~StandInWorker() { release(); }
  StandInWorker(const StandInWorker&) = delete;
  StandInWorker& operator=(const StandInWorker&) = delete;
  // Storing 0 can be repeated, so the destructor may follow an explicit call.
  void release() { running_.store(0); }

 private:
  std::atomic<uint64_t>& running_;
};

// The time a write (made while `running` workers count as alive) takes.
std::chrono::milliseconds timed_write(const Database& db, const Keyspace& ks) {
  const auto start = Clock::now();
  EXPECT_TRUE(ks.insert("probe", "v").ok());
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST_F(KeyspaceCreate, StallByLevelZeroRuns) {
  Database db = create_db(small_config(folder, 0));
  Keyspace ks = open_keyspace(db, "default");
  DatabaseState& s = *db.state();
  StandInWorker stand_in(s);
  // At 25 runs a write still returns in under 50 ms; five more reach the 30 at which it is held.
  add_l0_runs(ks, db, 25);
  EXPECT_LT(timed_write(db, ks), 50ms);
  add_l0_runs(ks, db, 5);
  ASSERT_EQ(ks.tree().index().l0_run_count(), 30u);
  // Held back at 30 runs: the writer offers a compaction, which a stand-in
  // worker runs by sealing the level away.
  std::thread worker([&] {
    // Blocks until the writer offers the compaction; the sleep after it gives the stall a length
    // the test can measure.
    auto msg = s.pool.receiver().recv();
    EXPECT_EQ(msg->tag, WorkerMessageTag::kCompact);
    std::this_thread::sleep_for(50ms);
    // Clearing the index takes the place of the compaction: level 0 drops to no runs and the
    // writer is let go.
    EXPECT_TRUE(ks.tree().index().clear().ok());
  });
  EXPECT_GE(timed_write(db, ks), 50ms);
  worker.join();
  // The database poisoned: the stall ends at once.
  add_l0_runs(ks, db, 30);
  // Set after the runs are built, since inserts into a poisoned database are refused.
  s.poisoned->store(true);
  const auto start = Clock::now();
  // Called directly, as an insert would fail on the poisoned database and not show how the stall
  // itself ends.
  ks.check_write_stall();
  EXPECT_LT(Clock::now() - start, 50ms);
  stand_in.release();
}

TEST_F(KeyspaceCreate, StallBySealedMemtables) {
  Database db = create_db(small_config(folder, 0));
  Keyspace ks = open_keyspace(db, "default");
  DatabaseState& s = *db.state();
  StandInWorker stand_in(s);
  // Three sealed memtables do not yet hold a writer.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ks.insert("k" + std::to_string(i), "v").ok());
    testing::seal(ks);
  }
  EXPECT_LT(timed_write(db, ks), 50ms);
  // Seals the memtable that took the probe write, which makes four, and four hold the writer.
  testing::seal(ks);
  std::thread flusher([&] {
    // Sleeps 150 ms where the test asks for 100, which leaves a margin for the thread starting
    // before the clock does.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(flush_sealed_memtables(ks, *s.ctx->write_buffer_size, *s.ctx->snapshots).ok());
  });
  EXPECT_GE(timed_write(db, ks), 100ms);
  flusher.join();
  EXPECT_EQ(ks.tree().index().sealed_memtable_count(), 0u);
  // No worker left: nobody will flush, the writer is not held.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ks.insert("k" + std::to_string(i), "v").ok());
    testing::seal(ks);
  }
  stand_in.release();
  EXPECT_LT(timed_write(db, ks), 50ms);
}

TEST_F(KeyspaceCreate, StallByAnOverdueActiveMemtable) {
  DatabaseConfig c = small_config(folder, 0);
  // An entry takes its key and value lengths plus 64 bytes. Against a limit of 1024, "a" makes 1 +
  // 1500 + 64 = 1565, below 2048, and "b" adds 1065 for 2630, above it.
  testing::with_memtable_limit(c, 1024);
  Database db = create_db(std::move(c));
  Keyspace ks = open_keyspace(db, "default");
  DatabaseState& s = *db.state();
  StandInWorker stand_in(s);
  const auto timed_insert = [&](std::string_view key, size_t size) {
    const auto start = Clock::now();
    EXPECT_TRUE(ks.insert(key, std::string(size, 'v')).ok());
    return Clock::now() - start;
  };
  EXPECT_LT(timed_insert("a", 1500), 50ms) << "over the limit, not yet twice over";
  // Twice over: held until a stand-in worker seals the memtable.
  std::thread worker([&] {
    std::this_thread::sleep_for(100ms);
    testing::seal(ks);
  });
  // The size that holds the writer includes its own entry: before "b" the memtable was at 1565,
  // which holds nobody.
  EXPECT_GE(timed_insert("b", 1000), 100ms);
  worker.join();
  size_t rotations = 0;
  while (auto msg = s.pool.receiver().try_recv()) rotations += msg->tag == WorkerMessageTag::kRotate;
  // "a" and "b" account for one request each on passing the limit, so a third has to come from the
  // wait.
  EXPECT_GE(rotations, 3u) << "the stalled writer offers the rotation again";
  // No worker left: nobody will seal, the writer is not held.
  stand_in.release();
  // The memtable was sealed, so "c" goes into a fresh one and passes 2048 by itself with 3065
  // bytes.
  EXPECT_LT(timed_insert("c", 3000), 50ms);
}

}  // namespace
}  // namespace morva
