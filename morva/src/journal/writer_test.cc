/*
 * Checks the journal writer by the bytes it leaves on disk and the file system calls it makes. The
 * fixture gives each test its own temporary folder and a FaultyFileSystem that counts calls by
 * operation and fails chosen ones. Expected contents are put together by the helpers in the
 * testing namespace or the entry encoders, then compared with the front part of the file, since
 * preallocated zeros follow it. The last test also goes through rotate_journal and a
 * JournalManager.
 */
#include "morva/src/journal/writer.h"

#include <gtest/gtest.h>

#include "morva/src/journal/manager.h"
#include "platform/testing/faulty_file_system.h"
#include "morva/src/testing/journal_bytes.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

using zv::testing::FaultyFileSystem;
using zv::testing::FaultOp;
using tervik::CompressionType;
using tervik::ValueType;

// Sums the counters of every operation, so a test can show that a step made no call of whatever
// kind.
uint64_t total_calls(const FaultyFileSystem& fs) {
  uint64_t sum = 0;
  for (size_t op = 0; op < zv::testing::kFaultOpCount; ++op) sum += fs.calls(static_cast<FaultOp>(op));
  return sum;
}

// Writers keep a raw pointer to fs_. They are locals of the test bodies, so they are destroyed,
// with their last flush, before the fixture's members go.
class JournalWriterTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return zv::fs::join(dir_.path(), name); }
  JournalWriter create(const std::string& name) {
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. The
    // streamed message is evaluated only on failure, so error() is not asked of a good result.
    auto w = JournalWriter::create(fs_, path(name));
    EXPECT_TRUE(w.ok()) << w.error().debug_string();
    return std::move(w).value();
  }
  zv::testing::TempDir dir_;
  FaultyFileSystem fs_;
};

TEST_F(JournalWriterTest, NewFileIsPreallocatedZerosAndItsNameIsSynced) {
  JournalWriter w = create("0.jnl");
  EXPECT_EQ(fs_.calls(FaultOp::kSetLen), 1u);
  EXPECT_EQ(fs_.calls(FaultOp::kSyncAll), 1u);
  EXPECT_EQ(fs_.calls(FaultOp::kSyncDir), 1u);
  const std::string bytes = testing::read_all(path("0.jnl"));
  ASSERT_EQ(bytes.size(), kJournalPreallocatedSize);
  EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
  // The file is already at full length, yet writing begins at byte 0.
  EXPECT_EQ(w.position(), 0u);
  EXPECT_FALSE(w.is_dirty());
}

TEST_F(JournalWriterTest, CreationFailures) {
  testing::write_all(path("7.jnl"), "hello");
  auto exists = JournalWriter::create(fs_, path("7.jnl"));
  ASSERT_FALSE(exists.ok());
  EXPECT_TRUE(exists.error().is_io(zv::IoErrorKind::kAlreadyExists));
  // Unchanged contents show that creation stopped at the open, before the length was set.
  EXPECT_EQ(testing::read_all(path("7.jnl")), "hello");

  // These are the steps of create in the order it takes them; each round makes one of them fail.
  for (FaultOp op : {FaultOp::kOpen, FaultOp::kSetLen, FaultOp::kSyncAll,
                         FaultOp::kSyncDir}) {
    fs_.fail_nth(op, 1);
    // Each round has its own name. A file made before the failing step would turn the next create
    // into an already-exists error, which is an Io error too and would hide the fault under test.
    auto w = JournalWriter::create(fs_, path(std::to_string(static_cast<int>(op)) + ".jnl"));
    ASSERT_FALSE(w.ok()) << static_cast<int>(op);
    EXPECT_EQ(w.error().kind(), MorvaErrorKind::kIo);
    fs_.clear();
  }
}

// Pins the size and layout of a small batch: the item takes 131 bytes, its 10-byte key and
// 100-byte value plus 21, and the start and end entries add 26, which makes 157. The value is far
// below the threshold of 4096, so it is stored plain even with compression on.
TEST_F(JournalWriterTest, OneItemBatchLayout) {
  JournalWriter w = create("0.jnl");
  w.set_compression(CompressionType::kLz4, 4096);
  auto n = w.write_single_item(3, std::string(10, 'k'), std::string(100, 'v'), ValueType::kValue, 42);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 157u);
  EXPECT_EQ(w.position(), 157u);
  EXPECT_TRUE(w.is_dirty());
  ASSERT_TRUE(w.persist(PersistMode::kBuffer).ok());
  const std::string item = testing::raw_item({3, std::string(10, 'k'), std::string(100, 'v')});
  ASSERT_EQ(item.size(), 131u);
  std::string expected;
  encode_journal_start(&expected, 1, 42);
  expected += item;
  // The checksum is taken over the item's bytes alone, as write_batch does.
  encode_journal_end(&expected, zv::xxh3_64(item.data(), item.size()));
  // Reads three bytes more than the batch to show that the preallocated zeros after it are
  // untouched.
  EXPECT_EQ(testing::read_all(path("0.jnl")).substr(0, 160), expected + std::string(3, '\0'));
}

TEST_F(JournalWriterTest, PersistModesAndSystemCalls) {
  JournalWriter w = create("0.jnl");
  // Taken after creation, whose own calls must not count.
  const uint64_t before = total_calls(fs_);
  ASSERT_TRUE(w.persist(PersistMode::kBuffer).ok());
  EXPECT_EQ(total_calls(fs_), before) << "a clean Buffer persist makes no call";
  ASSERT_TRUE(w.persist(PersistMode::kSyncAll).ok());
  // One call came from creating the file, the other from this persist.
  EXPECT_EQ(fs_.calls(FaultOp::kSyncAll), 2u) << "a clean SyncAll still syncs";
  ASSERT_TRUE(w.persist(PersistMode::kSyncData).ok());
  EXPECT_EQ(fs_.calls(FaultOp::kSync), 1u);
  EXPECT_EQ(fs_.calls(FaultOp::kSyncAll), 2u);
  EXPECT_EQ(fs_.calls(FaultOp::kWrite), 0u);

  ASSERT_TRUE(w.write_single_item(1, "a", "b", ValueType::kValue, 1).ok());
  EXPECT_EQ(fs_.calls(FaultOp::kWrite), 0u) << "appends stay buffered";
  ASSERT_TRUE(w.persist(PersistMode::kBuffer).ok());
  EXPECT_EQ(fs_.calls(FaultOp::kWrite), 1u);
  // Still the two full syncs and one data sync from above, so the Buffer persist added a write and
  // no sync.
  EXPECT_EQ(fs_.calls(FaultOp::kSyncAll) + fs_.calls(FaultOp::kSync), 3u);
}

TEST_F(JournalWriterTest, DirtyFlagIsClearedOnlyByASuccessfulPersist) {
  JournalWriter w = create("0.jnl");
  ASSERT_TRUE(w.write_single_item(1, "key", "value", ValueType::kValue, 5).ok());
  // The failed write must leave the bytes in the buffer, or the later persist would have nothing
  // to send.
  fs_.fail_nth(FaultOp::kWrite, 1);
  auto st = w.persist(PersistMode::kBuffer);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), MorvaErrorKind::kIo);
  EXPECT_TRUE(w.is_dirty());
  // This time the flush inside persist succeeds and the sync after it fails.
  fs_.fail_nth(FaultOp::kSync, 1);
  EXPECT_FALSE(w.persist(PersistMode::kSyncData).ok());
  EXPECT_FALSE(w.is_dirty()) << "the bytes reached the system; only the sync failed";
  ASSERT_TRUE(w.persist(PersistMode::kSyncData).ok());
  // The batch stands once, at the start of the file: the retry after the failed write used the
  // same offset.
  EXPECT_EQ(testing::read_all(path("0.jnl")).substr(0, w.position()),
            testing::raw_batch(5, {{1, "key", "value"}}));
}

TEST_F(JournalWriterTest, LengthsTheFormatCannotHoldWriteNothing) {
  JournalWriter w = create("0.jnl");
  // One byte longer than the largest key the format holds.
  const std::string long_key(65536, 'k');
  auto single = w.write_single_item(1, long_key, "v", ValueType::kValue, 1);
  ASSERT_FALSE(single.ok());
  EXPECT_TRUE(single.error().is_io(zv::IoErrorKind::kInvalidInput));
  // The good item comes first, so the unchanged position shows that the lengths are checked before
  // the encoding starts.
  const JournalWriteItem items[] = {{1, "fine", "v", ValueType::kValue},
                                    {1, long_key, "v", ValueType::kValue}};
  auto batch = w.write_batch(items, 2);
  ASSERT_FALSE(batch.ok());
  EXPECT_TRUE(batch.error().is_io(zv::IoErrorKind::kInvalidInput));
  EXPECT_EQ(w.position(), 0u);
  EXPECT_FALSE(w.is_dirty());
  // The largest key still fits.
  EXPECT_TRUE(w.write_single_item(1, std::string(65535, 'k'), "v", ValueType::kValue, 3).ok());
}

TEST_F(JournalWriterTest, LargeBatchesBypassTheBuffer) {
  JournalWriter w = create("0.jnl");
  std::vector<std::string> keys, values;
  std::vector<JournalWriteItem> items;
  // The values add up to 700 * (0 + 1 + ... + 49) = 857,500 bytes, far more than the 8,192-byte
  // buffer.
  for (int i = 0; i < 50; ++i) {
    keys.push_back("k" + std::to_string(i));
    values.push_back(std::string(i * 700, static_cast<char>('a' + i % 26)));
  }
  // A second loop, because the items hold views: growing the vectors moves the strings, and a
  // short string's characters may move with it, leaving earlier views dangling.
  for (int i = 0; i < 50; ++i) {
    items.push_back({static_cast<uint64_t>(i % 3), keys[i], values[i], ValueType::kValue});
  }
  // Still buffered when the large batch arrives, so this also checks that the two reach the file
  // in order.
  ASSERT_TRUE(w.write_single_item(9, "first", "x", ValueType::kTombstone, 1).ok());
  auto n = w.write_batch(items, 2);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(w.persist(PersistMode::kSyncAll).ok());
  std::vector<testing::RawItem> raw;
  for (const auto& it : items) raw.push_back({it.keyspace_id, std::string(it.key), std::string(it.value)});
  const std::string expected = testing::raw_batch(1, {{9, "first", "x", ValueType::kTombstone}}) +
                               testing::raw_batch(2, raw);
  EXPECT_EQ(w.position(), expected.size());
  const std::string got = testing::read_all(path("0.jnl")).substr(0, expected.size());
  // Compares to a bool and reports an offset, so a failure does not print hundreds of kilobytes.
  EXPECT_TRUE(got == expected) << "first difference at "
                               << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
}

// A batch's bytes are its entries' encodings one after another, whether
// none, some or all of its values compress (a compressed incompressible
// value outgrows the room made for the batch), whatever the keys and values
// hold: marker bytes, zeros, empty values.
TEST_F(JournalWriterTest, BatchBytesWithAndWithoutCompressedValues) {
  // The length of 8 is given because the literal holds a zero byte, at which the string would
  // otherwise end. With the 40 zeros the whole is 48 bytes.
  const std::string hostile = std::string("\x02\x03\x00MRV\x03\xff", 8) + std::string(40, '\0');
  struct Case {
    const char* name;
    uint64_t threshold;  // 0: compression off
  };
  // A threshold of 64 splits the values below: those of 96 and 300 bytes lie above it, the one of
  // 48 and the empty ones under it.
  for (const Case& c : {Case{"plain", 0}, Case{"some compressed", 64}, Case{"all compressed", 1}}) {
    SCOPED_TRACE(c.name);
    // The rounds share one folder, and create refuses a name that exists, so each threshold gets
    // its own file.
    const std::string file = std::string(c.threshold == 0 ? "1" : c.threshold == 1 ? "2" : "3") + ".jnl";
    JournalWriter w = create(file);
    w.set_compression(CompressionType::kLz4, c.threshold);
    const std::vector<testing::RawItem> raw = {
        {1, hostile, hostile + hostile, ValueType::kValue},
        {0, "", "", ValueType::kValue},
        {7, "gone", "", ValueType::kTombstone},
        {UINT64_MAX, std::string(1, '\xff'), std::string(300, 'z'), ValueType::kValue},
        {2, "weak", "", ValueType::kWeakTombstone},
        {3, std::string(65535, '\x01'), hostile, ValueType::kValue},
    };
    std::vector<JournalWriteItem> items;
    std::vector<testing::RawItem> expected_items;
    for (const testing::RawItem& it : raw) {
      items.push_back({it.keyspace_id, it.key, it.value, it.value_type});
      testing::RawItem e = it;
      // Uses the writer's own rule for what to compress, so the test checks the encoded bytes and
      // not that choice.
      e.compress = journal_compresses(CompressionType::kLz4, c.threshold, it.value.size());
      expected_items.push_back(e);
    }
    ASSERT_TRUE(w.write_single_item(9, "first", "x", ValueType::kValue, 1).ok());
    ASSERT_TRUE(w.write_batch(items, 2).ok());
    // The batch before holds a 65,535-byte key and so has already emptied the buffer. This one
    // starts in an empty buffer at a later file offset.
    ASSERT_TRUE(w.write_batch(std::span(items).first(1), 3).ok());
    ASSERT_TRUE(w.persist(PersistMode::kBuffer).ok());
    testing::RawItem first{9, "first", "x"};
    first.compress = journal_compresses(CompressionType::kLz4, c.threshold, 1);
    const std::string expected = testing::raw_batch(1, {first}) + testing::raw_batch(2, expected_items) +
                                 testing::raw_batch(3, {expected_items[0]});
    EXPECT_EQ(w.position(), expected.size());
    const std::string got = testing::read_all(path(file)).substr(0, expected.size());
    EXPECT_TRUE(got == expected) << "first difference at "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
  }
}

TEST_F(JournalWriterTest, RotationNeedsANumberedFileName) {
  EXPECT_EQ(journal_file_number("41.jnl").value(), 41u);
  EXPECT_EQ(journal_file_number("+41.jnl").value(), 41u);
  // The names fail at different checks: ".jnl" and "41" are too short, "41.jn" has the wrong
  // ending, "+.jnl" has no digits, "4a.jnl" and "-1.jnl" hold another character, and the last one
  // overflows 64 bits.
  for (const char* bad : {"abc.jnl", ".jnl", "+.jnl", "++4.jnl", "41.jn", "4a.jnl", "-1.jnl", "41", "99999999999999999999.jnl"}) {
    auto n = journal_file_number(bad);
    ASSERT_FALSE(n.ok()) << bad;
    EXPECT_EQ(n.error().debug_string(), "JournalRecovery(InvalidFileName)");
  }
  // Creating a file does not look at its name; only rotation needs the number.
  JournalWriter w = create("active.jnl");
  JournalManager manager(fs_);
  auto st = rotate_journal(w, manager, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().debug_string(), "JournalRecovery(InvalidFileName)");
  // The failed rotation must not have registered a sealed journal with the manager.
  EXPECT_EQ(manager.sealed_journal_count(), 0u);
}

}  // namespace
}  // namespace morva
