/*
 * Supplies the default reads of a backend, built on the few reads each backend must implement. The
 * scans pull pairs from prefix_iter, either collecting them or wrapping the iterator so that early
 * keys are dropped as the caller advances. The point reads go through get and multi_get and
 * reshape the answer. A failure of the underlying read is handed on as the result.
 */
#include "src/backends/storage_backend.h"

#include <algorithm>
#include <string>

namespace zv {
namespace {

// A prefix iteration that passes over the keys up to `after` first.
class AfterKeyIter final : public PrefixIter {
 public:
  AfterKeyIter(std::unique_ptr<PrefixIter> inner, std::string after)
      : inner_(std::move(inner)), after_(std::move(after)) {}

  std::optional<ZolvaResult<KvPair>> next() override {
    return pass_over([&] { return inner_->next(); });
  }
  std::optional<ZolvaResult<View>> next_view() override {
    return pass_over([&] { return inner_->next_view(); });
  }

 private:
  // The next item of `read` past `after`, an error, or the end.
  template <class Read>
  auto pass_over(Read read) -> decltype(read()) {
    for (;;) {
      auto item = read();
      // The end and errors are let through before the key is touched, since neither has one. With
      // `after` = "b", the keys "a" and "b" are dropped and "ba" is the first returned; later
      // items skip the comparison.
      if (!item || !item->ok() || passed_ || (*item)->key > after_) {
        passed_ = true;
        return item;
      }
    }
  }

  std::unique_ptr<PrefixIter> inner_;
  std::string after_;
  bool passed_ = false;  // keys come ascending: once past `after`, all are
};

}  // namespace

ZolvaResult<std::unique_ptr<PrefixIter>> StorageBackend::prefix_iter_after(
    Partition p, std::string_view prefix, std::string_view after) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> it, prefix_iter(p, prefix));
  // The iterator outlives this call, so it keeps its own copy of `after`.
  return std::unique_ptr<PrefixIter>(std::make_unique<AfterKeyIter>(std::move(it), std::string(after)));
}

ZolvaResult<std::vector<KvPair>> StorageBackend::scan_prefix(Partition p,
                                                             std::string_view prefix) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> it, prefix_iter(p, prefix));
  std::vector<KvPair> out;
  while (std::optional<ZolvaResult<KvPair>> item = it->next()) {
    // Pairs gathered before the error are discarded.
    if (!item->ok()) return make_unexpected(std::move(*item).error());
    out.push_back(std::move(*item).value());
  }
  return out;
}

ZolvaResult<std::optional<tervik::Slice>> StorageBackend::get_held(Partition p, std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> value, get(p, key));
  if (!value) return std::optional<tervik::Slice>();
  return std::optional<tervik::Slice>(std::in_place, std::string_view(*value));
}

ZolvaStatus StorageBackend::multi_get_packed(Partition p, std::span<const std::string_view> keys,
                                             PackedValues* out) {
  std::vector<std::string> owned(keys.begin(), keys.end());
  ZV_ASSIGN_OR_RETURN(std::vector<KvPair> pairs, multi_get(p, owned));
  // Summing the sizes first lets one reservation hold all the values.
  size_t bytes = 0;
  for (const KvPair& pair : pairs) bytes += pair.value.size();
  out->clear(keys.size(), bytes);
  size_t next = 0;
  for (std::string_view key : keys) {
    // multi_get leaves absent keys out but keeps request order, so one cursor is enough: keys y,
    // missing, x against pairs y, x give a value, absent, a value.
    if (next < pairs.size() && pairs[next].key == key) {
      out->append(pairs[next++].value);
    } else {
      out->append_absent();
    }
  }
  // A pair left over matched no key from its turn on. `out` is already filled by then, so only the
  // status tells of the failure.
  if (next == pairs.size()) return {};
  const size_t got = pairs[next].key.size();
  const bool length_asked =
      std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return k.size() == got; });
  // With no key asked, every answer is one not asked.
  if (!length_asked && !keys.empty())
    return make_unexpected(ZolvaError::backend("corrupt backend: key length " +
                                               std::to_string(got) + " != " +
                                               std::to_string(keys.front().size())));
  return make_unexpected(ZolvaError::backend("corrupt backend: a batch read answered a key not asked"));
}

}  // namespace zv
