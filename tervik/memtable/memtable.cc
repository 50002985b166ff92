/*
 * Ties the skip list to the size and seqno bounds kept beside it. An insert grows the size, lowers
 * the lowest seqno, links the entry, then raises the highest seqno, all through atomics shared by
 * concurrent writers. Point reads seek the newest entry below a snapshot, while ranges walk from
 * both ends with two cursors that stop where they meet.
 */
#include "tervik/memtable/memtable.h"

#include <atomic>
#include <vector>

#include "platform/panic.h"
#include "tervik/core/fatal.h"

namespace tervik {

namespace {

// User keys ascend and seqnos descend within a key, so "a" at 9 sorts before "a" at 5.
int compare_nodes(const SkipList::Node* a, const SkipList::Node* b) {
  int c = a->user_key().compare(b->user_key());
  if (c != 0) return c;
  return a->seqno() > b->seqno() ? -1 : (a->seqno() < b->seqno() ? 1 : 0);
}

// Moves a seqno bound down (or up) to `seqno` unless it already lies past it.
void lower_to(std::atomic<SeqNo>& bound, SeqNo seqno) {
  SeqNo at = bound.load(std::memory_order_relaxed);
  // A failed exchange reloads `at`, so the loop also ends once another thread has moved the bound
  // far enough.
  while (at > seqno && !bound.compare_exchange_weak(at, seqno, std::memory_order_acq_rel)) {
  }
}
void raise_to(std::atomic<SeqNo>& bound, SeqNo seqno) {
  SeqNo at = bound.load(std::memory_order_relaxed);
  while (at < seqno && !bound.compare_exchange_weak(at, seqno, std::memory_order_acq_rel)) {
  }
}

}  // namespace

std::pair<uint64_t, uint64_t> Memtable::insert(const SkipList::EntryView& v, Finger* finger) {
  const uint64_t item_size = v.key.size() + v.value.size() + kEntryOverhead;
  const uint64_t before = approximate_size_.fetch_add(item_size, std::memory_order_seq_cst);
  if (v.key.size() > kMaxUserKeyLength) zv::panic(kFatalKeyTooLong);
  // Lowered before the entry is linked, so that a reader that finds the
  // entry never reads a lowest number above it.
  lower_to(lowest_seqno_, v.seqno);
  items_.insert(v, finger ? bind(finger) : nullptr);
  raise_to(highest_seqno_, v.seqno);
  // Built from the value fetch_add returned, not a second load: with 100 before, a 3-byte key and
  // 5-byte value give {72, 172} even if other inserts run alongside.
  return {item_size, before + item_size};
}

uint64_t Memtable::insert_run(std::span<const SkipList::EntryView> run, Finger* finger) {
  if (run.empty()) return 0;
  uint64_t run_size = 0;
  // The whole run is checked before size, bounds or list change, so a panic here leaves the
  // memtable as it was.
  for (const SkipList::EntryView& v : run) {
    if (v.key.size() > kMaxUserKeyLength) zv::panic(kFatalKeyTooLong);
    ZV_CHECK(v.seqno == run.front().seqno, "memtable run of mixed seqnos");
    run_size += v.key.size() + v.value.size() + kEntryOverhead;
  }
  approximate_size_.fetch_add(run_size, std::memory_order_seq_cst);
  const SeqNo seqno = run.front().seqno;
  lower_to(lowest_seqno_, seqno);
  SkipList::Finger* at = finger ? bind(finger) : nullptr;
  for (const SkipList::EntryView& v : run) items_.insert(v, at);
  raise_to(highest_seqno_, seqno);
  return run_size;
}

SkipList::Finger* Memtable::bind(Finger* finger) const {
  // A place in another memtable's list means nothing here, so changing tables starts from a fresh
  // finger.
  if (finger->table_.get() != this) {
    finger->table_ = shared_from_this();
    finger->at_ = SkipList::Finger();
  }
  return &finger->at_;
}

void Memtable::warm(std::span<const std::string_view> keys, SeqNo seqno, Finger* finger) const {
  items_.warm(keys, seqno, bind(finger));
}

void Memtable::warm(std::span<const WarmRun> runs, SeqNo seqno) {
  std::vector<SkipList::WarmRun> lists;
  lists.reserve(runs.size());
  for (const WarmRun& run : runs) {
    lists.push_back({&run.table->items_, run.keys, run.table->bind(run.finger)});
  }
  SkipList::warm(lists, seqno);
}

std::optional<InternalValue> Memtable::get(std::string_view user_key, SeqNo snapshot) const {
  // Snapshots are exclusive: 10 seeks from seqno 9. At 0 the subtraction below would wrap to the
  // largest seqno.
  if (snapshot == 0) return std::nullopt;
  if (user_key.size() > kMaxUserKeyLength) zv::panic(kFatalKeyTooLong);
  const SkipList::Node* n = items_.seek(user_key, snapshot - 1);
  // The seek can land on a later key when this one has no entry old enough.
  if (!n || n->user_key() != user_key) return std::nullopt;
  return n->load();
}

std::optional<SeqNo> Memtable::get_lowest_seqno() const {
  const SeqNo low = lowest_seqno_.load(std::memory_order_acquire);
  if (low == kNoLowestSeqno) return std::nullopt;
  return low;
}

std::optional<SeqNo> Memtable::get_highest_seqno() const {
  // A highest seqno of 0 may be a real entry's, so emptiness is asked of the list.
  if (is_empty()) return std::nullopt;
  return highest_seqno_.load(std::memory_order_acquire);
}

MemtableRange Memtable::range(KeyRange range, SeqNo snapshot) const {
  return MemtableRange(shared_from_this(), std::move(range), snapshot);
}

MemtableRange Memtable::iter() const {
  return MemtableRange(shared_from_this(), KeyRange::all(), std::nullopt);
}

ReadItem MemtableRange::next() {
  const SkipList& list = table_->items_;
  while (!front_done_) {
    const SkipList::Node* n;
    if (front_) {
      n = front_->next(0);
    } else {
      const Bound& lo = range_.lo;
      n = list.first_not_before(
          [&](const SkipList::Node& x) { return !lo.admits_from_below(x.user_key().view()); });
    }
    // With a, b, c: next() yields a, next_back() yields c then b, and next() now finds b equal to
    // back_ and stops.
    if (!n || !range_.hi.admits_from_above(n->user_key().view()) ||
        (back_ && compare_nodes(n, back_) >= 0)) {
      front_done_ = true;
      break;
    }
    // The cursor moves before the visibility test, so entries too new for the snapshot are passed
    // over once.
    front_ = n;
    // A walk of a whole memtable (a flush) visits nodes in key order, which
    // the arena laid out in insertion order: each is a cache miss. The next
    // one's address is on this node's line; its lines load while the caller
    // works on this entry.
    if (const SkipList::Node* ahead = n->next(0)) ahead->prefetch_entry();
    if (visible(n)) return n->load();
  }
  return std::nullopt;
}

ReadItem MemtableRange::next_back() {
  const SkipList& list = table_->items_;
  while (!back_done_) {
    const SkipList::Node* n;
    if (back_) {
      const SkipList::Node* cur = back_;
      // Stepping back searches for the last node strictly before back_, where next() follows a
      // link.
      n = list.last_before([&](const SkipList::Node& x) { return compare_nodes(&x, cur) < 0; });
    } else {
      const Bound& hi = range_.hi;
      n = list.last_before(
          [&](const SkipList::Node& x) { return hi.admits_from_above(x.user_key().view()); });
    }
    // Equality with front_ also ends the walk, since the front has already consumed that node.
    if (!n || !range_.lo.admits_from_below(n->user_key().view()) ||
        (front_ && compare_nodes(n, front_) <= 0)) {
      back_done_ = true;
      break;
    }
    back_ = n;
    if (visible(n)) return n->load();
  }
  return std::nullopt;
}

}  // namespace tervik
