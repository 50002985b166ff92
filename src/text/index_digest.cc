/*
 * Sums entry digests on two sides, what the records imply and what a partition holds, so that
 * comparing two integers stands for comparing two sets of entries. Each added record contributes
 * its own entries at once, while the per-namespace tallies it updates become statistics entries
 * only in finish. The keys and values must be byte for byte those the index writers store, so both
 * sides rely on the shared key and codec helpers.
 */
#include "src/text/index_digest.h"

#include <algorithm>

#include "platform/checksum.h"
#include "src/backends/partition_walk.h"
#include "src/text/derived_index.h"
#include "src/text/sparse_index.h"
#include "src/text/text_codecs.h"
#include "src/text/text_keys.h"
#include "src/text/text_postings.h"

namespace zv::text {

uint64_t index_entry_digest(std::string_view key, std::string_view value) {
  // Multiplying the value's hash makes the two halves unequal in role: with a plain XOR, swapping
  // key and value would give the same digest, and a key equal to its value would give zero.
  uint64_t h = xxh3_64(key.data(), key.size()) ^ (xxh3_64(value.data(), value.size()) * 0x9E3779B97F4A7C15ull);
  // A final mix, so that sums of digests do not cancel along simple lines.
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

void ExpectedIndexDigester::add(const MemoryRecord& r) {
  // The text index keeps expired records; the other two drop them.
  add_text(r);
  // The bound is strict: a record expiring at 1000 is still live when now is 1000 and expired at
  // 1001. An absent or zero expiry never expires.
  const bool expired = r.expires_at_ms && *r.expires_at_ms != 0 && now_ms_ > *r.expires_at_ms;
  add_derived(r, expired);
  add_sparse(r, expired);
}

void ExpectedIndexDigester::add_text(const MemoryRecord& r) {
  const IndexedTokens s = indexed_tokens(r.ns, r.key, r.payload);
  NamespaceTally& tally = namespaces_.of(r.ns);
  for (const IndexedTokens::Term& t : s.terms) {
    const std::string_view token = s.token(t);
    key_.clear();
    append_posting_key(&key_, r.ns, token, r.key);
    value_.clear();
    append_text_posting(&value_, r.node_id, t.term_frequency, s.positions_of(t));
    out_.live.text += index_entry_digest(key_, value_);
    // Looked up by view first, so a string is allocated only for a token new to the namespace.
    auto it = tally.df.find(token);
    if (it == tally.df.end()) it = tally.df.emplace(std::string(token), 0).first;
    ++it->second;
  }
  // Written even for a record that yields no terms, which therefore still counts as a document in
  // its namespace.
  key_.clear();
  append_doc_stats_key(&key_, r.ns, r.key);
  value_.clear();
  append_doc_stats(&value_, r.node_id, s.doc_len);
  out_.live.text += index_entry_digest(key_, value_);
  ++tally.doc_count;
  tally.total_doc_len += s.doc_len;
}

// A record's entries, each key once (a list field may name one value twice).
void ExpectedIndexDigester::add_entries(std::vector<BatchOp>& ops, bool expired) {
  // The sort must be stable: equal keys keep the order they were put in, so the skip below leaves
  // the last one. Puts (k, 1) then (k, 2) count only (k, 2).
  std::stable_sort(ops.begin(), ops.end(), [](const BatchOp& a, const BatchOp& b) {
    return a.partition != b.partition ? a.partition < b.partition : a.key < b.key;
  });
  for (size_t i = 0; i < ops.size(); ++i) {
    const BatchOp& op = ops[i];
    // Of a key put twice the last counts, as in the rebuild's batch.
    if (i + 1 < ops.size() && ops[i + 1].partition == op.partition && ops[i + 1].key == op.key)
      continue;
    if (expired) {
      // Derived and sparse entries share this one limit. Past it, the index that loses an entry is
      // marked, since its sum could no longer be explained.
      if (out_.optional.size() == kMaxOptionalEntries) {
        (op.partition == Partition::kSparseIndex ? out_.sparse_unprovable
                                                 : out_.derived_unprovable) = true;
        continue;
      }
      out_.optional.push_back({op.partition, op.key, op.value});
      continue;
    }
    const uint64_t d = index_entry_digest(op.key, op.value);
    switch (op.partition) {
      case Partition::kNamespaceIndex: out_.live.ns += d; break;
      case Partition::kPayloadIndex: out_.live.payload += d; break;
      case Partition::kSparseIndex: out_.live.sparse += d; break;
      default: break;
    }
  }
}

void ExpectedIndexDigester::add_derived(const MemoryRecord& r, bool expired) {
  std::vector<BatchOp> ops;
  if (!append_derived_index_put_ops(r, &ops).ok()) {
    out_.derived_unprovable = true;
    return;
  }
  add_entries(ops, expired);
}

void ExpectedIndexDigester::add_sparse(const MemoryRecord& r, bool expired) {
  auto ops = sparse_posting_put_ops(r);
  if (!ops.ok()) {
    out_.sparse_unprovable = true;
    return;
  }
  add_entries(*ops, expired);
}

ExpectedIndexDigests ExpectedIndexDigester::finish() const {
  // Works on a copy, so out_ never contains statistics and a repeated call does not add them
  // twice.
  ExpectedIndexDigests out = out_;
  std::string key, value;
  for (const auto& [ns, tally] : namespaces_.all()) {
    key.clear();
    append_namespace_stats_key(&key, ns);
    value.clear();
    append_namespace_stats(&value, tally.doc_count, tally.total_doc_len);
    out.live.text += index_entry_digest(key, value);
    for (const auto& [token, df] : tally.df) {
      key.clear();
      append_term_stats_key(&key, ns, token);
      value.clear();
      append_term_stats(&value, df);
      out.live.text += index_entry_digest(key, value);
    }
  }
  return out;
}

ZolvaResult<PartitionDigest> digest_partition(StorageBackend& backend, Partition p) {
  PartitionDigest out;
  ZV_TRY(for_each_pair(backend, p, "", [&](std::string_view key, std::string_view value) {
    ++out.entries;
    out.digest += index_entry_digest(key, value);
    return true;
  }));
  return out;
}

bool digest_proves(StorageBackend& backend, Partition p, uint64_t live, uint64_t held,
                   const std::vector<OptionalEntry>& optional) {
  if (live == held) return true;
  for (const OptionalEntry& e : optional) {
    // Adds the digest only if the partition holds this very value; an absent or different one adds
    // nothing. With live 10, held 17 and one stored optional entry of digest 7, the sums meet at
    // 17.
    if (e.partition != p) continue;
    auto got = backend.get(p, e.key);
    if (!got.ok()) return false;
    if (*got && **got == e.value) live += index_entry_digest(e.key, e.value);
  }
  return live == held;
}

}  // namespace zv::text
