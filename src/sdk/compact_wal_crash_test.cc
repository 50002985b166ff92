// Crash test of compact_wal over the key-value engine backend, whose last
// steps merge every partition's tables with the dead entries dropped. Each
// round the parent writes more history (overwrites, deletes, hostile
// payloads, vectors, a record with a time to live and a quarantined one) and notes what
// a reader sees; a child opens the database and runs compact_wal, and is
// killed with SIGKILL either at one of its steps (round r stops at the r-th
// step it reaches) or at a random moment, inside a merge included. The
// reopened database must show the parent exactly what it saw before: the
// live pairs of every partition, every get and every vector search, with
// no record over its version limit.
#include <sys/wait.h>

#include <cstdlib>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/testing/temp_dir.h"
#include "src/sdk/testing/history_state.h"
#include "src/storage/testing/crash_child.h"

namespace zv::sdk_testing {
namespace {

using zv::testing::say;

constexpr uint64_t kLimit = 3;
constexpr int kStepRounds = 14;    // past the last step of compact_wal
constexpr int kRandomRounds = 8;
// The child runs on the real clock: a record with a time to live that
// outlasts the test.
constexpr uint64_t kHourMs = 3'600'000;

Config crash_config(const std::string& dir) {
  Config c;
  c.storage_path = dir;
  c.backend = BackendKind::kMorva;
  c.version_history_limit = kLimit;
  c.memory_pressure_ratio = 0;
  return c;
}

// Lines: "R" when compact_wal starts; "S <step>" when it stops at the
// step numbered `stop_at` (counted from 1; 0: never stops); "D" once
// compact_wal returned success; "E <text>" on a failure. The child then
// waits for its kill.
[[noreturn]] void child(const zv::testing::ChildArgs& a) {
  const uint64_t stop_at = a.seed;
  auto opened = EmbeddedDb::open_with_config(crash_config(a.dir));
  if (!opened.ok()) {
    say(a.fd, "E open: " + opened.error().message());
    ::_exit(1);
  }
  const EmbeddedDb db = std::move(opened.value());
  auto engine = db.engine();
  if (!engine.ok()) ::_exit(1);
  uint64_t steps = 0;
  (*engine)->maintenance_seams.at_step = [&](std::string_view step) {
    if (++steps != stop_at) return;
    say(a.fd, "S " + std::string(step));
    for (;;) sleep_ms(1000);
  };
  say(a.fd, "R");
  auto st = db.compact_wal();
  say(a.fd, st.ok() ? "D" : "E " + st.error().message());
  for (;;) sleep_ms(1000);
}

constexpr const char* kChildEnv = "ZV_COMPACT_WAL_CRASH_CHILD";
const bool kChildRan = [] {
  if (auto a = zv::testing::child_args(kChildEnv)) child(*a);
  return false;
}();

// Reads the child's lines until one of them starts with `marker`, an error
// line or the end.
std::string read_until(const zv::testing::ChildProcess& c, const std::string& marker) {
  std::string out;
  char buf[4096];
  auto has = [&](const std::string& m) { return out.rfind(m, 0) == 0 || out.find("\n" + m) != std::string::npos; };
  while (!has(marker) && !has("D") && !has("E ")) {
    const ssize_t r = zv::testing::read_child(c, buf, sizeof(buf));
    if (r < 0) out += zv::testing::kChildSilentLine;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

TEST(CompactWalCrash, EveryStepAndRandomKillsKeepWhatReadersSee) {
  std::set<std::string> stopped_at;  // the steps that kills landed at
  uint64_t n = 0;                     // writes so far
  zv::testing::TempDir dir;
  const uint64_t seed = os_random_u64();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < kStepRounds + kRandomRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RecordKeys keys;
    SeenState before;
    {
      auto db = EmbeddedDb::open_with_config(crash_config(dir.path()));
      ASSERT_TRUE(db.ok()) << db.error().message();
      keys = write_history(*db, rng(), 2, n, kHourMs);
      ASSERT_TRUE(db->close().ok());
    }
    {
      // Noted from a fresh open, as the child's open finds the folder.
      auto db = EmbeddedDb::open_with_config(crash_config(dir.path()));
      ASSERT_TRUE(db.ok()) << db.error().message();
      before = seen_state(*db, keys);
      ASSERT_TRUE(db->close().ok());
    }
    const bool at_step = round < kStepRounds;
    zv::testing::ChildProcess c =
        zv::testing::spawn_child(kChildEnv, dir.path(), round, at_step ? round + 1 : 0);
    ASSERT_GE(c.pid, 0);
    std::string out = read_until(c, at_step ? "S " : "R");
    if (!at_step) sleep_ms(rng() % 40);
    const int status = zv::testing::kill_and_collect(c, out);
    ASSERT_FALSE(WIFEXITED(status)) << out;
    ASSERT_EQ(out.find("E "), std::string::npos) << out;
    if (const size_t s = out.find("S "); s != std::string::npos)
      stopped_at.insert(out.substr(s + 2, out.find('\n', s) - s - 2));

    auto db = EmbeddedDb::open_with_config(crash_config(dir.path()));
    ASSERT_TRUE(db.ok()) << db.error().message();
    expect_same_state(before, seen_state(*db, keys), "after the kill: " + out);
    expect_histories_within(*db, keys, kLimit);
    ASSERT_TRUE(db->close().ok());
    if (HasFailure()) return;
  }
  // The step rounds reached the merges of the partitions.
  EXPECT_TRUE(stopped_at.contains("compact_wal_drop_dead_entries")) << stopped_at.size();
}

}  // namespace
}  // namespace zv::sdk_testing
