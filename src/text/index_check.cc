/*
 * Works out from the records what the text and namespace indexes ought to hold, counts what the
 * backend does hold, and compares the two. Records go one at a time into an
 * `ExpectedIndexCounter`, whose finish() adds the totals taken per namespace; the count_*
 * functions walk the stored partitions for the other side. Entry digests are summed in 64 bits,
 * wrapping on overflow, so records and stored pairs may be visited in different orders and still
 * agree.
 */
#include "src/text/index_check.h"

#include "src/backends/partition_walk.h"
#include "src/record/memory_record.h"
#include "src/record/node_key.h"
#include "src/record/record_gist.h"
#include "src/text/derived_index.h"
#include "src/text/index_digest.h"
#include "src/text/key_limit.h"
#include "src/text/text_tokenizer.h"
#include "src/text/text_index_state.h"
#include "src/text/text_rebuild.h"
#include "src/text/text_postings.h"

namespace zv::text {

uint64_t namespace_entry_digest(std::string_view key, std::string_view value) {
  return index_entry_digest(key, value);
}

void ExpectedIndexCounter::add(const EngineNode& node) {
  // Expired records are let through here because add_values still counts their text entries and
  // sorts their namespace entry apart from the live ones.
  std::optional<MemoryRecord> r = MemoryRecord::from_node(node, /*exclude_expired=*/false);
  if (r) add(*r);
}

void ExpectedIndexCounter::add(const MemoryRecord& r) {
  add_values(r.ns, r.key, r.payload, r.node_id, r.expires_at_ms,
             r.sparse_vector ? r.sparse_vector->size() : 0);
}

void ExpectedIndexCounter::add_stored(std::span<const FieldEntryView> fields, NodeId id,
                                      uint32_t flags, float confidence_score) {
  StoredRecordGist gist;
  // The gist spares building a whole `MemoryRecord`. kNoRecord adds nothing to any count, and
  // kBuild falls through to the full build below.
  switch (stored_record_gist(fields, flags, &gist)) {
    case GistOutcome::kRecord:
      add_values(gist.ns, gist.key, gist.payload, id, gist.expires_at_ms, 0);
      return;
    case GistOutcome::kNoRecord:
      return;
    case GistOutcome::kBuild:
      break;
  }
  std::optional<MemoryRecord> r = MemoryRecord::from_stored(fields, id, flags, confidence_score,
                                                            VectorRepr{}, /*exclude_expired=*/false);
  if (r) add(*r);
}

void ExpectedIndexCounter::add_values(std::string_view ns, std::string_view key,
                                      std::string_view payload, NodeId id,
                                      const std::optional<uint64_t>& expires_at_ms,
                                      size_t sparse_dims) {
  // Numbers start at 1 and differ for each record, so they can serve as the mark a token was last
  // counted under. Text counts are taken before the expiry test, so an expired record adds to
  // text_records and postings too.
  const uint64_t number = ++out_.text_records;
  TokenTally& tally = terms_.of(ns);
  // Only counts are wanted: a record's distinct tokens are told apart by the
  // record that last counted each one, with no positions gathered or sorted.
  for_each_token(payload, [&](std::string_view token) {
    // Tokens x, y, x in one record add two postings: the second x already carries this record's
    // number. A token that token_fits refuses adds none.
    if (tally.count(token, number, [&] { return token_fits(ns, token, key); })) ++out_.postings;
  });
  // The entry's key is built in one buffer kept from record to record, and
  // its value on the stack: a live record's entry is only summed.
  assign_namespace_index_key(&entry_key_, ns, key);
  char entry_value[kNodeKeyLen];
  write_node_key(id, entry_value);
  const std::string_view value(entry_value, kNodeKeyLen);
  // An expiry that is absent or 0 means the record never expires, and one equal to the clock is
  // still live: with 1000 stored, the record is live at 1000 and expired at 1001.
  if (expires_at_ms && *expires_at_ms != 0 && now_ms_ > *expires_at_ms) {
    // Past the cap the entry itself is lost, and the flag tells namespace_index_names_records that
    // its list is incomplete.
    if (out_.expired_entries.size() < kMaxExpiredEntries)
      out_.expired_entries.emplace_back(entry_key_, value);
    else
      out_.expired_overflow = true;
    return;
  }
  out_.live_entry_digest += namespace_entry_digest(entry_key_, value);
  ++out_.live_records;
  out_.sparse_postings += sparse_dims;
}

ExpectedIndexCounts ExpectedIndexCounter::finish() const {
  ExpectedIndexCounts out = out_;
  out.namespace_stats = terms_.all().size();
  // Terms are tallied per namespace, so a token used in two namespaces counts twice. The sums go
  // into a copy, which leaves the counter able to take more records.
  for (const auto& [ns, tally] : terms_.all()) out.term_stats += tally.size();
  return out;
}

ExpectedIndexCounts count_expected_entries(const std::vector<EngineNode>& nodes, uint64_t now_ms) {
  ExpectedIndexCounter counter(now_ms);
  for (const EngineNode& node : nodes) counter.add(node);
  return counter.finish();
}

ZolvaResult<StoredTextCounts> count_stored_text_entries(StorageBackend& backend,
                                                        uint64_t* digest) {
  StoredTextCounts out;
  auto count = [&](std::string_view key) {
    switch (classify_text_key(key)) {
      case TextKeyKind::kPosting: ++out.postings; break;
      case TextKeyKind::kDocStats: ++out.doc_stats; break;
      case TextKeyKind::kTermStats: ++out.term_stats; break;
      case TextKeyKind::kNamespaceStats: ++out.namespace_stats; break;
      case TextKeyKind::kOtherStats: ++out.other_stats; break;
    }
    return true;
  };
  // Without a digest to fill, the walk asks for keys alone and no values.
  if (digest == nullptr) {
    ZV_TRY(for_each_key(backend, Partition::kTextIndex, "", count));
    return out;
  }
  *digest = 0;
  ZV_TRY(for_each_pair(backend, Partition::kTextIndex, "",
                       [&](std::string_view key, std::string_view value) {
                         *digest += index_entry_digest(key, value);
                         return count(key);
                       }));
  return out;
}

ZolvaResult<uint64_t> count_pairs(StorageBackend& backend, Partition partition) {
  uint64_t n = 0;
  ZV_TRY(for_each_key(backend, partition, "", [&](std::string_view) {
    ++n;
    return true;
  }));
  return n;
}

ZolvaResult<NamespaceEntryCounts> count_namespace_entries(StorageBackend& backend) {
  NamespaceEntryCounts out;
  ZV_TRY(for_each_pair(backend, Partition::kNamespaceIndex, "", [&](std::string_view key, std::string_view value) {
    ++out.entries;
    out.digest += namespace_entry_digest(key, value);
    return true;
  }));
  return out;
}

bool namespace_index_names_records(StorageBackend& backend, const ExpectedIndexCounts& want,
                                   uint64_t digest) {
  // An expired record's entry may or may not still be stored, and either is accepted. With a live
  // sum of 100 and one expired entry of digest 7, a stored sum of 100 matches at once, and 107
  // matches after the lookup finds that entry.
  uint64_t implied = want.live_entry_digest;
  if (implied == digest) return true;
  if (want.expired_overflow) return false;
  for (const auto& [key, value] : want.expired_entries) {
    auto got = backend.get(Partition::kNamespaceIndex, key);
    if (!got.ok()) return false;
    // An entry stored with another value is not added, so its digest stays unexplained in the
    // stored sum.
    if (*got && **got == value) implied += namespace_entry_digest(key, value);
  }
  return implied == digest;
}

TextIndexStatus text_index_state_status(StorageBackend& backend, const TextIndexCounts& e,
                                        bool skip_counts) {
  auto state = TextIndexState::read(backend);
  if (!state.ok()) return {false, "decode_error: " + state.error().message()};
  if (!*state) return {false, "missing"};
  const TextIndexState& s = **state;
  if (!s.is_compatible()) return {false, "incompatible"};
  const bool counts_equal = s.record_count == e.record_count &&
                            s.posting_entries == e.posting_entries &&
                            s.doc_stats_entries == e.doc_stats_entries &&
                            s.term_stats_entries == e.term_stats_entries &&
                            s.namespace_stats_entries == e.namespace_stats_entries;
  // Skipping the counts waives just their comparison: the state must still decode, exist and be
  // compatible.
  if (skip_counts || counts_equal) return {true, "current"};
  return {false, "count_mismatch"};
}

}  // namespace zv::text
