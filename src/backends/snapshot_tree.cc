#include "src/backends/snapshot_tree.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/panic.h"
#include "platform/prefetch.h"

namespace zv {

namespace {

using Node = SnapshotTree::Node;

// A leaf splits once its entries outgrow this; an internal node past this
// many children. Sized so a range read touches few blocks and a write moves
// little: a write into a large tree pays mostly for the lines its descent
// misses, so a leaf twice a page, with a level fewer above the leaves, beats
// one page though each insert then shifts more slots (a write under a held
// snapshot copies the larger leaf).
constexpr size_t kLeafBytes = 8192;
constexpr size_t kFanout = 64;
constexpr size_t kEntryHeader = 8;

// Entry lengths never leave memory, so they are kept in the host's order.
uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::string_view entry_key(const Node& n, size_t i) {
  const char* p = n.buf.data() + n.slots[i].off;
  return {p + kEntryHeader, load32(p)};
}

std::string_view entry_value(const Node& n, size_t i) {
  const char* p = n.buf.data() + n.slots[i].off;
  return {p + kEntryHeader + load32(p), load32(p + 4)};
}

size_t entry_len(const Node& n, size_t i) {
  const char* p = n.buf.data() + n.slots[i].off;
  return kEntryHeader + load32(p) + load32(p + 4);
}

// The first entry a search compares: an internal node's separator 0 bounds
// nothing.
size_t first_searched(const Node& n) { return n.leaf ? 0 : 1; }

// Bytes [skip, skip + 8) of `key`, big-endian, zero past its end.
uint64_t head_of(std::string_view key, size_t skip) {
  if (skip + 8 <= key.size()) {
    uint64_t v;
    std::memcpy(&v, key.data() + skip, 8);
    return __builtin_bswap64(v);
  }
  // A short tail: its bytes, then zeros, read as the full load above.
  uint64_t v = 0;
  if (skip < key.size()) std::memcpy(&v, key.data() + skip, key.size() - skip);
  return __builtin_bswap64(v);
}

// Compared a word at a time: the keys of one node share long prefixes.
size_t common_prefix(std::string_view a, std::string_view b, size_t limit) {
  const size_t n = std::min({a.size(), b.size(), limit});
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;  // the bytes below find which one differs
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Sets `skip` to what the searched keys share (the first and the last, as
// they are sorted) and every head from it.
void reset_heads(Node& n) {
  const size_t b = first_searched(n);
  for (size_t i = 0; i < b && i < n.slots.size(); ++i) n.slots[i].head = 0;
  if (n.slots.size() <= b) {
    n.skip = 0;
    return;
  }
  const std::string_view first = entry_key(n, b);
  n.skip = common_prefix(first, entry_key(n, n.slots.size() - 1), SnapshotTree::kMaxSkip);
  std::memcpy(n.shared, first.data(), n.skip);
  for (size_t i = b; i < n.slots.size(); ++i) n.slots[i].head = head_of(entry_key(n, i), n.skip);
}

std::string_view shared_bytes(const Node& n) { return {n.shared, n.skip}; }

// Where `key` falls against the bytes every searched key of `n` shares:
// below all of them, above all, or (0) sharing them, when the heads decide.
// Every node a search passes checks them, so they are compared a word at a
// time, in place, rather than through a call to compare bytes.
int against_shared(const Node& n, std::string_view key) {
  const size_t len = std::min(key.size(), n.skip);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, key.data() + i, 8);
    std::memcpy(&b, n.shared + i, 8);
    if (a != b) return __builtin_bswap64(a) < __builtin_bswap64(b) ? -1 : 1;
  }
  if (i < len) {
    // The last 1 to 7 bytes in one word: the word ending at `len`, whose
    // bytes before i are known equal, or, for a prefix under 8 bytes, the
    // first word with the bytes past `len` masked off (`shared` has room for
    // a word at either place).
    uint64_t a, b;
    if (len >= 8) {
      std::memcpy(&a, key.data() + len - 8, 8);
      std::memcpy(&b, n.shared + len - 8, 8);
    } else if (key.size() >= 8) {
      const uint64_t mask = (uint64_t{1} << (8 * len)) - 1;
      std::memcpy(&a, key.data(), 8);
      std::memcpy(&b, n.shared, 8);
      a &= mask;
      b &= mask;
    } else {
      for (; i < len; ++i) {
        const auto x = static_cast<unsigned char>(key[i]), y = static_cast<unsigned char>(n.shared[i]);
        if (x != y) return x < y ? -1 : 1;
      }
      a = b = 0;
    }
    if (a != b) return __builtin_bswap64(a) < __builtin_bswap64(b) ? -1 : 1;
  }
  return key.size() < n.skip ? -1 : 0;
}

// The first entry whose key is at or after `key`.
size_t leaf_lower_bound(const Node& n, std::string_view key) {
  const size_t count = n.slots.size();
  if (count == 0) return 0;
  if (const int c = against_shared(n, key); c != 0) return c < 0 ? 0 : count;
  const uint64_t h = head_of(key, n.skip);
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint64_t m = n.slots[mid].head;
    if (m < h || (m == h && entry_key(n, mid) < key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The child whose range holds `key`: the last separator at or before it.
size_t child_index(const Node& n, std::string_view key) {
  const size_t count = n.slots.size();
  if (count <= 1) return 0;
  if (const int c = against_shared(n, key); c != 0) return c < 0 ? 0 : count - 1;
  const uint64_t h = head_of(key, n.skip);
  size_t lo = 1, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint64_t m = n.slots[mid].head;
    if (h < m || (h == m && key < entry_key(n, mid))) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo - 1;
}

// Whether leaf entry i holds `key`. Unequal heads settle it without
// reaching into the buffer, whose line a new key's insert would otherwise
// fetch only to find its neighbour differs.
bool leaf_entry_is(const Node& n, size_t i, std::string_view key) {
  return i < n.slots.size() && n.slots[i].head == head_of(key, n.skip) && entry_key(n, i) == key;
}

bool is_empty(const Node& n) { return n.slots.empty(); }

// Appends the pair's entry bytes to the node's buffer; returns where they
// begin.
size_t append_entry(Node& n, std::string_view key, std::string_view value) {
  ZV_CHECK(key.size() <= std::numeric_limits<uint32_t>::max() &&
               value.size() <= std::numeric_limits<uint32_t>::max(),
           "key or value too large for the in-memory backend");
  const size_t at = n.buf.size();
  const uint32_t klen = static_cast<uint32_t>(key.size()), vlen = static_cast<uint32_t>(value.size());
  char header[kEntryHeader];
  std::memcpy(header, &klen, 4);
  std::memcpy(header + 4, &vlen, 4);
  n.buf.append(header, kEntryHeader);
  n.buf.append(key);
  n.buf.append(value);
  return at;
}

// Copies the entries of `slots` from `src` into `out`, in slot (key) order,
// and points the slots at the copies (appended entries lie out of order).
void repack(const char* src, std::span<Node::Slot> slots, std::string* out) {
  for (Node::Slot& slot : slots) {
    const char* p = src + slot.off;
    const size_t len = kEntryHeader + load32(p) + load32(p + 4);
    slot.off = out->size();
    out->append(p, len);
  }
}

// The room each half of a split starts with: what its entries grow to
// before its next split (a leaf splits past kLeafBytes of live entries, an
// internal node at twice its half), so that appends do not move the buffer
// again.
size_t split_room(const Node& n, size_t half) {
  return n.leaf ? std::max(half, kLeafBytes + kLeafBytes / 8) : 2 * half;
}

// A copy of `old` for a writer to change, with the room a split leaves, so
// that the write that asked for it (and the next ones) neither moves its
// buffer nor its slots again; a plain copy has no room, and the first
// append or insert would copy it all once more. The buffer is copied whole,
// dead bytes too: one block copy costs less than repacking entry by entry.
[[gnu::noinline]] std::shared_ptr<Node> copy_for_write(const Node& old) {
  auto copy = std::make_shared<Node>();
  copy->leaf = old.leaf;
  copy->skip = old.skip;
  copy->dead = old.dead;
  std::memcpy(copy->shared, old.shared, sizeof old.shared);
  copy->buf.reserve(std::max(split_room(old, old.buf.size() - old.dead), old.buf.size() + old.buf.size() / 4));
  copy->buf.append(old.buf);
  copy->slots.reserve(old.slots.size() + old.slots.size() / 2 + 1);
  copy->slots = old.slots;
  copy->kids.reserve(old.kids.size() + 1);
  copy->kids = old.kids;
  return copy;
}

// The node in `slot`, first copied when a snapshot (or another parent) still
// shares it, so that it can be changed in place.
Node* own(std::shared_ptr<Node>& slot) {
  if (slot.use_count() != 1) slot = copy_for_write(*slot);
  return slot.get();
}

// Rewrites the buffer with the live entries alone, in key order, with room
// for as many bytes again.
void compact(Node& n) {
  std::string buf;
  buf.reserve(2 * (n.buf.size() - n.dead));
  repack(n.buf.data(), n.slots, &buf);
  n.buf = std::move(buf);
  n.dead = 0;
}

// Dead bytes are reclaimed once they are most of a buffer of some size, so a
// node's memory stays within a small multiple of its live entries.
constexpr size_t kCompactFloor = 1024;
void reclaim_dead(Node& n) {
  if (n.dead > kCompactFloor && n.dead * 2 > n.buf.size()) compact(n);
}

// Puts the pair in entry i: a new entry there, or a new value for entry i
// (`replace`). The bytes go to the end of the buffer, so that a write moves
// no other entry's bytes; a replaced entry's old bytes turn dead. Leaves the
// heads to the caller.
void splice_entry(Node& n, size_t i, bool replace, std::string_view key, std::string_view value) {
  const size_t at = append_entry(n, key, value);
  if (replace) {
    n.dead += entry_len(n, i);
    n.slots[i].off = at;
    reclaim_dead(n);
  } else {
    n.slots.insert(n.slots.begin() + static_cast<ptrdiff_t>(i), Node::Slot{at, 0});
  }
}

// Inserts a new entry at i and keeps the heads: a key that shares less than
// `skip` with the others lowers it and recomputes them all.
void insert_entry(Node& n, size_t i, std::string_view key, std::string_view value) {
  splice_entry(n, i, false, key, value);
  const size_t b = first_searched(n);
  if (i < b || n.slots.size() - b == 1) {
    reset_heads(n);
    return;
  }
  if (common_prefix(key, shared_bytes(n), n.skip) < n.skip) {
    reset_heads(n);
    return;
  }
  n.slots[i].head = head_of(key, n.skip);
}

struct Split {
  std::string sep;
  std::shared_ptr<Node> right;
};

void erase_entry(Node& n, size_t i) {
  n.dead += entry_len(n, i);
  n.slots.erase(n.slots.begin() + static_cast<ptrdiff_t>(i));
  reclaim_dead(n);
}

// Moves entries from `mid` on (and their children) to a new right sibling;
// both halves get buffers of their live entries alone, in key order.
Split split_at(Node& n, size_t mid) {
  auto right = std::make_shared<Node>();
  right->leaf = n.leaf;
  const size_t live = n.buf.size() - n.dead;
  right->buf.reserve(split_room(n, live / 2));
  right->slots.reserve(n.slots.capacity());
  right->slots.assign(n.slots.begin() + static_cast<ptrdiff_t>(mid), n.slots.end());
  repack(n.buf.data(), right->slots, &right->buf);
  std::string left;
  left.reserve(split_room(n, live / 2));
  repack(n.buf.data(), std::span<Node::Slot>(n.slots).first(mid), &left);
  n.buf = std::move(left);
  n.dead = 0;
  n.slots.resize(mid);
  if (!n.leaf) {
    right->kids.assign(n.kids.begin() + static_cast<ptrdiff_t>(mid), n.kids.end());
    n.kids.resize(mid);
  }
  reset_heads(n);
  reset_heads(*right);
  std::string sep(entry_key(*right, 0));
  return Split{std::move(sep), std::move(right)};
}

// A leaf splits once its live entries outgrow the split size; its dead bytes
// wait for reclaim_dead, so that a leaf just under that size whose values
// keep changing is not rewritten at every write. It splits where the live
// bytes before an entry first reach half of them.
std::optional<Split> split_leaf(Node& n) {
  const size_t live = n.buf.size() - n.dead;
  if (live <= kLeafBytes || n.slots.size() < 2) return std::nullopt;
  size_t mid = 1;
  size_t before = entry_len(n, 0);
  while (mid + 1 < n.slots.size() && before < live / 2) before += entry_len(n, mid++);
  return split_at(n, mid);
}

std::optional<Split> split_internal(Node& n) {
  if (n.kids.size() <= kFanout) return std::nullopt;
  return split_at(n, n.kids.size() / 2);
}

std::optional<Split> insert(std::shared_ptr<Node>& slot, std::string_view key, std::string_view value,
                            bool& added) {
  Node* n = own(slot);
  if (n->leaf) {
    const size_t i = leaf_lower_bound(*n, key);
    const bool exists = leaf_entry_is(*n, i, key);
    if (exists && entry_value(*n, i).size() == value.size()) {
      std::memcpy(n->buf.data() + n->slots[i].off + kEntryHeader + key.size(), value.data(), value.size());
      return std::nullopt;
    }
    if (exists) {
      splice_entry(*n, i, true, key, value);
    } else {
      insert_entry(*n, i, key, value);
    }
    added = !exists;
    return split_leaf(*n);
  }
  const size_t c = child_index(*n, key);
  std::optional<Split> s = insert(n->kids[c], key, value, added);
  if (!s) return std::nullopt;
  insert_entry(*n, c + 1, s->sep, {});
  n->kids.insert(n->kids.begin() + static_cast<ptrdiff_t>(c + 1), std::move(s->right));
  return split_internal(*n);
}

// Removes `key`, known to be present; drops children left empty.
void erase_present(std::shared_ptr<Node>& slot, std::string_view key) {
  Node* n = own(slot);
  if (n->leaf) {
    erase_entry(*n, leaf_lower_bound(*n, key));
    return;
  }
  const size_t c = child_index(*n, key);
  erase_present(n->kids[c], key);
  if (is_empty(*n->kids[c])) {
    n->kids.erase(n->kids.begin() + static_cast<ptrdiff_t>(c));
    erase_entry(*n, c);
  }
}

// Builds a tree bottom-up from entries handed over in ascending key order:
// leaves are filled to three quarters of their split size and internal
// nodes to three quarters of the fanout, so later inserts split rarely.
class BulkBuilder {
 public:
  void add(std::string_view key, std::string_view value) {
    const size_t len = kEntryHeader + key.size() + value.size();
    if (!leaf_ || (leaf_->buf.size() + len > kLeafBytes * 3 / 4 && !leaf_->slots.empty())) {
      if (leaf_) close_leaf();
      leaf_ = std::make_shared<Node>();
      leaf_->buf.reserve(kLeafBytes);
    }
    splice_entry(*leaf_, leaf_->slots.size(), false, key, value);
  }

  std::shared_ptr<Node> finish() {
    if (leaf_) close_leaf();
    if (level_.empty()) return std::make_shared<Node>();
    std::vector<std::shared_ptr<Node>> level = std::move(level_);
    constexpr size_t kFill = kFanout * 3 / 4;
    while (level.size() > 1) {
      std::vector<std::shared_ptr<Node>> up;
      up.reserve(level.size() / kFill + 1);
      for (size_t i = 0; i < level.size(); i += kFill) {
        auto parent = std::make_shared<Node>();
        parent->leaf = false;
        const size_t end = std::min(level.size(), i + kFill);
        for (size_t j = i; j < end; ++j) {
          splice_entry(*parent, j - i, false, entry_key(*level[j], 0), {});
          parent->kids.push_back(std::move(level[j]));
        }
        reset_heads(*parent);
        up.push_back(std::move(parent));
      }
      level = std::move(up);
    }
    return std::move(level[0]);
  }

 private:
  void close_leaf() {
    reset_heads(*leaf_);
    level_.push_back(std::move(leaf_));
  }

  std::shared_ptr<Node> leaf_;
  std::vector<std::shared_ptr<Node>> level_;
};

// The first write of the next key: writes of one key are adjacent.
size_t next_key(std::span<const SnapshotTree::Write> writes, size_t i) {
  const size_t from = i;
  while (i < writes.size() && writes[i].key == writes[from].key) ++i;
  return i;
}

}  // namespace

SnapshotTree::SnapshotTree() : root_(std::make_shared<Node>()) {}

std::optional<std::string_view> SnapshotTree::find(std::string_view key) const {
  const Node* n = root_.get();
  while (!n->leaf) n = n->kids[child_index(*n, key)].get();
  const size_t i = leaf_lower_bound(*n, key);
  if (leaf_entry_is(*n, i, key)) return entry_value(*n, i);
  return std::nullopt;
}

void SnapshotTree::find_many(std::span<const std::string_view> keys,
                             std::span<std::optional<std::string_view>> out) const {
  // Every step of a descent waits on lines the step before named (a node,
  // then its slots, then a leaf's entry), so one key's lookup is a chain of
  // misses; a group of keys walks level by level, each level's loads issued
  // for the whole group before any of them is used.
  constexpr size_t kGroup = 16;
  // The lines a value's copy reads first; the rest stream behind them.
  constexpr size_t kValueLines = 4;
  const Node* at[kGroup];
  for (size_t from = 0; from < keys.size(); from += kGroup) {
    const size_t m = std::min(kGroup, keys.size() - from);
    const std::string_view* k = keys.data() + from;
    for (size_t j = 0; j < m; ++j) at[j] = root_.get();
    while (true) {
      bool descended = false;
      for (size_t j = 0; j < m; ++j) {
        if (at[j]->leaf) continue;
        at[j] = at[j]->kids[child_index(*at[j], k[j])].get();
        zv::prefetch_line(at[j]);
        descended = true;
      }
      if (!descended) break;
      for (size_t j = 0; j < m; ++j) {
        const Node& n = *at[j];
        if (!n.slots.empty()) zv::prefetch_line(&n.slots[n.slots.size() / 2]);
      }
    }
    size_t pos[kGroup];
    for (size_t j = 0; j < m; ++j) {
      const Node& n = *at[j];
      pos[j] = leaf_lower_bound(n, k[j]);
      if (pos[j] < n.slots.size()) zv::prefetch_line(n.buf.data() + n.slots[pos[j]].off);
    }
    for (size_t j = 0; j < m; ++j) {
      const Node& n = *at[j];
      const size_t i = pos[j];
      std::optional<std::string_view>& o = out[from + j];
      o.reset();
      if (leaf_entry_is(n, i, k[j])) {
        o = entry_value(n, i);
        for (size_t line = 0; line < kValueLines && line * 64 < o->size(); ++line) {
          zv::prefetch_line(o->data() + line * 64);
        }
      }
    }
  }
}

void SnapshotTree::put(std::string_view key, std::string_view value) {
  bool added = false;
  std::optional<Split> s = insert(root_, key, value, added);
  if (s) {
    auto root = std::make_shared<Node>();
    root->leaf = false;
    splice_entry(*root, 0, false, {}, {});
    splice_entry(*root, 1, false, s->sep, {});
    root->kids = {std::move(root_), std::move(s->right)};
    reset_heads(*root);
    root_ = std::move(root);
  }
  if (added) ++size_;
}

void SnapshotTree::erase(std::string_view key) {
  // An absent key copies nothing a snapshot shares.
  if (!find(key)) return;
  erase_present(root_, key);
  --size_;
  while (!root_->leaf && root_->kids.size() == 1) {
    std::shared_ptr<Node> only = root_->kids[0];
    root_ = std::move(only);
  }
  if (is_empty(*root_)) root_ = std::make_shared<Node>();
}

void SnapshotTree::apply_sorted(std::span<const Write> writes) {
  // Below this share of the tree, rewriting every node costs more than
  // descending once per key.
  if (writes.size() < 256 || writes.size() * 8 < size_) {
    for (const Write& w : writes) {
      if (w.value) {
        put(w.key, *w.value);
      } else {
        erase(w.key);
      }
    }
    return;
  }
  BulkBuilder out;
  size_t count = 0;
  Cursor c(root_.get());
  c.seek({});
  size_t i = 0;
  while (i < writes.size() || c.valid()) {
    if (i == writes.size() || (c.valid() && c.key() < writes[i].key)) {
      out.add(c.key(), c.value());
      ++count;
      c.next();
      continue;
    }
    const size_t end = next_key(writes, i);
    const Write& last = writes[end - 1];
    if (c.valid() && c.key() == last.key) c.next();
    if (last.value) {
      out.add(last.key, *last.value);
      ++count;
    }
    i = end;
  }
  root_ = out.finish();
  size_ = count;
}

void SnapshotTree::Cursor::seek(std::string_view key) {
  path_.clear();
  const Node* n = root_;
  while (!n->leaf) {
    const size_t c = child_index(*n, key);
    path_.emplace_back(n, c);
    n = n->kids[c].get();
  }
  leaf_ = n;
  pos_ = leaf_lower_bound(*n, key);
  settle();
}

std::string_view SnapshotTree::Cursor::key() const { return entry_key(*leaf_, pos_); }

std::string_view SnapshotTree::Cursor::value() const { return entry_value(*leaf_, pos_); }

void SnapshotTree::Cursor::next() {
  ++pos_;
  settle();
}

void SnapshotTree::Cursor::descend_leftmost(const Node* n) {
  while (!n->leaf) {
    path_.emplace_back(n, 0);
    n = n->kids[0].get();
  }
  leaf_ = n;
  pos_ = 0;
}

void SnapshotTree::Cursor::settle() {
  while (leaf_ != nullptr && pos_ >= leaf_->slots.size()) {
    leaf_ = nullptr;
    while (!path_.empty()) {
      const Node* parent = path_.back().first;
      const size_t c = ++path_.back().second;
      if (c < parent->kids.size()) {
        descend_leftmost(parent->kids[c].get());
        break;
      }
      path_.pop_back();
    }
  }
}

}  // namespace zv
