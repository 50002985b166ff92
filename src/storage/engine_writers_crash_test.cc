// Crash test of the writers through the open: a child process opens a
// directory-mode database (the durable test backend, which keeps nothing
// between flushes, so every open rebuilds the index from the store and
// replays the log; or the key-value engine backend under a second ctest
// entry), runs inserts, deletes and batch inserts (indexed during the call)
// and is killed with SIGKILL a random moment after its k-th acknowledged
// write (k random, at least 2), every eighth round while it is still
// opening; 50 rounds on the same database, so every run acknowledges more
// than 50 writes however slow the machine. Before each write the
// child reports its intent, after it the acknowledgement. After every kill
// the database is opened again as a user would: every acknowledged insert
// reads back with its own vector, every acknowledged delete stays deleted;
// only ids of the write in flight may go either way (a batch cut short may
// come back in part).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/testing/temp_dir.h"
#include "src/storage/engine_open.h"
#include "src/storage/storage_engine.h"
#include "src/storage/testing/consistency.h"
#include "src/storage/testing/crash_child.h"
#include "src/storage/testing/open_fixture.h"

namespace zv {
namespace {

using testing::say;

constexpr int kRounds = 50;
constexpr uint64_t kShards = 4;
constexpr NodeId kIds = 40;

// The vector written for an id at a version; never zero.
std::vector<float> vector_of(NodeId id, uint64_t version) {
  return {1.0f, float(id), float(version % 1000), float(version / 1000)};
}

EngineNode node_of(NodeId id, uint64_t version) {
  EngineNode n = EngineNode::create(id);
  n.vector = VectorRepr::f32(vector_of(id, version));
  n.set_field("v", FieldValue::integer(static_cast<int64_t>(version)));
  n.tier = version % 2 ? Tier::kHot : Tier::kCold;
  return n;
}

Config crash_config() {
  Config c;
  c.backend = BackendKind::kMorva;  // the durable test backend under its kind
  c.wal_shards = kShards;
  c.memory_pressure_ratio = 0;
  return c;
}

ZolvaResult<std::shared_ptr<StorageEngine>> open_db(const std::string& dir) {
  EngineOpenSeams seams;
  seams.factories = testing::dir_test_factories();
  return StorageEngine::open(dir, crash_config(), seams);
}

// Lines: "R" once the database is open; "I <op> <id>:<version> ..." before a
// write (op: i, d or b), "A" after it returned success, "E <text>" after a
// failure.
[[noreturn]] void child(const std::string& dir, int round, int fd, uint64_t seed) {
  auto opened = open_db(dir);
  if (!opened.ok()) {
    say(fd, "E " + opened.error().message());
    ::_exit(1);
  }
  std::shared_ptr<StorageEngine> e = std::move(opened.value());
  say(fd, "R");
  std::mt19937_64 rng(seed);
  uint64_t version = static_cast<uint64_t>(round) * 100'000;
  const BatchInsertOptions batch_opts;  // indexed during the call
  for (;;) {
    const int op = static_cast<int>(rng() % 4);
    ZolvaStatus r;
    if (op == 0 || op == 1) {
      const NodeId id = 1 + rng() % kIds;
      ++version;
      say(fd, "I i " + node_id_to_string(id) + ":" + std::to_string(version));
      r = e->insert(node_of(id, version));
    } else if (op == 2) {
      const NodeId id = 1 + rng() % kIds;
      say(fd, "I d " + node_id_to_string(id) + ":0");
      r = e->delete_node(id, "crash test");
    } else {
      std::vector<EngineNode> b;
      std::string line = "I b";
      const size_t n = 1 + rng() % 8;
      for (size_t i = 0; i < n; ++i) {
        const NodeId id = 1 + rng() % kIds;
        ++version;
        b.push_back(node_of(id, version));
        line += " " + node_id_to_string(id) + ":" + std::to_string(version);
      }
      say(fd, line);
      r = e->batch_insert_with_opts(b, batch_opts);
    }
    say(fd, r.ok() ? "A" : "E " + r.error().message());
  }
}

// The child runs in a fresh image of this binary (fork, then exec), so no
// lock or thread pool of the tests before it is inherited half-held.
constexpr const char* kChildEnv = "ZV_WRITERS_CRASH_CHILD";
const bool kChildRan = [] {
  if (auto a = testing::child_args(kChildEnv)) child(a->dir, a->round, a->fd, a->seed);
  return false;
}();

TEST(WritersCrash, AcknowledgedWritesSurviveSigkill) {
  testing::TempDir dir;
  const uint64_t seed = os_random_u64();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // The state the acknowledged writes leave: id -> version (0: deleted).
  std::map<NodeId, uint64_t> expected;
  uint64_t acked = 0;
  int killed_opening = 0;
  // Ids of a write that was in flight at a kill, until an acknowledged write
  // sets them again: its records may or may not have reached the log.
  std::set<NodeId> in_flight;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t child_seed = rng();
    testing::ChildProcess c = testing::spawn_child(kChildEnv, dir.path(), round, child_seed);
    ASSERT_GE(c.pid, 0);
    // One round in eight is killed at a random moment of its open (the
    // replay writes the store and the backend); the others inside a write
    // that follows at least two acknowledged ones.
    std::string out;
    if (round % 8 == 7) {
      sleep_ms(rng() % 40);
    } else {
      out = testing::read_until_acks(c, 2 + static_cast<int>(rng() % 30));
      sleep_ms(rng() % 3);
    }
    const int status = testing::kill_and_collect(c, out);
    ASSERT_FALSE(WIFEXITED(status)) << "round " << round << ": the child ended by itself: " << out;

    std::optional<testing::IntentOp> pending;
    std::istringstream lines(out);
    std::string line;
    bool ready = false;
    while (std::getline(lines, line)) {
      if (line.rfind("E", 0) == 0) FAIL() << "round " << round << ": " << line;
      if (line == "R") ready = true;
      if (line.rfind("I ", 0) == 0) pending = testing::parse_intent(line);
      if (line == "A" && pending) {
        for (const auto& [id, v] : pending->items) {
          expected[id] = pending->kind == 'd' ? 0 : v;
          in_flight.erase(id);
        }
        ++acked;
        pending.reset();
      }
    }
    killed_opening += !ready;
    if (pending)
      for (const auto& [id, v] : pending->items) in_flight.insert(id);

    // Reopen as a user would; the engine is dropped without a flush, so the
    // next round's open replays the whole log again.
    auto opened = open_db(dir.path());
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().message();
    StorageEngine& e = **opened;
    for (const auto& [id, version] : expected) {
      if (in_flight.count(id)) continue;
      auto g = e.get(id);
      ASSERT_TRUE(g.ok());
      if (version == 0) {
        EXPECT_FALSE(*g) << "round " << round << ": deleted " << node_id_to_string(id) << " came back";
        EXPECT_FALSE(e.vector_index()->contains(id)) << "round " << round << ": " << node_id_to_string(id);
      } else {
        ASSERT_TRUE(*g) << "round " << round << ": lost " << node_id_to_string(id);
        EXPECT_EQ((*g)->vector, VectorRepr::f32(vector_of(id, version)))
            << "round " << round << ": " << node_id_to_string(id);
        EXPECT_EQ(e.vector_index()->vector(id), VectorRepr::f32(vector_of(id, version)));
        EXPECT_EQ((*g)->fields.at("v"), FieldValue::integer(static_cast<int64_t>(version)));
      }
    }
    for (const std::string& d : testing::engine_disagreements(e)) ADD_FAILURE() << "round " << round << ": " << d;
    if (HasFatalFailure() || HasFailure()) {
      std::string flying;
      for (NodeId id : in_flight) flying += node_id_to_string(id) + " ";
      ADD_FAILURE() << "in flight: " << flying << "; the child's last lines:\n"
                    << out.substr(out.size() > 600 ? out.size() - 600 : 0);
      return;
    }
  }
  EXPECT_GT(acked, 50u);  // the rounds did real work
  std::printf("writers crash test: %llu acknowledged writes, %d rounds killed while opening\n",
              static_cast<unsigned long long>(acked), killed_opening);
}

}  // namespace
}  // namespace zv
