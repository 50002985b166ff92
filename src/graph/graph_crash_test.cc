// Crash test of the graph writers: a child process opens a directory-mode
// database on the key-value engine, inserts nodes and adds edges under new
// and known labels, and is killed with SIGKILL at a random moment; 20
// rounds on the same database. After every kill the database is opened
// again: every node the child saw inserted reads back, and every edge it
// saw added has its outgoing entry and its mirror with the right label
// name. The call cut by the kill may have stored its outgoing entry alone.
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/testing/temp_dir.h"
#include "src/sdk/embedded_db.h"
#include "src/storage/testing/crash_child.h"

namespace zv {
namespace {

using testing::say;

constexpr int kGraphCrashRounds = 20;
constexpr uint64_t kGraphCrashNodes = 200;

ZolvaResult<EmbeddedDb> open_graph_crash_db(const std::string& dir) {
  Config c;
  c.storage_path = fs::join(dir, "db");
  c.backend = BackendKind::kMorva;
  c.memory_pressure_ratio = 0;
  return EmbeddedDb::open_with_config(c);
}

std::string crash_label(uint64_t n) { return "label" + std::to_string(n); }

// Lines: "R" once open; "I n <id>" before an insert, "I e <from> <to>
// <label> <time>" before an edge, each followed by "A" once acknowledged;
// "E <text>" after a failure.
[[noreturn]] void graph_crash_child(const std::string& dir, int round, int fd, uint64_t seed) {
  auto opened = open_graph_crash_db(dir);
  if (!opened.ok()) {
    say(fd, "E " + opened.error().message());
    ::_exit(1);
  }
  const EmbeddedDb db = std::move(opened.value());
  say(fd, "R");
  std::mt19937_64 rng(seed);
  uint64_t time = static_cast<uint64_t>(round) * 1'000'000;
  for (;;) {
    const NodeId a = 1 + rng() % kGraphCrashNodes;
    if (rng() % 3 == 0) {
      say(fd, "I n " + node_id_to_string(a));
      NodeInput in;
      in.id = a;
      in.content = "node";
      auto s = db.insert_node(std::move(in));
      say(fd, s.ok() ? "A" : "E " + s.error().message());
      continue;
    }
    const NodeId b = 1 + rng() % kGraphCrashNodes;
    // A new label now and then (each one costs a flush), else a known one.
    const uint64_t label = rng() % 20 == 0 ? 100 + static_cast<uint64_t>(round) * 1000 + time % 1000 : rng() % 5;
    ++time;
    say(fd, "I e " + node_id_to_string(a) + " " + node_id_to_string(b) + " " + crash_label(label) +
                " " + std::to_string(time));
    auto s = db.add_edge(a, b, crash_label(label), 1.0f, time);
    if (!s.ok() && s.error().is(ZolvaErrorKind::kNodeNotFound)) {
      say(fd, "A missing");
      continue;
    }
    say(fd, s.ok() ? "A" : "E " + s.error().message());
  }
}

constexpr const char* kGraphCrashChildEnv = "ZV_GRAPH_CRASH_CHILD";
const bool kGraphCrashChildRan = [] {
  if (auto a = testing::child_args(kGraphCrashChildEnv)) graph_crash_child(a->dir, a->round, a->fd, a->seed);
  return false;
}();

// An acknowledged edge and which of its entries are still expected: an
// insert of an end replaces that node whole, dropping its entries.
struct Edge {
  NodeId from, to;
  std::string label;
  uint64_t time;
  bool on_from = true;
  bool on_to = true;
};

void forget_entries_on(std::vector<Edge>& edges, NodeId n) {
  for (Edge& e : edges) {
    if (e.from == n) e.on_from = false;
    if (e.to == n) e.on_to = false;
  }
}

bool has_entry(const GraphNode& n, NodeId peer, const std::string& label, uint64_t time, uint8_t dir) {
  for (const GraphEdge& e : n.edges) {
    if (e.peer == peer && e.label == label && e.created_at_ms == time && e.direction == dir) return true;
  }
  return false;
}

TEST(GraphCrash, AcknowledgedNodesAndEdgesSurviveSigkill) {
  testing::TempDir dir;
  const uint64_t seed = os_random_u64();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Nodes whose insert was acknowledged, and the acknowledged edges.
  std::set<NodeId> nodes;
  std::vector<Edge> edges;
  uint64_t acked = 0;
  for (int round = 0; round < kGraphCrashRounds; ++round) {
    testing::ChildProcess c = testing::spawn_child(kGraphCrashChildEnv, dir.path(), round, rng());
    ASSERT_GE(c.pid, 0);
    std::string out = testing::read_until_ready(c);
    sleep_ms(50 + rng() % 250);
    const int status = testing::kill_and_collect(c, out);
    ASSERT_FALSE(WIFEXITED(status)) << "round " << round << ": the child ended by itself: " << out;

    std::istringstream lines(out);
    std::string line;
    std::optional<std::string> pending;
    while (std::getline(lines, line)) {
      if (line.rfind("E", 0) == 0) FAIL() << "round " << round << ": " << line;
      if (line.rfind("I ", 0) == 0) {
        pending = line;
        continue;
      }
      if (line.rfind("A", 0) != 0 || !pending) continue;
      std::istringstream in(pending->substr(4));
      if ((*pending)[2] == 'n') {
        std::string id;
        in >> id;
        const NodeId n = static_cast<NodeId>(std::stoull(id));
        nodes.insert(n);
        forget_entries_on(edges, n);
      } else if (line == "A") {
        std::string from, to, label, time;
        in >> from >> to >> label >> time;
        edges.push_back(Edge{static_cast<NodeId>(std::stoull(from)), static_cast<NodeId>(std::stoull(to)), label,
                             std::stoull(time)});
      }
      ++acked;
      pending.reset();
    }
    if (pending && (*pending)[2] == 'n') {
      // The cut insert may or may not have replaced its node.
      std::istringstream in(pending->substr(4));
      std::string id;
      in >> id;
      forget_entries_on(edges, static_cast<NodeId>(std::stoull(id)));
    }

    auto opened = open_graph_crash_db(dir.path());
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().message();
    const EmbeddedDb db = std::move(opened.value());
    std::map<NodeId, GraphNode> read;
    for (NodeId id : nodes) {
      auto got = db.get_node(id);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_TRUE(got->has_value()) << "round " << round << ": node " << node_id_to_string(id);
      read.emplace(id, std::move(**got));
    }
    // An edge's end may be a node whose insert the kill cut: read it too.
    auto node_at = [&](NodeId id) -> const GraphNode& {
      if (!read.count(id)) {
        auto got = db.get_node(id);
        read.emplace(id, got.ok() && *got ? std::move(**got) : GraphNode{});
      }
      return read.at(id);
    };
    for (const Edge& e : edges) {
      const std::string what = node_id_to_string(e.from) + "->" + node_id_to_string(e.to) + " " + e.label;
      if (e.on_from) {
        EXPECT_TRUE(has_entry(node_at(e.from), e.to, e.label, e.time, 0)) << "round " << round << ": outgoing " << what;
      }
      if (e.on_to) {
        EXPECT_TRUE(has_entry(node_at(e.to), e.from, e.label, e.time, 1)) << "round " << round << ": mirror " << what;
      }
    }
    ASSERT_TRUE(db.close().ok());
    if (HasFailure()) {
      ADD_FAILURE() << "the child's last lines:\n" << out.substr(out.size() > 600 ? out.size() - 600 : 0);
      return;
    }
  }
  EXPECT_GT(acked, 100u);
  std::printf("graph crash test: %llu acknowledged writes, %zu edges checked\n",
              static_cast<unsigned long long>(acked), edges.size());
}

}  // namespace
}  // namespace zv
