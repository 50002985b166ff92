// Crash test: a child process appends to a sharded log from several threads,
// single records and batches of database records, every append synced (the
// default), while a checkpointer takes checkpoints every few ms and small
// shard files rotate; the child is killed with SIGKILL at a random moment.
// The child plays the database: before it stores a checkpoint it makes the
// records below it durable in a state file of its own. Every append
// acknowledged before the kill must be in that state or be recovered from
// the log, in acknowledgement order, and the log must reopen. Some rounds
// also fail a chosen write or sync: those appends must vanish. Most rounds
// start their kill timer once the child has shown what the round is for (an
// acknowledged append, a stored checkpoint, an injected failure), so that a
// crowded machine cannot kill every child before it gets there; the others
// kill at a random moment from the start, inside the open and its recovery.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/random.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_dir.h"
#include "src/runtime/config.h"
#include "src/wal/sharded_wal.h"
#include "src/wal/testing/wal_test_util.h"
#include "src/wal/wal_records.h"
#include "src/wal/wal_recovery.h"

namespace zv::wal {
namespace {

constexpr int kRounds = 50;
constexpr int kThreads = 4;
constexpr uint64_t kShards = 4;
constexpr uint64_t kRoundBase = 1'000'000;  // ack indexes of round r start at r * base
constexpr uint64_t kRotationSize = 8 * 1024;

// "<round> <thread> <n> <stamp>": the stamp is the number of acks made before
// the append began (every ack index below it happened before).
struct Id {
  uint64_t round = 0, thread = 0, n = 0, stamp = 0;
  bool operator<(const Id& o) const {
    return std::tie(round, thread, n) < std::tie(o.round, o.thread, o.n);
  }
};

std::string encode(const Id& id) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%llu %llu %llu %llu", (unsigned long long)id.round,
                (unsigned long long)id.thread, (unsigned long long)id.n,
                (unsigned long long)id.stamp);
  return buf;
}

Id decode(const std::string& s) {
  Id id;
  unsigned long long a, b, c, d;
  if (std::sscanf(s.c_str(), "%llu %llu %llu %llu", &a, &b, &c, &d) == 4) id = {a, b, c, d};
  return id;
}

// The record carrying an id: an insert whose text holds it, followed by
// bytes that look like a log header and a frame length.
WalRecord record_of(const Id& id) {
  EngineNode node = EngineNode::create(1 + id.n % 1000);
  node.set_field("k", FieldValue::string(encode(id) + std::string("|ZWAL\x09\x00\x00\x00", 9)));
  return WalInsert{node};
}

Id id_of(const WalRecord& r) {
  const auto* ins = std::get_if<WalInsert>(&r);
  if (!ins) return {};
  const FieldValue* f = ins->node.get_field("k");
  return f && f->if_string() ? decode(*f->if_string()) : Id{};
}

// The child's durable state: one line per applied record, each ended by ';'
// so that a line cut by the kill is recognised.
std::vector<Id> read_state(const std::string& path) {
  std::vector<Id> out;
  std::istringstream lines(testing::slurp(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.back() != ';') continue;
    out.push_back(decode(line.substr(0, line.size() - 1)));
  }
  return out;
}

uint64_t read_checkpoint(const std::string& path) {
  const std::string text = testing::slurp(path);
  return text.empty() ? 0 : std::stoull(text);
}

void say(int fd, const std::string& line) {
  const std::string msg = line + "\n";  // one write: atomic on a pipe
  (void)!::write(fd, msg.data(), msg.size());
}

struct Paths {
  std::string wal, state, checkpoint;
};

// Rounds that fail a chosen write or sync of the log.
bool injects(uint64_t round) { return round % 5 == 4; }

bool has_line(const std::string& out, const std::string& prefix) {
  return out.rfind(prefix, 0) == 0 || out.find("\n" + prefix) != std::string::npos;
}

// Reads the child's lines into *out until one starts with `prefix`, the
// child closes the pipe, or `limit` passes. Whether the line came.
bool await_line(int fd, const std::string& prefix, std::string* out,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (!has_line(*out, prefix)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r <= 0) return false;
    out->append(buf, r);
  }
  return true;
}

// The line a round waits for before its kill timer starts: none (a kill at
// any moment), an acknowledged append, a checkpoint that stored records, or
// (in the rounds that inject a fault) the injected failure. The fault can
// also land in a rotation instead, which fails no append: that round goes on
// after a while without one.
const char* awaited_line(uint64_t round) {
  if (injects(round)) return "F ";
  if (round % 5 == 0) return nullptr;
  return round % 5 == 3 ? "C " : "A ";
}

[[noreturn]] void child(const Paths& paths, uint64_t round, int fd, uint64_t seed) {
  zv::testing::FaultyFileSystem faulty;
  ShardedWalOptions o = sharded_wal_options(Config{});
  o.max_file_size = kRotationSize;
  const bool inject = injects(round);
  if (inject) o.fs = &faulty;
  // The database's side of a checkpoint: the records below it become
  // durable state first, then the position is stored.
  std::mutex store_mu;
  uint64_t applied = read_checkpoint(paths.checkpoint);
  auto state = File::open(paths.state, OpenOptions{.read = false, .write = true, .create = true});
  if (!state.ok()) ::_exit(2);
  CheckpointStore store = [&](uint64_t cp) -> ZolvaStatus {
    std::scoped_lock lock(store_mu);
    if (cp > applied) {
      ZV_ASSIGN_OR_RETURN(auto recs, recover(paths.wal, kShards, applied));
      std::string lines;
      for (const auto& r : recs)
        if (r.seq < cp) lines += encode(id_of(r.record)) + ";\n";
      ZV_ASSIGN_OR_RETURN(const uint64_t size, state->size());
      ZV_TRY(state->write_all_at(lines.data(), lines.size(), size));
      ZV_TRY(state->sync_data());
      if (!lines.empty()) say(fd, "C " + std::to_string(cp));
    }
    ZV_TRY(replace_file_durably(FileSystem::os(), paths.checkpoint, std::to_string(cp)));
    applied = cp;
    return {};
  };
  auto log = ShardedWal::open(paths.wal, kShards, o, applied, store);
  if (!log.ok()) {
    say(fd, "E " + log.error().message());
    ::_exit(1);
  }
  // Armed once the log is open, early enough to be reached before the kill.
  if (inject) {
    faulty.fail_nth(round % 2 ? zv::testing::FaultOp::kSync : zv::testing::FaultOp::kWrite,
                    1 + seed % 8);
  }
  std::atomic<uint64_t> acks{round * kRoundBase};
  std::thread checkpointer([&] {
    for (;;) {
      sleep_ms(1 + seed % 3);
      (void)(*log)->checkpoint((*log)->positions_handed_out(), store);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(seed + t);
      for (uint64_t n = 0;;) {
        const uint64_t stamp = acks.load();
        const size_t k = rng() % 4 == 0 ? 1 + rng() % 6 : 0;  // 0: a single append
        std::vector<Id> ids;
        std::vector<WalRecord> records;
        for (size_t j = 0; j < std::max<size_t>(k, 1); ++j) {
          ids.push_back({round, static_cast<uint64_t>(t), n++, stamp});
          records.push_back(record_of(ids.back()));
        }
        const ZolvaStatus st =
            k == 0 ? append_record(**log, records[0]) : append_records(**log, records);
        for (const Id& id : ids) {
          if (st.ok()) {
            say(fd, "A " + std::to_string(acks.fetch_add(1)) + " " + encode(id));
          } else {
            say(fd, "F " + encode(id));
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  checkpointer.join();
  ::_exit(0);
}

TEST(ShardedWalCrash, AcknowledgedAppendsSurviveSigkill) {
  zv::testing::TempDir dir;
  const Paths paths{fs::join(dir.path(), "zolva.wal"), fs::join(dir.path(), "state"),
                    fs::join(dir.path(), "checkpoint")};
  const uint64_t seed = os_random_u64();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::map<Id, uint64_t> acked;  // id -> ack index
  std::vector<Id> failed;
  uint64_t total_failures = 0, checkpointed = 0, restarts = 0;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint64_t child_seed = rng();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(paths, round, fds[1], child_seed);
    }
    ::close(fds[1]);
    std::string out;
    if (const char* awaited = awaited_line(round)) {
      const bool injected = injects(round);
      const bool came =
          await_line(fds[0], awaited, &out, std::chrono::seconds(injected ? 5 : 30));
      if (!came && !injected && !has_line(out, "E "))
        ADD_FAILURE() << "round " << round << ": no \"" << awaited << "\" line within 30 s";
    }
    sleep_ms(5 + rng() % 40);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char buf[65536];
    for (ssize_t r; (r = ::read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, r);
    ::close(fds[0]);

    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("E ", 0) == 0) ADD_FAILURE() << "round " << round << ": " << line;
      if (line.rfind("A ", 0) == 0) {
        const size_t sp = line.find(' ', 2);
        acked[decode(line.substr(sp + 1))] = std::stoull(line.substr(2, sp - 2));
      }
      if (line.rfind("F ", 0) == 0) {
        failed.push_back(decode(line.substr(2)));
        ++total_failures;
      }
    }
    // What the database holds: its durable state, then the log's records
    // after its checkpoint (a record applied just before the kill, whose
    // checkpoint was not stored yet, is replayed again: harmless).
    const uint64_t cp = read_checkpoint(paths.checkpoint);
    auto rec = recover(paths.wal, kShards, cp);
    ASSERT_TRUE(rec.ok()) << "round " << round << ": " << rec.error().message();
    std::vector<Id> order;
    std::set<Id> have;
    for (const Id& id : read_state(paths.state))
      if (have.insert(id).second) order.push_back(id);
    checkpointed = have.size();
    for (const auto& r : *rec) {
      const Id id = id_of(r.record);
      if (have.insert(id).second) order.push_back(id);
    }
    // The stored checkpoint is never ahead of the positions in the files,
    // but for a rotation cut short, which the next open recognises.
    // Read as if nothing were checkpointed, a rotation cut short (a shard
    // renamed away, its fresh file missing or empty) is a lost shard: the
    // positions the files hold all lie below the stored checkpoint then.
    auto all = recover_payloads(paths.wal, kShards, 0);
    if (!all.ok()) {
      ASSERT_NE(all.error().message().find("after the checkpoint cannot be replayed"), std::string::npos)
          << "round " << round << ": " << all.error().message();
    }
    const uint64_t held = !all.ok() || all->empty() ? 0 : all->back().seq + 1;
    if (cp > held) ++restarts;
    std::map<Id, size_t> where;
    for (size_t i = 0; i < order.size(); ++i) where[order[i]] = i;
    // Every acknowledged append is there; no failed one is.
    for (const auto& [id, ack] : acked)
      ASSERT_TRUE(where.count(id)) << "round " << round << " lost " << encode(id);
    for (const Id& id : failed)
      ASSERT_FALSE(where.count(id)) << "round " << round << " replayed failed " << encode(id);
    // Acknowledgement order: an ack that happened before an append began
    // comes before it; a thread's own appends come in program order.
    std::vector<std::pair<uint64_t, size_t>> ack_pos;  // ack index -> position
    for (const auto& [id, ack] : acked) ack_pos.push_back({ack, where[id]});
    std::sort(ack_pos.begin(), ack_pos.end());
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> last_n;
    for (size_t i = 0; i < order.size(); ++i) {
      const Id& id = order[i];
      auto key = std::make_pair(id.round, id.thread);
      if (last_n.count(key)) {
        ASSERT_LT(last_n[key], id.n) << "round " << round << " thread order " << encode(id);
      }
      last_n[key] = id.n;
      auto end = std::lower_bound(ack_pos.begin(), ack_pos.end(),
                                  std::make_pair(id.stamp, size_t{0}));
      for (auto it = ack_pos.begin(); it != end; ++it)
        ASSERT_LT(it->second, i) << "round " << round << ": " << encode(id)
                                 << " comes before ack " << it->first;
    }
  }
  size_t archives = 0;
  auto names = fs::list_dir(dir.path());
  ASSERT_TRUE(names.ok());
  for (const std::string& name : *names) {
    if (name.find(".wal.") != std::string::npos && name.find(".shards") == std::string::npos &&
        name.find(".corrupt") == std::string::npos)
      ++archives;
  }
  std::printf("acknowledged %zu appends, %llu failed by injection, %llu in checkpointed state, "
              "%zu archived shard files, %llu rotations cut short\n",
              acked.size(), static_cast<unsigned long long>(total_failures),
              static_cast<unsigned long long>(checkpointed), archives,
              static_cast<unsigned long long>(restarts));
  // On a slow or crowded machine a child can be killed before its shards
  // reach the rotation size; the rotation paths have their own tests, so a
  // run without one only says so.
  if (archives == 0) std::printf("note: no rotation happened in this run\n");
  EXPECT_GT(acked.size(), static_cast<size_t>(kRounds));
  EXPECT_GT(total_failures, 0u);
  EXPECT_GT(checkpointed, 0u);
  std::vector<uint64_t> stored;
  auto log = ShardedWal::open(paths.wal, kShards, {}, read_checkpoint(paths.checkpoint),
                              [&](uint64_t v) -> ZolvaStatus {
                                stored.push_back(v);
                                return {};
                              });
  ASSERT_TRUE(log.ok()) << log.error().message();
}

}  // namespace
}  // namespace zv::wal
