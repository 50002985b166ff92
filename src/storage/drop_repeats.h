// Dropping repeated node ids from a list while keeping first occurrences in
// order, for the filters' candidate lists. Pure.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "src/foundation/node_id.h"
#include "src/index/node_table.h"

namespace zv {

// Erases every item whose id (`id_of(item)`) an earlier item has. A flat
// table probed linearly: lookups of a filter's thousands of ids allocate
// once instead of once per id.
template <class T, class IdOf>
void drop_repeated_ids(std::vector<T>& items, IdOf&& id_of) {
  if (items.size() < 2) return;
  const size_t size = std::bit_ceil(items.size() * 2);
  std::vector<NodeId> table(size);
  std::vector<uint8_t> used(size, 0);
  std::erase_if(items, [&](const T& item) {
    const NodeId id = id_of(item);
    for (size_t at = NodeIdHash{}(id) & (size - 1);; at = (at + 1) & (size - 1)) {
      if (!used[at]) {
        used[at] = 1;
        table[at] = id;
        return false;
      }
      if (table[at] == id) return true;
    }
  });
}

}  // namespace zv
