// The baseline the memtable is measured against: an ordered std::map of
// internal keys behind one mutex, with the memtable's point-read rule (the
// newest entry below the snapshot).
#pragma once

#include <map>
#include <mutex>

#include "tervik/core/internal_value.h"

namespace zv::bench {

struct LockedMap {
  std::mutex mu;  // guards map
  std::map<tervik::InternalKey, tervik::Slice> map;
  void insert(tervik::InternalValue v) {
    std::lock_guard<std::mutex> lock(mu);
    map.insert_or_assign(std::move(v.key), std::move(v.value));
  }
  bool get(const tervik::Slice& k, tervik::SeqNo snapshot) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = map.lower_bound(tervik::InternalKey(k, snapshot - 1, tervik::ValueType::kValue));
    return it != map.end() && it->first.user_key == k;
  }
};

}  // namespace zv::bench
