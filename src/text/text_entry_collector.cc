#include "src/text/text_entry_collector.h"

#include <algorithm>
#include <numeric>

#include "platform/prefetch.h"
#include "src/backends/key_order.h"
#include "src/text/text_codecs.h"
#include "src/text/text_keys.h"
#include "src/text/text_postings.h"

namespace zv::text {

uint32_t TextEntryCollector::namespace_of(std::string_view ns) {
  // Records mostly come one namespace after another.
  if (!records_.empty() && namespaces_[records_.back().ns].name == ns) return records_.back().ns;
  auto it = namespace_index_.find(ns);
  if (it != namespace_index_.end()) return it->second;
  const auto id = static_cast<uint32_t>(namespaces_.size());
  namespaces_.emplace_back().name = ns;
  namespace_index_.emplace(std::string(ns), id);
  return id;
}

std::string_view TextEntryCollector::posting_value(size_t i) const {
  const size_t end = i + 1 < postings_.size() ? postings_[i + 1].value_at : values_.size();
  return std::string_view(values_).substr(postings_[i].value_at, end - postings_[i].value_at);
}

void TextEntryCollector::add(const MemoryRecord& r) {
  const IndexedTokens s = indexed_tokens(r.ns, r.key, r.payload, &skipped_tokens);
  const uint32_t ns = namespace_of(r.ns);
  Namespace& acc = namespaces_[ns];
  Record rec{ns, record_keys_.size(), r.key.size(), r.node_id, s.doc_len, postings_.size(),
             s.terms.size()};
  record_keys_.append(r.key);
  for (const IndexedTokens::Term& t : s.terms) {
    const std::string_view token = s.token(t);
    auto it = acc.terms.find(token);
    if (it == acc.terms.end()) {
      it = acc.terms.emplace(std::string(token), static_cast<uint32_t>(terms_.size())).first;
      terms_.push_back(Term{ns, it->first, 0});
    }
    ++terms_[it->second].df;
    postings_.push_back(Posting{it->second, values_.size()});
    append_text_posting(&values_, r.node_id, t.term_frequency, s.positions_of(t));
  }
  records_.push_back(rec);
  counts.posting_entries += s.terms.size();
  ++counts.record_count;
  ++counts.doc_stats_entries;
  ++acc.doc_count;
  acc.total_doc_len += s.doc_len;
}

PackedBatch TextEntryCollector::finish() {
  // Namespaces by name, then records by (namespace, key, add order) and
  // terms by (namespace, token): the orders of their keys' variable parts.
  std::vector<uint32_t> ns_rank(namespaces_.size());
  {
    uint32_t rank = 0;
    for (const auto& [name, id] : namespace_index_) ns_rank[id] = rank++;
  }
  std::vector<uint32_t> record_order(records_.size());
  std::iota(record_order.begin(), record_order.end(), 0u);
  std::stable_sort(record_order.begin(), record_order.end(), [&](uint32_t a, uint32_t b) {
    const Record& x = records_[a];
    const Record& y = records_[b];
    if (x.ns != y.ns) return ns_rank[x.ns] < ns_rank[y.ns];
    return record_key(x) < record_key(y);
  });
  std::vector<uint32_t> term_order(terms_.size());
  std::iota(term_order.begin(), term_order.end(), 0u);
  std::sort(term_order.begin(), term_order.end(), [&](uint32_t a, uint32_t b) {
    const Term& x = terms_[a];
    const Term& y = terms_[b];
    if (x.ns != y.ns) return ns_rank[x.ns] < ns_rank[y.ns];
    return x.token < y.token;
  });
  // The postings by (term, record): a counting pass by term over the
  // records in order.
  std::vector<size_t> slot(terms_.size() + 1, 0);
  {
    std::vector<uint32_t> term_rank(terms_.size());
    for (uint32_t i = 0; i < term_order.size(); ++i) term_rank[term_order[i]] = i;
    for (Posting& p : postings_) {
      p.term = term_rank[p.term];
      ++slot[p.term + 1];
    }
  }
  std::partial_sum(slot.begin(), slot.end(), slot.begin());
  // Each posting's value and record at its place: the writing pass below
  // then reads these in order, and the values alone at random.
  struct Placed {
    size_t value_at = 0;
    uint32_t value_size = 0;
    uint32_t record = 0;
  };
  std::vector<Placed> placed(postings_.size());
  for (const uint32_t r : record_order) {
    const Record& rec = records_[r];
    for (size_t i = rec.first_posting; i < rec.first_posting + rec.posting_count; ++i) {
      const std::string_view value = posting_value(i);
      placed[slot[postings_[i].term]++] = Placed{postings_[i].value_at,
                                                 static_cast<uint32_t>(value.size()), r};
    }
  }
  // slot[k] is now where term k's postings end.

  PackedBatch out;
  size_t bytes = values_.size();
  for (const Posting& p : postings_) {
    const Term& t = terms_[term_order[p.term]];
    bytes += namespaces_[t.ns].name.size() + t.token.size() + 2;
  }
  // Statistics values take at most 24 bytes (a document's), 10 (a term's).
  for (const Record& r : records_) {
    bytes += kDocStatsPrefix.size() + namespaces_[r.ns].name.size() + 1 + r.key_size + 24;
  }
  for (const Term& t : terms_) {
    bytes += kTermStatsPrefix.size() + namespaces_[t.ns].name.size() + 1 + t.token.size() + 10;
  }
  out.reserve(postings_.size() + records_.size() + terms_.size() + namespaces_.size(), bytes);
  std::string* buf = out.buffer();
  constexpr Partition kText = Partition::kTextIndex;
  std::string prefix;  // namespace, 0x00, token, 0x00
  for (size_t k = 0; k < term_order.size(); ++k) {
    const Term& t = terms_[term_order[k]];
    prefix.clear();
    append_posting_key(&prefix, namespaces_[t.ns].name, t.token, {});
    constexpr size_t kAhead = 8;  // values are read at random: fetched early
    const size_t end = slot[k];
    for (size_t i = k == 0 ? 0 : slot[k - 1]; i < end; ++i) {
      if (i + kAhead < placed.size()) zv::prefetch_line(values_.data() + placed[i + kAhead].value_at);
      const Placed& p = placed[i];
      const size_t key_at = out.mark();
      buf->append(prefix);
      buf->append(record_key(records_[p.record]));
      const size_t value_at = out.mark();
      buf->append(values_, p.value_at, p.value_size);
      out.push_put(kText, key_at, value_at);
    }
  }
  placed = {};
  values_ = {};
  postings_ = {};
  for (const uint32_t r : record_order) {
    const Record& rec = records_[r];
    const size_t key_at = out.mark();
    append_doc_stats_key(buf, namespaces_[rec.ns].name, record_key(rec));
    const size_t value_at = out.mark();
    append_doc_stats(buf, rec.node_id, rec.doc_len);
    out.push_put(kText, key_at, value_at);
  }
  for (const auto& [name, id] : namespace_index_) {
    const size_t key_at = out.mark();
    append_namespace_stats_key(buf, name);
    const size_t value_at = out.mark();
    append_namespace_stats(buf, namespaces_[id].doc_count, namespaces_[id].total_doc_len);
    out.push_put(kText, key_at, value_at);
  }
  for (const uint32_t i : term_order) {
    const Term& t = terms_[i];
    const size_t key_at = out.mark();
    append_term_stats_key(buf, namespaces_[t.ns].name, t.token);
    const size_t value_at = out.mark();
    append_term_stats(buf, t.df);
    out.push_put(kText, key_at, value_at);
  }
  counts.term_stats_entries = terms_.size();
  counts.namespace_stats_entries = namespaces_.size();

  // The order above is the keys' byte order whenever no namespace holds a
  // zero byte or begins with 0xFF, which writers never store; a crafted
  // record may, and then the keys are sorted (stably) after all.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out.key(i) < out.key(i - 1)) {
      std::vector<std::string_view> keys(out.size());
      for (size_t k = 0; k < out.size(); ++k) keys[k] = out.key(k);
      const std::vector<uint32_t> order = key_order(keys);
      out.reorder(order);
      break;
    }
  }
  return out;
}

}  // namespace zv::text
