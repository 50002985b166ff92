// The memtable's ordered map: an arena-backed skip list keyed by internal key
// (user key ascending, sequence number descending). Inserts link nodes with
// compare-and-swap, readers walk without any lock, and an insert of a key
// already present replaces its entry (the later insert wins). Nodes are never
// removed; all memory goes with the list, but for the arena blocks that
// slices read from the list still share. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/checksum.h"
#include "platform/coding.h"
#include "platform/prefetch.h"
#include "platform/short_bytes.h"
#include "tervik/core/internal_value.h"
#include "tervik/memtable/concurrent_arena.h"

namespace tervik {

class SkipList {
 public:
  static constexpr int kMaxHeight = 20;

  // The replaceable part of an entry; a replacement installs a new one and
  // keeps the old one (readers may hold it) until the list is destroyed.
  // A value copied into the arena is a borrowed slice of its block (the
  // arena's own reference keeps the block), so the list destroys only the
  // values it was handed.
  struct Entry {
    UserValue value;
    ValueType type;
    bool borrowed = false;  // `value` is a borrowed slice of an arena block
    Entry* replaced = nullptr;
  };

  // The first 16 bytes of a key as two big-endian numbers, zero-padded: two
  // keys whose heads differ are ordered by their heads (a shorter key pads
  // with zeros, and a key sorts after its proper prefix), so most
  // comparisons of a search end on the node's own bytes instead of reading
  // the key's buffer elsewhere in memory, a cache miss of its own.
  struct KeyHead {
    uint64_t hi = 0;
    uint64_t lo = 0;
    static KeyHead of(std::string_view key) {
      uint8_t b[16] = {};
      if (!key.empty()) std::memcpy(b, key.data(), key.size() < 16 ? key.size() : 16);
      return KeyHead{zv::coding::get_u64_be(b), zv::coding::get_u64_be(b + 8)};
    }
  };

  // A key searched for, with its head worked out once per search.
  struct Probe {
    Probe() = default;
    explicit Probe(std::string_view k) : key(k), head(KeyHead::of(k)) {}
    std::string_view key;
    KeyHead head;
  };

  // Laid out so that a search visit touches one cache line: a node starts
  // on a line of its own and holds, in order, the key's head, the sequence
  // number, its height and key length, the links and the key's bytes past
  // the head. What only a reader of the entry needs (the key's handle and
  // the entry pointer, then the first entry) sits just before the node, on
  // the lines the search skips. The bytes past the head are a copy: the
  // handle's own buffer lies elsewhere on the heap, one more miss per
  // comparison, and keys sharing a long prefix (the many versions of one
  // key above all) compare past their heads at nearly every step.
  class Node {
   public:
    const UserKey& user_key() const { return cold()->user_key; }
    SeqNo seqno() const { return seqno_; }
    // A copy of the entry as it stands (keys and values shared, not copied).
    InternalValue load() const {
      const Entry* e = cold()->entry.load(std::memory_order_acquire);
      return InternalValue(InternalKey(cold()->user_key, seqno_, e->type), e->value);
    }
    Node* next(int level) const { return links()[level].load(std::memory_order_acquire); }
    // Asks for the lines a reader of the entry touches: the node's own and
    // those of its cold part, which ends just before it.
    void prefetch_entry() const {
      zv::prefetch_line(this);
      zv::prefetch_line(cold());
      zv::prefetch_line(reinterpret_cast<const char*>(this) - 1);
    }

   private:
    friend class SkipList;
    // The part before the node. The key is inline or borrows its arena
    // block: it is never destroyed.
    struct Cold {
      UserKey user_key;
      std::atomic<Entry*> entry;
      Entry first;
    };
    static constexpr size_t kLine = 64;

    Node(std::string_view key, SeqNo s, int height)
        : head_(KeyHead::of(key)), seqno_(s), height_(height), key_size_(static_cast<uint32_t>(key.size())) {}
    std::atomic<Node*>* links() const {
      return reinterpret_cast<std::atomic<Node*>*>(const_cast<Node*>(this) + 1);
    }
    Cold* cold() const { return reinterpret_cast<Cold*>(const_cast<Node*>(this)) - 1; }
    // The key's bytes past the head, after the links (none for a key of
    // at most 16 bytes).
    std::string_view key_rest() const {
      return {reinterpret_cast<const char*>(links() + height_), key_size_ > 16 ? key_size_ - 16 : 0};
    }

    KeyHead head_;
    SeqNo seqno_;
    int32_t height_;
    uint32_t key_size_;
    // followed by height_ links and the key's bytes past the head
  };
  static_assert(sizeof(Node) == 32);
  static_assert(Node::kLine == ConcurrentArena::kLine);
  // Links of the levels below this share the node's line.
  static constexpr int kLinksOnFirstLine = (Node::kLine - sizeof(Node)) / sizeof(std::atomic<Node*>);

  // Where the last insert through it went in one list: an insert whose key
  // sorts after that one starts its search there instead of at the head, so
  // a run of inserts in ascending key order costs a few comparisons each
  // rather than a descent from the top. Any other key searches from the
  // head. It may also hold, from warm(), the nodes before each of the next
  // inserts' keys at every level: those inserts start from them instead.
  // Used by one thread at a time; a finger of another list is ignored.
  class Finger {
   private:
    friend class SkipList;
    using Path = std::array<Node*, kMaxHeight>;
    const SkipList* list_ = nullptr;
    const Node* last_ = nullptr;  // the node the last insert linked or replaced
    Node* preds_[kMaxHeight];     // every level: last_ or a node before it
    // Per coming insert, nodes before its key: warm() writes every level of
    // each before an insert reads it, so the room is reused as it stands,
    // never cleared.
    std::unique_ptr<Path[]> paths_;
    size_t path_count_ = 0;       // paths warmed for the coming inserts
    size_t path_room_ = 0;        // paths paths_ has room for
    size_t next_path_ = 0;        // the next insert's place in paths_
  };

  SkipList();
  ~SkipList();
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // An entry to insert, its bytes the caller's: the list copies a key or a
  // value longer than a slice holds inline into its arena, beside the node,
  // instead of keeping a heap buffer of its own per entry. A value already
  // in a slice (`owned_value`, viewed by `value`) is taken as it is.
  struct EntryView {
    std::string_view key;
    std::string_view value;
    SeqNo seqno = 0;
    ValueType type = ValueType::kValue;
    UserValue* owned_value = nullptr;
  };

  // Inserts the entry, or replaces the entry of an equal internal key.
  // Returns true when a new node was linked.
  bool insert(InternalValue v) { return insert(std::move(v), nullptr); }
  // The same, starting from and then moving `finger` (may be null).
  bool insert(InternalValue v, Finger* finger) {
    return insert(EntryView{v.key.user_key.view(), v.value.view(), v.key.seqno, v.key.value_type, &v.value},
                  finger);
  }
  bool insert(const EntryView& v, Finger* finger);

  // Walks the search paths of the keys (at `seqno`) a group at a time, one
  // step of each in turn, so that their cache misses overlap instead of
  // following one another, and leaves in `finger` the nodes before each key
  // at every level: the next keys.size() inserts through the finger, which
  // must be of these keys in this order, start from them and find what they
  // compare in the cache. Reads like seek(); the list is unchanged.
  void warm(std::span<const std::string_view> keys, SeqNo seqno, Finger* finger) const;
  // Keys bound for one list and the finger their inserts go through.
  struct WarmRun {
    const SkipList* list;
    std::span<const std::string_view> keys;
    Finger* finger;
  };
  // warm() of several lists at once, their walks sharing the groups: a
  // write of a few keys to each of many lists overlaps its misses as one of
  // as many keys to a single list does. Each run's finger is its own.
  static void warm(std::span<const WarmRun> runs, SeqNo seqno);

  // The first node whose internal key is at or after (user_key, seqno).
  const Node* seek(std::string_view user_key, SeqNo seqno) const;
  // The first node for which before(node) is false; `before` must hold for a
  // prefix of the list only.
  template <class Before>
  const Node* first_not_before(Before&& before) const;
  // The last node for which before(node) holds (same rule), or null.
  template <class Before>
  const Node* last_before(Before&& before) const;
  const Node* first() const { return head_->next(0); }

  // Whether each level above the bottom is an ordered part of the one below
  // it: internal keys strictly ascending, every node also linked on every
  // lower level. A search trusts both; tests check them, with no writer
  // running.
  bool levels_in_order() const;

  size_t len() const { return len_.load(std::memory_order_acquire); }
  size_t memory_usage() const { return arena_.memory_usage(); }

 private:
  // Negative when the node sorts before (key, seqno). Searches run this at
  // every node they visit: the heads decide most orders without reading the
  // node's key bytes. Forced inline into each search loop: a call per visit
  // cost more than the comparison.
  [[gnu::always_inline]] static int compare(const Node* n, const Probe& p, SeqNo seqno) {
    if (n->head_.hi != p.head.hi) return n->head_.hi < p.head.hi ? -1 : 1;
    if (n->head_.lo != p.head.lo) return n->head_.lo < p.head.lo ? -1 : 1;
    // Equal heads with a key of at most 16 bytes: the zero padding matched
    // the other key's bytes, so the shorter key is a prefix of the other.
    // Past the heads, by words inline: keys of one kind share long prefixes
    // (the text index's statistics keys agree on their first 15 bytes), so
    // most comparisons among them get here, and a library call cost more
    // than the few words they read.
    const size_t n_size = n->key_size_;
    const int c = n_size > 16 && p.key.size() > 16
                      ? zv::compare_short(n->key_rest(), {p.key.data() + 16, p.key.size() - 16})
                      : (n_size < p.key.size() ? -1 : (n_size > p.key.size() ? 1 : 0));
    if (c != 0) return c < 0 ? -1 : 1;
    return n->seqno_ > seqno ? -1 : (n->seqno_ < seqno ? 1 : 0);
  }
  int random_height();
  // Counts `e` when its value must be released with the list.
  void note_entry(const Entry& e) {
    if (!e.borrowed && !e.value.is_inline()) owning_entries_.fetch_add(1, std::memory_order_relaxed);
  }
  Node* new_node(const EntryView& v, int height);
  // The entry's value: taken, copied inline, or copied into the arena at
  // `at` and borrowing `buffer` (value_bytes(v) is then not 0).
  static UserValue value_of(const EntryView& v, uint8_t* at, const Slice* buffer);
  // Arena bytes the value of `v` takes.
  static size_t value_bytes(const EntryView& v) {
    return v.owned_value == nullptr && v.value.size() > Slice::kInlineCapacity ? v.value.size() : 0;
  }
  // A node of the key with `height` null links, its bytes past the head
  // copied and its cold part left for the caller to build; `extra` more
  // bytes go at *extra_at, in the arena block *buffer.
  Node* place_node(std::string_view key, SeqNo seqno, int height, size_t extra, uint8_t** extra_at,
                   const Slice** buffer);
  // Fills preds/succs at every level for the key.
  void find_splice(const Probe& key, SeqNo seqno, Node** preds, Node** succs) const;
  // Fills preds/succs from `top` down, starting at x (before the key) on
  // `top`; `stop` (on `top`, or null) is known not before the key.
  void descend(Node* x, Node* stop, int top, const Probe& key, SeqNo seqno, Node** preds,
               Node** succs) const;
  // The same from a finger whose last node sorts before the key, so that
  // each of its nodes is before the key too: the search climbs to the lowest
  // level where the finger's next node is not before the key and descends
  // from there. Returns the highest level filled exactly; above it preds
  // holds nodes before the key and succs nothing.
  int find_splice_from(const Finger& f, const Probe& key, SeqNo seqno, Node** preds,
                       Node** succs) const;
  // Fills preds/succs at `level` by walking it from preds[level].
  void walk_level(int level, const Probe& key, SeqNo seqno, Node** preds, Node** succs) const;
  // Moves the finger to `last`, linked at the levels below `linked`, with
  // the predecessors it was inserted after.
  void remember(Finger* f, const Node* last, Node* const* preds, int linked) const;

  // The search paths of keys that took a new version through a finger, a
  // slot per hash of the key, the latest of a slot winning. A key written
  // over and over at rising sequence numbers (a count kept under one key)
  // finds its last path here instead of walking down from the head: the
  // nodes before its newest version are before the next one too. warm()
  // hands such a path to the insert as it would a walked one, and the
  // insert checks it the same way (a path of another key whose hash matched
  // is passed over, or leads to the key from before it). Keys written once
  // are not kept. A slot is written under its own sequence count, odd while
  // a write is under way: a read that saw the count move finds nothing, and
  // its insert walks from the head instead; a record into a slot another
  // one is writing is dropped. No lock is taken but the one that makes the
  // slots, once.
  class RecentPaths {
   public:
    using Path = std::array<Node*, kMaxHeight>;
    void record(std::string_view key, Node* const* preds);
    // The path last recorded under the hash of `key`, if any.
    bool find(std::string_view key, Path* path) const;

   private:
    static constexpr size_t kSlots = 1024;
    struct Slot {
      std::atomic<uint64_t> sequence{0};  // odd while written
      std::atomic<uint64_t> hash{0};      // 0: empty
      std::array<std::atomic<Node*>, kMaxHeight> path{};
    };
    static uint64_t hash_of(std::string_view key) { return zv::xxh3_64(key.data(), key.size()) | 1; }
    std::mutex make_mu_;             // held while the slots are made
    std::atomic<bool> any_{false};   // set once the slots are made
    std::unique_ptr<Slot[]> slots_;  // made by the first record
  };
  // True when `a` is a later version of the key of `b` (null: no).
  static bool same_key(const Node* a, const Node* b) {
    return b != nullptr && a->head_.hi == b->head_.hi && a->head_.lo == b->head_.lo &&
           a->key_size_ == b->key_size_ && a->key_rest() == b->key_rest();
  }

  ConcurrentArena arena_;
  RecentPaths recent_;
  Node* head_;
  std::atomic<int> height_{1};
  std::atomic<size_t> len_{0};
  // Entries whose value holds a buffer reference of its own (handed over,
  // not copied into the arena): while there are none, destruction has
  // nothing to release and skips the walk over every node.
  std::atomic<size_t> owning_entries_{0};
};

template <class Before>
const SkipList::Node* SkipList::first_not_before(Before&& before) const {
  const Node* x = head_;
  const Node* stop = nullptr;  // known not before: no need to compare again
  for (int level = height_.load(std::memory_order_acquire) - 1; level >= 0; --level) {
    const Node* n = x->next(level);
    while (n != stop && n) {
      // Each visit misses the cache, often twice: the key and, past the
      // node's head, the link this level follows next. Fetch both at once.
      zv::prefetch_line(n->links() + level);
      if (!before(*n)) break;
      x = n;
      n = x->next(level);
      // The level below goes on from x at the latest once n is not before:
      // fetch that node while n is compared.
      if (level > 0) zv::prefetch_line(x->next(level - 1));
    }
    stop = n;
  }
  // The node the bottom level stopped at, not a fresh read of x's link: an
  // insert may have linked a node behind x since, one that is still before
  // (for a seek, a version newer than the snapshot).
  return stop;
}

template <class Before>
const SkipList::Node* SkipList::last_before(Before&& before) const {
  const Node* x = head_;
  const Node* stop = nullptr;
  for (int level = height_.load(std::memory_order_acquire) - 1; level >= 0; --level) {
    const Node* n = x->next(level);
    while (n != stop && n && before(*n)) {
      x = n;
      n = x->next(level);
    }
    stop = n;
  }
  return x == head_ ? nullptr : x;
}

}  // namespace tervik
