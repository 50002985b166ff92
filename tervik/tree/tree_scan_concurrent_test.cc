/*
 * Stress-tests one shared tree by comparing what it returns with a replay of per-thread write
 * logs. A write passes through the tree, then its thread's log, then the in-flight tracker. A
 * reader picks a snapshot from that tracker, takes a super version for it, replays the logs once,
 * and checks that single expectation both before and after a further install. The installing
 * thread paces the run: its round counter releases waiting readers, and its stop flag ends the
 * other loops so that they can be joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tervik/tree/ingestion.h"
#include "tervik/tree/testing/tree_fixture.h"
#include "tervik/tree/tree_walk.h"

namespace tervik {
namespace {

// What one thread wrote: (seqno, key, value or none for a deletion), logged
// before the thread says it has finished the write.
struct WriteLog {
  struct Write {
    SeqNo seqno;
    std::string key;
    std::optional<std::string> value;
  };
  // Guards `writes`: the owning thread appends while readers replay the log.
  std::mutex mu;
  std::vector<Write> writes;

  void add(SeqNo s, std::string key, std::optional<std::string> value) {
    std::lock_guard lock(mu);
    writes.push_back(Write{s, std::move(key), std::move(value)});
  }
};

// Writers insert and delete, one thread flushes and ingests by turns, and
// readers scan super versions they hold across those installs: every scan,
// from either end, and every walk of the stored entries equals the logged
// writes as of its snapshot.
TEST(TreeScanConcurrent, ScansOfHeldSuperVersionsMatchTheModel) {
  // Declared before the tree so that it is destroyed after it; its `seqno` also numbers the
  // writers' operations.
  testing::TreeDir dir;
  Tree t = dir.open();
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kRounds = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> installs{0};
  // The writers and, last, the ingesting thread.
  testing::InFlightWrites in_flight(kWriters + 1);
  WriteLog logs[kWriters + 1];
  auto model = [&](SeqNo snapshot, const KeyRange& range) {
    std::map<std::string, std::pair<SeqNo, std::optional<std::string>>> newest;
    for (WriteLog& log : logs) {
      std::lock_guard lock(log.mu);
      for (const auto& w : log.writes) {
        // The snapshot is exclusive: at snapshot 10 a write numbered 9 counts and one numbered 10
        // does not.
        if (w.seqno >= snapshot || !range.contains(w.key)) continue;
        auto [it, fresh] = newest.try_emplace(w.key, w.seqno, w.value);
        // Logs are visited thread by thread, not in number order, so the higher number must win
        // explicitly: k5 set at 3 and deleted at 7 ends as deleted, whichever is met first.
        if (!fresh && it->second.first < w.seqno) it->second = {w.seqno, w.value};
      }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : newest) {
      // Deletions are dropped only now; skipping them in the loop above would bring back the older
      // value they hide.
      if (v.second) out.push_back(k + "=" + *v.second);
    }
    return out;
  };
  auto read_all = [](TreeIter it, bool back) {
    std::vector<std::string> out;
    while (ReadItem item = back ? it.next_back() : it.next()) {
      // An error becomes a one-element result that no model output can equal, since those all
      // start with "k".
      if (!item->ok()) return std::vector<std::string>{"<error> " + item->error().to_string()};
      out.push_back(std::string((*item)->key.user_key.view()) + "=" + std::string((*item)->value.view()));
    }
    if (back) std::reverse(out.begin(), out.end());
    return out;
  };

  // The walk from `start`, stopped at `end` (none when empty).
  auto walk_all = [](const SuperVersion& sv, std::string_view start, std::string_view end, SeqNo snapshot) {
    std::vector<std::string> out;
    TervikStatus walked = scan_entries(sv, start, snapshot, [&](const EntryView& e) {
      // The walk takes no upper bound, so the visitor stops it, exclusive at `end` like the
      // iterator's range.
      if (!end.empty() && e.key >= end) return false;
      out.push_back(std::string(e.key) + "=" + std::string(e.value));
      return true;
    });
    if (!walked.ok()) return std::vector<std::string>{"<error> " + walked.error().to_string()};
    return out;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        // 7 and 48 share no factor, so a writer cycles through all 48 keys, and the writers
        // collide on them: writer 0 reaches k7 at i = 1, writer 1 at i = 42.
        const std::string key = "k" + std::to_string((i * 7 + w) % 48);
        // begin() precedes drawing the number and end() follows the log entry; otherwise a
        // snapshot could cover a write still absent from the tree or the log.
        in_flight.begin(w, dir.seqno);
        const SeqNo s = dir.seqno.next();
        if (i % 5 == 4) {
          t.remove(key, s);
          logs[w].add(s, key, std::nullopt);
        } else {
          // Unique per write, so a stale version shows up as a mismatch.
          const std::string value = std::to_string(w) + ":" + std::to_string(i);
          testing::put(t, key, value, s);
          logs[w].add(s, key, value);
        }
        in_flight.end(w);
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int n = 0; !stop.load(); ++n) {
        const SeqNo snapshot = in_flight.stable_snapshot(dir.seqno);
        const SuperVersion held = t.get_version_for_snapshot(snapshot);
        // Bounds compare as bytes: k2 to k4 covers k2, k3 and k20 to k39.
        const KeyRange range = n % 2 == 0 ? KeyRange::all()
                                          : KeyRange{Bound::included(Slice(std::string_view("k2"))),
                                                     Bound::excluded(Slice(std::string_view("k4")))};
        const auto expect = model(snapshot, range);
        EXPECT_EQ(read_all(TreeIter::create_range(held, range, snapshot), false), expect) << "at " << snapshot;
        EXPECT_EQ(walk_all(held, n % 2 == 0 ? "" : "k2", n % 2 == 0 ? "" : "k4", snapshot), expect)
            << "walk at " << snapshot;
        // Again after the next install, over the same held super version.
        const int seen = installs.load();
        while (installs.load() == seen && !stop.load()) std::this_thread::yield();
        // Adding `r` makes neighbouring readers scan the same kind of range from opposite ends.
        EXPECT_EQ(read_all(TreeIter::create_range(held, range, snapshot), (n + r) % 2 == 1), expect)
            << "at " << snapshot << " after an install";
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i % 2 == 0) {
        auto guard = t.lock_flush();
        t.rotate_memtable();
        auto r = t.flush_sealed_memtables(0);
        if (!r.ok()) ADD_FAILURE() << r.error().to_string();
      } else {
        // Ingested keys overwrite some of the writers' keys.
        auto ing = Ingestion::create(t);
        if (!ing.ok()) {
          ADD_FAILURE() << ing.error().to_string();
          // Leaves only the loop, so `stop` is still set below and the other threads finish.
          break;
        }
        std::vector<std::pair<std::string, std::string>> batch;
        // Seven keys, k10 to k28, all with two digits, so numeric order is also byte order.
        for (int k = 10; k < 30; k += 3) batch.emplace_back("k" + std::to_string(k), "ingested " + std::to_string(i));
        for (const auto& [k, v] : batch) EXPECT_TRUE(ing->write(k, v).ok());
        in_flight.begin(kWriters, dir.seqno);
        auto st = std::move(*ing).finish();
        if (!st.ok()) ADD_FAILURE() << st.error().to_string();
        // The whole batch is logged under the one number read back after finish(), with the
        // in-flight mark still held.
        const SeqNo s = t.latest_super_version().seqno;
        for (const auto& [k, v] : batch) logs[kWriters].add(s, k, v);
        in_flight.end(kWriters);
      }
      // Counted even after a failed flush or finish, so waiting readers move on.
      installs.fetch_add(1);
    }
    stop.store(true);
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(installs.load(), kRounds);
}

}  // namespace
}  // namespace tervik
