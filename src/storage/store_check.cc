/*
 * Cross-checks three accounts of the same nodes: the tier-0 file, the vector index and the
 * key-value node records. The first two checks only report a mismatch, while index_recorded_nodes
 * also repairs the index from the file. Mismatches they detect become errors through
 * store_damage_error, so these share one format and end in the same restore advice.
 */
#include "src/storage/store_check.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/log.h"
#include "src/index/node_table.h"
#include "src/record/node_key.h"
#include "src/storage/node_record_header.h"
#include "src/storage/rebuild_from_store.h"
#include "src/storage/storage_engine.h"

namespace zv {

namespace {

constexpr const char* kStoreCheckLog = "zivir::storage::open";
constexpr std::string_view kRestoreAdvice =
    "; restore the file from a backup (the node records in the key-value store still name the "
    "nodes)";

// Whether partition 0 holds at least one node record.
ZolvaResult<bool> holds_node_records(StorageBackend& backend) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> pairs,
                      backend.prefix_iter(Partition::kDefault, std::string_view()));
  // The empty prefix walks the whole partition, and the first key of node-key length settles the
  // answer.
  while (auto item = pairs->next_view()) {
    // A failed read is passed on rather than taken for "no nodes", which would let the open carry
    // on over a damaged store.
    if (!item->ok()) return make_unexpected(std::move(*item).error());
    if ((**item).key.size() == kNodeKeyLen) return true;
  }
  return false;
}

}  // namespace

ZolvaError store_damage_error(const VFile* file, std::string_view shown, std::string_view what) {
  Magic found = {0, 0, 0, 0};
  uint16_t version = 0;
  // Six bytes cover the magic and the version. With a null or shorter file both stay zero.
  if (file != nullptr && file->bytes().size() >= 6) {
    std::memcpy(found.data(), file->bytes().data(), 4);
    // Little-endian: bytes 02 01 give 0x0102, or 258.
    version = static_cast<uint16_t>(file->bytes()[4] | (file->bytes()[5] << 8));
  }
  return ZolvaError::incompatible_format(
      kSegmentMagic, kSegmentVersion, found, version,
      "vector store " + std::string(shown) + " " + std::string(what) + std::string(kRestoreAdvice));
}

ZolvaStatus check_store_file_present(StorageBackend& backend, const std::string& path,
                                     std::string_view shown) {
  std::string what;
  if (!fs::exists(path)) {
    what = "is missing";
  } else {
    auto bytes = fs::file_size(path);
    if (!bytes.ok()) return {};  // the open that follows reports it
    if (*bytes == 0) {
      what = "is empty";
    } else if (*bytes < kSegmentHeaderLen) {
      what = "is shorter than its header (" + std::to_string(*bytes) + " bytes)";
    } else {
      auto file = File::open(path, OpenOptions{});
      if (!file.ok()) return {};
      char head[kSegmentHeaderLen];
      if (!file->read_exact_at(head, sizeof head, 0).ok()) return {};
      // One non-zero byte is enough to pass here; whether the header is valid is left to the open.
      if (std::any_of(head, head + sizeof head, [](char c) { return c != 0; })) return {};
      what = "has a zero-filled header";
    }
  }
  // Asked only once the file looks wrong, so a healthy open skips this walk. Without node records
  // the database may simply be new, and the open may create the file.
  ZV_ASSIGN_OR_RETURN(const bool nodes, holds_node_records(backend));
  if (!nodes) return {};
  return make_unexpected(
      store_damage_error(nullptr, shown, what + " although the database holds node records"));
}

ZolvaStatus check_store_covers_index(const VFile& tier0,
                                     const VectorIndexPort& index, std::string_view shown) {
  const uint64_t size = tier0.bytes().size();
  for (const NodeSummary& s : index.node_summaries()) {
    // Only offsets in segment 0 can be measured against tier 0's size.
    if ((s.storage_offset & kSegmentMask) != 0) continue;
    const uint64_t at = s.storage_offset & ~kSegmentMask;
    // The first test guards the unsigned subtraction: with size 100 and offset 120, size - at
    // would wrap to a huge number and pass.
    if (at <= size && size - at >= kNodeHeaderLen) continue;
    return make_unexpected(store_damage_error(
        &tier0, shown,
        "is shorter (" + std::to_string(size) + " bytes) than the vector index says: node " +
            node_id_to_string(s.id) + " is stored at offset " + std::to_string(at)));
  }
  return {};
}

ZolvaStatus index_recorded_nodes(const std::vector<NodeId>& unindexed, VectorIndexPort& index,
                                 const VFile& tier0, std::string_view shown) {
  // A set, so an id listed twice is counted and added once.
  const std::unordered_set<NodeId, NodeIdHash> missing(unindexed.begin(), unindexed.end());
  if (missing.empty()) return {};
  // The newest record of each such node: records are appended in write order.
  std::unordered_map<NodeId, std::pair<NodeRecordHeader, uint64_t>, NodeIdHash> newest;
  walk_store_records(tier0, [&](const NodeRecordHeader& h, uint64_t pos) {
    // insert_or_assign lets the later record win: for records at 64 and then 512, the one at 512
    // stays. Deleted records are kept too, so that a deletion hides older live ones and the node
    // does not count as absent.
    if (missing.count(h.node_id)) newest.insert_or_assign(h.node_id, std::make_pair(h, pos));
  });
  // Items are gathered first and added in one call at the end, so an error in this loop leaves the
  // index untouched.
  std::vector<RebuildItem> items;
  for (NodeId id : missing) {
    auto it = newest.find(id);
    if (it == newest.end()) {
      return make_unexpected(store_damage_error(
          &tier0, shown,
          "holds no record of " + std::to_string(missing.size() - newest.size()) +
              " nodes the key-value store names (node " + node_id_to_string(id) +
              " among them): it was cut short or damaged"));
    }
    const auto& [h, pos] = it->second;
    if (h.deleted()) continue;
    items.push_back(RebuildItem{id, h.filter_word0, h.filter_word1, read_stored_vector(tier0, h), pos});
  }
  if (items.empty()) return {};
  ZV_WARN(kStoreCheckLog, "Nodes the vector index file lacked taken from the vector store",
          {"nodes", std::to_string(items.size())});
  return add_rebuild_items(index, items);
}

}  // namespace zv
