// PackedBatch: the operations of one atomic batch with every key and value
// appended to one buffer it owns, each entry only (kind, partition, offsets).
// Large writers (the index rebuilds, the record change) build one without an
// allocation per entry; a store reads the entries in place as views. The
// same semantics as a list of BatchOps: list order, the last write of a key
// decides. Not thread-safe; a finished batch may be read from many threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/panic.h"
#include "src/record/batch_op.h"

namespace zv {

class PackedBatch {
 public:
  // One operation: its key is bytes()[key_at, key_at + key_size), its value
  // follows the key directly (value_size bytes; none for a delete).
  struct Entry {
    uint64_t key_at = 0;
    uint32_t key_size = 0;
    uint32_t value_size = 0;
    BatchOp::Kind kind = BatchOp::Kind::kPut;
    Partition partition = Partition::kDefault;
  };

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& entry(size_t i) const { return entries_[i]; }
  std::string_view key(size_t i) const { return key_of(entries_[i]); }
  std::string_view value(size_t i) const { return value_of(entries_[i]); }
  std::string_view key_of(const Entry& e) const {
    return std::string_view(bytes_).substr(e.key_at, e.key_size);
  }
  std::string_view value_of(const Entry& e) const {
    return std::string_view(bytes_).substr(e.key_at + e.key_size, e.value_size);
  }

  void reserve(size_t entries, size_t bytes) {
    entries_.reserve(entries);
    bytes_.reserve(bytes);
  }
  void clear() {
    entries_.clear();
    bytes_.clear();
  }

  void put(Partition p, std::string_view key, std::string_view value) {
    const size_t at = bytes_.size();
    bytes_.append(key);
    bytes_.append(value);
    push_put(p, at, at + key.size());
  }
  void del(Partition p, std::string_view key) {
    const size_t at = bytes_.size();
    bytes_.append(key);
    push_del(p, at);
  }
  void append(const BatchOp& op) {
    if (op.kind == BatchOp::Kind::kPut) {
      put(op.partition, op.key, op.value);
    } else {
      del(op.partition, op.key);
    }
  }

  // For writers that encode in place: append the key, then the value, to
  // *buffer() and close the entry with the offsets where each began (mark()
  // before writing). The value runs to the end of the buffer.
  std::string* buffer() { return &bytes_; }
  size_t mark() const { return bytes_.size(); }
  void push_put(Partition p, size_t key_at, size_t value_at) {
    ZV_CHECK(value_at - key_at <= UINT32_MAX && bytes_.size() - value_at <= UINT32_MAX,
             "packed batch entry too large");
    push_entry(key_at, value_at - key_at, bytes_.size() - value_at, BatchOp::Kind::kPut, p);
  }
  void push_del(Partition p, size_t key_at) {
    ZV_CHECK(bytes_.size() - key_at <= UINT32_MAX, "packed batch entry too large");
    push_entry(key_at, bytes_.size() - key_at, 0, BatchOp::Kind::kDelete, p);
  }

  // Takes the entry list out, leaving the bytes: a writer that filters or
  // reorders entries pushes back the ones it keeps, with no byte copied.
  std::vector<Entry> take_entries() { return std::exchange(entries_, {}); }
  // Appends an entry taken from this batch (its bytes are still here).
  void push(const Entry& e) { entries_.push_back(e); }
  // Puts the entries in the order given: entry i becomes the old order[i].
  void reorder(std::span<const uint32_t> order) {
    std::vector<Entry> out;
    out.reserve(order.size());
    for (const uint32_t i : order) out.push_back(entries_[i]);
    entries_ = std::move(out);
  }

  // The same operations as owned BatchOps, in list order.
  std::vector<BatchOp> to_ops() const {
    std::vector<BatchOp> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) {
      out.push_back(BatchOp{e.kind, e.partition, std::string(key_of(e)),
                            e.kind == BatchOp::Kind::kPut ? std::string(value_of(e))
                                                          : std::string()});
    }
    return out;
  }

 private:
  // Fills the new entry's fields in place: an entry built aside and copied
  // in is read back whole right after its fields were stored one by one.
  void push_entry(size_t key_at, size_t key_size, size_t value_size, BatchOp::Kind kind,
                  Partition p) {
    Entry& e = entries_.emplace_back();
    e.key_at = key_at;
    e.key_size = static_cast<uint32_t>(key_size);
    e.value_size = static_cast<uint32_t>(value_size);
    e.kind = kind;
    e.partition = p;
  }

  std::vector<Entry> entries_;
  std::string bytes_;
};

}  // namespace zv
