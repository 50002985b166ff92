/*
 * Drives WalWriter against files in temporary directories and judges it by its counters, by the
 * raw bytes and by reading the records back. A file system that counts calls and fails chosen ones
 * brings out the paths for failed syncs, writes, cuts and renames. Many tests destroy the writer
 * before reading, since its destructor writes out frames still in the buffer. The expected sizes
 * rest on a 20-byte header and, for a 12-byte payload, a frame of 84 bytes: 8 of framing, the
 * payload and a 64-byte trailer.
 */
#include "src/wal/wal_writer.h"

#include <gtest/gtest.h>

#include "platform/checksum.h"
#include "platform/coding.h"
#include "platform/testing/take_or_stop.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/faulty_file_system.h"
#include "src/wal/testing/wal_test_util.h"
#include "src/wal/wal_reader.h"

namespace zv::wal {
namespace {

using zv::testing::FaultOp;
using zv::testing::FaultyFileSystem;
using testing::parse_frames;
using testing::payload_of;
using testing::slurp;
using testing::spit;

// Reads through the operating system's files even when the writer used the faulty ones, so an
// armed fault cannot touch the check.
std::vector<std::string> read_written(const std::string& path) {
  auto reader =
      zv::testing::take_or_stop(WalReader::open(FileSystem::os(), path, 65536, nullptr), "read " + path);
  std::vector<std::string> out;
  std::string p;
  while (true) {
    auto got = reader.next(&p);
    EXPECT_TRUE(got.ok());
    // The expectation above does not stop the loop, so a read error has to end it here, as the end
    // of the log does.
    if (!got.ok() || !*got) break;
    out.push_back(p);
  }
  return out;
}

std::unique_ptr<WalWriter> open_writer(const std::string& path, WalWriterOptions o = {}) {
  return zv::testing::take_or_stop(WalWriter::open(path, o), "open " + path);
}

TEST(WalWriter, AppendBatchAndReopenContinueTheChain) {
  zv::testing::TempDir dir;
  const std::string path = fs::join(dir.path(), "zolva.wal");
  {
    auto w = open_writer(path);
    EXPECT_EQ(slurp(path).size(), 20u);
    ASSERT_TRUE(w->append(payload_of(0)).ok());
    std::vector<std::string> batch = {payload_of(1), payload_of(2, 3000)};
    std::vector<std::string_view> views(batch.begin(), batch.end());
    ASSERT_TRUE(w->append_batch(views).ok());
    EXPECT_EQ(w->record_count(), 3u);
  }
  auto w = open_writer(path);
  EXPECT_EQ(w->record_count(), 3u);
  // Taken before the next append, this is the value open read back from the file; the last frame
  // must link to it, and further down it is compared with the hash of frame 2.
  const ChainValue resumed = w->chain();
  ASSERT_TRUE(w->append(payload_of(3)).ok());
  w.reset();
  const auto frames = parse_frames(slurp(path), 64);
  ASSERT_EQ(frames.size(), 4u);
  // A fresh file starts its chain at 32 zero bytes.
  EXPECT_EQ(frames[0].prev_hash, std::string(32, '\0'));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].payload, payload_of(static_cast<int>(i), i == 2 ? 3000 : 12)) << i;
    if (i > 0) {
      EXPECT_EQ(frames[i].prev_hash, frames[i - 1].hash) << i;
    }
  }
  EXPECT_EQ(frames[2].hash, std::string(reinterpret_cast<const char*>(resumed.data()), 32));
  EXPECT_EQ(read_written(path).size(), 4u);
}

TEST(WalWriter, OldVersionsContinueWithoutTrailers) {
  zv::testing::TempDir dir;
  const std::string path = fs::join(dir.path(), "old.wal");
  // Builds a 20-byte header by hand: 4 + 2 + 2 + 8 bytes, then a checksum over those 16.
  std::string file = "ZWAL";
  coding::put_u16_le(&file, 2);
  coding::put_u16_le(&file, 1);
  coding::put_u64_le(&file, 5);
  coding::put_u32_le(&file, crc32c(file.data(), 16));
  spit(path, file);
  {
    auto w = open_writer(path);
    ASSERT_TRUE(w->append(payload_of(1)).ok());
  }
  // Header, payload and framing with no 64-byte trailer: the writer goes on in the version it
  // finds in the header instead of moving the file to the current one.
  EXPECT_EQ(slurp(path).size(), 20u + 12u + 8u);
  EXPECT_EQ(read_written(path), std::vector<std::string>{payload_of(1)});
}

TEST(WalWriter, OpenHandlesEmptyAndShortFiles) {
  zv::testing::TempDir dir;
  const std::string path = fs::join(dir.path(), "w.wal");
  // A 0-byte file is what a creation interrupted before its header leaves, so open starts it
  // afresh.
  spit(path, "");
  EXPECT_TRUE(open_writer(path) != nullptr);
  EXPECT_EQ(slurp(path).size(), 20u);
  for (size_t len : {1u, 19u}) {
    // The filler must not be zero bytes: a file of zeros is set aside and started again, while
    // these fail the read of a full header and keep their length.
    spit(path, std::string(len, 'Z'));
    auto w = WalWriter::open(path, {});
    ASSERT_FALSE(w.ok()) << len;
    EXPECT_EQ(w.error().message(), "IO error: failed to fill whole buffer") << len;
    EXPECT_EQ(slurp(path).size(), len);
  }
}

TEST(WalWriter, SyncPolicyAndBufferClamp) {
  struct Case {
    const char* name;
    uint8_t mode;
    std::optional<uint64_t> every;
    int appends;
    uint64_t syncs;
  };
  // With a threshold of 3, seven appends sync at the third and the sixth, as the count restarts
  // after each sync. An unset threshold counts as 1, and mode 0 syncs every time whatever the
  // threshold says.
  const Case cases[] = {
      {"default every append", 1, std::nullopt, 6, 6},
      {"threshold 3", 1, 3, 7, 2},
      {"mode 0", 0, 3, 4, 4},
      {"never", 2, std::nullopt, 5, 0},
  };
  for (const Case& c : cases) {
    zv::testing::TempDir dir;
    FaultyFileSystem fs;
    WalWriterOptions o;
    o.sync_mode = c.mode;
    o.sync_every = c.every;
    o.fs = &fs;
    auto w = open_writer(fs::join(dir.path(), "s.wal"), o);
    const uint64_t base = fs.calls(FaultOp::kSync);  // the fresh header's sync
    for (int i = 0; i < c.appends; ++i) ASSERT_TRUE(w->append(payload_of(i)).ok());
    EXPECT_EQ(fs.calls(FaultOp::kSync) - base, c.syncs) << c.name;
  }
  zv::testing::TempDir dir;
  // Requests of 0 and 500 are raised to the minimum, 100,000,000 is lowered to the maximum, and
  // 4096 lies between and is kept.
  for (auto [requested, cap] : {std::pair<uint64_t, size_t>{0, 1024}, {500, 1024},
                                {100'000'000, 33'554'432}, {4096, 4096}}) {
    WalWriterOptions o;
    o.buffer_size = requested;
    EXPECT_EQ(open_writer(fs::join(dir.path(), "b.wal"), o)->buffer_capacity(), cap) << requested;
  }
}

TEST(WalWriter, RefusesRecordsNoReaderWouldAccept) {
  zv::testing::TempDir dir;
  const std::string path = fs::join(dir.path(), "v.wal");
  auto w = open_writer(path);
  const std::string largest(kMaxPayloadSize, 'x');
  const std::string too_large(kMaxPayloadSize + 1, 'x');
  for (std::string_view bad : {std::string_view(too_large), std::string_view()}) {
    auto st = w->append(bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ZolvaErrorKind::kValidation);
    // The good record comes first to show that all payloads are checked before the first is
    // framed: "ok" must not reach the file either.
    std::string_view batch[] = {"ok", bad};
    EXPECT_EQ(w->append_batch(batch).error().kind(), ZolvaErrorKind::kValidation);
  }
  EXPECT_NE(w->append(too_large).error().message().find("too large for the write-ahead log"),
            std::string::npos);
  EXPECT_EQ(w->record_count(), 0u);
  EXPECT_EQ(slurp(path).size(), 20u);
  // The limit itself is allowed, and the refusals before it have not stopped the writer.
  ASSERT_TRUE(w->append(largest).ok());
  w.reset();
  const auto back = read_written(path);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].size(), kMaxPayloadSize);
}

// A failed append leaves counters, chain and file as before, and frames that
// were buffered before it (acknowledged under a threshold) still reach the
// file.
TEST(WalWriter, FailedAppendRemovesOnlyItsOwnBytes) {
  struct Case {
    const char* name;
    FaultOp op;
    std::optional<uint64_t> every;
    bool batch;
    size_t size;
  };
  // Two frames of 84 bytes go in first, so the failing append starts at byte 188. Under threshold
  // 3 both are still buffered when the write fails, and the roll back trims the buffer to their
  // 168 bytes. The batch takes the count from 2 to 4, past the threshold, so it syncs. The
  // 70,000-byte record is not due for a sync under threshold 4; it causes a write only by not
  // fitting the buffer, and the frames buffered earlier are written first, so theirs is the write
  // that fails.
  const Case cases[] = {
      {"sync fails", FaultOp::kSync, std::nullopt, false, 12},
      {"write fails", FaultOp::kWrite, std::nullopt, false, 12},
      {"write fails under threshold", FaultOp::kWrite, 3, false, 12},
      {"sync fails, batch", FaultOp::kSync, std::nullopt, true, 12},
      {"direct write of a large record fails", FaultOp::kWrite, 4, false, 70'000},
      {"sync fails under threshold", FaultOp::kSync, 3, true, 12},
  };
  for (const Case& c : cases) {
    zv::testing::TempDir dir;
    const std::string path = fs::join(dir.path(), "f.wal");
    FaultyFileSystem fs;
    WalWriterOptions o;
    o.sync_every = c.every;
    o.fs = &fs;
    auto w = open_writer(path, o);
    ASSERT_TRUE(w->append(payload_of(0)).ok());
    ASSERT_TRUE(w->append(payload_of(1)).ok());
    const auto before = w->mark();
    // Armed only now, so that the header and the two good appends go through untouched.
    fs.fail_nth(c.op, 1);
    std::vector<std::string> failed = {payload_of(90, c.size), payload_of(91, c.size)};
    std::vector<std::string_view> views(failed.begin(), failed.end());
    auto st = c.batch ? w->append_batch(views) : w->append(views[0]);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().kind(), ZolvaErrorKind::kIo) << c.name;
    EXPECT_EQ(w->record_count(), before.record_count) << c.name;
    EXPECT_EQ(w->file_size(), before.file_size) << c.name;
    EXPECT_EQ(w->chain(), before.chain) << c.name;
    if (c.op == FaultOp::kSync) {
      // After a failed sync the file's content is unknown: the writer stops
      // until a reopen reads it again.
      auto refused = w->append(payload_of(2));
      ASSERT_FALSE(refused.ok()) << c.name;
      EXPECT_EQ(refused.error().kind(), ZolvaErrorKind::kWal) << c.name;
      // A broken writer's destructor writes nothing, so the reopen sees just what the cut back
      // left: the two earlier records.
      w.reset();
      w = open_writer(path, {});
      EXPECT_EQ(w->record_count(), 2u) << c.name;
    }
    ASSERT_TRUE(w->append(payload_of(2)).ok()) << c.name;
    w.reset();
    EXPECT_EQ(read_written(path),
              (std::vector<std::string>{payload_of(0), payload_of(1), payload_of(2)}))
        << c.name;
    const auto frames = parse_frames(slurp(path), 64);
    ASSERT_EQ(frames.size(), 3u) << c.name;
    // The failed append advanced a copy of the chain, so the next frame links to the last record
    // that was kept.
    EXPECT_EQ(frames[2].prev_hash, frames[1].hash) << c.name;
  }
}

TEST(WalWriter, UndoableCutBackStopsTheWriter) {
  zv::testing::TempDir dir;
  FaultyFileSystem fs;
  WalWriterOptions o;
  o.fs = &fs;
  auto w = open_writer(fs::join(dir.path(), "b.wal"), o);
  // The sync fails and then so does the cut back that should undo the append. Either one marks the
  // writer broken, so the second append is refused with a Wal error before it stages anything, not
  // with the Io error of a fresh attempt.
  fs.fail_nth(FaultOp::kSync, 1);
  fs.fail_nth(FaultOp::kSetLen, 1);
  ASSERT_FALSE(w->append(payload_of(1)).ok());
  auto st = w->append(payload_of(2));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ZolvaErrorKind::kWal);
}

TEST(WalWriter, RotatesIntoAFreshFile) {
  zv::testing::TempDir dir;
  const std::string path = fs::join(dir.path(), "r.wal");
  WalWriterOptions o;
  o.max_file_size = 300;
  auto w = open_writer(path, o);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->append(payload_of(i)).ok());  // 20 + 3 * 84
  EXPECT_EQ(w->record_count(), 3u);
  ASSERT_TRUE(w->append(payload_of(3)).ok());  // reaches 356: rotates
  EXPECT_EQ(w->record_count(), 0u);
  EXPECT_EQ(w->chain(), ChainValue{});
  EXPECT_EQ(slurp(path).size(), 20u);
  auto names = fs::list_dir(dir.path());
  ASSERT_TRUE(names.ok());
  ASSERT_EQ(names->size(), 2u);
  // The order of a directory listing is not relied on: the archive is whichever of the two names
  // is not the log's own.
  const std::string archive = fs::join(dir.path(), (*names)[0] == "r.wal" ? (*names)[1] : (*names)[0]);
  EXPECT_EQ(archive.rfind(path + ".", 0), 0u);
  // Rotation runs after the append that reaches the limit, so the fourth record belongs to the
  // archive and not to the fresh file.
  EXPECT_EQ(read_written(archive).size(), 4u);
}

// A rotation whose rename fails leaves the file where it was: the append
// that triggered it stands, the writer goes on, and a reopen has every
// record.
TEST(WalWriter, FailedRotationRenameKeepsEveryRecord) {
  zv::testing::TempDir dir;
  const std::string path = fs::join(dir.path(), "r.wal");
  FaultyFileSystem fs;
  WalWriterOptions o;
  o.max_file_size = 300;
  o.fs = &fs;
  auto w = open_writer(path, o);
  // Hits the rotation set off by the fourth append, at 356 bytes. The rename fails before the
  // writer lets go of the file, so it is not marked broken, and the append reports success with
  // only a warning logged.
  fs.fail_nth(FaultOp::kRename, 1);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->append(payload_of(i)).ok());  // rotation fails
  EXPECT_EQ(w->record_count(), 4u);
  // The file is still over the limit at 440 bytes, so this append tries the rotation again and
  // takes all five records into one archive.
  ASSERT_TRUE(w->append(payload_of(4)).ok());  // rotates now
  w.reset();
  auto names = fs::list_dir(dir.path());
  ASSERT_TRUE(names.ok());
  ASSERT_EQ(names->size(), 2u);
  const std::string archive = fs::join(dir.path(), (*names)[0] == "r.wal" ? (*names)[1] : (*names)[0]);
  EXPECT_EQ(read_written(archive),
            (std::vector<std::string>{payload_of(0), payload_of(1), payload_of(2), payload_of(3),
                                      payload_of(4)}));
}

}  // namespace
}  // namespace zv::wal
