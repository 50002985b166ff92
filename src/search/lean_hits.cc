#include "src/search/lean_hits.h"

#include <array>

#include "src/record/memory_record.h"
#include "src/record/validation.h"
#include "src/storage/stored_record.h"

namespace zv::search {
namespace {

// Lookups of reserved fields asked in ascending name order, walking the
// sorted fields once instead of searching the tree for each.
class FieldWalk {
 public:
  explicit FieldWalk(const FieldMap& f) : it_(f.begin()), end_(f.end()) {}
  const FieldValue* find(std::string_view name) {
    // One comparison a step: it tells both whether to step on and whether
    // the name was found.
    for (; it_ != end_; ++it_) {
      const int c = std::string_view(it_->first).compare(name);
      if (c >= 0) return c == 0 ? &it_->second : nullptr;
    }
    return nullptr;
  }

 private:
  FieldMap::const_iterator it_;
  FieldMap::const_iterator end_;
};


const std::string* string_of(const FieldValue* v) { return v != nullptr ? v->if_string() : nullptr; }

}  // namespace

std::optional<std::pair<const StoredBatch*, size_t>> NodeReads::find(NodeId id) const {
  for (const Admitted& a : admitted_) {
    const StoredBatch& batch = batches_[a.batch];
    if (batch.id(a.node) == id) return std::make_pair(&batch, a.node);
  }
  return std::nullopt;
}

std::optional<SearchHit> lean_hit_of(const EngineNode& node, std::string_view ns,
                                     const FieldMap& filters, float score) {
  if (!node.is_live() || node.fields.empty()) return std::nullopt;
  // In ascending name order.
  FieldWalk walk(node.fields);
  const bool created = reserved_time(walk.find(kZolvaCreatedAt)).has_value();
  const std::optional<uint64_t> expires = reserved_time(walk.find(kZolvaExpiresAt));
  const std::string* key = string_of(walk.find(kZolvaKey));
  const std::string* node_ns = string_of(walk.find(kZolvaNamespace));
  const bool payload = string_of(walk.find(kZolvaPayload)) != nullptr;
  const bool updated = reserved_time(walk.find(kZolvaUpdatedAt)).has_value();
  const bool version = reserved_time(walk.find(kZolvaVersion)).has_value();
  if (node_ns == nullptr || key == nullptr || !payload || !created || !updated || !version) {
    return std::nullopt;
  }
  if (expires && *expires != 0 && record_now_ms() > *expires) return std::nullopt;
  if (*node_ns != ns) return std::nullopt;
  // The record's metadata is every field but the reserved ones.
  for (const auto& [field, want] : filters) {
    if (is_reserved_field_name(field)) return std::nullopt;
    auto it = node.fields.find(field);
    if (it == node.fields.end() || !(it->second == want)) return std::nullopt;
  }
  SearchHit hit;
  hit.record.ns = *node_ns;
  hit.record.key = *key;
  hit.record.node_id = node.id;
  hit.score = score;
  return hit;
}

std::optional<SearchHit> lean_hit_of(const StoredBatch& batch, size_t i, std::string_view ns,
                                     const FieldMap& filters, float score) {
  if (const EngineNode* whole = batch.whole(i)) return lean_hit_of(*whole, ns, filters, score);
  const std::optional<std::string_view> key = stored_record_key(batch, i, ns);
  if (!key) return std::nullopt;
  // The record's metadata is every field but the reserved ones.
  for (const auto& [field, want] : filters) {
    const std::optional<FieldValue> have = stored_metadata_value(batch.fields(i), field);
    if (!have || !(*have == want)) return std::nullopt;
  }
  SearchHit hit;
  hit.record.ns = std::string(ns);
  hit.record.key = std::string(*key);
  hit.record.node_id = batch.id(i);
  hit.score = score;
  return hit;
}

ZolvaStatus complete_hits(std::vector<SearchHit>& hits,
                          std::initializer_list<const NodeReads*> reads) {
  for (SearchHit& hit : hits) {
    for (const NodeReads* r : reads) {
      const auto found = r->find(hit.record.node_id);
      if (!found) continue;
      // The node passed lean_hit_of when it was read; expiry since then
      // does not drop it, as a record built at the read would not be.
      std::optional<MemoryRecord> record = found->first->record(found->second, false);
      if (!record) {
        // lean_hit_of and the record builder disagree: a page of records
        // that hold only a key would pass for a result.
        return make_unexpected(ZolvaError::search("a search hit's record could not be built"));
      }
      hit.record = std::move(*record);
      break;
    }
  }
  return {};
}

}  // namespace zv::search
