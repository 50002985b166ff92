#include "src/text/record_change.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/backends/key_order.h"
#include "src/runtime/operational_counters.h"
#include "src/text/derived_index.h"
#include "src/text/sparse_index.h"
#include "src/text/text_codecs.h"
#include "src/text/text_index_state.h"
#include "src/text/text_keys.h"
#include "src/text/text_postings.h"
#include "src/text/text_stats.h"

namespace zv::text {

namespace {

// (namespace, token) order, which is the byte order of the statistics keys.
bool term_less(std::string_view ns_a, std::string_view token_a, std::string_view ns_b,
               std::string_view token_b) {
  const int c = ns_a.compare(ns_b);
  return c != 0 ? c < 0 : token_a < token_b;
}

// A term statistic a change moves; the token views the change's tokens.
struct TermDelta {
  std::string_view ns;
  std::string_view token;
  int64_t delta = 0;
  size_t stat = 0;  // its place among the statistics of the whole list
};

// Puts the batch in (partition, key) order, one key's operations in list
// order. The order is found on views of the keys; only the entries move.
void to_partition_and_key_order(PackedBatch* batch) {
  std::vector<std::string_view> keys;
  keys.reserve(batch->size());
  for (size_t i = 0; i < batch->size(); ++i) keys.push_back(batch->key(i));
  const std::vector<uint32_t> by_key = key_order(keys);
  keys = {};
  // A stable counting pass by partition over the key order.
  std::array<size_t, kPartitionCount + 1> starts{};
  for (size_t i = 0; i < batch->size(); ++i) {
    ++starts[static_cast<size_t>(batch->entry(i).partition) + 1];
  }
  for (size_t p = 1; p < starts.size(); ++p) starts[p] += starts[p - 1];
  std::vector<uint32_t> order(batch->size());
  for (const uint32_t i : by_key) {
    order[starts[static_cast<size_t>(batch->entry(i).partition)]++] = i;
  }
  batch->reorder(order);
}

struct NamespaceDelta {
  std::string_view ns;
  int64_t doc_count = 0;
  int64_t total_doc_len = 0;
  size_t stat = 0;
};

// The deltas a change computes before it reads any statistics, in flat
// arrays: the terms by (namespace, token), each once and none with a zero
// delta; the (at most two) namespaces by name.
struct ChangeDeltas {
  std::vector<TermDelta> terms;
  std::vector<NamespaceDelta> namespaces;
  TextEntryDeltas entries;
};

void add_term_deltas(std::string_view ns, const IndexedTokens& tokens, int64_t delta,
                     ChangeDeltas* d) {
  // One allocation for a record's tokens rather than a growth per doubling.
  d->terms.reserve(d->terms.size() + tokens.terms.size());
  for (const IndexedTokens::Term& t : tokens.terms) d->terms.push_back({ns, tokens.token(t), delta});
}

NamespaceDelta& namespace_delta(std::string_view ns, ChangeDeltas* d) {
  for (NamespaceDelta& nd : d->namespaces) {
    if (nd.ns == ns) return nd;
  }
  return d->namespaces.emplace_back(NamespaceDelta{ns});
}

// Orders a change's term deltas and folds one token's removal and addition
// into one delta; a token in both records at once moves nothing. A change of
// one record (an insert or a delete) has nothing to fold: a record's tokens
// are distinct, and each moves by one.
void settle_term_deltas(ChangeDeltas* d, bool one_record) {
  std::vector<TermDelta>& terms = d->terms;
  auto less = [](const TermDelta& a, const TermDelta& b) {
    return term_less(a.ns, a.token, b.ns, b.token);
  };
  // Each record's tokens come sorted: an insert or a delete is in order.
  if (!std::is_sorted(terms.begin(), terms.end(), less)) {
    std::stable_sort(terms.begin(), terms.end(), less);
  }
  if (one_record) return;
  size_t out = 0;
  for (size_t i = 0; i < terms.size();) {
    TermDelta merged = terms[i];
    size_t j = i + 1;
    for (; j < terms.size() && terms[j].ns == merged.ns && terms[j].token == merged.token; ++j) {
      merged.delta += terms[j].delta;
    }
    if (merged.delta != 0) terms[out++] = merged;
    i = j;
  }
  terms.resize(out);
  std::sort(d->namespaces.begin(), d->namespaces.end(),
            [](const NamespaceDelta& a, const NamespaceDelta& b) { return a.ns < b.ns; });
  std::erase_if(d->namespaces, [](const NamespaceDelta& nd) {
    return nd.doc_count == 0 && nd.total_doc_len == 0;
  });
}

void remove_old_text(const MemoryRecord& o, const IndexedTokens& s, ChangeDeltas* d,
                     PackedBatch* batch) {
  for (const IndexedTokens::Term& t : s.terms) {
    const size_t key_at = batch->mark();
    append_posting_key(batch->buffer(), o.ns, s.token(t), o.key);
    batch->push_del(Partition::kTextIndex, key_at);
  }
  const size_t key_at = batch->mark();
  append_doc_stats_key(batch->buffer(), o.ns, o.key);
  batch->push_del(Partition::kTextIndex, key_at);
  add_term_deltas(o.ns, s, -1, d);
  NamespaceDelta& nd = namespace_delta(o.ns, d);
  nd.doc_count -= 1;
  nd.total_doc_len -= s.doc_len;
  d->entries.doc_stats_entries -= 1;
}

void add_new_text(const MemoryRecord& n, const IndexedTokens& s, ChangeDeltas* d,
                  PackedBatch* batch) {
  append_posting_puts(n.ns, n.key, s, n.node_id, batch);
  const size_t key_at = batch->mark();
  append_doc_stats_key(batch->buffer(), n.ns, n.key);
  const size_t value_at = batch->mark();
  append_doc_stats(batch->buffer(), n.node_id, s.doc_len);
  batch->push_put(Partition::kTextIndex, key_at, value_at);
  add_term_deltas(n.ns, s, 1, d);
  NamespaceDelta& nd = namespace_delta(n.ns, d);
  nd.doc_count += 1;
  nd.total_doc_len += s.doc_len;
  d->entries.doc_stats_entries += 1;
}

// The entry-count move of one statistics key going from `before` to `after`
// (zero meaning absent).
int64_t entry_move(uint64_t before, uint64_t after) {
  if (before == 0 && after != 0) return 1;
  if (before != 0 && after == 0) return -1;
  return 0;
}

// The statistics a list of changes moves, each once and in key order, with
// their values after it. The term statistics' cache keys (namespace, 0x00,
// token) share one buffer.
struct StatisticsAfter {
  std::string key_bytes;
  std::vector<std::string_view> term_keys;  // cache keys
  std::vector<uint64_t> term_values;
  std::vector<std::string_view> namespaces;
  std::vector<TextNamespaceStats> namespace_values;
};

// Gives every term and namespace delta of the list its statistic: one per
// distinct (namespace, token) and per namespace, in key order.
void number_statistics(std::span<ChangeDeltas> changes, StatisticsAfter* after) {
  std::vector<TermDelta*> terms;
  std::vector<NamespaceDelta*> namespaces;
  size_t term_count = 0;
  size_t namespace_count = 0;
  for (const ChangeDeltas& d : changes) {
    term_count += d.terms.size();
    namespace_count += d.namespaces.size();
  }
  terms.reserve(term_count);
  namespaces.reserve(namespace_count);
  after->namespaces.reserve(namespace_count);
  for (ChangeDeltas& d : changes) {
    for (TermDelta& t : d.terms) terms.push_back(&t);
    for (NamespaceDelta& nd : d.namespaces) namespaces.push_back(&nd);
  }
  if (changes.size() > 1) {
    std::stable_sort(terms.begin(), terms.end(), [](const TermDelta* a, const TermDelta* b) {
      return term_less(a->ns, a->token, b->ns, b->token);
    });
    std::stable_sort(namespaces.begin(), namespaces.end(),
                     [](const NamespaceDelta* a, const NamespaceDelta* b) { return a->ns < b->ns; });
  }
  size_t bytes = 0;
  for (const TermDelta* t : terms) bytes += t->ns.size() + 1 + t->token.size();
  after->key_bytes.reserve(bytes);
  std::vector<size_t> key_at;
  key_at.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    TermDelta& t = *terms[i];
    if (i > 0 && terms[i - 1]->ns == t.ns && terms[i - 1]->token == t.token) {
      t.stat = terms[i - 1]->stat;
      continue;
    }
    t.stat = key_at.size();
    key_at.push_back(after->key_bytes.size());
    after->key_bytes.append(t.ns);
    after->key_bytes.push_back('\0');
    after->key_bytes.append(t.token);
  }
  const std::string_view all = after->key_bytes;
  after->term_keys.reserve(key_at.size());
  for (size_t i = 0; i < key_at.size(); ++i) {
    const size_t end = i + 1 < key_at.size() ? key_at[i + 1] : all.size();
    after->term_keys.push_back(all.substr(key_at[i], end - key_at[i]));
  }
  after->term_values.resize(key_at.size());
  for (size_t i = 0; i < namespaces.size(); ++i) {
    NamespaceDelta& nd = *namespaces[i];
    if (i > 0 && namespaces[i - 1]->ns == nd.ns) {
      nd.stat = namespaces[i - 1]->stat;
      continue;
    }
    nd.stat = after->namespaces.size();
    after->namespaces.push_back(nd.ns);
  }
  after->namespace_values.resize(after->namespaces.size());
}

// Steps 4 and 5 for the whole list: reads each statistic some change moves
// once, moves it change by change in list order (so a count that would go
// out of range fails as it would pair by pair, and each change's entry
// deltas are its own), and appends one Put or Delete per statistic to the
// batch. Runs under the text-index mutex.
ZolvaStatus statistics_ops(const TextIndexTarget& t, std::span<ChangeDeltas> changes,
                           StatisticsAfter* after, PackedBatch* batch) {
  number_statistics(changes, after);
  // The stored values, the terms' from the cache under one lock.
  ZV_TRY(text_term_stats_many(t.backend, t.caches, after->term_keys, after->term_values));
  for (size_t i = 0; i < after->namespaces.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(std::optional<TextNamespaceStats> stored,
                        text_namespace_stats(t.backend, t.caches, after->namespaces[i]));
    after->namespace_values[i] = stored.value_or(TextNamespaceStats{});
  }
  for (ChangeDeltas& d : changes) {
    for (const TermDelta& term : d.terms) {
      uint64_t& current = after->term_values[term.stat];
      ZV_ASSIGN_OR_RETURN(uint64_t next, checked_stat_add(current, term.delta, "df"));
      d.entries.term_stats_entries += entry_move(current, next);
      current = next;
    }
    for (const NamespaceDelta& delta : d.namespaces) {
      TextNamespaceStats& current = after->namespace_values[delta.stat];
      ZV_ASSIGN_OR_RETURN(uint64_t count, checked_stat_add(current.doc_count, delta.doc_count,
                                                           "doc_count"));
      ZV_ASSIGN_OR_RETURN(uint64_t len, checked_stat_add(current.total_doc_len,
                                                         delta.total_doc_len, "total_doc_len"));
      d.entries.namespace_stats_entries += entry_move(current.doc_count, count);
      current = TextNamespaceStats{count, len};
    }
  }
  std::string* buf = batch->buffer();
  for (size_t i = 0; i < after->term_keys.size(); ++i) {
    // The statistics key is its prefix, then the cache key's bytes as they
    // stand (namespace, 0x00, token).
    const size_t key_at = batch->mark();
    buf->append(kTermStatsPrefix);
    buf->append(after->term_keys[i]);
    const uint64_t value = after->term_values[i];
    if (value != 0) {
      const size_t value_at = batch->mark();
      append_term_stats(buf, value);
      batch->push_put(Partition::kTextIndex, key_at, value_at);
    } else {
      batch->push_del(Partition::kTextIndex, key_at);
    }
  }
  for (size_t i = 0; i < after->namespaces.size(); ++i) {
    const size_t key_at = batch->mark();
    append_namespace_stats_key(buf, after->namespaces[i]);
    const TextNamespaceStats& value = after->namespace_values[i];
    if (value.doc_count != 0) {
      const size_t value_at = batch->mark();
      append_namespace_stats(buf, value.doc_count, value.total_doc_len);
      batch->push_put(Partition::kTextIndex, key_at, value_at);
    } else {
      batch->push_del(Partition::kTextIndex, key_at);
    }
  }
  return {};
}

// The caches after the batch: the values just written win, a deleted
// statistic leaves its cache.
void refresh_caches(TextStatsCaches& caches, const StatisticsAfter& after) {
  caches.term.update_many(std::span<const std::string_view>(after.term_keys),
                          std::span<const uint64_t>(after.term_values),
                          [](uint64_t df) { return df != 0; });
  for (size_t i = 0; i < after.namespaces.size(); ++i) {
    const TextNamespaceStats& value = after.namespace_values[i];
    if (value.doc_count != 0) {
      caches.ns.upsert(after.namespaces[i], value);
    } else {
      caches.ns.erase(after.namespaces[i]);
    }
  }
}

// The document lengths held for the changed records' namespaces are stale
// once the batch is in. A batch's changes mostly share one namespace.
void forget_doc_lens(TextStatsCaches& caches, std::span<const RecordPair> changes) {
  const std::string* last = nullptr;
  auto forget = [&](const std::string& ns) {
    if (last != nullptr && *last == ns) return;
    caches.doc_len.forget(ns);
    last = &ns;
  };
  for (const auto& [o, n] : changes) {
    if (o != nullptr) forget(o->ns);
    if (n != nullptr) forget(n->ns);
  }
}

// The posting lists of every token of the old and the new records are stale
// once the batch is in (a changed record changes its length in each of
// them); the namespaces' other lists stay.
void forget_posting_lists(TextStatsCaches& caches, std::span<const RecordPair> changes,
                          std::span<const IndexedTokens> tokens) {
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& [o, n] = changes[i];
    if (o != nullptr) caches.postings.forget(o->ns, tokens[2 * i]);
    if (n != nullptr) caches.postings.forget(n->ns, tokens[2 * i + 1]);
  }
}

// Steps 9 to 11 folded into the batch: the three state records, each read
// and moved now, under the text-index mutex as before, and their Puts
// appended after the entries. A read that fails ends the folding: the
// states before it are still written with the entries, and its error is the
// change's once the batch is in, as when each state was written after it.
ZolvaStatus append_state_records(const TextIndexTarget& t, std::span<const RecordPair> changes,
                                 std::span<const DerivedStateMove> derived_moves,
                                 std::span<const TextStateMove> moves, PackedBatch* batch) {
  ZV_ASSIGN_OR_RETURN(std::optional<DerivedIndexState> derived,
                      moved_derived_index_state(t.backend, derived_moves));
  if (derived) batch->put(Partition::kInternalMetadata, kDerivedIndexStateKey, derived->encode());
  ZV_ASSIGN_OR_RETURN(std::optional<TextIndexState> text, moved_text_index_state(t.backend, moves));
  if (text) batch->put(Partition::kInternalMetadata, kTextIndexStateKey, text->encode());
  ZV_ASSIGN_OR_RETURN(std::optional<SparseIndexState> sparse,
                      moved_sparse_index_state(t.backend, changes));
  if (sparse) batch->put(Partition::kInternalMetadata, kSparseIndexStateKey, sparse->encode());
  return {};
}

// The whole list of changes, behind the caller's own operations `first`
// (none for a list of many): see apply_record_change.
ZolvaStatus apply_changes(const TextIndexTarget& t, std::span<const RecordPair> changes,
                          const PackedBatch* first) {
  OperationalCounters& counters = OperationalCounters::global();
  PackedBatch batch;
  if (first != nullptr) batch = *first;
  uint64_t skipped_payload_keys = 0;
  uint64_t skipped_tokens = 0;
  std::vector<ChangeDeltas> deltas(changes.size());
  std::vector<TextStateMove> moves(changes.size());
  std::vector<DerivedStateMove> derived_moves(changes.size());
  // The deltas view the tokens, so they live as long as the change.
  std::vector<IndexedTokens> tokens(2 * changes.size());
  StatisticsAfter after;
  // Held from the statistics read to the last state record written.
  std::unique_lock text_change(t.locks.text_change, std::defer_lock);

  // Steps 1 to 6: whatever fails here leaves the store as it was (but for
  // the caller's own operations, written alone).
  ZolvaStatus built = [&]() -> ZolvaStatus {
    for (size_t i = 0; i < changes.size(); ++i) {
      const auto& [o, n] = changes[i];
      // 1. Derived entries, with P of each record counted from its own
      // operations rather than from its keys built again.
      derived_moves[i] = {o != nullptr, n != nullptr};
      if (o != nullptr) {
        ZV_ASSIGN_OR_RETURN(derived_moves[i].old_payload_entries,
                            pack_derived_index_deletes(*o, &batch));
      }
      if (n != nullptr) {
        ZV_ASSIGN_OR_RETURN(derived_moves[i].new_payload_entries,
                            pack_derived_index_puts(*n, &batch, &skipped_payload_keys));
      }

      // 2 and 3. Text entries of the old and the new record, with their deltas.
      if (o != nullptr) {
        const IndexedTokens& s = tokens[2 * i] = indexed_tokens(o->ns, o->key, o->payload);
        remove_old_text(*o, s, &deltas[i], &batch);
        moves[i].old_postings = s.terms.size();
      }
      if (n != nullptr) {
        const IndexedTokens& s = tokens[2 * i + 1] =
            indexed_tokens(n->ns, n->key, n->payload, &skipped_tokens);
        if (changes.size() == 1) {
          // A posting and a term statistic per token, about 80 bytes for
          // both with a short token and small positions, besides the names.
          batch.reserve(batch.size() + 2 * s.terms.size() + 8,
                        batch.mark() + s.terms.size() * (2 * (n->ns.size() + n->key.size()) + 80) + 256);
        }
        add_new_text(*n, s, &deltas[i], &batch);
        moves[i].new_postings = s.terms.size();
      }
      settle_term_deltas(&deltas[i], o == nullptr || n == nullptr);
    }

    // 4 to 11 under the text-index mutex: the statistics read here are the
    // ones the batch replaces, and the state records move one batch at a time.
    text_change.lock();
    ZV_TRY(statistics_ops(t, deltas, &after, &batch));

    // 6. Sparse postings.
    for (const auto& [o, n] : changes) {
      if (o != nullptr) {
        for (const BatchOp& op : sparse_posting_delete_ops(*o)) batch.append(op);
      }
      if (n != nullptr) {
        ZV_ASSIGN_OR_RETURN(std::vector<BatchOp> puts, sparse_posting_put_ops(*n));
        for (const BatchOp& op : puts) batch.append(op);
      }
    }
    return {};
  }();
  if (!built.ok()) {
    if (first != nullptr && !first->empty()) (void)t.kv.kv_write_packed(*first);
    return built;
  }

  // The entry-count moves of the state records.
  uint64_t postings_written = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    moves[i].deltas = deltas[i].entries;
    postings_written += moves[i].new_postings.value_or(0);
  }

  // 7 and 8. A batch of many changes goes in key order (stable, so one key's
  // delete still precedes its put): the backend then walks its tree along
  // neighbouring keys. The state records join it (9 to 11), and the whole
  // is one atomic write; then the caches follow it.
  if (changes.size() > 1) to_partition_and_key_order(&batch);
  const ZolvaStatus states = append_state_records(t, changes, derived_moves, moves, &batch);
  if (ZolvaStatus written = t.kv.kv_write_packed(batch); !written.ok()) {
    if (first != nullptr && !first->empty()) (void)t.kv.kv_write_packed(*first);
    return written;
  }
  refresh_caches(t.caches, after);
  forget_doc_lens(t.caches, changes);
  forget_posting_lists(t.caches, changes, tokens);
  if (skipped_payload_keys != 0) counters.derived_payload_keys_skipped.add(skipped_payload_keys);
  if (skipped_tokens != 0) counters.text_tokens_skipped.add(skipped_tokens);
  ZV_TRY(states);

  // 12.
  if (postings_written != 0) counters.text_postings_written.add(postings_written);
  return {};
}

}  // namespace

ZolvaStatus apply_record_change(const TextIndexTarget& t, const MemoryRecord* o,
                                const MemoryRecord* n) {
  const RecordPair change{o, n};
  return apply_changes(t, std::span<const RecordPair>(&change, 1), nullptr);
}

ZolvaStatus apply_record_change(const TextIndexTarget& t, const MemoryRecord* o,
                                const MemoryRecord* n, const PackedBatch& first) {
  const RecordPair change{o, n};
  return apply_changes(t, std::span<const RecordPair>(&change, 1), &first);
}

ZolvaStatus apply_record_changes(const TextIndexTarget& t, std::span<const RecordPair> changes) {
  if (changes.empty()) return {};
  return apply_changes(t, changes, nullptr);
}

}  // namespace zv::text
