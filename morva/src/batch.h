// Batch: puts and deletes for any keyspaces of one database, committed
// atomically: one journal batch under one sequence number, then one
// memtable append per item, then one publication of the number to readers.
// An item's key and value lengths are checked when it is built, so a batch
// holding a bad item is refused whole before anything is numbered. A batch
// belongs to one thread; commits of different batches run in parallel.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/src/error.h"
#include "morva/src/journal/writer.h"
#include "morva/src/keyspace.h"
#include "tervik/core/value_type.h"

namespace morva {

struct DatabaseState;

// One put or delete of a batch. Its keyspace is a place in the batch's list
// of the keyspaces it writes: a batch of many items to a few keyspaces holds
// one handle of each, not one per item (two atomic updates of a shared count
// each).
struct BatchItem {
  // An item owning its key and value, and one over the caller's bytes; built
  // by these in the item list itself, the item is never moved in from a
  // temporary.
  struct Borrow {};
  BatchItem(uint32_t ks, std::string k, std::string v, tervik::ValueType type)
      : keyspace(ks), key(std::move(k)), value(std::move(v)), value_type(type) {}
  BatchItem(Borrow, uint32_t ks, std::string_view k, std::string_view v, tervik::ValueType type)
      : keyspace(ks), value_type(type), borrowed(true), borrowed_key(k), borrowed_value(v) {}

  // The item's bytes, its own or the caller's.
  std::string_view key_bytes() const { return borrowed ? borrowed_key : std::string_view(key); }
  std::string_view value_bytes() const { return borrowed ? borrowed_value : std::string_view(value); }

  uint32_t keyspace;  // in the batch's list of keyspaces
  std::string key;
  std::string value;
  tervik::ValueType value_type = tervik::ValueType::kValue;
  // Set for an item built over the caller's bytes: then key and value stay
  // empty and these view the bytes.
  bool borrowed = false;
  std::string_view borrowed_key;
  std::string_view borrowed_value;
};

class Batch {
 public:
  explicit Batch(std::shared_ptr<DatabaseState> db) : db_(std::move(db)) {}

  // Adds a put, a delete or a weak delete; a refused item leaves the batch
  // refusing every commit (Io naming the length).
  Batch& insert(const Keyspace& keyspace, std::string_view key, std::string_view value);
  Batch& remove(const Keyspace& keyspace, std::string_view key);
  Batch& remove_weak(const Keyspace& keyspace, std::string_view key);
  // A put and a delete that take over their strings instead of copying them.
  Batch& insert_owned(const Keyspace& keyspace, std::string key, std::string value);
  Batch& remove_owned(const Keyspace& keyspace, std::string key);
  // A put and a delete over bytes the caller keeps alive and unchanged until
  // commit() returns: a writer whose operations already sit in one buffer of
  // its own adds them without a copy (the memtable still copies them).
  Batch& insert_borrowed(const Keyspace& keyspace, std::string_view key, std::string_view value);
  Batch& remove_borrowed(const Keyspace& keyspace, std::string_view key);

  // Room for n more items, so that a batch built in one go moves none.
  Batch& reserve(size_t n) {
    items_.reserve(items_.size() + n);
    return *this;
  }

  Batch& durability(PersistMode mode) {
    durability_ = mode;
    return *this;
  }

  size_t len() const { return items_.size(); }
  bool is_empty() const { return items_.empty() && !refused_; }

  // Commits the batch and empties it. An empty batch does nothing.
  MorvaStatus commit();

 private:
  // Io (invalid input) for a key outside 1 to 65,535 bytes or a value of
  // 4 GiB or more; then the batch refuses every commit.
  Batch& add_owned(const Keyspace& keyspace, std::string key, std::string value, tervik::ValueType value_type);
  Batch& add_borrowed(const Keyspace& keyspace, std::string_view key, std::string_view value,
                      tervik::ValueType value_type);
  // Whether the lengths may be written, keeping the first refusal otherwise.
  // Lengths in range need no call to have them checked.
  bool admit(size_t key_size, size_t value_size) {
    return (key_size != 0 && key_size <= kMaxKeyLength && value_size <= kMaxValueLength) ||
           admit_checked(key_size, value_size);
  }
  bool admit_checked(size_t key_size, size_t value_size);
  // The keyspace's place in keyspaces_, added on its first item. Items come
  // in runs of one keyspace: the last one's place is tried first.
  uint32_t slot_of(const Keyspace& keyspace) {
    if (last_slot_ < keyspaces_.size() && keyspaces_[last_slot_] == keyspace) return last_slot_;
    return find_slot(keyspace);
  }
  uint32_t find_slot(const Keyspace& keyspace);

  std::shared_ptr<DatabaseState> db_;
  std::vector<BatchItem> items_;
  std::vector<Keyspace> keyspaces_;
  uint32_t last_slot_ = 0;
  std::optional<MorvaError> refused_;
  PersistMode durability_ = PersistMode::kBuffer;
};

}  // namespace morva
