#include "tervik/cache/block_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/backward_shift.h"
#include "platform/hash_mix.h"
#include "platform/panic.h"
#include "platform/prefetch.h"
#include "platform/sysinfo.h"

namespace tervik {

namespace {

using zv::mix64;

uint64_t hash_key(const BlockCacheKey& k) {
  uint64_t h = mix64(k.tree_id ^ (static_cast<uint64_t>(k.kind) << 56));
  h = mix64(h ^ k.file_id);
  return mix64(h ^ k.offset);
}

struct KeyHash {
  size_t operator()(const BlockCacheKey& k) const { return static_cast<size_t>(hash_key(k)); }
};

// How much of a block's end a point read reads first.
constexpr size_t kReadFromEndBytes = 128;

uint64_t processors_once() {
  static const uint64_t n = zv::logical_processor_count();
  return n;
}

}  // namespace

size_t block_cache_shard_count(uint64_t processors, uint64_t estimated_items) {
  if (processors == 0) processors = 1;
  uint64_t shards = std::bit_ceil(processors * 4);
  while (shards > 1 && estimated_items / shards < kBlockCacheMinItemsPerShard) shards /= 2;
  if (shards > kBlockCacheMaxShards) shards = kBlockCacheMaxShards;
  return static_cast<size_t>(shards);
}

struct BlockCache::Item {
  std::variant<Block, Slice> value;
};

// The items an insert or removal takes out of the cache, kept until its
// shard's lock is dropped and freed then. An insert usually evicts one or
// two blocks: those stay inline, so that a cache miss allocates nothing
// here; a longer eviction run spills the rest into a vector.
class BlockCache::Released {
 public:
  void push_back(Item item) {
    // Freeing the item writes its buffer's count, cold by now: asked for
    // while the shard's lock is still held.
    std::visit([](const auto& v) { prefetch_count_of(v); }, item.value);
    if (inline_count_ < kInline) {
      inline_[inline_count_++] = std::move(item);
    } else {
      spilled_.push_back(std::move(item));
    }
  }

 private:
  static void prefetch_count_of(const Block& b) { b.data.prefetch_count(); }
  static void prefetch_count_of(const Slice& s) { s.prefetch_count(); }

  static constexpr size_t kInline = 2;
  Item inline_[kInline];
  size_t inline_count_ = 0;
  std::vector<Item> spilled_;
};

// One independently locked part of the cache. It evicts through two queues
// and a memory of hashes ("ghosts"): a new entry joins the small queue,
// which holds about a tenth of the shard. When the small queue gives up its
// oldest entry, one read while it waited moves on to the main queue; any
// other is dropped and its hash remembered. An entry missed again while its
// ghost is remembered joins the main queue at once. The main queue evicts
// by the clock rule, each read (up to three) buying its entry one more
// pass. So blocks read once (a walk, a one-off query) pass through the small
// queue without pushing out the main queue's, and a loop over more blocks
// than the shard holds keeps a steady part of them rather than evicting
// each before its turn comes round again, as a single clock does.
struct alignas(64) BlockCache::Shard {
  // An entry lives in a node of its own, which holds its key and item and
  // stays put for the entry's life. The queues are threaded through the
  // nodes themselves: moving or dropping an entry touches no memory but its
  // own node and its neighbours'.
  struct Entry {
    Entry(Item i, uint64_t w, uint64_t h) : item(std::move(i)), weight(w), hash(h) {}
    Item item;
    uint64_t weight;
    uint64_t hash;
    // Reads since the entry last moved, at most kMaxReads: counted by
    // lookups under the shared lock, spent by the main queue's clock.
    mutable std::atomic<uint8_t> reads{0};
    bool in_main = false;
    std::pair<const BlockCacheKey, Entry>* prev = nullptr;  // towards the front (older)
    std::pair<const BlockCacheKey, Entry>* next = nullptr;  // towards the back (newer)
  };
  using Node = std::pair<const BlockCacheKey, Entry>;
  static constexpr uint8_t kMaxReads = 3;
  // The small queue may hold 1 / kSmallShareDivisor of the shard before it
  // gives up entries ahead of the main queue.
  static constexpr uint64_t kSmallShareDivisor = 10;


  // The nodes by key: an open-addressed table of (hash, node) pairs, probed
  // linearly and kept at most half full. A lookup reads the table's line and
  // then only the node whose whole hash matches: a miss, most often, touches
  // no node at all, where a chained map walked through nodes of other keys.
  class NodeIndex {
   public:
    NodeIndex() : slots_(kMinSlots) {}
    ~NodeIndex() {
      for (const Slot& s : slots_) delete s.node;
    }
    NodeIndex(const NodeIndex&) = delete;
    NodeIndex& operator=(const NodeIndex&) = delete;

    size_t size() const { return count_; }
    size_t slot_count() const { return slots_.size(); }

    Node* find(const BlockCacheKey& key, uint64_t hash) const {
      const size_t mask = slots_.size() - 1;
      for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.node == nullptr) return nullptr;
        if (s.hash == hash && s.node->first == key) return s.node;
      }
    }

    // Asks for the line of the first slot that find(.., hash) reads.
    void prefetch(uint64_t hash) const {
      zv::prefetch_line(&slots_[hash & (slots_.size() - 1)]);
    }

    // A new node for a key that is not held.
    Node* insert(const BlockCacheKey& key, uint64_t hash, Item item, uint64_t w) {
      if ((count_ + 1) * 2 > slots_.size()) grow();
      Node* n = new Node(std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(std::move(item), w, hash));
      place(Slot{hash, n});
      ++count_;
      return n;
    }

    // Removes and frees a held node.
    void erase(Node* n) {
      const uint64_t hash = n->second.hash;
      const size_t mask = slots_.size() - 1;
      size_t i = hash & mask;
      while (slots_[i].node != n) i = (i + 1) & mask;
      delete n;
      i = zv::backward_shift(
          i, mask, [&](size_t j) { return slots_[j].node == nullptr; },
          [&](size_t j) { return static_cast<size_t>(slots_[j].hash) & mask; },
          [&](size_t from, size_t to) { slots_[to] = slots_[from]; });
      slots_[i] = Slot{};
      --count_;
    }

   private:
    static constexpr size_t kMinSlots = 16;
    struct Slot {
      uint64_t hash = 0;
      Node* node = nullptr;
    };

    void place(Slot s) {
      const size_t mask = slots_.size() - 1;
      size_t i = s.hash & mask;
      while (slots_[i].node != nullptr) i = (i + 1) & mask;
      slots_[i] = s;
    }

    void grow() {
      std::vector<Slot> old(slots_.size() * 2);
      old.swap(slots_);
      for (const Slot& s : old) {
        if (s.node != nullptr) place(s);
      }
    }

    std::vector<Slot> slots_;  // a power of two of them
    size_t count_ = 0;
  };

  // One queue, oldest entry at the front, with the weight it holds.
  struct Queue {
    Node* front = nullptr;
    Node* back = nullptr;
    uint64_t weight = 0;
  };

  uint64_t capacity = 0;
  // An ordinary shard of a cache with a large-entry shard holds more than
  // `capacity` while the large-entry shard holds less than its share: its
  // own part of what that shard leaves unused of the pool (see limit()).
  const std::atomic<uint64_t>* large_weight = nullptr;
  uint64_t pool = 0;
  size_t pool_shards = 1;
  mutable std::shared_mutex mu;  // protects the queues, index, ghosts and weight
  Queue small;
  Queue main;
  NodeIndex index;
  uint64_t weight = 0;  // of both queues
  // Ghosts in a direct-mapped table as large as the index's slots: a ghost
  // landing on a taken slot forgets the one before. 0 marks a free slot.
  std::vector<uint64_t> ghosts;
  // Entries held, readable without the lock: lets lookups skip an empty shard.
  std::atomic<size_t> entries{0};

  std::optional<Item> get(const BlockCacheKey& key, uint64_t hash) const {
    std::shared_lock lock(mu);
    return get_locked(key, hash);
  }

  // get() for a caller holding the lock shared.
  std::optional<Item> get_locked(const BlockCacheKey& key, uint64_t hash) const {
    const Node* n = index.find(key, hash);
    if (n == nullptr) return std::nullopt;
    touch_locked(*n);
    return n->second.item;
  }

  // Counts a read of a found entry and asks for the lines a point read of
  // its block starts from: its end (trailer and restart index) and the
  // line of the block's reference count at its other end, which a copy of
  // the item writes. The misses then overlap instead of following one
  // another, and a batch that touches every entry before copying any has
  // them all under way at once. An entry read kMaxReads times is not
  // written again: readers of a hot entry share its line unchanged.
  static void touch_locked(const Node& n) {
    const Entry& entry = n.second;
    const uint8_t reads = entry.reads.load(std::memory_order_relaxed);
    if (reads < kMaxReads) entry.reads.store(reads + 1, std::memory_order_relaxed);
    if (const Block* b = std::get_if<Block>(&entry.item.value)) {
      b->data.prefetch_count();
      const size_t tail = std::min<size_t>(b->data.size(), kReadFromEndBytes);
      zv::prefetch_lines(b->data.data() + b->data.size() - tail, tail);
    }
  }

  Queue& queue_of(const Node* n) { return n->second.in_main ? main : small; }

  void push_back(Node* n) {
    Queue& q = queue_of(n);
    n->second.prev = q.back;
    n->second.next = nullptr;
    if (q.back != nullptr) {
      q.back->second.next = n;
    } else {
      q.front = n;
    }
    q.back = n;
    q.weight += n->second.weight;
  }

  void unlink(Node* n) {
    Queue& q = queue_of(n);
    Entry& e = n->second;
    if (e.prev != nullptr) {
      e.prev->second.next = e.next;
    } else {
      q.front = e.next;
    }
    if (e.next != nullptr) {
      e.next->second.prev = e.prev;
    } else {
      q.back = e.prev;
    }
    e.prev = e.next = nullptr;
    q.weight -= e.weight;
  }

  // Drops the entry of node `n`; its item goes to *released.
  void drop(Node* n, Released* released) {
    Entry& entry = n->second;
    released->push_back(std::move(entry.item));
    weight -= entry.weight;
    unlink(n);
    index.erase(n);
  }

  // Remembers the hash of an entry dropped unread. The table follows the
  // index's size, its ghosts forgotten when the index grows.
  void remember(uint64_t hash) {
    if (ghosts.size() != index.slot_count()) ghosts.assign(index.slot_count(), 0);
    ghosts[hash & (ghosts.size() - 1)] = hash;
  }

  // Whether `hash` is a ghost, forgetting it if so.
  bool recall(uint64_t hash) {
    if (hash == 0 || ghosts.empty()) return false;
    uint64_t& g = ghosts[hash & (ghosts.size() - 1)];
    if (g != hash) return false;
    g = 0;
    return true;
  }

  // The weight this shard may hold now, read under its lock: `capacity`, or
  // for an ordinary shard beside a large-entry shard, its equal part of the
  // pool less what the large-entry shard holds, never below `capacity`.
  // Rounded down, so that the shards and the large-entry shard together stay
  // within the pool whenever this part is above `capacity`.
  uint64_t limit() const {
    if (large_weight == nullptr) return capacity;
    const uint64_t lent = std::min(large_weight->load(std::memory_order_acquire), pool);
    return std::max(capacity, (pool - lent) / pool_shards);
  }

  // The small queue's oldest entry: on to the main queue if it was read,
  // else dropped and remembered.
  void evict_small(Released* released) {
    Node* oldest = small.front;
    Entry& e = oldest->second;
    if (e.reads.load(std::memory_order_relaxed) > 0) {
      unlink(oldest);
      e.in_main = true;
      e.reads.store(0, std::memory_order_relaxed);
      push_back(oldest);
      return;
    }
    const uint64_t hash = e.hash;
    drop(oldest, released);
    remember(hash);
  }

  // The main queue's oldest entry: back to the end for one read spent, or
  // dropped when none is left.
  void evict_main(Released* released) {
    Node* oldest = main.front;
    Entry& e = oldest->second;
    const uint8_t reads = e.reads.load(std::memory_order_relaxed);
    if (reads > 0) {
      e.reads.store(reads - 1, std::memory_order_relaxed);
      unlink(oldest);
      push_back(oldest);
      return;
    }
    drop(oldest, released);
  }

  // Evicts until `w` more fits within `cap` (or the shard is empty). Runs
  // under the unique lock, so no read is counted meanwhile: every pass over
  // the main queue spends a read or drops an entry, and the loop ends.
  void make_room(uint64_t w, uint64_t cap, Released* released) {
    const uint64_t small_share = cap / kSmallShareDivisor;
    while (weight + w > cap && (small.front != nullptr || main.front != nullptr)) {
      if (small.front != nullptr && (small.weight > small_share || main.front == nullptr)) {
        evict_small(released);
      } else {
        evict_main(released);
      }
    }
  }

  // Adds an entry for a key the shard does not hold, to the main queue if
  // its ghost is remembered, else to the small one.
  void admit(const BlockCacheKey& key, uint64_t hash, Item item, uint64_t w) {
    Node* n = index.insert(key, hash, std::move(item), w);
    n->second.in_main = recall(hash);
    push_back(n);
    weight += w;
  }

  // Evicted and replaced items are moved to *released so that they are freed
  // after the lock is dropped.
  void put(const BlockCacheKey& key, uint64_t hash, Item item, uint64_t w,
           Released* released) {
    std::unique_lock lock(mu);
    if (Node* n = index.find(key, hash); n != nullptr) drop(n, released);
    const uint64_t cap = limit();
    if (w > cap) {
      entries.store(index.size(), std::memory_order_relaxed);
      return;
    }
    make_room(w, cap, released);
    admit(key, hash, std::move(item), w);
    entries.store(index.size(), std::memory_order_relaxed);
  }

  // put() of an entry that fits beside what the shard holds: nothing is
  // evicted, and a key already held keeps its entry. False when it does not
  // fit.
  bool put_if_room(const BlockCacheKey& key, uint64_t hash, Item item, uint64_t w) {
    std::unique_lock lock(mu);
    if (index.find(key, hash) != nullptr) return true;
    if (weight + w > limit()) return false;
    admit(key, hash, std::move(item), w);
    entries.store(index.size(), std::memory_order_relaxed);
    return true;
  }

  // Evicts down to what limit() allows now, after the large-entry shard
  // took back part of the pool.
  void shrink(Released* released) {
    std::unique_lock lock(mu);
    make_room(0, limit(), released);
    entries.store(index.size(), std::memory_order_relaxed);
  }

  void erase(const BlockCacheKey& key, uint64_t hash, Released* released) {
    std::unique_lock lock(mu);
    Node* n = index.find(key, hash);
    if (n == nullptr) return;
    drop(n, released);
    entries.store(index.size(), std::memory_order_relaxed);
  }
};

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

BlockCache::BlockCache(uint64_t capacity, size_t shards)
    : capacity_(capacity),
      shard_count_(shards == 0 ? 1 : shards),
      large_capacity_(shard_count_ > 1 ? capacity / kBlockCacheLargeShareDivisor : 0),
      shard_capacity_(ceil_div(capacity - large_capacity_, shard_count_)),
      shards_(std::make_unique<Shard[]>(shard_count_)),
      large_(std::make_unique<Shard>()) {
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& s = shards_[i];
    s.capacity = shard_capacity_;
    if (large_capacity_ > 0) {
      s.large_weight = &large_weight_;
      s.pool = capacity_;
      s.pool_shards = shard_count_;
    }
  }
  large_->capacity = large_capacity_;
}

void BlockCache::put_large(const BlockCacheKey& key, uint64_t hash, Item item, uint64_t w,
                           Released* released) {
  Shard& large = *large_;
  std::unique_lock lock(large.mu);
  if (Shard::Node* n = large.index.find(key, hash); n != nullptr) large.drop(n, released);
  if (w <= large.capacity) {
    large.make_room(w, large.capacity, released);
    const uint64_t after = large.weight + w;
    if (after > large_weight_.load(std::memory_order_relaxed)) {
      // The ordinary shards give the room back before the entry takes it:
      // the whole cache stays within its capacity throughout. They are
      // locked one at a time, always after this shard and never the other
      // way round.
      large_weight_.store(after, std::memory_order_release);
      for (size_t i = 0; i < shard_count_; ++i) shards_[i].shrink(released);
    }
    large.admit(key, hash, std::move(item), w);
  }
  large_weight_.store(large.weight, std::memory_order_release);
  large.entries.store(large.index.size(), std::memory_order_relaxed);
}

void BlockCache::erase_large(const BlockCacheKey& key, uint64_t hash, Released* released) {
  Shard& large = *large_;
  std::unique_lock lock(large.mu);
  Shard::Node* n = large.index.find(key, hash);
  if (n == nullptr) return;
  large.drop(n, released);
  large_weight_.store(large.weight, std::memory_order_release);
  large.entries.store(large.index.size(), std::memory_order_relaxed);
}

BlockCache::~BlockCache() = default;

std::shared_ptr<BlockCache> BlockCache::with_capacity_bytes(uint64_t bytes) {
  return with_shards(bytes, block_cache_shard_count(processors_once()));
}

std::shared_ptr<BlockCache> BlockCache::with_shards(uint64_t bytes, size_t shards) {
  return std::shared_ptr<BlockCache>(new BlockCache(bytes, shards));
}

BlockCache::Shard& BlockCache::shard_for(const BlockCacheKey& key, uint64_t hash) const {
  (void)key;
  // The high bits pick the shard; the map inside uses the whole hash.
  return shards_[static_cast<size_t>((hash >> 32) % shard_count_)];
}

std::optional<BlockCache::Item> BlockCache::lookup(const BlockCacheKey& key) const {
  const uint64_t hash = hash_key(key);
  auto item = shard_for(key, hash).get(key, hash);
  if (item || large_->entries.load(std::memory_order_relaxed) == 0) return item;
  return large_->get(key, hash);
}

void BlockCache::insert(const BlockCacheKey& key, Item item, uint64_t w) {
  Released released;
  const uint64_t hash = hash_key(key);
  Shard& ordinary = shard_for(key, hash);
  // An entry lives in one shard: a replacement of another weight class
  // removes the old one first.
  if (w > shard_capacity_ && large_capacity_ > 0) {
    ordinary.erase(key, hash, &released);
    put_large(key, hash, std::move(item), w, &released);
  } else {
    if (large_->entries.load(std::memory_order_relaxed) != 0) erase_large(key, hash, &released);
    ordinary.put(key, hash, std::move(item), w, &released);
  }
}

std::optional<Block> BlockCache::get_block(uint64_t tree_id, uint64_t table_id,
                                           uint64_t offset) const {
  auto item = lookup({CacheKind::kTableBlock, tree_id, table_id, offset});
  if (!item) return std::nullopt;
  auto* block = std::get_if<Block>(&item->value);
  if (block == nullptr) zv::panic(kFatalInvalidCacheItem);
  return std::move(*block);
}

void BlockCache::get_blocks(uint64_t tree_id, uint64_t table_id,
                            std::span<const uint64_t> offsets,
                            std::span<std::optional<Block>> out) const {
  // A batch of a point-read's size; a larger one goes in slices.
  constexpr size_t kSlice = 32;
  if (offsets.size() > kSlice) {
    for (size_t at = 0; at < offsets.size(); at += kSlice) {
      const size_t n = std::min(kSlice, offsets.size() - at);
      get_blocks(tree_id, table_id, offsets.subspan(at, n), out.subspan(at, n));
    }
    return;
  }
  const size_t n = offsets.size();
  uint64_t hashes[kSlice];
  Shard* shards[kSlice];
  for (size_t i = 0; i < n; ++i) {
    hashes[i] = hash_key({CacheKind::kTableBlock, tree_id, table_id, offsets[i]});
    shards[i] = &shard_for({}, hashes[i]);
    zv::prefetch_line(shards[i]);
  }
  // Each shard once, in address order: a writer only ever holds one shard,
  // so readers holding several in one order never wait on each other.
  Shard* order[kSlice];
  std::copy(shards, shards + n, order);
  std::sort(order, order + n);
  Shard** const last = std::unique(order, order + n);
  for (Shard** s = order; s != last; ++s) (*s)->mu.lock_shared();
  for (size_t i = 0; i < n; ++i) shards[i]->index.prefetch(hashes[i]);
  // Three steps, each taken for every block before the next: the nodes are
  // found (and their lines asked for), then touched, then their items
  // copied. A copy writes its block's reference count with an atomic step
  // that waits for the line; asked for a step ahead, the lines come together.
  const Shard::Node* nodes[kSlice];
  for (size_t i = 0; i < n; ++i) {
    const BlockCacheKey key{CacheKind::kTableBlock, tree_id, table_id, offsets[i]};
    nodes[i] = shards[i]->index.find(key, hashes[i]);
    if (nodes[i] != nullptr) zv::prefetch_line(&nodes[i]->second);
  }
  for (size_t i = 0; i < n; ++i) {
    if (nodes[i] != nullptr) Shard::touch_locked(*nodes[i]);
  }
  bool missed = false;
  for (size_t i = 0; i < n; ++i) {
    if (nodes[i] == nullptr) {
      out[i].reset();
      missed = true;
      continue;
    }
    auto* block = std::get_if<Block>(&nodes[i]->second.item.value);
    if (block == nullptr) zv::panic(kFatalInvalidCacheItem);
    out[i] = *block;
  }
  for (Shard** s = order; s != last; ++s) (*s)->mu.unlock_shared();
  if (!missed || large_->entries.load(std::memory_order_relaxed) == 0) return;
  // What the ordinary shards lack may be a heavy entry.
  for (size_t i = 0; i < n; ++i) {
    if (!out[i]) out[i] = get_block(tree_id, table_id, offsets[i]);
  }
}

void BlockCache::insert_block(uint64_t tree_id, uint64_t table_id, uint64_t offset,
                              Block block) {
  uint64_t w = weigh(block.data.size());
  insert({CacheKind::kTableBlock, tree_id, table_id, offset}, Item{std::move(block)}, w);
}

bool BlockCache::insert_block_if_room(uint64_t tree_id, uint64_t table_id, uint64_t offset,
                                      Block block) {
  const uint64_t w = weigh(block.data.size());
  if (w > shard_capacity_) return false;
  const BlockCacheKey key{CacheKind::kTableBlock, tree_id, table_id, offset};
  const uint64_t hash = hash_key(key);
  return shard_for(key, hash).put_if_room(key, hash, Item{std::move(block)}, w);
}

std::optional<Slice> BlockCache::get_blob(uint64_t tree_id, uint64_t blob_file_id,
                                          uint64_t offset) const {
  auto item = lookup({CacheKind::kBlob, tree_id, blob_file_id, offset});
  if (!item) return std::nullopt;
  auto* value = std::get_if<Slice>(&item->value);
  if (value == nullptr) zv::panic(kFatalInvalidCacheItem);
  return std::move(*value);
}

void BlockCache::insert_blob(uint64_t tree_id, uint64_t blob_file_id, uint64_t offset,
                             Slice value) {
  uint64_t w = weigh(value.size());
  insert({CacheKind::kBlob, tree_id, blob_file_id, offset}, Item{std::move(value)}, w);
}

void BlockCache::remove(const BlockCacheKey& key) {
  Released released;
  const uint64_t hash = hash_key(key);
  shard_for(key, hash).erase(key, hash, &released);
  erase_large(key, hash, &released);
}

uint64_t BlockCache::weight() const {
  uint64_t total = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    std::shared_lock lock(shards_[i].mu);
    total += shards_[i].weight;
  }
  std::shared_lock lock(large_->mu);
  return total + large_->weight;
}

size_t BlockCache::size() const {
  size_t total = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    std::shared_lock lock(shards_[i].mu);
    total += shards_[i].index.size();
  }
  std::shared_lock lock(large_->mu);
  return total + large_->index.size();
}

}  // namespace tervik
