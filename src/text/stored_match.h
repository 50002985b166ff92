// The merge at the heart of a rebuild that writes only what is stale: the
// entries it would write, in key order, walked beside what one partition
// stores. Header-only; runs on the calling thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "src/backends/storage_backend.h"
#include "src/foundation/error.h"

namespace zv::text {

// Walks `count` puts in ascending key order (put i is key(i), value(i); of a
// key put twice the last counts) beside stored partition `p`: calls
// del(stored key) for every stored key they lack and keep(i) for every put
// stored with other bytes or not at all, both in key order. key(i) and
// value(i) are asked afresh after each call (a callback may move the bytes
// they view).
template <class Key, class Value, class Del, class Keep>
ZolvaStatus match_stored(StorageBackend& backend, Partition p, size_t count, Key key, Value value,
                         Del del, Keep keep) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> stored, backend.prefix_iter(p, {}));
  std::optional<PrefixIter::View> cur;
  auto advance = [&]() -> ZolvaStatus {
    cur.reset();
    if (auto item = stored->next_view()) {
      ZV_ASSIGN_OR_RETURN(PrefixIter::View v, std::move(*item));
      cur = v;
    }
    return {};
  };
  ZV_TRY(advance());
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count && std::string_view(key(i + 1)) == std::string_view(key(i))) continue;
    while (cur && cur->key < std::string_view(key(i))) {
      del(cur->key);
      ZV_TRY(advance());
    }
    const bool stored_here = cur && cur->key == std::string_view(key(i));
    const bool same = stored_here && cur->value == std::string_view(value(i));
    if (stored_here) ZV_TRY(advance());
    if (!same) keep(i);
  }
  while (cur) {
    del(cur->key);
    ZV_TRY(advance());
  }
  return {};
}

}  // namespace zv::text
