// TextEntryCollector: the text-index entries of many records (a full rebuild's
// or an audit's), gathered into one packed batch of Puts in ascending key
// order: every record's postings and document statistics, then the term and
// namespace statistics summed over the records. Postings are grouped by
// token as they come, so the big order costs counting passes rather than a
// sort of millions of keys. Not thread-safe; one collector per rebuild.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/record/memory_record.h"
#include "src/record/packed_batch.h"
#include "src/text/string_hash.h"
#include "src/text/text_index_state.h"

namespace zv::text {

class TextEntryCollector {
 public:
  // Adds one record's entries. Records sharing a namespace and key (never
  // stored so by a writer) each keep their entries, the later one after.
  void add(const MemoryRecord& r);
  // The Puts in ascending unsigned byte order of the keys, a key put twice
  // in add order; the counts and skipped tokens are complete. Call once.
  PackedBatch finish();

  TextIndexCounts counts;
  uint64_t skipped_tokens = 0;

 private:
  struct Namespace {
    std::string name;
    // token -> its term's index; the map's keys are the terms' token bytes.
    std::unordered_map<std::string, uint32_t, StringViewHash, std::equal_to<>> terms;
    uint64_t doc_count = 0;
    uint64_t total_doc_len = 0;
  };
  struct Term {
    uint32_t ns = 0;
    std::string_view token;  // a key of its namespace's map: stable
    uint64_t df = 0;
  };
  struct Record {
    uint32_t ns = 0;
    size_t key_at = 0;  // the key is record_keys_[key_at, key_at + key_size)
    size_t key_size = 0;
    NodeId node_id = 0;
    uint32_t doc_len = 0;
    size_t first_posting = 0;  // its postings are postings_[first, first + count)
    size_t posting_count = 0;
  };
  // One posting; its value is values_[value_at, next posting's value_at).
  struct Posting {
    uint32_t term = 0;
    size_t value_at = 0;
  };

  uint32_t namespace_of(std::string_view ns);
  std::string_view record_key(const Record& r) const {
    return std::string_view(record_keys_).substr(r.key_at, r.key_size);
  }
  std::string_view posting_value(size_t i) const;

  std::vector<Namespace> namespaces_;
  std::map<std::string, uint32_t, std::less<>> namespace_index_;
  std::vector<Term> terms_;
  std::vector<Record> records_;
  std::string record_keys_;
  std::vector<Posting> postings_;
  std::string values_;
};

}  // namespace zv::text
