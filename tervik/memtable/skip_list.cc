#include "tervik/memtable/skip_list.h"

#include <algorithm>
#include <new>

#include "platform/prefetch.h"
#include "platform/random.h"

namespace tervik {

namespace {

// Per-thread xorshift for tower heights.
uint64_t next_random() {
  thread_local uint64_t state = zv::os_random_u64() | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

SkipList::SkipList() {
  uint8_t* unused_at;
  const Slice* unused_buffer;
  head_ = place_node({}, 0, kMaxHeight, 0, &unused_at, &unused_buffer);
  ::new (head_->cold()) Node::Cold{Slice(), {nullptr}, {}};
}

SkipList::~SkipList() {
  // The arena frees the memory, and with it the keys and the values it
  // holds; the values the list was handed hold shared buffers of their own
  // that must be released, replaced entries included. A list of arena
  // copies only (every batch of the key-value engine) has none, and its
  // walk would touch each node's lines once more, all of them cache misses.
  if (owning_entries_.load(std::memory_order_relaxed) == 0) return;
  Node* n = head_;
  while (n) {
    Node* next = n->links()[0].load(std::memory_order_relaxed);
    Entry* e = n->cold()->entry.load(std::memory_order_relaxed);
    while (e) {
      Entry* older = e->replaced;
      if (!e->borrowed) e->~Entry();
      e = older;
    }
    n = next;
  }
}

int SkipList::random_height() {
  // Each level with probability 1/4.
  uint64_t r = next_random();
  int h = 1;
  while (h < kMaxHeight && (r & 3) == 0) {
    ++h;
    r >>= 2;
  }
  return h;
}

SkipList::Node* SkipList::place_node(std::string_view key, SeqNo seqno, int height, size_t extra,
                                     uint8_t** extra_at, const Slice** buffer) {
  const size_t rest = key.size() > 16 ? key.size() - 16 : 0;
  const size_t hot = sizeof(Node) + height * sizeof(std::atomic<Node*>) + rest;
  // The extra bytes come first, then the cold part, then the node on a line
  // boundary: a reader of the entry finds the key's bytes beside the cold
  // part, where the search does not go. The arena places the node's line
  // itself, so that only the bytes up to it go unused.
  const size_t lead = extra + sizeof(Node::Cold);
  auto* raw = static_cast<uint8_t*>(arena_.allocate_before_line(lead, lead + hot, buffer));
  *extra_at = raw;
  Node* n = ::new (static_cast<void*>(raw + lead)) Node(key, seqno, height);
  for (int i = 0; i < height; ++i) ::new (&n->links()[i]) std::atomic<Node*>(nullptr);
  if (rest != 0) std::memcpy(reinterpret_cast<char*>(n->links() + height), key.data() + 16, rest);
  return n;
}

UserValue SkipList::value_of(const EntryView& v, uint8_t* at, const Slice* buffer) {
  if (v.owned_value != nullptr) return std::move(*v.owned_value);
  if (v.value.size() <= Slice::kInlineCapacity) return Slice(v.value);
  std::memcpy(at, v.value.data(), v.value.size());
  return buffer->borrowed_sub(static_cast<size_t>(at - buffer->data()), v.value.size());
}

SkipList::Node* SkipList::new_node(const EntryView& v, int height) {
  const size_t key_bytes = v.key.size() > Slice::kInlineCapacity ? v.key.size() : 0;
  uint8_t* at;
  const Slice* buffer;
  Node* n = place_node(v.key, v.seqno, height, key_bytes + value_bytes(v), &at, &buffer);
  UserKey key;
  if (key_bytes != 0) {
    std::memcpy(at, v.key.data(), key_bytes);
    key = buffer->borrowed_sub(static_cast<size_t>(at - buffer->data()), key_bytes);
  } else {
    key = Slice(v.key);
  }
  Node::Cold* c = n->cold();
  ::new (c) Node::Cold{std::move(key), {nullptr},
                       Entry{value_of(v, at + key_bytes, buffer), v.type, value_bytes(v) != 0, nullptr}};
  note_entry(c->first);
  c->entry.store(&c->first, std::memory_order_relaxed);
  return n;
}

void SkipList::find_splice(const Probe& key, SeqNo seqno, Node** preds, Node** succs) const {
  descend(head_, nullptr, kMaxHeight - 1, key, seqno, preds, succs);
}

void SkipList::descend(Node* x, Node* stop, int top, const Probe& key, SeqNo seqno,
                       Node** preds, Node** succs) const {
  // `stop` is known not before the key: no need to compare it again.
  for (int level = top; level >= 0; --level) {
    Node* n = x->links()[level].load(std::memory_order_acquire);
    while (n != stop && n) {
      // A memtable far larger than the cache makes each visit a miss: the
      // node's line, and on the upper levels the link's own line too.
      // Fetch both at once.
      if (level >= kLinksOnFirstLine) zv::prefetch_line(n->links() + level);
      if (compare(n, key, seqno) >= 0) break;
      x = n;
      n = x->links()[level].load(std::memory_order_acquire);
      // The level below goes on from x once n is not before: fetch that
      // node while n is compared.
      if (level > 0) zv::prefetch_line(x->links()[level - 1].load(std::memory_order_relaxed));
    }
    preds[level] = x;
    succs[level] = n;
    stop = n;
  }
}

int SkipList::find_splice_from(const Finger& f, const Probe& key, SeqNo seqno, Node** preds,
                               Node** succs) const {
  // Climb to the lowest level whose next node after the finger's is not
  // before the key; at the top level the descent compares from there.
  int top = 0;
  Node* stop = nullptr;
  for (; top < kMaxHeight - 1; ++top) {
    Node* n = f.preds_[top]->links()[top].load(std::memory_order_acquire);
    // The next level's node is compared next unless this one ends the climb:
    // fetch it meanwhile.
    zv::prefetch_line(f.preds_[top + 1]->links()[top + 1].load(std::memory_order_relaxed));
    if (!n || compare(n, key, seqno) >= 0) {
      stop = n;
      break;
    }
  }
  for (int level = kMaxHeight - 1; level > top; --level) {
    preds[level] = f.preds_[level];
    succs[level] = nullptr;
  }
  descend(f.preds_[top], stop, top, key, seqno, preds, succs);
  return top;
}

void SkipList::walk_level(int level, const Probe& key, SeqNo seqno, Node** preds,
                          Node** succs) const {
  Node* x = preds[level];
  Node* n = x->links()[level].load(std::memory_order_acquire);
  while (n && compare(n, key, seqno) < 0) {
    x = n;
    n = x->links()[level].load(std::memory_order_acquire);
  }
  preds[level] = x;
  succs[level] = n;
}

void SkipList::remember(Finger* f, const Node* last, Node* const* preds, int linked) const {
  if (f->list_ != this) {
    // Paths warmed in another list lead nowhere in this one.
    f->path_count_ = 0;
    f->next_path_ = 0;
  }
  f->list_ = this;
  f->last_ = last;
  // Where the node is linked it precedes any later key; elsewhere its own
  // predecessors do.
  for (int level = 0; level < kMaxHeight; ++level) {
    f->preds_[level] = level < linked ? const_cast<Node*>(last) : preds[level];
  }
}

void SkipList::RecentPaths::record(std::string_view key, Node* const* preds) {
  const uint64_t hash = hash_of(key);
  if (!any_.load(std::memory_order_acquire)) {
    std::lock_guard lock(make_mu_);
    if (!slots_) slots_ = std::make_unique<Slot[]>(kSlots);
    any_.store(true, std::memory_order_release);
  }
  Slot& slot = slots_[hash % kSlots];
  // Claim the slot: from an even count to the odd one after it. A slot
  // another writer holds is left to it: a path is only a hint, and no
  // writer ever waits here.
  uint64_t seq = slot.sequence.load(std::memory_order_relaxed);
  if ((seq & 1) != 0 || !slot.sequence.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire,
                                                               std::memory_order_relaxed)) {
    return;
  }
  // A reader that loads any of the stores below sees the odd count after.
  std::atomic_thread_fence(std::memory_order_release);
  slot.hash.store(hash, std::memory_order_relaxed);
  for (int level = 0; level < kMaxHeight; ++level) {
    slot.path[level].store(preds[level], std::memory_order_relaxed);
  }
  slot.sequence.store(seq + 2, std::memory_order_release);
}

bool SkipList::RecentPaths::find(std::string_view key, Path* path) const {
  if (!any_.load(std::memory_order_acquire)) return false;
  const uint64_t hash = hash_of(key);
  const Slot& slot = slots_[hash % kSlots];
  // Most keys, written once, meet another key's hash and end here.
  if (slot.hash.load(std::memory_order_relaxed) != hash) return false;
  const uint64_t seq = slot.sequence.load(std::memory_order_acquire);
  if (seq & 1) return false;
  if (slot.hash.load(std::memory_order_relaxed) != hash) return false;
  for (int level = 0; level < kMaxHeight; ++level) {
    (*path)[level] = slot.path[level].load(std::memory_order_relaxed);
  }
  // The copy stands only if no write of the slot began meanwhile.
  std::atomic_thread_fence(std::memory_order_acquire);
  return slot.sequence.load(std::memory_order_relaxed) == seq;
}

bool SkipList::insert(const EntryView& v, Finger* finger) {
  Node* preds[kMaxHeight];
  Node* succs[kMaxHeight];
  Probe key(v.key);
  const SeqNo seqno = v.seqno;
  Node* node = nullptr;
  // Levels up to `exact` hold the key's neighbours; above it preds holds
  // nodes before the key, and a level is walked before it is linked.
  int exact = kMaxHeight - 1;
  const Node* const* path = nullptr;
  if (finger && finger->list_ == this && finger->next_path_ < finger->path_count_) {
    path = finger->paths_[finger->next_path_++].data();
    // The nodes of a warmed path lie at or before its lowest one: a path
    // warmed for another key is passed over, never followed past the key.
    if (path[0] != head_ && compare(path[0], key, seqno) >= 0) path = nullptr;
  }
  // Whether every level's preds came from a search for this key (a warmed
  // path or a descent from the head), not from the finger's last insert.
  bool whole_path = true;
  if (path != nullptr) {
    // Only the bottom level is walked now: most nodes are one level high,
    // and the levels the node does reach are walked from the path's nodes
    // as it is linked there. The rest keep the path's nodes, before the key.
    for (int level = 0; level < kMaxHeight; ++level) preds[level] = const_cast<Node*>(path[level]);
    walk_level(0, key, seqno, preds, succs);
    exact = 0;
  } else if (finger && finger->list_ == this && finger->last_ != nullptr &&
             compare(finger->last_, key, seqno) < 0) {
    exact = find_splice_from(*finger, key, seqno, preds, succs);
    whole_path = false;
  } else {
    find_splice(key, seqno, preds, succs);
  }
  for (;;) {
    if (succs[0] && compare(succs[0], key, seqno) == 0) {
      // Equal internal key: the later insert replaces the entry.
      Node* same = succs[0];
      Entry* e;
      if (node) {
        // Lost the race to link: the unlinked node's entry moves over; the
        // rest of its arena memory (its key too) is simply left unused.
        e = node->cold()->entry.load(std::memory_order_relaxed);
      } else {
        const Slice* buffer;
        auto* raw = static_cast<uint8_t*>(arena_.allocate(sizeof(Entry) + value_bytes(v), &buffer));
        e = ::new (raw) Entry{value_of(v, raw + sizeof(Entry), buffer), v.type, value_bytes(v) != 0, nullptr};
        note_entry(*e);
      }
      e->replaced = same->cold()->entry.exchange(e, std::memory_order_acq_rel);
      if (finger) remember(finger, same, preds, 0);
      return false;
    }
    if (!node) {
      node = new_node(v, random_height());
    }
    node->links()[0].store(succs[0], std::memory_order_relaxed);
    if (preds[0]->links()[0].compare_exchange_strong(succs[0], node, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
      break;
    }
    find_splice(key, seqno, preds, succs);
    exact = kMaxHeight - 1;
    whole_path = true;
  }
  len_.fetch_add(1, std::memory_order_release);

  // Raise the list height, then link the upper levels one by one.
  int h = node->height_;
  int cur = height_.load(std::memory_order_relaxed);
  while (h > cur && !height_.compare_exchange_weak(cur, h, std::memory_order_acq_rel)) {
  }
  for (int level = 1; level < h; ++level) {
    if (level > exact) {
      // A kept path's node lies before the key it was kept for, but a node
      // linked since it was kept, between the path's bottom node and this
      // key, can hold a newer version of the key, after this one in order.
      // Such a level is searched again from the head.
      if (preds[level] != head_ && compare(preds[level], key, seqno) >= 0) {
        find_splice(key, seqno, preds, succs);
        exact = kMaxHeight - 1;
        whole_path = true;
      } else {
        walk_level(level, key, seqno, preds, succs);
        exact = level;
      }
    }
    for (;;) {
      node->links()[level].store(succs[level], std::memory_order_relaxed);
      if (preds[level]->links()[level].compare_exchange_strong(
              succs[level], node, std::memory_order_release, std::memory_order_relaxed)) {
        break;
      }
      find_splice(key, seqno, preds, succs);
      exact = kMaxHeight - 1;
      whole_path = true;
    }
  }
  if (finger) {
    // A new version of a key already here, found by a search for it: its
    // predecessors, exact on the bottom level and before the key on every
    // other, are before the key's next version as well.
    if (whole_path && same_key(node, succs[0])) recent_.record(v.key, preds);
    remember(finger, node, preds, h);
  }
  return true;
}

void SkipList::warm(std::span<const std::string_view> keys, SeqNo seqno, Finger* finger) const {
  const WarmRun run{this, keys, finger};
  warm(std::span<const WarmRun>(&run, 1), seqno);
}

void SkipList::warm(std::span<const WarmRun> runs, SeqNo seqno) {
  // Enough walks in flight to cover a miss's latency with the others' steps.
  constexpr size_t kGroup = 16;
  struct Walk {
    Probe key;
    Node* x = nullptr;        // before the key on `level`
    Node* n = nullptr;        // x's next on `level`, fetched ahead
    int level = -1;           // below zero once the walk is done
    Finger::Path* path = nullptr;
  };
  auto fetch = [](const Node* n, int level) {
    if (n == nullptr) return;
    zv::prefetch_line(n);
    if (level >= kLinksOnFirstLine) zv::prefetch_line(n->links() + level);
  };
  for (const WarmRun& run : runs) {
    Finger* finger = run.finger;
    finger->list_ = run.list;
    finger->last_ = nullptr;
    if (finger->path_room_ < run.keys.size()) {
      finger->paths_ = std::make_unique_for_overwrite<Finger::Path[]>(run.keys.size());
      finger->path_room_ = run.keys.size();
    }
    finger->path_count_ = run.keys.size();
    finger->next_path_ = 0;
  }
  // A walk that ends hands its place to the next key's at once, so that as
  // many walks stay in flight until the keys run out, rather than a group's
  // last walks going on alone.
  Walk walks[kGroup];
  size_t run = 0;  // the next walk's key: runs[run].keys[at]
  size_t at = 0;
  auto start = [&](Walk& w) {
    for (;;) {
      while (run < runs.size() && at == runs[run].keys.size()) {
        ++run;
        at = 0;
      }
      if (run == runs.size()) return false;
      const SkipList& list = *runs[run].list;
      Finger::Path& path = runs[run].finger->paths_[at];
      const std::string_view key = runs[run].keys[at++];
      // A key inserted lately needs no walk: its last path is at hand.
      if (list.recent_.find(key, &path)) continue;
      const int top = list.height_.load(std::memory_order_acquire) - 1;
      for (int level = top + 1; level < kMaxHeight; ++level) path[level] = list.head_;
      w = Walk{Probe(key), list.head_, list.head_->links()[top].load(std::memory_order_acquire), top, &path};
      fetch(w.n, top);
      return true;
    }
  };
  size_t count = 0;
  while (count < kGroup && start(walks[count])) ++count;
  for (size_t live = count; live != 0;) {
    for (size_t i = 0; i < count; ++i) {
      Walk& w = walks[i];
      if (w.level < 0) continue;
      if (w.n != nullptr && compare(w.n, w.key, seqno) < 0) {
        w.x = w.n;
      } else {
        (*w.path)[w.level] = w.x;
        if (--w.level < 0) {
          if (!start(w)) --live;
          continue;
        }
      }
      w.n = w.x->links()[w.level].load(std::memory_order_acquire);
      fetch(w.n, w.level);
    }
  }
}

bool SkipList::levels_in_order() const {
  for (int level = kMaxHeight - 1; level > 0; --level) {
    const Node* below = head_->next(level - 1);
    for (const Node* n = head_->next(level); n != nullptr; n = n->next(level)) {
      const Node* after = n->next(level);
      if (after != nullptr && compare(n, Probe(after->user_key().view()), after->seqno()) >= 0) return false;
      while (below != nullptr && below != n) below = below->next(level - 1);
      if (below == nullptr) return false;
    }
  }
  return true;
}

const SkipList::Node* SkipList::seek(std::string_view user_key, SeqNo seqno) const {
  const Probe key(user_key);
  return first_not_before([&](const Node& n) { return compare(&n, key, seqno) < 0; });
}

}  // namespace tervik
