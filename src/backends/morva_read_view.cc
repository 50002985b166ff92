/*
 * Turns items read from a keyspace's tree into values: an inline value is taken as it is, an
 * indirection is followed into the blob files. The three functions differ in what they hand out: a
 * shared slice, a copied string, or a pair built on that string.
 */
#include "src/backends/morva_read_view.h"

#include "tervik/blob/resolve_indirection.h"

namespace zv {

tervik::TervikResult<tervik::Slice> resolve_held(uint64_t tree_id, const tervik::SuperVersion& sv,
                                                 tervik::BlockCache& cache, tervik::InternalValue&& item) {
  // The slice is moved out, so the caller must not use the item's value afterwards.
  if (item.key.value_type != tervik::ValueType::kIndirection) return std::move(item.value);
  ZV_ASSIGN_OR_RETURN(auto resolved, tervik::vlog::resolve_indirection(tree_id, sv.version.blob_files(),
                                                                       sv.version.id(), cache, item));
  return std::move(resolved.second);
}

tervik::TervikResult<std::string> resolve_value(uint64_t tree_id, const tervik::SuperVersion& sv,
                                                tervik::BlockCache& cache, const tervik::InternalValue& item) {
  if (item.key.value_type != tervik::ValueType::kIndirection) return std::string(item.value.view());
  // The blob files come from the super version passed in, which must be the one the item was read
  // from.
  ZV_ASSIGN_OR_RETURN(auto resolved, tervik::vlog::resolve_indirection(tree_id, sv.version.blob_files(),
                                                                       sv.version.id(), cache, item));
  return std::string(resolved.second.view());
}

tervik::TervikResult<KvPair> resolve_pair(uint64_t tree_id, const tervik::SuperVersion& sv,
                                          tervik::BlockCache& cache, const tervik::InternalValue& item) {
  // A failed resolve returns here, before the key is copied.
  ZV_ASSIGN_OR_RETURN(std::string value, resolve_value(tree_id, sv, cache, item));
  return KvPair{std::string(item.key.user_key.view()), std::move(value)};
}

}  // namespace zv
