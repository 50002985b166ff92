// Removal from an open-addressed table probed linearly, without tombstones:
// the slots after the emptied one move back while they may, so that no probe
// stops early at a gap before its key.
#pragma once

#include <cstddef>

namespace zv {

// Closes the gap at slot `hole` of a table of mask + 1 slots (a power of
// two): empty(j) says whether slot j is empty, home(j) where the key of slot
// j first probes, and move(from, to) moves a slot. Returns the slot left
// empty at the end, which the caller clears.
template <class Empty, class Home, class Move>
size_t backward_shift(size_t hole, size_t mask, Empty&& empty, Home&& home, Move&& move) {
  for (size_t j = (hole + 1) & mask; !empty(j); j = (j + 1) & mask) {
    const size_t want = home(j);
    // Movable when its home does not lie cyclically within (hole, j].
    const bool between = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
    if (between) continue;
    move(j, hole);
    hole = j;
  }
  return hole;
}

}  // namespace zv
