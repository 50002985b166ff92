/*
 * Pins down the exact JSON text of audit records and the way the log rotates its files. The record
 * tests compare whole lines or parse them back. The log tests work in a temporary directory,
 * mostly with a limit of one byte, so that an append to a file that already has content must
 * rotate first. Failures are brought about through the file system or a replaced opener, and the
 * files are then read to see which history survived.
 */
#include "src/sdk/audit_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/testing/take_or_stop.h"
#include "platform/testing/temp_dir.h"

namespace zv {
namespace {

// Overwrites the current time set by create with a constant, so that a record's line can be
// compared byte for byte.
AuditRecord fixed(std::string op, std::string key, std::optional<std::string> reason = {}) {
  AuditRecord r = AuditRecord::create(op, "notes", key, "ok", std::move(reason));
  r.timestamp = "2024-05-01T12:00:00Z";
  return r;
}

// Any failed read gives "<missing>", which keeps an absent file distinct from an empty one.
std::string read(const std::string& path) {
  auto r = fs::read_file(path);
  return r.ok() ? *r : "<missing>";
}

TEST(AuditRecord, ByteExactLines) {
  EXPECT_EQ(fixed("put", "k1").to_json(),
            R"({"timestamp":"2024-05-01T12:00:00Z","op":"put","namespace":"notes","key":"k1",)"
            R"("outcome":"ok","reason":null})");
  EXPECT_EQ(fixed("delete", "k1", "memory delete").to_json(),
            R"({"timestamp":"2024-05-01T12:00:00Z","op":"delete","namespace":"notes","key":"k1",)"
            R"("outcome":"ok","reason":"memory delete"})");
  // A quotation mark, a line feed, a backslash and a control byte stay on
  // one line; other characters are written as UTF-8.
  const std::string hostile = fixed("put", "a\"b\nc\\d\x01\xC3\xA9").to_json();
  // In the raw strings a backslash is a character of the expected output. The two UTF-8 bytes need
  // an ordinary literal, where the hex escapes are turned into bytes.
  EXPECT_NE(hostile.find(R"("key":"a\"b\nc\\d\u0001)" "\xC3\xA9" R"(")"), std::string::npos) << hostile;
  EXPECT_EQ(hostile.find('\n'), std::string::npos);
  AuditRecord with_id = fixed("put", "k");
  with_id.request_id = "r1";
  // The request id comes last and only when it is set; the lines compared above end with the
  // reason.
  EXPECT_NE(with_id.to_json().find(R"("reason":null,"request_id":"r1"})"), std::string::npos);
}

// Whatever bytes a field holds, the line is one JSON object that reads back
// to the same text (bytes that are not UTF-8 become U+FFFD).
TEST(AuditRecord, EveryByteReadsBack) {
  // Filled by a loop because it starts with a NUL byte, which would cut short a string built from
  // a plain literal.
  std::string all_ascii;
  for (int c = 0; c < 0x80; ++c) all_ascii.push_back(static_cast<char>(c));
  const std::string texts[] = {all_ascii, "caf\xC3\xA9 \xF0\x9F\x98\x80", "\xFF\xC3", ""};
  for (const auto& t : texts) {
    AuditRecord r = fixed("put", t, t);
    const std::string line = r.to_json();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    // FF can never occur in UTF-8 and C3 lacks its second byte, so each is replaced on its own and
    // two U+FFFD come back.
    if (t == "\xFF\xC3") {
      EXPECT_EQ(j["key"], "\xEF\xBF\xBD\xEF\xBF\xBD");
    } else {
      EXPECT_EQ(j["key"], t);
      EXPECT_EQ(j["reason"], t);
    }
  }
}

TEST(AuditRecord, Timestamps) {
  EXPECT_EQ(audit::rfc3339_seconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(audit::rfc3339_seconds(1714564800), "2024-05-01T12:00:00Z");
  EXPECT_EQ(audit::rfc3339_seconds(253402300799), "9999-12-31T23:59:59Z");
  // One second past the end of year 9999 the year no longer fits four digits, and the result falls
  // back to the epoch.
  EXPECT_EQ(audit::rfc3339_seconds(253402300800), "1970-01-01T00:00:00Z");
  const std::string now = audit::now_rfc3339();
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], 'Z');
  // Text order equals time order in this format, so a plain string comparison is enough.
  EXPECT_GE(now, "2024");
}

// The order of the members matters: dir must exist before p is built from it.
class AuditLogTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string p = fs::join(dir.path(), "audit.log");
  std::string n(int i) const { return p + "." + std::to_string(i); }

  std::shared_ptr<AuditLog> open(uint64_t max_bytes, uint32_t max_files,
                                 AuditLog::Opener opener = AuditLog::open_for_append) {
    return testing::take_or_stop(AuditLog::open(p, max_bytes, max_files, std::move(opener)), "open " + p);
  }
  std::string line(const std::string& key) { return fixed("put", key).to_json() + "\n"; }
};

// The first append finds an empty file, 0 < 1, and does not rotate; each later one finds a full
// file and does. After a, b and c the live file holds c, .1 holds b and .2 holds a.
TEST_F(AuditLogTest, MaxBytesOneGivesOneLinePerFile) {
  auto log = open(1, 5);
  for (std::string k : {"a", "b", "c"}) ASSERT_TRUE(log->append(fixed("put", k)).ok());
  EXPECT_EQ(read(p), line("c"));
  EXPECT_EQ(read(n(1)), line("b"));
  EXPECT_EQ(read(n(2)), line("a"));
  EXPECT_FALSE(fs::exists(n(3)));
}

// Every old file holds its own number as content, so the result shows where each one went. With
// three files, .3 is deleted, "2" moves to .3, "1" to .2 and "P" to .1. With only .2 present, the
// gap moves up too: .2 ends up absent.
TEST_F(AuditLogTest, RotationShiftsDeletesAndKeepsGaps) {
  struct Case {
    uint32_t max_files;
    std::vector<int> present;  // numbered files present before (P always)
    std::vector<std::pair<int, std::string>> after;  // file -> content ("" = absent)
  };
  const Case cases[] = {
      {3, {1, 2, 3}, {{1, "P"}, {2, "1"}, {3, "2"}, {4, ""}}},
      {3, {2}, {{1, "P"}, {2, ""}, {3, "2"}}},
      {1, {1}, {{1, "P"}, {2, ""}}},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so the files of the previous case are cleared first; a file
    // that is not there is no error here.
    for (int i = 1; i <= 4; ++i) (void)fs::remove_file(n(i));
    ASSERT_TRUE(fs::write_file(p, "P").ok());
    for (int i : c.present) ASSERT_TRUE(fs::write_file(n(i), std::to_string(i)).ok());
    // The live file already holds one byte, which meets the limit, so the very first append
    // rotates.
    auto log = open(1, c.max_files);
    ASSERT_TRUE(log->append(fixed("put", "new")).ok());
    EXPECT_EQ(read(p), line("new"));
    for (const auto& [i, content] : c.after) {
      EXPECT_EQ(read(n(i)), content.empty() ? "<missing>" : content) << "file ." << i;
    }
  }
}

// A size or count of 0 is raised to 1, so the log still keeps the live file and one older file.
TEST_F(AuditLogTest, ZeroLimitsActAsOne) {
  auto log = open(0, 0);
  EXPECT_EQ(log->max_bytes(), 1u);
  EXPECT_EQ(log->max_files(), 1u);
  for (std::string k : {"a", "b", "c"}) ASSERT_TRUE(log->append(fixed("put", k)).ok());
  EXPECT_EQ(read(p), line("c"));
  EXPECT_EQ(read(n(1)), line("b"));
  EXPECT_FALSE(fs::exists(n(2)));
}

TEST_F(AuditLogTest, FailedRenameKeepsTheOldWriterAndRetries) {
  auto log = open(1, 1);
  ASSERT_TRUE(log->append(fixed("put", "a")).ok());
  // A directory as the oldest file makes its deletion fail.
  ASSERT_TRUE(fs::create_dir_all(fs::join(n(1), "x")).ok());
  auto failed = log->append(fixed("put", "b"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ZolvaErrorKind::kIo);
  EXPECT_EQ(read(p), line("a"));  // the line was not written anywhere
  // The rotation is tried again on each append and fails while the directory is in the way. The
  // lines b and c are dropped, not held back for later.
  ASSERT_FALSE(log->append(fixed("put", "c")).ok());
  ASSERT_TRUE(fs::remove_dir_all(n(1)).ok());
  ASSERT_TRUE(log->append(fixed("put", "d")).ok());
  EXPECT_EQ(read(p), line("d"));
  EXPECT_EQ(read(n(1)), line("a"));
}

TEST_F(AuditLogTest, FailedOpenAfterRenameLosesNoHistory) {
  std::atomic<int> failures{0};
  // Fails as many opens as the counter says and then opens normally. The counter is still 0 when
  // the log itself is opened.
  auto opener = [&](const std::string& path) -> IoResult<File> {
    if (failures.load() > 0) {
      failures.fetch_sub(1);
      return make_unexpected(IoError(IoErrorKind::kOther, "Too many open files", 24));
    }
    return AuditLog::open_for_append(path);
  };
  ASSERT_TRUE(fs::write_file(n(1), "one").ok());
  ASSERT_TRUE(fs::write_file(n(2), "two").ok());
  auto log = open(1, 3, opener);
  ASSERT_TRUE(log->append(fixed("put", "a")).ok());
  // One failure for b and four for the appends of c, so the append of d is the first to open a new
  // file.
  failures = 5;
  ASSERT_FALSE(log->append(fixed("put", "b")).ok());  // P renamed to P.1, no new P
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(read(n(1)), line("a"));
  EXPECT_EQ(read(n(2)), "one");
  EXPECT_EQ(read(n(3)), "two");
  // Later appends while P cannot be opened delete and rename nothing.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(log->append(fixed("put", "c")).ok());
  EXPECT_EQ(read(n(1)), line("a"));
  EXPECT_EQ(read(n(2)), "one");
  EXPECT_EQ(read(n(3)), "two");
  EXPECT_FALSE(fs::exists(p));
  // Once P opens, the line lands there and the history is whole.
  ASSERT_TRUE(log->append(fixed("put", "d")).ok());
  EXPECT_EQ(read(p), line("d"));
  EXPECT_EQ(read(n(1)), line("a"));
  EXPECT_EQ(read(n(2)), "one");
  EXPECT_EQ(read(n(3)), "two");
}

// The log is opened for reading only, so the write fails. The file is empty and far below the
// limit, so no rotation is involved. The call with a null log emits nothing, which leaves exactly
// one event.
TEST_F(AuditLogTest, RecordAuditOnAnUnwritableLogOnlyWarns) {
  ASSERT_TRUE(fs::write_file(p, "").ok());
  auto log = open(1 << 20, 5, [](const std::string& path) { return File::open_read(path); });
  log::CaptureSink sink(log::Level::kWarn);
  record_audit(log.get(), fixed("put", "k"));
  record_audit(nullptr, fixed("put", "k"));
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "audit record failed");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"op", "put"}));
  EXPECT_EQ(events[0].fields[1].first, "error");
  EXPECT_EQ(read(p), "");
}

TEST_F(AuditLogTest, ConfiguredLogCreatesParentsOrIsDisabled) {
  Config config;
  EXPECT_EQ(open_configured_audit_log(config), nullptr);
  config.audit_log_path = fs::join(dir.path(), "a/b/audit.log");
  auto log = open_configured_audit_log(config);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(fs::is_file(*config.audit_log_path));

  // A regular file stands where a parent directory is needed, so creating the directories fails
  // and the log is disabled with a warning.
  ASSERT_TRUE(fs::write_file(fs::join(dir.path(), "file"), "x").ok());
  config.audit_log_path = fs::join(dir.path(), "file/sub/audit.log");
  log::CaptureSink sink(log::Level::kWarn);
  EXPECT_EQ(open_configured_audit_log(config), nullptr);
  EXPECT_TRUE(sink.contains("audit log disabled: could not open audit_log_path"));
}

}  // namespace
}  // namespace zv
