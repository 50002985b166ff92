// A transparent hash of strings, so that hash maps keyed by std::string are
// searched with a string_view and build no string for a key already there.
// Stateless; thread-safe.
#pragma once

#include <functional>
#include <string_view>

namespace zv::text {

// Deliberately not noexcept: the standard library then keeps each entry's
// hash beside it, and a search along a bucket compares those instead of
// hashing every key it passes again.
struct StringViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace zv::text
