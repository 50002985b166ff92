// A bounded statistics cache behind its own reader-writer lock, keyed by
// bytes: the engine holds one for term document frequencies and one for
// namespace statistics. A generation, advanced by every upkeep change and by
// clear under the write lock, lets a reader that missed insert what it read
// from the backend only when no upkeep ran meanwhile; otherwise a stale value
// could outlive the newer one. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "src/text/stats_table.h"

namespace zv::text {

template <class V>
class StatsCache {
 public:
  // Above max_entries an insert drops half of the entries (count / 2).
  explicit StatsCache(size_t max_entries) : max_entries_(max_entries) {}
  StatsCache(const StatsCache&) = delete;
  StatsCache& operator=(const StatsCache&) = delete;

  struct Lookup {
    std::optional<V> value;
    uint64_t generation = 0;  // to hand to insert_if_unchanged after a miss
  };

  Lookup lookup(std::string_view key) const {
    std::shared_lock lock(mu_);
    Lookup out;
    out.generation = generation_;
    if (!map_.empty()) {
      if (const V* v = map_.find(key, Map::hash_of(key))) out.value = *v;
    }
    return out;
  }

  // The values of many keys under one lock, none for a miss; returns the
  // generation to hand to insert_if_unchanged.
  uint64_t lookup_many(std::span<const std::string_view> keys,
                       std::span<std::optional<V>> out) const {
    std::shared_lock lock(mu_);
    for (size_t i = 0; i < keys.size(); ++i) {
      const V* v = map_.empty() ? nullptr : map_.find(keys[i], Map::hash_of(keys[i]));
      out[i] = v != nullptr ? std::optional<V>(*v) : std::nullopt;
    }
    return generation_;
  }

  // A reader's insert after a miss: only when the generation is still the
  // one its lookup saw. Returns whether it was inserted.
  bool insert_if_unchanged(std::string_view key, const V& value, uint64_t seen_generation) {
    std::unique_lock lock(mu_);
    if (generation_ != seen_generation) return false;
    put_locked(key, value);
    return true;
  }

  // The upkeep after a batch the backend accepted: the batch's value wins.
  void upsert(std::string_view key, const V& value) {
    std::unique_lock lock(mu_);
    ++generation_;
    put_locked(key, value);
  }

  // The upkeep after a batch of many keys, under one lock: a value that
  // `keep` accepts replaces, any other erases.
  template <class Keep>
  void update_many(std::span<const std::string_view> keys, std::span<const V> values, Keep keep) {
    std::unique_lock lock(mu_);
    ++generation_;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keep(values[i])) {
        put_locked(keys[i], values[i]);
      } else {
        map_.erase(keys[i], Map::hash_of(keys[i]));
      }
    }
  }

  void erase(std::string_view key) {
    std::unique_lock lock(mu_);
    ++generation_;
    map_.erase(key, Map::hash_of(key));
  }

  void clear() {
    std::unique_lock lock(mu_);
    ++generation_;
    map_.clear();
  }

  size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

  std::optional<V> peek(std::string_view key) const { return lookup(key).value; }

 private:
  using Map = StatsTable<V>;

  void put_locked(std::string_view key, const V& value) {
    map_.put(key, Map::hash_of(key), value);
    if (map_.size() > max_entries_) map_.drop(map_.size() / 2);
  }

  const size_t max_entries_;
  mutable std::shared_mutex mu_;
  uint64_t generation_ = 0;  // guarded by mu_
  Map map_;                  // guarded by mu_
};

}  // namespace zv::text
