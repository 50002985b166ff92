// The write stall ends when no compaction will bring level 0 down: a child
// process writes 2,000 keys through memtables of 2,000 bytes under
// each compaction strategy (level 0 passing the stall threshold under FIFO
// with a large limit and under leveled with a threshold above the stall)
// and must finish before a deadline; a stall that never ends is killed.
#include <poll.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "morva/src/db.h"
#include "morva/src/testing/test_db.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"
#include "tervik/compaction/fifo.h"
#include "tervik/compaction/leveled.h"

namespace morva {
namespace {

using zv::testing::say;

constexpr const char* kStallChildEnv = "ZV_KV_STALL_CHILD";
constexpr int kStallWrites = 2'000;

tervik::compaction::StrategyHandle strategy_named(const std::string& name) {
  if (name == "fifo") return std::make_shared<const tervik::compaction::Fifo>(UINT64_MAX, std::nullopt);
  tervik::LeveledOptions o;
  if (name == "leveled40") o.l0_threshold = 40;
  if (name == "leveled255") o.l0_threshold = 255;
  return std::make_shared<const tervik::compaction::Leveled>(o);
}

// Says "D <level-0 runs>" once every write returned, "E ..." on a failure.
void stall_child(const std::string& folder, const std::string& strategy, int fd) {
  DatabaseConfig config = testing::small_config(folder, 2);
  config.hooks.keyspace_options = [strategy](std::string_view) {
    KeyspaceCreateOptions o;
    o.max_memtable_size = 2000;
    o.compaction_strategy = strategy_named(strategy);
    return std::optional<KeyspaceCreateOptions>(o);
  };
  auto db = Database::create_new(std::move(config));
  if (!db.ok()) {
    say(fd, "E open: " + db.error().to_string());
    ::_exit(1);
  }
  Keyspace ks = testing::open_keyspace(*db, "stall");
  say(fd, "R");
  for (int i = 0; i < kStallWrites; ++i) {
    // Keys spread over the whole range, so that the memtables' tables
    // overlap and each stays a run of its own.
    const std::string key = "key" + std::to_string((i * 7919) % kStallWrites);
    if (auto st = ks.insert(key, std::string(100, 'v')); !st.ok()) {
      say(fd, "E insert: " + st.error().to_string());
      ::_exit(1);
    }
    // Each sealed memtable flushed alone, into a level-0 run of its own.
    while (ks.tree().index().sealed_memtable_count() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  say(fd, "D " + std::to_string(ks.tree().index().l0_run_count()));
  ::_exit(0);
}

const bool kStallChildRan = [] {
  if (const char* v = std::getenv(kStallChildEnv)) {
    std::istringstream in(v);
    std::string folder, strategy;
    int fd = -1;
    in >> folder >> strategy >> fd;
    stall_child(folder, strategy, fd);
  }
  return false;
}();

// What the child said until it ended or the deadline passed.
std::string read_until(zv::testing::ChildProcess& c, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{c.read_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t r = ::read(c.read_fd, buf, sizeof(buf));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

TEST(KeyspaceStall, WritesFinishUnderEveryStrategy) {
  for (const std::string strategy : {"leveled", "fifo", "leveled40", "leveled255"}) {
    SCOPED_TRACE(strategy);
    zv::testing::TempDir dir;
    const std::string folder = zv::fs::join(dir.path(), "db");
    zv::testing::ChildProcess c = zv::testing::spawn_self(kStallChildEnv, [&](int fd) {
      return folder + " " + strategy + " " + std::to_string(fd);
    });
    ASSERT_GE(c.pid, 0);
    std::string out = read_until(c, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    (void)zv::testing::kill_and_collect(c, out);
    const size_t done = out.find("D ");
    ASSERT_NE(done, std::string::npos) << "the writes did not finish: " << out;
    if (strategy == "fifo" || strategy == "leveled255") {
      // Level 0 went past the stall threshold and the writes went on.
      EXPECT_GE(std::stoul(out.substr(done + 2)), kStallL0Sleep) << out;
    }
  }
}

}  // namespace
}  // namespace morva
