/*
 * Turns a node into its partition 0 value, or into the error of the first check that fails: filter
 * size, vector length and edge count, norm, then encoded size. Encoding comes after the cheaper
 * refusals, and the value measured against the cap is the one returned.
 */
#include "src/storage/write_checks.h"

#include <cmath>

#include "platform/fill_message.h"
#include "src/index/hnsw_index.h"
#include "src/record/node_codec.h"
#include "src/storage/node_record_header.h"
#include "src/storage/vfile.h"

namespace zv {

namespace {

// The sum is kept in float, so {0, 0} gives a root of 0, below kNormEpsilon, and an empty vector
// counts as zero too.
bool zero_norm(const VectorRepr& v) {
  std::optional<std::vector<float>> q = v.to_f32_vec();
  if (!q) return false;  // kept without links, never refused
  if (q->empty()) return true;
  float sum = 0.0f;
  for (float x : *q) sum += x * x;
  return std::sqrt(sum) < kNormEpsilon;
}

}  // namespace

ZolvaResult<std::string> check_node_write(const EngineNode& node, const VectorIndexPort* index,
                                          size_t* fields_size) {
  if (node.bitset.size() > FilterBitset::kMaxWords) ZV_TRY(check_filter_size(FilterBitset(node.bitset)));
  ZV_TRY(check_record_limits(node.id, store_vector_layout(node.vector).len, node.edges.size()));
  if (index && index->metric() == DistanceMetric::kCosine && zero_norm(node.vector) &&
      !index->contains(node.id)) {
    return make_unexpected(
        ZolvaError::invalid_input(fill(kZeroNormNodeMessage, {node_id_to_string(node.id)})));
  }
  std::string value;
  const size_t fields = encode_node_metadata_of(node, 1, &value);
  if (fields_size != nullptr) *fields_size = fields;
  // The cap applies to encoded bytes, so `*fields_size` is already set when this refuses.
  if (value.size() > kMaxStoredValueBytes)
    return make_unexpected(payload_cap_error(kNodeMetadataLabel, value.size()));
  return value;
}

}  // namespace zv
