// Crash test of the export file writer: a child process exports 2,000 or
// 1,000 records of 16 dims, alternately, again and again to one path and is
// killed with SIGKILL at a random moment; 20 rounds on the same path. After
// every kill the path holds one complete export: every line reads back, the
// line count is one an export wrote, and the file ends with its line feed.
// Once any export was acknowledged the path is never missing.
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/testing/temp_dir.h"
#include "src/record/export_line.h"
#include "src/sdk/embedded_db.h"
#include "src/storage/testing/crash_child.h"

namespace zv::export_crash_test {
namespace {

using testing::say;

constexpr int kExportCrashRounds = 20;

std::vector<MemoryRecord> export_batch(size_t n, int round) {
  std::vector<MemoryRecord> out;
  std::mt19937 rng(static_cast<uint32_t>(round));
  for (size_t i = 0; i < n; ++i) {
    MemoryRecord r;
    r.ns = "crash";
    r.key = "k" + std::to_string(i);
    r.payload = "round " + std::to_string(round) + " record " + std::to_string(i);
    r.vector.emplace(16);
    for (float& x : *r.vector) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    out.push_back(std::move(r));
  }
  return out;
}

[[noreturn]] void export_child(const std::string& path, int round, int fd) {
  say(fd, "R");
  for (uint64_t n = 0;; ++n) {
    const size_t count = n % 2 == 0 ? 2000 : 1000;
    auto r = EmbeddedDb::write_export_file(path, export_batch(count, round), {"crash"}, monotonic_ns());
    say(fd, r.ok() ? "A " + std::to_string(count) : "E " + r.error().message());
  }
}

constexpr const char* kExportChildEnv = "ZV_EXPORT_CRASH_CHILD";
const bool kExportChildRan = [] {
  if (auto a = testing::child_args(kExportChildEnv)) export_child(a->dir + "/out.jsonl", a->round, a->fd);
  return false;
}();

TEST(ExportCrash, ThePathHoldsOneWholeExportAfterEveryKill) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/out.jsonl";
  const uint64_t seed = os_random_u64();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  bool acknowledged = false;
  for (int round = 0; round < kExportCrashRounds; ++round) {
    testing::ChildProcess c = testing::spawn_child(kExportChildEnv, dir.path(), round, 0);
    ASSERT_GE(c.pid, 0);
    std::string out = testing::read_until_ready(c);
    sleep_ms(5 + rng() % 200);
    testing::kill_and_collect(c, out);
    std::istringstream said(out);
    for (std::string line; std::getline(said, line);) {
      ASSERT_NE(line.rfind("E ", 0), 0u) << "round " << round << ": " << line;
      acknowledged |= line.rfind("A ", 0) == 0;
    }

    auto text = fs::read_file(path);
    if (!text.ok()) {
      EXPECT_FALSE(acknowledged) << "round " << round << ": the export vanished";
      continue;
    }
    ASSERT_FALSE(text->empty()) << "round " << round;
    EXPECT_EQ(text->back(), '\n') << "round " << round;
    size_t lines = 0;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line); ++lines) {
      auto l = MemoryExportLine::read_json_line(line);
      ASSERT_TRUE(l.ok()) << "round " << round << " line " << lines << ": " << l.error().message();
      ASSERT_EQ(l->key, "k" + std::to_string(lines)) << "round " << round;
    }
    EXPECT_TRUE(lines == 2000 || lines == 1000) << "round " << round << ": " << lines << " lines";
  }
  EXPECT_TRUE(acknowledged) << "no export finished in any round: nothing was checked";
}

}  // namespace
}  // namespace zv::export_crash_test
