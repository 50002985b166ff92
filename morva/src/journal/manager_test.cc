/*
 * Checks when maintenance deletes sealed journals, using small real files and keyspaces whose
 * lowest unflushed sequence number is set by hand. Each test seals files in age order, runs
 * maintenance, and compares the list, the files on disk or the size total.
 */
#include "morva/src/journal/manager.h"

#include <gtest/gtest.h>

#include "platform/testing/faulty_file_system.h"
#include "morva/src/testing/journal_bytes.h"
#include "morva/src/testing/test_keyspace.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

using zv::testing::FaultyFileSystem;
using zv::testing::FaultOp;
using testing::TestKeyspace;

class JournalManagerTest : public ::testing::Test {
 protected:
  // Lists a sealed journal file named `n`.jnl with the given watermarks.
  void seal(int n, std::vector<JournalWatermark> watermarks, uint64_t size = 100) {
    // The file holds one byte whatever size is passed: the manager counts the size it is given and
    // does not measure the file.
    const std::string path = zv::fs::join(dir_.path(), journal_file_name(n));
    testing::write_all(path, "x");
    manager_.enqueue(SealedJournal{path, std::move(watermarks), size});
  }
  bool exists(int n) const { return zv::fs::exists(zv::fs::join(dir_.path(), journal_file_name(n))); }

  zv::testing::TempDir dir_;
  FaultyFileSystem fs_;
  // Declared after fs_, since it keeps a pointer to it and must be destroyed first.
  JournalManager manager_{fs_};
  std::shared_ptr<TestKeyspace> a_ = std::make_shared<TestKeyspace>("a");
  std::shared_ptr<TestKeyspace> b_ = std::make_shared<TestKeyspace>("b");
};

TEST_F(JournalManagerTest, AnOldestJournalStillInMemtablesBlocksNewerFlushedOnes) {
  seal(1, {{a_, 10}});
  seal(2, {{b_, 20}});
  // 3 is below a_'s watermark of 10, so journal 1 must stay, and journal 2 waits behind it.
  a_->unflushed = 3;
  ASSERT_TRUE(manager_.maintenance().ok());
  EXPECT_EQ(manager_.sealed_journal_count(), 2u);
  EXPECT_TRUE(exists(1) && exists(2));

  a_->unflushed = 10;  // an entry at the watermark stops it too
  ASSERT_TRUE(manager_.maintenance().ok());
  EXPECT_EQ(manager_.sealed_journal_count(), 2u);

  // Each keyspace is now one past its watermark, 11 against 10 and 21 against 20, so one run
  // removes both files.
  a_->unflushed = 11;
  b_->unflushed = 21;
  ASSERT_TRUE(manager_.maintenance().ok());
  EXPECT_EQ(manager_.sealed_journal_count(), 0u);
  EXPECT_FALSE(exists(1) || exists(2));
  EXPECT_EQ(manager_.disk_space_used(), 0u);
}

TEST_F(JournalManagerTest, EveryWatermarkOfTheOldestMustPass) {
  seal(1, {{a_, 5}, {b_, 7}});
  seal(2, {});
  // 7 equals b_'s watermark, which is enough to hold journal 1 even if a_ passes.
  b_->unflushed = 7;
  ASSERT_TRUE(manager_.maintenance().ok());
  EXPECT_EQ(manager_.sealed_journal_count(), 2u);
  // Memtables emptied with no table left (a compaction dropped every entry)
  // pass the watermark as well as a flush does.
  b_->unflushed = std::nullopt;
  ASSERT_TRUE(manager_.maintenance().ok());
  EXPECT_EQ(manager_.sealed_journal_count(), 0u) << "a journal without watermarks goes once oldest";
}

TEST_F(JournalManagerTest, AFailedDeleteKeepsTheEntryListed) {
  seal(1, {});
  seal(2, {});
  // The first delete succeeds and the second fails, so the run stops halfway: 100 of the 200
  // counted bytes remain.
  fs_.fail_nth(FaultOp::kRemove, 2);
  auto st = manager_.maintenance();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), MorvaErrorKind::kIo);
  ASSERT_EQ(manager_.sealed_journal_count(), 1u);
  EXPECT_FALSE(exists(1));
  EXPECT_TRUE(exists(2));
  EXPECT_EQ(manager_.disk_space_used(), 100u);
  // The fault applied to one call, so simply running again finishes the work.
  ASSERT_TRUE(manager_.maintenance().ok());
  EXPECT_EQ(manager_.sealed_journal_count(), 0u);
}

TEST_F(JournalManagerTest, DiskSpaceCounterSaturates) {
  seal(1, {}, UINT64_MAX - 5);
  seal(2, {}, 100);
  // The true sum would pass the maximum by 95, so the counter stops there. Removing the first
  // journal then leaves 5, and taking 100 from 5 gives 0 rather than wrapping.
  EXPECT_EQ(manager_.disk_space_used(), UINT64_MAX);
  ASSERT_TRUE(manager_.maintenance().ok());
  EXPECT_EQ(manager_.disk_space_used(), 0u) << "never below zero";
}

}  // namespace
}  // namespace morva
