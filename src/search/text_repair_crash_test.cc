// Crash test of the text index repair: a database of a few thousand records
// on the key-value engine backend; a child opens it and runs
// repair_text_index back to back until it is killed with SIGKILL at a random
// moment, 20 rounds. Every reopen must succeed, and after the open's index
// check a deep audit must find the text index whole.
#include <sys/wait.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/testing/temp_dir.h"
#include "src/sdk/embedded_db.h"
#include "src/search/text_audit.h"
#include "src/storage/testing/crash_child.h"

namespace zv {
namespace {

using testing::say;

constexpr int kRepairCrashRounds = 20;
constexpr int kRepairCrashRecords = 3000;

Config repair_crash_config(const std::string& dir) {
  Config c;
  c.storage_path = fs::join(dir, "db");
  c.backend = BackendKind::kMorva;
  c.memory_pressure_ratio = 0;
  return c;
}

// Lines: "R" once open, "A" after each finished repair, "E <text>" after a
// failure.
[[noreturn]] void repair_crash_child(const testing::ChildArgs& a) {
  auto opened = EmbeddedDb::open_with_config(repair_crash_config(a.dir));
  if (!opened.ok()) {
    say(a.fd, "E " + opened.error().message());
    ::_exit(1);
  }
  const EmbeddedDb db = std::move(opened.value());
  say(a.fd, "R");
  for (;;) {
    auto r = db.repair_text_index();
    say(a.fd, r.ok() ? "A" : "E " + r.error().message());
  }
}

constexpr const char* kRepairCrashEnv = "ZV_TEXT_REPAIR_CRASH_CHILD";
const bool kRepairCrashChildRan = [] {
  if (auto a = testing::child_args(kRepairCrashEnv)) repair_crash_child(*a);
  return false;
}();

TEST(TextRepairCrash, EveryReopenFindsTheTextIndexWhole) {
  testing::TempDir dir;
  {
    auto opened = EmbeddedDb::open_with_config(repair_crash_config(dir.path()));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::vector<MemoryInput> inputs;
    for (int i = 0; i < kRepairCrashRecords; ++i) {
      MemoryInput in;
      in.ns = i % 3 ? "ns" : "other";
      in.key = "k" + std::to_string(i);
      for (int w = 0; w < 6; ++w) in.payload += "w" + std::to_string((i * 7 + w * 13) % 97) + " ";
      inputs.push_back(std::move(in));
    }
    ASSERT_TRUE(opened->put_batch(std::move(inputs)).ok());
    ASSERT_TRUE(opened->close().ok());
  }
  const uint64_t seed = os_random_u64();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  int repairs = 0;
  for (int round = 0; round < kRepairCrashRounds; ++round) {
    testing::ChildProcess c = testing::spawn_child(kRepairCrashEnv, dir.path(), round, rng());
    ASSERT_GE(c.pid, 0);
    std::string out = testing::read_until_ready(c);
    sleep_ms(rng() % 250);
    const int status = testing::kill_and_collect(c, out);
    ASSERT_FALSE(WIFEXITED(status)) << "round " << round << ": " << out;
    ASSERT_EQ(out.find("\nE "), std::string::npos) << "round " << round << ": " << out;
    for (size_t p = out.find("\nA"); p != std::string::npos; p = out.find("\nA", p + 1)) ++repairs;

    auto opened = EmbeddedDb::open_with_config(repair_crash_config(dir.path()));
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().message();
    auto deep = opened->audit_text_index_deep(std::nullopt);
    ASSERT_TRUE(deep.ok()) << deep.error().message();
    EXPECT_TRUE(deep->passed) << "round " << round << ": mismatches " << deep->mismatches
                              << ", state " << deep->state_status;
    EXPECT_EQ(deep->records_scanned, uint64_t{kRepairCrashRecords});
    ASSERT_TRUE(opened->close().ok());
    if (HasFailure()) return;
  }
  std::printf("text repair crash test: %d repairs finished\n", repairs);
}

}  // namespace
}  // namespace zv
