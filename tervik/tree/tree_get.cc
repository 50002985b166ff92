// Point reads at a snapshot.
#include <algorithm>
#include <vector>

#include "tervik/block/bloom_filter.h"
#include "tervik/tree/tree.h"

namespace tervik {

namespace {

// The entry decides: a deletion hides the key, anything else is the answer.
std::optional<InternalValue> decided(InternalValue entry) {
  if (entry.is_tombstone()) return std::nullopt;
  return entry;
}

// The one table of a run that may hold `key`: the first whose largest key is
// at or above it, if its smallest key is at or below it.
const Table* candidate(const Run& run, std::string_view key) {
  const auto& tables = run.tables();
  auto it = std::partition_point(tables.begin(), tables.end(),
                                 [&](const Table& t) { return table_max_key(t).view() < key; });
  if (it == tables.end() || table_min_key(*it).view() > key) return nullptr;
  return &*it;
}

// multi_get_from_version, where any error fails the whole batch.
TervikStatus multi_get_staged(const SuperVersion& sv, std::span<const std::string_view> keys,
                              SeqNo snapshot, std::span<std::optional<InternalValue>> out) {
  // The keys no memtable decides, by position.
  std::vector<uint32_t> open;
  open.reserve(keys.size());
  const auto& sealed = sv.sealed_memtables->memtables();
  for (uint32_t i = 0; i < keys.size(); ++i) {
    out[i].reset();
    std::optional<InternalValue> e = sv.active_memtable->get(keys[i], snapshot);
    for (auto it = sealed.rbegin(); !e && it != sealed.rend(); ++it) e = (*it)->get(keys[i], snapshot);
    if (e) {
      out[i] = decided(std::move(*e));
    } else {
      open.push_back(i);
    }
  }
  if (open.empty()) return {};
  std::vector<uint64_t> hashes(keys.size());
  for (uint32_t i : open) hashes[i] = BloomFilter::key_hash(keys[i]);

  // Per run, the open keys of one table together; a key a table decides
  // leaves the batch.
  // A table's batch never holds more than the open keys: room for them all
  // up front, rather than growing each list through a run of reallocations.
  std::vector<const Table*> tables(keys.size());
  std::vector<std::string_view> batch_keys;
  batch_keys.reserve(open.size());
  std::vector<uint64_t> batch_hashes;
  batch_hashes.reserve(open.size());
  std::vector<uint32_t> batch_at;
  batch_at.reserve(open.size());
  std::vector<std::optional<InternalValue>> found;
  found.reserve(open.size());
  std::vector<uint32_t> still;
  still.reserve(open.size());
  for (const LevelHandle& level : sv.version.levels()) {
    for (const RunHandle& run : level->runs()) {
      if (open.empty()) return {};
      for (uint32_t i : open) tables[i] = candidate(*run, keys[i]);
      still.clear();
      for (size_t a = 0; a < open.size(); ++a) {
        const Table* table = tables[open[a]];
        if (table == nullptr) {
          still.push_back(open[a]);
          continue;
        }
        // The first key of its table gathers the rest of that table's keys.
        bool first = true;
        for (size_t b = 0; b < a && first; ++b) first = tables[open[b]] != table;
        if (!first) continue;
        batch_keys.clear();
        batch_hashes.clear();
        batch_at.clear();
        for (size_t b = a; b < open.size(); ++b) {
          const uint32_t i = open[b];
          if (tables[i] != table) continue;
          batch_keys.push_back(keys[i]);
          batch_hashes.push_back(hashes[i]);
          batch_at.push_back(i);
        }
        found.assign(batch_keys.size(), std::nullopt);
        ZV_TRY(table->multi_get(batch_keys, batch_hashes, snapshot, found));
        for (size_t j = 0; j < batch_at.size(); ++j) {
          if (found[j]) {
            out[batch_at[j]] = decided(std::move(*found[j]));
          } else {
            still.push_back(batch_at[j]);
          }
        }
      }
      // Request order again, for the next run's grouping.
      std::sort(still.begin(), still.end());
      open.swap(still);
    }
  }
  return {};
}

}  // namespace

SuperVersion Tree::get_version_for_snapshot(SeqNo snapshot) const {
  auto read = inner_->version_history.read();
  return inner_->versions.find_for_snapshot(snapshot);
}

TervikResult<std::optional<InternalValue>> Tree::get(std::string_view key, SeqNo snapshot) const {
  const SuperVersion sv = get_version_for_snapshot(snapshot);
  return get_from_version(sv, key, snapshot);
}

TervikResult<std::optional<InternalValue>> Tree::get_from_version(const SuperVersion& sv,
                                                                  std::string_view key,
                                                                  SeqNo snapshot) {
  if (auto e = sv.active_memtable->get(key, snapshot)) return decided(std::move(*e));
  const auto& sealed = sv.sealed_memtables->memtables();
  for (auto it = sealed.rbegin(); it != sealed.rend(); ++it) {
    if (auto e = (*it)->get(key, snapshot)) return decided(std::move(*e));
  }
  const uint64_t hash = BloomFilter::key_hash(key);
  for (const LevelHandle& level : sv.version.levels()) {
    for (const RunHandle& run : level->runs()) {
      const Table* table = candidate(*run, key);
      if (table == nullptr) continue;
      ZV_ASSIGN_OR_RETURN(std::optional<InternalValue> e, table->get(key, snapshot, hash));
      if (e) return decided(std::move(*e));
    }
  }
  return std::optional<InternalValue>();
}

TervikStatus Tree::multi_get_from_version(const SuperVersion& sv,
                                          std::span<const std::string_view> keys, SeqNo snapshot,
                                          std::span<std::optional<InternalValue>> out) {
  if (multi_get_staged(sv, keys, snapshot, out).ok()) return {};
  // The batch met an error, perhaps at a later key than a loop would have:
  // the keys again one by one, so that the first failing key decides it.
  for (size_t i = 0; i < keys.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(out[i], get_from_version(sv, keys[i], snapshot));
  }
  return {};
}

}  // namespace tervik
