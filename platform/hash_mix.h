// The 64-bit finaliser of MurmurHash3: spreads every input bit over every
// output bit, so that the low bits of a hash table's slot number depend on
// the whole key (a counter, an id). Pure; safe anywhere.
#pragma once

#include <cstdint>

namespace zv {

inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace zv
