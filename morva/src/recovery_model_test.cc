// The engine against a model of ordered maps, through writes, batches,
// snapshots, background flushes, journal rotations and deletions,
// compactions, and reopens of the folder.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "morva/src/db.h"
#include "morva/src/testing/test_db.h"
#include "platform/fs.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

using Contents = std::map<std::string, std::string>;
using Model = std::map<std::string, Contents>;  // keyspace name to contents

// open() opens every name listed here, so lookups with keyspaces.at() on a name drawn from this
// list find their entry.
const std::vector<std::string> kKeyspaces = {"a", "b", "c"};

// Reads the whole keyspace as of seqno by a full scan. A read error is recorded as a test failure
// and ends the scan, so the map returned then holds only the entries before it.
Contents contents_at(const Keyspace& ks, tervik::SeqNo seqno) {
  Contents out;
  tervik::KvIter it = ks.tree().index().iter(seqno);
  while (tervik::KvItem item = it.next()) {
    EXPECT_TRUE(item->ok());
    if (!item->ok()) break;
    out.emplace(std::string((*item)->first.view()), std::string((*item)->second.view()));
  }
  return out;
}

// Applies each random change to the database and to the model alike, so the two can be compared at
// any step. Members are destroyed in reverse order: snapshots and keyspace handles go before db,
// the same order reopen() keeps.
struct ModelRun {
  std::mt19937_64 rng;
  std::string folder;
  Model model;
  std::optional<Database> db;
  std::map<std::string, Keyspace> keyspaces;
  // The model is a full copy taken when the snapshot opens, so later writes to the live model do
  // not change what the snapshot is expected to show.
  struct OpenSnapshot {
    Snapshot snapshot;
    Model model;
  };
  std::vector<OpenSnapshot> snapshots;
  uint64_t rotations_seen = 0;

  ModelRun(uint64_t seed, std::string f) : rng(seed), folder(std::move(f)) { open(); }

  // A failed ASSERT returns from this function alone and leaves db and keyspaces empty.
  void open() {
    auto opened = Database::open(testing::busy_config(folder, 2));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    db.emplace(std::move(opened).value());
    for (const std::string& name : kKeyspaces) keyspaces.insert_or_assign(name, testing::open_keyspace(*db, name));
  }
  // The old database must be gone before open() runs, because a folder still held by an open
  // database is refused as locked.
  void reopen() {
    snapshots.clear();
    keyspaces.clear();
    db.reset();
    open();
  }

  // Only 40 keys, so overwrites and removals often hit keys that already exist.
  std::string key() { return "key" + std::to_string(rng() % 40); }
  // Values with bytes that framing code might take for markers.
  std::string value() {
    // Lengths run from 0 to 119, so empty values are stored too and must stay distinct from absent
    // keys.
    std::string v(rng() % 120, '\0');
    for (char& c : v) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    return v;
  }
  const std::string& keyspace_name() { return kKeyspaces[rng() % kKeyspaces.size()]; }

  void step() {
    // Out of 100: 45 inserts, 15 removals, 20 batches, 4 snapshot opens, 8 snapshot checks, 1
    // reopen; 93 to 99 do nothing. Over 1500 steps that is about 15 reopens per seed.
    const uint64_t r = rng() % 100;
    if (r < 45) {
      const std::string& ks = keyspace_name();
      const std::string k = key(), v = value();
      ASSERT_TRUE(keyspaces.at(ks).insert(k, v).ok());
      model[ks][k] = v;
    } else if (r < 60) {
      const std::string& ks = keyspace_name();
      const std::string k = key();
      ASSERT_TRUE(keyspaces.at(ks).remove(k).ok());
      model[ks].erase(k);
    } else if (r < 80) {
      Batch batch = db->batch();
      // Batch items change a copy, which replaces the model only once the commit has succeeded.
      Model after = model;
      for (uint64_t n = 1 + rng() % 6; n > 0; --n) {
        const std::string& ks = keyspace_name();
        const std::string k = key();
        // One item in four writes its key twice in the same batch, and the later write must win:
        // an insert followed by a remove leaves the key absent.
        for (int twice = rng() % 4 == 0 ? 2 : 1; twice > 0; --twice) {
          if (rng() % 4 == 0) {
            batch.remove(keyspaces.at(ks), k);
            after[ks].erase(k);
          } else {
            const std::string v = value();
            batch.insert(keyspaces.at(ks), k, v);
            after[ks][k] = v;
          }
        }
      }
      ASSERT_TRUE(batch.commit().ok());
      model = std::move(after);
    } else if (r < 84) {
      if (snapshots.size() < 3) snapshots.push_back({db->state()->ctx->snapshots->open(), model});
    } else if (r < 92) {
      if (!snapshots.empty()) {
        const size_t i = rng() % snapshots.size();
        check(snapshots[i].snapshot.seqno(), snapshots[i].model, "snapshot");
        if (rng() % 2 == 0) snapshots.erase(snapshots.begin() + i);
      }
    } else if (r < 93) {
      reopen();
      const Snapshot now = db->state()->ctx->snapshots->open();
      check(now.seqno(), model, "after reopen");
    }
  }

  // Compares each keyspace by a full scan and then by five random point lookups, which may hit or
  // miss. The keys come from the run's own rng, so adding or dropping a check changes every later
  // step of that seed.
  void check(tervik::SeqNo seqno, const Model& expected, const char* when) {
    for (const std::string& name : kKeyspaces) {
      const Keyspace& ks = keyspaces.at(name);
      auto it = expected.find(name);
      // The model gains a keyspace only when a step first touches it; until then it counts as
      // empty.
      const Contents want = it == expected.end() ? Contents() : it->second;
      ASSERT_EQ(contents_at(ks, seqno), want) << when << ", keyspace " << name << " at " << seqno;
      for (int i = 0; i < 5; ++i) {
        const std::string k = key();
        auto got = ks.get(k, seqno);
        ASSERT_TRUE(got.ok());
        auto w = want.find(k);
        ASSERT_EQ(*got, w == want.end() ? std::nullopt : std::optional<std::string>(w->second))
            << when << ", keyspace " << name << " key " << k << " at " << seqno;
      }
    }
  }
};

TEST(RecoveryModel, EngineMatchesOrderedMapsAcrossReopens) {
  size_t journal_files_seen = 0, runs_seen = 0;
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    zv::testing::TempDir dir;
    ModelRun run(seed, zv::fs::join(dir.path(), "db"));
    for (int i = 0; i < 1500 && !::testing::Test::HasFatalFailure(); ++i) {
      run.step();
      if (::testing::Test::HasFatalFailure()) break;
      {
        // Pinned: maintenance collects the super versions that a bare number
        // read over several lookups would still need.
        const Snapshot now = run.db->state()->ctx->snapshots->open();
        run.check(now.seqno(), run.model, "after step");
      }
      // Maxima over all steps, since background work can delete journals and compact runs away
      // before the loop ends.
      journal_files_seen = std::max(journal_files_seen, testing::journal_file_count(run.folder));
      for (const auto& [name, ks] : run.keyspaces) runs_seen = std::max(runs_seen, ks.tree().index().l0_run_count());
    }
    // A step that failed (an open that found the disk full, say) ends the
    // test here, before the database it may not have opened is used.
    if (::testing::Test::HasFatalFailure()) return;
    // Asked before the reopen, which replaces this database object with a new one.
    ASSERT_FALSE(run.db->is_poisoned());
    run.reopen();
    const Snapshot now = run.db->state()->ctx->snapshots->open();
    run.check(now.seqno(), run.model, "final reopen");
  }
  // The run is only worth something when maintenance happened under it.
  EXPECT_GE(journal_files_seen, 2u);
  // A run seen in level 0 shows that a memtable was flushed to a table during the steps.
  EXPECT_GE(runs_seen, 1u);
}

}  // namespace
}  // namespace morva
