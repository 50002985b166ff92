#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/fill_message.h"
#include "platform/coding.h"
#include "platform/log.h"
#include "src/foundation/error.h"
#include "src/index/index_file.h"
#include "src/index/index_file_codec.h"
#include "src/index/ivf_index.h"
#include "src/index/loaded_ids.h"

namespace zv {
namespace {

constexpr const char* kIndexFileReaderLog = "zolva::index::file";
constexpr uint64_t kDefaultFlatThreshold = 10000;
constexpr size_t kMinFileBytes = 24;
// How far the reader gets between the times it tells its caller.
constexpr size_t kReadUpToStep = size_t{32} << 20;

IoError invalid(std::string msg) { return IoError(IoErrorKind::kInvalidData, std::move(msg)); }

// A cursor over the file's bytes; each read names the field it reads.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> d) : d_(d) {}
  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = std::min(p, d_.size()); }
  uint64_t left() const { return d_.size() - pos_; }
  bool has_more() const { return pos_ < d_.size(); }

  IoResult<std::span<const uint8_t>> bytes(uint64_t n, const char* field) {
    if (n > left()) return make_unexpected(truncated(field));
    auto s = d_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }
  IoResult<uint64_t> u64(const char* field) {
    ZV_ASSIGN_OR_RETURN(auto b, bytes(8, field));
    return coding::get_le<uint64_t>(b.data());
  }
  IoResult<double> f64(const char* field) {
    ZV_ASSIGN_OR_RETURN(uint64_t bits, u64(field));
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  IoResult<uint8_t> u8(const char* field) {
    ZV_ASSIGN_OR_RETURN(auto b, bytes(1, field));
    return b[0];
  }
  IoResult<NodeId> id(const char* field) {
    ZV_ASSIGN_OR_RETURN(auto b, bytes(16, field));
    return make_node_id(coding::get_le<uint64_t>(b.data() + 8), coding::get_le<uint64_t>(b.data()));
  }
  std::span<const uint8_t> rest() const { return d_.subspan(pos_); }

 private:
  static IoError truncated(const char* field) {
    return IoError(IoErrorKind::kUnexpectedEof, fill(kTruncated, {field}));
  }
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

IoStatus check_config(const HnswConfig& c, uint64_t max_level) {
  auto implausible = [](const char* field, const std::string& v) {
    return make_unexpected(invalid(fill(kConfigImplausible, {field, v})));
  };
  if (!std::isfinite(c.ml) || c.ml < 0.0 || c.ml > kMaxPlausibleMl)
    return implausible("config.ml", std::to_string(c.ml));
  if (c.m > kMaxPlausibleM) return implausible("config.m", std::to_string(c.m));
  if (c.m_max0 > kMaxPlausibleM) return implausible("config.m_max0", std::to_string(c.m_max0));
  if (c.ef_construction > kMaxPlausibleEf)
    return implausible("config.ef_construction", std::to_string(c.ef_construction));
  if (c.ef_search > kMaxPlausibleEf)
    return implausible("config.ef_search", std::to_string(c.ef_search));
  if (max_level > kMaxPlausibleLevel)
    return make_unexpected(invalid(fill(kMaxLevelImplausible, {std::to_string(max_level)})));
  return {};
}

// A record's vector as read. f32 values stay in the file's bytes, named by
// a region that owns nothing: the reader moves them into the search views
// (or a copy) before the index is handed out.
IoResult<VectorRepr> read_vector(Cursor& cur, uint16_t version) {
  ZV_ASSIGN_OR_RETURN(uint8_t type, cur.u8("vec_type"));
  ZV_ASSIGN_OR_RETURN(uint64_t len, cur.u64("vec_len"));
  switch (type) {
    case 1: {
      if (len >= (uint64_t{1} << 62)) return make_unexpected(invalid(kVecLenOverflowF32));
      if (version >= 4) cur.seek((cur.pos() + 3) / 4 * 4);
      ZV_ASSIGN_OR_RETURN(auto b, cur.bytes(len * 4, "f32 vec"));
      if (len == 0) return VectorRepr::f32({});
      return VectorRepr::mmap_full(MappedVector(nullptr, b.data(), b.size()));
    }
    case 2: {
      if (len >= (uint64_t{1} << 61)) return make_unexpected(invalid(kVecLenOverflowBinary));
      ZV_ASSIGN_OR_RETURN(auto b, cur.bytes(len * 8, "binary vec"));
      std::vector<uint64_t> w(static_cast<size_t>(len));
      for (size_t i = 0; i < w.size(); ++i) w[i] = coding::get_le<uint64_t>(b.data() + 8 * i);
      return VectorRepr::binary(std::move(w));
    }
    case 3: {
      ZV_ASSIGN_OR_RETURN(auto b, cur.bytes(len, "turbo vec"));
      return VectorRepr::turbo(std::vector<uint8_t>(b.begin(), b.end()));
    }
    case 4: {
      ZV_ASSIGN_OR_RETURN(auto b, cur.bytes(len, "sq8 vec"));
      ZV_ASSIGN_OR_RETURN(auto s, cur.bytes(4, "sq8 scale"));
      std::vector<int8_t> codes(b.size());
      if (!codes.empty()) std::memcpy(codes.data(), b.data(), b.size());
      float scale;
      std::memcpy(&scale, s.data(), 4);
      return VectorRepr::sq8(scale, std::move(codes));
    }
    default: return VectorRepr::none();
  }
}

// The f32 values read_vector left in the file's bytes, if `v` names them.
const MappedVector* values_in_file(const VectorRepr& v) {
  const MmapFull* m = v.as_mmap();
  return m && m->region ? &*m->region : nullptr;
}

NodeId id_at(const uint8_t* p) {
  return make_node_id(coding::get_le<uint64_t>(p + 8), coding::get_le<uint64_t>(p));
}

// Gives a loaded record its f32 values (in the file's bytes): into its
// search view, which the record then shares, as refresh_hint does for owned
// values; a copy of its own when the view cannot hold them.
void take_values(NodeSlot& slot, const unsigned char* values, uint64_t dim) {
  HnswNode& r = slot.record;
  SearchViews::Source src;
  src.has_record = true;
  src.deleted = r.deleted();
  src.values = values;
  src.dim = static_cast<size_t>(dim);
  src.inv_norm = r.inv_norm;
  src.sq_norm = r.sq_norm;
  slot.views->refresh(slot.handle, src);
  auto region = slot.views->borrow_values(slot.handle);
  if (region && region->byte_len() == dim * sizeof(float)) {
    r.vector = VectorRepr::mmap_full(std::move(region));
    r.values_in_view = true;
  } else {
    r.vector = VectorRepr::f32(F32View::from_bytes(values, static_cast<size_t>(dim)).to_vector());
    r.values_in_view = false;
  }
}

// Brings a loaded record's search view in line with it: its f32 values (in
// the file's bytes, or borrowed from a view before) or its presence, then
// its layer-0 list (`lists`: its lists as the reader gathers them). Sets
// whether the view holds that list.
void publish_view(NodeSlot& slot, const uint32_t* lists, uint64_t layers) {
  if (const MappedVector* in_file = values_in_file(slot.record.vector)) {
    take_values(slot, in_file->data(), in_file->byte_len() / sizeof(float));
  } else {
    slot.refresh_hint();
  }
  bool in_view = false;
  if (layers != 0) {
    ExclusiveSpinGuard rg(slot.record_lock);
    in_view = slot.views->refresh_list(slot.handle, lists + 1, lists[0]);
  }
  slot.list0_in_view = in_view;
}

// What a loaded index holds at least for each id it interns: the slot and
// its place in the id map (the map's handles at a load factor of 1/2).
constexpr uint64_t kLoadedSlotBytes = sizeof(NodeSlot) + 2 * sizeof(uint32_t);

// A fault of the loaded graph, found while its lists are counted: a record
// with no layer, a list naming its own record, or one naming a slot with no
// record (`neighbor`).
struct GraphFault {
  enum Kind : uint8_t { kNoLayer, kSelfLoop, kMissingNeighbor };
  uint32_t slot;
  uint32_t layer;
  uint32_t neighbor;
  Kind kind;
};

// The faults as HnswIndex::integrity_violations words and orders them: by
// slot, each slot's in the order of its layers and lists (the order they
// were found in), then the entry point's.
std::vector<std::string> describe_faults(std::vector<GraphFault>& faults, const NodeTable& table,
                                         bool entry_missing, uint32_t entry) {
  std::stable_sort(faults.begin(), faults.end(),
                   [](const GraphFault& a, const GraphFault& b) { return a.slot < b.slot; });
  std::vector<std::string> out;
  out.reserve(faults.size() + 1);
  for (const GraphFault& f : faults) {
    const std::string id = node_id_to_string(table.id_of(f.slot));
    switch (f.kind) {
      case GraphFault::kNoLayer:
        out.push_back(fill(kNoLayerViolation, {id}));
        break;
      case GraphFault::kSelfLoop:
        out.push_back(fill(kSelfLoopViolation, {id, std::to_string(f.layer)}));
        break;
      case GraphFault::kMissingNeighbor:
        out.push_back(fill(kMissingNeighborViolation,
                           {id, node_id_to_string(table.id_of(f.neighbor)), std::to_string(f.layer)}));
        break;
    }
  }
  if (entry_missing) {
    out.push_back(fill(kMissingEntryViolation, {node_id_to_string(table.id_of(entry))}));
  }
  return out;
}

IoError too_dense(uint64_t file_bytes, uint64_t nodes) {
  return invalid(fill(kIndexTooDense, {std::to_string(file_bytes), std::to_string(nodes),
                                       std::to_string(kLoadMemoryFactor)}));
}

// The part of the file before its node records: checked (magic, version,
// configuration) and read up to the node count, where `cur` is left.
struct FileHeader {
  uint16_t version = 0;
  uint64_t max_level = 0;
  HnswConfig cfg;
  uint8_t ep_exists = 0;
  NodeId ep_id = 0;
  uint64_t node_count = 0;
};

IoResult<FileHeader> read_file_header(std::span<const uint8_t> bytes, Cursor& cur) {
  FileHeader h;
  if (bytes.size() < kMinFileBytes) return make_unexpected(invalid(kIndexTooSmall));
  Magic magic;
  std::memcpy(magic.data(), bytes.data(), 4);
  const uint16_t version = coding::get_le<uint16_t>(bytes.data() + 4);
  const uint64_t max_level = coding::get_le<uint64_t>(bytes.data() + 16);
  h.version = version;
  h.max_level = max_level;
  const Magic expected{kIndexMagic[0], kIndexMagic[1], kIndexMagic[2], kIndexMagic[3]};
  if (magic != expected || version > kIndexFileVersion) {
    const std::string hint =
        magic != expected
            ? fill(kMagicHint, {kIndexFormatMismatch, magic_byte_list(expected), magic_byte_list(magic)})
            : fill(kVersionHint, {kIndexFormatMismatch, std::to_string(version),
                                  std::to_string(kIndexFileVersion)});
    return make_unexpected(invalid(
        ZolvaError::incompatible_format(expected, kIndexFileVersion, magic, version, hint)
            .message()));
  }

  cur.seek(24);
  HnswConfig cfg;
  cfg.adaptive_ef = false;
  if (version >= 2) {
    ZV_ASSIGN_OR_RETURN(cfg.m, cur.u64("config.m"));
    ZV_ASSIGN_OR_RETURN(cfg.m_max0, cur.u64("config.m_max0"));
    ZV_ASSIGN_OR_RETURN(cfg.ef_construction, cur.u64("config.ef_construction"));
    ZV_ASSIGN_OR_RETURN(cfg.ef_search, cur.u64("config.ef_search"));
    ZV_ASSIGN_OR_RETURN(cfg.ml, cur.f64("config.ml"));
  }
  ZV_TRY(check_config(cfg, max_level));
  cfg.metric = DistanceMetric::kCosine;
  if (version >= 3 && cur.has_more()) {
    const uint8_t m = cur.rest()[0];
    cur.seek(cur.pos() + 1);
    cfg.metric = m == 1 ? DistanceMetric::kEuclidean
                        : m == 2 ? DistanceMetric::kSparseDot : DistanceMetric::kCosine;
  }
  cfg.flat_threshold = kDefaultFlatThreshold;
  if (version >= 7 && cur.has_more()) {
    ZV_ASSIGN_OR_RETURN(uint8_t exists, cur.u8("flat_threshold_exists"));
    if (exists == 1) {
      ZV_ASSIGN_OR_RETURN(uint64_t t, cur.u64("flat_threshold"));
      cfg.flat_threshold = t;
    } else {
      cfg.flat_threshold = std::nullopt;
    }
  }
  cfg.index_type = static_cast<uint8_t>(IndexKind::kHnsw);
  if (version >= 8 && cur.has_more()) {
    ZV_ASSIGN_OR_RETURN(uint8_t t, cur.u8("index_type"));
    if (t == 1) cfg.index_type = static_cast<uint8_t>(IndexKind::kIvf);
  }
  ZV_ASSIGN_OR_RETURN(uint8_t ep_exists, cur.u8("ep_exists"));
  ZV_ASSIGN_OR_RETURN(NodeId ep_id, cur.id("ep_id"));
  ZV_ASSIGN_OR_RETURN(uint64_t node_count, cur.u64("node_count"));
  h.cfg = cfg;
  h.ep_exists = ep_exists;
  h.ep_id = ep_id;
  h.node_count = node_count;
  return h;
}

}  // namespace

IoResult<std::unique_ptr<HnswIndex>> IndexFileCodec::read(
    std::span<const uint8_t> bytes, IndexBacking backing, std::vector<std::string>* violations,
    const std::function<void(size_t)>& read_up_to) {
  Cursor cur(bytes);
  ZV_ASSIGN_OR_RETURN(const FileHeader header, read_file_header(bytes, cur));
  const uint16_t version = header.version;
  const uint64_t max_level = header.max_level;
  HnswConfig cfg = header.cfg;
  const uint8_t ep_exists = header.ep_exists;
  const NodeId ep_id = header.ep_id;
  const uint64_t node_count = header.node_count;
  if (node_count > cur.left() / kMinNodeRecordBytes) {
    return make_unexpected(invalid(fill(
        kNodeCountImplausible, {std::to_string(node_count), std::to_string(cur.left())})));
  }
  const uint64_t memory_bound = std::max(kLoadMemoryFactor * bytes.size(), kLoadMemoryFloor);
  if (node_count > memory_bound / kLoadedSlotBytes)
    return make_unexpected(too_dense(bytes.size(), node_count));

  // Records go straight into the index's slots: the only working memory is
  // what the bytes of one record describe (its lists' slots, gathered in one
  // buffer for the whole file), so a damaged file cannot make the reader
  // allocate beyond a small multiple of its size. Ids get their slots from
  // a map of the file's own (NodeTable::intern's numbering, without its
  // locks); the table's id map is filled once at the end.
  auto index = std::make_unique<HnswIndex>(cfg, std::move(backing));
  NodeTable& table = index->table_;
  auto numbers = std::make_unique<LoadedIds>(node_count);
  std::vector<uint32_t> record_slots;
  record_slots.reserve(static_cast<size_t>(node_count));
  // Per slot: where its record's lists start in `links` (each list is its
  // length, then its slots).
  std::vector<uint64_t> links_at;
  links_at.reserve(static_cast<size_t>(node_count));
  std::vector<uint32_t> links;
  // Room for full layer-0 lists, and never for more entries than the file
  // has bytes for (16 a link): room that is never written costs no memory,
  // and the buffer is not copied as it grows.
  links.reserve(static_cast<size_t>(std::min<uint64_t>(
      node_count * (std::min<uint64_t>(cfg.m_max0, kMaxPlausibleM) + 1), bytes.size() / 16)));
  std::vector<size_t> hashes;
  auto slot_of = [&](NodeId id, size_t hash) {
    bool fresh;
    const uint32_t s = numbers->number(id, hash, fresh);
    if (fresh) {
      table.append_unmapped(id);
      links_at.push_back(0);
    }
    return s;
  };
  // Memory the records hold beyond their slots: layer-map entries and
  // search-view blocks (list entries take less than the 16 bytes of an id
  // in the file).
  uint64_t held = 0;
  // Each record's view is written as soon as the record is read, while its
  // values are still in the cache from its norms. A file that names an id
  // twice (the later record replaces the earlier) ends that: the views are
  // dropped and written once all records are read, as the final records
  // and their order into the views (the first values fix their length)
  // are known only then.
  bool views_now = true;
  size_t told_up_to = 0;
  for (uint64_t i = 0; i < node_count; ++i) {
    if (read_up_to && cur.pos() - told_up_to >= kReadUpToStep) {
      told_up_to = cur.pos();
      read_up_to(told_up_to);
    }
    HnswNode record;
    ZV_ASSIGN_OR_RETURN(const NodeId id, cur.id("node id"));
    ZV_ASSIGN_OR_RETURN(DecodedFilterBitset bits, FilterBitset::decode(cur.rest()));
    cur.seek(cur.pos() + bits.bytes_used);
    record.filter = std::move(bits.bitset);
    ZV_ASSIGN_OR_RETURN(record.storage_offset, cur.u64("storage_offset"));
    ZV_ASSIGN_OR_RETURN(record.vector, read_vector(cur, version));
    ZV_ASSIGN_OR_RETURN(uint64_t layers, cur.u64("layer_count"));
    if (layers > cur.left() / 8)
      return make_unexpected(invalid(fill(kLayerCountImplausible, {std::to_string(layers)})));
    // No node has more layers than the graph has levels.
    if (layers > max_level + 1) {
      return make_unexpected(invalid(fill(
          kLayerCountAboveLevels, {std::to_string(layers), std::to_string(max_level + 1)})));
    }
    const uint64_t lists_at = links.size();
    for (uint64_t l = 0; l < layers; ++l) {
      ZV_ASSIGN_OR_RETURN(uint64_t n, cur.u64("neighbor_count"));
      if (n >= (uint64_t{1} << 60)) return make_unexpected(invalid(kNeighborCountOverflow));
      ZV_ASSIGN_OR_RETURN(auto ids, cur.bytes(n * 16, "neighbor ids"));
      // Ids the lists name that have no record yet take a slot each.
      const uint64_t at_most = numbers->size() + n;
      if (held > memory_bound || at_most > (memory_bound - held) / kLoadedSlotBytes)
        return make_unexpected(too_dense(bytes.size(), at_most));
      // The ids' places are read ahead, then the ids are looked up in list
      // order.
      hashes.resize(static_cast<size_t>(n));
      for (size_t k = 0; k < n; ++k) {
        hashes[k] = NodeIdHash{}(id_at(ids.data() + 16 * k));
        numbers->prefetch(hashes[k]);
      }
      links.push_back(static_cast<uint32_t>(n));
      for (size_t k = 0; k < n; ++k) links.push_back(slot_of(id_at(ids.data() + 16 * k), hashes[k]));
    }
    if (const MappedVector* in_file = values_in_file(record.vector)) {
      const size_t dim = in_file->byte_len() / sizeof(float);
      if (cfg.metric != DistanceMetric::kSparseDot) {
        const CachedNorms norms = cached_norms(F32View::from_bytes(in_file->data(), dim));
        record.inv_norm = norms.inv_norm;
        record.sq_norm = norms.sq_norm;
      }
      held += SearchViews::block_bytes(dim, NodeTable::kDefaultList0Capacity);
    } else if (cfg.metric != DistanceMetric::kSparseDot) {
      const CachedNorms norms = node_norms(cfg.metric, record.vector);
      record.inv_norm = norms.inv_norm;
      record.sq_norm = norms.sq_norm;
    }
    held += layers * sizeof(std::optional<SlotList>);
    // A later record with the same id replaces an earlier one.
    const uint32_t s = slot_of(id, NodeIdHash{}(id));
    const uint64_t slots = numbers->size();
    if (held > memory_bound || slots > (memory_bound - held) / kLoadedSlotBytes)
      return make_unexpected(too_dense(bytes.size(), slots));
    NodeSlot& slot = table.at(s);
    if (!slot.has_record) {
      record_slots.push_back(s);
    } else if (views_now) {
      views_now = false;
      slot.views->clear();
    }
    slot.has_record = true;
    slot.record = std::move(record);
    slot.layer_count.store(layers, std::memory_order_relaxed);
    links_at[s] = lists_at;
    if (views_now) publish_view(slot, links.data() + lists_at, layers);
  }
  numbers.reset();
  hashes = std::vector<size_t>();
  table.map_appended();

  std::unique_ptr<IvfIndex> ivf;
  if (version >= 8 && cur.has_more()) {
    const uint8_t present = cur.rest()[0];
    cur.seek(cur.pos() + 1);
    if (present == 1) {
      ZV_ASSIGN_OR_RETURN(uint64_t len, cur.u64("ivf_len"));
      ZV_ASSIGN_OR_RETURN(auto data, cur.bytes(len, "ivf_data"));
      auto decoded = IvfIndex::decode(data);
      // A blob built under another metric cannot serve this index's searches.
      if (decoded && decoded->metric() == cfg.metric) {
        ivf = std::make_unique<IvfIndex>(std::move(*decoded));
      } else {
        ZV_WARN(kIndexFileReaderLog, kIvfDecodeFailed, {"message", kIvfDecodeFailed});
      }
    }
  }

  // Counts gathered densely from the final lists, stored into the slots once;
  // each record's f32 values and layer-0 list go straight from the file's
  // bytes into its search view, unless they did as it was read. The same
  // walk over the lists finds the graph's faults, which a loaded index
  // reports: no second pass over the views.
  std::vector<uint32_t> reverse(table.slot_count(), 0), layer0(table.slot_count(), 0);
  std::vector<uint8_t> live(table.slot_count(), 0);
  for (uint32_t s : record_slots) live[s] = 1;
  std::vector<GraphFault> faults;
  const bool find_faults = violations != nullptr;
  for (uint32_t s : record_slots) {
    NodeSlot& slot = table.at(s);
    const uint64_t layers = slot.layer_count.load(std::memory_order_relaxed);
    if (layers == 0 && find_faults) faults.push_back({s, 0, 0, GraphFault::kNoLayer});
    const uint32_t* const first = links.data() + links_at[s];
    const uint32_t* list = first;
    for (uint64_t l = 0; l < layers; ++l) {
      const uint32_t n = *list++;
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t nb = list[k];
        ++reverse[nb];
        if (l == 0) ++layer0[nb];
        if ((nb == s || !live[nb]) && find_faults) {
          faults.push_back({s, static_cast<uint32_t>(l), nb,
                            nb == s ? GraphFault::kSelfLoop : GraphFault::kMissingNeighbor});
        }
      }
      if (l != 0) {
        if (slot.links.empty()) slot.links.assign(layers, std::nullopt);
        slot.links[l].emplace().assign(list, n);
      }
      list += n;
    }
    if (!views_now) publish_view(slot, first, layers);
    if (layers != 0) {
      const bool in_view = slot.list0_in_view;
      if (!in_view || layers > 1) {
        if (slot.links.empty()) slot.links.assign(layers, std::nullopt);
        slot.links[0].emplace();
        if (!in_view) slot.links[0]->assign(first + 1, first[0]);
      }
    }
    index->account(record_heap_bytes(slot.record) + links_heap_bytes(slot));
  }
  for (uint32_t ns = 0; ns < reverse.size(); ++ns) {
    NodeSlot& slot = table.at(ns);
    slot.reverse_count.store(reverse[ns], std::memory_order_relaxed);
    slot.layer0_in.store(layer0[ns], std::memory_order_relaxed);
  }
  const uint64_t loaded = record_slots.size();
  index->records_.store(loaded, std::memory_order_release);
  index->node_count_.store(loaded, std::memory_order_release);
  index->mutations_.store(loaded, std::memory_order_release);
  index->max_level_.store(max_level, std::memory_order_release);
  uint32_t entry = kNoSlot;
  if (ep_exists == 1) {
    entry = table.intern(ep_id);
    index->entry_slot_.store(entry, std::memory_order_release);
  }
  index->ivf_.index = std::move(ivf);
  index->ivf_.built_at = loaded;
  if (violations != nullptr) {
    const bool entry_missing = entry != kNoSlot && (entry >= live.size() || !live[entry]);
    *violations = describe_faults(faults, table, entry_missing, entry);
  }
  return index;
}

IoResult<uint64_t> index_file_node_count(std::span<const uint8_t> head) {
  Cursor cur(head);
  ZV_ASSIGN_OR_RETURN(const FileHeader header, read_file_header(head, cur));
  return header.node_count;
}

IoResult<std::unique_ptr<HnswIndex>> deserialize_index(std::span<const uint8_t> bytes,
                                                       IndexBacking backing,
                                                       std::vector<std::string>* violations,
                                                       const std::function<void(size_t)>& read_up_to) {
  return IndexFileCodec::read(bytes, std::move(backing), violations, read_up_to);
}

}  // namespace zv
