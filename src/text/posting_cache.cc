#include "src/text/posting_cache.h"

#include <algorithm>
#include <utility>

#include "platform/utf8.h"
#include "src/record/node_key.h"
#include "src/text/text_codecs.h"
#include "src/text/text_keys.h"
#include "src/text/text_stats_cache.h"

namespace zv::text {
namespace {

// Past this many namespaces with a stamp and no list, their stamps fold into
// the floor: the map stays bounded by the namespaces that hold lists.
constexpr size_t kMaxNamespaceStamps = 4096;

}  // namespace

void PostingList::add(NodeId id, std::string_view record_key, uint32_t term_frequency,
                      std::span<const uint32_t> positions, uint32_t doc_len) {
  ids_.push_back(id);
  frequencies_.push_back(term_frequency);
  doc_lens_.push_back(doc_len);
  keys_.append(record_key);
  key_ends_.push_back(static_cast<uint32_t>(keys_.size()));
  positions_.insert(positions_.end(), positions.begin(), positions.end());
  position_ends_.push_back(static_cast<uint32_t>(positions_.size()));
  max_term_frequency_ = std::max(max_term_frequency_, term_frequency);
  min_doc_len_ = std::min(min_doc_len_, doc_len);
}

void PostingList::note_ids_of(std::string_view ns) {
  ids_follow_keys_ = true;
  for (size_t i = 0; i < size() && ids_follow_keys_; ++i) {
    ids_follow_keys_ = ids_[i] == record_node_id(ns, key(i));
  }
  keys_ascending_ = true;
  for (size_t i = 1; i < size() && keys_ascending_; ++i) keys_ascending_ = key(i - 1) < key(i);
}

size_t PostingList::find_key(std::string_view record_key) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (key(mid) < record_key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < size() && key(lo) == record_key ? lo : size();
}

void PostingList::reserve(size_t postings) {
  ids_.reserve(postings);
  frequencies_.reserve(postings);
  doc_lens_.reserve(postings);
  key_ends_.reserve(postings);
  position_ends_.reserve(postings);
}

void PostingList::shrink() {
  ids_.shrink_to_fit();
  frequencies_.shrink_to_fit();
  doc_lens_.shrink_to_fit();
  key_ends_.shrink_to_fit();
  position_ends_.shrink_to_fit();
  keys_.shrink_to_fit();
  positions_.shrink_to_fit();
}

size_t PostingList::bytes() const {
  return sizeof(*this) + ids_.capacity() * sizeof(NodeId) +
         (frequencies_.capacity() + doc_lens_.capacity() + key_ends_.capacity() +
          position_ends_.capacity() + positions_.capacity()) *
             sizeof(uint32_t) +
         keys_.capacity();
}

uint64_t PostingCache::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::shared_ptr<const PostingList> PostingCache::find(std::string_view ns, std::string_view token) {
  std::lock_guard lock(mu_);
  auto state = namespaces_.find(ns);
  if (state != namespaces_.end()) {
    auto it = state->second.lists.find(token);
    if (it != state->second.lists.end()) {
      ++hits_;
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->list;
    }
  }
  ++misses_;
  return nullptr;
}

uint64_t PostingCache::stamp_of(std::string_view ns) const {
  auto it = namespaces_.find(ns);
  return it == namespaces_.end() ? floor_ : it->second.stamp;
}

PostingCache::NamespaceState& PostingCache::state_of(std::string_view ns) {
  auto it = namespaces_.find(ns);
  if (it != namespaces_.end()) return it->second;
  if (namespaces_.size() >= kMaxNamespaceStamps) {
    for (auto at = namespaces_.begin(); at != namespaces_.end();) {
      if (at->second.lists.empty()) {
        floor_ = std::max(floor_, at->second.stamp);
        at = namespaces_.erase(at);
      } else {
        ++at;
      }
    }
  }
  return namespaces_.emplace(std::string(ns), NamespaceState{floor_, {}}).first->second;
}

void PostingCache::unlink(Lru::iterator at, Lru* out) {
  bytes_ -= at->bytes;
  at->owner->lists.erase(std::string_view(at->token));
  out->splice(out->begin(), lru_, at);
}

bool PostingCache::insert_if_unchanged(std::string_view ns, std::string_view token,
                                       std::shared_ptr<const PostingList> list,
                                       uint64_t seen_generation) {
  const size_t bytes = list->bytes();
  if (bytes > budget_ / 4) return false;
  Lru fresh;  // the node is built before the lock is taken
  fresh.push_back(Node{std::string(token), nullptr, bytes, std::move(list)});
  Lru evicted;  // the lists leave after the lock is released
  std::lock_guard lock(mu_);
  if (stamp_of(ns) > seen_generation) return false;
  NamespaceState& state = state_of(ns);
  if (state.lists.count(token) != 0) return false;  // another reader filled it first
  while (bytes_ + bytes > budget_ && !lru_.empty()) unlink(std::prev(lru_.end()), &evicted);
  fresh.front().owner = &state;
  lru_.splice(lru_.begin(), fresh);
  state.lists.emplace(std::string_view(lru_.front().token), lru_.begin());
  bytes_ += bytes;
  return true;
}

void PostingCache::forget(std::string_view ns, const IndexedTokens& tokens) {
  Lru dropped;
  std::lock_guard lock(mu_);
  NamespaceState& state = state_of(ns);
  state.stamp = ++generation_;
  for (const IndexedTokens::Term& t : tokens.terms) {
    if (state.lists.empty()) break;
    auto it = state.lists.find(tokens.token(t));
    if (it != state.lists.end()) unlink(it->second, &dropped);
  }
}

void PostingCache::clear() {
  Lru dropped;
  Namespaces namespaces;
  std::lock_guard lock(mu_);
  floor_ = ++generation_;
  namespaces.swap(namespaces_);
  dropped.swap(lru_);
  bytes_ = 0;
}

PostingCache::Counts PostingCache::counts() const {
  std::lock_guard lock(mu_);
  return Counts{hits_, misses_, lru_.size(), bytes_};
}

std::vector<PostingCache::Entry> PostingCache::entries() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(lru_.size());
  for (const auto& [ns, state] : namespaces_) {
    for (const auto& [token, at] : state.lists) out.push_back(Entry{ns, std::string(token), at->list});
  }
  return out;
}

ZolvaStatus check_posting_cache(StorageBackend& backend, const PostingCache& cache) {
  for (const PostingCache::Entry& e : cache.entries()) {
    const std::string prefix = posting_prefix(e.ns, e.token);
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> iter,
                        backend.prefix_iter(Partition::kTextIndex, prefix));
    PostingList fresh;
    while (auto item = iter->next_view()) {
      if (!item->ok()) return make_unexpected(std::move(*item).error());
      const PrefixIter::View kv = **item;
      if (kv.key.starts_with(kStatsMarker)) continue;
      if (!kv.key.starts_with(prefix) || !is_valid_utf8(kv.key.substr(prefix.size()))) continue;
      const std::string_view record_key = kv.key.substr(prefix.size());
      ZV_ASSIGN_OR_RETURN(TextPosting posting, decode_text_posting(kv.value));
      ZV_ASSIGN_OR_RETURN(std::optional<TextDocStats> stats, text_doc_stats(backend, e.ns, record_key));
      if (!stats || stats->node_id != posting.node_id) {
        return make_unexpected(ZolvaError::search("posting without its document statistics: " +
                                                  std::string(record_key)));
      }
      fresh.add(posting.node_id, record_key, posting.term_frequency, posting.positions,
                stats->doc_len);
    }
    fresh.note_ids_of(e.ns);
    if (!(fresh == *e.list)) {
      const auto ids = [](const PostingList& l) {
        std::string s;
        for (size_t i = 0; i < l.size(); ++i) {
          s += std::string(l.key(i)) + ":" + std::to_string(l.doc_len(i)) + " ";
        }
        return s;
      };
      return make_unexpected(ZolvaError::search("cached list of '" + e.token + "' in '" + e.ns +
                                                "' differs from a fresh scan: cached " +
                                                ids(*e.list) + "fresh " + ids(fresh)));
    }
  }
  return {};
}

}  // namespace zv::text
