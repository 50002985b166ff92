/*
 * Pins the visible sequence number in a map of open counts and turns the lowest number still held
 * there into a watermark. An open or close holds one stripe's mutex while it touches a count; a
 * close that completes a large enough total goes on to a collection, which holds all stripes at
 * once and so sees no half-done open or close. That exclusion is also what lets stripes keep raw
 * pointers to map entries between calls.
 */
#include "morva/src/snapshot_tracker.h"

#include <functional>
#include <thread>
#include <vector>

namespace morva {

std::shared_ptr<SnapshotTracker> SnapshotTracker::create(tervik::SeqNoCounter visible) {
  auto core = std::make_shared<SnapshotTracker>(Key(), std::move(visible));
  SnapshotTracker* t = core.get();
  for (Stripe& s : t->stripes_) {
    // The deleter frees nothing; it only owns `keep`, which is the anchor's one reference to the
    // tracker.
    s.anchor = std::shared_ptr<SnapshotTracker>(t, [keep = core](SnapshotTracker*) {});
  }
  // The anchors hold the tracker, which holds them: the last outside handle
  // breaks that cycle. No open can run then, since opens need a handle.
  return std::shared_ptr<SnapshotTracker>(t, [core](SnapshotTracker* tracker) {
    for (Stripe& s : tracker->stripes_) {
      // Declared before the guard, so the anchor's reference is dropped after the mutex is
      // unlocked.
      std::shared_ptr<SnapshotTracker> anchor;
      std::lock_guard<std::mutex> g(s.mu);
      anchor.swap(s.anchor);
    }
  });
}

SnapshotTracker::Stripe& SnapshotTracker::own_stripe() {
  // Thread ids are addresses with equal low bits: mix before taking a stripe.
  const uint64_t h = std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ull;
  return stripes_[h >> 59 & (kStripes - 1)];
}

// Index order keeps two callers from deadlocking. The caller must hold no stripe, since the
// mutexes are not recursive.
std::vector<std::unique_lock<std::mutex>> SnapshotTracker::lock_all() {
  std::vector<std::unique_lock<std::mutex>> held;
  held.reserve(kStripes);
  for (Stripe& s : stripes_) {
    held.emplace_back(s.mu);
    s.count = nullptr;
  }
  return held;
}

// Needs s.mu held, before the call and for as long as the result is used: the accessors are
// released on return.
SnapshotTracker::Count* SnapshotTracker::entry(Stripe& s, tervik::SeqNo seqno, bool insert) {
  if (s.count != nullptr && s.seqno == seqno) return s.count;
  Count* found = nullptr;
  {
    Map::const_accessor ca;
    if (counts_.find(ca, seqno)) found = const_cast<Count*>(&ca->second);
  }
  if (found == nullptr && insert) {
    Map::accessor a;
    counts_.insert(a, seqno);  // a new entry starts at 0
    found = &a->second;
  }
  if (found != nullptr) {
    s.seqno = seqno;
    s.count = found;
  }
  return found;
}

Snapshot SnapshotTracker::open() {
  Stripe& s = own_stripe();
  std::lock_guard<std::mutex> g(s.mu);
  // Read under the stripe lock, so a collection either finds this open's entry or has finished
  // before the number is read.
  const tervik::SeqNo seqno = visible_.get();
  entry(s, seqno, true)->n.fetch_add(1, std::memory_order_relaxed);
  return Snapshot(s.anchor, seqno);
}

void SnapshotTracker::close(tervik::SeqNo seqno) {
  Stripe& s = own_stripe();
  uint64_t freed = 0;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (Count* c = entry(s, seqno, false)) {
      // Never below 0, also when closed twice.
      uint64_t cur = c->n.load(std::memory_order_relaxed);
      while (cur > 0 && !c->n.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
      }
    }
    if (++s.unfreed < kFreedGroup) return;
    // The old total plus this group differs for each caller, so one caller alone sees a given
    // multiple of 10,000, after 125 groups of 80.
    freed = freed_.fetch_add(s.unfreed, std::memory_order_acq_rel) + s.unfreed;
    s.unfreed = 0;
  }
  // Outside the guard's scope, because gc() locks this stripe too.
  if (freed % kCollectEvery == 0) gc();
}

uint64_t SnapshotTracker::freed() {
  uint64_t total = 0;
  for (Stripe& s : stripes_) {
    std::lock_guard<std::mutex> g(s.mu);
    total += s.unfreed;
  }
  return total + freed_.load(std::memory_order_acquire);
}

void SnapshotTracker::raise_watermark(uint64_t to) {
  uint64_t cur = watermark_.load(std::memory_order_acquire);
  // A failed exchange reloads cur, so the loop ends once another thread has set an equal or higher
  // mark.
  while (cur < to && !watermark_.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) {
  }
}

void SnapshotTracker::gc() {
  const auto held = lock_all();
  const tervik::SeqNo visible = visible_.get();
  std::vector<tervik::SeqNo> unused;
  bool any_stayed = false;
  std::optional<tervik::SeqNo> lowest_nonzero;
  for (const auto& [seqno, c] : counts_) {
    const uint64_t count = c.n.load(std::memory_order_relaxed);
    // An unused entry at the visible number itself stays, as the next open may pin it.
    if (seqno < visible && count == 0) {
      unused.push_back(seqno);
      continue;
    }
    any_stayed = true;
    if (seqno != 0 && (!lowest_nonzero || seqno < *lowest_nonzero)) lowest_nonzero = seqno;
  }
  for (tervik::SeqNo s : unused) counts_.erase(s);
  // A snapshot at 0 sees no write and holds nothing back.
  const uint64_t low = !any_stayed ? visible : lowest_nonzero.value_or(0);
  // With visible 500 and the lowest entry at 300 this gives 299; the test for 0 keeps the
  // subtraction from wrapping.
  raise_watermark(low == 0 ? 0 : low - 1);
}

void SnapshotTracker::pullup() {
  const auto held = lock_all();
  if (counts_.size() != 0) return;
  const tervik::SeqNo visible = visible_.get();
  raise_watermark(visible == 0 ? 0 : visible - 1);
}

std::optional<uint64_t> SnapshotTracker::open_count(tervik::SeqNo seqno) const {
  // Takes no stripe: the accessor alone keeps the entry from being erased during the read.
  Map::const_accessor a;
  if (!counts_.find(a, seqno)) return std::nullopt;
  return a->second.n.load(std::memory_order_relaxed);
}

}  // namespace morva
