// The warmer's learned table against a plain recording of the same reports:
// per reporting node, a table keyed by the whole 128-bit id with the same
// probing, growth, decay and entry-limit rules. Besides the counts, the
// order of the companions it offers must match slot for slot (reads that
// warm companions break count ties by that order), and the pause must start
// on the same pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "src/storage/cache_warmer.h"

namespace zv {
namespace {

class RecordingModel {
 public:
  void record(std::vector<NodeId> ids) {
    if (ids.size() < 2) return;
    if (ids.size() > CacheWarmer::kMaxPairedIds) ids.resize(CacheWarmer::kMaxPairedIds);
    if (calls_ > 0 && calls_ % CacheWarmer::kDecayInterval == 0) decay();
    ++calls_;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = outer_.find(ids[i]);
      if (it == outer_.end()) {
        if (paused_) continue;
        it = outer_.emplace(ids[i], Table{}).first;
      }
      for (size_t j = i + 1; j < ids.size(); ++j)
        if (bump(it->second, ids[j], !paused_) && ++total_ >= kEntryLimit) paused_ = true;
    }
  }

  std::vector<std::pair<NodeId, uint32_t>> companions(NodeId id, uint32_t min_count) const {
    std::vector<std::pair<NodeId, uint32_t>> out;
    auto it = outer_.find(id);
    if (it == outer_.end()) return out;
    for (const Slot& s : it->second.slots)
      if (s.count >= min_count) out.emplace_back(s.id, s.count);
    return out;
  }
  std::optional<uint32_t> count(NodeId a, NodeId b) const {
    auto it = outer_.find(a);
    if (it == outer_.end()) return std::nullopt;
    for (const Slot& s : it->second.slots)
      if (s.count != 0 && s.id == b) return s.count;
    return std::nullopt;
  }
  bool has_outer(NodeId id) const { return outer_.count(id) != 0; }
  bool paused() const { return paused_; }
  uint64_t total() const { return total_; }

 private:
  static constexpr uint64_t kEntryLimit = 1'000'000;
  struct Slot {
    NodeId id = 0;
    uint32_t count = 0;
  };
  struct Table {
    std::vector<Slot> slots;
    size_t used = 0;
  };

  static void place(std::vector<Slot>& slots, const Slot& s) {
    size_t i = CompanionCounts::hash_of(s.id) & (slots.size() - 1);
    while (slots[i].count != 0) i = (i + 1) & (slots.size() - 1);
    slots[i] = s;
  }
  static bool bump(Table& t, NodeId other, bool may_create) {
    for (Slot& s : t.slots) {
      if (s.count != 0 && s.id == other) {
        if (s.count != UINT32_MAX) ++s.count;
        return false;
      }
    }
    if (!may_create) return false;
    if (2 * (t.used + 1) > t.slots.size()) {
      std::vector<Slot> old = std::move(t.slots);
      t.slots.assign(old.empty() ? 8 : 2 * old.size(), Slot{});
      for (const Slot& s : old)
        if (s.count != 0) place(t.slots, s);
    }
    place(t.slots, Slot{other, 1});
    ++t.used;
    return true;
  }
  void decay() {
    total_ = 0;
    for (auto it = outer_.begin(); it != outer_.end();) {
      Table& t = it->second;
      std::vector<Slot> kept;
      for (const Slot& s : t.slots)
        if (s.count > 1) kept.push_back(Slot{s.id, s.count / 2});
      if (kept.empty()) {
        it = outer_.erase(it);
        continue;
      }
      size_t cap = 8;
      while (2 * kept.size() > cap) cap *= 2;
      t.slots.assign(std::max(cap, t.slots.size()), Slot{});
      for (const Slot& s : kept) place(t.slots, s);
      t.used = kept.size();
      total_ += kept.size();
      ++it;
    }
    if (paused_ && total_ < kEntryLimit) paused_ = false;
  }

  std::map<NodeId, Table> outer_;
  uint64_t calls_ = 0;
  uint64_t total_ = 0;
  bool paused_ = false;
};

// A few hundred ids that differ in one word only, so that probe runs are
// long and collide across tables.
std::vector<NodeId> hot_ids() {
  std::vector<NodeId> ids;
  for (uint64_t k = 1; k <= 150; ++k) {
    ids.push_back(make_node_id(0, k));
    ids.push_back(make_node_id(k << 40, 0));
  }
  return ids;
}

void expect_same(const CacheWarmer& w, const RecordingModel& m, const std::vector<NodeId>& ids,
                 int report) {
  ASSERT_EQ(w.total_entries(), m.total()) << report;
  ASSERT_EQ(w.paused(), m.paused()) << report;
  for (size_t i = 0; i < ids.size(); ++i) {
    const NodeId a = ids[i];
    ASSERT_EQ(w.has_outer(a), m.has_outer(a)) << report;
    ASSERT_EQ(w.companions(a), m.companions(a, w.min_coaccess)) << report;
    for (size_t j = i % 5; j < ids.size(); j += 5) ASSERT_EQ(w.count(a, ids[j]), m.count(a, ids[j])) << report;
  }
}

// Seeded runs of hot reports (repeats, repeated ids inside a report, the
// 64-id cut) mixed with floods of fresh ids that take the map over its entry
// limit and keep it there across decays. Every report's totals and pause,
// and regularly every hot id's companions in order, must match the model.
TEST(CacheWarmerRecording, LearnsWhatThePlainRecordingLearns) {
  const std::vector<NodeId> hot = hot_ids();
  for (uint32_t seed : {1u, 2u, 3u}) {
    CacheWarmer w;
    RecordingModel m;
    std::mt19937 rng(seed);
    NodeId fresh = make_node_id(1, 0);
    bool was_paused = false;
    for (int r = 0; r < 3200; ++r) {
      std::vector<NodeId> ids;
      // Half of the reports flood up to the first decay, which drops their
      // single pairs; then nine in ten, which pass the limit before the
      // second decay, so that hot reports run paused for a while.
      const bool flood = (r >= 300 && r < 1000 && rng() % 2 == 0) ||
                         (r >= 1100 && r < 1900 && rng() % 10 != 0);
      if (flood) {
        // 64 new ids, and now and then a hot one among them.
        for (int i = 0; i < 64; ++i) ids.push_back(rng() % 16 == 0 ? hot[rng() % hot.size()] : ++fresh);
      } else {
        const size_t n = rng() % 5 == 0 ? 70 : 2 + rng() % 12;
        const size_t span = r % 400 < 200 ? 24 : hot.size();
        for (size_t i = 0; i < n; ++i) ids.push_back(hot[rng() % span]);
      }
      w.record_access(ids);
      m.record(ids);
      ASSERT_EQ(w.total_entries(), m.total()) << seed << " " << r;
      ASSERT_EQ(w.paused(), m.paused()) << seed << " " << r;
      was_paused = was_paused || w.paused();
      if (r % 160 == 0 || r % 1000 == 999 || r % 1000 == 1) {
        expect_same(w, m, hot, r);
        if (HasFatalFailure()) return;
      }
    }
    expect_same(w, m, hot, -1);
    EXPECT_TRUE(was_paused) << seed;
  }
}

}  // namespace
}  // namespace zv
