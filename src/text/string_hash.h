// A transparent hash of strings, so that hash maps keyed by std::string are
// searched with a string_view and build no string for a key already there.
// Stateless; thread-safe.
#pragma once

#include <functional>
#include <string_view>

namespace zv::text {

struct StringViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace zv::text
