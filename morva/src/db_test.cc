/*
 * Exercises a database's life on a real folder: what a creation lays out, which folders an open
 * refuses, how the lock is held and freed, and how persisting behaves once a sync fails. Most
 * cases build a database in a temporary directory, drop it by leaving a scope, and then inspect
 * the folder with plain file calls. The order of destruction therefore matters: handles that must
 * outlive the database, or die before a check, are placed by scope. Worker threads are counted
 * from outside through /proc, so those checks need Linux.
 */
#include "morva/src/db.h"

#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "morva/src/testing/test_db.h"
#include "morva/src/testing/test_keyspace.h"
#include "morva/src/version_marker.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

using testing::create_db;
using testing::small_config;

// The "db" folder itself does not exist yet, so a creation in it starts from nothing, and the
// listings hold only what the database made.
std::string folder_in(const zv::testing::TempDir& dir) { return zv::fs::join(dir.path(), "db"); }

// Names of this process's threads called "morva:worker".
size_t worker_threads_alive() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  // The listing also yields "." and "..": the first has no comm file and the second reads the main
  // thread's name, so neither adds to the count. A thread that ends between the listing and the
  // read merely fails getline.
  while (dirent* e = readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "morva:worker") ++n;
  }
  closedir(d);
  return n;
}

// Each worker names itself once it runs, which a loaded machine can delay:
// the count is read until it reaches `want` or a generous deadline passes.
size_t worker_threads_alive_reaching(size_t want) {
  // The steady clock keeps a change of the system time from cutting the wait short or stretching
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t n = worker_threads_alive();
  // Waits for an exact count, so it also covers a count that has to fall. On a timeout the last
  // count is returned, and the caller's expectation then shows the real number.
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = worker_threads_alive();
  }
  return n;
}

// The listings are compared whole, so a stray extra file fails the test just as a missing one
// does.
TEST(DatabaseCreate, FreshFolderHoldsExactlyTheLayout) {
  zv::testing::TempDir dir;
  const std::string folder = folder_in(dir);
  Database db = create_db(small_config(folder));
  EXPECT_EQ(*zv::fs::list_dir(folder), (std::vector<std::string>{"0.jnl", "keyspaces", "lock", "version"}));
  EXPECT_EQ(*zv::fs::list_dir(zv::fs::join(folder, "keyspaces")), std::vector<std::string>{"0"});
  EXPECT_EQ(*zv::fs::read_file(zv::fs::join(folder, "version")), std::string("MRV\x03", 4));
  // The policies are asked per level. The filter differs between them: level 0 gets a false
  // positive rate of 0.0001, level 6 one of 0.01.
  const tervik::TreeConfig& meta = db.state()->meta_tree->tree().config();
  EXPECT_EQ(meta.data_block_size_policy.get(3), 4096u);
  EXPECT_EQ(meta.data_block_hash_ratio_policy.get(3), 8.0f);
  EXPECT_EQ(meta.data_block_compression_policy.get(5), tervik::CompressionType::kNone);
  EXPECT_EQ(meta.data_block_restart_interval_policy.get(2), 1);
  EXPECT_EQ(meta.index_block_compression_policy.get(4), tervik::CompressionType::kNone);
  EXPECT_EQ(meta.filter_policy.get(0), tervik::FilterPolicyEntry::false_positive_rate(0.0001f));
  EXPECT_EQ(meta.filter_policy.get(6), tervik::FilterPolicyEntry::false_positive_rate(0.01f));
  // The meta tree shares the cache of the configuration instead of having one of its own.
  EXPECT_EQ(meta.cache, db.state()->config.cache);
}

// Only the first four bytes decide: "MRV" and a version byte of 3 pass even with more bytes behind
// them. Versions 1 and 2 are refused but named in the error, while an unknown version byte, a
// wrong prefix or a marker of three bytes gives an error without a version.
TEST(DatabaseCreate, MarkerTable) {
  // Must be in place before the loop, as the V2 message is logged while that marker is checked.
  zv::log::CaptureSink logs;
  struct Case {
    std::string bytes;
    bool ok;
    std::optional<FormatVersion> version;
  };
  const Case cases[] = {
      {std::string("MRV\x01", 4), false, FormatVersion::kV1},
      {std::string("MRV\x02", 4), false, FormatVersion::kV2},
      {std::string("MRV\x07", 4), false, std::nullopt},
      {std::string("XYZ\x03", 4), false, std::nullopt},
      {"MRV", false, std::nullopt},
      {std::string("MRV\x03", 4) + "trailing", true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto st = check_version_marker(c.bytes);
    EXPECT_EQ(st.ok(), c.ok) << c.bytes;
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind(), MorvaErrorKind::kInvalidVersion);
      EXPECT_EQ(st.error().version(), c.version);
    }
  }
  EXPECT_TRUE(logs.contains("It looks like you are trying to open a V2 database"));
}

// The count follows the processors up to a point: 16 give 4 workers, 2 give 2, and a count of 0
// still gives 1. A relative path is made absolute by the configuration itself.
TEST(DatabaseCreate, WorkerThreadsFromProcessorCount) {
  EXPECT_EQ(DatabaseConfig("/x", 16).worker_threads, 4u);
  EXPECT_EQ(DatabaseConfig("/x", 2).worker_threads, 2u);
  EXPECT_EQ(DatabaseConfig("/x", 0).worker_threads, 1u);
  EXPECT_EQ(DatabaseConfig("rel", 1).path, zv::fs::absolute("rel"));
}

TEST(DatabaseCreate, SecondCreationIsLockedAndTheLockIsFreedWithTheLastHolder) {
  zv::testing::TempDir dir;
  const std::string folder = folder_in(dir);
  // Declared outside the inner scope so that the keyspace handle outlives the Database object.
  std::optional<Keyspace> survivor;
  {
    Database db = create_db(small_config(folder));
    survivor = testing::open_keyspace(db, "default");
    // The folder is already laid out; only the lock decides.
    (void)zv::fs::remove_file(zv::fs::join(folder, "version"));
    auto second = Database::create_new(small_config(folder));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string(), "MorvaError: Locked");
    // The refused creation must leave the first database working, for writes as well as reads.
    ASSERT_TRUE(survivor->insert("k", "v").ok());
    EXPECT_EQ(survivor->get("k").value(), "v");
  }
  // A keyspace handle keeps the lock.
  EXPECT_FALSE(LockedFile::create_new(zv::fs::join(folder, "lock")).ok());
  // Drops the last holder; only now can the lock file be opened again.
  survivor.reset();
  EXPECT_TRUE(LockedFile::open(zv::fs::join(folder, "lock")).ok());
}

// A database whose journals went into tables starts its active journal past
// "0.jnl"; losing its version marker must not make it look like a fresh
// folder that a creation may take over.
TEST(DatabaseCreate, ALostMarkerIsRefusedAfterJournalsWereReleased) {
  zv::testing::TempDir dir;
  const std::string folder = folder_in(dir);
  {
    Database db = create_db(small_config(folder));
    Keyspace ks = testing::open_keyspace(db, "default");
    ASSERT_TRUE(ks.insert("k", "v").ok());
    // Seals the active journal, writes the memtable to a table and then runs the journal
    // maintenance, which is what lets "0.jnl" go.
    ASSERT_TRUE(db.flush_memtables().ok());
  }
  // The precondition of the whole case: with "0.jnl" still there, the open below would meet a
  // different folder.
  ASSERT_FALSE(zv::fs::exists(zv::fs::join(folder, "0.jnl")));
  ASSERT_TRUE(zv::fs::remove_file(zv::fs::join(folder, "version")).ok());
  // Taken after the marker is removed and compared at the end, so the refused open must neither
  // add nor remove a file.
  const auto before = *zv::fs::list_dir(folder);
  auto db = Database::open(small_config(folder));
  ASSERT_FALSE(db.ok());
  const std::string text = db.error().to_string();
  EXPECT_NE(text.find("AlreadyExists"), std::string::npos) << text;
  EXPECT_EQ(db.error().file(), zv::fs::join(folder, "version"));
  EXPECT_EQ(*zv::fs::list_dir(folder), before);
}

// Opening a lock file that is absent creates it and takes the lock in one go. Once the holder's
// scope ends, create_new succeeds on the same path.
TEST(DatabaseCreate, MissingLockFileIsMadeAgainByOpen) {
  zv::testing::TempDir dir;
  const std::string lock = zv::fs::join(dir.path(), "lock");
  {
    auto opened = LockedFile::open(lock);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_TRUE(zv::fs::is_file(lock));
    // The made-again file excludes a second opener like the first one did.
    EXPECT_FALSE(LockedFile::create_new(lock).ok());
  }
  EXPECT_TRUE(LockedFile::create_new(lock).ok());
}

// Without a marker, an open may finish an interrupted creation only if nothing could be lost. An
// empty or zero-filled "0.jnl" qualifies; journal bytes, a second journal or a keyspace beyond 0
// make it refuse with an I/O error.
TEST(DatabaseCreate, LeftoverFirstJournal) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> leave;
    bool creates;
  };
  const Case cases[] = {
      {"empty", [](const std::string& f) { (void)zv::fs::write_file(zv::fs::join(f, "0.jnl"), ""); }, true},
      {"zero-filled",
       [](const std::string& f) { (void)zv::fs::write_file(zv::fs::join(f, "0.jnl"), std::string(4096, '\0')); },
       true},
      {"holding an entry",
       [](const std::string& f) { (void)zv::fs::write_file(zv::fs::join(f, "0.jnl"), std::string("\x01\x02", 2)); },
       false},
      {"with a second journal",
       [](const std::string& f) {
         (void)zv::fs::write_file(zv::fs::join(f, "0.jnl"), "");
         (void)zv::fs::write_file(zv::fs::join(f, "1.jnl"), "");
       },
       false},
      {"with keyspace 1",
       [](const std::string& f) {
         (void)zv::fs::write_file(zv::fs::join(f, "0.jnl"), "");
         (void)zv::fs::create_dir_all(zv::fs::join(f, "keyspaces/1"));
       },
       false},
  };
  for (const Case& c : cases) {
    zv::testing::TempDir dir;
    const std::string folder = folder_in(dir);
    // Makes the database folder along with "keyspaces/0", so each case starts as a creation that
    // stopped before its marker.
    ASSERT_TRUE(zv::fs::create_dir_all(zv::fs::join(folder, "keyspaces/0")).ok());
    c.leave(folder);
    auto db = Database::open(small_config(folder));
    EXPECT_EQ(db.ok(), c.creates) << c.name;
    if (!db.ok()) {
      EXPECT_EQ(db.error().kind(), MorvaErrorKind::kIo) << c.name;
    }
  }
}

// A child process stops right after each step of a creation; the next open
// of the folder in this process then creates the database (before the
// marker) or finds a complete marker (after it).
TEST(DatabaseCreate, StopAfterEachStepLeavesAFolderTheNextOpenHandles) {
  // The marker is absent after steps 2 to 5 and complete from step 6 on, which is why the checks
  // below split at 6.
  for (int stop : {2, 3, 4, 5, 6, 8}) {
    zv::testing::TempDir dir;
    const std::string folder = folder_in(dir);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DatabaseConfig c = small_config(folder, 0);
      c.hooks.after_creation_step = [stop](int step) {
        // _exit skips destructors and exit handlers, so the folder stays as the step left it and
        // the child does not remove the parent's temporary directory. The end of the process gives
        // up its lock.
        if (step == stop) _exit(0);
      };
      (void)Database::create_new(std::move(c));
      // Reached only if the creation returned without passing the step; the nonzero status tells
      // the parent that the hook never stopped it.
      _exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stop;
    if (stop < 6) {
      EXPECT_FALSE(zv::fs::exists(zv::fs::join(folder, "version"))) << stop;
      auto db = Database::open(small_config(folder));
      ASSERT_TRUE(db.ok()) << stop << ": " << db.error().to_string();
      EXPECT_TRUE(testing::open_keyspace(*db, "default").insert("k", "v").ok());
    } else {
      EXPECT_TRUE(read_version_marker(zv::FileSystem::os(), folder).ok()) << stop;
    }
  }
}

// The scope's end drops both the keyspace handle and the database, and the workers must be gone by
// the time it is left.
TEST(DatabaseDrop, JoinsEveryWorkerAndFreesTheLock) {
  zv::testing::TempDir dir;
  const std::string folder = folder_in(dir);
  // Counts are taken relative to this baseline, so threads already in the process do not disturb
  // them.
  const size_t before = worker_threads_alive();
  {
    Database db = create_db(small_config(folder, 4));
    Keyspace ks = testing::open_keyspace(db, "default");
    ASSERT_TRUE(ks.insert("a", "1").ok());
    // The counter already stands at 4 when creation returns, whereas the thread names may lag
    // behind and are polled for.
    EXPECT_EQ(db.state()->running->load(), 4u);
    EXPECT_EQ(worker_threads_alive_reaching(before + 4), before + 4);
  }
  // Joined, not merely counted out: no thread of the pool is left.
  EXPECT_EQ(worker_threads_alive(), before);
  EXPECT_EQ(*zv::fs::list_dir(folder), (std::vector<std::string>{"0.jnl", "keyspaces", "lock", "version"}));
  EXPECT_TRUE(LockedFile::open(zv::fs::join(folder, "lock")).ok());
  // The message takes the number first but prints the keyspace's name before it.
  EXPECT_EQ(WorkerMessage::rotate(12, std::make_shared<testing::TestKeyspace>("default")).to_string(),
            "WorkerMessage:Rotate(default, 12)");
}

// Each mode is recognised by the file system calls it makes: kBuffer adds no kSync call, kSyncData
// adds one, and kSyncAll adds one kSyncAll call. A failed sync then poisons the database for good.
TEST(DatabasePersist, ModesAndPoisoning) {
  zv::testing::TempDir dir;
  // Declared before the database, which holds a plain pointer to it, so that it is destroyed after
  // it.
  zv::testing::FaultyFileSystem fs;
  DatabaseConfig c = small_config(folder_in(dir), 0);
  c.journal_fs = &fs;
  Database db = create_db(std::move(c));
  Keyspace ks = testing::open_keyspace(db, "default");
  ASSERT_TRUE(ks.insert("k", "v").ok());
  // Creation and the insert may have synced already, so only the differences from here on are
  // compared.
  const uint64_t syncs = fs.calls(zv::testing::FaultOp::kSync);
  const uint64_t sync_alls = fs.calls(zv::testing::FaultOp::kSyncAll);
  ASSERT_TRUE(db.persist(PersistMode::kBuffer).ok());
  EXPECT_EQ(fs.calls(zv::testing::FaultOp::kSync), syncs);
  ASSERT_TRUE(db.persist(PersistMode::kSyncData).ok());
  EXPECT_EQ(fs.calls(zv::testing::FaultOp::kSync), syncs + 1);
  ASSERT_TRUE(db.persist(PersistMode::kSyncAll).ok());
  EXPECT_EQ(fs.calls(zv::testing::FaultOp::kSyncAll), sync_alls + 1);

  zv::log::CaptureSink logs;
  fs.fail_nth(zv::testing::FaultOp::kSyncAll, 1);
  auto failed = db.persist(PersistMode::kSyncAll);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), MorvaErrorKind::kIo);
  EXPECT_TRUE(logs.contains("flush failed, which is a FATAL, and possibly hardware-related, failure: "));
  EXPECT_TRUE(db.is_poisoned());
  // An unchanged count after the second persist proves that a poisoned database returns before it
  // touches the file.
  const uint64_t calls = fs.calls(zv::testing::FaultOp::kSyncAll);
  auto again = db.persist(PersistMode::kSyncAll);
  EXPECT_EQ(again.error().to_string(), "MorvaError: Poisoned");
  EXPECT_EQ(fs.calls(zv::testing::FaultOp::kSyncAll), calls);
  // Poisoning stops persisting, yet values already in memory can still be read.
  EXPECT_EQ(ks.get("k").value(), "v");
}

}  // namespace
}  // namespace morva
