/*
 * These tests drive batch commits end to end against a database in a temporary directory, then
 * check what each commit left behind in the journal, the memtables and the sequence counters. The
 * fixture opens two keyspaces and routes journal traffic through a file system that counts calls
 * and can be told to fail one. Tests read the next sequence number before a commit and compare it
 * afterwards, which shows whether a batch took a number at all. The last test replays random
 * batches against an in-memory model and compares both journal contents and reads.
 */
#include "morva/src/batch.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "morva/src/testing/test_db.h"
#include "platform/fs.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

using testing::create_db;
using testing::open_keyspace;
using testing::small_config;

// Member order matters: the database keeps a raw pointer to fs and works inside dir, so both are
// declared first and destroyed last. The keyspace handles go before the database.
struct BatchCommit : ::testing::Test {
  zv::testing::TempDir dir;
  zv::testing::FaultyFileSystem fs;
  Database db = [&] {
    DatabaseConfig c = small_config(zv::fs::join(dir.path(), "db"), 0);
    c.journal_fs = &fs;
    c.hooks.keyspace_options = [](std::string_view name) {
      KeyspaceCreateOptions o;
      // Only a keyspace of this name gets the tiny memtable limit; the others keep the default, so
      // small writes to them request no rotation.
      if (name == "small") o.max_memtable_size = 200;
      return std::optional<KeyspaceCreateOptions>(o);
    };
    return create_db(std::move(c));
  }();
  Keyspace a = open_keyspace(db, "a");
  Keyspace b = open_keyspace(db, "b");
};

// commit() returns on an empty item list before it locks the journal or reads the poisoned flag,
// hence success in both cases with no number taken and no write made.
TEST_F(BatchCommit, EmptyBatchTouchesNothingEvenWhenPoisoned) {
  const tervik::SeqNo s = db.seqno();
  const uint64_t writes = fs.calls(zv::testing::FaultOp::kWrite);
  EXPECT_TRUE(db.batch().commit().ok());
  db.state()->poisoned->store(true);
  EXPECT_TRUE(db.batch().commit().ok());
  EXPECT_EQ(db.seqno(), s);
  EXPECT_EQ(fs.calls(zv::testing::FaultOp::kWrite), writes);
}

// The items form three runs (a, b, a) when applied, yet the journal holds one batch in the order
// they were added. The batch takes number s and publishes s + 1, so a read at s + 1 sees the puts
// and a read at s does not.
TEST_F(BatchCommit, ItemsOfTwoKeyspacesShareOneNumber) {
  const tervik::SeqNo s = db.seqno();
  ASSERT_TRUE(db.batch().insert(a, "x", "1").insert(b, "y", "2").remove(a, "z").commit().ok());
  EXPECT_EQ(db.seqno(), s + 1);
  EXPECT_EQ(db.visible_seqno(), s + 1);
  const auto batches = testing::journal_batches(db);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].seqno, s);
  ASSERT_EQ(batches[0].items.size(), 3u);
  EXPECT_EQ(batches[0].items[1].keyspace_id, b.id());
  EXPECT_EQ(batches[0].items[2].value_type, tervik::ValueType::kTombstone);
  EXPECT_EQ(a.get("x", s + 1).value(), "1");
  EXPECT_EQ(b.get("y", s + 1).value(), "2");
  EXPECT_EQ(a.get("x", s).value(), std::nullopt);
}

// Both puts carry the same key and the same sequence number, so only their order of insertion into
// the memtable decides which one a read finds.
TEST_F(BatchCommit, LaterPutOfOneKeyWins) {
  ASSERT_TRUE(db.batch().insert(a, "k", "first").insert(a, "k", "second").commit().ok());
  EXPECT_EQ(a.get("k").value(), "second");
}

TEST_F(BatchCommit, RotationRequestedOncePerKeyspace) {
  Keyspace small = open_keyspace(db, "small");
  WorkerReceiver rx = db.state()->pool.receiver();
  Batch batch = db.batch();
  for (int i = 0; i < 10; ++i) batch.insert(small, "key" + std::to_string(i), "value");
  batch.insert(a, "other", "v");
  ASSERT_TRUE(batch.commit().ok());
  // The ten puts are applied as one run, so the size check runs once for this keyspace after the
  // commit and not once per item.
  ASSERT_EQ(rx.len(), 1u);
  EXPECT_EQ(rx.try_recv()->keyspace->name(), "small");
}

TEST_F(BatchCommit, JournalFailurePoisonsAndReadsGoOn) {
  ASSERT_TRUE(a.insert("kept", "v").ok());
  // Armed after the first insert, so that "kept" is already written and the next journal write is
  // the one that fails.
  fs.fail_nth(zv::testing::FaultOp::kWrite, 1);
  auto failed = db.batch().insert(a, "x", std::string(10'000, 'x')).commit();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), MorvaErrorKind::kIo);
  EXPECT_TRUE(db.is_poisoned());
  // Read after the failed commit, which took its number before writing. The batch refused next
  // sees the poisoned flag before it would take one.
  const tervik::SeqNo s = db.seqno();
  EXPECT_EQ(db.batch().insert(a, "y", "v").commit().error().kind(), MorvaErrorKind::kPoisoned);
  EXPECT_EQ(a.insert("y", "v").error().kind(), MorvaErrorKind::kPoisoned);
  EXPECT_EQ(db.seqno(), s);
  EXPECT_EQ(a.get("kept").value(), "v");
  EXPECT_EQ(a.get("x").value(), std::nullopt);
}

TEST_F(BatchCommit, BorrowedItemsRefuseTheLengthsOwnedOnesDo) {
  struct Case {
    size_t key;
    bool ok;
  };
  // The accepted key lengths are 1 to 65,535, so the cases sit on both sides of each bound.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{65'535, true}, Case{65'536, false}}) {
    const std::string key(c.key, '\xff');
    const tervik::SeqNo s = db.seqno();
    // The bad item comes last here and first in the next batch: a refusal holds wherever it falls
    // among valid items.
    auto borrowed = db.batch().insert(a, "before", "v").insert_borrowed(b, key, "v").commit();
    auto removed = db.batch().remove_borrowed(b, key).insert(a, "after", "v").commit();
    auto owned = db.batch().insert(a, "before", "v").insert(b, key, "v").commit();
    EXPECT_EQ(borrowed.ok(), c.ok) << c.key;
    EXPECT_EQ(removed.ok(), c.ok) << c.key;
    EXPECT_EQ(owned.ok(), c.ok) << c.key;
    if (!c.ok) {
      EXPECT_TRUE(borrowed.error().is_io(zv::IoErrorKind::kInvalidInput));
      EXPECT_EQ(borrowed.error().to_string(), owned.error().to_string());
      EXPECT_EQ(db.seqno(), s);  // nothing of a refused batch is written
    } else {
      // Three commits take one number each, though each holds two items. The owned put commits
      // last, so the key is present again after the borrowed delete.
      EXPECT_EQ(db.seqno(), s + 3);
      EXPECT_EQ(b.get(key).value(), "v");
    }
  }
}

// Items of three keyspaces in shuffled order, added every way a batch
// takes them, with hostile bytes in keys and values, and a batch reused
// after a refused item: each item must reach the journal and the memtable
// of its own keyspace, in batch order, and no other.
TEST_F(BatchCommit, InterleavedKeyspacesEachGetTheirOwnItems) {
  Keyspace c = open_keyspace(db, "c");
  const Keyspace* spaces[] = {&a, &b, &c};
  std::mt19937 rng(7);
  // An empty optional records a delete. A key never written has no entry, and both must read as
  // absent.
  std::map<std::pair<uint64_t, std::string>, std::optional<std::string>> model;
  Batch batch = db.batch();
  for (int round = 0; round < 30; ++round) {
    // Counted before the refused commit below, so the later check for exactly one more batch also
    // proves that the refused one reached no journal.
    const size_t first_batch = testing::journal_batches(db).size();
    if (round % 5 == 4) {
      // A refused item empties the batch: the next commit starts afresh.
      batch.insert(c, "refused", "v").insert(a, "", "v");
      ASSERT_FALSE(batch.commit().ok());
    }
    std::vector<JournalBatchItem> want;
    std::vector<std::string> kept;  // the borrowed items' bytes
    // A round adds at most 40 items, each keeping at most one string, so this never reallocates.
    // Growth would move the short strings stored inside their objects and leave the batch's views
    // dangling.
    kept.reserve(64);
    // One to 40 items, so rounds fall on both sides of the eight-item threshold for warming the
    // memtable paths.
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const Keyspace& ks = *spaces[rng() % 3];
      // The explicit length keeps the embedded zero byte. With 25 suffixes, keys repeat often
      // within and across rounds.
      std::string key = std::string("k\0\xff", 3) + std::to_string(rng() % 25);
      std::string value = std::string(rng() % 40, '\0') + "\xff" + std::to_string(round);
      const unsigned how = rng() % 7;
      const tervik::ValueType type = how < 3   ? tervik::ValueType::kValue
                                     : how < 6 ? tervik::ValueType::kTombstone
                                               : tervik::ValueType::kWeakTombstone;
      // Deletes are journaled with an empty value, and the expected item must match that.
      if (type != tervik::ValueType::kValue) value.clear();
      switch (how) {
        case 0: batch.insert(ks, key, value); break;
        case 1: batch.insert_owned(ks, key, value); break;
        case 2:
          // Key and value share one buffer, the value's view starting where the key ends, so a
          // wrong length would show up in the bytes read back.
          kept.push_back(key + value);
          batch.insert_borrowed(ks, std::string_view(kept.back()).substr(0, key.size()),
                                std::string_view(kept.back()).substr(key.size()));
          break;
        case 3: batch.remove(ks, key); break;
        case 4: batch.remove_owned(ks, key); break;
        case 5:
          kept.push_back(key);
          batch.remove_borrowed(ks, kept.back());
          break;
        default: batch.remove_weak(ks, key); break;
      }
      JournalBatchItem item{ks.id(), key, value, type};
      // Updated in batch order, so the last operation on a key wins, as it must in the memtable.
      model[{ks.id(), key}] = type == tervik::ValueType::kValue ? std::optional(value) : std::nullopt;
      want.push_back(std::move(item));
    }
    ASSERT_TRUE(batch.commit().ok()) << "round " << round;
    const auto batches = testing::journal_batches(db);
    ASSERT_EQ(batches.size(), first_batch + 1) << "round " << round;
    const auto& got = batches.back().items;
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].keyspace_id, want[i].keyspace_id) << "round " << round << " item " << i;
      EXPECT_EQ(got[i].key, want[i].key) << "round " << round << " item " << i;
      EXPECT_EQ(got[i].value, want[i].value) << "round " << round << " item " << i;
      EXPECT_EQ(got[i].value_type, want[i].value_type) << "round " << round << " item " << i;
    }
    // Every possible key is read in all three keyspaces, not just those written this round, so an
    // item applied to the wrong keyspace is caught.
    for (const Keyspace* ks : spaces) {
      for (int k = 0; k < 25; ++k) {
        const std::string key = std::string("k\0\xff", 3) + std::to_string(k);
        auto it = model.find({ks->id(), key});
        const std::optional<std::string> expected = it == model.end() ? std::nullopt : it->second;
        ASSERT_EQ(ks->get(key).value(), expected) << ks->name() << " round " << round;
      }
    }
  }
  // Nothing of the refused batches was written.
  for (const Keyspace* ks : spaces) EXPECT_EQ(ks->get("refused").value(), std::nullopt);
}

}  // namespace
}  // namespace morva
