#include "src/search/lean_hits.h"

#include <algorithm>
#include <cassert>

#include "src/record/memory_record.h"
#include "src/record/validation.h"

namespace zv::search {
namespace {

const std::string* string_field(const FieldMap& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? nullptr : it->second.if_string();
}

// An Int field of at least 0, as MemoryRecord reads its times.
std::optional<uint64_t> time_field(const FieldMap& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  const int64_t* v = it->second.if_int();
  if (v == nullptr || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

bool reserved_name(std::string_view name) {
  return name.starts_with(kReservedPrefix) &&
         std::find(kReservedFieldNames.begin(), kReservedFieldNames.end(), name) !=
             kReservedFieldNames.end();
}

}  // namespace

const EngineNode* NodeReads::find(NodeId id) const {
  for (const EngineNode* n : admitted_) {
    if (n->id == id) return n;
  }
  return nullptr;
}

bool node_makes_hit(const EngineNode& node, std::string_view ns, const FieldMap& filters) {
  if (!node.is_live() || node.fields.empty()) return false;
  const FieldMap& f = node.fields;
  const std::string* node_ns = string_field(f, kZolvaNamespace);
  if (node_ns == nullptr || string_field(f, kZolvaKey) == nullptr ||
      string_field(f, kZolvaPayload) == nullptr) {
    return false;
  }
  if (!time_field(f, kZolvaCreatedAt) || !time_field(f, kZolvaUpdatedAt) ||
      !time_field(f, kZolvaVersion)) {
    return false;
  }
  const std::optional<uint64_t> expires = time_field(f, kZolvaExpiresAt);
  if (expires && *expires != 0 && record_now_ms() > *expires) return false;
  if (*node_ns != ns) return false;
  // The record's metadata is every field but the reserved ones.
  for (const auto& [field, want] : filters) {
    if (reserved_name(field)) return false;
    auto it = f.find(field);
    if (it == f.end() || !(it->second == want)) return false;
  }
  return true;
}

SearchHit lean_hit(const EngineNode& node, float score) {
  SearchHit hit;
  hit.record.ns = *string_field(node.fields, kZolvaNamespace);
  hit.record.key = *string_field(node.fields, kZolvaKey);
  hit.record.node_id = node.id;
  hit.score = score;
  return hit;
}

void complete_hits(std::vector<SearchHit>& hits, std::initializer_list<const NodeReads*> reads) {
  for (SearchHit& hit : hits) {
    for (const NodeReads* r : reads) {
      const EngineNode* node = r->find(hit.record.node_id);
      if (node == nullptr) continue;
      // The node passed node_makes_hit when it was read; expiry since then
      // does not drop it, as a record built at the read would not be.
      std::optional<MemoryRecord> record = MemoryRecord::from_node(*node, false);
      assert(record.has_value());
      if (record) hit.record = std::move(*record);
      break;
    }
  }
}

}  // namespace zv::search
