#include "src/search/keyword_stage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "platform/clock.h"
#include "platform/elapsed_ms.h"
#include "platform/short_bytes.h"
#include "platform/utf8.h"
#include "src/backends/partition_walk.h"
#include "src/record/memory_record.h"
#include "src/record/validation.h"
#include "src/runtime/operational_counters.h"
#include "src/search/bm25.h"
#include "src/search/candidate_table.h"
#include "src/search/held_length_cursor.h"
#include "src/search/hit_order.h"
#include "src/search/keyword_scoring.h"
#include "src/search/phrase.h"
#include "src/search/query_terms.h"
#include "src/search/ranked_reads.h"
#include "src/text/derived_index.h"
#include "src/text/doc_len_cache.h"
#include "src/text/posting_cache.h"
#include "src/text/text_codecs.h"
#include "src/text/text_index_state.h"
#include "src/text/text_keys.h"
#include "src/text/text_stats_cache.h"

namespace zv::search {
namespace {

constexpr std::string_view kSchemaReason =
    "text_query requires text_index schema v3; reopen writable or run rebuild_index";

void raise_elapsed(uint64_t start_ns) {
  OperationalCounters::global().text_lexical_query_ms.max(whole_ms_since(start_ns));
}

ZolvaStatus check_state(StorageBackend& backend) {
  auto state = text::TextIndexState::read(backend);
  if (!state.ok()) return make_unexpected(ZolvaError::not_found("text_index_state", "bm25"));
  if (!state->has_value()) return make_unexpected(ZolvaError::not_found("text_index", "bm25"));
  if (!(*state)->is_compatible()) {
    return make_unexpected(ZolvaError::validation("text_index_schema", std::string(kSchemaReason)));
  }
  return {};
}

// The term-statistics key would pass the index key limit: such a term is
// never stored, so it is absent without a read.
bool term_unstorable(std::string_view ns, std::string_view token) {
  return text::kTermStatsPrefix.size() + ns.size() + 1 + token.size() > text::kMaxIndexKeyBytes;
}

// The document length of a posting's record, read once per call; `stats`
// are the statistics a pass over the namespace's found for it, if any, and
// are read by key when absent or naming another node. When the
// statistics are absent or name another node, the record may have been
// deleted (or replaced) since the posting was read: the posting and the
// statistics are read again, and a posting that is gone or names another
// node by then is skipped (none), as the node read would drop it. Only a
// state that persists is the damaged index it appears to be.
ZolvaResult<std::optional<uint32_t>> doc_len_of(StorageEngine& engine, std::string_view ns,
                                                std::string_view token,
                                                std::string_view record_key, NodeId id,
                                                std::optional<text::TextDocStats> stats) {
  StorageBackend& backend = *engine.backend;
  if (!stats || stats->node_id != id) {
    ZV_ASSIGN_OR_RETURN(stats, text::text_doc_stats(backend, ns, record_key));
  }
  if (!stats || stats->node_id != id) {
    // The posting as it stands now: gone, or naming another node (the
    // record was deleted, or deleted and stored again), means the posting
    // read belongs to a node that no longer holds the record.
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> posting,
                        backend.get(Partition::kTextIndex, text::posting_key(ns, token, record_key)));
    if (!posting) return std::optional<uint32_t>();
    auto now = text::decode_text_posting(*posting);
    if (now.ok() && now->node_id != id) return std::optional<uint32_t>();
    ZV_ASSIGN_OR_RETURN(stats, text::text_doc_stats(backend, ns, record_key));
    if (!stats) return make_unexpected(ZolvaError::not_found("document_stats", "unknown"));
    if (stats->node_id != id) {
      return make_unexpected(
          ZolvaError::search("text_query found posting/doc stats mismatch; run rebuild_index"));
    }
  }
  return std::optional<uint32_t>(stats->doc_len);
}

// The document statistics of one namespace read in key order beside a term's
// postings, which come in the same record-key order: when a term's postings
// cover a good part of the namespace, one pass over its statistics costs
// less than a lookup per record.
class DocStatsPass {
 public:
  static ZolvaResult<DocStatsPass> open(StorageBackend& backend, std::string_view ns) {
    DocStatsPass pass;
    pass.prefix_ = text::doc_stats_key(ns, "");
    ZV_ASSIGN_OR_RETURN(pass.iter_, backend.prefix_iter(Partition::kTextIndex, pass.prefix_));
    ZV_TRY(pass.advance());
    return pass;
  }

  // The statistics stored under `record_key`, or none when the pass holds
  // none (keys asked in ascending order).
  ZolvaResult<std::optional<text::TextDocStats>> find(std::string_view record_key) {
    while (current_ && current_->key.substr(prefix_.size()) < record_key) {
      ZV_TRY(advance());
    }
    if (!current_ || current_->key.substr(prefix_.size()) != record_key) {
      return std::optional<text::TextDocStats>();
    }
    ZV_ASSIGN_OR_RETURN(text::TextDocStats stats, text::decode_doc_stats(current_->value));
    return std::optional<text::TextDocStats>(stats);
  }

 private:
  ZolvaStatus advance() {
    current_.reset();
    if (auto item = iter_->next_view()) {
      if (!item->ok()) return make_unexpected(std::move(*item).error());
      current_ = std::move(**item);
    }
    return {};
  }

  std::string prefix_;
  std::unique_ptr<PrefixIter> iter_;
  std::optional<PrefixIter::View> current_;
};

// The document length of a posting's record as doc_len_of reads it, with
// the statistics the pass over the namespace found for it, if one runs.
ZolvaResult<std::optional<uint32_t>> read_doc_len(StorageEngine& engine, std::string_view ns,
                                                  std::string_view token,
                                                  std::string_view record_key, NodeId id,
                                                  std::optional<DocStatsPass>& pass) {
  std::optional<text::TextDocStats> passed;
  if (pass) {
    ZV_ASSIGN_OR_RETURN(passed, pass->find(record_key));
  }
  return doc_len_of(engine, ns, token, record_key, id, passed);
}

// Every document length of the namespace from one pass over its statistics;
// null when one of them does not decode (the damaged entry is then reported
// by the reads that need it, as without the table).
ZolvaResult<std::shared_ptr<const text::DocLenTable>> build_doc_lens(StorageBackend& backend,
                                                                     std::string_view ns,
                                                                     uint64_t doc_count) {
  const std::string prefix = text::doc_stats_key(ns, "");
  auto table = std::make_shared<text::DocLenTable>(
      static_cast<size_t>(std::min<uint64_t>(doc_count, text::kDocLenCacheMaxEntries)));
  bool damaged = false;
  ZV_TRY(for_each_pair(backend, Partition::kTextIndex, prefix,
                       [&](std::string_view key, std::string_view value) {
                         auto stats = text::decode_doc_stats(value);
                         if (!stats.ok()) {
                           damaged = true;
                           return false;
                         }
                         table->append(stats->node_id, key.substr(prefix.size()), stats->doc_len);
                         return true;
                       }));
  if (damaged) return std::shared_ptr<const text::DocLenTable>();
  table->index_appended();
  table->note_order(ns);
  return std::shared_ptr<const text::DocLenTable>(std::move(table));
}

// A pass over the statistics pays when a term's records are at least this
// share of the namespace's: a lookup by key costs about as much as stepping
// over this many entries.
constexpr uint64_t kDocStatsPassRatio = 6;

// The held lengths are built for a term with at least this share of the
// namespace's records. The pass that builds them serves every later query
// until a write in the namespace, while a list filled without them reads
// each record's statistics by key, a read worth tens of steps of a pass.
constexpr uint64_t kDocLenTableRatio = 32;

// The most candidates sized for in advance: the statistics could be damaged,
// and past this the table grows as it goes.
constexpr uint64_t kReserveCap = uint64_t{1} << 20;

constexpr size_t kNoSlot = SIZE_MAX;

ZolvaError unreadable_posting(const ZolvaError& error) {
  return ZolvaError::search("text_query found an unreadable posting; run rebuild_index: " +
                            error.message());
}

// Scores every posting of one term read from the backend into the
// candidates, with no held structure (the switched-off road); returns the
// number of postings scored.
ZolvaResult<uint64_t> score_term_read(StorageEngine& engine, std::string_view ns,
                                      const std::string& token, float idf, float avgdl,
                                      bool keep_positions, bool pass_stats, CandidateMap& table,
                                      CandidatePositions& positions, const TextQueryHooks* hooks) {
  const std::string prefix = text::posting_prefix(ns, token);
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> iter,
                      engine.backend->prefix_iter(Partition::kTextIndex, prefix));
  std::optional<DocStatsPass> pass;
  if (pass_stats) {
    ZV_ASSIGN_OR_RETURN(pass, DocStatsPass::open(*engine.backend, ns));
  }
  uint64_t scored = 0;
  while (auto item = iter->next_view()) {
    if (!item->ok()) return make_unexpected(std::move(*item).error());
    const PrefixIter::View kv = **item;
    const std::string_view key = kv.key;
    if (key.size() >= text::kStatsMarker.size() && key.starts_with(text::kStatsMarker)) continue;
    text::TextPosting posting;
    if (keep_positions) {
      auto full = text::decode_text_posting(kv.value);
      if (!full.ok()) return make_unexpected(unreadable_posting(full.error()));
      posting = std::move(*full);
    } else {
      auto head = text::decode_posting_head(kv.value);
      if (!head.ok()) return make_unexpected(unreadable_posting(head.error()));
      posting.node_id = head->node_id;
      posting.term_frequency = head->term_frequency;
    }
    if (!key.starts_with(prefix) || !is_valid_utf8(key.substr(prefix.size()))) continue;
    const std::string_view record_key = key.substr(prefix.size());
    const NodeId id = posting.node_id;
    size_t slot = kNoSlot;
    if (Candidate* found = table.find(id)) slot = table.slot_number(found);
    const bool added = slot == kNoSlot;
    if (added) {
      if (hooks && hooks->before_doc_stats) hooks->before_doc_stats(record_key);
      ZV_ASSIGN_OR_RETURN(std::optional<uint32_t> doc_len,
                          read_doc_len(engine, ns, token, record_key, id, pass));
      if (!doc_len) continue;
      slot = table.slot_number(table.find_or_add(id, record_key).first);
      Candidate& c = table.slots()[slot].value;
      c.length_norm = bm25_length_norm(*doc_len, avgdl);
      c.score = bm25_contribution_normed(posting.term_frequency, c.length_norm, idf);
    } else {
      Candidate& c = table.slots()[slot].value;
      c.score = c.score + bm25_contribution_normed(posting.term_frequency, c.length_norm, idf);
    }
    if (keep_positions) {
      if (added) positions.emplace_back();
      positions[slot][token] = std::move(posting.positions);
    }
    ++scored;
  }
  return scored;
}

// A posting a fill has read ahead of its entry's check: what the check and
// the list need of it, its key and positions held in place.
struct AheadPosting {
  static constexpr size_t kKeyBytes = 32;
  static constexpr size_t kPositions = 8;

  // Whether a posting's key and positions fit in place.
  static bool fits(std::string_view record_key, size_t positions) {
    return record_key.size() <= kKeyBytes && positions <= kPositions;
  }

  std::string_view record_key() const { return std::string_view(key, key_size); }
  std::span<const uint32_t> held_positions() const { return std::span(positions, position_count); }

  NodeId id = 0;
  std::optional<uint32_t> guess;  // HeldLengthCursor::locate's answer
  uint32_t term_frequency = 0;
  uint32_t key_size = 0;
  uint32_t position_count = 0;
  char key[kKeyBytes];
  uint32_t positions[kPositions];
};

// How many postings a fill reads ahead of their entries' checks: enough for
// the entries asked for to arrive from memory meanwhile.
constexpr size_t kPostingsAhead = 8;

// One term's postings read for the cache: every posting decoded in full,
// each with its record's document length (from the namespace's held
// lengths when they hold the record under that key, else read). Skips and
// fails exactly where the switched-off road does: postings read ahead are
// settled in their order before a later posting's fault or the walk's
// error is reported.
ZolvaResult<std::shared_ptr<text::PostingList>> fill_list(StorageEngine& engine, std::string_view ns,
                                                          const std::string& token, uint64_t df,
                                                          bool pass_stats,
                                                          const std::shared_ptr<const text::DocLenTable>& lens_owner,
                                                          const TextQueryHooks* hooks) {
  const text::DocLenTable* const lens = lens_owner.get();
  const std::string prefix = text::posting_prefix(ns, token);
  std::optional<DocStatsPass> pass;
  if (pass_stats && lens == nullptr) {
    ZV_ASSIGN_OR_RETURN(pass, DocStatsPass::open(*engine.backend, ns));
  }
  auto list = std::make_shared<text::PostingList>(lens_owner);
  // The statistics' count sizes the columns; the statistics could be
  // damaged, so only up to a bound.
  list->reserve(static_cast<size_t>(std::min(df, kReserveCap)));
  std::optional<HeldLengthCursor> held;
  if (lens != nullptr) held.emplace(*lens);
  text::TextPosting decoded;  // one buffer of positions for the whole list
  std::optional<ZolvaError> failed;
  // A posting's entry (`guess` from locate, or none without held lengths):
  // held, or else its length read; false once a read fails.
  const auto settle = [&](NodeId id, std::optional<uint32_t> guess, std::string_view record_key,
                          uint32_t term_frequency, std::span<const uint32_t> positions) -> bool {
    if (hooks && hooks->before_doc_stats) hooks->before_doc_stats(record_key);
    if (held) {
      if (const std::optional<uint32_t> at = held->confirm(guess, id, record_key)) {
        list->add_held(*at, term_frequency, positions);
        return true;
      }
    }
    auto doc_len = read_doc_len(engine, ns, token, record_key, id, pass);
    if (!doc_len.ok()) {
      failed = std::move(doc_len).error();
      return false;
    }
    if (*doc_len) list->add(id, record_key, term_frequency, positions, **doc_len);
    return true;
  };
  // The postings read ahead, oldest first.
  std::array<AheadPosting, kPostingsAhead> ahead;
  size_t oldest = 0;
  size_t waiting = 0;
  const auto settle_oldest = [&]() -> bool {
    const AheadPosting& p = ahead[oldest];
    oldest = (oldest + 1) % kPostingsAhead;
    --waiting;
    return settle(p.id, p.guess, p.record_key(), p.term_frequency, p.held_positions());
  };
  const auto settle_all = [&]() -> bool {
    while (waiting > 0) {
      if (!settle_oldest()) return false;
    }
    return true;
  };
  // One walk over the stored postings in key order: the pairs a prefix
  // iterator would hand out, without building an entry for each.
  const auto visit = [&](std::string_view key, std::string_view value) -> bool {
    if (starts_with_short(key, text::kStatsMarker)) return true;
    if (held) {
      // Read straight into the next free slot when the posting fits it;
      // the oldest waiting posting is settled first when none is free, as
      // it would be before this one is held.
      if (waiting == kPostingsAhead && !settle_oldest()) return false;
      AheadPosting& p = ahead[(oldest + waiting) % kPostingsAhead];
      size_t count = 0;
      if (text::decode_posting_in_place(value, &p.id, &p.term_frequency, p.positions, &count)) {
        if (!starts_with_short(key, prefix)) return true;
        const std::string_view record_key(key.data() + prefix.size(), key.size() - prefix.size());
        if (!is_valid_utf8(record_key)) return true;
        if (record_key.size() > AheadPosting::kKeyBytes) {
          return settle_all() && settle(p.id, held->locate(p.id), record_key, p.term_frequency,
                                        std::span<const uint32_t>(p.positions, count));
        }
        ++waiting;
        p.guess = held->locate(p.id);
        p.key_size = static_cast<uint32_t>(record_key.size());
        copy_short(p.key, record_key.data(), record_key.size());
        p.position_count = static_cast<uint32_t>(count);
        return true;
      }
    }
    if (auto read = text::decode_text_posting_into(value, &decoded); !read.ok()) {
      if (settle_all()) failed = unreadable_posting(read.error());
      return false;
    }
    if (!starts_with_short(key, prefix) || !is_valid_utf8(key.substr(prefix.size()))) return true;
    const std::string_view record_key = key.substr(prefix.size());
    const NodeId id = decoded.node_id;
    if (!held || !AheadPosting::fits(record_key, decoded.positions.size())) {
      return settle_all() && settle(id, held ? held->locate(id) : std::nullopt, record_key,
                                    decoded.term_frequency, decoded.positions);
    }
    if (waiting == kPostingsAhead && !settle_oldest()) return false;
    AheadPosting& p = ahead[(oldest + waiting) % kPostingsAhead];
    ++waiting;
    p.id = id;
    p.guess = held->locate(id);
    p.term_frequency = decoded.term_frequency;
    p.key_size = static_cast<uint32_t>(record_key.size());
    copy_short(p.key, record_key.data(), record_key.size());
    p.position_count = static_cast<uint32_t>(decoded.positions.size());
    for (size_t i = 0; i < decoded.positions.size(); ++i) p.positions[i] = decoded.positions[i];
    return true;
  };
  const ZolvaStatus walked = for_each_pair(*engine.backend, Partition::kTextIndex, prefix, visit);
  // The postings still ahead come before the walk's end or error.
  if (!failed) settle_all();
  if (failed) return make_unexpected(std::move(*failed));
  ZV_TRY(walked);
  list->seal(ns);
  return list;
}


ZolvaResult<std::vector<SearchHit>> run(StorageEngine& engine, std::string_view ns,
                                        std::string_view query, const FieldMap& filters,
                                        uint64_t limit, uint64_t start_ns, const TextQueryHooks* hooks,
                                        NodeReads* lean) {
  OperationalCounters& counters = OperationalCounters::global();
  ZV_TRY(check_state(*engine.backend));

  const text::ParsedTextQuery parsed = query_index_terms(query);
  if (parsed.terms.empty()) {
    counters.text_lexical_queries.add(1);
    return std::vector<SearchHit>();
  }

  ZV_ASSIGN_OR_RETURN(std::optional<text::TextNamespaceStats> ns_stats,
                      text::text_namespace_stats(*engine.backend, engine.text_stats, ns));
  if (!ns_stats || ns_stats->doc_count == 0) {
    raise_elapsed(start_ns);
    counters.text_lexical_queries.add(1);
    return std::vector<SearchHit>();
  }
  const float avgdl = bm25_avgdl(ns_stats->doc_count, ns_stats->total_doc_len);

  const bool keep_positions = !parsed.phrases.empty();
  // The terms' statistics first: their document counts bound the
  // candidates (at most the namespace's documents), so the table is sized
  // once instead of growing while the postings are scored.
  struct ScoredTerm {
    const std::string* token;
    uint64_t df;
  };
  std::vector<ScoredTerm> terms;
  uint64_t df_sum = 0;
  for (const std::string& token : parsed.terms) {
    if (term_unstorable(ns, token)) continue;
    ZV_ASSIGN_OR_RETURN(std::optional<uint64_t> df,
                        text::text_term_stats(*engine.backend, engine.text_stats, ns, token));
    if (!df || *df == 0) continue;
    terms.push_back(ScoredTerm{&token, *df});
    df_sum = df_sum + std::min(*df, ns_stats->doc_count);
  }
  // Each term's list: held by the engine since an earlier query, or read
  // now. The generation is read before the held lengths are looked up, so a
  // list filled from lengths an upkeep has since dropped stays out.
  const bool bypass = hooks != nullptr && hooks->bypass_caches;
  text::PostingCache& cache = engine.text_stats.postings;
  const uint64_t generation = bypass ? 0 : cache.generation();
  text::DocLenCache::Lookup held;
  if (!bypass) held = engine.text_stats.doc_len.lookup(ns);
  std::shared_ptr<const text::DocLenTable> lens = std::move(held.table);
  const auto pass_stats = [&](uint64_t df) { return df >= ns_stats->doc_count / kDocStatsPassRatio; };
  // Sized only on the roads that score every posting: the cut builds its
  // own, far smaller table, and zeroing an index the size of the namespace
  // for nothing costs a short query more than its scoring.
  CandidateMap table;
  const auto reserve_all = [&] {
    table.reserve(static_cast<size_t>(std::min({df_sum, ns_stats->doc_count, kReserveCap})));
  };
  if (bypass) reserve_all();
  CandidatePositions positions;
  std::vector<std::shared_ptr<const text::PostingList>> lists;  // the candidates borrow their keys
  std::vector<const std::string*> list_tokens;
  std::vector<float> list_idfs;
  lists.reserve(terms.size());
  uint64_t scored = 0;
  for (const ScoredTerm& term : terms) {
    const std::string& token = *term.token;
    const float idf = bm25_idf(ns_stats->doc_count, term.df);
    if (bypass) {
      ZV_ASSIGN_OR_RETURN(uint64_t n, score_term_read(engine, ns, token, idf, avgdl, keep_positions,
                                                      pass_stats(term.df), table, positions, hooks));
      scored += n;
      continue;
    }
    std::shared_ptr<const text::PostingList> list = cache.find(ns, token);
    if (list == nullptr) {
      // A term naming more than a few of the namespace's records: one pass
      // over its statistics builds the held lengths, for this list and the
      // later ones.
      if (lens == nullptr && term.df >= ns_stats->doc_count / kDocLenTableRatio &&
          ns_stats->doc_count <= text::kDocLenCacheMaxEntries) {
        ZV_ASSIGN_OR_RETURN(lens, build_doc_lens(*engine.backend, ns, ns_stats->doc_count));
        if (lens != nullptr) engine.text_stats.doc_len.insert_if_unchanged(ns, lens, held.generation);
      }
      ZV_ASSIGN_OR_RETURN(std::shared_ptr<text::PostingList> filled,
                          fill_list(engine, ns, token, term.df, pass_stats(term.df), lens,
                                    hooks));
      if (hooks && hooks->after_list_fill) hooks->after_list_fill(token);
      cache.insert_if_unchanged(ns, token, filled, generation);
      list = std::move(filled);
    }
    scored += list->size();
    lists.push_back(std::move(list));
    list_tokens.push_back(&token);
    list_idfs.push_back(idf);
  }
  // A page of a known size ranks and reads its best few candidates first.
  const size_t keep = limit > 0 && limit <= kReserveCap ? ranked_first_count(SIZE_MAX, limit) : 0;
  // Without phrases, a page of a known size needs only the candidates that
  // may rank among its best few; the rest are scored only when those do not
  // fill the page. Twice the page is kept: the fewer kept, the sooner the
  // cut, and a page that loses more than half of them to the reads' drops
  // (expired, filtered or gone records) is rare.
  bool partial = false;
  if (!keep_positions) {
    const size_t cut_keep = static_cast<size_t>(std::min<uint64_t>(keep, 2 * limit));
    std::optional<CandidateMap> best =
        best_of_entries(lists, list_tokens, list_idfs, avgdl, cut_keep, hooks);
    if (!best) {
      best = lists.size() == 1 ? best_of_one(*lists[0], list_idfs[0], avgdl, cut_keep)
                               : best_by_bound(lists, list_tokens, list_idfs, avgdl, cut_keep, hooks);
    }
    if (best) {
      table = std::move(*best);
      partial = true;
    }
  }
  if (!partial) {
    if (!bypass) reserve_all();
    score_lists(lists, list_tokens, list_idfs, avgdl, keep_positions, table, positions);
  }
  // Every record the lists name, for the reads that need them all.
  const auto complete = [&] {
    if (!partial) return;
    table = CandidateMap();
    reserve_all();
    score_lists(lists, list_tokens, list_idfs, avgdl, keep_positions, table, positions);
    partial = false;
  };
  if (hooks && hooks->after_posting_scan) hooks->after_posting_scan();

  // Candidates missing a phrase are no candidates. Without phrases every
  // slot is one, and none is listed: a common word scores thousands.
  std::vector<uint32_t> kept;
  if (keep_positions) {
    for (size_t s = 0; s < table.slots().size(); ++s) {
      if (all_phrases_match(parsed.phrases, positions[s])) kept.push_back(static_cast<uint32_t>(s));
    }
  }
  size_t kept_count = keep_positions ? kept.size() : table.size();
  const auto kept_slot = [&](size_t i) -> const CandidateMap::Slot& {
    return table.slots()[keep_positions ? kept[i] : i];
  };

  // Ranked before reading when the order is known without the records (no
  // NaN score, every posting naming its record's key); otherwise every
  // candidate is read in id order and sorted.
  std::vector<SearchHit> hits;
  bool any_nan = false;
  for (size_t i = 0; i < kept_count && !any_nan; ++i) any_nan = std::isnan(kept_slot(i).value.score);
  std::optional<std::vector<SearchHit>> ranked;
  bool reported = false;
  const auto candidate = [&](size_t i) {
    const CandidateMap::Slot& slot = kept_slot(i);
    return RankedCandidate{slot.id, slot.value.score, table.key(slot)};
  };
  if (partial) {
    // The candidates held hold the best `keep`; the rest are scored only
    // when the best do not fill the page (there may be more than are held).
    BestCandidates best(keep, kept_count);
    for (size_t i = 0; i < kept_count; ++i) best.offer(candidate(i));
    ZV_ASSIGN_OR_RETURN(ranked, read_best_then_all(engine, ns, filters, limit, best.take(), SIZE_MAX, [&] {
                          complete();
                          std::vector<RankedCandidate> all;
                          all.reserve(table.size());
                          for (size_t i = 0; i < table.size(); ++i) all.push_back(candidate(i));
                          return all;
                        }, lean, &reported));
  } else if (!any_nan && limit > 0) {
    ZV_ASSIGN_OR_RETURN(ranked, rank_and_read(engine, ns, filters, limit, kept_count, candidate,
                                              lean, &reported));
  }
  if (ranked) {
    hits = std::move(*ranked);
  } else if (limit > 0) {
    complete();
    kept_count = table.size();
    reported = false;
    std::vector<std::pair<NodeId, float>> scored_ids;
    scored_ids.reserve(kept_count);
    for (size_t i = 0; i < kept_count; ++i) {
      scored_ids.emplace_back(kept_slot(i).id, kept_slot(i).value.score);
    }
    std::sort(scored_ids.begin(), scored_ids.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ZV_ASSIGN_OR_RETURN(hits, read_all_then_rank(engine, ns, filters, limit, scored_ids, lean));
  }
  if (!reported) record_hits_access(engine, hits);
  counters.text_lexical_queries.add(1);
  counters.text_candidates_scored.add(scored);
  raise_elapsed(start_ns);
  return hits;
}

}  // namespace

ZolvaResult<std::vector<SearchHit>> text_query(StorageEngine& engine, std::string_view ns,
                                               std::string_view query, const FieldMap& filters,
                                               uint64_t limit, const TextQueryHooks* hooks) {
  return run(engine, ns, query, filters, limit, monotonic_ns(), hooks, nullptr);
}

ZolvaResult<std::vector<SearchHit>> text_query_lean(StorageEngine& engine, std::string_view ns,
                                                    std::string_view query,
                                                    const FieldMap& filters, uint64_t limit,
                                                    NodeReads& lean) {
  return run(engine, ns, query, filters, limit, monotonic_ns(), nullptr, &lean);
}

}  // namespace zv::search
