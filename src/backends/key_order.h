// key_order: the stable ascending order (unsigned bytes) of a list of keys,
// as a permutation, for lists too large or too mixed to sort by comparing
// the keys themselves. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zv {

// The indices of `keys` in ascending key order, equal keys in list order.
// Most comparisons read a copy of the keys' leading bytes (past the prefix
// every key shares) rather than the keys' own memory. At most UINT32_MAX keys.
std::vector<uint32_t> key_order(std::span<const std::string_view> keys);

}  // namespace zv
