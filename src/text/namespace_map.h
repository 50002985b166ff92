// A map from namespace names to a value per namespace (a tally of its
// tokens, say) that keeps the last namespace looked up in front: records of
// one namespace mostly come together, so most lookups compare one name.
// Ordered by name. Not thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zv::text {

template <class V>
class NamespaceMap {
 public:
  // The namespace's value, made empty at its first lookup.
  V& of(std::string_view ns) {
    if (last_ != nullptr && last_ns_ == ns) return *last_;
    auto it = map_.find(ns);
    if (it == map_.end()) it = map_.emplace(std::string(ns), V()).first;
    last_ns_.assign(ns);
    last_ = &it->second;
    return it->second;
  }
  const std::map<std::string, V, std::less<>>& all() const { return map_; }

 private:
  std::map<std::string, V, std::less<>> map_;
  std::string last_ns_;
  V* last_ = nullptr;  // the value of last_ns_; map nodes never move
};

}  // namespace zv::text
