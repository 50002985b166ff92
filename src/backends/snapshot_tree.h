// SnapshotTree: an ordered map of byte keys to byte values kept as a B+tree
// whose leaves pack their entries into one buffer in key order, so a range
// is read from a few contiguous blocks rather than one heap node per entry.
// Nodes are shared copy-on-write: snapshot() hands out the current root, and
// a later write copies each node on its path that a snapshot still holds, so
// a snapshot never changes while writers go on. Not synchronised: the owner
// serialises writes against reads of the live tree and against taking and
// dropping snapshots (InMemoryBackend does so with its lock); reading a
// snapshot's nodes needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv {

class SnapshotTree {
 public:
  // A node packs its entries back to back in one buffer, each a 4-byte key
  // length, a 4-byte value length (host order), the key and the value;
  // slots, in key order, say where each entry begins (slots[i].off). A
  // built or split node's buffer is in key order; a later write appends its
  // entry, so that it moves no other entry's bytes, and the bytes of a
  // replaced or erased entry turn dead (`dead` counts them) until the buffer
  // is rewritten in key order, at a split or once they are most of it. A
  // leaf's entries are the pairs. An internal node's entry i is the
  // separator of kids[i] (empty value): the child holds the keys at or after
  // it and before the next separator (separator 0 bounds nothing below).
  // Packed, a search reads few lines.
  //
  // A search compares 8-byte heads before it touches any key: every key a
  // search can land on (a leaf's all, an internal node's from entry 1) shares
  // its first `skip` bytes with the others, and slots[i].head holds entry
  // i's next 8 bytes big-endian, zero-padded, so that unequal heads order
  // their keys and only equal ones need the keys themselves. A search reads
  // the head and the offset from one slot. The shared bytes (at most
  // kMaxSkip of them) are kept in the node too, so that a search checks them
  // without reaching into the entries.
  static constexpr size_t kMaxSkip = 32;
  struct Node {
    bool leaf = true;
    size_t skip = 0;
    size_t dead = 0;
    char shared[kMaxSkip] = {};
    std::string buf;
    struct Slot {
      size_t off;
      uint64_t head;
    };
    std::vector<Slot> slots;
    std::vector<std::shared_ptr<Node>> kids;
  };
  // A root and everything under it, never modified while held.
  using Snapshot = std::shared_ptr<const Node>;

  SnapshotTree();

  // The value of `key`, viewing the live tree (valid until the next write).
  std::optional<std::string_view> find(std::string_view key) const;
  // find of each key into `out` (as many), the descents taken a level at a
  // time for a group of keys so that the misses of one key's path overlap
  // with the others' instead of following them.
  void find_many(std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> out) const;
  // Inserts the pair or replaces the value of an existing key.
  void put(std::string_view key, std::string_view value);
  // Removes the key; an absent key changes nothing.
  void erase(std::string_view key);

  // One write of a batch: a put of `value`, or an erase when it is none.
  struct Write {
    std::string_view key;
    std::optional<std::string_view> value;
  };
  // Applies writes sorted by key, a key's writes in batch order (the last
  // one decides). A batch large next to the tree is merged with it in one
  // pass into new, packed nodes (the old nodes are left to the snapshots that
  // hold them); a smaller one goes key by key, in key order, so that
  // neighbouring keys find their path already in cache.
  void apply_sorted(std::span<const Write> writes);
  size_t size() const { return size_; }
  Snapshot snapshot() const { return root_; }
  const Node* root() const { return root_.get(); }

  // Walks the entries of a tree (live or snapshot) in ascending unsigned byte
  // order of the keys. Holds raw pointers: the caller keeps the root alive
  // and, for the live tree, writes out.
  class Cursor {
   public:
    explicit Cursor(const Node* root) : root_(root) {}
    // Positions at the first key at or after `key`.
    void seek(std::string_view key);
    bool valid() const { return leaf_ != nullptr; }
    std::string_view key() const;
    std::string_view value() const;
    void next();

   private:
    void descend_leftmost(const Node* n);
    // Moves on from an exhausted leaf to the next non-empty one, or ends.
    void settle();

    const Node* root_;
    std::vector<std::pair<const Node*, size_t>> path_;  // internal nodes, child index
    const Node* leaf_ = nullptr;
    size_t pos_ = 0;
  };

 private:
  std::shared_ptr<Node> root_;
  size_t size_ = 0;
};

}  // namespace zv
