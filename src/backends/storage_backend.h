// StorageBackend: the key-value store behind the storage engine, ten fixed
// partitions of byte keys and values. Implemented in memory (InMemoryBackend)
// and, persistently, over the key-value engine. Every implementation is safe
// to call from many threads at once; every read hands out owned copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/kv_service.h"
#include "tervik/core/slice.h"

namespace zv {

// Pairs of one prefix scan in ascending unsigned byte order of the keys. An
// eager implementation hands out a snapshot gathered at the call; a lazy one
// may read as it goes and report an error, which ends the scan. Owned by the
// caller; holds no lock of the backend.
class PrefixIter {
 public:
  // A pair's bytes, valid until the iterator's next call or its end.
  struct View {
    std::string_view key;
    std::string_view value;
  };

  virtual ~PrefixIter() = default;
  // The next pair, an error (the last item), or none at the end.
  virtual std::optional<ZolvaResult<KvPair>> next() = 0;
  // The same sequence as next() without handing out copies: hot scans read
  // each pair once in place. By default the pair is held here.
  virtual std::optional<ZolvaResult<View>> next_view() {
    auto item = next();
    if (!item) return std::nullopt;
    if (!item->ok()) return ZolvaResult<View>(make_unexpected(std::move(*item).error()));
    held_ = std::move(**item);
    return ZolvaResult<View>(View{held_.key, held_.value});
  }

 private:
  KvPair held_;
};

// An iterator over pairs gathered in advance.
class VectorPrefixIter final : public PrefixIter {
 public:
  explicit VectorPrefixIter(std::vector<KvPair> pairs) : pairs_(std::move(pairs)) {}
  std::optional<ZolvaResult<KvPair>> next() override {
    if (pos_ == pairs_.size()) return std::nullopt;
    return ZolvaResult<KvPair>(std::move(pairs_[pos_++]));
  }

 private:
  std::vector<KvPair> pairs_;
  size_t pos_ = 0;
};

// The values of one batch read packed into one buffer, so that a batch of
// small values costs one allocation instead of two per key. Reused across
// batches by the caller; each read replaces the contents. A backend whose
// stored values stay put while a pin holds them (the memory backend's
// snapshots) may hand out views of them instead of copies: the answer then
// keeps the pin until it is cleared, replaced or dropped.
class PackedValues {
 public:
  // Whatever keeps borrowed values in place; released with the answer.
  using Pin = std::shared_ptr<const void>;

  size_t size() const { return spans_.size(); }
  // The value of the i-th key asked, or none when that key is absent.
  std::optional<std::string_view> value(size_t i) const {
    const Span& s = spans_[i];
    if (s.len == kAbsent) return std::nullopt;
    if (s.borrowed != nullptr) return std::string_view(s.borrowed, s.len);
    return std::string_view(bytes_).substr(s.begin, s.len);
  }

  // Empties the answer, keeping room for `keys` keys and `bytes` value bytes.
  void clear(size_t keys, size_t bytes) {
    pin_.reset();
    bytes_.clear();
    bytes_.reserve(bytes);
    spans_.clear();
    spans_.reserve(keys);
  }
  void append(std::string_view v) {
    spans_.push_back({nullptr, bytes_.size(), v.size()});
    bytes_.append(v);
  }
  void append_absent() { spans_.push_back({nullptr, 0, kAbsent}); }
  // Answers the next key with `v` in place; `v` must stay put while the pin
  // given to hold_pin is held.
  void append_borrowed(std::string_view v) { spans_.push_back({v.data(), 0, v.size()}); }
  // Holds what the borrowed values point into (after clear).
  void hold_pin(Pin pin) { pin_ = std::move(pin); }

 private:
  static constexpr size_t kAbsent = SIZE_MAX;
  struct Span {
    const char* borrowed;  // the value in place, or null when it is in bytes_
    size_t begin, len;
  };
  std::string bytes_;
  std::vector<Span> spans_;
  Pin pin_;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Every pair of the partition, ascending by key.
  virtual ZolvaResult<std::vector<KvPair>> scan_all(Partition p) = 0;
  // The pairs whose key starts with `prefix`, ascending by key.
  virtual ZolvaResult<std::unique_ptr<PrefixIter>> prefix_iter(Partition p,
                                                              std::string_view prefix) = 0;
  // The pairs of prefix_iter(p, prefix) whose key sorts after `after`. By
  // default the prefix is walked from its start and the earlier keys passed
  // over; a backend that can seek starts at `after`.
  virtual ZolvaResult<std::unique_ptr<PrefixIter>> prefix_iter_after(Partition p,
                                                                    std::string_view prefix,
                                                                    std::string_view after);
  // A number that moves whenever a write becomes visible to reads, read
  // before the reads it guards: two equal readings mean that every read
  // begun between them saw the same pairs. None where the backend keeps no
  // such number (the default).
  virtual std::optional<uint64_t> visible_generation() const { return std::nullopt; }
  // The items of prefix_iter collected; the first error item is the result.
  ZolvaResult<std::vector<KvPair>> scan_prefix(Partition p, std::string_view prefix);
  // Inserts the pair or replaces the value of an existing key.
  virtual ZolvaStatus put(Partition p, std::string_view key, std::string_view value) = 0;
  // The value, or none when the key is absent.
  virtual ZolvaResult<std::optional<std::string>> get(Partition p, std::string_view key) = 0;
  // The same value held where the backend keeps it, without a copy when the
  // backend can (its bytes live as long as the slice). By default a copy of
  // what get() answers.
  virtual ZolvaResult<std::optional<tervik::Slice>> get_held(Partition p, std::string_view key);
  // The pairs of the keys that exist, in request order; a key asked twice is
  // answered twice.
  virtual ZolvaResult<std::vector<KvPair>> multi_get(Partition p,
                                                     std::span<const std::string> keys) = 0;
  // The same answer packed: out->value(i) is the value of keys[i] or none.
  // By default built from multi_get, whose pairs must answer the keys asked
  // in order; a pair that answers no key asked is a corrupt backend.
  virtual ZolvaStatus multi_get_packed(Partition p, std::span<const std::string_view> keys,
                                       PackedValues* out);
  // Removes the key; an absent key is not an error.
  virtual ZolvaStatus del(Partition p, std::string_view key) = 0;
  // All operations take effect together, in list order (the last operation
  // on a key decides); no reader sees part of a batch.
  virtual ZolvaStatus write_batch(std::vector<BatchOp> ops) = 0;
  // The same for a packed batch, which the call only reads. By default
  // converted to BatchOps for write_batch.
  virtual ZolvaStatus write_packed(const PackedBatch& batch) { return write_batch(batch.to_ops()); }
  // Makes everything written so far durable.
  virtual ZolvaStatus flush() = 0;
  // Moves what the backend keeps in memory and in its journals into its
  // tables, so that its journals can go and its next open replays little.
  // Only ever called after a successful flush(); nothing to do by default.
  virtual ZolvaStatus release_journals() { return {}; }
  // Rewrites the tables of partition `p` without the entries that later
  // writes replaced or deleted and that no open reader still needs, so that
  // their bytes leave the disk. Only ever called after release_journals();
  // nothing to do by default.
  virtual ZolvaStatus drop_dead_entries(Partition /*p*/) { return {}; }
  // The bytes of written pairs the backend holds in memory until
  // release_journals moves them into its tables (0 for a backend that
  // keeps no such buffer, the default).
  virtual uint64_t memtable_bytes() const { return 0; }
  // A size fixed per backend.
  virtual uint64_t limit_hint() const = 0;
};

}  // namespace zv
