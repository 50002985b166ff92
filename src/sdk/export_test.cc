/*
 * Tests how a database writes its records to a file of JSON lines, from the path rule through the
 * file writer to the two export calls that use both. Most cases work in the fixture's directory,
 * then read the written file back and compare its lines with the report, the audit entries or the
 * export counter. The fixture's config has to be changed before the open that should see it. The
 * failure cases share one rule: an export that fails leaves the earlier file byte for byte and no
 * temporary file beside it.
 */
#include "src/sdk/export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/fs_links.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/small_disk.h"
#include "src/record/export_line.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/testing/memory_fixture.h"

namespace zv::export_test {
namespace {

using sdk_testing::kTestNowMs;
using sdk_testing::make_input;
using sdk_testing::make_record;
using sdk_testing::TestClock;

// The counter belongs to the whole process and keeps its value between tests, so callers take a
// reading first and compare against that.
uint64_t exported_counter() { return OperationalCounters::global().records_exported.read(); }

// A failed read marks the test as failed but still returns an empty string, so the caller runs on
// to its own checks.
std::string read_text(const std::string& path) {
  auto t = fs::read_file(path);
  EXPECT_TRUE(t.ok()) << path;
  return t.ok() ? *t : std::string();
}

// Each line must end with a line feed: "a\nb\n" gives a and b, while "a\nb" gives only a and fails
// the test. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "a line without its line feed";
    if (end == std::string::npos) break;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The records are keyed k0, k1 and so on in one namespace. Equal arguments are expected to build
// equal records, which lets a test build the same record again to predict its line.
std::vector<MemoryRecord> some_records(size_t n, size_t payload_bytes = 40) {
  std::vector<MemoryRecord> out;
  for (size_t i = 0; i < n; ++i) {
    MemoryRecord r = make_record("ns", "k" + std::to_string(i), std::string(payload_bytes, 'p'));
    r.vector = std::vector<float>(16, 0.25f);
    out.push_back(std::move(r));
  }
  return out;
}

// The test directory may itself lie behind a link, so expected paths are built from the canonical
// form instead of the name the test used.
std::string canonical(const std::string& path) {
  auto c = fs::canonical_path(path);
  EXPECT_TRUE(c.ok()) << path;
  return c.ok() ? *c : path;
}

class ExportTest : public sdk_testing::MemoryFixture {
 protected:
  std::string path_in(const std::string& name) { return fs::join(dir.path(), name); }
  // Returns namespace/key pairs in file order, so comparing the result also checks the order of
  // the export. A line that does not parse fails the test and is left out.
  std::vector<std::string> keys_in(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(read_text(path))) {
      auto l = MemoryExportLine::read_json_line(line);
      EXPECT_TRUE(l.ok()) << line;
      if (l.ok()) out.push_back(l->ns + "/" + l->key);
    }
    return out;
  }
};

// --- the path rule ---

TEST_F(ExportTest, ResolvePathWithAndWithoutABaseDirectory) {
  const std::string base = path_in("base");
  const std::string outside = path_in("outside");
  ASSERT_TRUE(fs::create_dir_all(fs::join(base, "sub")).ok());
  ASSERT_TRUE(fs::create_dir_all(outside).ok());
  ASSERT_TRUE(fs::write_file(fs::join(outside, "there.jsonl"), "x").ok());
  // The four links cover a target that exists outside the base, one that is missing outside, one
  // that is missing inside, and a link that leads to another link. The relative targets count from
  // the directory that holds the link.
  ASSERT_TRUE(fs::create_symlink(fs::join(outside, "there.jsonl"), fs::join(base, "to_existing")).ok());
  ASSERT_TRUE(fs::create_symlink(fs::join(outside, "missing.jsonl"), fs::join(base, "to_missing")).ok());
  ASSERT_TRUE(fs::create_symlink("sub/new.jsonl", fs::join(base, "to_inside")).ok());
  ASSERT_TRUE(fs::create_symlink("to_missing", fs::join(base, "chain")).ok());
  // Taken only now because the directories have to exist before they can be resolved.
  const std::string cbase = canonical(base);
  const std::string coutside = canonical(outside);
  const std::string refused_tail = "' which is outside the allowed directory '" + cbase + "'";

  // This handle is opened before the base directory is set and so has none. The second one gets
  // its own storage path, as both stay open until the test ends.
  EmbeddedDb plain = open_ok();
  config.export_base_dir = base;
  config.storage_path = path_in("db2");
  EmbeddedDb based = open_ok(config);

  struct Case {
    const char* name;
    bool with_base;
    std::string path;
    std::string want;  // the resolved path, or "!" + the error text
    // Read only for rows that expect an error. The missing parent is the one row that is not a
    // validation error, since it comes from the file system.
    ZolvaErrorKind kind = ZolvaErrorKind::kValidation;
  } cases[] = {
      {"dot-dot without base", false, "a/../b", "!Path 'a/../b' contains '..' traversal — rejected for security"},
      {"dot-dot with base", true, "a/../b", "!Path 'a/../b' contains '..' traversal — rejected for security"},
      {"relative without base", false, "some/where.jsonl", "some/where.jsonl"},
      {"absolute without base", false, fs::join(outside, "x.jsonl"), fs::join(outside, "x.jsonl")},
      {"relative under base", true, "out.jsonl", cbase + "/out.jsonl"},
      {"relative into sub", true, "sub/out.jsonl", cbase + "/sub/out.jsonl"},
      {"absolute inside", true, fs::join(base, "sub/out.jsonl"), cbase + "/sub/out.jsonl"},
      {"absolute outside", true, fs::join(outside, "x.jsonl"),
       "!Path '" + fs::join(outside, "x.jsonl") + "' resolves to '" + coutside + "/x.jsonl" + refused_tail},
      {"existing link outside", true, "to_existing",
       "!Path 'to_existing' resolves to '" + coutside + "/there.jsonl" + refused_tail},
      {"dangling link outside", true, "to_missing",
       "!Path 'to_missing' resolves to '" + coutside + "/missing.jsonl" + refused_tail},
      {"chain to a dangling link outside", true, "chain",
       "!Path 'chain' resolves to '" + coutside + "/missing.jsonl" + refused_tail},
      {"dangling link inside", true, "to_inside", cbase + "/sub/new.jsonl"},
      {"no file name", true, "nosub/", "!Path 'nosub/' has no filename component — cannot resolve against base"},
      {"missing parent", true, "nosub/x.jsonl", "!No such file", ZolvaErrorKind::kIo},
  };
  for (const Case& c : cases) {
    auto r = (c.with_base ? based : plain).resolve_export_path(c.path);
    // A leading "!" marks an expected error; the rest of the text is what the message must
    // contain.
    if (c.want[0] != '!') {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name << ": " << *r;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    // A search instead of an equality check, because the message may carry more text around the
    // expected part.
    EXPECT_NE(r.error().message().find(c.want.substr(1)), std::string::npos)
        << c.name << ": " << r.error().message();
  }
  // Resolving touches nothing.
  EXPECT_FALSE(fs::exists(fs::join(outside, "missing.jsonl")));
  // Several rows resolve to a new file under the base, yet resolving alone must not create it.
  EXPECT_FALSE(fs::exists(fs::join(base, "out.jsonl")));
}

// --- the file writer ---

TEST_F(ExportTest, WriterReportsCountsAndReplacesTheFile) {
  // Neither parent directory exists yet, so the first write also shows that the writer creates
  // them.
  const std::string path = path_in("deep/er/out.jsonl");
  const uint64_t before = exported_counter();
  // With no records the file is still written, empty, and the report repeats the caller's
  // namespaces instead of gathering them from records.
  auto empty = EmbeddedDb::write_export_file(path, {}, {"a", "b"}, monotonic_ns());
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->records_exported, 0u);
  EXPECT_EQ(empty->namespaces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(empty->path, path);
  EXPECT_EQ(read_text(path), "");

  // Ten seconds before now: the duration counts from the caller's start.
  auto full = EmbeddedDb::write_export_file(path, some_records(300), {"ns"}, monotonic_ns() - 10'000'000'000);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->records_exported, 300u);
  // The start lies 10,000,000,000 ns back, which is 10,000 ms. The upper bound leaves a slow
  // machine 60 seconds and still catches a mix-up of units.
  EXPECT_GE(full->duration_ms, 10'000u);
  EXPECT_LT(full->duration_ms, 70'000u);
  // The first reading was taken before the empty export, so exactly 300 also proves that the empty
  // one added nothing.
  EXPECT_EQ(exported_counter() - before, 300u);
  const std::vector<std::string> lines = lines_of(read_text(path));
  ASSERT_EQ(lines.size(), 300u);
  std::string want;
  // The last line is compared with a record serialized here on its own, which checks both the
  // content and that record 299 stayed in last place.
  MemoryExportLine::from_record(some_records(300)[299]).append_json(&want);
  EXPECT_EQ(lines[299], want);

  // A second export replaces the first; nothing is left beside it.
  ASSERT_TRUE(EmbeddedDb::write_export_file(path, some_records(2), {"ns"}, monotonic_ns()).ok());
  EXPECT_EQ(lines_of(read_text(path)).size(), 2u);
  // Listing the directory would reveal a temporary file that the replacement had left behind.
  auto names = fs::list_dir(path_in("deep/er"));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"out.jsonl"});
}

TEST_F(ExportTest, WriterKeepsALinkAndReplacesItsTarget) {
  const std::string real = path_in("real/out.jsonl");
  ASSERT_TRUE(fs::create_dir_all(path_in("real")).ok());
  ASSERT_TRUE(fs::write_file(real, "old\n").ok());
  const std::string link = path_in("link.jsonl");
  ASSERT_TRUE(fs::create_symlink(real, link).ok());
  ASSERT_TRUE(EmbeddedDb::write_export_file(link, some_records(3), {"ns"}, monotonic_ns()).ok());
  // A rename onto the link's own name would turn it into a plain file, so the writer has to follow
  // the link and replace what it points to.
  EXPECT_TRUE(fs::is_symlink_entry(link));
  EXPECT_EQ(lines_of(read_text(real)).size(), 3u);
  auto names = fs::list_dir(path_in("real"));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"out.jsonl"});
}

TEST_F(ExportTest, FailedWritesLeaveThePreviousFileWhole) {
  const std::string path = path_in("out.jsonl");
  ASSERT_TRUE(EmbeddedDb::write_export_file(path, some_records(5), {"ns"}, monotonic_ns()).ok());
  // Kept as the exact text that each failed export below must leave in place.
  const std::string previous = read_text(path);
  struct Case {
    const char* name;
    testing::FaultOp op;
    // Which call of that kind fails, counted from 1: the third write fails after two have gone
    // through.
    uint64_t nth;
  } cases[] = {
      {"write after the first lines", testing::FaultOp::kWrite, 3},
      {"first write", testing::FaultOp::kWrite, 1},
      {"sync", testing::FaultOp::kSync, 1},
      {"rename", testing::FaultOp::kRename, 1},
      {"open", testing::FaultOp::kOpen, 1},
  };
  for (const Case& c : cases) {
    // A new instance for each case starts the count of calls afresh, so nth holds for this export
    // alone.
    testing::FaultyFileSystem faulty;
    faulty.fail_nth(c.op, c.nth);
    const uint64_t before = exported_counter();
    // 2,000 records of about 300 bytes: many buffer writes.
    auto r = EmbeddedDb::write_export_file(path, some_records(2000, 200), {"ns"}, monotonic_ns(), faulty);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kIo) << c.name << ": " << r.error().message();
    // Exactly one failure proves that the export reached the faulty step; without it, a case could
    // fail for some other reason unnoticed.
    EXPECT_EQ(faulty.failures(), 1u) << c.name;
    EXPECT_EQ(read_text(path), previous) << c.name;
    // Records are counted only once the export has succeeded, not as their lines are written.
    EXPECT_EQ(exported_counter(), before) << c.name;
    auto names = fs::list_dir(dir.path());
    ASSERT_TRUE(names.ok());
    // The directory can hold other entries besides the export, so only names with the temporary
    // suffix are looked for.
    for (const std::string& n : *names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << c.name << ": " << n;
  }
}

TEST_F(ExportTest, AFullDiskLeavesThePreviousFileWhole) {
  // The disk holds 262,144 bytes, while the payloads of the large export alone take 4,000 times
  // 200, or 800,000. The body returns what went wrong as text, and an empty text means nothing
  // did.
  const auto outcome = testing::run_on_small_disk(256 * 1024, [](const std::string& d) -> std::string {
    std::string problems;
    const std::string path = fs::join(d, "out.jsonl");
    if (!EmbeddedDb::write_export_file(path, some_records(20), {"ns"}, monotonic_ns()).ok()) {
      return "the small export failed";
    }
    auto previous = fs::read_file(path);
    auto r = EmbeddedDb::write_export_file(path, some_records(4000, 200), {"ns"}, monotonic_ns());
    if (r.ok()) problems += "an export larger than the disk succeeded; ";
    if (!r.ok() && r.error().kind() != ZolvaErrorKind::kIo) problems += "not Io: " + r.error().message() + "; ";
    auto now = fs::read_file(path);
    // Both reads are checked before their contents are compared, so a file that has vanished
    // counts as changed.
    if (!previous.ok() || !now.ok() || *now != *previous) problems += "the previous file changed; ";
    auto names = fs::list_dir(d);
    if (!names.ok() || *names != std::vector<std::string>{"out.jsonl"}) problems += "a file was left beside it; ";
    return problems;
  });
  EXPECT_EQ(outcome.died, "");
  EXPECT_EQ(outcome.problems, "") << outcome.disk;
}

// --- the exports ---

TEST_F(ExportTest, EmptyDatabaseAndEmptyNamespace) {
  EmbeddedDb db = open_ok();
  auto all = db.export_all(path_in("all.jsonl"));
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->records_exported, 0u);
  EXPECT_TRUE(all->namespaces.empty());
  EXPECT_EQ(read_text(path_in("all.jsonl")), "");
  auto one = db.export_namespace(path_in("one.jsonl"), "nobody");
  ASSERT_TRUE(one.ok()) << one.error().message();
  // The namespace asked for is reported even though it holds no records, whereas export_all above
  // names none.
  EXPECT_EQ(one->namespaces, std::vector<std::string>{"nobody"});
  EXPECT_EQ(read_text(path_in("one.jsonl")), "");
  EXPECT_EQ(audit_summary(), (std::vector<std::string>{"export_all N/A N/A ok",
                                                        "export_namespace nobody N/A ok"}));
}

TEST_F(ExportTest, AnInvalidNamespaceFailsFirstAndTouchesNothing) {
  EmbeddedDb db = open_ok();
  // The path and the namespace are both bad here, so an error on the namespace field proves that
  // it is checked before the path.
  auto r = db.export_namespace(path_in("x/../bad.jsonl"), "bad*ns");
  sdk_testing::expect_error(sdk_testing::status_of(r), ZolvaErrorKind::kValidation, "namespace", "invalid ns");
  EXPECT_FALSE(fs::exists(path_in("bad.jsonl")));
  auto path_err = db.export_all(path_in("x/../bad.jsonl"));
  sdk_testing::expect_error(sdk_testing::status_of(path_err), ZolvaErrorKind::kValidation, "traversal",
                            "dot-dot");
  // Refused calls are audited as well, with the rejected namespace as the caller gave it.
  EXPECT_EQ(audit_summary(), (std::vector<std::string>{"export_namespace bad*ns N/A err",
                                                        "export_all N/A N/A err"}));
}

TEST_F(ExportTest, ExportsLiveRecordsInOrderAlsoWhenReadOnly) {
  // A fixed clock makes "one millisecond ago" exact, so expiry does not depend on when the test
  // runs.
  TestClock clock(kTestNowMs);
  {
    EmbeddedDb db = open_ok();
    auto engine = engine_of(db);
    // Put out of order on purpose, so that a sorted file cannot come from insertion order.
    for (const char* key : {"z", "a", "m"}) ASSERT_TRUE(db.put(make_input("b", key)).ok());
    ASSERT_TRUE(db.put(make_input("a", "only")).ok());
    MemoryRecord expired = make_record("b", "gone", "x");
    expired.expires_at_ms = kTestNowMs - 1;
    // The records with special states go through the engine, as their expiry, quarantine and
    // supersession fields are set directly.
    ASSERT_TRUE(sdk_testing::put_indexed(*engine, expired).ok());
    MemoryRecord held = make_record("b", "held", "x");
    held.quarantined_at_ms = kTestNowMs - 5;
    held.quarantine_reason = "why";
    held.quarantined_by = "me";
    ASSERT_TRUE(sdk_testing::put_indexed(*engine, held).ok());
    MemoryRecord old = make_record("b", "old", "x");
    old.superseded_by = "z";
    old.superseded_at_ms = kTestNowMs - 7;
    ASSERT_TRUE(sdk_testing::put_indexed(*engine, old).ok());
    // Closed first, so that the read-only open below finds the finished database.
    ASSERT_TRUE(db.close().ok());
  }
  config.read_only = true;
  EmbeddedDb db = open_ok(config);
  auto all = db.export_all(path_in("all.jsonl"));
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->namespaces, (std::vector<std::string>{"a", "b"}));
  // Four puts plus the quarantined and the superseded record make six; only the expired one is
  // left out.
  EXPECT_EQ(all->records_exported, 6u);
  EXPECT_EQ(keys_in(path_in("all.jsonl")),
            (std::vector<std::string>{"a/only", "b/a", "b/held", "b/m", "b/old", "b/z"}));
  auto one = db.export_namespace(path_in("b.jsonl"), "b");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(keys_in(path_in("b.jsonl")), (std::vector<std::string>{"b/a", "b/held", "b/m", "b/old", "b/z"}));
  for (const std::string& line : lines_of(read_text(path_in("b.jsonl")))) {
    auto l = MemoryExportLine::read_json_line(line);
    ASSERT_TRUE(l.ok());
    // The state must survive the trip through the file, not just the record itself.
    if (l->key == "held") {
      EXPECT_EQ(l->quarantined_at_ms, kTestNowMs - 5);
      EXPECT_EQ(l->quarantine_reason, "why");
      EXPECT_EQ(l->quarantined_by, "me");
    }
    if (l->key == "old") {
      EXPECT_EQ(l->superseded_by, "z");
      EXPECT_EQ(l->superseded_at_ms, kTestNowMs - 7);
    }
  }
}

TEST_F(ExportTest, WithABaseDirectoryTheReportNamesTheCanonicalPath) {
  const std::string base = path_in("base");
  ASSERT_TRUE(fs::create_dir_all(fs::join(base, "sub")).ok());
  // The trailing "/." makes the configured base differ from its canonical form, so the report can
  // match only if the base was resolved.
  config.export_base_dir = base + "/sub/.";
  EmbeddedDb db = open_ok(config);
  ASSERT_TRUE(db.put(make_input("ns", "k")).ok());
  auto r = db.export_namespace("out.jsonl", "ns");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->path, canonical(base) + "/sub/out.jsonl");
  EXPECT_EQ(lines_of(read_text(r->path)).size(), 1u);
  // A missing parent is not created under a base directory.
  auto missing = db.export_namespace("new/out.jsonl", "ns");
  // Without a base the writer creates missing parents; here the path already fails to resolve, as
  // an Io error.
  sdk_testing::expect_error(sdk_testing::status_of(missing), ZolvaErrorKind::kIo, "", "missing parent");
}

}  // namespace
}  // namespace zv::export_test
