/*
 * Answers statistics lookups from two caches in front of the text-index partition, and carries
 * accepted batches over into them. A reader takes the cache's generation along with its lookup,
 * reads the backend on a miss, and hands the generation back with the value, so that a change made
 * meanwhile stops the insert. Absent entries and failed decodes are not cached, and document
 * statistics bypass these caches. The refresh has to run after the backend has accepted the batch,
 * on the same operations.
 */
#include "src/text/text_stats_cache.h"

#include <vector>

#include "src/text/index_codec_error.h"
#include "src/text/text_keys.h"

namespace zv::text {

namespace {

// A backend read decoded by `decode`; a decoding error is wrapped once more.
template <class T, class Decode>
ZolvaResult<std::optional<T>> read_decoded(StorageBackend& backend, std::string_view key,
                                           Decode decode) {
  // A backend error leaves here unchanged; only decode errors are wrapped.
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, backend.get(Partition::kTextIndex, key));
  if (!bytes) return std::optional<T>();
  ZolvaResult<T> value = decode(*bytes);
  if (!value.ok()) return make_unexpected(wrap_serialization(std::move(value).error()));
  return std::optional<T>(std::move(value).value());
}

}  // namespace

std::string term_cache_key(std::string_view ns, std::string_view token) {
  std::string key;
  key.reserve(ns.size() + 1 + token.size());
  key.append(ns);
  // Without the zero byte, ("n", "1a") and ("n1", "a") would share the key "n1a".
  key.push_back('\0');
  key.append(token);
  return key;
}

ZolvaResult<std::optional<TextDocStats>> text_doc_stats(StorageBackend& backend,
                                                        std::string_view ns,
                                                        std::string_view record_key) {
  return read_decoded<TextDocStats>(backend, doc_stats_key(ns, record_key), decode_doc_stats);
}

ZolvaResult<std::optional<uint64_t>> text_term_stats(StorageBackend& backend,
                                                     TextStatsCaches& caches,
                                                     std::string_view ns,
                                                     std::string_view token) {
  const std::string cache_key = term_cache_key(ns, token);
  // Has to come before the backend read: a generation taken afterwards would miss an upkeep that
  // ran during the read, and the older value would be cached.
  auto seen = caches.term.lookup(cache_key);
  if (seen.value) return std::optional<uint64_t>(*seen.value);
  ZV_ASSIGN_OR_RETURN(std::optional<TextTermStats> stats,
                      read_decoded<TextTermStats>(backend, term_stats_key(ns, token),
                                                  decode_term_stats));
  if (!stats) return std::optional<uint64_t>();
  // If the insert is refused, the caller still gets the value it read, which may be older than the
  // cached one.
  caches.term.insert_if_unchanged(cache_key, stats->df, seen.generation);
  return std::optional<uint64_t>(stats->df);
}

ZolvaStatus text_term_stats_many(StorageBackend& backend, TextStatsCaches& caches,
                                 std::span<const std::string_view> cache_keys,
                                 std::span<uint64_t> out) {
  std::vector<std::optional<uint64_t>> cached(cache_keys.size());
  // This one generation guards every insert in the loop.
  const uint64_t generation = caches.term.lookup_many(cache_keys, cached);
  std::string stats_key;
  // out needs a slot for each key. An error ends the loop early, with the later slots left as the
  // caller passed them.
  for (size_t i = 0; i < cache_keys.size(); ++i) {
    if (cached[i]) {
      out[i] = *cached[i];
      continue;
    }
    // The cache key is the statistics key without its prefix.
    stats_key.assign(kTermStatsPrefix);
    stats_key.append(cache_keys[i]);
    ZV_ASSIGN_OR_RETURN(std::optional<TextTermStats> stats,
                        read_decoded<TextTermStats>(backend, stats_key, decode_term_stats));
    out[i] = stats ? stats->df : 0;
    if (stats) caches.term.insert_if_unchanged(cache_keys[i], stats->df, generation);
  }
  return {};
}

ZolvaResult<std::optional<TextNamespaceStats>> text_namespace_stats(StorageBackend& backend,
                                                                    TextStatsCaches& caches,
                                                                    std::string_view ns) {
  auto seen = caches.ns.lookup(ns);
  if (seen.value) return std::optional<TextNamespaceStats>(*seen.value);
  ZV_ASSIGN_OR_RETURN(std::optional<TextNamespaceStats> stats,
                      read_decoded<TextNamespaceStats>(backend, namespace_stats_key(ns),
                                                       decode_namespace_stats));
  if (!stats) return stats;
  caches.ns.insert_if_unchanged(ns, *stats, seen.generation);
  return stats;
}

void refresh_stats_caches(TextStatsCaches& caches, std::span<const BatchOp> ops) {
  for (const BatchOp& op : ops) {
    // The same key bytes in another partition are not index statistics.
    if (op.partition != Partition::kTextIndex) continue;
    const std::string_view key = op.key;
    // Statistics keys only; the prefix test keeps the parsers (and their
    // warnings) away from postings and document statistics.
    if (key.size() > kTermStatsPrefix.size() && key.starts_with(kTermStatsPrefix)) {
      auto parsed = parse_term_stats_key(key);
      if (!parsed) continue;
      const std::string cache_key = term_cache_key(parsed->first, parsed->second);
      if (op.kind == BatchOp::Kind::kDelete) {
        caches.term.erase(cache_key);
      } else if (auto v = decode_term_stats(op.value); v.ok()) {
        // Also adds terms that no reader has asked for yet.
        caches.term.upsert(cache_key, v->df);
      }
    } else if (key.size() > kNamespaceStatsPrefix.size() - 1 &&
               key.starts_with(kNamespaceStatsPrefix)) {
      // The length test admits a key that is just the prefix, whereas the term branch wants at
      // least one more byte.
      auto ns = parse_namespace_stats_key(key);
      if (!ns) continue;
      if (op.kind == BatchOp::Kind::kDelete) {
        caches.ns.erase(*ns);
      } else if (auto v = decode_namespace_stats(op.value); v.ok()) {
        caches.ns.upsert(*ns, *v);
      }
    }
  }
}

}  // namespace zv::text
